/**
 * Number input: a signed integer typed on a digit keyboard and accepted only
 * within [min, max]; the sign key shows only when the range spans zero.
 */
#pragma once

#include <stdint.h>

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NumberInput NumberInput;
typedef void (*NumberInputCallback)(void* context, int32_t number);

NumberInput* number_input_alloc(void);
void number_input_free(NumberInput* number_input);
View* number_input_get_view(NumberInput* number_input);
/* callback must not be null and min_value not above max_value (fatal otherwise);
 * current_number is clamped into the range. */
void number_input_set_result_callback(NumberInput* number_input, NumberInputCallback callback, void* context,
                                      int32_t current_number, int32_t min_value, int32_t max_value);
/* Copied. */
void number_input_set_header_text(NumberInput* number_input, const char* text);

#ifdef __cplusplus
}
#endif
