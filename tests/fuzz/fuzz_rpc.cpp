// Random frames into an RPC session, as a host on any link would send them.
// The first byte chooses the piece size the transport feeds in (1 to 64);
// the rest is the byte stream. Every reply must be exactly one well-formed
// frame, nothing may follow a decode error, and the session must end once
// with the close. Handlers that would leave the session for good (reboot,
// factory reset) or need services the target does not start are replaced
// by ones that only answer.
#include <pb_decode.h>

#include "applications/services/rpc/rpc_i.h"
#include "rova/core/kernel.h"
#include "tests/fuzz/fuzz_card.h"

namespace {

struct Transport {
    size_t frames = 0;
    bool decode_error_seen = false;
    bool after_error = false;
    int terminated = 0;
};

// Each send is one frame: a varint length and exactly that many bytes of a PB_Main.
void on_send(void* context, const uint8_t* bytes, size_t length) {
    Transport* t = static_cast<Transport*>(context);
    FUZZ_REQUIRE(length > 0);
    pb_istream_t stream = pb_istream_from_buffer(bytes, length);
    PB_Main message = PB_Main_init_zero;
    FUZZ_REQUIRE(pb_decode_ex(&stream, PB_Main_fields, &message, PB_DECODE_DELIMITED));
    FUZZ_REQUIRE(stream.bytes_left == 0);
    if(t->decode_error_seen) t->after_error = true;
    if(message.command_status == PB_CommandStatus_ERROR_DECODE && message.command_id == 0) t->decode_error_seen = true;
    t->frames++;
}

void on_terminated(void* context) {
    static_cast<Transport*>(context)->terminated++;
}

void answer_only(const PB_Main* request, void* context) {
    rpc_send_and_release_empty(static_cast<RpcSession*>(context), request->command_id, PB_CommandStatus_OK);
}

constexpr uint16_t kAnswerOnly[] = {
    PB_Main_system_reboot_request_tag,
    PB_Main_system_factory_reset_request_tag,
    PB_Main_system_play_audiovisual_alert_request_tag,
    PB_Main_storage_backup_create_request_tag,
    PB_Main_storage_backup_restore_request_tag,
};

Rpc* rpc() {
    static Rpc* instance = rpc_alloc();
    return instance;
}

void session(const uint8_t* data, size_t size) {
    fuzz::card();
    size_t piece = size ? (data[0] % 64) + 1 : 1;
    if(size) {
        data++;
        size--;
    }
    Transport t;
    RpcSession* s = rpc_session_open(rpc(), RpcOwnerUsb);
    for(uint16_t tag : kAnswerOnly) {
        RpcHandler handler = {.decode_submessage = nullptr, .message_handler = answer_only, .context = s};
        rpc_add_handler(s, tag, &handler);
    }
    rpc_session_set_context(s, &t);
    rpc_session_set_send_bytes_callback(s, on_send);
    rpc_session_set_terminated_callback(s, on_terminated);

    for(size_t at = 0; at < size;) {
        size_t n = size - at < piece ? size - at : piece;
        size_t taken = rpc_session_feed(s, data + at, n, RPC_FEED_TIMEOUT);
        at += taken;
    }
    rpc_session_close(s);
    // The clean-up runs in the timer thread after the worker stopped; virtual time makes the wait cheap.
    for(int waited = 0; t.terminated == 0 && waited < 60000; waited++) rova_delay_ms(1);
    FUZZ_REQUIRE(t.terminated == 1);
    rova_delay_ms(1);
    FUZZ_REQUIRE(t.terminated == 1);
    FUZZ_REQUIRE(!t.after_error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::in_task([&] { session(data, size); });
    return 0;
}
