// Record registry: open before create, holders and destroy, name handling
// and misuse. Runs on virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rova/core/record.h"
#include "rova/rova.h"
#include "tests/support/kernel_test_util.h"

namespace {

// A thread that opens one record and notes what it got and when. body stands before thread because
// members are initialised in declaration order and thread_of takes the address of body. The lambda
// captures this, so an Opener must stay where it was built.
struct Opener {
    std::function<int32_t()> body;
    RovaThread* thread;
    void* got = nullptr;
    uint32_t at = 0;
    Opener(const char* name, const char* record, RovaThreadPriority priority = RovaThreadPriorityHigh)
        : body([this, record] {
            // Stored once the open has returned, so a null got means that the thread is still
            // waiting.
            got = rova_record_open(record);
            at = rova_get_tick();
            return 0;
        })
        , thread(ktest::thread_of(name, priority, &body)) {
        // Started in the constructor body, when got and at already hold their defaults. In the
        // initialiser list the thread could write them first and have its results overwritten.
        rova_thread_start(thread);
    }
    // Joins the thread, so the record must be created before the scope ends or this waits without
    // end. The open is not closed here; the test has to do that.
    ~Opener() {
        ktest::join_free(thread);
    }
};

TEST(Record, OpenBeforeCreateWaitsForTheObject) {
    ktest::run([] {
        int storage = 0;
        uint32_t start = rova_get_tick();
        {
            // Higher priority: both start waiting at once.
            Opener first("Opener1", "storage");
            Opener second("Opener2", "storage");
            // The waiting openers alone make the name exist, although no object has been created
            // yet.
            EXPECT_TRUE(rova_record_exists("storage"));
            EXPECT_EQ(first.got, nullptr);
            rova_delay_tick(20);
            EXPECT_EQ(first.got, nullptr);
            // A thread blocked in an open still reports Running.
            EXPECT_EQ(rova_thread_get_state(first.thread), RovaThreadStateRunning);
            rova_record_create("storage", &storage);
            // Gives both openers time to return and store their results before they are checked.
            rova_delay_tick(1);
            EXPECT_EQ(first.got, &storage);
            EXPECT_EQ(second.got, &storage);
            // The create happened at tick 20, so the openers woke in that tick and not during the
            // delay after it.
            EXPECT_EQ(first.at - start, 20u);
        }
        // Published: a later open returns at once.
        uint32_t before = rova_get_tick();
        EXPECT_EQ(rova_record_open("storage"), &storage);
        EXPECT_EQ(rova_get_tick(), before);
        // Three holders to release: the two openers and the open just above.
        for(int i = 0; i < 3; i++) rova_record_close("storage");
        EXPECT_TRUE(rova_record_destroy("storage"));
        EXPECT_FALSE(rova_record_exists("storage"));
    });
}

TEST(Record, TryOpenTakesOnlyCreatedRecordsAndNeverWaits) {
    ktest::run([] {
        int object = 0;
        EXPECT_EQ(rova_record_try_open("later"), nullptr);
        EXPECT_FALSE(rova_record_exists("later")); // no entry left behind
        {
            // Someone waiting makes the entry exist, but there is nothing to take.
            Opener opener("Opener", "later");
            EXPECT_TRUE(rova_record_exists("later"));
            uint32_t before = rova_get_tick();
            EXPECT_EQ(rova_record_try_open("later"), nullptr);
            EXPECT_EQ(rova_get_tick(), before);
            rova_record_create("later", &object);
            rova_delay_tick(1);
            EXPECT_EQ(opener.got, &object);
        }
        // The opener's thread has ended, but its open still counts, so this makes a second holder.
        EXPECT_EQ(rova_record_try_open("later"), &object);
        // The try counts as a holder like the opener's open: two closes.
        rova_record_close("later");
        EXPECT_FALSE(rova_record_destroy("later"));
        rova_record_close("later");
        EXPECT_TRUE(rova_record_destroy("later"));
    });
}

TEST(Record, DestroyWaitsForTheLastHolder) {
    ktest::run([] {
        int object = 0;
        int again = 0;
        rova_record_create("held", &object);
        EXPECT_EQ(rova_record_open("held"), &object);
        // With a holder left, destroy does not block: it returns false and the record stays
        // usable.
        EXPECT_FALSE(rova_record_destroy("held"));
        EXPECT_TRUE(rova_record_exists("held"));
        // A second open by the same thread adds another holder, hence the two closes below.
        EXPECT_EQ(rova_record_open("held"), &object); // still published
        rova_record_close("held");
        rova_record_close("held");
        EXPECT_TRUE(rova_record_destroy("held"));
        EXPECT_FALSE(rova_record_exists("held"));
        {
            // Gone: a new open waits for a new create.
            Opener opener("Opener", "held");
            rova_delay_tick(10);
            EXPECT_EQ(opener.got, nullptr);
            // A different address from the first object, so a stale pointer kept from the old
            // record would be noticed.
            rova_record_create("held", &again);
            rova_delay_tick(1);
            EXPECT_EQ(opener.got, &again);
        }
        rova_record_close("held");
        EXPECT_TRUE(rova_record_destroy("held"));
    });
}

TEST(Record, NamesAreComparedAsTextAndCopied) {
    ktest::run([] {
        int a = 0;
        int b = 0;
        // One buffer serves for all the names. A registry that kept the pointer would see its
        // earlier records renamed by each strcpy.
        char name[8] = "alpha";
        rova_record_create(name, &a);
        strcpy(name, "beta");
        rova_record_create(name, &b);
        strcpy(name, "gamma");
        EXPECT_FALSE(rova_record_exists(name));
        // The temporary string has the same text at another address, so comparing pointers would
        // not find the record.
        EXPECT_EQ(rova_record_open(std::string("alpha").c_str()), &a);
        EXPECT_EQ(rova_record_open("beta"), &b);
        rova_record_close("alpha");
        rova_record_close("beta");
        EXPECT_TRUE(rova_record_destroy("alpha"));
        EXPECT_TRUE(rova_record_destroy("beta"));
    });
}

// Enough names to grow the table several times and shrink it back.
TEST(Record, ManyRecordsSurviveGrowingAndShrinking) {
    ktest::run([] {
        // Taken before the first create, so the final check covers the table as well as whatever
        // each record allocates.
        size_t heap_before = memmgr_get_free_heap();
        constexpr int kCount = 200;
        // Static storage keeps the 200 objects out of both the thread's stack and the heap being
        // measured.
        static int objects[kCount];
        char name[16];
        for(int i = 0; i < kCount; i++) {
            snprintf(name, sizeof(name), "rec%d", i);
            rova_record_create(name, &objects[i]);
        }
        for(int i = 0; i < kCount; i++) {
            snprintf(name, sizeof(name), "rec%d", i);
            EXPECT_EQ(rova_record_open(name), &objects[i]) << name;
            // Brings the holder count back to zero; otherwise the destroys below would return
            // false.
            rova_record_close(name);
        }
        // Removing each second record leaves gaps between the survivors, and the loop after it
        // checks that lookups still find the odd ones and none of the even ones.
        for(int i = 0; i < kCount; i += 2) {
            snprintf(name, sizeof(name), "rec%d", i);
            EXPECT_TRUE(rova_record_destroy(name));
        }
        for(int i = 0; i < kCount; i++) {
            snprintf(name, sizeof(name), "rec%d", i);
            EXPECT_EQ(rova_record_exists(name), i % 2 == 1) << name;
        }
        for(int i = 1; i < kCount; i += 2) {
            snprintf(name, sizeof(name), "rec%d", i);
            EXPECT_TRUE(rova_record_destroy(name));
        }
        // Exact equality: neither the grown table nor a single record may leave memory behind.
        EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    });
}

// Global so that the captureless lambdas in the table can use its address; its value is not read.
int g_object;

const ktest::MisuseCase kMisuse[] = {
    {"CreateTwice",
     [] {
         rova_record_create("twice", &g_object);
         rova_record_create("twice", &g_object);
     },
     "Record already exists"},
    {"CreateNullData", [] { rova_record_create("null", nullptr); }, "rova_check failed"},
    {"CreateNullName", [] { rova_record_create(nullptr, &g_object); }, "rova_check failed"},
    {"OpenNullName", [] { rova_record_open(nullptr); }, "rova_check failed"},
    {"ExistsNullName", [] { rova_record_exists(nullptr); }, "rova_check failed"},
    {"CloseUnknown", [] { rova_record_close("unknown"); }, "Record does not exist"},
    {"DestroyUnknown", [] { rova_record_destroy("unknown"); }, "Record does not exist"},
    {"CloseMoreThanOpened",
     [] {
         rova_record_create("once", &g_object);
         rova_record_open("once");
         rova_record_close("once");
         // The first close already brought the count to zero, so this one has no open to match.
         rova_record_close("once");
     },
     "Record closed more often than opened"},
    {"OpenFromAnInterrupt",
     [] {
         rova_record_create("isr", &g_object);
         // The object is available and the open would not need to wait, yet it is still refused in
         // an interrupt.
         ktest::isr_now([] { rova_record_open("isr"); });
     },
     "rova_check failed"},
};

KTEST_MISUSE_SUITE(RecordMisuse, kMisuse);

} // namespace
