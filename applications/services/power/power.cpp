/*
 * Runs the power service on one event loop. A tick each second reads the battery and charger chips
 * into power->info, then drives the low battery countdown, the charging notifications, the
 * published events and the USB OTG supply. Public calls that ask for work queue a PowerMessage,
 * which the same thread handles, so info and the countdown need no lock. Calls that need an answer
 * block on an API lock until on_message has finished. The GUI thread draws the status bar icon
 * from a separate copy guarded by shown_mutex.
 */
#include "applications/services/power/power.h"

#include <math.h>
#include <string.h>

#include "applications/services/gui/canvas.h"
#include "applications/services/gui/gui.h"
#include "applications/services/gui/view_holder.h"
#include "applications/services/gui/view_port.h"
#include "applications/services/notification/notification.h"
#include "applications/services/notification/notification_messages.h"
#include "applications/services/power/views/power_off.h"
#include "applications/services/power/views/power_unplug_usb.h"
#include "assets_icons.h"
#include "hal/rova_hal_debug.h"
#include "hal/rova_hal_power.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/api_lock.h"
#include "rova/core/check.h"
#include "rova/core/event_loop.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/message_queue.h"
#include "rova/core/mutex.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"

#define TAG "Power"

namespace {

// The low battery countdown moves one step per tick and its start value is in seconds, so another
// tick length would change how long the user has to react.
constexpr uint32_t kTickMs = 1000;
// Once four requests are waiting, send blocks the next caller until the service takes one out.
constexpr uint32_t kQueueSize = 4;
constexpr uint8_t kIconWidth = 26;
constexpr uint8_t kHealthyPercent = 70;
// The warning in switch_otg spells this limit out as text, so change both together.
constexpr float kOtgVbusLimit = 4.5f;
// USB below this cannot keep an exhausted battery's device running.
constexpr float kLowBatteryVbusLimit = 4.0f;
// Lets the unplug view reach the display before the halt.
constexpr uint32_t kUnplugViewDelayMs = 100;
constexpr int kOtgAttempts = 5;
constexpr float kFullChargeVoltageLimit = 4.2f;

enum PowerMessageType {
    PowerMessageTypeShutdown = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsBatteryHealthy = 3,
    PowerMessageTypeShowBatteryLowWarning = 4,
    PowerMessageTypeSwitchOTG = 5,
};

// The type decides which union member is valid: boot_mode for a reboot, info for GetInfo,
// bool_param for the health query and bool_value for the two switches. A shutdown uses none. The
// pointers refer to the caller's own memory, so those messages must go through send_and_wait,
// which keeps the caller blocked until the answer is written.
struct PowerMessage {
    PowerMessageType type;
    union {
        PowerBootMode boot_mode;
        bool* bool_param;
        bool bool_value;
        PowerInfo* info;
    };
    // Null when the sender does not wait.
    RovaApiLock lock;
};

} // namespace

// Belongs to the service thread. The GUI thread reads only shown and shown_charging, both under
// shown_mutex, while callers of power_is_otg_enabled read is_otg_requested directly.
struct Power {
    Gui* gui;
    NotificationApp* notification;
    RovaPubSub* event_pubsub;
    RovaEventLoop* event_loop;
    RovaMessageQueue* message_queue;
    ViewHolder* view_holder;
    PowerOffView* view_power_off;
    PowerUnplugUsbView* view_power_unplug_usb;
    View* shown_view; // in the view holder, or null
    ViewPort* battery_view_port;
    // The GUI thread draws from `shown` while the service thread updates it.
    RovaMutex* shown_mutex;
    PowerInfo shown;
    bool shown_charging;
    // Kept here because publishing hands out a pointer to it; the next publish overwrites it.
    PowerEvent event;
    PowerState state;
    PowerInfo info;
    // True from the first exhausted tick until battery_recovered, even after the user has hidden
    // or cancelled the warning.
    bool battery_low;
    bool show_battery_low_warning;
    // What callers asked for, which can differ from what the chip is doing; check_otg works to
    // bring the two together.
    bool is_otg_requested;
    uint8_t battery_level;
    uint8_t power_off_timeout;
    uint8_t power_off_timeout_start;
};

namespace {

void draw_battery(Canvas* canvas, void* context) {
    Power* power = static_cast<Power*>(context);
    // Copies the values and releases the mutex before drawing, so the service thread never waits
    // for the canvas work.
    rova_check(rova_mutex_acquire(power->shown_mutex, RovaWaitForever) == RovaStatusOk);
    const PowerInfo info = power->shown;
    const bool charging = power->shown_charging;
    rova_mutex_release(power->shown_mutex);

    canvas_draw_icon(canvas, 0, 0, &I_Battery_26x8);
    // The placeholder box also covers the time before the first reading, when shown is all zero
    // and gauge_is_ok is therefore false.
    if(!power_info_is_plausible(&info)) {
        canvas_draw_box(canvas, 8, 3, 8, 2);
        return;
    }
    // Rounds up to one pixel per 5 %, so any charge above zero is visible: 1 % gives 1 pixel, 50 %
    // gives 54 / 5 = 10 and 100 % gives 20.
    const int32_t width = (info.charge + 4) / 5;
    canvas_draw_box(canvas, 2, 2, static_cast<size_t>(width), 4);
    // A charge limit below full voltage (a worn or hot battery) shows as a dotted bar.
    if(info.voltage_battery_charge_limit < kFullChargeVoltageLimit) {
        canvas_set_color(canvas, ColorWhite);
        // The bar covers columns 2 to width + 1, so the dots stay one pixel inside each end,
        // alternating between rows 3 and 4. At full width 20 they run from 3 to 20; a bar under 3
        // pixels gets none.
        for(int32_t x = 3; x <= width; x++)
            canvas_draw_dot(canvas, x, 3 + (x % 2));
        canvas_set_color(canvas, ColorBlack);
    }
    if(charging) {
        canvas_set_color(canvas, ColorWhite);
        // The white mask goes first to clear an outline around the bolt, which would otherwise
        // merge with the black bar.
        canvas_draw_icon(canvas, 8, -1, &I_Charging_lightning_mask_9x10);
        canvas_set_color(canvas, ColorBlack);
        canvas_draw_icon(canvas, 8, -1, &I_Charging_lightning_9x10);
    }
}

// Reads every chip value; true when the icon needs redrawing.
bool update_info(Power* power) {
    PowerInfo info = {};
    info.gauge_is_ok = rova_hal_power_gauge_is_ok();
    info.is_charging = rova_hal_power_is_charging();
    info.is_shutdown_requested = rova_hal_power_is_shutdown_requested();
    info.is_otg_enabled = rova_hal_power_is_otg_enabled();
    info.current_charger = rova_hal_power_get_battery_current(RovaHalPowerICCharger);
    info.current_gauge = rova_hal_power_get_battery_current(RovaHalPowerICFuelGauge);
    info.voltage_battery_charge_limit = rova_hal_power_get_battery_charge_voltage_limit();
    info.voltage_charger = rova_hal_power_get_battery_voltage(RovaHalPowerICCharger);
    info.voltage_gauge = rova_hal_power_get_battery_voltage(RovaHalPowerICFuelGauge);
    info.voltage_vbus = rova_hal_power_get_usb_voltage();
    info.capacity_remaining = rova_hal_power_get_battery_remaining_capacity();
    info.capacity_full = rova_hal_power_get_battery_full_capacity();
    info.temperature_charger = rova_hal_power_get_battery_temperature(RovaHalPowerICCharger);
    info.temperature_gauge = rova_hal_power_get_battery_temperature(RovaHalPowerICFuelGauge);
    info.charge = rova_hal_power_get_pct();
    info.health = rova_hal_power_get_bat_health_pct();
    // A gauge reporting nonsense is not trusted, whatever its status says.
    info.gauge_is_ok = power_info_is_plausible(&info);

    // Compares only the values the icon depends on here, and must run before power->info is
    // replaced. Voltages and currents can vary without causing a redraw.
    const bool changed = info.charge != power->info.charge || info.is_charging != power->info.is_charging ||
                         info.gauge_is_ok != power->info.gauge_is_ok;
    power->info = info;
    rova_check(rova_mutex_acquire(power->shown_mutex, RovaWaitForever) == RovaStatusOk);
    power->shown = info;
    rova_mutex_release(power->shown_mutex);
    return changed;
}

void publish(Power* power, PowerEventType type, uint8_t level) {
    // Indexed by the event type, so the names must follow the numeric order of PowerEventType.
    static constexpr const char* kEventNames[] = {"stop charging", "start charging", "fully charged", "level"};
    ROVA_LOG_D(TAG, "Event: %s, battery level %u", kEventNames[type], static_cast<unsigned>(level));
    power->event.type = type;
    power->event.data.battery_level = level;
    rova_pubsub_publish(power->event_pubsub, &power->event);
}

// Acts only on a change of state, so each notification and event goes out once per transition. It
// runs before check_battery_level: if the charge goes from 41 to 42 in the tick that charging
// starts, the start event carries 41 and the level event that follows carries 42.
void check_charging_state(Power* power) {
    PowerState state = PowerStateNotCharging;
    if(power->info.is_charging) {
        const bool done = power->info.charge == 100 || rova_hal_power_is_charging_done();
        state = done ? PowerStateCharged : PowerStateCharging;
    }
    if(state == power->state) return;
    power->state = state;
    rova_check(rova_mutex_acquire(power->shown_mutex, RovaWaitForever) == RovaStatusOk);
    // The bolt shows only while the charge is still rising; a charged battery on USB loses it.
    power->shown_charging = state == PowerStateCharging;
    rova_mutex_release(power->shown_mutex);
    // Redraws here as well as in on_tick, because the charger can report completion without any
    // change in the values update_info compares.
    view_port_update(power->battery_view_port);
    switch(state) {
    case PowerStateNotCharging:
        notification_internal_message(power->notification, &sequence_not_charging);
        publish(power, PowerEventTypeStopCharging, power->battery_level);
        break;
    case PowerStateCharging:
        notification_internal_message(power->notification, &sequence_charging);
        publish(power, PowerEventTypeStartCharging, power->battery_level);
        break;
    case PowerStateCharged:
        notification_internal_message(power->notification, &sequence_charged);
        publish(power, PowerEventTypeFullyCharged, power->battery_level);
        break;
    }
}

void check_battery_level(Power* power) {
    // A failing gauge reads 0 %: not a level anyone should act on.
    if(!power->info.gauge_is_ok || power->info.charge == power->battery_level) return;
    power->battery_level = power->info.charge;
    publish(power, PowerEventTypeBatteryLevelChanged, power->battery_level);
}

// Does nothing when the view is already up. check_battery_low relies on this, since it asks for
// null again on every tick after a Hide or Cancel.
void show_view(Power* power, View* view) {
    if(view == power->shown_view) return;
    power->shown_view = view;
    view_holder_set_view(power->view_holder, view);
    if(view) view_holder_send_to_front(power->view_holder);
}

// Returns only when the power stayed on: then it halts with the unplug view up.
[[noreturn]] void shut_down(Power* power) {
    rova_hal_power_off();
    show_view(power, power_unplug_usb_view_get_view(power->view_power_unplug_usb));
    rova_delay_ms(kUnplugViewDelayMs);
    rova_halt("Disconnect USB for safe shutdown");
}

// One step of the countdown; the view shows N, N-1, ... 1, and the tick after
// the one that showed 1 asks for the power-off.
void count_down(Power* power) {
    // The tick runs in the service thread: it shuts down at once instead of
    // queueing to itself, which could wait forever on a full queue.
    if(power->power_off_timeout == 0) {
        shut_down(power);
        return;
    }
    // Shows the value before lowering it. The zero check above also keeps the unsigned counter
    // from wrapping to 255 when the configured start is 0.
    power_off_view_set_time_left(power->view_power_off, power->power_off_timeout);
    power->power_off_timeout--;
}

// All conditions must hold on the same tick. Connecting USB at 4.0 V or more, or turning the
// warning off, makes this false, and check_battery_low then treats the battery as recovered.
bool battery_is_exhausted(const Power* power) {
    // A gauge that fails says nothing about the battery: never a reason to switch off.
    return power->info.gauge_is_ok && power->info.is_shutdown_requested &&
           power->info.voltage_vbus < kLowBatteryVbusLimit && power->show_battery_low_warning;
}

void battery_recovered(Power* power) {
    show_view(power, nullptr);
    // Refills the countdown, so the next exhaustion gets the full time and not what was left of
    // this one.
    power->power_off_timeout = power->power_off_timeout_start;
    power->battery_low = false;
    // A new exhaustion asks again, whatever was answered this time.
    power_off_view_reset_response(power->view_power_off);
}

// Called once per tick. The first exhausted tick opens the warning view; each tick then polls the
// user's answer, so a key press takes effect at the next tick. The answer persists until
// battery_recovered resets it.
void check_battery_low(Power* power) {
    if(!battery_is_exhausted(power)) {
        if(power->battery_low) battery_recovered(power);
        return;
    }
    if(!power->battery_low) {
        power->battery_low = true;
        // Opened only on entry to the low state; doing it every tick would bring back a view the
        // user had dismissed.
        show_view(power, power_off_view_get_view(power->view_power_off));
    }
    switch(power_off_view_get_response(power->view_power_off)) {
    case PowerOffResponseDefault:
        count_down(power);
        break;
    case PowerOffResponseOk:
        shut_down(power);
        break;
    // Hide removes the view but the countdown goes on, and the device still switches off at its
    // end.
    case PowerOffResponseHide:
        show_view(power, nullptr);
        count_down(power);
        break;
    // Cancel stops the countdown where it is. As battery_low stays true, the warning does not
    // return until the battery has recovered and run out again.
    case PowerOffResponseCancel:
        show_view(power, nullptr);
        break;
    }
}

// Tries up to five times in a row without a pause and stops at the first success. After a failure
// the request still stands, and check_otg tries once more on each tick.
bool try_enable_otg() {
    for(int i = 0; i < kOtgAttempts; i++) {
        if(rova_hal_power_enable_otg()) return true;
    }
    return false;
}

void check_otg(Power* power) {
    if(rova_hal_power_check_otg_fault()) {
        ROVA_LOG_E(TAG, "OTG fault detected, disabling OTG");
        rova_hal_power_disable_otg();
        // Dropping the request keeps the next tick from switching a faulty output back on; a
        // caller has to ask again.
        power->is_otg_requested = false;
        return;
    }
    // At 4.5 V or more with OTG off, something else is feeding VBUS, so enabling waits until that
    // supply is gone.
    if(power->is_otg_requested && !rova_hal_power_is_otg_enabled() && power->info.voltage_vbus < kOtgVbusLimit) {
        ROVA_LOG_D(TAG, "OTG requested but not enabled, enabling OTG");
        rova_hal_power_enable_otg();
    }
}

void on_tick(void* context) {
    Power* power = static_cast<Power*>(context);
    // Must come first: the checks below work on the readings it stores in power->info.
    const bool changed = update_info(power);
    check_battery_low(power);
    check_charging_state(power);
    check_battery_level(power);
    if(changed) view_port_update(power->battery_view_port);
    check_otg(power);
}

void switch_otg(Power* power, bool enable) {
    // Recorded before any attempt, so a postponed or failed enable is picked up later by
    // check_otg.
    power->is_otg_requested = enable;
    if(!enable) {
        rova_hal_power_disable_otg();
        return;
    }
    // Reads the voltage now, since the one in power->info can be as old as the last tick.
    const float vbus = rova_hal_power_get_usb_voltage();
    if(vbus < kOtgVbusLimit) {
        if(!try_enable_otg()) ROVA_LOG_W(TAG, "Failed to enable OTG, will try later");
    } else {
        ROVA_LOG_W(TAG, "Postponing OTG enable: VBUS(%0.1f) >= 4.5v", static_cast<double>(vbus));
    }
}

// The boot mode has to be stored before the reset, as nothing runs after it. On the next start
// power_srv reads the mode and stays out of the way unless it is normal. A normal reboot leaves
// the stored mode as it is.
[[noreturn]] void reboot(PowerBootMode mode) {
    switch(mode) {
    case PowerBootModeNormal:
        break;
    case PowerBootModeDfu:
        rova_hal_rtc_set_boot_mode(RovaHalRtcBootModeDfu);
        break;
    case PowerBootModeUpdateStart:
        rova_hal_rtc_set_boot_mode(RovaHalRtcBootModePreUpdate);
        break;
    default:
        rova_crash("Invalid reboot mode");
    }
    rova_hal_power_reset();
}

void on_message(void* object, void* context) {
    Power* power = static_cast<Power*>(context);
    PowerMessage msg;
    // The loop calls this when the queue has a message and no other code here reads from it, so a
    // zero timeout is enough and an empty queue counts as a programming error.
    rova_check(rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &msg, 0) == RovaStatusOk);
    switch(msg.type) {
    case PowerMessageTypeShutdown:
        // Neither this call nor reboot returns, so these two cases need no break and never reach
        // the unlock below. Their senders do not wait.
        shut_down(power);
    case PowerMessageTypeReboot:
        reboot(msg.boot_mode);
    case PowerMessageTypeGetInfo:
        *msg.info = power->info;
        break;
    // The limit itself does not count as healthy: 70 gives false, 71 gives true.
    case PowerMessageTypeIsBatteryHealthy:
        *msg.bool_param = power->info.health > kHealthyPercent;
        break;
    case PowerMessageTypeShowBatteryLowWarning:
        power->show_battery_low_warning = msg.bool_value;
        break;
    case PowerMessageTypeSwitchOTG:
        switch_otg(power, msg.bool_value);
        break;
    default:
        rova_crash("Unknown power request");
    }
    // Must stay after the switch. Unlocking lets the caller return, and the variable that
    // bool_param or info points to may then be gone.
    if(msg.lock) api_lock_unlock(msg.lock);
}

void send(Power* power, PowerMessage& msg) {
    rova_check(power);
    rova_check(rova_message_queue_put(power->message_queue, &msg, RovaWaitForever) == RovaStatusOk);
}

// Must not be called from the service thread: only on_message releases the lock, so the thread
// would wait for itself forever.
void send_and_wait(Power* power, PowerMessage& msg) {
    msg.lock = api_lock_alloc_locked();
    send(power, msg);
    api_lock_wait_unlock_and_free(msg.lock);
}

Power* power_alloc() {
    Power* power = static_cast<Power*>(rova_malloc(sizeof(Power)));
    // Zeroing gives the starting state that the lines below do not set: no view shown, battery not
    // low, no OTG request.
    memset(power, 0, sizeof(Power));
    power->gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
    power->notification = static_cast<NotificationApp*>(rova_record_open(RECORD_NOTIFICATION));
    power->event_pubsub = rova_pubsub_alloc();
    power->shown_mutex = rova_mutex_alloc(RovaMutexTypeNormal);
    power->show_battery_low_warning = true;
    power->power_off_timeout_start = rova_hal_power_low_battery_countdown_s();
    power->power_off_timeout = power->power_off_timeout_start;
    // Level 0 and NotCharging are not published at start: the first tick
    // publishes the real level and any charging state.
    power->state = PowerStateNotCharging;

    power->view_holder = view_holder_alloc();
    view_holder_attach_to_gui(power->view_holder, power->gui);
    power->view_power_off = power_off_view_alloc();
    power->view_power_unplug_usb = power_unplug_usb_view_alloc();

    power->battery_view_port = view_port_alloc();
    view_port_set_width(power->battery_view_port, kIconWidth);
    view_port_draw_callback_set(power->battery_view_port, draw_battery, power);
    // From here the GUI thread may call draw_battery, so the mutex and the callback must already
    // be in place.
    gui_add_view_port(power->gui, power->battery_view_port, GuiLayerStatusBarRight);

    power->event_loop = rova_event_loop_alloc();
    power->message_queue = rova_message_queue_alloc(kQueueSize, sizeof(PowerMessage));
    rova_event_loop_subscribe_message_queue(
        power->event_loop, power->message_queue, RovaEventLoopEventIn, on_message, power);
    rova_event_loop_tick_set(power->event_loop, kTickMs, on_tick, power);
    return power;
}

} // namespace

extern "C" {

// Accepts a reading only if the gauge's own status is good as well. update_info stores the result
// back into gauge_is_ok, so that flag can turn from true to false there but not the other way.
bool power_info_is_plausible(const PowerInfo* info) {
    rova_check(info);
    return info->gauge_is_ok && info->charge <= 100 && info->health <= 100 && isfinite(info->voltage_gauge) &&
           isfinite(info->current_gauge) && isfinite(info->temperature_gauge);
}

// Returns once the request is queued, so the caller may run on for a while before the power goes.
void power_off(Power* power) {
    PowerMessage msg = {};
    msg.type = PowerMessageTypeShutdown;
    send(power, msg);
}

void power_reboot(Power* power, PowerBootMode mode) {
    PowerMessage msg = {};
    msg.type = PowerMessageTypeReboot;
    msg.boot_mode = mode;
    send(power, msg);
}

void power_get_info(Power* power, PowerInfo* info) {
    rova_check(info);
    PowerMessage msg = {};
    msg.type = PowerMessageTypeGetInfo;
    msg.info = info;
    send_and_wait(power, msg);
}

// Needs no message, because the pointer is set once in power_alloc and stays the same.
RovaPubSub* power_get_pubsub(Power* power) {
    rova_check(power);
    return power->event_pubsub;
}

bool power_is_battery_healthy(Power* power) {
    bool healthy = false;
    PowerMessage msg = {};
    msg.type = PowerMessageTypeIsBatteryHealthy;
    msg.bool_param = &healthy;
    send_and_wait(power, msg);
    return healthy;
}

// Takes effect at the next tick. Turning it off also stops the countdown and the automatic
// power-off, not just the view.
void power_enable_low_battery_level_notification(Power* power, bool enable) {
    PowerMessage msg = {};
    msg.type = PowerMessageTypeShowBatteryLowWarning;
    msg.bool_value = enable;
    send(power, msg);
}

// Waits until the service has handled the request, which does not mean OTG is on: enabling may
// have failed or been postponed.
void power_enable_otg(Power* power, bool enable) {
    PowerMessage msg = {};
    msg.type = PowerMessageTypeSwitchOTG;
    msg.bool_value = enable;
    send_and_wait(power, msg);
}

// Reports the request, which stays true while enabling is postponed. The chip's own state, as of
// the last reading, is is_otg_enabled in PowerInfo.
bool power_is_otg_enabled(Power* power) {
    rova_check(power);
    return power->is_otg_requested;
}

int32_t power_srv(void* p) {
    (void)p;
    if(rova_hal_rtc_get_boot_mode() != RovaHalRtcBootModeNormal) {
        ROVA_LOG_W(TAG, "Skipping start in special boot mode");
        // In a special boot mode the thread parks here, so RECORD_POWER is not created and no tick
        // runs.
        rova_thread_suspend(rova_thread_get_current_id());
        return 0;
    }
    Power* power = power_alloc();
    // Fills info before the record is published, because a request can be handled before the first
    // tick and would otherwise be answered with zeros.
    update_info(power);
    power->battery_level = power->info.charge;
    rova_record_create(RECORD_POWER, power);
    rova_hal_debug_service_hook(rova_thread_get_name(rova_thread_get_current_id()));
    rova_event_loop_run(power->event_loop);
    return 0;
}

} // extern "C"
