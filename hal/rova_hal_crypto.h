/**
 * AES-256-CBC with keys held in the secure enclave of the radio core.
 *
 * The enclave has a master key slot (0) and key slots 1 to
 * ROVA_HAL_CRYPTO_ENCLAVE_SLOT_COUNT. A stored key can never be read back or
 * overwritten; it is only used after loading it into the engine with an IV.
 * One key is loaded at a time, and encryption and decryption continue the
 * CBC chain of the loaded key until it is unloaded.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ROVA_HAL_CRYPTO_ENCLAVE_SLOT_COUNT 100U
/* Slots 1 to this hold the factory keys of the device. */
#define ROVA_HAL_CRYPTO_ENCLAVE_FACTORY_KEY_SLOTS 10U
#define ROVA_HAL_CRYPTO_IV_SIZE 16U
#define ROVA_HAL_CRYPTO_BLOCK_SIZE 16U
/* Extra bytes of an encrypted key: its 12-byte nonce, after the key. */
#define ROVA_HAL_CRYPTO_ENCRYPTED_KEY_EXTRA 12U

typedef enum {
    RovaHalCryptoKeyTypeMaster, /* plain key, slot 0, once */
    RovaHalCryptoKeyTypeSimple, /* plain key */
    RovaHalCryptoKeyTypeEncrypted, /* key encrypted with the master key */
} RovaHalCryptoKeyType;

typedef enum {
    RovaHalCryptoKeySize128,
    RovaHalCryptoKeySize256,
} RovaHalCryptoKeySize;

typedef struct {
    RovaHalCryptoKeyType type;
    RovaHalCryptoKeySize size;
    /* 16 or 32 key bytes; an encrypted key has its nonce after them. */
    const uint8_t* data;
} RovaHalCryptoKey;

/* Checks the factory key slots: their number and how many hold a sound key.
 * True when every one does. */
bool rova_hal_crypto_enclave_verify(uint8_t* keys_nb, uint8_t* valid_keys_nb);
/* Stores the key in the next free slot (the master key in slot 0) and reports
 * the slot; false when the enclave refuses it. */
bool rova_hal_crypto_enclave_store_key(const RovaHalCryptoKey* key, uint8_t* slot);
/* Loads the key of `slot` with a 16-byte IV; false for an empty or unknown slot
 * or while another key is loaded. */
bool rova_hal_crypto_enclave_load_key(uint8_t slot, const uint8_t* iv);
/* False unless `slot` is the loaded one. */
bool rova_hal_crypto_enclave_unload_key(uint8_t slot);
/* Whole blocks only (`size` a multiple of 16), with the loaded key. */
bool rova_hal_crypto_encrypt(const uint8_t* input, uint8_t* output, size_t size);
bool rova_hal_crypto_decrypt(const uint8_t* input, uint8_t* output, size_t size);

#ifdef __cplusplus
}
#endif
