// Stands in for the storage handler system until it is built: it registers
// nothing, so storage requests are answered ERROR_NOT_IMPLEMENTED. The file
// goes when rpc_storage.cpp comes.
#include "applications/services/rpc/rpc_i.h"

extern "C" void* rpc_system_storage_alloc(RpcSession* session) {
    (void)session;
    return nullptr;
}

extern "C" void rpc_system_storage_free(void* context) {
    (void)context;
}
