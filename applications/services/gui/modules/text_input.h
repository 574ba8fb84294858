/**
 * Text input: a three-row on-screen keyboard editing the caller's buffer, with
 * a minimum length and an optional validator whose refusal text is shown for
 * four seconds. Callbacks run in the thread that handles the view's input.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "applications/services/gui/view.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TextInput TextInput;
typedef void (*TextInputCallback)(void* context);
/* true when text is acceptable; otherwise fills error with the message to show. */
typedef bool (*TextInputValidatorCallback)(const char* text, RovaString* error, void* context);

TextInput* text_input_alloc(void);
void text_input_free(TextInput* text_input);
/* No header, buffer, callbacks or validator; minimum length 1. */
void text_input_reset(TextInput* text_input);
View* text_input_get_view(TextInput* text_input);
/* The buffer is edited in place and always stays NUL-terminated. With
 * clear_default_text, its text is shown selected and the first key replaces it. */
void text_input_set_result_callback(TextInput* text_input, TextInputCallback callback, void* callback_context,
                                    char* text_buffer, size_t text_buffer_size, bool clear_default_text);
void text_input_set_minimum_length(TextInput* text_input, size_t minimum_length);
void text_input_set_validator(TextInput* text_input, TextInputValidatorCallback callback, void* callback_context);
TextInputValidatorCallback text_input_get_validator_callback(TextInput* text_input);
void* text_input_get_validator_callback_context(TextInput* text_input);
/* Borrowed. */
void text_input_set_header_text(TextInput* text_input, const char* text);

#ifdef __cplusplus
}
#endif
