/**
 * The storage handler system of an RPC session (content tags of the storage
 * requests). Runs in the session's worker under the service's busy lock; a
 * chunked write stays open between its requests and is ended by any other
 * storage request (CONTINUOUS_COMMAND_INTERRUPTED to the write's id) or by
 * the session's end (no reply).
 *
 * Paths are the storage service's, so ".." and other escaping paths get its
 * errors. Secrets on "/int" (".bt.keys") are never read, digested, moved out
 * or archived for a host; a restore keeps the device's own copies.
 */
#pragma once

#include "applications/services/rpc/rpc_i.h"
#include "applications/services/storage/filesystem_api_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The status a host gets for a storage error; ERROR outside the enumeration. */
PB_CommandStatus rpc_system_storage_get_error(FS_Error error);

#ifdef __cplusplus
}
#endif
