/**
 * A transport for RPC session tests: it opens a session, feeds it bytes in
 * pieces of a chosen size, and records every frame the session sends and
 * every callback it makes. Fault hooks: a slow link (each send waits), a
 * transport that handles no stop, and a feed that gives up instead of
 * waiting for room.
 *
 * Everything runs inside kernel test bodies; the session's callbacks come
 * from its worker thread, so the records are guarded.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pb_decode.h>
#include <pb_encode.h>

#include "applications/services/rpc/rpc_i.h"
#include "rova/core/kernel.h"

namespace rpc_test {

inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for(uint8_t b : bytes) {
        if(!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for(size_t i = 0; i < text.size();) {
        if(text[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

/* A zeroed PB_Main on the heap: the largest content makes it too big for a
 * test thread's stack under the sanitizers. */
using Message = std::unique_ptr<PB_Main>;

inline Message new_message() {
    return std::make_unique<PB_Main>();
}

/* One framed PB_Main, encoded with nanopb. */
inline std::vector<uint8_t> frame_of(const PB_Main& message) {
    size_t size = 0;
    EXPECT_TRUE(pb_get_encoded_size(&size, PB_Main_fields, &message));
    std::vector<uint8_t> out(size + 10);
    pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
    EXPECT_TRUE(pb_encode_ex(&stream, PB_Main_fields, &message, PB_ENCODE_DELIMITED));
    out.resize(stream.bytes_written);
    return out;
}

class FakeTransport {
public:
    struct Options {
        RpcOwner owner = RpcOwnerUnknown;
        bool handles_close = true; // false: no closed callback is set
        uint32_t send_delay_ms = 0; // each reply waits this long (a slow link)
    };

    FakeTransport(Rpc* rpc, Options options)
        : options_(options) {
        session_ = rpc_session_open(rpc, options.owner);
        rpc_session_set_context(session_, this);
        rpc_session_set_send_bytes_callback(session_, on_send);
        rpc_session_set_buffer_is_empty_callback(session_, on_buffer_empty);
        if(options.handles_close) rpc_session_set_close_callback(session_, on_closed);
        rpc_session_set_terminated_callback(session_, on_terminated);
    }

    // The session must end before the transport goes.
    ~FakeTransport() {
        if(!closed_) close();
        wait_terminated();
    }
    FakeTransport(const FakeTransport&) = delete;
    FakeTransport& operator=(const FakeTransport&) = delete;

    RpcSession* session() {
        return session_;
    }

    /* Feeds `bytes` in pieces of `piece` bytes, each piece until it is taken
     * (as a transport with flow control does). */
    void feed(const std::vector<uint8_t>& bytes, size_t piece = SIZE_MAX) {
        size_t at = 0;
        while(at < bytes.size()) {
            size_t n = std::min(piece, bytes.size() - at);
            size_t done = 0;
            while(done < n) {
                done += rpc_session_feed(session_, bytes.data() + at + done, n - done, RPC_FEED_TIMEOUT);
            }
            at += n;
        }
    }

    /* One feed call; returns the bytes taken within `timeout`. */
    size_t feed_once(const std::vector<uint8_t>& bytes, uint32_t timeout) {
        return rpc_session_feed(session_, bytes.data(), bytes.size(), timeout);
    }

    void close() {
        closed_ = true;
        rpc_session_close(session_);
    }

    /* Waits (kernel time) until `count` frames came or `ms` passed. */
    bool wait_frames(size_t count, uint32_t ms = 2000) {
        for(uint32_t waited = 0; frame_count() < count; waited++) {
            if(waited >= ms) return false;
            rova_delay_ms(1);
        }
        return true;
    }

    /* Lets the worker run dry, so that "nothing more came" means something. */
    void settle(uint32_t ms = 50) {
        rova_delay_ms(ms);
    }

    bool wait_terminated(uint32_t ms = 5000) {
        for(uint32_t waited = 0; terminated_count() == 0; waited++) {
            if(waited >= ms) return false;
            rova_delay_ms(1);
        }
        return true;
    }

    size_t frame_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    std::vector<std::vector<uint8_t>> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    /* The kernel tick at which frame `index` was handed over. */
    uint32_t frame_tick(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return ticks_.at(index);
    }
    std::vector<uint8_t> frame(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.at(index);
    }
    /* Frame `index` decoded; a frame that does not decode fails the test. */
    Message reply(size_t index) {
        std::vector<uint8_t> bytes = frame(index);
        Message message = new_message();
        pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
        EXPECT_TRUE(pb_decode_ex(&stream, PB_Main_fields, message.get(), PB_DECODE_DELIMITED)) << hex(bytes);
        EXPECT_EQ(stream.bytes_left, 0U) << "one frame per send: " << hex(bytes);
        return message;
    }
    int closed_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_calls_;
    }
    int terminated_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return terminated_calls_;
    }
    int buffer_empty_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return buffer_empty_calls_;
    }

private:
    static void on_send(void* context, const uint8_t* bytes, size_t length) {
        FakeTransport* self = static_cast<FakeTransport*>(context);
        if(self->options_.send_delay_ms) rova_delay_ms(self->options_.send_delay_ms);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->frames_.emplace_back(bytes, bytes + length);
        self->ticks_.push_back(rova_get_tick());
    }
    static void on_buffer_empty(void* context) {
        FakeTransport* self = static_cast<FakeTransport*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->buffer_empty_calls_++;
    }
    static void on_closed(void* context) {
        FakeTransport* self = static_cast<FakeTransport*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->closed_calls_++;
    }
    static void on_terminated(void* context) {
        FakeTransport* self = static_cast<FakeTransport*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->terminated_calls_++;
    }

    Options options_;
    RpcSession* session_ = nullptr;
    bool closed_ = false;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<uint32_t> ticks_;
    int closed_calls_ = 0;
    int terminated_calls_ = 0;
    int buffer_empty_calls_ = 0;
};

} // namespace rpc_test
