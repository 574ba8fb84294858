// The RTC block file as the state folder may hold it: a sound block decodes
// with its alarm in range and reads back the same after writing it again.
#include <string.h>

#include "targets/host/hal/rtc_host.h"
#include "tests/fuzz/fuzz_require.h"

namespace {

bool same(const HostRtcImage& a, const HostRtcImage& b) {
    return memcmp(a.regs, b.regs, sizeof(a.regs)) == 0 && memcmp(&a.calendar, &b.calendar, sizeof(a.calendar)) == 0 &&
           a.calendar_ref_wall_ns == b.calendar_ref_wall_ns && a.alarm.hour == b.alarm.hour &&
           a.alarm.minute == b.alarm.minute && a.alarm.second == b.alarm.second &&
           a.alarm_enabled == b.alarm_enabled && a.alarm_pending == b.alarm_pending;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HostRtcImage image{};
    if(host_rtc_image_decode(data, size, &image)) return 0;
    FUZZ_REQUIRE(size == HOST_RTC_FILE_SIZE);
    FUZZ_REQUIRE(image.alarm.hour < 24 && image.alarm.minute < 60 && image.alarm.second < 60);
    uint8_t again[HOST_RTC_FILE_SIZE];
    host_rtc_image_encode(&image, again);
    HostRtcImage reread{};
    FUZZ_REQUIRE(host_rtc_image_decode(again, sizeof(again), &reread) == nullptr);
    FUZZ_REQUIRE(same(image, reread));
    return 0;
}
