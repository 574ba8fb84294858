// RPC sessions through a fake transport: the wire bytes of a few replies
// pinned as hex, framing over any piece sizes, the decode-error state,
// dispatch, stop and close, and the system handlers that need no other service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/services/rpc/rpc_i.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "tests/services/rpc_fake_transport.h"
#include "tests/support/kernel_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/storage_fixture.h"

using rpc_test::FakeTransport;
using rpc_test::frame_of;
using rpc_test::hex;
using rpc_test::unhex;

namespace {

constexpr uint32_t kStatusOk = PB_CommandStatus_OK;

// Builds a ping request. The data is copied without a length check, so it must fit the message's
// byte array; the longest used here is 300 bytes.
rpc_test::Message ping(uint32_t id, const std::string& data = "", bool has_next = false) {
    auto m = rpc_test::new_message();
    m->command_id = id;
    m->has_next = has_next;
    // Selects the member of the content union that gets encoded, so it must match the member
    // filled in below.
    m->which_content = PB_Main_system_ping_request_tag;
    auto& d = m->content.system_ping_request.data;
    d.size = static_cast<pb_size_t>(data.size());
    memcpy(d.bytes, data.data(), data.size());
    return m;
}

rpc_test::Message set_datetime(uint32_t id, PB_System_DateTime value) {
    auto m = rpc_test::new_message();
    m->command_id = id;
    m->which_content = PB_Main_system_set_datetime_request_tag;
    // An optional submessage is encoded only when its has_ flag is set; without this the request
    // would go out with no date.
    m->content.system_set_datetime_request.has_datetime = true;
    m->content.system_set_datetime_request.datetime = value;
    return m;
}

// A message with only an id and a content type, its body left as new_message() made it. It serves
// requests without parameters and content that must be refused.
rpc_test::Message with_tag(uint32_t id, pb_size_t tag) {
    auto m = rpc_test::new_message();
    m->command_id = id;
    m->which_content = tag;
    return m;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
    for(uint8_t b : from) to.push_back(b);
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for(const auto& p : parts) append(out, p);
    return out;
}

// Protobuf's variable-length integer, seven bits a byte, lowest first, the top bit set on all but
// the last. 300 gives ac 02: the low bits 2c get the top bit as 2 remains, then 02 ends it. The
// loop runs at least once, so 0 becomes a single 00.
std::vector<uint8_t> varint(uint32_t value) {
    std::vector<uint8_t> out;
    do {
        uint8_t low = value & 0x7F;
        value >>= 7;
        // Tested after the shift: what is left decides whether another byte follows.
        out.push_back(value ? (low | 0x80) : low);
    } while(value);
    return out;
}

// A length-delimited field written by hand, so that it may break the schema's limits.
std::vector<uint8_t> field(uint32_t tag, const std::vector<uint8_t>& body) {
    // The key is the field number shifted by three, plus wire type 2 for length-delimited.
    // field(1, 300 bytes) starts with 0a ac 02.
    return concat({varint(tag << 3 | 2), varint(static_cast<uint32_t>(body.size())), body});
}

// Puts the length prefix of the session's framing before a raw body, for bodies that the encoder
// wouldn't produce.
std::vector<uint8_t> framed(const std::vector<uint8_t>& body) {
    return concat({varint(static_cast<uint32_t>(body.size())), body});
}

// All tests share one RPC service, while each FakeTransport brings its own session, so a session
// that failed in one test leaves the next unaffected.
class RpcSessionTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ktest::boot({});
        ktest::run([] {
            // Each session's storage system opens the storage record.
            storage_test_start();
            rpc_ = rpc_alloc();
        });
    }

    static Rpc* rpc_;
};

Rpc* RpcSessionTest::rpc_ = nullptr;

// ---- Wire bytes -------------------------------------------------------------

TEST_F(RpcSessionTest, RepliesHaveThePinnedWireBytes) {
    struct Case {
        const char* what;
        const char* request;
        const char* reply;
    };
    // The first byte is the length of the rest, 08 the command id, 10 the status, 22 00 the empty
    // content. Fields that are zero are left out: the decode error has no id, and a reply with
    // status OK has no 10. In the first reply 10 19 lies inside the content and is 25, the minor
    // version that device info reports too. The ping goes out as field 5 (2a) and returns as field
    // 6 (32), with id 42 and "abc" unchanged.
    const Case cases[] = {
        {"protocol version", "05 08 01 ba 02 00", "07 08 01 c2 02 02 10 19"},
        {"decode error after garbage", "02 ff ff", "04 10 02 22 00"},
        {"not implemented, with the request's id", "05 08 07 c2 02 00", "06 08 07 10 03 22 00"},
        {"ping echo", "09 08 2a 2a 05 0a 03 61 62 63", "09 08 2a 32 05 0a 03 61 62 63"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ktest::run([&] {
            FakeTransport t(rpc_, {});
            t.feed(unhex(c.request));
            ASSERT_TRUE(t.wait_frames(1));
            // wait_frames() returns once one reply is there; settling gives a wrong second one
            // time to arrive before the exact count.
            t.settle();
            ASSERT_EQ(t.frame_count(), 1U);
            EXPECT_EQ(hex(t.frame(0)), c.reply);
        });
    }
}

// ---- Framing ----------------------------------------------------------------

TEST_F(RpcSessionTest, MessagesAreHandledWhateverThePieceSizes) {
    // 300 bytes need a two-byte length prefix, so pieces of one byte split even the prefix.
    const std::string payload(300, 'p');
    const std::vector<uint8_t> stream = concat({frame_of(*ping(1, payload)), frame_of(*ping(2)), frame_of(*ping(3, "x"))});
    // From single bytes to the whole stream at once. The sizes between end in the middle of frames
    // or join the end of one to the start of the next.
    for(size_t piece : {size_t(1), size_t(2), size_t(7), size_t(64), stream.size()}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        ktest::run([&] {
            FakeTransport t(rpc_, {});
            t.feed(stream, piece);
            ASSERT_TRUE(t.wait_frames(3));
            auto first = t.reply(0);
            EXPECT_EQ(first->command_id, 1U);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->content.system_ping_response.data.bytes),
                                  first->content.system_ping_response.data.size),
                      payload);
            EXPECT_EQ(t.reply(1)->command_id, 2U);
            EXPECT_EQ(t.reply(1)->content.system_ping_response.data.size, 0U);
            EXPECT_EQ(t.reply(2)->command_id, 3U);
            EXPECT_GT(t.buffer_empty_count(), 0);
        });
    }
}

// Every one of these puts the session in its failed state: one ERROR_DECODE
// with id 0, nothing for what follows, the terminated callback once.
TEST_F(RpcSessionTest, UndecodableInputFailsTheSessionOnce) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const std::vector<uint8_t> long_path(300, 'a');
    // The frame and its lengths are correct, so only the 300 characters of the path can make it
    // fail.
    const std::vector<uint8_t> stat_long = framed(concat({unhex("08 01"), field(PB_Main_storage_stat_request_tag, field(1, long_path))}));
    // Some of these break the framing, others arrive as whole frames and break the schema. 02 08
    // 05 holds only the id 5. In 03 0a 01 00 the key 0a is field 1 with wire type 2, where the id
    // needs 08. ac 02 is the month 300. The last one spells -1 as a varint of ten bytes.
    const Case cases[] = {
        {"empty message (length 0)", unhex("00")},
        {"message without content", unhex("02 08 05")},
        {"garbage after a length", unhex("03 ff ff ff")},
        // one over the schema's largest message: refused before any body byte
        {"length beyond the largest message", varint(static_cast<uint32_t>(RPC_FRAME_MAX + 1))},
        {"length varint of 11 bytes", unhex("ff ff ff ff ff ff ff ff ff ff 01")},
        {"text over its limit", stat_long},
        // month 300 does not fit the RTC's 8 bits
        {"date field over its width", unhex("0a 08 01 aa 02 05 0a 03 28 ac 02")},
        {"wrong wire type for command_id", unhex("03 0a 01 00")},
        // enums of the schema are unsigned on the device: -1 does not fit
        {"negative reboot mode", unhex("10 08 02 fa 01 0b 08 ff ff ff ff ff ff ff ff ff 01")},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ktest::run([&] {
            FakeTransport t(rpc_, {});
            // The ping is valid and arrives in the same feed; it must go unanswered, because after
            // a decode error the session no longer handles what follows.
            t.feed(concat({c.bytes, frame_of(*ping(9))}));
            ASSERT_TRUE(t.wait_frames(1));
            t.settle();
            ASSERT_EQ(t.frame_count(), 1U);
            EXPECT_EQ(hex(t.frame(0)), "04 10 02 22 00");
            EXPECT_EQ(t.terminated_count(), 1);
            // The same for a message that arrives only after the failure was reported.
            t.feed(frame_of(*ping(10)));
            t.settle();
            EXPECT_EQ(t.frame_count(), 1U) << "a failed session answers nothing";
            // The failure already reported the end, so closing the session must not report it
            // again.
            t.close();
            t.wait_terminated();
            t.settle();
            EXPECT_EQ(t.terminated_count(), 1) << "terminated is reported once";
        });
    }
}

// ---- Dispatch ---------------------------------------------------------------

TEST_F(RpcSessionTest, ContentWithoutHandlerIsNotImplementedAndTheSessionGoesOn) {
    struct Case {
        const char* what;
        pb_size_t tag;
    };
    const Case cases[] = {
        {"a reply type sent by the host", PB_Main_storage_list_response_tag},
        {"a status-only reply", PB_Main_empty_tag},
        {"an application request (no such system here)", PB_Main_app_start_request_tag},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ktest::run([&] {
            FakeTransport t(rpc_, {});
            // The ping behind the refused message proves the difference from a decode error: the
            // id comes back and the session keeps answering.
            t.feed(concat({frame_of(*with_tag(77, c.tag)), frame_of(*ping(78))}));
            ASSERT_TRUE(t.wait_frames(2));
            auto first = t.reply(0);
            EXPECT_EQ(first->command_id, 77U);
            EXPECT_EQ(first->command_status, PB_CommandStatus_ERROR_NOT_IMPLEMENTED);
            EXPECT_EQ(first->which_content, PB_Main_empty_tag);
            EXPECT_EQ(t.reply(1)->which_content, PB_Main_system_ping_response_tag);
        });
    }
}

TEST_F(RpcSessionTest, StopSessionRepliesOkThenAsksTheTransportToClose) {
    ktest::run([&] {
        FakeTransport t(rpc_, {});
        t.feed(frame_of(*with_tag(5, PB_Main_stop_session_tag)));
        ASSERT_TRUE(t.wait_frames(1));
        t.settle();
        // Id 5 and empty content; the status OK is zero and therefore not on the wire.
        EXPECT_EQ(hex(t.frame(0)), "04 08 05 22 00");
        EXPECT_EQ(t.closed_count(), 1);
        EXPECT_EQ(t.terminated_count(), 0) << "the session ends only when the transport closes it";
    });
}

TEST_F(RpcSessionTest, StopSessionWithoutATransportHandlerIsLoggedNotLost) {
    test_util::LogCapture log;
    ktest::run([&] {
        rova_log_add_handler(log.handler());
        {
            FakeTransport t(rpc_, {.handles_close = false});
            t.feed(frame_of(*with_tag(6, PB_Main_stop_session_tag)));
            ASSERT_TRUE(t.wait_frames(1));
            // The host still gets OK, although nobody acts on the request to close.
            EXPECT_EQ(t.reply(0)->command_status, PB_CommandStatus_OK);
        }
        rova_log_remove_handler(log.handler());
    });
    // Read only after the handler has been removed, when no further text is added.
    EXPECT_NE(log.text().find("Session stop isn't processed by transport layer"), std::string::npos);
}

// The transport is gone, so the replies are dropped; the effect shows that
// the request was handled all the same.
TEST_F(RpcSessionTest, CloseHandlesEveryCompleteMessageFedBeforeIt) {
    ktest::run([&] {
        const PB_System_DateTime value = {.hour = 7, .minute = 8, .second = 9, .day = 10, .month = 11, .year = 2031, .weekday = 1};
        FakeTransport t(rpc_, {});
        std::vector<uint8_t> half = frame_of(*ping(3, "half"));
        // Cuts the last frame in the middle: it can never be completed, and closing must not wait
        // for the rest of it.
        half.resize(half.size() / 2);
        // Everything goes in with one call, so the requests are in the buffer before close() is
        // called.
        t.feed_once(concat({frame_of(*ping(1)), frame_of(*set_datetime(2, value)), half}), 0);
        t.close();
        ASSERT_TRUE(t.wait_terminated());
        // The clock is read directly, since no reply can show that the request was handled.
        DateTime now;
        rova_hal_rtc_get_datetime(&now);
        EXPECT_EQ(now.year, 2031);
        EXPECT_EQ(now.month, 11);
        EXPECT_EQ(t.frame_count(), 0U) << "no send callback after close";
        // The close callback belongs to a stop requested by the host; here the transport itself
        // closed the session.
        EXPECT_EQ(t.closed_count(), 0);
    });
}

// With nothing ever fed, close() alone has to wake the session and end it.
TEST_F(RpcSessionTest, CloseOfAnIdleSessionEndsIt) {
    ktest::run([&] {
        FakeTransport t(rpc_, {});
        t.close();
        EXPECT_TRUE(t.wait_terminated());
        EXPECT_EQ(t.frame_count(), 0U);
    });
}

// The busy lock is the service's: a reply that takes long to send holds the
// handlers of every other session back.
TEST_F(RpcSessionTest, HandlersOfAllSessionsRunOneAtATime) {
    ktest::run([&] {
        FakeTransport slow(rpc_, {.send_delay_ms = 100});
        FakeTransport quick(rpc_, {});
        slow.feed(frame_of(*ping(1)));
        // A head start that lets the slow session's handler begin first; without it the order of
        // the two would be open.
        rova_delay_ms(10);
        quick.feed(frame_of(*ping(2)));
        ASSERT_TRUE(slow.wait_frames(1));
        ASSERT_TRUE(quick.wait_frames(1));
        // The quick link has no delay of its own, so it can only be this late because it waited.
        // The same tick is allowed.
        EXPECT_GE(quick.frame_tick(0), slow.frame_tick(0));
    });
}

// A system's hook runs before the content body; a message it takes has no
// message handler and gets no reply; a hook that fails makes the message undecodable.
TEST_F(RpcSessionTest, DecodeHooksRunBeforeTheBodyAndMayRefuseIt) {
    // Static members of a local struct, so that they can be passed as plain function pointers.
    struct Hook {
        static bool accept(pb_istream_t*, const pb_field_t* field, void** arg) {
            // The handler's context arrives through arg, so *arg is the vector `seen` of the test.
            static_cast<std::vector<uint32_t>*>(*arg)->push_back(field->tag);
            return true;
        }
        static bool refuse(pb_istream_t*, const pb_field_t*, void**) {
            return false;
        }
    };
    for(bool accepts : {true, false}) {
        SCOPED_TRACE(accepts ? "accepting hook" : "refusing hook");
        ktest::run([&] {
            // Declared before the transport and so destroyed after it: the hook's target outlives
            // the session.
            std::vector<uint32_t> seen;
            FakeTransport t(rpc_, {});
            RpcHandler handler = {
                .decode_submessage = accepts ? Hook::accept : Hook::refuse, .message_handler = nullptr, .context = &seen};
            // Registered before anything is fed, so the first message already finds the hook.
            rpc_add_handler(t.session(), PB_Main_gui_screen_frame_tag, &handler);
            t.feed(concat({frame_of(*with_tag(3, PB_Main_gui_screen_frame_tag)), frame_of(*ping(4))}));
            ASSERT_TRUE(t.wait_frames(1));
            t.settle();
            // One reply in both cases, for different reasons: the accepted frame has no message
            // handler and only the ping is answered, while the refused one gives the decode error
            // and silences the ping.
            ASSERT_EQ(t.frame_count(), 1U);
            if(accepts) {
                EXPECT_EQ(seen, std::vector<uint32_t>{PB_Main_gui_screen_frame_tag});
                EXPECT_EQ(t.reply(0)->command_id, 4U);
            } else {
                EXPECT_EQ(hex(t.frame(0)), "04 10 02 22 00");
            }
        });
    }
}

// A link slower than the host: feeding waits for room, nothing is lost.
TEST_F(RpcSessionTest, ASlowLinkHoldsTheFeedBackWithoutLosingBytes) {
    ktest::run([&] {
        FakeTransport t(rpc_, {.send_delay_ms = 20});
        std::vector<uint8_t> stream;
        const size_t count = 40;
        // Each ping takes 67 or 68 bytes with its frame, and the ids run from 100 to 139, so a
        // lost or swapped message shows in its id.
        for(size_t i = 0; i < count; i++) append(stream, frame_of(*ping(static_cast<uint32_t>(100 + i), std::string(60, 'z'))));
        // Guards the test itself: with a larger buffer the stream would fit and the feed would
        // never have to wait.
        ASSERT_GT(stream.size(), 2 * RPC_BUFFER_SIZE);
        t.feed(stream, 64);
        // 40 replies at 20 ms each need about 800 ms, well below the limit of five seconds.
        ASSERT_TRUE(t.wait_frames(count, 5000));
        for(size_t i = 0; i < count; i++) EXPECT_EQ(t.reply(i)->command_id, 100 + i);
    });
}

TEST_F(RpcSessionTest, AFullBufferTakesOnlyWhatFitsWithinTheTimeout) {
    ktest::run([&] {
        // Half a second for each reply keeps the session busy far longer than the 10 ms that the
        // feed may wait.
        FakeTransport t(rpc_, {.send_delay_ms = 500});
        std::vector<uint8_t> stream;
        while(stream.size() < 4 * RPC_BUFFER_SIZE) append(stream, frame_of(*ping(1, std::string(100, 'q'))));
        // Returns the number of bytes accepted. At least a whole buffer must go in, and the rest
        // is left to the caller to feed again.
        size_t taken = t.feed_once(stream, 10);
        EXPECT_LT(taken, stream.size());
        EXPECT_GE(taken, RPC_BUFFER_SIZE);
        uint8_t none = 0;
        // Feeding zero bytes takes nothing, even with the buffer full.
        EXPECT_EQ(rpc_session_feed(t.session(), &none, 0, 10), 0U);
    });
}

TEST_F(RpcSessionTest, SessionsReportTheirOwner) {
    ktest::run([&] {
        for(RpcOwner owner : {RpcOwnerUsb, RpcOwnerBle, RpcOwnerUart}) {
            FakeTransport t(rpc_, {.owner = owner});
            EXPECT_EQ(rpc_session_get_owner(t.session()), owner);
        }
    });
}

// An empty message goes out as a zero-length frame instead of stopping the device.
TEST_F(RpcSessionTest, SendingAnEmptyMessageGivesAZeroLengthFrame) {
    // rpc_send() is called directly, without a request, and the frame is there when it returns, so
    // no wait is needed. The same single 00 sent by the host is a decode error.
    ktest::run([&] {
        FakeTransport t(rpc_, {});
        auto empty = rpc_test::new_message();
        rpc_send(t.session(), empty.get());
        ASSERT_EQ(t.frame_count(), 1U);
        EXPECT_EQ(hex(t.frame(0)), "00");
    });
}

// Needs neither kernel nor session. Numbers without a status, here 23 and -1, give "unknown"
// instead of a null pointer or a read outside the names.
TEST(RpcStatusName, NamesEveryStatusAndNothingOutside) {
    EXPECT_STREQ(rpc_status_name(PB_CommandStatus_OK), "OK");
    EXPECT_STREQ(rpc_status_name(PB_CommandStatus_ERROR_APP_CMD_ERROR), "ERROR_APP_CMD_ERROR");
    EXPECT_STREQ(rpc_status_name(PB_CommandStatus_ERROR_GPIO_UNKNOWN_PIN_MODE), "ERROR_GPIO_UNKNOWN_PIN_MODE");
    EXPECT_STREQ(rpc_status_name(static_cast<PB_CommandStatus>(23)), "unknown");
    EXPECT_STREQ(rpc_status_name(static_cast<PB_CommandStatus>(-1)), "unknown");
}

// ---- System handlers --------------------------------------------------------

TEST_F(RpcSessionTest, PingRefusesHasNextAndEchoesItsData) {
    ktest::run([&] {
        FakeTransport t(rpc_, {});
        const std::string hundred(100, 'h');
        // The first ping is refused for its has_next flag alone. The second shows that this is an
        // ordinary error reply, after which the session goes on.
        t.feed(concat({frame_of(*ping(1, "", true)), frame_of(*ping(2, hundred))}));
        ASSERT_TRUE(t.wait_frames(2));
        EXPECT_EQ(t.reply(0)->command_status, PB_CommandStatus_ERROR_INVALID_PARAMETERS);
        auto echo = t.reply(1);
        EXPECT_EQ(echo->command_status, kStatusOk);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(echo->content.system_ping_response.data.bytes),
                              echo->content.system_ping_response.data.size),
                  hundred);
    });
}

// Modes outside the enum are compared unsigned and refused, never indexed.
TEST_F(RpcSessionTest, RebootWithAnUnknownModeIsRefused) {
    // These get through decoding, unlike the ten-byte -1 in the table of undecodable input, so the
    // refusal comes from the handler: a parameter error with the request's id 4.
    for(int32_t mode : {3, 255, -1, INT32_MIN}) {
        SCOPED_TRACE(mode);
        ktest::run([&] {
            FakeTransport t(rpc_, {});
            auto m = with_tag(4, PB_Main_system_reboot_request_tag);
            m->content.system_reboot_request.mode = static_cast<PB_System_RebootRequest_RebootMode>(mode);
            t.feed(frame_of(*m));
            ASSERT_TRUE(t.wait_frames(1));
            EXPECT_EQ(t.reply(0)->command_id, 4U);
            EXPECT_EQ(t.reply(0)->command_status, PB_CommandStatus_ERROR_INVALID_PARAMETERS);
        });
    }
}

TEST_F(RpcSessionTest, DateTimeIsValidatedBeforeTheClock) {
    struct Case {
        const char* what;
        PB_System_DateTime value;
        bool accepted;
    };
    // 2028 is a leap year and 2027 isn't, so 29 February is right in one and wrong in the other.
    // The valid entry comes first and leaves the clock at 29 February 2028; every refused date
    // differs from that in day, month or year, so one that was stored by mistake would be noticed.
    const Case cases[] = {
        {"valid", {.hour = 13, .minute = 14, .second = 15, .day = 29, .month = 2, .year = 2028, .weekday = 2}, true},
        {"month 0", {.hour = 1, .minute = 0, .second = 0, .day = 1, .month = 0, .year = 2028, .weekday = 1}, false},
        {"month 13", {.hour = 1, .minute = 0, .second = 0, .day = 1, .month = 13, .year = 2028, .weekday = 1}, false},
        {"30 February", {.hour = 1, .minute = 0, .second = 0, .day = 30, .month = 2, .year = 2028, .weekday = 1}, false},
        {"29 February, no leap year", {.hour = 1, .minute = 0, .second = 0, .day = 29, .month = 2, .year = 2027, .weekday = 1}, false},
        {"hour 24", {.hour = 24, .minute = 0, .second = 0, .day = 1, .month = 1, .year = 2028, .weekday = 1}, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ktest::run([&] {
            DateTime before;
            // The reference for the refused cases, read before the request is fed.
            rova_hal_rtc_get_datetime(&before);
            FakeTransport t(rpc_, {});
            // Both requests go through the same session in order, so the second reply shows the
            // clock after the first was handled.
            t.feed(concat({frame_of(*set_datetime(1, c.value)), frame_of(*with_tag(2, PB_Main_system_get_datetime_request_tag))}));
            ASSERT_TRUE(t.wait_frames(2));
            EXPECT_EQ(t.reply(0)->command_status, c.accepted ? PB_CommandStatus_OK : PB_CommandStatus_ERROR_INVALID_PARAMETERS);
            auto now = t.reply(1);
            // Must hold before the content is read, as another reply type would use a different
            // member of the union.
            ASSERT_EQ(now->which_content, PB_Main_system_get_datetime_response_tag);
            ASSERT_TRUE(now->content.system_get_datetime_response.has_datetime);
            const PB_System_DateTime& got = now->content.system_get_datetime_response.datetime;
            // The second isn't compared, because the clock may have moved on before it was read.
            if(c.accepted) {
                EXPECT_EQ(got.year, c.value.year);
                EXPECT_EQ(got.month, c.value.month);
                EXPECT_EQ(got.day, c.value.day);
                EXPECT_EQ(got.hour, c.value.hour);
                EXPECT_EQ(got.minute, c.value.minute);
                EXPECT_EQ(got.weekday, c.value.weekday);
            } else {
                EXPECT_EQ(got.year, before.year);
                EXPECT_EQ(got.month, before.month);
                EXPECT_EQ(got.day, before.day);
            }
        });
    }
}

TEST_F(RpcSessionTest, SetDateTimeWithoutAValueIsRefused) {
    ktest::run([&] {
        FakeTransport t(rpc_, {});
        // with_tag() leaves has_datetime unset, so the message decodes correctly and it is the
        // handler that refuses it.
        t.feed(frame_of(*with_tag(3, PB_Main_system_set_datetime_request_tag)));
        ASSERT_TRUE(t.wait_frames(1));
        EXPECT_EQ(t.reply(0)->command_status, PB_CommandStatus_ERROR_INVALID_PARAMETERS);
    });
}

// Each pair is its own reply; all but the last carry has_next.
TEST_F(RpcSessionTest, DeviceInfoSendsOnePairPerReply) {
    ktest::run([&] {
        FakeTransport t(rpc_, {});
        t.feed(frame_of(*with_tag(8, PB_Main_system_device_info_request_tag)));
        ASSERT_TRUE(t.wait_frames(2));
        // The number of pairs isn't fixed here, so the test waits for two and then until no more
        // arrive before it counts.
        t.settle(200);
        size_t n = t.frame_count();
        bool saw_minor = false;
        for(size_t i = 0; i < n; i++) {
            auto r = t.reply(i);
            EXPECT_EQ(r->command_id, 8U);
            // With three replies this is true, true, false: the host knows the list is complete by
            // the first reply without the flag.
            EXPECT_EQ(r->has_next, i + 1 < n) << i;
            ASSERT_EQ(r->which_content, PB_Main_system_device_info_response_tag);
            const auto& pair = r->content.system_device_info_response;
            EXPECT_NE(pair.key[0], '\0');
            // Pairs are found by key, so their order may change. 25 is the same minor version as
            // in the pinned wire bytes.
            if(std::string(pair.key) == "protobuf_version_minor") saw_minor = std::string(pair.value) == "25";
        }
        EXPECT_TRUE(saw_minor);
    });
}

} // namespace
