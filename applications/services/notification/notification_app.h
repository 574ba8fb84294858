/**
 * The service object, shared with the settings application, which changes
 * `settings` in place and then calls notification_message_save_settings.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "applications/services/notification/notification.h"
#include "rova/core/event_flag.h"
#include "rova/core/message_queue.h"
#include "rova/core/pubsub.h"
#include "rova/core/thread.h"
#include "rova/core/timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOTIFICATION_SETTINGS_VERSION 2
#define NOTIFICATION_SETTINGS_SIZE 24
#define NOTIFICATION_SETTINGS_PATH "/int/.notification.settings"
/* A delay this long or longer gives way to the next queued request. */
#define NOTIFICATION_DELAY_PATIENCE_MS 10000U

typedef enum {
    NotificationLayerMessage = 0,
    InternalLayerMessage = 1,
    SaveSettingsMessage = 2,
    LoadSettingsMessage = 3,
} NotificationAppMessageType;

typedef struct {
    const NotificationSequence* sequence;
    NotificationAppMessageType type;
    RovaEventFlag* back_event;
} NotificationAppMessage;

typedef enum {
    LayerInternal = 0,
    LayerNotification = 1,
    LayerMAX = 2,
} NotificationLedLayerIndex;

typedef struct {
    uint8_t value_last[LayerMAX];
    uint8_t value[LayerMAX];
    NotificationLedLayerIndex index;
    Light light;
} NotificationLedLayer;

typedef struct {
    uint8_t version;
    float display_brightness;
    float led_brightness;
    float speaker_volume;
    uint32_t display_off_delay_ms;
    int8_t contrast;
    bool vibro_on;
} NotificationSettings;

struct NotificationApp {
    RovaMessageQueue* queue;
    RovaPubSub* event_record;
    RovaTimer* display_timer;
    RovaThreadId thread_id;
    NotificationLedLayer display;
    NotificationLedLayer led[3];
    uint8_t display_led_lock;
    NotificationSettings settings;
};

/* The 24-byte file image, little-endian. Decoding checks every field and
 * puts the default in place of a bad one; it returns the number of fields
 * replaced, or -1 when the version is not ours (`settings` untouched). */
void notification_settings_default(NotificationSettings* settings);
void notification_settings_encode(const NotificationSettings* settings, uint8_t out[NOTIFICATION_SETTINGS_SIZE]);
int notification_settings_decode(const uint8_t in[NOTIFICATION_SETTINGS_SIZE], NotificationSettings* settings);

#ifdef __cplusplus
}
#endif
