// The loader service on virtual time with the real GUI and storage services
// and built-in test applications: starts by name and appid, the lock, signals,
// the events on its channel, the launch queue, the hand-over of starts from
// the GUI thread, and frames of the main menu and the loading view.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "applications/services/dialogs/dialogs.h"
#include "applications/services/gui/gui_i.h"
#include "applications/services/input/input.h"
#include "applications/services/loader/loader.h"
#include "applications/services/storage/storage.h"
#include "assets_icons.h"
#include "rova/core/kernel.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "rova/core/semaphore.h"
#include "rova/core/thread.h"
#include "rova/nimbal.h"
#include "targets/host/hal/power_host.h"
#include "tests/gui/golden_image.h"
#include "tests/support/kernel_test_util.h"
#include "tests/support/storage_start.h"

namespace {

constexpr uint32_t kFlagExit = 1U << 0;

// What the test applications did, in order, as "name(args)".
std::mutex g_journal_mutex;
// Application threads append here while the test thread reads, so access goes through the mutex.
std::vector<std::string> g_journal;
void journal(const std::string& entry) {
    std::lock_guard<std::mutex> lock(g_journal_mutex);
    g_journal.push_back(entry);
}
// Swapping under the lock reads and clears in one step, so an entry added at the same moment lands
// either in this result or in the next one.
std::vector<std::string> journal_take() {
    std::lock_guard<std::mutex> lock(g_journal_mutex);
    std::vector<std::string> out;
    out.swap(g_journal);
    return out;
}

// A null argument gets its own word, so the journal can tell "bt(null)" from an empty text, which
// would read "bt()".
std::string args_text(void* p) {
    return p ? static_cast<const char*>(p) : "null";
}

// Runs until it is sent the exit signal; answers custom signals too.
int32_t waiter_app(void* p) {
    journal("waiter(" + args_text(p) + ")");
    RovaThreadId self = rova_thread_get_current_id();
    // The thread's own id is passed as the callback context, so the exit flag reaches this waiter
    // whichever thread runs the callback. The lambda captures nothing and could not find the id
    // otherwise.
    rova_thread_set_signal_callback(
        rova_thread_get_current(),
        [](uint32_t signal, void* arg, void* context) {
            // The result tells the sender whether the signal was handled. It comes back through
            // loader_signal, which the tests check with a known and an unknown signal.
            if(signal == RovaSignalExit) {
                rova_thread_flags_set(context, kFlagExit);
                return true;
            }
            if(signal == RovaSignalCustom) {
                // The pointer argument is used as a plain number: the test sends 0xAB and the
                // journal shows custom(171).
                journal("custom(" + std::to_string(reinterpret_cast<uintptr_t>(arg)) + ")");
                return true;
            }
            return false;
        },
        self);
    rova_thread_flags_wait(kFlagExit, RovaFlagWaitAny, RovaWaitForever);
    return 5;
}

// Ignores every signal; ends when the test releases it.
RovaSemaphore* g_stubborn_release = nullptr;
// No signal callback is installed, so an exit request is reported as not handled. Each start uses
// up one release of the semaphore, and without it the loader would stay locked.
int32_t stubborn_app(void* p) {
    journal("stubborn(" + args_text(p) + ")");
    rova_semaphore_acquire(g_stubborn_release, RovaWaitForever);
    return 0;
}

int32_t quick_app(void* p) {
    journal("quick(" + args_text(p) + ")");
    return 7;
}

int32_t settings_app(void* p) {
    journal("bt(" + args_text(p) + ")");
    return 0;
}

// Order matters: the settings submenu opens with the first entry selected, and the menu test
// expects Ok to start Bluetooth. Waiter and Sleeper share their code and differ in the insomnia
// flag.
const NimbalInternalApplication kSettings[] = {
    {settings_app, "Bluetooth", "bt_settings", 2048, nullptr, NimbalInternalApplicationFlagDefault},
    {waiter_app, "Waiter", "waiter", 2048, nullptr, NimbalInternalApplicationFlagDefault},
    {stubborn_app, "Stubborn", "stubborn", 2048, nullptr, NimbalInternalApplicationFlagDefault},
    {waiter_app, "Sleeper", "sleeper", 2048, nullptr, NimbalInternalApplicationFlagInsomniaSafe},
};
const NimbalInternalApplication kSystem[] = {
    {quick_app, "Quick", "quick", 2048, nullptr, NimbalInternalApplicationFlagDefault},
};
// These entries lead to package files on the card. The tests that start GPIO wipe the card first,
// so the entry is known but its file is missing.
const NimbalExternalApplication kExternal[] = {
    {"GPIO", &A_GPIO_14, "/ext/apps/GPIO/gpio.nap"},
    {"Bad USB", &A_BadUsb_14, "/ext/apps/USB/bad_usb.nap"},
    {"U2F", &A_U2F_14, "/ext/apps/USB/u2f.nap"},
};
// Each table pointer is followed by its entry count, and an absent table is a null pointer with 0.
// Taking the counts from std::size keeps them right when entries are added above.
const NimbalApplicationTables kTables = {
    nullptr, 0, kSystem, std::size(kSystem), nullptr, 0, kSettings, std::size(kSettings),
    kExternal, std::size(kExternal), nullptr, 0, "",
};

// Events of the loader's channel, and a hook that holds the loader thread
// inside a start (at BeforeLoad) until the test lets it go.
std::mutex g_events_mutex;
std::vector<int> g_events;
// Set by a test and consumed in the event callback, which runs in another thread, hence the
// atomic.
std::atomic<bool> g_hold_before_load{false};
RovaSemaphore* g_before_load_release = nullptr;

// The event is recorded and the mutex released before any wait, so events_take() still works while
// the loader is held. The exchange clears the flag as it reads it, so one request holds exactly
// one start.
void on_loader_event(const void* message, void*) {
    const LoaderEvent* event = static_cast<const LoaderEvent*>(message);
    {
        std::lock_guard<std::mutex> lock(g_events_mutex);
        g_events.push_back(event->type);
    }
    if(event->type == LoaderEventTypeApplicationBeforeLoad && g_hold_before_load.exchange(false)) {
        rova_semaphore_acquire(g_before_load_release, RovaWaitForever);
    }
}

std::vector<int> events_take() {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    std::vector<int> out;
    out.swap(g_events);
    return out;
}

// A start that succeeds gives kBefore and later kStopped; one that fails gives kBefore alone.
// kEmpty follows once nothing runs and no launch is left in the queue.
constexpr int kBefore = LoaderEventTypeApplicationBeforeLoad;
constexpr int kStopped = LoaderEventTypeApplicationStopped;
constexpr int kEmpty = LoaderEventTypeNoMoreAppsInQueue;

// The last frame the GUI sent to the display.
std::mutex g_frame_mutex;
uint8_t g_frame[1024];
// The frame is copied because the next one may arrive at any time. The copy is cut to the size of
// the buffer.
void on_frame(uint8_t* data, size_t size, CanvasOrientation, void*) {
    std::lock_guard<std::mutex> lock(g_frame_mutex);
    memcpy(g_frame, data, size < sizeof(g_frame) ? size : sizeof(g_frame));
}
// The lock is held through the comparison, so the GUI thread cannot replace the frame halfway.
testing::AssertionResult frame_matches(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_frame_mutex);
    return golden::matches(g_frame, name, GUI_GOLDEN_DIR, GUI_ACTUAL_DIR);
}

Loader* g_loader = nullptr;
Gui* g_gui = nullptr;

// The services start once and keep running between tests, so every test has to leave the loader
// unlocked and its queue empty.
class LoaderTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ktest::boot({});
        ktest::run([] {
            g_stubborn_release = rova_semaphore_alloc(16, 0);
            g_before_load_release = rova_semaphore_alloc(1, 0);
            // The tables are installed before the loader thread is started further down, so it
            // never runs without them.
            nimbal_set_application_tables(&kTables);
            // No input service runs in this suite. The channel is created here and the tests feed
            // it through publish_key.
            rova_record_create(RECORD_INPUT_EVENTS, rova_pubsub_alloc());
            RovaThread* gui = rova_thread_alloc_service("GuiSrv", 2048, gui_srv, nullptr);
            rova_thread_set_appid(gui, "gui");
            rova_thread_start(gui);
            g_gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
            gui_add_framebuffer_callback(g_gui, on_frame, nullptr);
            storage_test_start();
            rova_thread_start(rova_thread_alloc_service("DialogsSrv", 1024, dialogs_srv, nullptr));
            RovaThread* loader = rova_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
            rova_thread_set_appid(loader, "loader");
            rova_thread_start(loader);
            g_loader = static_cast<Loader*>(rova_record_open(RECORD_LOADER));
            // Subscribed once for the whole suite, so events from one test could reach the next.
            // SetUp clears them.
            rova_pubsub_subscribe(loader_get_pubsub(g_loader), on_loader_event, nullptr);
        });
    }
    void SetUp() override {
        events_take();
        journal_take();
    }
    void TearDown() override {
        // Nothing may be left running for the next test.
        ktest::run([] { EXPECT_FALSE(loader_is_locked(g_loader)); });
    }
};

// Sends the exit signal and waits until the loader freed the application.
void close_running() {
    // An ASSERT in a helper returns from the helper only; the calling test goes on after a failure
    // here.
    ASSERT_TRUE(loader_signal(g_loader, RovaSignalExit, nullptr));
    while(loader_is_locked(g_loader)) rova_delay_ms(1);
}

// Gives a short-lived application time to end and the loader time to free it and publish its
// events. The delay passes in virtual time.
void settle() {
    rova_delay_ms(20);
}

TEST_F(LoaderTest, NameAndAppidStartTheSameEntryWithItsArguments) {
    ktest::run([] {
        RovaStringOwner text;
        // The display name is used here and the appid in the next start. Both have to reach
        // settings_app, as the two "bt" journal entries show.
        EXPECT_EQ(loader_start(g_loader, "Bluetooth", "left", text.get()), LoaderStatusOk);
        EXPECT_STREQ(text.cstr(), "App started");
        settle();
        // An empty argument text is no argument.
        EXPECT_EQ(loader_start(g_loader, "bt_settings", "", nullptr), LoaderStatusOk);
        settle();
        EXPECT_EQ(loader_start(g_loader, "quick", nullptr, nullptr), LoaderStatusOk);
        settle();
        // Names are exact.
        EXPECT_EQ(loader_start(g_loader, "bluetooth", nullptr, text.get()), LoaderStatusErrorUnknownApp);
        EXPECT_STREQ(text.cstr(), "Application \"bluetooth\" not found");
    });
    EXPECT_EQ(journal_take(), (std::vector<std::string>{"bt(left)", "bt(null)", "quick(null)"}));
    // Three starts succeed and give kBefore, kStopped, kEmpty each. The misspelt name gives
    // kBefore and kEmpty with no kStopped, since nothing ran.
    EXPECT_EQ(events_take(), (std::vector<int>{kBefore, kStopped, kEmpty, kBefore, kStopped, kEmpty, kBefore,
                                              kStopped, kEmpty, kBefore, kEmpty}));
}

TEST_F(LoaderTest, UnknownNamesAndMissingPackagesAreUnknownApps) {
    // Without this a package left on the card by another test could make one of the starts
    // succeed.
    storage_test::wipe_card();
    struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"Nope", "Application \"Nope\" not found"},
        {"GPIO", "Application \"/ext/apps/GPIO/gpio.nap\" not found"},
        {"/ext/apps/Tools/none.nap", "Application \"/ext/apps/Tools/none.nap\" not found"},
    };
    ktest::run([&] {
        for(const auto& c : cases) {
            // A fresh string for each case, so a text left from the case before cannot satisfy the
            // check.
            RovaStringOwner text;
            EXPECT_EQ(loader_start(g_loader, c.name, nullptr, text.get()), LoaderStatusErrorUnknownApp) << c.name;
            EXPECT_STREQ(text.cstr(), c.text);
        }
    });
    // Each of the three failures announces itself and then finds the queue empty: kBefore, kEmpty.
    EXPECT_EQ(events_take(), (std::vector<int>{kBefore, kEmpty, kBefore, kEmpty, kBefore, kEmpty}));
}

TEST_F(LoaderTest, ARunningApplicationRefusesStartsAndLockAndTakesSignals) {
    ktest::run([] {
        ASSERT_EQ(loader_start(g_loader, "waiter", "x", nullptr), LoaderStatusOk);
        RovaStringOwner text;
        EXPECT_EQ(loader_start(g_loader, "Quick", nullptr, text.get()), LoaderStatusErrorAppStarted);
        // The message names the application by its display name, although it was started by its
        // appid.
        EXPECT_STREQ(text.cstr(), "Loader is locked, please close the \"Waiter\" first");
        EXPECT_FALSE(loader_lock(g_loader));
        EXPECT_TRUE(loader_is_locked(g_loader));

        RovaStringOwner name, path;
        EXPECT_TRUE(loader_get_application_name(g_loader, name.get()));
        EXPECT_STREQ(name.cstr(), "Waiter");
        EXPECT_TRUE(loader_get_application_launch_path(g_loader, path.get()));
        // The launch path is the text given to loader_start, here the appid, while the name above
        // comes from the table entry.
        EXPECT_STREQ(path.cstr(), "waiter");

        EXPECT_TRUE(loader_signal(g_loader, RovaSignalCustom, reinterpret_cast<void*>(uintptr_t{0xAB})));
        // The signal does reach the waiter, but its callback knows only Exit and Custom and
        // returns false for this one.
        EXPECT_FALSE(loader_signal(g_loader, RovaSignalCustom + 1, nullptr));
        close_running();
        EXPECT_FALSE(loader_get_application_name(g_loader, name.get()));
        EXPECT_FALSE(loader_signal(g_loader, RovaSignalExit, nullptr));
    });
    EXPECT_EQ(journal_take(), (std::vector<std::string>{"waiter(x)", "custom(171)"}));
    // The first kBefore is the waiter's and the second belongs to the refused Quick. That refusal
    // gives no kEmpty of its own because the waiter is still running.
    EXPECT_EQ(events_take(), (std::vector<int>{kBefore, kBefore, kStopped, kEmpty}));
}

TEST_F(LoaderTest, AnApplicationThatIgnoresExitKeepsRunning) {
    ktest::run([] {
        ASSERT_EQ(loader_start(g_loader, "Stubborn", nullptr, nullptr), LoaderStatusOk);
        // False means that nobody handled the request; the loader does not end the application by
        // force.
        EXPECT_FALSE(loader_signal(g_loader, RovaSignalExit, nullptr));
        settle();
        EXPECT_TRUE(loader_is_locked(g_loader));
        // Supplies the one release that stubborn_app waits for. Without it the loader would stay
        // locked and the loop below would never end.
        rova_semaphore_release(g_stubborn_release);
        while(loader_is_locked(g_loader)) rova_delay_ms(1);
    });
}

TEST_F(LoaderTest, TheLockRefusesStartsAndSignalsUntilUnlocked) {
    ktest::run([] {
        ASSERT_TRUE(loader_lock(g_loader));
        // The lock does not nest, not even for the caller that already holds it.
        EXPECT_FALSE(loader_lock(g_loader));
        EXPECT_TRUE(loader_is_locked(g_loader));
        RovaStringOwner text;
        EXPECT_EQ(loader_start(g_loader, "Quick", nullptr, text.get()), LoaderStatusErrorAppStarted);
        // No application holds the loader here, so the text has no name to give, unlike the
        // refusal while Waiter runs.
        EXPECT_STREQ(text.cstr(), "Loader is locked");
        EXPECT_FALSE(loader_signal(g_loader, RovaSignalExit, nullptr));
        EXPECT_FALSE(loader_get_application_name(g_loader, text.get()));
        loader_unlock(g_loader);
        EXPECT_FALSE(loader_is_locked(g_loader));
        EXPECT_EQ(loader_start(g_loader, "Quick", nullptr, nullptr), LoaderStatusOk);
        settle();
    });
    // A refused start still ends in the queue-empty event, but only once nothing runs.
    EXPECT_EQ(events_take(), (std::vector<int>{kBefore, kBefore, kStopped, kEmpty}));
}

TEST_F(LoaderTest, UnlockingALoaderThatIsNotLockedIsAFailedCheck) {
    // The statement runs in a child process, so the failed check ends that child and the suite's
    // services here carry on.
    EXPECT_DEATH(ktest::run([] { loader_unlock(g_loader); }), "");
}

TEST_F(LoaderTest, QueuedLaunchesStartInOrderAsEachApplicationEnds) {
    ktest::run([] {
        ASSERT_EQ(loader_start(g_loader, "Waiter", nullptr, nullptr), LoaderStatusOk);
        // An unknown name is accepted into the queue and fails only when its turn comes. It stands
        // first to show that a failure does not stop the records behind it.
        loader_enqueue_launch(g_loader, "Nope", nullptr, LoaderDeferredLaunchFlagNone);
        loader_enqueue_launch(g_loader, "Quick", "1", LoaderDeferredLaunchFlagNone);
        loader_enqueue_launch(g_loader, "Bluetooth", "2", LoaderDeferredLaunchFlagGui);
        close_running();
        settle();
        EXPECT_FALSE(loader_is_locked(g_loader));
    });
    // A failed record is skipped; the queue-empty event follows the last.
    EXPECT_EQ(journal_take(), (std::vector<std::string>{"waiter(null)", "quick(1)", "bt(2)"}));
    // In order: Waiter starts and stops, Nope fails with a lone kBefore, Quick and Bluetooth each
    // start and stop, and a single kEmpty closes the run. Nope gives no kEmpty because launches
    // were still waiting.
    EXPECT_EQ(events_take(),
              (std::vector<int>{kBefore, kStopped, kBefore, kBefore, kStopped, kBefore, kStopped, kEmpty}));
}

TEST_F(LoaderTest, AFullLaunchQueueDropsTheNewestAndClearingEmptiesIt) {
    ktest::run([] {
        ASSERT_EQ(loader_start(g_loader, "Waiter", nullptr, nullptr), LoaderStatusOk);
        // The running waiter keeps these launches in the queue, so clearing it can be seen to drop
        // them.
        for(int i = 0; i < 5; i++) loader_enqueue_launch(g_loader, "Quick", std::to_string(i).c_str(), LoaderDeferredLaunchFlagNone);
        loader_clear_launch_queue(g_loader);
        // Queued after clearing, to show that the queue takes new launches again.
        loader_enqueue_launch(g_loader, "Quick", "a", LoaderDeferredLaunchFlagNone);
        close_running();
        settle();
        // Four fit; the fifth is dropped.
        ASSERT_EQ(loader_start(g_loader, "Waiter", nullptr, nullptr), LoaderStatusOk);
        for(int i = 0; i < 5; i++) loader_enqueue_launch(g_loader, "Quick", std::to_string(i).c_str(), LoaderDeferredLaunchFlagNone);
        close_running();
        while(loader_is_locked(g_loader)) rova_delay_ms(1);
        settle();
    });
    // None of the first five launches appears, only quick(a) queued after them. From the second
    // batch of 0 to 4, the launches 0 to 3 run and 4 is missing.
    EXPECT_EQ(journal_take(), (std::vector<std::string>{"waiter(null)", "quick(a)", "waiter(null)", "quick(0)",
                                                        "quick(1)", "quick(2)", "quick(3)"}));
}

TEST_F(LoaderTest, InsomniaIsHeldWhileAnApplicationThatNeedsItRuns) {
    ktest::run([] {
        // The level is compared with its value at the start, since other parts of the system may
        // hold insomnia too.
        const uint32_t idle = host_power_insomnia_level();
        ASSERT_EQ(loader_start(g_loader, "Waiter", nullptr, nullptr), LoaderStatusOk);
        EXPECT_EQ(host_power_insomnia_level(), idle + 1);
        close_running();
        // Read straight after close_running, so the loader must have dropped its hold by the time
        // it reports itself unlocked.
        EXPECT_EQ(host_power_insomnia_level(), idle);
        // Sleeper runs the same code but carries the InsomniaSafe flag, so the level must not
        // rise.
        ASSERT_EQ(loader_start(g_loader, "Sleeper", nullptr, nullptr), LoaderStatusOk);
        EXPECT_EQ(host_power_insomnia_level(), idle);
        close_running();
    });
}

// A view port whose input callback, in the GUI thread with the GUI's lock
// held, starts an application synchronously, while the loader itself needs
// the GUI (its loading view) for a queued launch.
struct GuiStarter {
    // Both fields are written in the GUI thread and polled by the test thread. The status starts
    // at -1 to mark that no start has returned yet.
    std::atomic<bool> returned{false};
    std::atomic<int> status{-1};
};

void gui_starter_input(InputEvent* event, void* context) {
    GuiStarter* starter = static_cast<GuiStarter*>(context);
    // publish_key sends three events for one key. Acting on Short alone runs the sequence below
    // once.
    if(event->type != InputTypeShort) return;
    // The running application ends now and the loader goes on to the queued
    // launch, whose loading view waits for the GUI lock this thread holds.
    loader_signal(g_loader, RovaSignalExit, nullptr);
    // Gives the loader time to finish the waiter and get stuck on the queued launch. Without the
    // delay the calls below might meet a loader that is not waiting for the GUI yet.
    rova_delay_ms(50);
    // A second message would wait for room in the loader's one-message queue.
    loader_show_menu(g_loader);
    loader_show_menu(g_loader);
    starter->status = loader_start(g_loader, "Bluetooth", "gui", nullptr);
    // Set last, so the status is final once the test sees this flag.
    starter->returned = true;
}

// Plays one short press as the input service would report it: Press, Short and Release with the
// same counter. Callers pass a new counter for every press, so the events of two presses cannot be
// mixed up.
void publish_key(RovaPubSub* input, InputKey key, uint32_t counter) {
    for(InputType type : {InputTypePress, InputTypeShort, InputTypeRelease}) {
        InputEvent event = {};
        event.sequence_source = INPUT_SEQUENCE_SOURCE_HARDWARE;
        event.sequence_counter = counter;
        event.key = key;
        event.type = type;
        rova_pubsub_publish(input, &event);
    }
}

TEST_F(LoaderTest, AStartFromTheGuiThreadIsHandedOverInsteadOfDeadlocking) {
    // Static, so the lambda below can use it without a capture.
    static GuiStarter starter;
    ktest::run([] {
        ViewPort* view_port = view_port_alloc();
        view_port_input_callback_set(view_port, gui_starter_input, &starter);
        gui_add_view_port(g_gui, view_port, GuiLayerFullscreen);
        ASSERT_EQ(loader_start(g_loader, "Waiter", nullptr, nullptr), LoaderStatusOk);
        // Must be queued while Waiter still runs: it is the launch whose loading view needs the
        // GUI lock when the key callback ends Waiter.
        loader_enqueue_launch(g_loader, "Quick", "queued", LoaderDeferredLaunchFlagNone);

        RovaPubSub* input = static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS));
        publish_key(input, InputKeyOk, 1);
        rova_record_close(RECORD_INPUT_EVENTS);
        // The wait is limited to 500 ms, so a deadlock shows up as a failed check below and not as
        // a loop without end.
        for(int i = 0; i < 500 && !starter.returned; i++) rova_delay_ms(1);
        settle();
        EXPECT_TRUE(starter.returned);
        EXPECT_EQ(starter.status, LoaderStatusOk);
        // Removed before it is freed, so the GUI keeps no pointer to it. This also leaves the menu
        // as the one view port counted further down.
        gui_remove_view_port(g_gui, view_port);
        view_port_free(view_port);
        while(loader_is_locked(g_loader)) rova_delay_ms(1);
        // The menu asked for from the GUI thread opened once; Back closes it.
        rova_delay_ms(100);
        EXPECT_EQ(gui_active_view_port_count(g_gui, GuiLayerFullscreen), 1U);
        input = static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS));
        publish_key(input, InputKeyBack, 2);
        rova_record_close(RECORD_INPUT_EVENTS);
        rova_delay_ms(100);
        EXPECT_EQ(gui_active_view_port_count(g_gui, GuiLayerFullscreen), 0U);
    });
    // The handed-over start runs after the queued launch it met.
    EXPECT_EQ(journal_take(), (std::vector<std::string>{"waiter(null)", "quick(queued)", "bt(gui)"}));
}

TEST_F(LoaderTest, TheMainMenuListsPackagesSettingsAndApps) {
    ktest::run([] {
        RovaPubSub* input = static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS));
        loader_show_menu(g_loader);
        // Asking again while the menu is opening must not open a second one; the final count of 0
        // would not hold if it did.
        loader_show_menu(g_loader);
        rova_delay_ms(200);
        EXPECT_TRUE(frame_matches("loader_main_menu"));
        // Up wraps to "Apps"; once more lands on "Settings", whose submenu lists the settings.
        publish_key(input, InputKeyUp, 10);
        publish_key(input, InputKeyUp, 11);
        publish_key(input, InputKeyOk, 12);
        rova_delay_ms(200);
        EXPECT_TRUE(frame_matches("loader_settings_menu"));
        // Ok starts the selected entry; Back twice closes the menu.
        publish_key(input, InputKeyOk, 13);
        // Bluetooth ends at once, and the menu has to be back before the Back keys are sent.
        rova_delay_ms(50);
        // One Back leaves the settings submenu and the other leaves the main menu.
        publish_key(input, InputKeyBack, 14);
        publish_key(input, InputKeyBack, 15);
        rova_delay_ms(200);
        EXPECT_EQ(gui_active_view_port_count(g_gui, GuiLayerFullscreen), 0U);
        rova_record_close(RECORD_INPUT_EVENTS);
    });
    // A start from the menu passes no argument text.
    EXPECT_EQ(journal_take(), (std::vector<std::string>{"bt(null)"}));
}

TEST_F(LoaderTest, TheLoadingViewCoversTheScreenWhileAQueuedLaunchStarts) {
    ktest::run([] {
        ASSERT_EQ(loader_start(g_loader, "Waiter", nullptr, nullptr), LoaderStatusOk);
        loader_enqueue_launch(g_loader, "Quick", nullptr, LoaderDeferredLaunchFlagNone);
        // Set after Waiter's own start has returned, so the next kBefore, the one of Quick, is the
        // one that gets held.
        g_hold_before_load = true;
        // Only the signal is sent, without close_running, because the test has to go on and look
        // at the screen while the loader is held.
        ASSERT_TRUE(loader_signal(g_loader, RovaSignalExit, nullptr));
        rova_delay_ms(300);
        EXPECT_TRUE(frame_matches("loader_loading"));
        rova_semaphore_release(g_before_load_release);
        while(loader_is_locked(g_loader)) rova_delay_ms(1);
        rova_delay_ms(100);
        // The loading view must be gone again after the launch, so no fullscreen view port may
        // remain.
        EXPECT_EQ(gui_active_view_port_count(g_gui, GuiLayerFullscreen), 0U);
    });
}

// A start with the GUI error shown from a helper thread; the frame is taken
// while the dialog waits, then Back dismisses it.
TEST_F(LoaderTest, FailedStartsShowTheirErrorDialog) {
    storage_test::wipe_card();
    // The literal is split after \x7f because a hex escape takes in as many hex digits as follow,
    // and the E of ELF is one.
    storage_test::write_host(storage_test::card_dir() / "apps" / "Tools" / "broken.nap", "\x7f" "ELF not a package");
    // A plug-in is no application: its error has no table row, the text itself is shown.
    storage_test::write_host(storage_test::card_dir() / "apps" / "Tools" / "hello.nap",
                             storage_test::read_host(HELLO_PLUGIN));
    // Nope and GPIO fail with the same status but show different dialogs: a missing package of a
    // built-in entry asks for an update. The two Internal rows differ in their screen as well.
    struct {
        const char* name;
        LoaderStatus status;
        const char* golden;
    } cases[] = {
        {"Nope", LoaderStatusErrorUnknownApp, "loader_error_not_found"},
        {"GPIO", LoaderStatusErrorUnknownApp, "loader_error_update_needed"},
        {"/ext/apps/Tools/broken.nap", LoaderStatusErrorInternal, "loader_error_invalid_file"},
        {"/ext/apps/Tools/hello.nap", LoaderStatusErrorInternal, "loader_error_text"},
    };
    ktest::run([&] {
        RovaPubSub* input = static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS));
        uint32_t counter = 100;
        for(const auto& c : cases) {
            // Declared before the helper thread, which writes to it by reference, so it is
            // destroyed after the helper.
            std::atomic<int> status{-1};
            // The call returns only after the dialog is dismissed, so it runs in a helper while
            // this thread checks the frame and sends Back.
            ktest::Helper starter("Starter", RovaThreadPriorityNormal, [&] {
                status = loader_start_with_gui_error(g_loader, c.name, nullptr);
                return 0;
            });
            rova_delay_ms(200);
            EXPECT_EQ(status.load(), -1) << c.name << ": the dialog waits for an answer";
            EXPECT_TRUE(frame_matches(c.golden)) << c.name;
            publish_key(input, InputKeyBack, counter++);
            // Limited like the other waits, so a dialog that does not close leaves -1 and fails
            // the next check.
            for(int i = 0; i < 500 && status == -1; i++) rova_delay_ms(1);
            EXPECT_EQ(status.load(), c.status) << c.name;
        }
        rova_record_close(RECORD_INPUT_EVENTS);
    });
    // Removes the two bad packages so that later tests do not find them on the card.
    storage_test::wipe_card();
}

} // namespace
