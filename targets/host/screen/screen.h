/**
 * The simulator's screen and keys: the device display drawn in the terminal
 * (half blocks) or in an SDL window, keys driving the button pins, PNG
 * screenshots and frame dumps.
 */
#pragma once

#include <stdbool.h>

#include "targets/host/hal/board.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Before the firmware starts. Decides where the screen goes: the SDL window
 * with --sdl, else the terminal when standard output is one and the run is
 * not headless, else nowhere. With the screen in the terminal the serial log
 * and standard error go to the log file ("<state>/log.txt" unless
 * --log-file). Installs the screenshot signal (SIGUSR1) and restores the
 * terminal on exit. False, with a message on standard error, when the
 * screen cannot be set up as asked. */
bool host_screen_start(HostBoardConfig* config);

#ifdef __cplusplus
}
#endif
