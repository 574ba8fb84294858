/**
 * Power chips: the fuel gauge and the charger behind the power service.
 * Readings come from the service thread (once a second) and from the
 * information commands; every call is short and never blocks for long.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hal/rova_hal_info.h"
#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The chip a battery reading comes from. */
typedef enum {
    RovaHalPowerICCharger = 0,
    RovaHalPowerICFuelGauge = 1,
} RovaHalPowerIC;

/* The gauge answers, sees a battery and finished its initialisation. */
bool rova_hal_power_gauge_is_ok(void);
/* Charger status: charging at all (charge done included); charge complete. */
bool rova_hal_power_is_charging(void);
bool rova_hal_power_is_charging_done(void);
/* The gauge's system-down bit: the battery is exhausted. */
bool rova_hal_power_is_shutdown_requested(void);

/* State of charge and state of health, percent (0 when the gauge fails). */
uint8_t rova_hal_power_get_pct(void);
uint8_t rova_hal_power_get_bat_health_pct(void);

/* V, A (positive while charging) and °C from the chosen chip. */
float rova_hal_power_get_battery_voltage(RovaHalPowerIC ic);
float rova_hal_power_get_battery_current(RovaHalPowerIC ic);
float rova_hal_power_get_battery_temperature(RovaHalPowerIC ic);
/* The charger's charge voltage limit, V. */
float rova_hal_power_get_battery_charge_voltage_limit(void);
/* USB bus voltage, V. */
float rova_hal_power_get_usb_voltage(void);
/* mAh. */
uint32_t rova_hal_power_get_battery_remaining_capacity(void);
uint32_t rova_hal_power_get_battery_full_capacity(void);
uint32_t rova_hal_power_get_battery_design_capacity(void);

/* The 5 V boost on the GPIO header: true when the boost came on. */
bool rova_hal_power_enable_otg(void);
void rova_hal_power_disable_otg(void);
bool rova_hal_power_is_otg_enabled(void);
bool rova_hal_power_check_otg_fault(void);

/* The 3.3 V supply of the GPIO header. */
void rova_hal_power_enable_external_3_3v(void);
void rova_hal_power_disable_external_3_3v(void);

/* Seconds the low-battery warning counts down before the power goes: 90 on
 * the device; a test board may shorten it. */
uint8_t rova_hal_power_low_battery_countdown_s(void);

/* Switches the device off; returns only while USB power keeps it running. */
void rova_hal_power_off(void);

/* Keeps the system out of deep sleep while a request is held; counted, so
 * every enter needs its exit. */
void rova_hal_power_insomnia_enter(void);
void rova_hal_power_insomnia_exit(void);

/* Restarts the device: on the host the simulator process starts over on the same state. */
ROVA_NORETURN void rova_hal_power_reset(void);

/* The power information pairs, key parts joined with `sep` ('_' gives the
 * legacy names of the format keys). Threads only: allocates work strings. */
void rova_hal_power_info_get(PropertyValueCallback out, char sep, void* context);
/* The charger and gauge registers, keys joined with '.'. Threads only. */
void rova_hal_power_debug_get(PropertyValueCallback out, void* context);

#ifdef __cplusplus
}
#endif
