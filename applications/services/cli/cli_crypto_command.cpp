// "crypto": AES-256-CBC with keys of the secure enclave.
#include "applications/services/cli/cli_main_commands.h"

#include <stdio.h>
#include <string.h>

#include "hal/rova_hal_crypto.h"
#include "lib/toolbox/args.h"
#include "lib/toolbox/hex.h"
#include "rova/core/memmgr.h"
#include "rova/core/thread.h"

namespace {

// An int, so that comparisons with the parsed slot are signed and a negative slot is not turned
// into a large unsigned number.
constexpr int kSlotMax = static_cast<int>(ROVA_HAL_CRYPTO_ENCLAVE_SLOT_COUNT);
// Fills the IV parameter when a key is loaded just to see whether it exists; no data is processed
// with it.
constexpr uint8_t kZeroIv[ROVA_HAL_CRYPTO_IV_SIZE] = {};

void crypto_print_usage() {
    rova_printf("Usage:\r\n");
    rova_printf("crypto <cmd> <args>\r\n");
    rova_printf("Cmd list:\r\n");
    rova_printf(
        "\tencrypt <key_slot:int> <iv:hex>\t - Using key from secure enclave and IV encrypt plain text with AES256CBC and encode to hex\r\n");
    rova_printf(
        "\tdecrypt <key_slot:int> <iv:hex>\t - Using key from secure enclave and IV decrypt hex encoded encrypted with AES256CBC data to plain text\r\n");
    rova_printf("\thas_key <key_slot:int>\t - Check if secure enclave has key in slot\r\n");
    rova_printf(
        "\tstore_key <key_slot:int> <key_type:str> <key_size:int> <key_data:hex>\t - Store key in secure enclave. !!! NON-REVERSABLE OPERATION - READ MANUAL FIRST !!!\r\n");
}

// Takes the slot off the front of the arguments, leaving the next word for the following reader.
// Slot 0, where store_key puts a master key, is refused here, so encrypt, decrypt and has_key
// cannot name it.
bool read_key_slot(RovaString* args, int* slot) {
    if(args_read_int_and_trim(args, slot) && *slot >= 1 && *slot <= kSlotMax) return true;
    rova_printf("Incorrect or missing slot, expected int 1-100");
    return false;
}

// Slot and IV, then the key loaded with that IV.
bool load_key_from_args(RovaString* args, int* slot) {
    // Prints its own message on each failure, so callers simply return.
    if(!read_key_slot(args, slot)) return false;
    uint8_t iv[ROVA_HAL_CRYPTO_IV_SIZE];
    if(!args_read_hex_bytes(args, iv, sizeof(iv))) {
        rova_printf("Incorrect or missing IV, expected 16 bytes in hex");
        return false;
    }
    if(!rova_hal_crypto_enclave_load_key(static_cast<uint8_t>(*slot), iv)) {
        rova_printf("Unable to load key from slot %d", *slot);
        return false;
    }
    // The key is now loaded, and the caller must unload the same slot when done. On the false
    // paths there is nothing to unload.
    return true;
}

// Reads keystrokes until Ctrl+C (then a line end is printed) or a broken pipe.
// Printable bytes are echoed and kept; CR prints a line end and keeps
// `cr_text` when given.
void read_input(RovaString* input, const char* cr_text) {
    for(;;) {
        // Kept as an int so that EOF remains distinct from every byte value.
        const int c = rova_getchar();
        if(c == EOF) break;
        if(c == CLI_SYMBOL_ASCII_ETX) {
            rova_printf("\r\n");
            break;
        }
        // Other control bytes, backspace and DEL included, are dropped without echo, so typed text
        // cannot be corrected.
        if(c >= 0x20 && c < 0x7F) {
            rova_putchar(c);
            rova_string_push_back(input, static_cast<char>(c));
        } else if(c == '\r') {
            rova_printf("\r\n");
            if(cr_text) rova_string_cat_str(input, cr_text);
        }
        // The echo has no line end, so without a flush the typed character could sit in the output
        // buffer.
        rova_thread_stdout_flush();
    }
}

// True when the enclave has a key in `slot`; the probe leaves nothing loaded.
bool slot_has_key(int slot) {
    // The range is checked before the cast, since narrowing to uint8_t would make 256 look like
    // slot 0.
    if(slot < 0 || slot > kSlotMax) return false;
    if(!rova_hal_crypto_enclave_load_key(static_cast<uint8_t>(slot), kZeroIv)) return false;
    rova_hal_crypto_enclave_unload_key(static_cast<uint8_t>(slot));
    return true;
}

// Order matters: the key is loaded before the prompt, so a bad slot or IV is reported before any
// text is typed, and it stays loaded until the end of the function.
void crypto_encrypt(RovaString* args) {
    int slot = 0;
    if(!load_key_from_args(args, &slot)) return;
    rova_printf("Enter plain text and press Ctrl+C to complete encryption:\r\n");
    RovaString* input = rova_string_alloc();
    // Each Enter becomes CR LF in the plain text; the closing Ctrl+C adds nothing.
    read_input(input, "\r\n");
    const size_t length = rova_string_size(input);
    if(length == 0) {
        rova_printf("No input");
    } else {
        // The text with its terminating zero, padded with zeros to whole blocks.
        const size_t size =
            (length + 1 + ROVA_HAL_CRYPTO_BLOCK_SIZE - 1) / ROVA_HAL_CRYPTO_BLOCK_SIZE * ROVA_HAL_CRYPTO_BLOCK_SIZE;
        // With the 16-byte AES block, 5 characters need 6 bytes and take one block, while 16
        // characters need 17 and take two. The zeroed buffer supplies both the terminator and the
        // padding, so the copy below moves just the text.
        uint8_t* plain = static_cast<uint8_t*>(rova_calloc(1, size));
        uint8_t* cipher = static_cast<uint8_t*>(rova_malloc(size));
        memcpy(plain, rova_string_get_cstr(input), length);
        if(rova_hal_crypto_encrypt(plain, cipher, size)) {
            rova_printf("Hex-encoded encrypted data:\r\n");
            for(size_t i = 0; i < size; i++) {
                // Starts a new line before every 80 bytes, which is 160 hex digits, including
                // before the first.
                if(i % 80 == 0) rova_printf("\r\n");
                rova_printf("%02x", cipher[i]);
            }
            rova_printf("\r\n");
        } else {
            rova_printf("Failed to encrypt input");
        }
        // Wipes the plain text before its memory goes back to the heap, whether or not encryption
        // worked.
        memset(plain, 0, size);
        rova_free(plain);
        rova_free(cipher);
    }
    rova_string_free(input);
    // Reached from the empty, failed and successful branches alike, which balances the load at the
    // top.
    rova_hal_crypto_enclave_unload_key(static_cast<uint8_t>(slot));
}

void crypto_decrypt(RovaString* args) {
    int slot = 0;
    if(!load_key_from_args(args, &slot)) return;
    rova_printf("Enter Hex-encoded data and press Ctrl+C to complete decryption:\r\n");
    RovaString* input = rova_string_alloc();
    // Without a cr_text line ends are not kept, so the several lines printed by encrypt can be
    // pasted back and join into one hex string.
    read_input(input, nullptr);
    rova_string_trim(input, " \r\n\t");
    const size_t length = rova_string_size(input);
    // Two digits make one byte, so an odd count cannot be whole data. 64 digits give a size of 32.
    if(length == 0 || length % 2 != 0) {
        rova_printf("Invalid or empty input");
    } else {
        const size_t size = length / 2;
        uint8_t* cipher = static_cast<uint8_t*>(rova_malloc(size));
        uint8_t* plain = static_cast<uint8_t*>(rova_calloc(1, size));
        if(!hex_chars_to_uint8_bounded(rova_string_get_cstr(input), cipher, size)) {
            rova_printf("Failed to parse input");
        } else if(rova_hal_crypto_decrypt(cipher, plain, size)) {
            rova_printf("Decrypted data:\r\n");
            // Up to the first zero, and never past the data.
            const size_t text = strnlen(reinterpret_cast<const char*>(plain), size);
            // The precision limits the print to the measured text, because decrypted data need not
            // contain a zero byte. It must be an int for "%.*s".
            rova_printf("%.*s\r\n", static_cast<int>(text), reinterpret_cast<const char*>(plain));
        } else {
            rova_printf("Failed to decrypt\r\n");
        }
        memset(plain, 0, size);
        rova_free(plain);
        rova_free(cipher);
    }
    rova_string_free(input);
    rova_hal_crypto_enclave_unload_key(static_cast<uint8_t>(slot));
}

void crypto_has_key(RovaString* args) {
    int slot = 0;
    if(!read_key_slot(args, &slot)) return;
    if(slot_has_key(slot)) {
        rova_printf("Successfully loaded key from slot %d", slot);
    } else {
        rova_printf("Unable to load key from slot %d", slot);
    }
}

// Reads slot, type, size and key data in that order, each reader removing its word from args.
// Everything is checked before the enclave is touched, as a stored key cannot be taken back.
void crypto_store_key(RovaString* args) {
    int slot = 0;
    RovaString* type_word = rova_string_alloc();
    RovaHalCryptoKeyType type = RovaHalCryptoKeyTypeSimple;
    // A failure in either read ends in the key type message below, so a missing slot is reported
    // that way too.
    bool ok = args_read_int_and_trim(args, &slot) && args_read_string_and_trim(args, type_word);
    if(ok && rova_string_equal_str(type_word, "master")) {
        type = RovaHalCryptoKeyTypeMaster;
    } else if(ok && rova_string_equal_str(type_word, "simple")) {
        type = RovaHalCryptoKeyTypeSimple;
    } else if(ok && rova_string_equal_str(type_word, "encrypted")) {
        type = RovaHalCryptoKeyTypeEncrypted;
    } else {
        ok = false;
    }
    // Freed before the result is examined, so the early returns further down have no string to
    // release.
    rova_string_free(type_word);
    if(!ok) {
        rova_printf("Incorrect or missing key type, expected master, simple or encrypted");
        return;
    }
    // Slot 0 and the master type belong together from this side; a simple key must go to 1 to 99.
    if(type == RovaHalCryptoKeyTypeMaster && slot != 0) {
        rova_printf("Master keyslot must be is 0");
        return;
    }
    if(type == RovaHalCryptoKeyTypeSimple && (slot < 1 || slot > 99)) {
        rova_printf("Simple keyslot must be in range");
        return;
    }

    int bits = 0;
    size_t key_size = 0;
    // Starts at 256, so the 256 branch below sets just the byte count.
    RovaHalCryptoKeySize size_code = RovaHalCryptoKeySize256;
    if(args_read_int_and_trim(args, &bits) && bits == 128) {
        key_size = 16;
        size_code = RovaHalCryptoKeySize128;
    } else if(bits == 256) {
        key_size = 32;
    } else {
        rova_printf("Incorrect or missing key size, expected 128 or 256");
        return;
    }
    // An encrypted key carries extra bytes besides the key itself. A simple 128-bit key is 16
    // bytes, read from 32 hex digits.
    const size_t data_size = key_size + (type == RovaHalCryptoKeyTypeEncrypted ? ROVA_HAL_CRYPTO_ENCRYPTED_KEY_EXTRA : 0);
    // Sized for the largest case, a 256-bit encrypted key; data_size says how much of it is used.
    uint8_t data[32 + ROVA_HAL_CRYPTO_ENCRYPTED_KEY_EXTRA];
    if(!args_read_hex_bytes(args, data, data_size)) {
        rova_printf("Incorrect or missing key data, expected hex encoded key with or without IV.");
        return;
    }

    // Slots fill upwards without gaps and are not overwritten: storing to 3 needs a key in 2 and
    // none in 3. Slot 1 has no predecessor to check, and slot 0 skips both tests.
    if(slot > 0) {
        if(slot != 1 && !slot_has_key(slot - 1)) {
            rova_printf("Slot %d before %d is empty, which is not allowed", slot - 1, slot);
            // The key bytes have been read by now, so each way out from here on wipes them.
            memset(data, 0, sizeof(data));
            return;
        }
        if(slot_has_key(slot)) {
            rova_printf("Key slot %d is already used", slot);
            memset(data, 0, sizeof(data));
            return;
        }
    }

    // The descriptor holds type, size and data but no slot. The enclave reports the slot through
    // `stored`, and that number is printed rather than the one asked for.
    const RovaHalCryptoKey key = {.type = type, .size = size_code, .data = data};
    uint8_t stored = 0;
    if(rova_hal_crypto_enclave_store_key(&key, &stored)) {
        rova_printf("Success. Stored to slot: %d", stored);
    } else {
        rova_printf("Failure");
    }
    memset(data, 0, sizeof(data));
}

} // namespace

extern "C" {

// Removes the first word and passes the rest of args to the matching handler. A missing or unknown
// word prints the usage.
void cli_command_crypto(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)context;
    RovaString* command = rova_string_alloc();
    if(!args_read_string_and_trim(args, command)) {
        crypto_print_usage();
    } else if(rova_string_equal_str(command, "encrypt")) {
        crypto_encrypt(args);
    } else if(rova_string_equal_str(command, "decrypt")) {
        crypto_decrypt(args);
    } else if(rova_string_equal_str(command, "has_key")) {
        crypto_has_key(args);
    } else if(rova_string_equal_str(command, "store_key")) {
        crypto_store_key(args);
    } else {
        crypto_print_usage();
    }
    rova_string_free(command);
}

} // extern "C"
