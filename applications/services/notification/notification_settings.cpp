// The settings file image: one table of named offsets for reader and writer,
// little-endian regardless of the build. The file comes from the card, so
// every field is checked and a bad one falls back to its default.
#include "applications/services/notification/notification_app.h"

#include <math.h>
#include <string.h>

#include "rova/core/log.h"

namespace {

constexpr const char* TAG = "NotificationSrv";

enum Offset : size_t {
    OffsetVersion = 0,
    OffsetDisplayBrightness = 4,
    OffsetLedBrightness = 8,
    OffsetSpeakerVolume = 12,
    OffsetDisplayOffDelay = 16,
    OffsetContrast = 20,
    OffsetVibroOn = 21,
};
static_assert(OffsetVibroOn + 3 == NOTIFICATION_SETTINGS_SIZE);

// The longest backlight delay the settings offer is minutes; an hour bounds
// a damaged file without refusing any sane choice.
constexpr uint32_t kDisplayOffDelayMaxMs = 60U * 60U * 1000U;

void put_u32(uint8_t* out, uint32_t value) {
    for(size_t i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_u32(const uint8_t* in) {
    uint32_t value = 0;
    for(size_t i = 0; i < 4; i++)
        value |= static_cast<uint32_t>(in[i]) << (8 * i);
    return value;
}

void put_float(uint8_t* out, float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    put_u32(out, bits);
}

float get_float(const uint8_t* in) {
    const uint32_t bits = get_u32(in);
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// A fraction 0..1; NaN fails both comparisons.
bool read_fraction(const uint8_t* in, const char* name, float fallback, float* out) {
    const float value = get_float(in);
    if(value >= 0.0f && value <= 1.0f) {
        *out = value;
        return true;
    }
    ROVA_LOG_W(TAG, "%s out of range, using %.2f", name, static_cast<double>(fallback));
    *out = fallback;
    return false;
}

} // namespace

extern "C" {

void notification_settings_default(NotificationSettings* settings) {
    settings->version = NOTIFICATION_SETTINGS_VERSION;
    settings->display_brightness = 1.0f;
    settings->led_brightness = 1.0f;
    settings->speaker_volume = 1.0f;
    settings->display_off_delay_ms = 30000;
    settings->contrast = 0;
    settings->vibro_on = true;
}

void notification_settings_encode(const NotificationSettings* settings, uint8_t out[NOTIFICATION_SETTINGS_SIZE]) {
    memset(out, 0, NOTIFICATION_SETTINGS_SIZE);
    out[OffsetVersion] = settings->version;
    put_float(out + OffsetDisplayBrightness, settings->display_brightness);
    put_float(out + OffsetLedBrightness, settings->led_brightness);
    put_float(out + OffsetSpeakerVolume, settings->speaker_volume);
    put_u32(out + OffsetDisplayOffDelay, settings->display_off_delay_ms);
    out[OffsetContrast] = static_cast<uint8_t>(settings->contrast);
    out[OffsetVibroOn] = settings->vibro_on ? 1 : 0;
}

int notification_settings_decode(const uint8_t in[NOTIFICATION_SETTINGS_SIZE], NotificationSettings* settings) {
    if(in[OffsetVersion] != NOTIFICATION_SETTINGS_VERSION) return -1;
    NotificationSettings defaults;
    notification_settings_default(&defaults);
    NotificationSettings loaded = defaults;
    int replaced = 0;
    replaced += !read_fraction(in + OffsetDisplayBrightness, "display_brightness", defaults.display_brightness,
                               &loaded.display_brightness);
    replaced += !read_fraction(in + OffsetLedBrightness, "led_brightness", defaults.led_brightness, &loaded.led_brightness);
    replaced +=
        !read_fraction(in + OffsetSpeakerVolume, "speaker_volume", defaults.speaker_volume, &loaded.speaker_volume);
    const uint32_t delay = get_u32(in + OffsetDisplayOffDelay);
    if(delay >= 1 && delay <= kDisplayOffDelayMaxMs) {
        loaded.display_off_delay_ms = delay;
    } else {
        ROVA_LOG_W(TAG, "display_off_delay_ms %lu out of range, using %lu", (unsigned long)delay,
                   (unsigned long)defaults.display_off_delay_ms);
        replaced++;
    }
    loaded.contrast = static_cast<int8_t>(in[OffsetContrast]);
    // Any byte but 0 or 1 is not a bool; read it as the default.
    if(in[OffsetVibroOn] <= 1) {
        loaded.vibro_on = in[OffsetVibroOn] == 1;
    } else {
        ROVA_LOG_W(TAG, "vibro_on %u out of range, using on", in[OffsetVibroOn]);
        replaced++;
    }
    *settings = loaded;
    return replaced;
}

} // extern "C"
