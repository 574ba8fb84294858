/**
 * The simulated SD card: a host folder, and a descriptor ("<folder>.card",
 * lines of "key: value") that says what card sits in the slot.
 * Only targets/host and tests include this.
 */
#pragma once

#include <stddef.h>

#include "hal/rova_hal_sdfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the card descriptor (`<card folder>.card`) with the default card
 * when there is none yet, so that it can be edited; a descriptor that exists
 * is kept. False when it cannot be written. */
bool host_sd_write_default_descriptor(void);

/* Sets `key` to `value` in the descriptor, its other lines kept, by writing
 * a new one beside it and renaming it over the old. */
bool host_sd_descriptor_set(const char* key, const char* value);

/* The card a descriptor's text describes: defaults for every key it leaves
 * out, unknown keys and lines without a colon skipped. */
void host_sdfs_card_parse(const char* text, size_t size, RovaHalSdFsCard* card);

/* Test hook: runs between the path walk of a file open and the open itself,
 * where a racing process could change the entry. Null: none. */
void host_sdfs_set_open_race_hook(void (*hook)(void* context), void* context);

#ifdef __cplusplus
}
#endif
