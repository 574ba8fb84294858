// The system handlers: ping, reboot, device and power information, date and
// time, factory reset, alert, protocol version, update. No state of their
// own: the session is every handler's context.
#include "applications/services/rpc/rpc_i.h"

#include <stdio.h>
#include <string.h>

#include "applications/services/notification/notification.h"
#include "applications/services/notification/notification_messages.h"
#include "applications/services/power/power.h"
#include "applications/services/storage/storage.h"
#include "hal/rova_hal_info.h"
#include "hal/rova_hal_power.h"
#include "hal/rova_hal_rtc.h"
#include "lib/datetime/datetime.h"
#include "rova/core/log.h"
#include "rova/core/record.h"

#define TAG "RpcSystem"

namespace {

// A record held for the length of one handler.
template <typename T>
class Record {
public:
    // The name pointer is kept, not copied, because the destructor needs it to close the same
    // record, so the text must outlive the object. The RECORD_ constants passed in this file do.
    explicit Record(const char* name)
        : name_(name)
        , data_(static_cast<T*>(rova_record_open(name))) {
    }
    ~Record() {
        rova_record_close(name_);
    }
    // A copy would close the record a second time although it was opened once.
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    T* get() const {
        return data_;
    }

private:
    const char* name_;
    T* data_;
};

// The cast holds only because rpc_system_system_alloc registers each handler with the session as
// its context.
RpcSession* session_of(void* context) {
    return static_cast<RpcSession*>(context);
}

// N is deduced from the destination array, so the bound follows the field's real size. A longer
// text is cut to N - 1 characters and still terminated: "abcde" into a char[4] becomes "abc".
template <size_t N>
void copy_text(char (&to)[N], const char* from) {
    snprintf(to, N, "%s", from);
}

void ping_process(const PB_Main* request, void* context) {
    ROVA_LOG_D(TAG, "Ping");
    RpcSession* session = session_of(context);
    // A ping has to be a single message. One that announces a continuation gets an error without
    // data, and nothing is echoed.
    if(request->has_next) {
        rpc_send_and_release_empty(session, request->command_id, PB_CommandStatus_ERROR_INVALID_PARAMETERS);
        return;
    }
    RpcMessage reply(request->command_id);
    reply->which_content = PB_Main_system_ping_response_tag;
    const auto& in = request->content.system_ping_request.data;
    auto& out = reply->content.system_ping_response.data;
    // The copy below takes its length from the request, so this compile-time check makes every
    // length that fits the request's array fit the reply's as well.
    static_assert(sizeof(out.bytes) >= sizeof(in.bytes));
    out.size = in.size;
    memcpy(out.bytes, in.bytes, in.size);
    rpc_send_and_release(session, reply.get());
}

void reboot_process(const PB_Main* request, void* context) {
    ROVA_LOG_D(TAG, "Reboot");
    // Unsigned, so a negative mode from the peer is just another unknown one.
    PowerBootMode mode;
    switch(rpc_enum_value(request->content.system_reboot_request.mode)) {
    case PB_System_RebootRequest_RebootMode_OS:
        mode = PowerBootModeNormal;
        break;
    case PB_System_RebootRequest_RebootMode_DFU:
        mode = PowerBootModeDfu;
        break;
    case PB_System_RebootRequest_RebootMode_UPDATE:
        mode = PowerBootModeUpdateStart;
        break;
    default:
        // Only a refused mode is answered from here. An accepted one goes straight to
        // power_reboot, and this handler sends no reply for it.
        rpc_send_and_release_empty(
            session_of(context), request->command_id, PB_CommandStatus_ERROR_INVALID_PARAMETERS);
        return;
    }
    Record<Power> power(RECORD_POWER);
    power_reboot(power.get(), mode);
}

// Each pair is sent as it comes, so no list of all pairs is built.
struct PropertyReply {
    // The struct sits on the calling handler's stack, so the getter that receives its address may
    // use it only until it returns.
    RpcSession* session;
    uint32_t command_id;
    // Selects the response message to fill. property_pair_out takes every tag other than the
    // device information one as power information.
    pb_size_t tag;
};

// The two response messages are distinct types with fields of the same names, hence a template;
// copy_text picks up each array's own size.
template <typename Response>
void fill_pair(Response& response, const char* key, const char* value) {
    copy_text(response.key, key);
    copy_text(response.value, value);
}

// Called by the information getters for one pair at a time. Each call sends a complete message
// under the request's command id, and "last" is inverted into has_next: three pairs go out with
// has_next true, true, false, which tells the host when the answer is complete.
void property_pair_out(const char* key, const char* value, bool last, void* context) {
    PropertyReply* out = static_cast<PropertyReply*>(context);
    RpcMessage reply(out->command_id);
    reply->has_next = !last;
    reply->which_content = out->tag;
    if(out->tag == PB_Main_system_device_info_response_tag) {
        fill_pair(reply->content.system_device_info_response, key, value);
    } else {
        fill_pair(reply->content.system_power_info_response, key, value);
    }
    rpc_send_and_release(out->session, reply.get());
}

void device_info_process(const PB_Main* request, void* context) {
    ROVA_LOG_D(TAG, "DeviceInfo");
    PropertyReply out = {session_of(context), request->command_id, PB_Main_system_device_info_response_tag};
    // The getter drives the answer through the callback, so there is nothing left to send once it
    // returns.
    rova_hal_info_get(property_pair_out, '_', &out);
}

void power_info_process(const PB_Main* request, void* context) {
    ROVA_LOG_D(TAG, "GetPowerInfo");
    PropertyReply out = {session_of(context), request->command_id, PB_Main_system_power_info_response_tag};
    rova_hal_power_info_get(property_pair_out, '_', &out);
}

void get_datetime_process(const PB_Main* request, void* context) {
    ROVA_LOG_D(TAG, "GetDatetime");
    DateTime now;
    rova_hal_rtc_get_datetime(&now);
    RpcMessage reply(request->command_id);
    reply->which_content = PB_Main_system_get_datetime_response_tag;
    PB_System_GetDateTimeResponse& response = reply->content.system_get_datetime_response;
    // nanopb encodes a submessage only when its has_ flag is set; without this line the reply
    // would carry no date and time at all.
    response.has_datetime = true;
    response.datetime = {
        .hour = now.hour,
        .minute = now.minute,
        .second = now.second,
        .day = now.day,
        .month = now.month,
        .year = now.year,
        .weekday = now.weekday,
    };
    rpc_send_and_release(session_of(context), reply.get());
}

// The RTC stores what it is given: a month 13 or 30 February is refused here.
void set_datetime_process(const PB_Main* request, void* context) {
    ROVA_LOG_D(TAG, "SetDatetime");
    const PB_System_SetDateTimeRequest& in = request->content.system_set_datetime_request;
    // Starts as the error, so a request without a date and one with an impossible date share the
    // same reply. Only the branch that really sets the clock turns it into OK.
    PB_CommandStatus status = PB_CommandStatus_ERROR_INVALID_PARAMETERS;
    if(in.has_datetime) {
        DateTime value = {
            .hour = in.datetime.hour,
            .minute = in.datetime.minute,
            .second = in.datetime.second,
            .day = in.datetime.day,
            .month = in.datetime.month,
            .year = in.datetime.year,
            .weekday = in.datetime.weekday,
        };
        if(datetime_validate_datetime(&value)) {
            rova_hal_rtc_set_datetime(&value);
            status = PB_CommandStatus_OK;
        } else {
            ROVA_LOG_W(TAG, "Invalid date and time refused");
        }
    }
    rpc_send_and_release_empty(session_of(context), request->command_id, status);
}

void factory_reset_process(const PB_Main* request, void* context) {
    (void)request;
    (void)context;
    ROVA_LOG_D(TAG, "Reset");
    // The order matters: the flag is set after the registers are reset, so that the reset cannot
    // undo it, and before the reboot, so that it is in place at the next start. No reply is sent
    // from this handler.
    rova_hal_rtc_reset_registers();
    rova_hal_rtc_set_flag(RovaHalRtcFlagStorageFormatInternal);
    Record<Power> power(RECORD_POWER);
    power_reboot(power.get(), PowerBootModeNormal);
}

void alert_process(const PB_Main* request, void* context) {
    ROVA_LOG_D(TAG, "Alert");
    {
        // The inner block closes the notification record before the reply is sent, so the record
        // is not held during the send.
        Record<NotificationApp> notification(RECORD_NOTIFICATION);
        notification_message(notification.get(), &sequence_audiovisual_alert);
    }
    rpc_send_and_release_empty(session_of(context), request->command_id, PB_CommandStatus_OK);
}

void protobuf_version_process(const PB_Main* request, void* context) {
    ROVA_LOG_D(TAG, "ProtobufVersion");
    RpcMessage reply(request->command_id);
    reply->which_content = PB_Main_system_protobuf_version_response_tag;
    reply->content.system_protobuf_version_response.major = RPC_PROTOBUF_MAJOR;
    reply->content.system_protobuf_version_response.minor = RPC_PROTOBUF_MINOR;
    rpc_send_and_release(session_of(context), reply.get());
}

// This build stages no updates: a manifest that is not there is reported as
// such, any other as a preparation that could not be done.
PB_System_UpdateResponse_UpdateResultCode update_prepare(const char* manifest) {
    Record<Storage> storage(RECORD_STORAGE);
    FileInfo info;
    // The empty path is tested first, so storage is not asked about it. Any stat error, not just a
    // missing path, gives the same "not found" result.
    if(manifest[0] == '\0' || storage_common_stat(storage.get(), manifest, &info) != FSE_OK) {
        return PB_System_UpdateResponse_UpdateResultCode_ManifestFolderNotFound;
    }
    return PB_System_UpdateResponse_UpdateResultCode_UnspecifiedError;
}

void update_process(const PB_Main* request, void* context) {
    ROVA_LOG_D(TAG, "SystemUpdate");
    PB_System_UpdateResponse_UpdateResultCode code = update_prepare(request->content.system_update_request.update_manifest);
    RpcMessage reply(request->command_id);
    reply->which_content = PB_Main_system_update_response_tag;
    reply->content.system_update_response.code = code;
    // The result code carries the detail and the command status only success or failure. A missing
    // manifest, for example, goes out as ManifestFolderNotFound together with
    // ERROR_INVALID_PARAMETERS.
    reply->command_status = code == PB_System_UpdateResponse_UpdateResultCode_OK ?
                                PB_CommandStatus_OK :
                                PB_CommandStatus_ERROR_INVALID_PARAMETERS;
    rpc_send_and_release(session_of(context), reply.get());
}

struct SystemHandler {
    uint16_t tag;
    PBMessageHandler handler;
};

// The one list of requests served here: rpc_system_system_alloc walks it, so a new handler needs a
// row and no other registration code.
constexpr SystemHandler kHandlers[] = {
    {PB_Main_system_ping_request_tag, ping_process},
    {PB_Main_system_reboot_request_tag, reboot_process},
    {PB_Main_system_device_info_request_tag, device_info_process},
    {PB_Main_system_factory_reset_request_tag, factory_reset_process},
    {PB_Main_system_get_datetime_request_tag, get_datetime_process},
    {PB_Main_system_set_datetime_request_tag, set_datetime_process},
    {PB_Main_system_play_audiovisual_alert_request_tag, alert_process},
    {PB_Main_system_protobuf_version_request_tag, protobuf_version_process},
    {PB_Main_system_power_info_request_tag, power_info_process},
    {PB_Main_system_update_request_tag, update_process},
};

} // namespace

extern "C" void* rpc_system_system_alloc(RpcSession* session) {
    for(const SystemHandler& entry : kHandlers) {
        // The session goes in as context because session_of casts it back in the handlers.
        RpcHandler handler = {.decode_submessage = nullptr, .message_handler = entry.handler, .context = session};
        rpc_add_handler(session, entry.tag, &handler);
    }
    // The handlers share no allocated state, so there is no object to hand back.
    return nullptr;
}
