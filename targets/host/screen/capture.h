/**
 * Frames and keys as the firmware sees them: every frame the GUI commits
 * (taken from the canvas's commit callback, so each is seen exactly once)
 * and every button event the input service publishes. The firmware side
 * only copies and counts, without locks or host calls that wait.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "applications/services/input/input.h"
#include "hal/rova_hal_resources.h"
#include "targets/host/screen/frame.h"

namespace host_capture {

// Before the firmware starts: hooks into the GUI service once it is up.
void install();

// The latest committed frame and its number (frames since boot; 0: none yet).
uint32_t latest(uint8_t out[HOST_FRAME_SIZE]);
uint32_t frame_count();

// Committed frames in order, for one reader (the screen's front-end). False
// when none waits. `lost` counts frames the reader fell too far behind for.
bool next(uint8_t out[HOST_FRAME_SIZE], uint32_t* number, uint32_t* lost);

// Events of one type for a key published so far.
uint32_t events(InputKey key, InputType type);

} // namespace host_capture
