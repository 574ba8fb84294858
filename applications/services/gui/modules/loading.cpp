/*
 * Provides two views: one draws a centred animation on a blanked screen and consumes all input,
 * the other draws nothing and consumes none. The animation belongs to the first view's locking
 * model, where drawing and the enter and exit callbacks find it. Entering the view starts it and
 * leaving stops it.
 */
#include "applications/services/gui/modules/loading.h"

#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

struct LoadingModel {
    IconAnimation* icon;
};

void draw(Canvas* canvas, void* data) {
    LoadingModel* m = static_cast<LoadingModel*>(data);
    canvas_set_color(canvas, ColorWhite);
    canvas_draw_box(canvas, 0, 0, canvas_width(canvas), canvas_height(canvas));
    canvas_set_color(canvas, ColorBlack);
    // Stepping 12 back from the centre centres a 24x24 image: a width of 128 gives 64 - 12 = 52.
    const int32_t x = static_cast<int32_t>(canvas_width(canvas) / 2) - 12;
    const int32_t y = static_cast<int32_t>(canvas_height(canvas) / 2) - 12;
    canvas_draw_icon(canvas, x, y, &A_Loading_24);
    canvas_draw_icon_animation(canvas, x, y, m->icon);
}

bool swallow(InputEvent* event, void* context) {
    (void)event;
    (void)context;
    // Back is consumed as well, so the user can't leave; the owner has to switch the view.
    return true;
}

} // namespace

struct Loading {
    View* view;
};

struct EmptyScreen {
    View* view;
};

namespace {

// Takes the model's lock only to read the pointer. The pointer stays good afterwards because it is
// set once in loading_alloc and freed in loading_free.
IconAnimation* animation(Loading* l) {
    IconAnimation* icon = static_cast<LoadingModel*>(view_get_model(l->view))->icon;
    view_commit_model(l->view, false);
    return icon;
}

void on_enter(void* context) {
    icon_animation_start(animation(static_cast<Loading*>(context)));
}

void on_exit(void* context) {
    icon_animation_stop(animation(static_cast<Loading*>(context)));
}

void draw_nothing(Canvas* canvas, void* model) {
    (void)canvas;
    (void)model;
}

bool consume_nothing(InputEvent* event, void* context) {
    (void)event;
    (void)context;
    return false;
}

} // namespace

extern "C" {

Loading* loading_alloc(void) {
    Loading* l = static_cast<Loading*>(rova_calloc(1, sizeof(Loading)));
    l->view = view_alloc();
    view_set_context(l->view, l);
    view_allocate_model(l->view, ViewModelTypeLocking, sizeof(LoadingModel));
    view_set_draw_callback(l->view, draw);
    view_set_input_callback(l->view, swallow);
    view_set_enter_callback(l->view, on_enter);
    view_set_exit_callback(l->view, on_exit);
    LoadingModel* m = static_cast<LoadingModel*>(view_get_model(l->view));
    // Set before the view is handed out, since the callbacks use the icon without a null test.
    m->icon = icon_animation_alloc(&A_Loading_24);
    view_tie_icon_animation(l->view, m->icon);
    view_commit_model(l->view, false);
    return l;
}

void loading_free(Loading* l) {
    rova_check(l);
    // The pointer is fetched first because the model goes with the view; the animation is freed
    // after the view it is tied to.
    IconAnimation* icon = animation(l);
    view_free(l->view);
    icon_animation_free(icon);
    rova_free(l);
}

View* loading_get_view(Loading* l) {
    rova_check(l);
    return l->view;
}

EmptyScreen* empty_screen_alloc(void) {
    EmptyScreen* e = static_cast<EmptyScreen*>(rova_calloc(1, sizeof(EmptyScreen)));
    e->view = view_alloc();
    view_set_context(e->view, e);
    view_set_draw_callback(e->view, draw_nothing);
    view_set_input_callback(e->view, consume_nothing);
    return e;
}

void empty_screen_free(EmptyScreen* e) {
    rova_check(e);
    view_free(e->view);
    rova_free(e);
}

View* empty_screen_get_view(EmptyScreen* e) {
    rova_check(e);
    return e->view;
}

} // extern "C"
