/**
 * View: a reusable screen with a draw callback, an input callback, a model
 * (optionally guarded by a mutex) and enter/exit/previous/custom hooks.
 * Shown by a view dispatcher, a view stack or a view holder.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "applications/services/gui/canvas.h"
#include "applications/services/input/input.h"

#ifdef __cplusplus
extern "C" {
#endif

/* No view: the dispatcher hides its view port and stops. */
#define VIEW_NONE 0xFFFFFFFFU
/* Do not navigate. */
#define VIEW_IGNORE 0xFFFFFFFEU
enum {
    ViewIdNone = VIEW_NONE,
    ViewIdIgnore = VIEW_IGNORE,
};

typedef enum {
    ViewOrientationHorizontal = 0,
    ViewOrientationHorizontalFlip = 1,
    ViewOrientationVertical = 2,
    ViewOrientationVerticalFlip = 3,
} ViewOrientation;

typedef enum {
    ViewModelTypeNone = 0,
    ViewModelTypeLockFree = 1, /* a plain block; the owner keeps drawing and changes apart */
    ViewModelTypeLocking = 2, /* a block behind a recursive mutex */
} ViewModelType;

typedef struct View View;

/* GUI thread, with the model (locked for a locking model). */
typedef void (*ViewDrawCallback)(Canvas* canvas, void* model);
/* Application thread: true when consumed. */
typedef bool (*ViewInputCallback)(InputEvent* event, void* context);
typedef bool (*ViewCustomCallback)(uint32_t event, void* context);
/* The id of the view to go back to, or ViewIdIgnore. */
typedef uint32_t (*ViewNavigationCallback)(void* context);
typedef void (*ViewCallback)(void* context);
/* Set by whoever shows the view: a redraw request. */
typedef void (*ViewUpdateCallback)(View* view, void* context);

View* view_alloc(void);
/* Frees the model too. */
void view_free(View* view);

void view_set_draw_callback(View* view, ViewDrawCallback callback);
void view_set_input_callback(View* view, ViewInputCallback callback);
void view_set_custom_callback(View* view, ViewCustomCallback callback);
void view_set_previous_callback(View* view, ViewNavigationCallback callback);
void view_set_enter_callback(View* view, ViewCallback callback);
void view_set_exit_callback(View* view, ViewCallback callback);
void view_set_update_callback(View* view, ViewUpdateCallback callback);
void view_set_update_callback_context(View* view, void* context);
/* Context of the input, custom, previous, enter and exit callbacks. */
void view_set_context(View* view, void* context);
void view_set_orientation(View* view, ViewOrientation orientation);

/* Size above 0, once per view. */
void view_allocate_model(View* view, ViewModelType type, size_t size);
void view_free_model(View* view);
/* Locks a locking model until view_commit_model. */
void* view_get_model(View* view);
/* Unlocks, then asks for a redraw when `update` is set. Any thread. */
void view_commit_model(View* view, bool update);

/* The animation's frame changes become redraw requests of the view. */
void view_tie_icon_animation(View* view, IconAnimation* icon_animation);

/* Changes the model between get and commit: with_view_model(view, Model* m, { m->x = 1; }, true). */
#define with_view_model(view, type, code, update)      \
    do {                                               \
        type = (__typeof__(type))view_get_model(view); \
        {code};                                        \
        view_commit_model(view, update);               \
    } while(0)

#ifdef __cplusplus
}
#endif
