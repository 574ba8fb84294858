/**
 * Host memory: two static banks stand for the radio core's second RAM area,
 * split by simulated option bytes; the heap region is an anonymous mapping.
 */
#include "hal/rova_hal_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstring>

#include "hal/rova_hal_rtc.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "targets/host/hal/memory_host.h"

#define TAG "RovaHalMemory"

namespace {

constexpr size_t kPoolAlignment = alignof(std::max_align_t);
/* The option value from which the second bank's reading is off by two. */
constexpr uint32_t kSnbrsaWorkaroundAbove = 11;
/* Defaults: a radio stack that leaves 24 KiB of bank A and 10 KiB of bank B. */
constexpr uint32_t kDefaultSbrsa = 24;
constexpr uint32_t kDefaultSnbrsa = 10;

struct PoolRegion {
    uint8_t* data;
    size_t size;
};

alignas(16) uint8_t sram2a[HOST_MEMORY_BANK_SIZE];
alignas(16) uint8_t sram2b[HOST_MEMORY_BANK_SIZE];

uint32_t option_sbrsa = kDefaultSbrsa;
uint32_t option_snbrsa = kDefaultSnbrsa;

PoolRegion regions[2];
bool pool_ready = false;

void* heap_region = nullptr;
size_t heap_region_size = 0;

size_t bank_bytes(uint32_t kib) {
    const size_t bytes = static_cast<size_t>(kib) * 1024U;
    return bytes < HOST_MEMORY_BANK_SIZE ? bytes : HOST_MEMORY_BANK_SIZE;
}

} // namespace

extern "C" {

void rova_hal_memory_init(void) {
    /* The update and upgrade paths may hand the banks to the radio core. */
    if(rova_hal_rtc_get_boot_mode() != RovaHalRtcBootModeNormal) return;
    rova_check(!pool_ready);

    uint32_t sbrsa = option_sbrsa;
    uint32_t snbrsa = option_snbrsa;
    if(snbrsa > kSnbrsaWorkaroundAbove) {
        ROVA_LOG_E(TAG, "SNBRSA workaround");
        snbrsa -= 2;
    }

    PoolRegion a = {sram2a, bank_bytes(sbrsa)};
    PoolRegion b = {sram2b, bank_bytes(snbrsa)};
    // The host's %p already starts with 0x: print the address as a number.
    ROVA_LOG_I(TAG, "SRAM2A: 0x%" PRIxPTR ", %lu", reinterpret_cast<uintptr_t>(a.data), static_cast<unsigned long>(a.size));
    ROVA_LOG_I(TAG, "SRAM2B: 0x%" PRIxPTR ", %lu", reinterpret_cast<uintptr_t>(b.data), static_cast<unsigned long>(b.size));

    if(a.size) {
        ROVA_LOG_D(TAG, "SRAM2A clear");
        memset(a.data, 0, a.size);
    }
    if(b.size) {
        ROVA_LOG_D(TAG, "SRAM2B clear");
        memset(b.data, 0, b.size);
    }

    {
        RovaCriticalGuard guard;
        regions[0] = a;
        regions[1] = b;
        pool_ready = true;
    }

    if(a.size || b.size) {
        ROVA_LOG_I(TAG, "Enabled");
    } else {
        ROVA_LOG_E(TAG, "No SRAM2 available");
    }
}

void* rova_hal_memory_alloc(size_t size) {
    if(rova_kernel_is_irq_or_masked()) rova_crash("memmgt in ISR");
    if(!size || size > HOST_MEMORY_BANK_SIZE) return nullptr;
    /* Keep every block aligned for whatever object is placed in it. */
    const size_t wanted = (size + kPoolAlignment - 1) & ~(kPoolAlignment - 1);

    void* memory = nullptr;
    RovaCriticalGuard guard;
    if(!pool_ready) return nullptr;
    for(PoolRegion& region : regions) {
        if(region.size >= wanted) {
            memory = region.data;
            region.data += wanted;
            region.size -= wanted;
            break;
        }
    }
    return memory;
}

size_t rova_hal_memory_get_free(void) {
    RovaCriticalGuard guard;
    if(!pool_ready) return 0;
    return regions[0].size + regions[1].size;
}

size_t rova_hal_memory_max_pool_block(void) {
    RovaCriticalGuard guard;
    if(!pool_ready) return 0;
    return regions[0].size > regions[1].size ? regions[0].size : regions[1].size;
}

void* rova_hal_memory_heap_region(size_t size) {
    /* Fetched once; the mapping is the simulated RAM and lives as long as the process. */
    rova_check(!heap_region || size == heap_region_size);
    if(!heap_region) {
        void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        rova_check(mapping != MAP_FAILED);
        heap_region = mapping;
        heap_region_size = size;
    }
    return heap_region;
}

size_t rova_hal_memory_exec_page_size(void) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

void* rova_hal_memory_exec_alloc(size_t size) {
    const size_t page = rova_hal_memory_exec_page_size();
    if(!size || size > SIZE_MAX / 2) return nullptr;
    const size_t pages = (size + page - 1) & ~(page - 1);
    /* Whole pages of the heap: a protection change then touches no neighbour. */
    if(memmgr_heap_get_max_free_block() < pages + page + sizeof(void*)) return nullptr;
    void* block = aligned_malloc(pages, page);
    memset(block, 0, pages);
    return block;
}

bool rova_hal_memory_exec_protect(void* block, size_t code_size) {
    const size_t page = rova_hal_memory_exec_page_size();
    rova_check(block && !(reinterpret_cast<uintptr_t>(block) & (page - 1)));
    const size_t pages = (code_size + page - 1) & ~(page - 1);
    if(!pages) return true;
    return mprotect(block, pages, PROT_READ | PROT_EXEC) == 0;
}

void rova_hal_memory_exec_free(void* block, size_t size) {
    if(!block) return;
    const size_t page = rova_hal_memory_exec_page_size();
    const size_t pages = (size + page - 1) & ~(page - 1);
    /* The heap writes its bookkeeping and clears freed blocks. */
    rova_check(mprotect(block, pages, PROT_READ | PROT_WRITE) == 0);
    aligned_free(block);
}

void host_memory_set_option_bytes(uint32_t sbrsa, uint32_t snbrsa) {
    option_sbrsa = sbrsa;
    option_snbrsa = snbrsa;
}

void host_memory_reset(void) {
    RovaCriticalGuard guard;
    regions[0] = {};
    regions[1] = {};
    pool_ready = false;
}

} // extern "C"
