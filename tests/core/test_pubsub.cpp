// Publish-subscribe channels: delivery order, the publisher's thread,
// unsubscribe against a running publish, and misuse. Runs on virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rova/core/pubsub.h"
#include "rova/rova.h"
#include "tests/support/kernel_test_util.h"

namespace {

// One callback adds one entry to each vector, so index i in all three describes the same delivery
// and the order of entries is the delivery order.
struct Seen {
    std::vector<std::string> who;
    std::vector<int> values;
    std::vector<RovaThreadId> threads;
};

// Passed as the subscription's context. Several listeners share one Seen, which is what makes the
// order between them visible. It must stay alive until its subscription is removed.
struct Listener {
    Seen* seen;
    const char* name;
};

// Reads the message as an int, so a publish that reaches this callback must pass the address of an
// int. The value is copied out here and not kept as a pointer.
void listen(const void* message, void* context) {
    Listener* l = static_cast<Listener*>(context);
    l->seen->who.push_back(l->name);
    l->seen->values.push_back(*static_cast<const int*>(message));
    l->seen->threads.push_back(rova_thread_get_current_id());
}

TEST(PubSub, NewestSubscriptionFirstInThePublishersThread) {
    ktest::run([] {
        RovaPubSub* pubsub = rova_pubsub_alloc();
        Seen seen;
        Listener a{&seen, "A"}, b{&seen, "B"}, c{&seen, "C"};
        RovaPubSubSubscription* sa = rova_pubsub_subscribe(pubsub, listen, &a);
        RovaPubSubSubscription* sb = rova_pubsub_subscribe(pubsub, listen, &b);
        RovaPubSubSubscription* sc = rova_pubsub_subscribe(pubsub, listen, &c);
        RovaThreadId publisher = nullptr;
        // Passed to the thread by address and captures locals by reference, so it has to stay in
        // scope until join_free returns.
        std::function<int32_t()> body = [&] {
            publisher = rova_thread_get_current_id();
            int value = 7;
            rova_pubsub_publish(pubsub, &value);
            return 0;
        };
        RovaThread* thread = ktest::thread_of("Publisher", RovaThreadPriorityHigh, &body);
        rova_thread_start(thread);
        ktest::join_free(thread);
        EXPECT_EQ(seen.who, (std::vector<std::string>{"C", "B", "A"}));
        EXPECT_EQ(seen.values, (std::vector<int>{7, 7, 7}));
        // Equal ids prove that the callbacks ran inside the publish call and not in the
        // subscriber's thread. The size checks above keep this loop from passing on an empty list.
        for(RovaThreadId id : seen.threads) EXPECT_EQ(id, publisher);

        // Unsubscribed from the middle: the others keep their order.
        rova_pubsub_unsubscribe(pubsub, sb);
        // Drops the three earlier entries so that the next comparison sees one publish alone.
        seen = {};
        int value = 8;
        rova_pubsub_publish(pubsub, &value);
        EXPECT_EQ(seen.who, (std::vector<std::string>{"C", "A"}));
        rova_pubsub_unsubscribe(pubsub, sc);
        rova_pubsub_unsubscribe(pubsub, sa);
        seen = {};
        // Publishing with no subscriptions left is allowed and calls nobody.
        rova_pubsub_publish(pubsub, &value);
        EXPECT_TRUE(seen.who.empty());
        rova_pubsub_free(pubsub);
    });
}

// The unsubscribe waits for a publish in progress; once it returns the
// callback is never called again.
TEST(PubSub, UnsubscribeWaitsForARunningPublish) {
    ktest::run([] {
        RovaPubSub* pubsub = rova_pubsub_alloc();
        // calls is raised on entry and finished_at is set on exit, so calls at 1 with finished_at
        // at 0 means that the callback is still running.
        struct Slow {
            uint32_t calls = 0;
            uint32_t finished_at = 0;
        } slow;
        RovaPubSubSubscription* s = rova_pubsub_subscribe(
            pubsub,
            [](const void*, void* context) {
                Slow* x = static_cast<Slow*>(context);
                x->calls++;
                rova_delay_tick(10); // against the rules, to hold the publish open
                x->finished_at = rova_get_tick();
            },
            &slow);
        std::function<int32_t()> body = [&] {
            int value = 1;
            rova_pubsub_publish(pubsub, &value);
            return 0;
        };
        RovaThread* thread = ktest::thread_of("Publisher", RovaThreadPriorityHigh, &body);
        rova_thread_start(thread); // runs at once and sleeps inside the callback
        EXPECT_EQ(slow.calls, 1u);
        // The publisher is asleep in the callback at this point, so this call has to block until
        // the publish is over.
        rova_pubsub_unsubscribe(pubsub, s);
        EXPECT_NE(slow.finished_at, 0u);
        // Equal ticks show that the wait ended in the same tick as the callback, without a further
        // delay.
        EXPECT_EQ(rova_get_tick(), slow.finished_at);
        int value = 2;
        rova_pubsub_publish(pubsub, &value);
        EXPECT_EQ(slow.calls, 1u);
        ktest::join_free(thread);
        rova_pubsub_free(pubsub);
    });
}

void noop(const void*, void*) {
}

// Each row gives a case name, a body that misuses the channel and the message the failure must
// carry.
const ktest::MisuseCase kMisuse[] = {
    {"FreeWithASubscription",
     [] {
         RovaPubSub* pubsub = rova_pubsub_alloc();
         rova_pubsub_subscribe(pubsub, noop, nullptr);
         rova_pubsub_free(pubsub);
     },
     "PubSub still has subscriptions"},
    {"UnsubscribeFromAnotherChannel",
     [] {
         RovaPubSub* one = rova_pubsub_alloc();
         RovaPubSub* two = rova_pubsub_alloc();
         RovaPubSubSubscription* s = rova_pubsub_subscribe(one, noop, nullptr);
         rova_pubsub_unsubscribe(two, s);
     },
     "Subscription is not on this PubSub"},
    {"NullCallback", [] { rova_pubsub_subscribe(rova_pubsub_alloc(), nullptr, nullptr); }, "rova_check failed"},
    // Would wait on its own lock for ever.
    {"SubscribeFromItsCallback",
     [] {
         RovaPubSub* pubsub = rova_pubsub_alloc();
         // The channel is its own context, which lets the captureless callback reach it.
         rova_pubsub_subscribe(
             pubsub,
             [](const void*, void* context) { rova_pubsub_subscribe(static_cast<RovaPubSub*>(context), noop, nullptr); },
             pubsub);
         // A null message is enough because neither callback reads it.
         rova_pubsub_publish(pubsub, nullptr);
     },
     "PubSub used from its own callback"},
    {"PublishFromAnInterrupt",
     [] {
         // Static, so that the captureless interrupt lambda can use it.
         static RovaPubSub* pubsub = rova_pubsub_alloc();
         ktest::isr_now([] { rova_pubsub_publish(pubsub, nullptr); });
     },
     "rova_check failed"},
};

KTEST_MISUSE_SUITE(PubSubMisuse, kMisuse);

} // namespace
