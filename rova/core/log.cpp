/*
 * Filters log messages by level, formats each into one line and passes the bytes to a linked list
 * of handlers. A print call takes the mutex, builds the text on its own stack or in the heap, and
 * sends it through rova_log_tx, which takes the same mutex again. Holding it across the whole call
 * keeps lines from different threads apart. Interrupt code never waits for the mutex and loses its
 * output while a thread holds it; crash mode skips the mutex altogether. Level, mutex, handler
 * list and crash flag live in one static structure.
 */
#include "rova/core/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log_i.h"
#include "rova/core/memmgr.h"
#include "rova/core/mutex.h"

namespace {

// One heap node per registered handler, owned by the list and freed on removal or by
// rova_log_init.
struct RovaLogHandlerItem {
    RovaLogHandler handler;
    RovaLogHandlerItem* next;
};

struct RovaLogParams {
    volatile RovaLogLevel log_level;
    RovaMutex* mutex;
    RovaLogHandlerItem* tx_handlers;
    /* Set once by the crash path: from then on output bypasses the mutex. */
    volatile bool crash_mode;
};

RovaLogParams rova_log = {RovaLogLevelInfo, nullptr, nullptr, false};

/* Line buffer on the caller's stack; longer lines go to the heap in threads. */
constexpr size_t kLineStackSize = 192;

struct LevelStyle {
    const char* color;
    const char* letter;
};

LevelStyle level_style(RovaLogLevel level) {
    switch(level) {
    case RovaLogLevelError:
        return {ROVA_LOG_CLR_E, "E"};
    case RovaLogLevelWarn:
        return {ROVA_LOG_CLR_W, "W"};
    case RovaLogLevelInfo:
        return {ROVA_LOG_CLR_I, "I"};
    case RovaLogLevelDebug:
        return {ROVA_LOG_CLR_D, "D"};
    case RovaLogLevelTrace:
        return {ROVA_LOG_CLR_T, "T"};
    default:
        return {ROVA_LOG_CLR_RESET, " "};
    }
}

bool log_in_irq() {
    return rova_kernel_is_irq_or_masked();
}

/* Waits without limit only while the scheduler runs: before it (and while it
 * is locked) nobody could ever release the mutex for us. */
bool log_lock(bool* waited_forever) {
    // Until rova_log_init has created the mutex, locking counts as successful and the log works
    // unguarded.
    if(!rova_log.mutex) return true;
    bool forever = rova_kernel_is_running();
    if(waited_forever) *waited_forever = forever;
    return rova_mutex_acquire(rova_log.mutex, forever ? RovaWaitForever : 0) == RovaStatusOk;
}

void log_unlock() {
    if(rova_log.mutex) rova_mutex_release(rova_log.mutex);
}

void log_call_handlers(const uint8_t* data, size_t size) {
    // Handlers run in the context of whoever logs. item->next is read after the callback returns,
    // so a callback must not remove its own handler.
    for(RovaLogHandlerItem* item = rova_log.tx_handlers; item; item = item->next) {
        item->handler.callback(data, size, item->handler.context);
    }
}

bool log_level_enabled(RovaLogLevel level) {
    // Lower numbers are more severe: with the level at warn (3), an error (2) passes and an info
    // message (4) is dropped. At none (1) even errors are dropped.
    return level <= rova_log.log_level;
}

/* Formats into `stack` when it fits, else into a heap block (thread context only).
 * Returns the text and its length; *heap tells whether the caller must free it. */
ROVA_PRINTF(4, 0) char* log_vformat(char* stack, size_t stack_size, size_t offset, const char* format, va_list args,
                  size_t* length, bool* heap) {
    va_list copy;
    // Measuring consumes a va_list, so the first pass works on a copy and leaves args fresh for a
    // second pass into the heap.
    va_copy(copy, args);
    int needed = vsnprintf(stack + offset, stack_size - offset, format, copy);
    va_end(copy);
    *heap = false;
    // A formatting error drops the message but keeps the prefix already in the buffer.
    if(needed < 0) {
        *length = offset;
        stack[offset] = '\0';
        return stack;
    }
    // vsnprintf reports the length the full text needs, even when it was cut, so total is the true
    // size including the prefix.
    size_t total = offset + (size_t)needed;
    if(total < stack_size) {
        *length = total;
        return stack;
    }
    // With the 192-byte buffer the cut length is 189, which leaves indexes 189 and 190 for the
    // line end. Allocation is ruled out because the heap crashes when called from an interrupt.
    if(log_in_irq() || rova_log.crash_mode) {
        /* No heap here: cut the text, keeping room for the line end. */
        *length = stack_size - 3;
        return stack;
    }
    /* Two spare bytes so that a line end fits in the same handler call. */
    char* buffer = static_cast<char*>(rova_malloc(total + 3));
    // Just the prefix is copied. The message is formatted again from args, since the first pass
    // stopped at the end of the stack buffer.
    memcpy(buffer, stack, offset);
    vsnprintf(buffer + offset, total + 1 - offset, format, args);
    *heap = true;
    *length = total;
    return buffer;
}

/* Emits `text` followed by an optional line end in one handler call when it fits. */
void log_emit(char* text, size_t length, bool heap, size_t capacity, bool line_end) {
    if(line_end) {
        // Strictly less, so one byte stays spare. In a 192-byte buffer a text of 189 takes the
        // line end in place, while 190 sends it as a second handler call. Heap text always fits,
        // as its capacity is passed as length + 3.
        if(length + 2 < capacity) {
            text[length++] = '\r';
            text[length++] = '\n';
            rova_log_tx(reinterpret_cast<const uint8_t*>(text), length);
        } else {
            rova_log_tx(reinterpret_cast<const uint8_t*>(text), length);
            rova_log_puts("\r\n");
        }
    } else {
        rova_log_tx(reinterpret_cast<const uint8_t*>(text), length);
    }
    // The handlers have returned by now, so none of them may keep the pointer.
    if(heap) rova_free(text);
}

} // namespace

extern "C" {

const RovaLogLevelDescription ROVA_LOG_LEVEL_DESCRIPTIONS[7] = {
    {"default", RovaLogLevelDefault},
    {"none", RovaLogLevelNone},
    {"error", RovaLogLevelError},
    {"warn", RovaLogLevelWarn},
    {"info", RovaLogLevelInfo},
    {"debug", RovaLogLevelDebug},
    {"trace", RovaLogLevelTrace},
};

// Can be called again: the level returns to info and the handlers are dropped, but an existing
// mutex is kept. crash_mode is left as it is.
void rova_log_init(void) {
    rova_log.log_level = RovaLogLevelInfo;
    // It has to be recursive, because the print calls hold it while rova_log_tx acquires it once
    // more.
    if(!rova_log.mutex) rova_log.mutex = rova_mutex_alloc(RovaMutexTypeRecursive);
    RovaLogHandlerItem* item = rova_log.tx_handlers;
    // The list is emptied before its nodes are freed, so a walk that starts meanwhile finds no
    // handlers.
    rova_log.tx_handlers = nullptr;
    while(item) {
        // The link is read first because freeing a block clears its contents.
        RovaLogHandlerItem* next = item->next;
        rova_free(item);
        item = next;
    }
}

// Returns false when the same callback and context pair is already registered, so a handler never
// gets the same output twice. The node comes from the heap, so this cannot be called from an
// interrupt.
bool rova_log_add_handler(RovaLogHandler handler) {
    rova_check(handler.callback);
    bool waited_forever = false;
    bool locked = log_lock(&waited_forever);
    // Failing a wait without limit is fatal. Failing the single try made while the scheduler is
    // not running is accepted, and the list is then changed without the mutex.
    rova_check(locked || !waited_forever);

    bool added = false;
    bool present = false;
    for(RovaLogHandlerItem* item = rova_log.tx_handlers; item; item = item->next) {
        if(item->handler.callback == handler.callback && item->handler.context == handler.context) {
            present = true;
            break;
        }
    }
    if(!present) {
        auto* item = static_cast<RovaLogHandlerItem*>(rova_malloc(sizeof(RovaLogHandlerItem)));
        item->handler = handler;
        // New handlers go to the front, so the latest one added is called first.
        item->next = rova_log.tx_handlers;
        rova_log.tx_handlers = item;
        added = true;
    }

    if(locked) log_unlock();
    return added;
}

bool rova_log_remove_handler(RovaLogHandler handler) {
    bool waited_forever = false;
    bool locked = log_lock(&waited_forever);
    rova_check(locked || !waited_forever);

    bool removed = false;
    // Walking the links rather than the nodes lets the first node be unlinked the same way as a
    // later one.
    for(RovaLogHandlerItem** link = &rova_log.tx_handlers; *link; link = &(*link)->next) {
        RovaLogHandlerItem* item = *link;
        if(item->handler.callback == handler.callback && item->handler.context == handler.context) {
            *link = item->next;
            rova_free(item);
            removed = true;
            break;
        }
    }

    if(locked) log_unlock();
    return removed;
}

void rova_log_tx(const uint8_t* data, size_t size) {
    if(!data || size == 0) return;

    // The crashed thread may hold the mutex and will never release it, so crash output does not
    // look at it.
    if(rova_log.crash_mode) {
        log_call_handlers(data, size);
        return;
    }

    if(log_in_irq()) {
        /* Never wait here; a held mutex means a line is half written. */
        if(rova_log.mutex && rova_mutex_get_owner(rova_log.mutex) != nullptr) return;
        log_call_handlers(data, size);
        return;
    }

    bool waited_forever = false;
    bool locked = log_lock(&waited_forever);
    if(!locked) {
        // A failed try with the scheduler stopped only loses this output; a failed endless wait
        // means the mutex itself is broken.
        rova_check(!waited_forever);
        return;
    }
    log_call_handlers(data, size);
    log_unlock();
}

void rova_log_puts(const char* text) {
    rova_check(text);
    rova_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

// Builds tick, colour, level letter and tag, then the message and a line end. Tick 1234, info and
// tag "main" give a 26-byte prefix with its colour codes, so messages up to 163 bytes go out from
// the stack in one handler call.
void rova_log_print_format(RovaLogLevel level, const char* tag, const char* format, ...) {
    // Tested before locking and formatting, so a disabled level costs little more than the call.
    if(!log_level_enabled(level)) return;

    bool irq = log_in_irq();
    bool locked = false;
    if(!irq && !rova_log.crash_mode) {
        locked = log_lock(nullptr);
        if(!locked) return;
    }

    char stack[kLineStackSize];
    LevelStyle style = level_style(level);
    int prefix = snprintf(stack, sizeof(stack), "%lu %s[%s][%s] " ROVA_LOG_CLR_RESET,
                          (unsigned long)rova_get_tick(), style.color, style.letter, tag ? tag : "");
    // snprintf returns the length it wanted, which a long tag can push past the buffer. The offset
    // is held to the last byte, so the message is still measured correctly and can move to the
    // heap.
    size_t offset = prefix < 0 ? 0 : ((size_t)prefix < sizeof(stack) ? (size_t)prefix : sizeof(stack) - 1);

    va_list args;
    va_start(args, format);
    size_t length = 0;
    bool heap = false;
    char* text = log_vformat(stack, sizeof(stack), offset, format, args, &length, &heap);
    va_end(args);

    log_emit(text, length, heap, heap ? length + 3 : sizeof(stack), true);

    if(locked) log_unlock();
}

void rova_log_print_raw_format(RovaLogLevel level, const char* format, ...) {
    if(!log_level_enabled(level)) return;

    bool irq = log_in_irq();
    bool locked = false;
    if(!irq && !rova_log.crash_mode) {
        locked = log_lock(nullptr);
        if(!locked) return;
    }

    char stack[kLineStackSize];
    va_list args;
    va_start(args, format);
    size_t length = 0;
    bool heap = false;
    char* text = log_vformat(stack, sizeof(stack), 0, format, args, &length, &heap);
    va_end(args);

    // Raw text gets no prefix and no line end. Capacity is used only when adding a line end, so 0
    // does no harm here.
    log_emit(text, length, heap, 0, false);

    if(locked) log_unlock();
}

void rova_log_set_level(RovaLogLevel level) {
    rova_check(level <= RovaLogLevelTrace);
    // The stored level is never default: asking for default stores info, and that is what
    // rova_log_get_level reports.
    if(level == RovaLogLevelDefault) level = RovaLogLevelInfo;
    rova_log.log_level = level;
}

RovaLogLevel rova_log_get_level(void) {
    return rova_log.log_level;
}

bool rova_log_level_to_string(RovaLogLevel level, const char** str) {
    rova_check(str);
    for(const RovaLogLevelDescription& description : ROVA_LOG_LEVEL_DESCRIPTIONS) {
        if(description.level == level) {
            *str = description.str;
            return true;
        }
    }
    // An unknown level leaves *str untouched, so callers must look at the result first.
    return false;
}

bool rova_log_level_from_string(const char* str, RovaLogLevel* level) {
    rova_check(str);
    rova_check(level);
    for(const RovaLogLevelDescription& description : ROVA_LOG_LEVEL_DESCRIPTIONS) {
        // Names match exactly and in lower case; on no match *level keeps its old value.
        if(strcmp(description.str, str) == 0) {
            *level = description.level;
            return true;
        }
    }
    return false;
}

void rova_log_enter_crash_mode(void) {
    rova_log.crash_mode = true;
}

} // extern "C"
