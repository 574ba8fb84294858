/*
 * Checks the log by registering handlers that record what they receive: line format, level filter,
 * handler order, logging from several threads, from a handler and from an interrupt. The LogTest
 * fixture boots the kernel and keeps one Capture registered during each test; log calls run inside
 * kernel_test_run or kernel_test_isr, and the records are compared once those have returned. A
 * handler is known by its callback and context address, so the extra ones a test adds must be
 * removed before their objects go out of scope. The log level is global state, so it is saved and
 * put back. The LogLevels tests use no fixture.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rova/core/log.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Empty text does not count as a number, so a line without its tick fails the check too.
bool is_decimal(const std::string& text) {
    if(text.empty()) return false;
    for(char c : text) {
        if(c < '0' || c > '9') return false;
    }
    return true;
}

/* Collects every handler call separately, so tests see how output is split. */
struct Capture {
    std::mutex lock;
    std::vector<std::string> calls;

    // The log takes a plain function with a context pointer, so the object comes back through
    // `context`. The text is copied by its size and needs no terminator.
    static void callback(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<Capture*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->calls.emplace_back(reinterpret_cast<const char*>(data), size);
    }

    // Gives an equal pair on every call, which is why TearDown can remove the handler that SetUp
    // added without keeping it.
    RovaLogHandler handler() {
        return {callback, this};
    }

    // The borders between calls are lost here; tests that care how output is split look at `calls`
    // or count().
    std::string joined() {
        std::lock_guard<std::mutex> guard(lock);
        std::string all;
        for(const std::string& call : calls) all += call;
        return all;
    }

    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return calls.size();
    }
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        /* Nothing here depends on time: real time, no virtual-clock watchdog. */
        kernel_test_boot({.virtual_time = false});
        saved_level_ = rova_log_get_level();
        // The result is carried out of the lambda because a failing ASSERT inside it would leave
        // only the lambda and not SetUp.
        bool added = false;
        /* Kernel calls (the log mutex) only from firmware threads. */
        kernel_test_run([&] { added = rova_log_add_handler(capture_.handler()); });
        ASSERT_TRUE(added);
    }

    void TearDown() override {
        // Must happen before the fixture is destroyed, as the log still holds the address of
        // capture_.
        kernel_test_run([&] { rova_log_remove_handler(capture_.handler()); });
        rova_log_set_level(saved_level_);
    }

    Capture capture_;
    RovaLogLevel saved_level_ = RovaLogLevelInfo;
};

TEST_F(LogTest, LineFormatPerLevel) {
    struct Case {
        RovaLogLevel level;
        const char* color;
        const char* letter;
    };
    const Case cases[] = {
        {RovaLogLevelError, "\033[0;31m", "E"},
        {RovaLogLevelWarn, "\033[0;33m", "W"},
        {RovaLogLevelInfo, "\033[0;32m", "I"},
        {RovaLogLevelDebug, "\033[0;34m", "D"},
        {RovaLogLevelTrace, "\033[0;35m", "T"},
        {RovaLogLevelNone, "\033[0m", " "},
        {RovaLogLevelDefault, "\033[0m", " "},
    };
    kernel_test_run([&] {
        // The most verbose level, so none of the cases is filtered out.
        rova_log_set_level(RovaLogLevelTrace);
        for(const Case& c : cases) {
            rova_log_print_format(c.level, "Nimbal", "value %d of %s", 42, "x");
        }
    });
    // One handler call per line, which also makes the indexing below valid.
    ASSERT_EQ(capture_.count(), ROVA_COUNT_OF(cases));
    for(size_t i = 0; i < ROVA_COUNT_OF(cases); i++) {
        SCOPED_TRACE(cases[i].letter);
        const std::string& line = capture_.calls[i];
        /* Tick, space, colour, [letter][tag], space, reset, message, CR LF: one handler call. */
        std::string tail = std::string(" ") + cases[i].color + "[" + cases[i].letter + "][Nimbal] \033[0mvalue 42 of x\r\n";
        // Strictly longer, as at least one digit of the tick must come before the tail.
        ASSERT_GT(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        // Cutting off the known tail leaves the tick: a line that starts with "12 " and the colour
        // gives "12".
        std::string tick = line.substr(0, line.size() - tail.size());
        EXPECT_TRUE(is_decimal(tick)) << tick;
    }
}

TEST_F(LogTest, LevelFilter) {
    kernel_test_run([] {
        // At this level error and info pass while debug and trace are dropped, for raw output as
        // well. Under None, further down, even an error is dropped.
        rova_log_set_level(RovaLogLevelInfo);
        ROVA_LOG_D("Nimbal", "hidden debug");
        ROVA_LOG_T("Nimbal", "hidden trace");
        ROVA_LOG_RAW_D("hidden raw");
        ROVA_LOG_E("Nimbal", "shown error");
        ROVA_LOG_RAW_I("raw %d", 7);

        rova_log_set_level(RovaLogLevelNone);
        ROVA_LOG_E("Nimbal", "hidden error");
    });
    std::string all = capture_.joined();
    EXPECT_EQ(all.find("hidden"), std::string::npos) << all;
    EXPECT_NE(all.find("\033[0;31m[E][Nimbal] \033[0mshown error\r\n"), std::string::npos) << all;
    /* Raw text carries neither prefix nor line end. */
    ASSERT_GE(capture_.calls.size(), 2U);
    // The last call is the raw text because the error logged after it was filtered out.
    EXPECT_EQ(capture_.calls.back(), "raw 7");
}

TEST_F(LogTest, LongLineIsNotTruncated) {
    // The end mark makes a cut visible: all 1003 characters must arrive, and in a single handler
    // call.
    std::string message(1000, 'z');
    message += "END";
    kernel_test_run([&] { ROVA_LOG_I("Long", "%s", message.c_str()); });
    ASSERT_EQ(capture_.count(), 1U);
    const std::string& line = capture_.calls[0];
    EXPECT_NE(line.find(message + "\r\n"), std::string::npos);
}

TEST_F(LogTest, HandlerList) {
    Capture other;
    kernel_test_run([&] {
        /* Same callback and context: the same handler. */
        EXPECT_FALSE(rova_log_add_handler(capture_.handler()));
        /* Same callback, other context: a different handler, called before the older one. */
        EXPECT_TRUE(rova_log_add_handler(other.handler()));
        // Reaches both handlers; the later texts reach only capture_, as the other handler is
        // removed in between.
        rova_log_puts("one");
        EXPECT_TRUE(rova_log_remove_handler(other.handler()));
        // Removing a handler that is no longer registered reports false.
        EXPECT_FALSE(rova_log_remove_handler(other.handler()));
        rova_log_puts("two");
        // Only five of the six characters are passed, so the X must not appear in the output.
        rova_log_tx(reinterpret_cast<const uint8_t*>("threeX"), 5);
    });
    EXPECT_EQ(capture_.joined(), "onetwothree");
    EXPECT_EQ(other.joined(), "one");
}

struct OrderRecorder {
    // All recorders append to the same string, so it spells out the order in which they were
    // called.
    std::string* log;
    const char* name;

    static void callback(const uint8_t*, size_t, void* context) {
        auto* self = static_cast<OrderRecorder*>(context);
        *self->log += self->name;
    }
};

TEST_F(LogTest, NewestHandlerFirst) {
    std::string order;
    OrderRecorder first{&order, "1"}, second{&order, "2"}, third{&order, "3"};
    kernel_test_run([&] {
        rova_log_add_handler({OrderRecorder::callback, &first});
        rova_log_add_handler({OrderRecorder::callback, &second});
        rova_log_add_handler({OrderRecorder::callback, &third});
        rova_log_puts("x");
        // Takes out the middle of the three, so the handlers on both sides of it must stay linked.
        rova_log_remove_handler({OrderRecorder::callback, &second});
        rova_log_puts("y");
        rova_log_remove_handler({OrderRecorder::callback, &first});
        rova_log_remove_handler({OrderRecorder::callback, &third});
    });
    // The first text calls 3, 2 and 1. With the second one gone, the next text calls 3 and 1,
    // which gives 32131.
    EXPECT_EQ(order, "32131");
}

/* The log mutex is recursive: a handler may log itself. */
struct ReentrantHandler {
    // Stops the handler from answering its own line with yet another one, which would never end.
    bool inside = false;
    int calls = 0;

    static void callback(const uint8_t*, size_t, void* context) {
        auto* self = static_cast<ReentrantHandler*>(context);
        // Counted before the check, so the nested call counts too: one for the outer line and one
        // for the line from inside make 2.
        self->calls++;
        if(self->inside) return;
        self->inside = true;
        ROVA_LOG_I("Handler", "from inside");
        self->inside = false;
    }
};

TEST_F(LogTest, HandlerMayLog) {
    ReentrantHandler reentrant;
    kernel_test_run([&] {
        rova_log_add_handler({ReentrantHandler::callback, &reentrant});
        ROVA_LOG_I("Outer", "line");
        rova_log_remove_handler({ReentrantHandler::callback, &reentrant});
    });
    EXPECT_EQ(reentrant.calls, 2);
    std::string all = capture_.joined();
    EXPECT_NE(all.find("[I][Handler] \033[0mfrom inside\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find("[I][Outer] \033[0mline\r\n"), std::string::npos) << all;
}

/* Lines from threads never interleave: each arrives whole. */
TEST_F(LogTest, ThreadsDoNotInterleave) {
    kernel_test_run([] {
        RovaThread* threads[3];
        for(RovaThread*& thread : threads) {
            thread = rova_thread_alloc_ex("Writer", 2048, [](void*) -> int32_t {
                for(int i = 0; i < 20; i++) {
                    ROVA_LOG_I("Writer", "line %d with a %s", i, "payload");
                    // Gives the CPU away after every line, so the three writers take turns and
                    // their lines mix as much as possible.
                    rova_thread_yield();
                }
                return 0;
            }, nullptr);
            rova_thread_start(thread);
        }
        // Joined only after all three have been started, so they run side by side.
        for(RovaThread* thread : threads) {
            rova_thread_join(thread);
            rova_thread_free(thread);
        }
    });
    const std::string middle = " \033[0;32m[I][Writer] \033[0mline ";
    const std::string end = " with a payload\r\n";
    size_t writer_lines = 0;
    for(const std::string& call : capture_.calls) {
        // Skips output that is not from the writers.
        if(call.find("Writer") == std::string::npos) continue;
        writer_lines++;
        /* tick, prefix, line number, rest: exactly one line per handler call */
        size_t at = call.find(middle);
        ASSERT_NE(at, std::string::npos) << call;
        EXPECT_TRUE(is_decimal(call.substr(0, at))) << call;
        // Makes sure that tick, prefix and ending do not overlap; otherwise the length of the
        // number worked out below would wrap around.
        ASSERT_GE(call.size(), at + middle.size() + end.size()) << call;
        EXPECT_EQ(call.substr(call.size() - end.size()), end) << call;
        EXPECT_TRUE(is_decimal(call.substr(at + middle.size(), call.size() - end.size() - at - middle.size()))) << call;
    }
    // Three writers with 20 lines each: no line was lost or joined to another.
    EXPECT_EQ(writer_lines, 60U);
}

/* Interrupts never wait: bytes go out when the log is free, and are dropped
 * while a thread is in the middle of its output. */
struct BlockingHandler {
    std::promise<void> entered;
    std::shared_future<void> release;
    // Only the first call blocks. A promise can be set just once, so a second pass would throw.
    bool armed = true;

    static void callback(const uint8_t*, size_t, void* context) {
        auto* self = static_cast<BlockingHandler*>(context);
        if(!self->armed) return;
        self->armed = false;
        self->entered.set_value();
        self->release.wait();
    }
};

// First the log is free and the interrupt's text goes out. Then a handler holds up a thread in the
// middle of its output, and an interrupt that comes at that moment must return at once with its
// text dropped.
TEST_F(LogTest, InterruptOutput) {
    kernel_test_isr([] { rova_log_puts("isr-free"); });
    EXPECT_EQ(capture_.joined(), "isr-free");

    BlockingHandler blocking;
    std::promise<void> release;
    blocking.release = release.get_future().share();
    std::future<void> entered = blocking.entered.get_future();

    // Waits until the handler is inside the log, raises the interrupt and only then lets the
    // handler go. If the interrupt waited for the log, the release would never come and the test
    // would hang.
    std::thread interrupt([&] {
        entered.wait();
        kernel_test_isr([] { rova_log_puts("isr-dropped"); });
        release.set_value();
    });
    kernel_test_run([&] {
        rova_log_add_handler({BlockingHandler::callback, &blocking});
        rova_log_puts("thread");
        rova_log_remove_handler({BlockingHandler::callback, &blocking});
    });
    interrupt.join();

    std::string all = capture_.joined();
    EXPECT_EQ(all.find("isr-dropped"), std::string::npos) << all;
    // The thread's own text still reaches capture_ once the blocking handler has let go.
    EXPECT_NE(all.find("thread"), std::string::npos) << all;
}

TEST(LogLevels, SetLevel) {
    RovaLogLevel saved = rova_log_get_level();
    rova_log_set_level(RovaLogLevelDefault);
    // Default is not stored as such: setting it reads back as Info.
    EXPECT_EQ(rova_log_get_level(), RovaLogLevelInfo);
    rova_log_set_level(RovaLogLevelTrace);
    EXPECT_EQ(rova_log_get_level(), RovaLogLevelTrace);
    rova_log_set_level(RovaLogLevelNone);
    EXPECT_EQ(rova_log_get_level(), RovaLogLevelNone);
    rova_log_set_level(saved);
}

TEST(LogLevels, StringTable) {
    const struct {
        const char* text;
        RovaLogLevel level;
    } table[] = {
        {"default", RovaLogLevelDefault},
        {"none", RovaLogLevelNone},
        {"error", RovaLogLevelError},
        {"warn", RovaLogLevelWarn},
        {"info", RovaLogLevelInfo},
        {"debug", RovaLogLevelDebug},
        {"trace", RovaLogLevelTrace},
    };
    // Both tables are read with the same index, so this one has to list the levels in the same
    // order as ROVA_LOG_LEVEL_DESCRIPTIONS.
    for(size_t i = 0; i < ROVA_COUNT_OF(table); i++) {
        SCOPED_TRACE(table[i].text);
        EXPECT_STREQ(ROVA_LOG_LEVEL_DESCRIPTIONS[i].str, table[i].text);
        EXPECT_EQ(ROVA_LOG_LEVEL_DESCRIPTIONS[i].level, table[i].level);

        RovaLogLevel level = RovaLogLevelNone;
        EXPECT_TRUE(rova_log_level_from_string(table[i].text, &level));
        EXPECT_EQ(level, table[i].level);

        const char* text = nullptr;
        EXPECT_TRUE(rova_log_level_to_string(table[i].level, &text));
        EXPECT_STREQ(text, table[i].text);
    }

    RovaLogLevel level = RovaLogLevelTrace;
    // Names must match exactly: other case, a trailing space or extra letters are refused.
    for(const char* rejected : {"WARN", "Warn", "warn ", "", "warning"}) {
        SCOPED_TRACE(rejected);
        EXPECT_FALSE(rova_log_level_from_string(rejected, &level));
    }
    // A refused name leaves the caller's level as it was.
    EXPECT_EQ(level, RovaLogLevelTrace);

    const char* text = "unchanged";
    // A level without a name gives false and leaves the caller's pointer alone.
    EXPECT_FALSE(rova_log_level_to_string(static_cast<RovaLogLevel>(7), &text));
    EXPECT_STREQ(text, "unchanged");
}

} // namespace
