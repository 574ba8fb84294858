/*
 * Stores the hooks, orientation and model of a screen, and calls those hooks for whoever shows it.
 * Setters write plain fields without a lock; the view_draw, view_input, view_custom,
 * view_previous, view_enter and view_exit functions read them and fall back to a default when a
 * hook is null. Model access is a pair: view_get_model takes the mutex of a locking model,
 * view_commit_model gives it back and may pass a redraw request to the update callback. Drawing
 * uses the same pair, so it cannot overlap a change made between get and commit on a locking
 * model.
 */
#include "applications/services/gui/view_i.h"

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

void redraw_request(View* view) {
    // A view that nobody shows has no update callback, so its redraw requests simply vanish.
    if(view->update_callback) view->update_callback(view, view->update_callback_context);
}

} // namespace

extern "C" {

View* view_alloc(void) {
    // Zeroed memory matters here: it leaves every callback null and the model type at
    // ViewModelTypeNone, which the checks below rely on.
    View* view = static_cast<View*>(rova_calloc(1, sizeof(View)));
    view->orientation = ViewOrientationHorizontal;
    return view;
}

void view_free(View* view) {
    rova_check(view);
    view_free_model(view);
    rova_free(view);
}

void view_set_draw_callback(View* view, ViewDrawCallback callback) {
    rova_check(view);
    view->draw_callback = callback;
}

void view_set_input_callback(View* view, ViewInputCallback callback) {
    rova_check(view);
    view->input_callback = callback;
}

void view_set_custom_callback(View* view, ViewCustomCallback callback) {
    rova_check(view);
    view->custom_callback = callback;
}

void view_set_previous_callback(View* view, ViewNavigationCallback callback) {
    rova_check(view);
    view->previous_callback = callback;
}

void view_set_enter_callback(View* view, ViewCallback callback) {
    rova_check(view);
    view->enter_callback = callback;
}

void view_set_exit_callback(View* view, ViewCallback callback) {
    rova_check(view);
    view->exit_callback = callback;
}

void view_set_update_callback(View* view, ViewUpdateCallback callback) {
    rova_check(view);
    view->update_callback = callback;
}

void view_set_update_callback_context(View* view, void* context) {
    rova_check(view);
    view->update_callback_context = context;
}

void view_set_context(View* view, void* context) {
    rova_check(view);
    view->context = context;
}

void view_set_orientation(View* view, ViewOrientation orientation) {
    rova_check(view);
    // The cast turns a negative value into a huge one, so one comparison rejects both ends of the
    // range.
    rova_check((unsigned)orientation <= ViewOrientationVerticalFlip);
    view->orientation = orientation;
}

void view_allocate_model(View* view, ViewModelType type, size_t size) {
    rova_check(view);
    rova_check(size > 0, "View model of size 0");
    // A second allocation is accepted only after view_free_model has reset both fields.
    rova_check(view->model_type == ViewModelTypeNone && view->model == nullptr, "View model allocated twice");
    if(type == ViewModelTypeLockFree) {
        view->model = rova_calloc(1, size);
    } else if(type == ViewModelTypeLocking) {
        ViewModelLocking* model = static_cast<ViewModelLocking*>(rova_calloc(1, sizeof(ViewModelLocking)));
        // Being recursive, the mutex lets one thread nest view_get_model calls, but each get then
        // needs its own commit.
        model->mutex = rova_mutex_alloc(RovaMutexTypeRecursive);
        model->data = rova_calloc(1, size);
        view->model = model;
    } else {
        rova_crash("Unknown view model type");
    }
    view->model_type = type;
}

// Does nothing harmful without a model. No thread may be between get and commit here, because the
// mutex is freed without being taken first.
void view_free_model(View* view) {
    rova_check(view);
    if(view->model_type == ViewModelTypeLocking) {
        ViewModelLocking* model = static_cast<ViewModelLocking*>(view->model);
        rova_mutex_free(model->mutex);
        rova_free(model->data);
        rova_free(model);
    } else if(view->model_type == ViewModelTypeLockFree) {
        rova_free(view->model);
    }
    view->model = nullptr;
    view->model_type = ViewModelTypeNone;
}

void* view_get_model(View* view) {
    rova_check(view);
    // A lock-free model is returned as it is, and a view without a model yields null.
    if(view->model_type != ViewModelTypeLocking) return view->model;
    ViewModelLocking* model = static_cast<ViewModelLocking*>(view->model);
    rova_check(rova_mutex_acquire(model->mutex, RovaWaitForever) == RovaStatusOk);
    return model->data;
}

void view_commit_model(View* view, bool update) {
    rova_check(view);
    if(view->model_type == ViewModelTypeLocking) {
        ViewModelLocking* model = static_cast<ViewModelLocking*>(view->model);
        rova_check(rova_mutex_release(model->mutex) == RovaStatusOk);
    }
    // Comes after the release, so the update callback does not run under the lock this call gave
    // back.
    if(update) redraw_request(view);
}

void view_tie_icon_animation(View* view, IconAnimation* icon_animation) {
    rova_check(view);
    // The view travels as a raw pointer, so it must live as long as the animation can still call
    // back.
    icon_animation_set_update_callback(
        icon_animation, [](IconAnimation*, void* context) { redraw_request(static_cast<View*>(context)); }, view);
}

} // extern "C"

void view_draw(View* view, Canvas* canvas) {
    rova_check(view);
    // Leaves before view_get_model, so a view without a draw callback never takes the lock.
    if(!view->draw_callback) return;
    void* model = view_get_model(view);
    view->draw_callback(canvas, model);
    // Passes false because a redraw request from inside drawing would cause another drawing, and
    // so on.
    view_commit_model(view, false);
}

bool view_input(View* view, InputEvent* event) {
    rova_check(view);
    // Without a callback the event counts as not consumed, which lets the dispatcher go on to its
    // Back handling.
    return view->input_callback ? view->input_callback(event, view->context) : false;
}

bool view_custom(View* view, uint32_t event) {
    rova_check(view);
    return view->custom_callback ? view->custom_callback(event, view->context) : false;
}

uint32_t view_previous(View* view) {
    rova_check(view);
    return view->previous_callback ? view->previous_callback(view->context) : ViewIdIgnore;
}

void view_enter(View* view) {
    rova_check(view);
    if(view->enter_callback) view->enter_callback(view->context);
}

void view_exit(View* view) {
    rova_check(view);
    if(view->exit_callback) view->exit_callback(view->context);
}
