/**
 * Power service ("PowerSrv", record "power"): watches the fuel gauge and the
 * charger, keeps a snapshot updated every second, draws the battery icon in
 * the status bar, shows the charging state on the LED, switches the 5 V
 * output and performs power-off and reboot. The API posts requests to the
 * service thread; the calls that return data wait for the answer.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rova/core/pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

typedef struct {
    bool gauge_is_ok;
    bool is_charging;
    bool is_shutdown_requested; /* the gauge asks for shutdown */
    bool is_otg_enabled;
    float current_charger; /* A */
    float current_gauge; /* A */
    float voltage_battery_charge_limit; /* V */
    float voltage_charger; /* V */
    float voltage_gauge; /* V */
    float voltage_vbus; /* V */
    uint32_t capacity_remaining; /* mAh */
    uint32_t capacity_full; /* mAh */
    float temperature_charger; /* °C */
    float temperature_gauge; /* °C */
    uint8_t charge; /* percent */
    uint8_t health; /* percent */
} PowerInfo;

typedef enum {
    PowerEventTypeStopCharging = 0,
    PowerEventTypeStartCharging = 1,
    PowerEventTypeFullyCharged = 2,
    PowerEventTypeBatteryLevelChanged = 3,
} PowerEventType;

typedef union {
    uint8_t battery_level;
} PowerEventData;

typedef struct {
    PowerEventType type;
    PowerEventData data;
} PowerEvent;

typedef enum {
    PowerStateNotCharging = 0,
    PowerStateCharging = 1,
    PowerStateCharged = 2,
} PowerState;

typedef enum {
    PowerBootModeNormal = 0,
    PowerBootModeDfu = 1,
    PowerBootModeUpdateStart = 2,
} PowerBootMode;

/* Queues a power-off (no wait). Without USB the device switches off. */
void power_off(Power* power);
/* Queues a restart into `mode` (no wait). */
void power_reboot(Power* power, PowerBootMode mode);
/* Copies the last snapshot (waits). */
void power_get_info(Power* power, PowerInfo* info);
/* The channel of PowerEvent messages, published from the service thread. */
RovaPubSub* power_get_pubsub(Power* power);
/* Health above 70 % (waits). */
bool power_is_battery_healthy(Power* power);
/* Switches the low-battery warning on or off (no wait). */
void power_enable_low_battery_level_notification(Power* power, bool enable);
/* Requests the 5 V output on or off (waits until handled). */
void power_enable_otg(Power* power, bool enable);
/* Whether the 5 V output was requested. */
bool power_is_otg_enabled(Power* power);

/* A snapshot is "not OK" when the gauge fails or reports nonsense. */
bool power_info_is_plausible(const PowerInfo* info);

int32_t power_srv(void* p);

#ifdef __cplusplus
}
#endif
