// The notification service: one thread plays every sequence in queue order.
#include "applications/services/notification/notification_app.h"

#include <ctype.h>
#include <math.h>
#include <string.h>

#include "applications/services/input/input.h"
#include "applications/services/storage/storage.h"
#include "hal/rova_hal_display.h"
#include "hal/rova_hal_rtc.h"
#include "hal/rova_hal_speaker.h"
#include "hal/rova_hal_vibro.h"
#include "rova/core/api_lock.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"

namespace {

// Plays light, sound and vibration sequences on a single thread and loads and saves the settings
// behind them. Public calls, the display timer and the input and storage callbacks only put a
// request in the queue and raise a wake flag; notification_srv takes the requests out one by one
// and handle carries them out. The light layers are therefore changed on the service thread alone
// and need no lock. The settings are shared with other threads, so they are copied and replaced
// with the scheduler locked. What lasts for one sequence, such as forced settings and collected
// colours, lives in a Playback.
constexpr const char* TAG = "NotificationSrv";
constexpr uint32_t kQueueSize = 8;
constexpr uint32_t kSpeakerAcquireMs = 30;
constexpr uint32_t kDarkGapMs = 100;
// Set by every sender after its request is queued: ends a long delay early.
constexpr uint32_t kWakeFlag = 1U << 0;

// The three colour bits must stay lowest and in the order of app->led, because 1U << i is used as
// the bit for LED i.
enum ResetMask : uint8_t {
    ResetRed = 1 << 0,
    ResetGreen = 1 << 1,
    ResetBlue = 1 << 2,
    ResetVibro = 1 << 3,
    ResetSound = 1 << 4,
    ResetDisplay = 1 << 5,
    ResetBlink = 1 << 6,
};
constexpr uint8_t kResetColours = ResetRed | ResetGreen | ResetBlue;

// Settings change in other threads only with the scheduler locked; a copy
// taken the same way is consistent.
class KernelLock {
public:
    KernelLock()
        : lock_(rova_kernel_lock()) {
    }
    ~KernelLock() {
        rova_kernel_restore_lock(lock_);
    }
    // A copy would restore the scheduler state a second time.
    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;

private:
    int32_t lock_;
};

NotificationSettings settings_copy(NotificationApp* app) {
    KernelLock lock;
    // The returned copy is made before the destructor of lock runs, so it is taken wholly under
    // the lock.
    return app->settings;
}

uint8_t scaled(uint8_t value, float brightness) {
    // Written as a negation so that NaN gives 0 as well; converting NaN to an integer would be
    // undefined. The product is cut off, not rounded: 255 at 0.5 gives 127.
    if(!(brightness > 0.0f)) return 0;
    if(brightness > 1.0f) brightness = 1.0f;
    return static_cast<uint8_t>(static_cast<float>(value) * brightness);
}

// ---- layers ------------------------------------------------------------------

void layer_show(const NotificationLedLayer* layer) {
    rova_hal_light_set(layer->light, layer->value[layer->index]);
}

void layer_set_internal(NotificationLedLayer* layer, uint8_t value) {
    layer->value[LayerInternal] = value;
    // While a sequence covers the light the new value is only stored; layer_reset brings it out
    // later.
    if(layer->index == LayerInternal) layer_show(layer);
}

void layer_set_notification(NotificationLedLayer* layer, uint8_t value) {
    layer->value[LayerNotification] = value;
    layer->index = LayerNotification;
    layer_show(layer);
}

// Hands the light back to its internal layer.
void layer_reset(NotificationLedLayer* layer) {
    // value_last is left alone, so the unscaled colour remains for a later brightness change.
    layer->value[LayerNotification] = 0;
    layer->index = LayerInternal;
    layer_show(layer);
}

// Whether the internal colour shows: a dark gap then makes a change visible.
bool internal_led_lit(const NotificationApp* app) {
    // The two conditions are gathered over all three LEDs and may be met by different ones.
    bool shows_internal = false;
    bool some_lit = false;
    for(const NotificationLedLayer& layer : app->led) {
        shows_internal = shows_internal || layer.index == LayerInternal;
        some_lit = some_lit || layer.value[LayerInternal] != 0;
    }
    return shows_internal && some_lit;
}

// Takes over all three LEDs, even those that the sequence never named, so an internal green cannot
// mix into a red notification.
void show_colours(NotificationApp* app, const uint8_t values[3], float brightness) {
    for(size_t i = 0; i < 3; i++)
        layer_set_notification(&app->led[i], scaled(values[i], brightness));
}

void show_dark(NotificationApp* app) {
    const uint8_t off[3] = {0, 0, 0};
    show_colours(app, off, 1.0f);
}

int colour_index(NotificationMessageType type) {
    // Relies on red, green and blue having consecutive type values: 3, 4 and 5 become 0, 1 and 2.
    return static_cast<int>(type) - static_cast<int>(NotificationMessageTypeLedRed);
}

// ---- playing -------------------------------------------------------------------

struct Playback {
    // Colours are collected here unscaled and reach the LEDs together at the next delay or at the
    // end, so red followed by green appears as one change. The values survive a flush: a later
    // message for green alone leaves red as it was.
    uint8_t pending[3] = {0, 0, 0};
    bool pending_set = false;
    uint8_t reset_mask = 0;
    bool reset_at_end = true;
    // These start as copies of the user's settings. A force message overwrites the copy, so its
    // effect ends with the sequence.
    float speaker_volume;
    float display_brightness;
    float led_brightness;
    bool vibro_on;
    bool volume_forced = false;
    bool vibro_forced = false;
    uint32_t deadline; // tick the last wait ended, or the start
};

void speaker_off() {
    // Touches the speaker only while this service holds it, so a sound played by another owner
    // goes on.
    if(rova_hal_speaker_is_mine()) {
        rova_hal_speaker_stop();
        rova_hal_speaker_release();
    }
}

void flush_pending(NotificationApp* app, Playback& play) {
    show_colours(app, play.pending, play.led_brightness);
    // All three bits are needed, since show_colours has just covered all three LEDs.
    play.reset_mask |= kResetColours;
    play.pending_set = false;
}

// Waits until `length` ms after the previous wait ended: a sequence keeps its
// tempo however long its messages take. A delay past the patience gives way
// as soon as another request is queued, so an endless sequence can be replaced.
bool wait_gives_way(NotificationApp* app, Playback& play, uint32_t length) {
    if(length < NOTIFICATION_DELAY_PATIENCE_MS) {
        // Counted from the planned end of the last wait, not from now: with a deadline of 1000, a
        // delay of 100 and a current tick of 1030, the wait ends at 1100 and lasts 70.
        play.deadline += length;
        // The signed difference stays right when the tick counter wraps, and a deadline already
        // past means no wait at all.
        if(static_cast<int32_t>(play.deadline - rova_get_tick()) > 0) rova_delay_until_tick(play.deadline);
        return false;
    }
    const uint32_t start = play.deadline;
    // A flag left by an earlier request is dropped before the queue is looked at. Senders queue
    // first and raise the flag second, so a request is either seen in the count below or wakes the
    // wait.
    rova_thread_flags_clear(kWakeFlag);
    bool cut = false;
    for(;;) {
        const uint32_t elapsed = rova_get_tick() - start;
        if(elapsed >= length) break;
        if(elapsed >= NOTIFICATION_DELAY_PATIENCE_MS && rova_message_queue_get_count(app->queue) > 0) {
            ROVA_LOG_W(TAG, "Delay of %lu ms cut short by the next request", (unsigned long)length);
            cut = true;
            break;
        }
        // The delay is at least as long as the patience on this path, so the first sleep cannot
        // run past its end. That sleep ignores new requests; they are looked at once the patience
        // is over.
        const uint32_t until_patience = elapsed < NOTIFICATION_DELAY_PATIENCE_MS ? NOTIFICATION_DELAY_PATIENCE_MS - elapsed : 0;
        if(until_patience) {
            rova_delay_tick(until_patience);
        } else {
            rova_thread_flags_wait(kWakeFlag, RovaFlagWaitAny, length - elapsed);
        }
    }
    // Later delays count from the real end here, because a delay that was cut short never reached
    // its planned one.
    play.deadline = rova_get_tick();
    return cut;
}

void display_on(NotificationApp* app, const Playback& play, uint8_t value, uint8_t& mask) {
    if(value == 0) {
        // A value of 0 gives the backlight back to its internal layer, which may still be lit.
        // With the reset bit cleared, finish_sequence does not start the timer again.
        layer_reset(&app->display);
        rova_timer_stop(app->display_timer);
        mask &= static_cast<uint8_t>(~ResetDisplay);
    } else {
        layer_set_notification(&app->display, scaled(value, play.display_brightness));
        mask |= ResetDisplay;
    }
}

void enforce(NotificationApp* app, const Playback& play, const NotificationMessage* message) {
    // Uses the brightness of this sequence, so an earlier force message in it applies here too.
    const uint8_t value = scaled(message->data.led.value, play.display_brightness);
    if(message->type == NotificationMessageTypeLedDisplayBacklightEnforceOn) {
        rova_check(app->display_led_lock < UINT8_MAX);
        // Requests are counted. With two holders the first EnforceOn sets the internal layer, the
        // first EnforceAuto changes nothing, and only the second one applies its own value.
        if(++app->display_led_lock == 1) layer_set_internal(&app->display, value);
    } else if(app->display_led_lock == 0) {
        ROVA_LOG_E(TAG, "Incorrect BacklightEnforce use");
    } else if(--app->display_led_lock == 0) {
        layer_set_internal(&app->display, value);
    }
}

// One message of a notification-layer sequence; false ends the sequence early.
bool play_message(NotificationApp* app, Playback& play, const NotificationMessage* message) {
    // Read anew for each message, so a change of the flag affects the rest of a running sequence.
    const bool stealth = rova_hal_rtc_is_flag_set(RovaHalRtcFlagStealthMode);
    switch(message->type) {
    case NotificationMessageTypeVibro:
        // Switching off is obeyed in every mode. Switching on needs vibro_on even when forced, so
        // a message that forces it to false silences the motor.
        if(!message->data.vibro.on) {
            rova_hal_vibro_on(false);
        } else if(play.vibro_on && (!stealth || play.vibro_forced)) {
            rova_hal_vibro_on(true);
        }
        play.reset_mask |= ResetVibro;
        break;
    case NotificationMessageTypeSoundOn:
        // Asking whether the speaker is already held keeps it across a run of notes. If another
        // owner does not let go within 30 ms, the note is skipped and the sequence plays on.
        if((!stealth || play.volume_forced) &&
           (rova_hal_speaker_is_mine() || rova_hal_speaker_acquire(kSpeakerAcquireMs))) {
            rova_hal_speaker_start(message->data.sound.frequency, message->data.sound.volume * play.speaker_volume);
        }
        play.reset_mask |= ResetSound;
        break;
    case NotificationMessageTypeSoundOff:
        speaker_off();
        play.reset_mask |= ResetSound;
        break;
    case NotificationMessageTypeLedRed:
    case NotificationMessageTypeLedGreen:
    case NotificationMessageTypeLedBlue: {
        const int i = colour_index(message->type);
        // Kept unscaled, so that a brightness change can recompute the colour without losing
        // precision.
        app->led[i].value_last[LayerNotification] = message->data.led.value;
        play.pending[i] = message->data.led.value;
        play.reset_mask |= static_cast<uint8_t>(1U << i);
        play.pending_set = true;
        break;
    }
    case NotificationMessageTypeLedBlinkStart:
        play.reset_mask |= ResetBlink | kResetColours;
        rova_hal_light_blink_start(message->data.led_blink.color, scaled(255, play.led_brightness),
                                   message->data.led_blink.on_time, message->data.led_blink.period);
        // Makes the next delay or the end move the colour layers to the notification side. From
        // then on a new internal colour is stored without being driven onto the blinking LED.
        play.pending_set = true;
        break;
    case NotificationMessageTypeLedBlinkStop:
        rova_hal_light_blink_stop();
        // Blinking needs no second stop at the end, but the colours still go back to the internal
        // layer, which an earlier sequence may have left covered.
        play.reset_mask = static_cast<uint8_t>((play.reset_mask & ~ResetBlink) | kResetColours);
        break;
    case NotificationMessageTypeLedBlinkColor:
        rova_hal_light_blink_set_color(message->data.led_blink.color);
        play.pending_set = true;
        break;
    case NotificationMessageTypeDelay:
        if(play.pending_set) {
            // Happens at most once in a sequence: the flush puts all three LEDs on the
            // notification layer, and the test then fails until they are reset.
            if(internal_led_lit(app)) {
                show_dark(app);
                // The gap moves the deadline as well, so it lengthens the sequence and does not
                // eat into the delay that follows.
                wait_gives_way(app, play, kDarkGapMs);
            }
            flush_pending(app, play);
        }
        // A delay that was cut short ends the sequence here; finish_sequence still cleans up after
        // it.
        return !wait_gives_way(app, play, message->data.delay.length);
    case NotificationMessageTypeLedDisplayBacklight:
        display_on(app, play, message->data.led.value, play.reset_mask);
        break;
    case NotificationMessageTypeLedDisplayBacklightEnforceOn:
    case NotificationMessageTypeLedDisplayBacklightEnforceAuto:
        enforce(app, play, message);
        break;
    case NotificationMessageTypeDoNotReset:
        play.reset_at_end = false;
        break;
    case NotificationMessageTypeForceSpeakerVolumeSetting:
        play.speaker_volume = message->data.forced_settings.speaker_volume;
        play.volume_forced = true;
        break;
    case NotificationMessageTypeForceVibroSetting:
        play.vibro_on = message->data.forced_settings.vibro;
        play.vibro_forced = true;
        break;
    case NotificationMessageTypeForceDisplayBrightnessSetting:
        play.display_brightness = message->data.forced_settings.display_brightness;
        break;
    case NotificationMessageTypeLedBrightnessSettingApply:
        // Repeats the last notification colours, which the flush then scales with the brightness
        // read at the start of this sequence.
        for(size_t i = 0; i < 3; i++)
            play.pending[i] = app->led[i].value_last[LayerNotification];
        play.reset_mask |= kResetColours;
        play.pending_set = true;
        break;
    case NotificationMessageTypeLcdContrastUpdate:
        // Read afresh and not from the copy made at the start, so a contrast changed while the
        // sequence runs is used.
        rova_hal_display_set_contrast(settings_copy(app).contrast);
        break;
    }
    return true;
}

void finish_sequence(NotificationApp* app, Playback& play, const NotificationSettings& settings) {
    bool lit_before_flush = false;
    if(play.pending_set) {
        // Must be asked before the flush, which covers all internal layers and would make the
        // answer false.
        lit_before_flush = internal_led_lit(app);
        flush_pending(app, play);
    }
    // Leaves everything as the sequence set it: colours, blinking, motor and a held speaker. The
    // backlight timer is not started either.
    if(!play.reset_at_end) return;
    if(lit_before_flush) {
        // Separates the sequence's colour from the internal one that returns next. The flush has
        // already marked all three LEDs for reset, so none stays dark on the notification layer.
        show_dark(app);
        wait_gives_way(app, play, kDarkGapMs);
    }
    const uint8_t mask = play.reset_mask;
    if(mask & ResetBlink) rova_hal_light_blink_stop();
    for(size_t i = 0; i < 3; i++) {
        if(mask & (1U << i)) layer_reset(&app->led[i]);
    }
    if(mask & ResetVibro) rova_hal_vibro_on(false);
    if(mask & ResetSound) speaker_off();
    if(mask & ResetDisplay) {
        // A forced brightness ends with the sequence; the backlight goes to the user's setting for
        // the time until the timer fires.
        if(play.display_brightness != settings.display_brightness) {
            rova_hal_light_set(LightBacklight, scaled(255, settings.display_brightness));
        }
        rova_timer_start(app->display_timer, rova_ms_to_ticks(settings.display_off_delay_ms));
    }
}

void play_notification(NotificationApp* app, const NotificationSequence* sequence) {
    // One copy serves the whole sequence, so brightness or volume changed meanwhile takes effect
    // with the next one.
    const NotificationSettings settings = settings_copy(app);
    Playback play;
    play.speaker_volume = settings.speaker_volume;
    play.display_brightness = settings.display_brightness;
    play.led_brightness = settings.led_brightness;
    play.vibro_on = settings.vibro_on;
    // Tempo counts from the moment playing starts, not from when the request was queued.
    play.deadline = rova_get_tick();
    for(const NotificationMessage* const* message = *sequence; *message; message++) {
        if(!play_message(app, play, *message)) break;
    }
    finish_sequence(app, play, settings);
}

// Sets steady states, so nothing is reset at the end and there is no timing. Message types without
// a case, delays among them, are passed over.
void play_internal(NotificationApp* app, const NotificationSequence* sequence) {
    const NotificationSettings settings = settings_copy(app);
    for(const NotificationMessage* const* cursor = *sequence; *cursor; cursor++) {
        const NotificationMessage* message = *cursor;
        switch(message->type) {
        case NotificationMessageTypeLedRed:
        case NotificationMessageTypeLedGreen:
        case NotificationMessageTypeLedBlue: {
            NotificationLedLayer* layer = &app->led[colour_index(message->type)];
            layer->value_last[LayerInternal] = message->data.led.value;
            layer_set_internal(layer, scaled(message->data.led.value, settings.led_brightness));
            break;
        }
        case NotificationMessageTypeLedDisplayBacklight:
            layer_set_internal(&app->display, scaled(message->data.led.value, settings.display_brightness));
            break;
        case NotificationMessageTypeLedBrightnessSettingApply:
            for(NotificationLedLayer& layer : app->led)
                layer_set_internal(&layer, scaled(layer.value_last[LayerInternal], settings.led_brightness));
            break;
        default:
            break;
        }
    }
}

// ---- settings file ------------------------------------------------------------------

// Record and file together, closed on every path.
class SettingsFile {
public:
    SettingsFile()
        : storage_(static_cast<Storage*>(rova_record_open(RECORD_STORAGE)))
        , file_(storage_file_alloc(storage_)) {
    }
    // The file goes before the record, since it was allocated from the storage that the record
    // gives access to.
    ~SettingsFile() {
        storage_file_free(file_);
        rova_record_close(RECORD_STORAGE);
    }
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;
    File* get() {
        return file_;
    }

private:
    Storage* storage_;
    File* file_;
};

// False means that the file could not be read in full, and the caller at startup then writes a new
// one. A version mismatch returns true, so that a file of another version is not overwritten; the
// current settings stay in force.
bool settings_load(NotificationApp* app) {
    ROVA_LOG_I(TAG, "Loading \"%s\"", NOTIFICATION_SETTINGS_PATH);
    uint8_t image[NOTIFICATION_SETTINGS_SIZE];
    SettingsFile file;
    const bool read = storage_file_open(file.get(), NOTIFICATION_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING) &&
                      storage_file_read(file.get(), image, sizeof(image)) == sizeof(image);
    if(!read) {
        ROVA_LOG_E(TAG, "Load failed, %s", storage_file_get_error_desc(file.get()));
        return false;
    }
    NotificationSettings loaded;
    const int replaced = notification_settings_decode(image, &loaded);
    if(replaced < 0) {
        ROVA_LOG_E(TAG, "version(%d != %d) mismatch", image[0], NOTIFICATION_SETTINGS_VERSION);
        return true;
    }
    // Declared after file and so destroyed before it: the scheduler runs again by the time the
    // file is freed and the record closed.
    KernelLock lock;
    app->settings = loaded;
    return true;
}

bool settings_save(NotificationApp* app) {
    ROVA_LOG_I(TAG, "Saving \"%s\"", NOTIFICATION_SETTINGS_PATH);
    uint8_t image[NOTIFICATION_SETTINGS_SIZE];
    // Copied before the storage is used, so the scheduler is never locked during file access.
    const NotificationSettings settings = settings_copy(app);
    notification_settings_encode(&settings, image);
    SettingsFile file;
    const bool written = storage_file_open(file.get(), NOTIFICATION_SETTINGS_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
                         storage_file_write(file.get(), image, sizeof(image)) == sizeof(image);
    if(!written) ROVA_LOG_E(TAG, "Save failed, %s", storage_file_get_error_desc(file.get()));
    return written;
}

// ---- requests ------------------------------------------------------------------------

void post(NotificationApp* app, const NotificationSequence* sequence, NotificationAppMessageType type,
          RovaEventFlag* back_event) {
    const NotificationAppMessage message = {sequence, type, back_event};
    // Waits as long as the queue is full. Only the pointer to the sequence is queued, so the
    // sequence must outlive the call.
    rova_check(rova_message_queue_put(app->queue, &message, RovaWaitForever) == RovaStatusOk);
    rova_thread_flags_set(app->thread_id, kWakeFlag);
}

void post_and_wait(NotificationApp* app, const NotificationSequence* sequence, NotificationAppMessageType type) {
    // The lock exists, already locked, before the request is queued, so a fast service cannot
    // unlock it too early. Calling this from the service thread would wait forever, as nothing
    // else handles the request.
    RovaApiLock lock = api_lock_alloc_locked();
    post(app, sequence, type, lock);
    api_lock_wait_unlock_and_free(lock);
}

void on_display_timer(void* context) {
    // Goes through the queue so that the layer is changed on the service thread and not in the
    // timer callback.
    notification_message(static_cast<NotificationApp*>(context), &sequence_display_backlight_off);
}

void on_input(const void* message, void* context) {
    (void)message;
    notification_message(static_cast<NotificationApp*>(context), &sequence_display_backlight_on);
}

bool try_post(NotificationApp* app, const NotificationSequence* sequence, NotificationAppMessageType type) {
    const NotificationAppMessage message = {sequence, type, nullptr};
    // A timeout of 0 makes a full queue fail at once instead of blocking the caller.
    if(rova_message_queue_put(app->queue, &message, 0) != RovaStatusOk) return false;
    rova_thread_flags_set(app->thread_id, kWakeFlag);
    return true;
}

// Storage thread: the service may be waiting on storage, so never block here.
void on_storage(const void* message, void* context) {
    if(static_cast<const StorageEvent*>(message)->type != StorageEventTypeCardMount) return;
    // No sequence is needed, because handle does not read it for a load request.
    if(!try_post(static_cast<NotificationApp*>(context), nullptr, LoadSettingsMessage)) {
        ROVA_LOG_W(TAG, "Queue full, settings not reloaded");
    }
}

NotificationApp* notification_app_alloc() {
    NotificationApp* app = static_cast<NotificationApp*>(rova_calloc(1, sizeof(NotificationApp)));
    app->queue = rova_message_queue_alloc(kQueueSize, sizeof(NotificationAppMessage));
    app->display_timer = rova_timer_alloc(on_display_timer, RovaTimerTypeOnce, app);
    // Must run on the service thread: senders raise the wake flag on the thread stored here.
    app->thread_id = rova_thread_get_current_id();
    notification_settings_default(&app->settings);
    app->display.light = LightBacklight;
    // This order has to match colour_index and the colour bits of ResetMask.
    const Light colours[3] = {LightRed, LightGreen, LightBlue};
    for(size_t i = 0; i < 3; i++)
        app->led[i].light = colours[i];
    return app;
}

void handle(NotificationApp* app, const NotificationAppMessage& message) {
    switch(message.type) {
    case NotificationLayerMessage:
        play_notification(app, message.sequence);
        break;
    case InternalLayerMessage:
        play_internal(app, message.sequence);
        break;
    case SaveSettingsMessage:
        settings_save(app);
        break;
    case LoadSettingsMessage:
        settings_load(app);
        break;
    }
    // Comes last, so a blocked caller returns only after the work is done. Requests that nobody
    // waits for carry a null event.
    if(message.back_event) api_lock_unlock(message.back_event);
}

} // namespace

extern "C" {

void notification_message(NotificationApp* app, const NotificationSequence* sequence) {
    rova_check(app && sequence);
    post(app, sequence, NotificationLayerMessage, nullptr);
}

bool notification_message_try(NotificationApp* app, const NotificationSequence* sequence) {
    rova_check(app && sequence);
    return try_post(app, sequence, NotificationLayerMessage);
}

void notification_message_block(NotificationApp* app, const NotificationSequence* sequence) {
    rova_check(app && sequence);
    post_and_wait(app, sequence, NotificationLayerMessage);
}

void notification_internal_message(NotificationApp* app, const NotificationSequence* sequence) {
    rova_check(app && sequence);
    post(app, sequence, InternalLayerMessage, nullptr);
}

void notification_internal_message_block(NotificationApp* app, const NotificationSequence* sequence) {
    rova_check(app && sequence);
    post_and_wait(app, sequence, InternalLayerMessage);
}

void notification_message_save_settings(NotificationApp* app) {
    rova_check(app);
    post_and_wait(app, nullptr, SaveSettingsMessage);
}

float notification_messages_notes_frequency_from_name(const char* name) {
    static constexpr const char* kNames[12] = {"c", "cs", "d", "ds", "e", "f", "fs", "g", "gs", "a", "as", "b"};
    if(!name) return 0.0f;
    const size_t length = strlen(name);
    // Two characters are a one-letter note with its octave, three a two-letter note.
    if(length < 2 || length > 3) return 0.0f;
    const char octave = name[length - 1];
    if(octave < '0' || octave > '8') return 0.0f;
    // At most two letters are copied, so the last zero always ends the string.
    char letters[3] = {0, 0, 0};
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for(size_t i = 0; i + 1 < length; i++)
        letters[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
    for(int semitone = 0; semitone < 12; semitone++) {
        if(strcmp(letters, kNames[semitone]) != 0) continue;
        // 16.3516 Hz is the C of octave 0, and each octave doubles it. For "c4" the exponent is 48
        // / 12 = 4, giving 261.6256, which is rounded to 261.63.
        const double hz = 16.3516 * pow(2.0, (semitone + 12.0 * (octave - '0')) / 12.0);
        return static_cast<float>(round(hz * 100.0) / 100.0);
    }
    return 0.0f;
}

int32_t notification_srv(void* p) {
    (void)p;
    NotificationApp* app = notification_app_alloc();

    app->event_record = static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS));
    rova_pubsub_subscribe(app->event_record, on_input, app);
    // Only queued here; it plays once the loop below starts, by which time any settings on the
    // card have been loaded.
    notification_message(app, &sequence_display_backlight_on);

    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    // Subscribed before the card is checked, so a card mounted just after the check still triggers
    // a load.
    rova_pubsub_subscribe(storage_get_pubsub(storage), on_storage, app);
    if(storage_sd_status(storage) == FSE_OK) {
        // An unreadable or missing file is replaced with the defaults set in
        // notification_app_alloc.
        if(!settings_load(app)) settings_save(app);
        rova_hal_display_set_contrast(settings_copy(app).contrast);
    } else {
        ROVA_LOG_D(TAG, "SD Card not ready, skipping settings");
    }
    rova_record_close(RECORD_STORAGE);

    // Puts motor, speaker and lights into a known state before clients can ask for anything.
    rova_hal_vibro_on(false);
    speaker_off();
    for(NotificationLedLayer& layer : app->led)
        layer_set_internal(&layer, 0);
    layer_set_internal(&app->display, 0);
    // Published last, so whoever opens the record gets a fully prepared app. Requests made from
    // now on wait in the queue until the loop takes them.
    rova_record_create(RECORD_NOTIFICATION, app);

    for(;;) {
        NotificationAppMessage message;
        if(rova_message_queue_get(app->queue, &message, RovaWaitForever) != RovaStatusOk) continue;
        handle(app, message);
    }
}

} // extern "C"
