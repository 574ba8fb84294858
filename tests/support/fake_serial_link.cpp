// The fake serial link: a working USB device model whose host side is the
// test. See fake_serial_link.h.
#include "tests/support/fake_serial_link.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hal/rova_hal_cdc.h"
#include "hal/rova_hal_usb.h"
#include "rova/core/check.h"
#include "targets/host/kernel/kport_host.h"

struct RovaHalUsbInterface {
    const char* name;
};

extern "C" {
RovaHalUsbInterface usb_cdc_single = {"CDC single"};
}

namespace {

// The USB low-priority interrupt, as on the board.
constexpr uint32_t kUsbExceptionNumber = 36;

enum class Irq { TxDone, Rx, Lines, StateDisconnected };

// One interrupt as handed to isr, copied out of Link so it can be read without the lock. The
// packet count and generation are filled only for TxDone, the lines only for Lines.
struct Work {
    Irq kind;
    uint8_t lines = 0;
    size_t packets = 0;
    uint32_t generation = 0;
};

// The mutex guards all the state here, which test calls, firmware calls and the controller thread
// share. The controller and wait_idle sleep on the same condition variable, so wake-ups must use
// notify_all.
struct Link {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool busy = false; // an interrupt is being raised

    RovaHalUsbInterface* active = nullptr;
    int locks = 0;
    CdcCallbacks callbacks{};
    void* context = nullptr;
    bool has_callbacks = false;
    uint32_t generation = 0;

    std::vector<std::string> packets;
    size_t unconfirmed = 0;
    size_t max_unconfirmed = 0;
    bool hold = false;

    std::string typed; // on the host side, not yet sent
    std::string endpoint; // the packet waiting in the receive endpoint
    bool dtr = false; // as the terminal holds it
    uint8_t lines = 0; // as last reported
    bool unplug = false;

    bool live() const {
        return has_callbacks && active == &usb_cdc_single;
    }
    uint8_t wanted_lines() const {
        return dtr && live() ? CdcCtrlLineDTR : 0;
    }
    // Nothing is raised without callbacks. Typed bytes count as work only while the lines are up
    // and the endpoint is empty, so bytes typed before DTR, or behind an unread packet, just stay
    // queued.
    bool has_work() const {
        if(!has_callbacks) return false;
        return unplug || wanted_lines() != lines || (!hold && unconfirmed > 0) ||
               (lines && endpoint.empty() && !typed.empty());
    }
    // Picks the next interrupt; the state changes as the device sees it.
    Work take_work() {
        // Leaving the bus comes first and drops DTR and the reported lines together, so no
        // separate line change follows and the terminal must set DTR again.
        if(unplug) {
            unplug = false;
            dtr = false;
            lines = 0;
            endpoint.clear();
            typed.clear();
            return {.kind = Irq::StateDisconnected};
        }
        if(wanted_lines() != lines) {
            lines = wanted_lines();
            // A new terminal starts with an empty endpoint.
            if(lines) endpoint.clear();
            return {.kind = Irq::Lines, .lines = lines};
        }
        if(!hold && unconfirmed > 0) {
            // All waiting packets are confirmed in one interrupt. The count goes to zero before
            // the callbacks run, so packets they send in reply start a new count instead of
            // finding the endpoint full.
            Work work{.kind = Irq::TxDone, .packets = unconfirmed, .generation = generation};
            unconfirmed = 0;
            return work;
        }
        // Given has_work, only typed bytes are left here. With 64-byte packets, 150 typed bytes
        // arrive as 64, 64 and 22, each once the endpoint is empty again.
        const size_t n = std::min<size_t>(typed.size(), CDC_DATA_SZ);
        endpoint = typed.substr(0, n);
        typed.erase(0, n);
        return {.kind = Irq::Rx};
    }
};

Link& L = *new Link; // never destroyed: the controller outlives static destruction

// Copies the callbacks under the lock and calls them after releasing it: a callback may send or
// receive, which takes the same non-recursive mutex and would deadlock. The listener can change
// between take_work and here, so a confirmation from an older generation is dropped rather than
// given to one that never sent the packet.
void isr(void* context) {
    const Work* work = static_cast<const Work*>(context);
    CdcCallbacks cb;
    void* cb_context;
    {
        std::lock_guard<std::mutex> lock(L.m);
        if(!L.has_callbacks) return;
        if(work->kind == Irq::TxDone && work->generation != L.generation) return;
        cb = L.callbacks;
        cb_context = L.context;
    }
    switch(work->kind) {
    case Irq::TxDone:
        for(size_t i = 0; cb.tx_ep_callback && i < work->packets; i++)
            cb.tx_ep_callback(cb_context);
        break;
    case Irq::Rx:
        if(cb.rx_ep_callback) cb.rx_ep_callback(cb_context);
        break;
    case Irq::Lines:
        if(cb.ctrl_line_callback) cb.ctrl_line_callback(work->lines, cb_context);
        break;
    case Irq::StateDisconnected:
        if(cb.state_callback) cb.state_callback(CdcStateDisconnected, cb_context);
        break;
    }
}

void controller() {
    std::unique_lock<std::mutex> lock(L.m);
    for(;;) {
        L.cv.wait(lock, [] { return L.has_work(); });
        Work work = L.take_work();
        // Set before the lock is released, because the work has already left the queue: without it
        // wait_idle could return while the callback is still to run.
        L.busy = true;
        lock.unlock();
        kport_isr_run(isr, &work, kUsbExceptionNumber);
        lock.lock();
        L.busy = false;
        L.cv.notify_all();
    }
}

void start_once() {
    std::lock_guard<std::mutex> lock(L.m);
    if(L.started) return;
    L.started = true;
    std::thread(controller).detach();
}

// Runs `f` on the link under its lock; the controller looks again afterwards.
template <typename F>
auto with_link(F f) {
    start_once();
    std::lock_guard<std::mutex> lock(L.m);
    // The notify may precede f: a woken thread cannot take the mutex until this call returns, and
    // then it sees what f changed.
    L.cv.notify_all();
    return f(L);
}

} // namespace

namespace fake_serial_link {

// Clears DTR but leaves the reported lines to the controller, which raises a line change if they
// were up. The configuration, its lock count and the callbacks stay as they are.
void reset() {
    with_link([](Link& l) {
        l.packets.clear();
        l.unconfirmed = 0;
        l.max_unconfirmed = 0;
        l.hold = false;
        l.typed.clear();
        l.endpoint.clear();
        l.dtr = false;
        l.unplug = false;
    });
}

void set_dtr(bool on) {
    with_link([on](Link& l) { l.dtr = on; });
}

void unplug() {
    with_link([](Link& l) { l.unplug = l.has_callbacks; });
}

void type(const std::string& bytes) {
    // Typing into a port that is not there goes nowhere.
    with_link([&](Link& l) {
        if(l.live()) l.typed += bytes;
    });
}

void hold_confirmations(bool hold) {
    with_link([hold](Link& l) { l.hold = hold; });
}

std::vector<std::string> packets() {
    return with_link([](Link& l) { return l.packets; });
}

std::string output() {
    std::string out;
    for(const std::string& packet : packets())
        out += packet;
    return out;
}

size_t unconfirmed() {
    return with_link([](Link& l) { return l.unconfirmed; });
}

size_t max_unconfirmed() {
    return with_link([](Link& l) { return l.max_unconfirmed; });
}

size_t untaken() {
    return with_link([](Link& l) { return l.typed.size() + l.endpoint.size(); });
}

bool cdc_active() {
    return with_link([](Link& l) { return l.active == &usb_cdc_single; });
}

// Held confirmations and bytes behind an unread packet are not work, so this can return with
// unconfirmed() or untaken() above zero.
void wait_idle() {
    start_once();
    std::unique_lock<std::mutex> lock(L.m);
    L.cv.wait(lock, [] { return !L.busy && !L.has_work(); });
}

} // namespace fake_serial_link

extern "C" {

void rova_hal_usb_init(void) {
    start_once();
}

bool rova_hal_usb_set_config(RovaHalUsbInterface* new_interface, void* context) {
    (void)context;
    return with_link([new_interface](Link& l) {
        if(l.locks > 0) return false;
        // To an installed listener, switching away from CDC looks like a pulled cable. Selecting
        // CDC again while it is active queues nothing.
        if(l.active == &usb_cdc_single && new_interface != &usb_cdc_single && l.has_callbacks) l.unplug = true;
        l.active = new_interface;
        return true;
    });
}

RovaHalUsbInterface* rova_hal_usb_get_config(void) {
    return with_link([](Link& l) { return l.active; });
}

void rova_hal_usb_lock(void) {
    with_link([](Link& l) { l.locks++; });
}

void rova_hal_usb_unlock(void) {
    with_link([](Link& l) {
        rova_check(l.locks > 0, "USB configuration is not locked");
        l.locks--;
    });
}

bool rova_hal_usb_is_locked(void) {
    return with_link([](Link& l) { return l.locks > 0; });
}

// If the terminal still holds DTR, zeroing the reported lines makes the controller raise a line
// change for the new listener. The interrupt source is added or removed only on a change between
// no callbacks and some, so replacing one listener by another keeps the two calls paired.
void rova_hal_cdc_set_callbacks(uint8_t if_num, const CdcCallbacks* callbacks, void* context) {
    rova_check(if_num == 0);
    const auto [arm, disarm] = with_link([&](Link& l) {
        const bool had = l.has_callbacks;
        l.has_callbacks = callbacks != nullptr;
        l.callbacks = callbacks ? *callbacks : CdcCallbacks{};
        l.context = context;
        // A new listener hears the lines afresh, and owes no confirmation.
        l.lines = 0;
        l.unconfirmed = 0;
        l.unplug = false;
        l.generation++;
        if(!l.has_callbacks) l.typed.clear();
        return std::pair<bool, bool>{!had && l.has_callbacks, had && !l.has_callbacks};
    });
    // While callbacks are installed the controller may interrupt at any time.
    if(arm) kport_isr_source_add();
    if(disarm) kport_isr_source_remove();
}

void rova_hal_cdc_send(uint8_t if_num, const uint8_t* data, uint16_t length) {
    rova_check(if_num == 0);
    rova_check(length <= CDC_DATA_SZ, "CDC packet longer than 64 bytes");
    rova_check(data || length == 0);
    with_link([&](Link& l) {
        // Checked before counting, so the firmware must wait for a confirmation once
        // CDC_TX_PACKETS are pending, and max_unconfirmed cannot pass that number.
        rova_check(l.unconfirmed < CDC_TX_PACKETS, "CDC packet sent while the endpoint is full");
        l.packets.push_back(length ? std::string(reinterpret_cast<const char*>(data), length) : std::string());
        l.unconfirmed++;
        l.max_unconfirmed = std::max(l.max_unconfirmed, l.unconfirmed);
    });
}

int32_t rova_hal_cdc_receive(uint8_t if_num, uint8_t* buffer, uint16_t max_length) {
    rova_check(if_num == 0);
    rova_check(buffer || max_length == 0);
    return with_link([&](Link& l) {
        // A short buffer takes part of the packet: reading 40 of 64 bytes leaves 24 in the
        // endpoint. No further interrupt announces the rest, and the next packet waits until it is
        // gone. An empty endpoint gives 0.
        const size_t n = std::min<size_t>({l.endpoint.size(), max_length, CDC_DATA_SZ});
        std::copy_n(l.endpoint.begin(), n, buffer);
        l.endpoint.erase(0, n);
        return (int32_t)n;
    });
}

uint8_t rova_hal_cdc_get_ctrl_line_state(uint8_t if_num) {
    rova_check(if_num == 0);
    return with_link([](Link& l) { return l.lines; });
}

} // extern "C"
