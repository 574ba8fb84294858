// Reset entry of the firmware: kernel, early hardware, boot path choice.
#include "hal/rova_hal.h"
#include "hal/rova_hal_light.h"
#include "hal/rova_hal_power.h"
#include "hal/rova_hal_resources.h"
#include "hal/rova_hal_rtc.h"
#include "hal/src/nimbal_boot.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/thread.h"
#include "rova/nimbal.h"
#include "rova/rova.h"

namespace {

// Body of the InitSrv thread. It runs only on a normal boot, since the special paths reset before
// the thread is started.
int32_t init_task(void* context) {
    (void)context;
    rova_hal_init();
    nimbal_init();
    rova_background();
}

bool pressed(const GpioPin* pin) {
    // The button pins read low while held, so a false level means pressed.
    return !rova_hal_gpio_read(pin);
}

} // namespace

extern "C" void nimbal_firmware_main(void) {
    rova_init();
    rova_hal_init_early();

    RovaThread* init = rova_thread_alloc_ex("InitSrv", 1024, init_task, NULL);
    rova_thread_set_priority(init, RovaThreadPriorityInit);

    rova_hal_light_sequence("RGB");
    rova_delay_ms(100);

    RovaHalRtcBootMode boot_mode = rova_hal_rtc_get_boot_mode();
    // The left button is tested before the Update mode, so holding it wins over a pending update,
    // which the mode change below then drops.
    if(boot_mode == RovaHalRtcBootModeDfu || pressed(&gpio_button_left)) {
        rova_hal_light_sequence("rgb WB");
        // Stored before the call, so a reset in the middle of it does not lead back here through
        // the boot mode.
        rova_hal_rtc_set_boot_mode(RovaHalRtcBootModeNormal);
        nimbal_boot_dfu_exec();
        rova_hal_power_reset();
    } else if(boot_mode == RovaHalRtcBootModeUpdate) {
        rova_hal_light_sequence("rgb BR");
        nimbal_boot_update_exec();
        // A failing update must not loop.
        rova_hal_rtc_set_boot_mode(RovaHalRtcBootModeNormal);
        rova_hal_power_reset();
    } else if(pressed(&gpio_button_up)) {
        rova_hal_light_sequence("rgb WR");
        nimbal_boot_recovery_exec();
        rova_hal_power_reset();
    } else {
        rova_hal_light_sequence("rgb G");
        // Must come before rova_run, which is not expected to return.
        rova_thread_start(init);
        rova_run();
        rova_crash("Kernel is Dead");
    }
}
