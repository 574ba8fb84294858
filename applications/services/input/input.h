/**
 * Input service: debounces the six buttons and publishes every gesture on the
 * channel of the record "input_events".
 *
 * Per press the channel carries Press, then either Short and Release (let go
 * before 300 ms) or Long, any number of Repeat (every 150 ms from 450 ms on)
 * and Release; all events of one press share one sequence counter.
 *
 * Subscriber callbacks run in the publisher's thread and must only queue the
 * event. All physical events, Long and Repeat included, are published from the
 * input thread: the press timer callback in the kernel timer thread only marks
 * the pin and wakes the input thread. A subscriber whose queue is full may so
 * stall the input thread, never the kernel timer thread and with it every
 * other timer of the system. Timer ticks that arrive while the input thread is
 * stalled are merged: a Long is never lost, but several Repeats due at once
 * are published as one, after the Long of the same press and before its
 * Release.
 */
#pragma once

#include <stdint.h>

#include "hal/rova_hal_resources.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT_EVENTS "input_events"

#define INPUT_SEQUENCE_SOURCE_HARDWARE (0U)
#define INPUT_SEQUENCE_SOURCE_SOFTWARE (1U)

typedef enum ROVA_ENUM_U8 {
    InputTypePress = 0, /* pressed, after debounce */
    InputTypeRelease = 1,
    InputTypeShort = 2, /* released before the long threshold */
    InputTypeLong = 3,
    InputTypeRepeat = 4, /* still held past the long threshold */
    InputTypeMAX = 5,
} InputType;

typedef struct {
    union {
        uint32_t sequence;
        struct {
            uint32_t sequence_source : 2;
            uint32_t sequence_counter : 30;
        };
    };
    InputKey key;
    InputType type;
} InputEvent;

/* Name of the button with that key, or "Unknown". */
const char* input_get_key_name(InputKey key);
/* "Press", "Release", "Short", "Long", "Repeat", or "Unknown". */
const char* input_get_type_name(InputType type);

/* Service entry, thread "InputSrv". Never returns. */
int32_t input_srv(void* p);

#ifdef __cplusplus
}
#endif
