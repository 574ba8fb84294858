// The enclave's slot file as the state folder may hold it: a file that reads
// holds only well-formed slots, and nothing outside the slots is written.
#include <string.h>

#include "targets/host/hal/crypto_host.h"
#include "tests/fuzz/fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static HostCryptoSlot slots[HOST_CRYPTO_SLOTS + 1];
    memset(slots, 0xA5, sizeof(slots));
    const bool read = host_crypto_slots_decode(data, size, slots);
    const HostCryptoSlot& guard = slots[HOST_CRYPTO_SLOTS];
    FUZZ_REQUIRE(guard.size == 0xA5 && guard.key[31] == 0xA5);
    if(!read) return 0;
    for(size_t i = 0; i < HOST_CRYPTO_SLOTS; i++) {
        FUZZ_REQUIRE(!slots[i].used || slots[i].size == 16 || slots[i].size == 32);
    }
    return 0;
}
