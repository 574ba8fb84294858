// Views, view dispatcher, scene manager, view stack and view holder: stack
// edge cases as a table, the dispatcher run on its event loop with keys fed
// through the GUI from another thread.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "applications/services/gui/scene_manager.h"
#include "applications/services/gui/view_dispatcher.h"
#include "applications/services/gui/view_holder.h"
#include "applications/services/gui/view_i.h"
#include "applications/services/gui/view_stack.h"
#include "rova/core/kernel.h"
#include "rova/core/thread.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/kernel_test_util.h"

namespace {

using gui_test::event;

// ---- scene manager ---------------------------------------------------------------------------------

enum Scene : uint32_t { A, B, C, D, SceneCount };
// Indexed by scene id. The letter is the last character of the enter and exit lines, which the
// table test relies on when it reads the stack back.
const char kSceneNames[] = "ABCD";

// The managers are allocated with a null context, so the handlers reach the journal through this
// global. It must point to a live vector whenever a handler can run.
std::vector<std::string>* g_scene_journal = nullptr;
// Scenes that consume a Back event.
uint32_t g_back_consumers = 0;

// One instance per scene: the callback gets no scene id, so the template argument supplies it.
template <uint32_t S>
void on_enter(void*) {
    g_scene_journal->push_back(std::string("enter ") + kSceneNames[S]);
}
template <uint32_t S>
void on_exit(void*) {
    g_scene_journal->push_back(std::string("exit ") + kSceneNames[S]);
}
// Logs the scene, the event type and the event number, then answers. Back is answered from bit S
// of g_back_consumers; other types are consumed only when the number is 42. With the mask 1 << C,
// scene C consumes Back and the others let it through.
template <uint32_t S>
bool on_event(void*, SceneManagerEvent e) {
    // Indexed by e.type, so the order must follow the values of the scene manager's event types.
    static const char* const kTypes[] = {"custom", "back", "tick"};
    g_scene_journal->push_back(std::string("event ") + kSceneNames[S] + " " + kTypes[e.type] + " " +
                               std::to_string(e.event));
    return e.type == SceneManagerEventTypeBack ? (g_back_consumers >> S) & 1 : e.event == 42;
}

// The three tables are indexed by scene id, so their entries must stay in the order of the Scene
// enum.
const AppSceneOnEnterCallback kEnter[] = {on_enter<A>, on_enter<B>, on_enter<C>, on_enter<D>};
const AppSceneOnEventCallback kEvent[] = {on_event<A>, on_event<B>, on_event<C>, on_event<D>};
const AppSceneOnExitCallback kExit[] = {on_exit<A>, on_exit<B>, on_exit<C>, on_exit<D>};
// SceneCount is 4, the length of the three tables. Ids 0 to 3 are valid, and passing SceneCount
// itself as an id is one of the misuse cases below.
const SceneManagerHandlers kHandlers = {kEnter, kEvent, kExit, SceneCount};

// One row of the navigation table: the stack to build, the call to make, and what must be seen
// afterwards.
struct SceneCase {
    const char* name;
    std::vector<Scene> start; // pushed before the journal starts
    // Makes the call under test. Where the manager's function returns nothing, the lambda returns
    // true itself, so the answer column then carries no information.
    std::function<bool(SceneManager*)> act;
    bool answer;
    // Lines logged by act alone, in order; those from building the stack and from reading it back
    // are left out.
    std::vector<std::string> journal;
    // The stack afterwards, read back with get_current and previous_scene.
    std::string stack;
};

const SceneCase kSceneCases[] = {
    {"another_scene_keeps_only_the_bottom", {A, B, C},
     [](SceneManager* m) { return scene_manager_search_and_switch_to_another_scene(m, D); }, true,
     {"exit C", "enter D"}, "AD"},
    {"another_scene_on_an_empty_stack", {}, [](SceneManager* m) { return scene_manager_search_and_switch_to_another_scene(m, D); },
     false, {}, ""},
    {"previous_on_one_scene_leaves", {A}, [](SceneManager* m) { return scene_manager_previous_scene(m); }, false,
     {"exit A"}, ""},
    {"previous_enters_the_one_below", {A, B}, [](SceneManager* m) { return scene_manager_previous_scene(m); }, true,
     {"exit B", "enter A"}, "A"},
    {"previous_on_an_empty_stack", {}, [](SceneManager* m) { return scene_manager_previous_scene(m); }, false, {}, ""},
    {"search_for_the_current_scene_alone", {A, B},
     [](SceneManager* m) { return scene_manager_search_and_switch_to_previous_scene(m, B); }, false, {}, "AB"},
    {"search_cuts_without_exiting_the_middle", {A, B, C},
     [](SceneManager* m) { return scene_manager_search_and_switch_to_previous_scene(m, A); }, true,
     {"exit C", "enter A"}, "A"},
    {"search_finds_the_topmost_copy", {A, B, A, C},
     [](SceneManager* m) { return scene_manager_search_and_switch_to_previous_scene(m, A); }, true,
     {"exit C", "enter A"}, "ABA"},
    {"search_one_of_takes_the_first_present", {A, B, C},
     [](SceneManager* m) {
         // D is not on the stack, so B is taken although A is there too: the order of the ids
         // decides, not the depth in the stack.
         const uint32_t ids[] = {D, B, A};
         return scene_manager_search_and_switch_to_previous_scene_one_of(m, ids, 3);
     },
     true, {"exit C", "enter B"}, "AB"},
    {"search_one_of_none_present", {A, B},
     [](SceneManager* m) {
         // C and D are absent and B is the current scene, which the search does not count, so
         // nothing moves and nothing is logged.
         const uint32_t ids[] = {C, D, B};
         return scene_manager_search_and_switch_to_previous_scene_one_of(m, ids, 3);
     },
     false, {}, "AB"},
    {"has_previous_ignores_the_current_scene", {A, B},
     [](SceneManager* m) { return scene_manager_has_previous_scene(m, B) || !scene_manager_has_previous_scene(m, A); },
     false, {}, "AB"},
    {"next_scene_may_repeat", {A}, [](SceneManager* m) {
         scene_manager_next_scene(m, A);
         return true;
     },
     true, {"exit A", "enter A"}, "AA"},
    {"back_consumed_by_the_scene", {A, C}, [](SceneManager* m) { return scene_manager_handle_back_event(m); }, true,
     {"event C back 0"}, "AC"},
    {"back_not_consumed_goes_back", {A, B}, [](SceneManager* m) { return scene_manager_handle_back_event(m); }, true,
     {"event B back 0", "exit B", "enter A"}, "A"},
    {"back_from_the_last_scene_leaves", {B}, [](SceneManager* m) { return scene_manager_handle_back_event(m); }, false,
     {"event B back 0", "exit B"}, ""},
    {"custom_event_answer", {A, B}, [](SceneManager* m) { return scene_manager_handle_custom_event(m, 42); }, true,
     {"event B custom 42"}, "AB"},
    {"custom_event_on_an_empty_stack", {}, [](SceneManager* m) { return scene_manager_handle_custom_event(m, 42); },
     false, {}, ""},
    {"tick_reaches_the_current_scene", {A, B}, [](SceneManager* m) {
         // A tick has no number of its own; the handler sees 0, hence the expected "event B tick
         // 0".
         scene_manager_handle_tick_event(m);
         return true;
     },
     true, {"event B tick 0"}, "AB"},
    {"stop_exits_and_keeps_the_stack", {A, B}, [](SceneManager* m) {
         // Stopping exits B without popping it. The read-back can therefore still pop both scenes
         // and finds "AB".
         scene_manager_stop(m);
         return true;
     },
     true, {"exit B"}, "AB"},
};

class SceneManagerTable : public testing::TestWithParam<SceneCase> {};

// Builds the stack, runs the call, saves what it logged, then empties the stack to learn its
// content. The results are copied to locals outside the kernel run and compared once it has ended.
TEST_P(SceneManagerTable, Navigates) {
    const SceneCase& c = GetParam();
    std::vector<std::string> journal;
    std::string stack;
    bool answer = false;
    kernel_test_run([&] {
        g_scene_journal = &journal;
        // Scene C alone consumes Back, which separates back_consumed_by_the_scene from the cases
        // where Back leaves the scene.
        g_back_consumers = 1U << C;
        SceneManager* m = scene_manager_alloc(&kHandlers, nullptr);
        for(Scene s : c.start) scene_manager_next_scene(m, s);
        // Drops the enter and exit lines caused by pushing the start scenes.
        journal.clear();
        answer = c.act(m);
        // Kept aside because the read-back below clears and refills the same journal.
        std::vector<std::string> seen = journal;
        // Read the stack back by popping it: each pop first exits the top scene.
        std::string reversed;
        // For the stack "AB" the first pop logs "exit B" and "enter A" and returns true; the
        // second logs "exit A" and returns false, which ends the loop. That collects "BA",
        // reversed below to "AB".
        for(bool more = true; more;) {
            journal.clear();
            more = scene_manager_previous_scene(m);
            // A pop that logs nothing means the stack was already empty; without this check
            // journal[0] would be read from an empty vector.
            if(journal.empty()) break;
            // The first line is the exit of the popped scene, and its last character is the
            // scene's letter.
            reversed += journal[0].back();
        }
        stack.assign(reversed.rbegin(), reversed.rend());
        journal = seen;
        scene_manager_free(m);
        g_scene_journal = nullptr;
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(journal, c.journal);
    EXPECT_EQ(stack, c.stack);
}

INSTANTIATE_TEST_SUITE_P(Stack, SceneManagerTable, testing::ValuesIn(kSceneCases),
                         [](const testing::TestParamInfo<SceneCase>& case_info) { return std::string(case_info.param.name); });

// No scene is entered here: state belongs to the scene id and can be read and set without the
// scene being on the stack.
TEST(SceneManager, StatesStartAtZeroAndStayPerScene) {
    kernel_test_run([] {
        SceneManager* m = scene_manager_alloc(&kHandlers, nullptr);
        // D is the highest valid id, so this also covers the end of the state storage.
        EXPECT_EQ(scene_manager_get_scene_state(m, D), 0U);
        scene_manager_set_scene_state(m, B, 7);
        scene_manager_set_scene_state(m, D, 9);
        EXPECT_EQ(scene_manager_get_scene_state(m, B), 7U);
        // A was never set and must still be 0 after its neighbour B was written.
        EXPECT_EQ(scene_manager_get_scene_state(m, A), 0U);
        EXPECT_EQ(scene_manager_get_scene_state(m, D), 9U);
        scene_manager_free(m);
    });
}

// ---- view dispatcher -------------------------------------------------------------------------------

// Runs `body` in a thread of its own; join with finish().
class Helper {
public:
    // The thread starts inside the constructor, so whatever the body captures must already exist.
    // The thread holds a pointer to this object, which must therefore stay in place until finish()
    // returns.
    explicit Helper(std::function<void()> body) : body_(std::move(body)) {
        thread_ = rova_thread_alloc_ex("Helper", 4096, entry, this);
        rova_thread_start(thread_);
    }
    // Waits for the body to return, then frees the thread. There is no destructor doing this, so a
    // test calls it once per helper, before the captured locals go out of scope.
    void finish() {
        rova_thread_join(thread_);
        rova_thread_free(thread_);
    }

private:
    // The thread API takes a plain function and a pointer, so this static function turns the
    // pointer back into the object and calls the stored body.
    static int32_t entry(void* context) {
        static_cast<Helper*>(context)->body_();
        return 0;
    }
    // Initialised before the constructor body runs, so it is complete when the thread starts and
    // reads it.
    std::function<void()> body_;
    RovaThread* thread_;
};

enum ViewId : uint32_t { ViewMain = 1, ViewOther = 2 };
// The custom event on which the Rig's callback stops the run. It differs from the other event
// numbers the tests send: 1 to 3, 5 and 100 to 139.
constexpr uint32_t kStop = 99;

// A dispatcher with two views, on a GUI without a service thread: a helper
// thread feeds keys through the GUI's routing as the GUI thread would.
struct Rig {
    Gui* gui;
    ViewDispatcher* dispatcher;
    View* views[2];
    std::vector<std::string> journal; // application thread only
    uint32_t previous = ViewIdIgnore; // the main view's previous answer
    bool with_navigation = false;
    bool navigation_answer = true;
    // Optional hook, run after the event is logged and after a kStop has asked the dispatcher to
    // stop.
    std::function<void(Rig&, uint32_t)> on_custom;
    // Optional hook for the input of both views, run after the event is logged and before the view
    // answers it.
    std::function<void(Rig&, InputEvent*)> on_input;

    // Leaves the rig attached and showing the main view, but not running: the test calls
    // view_dispatcher_run itself. The callbacks get the address of this object, so a Rig must not
    // be copied or moved.
    Rig() {
        gui = gui_alloc();
        dispatcher = view_dispatcher_alloc();
        for(int i = 0; i < 2; i++) {
            views[i] = view_alloc();
            view_set_context(views[i], this);
            view_set_input_callback(views[i], i == 0 ? input_main : input_other);
            // Both views consume custom event 2 and pass on the rest, so "custom 2" never appears
            // in a journal.
            view_set_custom_callback(views[i], [](uint32_t e, void*) { return e == 2; });
            view_set_enter_callback(views[i], i == 0 ? enter_main : enter_other);
        }
        // Set on the main view only; the other view has no previous callback, and one test depends
        // on that.
        view_set_previous_callback(views[0], [](void* c) { return static_cast<Rig*>(c)->previous; });
        // One context serves the custom and navigation callbacks, and the tick callback where a
        // test sets one. Replacing it changes what all of them receive.
        view_dispatcher_set_event_callback_context(dispatcher, this);
        view_dispatcher_set_custom_event_callback(dispatcher, [](void* c, uint32_t e) {
            Rig* rig = static_cast<Rig*>(c);
            rig->journal.push_back("custom " + std::to_string(e));
            // Called from inside the callback, on the thread that runs the dispatcher.
            if(e == kStop) view_dispatcher_stop(rig->dispatcher);
            if(rig->on_custom) rig->on_custom(*rig, e);
            return true;
        });
        view_dispatcher_add_view(dispatcher, ViewMain, views[0]);
        view_dispatcher_add_view(dispatcher, ViewOther, views[1]);
        view_dispatcher_attach_to_gui(dispatcher, gui, ViewDispatcherTypeWindow);
        // Switching calls enter_main at once, which is why the expected journals begin with "enter
        // main" even before the run starts.
        view_dispatcher_switch_to_view(dispatcher, ViewMain);
    }
    // Takes things down in order of use: views leave the dispatcher, then the dispatcher, the
    // views and the GUI are freed. Freeing a dispatcher that still has views is a failed check.
    ~Rig() {
        for(uint32_t id : {ViewMain, ViewOther}) {
            // check_id answers true when an id is free. A test may already have removed a view,
            // and removing an unknown id would fail a check.
            if(!view_dispatcher_check_id(dispatcher, id)) view_dispatcher_remove_view(dispatcher, id);
        }
        view_dispatcher_free(dispatcher);
        for(View* view : views) view_free(view);
        gui_free(gui);
    }
    // Installs a navigation callback that logs and gives the chosen answer; false ends the run.
    // Rigs that do not call this have no navigation callback at all.
    void navigation(bool answer) {
        navigation_answer = answer;
        view_dispatcher_set_navigation_event_callback(dispatcher, [](void* c) {
            Rig* rig = static_cast<Rig*>(c);
            rig->journal.push_back("navigation");
            return rig->navigation_answer;
        });
    }
    // Helper thread: events through the GUI's routing.
    void key(InputKey key, InputType type) {
        InputEvent e = event(key, type);
        gui_input(gui, &e);
    }
    // Sends a complete gesture: Press, then Short or Long, then Release. The parameter hides the
    // method of the same name, hence this->key.
    void gesture(InputKey key, InputType middle) {
        this->key(key, InputTypePress);
        this->key(key, middle);
        this->key(key, InputTypeRelease);
    }
    // The dispatcher's view port is the only one ever added to this GUI, so the count is 1 while
    // it is shown and 0 once it is hidden.
    bool visible() {
        return gui_active_view_port_count(gui, GuiLayerWindow) == 1;
    }

    // The views share one context, so separate functions are needed to tell input() which view
    // received the event.
    static bool input_main(InputEvent* e, void* c) {
        return static_cast<Rig*>(c)->input("main", e);
    }
    static bool input_other(InputEvent* e, void* c) {
        return static_cast<Rig*>(c)->input("other", e);
    }
    // Consumes everything but Back.
    bool input(const char* view, InputEvent* e) {
        journal.push_back(std::string(view) + " " + input_get_key_name(e->key) + " " + input_get_type_name(e->type));
        // Runs while the event is still being handled, so a test can switch views or stop the
        // dispatcher in the middle of a gesture.
        if(on_input) on_input(*this, e);
        return e->key != InputKeyBack;
    }
    static void enter_main(void* c) {
        static_cast<Rig*>(c)->journal.push_back("enter main");
    }
    static void enter_other(void* c) {
        static_cast<Rig*>(c)->journal.push_back("enter other");
    }
};

using Journal = std::vector<std::string>;

// Input and custom events travel in two queues, served in no fixed order
// between them: the stop comes once the application has taken the keys (on
// virtual time the helper's sleep ends only when every other thread waits).
void settle_then_stop(Rig& rig) {
    rova_delay_ms(50);
    view_dispatcher_send_custom_event(rig.dispatcher, kStop);
}

TEST(ViewDispatcher, BackToViewIdNoneHidesTheViewPortAndEndsTheRun) {
    kernel_test_run([] {
        Rig rig;
        rig.previous = ViewIdNone;
        // The helper starts before the run does; its keys wait in the dispatcher's queue until the
        // run takes them.
        Helper feeder([&] { rig.gesture(InputKeyBack, InputTypeShort); });
        view_dispatcher_run(rig.dispatcher);
        feeder.finish();
        // The run ends on the Short without any kStop, so the Release that follows never reaches
        // the view.
        EXPECT_EQ(rig.journal, (Journal{"enter main", "main Back Press", "main Back Short"}));
        EXPECT_FALSE(rig.visible());
    });
}

TEST(ViewDispatcher, UnconsumedBackWithoutPreviousOrNavigationDoesNothing) {
    kernel_test_run([] {
        Rig rig;
        // Neither a Short nor a Long Back has anywhere to go, so the run would not end by itself
        // and needs the explicit stop.
        Helper feeder([&] {
            rig.gesture(InputKeyBack, InputTypeShort);
            rig.gesture(InputKeyBack, InputTypeLong);
            settle_then_stop(rig);
        });
        view_dispatcher_run(rig.dispatcher);
        feeder.finish();
        EXPECT_EQ(rig.journal, (Journal{"enter main", "main Back Press", "main Back Short", "main Back Release",
                                        "main Back Press", "main Back Long", "main Back Release", "custom 99"}));
        // In contrast to going back to ViewIdNone, a plain stop leaves the view port shown.
        EXPECT_TRUE(rig.visible());
    });
}

TEST(ViewDispatcher, PreviousCallbackSwitchesAndNavigationFalseStops) {
    kernel_test_run([] {
        Rig rig;
        rig.navigation(false);
        rig.previous = ViewOther;
        // The Long Back makes the main view's previous callback answer ViewOther, which switches
        // views. The expected journal needs all three of these keys to come before those of the
        // second helper.
        Helper feeder([&] { rig.gesture(InputKeyBack, InputTypeLong); });
        // The other view has no previous callback: its Back goes to navigation.
        Helper second([&] { rig.gesture(InputKeyBack, InputTypeShort); });
        view_dispatcher_run(rig.dispatcher);
        feeder.finish();
        second.finish();
        // The Short on the other view reaches navigation, whose false ends the run, so the last
        // Release is not logged.
        EXPECT_EQ(rig.journal, (Journal{"enter main", "main Back Press", "main Back Long", "enter other",
                                        // The release of the switching gesture still reaches the view it began on.
                                        "main Back Release", "other Back Press", "other Back Short", "navigation"}));
    });
}

TEST(ViewDispatcher, TickEventsComeAtTheirPeriod) {
    kernel_test_run([] {
        Rig rig;
        std::vector<uint32_t> at;
        // The tick callback receives a single pointer but needs both the rig and the vector of
        // times.
        struct Context {
            Rig* rig;
            std::vector<uint32_t>* at;
        } context = {&rig, &at};
        // Replaces the Rig pointer as context, so the Rig's own custom and navigation callbacks
        // must not run in this test. It sends no keys and no custom events.
        view_dispatcher_set_event_callback_context(rig.dispatcher, &context);
        view_dispatcher_set_tick_event_callback(
            rig.dispatcher,
            [](void* c) {
                Context* ctx = static_cast<Context*>(c);
                ctx->at->push_back(rova_get_tick());
                // Stopping inside the third tick keeps a fourth from being recorded.
                if(ctx->at->size() == 3) view_dispatcher_stop(ctx->rig->dispatcher);
            },
            25);
        const uint32_t start = rova_get_tick();
        view_dispatcher_run(rig.dispatcher);
        // ASSERT rather than EXPECT: with fewer entries the reads below would go past the end. It
        // leaves only this lambda.
        ASSERT_EQ(at.size(), 3U);
        // Exact times can be expected because the kernel runs on virtual time: with a period of 25
        // the ticks fall at 25, 50 and 75.
        EXPECT_EQ(at[0] - start, 25U);
        EXPECT_EQ(at[1] - start, 50U);
        EXPECT_EQ(at[2] - start, 75U);
    });
}

TEST(ViewDispatcher, CustomEventsFromAnotherThreadGoToTheViewFirst) {
    kernel_test_run([] {
        Rig rig;
        Helper sender([&] {
            for(uint32_t e : {1U, 2U, 3U}) view_dispatcher_send_custom_event(rig.dispatcher, e);
            // More than the queue holds: the sender waits, nothing is lost.
            for(uint32_t e = 100; e < 140; e++) view_dispatcher_send_custom_event(rig.dispatcher, e);
            // Sent last on the same queue, so the 43 events before it are served first and the run
            // cannot end early.
            view_dispatcher_send_custom_event(rig.dispatcher, kStop);
        });
        view_dispatcher_run(rig.dispatcher);
        sender.finish();
        // Event 2 is absent because the current view's custom callback consumes it; 1 and 3 are
        // passed on to the dispatcher's callback.
        Journal expected = {"enter main", "custom 1", "custom 3"};
        for(uint32_t e = 100; e < 140; e++) expected.push_back("custom " + std::to_string(e));
        expected.push_back("custom 99");
        EXPECT_EQ(rig.journal, expected);
    });
}

TEST(ViewDispatcher, RemovingTheCurrentViewStopsTheRun) {
    kernel_test_run([] {
        Rig rig;
        rig.on_custom = [](Rig& r, uint32_t e) {
            // Removes the view being shown from within the dispatcher's own callback. That alone
            // must end the run, as no kStop is sent.
            if(e == 5) view_dispatcher_remove_view(r.dispatcher, ViewMain);
        };
        Helper sender([&] { view_dispatcher_send_custom_event(rig.dispatcher, 5); });
        view_dispatcher_run(rig.dispatcher);
        sender.finish();
        EXPECT_FALSE(rig.visible());
        // True means the id is free again. The Rig destructor makes the same check and skips this
        // view.
        EXPECT_TRUE(view_dispatcher_check_id(rig.dispatcher, ViewMain));
    });
}

TEST(ViewDispatcher, RunReturnsOnlyOnceEveryKeyPressedInsideIsReleased) {
    kernel_test_run([] {
        Rig rig;
        bool released = false;
        rig.on_input = [](Rig& r, InputEvent* e) {
            // Asks for the stop while OK is still held, so the run has to wait for the key's
            // release.
            if(e->type == InputTypeLong) view_dispatcher_stop(r.dispatcher);
        };
        Helper feeder([&] {
            rig.key(InputKeyOk, InputTypePress);
            rig.key(InputKeyOk, InputTypeLong);
            // Leaves a long gap with the key down; a run that returned at the stop request would
            // get back to the test before released is set.
            rova_delay_ms(200);
            rig.key(InputKeyOk, InputTypeRepeat);
            // Set before the Release is sent, because the run may return as soon as that event
            // arrives.
            released = true;
            rig.key(InputKeyOk, InputTypeRelease);
        });
        view_dispatcher_run(rig.dispatcher);
        // Must come before finish(): after the join the flag would be true whatever the run had
        // done.
        EXPECT_TRUE(released);
        feeder.finish();
        // After the stop request the Repeat and the Release still count for the wait, but the view
        // no longer sees them.
        EXPECT_EQ(rig.journal, (Journal{"enter main", "main OK Press", "main OK Long"}));
    });
}

TEST(ViewDispatcher, OrientationChangeForgetsHeldKeys) {
    kernel_test_run([] {
        Rig rig;
        gui_test::LogCapture log;
        rova_log_add_handler(log.handler());
        rova_log_set_level(RovaLogLevelDebug);
        // Only the other view is vertical, so switching to it from the main view changes the
        // orientation.
        view_set_orientation(rig.views[1], ViewOrientationVertical);
        rig.on_input = [](Rig& r, InputEvent* e) {
            // Switches on the Press, while OK is still down and its Short and Release are yet to
            // come.
            if(e->type == InputTypePress && e->key == InputKeyOk) view_dispatcher_switch_to_view(r.dispatcher, ViewOther);
        };
        Helper feeder([&] {
            rig.key(InputKeyOk, InputTypePress);
            rig.key(InputKeyOk, InputTypeShort);
            rig.key(InputKeyOk, InputTypeRelease);
            settle_then_stop(rig);
        });
        view_dispatcher_run(rig.dispatcher);
        feeder.finish();
        rova_log_remove_handler(log.handler());
        // The Short of a key no longer counted as held is not complementary;
        // the release still goes back to the view the gesture began on.
        EXPECT_EQ(rig.journal, (Journal{"enter main", "main OK Press", "enter other", "main OK Release", "custom 99"}));
        EXPECT_NE(log.text().find("[ViewDispatcher] \033[0mnon-complementary input, discarding key: OK, type: Short"),
                  std::string::npos);
        EXPECT_NE(log.text().find("Sending key: OK, type: Release, sequence: 0x4 to previous view"), std::string::npos);
    });
}

TEST(ViewDispatcher, OnlyTheCurrentViewRequestsRedraws) {
    kernel_test_run([] {
        Rig rig;
        view_allocate_model(rig.views[0], ViewModelTypeLocking, 4);
        view_allocate_model(rig.views[1], ViewModelTypeLockFree, 4);
        // Setting up the rig may already have asked for redraws, so the test compares with this
        // count and not with zero.
        const uint32_t before = rig.gui->update_requests.load();
        // Committed without a view_get_model first, and again after one below. Neither may reach
        // the GUI, as this view is not the current one.
        view_commit_model(rig.views[1], true);
        view_get_model(rig.views[1]);
        view_commit_model(rig.views[1], true);
        EXPECT_EQ(rig.gui->update_requests.load(), before);
        view_get_model(rig.views[0]);
        view_commit_model(rig.views[0], true);
        // One commit on the shown view gives exactly one request, so fetching the model does not
        // count as one.
        EXPECT_EQ(rig.gui->update_requests.load(), before + 1);
    });
}

// ---- views, view stack, view holder ------------------------------------------------------------------

TEST(View, LockingModelKeepsTheDrawingAndTheOwnerApart) {
    kernel_test_run([] {
        View* view = view_alloc();
        view_allocate_model(view, ViewModelTypeLocking, sizeof(uint32_t));
        // Static so that the draw callback, a lambda without captures, can use it. It outlives the
        // test body, hence the clear below.
        static std::vector<uint32_t> drawn;
        drawn.clear();
        view_set_draw_callback(view, [](Canvas*, void* model) { drawn.push_back(*static_cast<uint32_t*>(model)); });
        // Takes the model's lock, which stays held until view_commit_model. Both writes to the
        // model happen under it.
        uint32_t* model = static_cast<uint32_t*>(view_get_model(view));
        *model = 1;
        // The drawing waits for the owner's commit and then sees the whole change.
        Helper drawer([&] { view_draw(view, nullptr); });
        // Lets the helper run up to the lock; the empty vector then shows that the drawing is
        // waiting.
        rova_delay_ms(10);
        EXPECT_TRUE(drawn.empty());
        *model = 2;
        // The commit releases the lock; false means that no redraw is requested, so the one
        // drawing seen is the helper's.
        view_commit_model(view, false);
        drawer.finish();
        // A single 2: the intermediate value 1 was never visible to the drawing.
        EXPECT_EQ(drawn, (std::vector<uint32_t>{2}));
        view_free(view);
    });
}

// Context of one test view. The journal is borrowed and shared between members, so its lines show
// the order of calls across views.
struct StackMember {
    const char* name;
    // Read at each input, so a test can change the answer while the view is already in a stack.
    bool consumes;
    std::vector<std::string>* journal;
};

// Creates a view that logs its input, enter and exit under the member's name. The caller frees the
// view, and the member must stay alive as long as the view is used.
View* member_view(StackMember* member) {
    View* view = view_alloc();
    view_set_context(view, member);
    view_set_input_callback(view, [](InputEvent*, void* c) {
        StackMember* m = static_cast<StackMember*>(c);
        m->journal->push_back(std::string("input ") + m->name);
        return m->consumes;
    });
    view_set_enter_callback(view, [](void* c) {
        StackMember* m = static_cast<StackMember*>(c);
        m->journal->push_back(std::string("enter ") + m->name);
    });
    view_set_exit_callback(view, [](void* c) {
        StackMember* m = static_cast<StackMember*>(c);
        m->journal->push_back(std::string("exit ") + m->name);
    });
    return view;
}

TEST(ViewStack, ThreeSlotsInputFromTheTopAndUpdatesForwarded) {
    kernel_test_run([] {
        Journal journal;
        // Only the bottom view, a, consumes input among the three that fit, so an event has to
        // travel through the whole stack. d would consume it too, but finds no slot.
        StackMember members[4] = {{"a", true, &journal}, {"b", false, &journal}, {"c", false, &journal},
                                  {"d", true, &journal}};
        View* views[4];
        for(int i = 0; i < 4; i++) views[i] = member_view(&members[i]);
        ViewStack* stack = view_stack_alloc();
        View* stack_view = view_stack_get_view(stack);
        // Static for the same reason as in the View test: the update callback has no captures.
        // Reset in case the test is repeated in one process.
        static int updates;
        updates = 0;
        view_set_update_callback(stack_view, [](View*, void*) { updates++; });
        for(View* view : views) view_stack_add_view(stack, view);
        EXPECT_EQ(journal, (Journal{"enter a", "enter b", "enter c"})) << "the fourth view is ignored";
        // One update for each view that got a slot; the ignored fourth asks for none.
        EXPECT_EQ(updates, 3);

        journal.clear();
        InputEvent e = event(InputKeyOk, InputTypePress);
        EXPECT_TRUE(view_input(stack_view, &e));
        // c was added last and is asked first; c and b decline, a consumes, and so the stack
        // answers true.
        EXPECT_EQ(journal, (Journal{"input c", "input b", "input a"}));

        // A member's redraw request becomes the stack's.
        view_commit_model(views[1], true);
        EXPECT_EQ(updates, 4);

        journal.clear();
        view_stack_remove_view(stack, views[2]);
        view_stack_remove_view(stack, views[3]); // not a member: nothing
        EXPECT_EQ(journal, (Journal{"exit c"}));
        // c has left the stack, so its redraw request no longer gets there: the count goes from 4
        // to 5 through the removal alone.
        view_commit_model(views[2], true);
        EXPECT_EQ(updates, 5) << "only the removal's own redraw";
        journal.clear();
        // Now neither remaining member consumes, so the stack itself must report the event as not
        // consumed.
        members[0].consumes = false;
        EXPECT_FALSE(view_input(stack_view, &e));
        EXPECT_EQ(journal, (Journal{"input b", "input a"}));

        // a and b are still members here. Freeing the stack does not free them, so the test
        // releases all four views itself afterwards.
        view_stack_free(stack);
        for(View* view : views) view_free(view);
    });
}

TEST(ViewHolder, BackShortCallsBackAndUnpairedEventsAreDropped) {
    kernel_test_run([] {
        gui_test::LogCapture log;
        rova_log_add_handler(log.handler());
        Gui* gui = gui_alloc();
        Journal journal;
        // Does not consume input, so that a Back passes through the view to the holder.
        StackMember member = {"v", false, &journal};
        View* view = member_view(&member);
        ViewHolder* holder = view_holder_alloc();
        static int backs;
        backs = 0;
        view_holder_set_back_callback(holder, [](void*) { backs++; }, nullptr);
        // Holds the context passed to the free callback. The address of the journal serves only as
        // a value to recognise later.
        static void* freed;
        freed = nullptr;
        view_holder_set_free_callback(holder, [](void* c) { freed = c; }, &journal);
        view_holder_attach_to_gui(holder, gui);
        view_holder_set_view(holder, view);
        EXPECT_EQ(gui_active_view_port_count(gui, GuiLayerFullscreen), 1U);

        // Two full Back gestures, the first with a Short and the second with a Long. Only the
        // Short may call back, which leaves the count at 1.
        for(InputType middle : {InputTypeShort, InputTypeLong}) {
            for(InputType type : {InputTypePress, middle, InputTypeRelease}) {
                InputEvent e = event(InputKeyBack, type);
                gui_input(gui, &e);
            }
        }
        EXPECT_EQ(backs, 1) << "a Back Long does not go back";
        // A Repeat with no Press before it. Marking OK as held in the GUI lets it through to the
        // holder, which keeps its own record of held keys and must drop it.
        InputEvent lone = event(InputKeyOk, InputTypeRepeat);
        // Straight to the view port's input: the GUI would drop it itself.
        gui->ongoing_input |= 1U << InputKeyOk;
        gui_input(gui, &lone);
        // No Release follows to clear the mark, so it is taken back by hand.
        gui->ongoing_input = 0;
        EXPECT_NE(log.text().find("[W][ViewHolder] \033[0mnon-complementary input, discarding key: OK, type: Repeat"),
                  std::string::npos)
            << log.text();

        // Setting no view exits the current one and hides the view port. It has to come before
        // view_holder_free, which fails a check while a view is still set.
        view_holder_set_view(holder, nullptr);
        EXPECT_EQ(journal.back(), "exit v");
        EXPECT_EQ(gui_active_view_port_count(gui, GuiLayerFullscreen), 0U);
        view_holder_free(holder);
        // The free callback runs from view_holder_free and gets the context registered with it.
        EXPECT_EQ(freed, &journal);
        view_free(view);
        gui_free(gui);
        rova_log_remove_handler(log.handler());
    });
}


// ---- misuse: failed checks, also in this build ----------------------------------------------------

const ktest::MisuseCase kViewMisuse[] = {
    {"scene_id_out_of_range",
     [] { scene_manager_next_scene(scene_manager_alloc(&kHandlers, nullptr), SceneCount); }, "Scene id out of range"},
    {"scene_state_out_of_range",
     [] { scene_manager_get_scene_state(scene_manager_alloc(&kHandlers, nullptr), 7); }, "Scene id out of range"},
    {"current_scene_of_an_empty_stack",
     [] { scene_manager_get_current_scene(scene_manager_alloc(&kHandlers, nullptr)); }, "No current scene"},
    {"duplicate_view_id",
     [] {
         // The two views are different objects; it is the repeated id that is refused.
         ViewDispatcher* d = view_dispatcher_alloc();
         view_dispatcher_add_view(d, 1, view_alloc());
         view_dispatcher_add_view(d, 1, view_alloc());
     },
     "View id already in use"},
    {"reserved_view_id", [] { view_dispatcher_add_view(view_dispatcher_alloc(), ViewIdNone, view_alloc()); },
     "Reserved view id"},
    {"switch_to_unknown_view", [] { view_dispatcher_switch_to_view(view_dispatcher_alloc(), 5); }, "Unknown view id"},
    {"remove_unknown_view", [] { view_dispatcher_remove_view(view_dispatcher_alloc(), 5); }, "Unknown view id"},
    {"free_with_views_left",
     [] {
         ViewDispatcher* d = view_dispatcher_alloc();
         view_dispatcher_add_view(d, 1, view_alloc());
         view_dispatcher_free(d);
     },
     "All views must be removed"},
    {"tick_without_own_loop",
     [] {
         // This dispatcher is given an event loop from outside instead of having its own, so a
         // tick cannot be set on it, even with a null callback.
         view_dispatcher_set_tick_event_callback(view_dispatcher_alloc_ex(rova_event_loop_alloc()), nullptr, 10);
     },
     "Tick needs a dispatcher with its own event loop"},
    {"attach_twice",
     [] {
         Gui* gui = gui_alloc();
         ViewDispatcher* d = view_dispatcher_alloc();
         view_dispatcher_attach_to_gui(d, gui, ViewDispatcherTypeWindow);
         view_dispatcher_attach_to_gui(d, gui, ViewDispatcherTypeWindow);
     },
     "Dispatcher already attached"},
    {"unknown_dispatcher_type",
     [] { view_dispatcher_attach_to_gui(view_dispatcher_alloc(), gui_alloc(), static_cast<ViewDispatcherType>(3)); },
     "Unknown dispatcher type"},
    {"model_twice",
     [] {
         // The second call asks for a different model type and is refused all the same: a view
         // gets one model.
         View* v = view_alloc();
         view_allocate_model(v, ViewModelTypeLockFree, 4);
         view_allocate_model(v, ViewModelTypeLocking, 4);
     },
     "View model allocated twice"},
    {"model_of_size_zero", [] { view_allocate_model(view_alloc(), ViewModelTypeLocking, 0); }, "View model of size 0"},
    {"unknown_model_type", [] { view_allocate_model(view_alloc(), ViewModelTypeNone, 4); }, "Unknown view model type"},
    {"holder_freed_with_a_view",
     [] {
         ViewHolder* h = view_holder_alloc();
         view_holder_set_view(h, view_alloc());
         view_holder_free(h);
     },
     "View holder still shows a view"},
    {"vertical_view_port_in_the_window",
     [] {
         // The orientation is set before the view port is added, so it is the adding to the window
         // layer that fails.
         ViewPort* v = view_port_alloc();
         view_port_set_orientation(v, ViewPortOrientationVerticalFlip);
         gui_add_view_port(gui_alloc(), v, GuiLayerWindow);
     },
     "Vertical ViewPort must be fullscreen"},
    {"view_port_added_twice",
     [] {
         // The second call names another layer of the same GUI; a view port may be in one layer
         // only.
         Gui* gui = gui_alloc();
         ViewPort* v = view_port_alloc();
         gui_add_view_port(gui, v, GuiLayerWindow);
         gui_add_view_port(gui, v, GuiLayerDesktop);
     },
     "ViewPort added twice"},
    {"view_port_freed_while_added",
     [] {
         // The view port has to be removed from the GUI before it is freed, otherwise the GUI
         // would keep a pointer to freed memory.
         ViewPort* v = view_port_alloc();
         gui_add_view_port(gui_alloc(), v, GuiLayerWindow);
         view_port_free(v);
     },
     "ViewPort is still added to the GUI"},
    {"moving_a_view_port_not_added", [] { gui_view_port_send_to_front(gui_alloc(), view_port_alloc()); },
     "ViewPort not found or added twice"},
};
KTEST_MISUSE_SUITE(ViewMisuse, kViewMisuse);

} // namespace
