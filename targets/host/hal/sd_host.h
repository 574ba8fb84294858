#pragma once
/* The simulated SD card: set-up of the card folder's descriptor. */
#ifdef __cplusplus
extern "C" {
#endif

/* Writes the card descriptor (`<card folder>.card`) with the default card
 * when there is none yet, so that it can be edited; a descriptor that exists
 * is kept. False when it cannot be written. */
bool host_sd_write_default_descriptor(void);

#ifdef __cplusplus
}
#endif
