// Factory data (32 bytes) and identifier (8 bytes) as otp.bin and uid.bin
// may hold them: every getter answers, names stay terminated and short.
#include <string.h>

#include "hal/rova_hal_version.h"
#include "targets/host/hal/version_host.h"
#include "tests/fuzz/fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t otp[ROVA_HAL_VERSION_OTP_SIZE] = {};
    uint8_t uid[ROVA_HAL_VERSION_UID_SIZE] = {};
    if(size < sizeof(otp) + sizeof(uid)) return 0;
    memcpy(otp, data, sizeof(otp));
    memcpy(uid, data + sizeof(otp), sizeof(uid));
    host_version_identity_decode(otp, uid);

    const char* name = rova_hal_version_get_name_ptr();
    // No name at all is null.
    FUZZ_REQUIRE(!name || (name[0] && strlen(name) <= ROVA_HAL_VERSION_NAME_LENGTH));
    FUZZ_REQUIRE(strlen(rova_hal_version_get_device_name_ptr()) < 32);
    FUZZ_REQUIRE(rova_hal_version_get_hw_region_name() != nullptr);
    const uint8_t* mac = rova_hal_version_get_ble_mac();
    FUZZ_REQUIRE(mac && mac[0] == uid[0] && mac[5] == uid[6]);
    (void)rova_hal_version_get_hw_version();
    (void)rova_hal_version_get_hw_target();
    (void)rova_hal_version_get_hw_body();
    (void)rova_hal_version_get_hw_connect();
    (void)rova_hal_version_do_i_belong_here();
    return 0;
}
