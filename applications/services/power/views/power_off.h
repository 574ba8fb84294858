/**
 * The low-battery view: "Battery low!" with the seconds left before the
 * power goes, and three answers (Cancel, OK, Hide). The answer is taken in
 * the GUI thread and read by the power service on its tick.
 */
#pragma once

#include <stdint.h>

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PowerOffResponseDefault = 0, /* no answer yet: the countdown runs */
    PowerOffResponseOk = 1, /* off now */
    PowerOffResponseCancel = 2, /* no power-off while the battery stays low */
    PowerOffResponseHide = 3, /* the countdown goes on without the view */
} PowerOffResponse;

typedef struct {
    PowerOffResponse response;
    uint32_t time_left_sec;
} PowerOffModel;

typedef struct PowerOffView PowerOffView;

PowerOffView* power_off_view_alloc(void);
void power_off_view_free(PowerOffView* view);
View* power_off_view_get_view(PowerOffView* view);
/* The seconds shown; any thread. */
void power_off_view_set_time_left(PowerOffView* view, uint32_t seconds);
/* The answer so far; any thread. */
PowerOffResponse power_off_view_get_response(PowerOffView* view);
/* Back to no answer, so that the next low battery asks again; any thread. */
void power_off_view_reset_response(PowerOffView* view);

#ifdef __cplusplus
}
#endif
