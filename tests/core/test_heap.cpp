/**
 * The firmware heap, its wrappers and the memory pool.
 *
 * The HeapTest suite runs first, on the test's host thread before the
 * scheduler starts (no lock, no tracing). Everything that needs a firmware
 * thread, an interrupt or a crash message runs through the kernel fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hal/rova_hal_memory.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/memmgr_heap.h"
#include "rova/core/thread.h"
#include "targets/host/hal/memory_host.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Takes one snapshot of the heap's counters. Tests keep a snapshot from before and after a step
// and compare the two, so results don't depend on what was already allocated.
HeapStats_t heap_stats() {
    HeapStats_t stats{};
    vPortGetHeapStats(&stats);
    return stats;
}

/* Block size as the heap books it: payload plus the 8-byte header. */
size_t block_size_of(const void* ptr) {
    // Works only for a live heap block. The payload size reads 0 for pool memory, so the sum would
    // then be a meaningless 8. Callers therefore take the size before they free the block.
    return memmgr_heap_block_payload_size(ptr) + 8;
}

// An empty range counts as zero, which the realloc cases rely on when nothing lies beyond the kept
// bytes.
bool all_zero(const void* ptr, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(ptr);
    return std::all_of(bytes, bytes + size, [](uint8_t byte) { return byte == 0; });
}

// Boots the kernel itself because the death tests that use it have no fixture. HeapKernelTest
// cases boot in SetUp and call kernel_test_run directly.
void run_in_kernel(const std::function<void()>& body) {
    kernel_test_boot();
    kernel_test_run(body);
}

void run_in_isr(const std::function<void()>& body) {
    kernel_test_boot();
    kernel_test_isr(body);
}

} // namespace

// ------------------------------------------------ heap before the scheduler

TEST(HeapTest, ReportsTheDeviceFigureAndConsistentStats) {
    EXPECT_EQ(memmgr_get_total_heap(), 190480U);
    void* block = rova_malloc(40);
    const HeapStats_t stats = heap_stats();
    EXPECT_EQ(stats.available_bytes, memmgr_get_free_heap());
    // The live 40-byte request books 40 + 8 = 48 bytes, and the bound requires at least 8 more
    // bytes of the total to be unavailable.
    EXPECT_LE(stats.available_bytes, memmgr_get_total_heap() - 8 - 48);
    EXPECT_LE(stats.minimum_ever_free_bytes, stats.available_bytes);
    EXPECT_EQ(memmgr_get_minimum_free_heap(), stats.minimum_ever_free_bytes);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), stats.largest_free_block);
    EXPECT_LE(stats.smallest_free_block, stats.largest_free_block);
    rova_free(block);
}

/* The host rounds blocks to 16 (its malloc alignment); the device to 8. */
static_assert(alignof(std::max_align_t) == 16);

TEST(HeapTest, BlockSizeIsRequestPlusHeaderRounded) {
    struct Case {
        size_t request;
        size_t booked;
    };
    // Each figure is request + 8, rounded up to 16. For example 24 + 8 = 32 fits exactly, while 25
    // + 8 = 33 moves up to 48.
    const Case cases[] = {{1, 16}, {8, 16}, {9, 32}, {24, 32}, {25, 48}, {100, 112}, {4096, 4112}};
    for(const Case& c : cases) {
        const size_t before = memmgr_get_free_heap();
        void* block = rova_malloc(c.request);
        EXPECT_EQ(before - memmgr_get_free_heap(), c.booked) << c.request;
        EXPECT_EQ(block_size_of(block), c.booked) << c.request;
        // The payload is aligned, not the block: with an 8-byte header in front, the block itself
        // starts 8 bytes off a 16-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0U) << c.request;
        rova_free(block);
        // Giving the block back restores the exact figure, so each case starts from the same heap
        // state.
        EXPECT_EQ(memmgr_get_free_heap(), before) << c.request;
    }
}

TEST(HeapTest, ReusedMemoryReadsZero) {
    void* first = rova_malloc(256);
    // Dirties the whole payload so that zeros read later must come from the heap's clearing and
    // not from memory that was never written.
    memset(first, 0xA5, 256);
    rova_free(first);
    void* second = rova_malloc(256);
    // Without the same address the zero check below would prove nothing about reuse, so the test
    // stops here if it differs.
    ASSERT_EQ(second, first) << "first fit should hand the same block back";
    EXPECT_TRUE(all_zero(second, 256));
    rova_free(second);
}

TEST(HeapTest, SplitsOnlyWhenMoreThanSixteenBytesRemain) {
    /* A 272-byte hole held in place by a neighbour. */
    void* hole = rova_malloc(256);
    // Stays allocated through the loop. Without it the freed hole would join the free space behind
    // it and no longer be 272 bytes long.
    void* guard = rova_malloc(8);
    ASSERT_EQ(static_cast<uint8_t*>(guard), static_cast<uint8_t*>(hole) + 272);
    rova_free(hole);

    struct Case {
        size_t request;
        size_t booked;
    };
    const Case cases[] = {
        {248, 272}, /* 256 wanted, 16 left: the whole hole is taken */
        {232, 240}, /* 240 wanted, 32 left: split */
    };
    for(const Case& c : cases) {
        const size_t before = memmgr_get_free_heap();
        void* block = rova_malloc(c.request);
        EXPECT_EQ(block, hole) << c.request;
        EXPECT_EQ(before - memmgr_get_free_heap(), c.booked) << c.request;
        // When the hole is taken whole, the payload size reports the real room, 272 - 8 = 264, and
        // not the 248 requested.
        EXPECT_EQ(memmgr_heap_block_payload_size(block), c.booked - 8) << c.request;
        // Freeing also has to rejoin the 32-byte remainder of a split with this block, leaving the
        // 272-byte hole as it was.
        rova_free(block);
    }
    rova_free(guard);
}

TEST(HeapTest, FreeingInAnyOrderCoalescesBackToOneBlock) {
    // All six orders of three blocks, so a freed block meets free neighbours on one side, on both,
    // or on neither. In {0, 2, 1} the middle block goes last and must join both sides.
    const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for(const auto& order : orders) {
        const HeapStats_t before = heap_stats();
        void* blocks[3] = {rova_malloc(100), rova_malloc(200), rova_malloc(300)};
        for(int index : order) rova_free(blocks[index]);
        const HeapStats_t after = heap_stats();
        // Equal byte totals alone would not show fragmentation; the block count and the largest
        // block do.
        EXPECT_EQ(after.free_blocks, before.free_blocks) << order[0] << order[1] << order[2];
        EXPECT_EQ(after.largest_free_block, before.largest_free_block) << order[0] << order[1] << order[2];
        EXPECT_EQ(after.available_bytes, before.available_bytes);
    }
}

TEST(HeapTest, FreeIgnoresWhatIsNotAnAllocatedBlock) {
    uint64_t on_stack[4] = {};
    uint8_t* block = static_cast<uint8_t*>(rova_malloc(64));
    rova_free(block);
    const HeapStats_t before = heap_stats();

    rova_free(nullptr);
    // Index 2 leaves two words of the array in front of the pointer, so a look at the 8 bytes
    // where a header would sit stays inside the array.
    rova_free(&on_stack[2]);
    rova_free(block); /* already free */
    void* live = rova_malloc(64);
    const HeapStats_t with_live = heap_stats();
    rova_free(static_cast<uint8_t*>(live) + 8); /* inside a block, unaligned */
    rova_free(static_cast<uint8_t*>(live) + 16); /* inside a block, aligned */
    rova_free(static_cast<uint8_t*>(live) + 3); /* misaligned */

    const HeapStats_t after = heap_stats();
    // Compared with the snapshot taken while the block was live: none of the three interior
    // pointers may release anything.
    EXPECT_EQ(after.available_bytes, with_live.available_bytes);
    // Ignored calls must not count as frees either. The earlier snapshot already includes the one
    // real free, so the counter has to stand still across all six calls.
    EXPECT_EQ(after.successful_frees, before.successful_frees);
    EXPECT_NE(memmgr_heap_block_payload_size(live), 0U) << "still allocated";
    rova_free(live);
    EXPECT_EQ(memmgr_get_free_heap(), before.available_bytes);
}

TEST(HeapTest, CountersFollowAllocationsAndFrees) {
    const HeapStats_t before = heap_stats();
    void* a = rova_malloc(1000);
    void* b = rova_malloc(2000);
    // Sampled while both blocks are live, the lowest point of this test. The all-time minimum may
    // be lower still from earlier tests, hence the less-or-equal check below.
    const size_t low = memmgr_get_free_heap();
    rova_free(a);
    rova_free(b);
    const HeapStats_t after = heap_stats();
    EXPECT_EQ(after.successful_allocations, before.successful_allocations + 2);
    EXPECT_EQ(after.successful_frees, before.successful_frees + 2);
    EXPECT_LE(after.minimum_ever_free_bytes, low);
    EXPECT_EQ(after.available_bytes, before.available_bytes);
}

TEST(HeapTest, ReallocKeepsTheSmallerOfOldAndNewSizes) {
    struct Case {
        size_t new_size;
        size_t kept;
    };
    // The kept count is the smaller of 16 and the new size. Growing to 64 keeps 16 bytes and must
    // clear the other 48; the remaining cases have nothing to clear.
    const Case cases[] = {{64, 16}, {8, 8}, {16, 16}};
    for(const Case& c : cases) {
        uint8_t* block = static_cast<uint8_t*>(rova_malloc(16));
        // Values run from 1 to 16, so no byte is zero and a lost byte can't be mistaken for
        // cleared memory.
        for(size_t i = 0; i < 16; i++) block[i] = static_cast<uint8_t>(i + 1);
        uint8_t* grown = static_cast<uint8_t*>(rova_realloc(block, c.new_size));
        for(size_t i = 0; i < c.kept; i++) ASSERT_EQ(grown[i], i + 1) << c.new_size;
        EXPECT_TRUE(all_zero(grown + c.kept, c.new_size - c.kept)) << c.new_size;
        rova_free(grown);
    }
}

TEST(HeapTest, ReallocEdges) {
    const size_t before = memmgr_get_free_heap();
    void* block = rova_malloc(32);
    // A new size of zero acts as a free: the result is null and the free total returns to its
    // starting value.
    EXPECT_EQ(rova_realloc(block, 0), nullptr);
    EXPECT_EQ(memmgr_get_free_heap(), before);
    // With no old block there is nothing to copy, so this behaves like a plain allocation, cleared
    // memory included.
    void* fresh = rova_realloc(nullptr, 32);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(all_zero(fresh, 32));
    rova_free(fresh);
}

TEST(HeapTest, CallocStrdupAndStrndup) {
    void* zeroed = rova_calloc(10, 12);
    // 10 * 12 = 120 bytes plus the header make exactly 128, so rounding adds nothing to the
    // payload.
    EXPECT_EQ(memmgr_heap_block_payload_size(zeroed), 120U);
    EXPECT_TRUE(all_zero(zeroed, 120));
    rova_free(zeroed);

    char* copy = rova_strdup("heap");
    EXPECT_STREQ(copy, "heap");
    // Four characters and the terminator need 5 bytes; 5 + 8 = 13 rounds to 16, which leaves a
    // payload of 8.
    EXPECT_EQ(memmgr_heap_block_payload_size(copy), 8U);
    rova_free(copy);

    // An empty string still needs one byte for its terminator, so it must not end up as a
    // zero-size request, which crashes.
    char* empty = rova_strdup("");
    EXPECT_STREQ(empty, "");
    rova_free(empty);

    char* cut = rova_strndup("heap region", 4);
    EXPECT_STREQ(cut, "heap");
    rova_free(cut);
    // The limit of 10 is an upper bound: copying ends at the terminator after two characters.
    char* whole = rova_strndup("ab", 10);
    EXPECT_STREQ(whole, "ab");
    rova_free(whole);
}

TEST(HeapTest, AlignedBlocksAreAlignedAndFreedWhole) {
    struct Case {
        size_t size;
        size_t alignment;
    };
    // Covers alignments below the heap's own 16, equal to it and far above it, including one much
    // larger than the block it applies to.
    const Case cases[] = {{10, 64}, {1, 1}, {3, 2}, {100, 8}, {24, 16}, {500, 256}, {8, 4096}};
    for(const Case& c : cases) {
        const size_t before = memmgr_get_free_heap();
        uint8_t* block = static_cast<uint8_t*>(aligned_malloc(c.size, c.alignment));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0U) << c.size << "/" << c.alignment;
        EXPECT_TRUE(all_zero(block, c.size));
        // Fills every requested byte, so whatever aligned_free needs to find the underlying block
        // must lie outside the caller's range.
        memset(block, 0xEE, c.size);
        aligned_free(block);
        // Any padding spent on alignment has to come back too, not just the requested bytes.
        EXPECT_EQ(memmgr_get_free_heap(), before) << c.size << "/" << c.alignment;
    }
    aligned_free(nullptr);
}

TEST(HeapTest, RandomWorkloadKeepsBlocksIntactAndTheBooksBalanced) {
    // Fixed seeds make each run repeatable; the seed and step in the failure messages point to the
    // exact operation.
    for(uint32_t seed : {1U, 7U, 1234U}) {
        const HeapStats_t baseline = heap_stats();
        std::mt19937 rng(seed);
        struct Live {
            uint8_t* ptr;
            size_t size;
            uint8_t fill;
        };
        std::vector<Live> live;
        size_t booked = 0;
        for(int step = 0; step < 3000; step++) {
            // An empty list forces an allocation and 300 live blocks force a free. In between, 55
            // of 100 draws allocate, so the number of live blocks tends to grow.
            const bool allocate = live.empty() || (live.size() < 300 && rng() % 100 < 55);
            if(allocate) {
                // Nine in ten requests are 1 to 96 bytes, the rest 1 to 4000. The lower bound of 1
                // matters because a zero-size request crashes.
                const size_t size = rng() % 10 ? 1 + rng() % 96 : 1 + rng() % 4000;
                auto* ptr = static_cast<uint8_t*>(rova_malloc(size));
                ASSERT_TRUE(all_zero(ptr, size)) << "seed " << seed << " step " << step;
                // Setting the lowest bit keeps the fill odd and so never zero, even after
                // narrowing: step 256 gives 257, stored as 1. Stale contents therefore always fail
                // the zero check on reuse.
                const auto fill = static_cast<uint8_t>(step | 1);
                memset(ptr, fill, size);
                live.push_back({ptr, size, fill});
                // Uses the size the heap booked, not the request, because a block can be larger
                // than its rounded request when a hole is taken whole.
                booked += block_size_of(ptr);
            } else {
                const size_t index = rng() % live.size();
                // A copy, not a reference, since the slot in the list is overwritten below.
                const Live block = live[index];
                for(size_t i = 0; i < block.size; i++) {
                    ASSERT_EQ(block.ptr[i], block.fill) << "seed " << seed << " step " << step;
                }
                // Must come before the free, while the block's size can still be looked up.
                booked -= block_size_of(block.ptr);
                rova_free(block.ptr);
                // Moves the last entry into the gap, which is cheap and harmless because the order
                // of the list has no meaning.
                live[index] = live.back();
                live.pop_back();
            }
            // The invariant after every step: free bytes plus booked bytes equal the starting
            // figure.
            ASSERT_EQ(memmgr_get_free_heap() + booked, baseline.available_bytes) << "seed " << seed << " step " << step;
        }

        std::vector<Live> sorted = live;
        std::sort(sorted.begin(), sorted.end(), [](const Live& a, const Live& b) { return a.ptr < b.ptr; });
        for(size_t i = 1; i < sorted.size(); i++) {
            // Payload start plus booked size is the earliest place the next payload can start, as
            // its header fills the last 8 of those bytes.
            EXPECT_LE(sorted[i - 1].ptr + block_size_of(sorted[i - 1].ptr), sorted[i].ptr) << "overlap";
        }
        for(const Live& block : live) rova_free(block.ptr);
        const HeapStats_t after = heap_stats();
        EXPECT_EQ(after.available_bytes, baseline.available_bytes) << seed;
        EXPECT_EQ(after.free_blocks, baseline.free_blocks) << seed;
        EXPECT_EQ(after.largest_free_block, baseline.largest_free_block) << seed;
    }
}

#ifdef NIMBAL_ASAN
// Accesses go through volatile pointers so the compiler can't drop the stray writes. The second
// block asks for 40 bytes because 40 + 8 = 48 needs no rounding, which puts byte 40 directly past
// the payload.
TEST(HeapSanitizerDeathTest, AddressSanitizerSeesFirmwareHeapMisuse) {
    EXPECT_DEATH(
        {
            auto* block = static_cast<volatile uint8_t*>(rova_malloc(32));
            rova_free(const_cast<uint8_t*>(block));
            block[4] = 1;
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            auto* block = static_cast<volatile uint8_t*>(rova_malloc(40));
            block[40] = 1; /* the next block's header */
        },
        "use-after-poison");
}
#endif

// -------------------------------------------------- inside a firmware thread

class HeapKernelTest : public ::testing::Test {
protected:
    // Every test in this fixture calls kernel_test_run, which needs a booted kernel.
    void SetUp() override {
        kernel_test_boot();
    }
};

// Values are collected in the firmware thread and checked after it has ended. The 100-byte request
// counts as 112, and an untraced thread reads as unknown rather than 0.
TEST_F(HeapKernelTest, TracedThreadBalanceCountsHeaderAndRounding) {
    size_t untraced = 0;
    size_t after_alloc = 0;
    size_t after_free = 0;
    kernel_test_run([&] {
        RovaThreadId self = rova_thread_get_current_id();
        untraced = memmgr_heap_get_thread_memory(self);
        memmgr_heap_enable_thread_trace(self);
        void* block = rova_malloc(100);
        after_alloc = memmgr_heap_get_thread_memory(self);
        rova_free(block);
        after_free = memmgr_heap_get_thread_memory(self);
        memmgr_heap_disable_thread_trace(self);
    });
    EXPECT_EQ(untraced, MEMMGR_HEAP_UNKNOWN);
    EXPECT_EQ(after_alloc, 112U);
    EXPECT_EQ(after_free, 0U);
}

// Tracks 200 live blocks at once. The balance has to match their booked sizes exactly, so memory
// the tracing takes for its own records would show up as an excess.
TEST_F(HeapKernelTest, TracingMapsGrowWithoutCountingThemselves) {
    size_t all = 0;
    size_t half = 0;
    size_t expected_all = 0;
    size_t expected_half = 0;
    kernel_test_run([&] {
        RovaThreadId self = rova_thread_get_current_id();
        memmgr_heap_enable_thread_trace(self);
        std::vector<void*> blocks;
        for(size_t i = 0; i < 200; i++) {
            blocks.push_back(rova_malloc(1 + i % 50));
            expected_all += block_size_of(blocks.back());
        }
        all = memmgr_heap_get_thread_memory(self);
        expected_half = expected_all;
        for(size_t i = 0; i < blocks.size(); i += 2) {
            // Subtracts the size before the free, as it can't be read afterwards.
            expected_half -= block_size_of(blocks[i]);
            rova_free(blocks[i]);
        }
        half = memmgr_heap_get_thread_memory(self);
        for(size_t i = 1; i < blocks.size(); i += 2) rova_free(blocks[i]);
        memmgr_heap_disable_thread_trace(self);
    });
    EXPECT_EQ(all, expected_all);
    EXPECT_EQ(half, expected_half);
}

namespace {
// Carries the block to the second thread and the address of its replacement back. It stays valid
// because the creating thread joins before reading it.
struct Handoff {
    void* block;
    void* reused;
};

int32_t free_and_reuse(void* context) {
    auto* handoff = static_cast<Handoff*>(context);
    rova_free(handoff->block);
    // Asks for the same size straight after the free, so first fit is expected to return the
    // address just released.
    handoff->reused = rova_malloc(100);
    return 0;
}
} // namespace

// The address ends up live again but owned by another thread. A balance that only asked whether
// the address is allocated would still charge 112 bytes to the first thread.
TEST_F(HeapKernelTest, BlockFreedElsewhereLeavesTheBalanceEvenWhenItsAddressIsReused) {
    size_t balance = 0;
    Handoff handoff{};
    kernel_test_run([&] {
        RovaThreadId self = rova_thread_get_current_id();
        memmgr_heap_enable_thread_trace(self);
        handoff.block = rova_malloc(100);
        RovaThread* other = rova_thread_alloc_ex("HeapOther", 2048, free_and_reuse, &handoff);
        rova_thread_start(other);
        // The balance and the returned pointer are only meaningful once the other thread has
        // finished its free and allocation.
        rova_thread_join(other);
        rova_thread_free(other);
        balance = memmgr_heap_get_thread_memory(self);
        memmgr_heap_disable_thread_trace(self);
        rova_free(handoff.reused);
    });
    EXPECT_EQ(handoff.reused, handoff.block) << "the scenario needs the address to come back";
    EXPECT_EQ(balance, 0U);
}

namespace {
struct Captured {
    std::string text;
};

void capture_stdout(const char* data, size_t size, void* context) {
    // Appends by length, so output may arrive in several pieces.
    static_cast<Captured*>(context)->text.append(data, size);
}
} // namespace

TEST_F(HeapKernelTest, PrintsOneLinePerFreeBlock) {
    Captured out;
    HeapStats_t stats{};
    kernel_test_run([&] {
        /* A hole between two live blocks: at least two free blocks. */
        void* before = rova_malloc(500);
        void* hole = rova_malloc(500);
        // Keeps the hole from joining the free space behind it.
        void* after = rova_malloc(500);
        rova_free(hole);
        rova_thread_set_stdout_callback(capture_stdout, &out);
        vPortGetHeapStats(&stats);
        memmgr_heap_printf_free_blocks();
        // Pushes out buffered text while the callback is still installed; the callback is then
        // removed because it points to a local of this test.
        rova_thread_stdout_flush();
        rova_thread_set_stdout_callback(nullptr, nullptr);
        rova_free(before);
        rova_free(after);
    });
    size_t lines = 0;
    size_t total = 0;
    bool found_hole = false;
    size_t position = 0;
    while(position < out.text.size()) {
        const size_t end = out.text.find("\r\n", position);
        ASSERT_NE(end, std::string::npos) << out.text;
        const std::string line = out.text.substr(position, end - position);
        void* address = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(sscanf(line.c_str(), "A %p S %lu", &address, &size), 2) << line;
        found_hole |= size == 512; /* 500 + 8, rounded to 8 */
        total += size;
        lines++;
        position = end + 2;
    }
    EXPECT_GE(lines, 2U);
    // One line per free block, and the printed sizes add up to the available bytes, so both the
    // count and the sizes must agree with the snapshot.
    EXPECT_EQ(lines, stats.free_blocks);
    EXPECT_EQ(total, stats.available_bytes);
    EXPECT_TRUE(found_hole) << out.text;
}

// ------------------------------------------------------------------- pool

namespace {
struct LogCapture {
    std::string text;
    static void callback(const uint8_t* data, size_t size, void* context) {
        static_cast<LogCapture*>(context)->text.append(reinterpret_cast<const char*>(data), size);
    }
};

/* Sets the pool up afresh from the given option bytes; returns the log. */
std::string pool_setup(uint32_t sbrsa, uint32_t snbrsa) {
    LogCapture log;
    const RovaLogLevel level = rova_log_get_level();
    // Lowers the threshold so that debug messages from the setup reach the handler; the former
    // level is put back at the end.
    rova_log_set_level(RovaLogLevelDebug);
    rova_log_add_handler({LogCapture::callback, &log});
    // The order matters: reset the simulated memory, set the option bytes, then initialise from
    // them.
    host_memory_reset();
    host_memory_set_option_bytes(sbrsa, snbrsa);
    rova_hal_memory_init();
    // Takes the same callback and context pair as the registration. It must happen before
    // returning, since the context is a local.
    rova_log_remove_handler({LogCapture::callback, &log});
    rova_log_set_level(level);
    return log.text;
}
} // namespace

TEST_F(HeapKernelTest, PoolServesFirstBankThenSecondThenHeap) {
    kernel_test_run([] {
        rova_hal_rtc_set_boot_mode(RovaHalRtcBootModeNormal);
        // Each unit is 1024 bytes: 24 gives 24576 for the first bank and 10 gives 10240 for the
        // second.
        const std::string log = pool_setup(24, 10);
        EXPECT_NE(log.find("SRAM2A: 0x"), std::string::npos) << log;
        EXPECT_NE(log.find(", 24576"), std::string::npos) << log;
        EXPECT_NE(log.find(", 10240"), std::string::npos) << log;
        EXPECT_NE(log.find("SRAM2A clear"), std::string::npos) << log;
        EXPECT_NE(log.find("SRAM2B clear"), std::string::npos) << log;
        EXPECT_NE(log.find("Enabled"), std::string::npos) << log;
        EXPECT_EQ(log.find("SNBRSA workaround"), std::string::npos) << log;
        EXPECT_EQ(memmgr_pool_get_free(), 24576U + 10240U);
        EXPECT_EQ(memmgr_pool_get_max_block(), 24576U);

        auto* small = static_cast<uint8_t*>(memmgr_alloc_from_pool(100));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % alignof(std::max_align_t), 0U);
        EXPECT_EQ(memmgr_heap_block_payload_size(small), 0U) << "must not come from the heap";
        EXPECT_TRUE(all_zero(small, 100));
        // Pool blocks carry no header: 100 is simply rounded up to 112. The later figures agree,
        // 24576 - 112 - 20000 = 4464 and 10240 - 8000 = 2240.
        EXPECT_EQ(memmgr_pool_get_free(), 24576U + 10240U - 112U);

        void* first_bank = memmgr_alloc_from_pool(20000);
        EXPECT_EQ(memmgr_heap_block_payload_size(first_bank), 0U);
        EXPECT_EQ(memmgr_pool_get_max_block(), 10240U);
        /* Too big for what bank A has left (4464), fits bank B. */
        void* second_bank = memmgr_alloc_from_pool(8000);
        EXPECT_EQ(memmgr_heap_block_payload_size(second_bank), 0U);
        EXPECT_EQ(memmgr_pool_get_max_block(), 4464U);
        EXPECT_EQ(memmgr_pool_get_free(), 4464U + 2240U);

        /* Neither bank: the heap. */
        const size_t heap_before = memmgr_get_free_heap();
        void* from_heap = memmgr_alloc_from_pool(30000);
        EXPECT_GE(memmgr_heap_block_payload_size(from_heap), 30000U);
        EXPECT_LT(memmgr_get_free_heap(), heap_before);
        rova_free(from_heap);
    });
}

TEST_F(HeapKernelTest, PoolOptionByteEdges) {
    kernel_test_run([] {
        rova_hal_rtc_set_boot_mode(RovaHalRtcBootModeNormal);
        std::string log = pool_setup(24, 14);
        EXPECT_NE(log.find("SNBRSA workaround"), std::string::npos) << log;
        // A second value of 14 yields 12 * 1024 = 12288 bytes, not 14336, and the log says so.
        EXPECT_EQ(memmgr_pool_get_free(), 24576U + 12288U);

        log = pool_setup(0, 0);
        EXPECT_NE(log.find("No SRAM2 available"), std::string::npos) << log;
        EXPECT_EQ(log.find("Enabled"), std::string::npos) << log;
        EXPECT_EQ(log.find("clear"), std::string::npos) << log;
        EXPECT_EQ(memmgr_pool_get_free(), 0U);
        void* from_heap = memmgr_alloc_from_pool(64);
        EXPECT_GE(memmgr_heap_block_payload_size(from_heap), 64U);
        rova_free(from_heap);

        /* Other boot modes leave the banks alone: the heap serves. */
        rova_hal_rtc_set_boot_mode(RovaHalRtcBootModePreUpdate);
        log = pool_setup(24, 10);
        // Restored straight after the setup. The pool stays empty all the same, because the mode
        // counts at initialisation.
        rova_hal_rtc_set_boot_mode(RovaHalRtcBootModeNormal);
        EXPECT_EQ(log.find("Enabled"), std::string::npos) << log;
        EXPECT_EQ(memmgr_pool_get_free(), 0U);
        // The lower-level call has no heap to fall back on and returns null, unlike
        // memmgr_alloc_from_pool.
        EXPECT_EQ(rova_hal_memory_alloc(64), nullptr);
    });
}

// ---------------------------------------------------------- failed checks

namespace {
void malloc_zero() {
    rova_malloc(0);
}
void malloc_more_than_free() {
    rova_malloc(memmgr_get_free_heap() + 1);
}
void malloc_huge() {
    // Adding the 8-byte header would wrap this size round to 4, so an unchecked sum would look
    // like a tiny request.
    rova_malloc(SIZE_MAX - 3);
}
void malloc_fragmented() {
    /* Plenty of free bytes in total, none of them in one piece. */
    std::vector<void*> blocks;
    while(memmgr_heap_get_max_free_block() >= 2048) blocks.push_back(rova_malloc(1000));
    /* The last one stays, so no hole joins what is left at the end. */
    for(size_t i = 0; i + 1 < blocks.size(); i += 2) rova_free(blocks[i]);
    // Returns quietly if the heap didn't reach the wanted state; the death test then fails instead
    // of passing for another reason.
    if(memmgr_get_free_heap() < 4096 || memmgr_heap_get_max_free_block() >= 2056) return;
    rova_malloc(2048);
}
void calloc_overflow() {
    // The product wraps but is still enormous. The expected check message, rather than out of
    // memory, shows that the overflow is caught before allocating.
    rova_calloc(SIZE_MAX / 2, 3);
}
void realloc_foreign() {
    static uint64_t not_heap[4];
    // Unlike rova_free, which ignores foreign pointers, realloc must stop. Index 1 keeps the 8
    // bytes in front inside the array.
    rova_realloc(&not_heap[1], 16);
}
void strdup_null() {
    rova_strdup(nullptr);
}
void aligned_not_power_of_two() {
    // 24 is a multiple of 8, so only a test for powers of two rejects it.
    aligned_malloc(16, 24);
}
void aligned_huge() {
    // Adding the alignment would wrap to 55, a size that could be served.
    aligned_malloc(SIZE_MAX - 8, 64);
}
void trace_twice() {
    memmgr_heap_enable_thread_trace(rova_thread_get_current_id());
    memmgr_heap_enable_thread_trace(rova_thread_get_current_id());
}
void untrace_untraced() {
    memmgr_heap_disable_thread_trace(rova_thread_get_current_id());
}
void malloc_in_isr() {
    rova_malloc(8);
}
void free_in_isr() {
    // A null pointer is ignored in a thread, so a crash here shows that the interrupt check comes
    // first.
    rova_free(nullptr);
}
void pool_in_isr() {
    memmgr_alloc_from_pool(8);
}
void resize_after_first_use() {
    // Nothing is live afterwards, yet the heap's size is already fixed by the first allocation.
    rova_free(rova_malloc(8));
    memmgr_heap_configure(memmgr_get_total_heap() + 8);
}
} // namespace

TEST(HeapDeathTest, MisuseCrashesWithItsMessage) {
    struct Case {
        const char* name;
        void (*call)();
        const char* pattern;
        bool in_isr = false;
    };
    const Case cases[] = {
        {"malloc(0)", malloc_zero, "malloc\\(0\\)"},
        {"more than free", malloc_more_than_free, "out of memory"},
        {"rounding overflow", malloc_huge, "out of memory"},
        {"fragmented", malloc_fragmented, "out of memory"},
        {"calloc overflow", calloc_overflow, "rova_check failed"},
        {"realloc foreign", realloc_foreign, "rova_check failed"},
        {"strdup null", strdup_null, "rova_check failed"},
        {"alignment 24", aligned_not_power_of_two, "rova_check failed"},
        {"aligned overflow", aligned_huge, "rova_check failed"},
        {"trace twice", trace_twice, "rova_check failed"},
        {"untrace untraced", untrace_untraced, "rova_check failed"},
        {"resize after first use", resize_after_first_use, "rova_check failed"},
        {"malloc in ISR", malloc_in_isr, "memmgt in ISR", true},
        {"free in ISR", free_in_isr, "memmgt in ISR", true},
        {"pool in ISR", pool_in_isr, "memmgt in ISR", true},
    };
    for(const Case& c : cases) {
        if(c.in_isr) {
            // The boot is part of the death statement, so it runs in the child process along with
            // the misuse.
            EXPECT_DEATH(run_in_isr(c.call), c.pattern) << c.name;
        } else {
            EXPECT_DEATH(run_in_kernel(c.call), c.pattern) << c.name;
        }
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Set after InitGoogleTest so it overrides the command line. Each death test then re-executes
    // the binary instead of only forking, which matters in a process that may already have started
    // kernel threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
