/**
 * The USB serial command line ("CliVcpSrv"): presents a CDC serial port on
 * USB and gives every terminal that opens it a pipe and a fresh shell.
 */
#pragma once

#include "rova/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI_VCP "cli_vcp"

typedef struct CliVcp CliVcp;

/* Put the serial port on USB (remembering the interface that was there) /
 * take it off again, ending any connection. Both wait until the service has
 * done it; never call them from the service thread. */
void cli_vcp_enable(CliVcp* cli_vcp);
void cli_vcp_disable(CliVcp* cli_vcp);

/* The service thread. */
int32_t cli_vcp_srv(void* p);

#ifdef __cplusplus
}
#endif
