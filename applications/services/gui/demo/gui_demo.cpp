/*
 * Runs a counter application on a view dispatcher and a scene manager. Keys reach counter_input,
 * which changes the count under the model's lock or sends a custom event; the dispatcher passes
 * that event to the scene manager, whose counter scene then opens the result scene. Entering that
 * scene copies the count from one view's model into the other's, so the two views share no model.
 * gui_demo_app builds everything, blocks in the dispatcher's loop and tears it all down
 * afterwards.
 */
#include "applications/services/gui/demo/gui_demo.h"

#include <stdio.h>

#include "applications/services/gui/scene_manager.h"
#include "applications/services/gui/view_dispatcher.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"

namespace {

enum DemoView : uint32_t { DemoViewCounter, DemoViewResult };
enum DemoScene : uint32_t { DemoSceneCounter, DemoSceneResult, DemoSceneCount };
enum DemoEvent : uint32_t { DemoEventShowResult = 1 };

struct CounterModel {
    int32_t count;
};

struct GuiDemo {
    ViewDispatcher* dispatcher;
    SceneManager* scenes;
    View* counter;
    View* result;
};

// ---- views ---------------------------------------------------------------------------------------

void counter_draw(Canvas* canvas, void* model) {
    const CounterModel* m = static_cast<const CounterModel*>(model);
    canvas_draw_frame(canvas, 0, 0, canvas_width(canvas), canvas_height(canvas));
    canvas_set_font(canvas, FontPrimary);
    canvas_draw_str_aligned(canvas, 64, 4, AlignCenter, AlignTop, "Counter");
    // The longest int32_t, -2147483648, takes 11 characters and a terminator, so 16 bytes are
    // enough.
    char text[16];
    snprintf(text, sizeof(text), "%ld", (long)m->count);
    canvas_set_font(canvas, FontBigNumbers);
    canvas_draw_str_aligned(canvas, 64, 32, AlignCenter, AlignCenter, text);
    canvas_draw_triangle(canvas, 110, 20, 9, 5, CanvasDirectionBottomToTop);
    canvas_draw_triangle(canvas, 110, 40, 9, 5, CanvasDirectionTopToBottom);
}

// Application thread: the model changes under its lock; the commit redraws.
bool counter_input(InputEvent* event, void* context) {
    GuiDemo* demo = static_cast<GuiDemo*>(context);
    // A held key repeats the step; the other event types are left unhandled, so a press and its
    // release do not count as steps of their own.
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    int32_t step = 0;
    if(event->key == InputKeyUp) step = 1;
    if(event->key == InputKeyDown) step = -1;
    if(step) {
        CounterModel* m = static_cast<CounterModel*>(view_get_model(demo->counter));
        m->count += step;
        view_commit_model(demo->counter, true);
        return true;
    }
    // Repeats of OK are not taken, so holding it sends no further requests. The scene change
    // itself is made in counter_event, once the dispatcher delivers the event.
    if(event->key == InputKeyOk && event->type == InputTypeShort) {
        view_dispatcher_send_custom_event(demo->dispatcher, DemoEventShowResult);
        return true;
    }
    return false;
}

void result_draw(Canvas* canvas, void* model) {
    const CounterModel* m = static_cast<const CounterModel*>(model);
    canvas_draw_rframe(canvas, 0, 0, canvas_width(canvas), canvas_height(canvas), 3);
    canvas_set_font(canvas, FontPrimary);
    char text[32];
    snprintf(text, sizeof(text), "You counted %ld", (long)m->count);
    canvas_draw_str_aligned(canvas, 64, 18, AlignCenter, AlignBottom, text);
    canvas_set_font(canvas, FontSecondary);
    canvas_draw_str_aligned(canvas, 64, 36, AlignCenter, AlignBottom, "Back: count again");
}

// ---- scenes --------------------------------------------------------------------------------------

void counter_enter(void* context) {
    view_dispatcher_switch_to_view(static_cast<GuiDemo*>(context)->dispatcher, DemoViewCounter);
}

bool counter_event(void* context, SceneManagerEvent event) {
    GuiDemo* demo = static_cast<GuiDemo*>(context);
    if(event.type == SceneManagerEventTypeCustom && event.event == DemoEventShowResult) {
        scene_manager_next_scene(demo->scenes, DemoSceneResult);
        return true;
    }
    return false;
}

void result_enter(void* context) {
    GuiDemo* demo = static_cast<GuiDemo*>(context);
    // The result view draws the counter's number: a copy taken under the lock.
    CounterModel* counter = static_cast<CounterModel*>(view_get_model(demo->counter));
    // The local copy lets the counter's lock go before the result's is taken, so the two are never
    // held together here.
    const int32_t count = counter->count;
    // Nothing changed, but view_get_model must be paired with a commit to release the lock; false
    // asks for no redraw.
    view_commit_model(demo->counter, false);
    CounterModel* result = static_cast<CounterModel*>(view_get_model(demo->result));
    result->count = count;
    view_commit_model(demo->result, false);
    view_dispatcher_switch_to_view(demo->dispatcher, DemoViewResult);
}

// Declines Back as well, which leaves the return to the previous scene to the scene manager.
bool no_event(void*, SceneManagerEvent) {
    return false;
}

void no_exit(void*) {
}

// The three tables are indexed by DemoScene, so their order must match the enum and each needs
// DemoSceneCount entries.
const AppSceneOnEnterCallback kEnter[] = {counter_enter, result_enter};
const AppSceneOnEventCallback kEvent[] = {counter_event, no_event};
const AppSceneOnExitCallback kExit[] = {no_exit, no_exit};
const SceneManagerHandlers kScenes = {kEnter, kEvent, kExit, DemoSceneCount};

// Both draw callbacks cast the model to CounterModel, so the size allocated here must stay that of
// the type they read.
View* demo_view(GuiDemo* demo, ViewDrawCallback draw, ViewInputCallback input) {
    View* view = view_alloc();
    view_allocate_model(view, ViewModelTypeLocking, sizeof(CounterModel));
    view_set_draw_callback(view, draw);
    view_set_input_callback(view, input);
    view_set_context(view, demo);
    return view;
}

} // namespace

extern "C" int32_t gui_demo_app(void* p) {
    (void)p;
    GuiDemo* demo = static_cast<GuiDemo*>(rova_calloc(1, sizeof(GuiDemo)));
    demo->dispatcher = view_dispatcher_alloc();
    demo->scenes = scene_manager_alloc(&kScenes, demo);
    demo->counter = demo_view(demo, counter_draw, counter_input);
    demo->result = demo_view(demo, result_draw, nullptr);
    view_dispatcher_add_view(demo->dispatcher, DemoViewCounter, demo->counter);
    view_dispatcher_add_view(demo->dispatcher, DemoViewResult, demo->result);
    view_dispatcher_set_event_callback_context(demo->dispatcher, demo);
    view_dispatcher_set_custom_event_callback(demo->dispatcher, [](void* context, uint32_t event) {
        return scene_manager_handle_custom_event(static_cast<GuiDemo*>(context)->scenes, event);
    });
    // Back on the first scene has no scene to return to; the false that comes back then ends
    // view_dispatcher_run.
    view_dispatcher_set_navigation_event_callback(demo->dispatcher, [](void* context) {
        return scene_manager_handle_back_event(static_cast<GuiDemo*>(context)->scenes);
    });

    Gui* gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
    view_dispatcher_attach_to_gui(demo->dispatcher, gui, ViewDispatcherTypeWindow);
    // The first scene is entered before the loop starts, since its enter callback selects the view
    // to show.
    scene_manager_next_scene(demo->scenes, DemoSceneCounter);
    view_dispatcher_run(demo->dispatcher);

    // The views leave the dispatcher before it is freed and are freed themselves after it. The GUI
    // record stays open until the dispatcher attached to it is gone.
    view_dispatcher_remove_view(demo->dispatcher, DemoViewCounter);
    view_dispatcher_remove_view(demo->dispatcher, DemoViewResult);
    view_dispatcher_free(demo->dispatcher);
    rova_record_close(RECORD_GUI);
    scene_manager_free(demo->scenes);
    view_free(demo->counter);
    view_free(demo->result);
    rova_free(demo);
    return 0;
}
