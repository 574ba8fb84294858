/**
 * The simulated key enclave. Its slots live in "enclave.bin" in the state
 * folder; the factory keys of slots 1-10 in "enclave_factory.bin" beside it,
 * drawn at random for each state folder on first use. Both are mode 0600 and
 * replaced atomically. Key bytes are never logged. Only targets/host and
 * tests include this.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "hal/rova_hal_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_CRYPTO_ENCLAVE_FILE_NAME "enclave.bin"
#define HOST_CRYPTO_FACTORY_FILE_NAME "enclave_factory.bin"
/* Slots of the slot file: the master key's slot 0 and the numbered slots. */
#define HOST_CRYPTO_SLOTS (ROVA_HAL_CRYPTO_ENCLAVE_SLOT_COUNT + 1U)

typedef struct {
    bool used;
    uint8_t size; /* 16 or 32 */
    uint8_t key[32];
} HostCryptoSlot;

/* Reads a slot file: the current format (with its CRC-32) or the earlier
 * one without. False, filling nothing, when it is damaged. */
bool host_crypto_slots_decode(const uint8_t* data, size_t size, HostCryptoSlot slots[HOST_CRYPTO_SLOTS]);

/* Forgets what is held in memory, as a restart of the simulator would: the
 * next access reads the state folder again and no key is loaded. */
void host_crypto_forget(void);

/* Test hook: the key bytes of a slot (32 bytes; a 128-bit key fills the
 * first 16). False for an empty slot. */
bool host_crypto_peek_key(uint8_t slot, uint8_t key[32], size_t* key_size);

#ifdef __cplusplus
}
#endif
