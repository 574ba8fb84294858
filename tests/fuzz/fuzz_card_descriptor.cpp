// The card descriptor ("sd.card") as a user may leave it: every field stays
// within its bounds and the label stays terminated.
#include <string.h>

#include "targets/host/hal/sd_host.h"
#include "tests/fuzz/fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RovaHalSdFsCard card;
    memset(&card, 0xA5, sizeof(card));
    host_sdfs_card_parse(reinterpret_cast<const char*>(data), size, &card);
    FUZZ_REQUIRE(memchr(card.info.label, '\0', sizeof(card.info.label)) != nullptr);
    FUZZ_REQUIRE(card.info.fs_type <= FST_EXFAT);
    return 0;
}
