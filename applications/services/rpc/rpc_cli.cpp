// "start_rpc_session": the USB serial shell's pipe becomes an RPC transport
// until the host stops the session or the pipe breaks; then the shell prompts again.
#include "applications/services/rpc/rpc_i.h"

#include <atomic>

#include "hal/rova_hal_usb.h"
#include "lib/toolbox/pipe.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/semaphore.h"
#include "rova/core/thread.h"

#define TAG "RpcCli"

namespace {

// One pipe read; the session takes it as one feed.
constexpr size_t kChunk = 64;
// How long one wait for the host lasts: a stop is noticed within it, with no
// byte from the host needed.
constexpr uint32_t kWaitSlice = 10;

struct RpcCliSession {
    PipeSide* pipe;
    RovaSemaphore* terminated;
    std::atomic<bool> close_requested;
};

void send_bytes(void* context, const uint8_t* bytes, size_t length) {
    pipe_send(static_cast<RpcCliSession*>(context)->pipe, bytes, length);
}

// Worker thread, after the OK reply to stop_session went out.
void session_closed(void* context) {
    static_cast<RpcCliSession*>(context)->close_requested.store(true);
}

void session_terminated(void* context) {
    rova_semaphore_release(static_cast<RpcCliSession*>(context)->terminated);
}

// Feeds until every byte is taken: while the worker is busy the pipe fills
// and the link is held back, instead of bytes being dropped.
void feed_all(RpcSession* session, const RpcCliSession* cli, const uint8_t* data, size_t count) {
    while(count > 0 && !cli->close_requested.load()) {
        size_t taken = rpc_session_feed(session, data, count, RPC_FEED_TIMEOUT);
        data += taken;
        count -= taken;
    }
}

void pump(RpcSession* session, RpcCliSession* cli) {
    uint8_t buffer[kChunk];
    while(!cli->close_requested.load()) {
        size_t count = pipe_receive_timeout(cli->pipe, buffer, sizeof(buffer), kWaitSlice);
        if(count == 0) {
            if(pipe_state(cli->pipe) == PipeStateBroken && pipe_bytes_available(cli->pipe) == 0) return;
            continue;
        }
        feed_all(session, cli, buffer, count);
    }
}

} // namespace

extern "C" void rpc_cli_command_start_session(PipeSide* pipe, RovaString* args, void* context) {
    (void)args;
    Rpc* rpc = static_cast<Rpc*>(context);
    ROVA_LOG_D(TAG, "Free memory %lu", static_cast<unsigned long>(memmgr_get_free_heap()));
    rova_hal_usb_lock();

    RpcSession* session = rpc_session_open(rpc, RpcOwnerUsb);
    if(!session) {
        rova_printf("Session start error\r\n");
        rova_hal_usb_unlock();
        return;
    }
    RpcCliSession* cli = static_cast<RpcCliSession*>(rova_calloc(1, sizeof(RpcCliSession)));
    cli->pipe = pipe;
    cli->terminated = rova_semaphore_alloc(1, 0);
    rpc_session_set_context(session, cli);
    rpc_session_set_send_bytes_callback(session, send_bytes);
    rpc_session_set_close_callback(session, session_closed);
    rpc_session_set_terminated_callback(session, session_terminated);

    pump(session, cli);

    rpc_session_close(session);
    rova_semaphore_acquire(cli->terminated, RovaWaitForever);
    rova_semaphore_free(cli->terminated);
    rova_free(cli);
    rova_hal_usb_unlock();
}
