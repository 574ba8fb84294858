#include "targets/host/screen/capture.h"

#include <string.h>

#include <atomic>

#include "applications/services/gui/gui.h"
#include "applications/services/input/input.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "targets/host/hal/debug_host.h"

namespace host_capture {
namespace {

// The latest frame behind a sequence lock: the writer (the GUI thread) never
// waits, readers copy again when a write overlapped their copy.
struct Latest {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> number{0};
    uint8_t frame[HOST_FRAME_SIZE];
} g_latest;

// Every frame for the front-end: a ring the writer fills and never waits on.
constexpr uint32_t kRingFrames = 512;
struct Ring {
    std::atomic<uint32_t> head{0}; // frames written
    std::atomic<uint32_t> tail{0}; // frames read
    std::atomic<uint32_t> lost{0};
    uint8_t frames[kRingFrames][HOST_FRAME_SIZE];
} g_ring;

std::atomic<uint32_t> g_events[InputKeyMAX][InputTypeMAX];

void copy_bytes(uint8_t* to, const uint8_t* from, size_t size) {
    // Byte by byte through relaxed atomics: a reader racing the writer reads
    // a torn copy that its sequence check throws away, never undefined data.
    for(size_t i = 0; i < size; i++) {
        std::atomic_ref<uint8_t>(to[i]).store(std::atomic_ref<const uint8_t>(from[i]).load(std::memory_order_relaxed),
                                             std::memory_order_relaxed);
    }
}

void on_commit(uint8_t* data, size_t size, CanvasOrientation, void*) {
    if(size != HOST_FRAME_SIZE) return;
    // Odd while writing. A read-modify-write instead of a fence (which
    // ThreadSanitizer cannot follow): its acquire half keeps the copy after it.
    const uint32_t sequence = g_latest.sequence.fetch_add(1, std::memory_order_acq_rel);
    copy_bytes(g_latest.frame, data, size);
    g_latest.number.fetch_add(1, std::memory_order_relaxed);
    g_latest.sequence.store(sequence + 2, std::memory_order_release);

    const uint32_t head = g_ring.head.load(std::memory_order_relaxed);
    if(head - g_ring.tail.load(std::memory_order_acquire) >= kRingFrames) {
        g_ring.lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    memcpy(g_ring.frames[head % kRingFrames], data, size);
    g_ring.head.store(head + 1, std::memory_order_release);
}

// Input thread: counts only.
void on_input(const void* message, void*) {
    const InputEvent* event = static_cast<const InputEvent*>(message);
    if((unsigned)event->key >= InputKeyMAX || (unsigned)event->type >= InputTypeMAX) return;
    g_events[event->key][event->type].fetch_add(1, std::memory_order_release);
}

// In the GUI thread, after it published its record and before it draws.
void on_service(const char* name) {
    if(!name || strcmp(name, "GuiSrv") != 0) return;
    Gui* gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
    gui_add_framebuffer_callback(gui, on_commit, nullptr);
    RovaPubSub* events = static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS));
    rova_pubsub_subscribe(events, on_input, nullptr);
}

} // namespace

void install() {
    host_debug_add_service_listener(on_service);
}

uint32_t latest(uint8_t out[HOST_FRAME_SIZE]) {
    for(;;) {
        const uint32_t before = g_latest.sequence.load(std::memory_order_acquire);
        if(before & 1) continue;
        const uint32_t number = g_latest.number.load(std::memory_order_relaxed);
        copy_bytes(out, g_latest.frame, HOST_FRAME_SIZE);
        // Re-read as a read-modify-write: its release half keeps the copy before it.
        if(g_latest.sequence.fetch_add(0, std::memory_order_acq_rel) == before) return number;
    }
}

uint32_t frame_count() {
    return g_latest.number.load(std::memory_order_acquire);
}

bool next(uint8_t out[HOST_FRAME_SIZE], uint32_t* number, uint32_t* lost) {
    const uint32_t tail = g_ring.tail.load(std::memory_order_relaxed);
    if(tail == g_ring.head.load(std::memory_order_acquire)) return false;
    memcpy(out, g_ring.frames[tail % kRingFrames], HOST_FRAME_SIZE);
    g_ring.tail.store(tail + 1, std::memory_order_release);
    *number = tail + 1;
    *lost = g_ring.lost.load(std::memory_order_relaxed);
    return true;
}

uint32_t events(InputKey key, InputType type) {
    if((unsigned)key >= InputKeyMAX || (unsigned)type >= InputTypeMAX) return 0;
    return g_events[key][type].load(std::memory_order_acquire);
}

} // namespace host_capture
