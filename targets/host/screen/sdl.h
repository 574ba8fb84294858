/**
 * The SDL window of the host screen: the display scaled, keys with real
 * key-up events.
 */
#pragma once

#include <stddef.h>

namespace host_sdl {

// Opens the window on a thread of its own; false with `error` filled when no
// window can be had.
bool start(unsigned scale, char* error, size_t error_size);

} // namespace host_sdl
