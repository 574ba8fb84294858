// Input service on the virtual button bank, in virtual time.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "applications/services/input/input.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "rova/core/semaphore.h"
#include "rova/core/timer.h"
#include "targets/host/hal/gpio_host.h"
#include "tests/support/kernel_test_util.h"

namespace {

// The event is held by value, so the record stays valid after the publish call that delivered it
// has returned.
struct Seen {
    InputEvent event;
    uint32_t tick;
};

// Events as the subscriber saw them, with the tick of each.
class Recorder {
public:
    // The subscription carries a raw pointer to this object, so the recorder must keep its address
    // for its whole life. That is why copying is deleted below.
    explicit Recorder(RovaPubSub* pubsub)
        : pubsub_(pubsub) {
        subscription_ = rova_pubsub_subscribe(pubsub_, callback, this);
    }
    // Unsubscribing comes before the members are destroyed, so a later publish does not call back
    // into a dead recorder.
    ~Recorder() {
        rova_pubsub_unsubscribe(pubsub_, subscription_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Returns a copy taken under the mutex, because the callback appends from whichever thread is
    // publishing.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Makes the next Press block the publisher until release_blocked().
    void block_on_press(RovaSemaphore* gate) {
        // The gate is stored without taking the mutex, so set it before the thread that will cause
        // the Press is started.
        gate_ = gate;
    }

private:
    static void callback(const void* message, void* context) {
        Recorder* self = static_cast<Recorder*>(context);
        const InputEvent* event = static_cast<const InputEvent*>(message);
        {
            // This scope ends before the wait on the gate. If the mutex were kept, seen() would
            // block for as long as the publisher is held.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->seen_.push_back({*event, rova_get_tick()});
        }
        if(self->gate_ && event->type == InputTypePress) {
            RovaSemaphore* gate = self->gate_;
            // Clearing the member first makes the gate work once: a later Press is recorded and
            // passes straight through.
            self->gate_ = nullptr;
            rova_semaphore_acquire(gate, RovaWaitForever);
        }
    }

    RovaPubSub* pubsub_;
    RovaPubSubSubscription* subscription_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    RovaSemaphore* gate_ = nullptr;
};

std::vector<int> types(const std::vector<Seen>& seen) {
    std::vector<int> out;
    for(const Seen& s : seen) out.push_back(s.event.type);
    return out;
}

std::string names(const std::vector<Seen>& seen) {
    std::string out;
    for(const Seen& s : seen) out += std::string(input_get_key_name(s.event.key)) + ":" + input_get_type_name(s.event.type) + " ";
    return out;
}

class InputTest : public testing::Test {
protected:
    // One service thread serves the whole suite, so its sequence counter runs on from test to
    // test. The channel pointer is kept after the record is closed, which relies on that thread
    // never ending.
    static void SetUpTestSuite() {
        ktest::boot({});
        ktest::run([] {
            RovaThread* thread = rova_thread_alloc_ex("InputSrv", 1024, input_srv, nullptr);
            rova_thread_start(thread); // runs for the rest of the process
            pubsub_ = static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS));
            rova_record_close(RECORD_INPUT_EVENTS);
        });
    }

    // Holds `key` and then waits until the service has settled.
    static std::vector<Seen> hold(InputKey key, uint32_t ms, uint32_t bounce_ms = 0) {
        std::vector<Seen> seen;
        ktest::run([&] {
            // Subscribing before the button moves makes sure the Press is seen. The recorder lives
            // only inside this lambda, so the events have to be copied out before it ends.
            Recorder recorder(pubsub_);
            host_gpio_button_hold(key, ms, bounce_ms);
            rova_delay_ms(20);
            seen = recorder.seen();
        });
        return seen;
    }

    static RovaPubSub* pubsub_;
};

RovaPubSub* InputTest::pubsub_ = nullptr;

// Checks that all events belong to one press by comparing each counter with the first one. An
// empty list passes, which the "one sample" case below depends on.
void expect_one_press(const std::vector<Seen>& seen, InputKey key) {
    for(const Seen& s : seen) {
        EXPECT_EQ(s.event.key, key);
        EXPECT_EQ(s.event.sequence_source, INPUT_SEQUENCE_SOURCE_HARDWARE);
        EXPECT_EQ(s.event.sequence_counter, seen.front().event.sequence_counter) << names(seen);
    }
}

TEST_F(InputTest, LongHoldGivesLongAndRepeats) {
    const auto seen = hold(InputKeyUp, 700);
    // This has to be an ASSERT: the checks below index up to seen[3] and must not run on a shorter
    // list.
    ASSERT_EQ(
        types(seen),
        (std::vector<int>{InputTypePress, InputTypeLong, InputTypeRepeat, InputTypeRepeat, InputTypeRelease}))
        << names(seen);
    expect_one_press(seen, InputKeyUp);
    // Times are measured from the reported Press, so the debounce delay before it does not matter.
    // Long comes at 300 and the Repeats at 450 and 600; with the same step of 150 the next would
    // be at 750, after the 700 ms hold.
    const uint32_t press = seen[0].tick;
    EXPECT_EQ(seen[1].tick - press, 300U);
    EXPECT_EQ(seen[2].tick - press, 450U);
    EXPECT_EQ(seen[3].tick - press, 600U);
}

TEST_F(InputTest, ShortPressAndBounce) {
    struct {
        const char* what;
        InputKey key;
        uint32_t hold_ms;
        uint32_t bounce_ms;
        // A hold of 200 ms ends before the Long at 300, so Short is reported, and it comes ahead
        // of Release. A hold of 1 ms is too short to give any event.
        std::vector<int> expected;
    } cases[] = {
        {"200 ms", InputKeyBack, 200, 0, {InputTypePress, InputTypeShort, InputTypeRelease}},
        {"200 ms with chatter", InputKeyDown, 200, 3, {InputTypePress, InputTypeShort, InputTypeRelease}},
        {"one sample", InputKeyLeft, 1, 0, {}},
        // Ok reads high while pressed: the inverse of the others.
        {"ok", InputKeyOk, 200, 0, {InputTypePress, InputTypeShort, InputTypeRelease}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto seen = hold(c.key, c.hold_ms, c.bounce_ms);
        EXPECT_EQ(types(seen), c.expected) << names(seen);
        expect_one_press(seen, c.key);
    }
}

TEST_F(InputTest, PressesGetConsecutiveCounters) {
    const auto first = hold(InputKeyUp, 50);
    const auto second = hold(InputKeyOk, 50);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // The two presses use different keys on purpose: the counter is shared by the keys, not kept
    // for each one.
    EXPECT_EQ(second[0].event.sequence_counter, first[0].event.sequence_counter + 1);
}

// A subscriber that holds the publisher (a full queue) must not hold the
// kernel timers: Long and Repeat come from the press timer.
TEST_F(InputTest, StalledSubscriberDoesNotStallKernelTimers) {
    std::vector<Seen> seen;
    uint32_t probe_fired = 0;
    uint32_t probe_started = 0;
    ktest::run([&] {
        Recorder recorder(pubsub_);
        RovaSemaphore* gate = rova_semaphore_alloc(1, 0);
        recorder.block_on_press(gate);
        std::function<int32_t()> presser = [] {
            host_gpio_button_hold(InputKeyRight, 700, 0);
            return 0;
        };
        // The hold runs in its own thread because this one has to time the probe meanwhile. The
        // thread gets a pointer to presser, which must stay alive until the join below.
        RovaThread* thread = ktest::thread_of("Presser", RovaThreadPriorityNormal, &presser);
        rova_thread_start(thread);
        RovaTimer* probe = rova_timer_alloc(
            [](void* context) { *static_cast<uint32_t*>(context) = rova_get_tick(); }, RovaTimerTypeOnce, &probe_fired);
        // Pressed, the subscriber blocks, and the Long is due by now.
        rova_delay_ms(330);
        // By now the publisher is stuck in the Press callback and the Long at 300 is overdue. If
        // that blocked the kernel timers, the probe would fire later than 100 ticks from here.
        probe_started = rova_get_tick();
        rova_timer_start(probe, 100);
        rova_delay_ms(310); // past Repeat (450) and Repeat (600)
        // About 640 ms have passed, so the gate opens while the 700 ms hold is still going on.
        // Both Repeats fell due in the stall and come out as one, and Release follows normally.
        rova_semaphore_release(gate);

        // Joining first means the button is up before the wait for the last events. The gate is
        // freed at the end, when the callback can no longer be waiting on it.
        ktest::join_free(thread);
        rova_delay_ms(20);
        seen = recorder.seen();
        rova_timer_free(probe);
        rova_semaphore_free(gate);
    });
    EXPECT_EQ(probe_fired - probe_started, 100U);
    // The timer ticks due while the publisher was held are merged.
    EXPECT_EQ(types(seen), (std::vector<int>{InputTypePress, InputTypeLong, InputTypeRepeat, InputTypeRelease}))
        << names(seen);
    expect_one_press(seen, InputKeyRight);
}

TEST(InputNames, KeyAndTypeNames) {
    EXPECT_STREQ(input_get_key_name(InputKeyOk), "OK");
    EXPECT_STREQ(input_get_key_name(InputKeyBack), "Back");
    EXPECT_STREQ(input_get_key_name(InputKeyMAX), "Unknown");
    EXPECT_STREQ(input_get_type_name(InputTypeRepeat), "Repeat");
    // The end marker and a value far beyond it both have to give the fallback text, so the lookup
    // must check its range and not just compare with the marker.
    EXPECT_STREQ(input_get_type_name(InputTypeMAX), "Unknown");
    EXPECT_STREQ(input_get_type_name((InputType)200), "Unknown");
}

} // namespace
