/**
 * Byte input: a hexadecimal editor of the caller's buffer, with a keyboard of
 * 0-9, A-F, backspace and save, and a direct mode (Up from the byte row)
 * where Up/Down change the selected nibble. Edits are made in place.
 */
#pragma once

#include <stdint.h>

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ByteInput ByteInput;

/* Save. */
typedef void (*ByteInputCallback)(void* context);
/* Every change of a byte. */
typedef void (*ByteChangedCallback)(void* context);

ByteInput* byte_input_alloc(void);
void byte_input_free(ByteInput* byte_input);
View* byte_input_get_view(ByteInput* byte_input);
/* bytes (kept, edited in place) of bytes_count; the keyboard's first key and
 * the first byte's high nibble are selected. */
void byte_input_set_result_callback(ByteInput* byte_input, ByteInputCallback input_callback,
                                    ByteChangedCallback changed_callback, void* callback_context, uint8_t* bytes,
                                    uint8_t bytes_count);
/* Kept, not copied. */
void byte_input_set_header_text(ByteInput* byte_input, const char* text);

#ifdef __cplusplus
}
#endif
