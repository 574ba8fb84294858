/*
 * Makes several views act as one by giving a view of its own callbacks that hand drawing, input,
 * enter and exit on to the members. The member pointers live in that view's locking model, so code
 * that fetches them with view_get_model must end with view_commit_model. Redraw requests go the
 * other way: each member's update callback is forward_update, which calls the update callback of
 * whatever shows the stack's view.
 */
#include "applications/services/gui/view_stack.h"

#include "applications/services/gui/view_i.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

constexpr size_t kSlots = 3;

struct ViewStackModel {
    // Null marks a free slot, and gaps are allowed. With A, B and C stacked, removing A and adding
    // D puts D at the bottom, not on top.
    View* views[kSlots]; // bottom to top
};

} // namespace

struct ViewStack {
    // Owned by the stack and freed with it, while the member views stay with their callers.
    View* view;
};

namespace {

// A member's redraw request becomes one of the stack's view.
void forward_update(View*, void* context) {
    View* stack_view = static_cast<View*>(context);
    // Without an update callback nothing is showing the stack, and the request is dropped.
    if(stack_view->update_callback) stack_view->update_callback(stack_view, stack_view->update_callback_context);
}

void draw(Canvas* canvas, void* model) {
    ViewStackModel* m = static_cast<ViewStackModel*>(model);
    for(View* view : m->views) {
        if(view) view_draw(view, canvas);
    }
}

bool input(InputEvent* event, void* context) {
    // The context is the stack, so the model has to be fetched; draw is handed the model directly.
    ViewStack* stack = static_cast<ViewStack*>(context);
    bool consumed = false;
    ViewStackModel* m = static_cast<ViewStackModel*>(view_get_model(stack->view));
    // Counts from 3 down to 1 and uses i - 1, because an unsigned index cannot pass below zero to
    // end the loop. With slots 0 and 2 filled, slot 0 gets the event only if slot 2 did not
    // consume it.
    for(size_t i = kSlots; i > 0 && !consumed; i--) {
        if(m->views[i - 1]) consumed = view_input(m->views[i - 1], event);
    }
    view_commit_model(stack->view, false);
    return consumed;
}

void enter(void* context) {
    ViewStack* stack = static_cast<ViewStack*>(context);
    ViewStackModel* m = static_cast<ViewStackModel*>(view_get_model(stack->view));
    for(View* view : m->views) {
        if(!view) continue;
        // Only the context is renewed; forward_update itself was installed when the view was
        // added.
        view_set_update_callback_context(view, stack->view);
        view_enter(view);
    }
    view_commit_model(stack->view, false);
}

void exit_all(void* context) {
    ViewStack* stack = static_cast<ViewStack*>(context);
    ViewStackModel* m = static_cast<ViewStackModel*>(view_get_model(stack->view));
    for(View* view : m->views) {
        // The update callbacks stay in place, because the members remain in the stack and are
        // entered again with it.
        if(view) view_exit(view);
    }
    view_commit_model(stack->view, false);
}

} // namespace

extern "C" {

ViewStack* view_stack_alloc(void) {
    ViewStack* stack = static_cast<ViewStack*>(rova_calloc(1, sizeof(ViewStack)));
    stack->view = view_alloc();
    view_allocate_model(stack->view, ViewModelTypeLocking, sizeof(ViewStackModel));
    view_set_draw_callback(stack->view, draw);
    view_set_input_callback(stack->view, input);
    view_set_context(stack->view, stack);
    view_set_enter_callback(stack->view, enter);
    view_set_exit_callback(stack->view, exit_all);
    return stack;
}

void view_stack_free(ViewStack* stack) {
    rova_check(stack);
    ViewStackModel* m = static_cast<ViewStackModel*>(view_get_model(stack->view));
    for(View* view : m->views) {
        if(!view) continue;
        // The members outlive the stack, and their callback context is the view freed below, so
        // both are cleared first. The members are neither exited nor freed here.
        view_set_update_callback(view, nullptr);
        view_set_update_callback_context(view, nullptr);
    }
    view_commit_model(stack->view, false);
    view_free(stack->view);
    rova_free(stack);
}

View* view_stack_get_view(ViewStack* stack) {
    rova_check(stack);
    return stack->view;
}

void view_stack_add_view(ViewStack* stack, View* view) {
    rova_check(stack);
    rova_check(view);
    bool added = false;
    ViewStackModel* m = static_cast<ViewStackModel*>(view_get_model(stack->view));
    // A reference to the slot, so that the assignment changes the model and not a copy of the
    // pointer.
    for(View*& slot : m->views) {
        if(slot) continue;
        slot = view;
        view_set_update_callback(view, forward_update);
        view_set_update_callback_context(view, stack->view);
        added = true;
        break;
    }
    view_commit_model(stack->view, false);
    if(!added) return;
    // Entered after the commit, so the model is not held meanwhile. A full stack has returned
    // before this and leaves the view untouched.
    view_enter(view);
    forward_update(view, stack->view);
}

void view_stack_remove_view(ViewStack* stack, View* view) {
    rova_check(stack);
    rova_check(view);
    bool removed = false;
    ViewStackModel* m = static_cast<ViewStackModel*>(view_get_model(stack->view));
    for(View*& slot : m->views) {
        if(slot != view) continue;
        view_exit(view);
        view_set_update_callback(view, nullptr);
        view_set_update_callback_context(view, nullptr);
        slot = nullptr;
        removed = true;
        break;
    }
    view_commit_model(stack->view, false);
    // Redraws the stack without the view, which forward_update does not touch.
    if(removed) forward_update(view, stack->view);
}

} // extern "C"
