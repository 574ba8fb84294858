/*
 * Digests a file with the MD5 of mbedtls, reading it in blocks. Small wrappers give the digest
 * calls one set of names under either library generation, with 0 as success. md5_calc_file does
 * the whole job from open to close, and md5_string_calc_file only turns its 16 bytes into text.
 */
#include "lib/toolbox/md5_calc.h"

#include <mbedtls/md5.h>
#include <mbedtls/version.h>

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

constexpr size_t kBlockSize = 512;

/* The digest calls lost their _ret suffix in mbedtls 3. */
#if MBEDTLS_VERSION_MAJOR >= 3
int md5_starts(mbedtls_md5_context* ctx) {
    return mbedtls_md5_starts(ctx);
}
int md5_update(mbedtls_md5_context* ctx, const uint8_t* data, size_t size) {
    return mbedtls_md5_update(ctx, data, size);
}
int md5_finish(mbedtls_md5_context* ctx, uint8_t output[16]) {
    return mbedtls_md5_finish(ctx, output);
}
#else
int md5_starts(mbedtls_md5_context* ctx) {
    return mbedtls_md5_starts_ret(ctx);
}
int md5_update(mbedtls_md5_context* ctx, const uint8_t* data, size_t size) {
    return mbedtls_md5_update_ret(ctx, data, size);
}
int md5_finish(mbedtls_md5_context* ctx, uint8_t output[16]) {
    return mbedtls_md5_finish_ret(ctx, output);
}
#endif

} // namespace

extern "C" {

bool md5_calc_file(File* file, const char* path, uint8_t output[16], FS_Error* file_error) {
    rova_check(file);
    rova_check(path);
    rova_check(output);

    bool result = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(result) {
        uint8_t* block = static_cast<uint8_t*>(rova_malloc(kBlockSize));
        mbedtls_md5_context md5;
        mbedtls_md5_init(&md5);
        result = md5_starts(&md5) == 0;
        while(result) {
            const size_t count = storage_file_read(file, block, kBlockSize);
            // Tested before the count, because a count of 0 alone cannot tell a failed read from
            // the end of the file.
            if(storage_file_get_error(file) != FSE_OK) {
                result = false;
                break;
            }
            if(count == 0) break;
            result = md5_update(&md5, block, count) == 0;
        }
        // Finishing into a local array keeps the caller's `output` unchanged if that last step
        // fails.
        uint8_t digest[16];
        if(result) result = md5_finish(&md5, digest) == 0;
        if(result) {
            for(size_t i = 0; i < sizeof(digest); i++)
                output[i] = digest[i];
        }
        mbedtls_md5_free(&md5);
        rova_free(block);
    }

    // Taken before the close, so it reports the open or the reads. A failure inside mbedtls also
    // answers false, though the file error may then still be FSE_OK.
    if(file_error) *file_error = storage_file_get_error(file);
    storage_file_close(file);
    return result;
}

bool md5_string_calc_file(File* file, const char* path, RovaString* output, FS_Error* file_error) {
    rova_check(output);
    uint8_t digest[16];
    if(!md5_calc_file(file, path, digest, file_error)) return false;
    // The reset waits until the digest has succeeded, so a failure leaves the caller's string as
    // it was.
    rova_string_reset(output);
    for(uint8_t byte : digest)
        rova_string_cat_printf(output, "%02x", byte);
    return true;
}

} // extern "C"
