// The simulated key enclave and AES engine. Slot contents persist in the
// state folder; AES comes from mbedtls. No key byte ever reaches a log.
#include "hal/rova_hal_crypto.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "lib/toolbox/crc32_calc.h"
#include "rova/core/check.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/state_file.h"
#include "targets/host/hal/crypto_host.h"

namespace {

constexpr size_t kSlots = HOST_CRYPTO_SLOTS;
constexpr size_t kKeyMax = 32;
constexpr uint32_t kEnclaveMagic = 0x434E454EU; // "NENC"
constexpr uint32_t kFactoryMagic = 0x4341464EU; // "NFAC"
constexpr uint32_t kFormatVersion = 1;
// The slot file gained a CRC-32 after the slots; version 1 files stay readable.
constexpr uint32_t kSlotFileVersion = 2;
constexpr size_t kHeaderSize = 8;
constexpr size_t kSlotRecordSize = 2 + kKeyMax; // used, key size, key
// Record i starts at 8 + 34 * i, so slot 1 begins at byte 42. In version 2 the CRC-32 follows the
// last record and covers every byte before it, header included.
constexpr size_t kSlotsEnd = kHeaderSize + kSlots * kSlotRecordSize;
constexpr size_t kEnclaveFileSize = kSlotsEnd + 4;
constexpr size_t kFactoryFileSize = kHeaderSize + ROVA_HAL_CRYPTO_ENCLAVE_FACTORY_KEY_SLOTS * kKeyMax;

using Slot = HostCryptoSlot;
static_assert(sizeof(Slot::key) == kKeyMax);

// The first access moves Unread to Ready or Broken, and that result stays until
// host_crypto_forget: a Broken enclave refuses without reading its file again.
enum class Health { Unread, Ready, Broken };

// The mutex guards all the other fields; functions ending in _locked expect the caller to hold it.
// The two AES contexts are in use only while `loaded` is true, and both share the one `iv`.
struct Enclave {
    std::mutex mutex;
    Health health = Health::Unread;
    Slot slots[kSlots] = {};
    bool loaded = false;
    uint8_t loaded_slot = 0;
    uint8_t iv[ROVA_HAL_CRYPTO_IV_SIZE] = {};
    mbedtls_aes_context encrypt;
    mbedtls_aes_context decrypt;
};

Enclave g_enclave;

// Shifts fix the order as little-endian on any host: 0x434E454E is stored as 4E 45 4E 43, which
// reads "NENC" in the file.
void put_u32(uint8_t* out, uint32_t value) {
    for(int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_u32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
           (static_cast<uint32_t>(in[3]) << 24);
}




bool random_bytes(uint8_t* out, size_t size) {
    size_t done = 0;
    while(done < size) {
        const ssize_t got = getrandom(out + done, size - done, 0);
        // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
        // goes on from `done`.
        if(got < 0 && errno == EINTR) continue;
        if(got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Needs at least 8 readable bytes. It accepts version 1 alone, which suits the factory file; the
// slot file has its own version check in host_crypto_slots_decode.
bool header_ok(const uint8_t* data, uint32_t magic) {
    return get_u32(data) == magic && get_u32(data + 4) == kFormatVersion;
}

// The factory keys of this state folder, drawn once.
bool load_factory_keys(uint8_t* keys) {
    char path[HOST_PATH_SIZE];
    if(!host_state_path(path, sizeof(path), HOST_CRYPTO_FACTORY_FILE_NAME)) return false;
    uint8_t data[kFactoryFileSize];
    bool ok = host_state_read_exact(path, data, sizeof(data)) && header_ok(data, kFactoryMagic);
    if(!ok) {
        // An existing file is never replaced: newly drawn keys would not decrypt anything
        // encrypted under the old ones.
        if(access(path, F_OK) == 0) {
            fprintf(stderr, "crypto: %s is damaged; the enclave stays unavailable\n", path);
            return false;
        }
        put_u32(data, kFactoryMagic);
        put_u32(data + 4, kFormatVersion);
        // Keys count only once they are on disk. If the write fails, `keys` is left unfilled, as
        // those keys would be lost at the next start.
        ok = random_bytes(data + kHeaderSize, sizeof(data) - kHeaderSize) && host_state_write_atomic(path, data, sizeof(data));
    }
    if(ok) memcpy(keys, data + kHeaderSize, sizeof(data) - kHeaderSize);
    mbedtls_platform_zeroize(data, sizeof(data));
    return ok;
}

// Writes every slot, used or not, as one complete file in the current format, so a version 1 file
// is upgraded by the next successful store.
bool persist_locked() {
    char path[HOST_PATH_SIZE];
    if(!host_state_path(path, sizeof(path), HOST_CRYPTO_ENCLAVE_FILE_NAME)) return false;
    uint8_t data[kEnclaveFileSize] = {};
    put_u32(data, kEnclaveMagic);
    put_u32(data + 4, kSlotFileVersion);
    for(size_t i = 0; i < kSlots; i++) {
        uint8_t* record = data + kHeaderSize + i * kSlotRecordSize;
        const Slot& slot = g_enclave.slots[i];
        record[0] = slot.used ? 1 : 0;
        record[1] = slot.size;
        memcpy(record + 2, slot.key, kKeyMax);
    }
    put_u32(data + kSlotsEnd, crc32_calc_buffer(0, data, kSlotsEnd));
    const bool ok = host_state_write_atomic(path, data, sizeof(data));
    mbedtls_platform_zeroize(data, sizeof(data));
    return ok;
}

// First use reads the slots, or provisions a new enclave with the factory keys.
bool ready_locked() {
    if(g_enclave.health == Health::Unread) {
        // Set before anything is tried, so each failing path below ends as Broken; just a good
        // decode or a saved new enclave turns it into Ready.
        g_enclave.health = Health::Broken;
        char path[HOST_PATH_SIZE];
        if(host_state_path(path, sizeof(path), HOST_CRYPTO_ENCLAVE_FILE_NAME)) {
            // The spare byte exposes a file that is too long: it gives a count above
            // kEnclaveFileSize, which the decoder's exact size check refuses.
            uint8_t data[kEnclaveFileSize + 1];
            const ssize_t got = host_state_read(path, data, sizeof(data));
            if(got >= 0) {
                if(host_crypto_slots_decode(data, static_cast<size_t>(got), g_enclave.slots)) {
                    g_enclave.health = Health::Ready;
                } else {
                    fprintf(stderr, "crypto: %s is damaged; the enclave stays unavailable\n", path);
                }
            } else if(errno != ENOENT) {
                fprintf(stderr, "crypto: %s cannot be read; the enclave stays unavailable\n", path);
            } else {
                // Reached only when the slot file does not exist. Factory keys have their own
                // file, so losing enclave.bin alone brings the same factory keys back, while
                // stored user keys and the master key are gone.
                uint8_t factory[ROVA_HAL_CRYPTO_ENCLAVE_FACTORY_KEY_SLOTS * kKeyMax];
                if(load_factory_keys(factory)) {
                    for(size_t i = 0; i < ROVA_HAL_CRYPTO_ENCLAVE_FACTORY_KEY_SLOTS; i++) {
                        // Slot 0 is kept for the master key, so factory key 0 goes to slot 1.
                        Slot& slot = g_enclave.slots[1 + i];
                        slot.used = true;
                        slot.size = kKeyMax;
                        memcpy(slot.key, factory + i * kKeyMax, kKeyMax);
                    }
                    mbedtls_platform_zeroize(factory, sizeof(factory));
                    if(persist_locked()) g_enclave.health = Health::Ready;
                }
            }
            mbedtls_platform_zeroize(data, sizeof(data));
        }
    }
    return g_enclave.health == Health::Ready;
}

void unload_locked() {
    if(!g_enclave.loaded) return;
    mbedtls_aes_free(&g_enclave.encrypt);
    mbedtls_aes_free(&g_enclave.decrypt);
    mbedtls_platform_zeroize(g_enclave.iv, sizeof(g_enclave.iv));
    g_enclave.loaded = false;
    g_enclave.loaded_slot = 0;
}

// An encrypted key is the master key's AES-CTR stream over the key bytes,
// with the 12-byte nonce after them and a block counter from 0.
bool unwrap_key(const uint8_t* wrapped, size_t size, const uint8_t* nonce, uint8_t* key) {
    const Slot& master = g_enclave.slots[0];
    if(!master.used) return false;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // CTR mode runs the cipher forwards in both directions, so unwrapping also needs the
    // encryption key schedule.
    bool ok = mbedtls_aes_setkey_enc(&aes, master.key, master.size * 8U) == 0;
    uint8_t counter[16] = {};
    uint8_t stream[16] = {};
    size_t offset = 0;
    // The nonce fills bytes 0-11 and bytes 12-15 stay zero as the block counter. A 16-byte key
    // uses counter 0; a 32-byte key uses 0 and 1.
    memcpy(counter, nonce, ROVA_HAL_CRYPTO_ENCRYPTED_KEY_EXTRA);
    ok = ok && mbedtls_aes_crypt_ctr(&aes, size, &offset, counter, stream, wrapped, key) == 0;
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(stream, sizeof(stream));
    return ok;
}

// mbedtls updates g_enclave.iv in place, so successive calls continue one CBC chain: two calls of
// 16 bytes give the same output as one of 32. A new message with its own IV needs the key unloaded
// and loaded again. Switching direction under one load carries the same IV state over.
bool aes_cbc(int mode, const uint8_t* input, uint8_t* output, size_t size) {
    rova_check(input || size == 0);
    rova_check(output || size == 0);
    std::lock_guard<std::mutex> lock(g_enclave.mutex);
    // Comes before the zero-size case, so even an empty request fails when no key is loaded.
    if(!g_enclave.loaded || size % ROVA_HAL_CRYPTO_BLOCK_SIZE != 0) return false;
    if(size == 0) return true;
    mbedtls_aes_context* context = mode == MBEDTLS_AES_ENCRYPT ? &g_enclave.encrypt : &g_enclave.decrypt;
    return mbedtls_aes_crypt_cbc(context, mode, size, g_enclave.iv, input, output) == 0;
}

} // namespace

extern "C" {

bool rova_hal_crypto_enclave_store_key(const RovaHalCryptoKey* key, uint8_t* slot) {
    rova_check(key && key->data);
    rova_check(slot);
    const size_t size = key->size == RovaHalCryptoKeySize128 ? 16 : 32;
    std::lock_guard<std::mutex> lock(g_enclave.mutex);
    if(!ready_locked()) return false;

    size_t target = 0;
    if(key->type == RovaHalCryptoKeyTypeMaster) {
        // The master key can be stored once; a second attempt is refused rather than overwriting
        // the one that wrapped keys depend on.
        if(g_enclave.slots[0].used) return false;
    } else {
        target = 1;
        // Takes the lowest free slot from 1 up. With factory keys in slots 1-10, the first key
        // stored after them lands in slot 11.
        while(target < kSlots && g_enclave.slots[target].used)
            target++;
        if(target == kSlots) return false;
    }

    // Starts zeroed, so a 128-bit key leaves the last 16 key bytes zero in memory and in the file.
    Slot fresh = {};
    fresh.used = true;
    fresh.size = static_cast<uint8_t>(size);
    if(key->type == RovaHalCryptoKeyTypeEncrypted) {
        // The nonce directly follows the wrapped key: for a 16-byte key it is data[16] to
        // data[27], so the caller's buffer must hold 28 bytes.
        if(!unwrap_key(key->data, size, key->data + size, fresh.key)) return false;
    } else {
        memcpy(fresh.key, key->data, size);
    }
    // Kept for undoing the change: if the file cannot be written, memory goes back to the old
    // slot. `slot` is set only after the save succeeds.
    const Slot previous = g_enclave.slots[target];
    g_enclave.slots[target] = fresh;
    mbedtls_platform_zeroize(&fresh, sizeof(fresh));
    if(!persist_locked()) {
        g_enclave.slots[target] = previous;
        return false;
    }
    *slot = static_cast<uint8_t>(target);
    return true;
}

bool rova_hal_crypto_enclave_load_key(uint8_t slot, const uint8_t* iv) {
    rova_check(iv);
    std::lock_guard<std::mutex> lock(g_enclave.mutex);
    // One key at a time: a second load fails until the first is unloaded, even for the same slot.
    if(!ready_locked() || g_enclave.loaded) return false;
    // The master key in slot 0 cannot be loaded for data; here it serves only to unwrap other
    // keys.
    if(slot == 0 || slot >= kSlots || !g_enclave.slots[slot].used) return false;
    const Slot& key = g_enclave.slots[slot];
    mbedtls_aes_init(&g_enclave.encrypt);
    mbedtls_aes_init(&g_enclave.decrypt);
    // Set before the key schedules are built, because unload_locked returns early without it and
    // would not free the contexts after a failure.
    g_enclave.loaded = true;
    g_enclave.loaded_slot = slot;
    memcpy(g_enclave.iv, iv, sizeof(g_enclave.iv));
    const unsigned bits = key.size * 8U;
    if(mbedtls_aes_setkey_enc(&g_enclave.encrypt, key.key, bits) != 0 ||
       mbedtls_aes_setkey_dec(&g_enclave.decrypt, key.key, bits) != 0) {
        unload_locked();
        return false;
    }
    return true;
}

bool rova_hal_crypto_enclave_unload_key(uint8_t slot) {
    std::lock_guard<std::mutex> lock(g_enclave.mutex);
    // The caller must name the slot that is loaded; a different number leaves the loaded key in
    // place.
    if(!g_enclave.loaded || g_enclave.loaded_slot != slot) return false;
    unload_locked();
    return true;
}

bool rova_hal_crypto_encrypt(const uint8_t* input, uint8_t* output, size_t size) {
    return aes_cbc(MBEDTLS_AES_ENCRYPT, input, output, size);
}

bool rova_hal_crypto_decrypt(const uint8_t* input, uint8_t* output, size_t size) {
    return aes_cbc(MBEDTLS_AES_DECRYPT, input, output, size);
}

void host_crypto_forget(void) {
    std::lock_guard<std::mutex> lock(g_enclave.mutex);
    unload_locked();
    mbedtls_platform_zeroize(g_enclave.slots, sizeof(g_enclave.slots));
    g_enclave.health = Health::Unread;
}

bool host_crypto_slots_decode(const uint8_t* data, size_t size, HostCryptoSlot slots[HOST_CRYPTO_SLOTS]) {
    if(size < kHeaderSize || get_u32(data) != kEnclaveMagic) return false;
    const uint32_t version = get_u32(data + 4);
    if(version == kFormatVersion) {
        if(size != kSlotsEnd) return false;
    } else if(version == kSlotFileVersion) {
        if(size != kEnclaveFileSize || get_u32(data + kSlotsEnd) != crc32_calc_buffer(0, data, kSlotsEnd)) return false;
    } else {
        return false;
    }
    // All records are checked before the second loop copies any, so a bad one leaves `slots`
    // untouched. The key size is checked only for used records.
    for(size_t i = 0; i < kSlots; i++) {
        const uint8_t* record = data + kHeaderSize + i * kSlotRecordSize;
        if(record[0] > 1 || (record[0] && record[1] != 16 && record[1] != 32)) return false;
    }
    for(size_t i = 0; i < kSlots; i++) {
        const uint8_t* record = data + kHeaderSize + i * kSlotRecordSize;
        slots[i].used = record[0] == 1;
        slots[i].size = record[1];
        memcpy(slots[i].key, record + 2, kKeyMax);
    }
    return true;
}

// Counts factory slots that hold a 32-byte key, without comparing key bytes. An enclave that is
// not ready reports zero valid keys, and the expected number is filled in either way.
bool rova_hal_crypto_enclave_verify(uint8_t* keys_nb, uint8_t* valid_keys_nb) {
    rova_check(keys_nb && valid_keys_nb);
    std::lock_guard<std::mutex> lock(g_enclave.mutex);
    *keys_nb = ROVA_HAL_CRYPTO_ENCLAVE_FACTORY_KEY_SLOTS;
    uint8_t valid = 0;
    if(ready_locked()) {
        for(size_t i = 1; i <= ROVA_HAL_CRYPTO_ENCLAVE_FACTORY_KEY_SLOTS; i++) {
            const Slot& slot = g_enclave.slots[i];
            if(slot.used && slot.size == kKeyMax) valid++;
        }
    }
    *valid_keys_nb = valid;
    return valid == *keys_nb;
}

// Unlike loading, this also accepts slot 0. All 32 bytes are copied whatever the key size, so the
// buffer must have that room.
bool host_crypto_peek_key(uint8_t slot, uint8_t key[32], size_t* key_size) {
    rova_check(key && key_size);
    std::lock_guard<std::mutex> lock(g_enclave.mutex);
    if(!ready_locked() || slot >= kSlots || !g_enclave.slots[slot].used) return false;
    memcpy(key, g_enclave.slots[slot].key, kKeyMax);
    *key_size = g_enclave.slots[slot].size;
    return true;
}

} // extern "C"
