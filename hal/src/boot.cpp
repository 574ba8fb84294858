// Special boot paths. The update installer, recovery and the USB firmware
// upgrade mode are not built yet: each path returns and the device resets.
#include "hal/src/nimbal_boot.h"

#include "rova/core/log.h"

extern "C" {

void nimbal_boot_dfu_exec(void) {
    ROVA_LOG_W("Boot", "USB firmware upgrade mode is not available in this build");
}

void nimbal_boot_update_exec(void) {
    ROVA_LOG_W("Boot", "Boot-time update is not available in this build");
}

void nimbal_boot_recovery_exec(void) {
    ROVA_LOG_W("Boot", "Recovery is not available in this build");
}

} // extern "C"
