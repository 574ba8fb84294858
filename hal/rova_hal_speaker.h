/**
 * The speaker, shared between the notification service and applications:
 * a user acquires it, plays tones while it holds it, and releases it.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void rova_hal_speaker_init(void);
/* Waits up to `timeout_ms` for the speaker; true when the caller holds it. */
bool rova_hal_speaker_acquire(uint32_t timeout_ms);
void rova_hal_speaker_release(void);
/* Whether the calling thread holds the speaker. */
bool rova_hal_speaker_is_mine(void);
/* Holder only: a tone of `frequency` Hz at `volume` 0..1 (clamped). */
void rova_hal_speaker_start(float frequency, float volume);
void rova_hal_speaker_stop(void);

#ifdef __cplusplus
}
#endif
