/**
 * Notification service ("NotificationSrv", record "notification"): plays
 * sequences of constant messages on the status LED, the backlight, the
 * vibration motor and the speaker, in its own thread, in queue order.
 *
 * Each light has an internal layer (a steady state the system owns, such as
 * the charging colour) and a notification layer (what a sequence shows); a
 * sequence covers the internal layer and hands the light back at its end
 * unless it carries message_do_not_reset.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hal/rova_hal_light.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NOTIFICATION "notification"

typedef enum {
    NotificationMessageTypeVibro = 0,
    NotificationMessageTypeSoundOn = 1,
    NotificationMessageTypeSoundOff = 2,
    NotificationMessageTypeLedRed = 3,
    NotificationMessageTypeLedGreen = 4,
    NotificationMessageTypeLedBlue = 5,
    NotificationMessageTypeLedBlinkStart = 6,
    NotificationMessageTypeLedBlinkStop = 7,
    NotificationMessageTypeLedBlinkColor = 8,
    NotificationMessageTypeDelay = 9,
    NotificationMessageTypeLedDisplayBacklight = 10,
    NotificationMessageTypeLedDisplayBacklightEnforceOn = 11,
    NotificationMessageTypeLedDisplayBacklightEnforceAuto = 12,
    NotificationMessageTypeDoNotReset = 13,
    NotificationMessageTypeForceSpeakerVolumeSetting = 14,
    NotificationMessageTypeForceVibroSetting = 15,
    NotificationMessageTypeForceDisplayBrightnessSetting = 16,
    NotificationMessageTypeLedBrightnessSettingApply = 17,
    NotificationMessageTypeLcdContrastUpdate = 18,
} NotificationMessageType;

typedef struct {
    float frequency;
    float volume;
} NotificationMessageDataSound;

typedef struct {
    uint8_t value;
} NotificationMessageDataLed;

typedef struct {
    uint16_t on_time;
    uint16_t period;
    Light color;
} NotificationMessageDataLedBlink;

typedef struct {
    bool on;
} NotificationMessageDataVibro;

typedef struct {
    uint32_t length;
} NotificationMessageDataDelay;

typedef struct {
    float speaker_volume;
    bool vibro;
    float display_brightness;
} NotificationMessageDataForcedSettings;

typedef union {
    NotificationMessageDataSound sound;
    NotificationMessageDataLed led;
    NotificationMessageDataLedBlink led_blink;
    NotificationMessageDataVibro vibro;
    NotificationMessageDataDelay delay;
    NotificationMessageDataForcedSettings forced_settings;
} NotificationMessageData;

typedef struct {
    NotificationMessageType type;
    NotificationMessageData data;
} NotificationMessage;

/* A null-terminated array of pointers to constant messages. */
typedef const NotificationMessage* NotificationSequence[];

typedef struct NotificationApp NotificationApp;

/* Queue for the notification layer and return at once (any thread). */
void notification_message(NotificationApp* app, const NotificationSequence* sequence);
/* Queues unless the queue is full; false when dropped. For threads the
 * service itself waits on (the storage service), which must never block on it. */
bool notification_message_try(NotificationApp* app, const NotificationSequence* sequence);
/* The same as notification_message, returning when the sequence has been played. */
void notification_message_block(NotificationApp* app, const NotificationSequence* sequence);
/* Apply to the internal layer: colours and backlight only. */
void notification_internal_message(NotificationApp* app, const NotificationSequence* sequence);
void notification_internal_message_block(NotificationApp* app, const NotificationSequence* sequence);
/* Writes app->settings (changed in place by the caller); returns when written. */
void notification_message_save_settings(NotificationApp* app);

/* "a4" → 440.00; one or two note letters (c cs d ds e f fs g gs a as b, any
 * case) and an octave 0-8; 0 for anything else. Rounded to 0.01 Hz. */
float notification_messages_notes_frequency_from_name(const char* name);

int32_t notification_srv(void* p);

#ifdef __cplusplus
}
#endif

#include "applications/services/notification/notification_messages.h"
