/**
 * Date and time input: six field blocks (year, month, day; hour, minute,
 * second) edited in place in the caller's DateTime. The hour shows in the
 * locale's 12- or 24-hour form. Callbacks run in the thread that handles the
 * view's input.
 */
#pragma once

#include <stdbool.h>

#include "applications/services/gui/view.h"
#include "lib/datetime/datetime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DateTimeInput DateTimeInput;
typedef void (*DateTimeChangedCallback)(void* context);
typedef void (*DateTimeDoneCallback)(void* context);

DateTimeInput* date_time_input_alloc(void);
void date_time_input_free(DateTimeInput* date_time_input);
View* date_time_input_get_view(DateTimeInput* date_time_input);
/* Selects the year; every field editable. datetime stays the caller's. */
void date_time_input_set_result_callback(DateTimeInput* date_time_input, DateTimeChangedCallback changed_callback,
                                         DateTimeDoneCallback done_callback, void* context, DateTime* datetime);
/* Then the first editable field in reading order is selected. */
void date_time_input_set_editable_fields(DateTimeInput* date_time_input, bool year, bool month, bool day, bool hour,
                                         bool minute, bool second);

#ifdef __cplusplus
}
#endif
