/**
 * The simulated power switch (how a reset and a halt end the host process)
 * and the battery behind the fuel gauge and the charger. The battery moves
 * on with the firmware's clock: charging while USB is in, draining while it
 * is out. The setters may be called from any host thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit status of the simulator after a halt (the device switched itself off). */
#define HOST_HALT_EXIT_CODE 0

/* Arguments of the restarted simulator: `argv` without the one-shot flags
 * "--boot-hold X" and "--inject-fault X" (also in their "--flag=X" form), as a
 * real reset releases held buttons and an injected fault must not loop.
 * Writes at most `capacity` - 1 pointers and a terminating null into `out`;
 * returns the count written before the null. */
size_t host_power_reset_arguments(int argc, char* const* argv, char** out, size_t capacity);

/* Called first by every reset, on the resetting thread, while the firmware's
 * state is still there: a test reads what the restart would find. Null: none. */
void host_power_set_reset_observer(void (*observer)(void));

/* The battery's settings and readings as the chips would report them. */
typedef struct {
    bool usb_connected; /* 5 V on the bus */
    bool gauge_ok; /* false: the gauge does not answer */
    bool otg_enabled;
    bool external_3_3v;
    double charge; /* percent, 0 to 100 */
    double drain_per_minute; /* percent lost per minute without USB */
    double charge_per_minute; /* percent gained per minute on USB */
    double temperature; /* °C */
    uint8_t health; /* percent */
    uint32_t design_capacity; /* mAh */
} HostPowerState;

/* What the chips report now (the battery moved on to this tick); firmware
 * threads only, as the clock is the firmware's. */
typedef struct {
    HostPowerState state;
    uint8_t level; /* percent, whole */
    bool charge_done;
    float cell_voltage; /* V */
    float current; /* A, positive while charging */
    float charge_voltage_limit; /* V */
    float vbus; /* V */
    uint32_t full_capacity; /* mAh */
    uint32_t remaining_capacity; /* mAh */
    uint16_t gauge_battery_status; /* register bits */
    uint16_t gauge_operation_status; /* register bits */
} HostPowerReading;
HostPowerReading host_power_read(void);

/* Back to the defaults: USB at 5 V, full, healthy, 25 °C. */
void host_power_reset_battery(void);
HostPowerState host_power_state(void);
/* The state as "usb=on charge=100.00 drain=0.05 charge-rate=1 gauge=ok ...". */
void host_power_state_text(char* out, size_t size);

void host_power_set_usb(bool connected);
/* `percent` is clamped to 0..100. */
void host_power_set_charge(double percent);
/* Percent per minute; negative values are refused (false). */
bool host_power_set_drain(double per_minute);
/* Percent per minute gained on USB; negative values are refused (false). */
bool host_power_set_charge_rate(double per_minute);
/* State of health, 0..100 (false above); the full capacity follows it. */
bool host_power_set_health(unsigned percent);
void host_power_set_gauge_ok(bool ok);
void host_power_set_temperature(double celsius);
/* Makes the next boost attempts fail (the charger reports a fault). */
void host_power_set_otg_fault(bool fault);

/* Insomnia requests held now. */
uint32_t host_power_insomnia_level(void);

#ifdef __cplusplus
}
#endif
