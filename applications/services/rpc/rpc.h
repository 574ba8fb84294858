/**
 * RPC service (record "rpc"): sessions of length-delimited PB_Main messages
 * over a transport's byte stream.
 *
 * A transport opens one session per connection, sets its callbacks, feeds the
 * bytes it receives with rpc_session_feed and gets each encoded reply, one
 * whole frame per call, through its send callback. Each session decodes and
 * dispatches in its own worker thread ("RpcSessionWorker"); the handlers of
 * all sessions run one at a time under the service's busy lock.
 *
 * Frames are a varint length and that many bytes of one PB_Main. A length
 * beyond RPC_FRAME_MAX, bytes that do not decode, or a message without content
 * put the session in its failed state: one ERROR_DECODE reply with command id
 * 0, then all input is discarded until the transport closes the session.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "nimbal.pb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_RPC "rpc"

/* The reported protocol version. */
#define RPC_PROTOBUF_MAJOR 0U
#define RPC_PROTOBUF_MINOR 25U

/* The longest PB_Main body a peer may announce: every field is bounded. */
#define RPC_FRAME_MAX ((size_t)PB_Main_size)
/* Received bytes a session holds before rpc_session_feed waits. */
#define RPC_BUFFER_SIZE 1024U
/* Ticks the transports give rpc_session_feed for room. */
#define RPC_FEED_TIMEOUT 3000U

typedef struct Rpc Rpc;
typedef struct RpcSession RpcSession;

typedef enum {
    RpcOwnerUnknown = 0,
    RpcOwnerBle = 1,
    RpcOwnerUsb = 2,
    RpcOwnerUart = 3,
    RpcOwnerCount = 4,
} RpcOwner;

/* Transport callbacks; all run with the session's callbacks lock held. */
typedef void (*RpcSendBytesCallback)(void* context, const uint8_t* bytes, size_t length);
typedef void (*RpcBufferIsEmptyCallback)(void* context);
typedef void (*RpcSessionClosedCallback)(void* context);
typedef void (*RpcSessionTerminatedCallback)(void* context);

/* A handler gets the decoded request and its registration's context. */
typedef void (*PBMessageHandler)(const PB_Main* request, void* context);

typedef struct {
    /* Optional: called before the content body is decoded, to set callbacks
     * inside it. False fails the decoding. */
    bool (*decode_submessage)(pb_istream_t* stream, const pb_field_t* field, void** arg);
    PBMessageHandler message_handler;
    void* context;
} RpcHandler;

/* ---- Transports ------------------------------------------------------------ */

/* Creates and starts a session; `rpc` must be given. */
RpcSession* rpc_session_open(Rpc* rpc, RpcOwner owner);
/* Stores under the callbacks lock; set right after opening (replies are
 * dropped until a send callback is set). */
void rpc_session_set_context(RpcSession* session, void* context);
void rpc_session_set_send_bytes_callback(RpcSession* session, RpcSendBytesCallback callback);
void rpc_session_set_buffer_is_empty_callback(RpcSession* session, RpcBufferIsEmptyCallback callback);
void rpc_session_set_close_callback(RpcSession* session, RpcSessionClosedCallback callback);
void rpc_session_set_terminated_callback(RpcSession* session, RpcSessionTerminatedCallback callback);
/* Copies up to `size` bytes into the input buffer, waiting at most `timeout`
 * ticks for room; returns the bytes taken (0 for size 0). */
size_t rpc_session_feed(RpcSession* session, const uint8_t* data, size_t size, uint32_t timeout);
/* Free room in the input buffer, for transports with flow control. */
size_t rpc_session_get_available_size(RpcSession* session);
RpcOwner rpc_session_get_owner(RpcSession* session);
/* Drops the send, buffer-empty and closed callbacks and ends the session
 * asynchronously: complete messages already fed are still handled, then the
 * terminated callback runs (once, unless a decode error already ran it). The
 * session must not be used after this call. */
void rpc_session_close(RpcSession* session);

/* ---- Handler systems ------------------------------------------------------- */

/* Sets the handler of content tag `tag`, replacing an earlier one. */
void rpc_add_handler(RpcSession* session, uint16_t tag, const RpcHandler* handler);
/* Encodes `message` as one frame and hands it to the send callback. */
void rpc_send(RpcSession* session, PB_Main* message);
/* The same, then releases what the message owns. */
void rpc_send_and_release(RpcSession* session, PB_Main* message);
/* A reply with content `empty`, that command id and status. */
void rpc_send_and_release_empty(RpcSession* session, uint32_t command_id, PB_CommandStatus status);

/* Text of a status for logs ("ERROR_DECODE"); "unknown" outside the table.
 * Compared unsigned, so a negative value from a peer is never an index. */
const char* rpc_status_name(PB_CommandStatus status);

#ifdef __cplusplus
}
#endif
