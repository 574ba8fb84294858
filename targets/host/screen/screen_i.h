// Shared by the terminal and window front-ends.
#pragma once

#include <stdint.h>

#include "hal/rova_hal_resources.h"

namespace host_screen {

// Monotonic milliseconds (wraps; compare by difference).
uint32_t now_ms();
// Drives the button's pin as a press would; matches ButtonDriver::SetLevel.
void set_button(InputKey key, bool pressed, void* context);
// Front-end threads leave the exit and screenshot signals to the others, so
// that a handler never interrupts a half-written picture.
void block_front_end_signals();

} // namespace host_screen
