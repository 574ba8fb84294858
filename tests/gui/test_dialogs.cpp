// Dialogs service with the real GUI, input and storage services: requests
// from several threads, answers given as key events on the input channel,
// the file picker on the test card.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "applications/services/dialogs/dialogs.h"
#include "applications/services/gui/gui.h"
#include "applications/services/input/input.h"
#include "rova/core/kernel.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"
#include "tests/gui/golden_image.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/storage_start.h"

namespace {

// The last frame the GUI committed, copied in the GUI thread.
struct FrameTap {
    // Guards frame, which on_frame replaces in the GUI thread while frame_matches reads it from
    // the thread that runs the test.
    std::mutex lock;
    std::vector<uint8_t> frame;
};

void on_frame(uint8_t* data, size_t size, CanvasOrientation orientation, void* context) {
    (void)orientation;
    FrameTap* tap = static_cast<FrameTap*>(context);
    std::lock_guard<std::mutex> guard(tap->lock);
    // The bytes are copied rather than the pointer kept, because frame_matches looks at them
    // later, after this callback has returned.
    tap->frame.assign(data, data + size);
}

class DialogsTest : public testing::Test {
protected:
    // Runs once for the whole suite, so the tests share the same running services. A test that
    // left a dialog open would hand it on to the next one, which is why each test answers its
    // requests and joins its threads.
    static void SetUpTestSuite() {
        kernel_test_boot({});
        kernel_test_run([] {
            rova_thread_start(rova_thread_alloc_service("InputSrv", 1024, input_srv, nullptr));
            rova_thread_start(rova_thread_alloc_service("GuiSrv", 2048, gui_srv, nullptr));
            rova_thread_start(rova_thread_alloc_service("DialogsSrv", 1024, dialogs_srv, nullptr));
            Gui* gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
            gui_add_framebuffer_callback(gui, on_frame, &frame_tap());
            rova_record_close(RECORD_GUI);
        });
        storage_test::start();
    }
    // The function-local static lives until the program ends, so the address registered with the
    // GUI stays valid after each fixture object is destroyed.
    static FrameTap& frame_tap() {
        static FrameTap tap;
        return tap;
    }
    static DialogsApp* dialogs() {
        return static_cast<DialogsApp*>(rova_record_open(RECORD_DIALOGS));
    }
    // Publishes one event as the input service would, and lets the GUI handle it.
    static void send(InputKey key, InputType type) {
        // Press, Short and Release of one tap carry the same number, and the Release moves the
        // counter on. The first tap sends 1, 1, 1 and the next 2, 2, 2. The value carries over
        // from test to test.
        static uint32_t counter = 1;
        InputEvent event{};
        event.sequence_source = INPUT_SEQUENCE_SOURCE_SOFTWARE;
        event.sequence_counter = counter;
        event.key = key;
        event.type = type;
        if(type == InputTypeRelease) counter++;
        rova_pubsub_publish(static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS)), &event);
        rova_record_close(RECORD_INPUT_EVENTS);
        rova_delay_ms(5);
    }
    static void tap(InputKey key) {
        send(key, InputTypePress);
        send(key, InputTypeShort);
        send(key, InputTypeRelease);
    }
    static testing::AssertionResult frame_matches(const std::string& name) {
        std::vector<uint8_t> frame;
        {
            // Held just for the copy, so that the image comparison does not keep the GUI thread
            // waiting in on_frame.
            std::lock_guard<std::mutex> guard(frame_tap().lock);
            frame = frame_tap().frame;
        }
        // The vector is empty until a first frame arrives. Checking the size gives a readable
        // failure instead of passing a short buffer to the comparison.
        if(frame.size() != 1024) return testing::AssertionFailure() << "no frame";
        return golden::matches(frame.data(), name, GUI_GOLDEN_DIR, GUI_ACTUAL_DIR);
    }
};

// What one asking thread shares with the test. An answer of -1 means dialog_message_show has not
// returned yet, and an order of 0 means the thread has not been ranked. Both are atomic because
// the test reads answer while the threads are still running.
struct Asker {
    const char* header;
    std::atomic<int> answer{-1};
    std::atomic<uint32_t> order{0};
};

std::atomic<uint32_t> g_answers{0};

// Thread body that asks one question. dialog_message_show blocks until the user has answered, so
// the message must stay allocated until it returns and is freed afterwards.
int32_t ask(void* context) {
    Asker* asker = static_cast<Asker*>(context);
    DialogMessage* message = dialog_message_alloc();
    dialog_message_set_header(message, asker->header, 64, 4, AlignCenter, AlignTop);
    dialog_message_set_text(message, "Which way?", 64, 32, AlignCenter, AlignCenter);
    dialog_message_set_buttons(message, "Left", nullptr, "Right");
    DialogsApp* app = static_cast<DialogsApp*>(rova_record_open(RECORD_DIALOGS));
    asker->answer = dialog_message_show(app, message);
    // The atomic increment gives each asker its own rank: the first to return gets 1, the next 2.
    asker->order = ++g_answers;
    rova_record_close(RECORD_DIALOGS);
    dialog_message_free(message);
    return 0;
}

TEST_F(DialogsTest, TwoThreadsAskAtOnceAndAreAnsweredInOrder) {
    Asker first{"First"};
    Asker second{"Second"};
    kernel_test_run([&] {
        // The counter is global and other tests use it too, so it must start from zero for the
        // ranks 1 and 2 to hold.
        g_answers = 0;
        RovaThread* a = rova_thread_alloc_ex("AskFirst", 1024, ask, &first);
        RovaThread* b = rova_thread_alloc_ex("AskSecond", 1024, ask, &second);
        rova_thread_start(a);
        rova_thread_start(b);
        // Gives both threads time to place their requests and the GUI time to draw the first
        // message before the frame is compared.
        rova_delay_ms(20);
        EXPECT_TRUE(frame_matches("dialogs_first_message"));
        tap(InputKeyRight);
        rova_delay_ms(20);
        EXPECT_EQ(first.answer.load(), DialogMessageButtonRight);
        EXPECT_EQ(second.answer.load(), -1) << "the second waits until the first is answered";
        EXPECT_TRUE(frame_matches("dialogs_second_message"));
        tap(InputKeyLeft);
        // Both threads write to first and second, which live on this test's stack, so they must
        // have ended before the test returns.
        rova_thread_join(a);
        rova_thread_join(b);
        rova_thread_free(a);
        rova_thread_free(b);
    });
    EXPECT_EQ(second.answer.load(), DialogMessageButtonLeft);
    EXPECT_EQ(first.order.load(), 1u);
    EXPECT_EQ(second.order.load(), 2u);
}

TEST_F(DialogsTest, MessageWithoutButtonsIsLeftOnlyWithBack) {
    std::atomic<int> answer{-1};
    kernel_test_run([&] {
        // The lambda captures nothing, so it can be passed as a plain thread function; the atomic
        // reaches it through the context pointer.
        RovaThread* t = rova_thread_alloc_ex(
            "Ask", 1024,
            [](void* context) -> int32_t {
                DialogMessage* message = dialog_message_alloc();
                dialog_message_set_text(message, "Just so you know", 64, 32, AlignCenter, AlignCenter);
                DialogsApp* app = static_cast<DialogsApp*>(rova_record_open(RECORD_DIALOGS));
                static_cast<std::atomic<int>*>(context)->store(dialog_message_show(app, message));
                rova_record_close(RECORD_DIALOGS);
                dialog_message_free(message);
                return 0;
            },
            &answer);
        rova_thread_start(t);
        rova_delay_ms(20);
        for(InputKey k : {InputKeyLeft, InputKeyOk, InputKeyRight, InputKeyUp}) tap(k);
        rova_delay_ms(20);
        // Still -1 after four taps, so none of these keys made dialog_message_show return.
        EXPECT_EQ(answer.load(), -1);
        tap(InputKeyBack);
        rova_thread_join(t);
        rova_thread_free(t);
    });
    EXPECT_EQ(answer.load(), DialogMessageButtonBack);
}

TEST_F(DialogsTest, StorageErrorShowsItsTextWithABackButton) {
    // The call's outcome is not captured here, so this flag records that it returned.
    std::atomic<bool> done{false};
    kernel_test_run([&] {
        RovaThread* t = rova_thread_alloc_ex(
            "Ask", 1024,
            [](void* context) -> int32_t {
                DialogsApp* app = static_cast<DialogsApp*>(rova_record_open(RECORD_DIALOGS));
                dialog_message_show_storage_error(app, "Card not\nfound");
                rova_record_close(RECORD_DIALOGS);
                static_cast<std::atomic<bool>*>(context)->store(true);
                return 0;
            },
            &done);
        rova_thread_start(t);
        rova_delay_ms(20);
        EXPECT_TRUE(frame_matches("dialogs_storage_error"));
        // Left closes the message here. If it did not, the join below would never return.
        tap(InputKeyLeft);
        rova_thread_join(t);
        rova_thread_free(t);
    });
    EXPECT_TRUE(done.load());
}

// A software Ok press without its Release: the answer still reaches the
// caller once the bounded wait for the release is over, and the service
// serves the next request.
TEST_F(DialogsTest, AnOkThatIsNeverReleasedDoesNotHoldTheServiceForEver) {
    Asker first{"Held"};
    Asker second{"Next"};
    uint32_t answered_after = 0;
    kernel_test_run([&] {
        g_answers = 0;
        first.answer = -1;
        RovaThread* a = rova_thread_alloc_ex("AskFirst", 1024, ask, &first);
        rova_thread_start(a);
        rova_delay_ms(20);
        // Taken before the press, so the measured time covers both sends as well as the wait for
        // the missing release.
        const uint32_t start = rova_get_tick();
        send(InputKeyRight, InputTypePress);
        send(InputKeyRight, InputTypeShort);
        rova_thread_join(a);
        answered_after = rova_get_tick() - start;
        rova_thread_free(a);
        // This also moves the sequence counter on, so the tap that answers the second question
        // gets a new number.
        send(InputKeyRight, InputTypeRelease); // late: dropped
        RovaThread* b = rova_thread_alloc_ex("AskSecond", 1024, ask, &second);
        rova_thread_start(b);
        rova_delay_ms(20);
        tap(InputKeyLeft);
        rova_thread_join(b);
        rova_thread_free(b);
    });
    EXPECT_EQ(first.answer.load(), DialogMessageButtonRight);
    // This is just a lower bound: an answer that came straight after the Short event would fail
    // here. A service that waited for ever would show up as a join that never returns.
    EXPECT_GE(answered_after, 1000u);
    EXPECT_EQ(second.answer.load(), DialogMessageButtonLeft);
}

// Input and outcome of one file picker call. chosen is -1 until the call has returned, then 1 or
// 0. result is a plain string, so the test reads it after joining the thread.
struct Picker {
    const char* start;
    const DialogsFileBrowserOptions* options;
    std::string result;
    std::atomic<int> chosen{-1};
};

int32_t pick_file(void* context) {
    Picker* picker = static_cast<Picker*>(context);
    RovaString* result = rova_string_alloc();
    RovaString* path = rova_string_alloc_set_str(picker->start);
    DialogsApp* app = static_cast<DialogsApp*>(rova_record_open(RECORD_DIALOGS));
    const bool chosen = dialog_file_browser_show(app, result, path, picker->options);
    rova_record_close(RECORD_DIALOGS);
    // Copied out before the RovaString is freed below, since the C string belongs to it.
    picker->result = rova_string_get_cstr(result);
    picker->chosen = chosen ? 1 : 0;
    rova_string_free(path);
    rova_string_free(result);
    return 0;
}

TEST_F(DialogsTest, FilePickerReturnsTheChosenPathAndFalseOnBack) {
    // Starts from an empty card, so the list and its golden frame depend on just the two files
    // written here. The .txt file is there to be filtered out by the .nap extension.
    storage_test::wipe_card();
    storage_test::write_host(storage_test::card_dir() / "apps/only.nap", "x");
    storage_test::write_host(storage_test::card_dir() / "apps/skip.txt", "x");
    DialogsFileBrowserOptions options;
    dialog_file_browser_set_basic_options(&options, ".nap", nullptr);
    options.base_path = "/ext/apps";
    Picker chosen{"/ext/apps", &options, {}};
    // The second call gets its own Picker, so the cancelled run cannot overwrite the outcome of
    // the first, which is checked at the end.
    Picker refused{"/ext/apps", &options, {}};
    kernel_test_run([&] {
        RovaThread* t = rova_thread_alloc_ex("Pick", 2048, pick_file, &chosen);
        rova_thread_start(t);
        rova_delay_ms(30);
        EXPECT_TRUE(frame_matches("dialogs_file_picker"));
        tap(InputKeyDown);
        tap(InputKeyOk);
        rova_thread_join(t);
        rova_thread_free(t);

        t = rova_thread_alloc_ex("Pick", 2048, pick_file, &refused);
        rova_thread_start(t);
        rova_delay_ms(30);
        tap(InputKeyBack);
        rova_thread_join(t);
        rova_thread_free(t);
    });
    EXPECT_EQ(chosen.chosen.load(), 1);
    EXPECT_EQ(chosen.result, "/ext/apps/only.nap");
    EXPECT_EQ(refused.chosen.load(), 0);
}

} // namespace
