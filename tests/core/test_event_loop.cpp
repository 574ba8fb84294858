// Event loop: subscriptions (level, edge, once), timers, tick, deferred
// callbacks, thread flags, stop and signals. Runs on virtual time, so every
// tick count below is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "rova/core/event_loop.h"
#include "rova/core/event_loop_link.h"
#include "rova/core/log.h"
#include "rova/port/kport.h"
#include "rova/rova.h"
#include "tests/support/kernel_test_util.h"

namespace {

using ktest::Helper;

// A one-shot loop timer that stops the loop; freed before the loop.
class StopAfter {
public:
    // The callback's context is the loop itself. Tests open an inner block around this object, so
    // that the timer is freed before the loop; freeing a loop whose timer is still active is a
    // checked error.
    StopAfter(RovaEventLoop* loop, uint32_t ticks)
        : timer_(rova_event_loop_timer_alloc(loop, rova_event_loop_stop_cb, RovaEventLoopTimerTypeOnce, loop)) {
        rova_event_loop_timer_start(timer_, ticks);
    }
    ~StopAfter() {
        rova_event_loop_timer_free(timer_);
    }
    // A copy would free the same timer a second time.
    StopAfter(const StopAfter&) = delete;
    StopAfter& operator=(const StopAfter&) = delete;

private:
    // The timer API takes a plain function pointer, so the callback is static and gets the loop
    // through its context.
    static void rova_event_loop_stop_cb(void* context) {
        rova_event_loop_stop(static_cast<RovaEventLoop*>(context));
    }
    RovaEventLoopTimer* timer_;
};

// The record that callbacks write and tests compare. It lives on the test's stack, so it must
// outlast the run that uses it.
struct Calls {
    // Filled in only where a callback has to reach the loop, to stop it or to change
    // subscriptions.
    RovaEventLoop* loop = nullptr;
    std::vector<uint32_t> ticks; // relative to `start`
    std::vector<std::string> log;
    // While this is zero, the recorded ticks are absolute; tests that leave it so compare the
    // number of calls or the log, not the times.
    uint32_t start = 0;
    // Tells on_queue to consume a message. Left false, the message stays, so a plain level
    // subscription would be served again and again.
    bool take = false;

    // A call without a name adds a tick but no log entry, so the two lists may differ in length.
    void hit(const std::string& what = "") {
        ticks.push_back(rova_get_tick() - start);
        if(!what.empty()) log.push_back(what);
    }
};

// The timeout is zero, so a full queue fails the test at once and does not block the loop's own
// thread.
uint32_t put(RovaMessageQueue* q, uint32_t value) {
    EXPECT_EQ(rova_message_queue_put(q, &value, 0), RovaStatusOk);
    return value;
}

// Queue callback: counts, and takes one message when asked to.
void on_queue(void* object, void* context) {
    // Registered as the callback with a Calls as its context; the object is the queue that became
    // ready.
    Calls* calls = static_cast<Calls*>(context);
    calls->hit("queue");
    if(calls->take) {
        uint32_t v;
        EXPECT_EQ(rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &v, 0), RovaStatusOk);
    }
}

// ---- Object subscriptions ------------------------------------------------------

TEST(EventLoopSubscription, LevelCallsUntilTheMessageIsTaken) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(4, sizeof(uint32_t));
        // The message is in the queue before the subscription exists, so the first call can come
        // only from the level and not from a change.
        put(q, 1);
        struct Ctx {
            Calls calls;
            int left_untaken = 1; // the first call leaves the message
        } ctx;
        ctx.calls.start = rova_get_tick();
        rova_event_loop_subscribe_message_queue(
            loop,
            q,
            RovaEventLoopEventIn,
            [](void* object, void* context) {
                Ctx* c = static_cast<Ctx*>(context);
                c->calls.hit();
                // The first call sees 1, lowers it to 0 and leaves the message. The second sees 0
                // and goes on to take it.
                if(c->left_untaken-- > 0) return;
                uint32_t v;
                EXPECT_EQ(rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &v, 0), RovaStatusOk);
            },
            &ctx);
        {
            // The ten ticks after the last call give a wrong third call time to show up.
            StopAfter stop(loop, 10);
            rova_event_loop_run(loop);
        }
        // Served at once without a new put, again while untaken, then never.
        EXPECT_EQ(ctx.calls.ticks, (std::vector<uint32_t>{0, 0}));
        EXPECT_EQ(rova_message_queue_get_count(q), 0u);
        rova_event_loop_unsubscribe(loop, q);
        rova_message_queue_free(q);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopSubscription, EdgeCallsOncePerPut) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(4, sizeof(uint32_t));
        put(q, 0); // already there: an edge subscription does not see it
        Calls calls;
        calls.start = rova_get_tick();
        rova_event_loop_subscribe_message_queue(
            loop, q, (RovaEventLoopEvent)(RovaEventLoopEventIn | RovaEventLoopEventFlagEdge), on_queue, &calls);
        // Lower priority: the loop runs its callback after each put.
        Helper producer("Producer", RovaThreadPriorityLow, [&] {
            // The puts land at ticks 5, 10 and 15, and the stop follows at 20, so the loop has a
            // full wait after the last one.
            for(uint32_t i = 1; i <= 3; i++) {
                rova_delay_tick(5);
                put(q, i);
            }
            rova_delay_tick(5);
            rova_event_loop_stop(loop);
            return 0;
        });
        rova_event_loop_run(loop);
        EXPECT_EQ(calls.ticks, (std::vector<uint32_t>{5, 10, 15}));
        // The callback takes nothing, so the first message and the three new ones fill the queue
        // to its capacity of 4.
        EXPECT_EQ(rova_message_queue_get_count(q), 4u);
        rova_event_loop_unsubscribe(loop, q);
        rova_message_queue_reset(q);
        rova_message_queue_free(q);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopSubscription, OnceIsCalledOnceThenUnsubscribed) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(4, sizeof(uint32_t));
        put(q, 1);
        // The callback takes no message, so two are still waiting after its single call. A
        // subscription without the once flag would be served again.
        put(q, 2);
        Calls calls;
        calls.start = rova_get_tick();
        rova_event_loop_subscribe_message_queue(
            loop, q, (RovaEventLoopEvent)(RovaEventLoopEventIn | RovaEventLoopEventFlagOnce), on_queue, &calls);
        RovaEventLoopTimer* more = rova_event_loop_timer_alloc(
            loop, [](void* context) { put(static_cast<RovaMessageQueue*>(context), 3); }, RovaEventLoopTimerTypeOnce, q);
        // At tick 5 the level is still true and a change arrives as well; neither may bring a
        // second call.
        rova_event_loop_timer_start(more, 5);
        {
            StopAfter stop(loop, 10);
            rova_event_loop_run(loop);
        }
        EXPECT_EQ(calls.ticks, (std::vector<uint32_t>{0}));
        // The loop removed the subscription itself. Another unsubscribe here would be a checked
        // error, so the test makes none.
        EXPECT_FALSE(rova_event_loop_is_subscribed(loop, q));
        // The object is free of the loop: freeing it is allowed.
        rova_message_queue_reset(q);
        rova_message_queue_free(q);
        rova_event_loop_timer_free(more);
        rova_event_loop_free(loop);
    });
}

// A level-triggered one-shot whose level vanished before the loop served it
// (another thread took the message) keeps its single call for the next message.
TEST(EventLoopSubscription, OnceKeepsItsCallWhenTheLevelVanished) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(4, sizeof(uint32_t));
        Calls calls;
        calls.start = rova_get_tick();
        rova_event_loop_subscribe_message_queue(
            loop, q, (RovaEventLoopEvent)(RovaEventLoopEventIn | RovaEventLoopEventFlagOnce), on_queue, &calls);
        // The put and the get both happen before the loop runs, so the loop meets a queued item
        // whose condition is already false.
        put(q, 1); // queues the item ...
        uint32_t v;
        rova_message_queue_get(q, &v, 0); // ... and the level is gone again
        RovaEventLoopTimer* later = rova_event_loop_timer_alloc(
            loop, [](void* context) { put(static_cast<RovaMessageQueue*>(context), 2); }, RovaEventLoopTimerTypeOnce, q);
        rova_event_loop_timer_start(later, 5);
        {
            StopAfter stop(loop, 10);
            rova_event_loop_run(loop);
        }
        // An entry at 0 would mean a call for an empty queue. An empty list would mean that the
        // vanished message used up the single call.
        EXPECT_EQ(calls.ticks, (std::vector<uint32_t>{5}));
        EXPECT_FALSE(rova_event_loop_is_subscribed(loop, q));
        rova_message_queue_reset(q);
        rova_message_queue_free(q);
        rova_event_loop_timer_free(later);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopSubscription, UnsubscribeFromItsOwnCallback) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(4, sizeof(uint32_t));
        put(q, 1);
        Calls calls;
        calls.loop = loop;
        calls.start = rova_get_tick();
        rova_event_loop_subscribe_message_queue(
            loop,
            q,
            RovaEventLoopEventIn,
            [](void* object, void* context) {
                Calls* c = static_cast<Calls*>(context);
                c->hit();
                // The loop is still handling this very subscription, so it must not touch it as if
                // it still existed once the callback returns.
                rova_event_loop_unsubscribe(c->loop, object); // leaves the message in
            },
            &calls);
        {
            StopAfter stop(loop, 10);
            rova_event_loop_run(loop);
        }
        // The level stayed true all through the ten ticks, so a subscription that had survived
        // would have been called many times.
        EXPECT_EQ(calls.ticks.size(), 1u);
        EXPECT_FALSE(rova_event_loop_is_subscribed(loop, q));
        rova_message_queue_reset(q);
        rova_message_queue_free(q);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopSubscription, SubscribeAgainFromItsOwnCallback) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(4, sizeof(uint32_t));
        put(q, 1);
        put(q, 2);
        Calls calls;
        calls.loop = loop;
        calls.take = true;
        // Swaps itself for an edge subscription, which ignores the message left.
        rova_event_loop_subscribe_message_queue(
            loop,
            q,
            RovaEventLoopEventIn,
            [](void* object, void* context) {
                Calls* c = static_cast<Calls*>(context);
                // Takes the first of the two messages, as take is set; the second stays for the
                // new subscription to ignore.
                on_queue(object, context);
                // The old subscription has to go first, since one loop accepts an object only once
                // at a time.
                rova_event_loop_unsubscribe(c->loop, object);
                // The new subscription uses on_queue directly, so a later event would be counted
                // but would not swap again.
                rova_event_loop_subscribe_message_queue(
                    c->loop,
                    static_cast<RovaMessageQueue*>(object),
                    (RovaEventLoopEvent)(RovaEventLoopEventIn | RovaEventLoopEventFlagEdge),
                    on_queue,
                    c);
            },
            &calls);
        {
            StopAfter stop(loop, 10);
            rova_event_loop_run(loop);
        }
        // One call, one message left and a live subscription together show that the replacement
        // was accepted and then stayed quiet.
        EXPECT_EQ(calls.log.size(), 1u);
        EXPECT_EQ(rova_message_queue_get_count(q), 1u);
        EXPECT_TRUE(rova_event_loop_is_subscribed(loop, q));
        rova_event_loop_unsubscribe(loop, q);
        rova_message_queue_reset(q);
        rova_message_queue_free(q);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopSubscription, PutFromAnInterruptWakesTheLoop) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(4, sizeof(uint32_t));
        // The callback needs both the loop, to stop it, and a place for the message, so that the
        // value can be checked after the run.
        struct Ctx {
            RovaEventLoop* loop;
            uint32_t value = 0;
        } ctx{loop};
        rova_event_loop_subscribe_message_queue(
            loop,
            q,
            RovaEventLoopEventIn,
            [](void* object, void* context) {
                Ctx* c = static_cast<Ctx*>(context);
                EXPECT_EQ(rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &c->value, 0), RovaStatusOk);
                // Nothing else ends this run: if the put did not wake the loop, the test would not
                // get past it.
                rova_event_loop_stop(c->loop);
            },
            &ctx);
        {
            // The timeout in the put is zero because an interrupt cannot wait. The block ends the
            // interrupt helper before the queue is freed.
            ktest::LaterIsr isr([q] {
                uint32_t v = 77;
                EXPECT_EQ(rova_message_queue_put(q, &v, 0), RovaStatusOk);
            });
            rova_event_loop_run(loop);
        }
        EXPECT_EQ(ctx.value, 77u);
        rova_event_loop_unsubscribe(loop, q);
        rova_message_queue_free(q);
        rova_event_loop_free(loop);
    });
}

// An event flag changed from an interrupt is changed later, in the timer
// thread; the loop must hear of it once the change is made, whether it was
// waiting or busy in a callback when the interrupt came.
struct InterruptFlagCase {
    // Gives the test instance its readable name.
    const char* name;
    // Also picks the action: In is tested by setting a flag, Out by clearing one.
    RovaEventLoopEvent direction;
    // True keeps the loop inside a callback until the interrupt has made its request.
    bool loop_busy;
};

// The two directions, each with a waiting and with a busy loop.
const InterruptFlagCase kInterruptFlags[] = {
    {"SetWhileIdle", RovaEventLoopEventIn, false},
    {"SetWhileBusy", RovaEventLoopEventIn, true},
    {"ClearWhileIdle", RovaEventLoopEventOut, false},
    {"ClearWhileBusy", RovaEventLoopEventOut, true},
};

class EventLoopInterruptFlag : public testing::TestWithParam<InterruptFlagCase> {};

TEST_P(EventLoopInterruptFlag, DeferredChangeReachesTheSubscription) {
    const InterruptFlagCase c = GetParam();
    const bool in = c.direction == RovaEventLoopEventIn;
    ktest::run([&] {
        // The 24 flag bits that are used here. With all of them set there is nothing left to set,
        // which is the false state for Out.
        constexpr uint32_t kAll = 0xFFFFFF;
        struct Ctx {
            RovaEventLoop* loop;
            bool in;
            int calls = 0;
            // Written by the interrupt and polled by the loop's thread, hence atomic.
            std::atomic<bool> isr_done{false};
        } ctx{rova_event_loop_alloc(), in};
        RovaEventFlag* flag = rova_event_flag_alloc();
        if(!in) rova_event_flag_set(flag, kAll); // no room: Out is false
        rova_event_loop_subscribe_event_flag(
            ctx.loop,
            flag,
            c.direction,
            [](void* object, void* context) {
                Ctx* x = static_cast<Ctx*>(context);
                x->calls++;
                // Undo the change, so the level is false again.
                RovaEventFlag* f = static_cast<RovaEventFlag*>(object);
                // For In, the set flag is cleared again; for Out, the cleared flag is set again.
                // Without this the level would stay true and could bring a second call.
                x->in ? rova_event_flag_clear(f, kAll) : rova_event_flag_set(f, kAll);
                rova_event_loop_stop(x->loop);
            },
            &ctx);
        {
        // Runs only once the loop and the timer thread have nothing left to do,
        // and ends the loop should the change never have reached it.
        Helper last_word("LastWord", (RovaThreadPriority)1, [&] {
            // Waits until the interrupt names this thread. Its low priority then holds it back
            // while the loop or the timer thread can still run.
            rova_thread_flags_wait(1, RovaFlagWaitAny, RovaWaitForever);
            rova_event_loop_stop(ctx.loop);
            return 0;
        });
        // The callback spins until the interrupt has been and gone, so the request arrives while
        // the loop is not waiting. The idle cases skip this and leave the loop asleep.
        if(c.loop_busy) {
            rova_event_loop_pend_callback(
                ctx.loop,
                [](void* context) {
                    Ctx* x = static_cast<Ctx*>(context);
                    while(!x->isr_done.load()) {
                    }
                },
                &ctx);
        }
        {
            ktest::LaterIsr isr([&] {
                uint32_t r = in ? rova_event_flag_set(flag, 0x1) : rova_event_flag_clear(flag, 0x1);
                // Setting answers with the new bit. Clearing answers with the bits from before,
                // which are still all set.
                EXPECT_EQ(r, in ? 0x1u : kAll);
                // Comes after the flag request, so the spinning callback cannot let the loop go on
                // before the request is made.
                ctx.isr_done = true;
                // Wakes the fallback thread last. It must stop the loop only after the change had
                // its chance to arrive.
                rova_thread_flags_set(last_word.id(), 1);
            });
            rova_event_loop_run(ctx.loop);
        }
        } // the last word is said and its thread gone before the loop is freed
        // Zero calls would mean that the fallback ended the run and the change was lost; two would
        // mean that it was reported twice.
        EXPECT_EQ(ctx.calls, 1);
        rova_event_loop_unsubscribe(ctx.loop, flag);
        rova_event_flag_free(flag);
        rova_event_loop_free(ctx.loop);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, EventLoopInterruptFlag, testing::ValuesIn(kInterruptFlags), ktest::CaseName());

// Each watchable kind, level-triggered: made ready by another thread, served,
// consumed by the callback, and not served again.
struct KindCase {
    // Gives each instance its name. The functions after it hide the object's type behind a void
    // pointer, so that one test body can serve all the kinds.
    const char* name;
    RovaEventLoopEvent event;
    // Must return the object in a state where the watched condition is false, or the helper's
    // action would not be what triggers the call.
    void* (*make)();
    void (*subscribe)(RovaEventLoop*, void*, RovaEventLoopEvent, RovaEventLoopEventCallback, void*);
    // May be null, in which case the test releases the object as a mutex from the loop's own
    // thread.
    void (*ready)(void*); // from another thread
    // Must make the condition false again, otherwise the level would trigger another call.
    void (*consume)(void*); // in the callback
    void (*release)(void*);
};

// The lambdas capture nothing, so they convert to the plain function pointers of the struct. In
// most entries the ready and consume actions are opposites.
const KindCase kKinds[] = {
    {"SemaphoreIn",
     RovaEventLoopEventIn,
     [] { return (void*)rova_semaphore_alloc(1, 0); },
     [](RovaEventLoop* l, void* o, RovaEventLoopEvent e, RovaEventLoopEventCallback cb, void* c) {
         rova_event_loop_subscribe_semaphore(l, static_cast<RovaSemaphore*>(o), e, cb, c);
     },
     [](void* o) { rova_semaphore_release(static_cast<RovaSemaphore*>(o)); },
     [](void* o) { EXPECT_EQ(rova_semaphore_acquire(static_cast<RovaSemaphore*>(o), 0), RovaStatusOk); },
     [](void* o) { rova_semaphore_free(static_cast<RovaSemaphore*>(o)); }},
    {"SemaphoreOut",
     RovaEventLoopEventOut,
     [] { return (void*)rova_semaphore_alloc(1, 1); },
     [](RovaEventLoop* l, void* o, RovaEventLoopEvent e, RovaEventLoopEventCallback cb, void* c) {
         // Here the semaphore starts at its maximum of 1, so there is no room. Acquiring makes
         // room and the callback's release takes it away again.
         rova_event_loop_subscribe_semaphore(l, static_cast<RovaSemaphore*>(o), e, cb, c);
     },
     [](void* o) { EXPECT_EQ(rova_semaphore_acquire(static_cast<RovaSemaphore*>(o), 0), RovaStatusOk); },
     [](void* o) { EXPECT_EQ(rova_semaphore_release(static_cast<RovaSemaphore*>(o)), RovaStatusOk); },
     [](void* o) { rova_semaphore_free(static_cast<RovaSemaphore*>(o)); }},
    {"EventFlagIn",
     RovaEventLoopEventIn,
     [] { return (void*)rova_event_flag_alloc(); },
     [](RovaEventLoop* l, void* o, RovaEventLoopEvent e, RovaEventLoopEventCallback cb, void* c) {
         // The consuming clear must report exactly the bit that was set, 0x10, although it clears
         // the whole range.
         rova_event_loop_subscribe_event_flag(l, static_cast<RovaEventFlag*>(o), e, cb, c);
     },
     [](void* o) { rova_event_flag_set(static_cast<RovaEventFlag*>(o), 0x10); },
     [](void* o) { EXPECT_EQ(rova_event_flag_clear(static_cast<RovaEventFlag*>(o), 0xFFFFFF), 0x10u); },
     [](void* o) { rova_event_flag_free(static_cast<RovaEventFlag*>(o)); }},
    {"StreamBufferIn",
     RovaEventLoopEventIn,
     [] { return (void*)rova_stream_buffer_alloc(8, 1); },
     [](RovaEventLoop* l, void* o, RovaEventLoopEvent e, RovaEventLoopEventCallback cb, void* c) {
         rova_event_loop_subscribe_stream_buffer(l, static_cast<RovaStreamBuffer*>(o), e, cb, c);
     },
     [](void* o) { EXPECT_EQ(rova_stream_buffer_send(static_cast<RovaStreamBuffer*>(o), "ab", 2, 0), 2u); },
     [](void* o) {
         char buf[8];
         // Both bytes are received in one call, so the stream is empty afterwards and the level
         // false.
         EXPECT_EQ(rova_stream_buffer_receive(static_cast<RovaStreamBuffer*>(o), buf, sizeof(buf), 0), 2u);
     },
     [](void* o) { rova_stream_buffer_free(static_cast<RovaStreamBuffer*>(o)); }},
    {"MutexIn",
     RovaEventLoopEventIn,
     [] {
         // A mutex has to be released by the thread that acquired it. That rules out the helper
         // thread, so this entry has no ready action.
         RovaMutex* m = rova_mutex_alloc(RovaMutexTypeNormal);
         EXPECT_EQ(rova_mutex_acquire(m, 0), RovaStatusOk); // held by the loop's thread until `ready`
         return (void*)m;
     },
     [](RovaEventLoop* l, void* o, RovaEventLoopEvent e, RovaEventLoopEventCallback cb, void* c) {
         rova_event_loop_subscribe_mutex(l, static_cast<RovaMutex*>(o), e, cb, c);
     },
     nullptr, // released by the owner in the test itself
     [](void* o) { EXPECT_EQ(rova_mutex_acquire(static_cast<RovaMutex*>(o), 0), RovaStatusOk); },
     [](void* o) {
         // The callback acquired the mutex during the run, in this same thread, so it is released
         // before it is freed.
         rova_mutex_release(static_cast<RovaMutex*>(o));
         rova_mutex_free(static_cast<RovaMutex*>(o));
     }},
};

class EventLoopKinds : public testing::TestWithParam<KindCase> {};

TEST_P(EventLoopKinds, LevelServedOnceConsumed) {
    const KindCase& c = GetParam();
    ktest::run([&] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        void* object = c.make();
        // The callback captures nothing, so the kind it must consume travels with the call record
        // in one context.
        struct Ctx {
            const KindCase* kind;
            Calls calls;
        } ctx{&c, {}};
        ctx.calls.start = rova_get_tick();
        c.subscribe(
            loop,
            object,
            c.event,
            [](void* o, void* context) {
                Ctx* x = static_cast<Ctx*>(context);
                x->calls.hit();
                x->kind->consume(o);
            },
            &ctx);
        // The helper acts at tick 5, while the loop is already waiting. Its scope ends before the
        // object is released below.
        if(c.ready) {
            Helper helper("Ready", RovaThreadPriorityLow, [&] {
                rova_delay_tick(5);
                c.ready(object);
                return 0;
            });
            StopAfter stop(loop, 10);
            rova_event_loop_run(loop);
        } else {
            // The release comes before the run, so the level is already true when the loop starts
            // and the call falls on tick 0.
            rova_mutex_release(static_cast<RovaMutex*>(object));
            StopAfter stop(loop, 10);
            rova_event_loop_run(loop);
        }
        // Exactly one tick is expected: a second call before the stop at 10 would mean that the
        // consumed level was served again.
        EXPECT_EQ(ctx.calls.ticks, (std::vector<uint32_t>{c.ready ? 5u : 0u}));
        rova_event_loop_unsubscribe(loop, object);
        c.release(object);
        rova_event_loop_free(loop);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    EventLoopKinds,
    testing::ValuesIn(kKinds),
    ktest::CaseName());

// One In and one Out subscriber on the same object, from two loops.
TEST(EventLoopSubscription, DirectionsOfOneObjectInTwoLoops) {
    ktest::run([] {
        // With a single slot, every message leaves the queue full and every receive makes room, so
        // both directions change with one put.
        RovaMessageQueue* q = rova_message_queue_alloc(1, sizeof(uint32_t));
        RovaEventLoop* reader = rova_event_loop_alloc();
        Calls got;
        got.take = true;
        got.start = rova_get_tick();
        rova_event_loop_subscribe_message_queue(reader, q, RovaEventLoopEventIn, on_queue, &got);
        Calls room;
        room.start = got.start;
        Helper writer("Writer", RovaThreadPriorityLow, [&] {
            // A loop is used by the thread that created it, so the writer makes, runs and frees
            // its own.
            RovaEventLoop* loop = rova_event_loop_alloc();
            rova_event_loop_subscribe_message_queue(
                loop,
                q,
                (RovaEventLoopEvent)(RovaEventLoopEventOut | RovaEventLoopEventFlagEdge),
                [](void*, void* context) { static_cast<Calls*>(context)->hit("room"); },
                &room);
            // The edge subscription for Out stands before this put. The reader has the higher
            // priority, and its receive gives the change from full to free that the writer's loop
            // waits for.
            put(q, 1); // the reader takes it at once, freeing the slot
            {
                StopAfter stop(loop, 5);
                rova_event_loop_run(loop);
            }
            rova_event_loop_unsubscribe(loop, q);
            rova_event_loop_free(loop);
            return 0;
        });
        {
            StopAfter stop(reader, 10);
            rova_event_loop_run(reader);
        }
        // Both loops are served in the same tick, as neither side has to wait for time to pass.
        EXPECT_EQ(got.ticks, (std::vector<uint32_t>{0}));
        EXPECT_EQ(room.ticks, (std::vector<uint32_t>{0}));
        rova_event_loop_unsubscribe(reader, q);
        rova_event_loop_free(reader);
        rova_message_queue_free(q);
    });
}

// ---- Wake-up reasons -------------------------------------------------------------

TEST(EventLoopRun, OneReasonPerIterationInPriorityOrder) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(4, sizeof(uint32_t));
        Calls calls;
        calls.loop = loop;
        calls.take = true;
        // The sources are set up in a different order from the one in which they must be served,
        // so the log cannot match by accident.
        rova_event_loop_subscribe_thread_flags(
            loop,
            [](void* context) {
                static_cast<Calls*>(context)->hit("flags");
                rova_thread_flags_clear(0xFF);
            },
            &calls);
        rova_event_loop_pend_callback(loop, [](void* context) { static_cast<Calls*>(context)->hit("pending"); }, &calls);
        RovaEventLoopTimer* timer = rova_event_loop_timer_alloc(
            loop, [](void* context) { static_cast<Calls*>(context)->hit("timer"); }, RovaEventLoopTimerTypeOnce, &calls);
        rova_event_loop_timer_start(timer, 0); // due at once, but only after its request is applied
        rova_thread_flags_set(rova_thread_get_current_id(), 1);
        put(q, 1);
        put(q, 2);
        rova_event_loop_subscribe_message_queue(loop, q, RovaEventLoopEventIn, on_queue, &calls);
        {
            // This stop is a timer too, and its ten ticks leave room for the five expected calls
            // and for any extra one.
            StopAfter stop(loop, 10);
            rova_event_loop_run(loop);
        }
        // The queue appears twice because each call takes one message and the level then still
        // holds. Even that second call comes before the pending callback, the flags and the timer.
        EXPECT_EQ(
            calls.log, (std::vector<std::string>{"queue", "queue", "pending", "flags", "timer"}));
        rova_event_loop_unsubscribe(loop, q);
        rova_event_loop_unsubscribe_thread_flags(loop);
        rova_event_loop_timer_free(timer);
        rova_message_queue_free(q);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopRun, StopWinsWhileEventsKeepArriving) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(1, sizeof(uint32_t));
        // This put comes before the subscription and brings no edge; the get and put further down
        // supply one.
        put(q, 1);
        uint32_t served = 0;
        // Takes the message and puts it back: the queue is never idle.
        rova_event_loop_subscribe_message_queue(
            loop,
            q,
            (RovaEventLoopEvent)(RovaEventLoopEventIn | RovaEventLoopEventFlagEdge),
            [](void* object, void* context) {
                RovaMessageQueue* queue = static_cast<RovaMessageQueue*>(object);
                uint32_t v;
                // With room for one message, the get has to come before the put. The put then
                // makes the next edge while the callback is still running.
                rova_message_queue_get(queue, &v, 0);
                rova_message_queue_put(queue, &v, 0);
                (*static_cast<uint32_t*>(context))++;
            },
            &served);
        // An edge item needs a change to start the cycle.
        uint32_t v;
        rova_message_queue_get(q, &v, 0);
        put(q, v);
        {
            // The stop comes from an interrupt because the loop's thread is kept busy by its own
            // events.
            ktest::LaterIsr stop([loop] { rova_event_loop_stop(loop); }, 20);
            rova_event_loop_run(loop);
        }
        // Proves that events really kept coming before the stop; the exact number does not matter.
        EXPECT_GT(served, 10u);
        rova_event_loop_unsubscribe(loop, q);
        rova_message_queue_reset(q);
        rova_message_queue_free(q);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopRun, PendingCallbacksRunInOrderAfterTheCurrentCallback) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(1, sizeof(uint32_t));
        Calls calls;
        calls.loop = loop;
        // The last callback of the chain ends the run, so the loop stops only after the others
        // were served.
        auto later = [](void* context) {
            Calls* c = static_cast<Calls*>(context);
            c->hit("C");
            rova_event_loop_stop(c->loop);
        };
        // The first callback needs both the record and the function to pend, and it can capture
        // neither, as the API takes a plain function.
        struct Ctx {
            Calls* calls;
            void (*later)(void*);
        } ctx{&calls, later};
        rova_event_loop_pend_callback(
            loop,
            [](void* context) {
                Ctx* c = static_cast<Ctx*>(context);
                c->calls->hit("A");
                // Pended during a callback, so it goes behind whatever is already waiting.
                rova_event_loop_pend_callback(c->calls->loop, c->later, c->calls);
            },
            &ctx);
        rova_event_loop_pend_callback(loop, [](void* context) { static_cast<Calls*>(context)->hit("B"); }, &calls);
        // An event callback that pends: its deferred call runs after it returns.
        rova_event_loop_subscribe_message_queue(
            loop,
            q,
            RovaEventLoopEventIn,
            [](void* object, void* context) {
                Calls* c = static_cast<Calls*>(context);
                // Pended before the event is logged. The log still shows the event first, which
                // proves that the deferred call did not run inside this one.
                rova_event_loop_pend_callback(c->loop, [](void* x) { static_cast<Calls*>(x)->hit("D"); }, c);
                uint32_t v;
                rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &v, 0);
                c->hit("event");
            },
            &calls);
        put(q, 1);
        rova_event_loop_run(loop);
        // The queue is served first and adds D behind A and B. Then A runs and adds C behind D,
        // which gives A, B, D, C.
        EXPECT_EQ(calls.log, (std::vector<std::string>{"event", "A", "B", "D", "C"}));
        rova_event_loop_unsubscribe(loop, q);
        rova_message_queue_free(q);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopRun, ThreadFlagsReachTheLoop) {
    ktest::run([] {
        RovaThreadId self = rova_thread_get_current_id();
        // Set before the loop exists: still delivered once subscribed.
        rova_thread_flags_set(self, 0x1);
        RovaEventLoop* loop = rova_event_loop_alloc();
        struct Ctx {
            RovaEventLoop* loop;
            std::vector<uint32_t> seen;
            uint32_t all = 0;
        } ctx{loop, {}};
        rova_event_loop_subscribe_thread_flags(
            loop,
            [](void* context) {
                Ctx* c = static_cast<Ctx*>(context);
                uint32_t flags = rova_thread_flags_get();
                // Clears exactly the bits that were read, so a flag set between the two calls is
                // kept for the next round.
                rova_thread_flags_clear(flags);
                c->seen.push_back(flags);
                c->all |= flags;
                // The three sources set 0x1, 0x2 and 0x4, so 0x7 means that each has arrived,
                // however they were grouped.
                if(c->all == 0x7) rova_event_loop_stop(c->loop);
            },
            &ctx);
        Helper setter("Setter", RovaThreadPriorityLow, [&] {
            rova_delay_tick(5);
            rova_thread_flags_set(self, 0x2);
            return 0;
        });
        ktest::LaterIsr isr([self] { rova_thread_flags_set(self, 0x4); }, 10);
        rova_event_loop_run(loop);
        // The thread's and the interrupt's flags may arrive in either order, or together.
        ASSERT_FALSE(ctx.seen.empty());
        // The first flag was set before the loop existed, so it has to be part of the first
        // delivery.
        EXPECT_TRUE(ctx.seen[0] & 0x1u);
        EXPECT_EQ(ctx.all, 0x7u);
        rova_event_loop_unsubscribe_thread_flags(loop);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopRun, SignalExitStopsTheLoop) {
    ktest::run([] {
        RovaThread* self = rova_thread_get_current();
        // The loop brings its own signal callback only to a thread that has none, so this is the
        // precondition of the test.
        ASSERT_EQ(rova_thread_get_signal_callback(self), nullptr);
        RovaEventLoop* loop = rova_event_loop_alloc();
        // Both results start as the opposite of what is expected, so an answer that was not
        // written fails the test.
        bool custom = true;
        bool exit = false;
        {
            Helper signaller("Signaller", RovaThreadPriorityLow, [&] {
                rova_delay_tick(5);
                // The loop's callback does not handle this signal and must say so. The exit signal
                // that follows is the one it accepts.
                custom = rova_thread_signal(self, RovaSignalCustom, nullptr);
                exit = rova_thread_signal(self, RovaSignalExit, nullptr);
                return 0;
            });
            // No stop timer is set, so the exit signal is the only thing that ends this run.
            rova_event_loop_run(loop);
        } // the loop may return before the signaller has its answer
        EXPECT_FALSE(custom);
        EXPECT_TRUE(exit);
        // The loop's own signal callback leaves with the run.
        EXPECT_EQ(rova_thread_get_signal_callback(self), nullptr);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopRun, OwnSignalCallbackIsKept) {
    ktest::run([] {
        RovaThread* self = rova_thread_get_current();
        // Answers that no signal was handled. If the loop replaced or bypassed it, the exit signal
        // would be accepted instead.
        RovaThreadSignalCallback own = [](uint32_t, void*, void*) { return false; };
        rova_thread_set_signal_callback(self, own, nullptr);
        RovaEventLoop* loop = rova_event_loop_alloc();
        // Starts as true so that the false answer has to come from the thread's own callback.
        bool exit = true;
        {
            StopAfter stop(loop, 10);
            Helper signaller("Signaller", RovaThreadPriorityLow, [&] {
                rova_delay_tick(5);
                exit = rova_thread_signal(self, RovaSignalExit, nullptr);
                return 0;
            });
            uint32_t start = rova_get_tick();
            rova_event_loop_run(loop);
            // The signal is sent at tick 5, so a run of 10 ticks means that the stop timer ended
            // it.
            EXPECT_EQ(rova_get_tick() - start, 10u); // the signal did not stop it
        }
        EXPECT_FALSE(exit);
        EXPECT_EQ(rova_thread_get_signal_callback(self), own);
        // The thread goes back to having no signal callback, as it was before the test.
        rova_thread_set_signal_callback(self, nullptr, nullptr);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopRun, RunsAgainAfterAStopAndKeepsWhatArrivedMeanwhile) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaMessageQueue* q = rova_message_queue_alloc(2, sizeof(uint32_t));
        Calls calls;
        calls.loop = loop;
        calls.take = true;
        rova_event_loop_subscribe_message_queue(
            loop, q, (RovaEventLoopEvent)(RovaEventLoopEventIn | RovaEventLoopEventFlagEdge), on_queue, &calls);
        // Stop and an event in the same wake-up: the stop wins, the event waits.
        rova_event_loop_stop(loop);
        put(q, 1);
        // Returns at once without serving the queue. The edge must not be lost, because the
        // message alone would not bring another one.
        rova_event_loop_run(loop);
        EXPECT_TRUE(calls.log.empty());
        // The queue is served before pending callbacks, so the waiting event gets its call before
        // this one stops the loop.
        rova_event_loop_pend_callback(
            loop, [](void* context) { rova_event_loop_stop(static_cast<RovaEventLoop*>(context)); }, loop);
        rova_event_loop_run(loop);
        EXPECT_EQ(calls.log.size(), 1u);
        rova_event_loop_unsubscribe(loop, q);
        rova_message_queue_free(q);
        rova_event_loop_free(loop);
    });
}

// ---- Timers -------------------------------------------------------------------------

TEST(EventLoopTimer, PeriodicSkipsMissedPeriodsAndKeepsThePhase) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        Calls calls;
        calls.loop = loop;
        calls.start = rova_get_tick();
        RovaEventLoopTimer* timer = rova_event_loop_timer_alloc(
            loop,
            [](void* context) {
                Calls* c = static_cast<Calls*>(context);
                c->hit();
                // Stops at the second call, since it is the distance between the two that shows
                // the phase.
                if(c->ticks.size() == 2) rova_event_loop_stop(c->loop);
            },
            RovaEventLoopTimerTypePeriodic,
            &calls);
        rova_event_loop_timer_start(timer, 100);
        // Blocks the loop for 350 ticks right after the timer started.
        rova_event_loop_pend_callback(loop, [](void*) { rova_delay_tick(350); }, nullptr);
        rova_event_loop_run(loop);
        // The periods at 100, 200 and 300 passed while the loop was blocked and give one late call
        // at 350. The next one keeps the original rhythm and comes at 400, not 450.
        EXPECT_EQ(calls.ticks, (std::vector<uint32_t>{350, 400}));
        rova_event_loop_timer_free(timer);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopTimer, SecondStartBeforeTheLoopRunsWins) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        Calls calls;
        calls.start = rova_get_tick();
        RovaEventLoopTimer* timer = rova_event_loop_timer_alloc(
            loop, [](void* context) { static_cast<Calls*>(context)->hit(); }, RovaEventLoopTimerTypePeriodic, &calls);
        rova_event_loop_timer_start(timer, 100);
        // Replaces the request before it, so the timer runs with 30 and not with 100.
        rova_event_loop_timer_start(timer, 30);
        // Nothing changes before the loop applies the request.
        EXPECT_FALSE(rova_event_loop_timer_is_running(timer));
        // The interval is still that of a timer which was not yet started, even though two
        // requests are waiting.
        EXPECT_EQ(rova_event_loop_timer_get_interval(timer), 0u);
        {
            StopAfter stop(loop, 100);
            rova_event_loop_run(loop);
        }
        // Had the first request won, the list would not begin at 30. The stop at 100 falls between
        // the third call and the fourth.
        EXPECT_EQ(calls.ticks, (std::vector<uint32_t>{30, 60, 90}));
        EXPECT_TRUE(rova_event_loop_timer_is_running(timer));
        EXPECT_EQ(rova_event_loop_timer_get_interval(timer), 30u);
        // The next call is due at 120 and the loop stopped at 100, which leaves 20.
        EXPECT_EQ(rova_event_loop_timer_get_remaining_time(timer), 20u);
        rova_event_loop_timer_free(timer);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopTimer, OnceStopRestartAndQueries) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        // Both timers are reached from callbacks, so they share one context with the record.
        struct Ctx {
            Calls calls;
            RovaEventLoopTimer* once = nullptr;
            RovaEventLoopTimer* stopped = nullptr;
        } ctx;
        ctx.calls.loop = loop;
        ctx.calls.start = rova_get_tick();
        ctx.once = rova_event_loop_timer_alloc(
            loop,
            [](void* context) {
                Ctx* c = static_cast<Ctx*>(context);
                c->calls.hit("once");
                // A one-shot is inactive in its own callback; a restart reuses its interval.
                EXPECT_FALSE(rova_event_loop_timer_is_running(c->once));
                // Restarts just once: the log has one entry at tick 20 and two at tick 40.
                if(c->calls.log.size() == 1) rova_event_loop_timer_restart(c->once);
            },
            RovaEventLoopTimerTypeOnce,
            &ctx);
        ctx.stopped = rova_event_loop_timer_alloc(
            loop, [](void* context) { static_cast<Ctx*>(context)->calls.hit("stopped"); }, RovaEventLoopTimerTypeOnce, &ctx);
        rova_event_loop_timer_start(ctx.once, 20);
        rova_event_loop_timer_start(ctx.stopped, 30);
        rova_event_loop_pend_callback(
            loop,
            [](void* context) {
                Ctx* c = static_cast<Ctx*>(context);
                // The requests were applied before this callback runs, so the timer counts while
                // the thread sleeps. Of its 30 ticks, 20 are left after the delay.
                rova_delay_tick(10);
                EXPECT_TRUE(rova_event_loop_timer_is_running(c->stopped));
                EXPECT_EQ(rova_event_loop_timer_get_remaining_time(c->stopped), 20u);
                // Stopped at tick 10, well before it would fire at 30; the missing log entry
                // proves that the stop was applied.
                rova_event_loop_timer_stop(c->stopped);
            },
            &ctx);
        {
            StopAfter stop(loop, 100);
            rova_event_loop_run(loop);
        }
        EXPECT_EQ(ctx.calls.log, (std::vector<std::string>{"once", "once"}));
        // The restart counts a full interval of 20 from the first call, which gives 40.
        EXPECT_EQ(ctx.calls.ticks, (std::vector<uint32_t>{20, 40}));
        EXPECT_FALSE(rova_event_loop_timer_is_running(ctx.stopped));
        EXPECT_EQ(rova_event_loop_timer_get_remaining_time(ctx.stopped), 0u); // its time has passed
        rova_event_loop_timer_free(ctx.once);
        rova_event_loop_timer_free(ctx.stopped);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopTimer, EqualDeadlinesFireInStartOrder) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        Calls calls;
        // Lets three timers share one callback while the log still tells them apart.
        struct Named {
            Calls* calls;
            const char* name;
        } a{&calls, "A"}, b{&calls, "B"}, c{&calls, "C"};
        auto fire = [](void* context) {
            Named* n = static_cast<Named*>(context);
            n->calls->hit(n->name);
        };
        RovaEventLoopTimer* ta = rova_event_loop_timer_alloc(loop, fire, RovaEventLoopTimerTypeOnce, &a);
        RovaEventLoopTimer* tb = rova_event_loop_timer_alloc(loop, fire, RovaEventLoopTimerTypeOnce, &b);
        RovaEventLoopTimer* tc = rova_event_loop_timer_alloc(loop, fire, RovaEventLoopTimerTypeOnce, &c);
        // Two timers are due at 50 and are started in the order A, B. The third is started last
        // but due at 30, so start order decides only between equal deadlines.
        rova_event_loop_timer_start(ta, 50);
        rova_event_loop_timer_start(tb, 50);
        rova_event_loop_timer_start(tc, 30);
        {
            // Ten ticks later than the last deadline, so the stop timer does not compete with the
            // ones under test.
            StopAfter stop(loop, 60);
            rova_event_loop_run(loop);
        }
        EXPECT_EQ(calls.log, (std::vector<std::string>{"C", "A", "B"}));
        for(RovaEventLoopTimer* t : {ta, tb, tc}) rova_event_loop_timer_free(t);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopTimer, PeriodicZeroIntervalFiresWithoutFaulting) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        Calls calls;
        calls.loop = loop;
        RovaEventLoopTimer* timer = rova_event_loop_timer_alloc(
            loop,
            [](void* context) {
                Calls* c = static_cast<Calls*>(context);
                c->hit();
                // The timer is due again as soon as it has fired, so the run ends only if the loop
                // still gets to see a stop between calls.
                if(c->ticks.size() == 3) rova_event_loop_stop(c->loop);
            },
            RovaEventLoopTimerTypePeriodic,
            &calls);
        rova_event_loop_timer_start(timer, 0);
        rova_event_loop_run(loop);
        // The number of calls is checked and not their times, which is why no start tick was
        // recorded.
        EXPECT_EQ(calls.ticks.size(), 3u);
        rova_event_loop_timer_free(timer);
        rova_event_loop_free(loop);
    });
}

TEST(EventLoopTick, CatchesUpAfterABusySpell) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        Calls calls;
        calls.loop = loop;
        rova_event_loop_tick_set(
            loop,
            10,
            [](void* context) {
                Calls* c = static_cast<Calls*>(context);
                c->hit();
                // Five calls cover the three that were missed and two more in the regular rhythm.
                if(c->ticks.size() == 5) rova_event_loop_stop(c->loop);
            },
            &calls);
        calls.start = rova_get_tick();
        // Sleeps past the ticks due at 10, 20 and 30, so three are owed when the loop gets control
        // back.
        rova_event_loop_pend_callback(loop, [](void*) { rova_delay_tick(35); }, nullptr);
        rova_event_loop_run(loop);
        // The three owed ticks are all delivered at 35, then the rhythm resumes at 40 and 50. A
        // periodic timer would have merged the missed ones into one call.
        EXPECT_EQ(calls.ticks, (std::vector<uint32_t>{35, 35, 35, 40, 50}));
        // An interval of zero is accepted only together with a null callback; with a callback it
        // is a checked error.
        rova_event_loop_tick_set(loop, 0, nullptr, nullptr); // off
        {
            // Thirty ticks would bring about three more calls if the tick were still on.
            StopAfter stop(loop, 30);
            rova_event_loop_run(loop);
        }
        EXPECT_EQ(calls.ticks.size(), 5u);
        rova_event_loop_free(loop);
    });
}

// A timer and the tick due in the same wait: the timer first, the tick on the next pass.
TEST(EventLoopTick, TimerBeforeTickWhenBothAreDue) {
    ktest::run([] {
        RovaEventLoop* loop = rova_event_loop_alloc();
        Calls calls;
        calls.loop = loop;
        calls.start = rova_get_tick();
        rova_event_loop_tick_set(
            loop,
            20,
            [](void* context) {
                Calls* c = static_cast<Calls*>(context);
                c->hit("tick");
                // The tick ends the run, so the timer appears in the log only if it was served
                // before the tick.
                rova_event_loop_stop(c->loop);
            },
            &calls);
        RovaEventLoopTimer* timer = rova_event_loop_timer_alloc(
            loop, [](void* context) { static_cast<Calls*>(context)->hit("timer"); }, RovaEventLoopTimerTypeOnce, &calls);
        rova_event_loop_timer_start(timer, 20);
        rova_event_loop_run(loop);
        EXPECT_EQ(calls.log, (std::vector<std::string>{"timer", "tick"}));
        // Both calls fall on tick 20: the tick waits for another pass of the loop but not for more
        // time.
        EXPECT_EQ(calls.ticks, (std::vector<uint32_t>{20, 20}));
        rova_event_loop_timer_free(timer);
        rova_event_loop_free(loop);
    });
}

// ---- Free -------------------------------------------------------------------------------

struct LogCapture {
    std::string text;
    // Static so that it fits the log handler's function pointer. The data comes with a size and is
    // appended by it, not read as a terminated string.
    static void callback(const uint8_t* data, size_t size, void* context) {
        static_cast<LogCapture*>(context)->text.append(reinterpret_cast<const char*>(data), size);
    }
};

TEST(EventLoopFree, ReportsUnprocessedEventsAndDropsPendingCallbacks) {
    ktest::run([] {
        LogCapture capture;
        RovaLogHandler handler{LogCapture::callback, &capture};
        // The level is global, so the old one is kept and put back before the checks.
        RovaLogLevel level = rova_log_get_level();
        // The expected line is a debug message and would be filtered out at a lower level.
        rova_log_set_level(RovaLogLevelDebug);
        rova_log_add_handler(handler);

        RovaEventLoop* loop = rova_event_loop_alloc();
        bool ran = false;
        // The callback would set the flag if the loop ran it. The loop is freed without a run, so
        // the flag has to stay false.
        rova_event_loop_pend_callback(loop, [](void* context) { *static_cast<bool*>(context) = true; }, &ran);
        // A second unserved event beside the pending callback. The two show up as the two bits of
        // the value in the message, 0x2 and 0x8.
        rova_event_loop_stop(loop);
        rova_event_loop_free(loop);

        // The handler points at a local object, so it is removed before that object goes out of
        // scope.
        rova_log_remove_handler(handler);
        rova_log_set_level(level);
        EXPECT_FALSE(ran);
        EXPECT_NE(capture.text.find("[D][RovaEventLoop] \033[0mSome events were not processed: 0xa\r\n"), std::string::npos)
            << capture.text;
        // The next loop of this thread starts clean.
        RovaEventLoop* next = rova_event_loop_alloc();
        {
            StopAfter stop(next, 5);
            uint32_t start = rova_get_tick();
            rova_event_loop_run(next);
            // A stop left over from the freed loop would end this run at tick 0.
            EXPECT_EQ(rova_get_tick() - start, 5u);
        }
        rova_event_loop_free(next);
    });
}

TEST(EventLoopFree, AppliesQueuedTimerFrees) {
    ktest::run([] {
        // Taken before the loop is made, so the comparison at the end covers the loop, the timer
        // and their queued requests.
        size_t before = memmgr_get_free_heap();
        RovaEventLoop* loop = rova_event_loop_alloc();
        RovaEventLoopTimer* timer =
            rova_event_loop_timer_alloc(loop, [](void*) {}, RovaEventLoopTimerTypePeriodic, nullptr);
        rova_event_loop_timer_start(timer, 10);
        // Outside a run this is just a request. Freeing the loop has to carry it out, or it would
        // find a timer still active and fail.
        rova_event_loop_timer_free(timer); // never applied by a run
        rova_event_loop_free(loop);
        // Exact equality, so a single block left behind fails the test.
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

// ---- Misuse -------------------------------------------------------------------------------

void noop_event(void*, void*) {
}
// A null callback is itself an error, so cases that test something else need a valid one that does
// nothing.
void noop(void*) {
}

// Each entry has a name, a body that must crash and the text expected from it. Nothing after the
// faulty call is meant to run, so the bodies clean up nothing.
const ktest::MisuseCase kMisuse[] = {
    {"FreeWatchedQueue",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         rova_event_loop_subscribe_message_queue(loop, q, RovaEventLoopEventIn, noop_event, nullptr);
         // The loop still refers to the queue, so the queue itself refuses to be freed.
         rova_message_queue_free(q);
     },
     "rova_check failed"},
    {"FreeLoopWithActiveTimer",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaEventLoopTimer* timer = rova_event_loop_timer_alloc(loop, noop, RovaEventLoopTimerTypeOnce, nullptr);
         // The start is only queued here. Freeing the loop applies it first and then finds the
         // timer active.
         rova_event_loop_timer_start(timer, 100);
         rova_event_loop_free(loop);
     },
     "Event loop timer still running"},
    {"FreeLoopWithSubscribedObject",
     [] {
         // The mirror image of freeing a watched queue: here it is the loop that goes first.
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         rova_event_loop_subscribe_message_queue(loop, q, RovaEventLoopEventIn, noop_event, nullptr);
         rova_event_loop_free(loop);
     },
     "Event loop object still subscribed"},
    {"FreeLoopWithThreadFlagsSubscribed",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         rova_event_loop_subscribe_thread_flags(loop, noop, nullptr);
         rova_event_loop_free(loop);
     },
     "rova_check failed"},
    {"FreeRunningLoop",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         // The free runs as a deferred callback, so it happens inside the run of the very loop it
         // would destroy.
         rova_event_loop_pend_callback(
             loop, [](void* context) { rova_event_loop_free(static_cast<RovaEventLoop*>(context)); }, loop);
         rova_event_loop_run(loop);
     },
     "rova_check failed"},
    {"TickIntervalZero",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         // A tick with a callback needs a real interval, since zero with a null callback is the
         // way to switch it off.
         rova_event_loop_tick_set(loop, 0, noop, nullptr);
     },
     "rova_check failed"},
    {"SubscribeTwiceInOneLoop",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         rova_event_loop_subscribe_message_queue(loop, q, RovaEventLoopEventIn, noop_event, nullptr);
         // The other direction does not help: within one loop an object has a single subscription.
         rova_event_loop_subscribe_message_queue(loop, q, RovaEventLoopEventOut, noop_event, nullptr);
     },
     "Object already subscribed"},
    {"SecondInSubscriberFromAnotherLoop",
     [] {
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         RovaEventLoop* loop = rova_event_loop_alloc();
         // This loop holds the In side of the queue. Another loop may take the Out side, but not
         // the same one.
         rova_event_loop_subscribe_message_queue(loop, q, RovaEventLoopEventIn, noop_event, nullptr);
         // The second loop has to belong to another thread. The thread gets a pointer to this
         // function object, which therefore must live until the join.
         std::function<int32_t()> body = [q] {
             RovaEventLoop* other = rova_event_loop_alloc();
             rova_event_loop_subscribe_message_queue(other, q, RovaEventLoopEventIn, noop_event, nullptr);
             return 0;
         };
         RovaThread* thread = ktest::thread_of("Other", RovaThreadPriorityHigh, &body);
         rova_thread_start(thread);
         ktest::join_free(thread);
     },
     "Object direction already subscribed"},
    {"BothDirections",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         // The mask asks for In and Out together, while a subscription has to name exactly one.
         rova_event_loop_subscribe_message_queue(loop, q, RovaEventLoopEventMask, noop_event, nullptr);
     },
     "rova_check failed"},
    {"NoDirection",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         // The edge flag only changes how a direction is watched, so on its own it leaves nothing
         // to watch.
         rova_event_loop_subscribe_message_queue(loop, q, RovaEventLoopEventFlagEdge, noop_event, nullptr);
     },
     "rova_check failed"},
    {"NullCallback",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         // Refused when subscribing, so the mistake shows at its source and not when an event
         // arrives later.
         rova_event_loop_subscribe_message_queue(loop, q, RovaEventLoopEventIn, nullptr, nullptr);
     },
     "rova_check failed"},
    {"UnsubscribeUnknown",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         // Unsubscribing is not a quiet no-op for an unknown object, so callers must keep track of
         // what they subscribed.
         rova_event_loop_unsubscribe(loop, q);
     },
     "Object not subscribed"},
    {"SubscribeFromAnotherThread",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         std::function<int32_t()> body = [loop, q] {
             // The loop was made by the test thread, and subscriptions may be changed only from
             // there.
             rova_event_loop_subscribe_message_queue(loop, q, RovaEventLoopEventIn, noop_event, nullptr);
             return 0;
         };
         RovaThread* thread = ktest::thread_of("Other", RovaThreadPriorityHigh, &body);
         rova_thread_start(thread);
         ktest::join_free(thread);
     },
     "rova_check failed"},
    {"TimerStartFromAnotherThread",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaEventLoopTimer* timer = rova_event_loop_timer_alloc(loop, noop, RovaEventLoopTimerTypeOnce, nullptr);
         std::function<int32_t()> body = [timer] {
             // Timer requests belong to the loop's thread too; another thread cannot even queue
             // one.
             rova_event_loop_timer_start(timer, 10);
             return 0;
         };
         RovaThread* thread = ktest::thread_of("Other", RovaThreadPriorityHigh, &body);
         rova_thread_start(thread);
         ktest::join_free(thread);
     },
     "rova_check failed"},
    {"TimerRequestAfterFree",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         RovaEventLoopTimer* timer = rova_event_loop_timer_alloc(loop, noop, RovaEventLoopTimerTypeOnce, nullptr);
         rova_event_loop_timer_free(timer);
         // The free is still waiting in the loop's queue, so the timer can recognise a request
         // that comes after it.
         rova_event_loop_timer_stop(timer);
     },
     "Event loop timer already freed"},
    {"TimerBadType",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         // The cast passes a value that is neither the one-shot nor the periodic type.
         rova_event_loop_timer_alloc(loop, noop, (RovaEventLoopTimerType)2, nullptr);
     },
     "rova_check failed"},
    {"ThreadFlagsSubscribedTwice",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         rova_event_loop_subscribe_thread_flags(loop, noop, nullptr);
         // A loop has room for one thread flags callback, and a second does not silently replace
         // the first.
         rova_event_loop_subscribe_thread_flags(loop, noop, nullptr);
     },
     "rova_check failed"},
    {"ThreadFlagsUnsubscribedNotSubscribed",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         // As with objects, removing a subscription that was not made is an error.
         rova_event_loop_unsubscribe_thread_flags(loop);
     },
     "rova_check failed"},
    {"PendNullCallback",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         // Checked when it is pended, while the faulty caller is still on the stack.
         rova_event_loop_pend_callback(loop, nullptr, nullptr);
     },
     "rova_check failed"},
    {"WakeUpWithoutAReason",
     [] {
         RovaEventLoop* loop = rova_event_loop_alloc();
         // Notifies the task directly, past the loop's own functions, with a bit that the loop
         // knows no reason for. The run wakes, finds nothing it can serve and must fail, not
         // ignore it.
         kport_task_notify(kport_task_current(), 2, 1U << 20, KPortNotifySetBits);
         rova_event_loop_run(loop);
     },
     "Event loop woken without a reason"},
};

// Turns the table into one test per entry, with the entry's name in the test name.
KTEST_MISUSE_SUITE(EventLoopMisuse, kMisuse);

} // namespace
