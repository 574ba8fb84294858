// Pipes: both ends, the broken state, blocking transfers in state-check
// slices, standard I/O through a pipe and the event-loop callbacks. Runs on
// virtual time, so tick counts are exact.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/toolbox/pipe.h"
#include "rova/core/event_loop.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/core/thread.h"
#include "tests/support/kernel_test_util.h"

namespace {

// A second party on the other end, run in its own thread; joined on scope exit.
struct Peer {
    // The thread is given the address of this member, so it must be set up before `thread` and
    // must stay in place until the thread is joined. Members are initialised in the order they are
    // declared, so `body` has to stay above `thread`.
    std::function<int32_t()> body;
    RovaThread* thread;
    // Takes a function without a result and wraps it to return 0, as the thread body must give
    // back an int32_t. The thread is started last, once both members are complete.
    explicit Peer(std::function<void()> fn, RovaThreadPriority priority = RovaThreadPriorityNormal)
        : body([fn] {
            fn();
            return 0;
        })
        , thread(ktest::thread_of("Peer", priority, &body)) {
        rova_thread_start(thread);
    }
    // Waits for the body to end. Tests put a Peer in an inner block for this reason: after the
    // closing brace the other thread no longer touches the pipe or the locals it captured by
    // reference.
    ~Peer() {
        ktest::join_free(thread);
    }
    // A copy would leave the thread pointing at the first object's `body`, and both destructors
    // would join and free the same thread.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
};

// Blocks until `length` bytes have come or the pipe is broken. The text is cut to the count
// received, so a short receive shows as a shorter string.
std::string receive_text(PipeSide* side, size_t length) {
    std::string text(length, '\0');
    text.resize(pipe_receive(side, text.data(), length));
    return text;
}

// Blocks until all of `text` is in the pipe or the pipe breaks. A count below text.size() means
// that the rest was never taken.
size_t send_text(PipeSide* side, const std::string& text) {
    return pipe_send(side, text.data(), text.size());
}

} // namespace

// ---- Both ends -------------------------------------------------------------------

TEST(Pipe, BytesFlowBothWaysAndEachEndSeesItsOwnDirection) {
    ktest::run([] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        EXPECT_EQ(pipe_role(pipe.alices_side), PipeRoleAlice);
        EXPECT_EQ(pipe_role(pipe.bobs_side), PipeRoleBob);
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
        EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateOpen);

        // Only the buffer towards Bob fills. Alice has 16 - 6 = 10 bytes of space left, while
        // Bob's own way out still has all 16 and nothing waits for Alice.
        EXPECT_EQ(send_text(pipe.alices_side, "to bob"), 6U);
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 6U);
        EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 0U);
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 10U);
        EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 16U);

        // Sent while "to bob" is still unread, so the two directions must not share a buffer.
        EXPECT_EQ(send_text(pipe.bobs_side, "to alice"), 8U);
        EXPECT_EQ(receive_text(pipe.bobs_side, 6), "to bob");
        EXPECT_EQ(receive_text(pipe.alices_side, 8), "to alice");
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

TEST(Pipe, AllocExGivesEachDirectionTheReceiversSettings) {
    ktest::run([] {
        // The first settings are for what Alice receives and the second for what Bob receives, so
        // each end sees the other's capacity as its own space to write.
        PipeSideBundle pipe = pipe_alloc_ex({.capacity = 8, .trigger_level = 1}, {.capacity = 32, .trigger_level = 1});
        // Alice writes into the buffer towards Bob, sized by Bob's settings.
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 32U);
        EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 8U);
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
    });
}

TEST(Pipe, FreeingBothEndsInEitherOrderReturnsAllMemory) {
    ktest::run([] {
        for(bool alice_first : {true, false}) {
            // Measured anew for each order. The final comparison is exact, so nothing else may
            // allocate and keep memory between here and the second free.
            const size_t before = memmgr_get_free_heap();
            PipeSideBundle pipe = pipe_alloc(64, 1);
            // Leaves 9 unread bytes in the pipe, so freeing must not depend on an empty buffer.
            send_text(pipe.alices_side, "left over");
            // After this the other end still has to be valid, as it is freed next. What both ends
            // share can go only with the second free.
            pipe_free(alice_first ? pipe.alices_side : pipe.bobs_side);
            pipe_free(alice_first ? pipe.bobs_side : pipe.alices_side);
            EXPECT_EQ(memmgr_get_free_heap(), before) << "alice first: " << alice_first;
        }
    });
}

// ---- Broken pipes ------------------------------------------------------------------

TEST(Pipe, SurvivorReadsWhatWasLeftThenGetsAShortCountAtOnce) {
    ktest::run([] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        send_text(pipe.alices_side, "bye");
        // The three bytes are still unread here. The break must not discard them.
        pipe_free(pipe.alices_side);
        PipeSide* bob = pipe.bobs_side;
        EXPECT_EQ(pipe_state(bob), PipeStateBroken);

        const uint32_t start = rova_get_tick();
        // Asks for 10 and gets the 3 that were left. The second receive finds nothing and returns
        // without waiting, because no more can come.
        EXPECT_EQ(receive_text(bob, 10), "bye");
        EXPECT_EQ(receive_text(bob, 10), "");
        // Broken before the call: no slice is waited.
        EXPECT_EQ(rova_get_tick() - start, 0U);
        // Writing takes what fits and gives up once nothing moves.
        EXPECT_EQ(send_text(bob, std::string(20, 'x')), 16U);
        EXPECT_EQ(rova_get_tick() - start, 0U);
        pipe_free(bob);
    });
}

// A blocked receive waits in slices of the check period and looks at the pipe's state between
// them, so a break is noticed by the end of the running slice and not at the moment of the free.
TEST(Pipe, FreeingTheOtherEndEndsABlockedReceiveWithinOneCheckPeriod) {
    // (check period, when the other end is freed) -> the receive returns
    // within one period of the free, with the bytes that came before it.
    struct Case {
        uint32_t period;
        uint32_t free_at;
    };
    // With period 100 and the free at 250 the receive must return between ticks 250 and 351. The
    // second case allows 30 to 131, within reach of a single slice, and the third, with its short
    // period, 55 to 66.
    for(const Case c : {Case{100, 250}, Case{100, 30}, Case{10, 55}}) {
        ktest::run([c] {
            PipeSideBundle pipe = pipe_alloc(16, 1);
            // Set on Bob's end, as Bob is the one who waits.
            pipe_set_state_check_period(pipe.bobs_side, c.period);
            const uint32_t start = rova_get_tick();
            {
                Peer alice([&] {
                    // The bytes come at tick 5 and the free follows free_at - 5 ticks later, so at
                    // free_at. The subtraction is unsigned, so no case may have free_at below 5.
                    rova_delay_ms(5);
                    send_text(pipe.alices_side, "part");
                    rova_delay_ms(c.free_at - 5);
                    pipe_free(pipe.alices_side);
                });
                // Asks for 10 while only 4 ever come, so it is the break that ends this call. The
                // lower bound below shows that it did not give up while Alice was still there.
                EXPECT_EQ(receive_text(pipe.bobs_side, 10), "part");
                const uint32_t elapsed = rova_get_tick() - start;
                EXPECT_GE(elapsed, c.free_at);
                // One tick more for the wake-up at the slice's end.
                EXPECT_LE(elapsed, c.free_at + c.period + 1) << "period " << c.period;
            }
            // Alice's end was freed in the other thread, which has been joined by now, so only
            // Bob's is left.
            pipe_free(pipe.bobs_side);
        });
    }
}

TEST(Pipe, FreeingTheOtherEndEndsABlockedSend) {
    ktest::run([] {
        PipeSideBundle pipe = pipe_alloc(8, 1);
        const uint32_t start = rova_get_tick();
        {
            // Bob reads at tick 40 and frees his end at tick 80. The send is still blocked at that
            // point, with 9 bytes that have no room.
            Peer bob([&] {
                rova_delay_ms(40);
                EXPECT_EQ(receive_text(pipe.bobs_side, 3), "abc");
                rova_delay_ms(40);
                pipe_free(pipe.bobs_side);
            });
            // 8 fit, 3 more once Bob reads, then nothing: 11 of 20.
            EXPECT_EQ(send_text(pipe.alices_side, "abcdefghijklmnopqrst"), 11U);
            // The free at 80 plus at most 100 ticks until the blocked send looks at the state
            // again. This test sets no check period itself, so a default longer than 100 would
            // break the bound.
            EXPECT_LE(rova_get_tick() - start, 80U + 100U);
        }
        pipe_free(pipe.alices_side);
    });
}

// ---- Blocking transfers ---------------------------------------------------------------

TEST(Pipe, SendAndReceiveWaitUntilEveryByteMoved) {
    // 100 bytes pass through a buffer of 8, so each side has to block and go on many times before
    // its single call is complete.
    ktest::run([] {
        PipeSideBundle pipe = pipe_alloc(8, 1);
        std::string sent;
        // The alphabet repeats every 26 bytes, which is no multiple of the buffer size or of the
        // 25-byte pieces, so a lost or doubled piece changes the text.
        for(int i = 0; i < 100; i++)
            sent += (char)('a' + i % 26);
        {
            // More than the buffer holds, in pieces slower than one check period.
            Peer alice([&] {
                for(size_t at = 0; at < sent.size(); at += 25) {
                    EXPECT_EQ(send_text(pipe.alices_side, sent.substr(at, 25)), 25U);
                    // A silent stretch longer than a check period. The waiting receive finds the
                    // pipe still open at the end of a slice and has to go on waiting, not return a
                    // short count.
                    rova_delay_ms(150);
                }
            });
            EXPECT_EQ(receive_text(pipe.bobs_side, sent.size()), sent);
        }
        EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateOpen);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

// ---- Standard I/O ---------------------------------------------------------------------------

TEST(Pipe, InstalledAsStdioTheThreadPrintsAndReadsThroughThePipe) {
    // The other thread plays the program that prints and reads, while this one drives Alice's end
    // like a terminal.
    ktest::run([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        {
            Peer shell([&] {
                // Called inside the new thread, since it is that thread's standard I/O that is to
                // go through the pipe.
                pipe_install_as_stdio(pipe.bobs_side);
                rova_printf("hello %d\r\n", 42);
                // Without the flush the text could stay in the thread's output buffer while it
                // waits for 'k', and this test would wait for the text before sending that 'k'.
                rova_thread_stdout_flush();
                EXPECT_EQ(rova_getchar(), 'k');
                // The time-out is ignored: this waits for all three bytes.
                char line[3];
                EXPECT_EQ(rova_thread_stdin_read(line, 3, 0), 3U);
                EXPECT_EQ(std::string(line, 3), "xyz");
                // Takes the pipe out of the thread's standard I/O before the thread ends, so
                // nothing there refers to the pipe when it is freed.
                rova_thread_set_stdout_callback(nullptr, nullptr);
                rova_thread_set_stdin_callback(nullptr, nullptr);
            });
            // "hello 42" and the CR LF make exactly 10 bytes, so the receive ends as soon as the
            // line is complete.
            EXPECT_EQ(receive_text(pipe.alices_side, 10), "hello 42\r\n");
            send_text(pipe.alices_side, "k");
            // The long gaps come while the other thread reads. "x" and "yz" arrive 300 ticks
            // apart, and one read of three bytes has to join them.
            rova_delay_ms(300);
            send_text(pipe.alices_side, "x");
            rova_delay_ms(300);
            send_text(pipe.alices_side, "yz");
        }
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

// ---- Event-loop callbacks ------------------------------------------------------------------------

namespace {

// Handed to the callbacks as their context. It records which of them ran and in what order, and
// holds the end they should be called with.
struct Seen {
    RovaEventLoop* loop = nullptr;
    PipeSide* side = nullptr;
    std::vector<std::string> calls;
    bool read_on_data = false;
    size_t stop_after = 0;

    void hit(const char* what) {
        calls.push_back(what);
        if(stop_after && calls.size() >= stop_after) rova_event_loop_stop(loop);
    }
};

// With read_on_data it takes one byte per call, so a level-triggered subscription is called once
// for each byte. Without it the bytes stay in the pipe and only new writes can cause calls.
void on_data(PipeSide* side, void* context) {
    Seen* seen = static_cast<Seen*>(context);
    EXPECT_EQ(side, seen->side);
    if(seen->read_on_data) {
        // One byte never blocks here, as the callback runs only when data is there.
        char byte;
        pipe_receive(side, &byte, 1);
    }
    seen->hit("data");
}

// Does nothing about the free space, so a level-triggered subscription would call it over and over
// while the loop runs.
void on_space(PipeSide* side, void* context) {
    EXPECT_EQ(side, static_cast<Seen*>(context)->side);
    static_cast<Seen*>(context)->hit("space");
}

// Ends its own subscription from inside the callback, which the pipe has to allow. That is why the
// tests can expect exactly one "broken".
void on_broken(PipeSide* side, void* context) {
    Seen* seen = static_cast<Seen*>(context);
    EXPECT_EQ(pipe_state(side), PipeStateBroken);
    seen->hit("broken");
    // Level-triggered: it would run again while broken.
    pipe_set_broken_callback(side, nullptr, static_cast<RovaEventLoopEvent>(0));
}

void stop_loop(void* context) {
    rova_event_loop_stop(static_cast<RovaEventLoop*>(context));
}

// Runs `loop` until `ticks` pass.
void run_for(RovaEventLoop* loop, uint32_t ticks) {
    // The loop is its own timer's context, so stop_loop needs nothing else. The timer is freed
    // once the loop has returned, and so before any caller frees the loop.
    RovaEventLoopTimer* timer = rova_event_loop_timer_alloc(loop, stop_loop, RovaEventLoopTimerTypeOnce, loop);
    rova_event_loop_timer_start(timer, ticks);
    rova_event_loop_run(loop);
    rova_event_loop_timer_free(timer);
}

} // namespace

TEST(PipeEventLoop, LevelDataCallbackRunsUntilTheBytesAreTakenEdgeOncePerWrite) {
    struct Case {
        RovaEventLoopEvent flags;
        bool read_on_data;
        size_t expected_calls;
    };
    // Three bytes in one write, then two single-byte writes.
    for(const Case c : {Case{static_cast<RovaEventLoopEvent>(0), true, 5}, Case{RovaEventLoopEventFlagEdge, false, 3}}) {
        ktest::run([c] {
            PipeSideBundle pipe = pipe_alloc(16, 1);
            Seen seen;
            seen.loop = rova_event_loop_alloc();
            seen.side = pipe.bobs_side;
            seen.read_on_data = c.read_on_data;
            // The end must be attached before a callback can be set. The context comes first too,
            // so that on_data never runs without it.
            pipe_attach_to_event_loop(pipe.bobs_side, seen.loop);
            pipe_set_callback_context(pipe.bobs_side, &seen);
            pipe_set_data_arrived_callback(pipe.bobs_side, on_data, c.flags);
            {
                Peer alice([&] {
                    // The pauses let the loop deal with one write before the next. Without them
                    // two writes could fall together and an edge subscription might count them as
                    // one.
                    rova_delay_ms(10);
                    send_text(pipe.alices_side, "abc");
                    rova_delay_ms(10);
                    send_text(pipe.alices_side, "d");
                    rova_delay_ms(10);
                    send_text(pipe.alices_side, "e");
                });
                // The last write is at tick 30, so 100 ticks leave time for every call and would
                // also show calls too many.
                run_for(seen.loop, 100);
            }
            EXPECT_EQ(seen.calls.size(), c.expected_calls);
            // The order matters: detach, which drops the subscription, then free the loop, then
            // the two ends. Freeing an end that is still attached is a failed check.
            pipe_detach_from_event_loop(pipe.bobs_side);
            rova_event_loop_free(seen.loop);
            pipe_free(pipe.alices_side);
            pipe_free(pipe.bobs_side);
        });
    }
}

TEST(PipeEventLoop, SpaceFreedFiresWhenTheOtherEndReads) {
    ktest::run([] {
        PipeSideBundle pipe = pipe_alloc(4, 1);
        // Fills all 4 bytes, so Alice has no space and only a read by Bob can cause a call.
        send_text(pipe.alices_side, "full");
        Seen seen;
        seen.loop = rova_event_loop_alloc();
        seen.side = pipe.alices_side;
        pipe_attach_to_event_loop(pipe.alices_side, seen.loop);
        pipe_set_callback_context(pipe.alices_side, &seen);
        // Edge-triggered: space stays free after the first read, so a level subscription would not
        // stop at the two calls expected below.
        pipe_set_space_freed_callback(pipe.alices_side, on_space, RovaEventLoopEventFlagEdge);
        {
            Peer bob([&] {
                rova_delay_ms(10);
                EXPECT_EQ(receive_text(pipe.bobs_side, 2), "fu");
                rova_delay_ms(10);
                EXPECT_EQ(receive_text(pipe.bobs_side, 2), "ll");
            });
            run_for(seen.loop, 50);
        }
        EXPECT_EQ(seen.calls, (std::vector<std::string>{"space", "space"}));
        pipe_detach_from_event_loop(pipe.alices_side);
        rova_event_loop_free(seen.loop);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

TEST(PipeEventLoop, BrokenCallbackOfEitherEndFiresWhenTheOtherIsFreed) {
    // Both ends may watch for the break at once; only the survivor hears it.
    for(bool free_alice : {true, false}) {
        ktest::run([free_alice] {
            PipeSideBundle pipe = pipe_alloc(16, 1);
            // The end that is watched is the opposite of the one to be freed, so both directions
            // of the break are covered.
            PipeSide* survivor = free_alice ? pipe.bobs_side : pipe.alices_side;
            PipeSide* leaver = free_alice ? pipe.alices_side : pipe.bobs_side;
            Seen seen;
            seen.loop = rova_event_loop_alloc();
            seen.side = survivor;
            pipe_attach_to_event_loop(survivor, seen.loop);
            pipe_set_callback_context(survivor, &seen);
            pipe_set_broken_callback(survivor, on_broken, static_cast<RovaEventLoopEvent>(0));
            {
                Peer other([&] {
                    // The leaver has a loop of its own that is never run. It is there only so that
                    // both ends hold a broken subscription at the same time.
                    RovaEventLoop* loop = rova_event_loop_alloc();
                    pipe_attach_to_event_loop(leaver, loop);
                    // No context is set for this end, and on_broken would use it, so this
                    // subscription must not fire. The survivor is freed only after this thread has
                    // ended.
                    pipe_set_broken_callback(leaver, on_broken, static_cast<RovaEventLoopEvent>(0));
                    // Gives the survivor's loop time to be running, so the break reaches a loop
                    // that is waiting.
                    rova_delay_ms(20);
                    // The leaver has to let go of its loop before both can be freed. It is the
                    // pipe_free that breaks the pipe for the survivor.
                    pipe_detach_from_event_loop(leaver);
                    rova_event_loop_free(loop);
                    pipe_free(leaver);
                });
                run_for(seen.loop, 50);
            }
            EXPECT_EQ(seen.calls, (std::vector<std::string>{"broken"}));
            pipe_detach_from_event_loop(survivor);
            rova_event_loop_free(seen.loop);
            pipe_free(survivor);
        });
    }
}

TEST(PipeEventLoop, SettingReplacesNullUnsubscribesDetachForgetsEverything) {
    ktest::run([] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        RovaEventLoop* loop = rova_event_loop_alloc();
        Seen seen;
        seen.loop = loop;
        seen.side = pipe.bobs_side;
        pipe_attach_to_event_loop(pipe.bobs_side, loop);
        pipe_set_callback_context(pipe.bobs_side, &seen);
        pipe_set_data_arrived_callback(pipe.bobs_side, on_data, RovaEventLoopEventFlagEdge);
        // Replacing the subscription is no double subscription.
        pipe_set_data_arrived_callback(pipe.bobs_side, on_data, static_cast<RovaEventLoopEvent>(0));
        // A null callback ends the subscription while the end stays attached, so the write that
        // follows must not cause a call.
        pipe_set_data_arrived_callback(pipe.bobs_side, nullptr, static_cast<RovaEventLoopEvent>(0));
        send_text(pipe.alices_side, "x");
        run_for(loop, 10);
        EXPECT_TRUE(seen.calls.empty());

        // Three subscriptions at once, and "x" is still unread. They are not cleared one by one:
        // the detach has to drop them all, or freeing the loop would leave them behind.
        pipe_set_data_arrived_callback(pipe.bobs_side, on_data, static_cast<RovaEventLoopEvent>(0));
        pipe_set_space_freed_callback(pipe.bobs_side, on_space, static_cast<RovaEventLoopEvent>(0));
        pipe_set_broken_callback(pipe.bobs_side, on_broken, static_cast<RovaEventLoopEvent>(0));
        pipe_detach_from_event_loop(pipe.bobs_side);
        // Nothing left subscribed: the loop may be freed, and the end attached again.
        rova_event_loop_free(loop);
        loop = rova_event_loop_alloc();
        // Attaching twice is a failed check, so this passes only if the detach has really
        // forgotten the first loop.
        pipe_attach_to_event_loop(pipe.bobs_side, loop);
        pipe_detach_from_event_loop(pipe.bobs_side);
        rova_event_loop_free(loop);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

// ---- Misuse ------------------------------------------------------------------------------------------

namespace {

// One wrong use of the pipe and the text its failed check must give. `body` is a plain function
// pointer, so the lambdas in the table cannot capture anything and each builds its own pipe.
struct MisuseCase {
    const char* name;
    void (*body)();
    const char* message;
};

// Only fills the argument. The calls that take it fail their check before any loop could run it.
void noop_callback(PipeSide*, void*) {
}

// The last call of each body is the one that must fail. It does not return, so no body frees its
// pipe or its loop.
const MisuseCase kMisuse[] = {
    {"FreeWhileAttached",
     [] {
         PipeSideBundle pipe = pipe_alloc(8, 1);
         pipe_attach_to_event_loop(pipe.alices_side, rova_event_loop_alloc());
         pipe_free(pipe.alices_side);
     },
     "Pipe must be detached from its event loop before it is freed"},
    {"AttachTwice",
     [] {
         PipeSideBundle pipe = pipe_alloc(8, 1);
         RovaEventLoop* loop = rova_event_loop_alloc();
         pipe_attach_to_event_loop(pipe.alices_side, loop);
         pipe_attach_to_event_loop(pipe.alices_side, loop);
     },
     "Pipe is already attached to an event loop"},
    {"CallbackWithoutLoop",
     [] {
         PipeSideBundle pipe = pipe_alloc(8, 1);
         pipe_set_data_arrived_callback(pipe.alices_side, noop_callback, static_cast<RovaEventLoopEvent>(0));
     },
     "Pipe is not attached to an event loop"},
    {"DetachWithoutLoop",
     [] {
         PipeSideBundle pipe = pipe_alloc(8, 1);
         pipe_detach_from_event_loop(pipe.bobs_side);
     },
     "Pipe is not attached to an event loop"},
    {"EventKindAsFlags",
     [] {
         PipeSideBundle pipe = pipe_alloc(8, 1);
         // Attached first, so that the check reached is the one on the flags and not the one for a
         // missing loop.
         pipe_attach_to_event_loop(pipe.alices_side, rova_event_loop_alloc());
         // An event kind such as In is chosen by the pipe itself from the callback being set. The
         // caller may pass only modifiers such as Edge.
         pipe_set_space_freed_callback(pipe.alices_side, noop_callback, RovaEventLoopEventIn);
     },
     "Pipe callback flags must not hold an event kind"},
    {"ZeroCheckPeriod",
     [] {
         PipeSideBundle pipe = pipe_alloc(8, 1);
         // A period of zero leaves no slice to wait for. This check has no message of its own, so
         // the general text is expected.
         pipe_set_state_check_period(pipe.alices_side, 0);
     },
     "rova_check failed"},
};

class PipeMisuse : public testing::TestWithParam<MisuseCase> {};

} // namespace

TEST_P(PipeMisuse, IsAFailedCheck) {
    // The kernel and the body both run inside the checked expression. GetParam is static, so the
    // lambda needs no capture to reach the case.
    EXPECT_CHECK_FAILS(ktest::run([] { GetParam().body(); }), GetParam().message);
}

// Makes one test for each entry of kMisuse, so a new misuse needs only a new entry in the table.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    PipeMisuse,
    testing::ValuesIn(kMisuse),
    ktest::CaseName());
