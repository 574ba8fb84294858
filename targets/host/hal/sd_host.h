#pragma once
/* The simulated SD card: set-up of the card folder's descriptor. */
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

#ifdef __cplusplus
}
#endif
