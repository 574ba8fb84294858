/*
 * Steps an icon's frame index on a periodic kernel timer and hands the current frame to the code
 * that draws. Start arms the timer, a tick moves the index on and then tells the callback if one
 * is set, and stop rewinds to frame 0. The frame, the animating flag and the callback pointer are
 * shared between threads, so they go through the two atomic helpers.
 */
#include "applications/services/gui/icon_animation_i.h"

#include <atomic>

#include "applications/services/gui/icon_record.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/core/timer.h"

struct IconAnimation {
    const Icon* icon;
    // Advanced in the timer thread, read by the drawing thread: only touched through atomic_ref.
    uint8_t frame;
    bool animating;
    RovaTimer* timer;
    IconAnimationCallback callback;
    void* callback_context;
};

namespace {

template <typename T>
std::atomic_ref<T> atomic(T& field) {
    return std::atomic_ref<T>(field);
}

// The getters hold a const instance, but atomic_ref wants a mutable object; the cast is valid
// because instances come from rova_calloc and are not const themselves.
template <typename T>
T load(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load();
}

void icon_animation_timer_callback(void* context) {
    IconAnimation* instance = static_cast<IconAnimation*>(context);
    if(!load(instance->animating)) return;
    // Wraps after the last frame: with 4 frames, 3 becomes (3 + 1) % 4 = 0. Alloc refuses a count
    // of 0, which would divide by zero here.
    uint8_t next = static_cast<uint8_t>((load(instance->frame) + 1u) % instance->icon->frame_count);
    atomic(instance->frame).store(next);
    IconAnimationCallback callback = load(instance->callback);
    if(callback) callback(instance, instance->callback_context);
}

} // namespace

extern "C" {

IconAnimation* icon_animation_alloc(const Icon* icon) {
    rova_check(icon);
    rova_check(icon->frame_count > 0);
    IconAnimation* instance = static_cast<IconAnimation*>(rova_calloc(1, sizeof(IconAnimation)));
    instance->icon = icon;
    instance->timer = rova_timer_alloc(icon_animation_timer_callback, RovaTimerTypePeriodic, instance);
    return instance;
}

void icon_animation_free(IconAnimation* instance) {
    rova_check(instance);
    icon_animation_stop(instance);
    // Waits for a callback that is already running.
    rova_timer_free(instance->timer);
    rova_free(instance);
}

void icon_animation_set_update_callback(IconAnimation* instance, IconAnimationCallback callback, void* context) {
    rova_check(instance);
    instance->callback_context = context;
    atomic(instance->callback).store(callback);
}

uint8_t icon_animation_get_width(const IconAnimation* instance) {
    rova_check(instance);
    return static_cast<uint8_t>(instance->icon->width);
}

uint8_t icon_animation_get_height(const IconAnimation* instance) {
    rova_check(instance);
    return static_cast<uint8_t>(instance->icon->height);
}

void icon_animation_start(IconAnimation* instance) {
    rova_check(instance);
    if(load(instance->animating)) return;
    atomic(instance->animating).store(true);
    // A still icon (frame rate 0) is "running" but has nothing to step through.
    if(instance->icon->frame_rate == 0) return;
    // Integer division rounds down: 1000 ticks per second at 3 frames gives 333. A rate above the
    // tick frequency gives 0, which is raised to 1 tick.
    uint32_t period = rova_kernel_get_tick_frequency() / instance->icon->frame_rate;
    if(period == 0) period = 1;
    rova_check(rova_timer_start(instance->timer, period) == RovaStatusOk);
}

void icon_animation_stop(IconAnimation* instance) {
    rova_check(instance);
    if(!load(instance->animating)) return;
    // Cleared before the timer stops, so a tick that begins after this line leaves the frame
    // alone.
    atomic(instance->animating).store(false);
    if(instance->icon->frame_rate != 0) rova_timer_stop(instance->timer);
    atomic(instance->frame).store(0);
}

bool icon_animation_is_last_frame(const IconAnimation* instance) {
    rova_check(instance);
    // True at once for a single frame, as 1 - 0 = 1; with 4 frames only at index 3.
    return instance->icon->frame_count - load(instance->frame) <= 1;
}

const uint8_t* icon_animation_get_current_frame(const IconAnimation* instance) {
    rova_check(instance);
    return icon_get_frame_data(instance->icon, load(instance->frame));
}

uint8_t icon_animation_get_frame(const IconAnimation* instance) {
    rova_check(instance);
    return load(instance->frame);
}

} // extern "C"
