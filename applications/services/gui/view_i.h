/** View internals: what the dispatcher, the view stack and the holder call. */
#pragma once

#include "applications/services/gui/view.h"
#include "rova/core/mutex.h"

struct View {
    ViewDrawCallback draw_callback;
    ViewInputCallback input_callback;
    ViewCustomCallback custom_callback;
    ViewModelType model_type;
    ViewNavigationCallback previous_callback;
    ViewCallback enter_callback;
    ViewCallback exit_callback;
    ViewOrientation orientation;
    ViewUpdateCallback update_callback;
    void* update_callback_context;
    void* model;
    void* context;
};

/* Locking models: the mutex sits before the block the caller sees. */
struct ViewModelLocking {
    RovaMutex* mutex;
    void* data;
};

void view_draw(View* view, Canvas* canvas);
bool view_input(View* view, InputEvent* event);
bool view_custom(View* view, uint32_t event);
/* The previous callback's answer, ViewIdIgnore without one. */
uint32_t view_previous(View* view);
void view_enter(View* view);
void view_exit(View* view);
