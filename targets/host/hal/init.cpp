// Board bring-up of the simulated device, in the order the firmware expects.
#include "hal/rova_hal.h"
#include "hal/rova_hal_cortex.h"
#include "hal/rova_hal_light.h"
#include "hal/rova_hal_memory.h"
#include "hal/rova_hal_region.h"
#include "hal/rova_hal_resources.h"
#include "hal/rova_hal_rtc.h"
#include "hal/rova_hal_usb.h"
#include "hal/rova_hal_version.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/gpio_host.h"
#include "targets/host/hal/serial_log.h"

extern "C" {

void rova_hal_init_early(void) {
    const HostBoardConfig* board = host_board_config();
    rova_hal_cortex_init_early();
    // Buttons held while the device powers up.
    host_gpio_set_input_level(&gpio_button_left, !board->hold_left_at_boot);
    host_gpio_set_input_level(&gpio_button_up, !board->hold_up_at_boot);
    rova_hal_light_init();
    rova_hal_rtc_init_early();
    // The serial log needs only the RTC's log device and baud rate: up this
    // early, it carries the version's start-up line and the boot paths.
    host_serial_log_init();
    rova_hal_version_init();
    if(board->log_level >= 0) rova_hal_rtc_set_log_level((uint8_t)board->log_level);
    if(board->boot_mode >= 0) rova_hal_rtc_set_boot_mode((RovaHalRtcBootMode)board->boot_mode);
    // The cable's host side (pty, socket, I/O thread) is host library code with
    // host-sized stack frames: set up here, on the host's own stack, it stays out
    // of InitSrv's stack figure. The later call in rova_hal_init finds it done.
    rova_hal_usb_init();
}

void rova_hal_init(void) {
    rova_hal_rtc_init();
    rova_hal_region_init();
    rova_hal_memory_init();
    rova_hal_usb_init();
}

} // extern "C"
