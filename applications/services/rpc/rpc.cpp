/*
 * Turns a transport's byte stream into protobuf requests, runs their handlers and sends the
 * replies back. rpc_session_feed puts bytes into the session's stream buffer and wakes its worker,
 * which decodes one length-prefixed PB_Main at a time and passes it to the handler registered for
 * its content tag. Replies go through rpc_send to the transport's callback, under callbacks_mutex.
 * After rpc_session_close the worker works off what is still buffered and stops, and the timer
 * thread then frees the session.
 */
#include "applications/services/rpc/rpc_i.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include "lib/toolbox/cli/cli_registry.h"
#include "lib/toolbox/varint.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/mutex.h"
#include "rova/core/record.h"
#include "rova/core/stream_buffer.h"
#include "rova/core/thread.h"
#include "rova/core/timer.h"

#define TAG "RpcSrv"

namespace {

constexpr uint32_t kRpcEvtNewData = 1U << 0;
constexpr uint32_t kRpcEvtDisconnect = 1U << 1;
// Message handlers use this stack as well, because dispatch calls them on the worker thread.
constexpr uint32_t kWorkerStackSize = 3072;
// Content tags run from 4 (empty) to 75; a table indexed by tag is the map.
constexpr uint16_t kTagCount = 76;
static_assert(PB_Main_stop_session_tag < kTagCount && PB_Main_app_button_press_release_request_tag < kTagCount);

// The handler systems in session order; the other five (application, GUI,
// GPIO, property, desktop) take the remaining context slots when they exist.
constexpr RpcSystemCallbacks kSystems[] = {
    {.alloc = rpc_system_system_alloc, .free = nullptr, .context = nullptr},
    {.alloc = rpc_system_storage_alloc, .free = rpc_system_storage_free, .context = nullptr},
};
// Keeps the loop index in rpc_session_open and session_free inside system_contexts.
static_assert(ROVA_COUNT_OF(kSystems) <= RPC_SYSTEM_COUNT);

class Lock {
public:
    explicit Lock(RovaMutex* mutex)
        : mutex_(mutex) {
        rova_check(rova_mutex_acquire(mutex_, RovaWaitForever) == RovaStatusOk);
    }
    ~Lock() {
        rova_check(rova_mutex_release(mutex_) == RovaStatusOk);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    RovaMutex* mutex_;
};

} // namespace

struct Rpc {
    // Shared by the sessions of one Rpc and held while a message handler runs, so a slow handler
    // holds up the other sessions too.
    RovaMutex* busy_mutex;
};

struct RpcSession {
    Rpc* rpc;
    RovaThread* thread;
    // Indexed by content tag; an entry left zeroed by the allocation means that no handler is
    // registered.
    RpcHandler handlers[kTagCount];
    RovaStreamBuffer* stream;
    PB_Main* decoded_message;
    bool terminate; // worker only
    void* system_contexts[RPC_SYSTEM_COUNT];
    bool decode_error; // worker only
    // Recursive, because callbacks run with it held and may call a setter, rpc_send or
    // rpc_session_close on the same thread.
    RovaMutex* callbacks_mutex;
    RpcSendBytesCallback send_bytes_callback;
    RpcBufferIsEmptyCallback buffer_is_empty_callback;
    RpcSessionClosedCallback closed_callback;
    RpcSessionTerminatedCallback terminated_callback;
    bool terminated_notified; // under callbacks_mutex
    RpcOwner owner;
    void* context;
};

namespace {

// The callbacks and their context change only under the callbacks lock, so a
// send in progress never sees half a change.
template <typename T>
void set_under_lock(RpcSession* session, T RpcSession::*field, T value) {
    rova_check(session);
    // Callbacks are also called with this lock held, so once a setter returns on another thread,
    // the old callback is neither running nor about to run.
    Lock lock(session->callbacks_mutex);
    session->*field = value;
}

void notify_terminated(RpcSession* session) {
    Lock lock(session->callbacks_mutex);
    // The callback fires at most once per session: after a decode error, the later call from
    // session_free finds the flag set and does nothing.
    if(session->terminated_notified) return;
    session->terminated_notified = true;
    if(session->terminated_callback) session->terminated_callback(session->context);
}

void notify_buffer_empty(RpcSession* session) {
    Lock lock(session->callbacks_mutex);
    if(session->buffer_is_empty_callback) session->buffer_is_empty_callback(session->context);
}

// The decoder's input: blocks the worker until `count` bytes came, or the
// transport closed an empty buffer. After a decode error input counts as nothing.
bool session_read(pb_istream_t* istream, pb_byte_t* buf, size_t count) {
    RpcSession* session = static_cast<RpcSession*>(istream->state);
    size_t got = 0;
    for(;;) {
        if(session->terminate) return false;
        size_t taken = rova_stream_buffer_receive(session->stream, buf + got, count - got, 0);
        // Reported whenever a pass leaves the buffer empty, even if the decoder still lacks bytes,
        // so the transport learns that there is room.
        if(rova_stream_buffer_is_empty(session->stream)) notify_buffer_empty(session);
        // With count 5 and 3 bytes waiting, got becomes 3 and the worker sleeps until more data
        // completes the 5. After a decode error got no longer grows, so the loop keeps discarding
        // input until the transport closes.
        if(!session->decode_error) got += taken;
        if(got == count) return true;

        uint32_t flags = rova_thread_flags_wait(kRpcEvtNewData | kRpcEvtDisconnect, RovaFlagWaitAny, RovaWaitForever);
        rova_check(!(flags & RovaFlagError));
        if(flags & kRpcEvtDisconnect) {
            if(rova_stream_buffer_is_empty(session->stream)) {
                // Ends the loop in session_worker. The decode in progress fails, and fail_decoding
                // sends no error reply once this flag is set.
                session->terminate = true;
                istream->bytes_left = 0;
                return count == 0;
            }
            // Decode what came before the close first; look again afterwards.
            rova_thread_flags_set(rova_thread_get_current_id(), kRpcEvtDisconnect);
        }
    }
}

// Runs when the decoder reaches the content: the handler may prepare callbacks.
bool content_hook(pb_istream_t* stream, const pb_field_t* field, void** arg) {
    RpcSession* session = static_cast<RpcSession*>(*arg);
    uint16_t tag = static_cast<uint16_t>(field->tag);
    if(tag >= kTagCount) return true;
    const RpcHandler& handler = session->handlers[tag];
    // Returning true without a hook of the handler's own lets the decoder carry on with the
    // content by itself.
    if(!handler.decode_submessage) return true;
    // The handler gets the address of a local copy, so changing the pointer does not alter the
    // stored context.
    void* handler_arg = handler.context;
    return handler.decode_submessage(stream, field, &handler_arg);
}

// One frame: the length is checked against the schema's bound before any
// body byte is read, so a peer's number never sizes anything.
bool decode_frame(RpcSession* session, const char** error) {
    // The body size is unknown until the prefix has been read, so the stream starts without a real
    // limit. With a prefix of 10, bytes_left becomes 10 below and the decoder stops there, leaving
    // the next frame in the buffer.
    pb_istream_t istream = {.callback = session_read, .state = session, .bytes_left = SIZE_MAX, .errmsg = nullptr};
    PB_Main* message = session->decoded_message;
    *message = PB_Main_init_zero;
    message->cb_content.funcs.decode = content_hook;
    message->cb_content.arg = session;

    uint64_t length = 0;
    if(!pb_decode_varint(&istream, &length)) {
        *error = PB_GET_ERROR(&istream);
        return false;
    }
    // The body stays unread here, so the start of the next frame can no longer be found; the error
    // makes the session give up on further input.
    if(length > RPC_FRAME_MAX) {
        *error = "frame too long";
        return false;
    }
    istream.bytes_left = static_cast<size_t>(length);
    // The message got its initial values and its hook above, so the decoder is told to skip its
    // own initialisation.
    bool ok = pb_decode_ex(&istream, PB_Main_fields, message, PB_DECODE_NOINIT);
    if(!ok) *error = PB_GET_ERROR(&istream);
    return ok;
}

void dispatch(RpcSession* session) {
    const PB_Main* message = session->decoded_message;
    pb_size_t tag = message->which_content;
    const RpcHandler* handler = tag < kTagCount ? &session->handlers[tag] : nullptr;
    if(handler && handler->message_handler) {
        Lock busy(session->rpc->busy_mutex);
        handler->message_handler(message, handler->context);
    } else if(handler && handler->decode_submessage) {
        // A system that only decodes has taken the message already.
    } else if(!session->terminate) {
        ROVA_LOG_E(TAG, "Message(%d) decoded, but not implemented", static_cast<int>(tag));
        rpc_send_and_release_empty(session, message->command_id, PB_CommandStatus_ERROR_NOT_IMPLEMENTED);
    }
}

void fail_decoding(RpcSession* session, const char* error) {
    rova_stream_buffer_reset(session->stream);
    if(session->terminate) return;
    ROVA_LOG_E(TAG, "Decode failed, error: '%.128s'", error ? error : "(none)");
    // From now on session_read discards input, so the next decode_frame returns just when the
    // transport has closed, and the error reply goes out once. It carries command id 0, as the id
    // of a request that failed to decode cannot be relied on.
    session->decode_error = true;
    rpc_send_and_release_empty(session, 0, PB_CommandStatus_ERROR_DECODE);
    // The transport hears of the end while the worker is still running; rpc_session_close is still
    // needed before the session is freed.
    notify_terminated(session);
    if(session->owner == RpcOwnerBle) {
        // Dropping the link is the Bluetooth service's; it has no RPC hook yet.
        ROVA_LOG_E("RPC", "BLE session closed due to a decode error");
        ROVA_LOG_E("RPC", "Finished disconnecting the BLE session");
    }
}

int32_t session_worker(void* context) {
    RpcSession* session = static_cast<RpcSession*>(context);
    ROVA_LOG_D(TAG, "Session started");
    while(!session->terminate) {
        const char* error = nullptr;
        // A frame that decodes but sets no content counts as a failure too: a length byte of 0
        // leads to fail_decoding, not to dispatch.
        if(decode_frame(session, &error) && session->decoded_message->which_content != 0) {
            dispatch(session);
        } else {
            fail_decoding(session, error);
        }
        // Runs after failures as well. The same PB_Main serves the next frame and decode_frame
        // overwrites it, so memory not released here would be lost.
        pb_release(PB_Main_fields, session->decoded_message);
    }
    ROVA_LOG_D(TAG, "Session terminated");
    return 0;
}

// Timer thread, after the worker stopped: nothing else touches the session now.
void session_free(void* context, uint32_t arg) {
    (void)arg;
    RpcSession* session = static_cast<RpcSession*>(context);
    for(size_t i = 0; i < ROVA_COUNT_OF(kSystems); i++) {
        if(kSystems[i].free) kSystems[i].free(session->system_contexts[i]);
    }
    rova_free(session->decoded_message);
    rova_stream_buffer_free(session->stream);
    // Must come before the mutex is freed, because it takes callbacks_mutex.
    notify_terminated(session);
    rova_mutex_free(session->callbacks_mutex);
    rova_thread_join(session->thread);
    rova_thread_free(session->thread);
    rova_free(session);
}

void worker_state_changed(RovaThread* thread, RovaThreadState state, void* context) {
    (void)thread;
    // session_free joins and frees the very thread that is stopping, so the work is handed to the
    // timer thread.
    if(state == RovaThreadStateStopped) rova_timer_pending_callback(session_free, context, 0);
}

void stop_session_process(const PB_Main* request, void* context) {
    RpcSession* session = static_cast<RpcSession*>(context);
    // The reply goes first: closed_callback may close the session, which clears
    // send_bytes_callback, and a later reply would be dropped. The worker itself runs on until
    // rpc_session_close.
    rpc_send_and_release_empty(session, request->command_id, PB_CommandStatus_OK);
    Lock lock(session->callbacks_mutex);
    if(session->closed_callback) {
        session->closed_callback(session->context);
    } else {
        ROVA_LOG_W(TAG, "Session stop isn't processed by transport layer");
    }
}

// The status value is the index, from OK at 0 to ERROR_APP_CMD_ERROR at 22, so the order must
// follow the enum. The assert below checks the length, not the order.
constexpr const char* kStatusNames[] = {
    "OK",
    "ERROR",
    "ERROR_DECODE",
    "ERROR_NOT_IMPLEMENTED",
    "ERROR_BUSY",
    "ERROR_STORAGE_NOT_READY",
    "ERROR_STORAGE_EXIST",
    "ERROR_STORAGE_NOT_EXIST",
    "ERROR_STORAGE_INVALID_PARAMETER",
    "ERROR_STORAGE_DENIED",
    "ERROR_STORAGE_INVALID_NAME",
    "ERROR_STORAGE_INTERNAL",
    "ERROR_STORAGE_NOT_IMPLEMENTED",
    "ERROR_STORAGE_ALREADY_OPEN",
    "ERROR_CONTINUOUS_COMMAND_INTERRUPTED",
    "ERROR_INVALID_PARAMETERS",
    "ERROR_APP_CANT_START",
    "ERROR_APP_SYSTEM_LOCKED",
    "ERROR_STORAGE_DIR_NOT_EMPTY",
    "ERROR_VIRTUAL_DISPLAY_ALREADY_STARTED",
    "ERROR_VIRTUAL_DISPLAY_NOT_STARTED",
    "ERROR_APP_NOT_RUNNING",
    "ERROR_APP_CMD_ERROR",
};
static_assert(ROVA_COUNT_OF(kStatusNames) == PB_CommandStatus_ERROR_APP_CMD_ERROR + 1);

} // namespace

extern "C" {

RpcSession* rpc_session_open(Rpc* rpc, RpcOwner owner) {
    rova_check(rpc);
    RpcSession* session = static_cast<RpcSession*>(rova_calloc(1, sizeof(RpcSession)));
    session->rpc = rpc;
    session->owner = owner;
    session->callbacks_mutex = rova_mutex_alloc(RovaMutexTypeRecursive);
    session->stream = rova_stream_buffer_alloc(RPC_BUFFER_SIZE, 1);
    session->decoded_message = static_cast<PB_Main*>(rova_calloc(1, sizeof(PB_Main)));

    // The systems are set up before the worker exists, so handlers they register are in place
    // before the first frame. An alloc function cannot use session->thread, which is still null.
    for(size_t i = 0; i < ROVA_COUNT_OF(kSystems); i++) {
        session->system_contexts[i] = kSystems[i].alloc(session);
    }
    RpcHandler stop = {.decode_submessage = nullptr, .message_handler = stop_session_process, .context = session};
    rpc_add_handler(session, PB_Main_stop_session_tag, &stop);

    session->thread = rova_thread_alloc_ex("RpcSessionWorker", kWorkerStackSize, session_worker, session);
    rova_thread_set_state_context(session->thread, session);
    rova_thread_set_state_callback(session->thread, worker_state_changed);
    rova_thread_start(session->thread);
    return session;
}

void rpc_session_set_context(RpcSession* session, void* context) {
    // Each setter takes the lock on its own. Set the context before the callbacks, or one of them
    // may run with the previous context, null in a new session.
    set_under_lock(session, &RpcSession::context, context);
}

void rpc_session_set_send_bytes_callback(RpcSession* session, RpcSendBytesCallback callback) {
    set_under_lock(session, &RpcSession::send_bytes_callback, callback);
}

void rpc_session_set_buffer_is_empty_callback(RpcSession* session, RpcBufferIsEmptyCallback callback) {
    set_under_lock(session, &RpcSession::buffer_is_empty_callback, callback);
}

void rpc_session_set_close_callback(RpcSession* session, RpcSessionClosedCallback callback) {
    set_under_lock(session, &RpcSession::closed_callback, callback);
}

void rpc_session_set_terminated_callback(RpcSession* session, RpcSessionTerminatedCallback callback) {
    set_under_lock(session, &RpcSession::terminated_callback, callback);
}

size_t rpc_session_feed(RpcSession* session, const uint8_t* data, size_t size, uint32_t timeout) {
    rova_check(session && data);
    if(size == 0) return 0;
    size_t taken = rova_stream_buffer_send(session->stream, data, size, timeout);
    // Set after the bytes are in the buffer; the other way round the worker could wake, find
    // nothing and sleep again. The return value can be below size when the timeout runs out, and
    // the caller then still holds the rest.
    rova_thread_flags_set(rova_thread_get_id(session->thread), kRpcEvtNewData);
    return taken;
}

size_t rpc_session_get_available_size(RpcSession* session) {
    rova_check(session);
    return rova_stream_buffer_spaces_available(session->stream);
}

RpcOwner rpc_session_get_owner(RpcSession* session) {
    rova_check(session);
    return session->owner;
}

void rpc_session_close(RpcSession* session) {
    rova_check(session);
    {
        Lock lock(session->callbacks_mutex);
        // The transport gets no more bytes or requests after this, but terminated_callback and its
        // context stay, since session_free may still report the end. The session frees itself
        // later on the timer thread, so the caller must not use the pointer after closing.
        session->send_bytes_callback = nullptr;
        session->buffer_is_empty_callback = nullptr;
        session->closed_callback = nullptr;
    }
    rova_thread_flags_set(rova_thread_get_id(session->thread), kRpcEvtDisconnect);
}

void rpc_add_handler(RpcSession* session, uint16_t tag, const RpcHandler* handler) {
    rova_check(session && handler);
    rova_check(tag < kTagCount, "RPC content tag out of range");
    // Stored by value, so the caller's struct may go out of scope; a second handler for the same
    // tag replaces the first.
    session->handlers[tag] = *handler;
}

void rpc_send(RpcSession* session, PB_Main* message) {
    rova_check(session && message);
    size_t body = 0;
    rova_check(pb_get_encoded_size(&body, PB_Main_fields, message), "RPC reply does not encode");
    // A message without content is a zero-length frame: still one byte on the wire.
    size_t length = body + varint_uint32_length(static_cast<uint32_t>(body));
    // Room for prefix and body together: a body of 200 bytes needs a 2-byte varint, so 202 bytes
    // are allocated and the check below expects exactly that many written.
    pb_byte_t* buffer = static_cast<pb_byte_t*>(rova_malloc(length));
    pb_ostream_t ostream = pb_ostream_from_buffer(buffer, length);
    rova_check(pb_encode_ex(&ostream, PB_Main_fields, message, PB_ENCODE_DELIMITED), "RPC reply does not encode");
    rova_check(ostream.bytes_written == length);
    {
        Lock lock(session->callbacks_mutex);
        // After rpc_session_close the callback is null and the reply is dropped. The buffer is
        // freed right below, so the callback must be done with the bytes when it returns.
        if(session->send_bytes_callback) session->send_bytes_callback(session->context, buffer, length);
    }
    rova_free(buffer);
}

void rpc_send_and_release(RpcSession* session, PB_Main* message) {
    rpc_send(session, message);
    // Frees what the message's pointer fields own, not the PB_Main itself; those fields must
    // therefore point to heap memory. Use rpc_send to keep them.
    pb_release(PB_Main_fields, message);
}

void rpc_send_and_release_empty(RpcSession* session, uint32_t command_id, PB_CommandStatus status) {
    RpcMessage reply(command_id);
    reply->command_status = status;
    // The reply names the empty content explicitly, so it is not a frame without content, which
    // this decoder would reject.
    reply->which_content = PB_Main_empty_tag;
    rpc_send_and_release(session, reply.get());
}

const char* rpc_status_name(PB_CommandStatus status) {
    uint32_t value = rpc_enum_value(status);
    // Two GPIO statuses lie beyond the table and are matched one by one; other values give
    // "unknown", so the result is never null.
    if(value < ROVA_COUNT_OF(kStatusNames)) return kStatusNames[value];
    if(value == PB_CommandStatus_ERROR_GPIO_MODE_INCORRECT) return "ERROR_GPIO_MODE_INCORRECT";
    if(value == PB_CommandStatus_ERROR_GPIO_UNKNOWN_PIN_MODE) return "ERROR_GPIO_UNKNOWN_PIN_MODE";
    return "unknown";
}

Rpc* rpc_alloc(void) {
    Rpc* rpc = static_cast<Rpc*>(rova_calloc(1, sizeof(Rpc)));
    rpc->busy_mutex = rova_mutex_alloc(RovaMutexTypeNormal);
    return rpc;
}

void rpc_free(Rpc* rpc) {
    rova_check(rpc);
    // Sessions keep a pointer to this Rpc and dispatch locks the mutex, so they must be gone
    // before this call.
    rova_mutex_free(rpc->busy_mutex);
    rova_free(rpc);
}

void rpc_on_system_start(void) {
    Rpc* rpc = rpc_alloc();
    CliRegistry* registry = static_cast<CliRegistry*>(rova_record_open(RECORD_CLI));
    // The command and the record get the same Rpc, so sessions opened on it from either side share
    // one busy_mutex.
    cli_registry_add_command(registry, "start_rpc_session", CliCommandFlagParallelSafe, rpc_cli_command_start_session, rpc);
    rova_record_close(RECORD_CLI);
    rova_record_create(RECORD_RPC, rpc);
}

} // extern "C"
