/**
 * Host identity: the factory data and the unique identifier of the simulated
 * device live in the state folder, so that a user or a test can give the
 * device another identity. Missing files are created with defaults at start.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 32 bytes of factory data, as the OTP area would hold them. */
#define HOST_VERSION_OTP_FILE "otp.bin"
/* 8 bytes of unique identifier. */
#define HOST_VERSION_UID_FILE "uid.bin"

/* Personal name of a freshly created simulated device. */
#define HOST_VERSION_DEFAULT_NAME "Sprelly"

/* Factory data written on first start: format 2, target 18, factory region EuRu. */
void host_version_default_otp(uint8_t otp[32], uint32_t timestamp);

/* Takes factory data and identifier as the device's identity, as the start
 * does with the two files; what the getters report follows from them. */
void host_version_identity_decode(const uint8_t otp[32], const uint8_t uid[8]);

#ifdef __cplusplus
}
#endif
