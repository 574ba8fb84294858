/**
 * Inside the RPC service: the handler-system table and what the systems share.
 */
#pragma once

#include "applications/services/rpc/rpc.h"

#include <string.h>

#include "lib/toolbox/cli/cli_command.h"
#include "rova/core/memmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One handler system of a session: `alloc` registers its handlers with
 * rpc_add_handler and returns its context; `free` (optional) gets that
 * context back when the session ends. */
typedef void* (*RpcSystemAlloc)(RpcSession* session);
typedef void (*RpcSystemFree)(void* context);

typedef struct {
    RpcSystemAlloc alloc;
    RpcSystemFree free;
    void* context;
} RpcSystemCallbacks;

/* Context slots of a session: system, storage, application, GUI, GPIO,
 * property, desktop. */
#define RPC_SYSTEM_COUNT 7U

/* The service object; the start hook makes the one of the record. Sessions
 * must have ended before rpc_free. */
Rpc* rpc_alloc(void);
void rpc_free(Rpc* rpc);

void* rpc_system_system_alloc(RpcSession* session);
void* rpc_system_storage_alloc(RpcSession* session);
void rpc_system_storage_free(void* context);

/* The "start_rpc_session" command's body; context is the Rpc. */
void rpc_cli_command_start_session(PipeSide* pipe, RovaString* args, void* context);

#ifdef __cplusplus
}

/* The raw value of an enum field as the peer sent it: reading it as the enum
 * type would be undefined for values outside the enum. */
template <typename Enum>
inline uint32_t rpc_enum_value(const Enum& field) {
    static_assert(sizeof(Enum) == sizeof(uint32_t));
    uint32_t value;
    memcpy(&value, &field, sizeof(value));
    return value;
}

/* A PB_Main from the firmware heap, zeroed: the largest content makes it too
 * big for a worker's stack. */
class RpcMessage {
public:
    explicit RpcMessage(uint32_t command_id = 0)
        : message_(static_cast<PB_Main*>(rova_calloc(1, sizeof(PB_Main)))) {
        message_->command_id = command_id;
    }
    ~RpcMessage() {
        rova_free(message_);
    }
    RpcMessage(const RpcMessage&) = delete;
    RpcMessage& operator=(const RpcMessage&) = delete;

    PB_Main* operator->() {
        return message_;
    }
    PB_Main* get() {
        return message_;
    }

private:
    PB_Main* message_;
};
#endif
