/*
 * Feeds an open file block by block through crc32_calc_buffer, carrying the running value from one
 * block to the next.
 */
#include "lib/toolbox/crc32_calc.h"

#include "applications/services/storage/storage.h"

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {
constexpr size_t kBlockSize = 512;
}

extern "C" {

uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context) {
    rova_check(file);
    rova_check(storage_file_is_open(file));

    uint8_t* block = static_cast<uint8_t*>(rova_malloc(kBlockSize));
    uint32_t crc = 0;
    storage_file_seek(file, 0, true);
    const uint64_t size = storage_file_size(file);
    uint64_t position = 0;
    while(position < size) {
        const size_t count = storage_file_read(file, block, kBlockSize);
        // Without this exit the loop would spin if the file yields less than its measured size.
        if(count == 0) break;
        crc = crc32_calc_buffer(crc, block, count);
        position += count;
        // For 1300 bytes the callback gets 39 at 512 and 78 at 1024; the last 276 bytes bring no
        // call.
        if(progress_cb && position % kBlockSize == 0) {
            /* The file may have grown since its size was taken. */
            const uint64_t percent = position >= size ? 100 : position * 100 / size;
            progress_cb(static_cast<uint8_t>(percent), context);
        }
    }
    rova_free(block);
    return crc;
}

} // extern "C"
