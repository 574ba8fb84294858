#include "applications/services/cli/cli_vcp.h"

#include "applications/services/cli/cli_main_commands.h"
#include "applications/services/cli/cli_main_shell.h"

#include <atomic>

#include "hal/rova_hal_cdc.h"
#include "hal/rova_hal_debug.h"
#include "hal/rova_hal_rtc.h"
#include "hal/rova_hal_usb.h"
#include "lib/toolbox/cli/cli_registry.h"
#include "lib/toolbox/cli/shell/cli_shell.h"
#include "lib/toolbox/pipe.h"
#include "rova/core/api_lock.h"
#include "rova/core/check.h"
#include "rova/core/event_loop.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/message_queue.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"

#define TAG "CliVcp"

namespace {

constexpr size_t kPipeCapacity = 192; // three packets each way
constexpr size_t kPipeTriggerLevel = 1;
constexpr uint32_t kConnectSettleMs = 33;
constexpr uint32_t kQueueLength = 8;

} // namespace

typedef enum {
    CliVcpMessageTypeEnable,
    CliVcpMessageTypeDisable,
} CliVcpMessageType;

typedef struct {
    CliVcpMessageType type;
    RovaApiLock api_lock;
} CliVcpMessage;

typedef enum : uint8_t {
    CliVcpInternalEventLines = 0,
    CliVcpInternalEventTxDone = 1,
    CliVcpInternalEventRx = 2,
} CliVcpInternalEvent;

struct CliVcp {
    RovaEventLoop* event_loop;
    RovaMessageQueue* message_queue;
    RovaMessageQueue* internal_evt_queue;
    bool is_enabled;
    bool is_connected;
    RovaHalUsbInterface* previous_interface;
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    // Packets handed to the endpoint and not yet confirmed: raised by the
    // service, lowered by the TX-done interrupt.
    std::atomic<uint32_t> packets_in_flight;
    size_t previous_tx_length;
    CliRegistry* main_registry;
    CliShell* shell;
    // Every event is a "look again" hint: one of each waiting in the queue is
    // enough, and more could fill it while connecting keeps the loop busy.
    std::atomic<bool> tx_done_queued;
    std::atomic<bool> rx_queued;
    std::atomic<bool> lines_queued;
    // The terminal's latest state: a storm of changes ends in this one. A
    // terminal that left and came back meanwhile counts as a new session.
    std::atomic<bool> terminal_present;
    std::atomic<uint32_t> terminal_sessions;
    uint32_t connected_session;
    std::atomic<uint32_t> dropped_events;
    uint32_t dropped_reported;
};

namespace {

// ---- USB interrupt context: post only, never wait ----------------------------

// Posts `event` unless one waits already. A full queue drops the hint and
// counts it; the flag is cleared so that the next interrupt tries again.
void post_hint(CliVcp* cli_vcp, std::atomic<bool>& queued, CliVcpInternalEvent event) {
    if(queued.exchange(true)) return;
    const uint8_t value = event;
    if(rova_message_queue_put(cli_vcp->internal_evt_queue, &value, 0) != RovaStatusOk) {
        queued = false;
        cli_vcp->dropped_events++;
    }
}

void on_tx_done(void* context) {
    CliVcp* cli_vcp = static_cast<CliVcp*>(context);
    cli_vcp->packets_in_flight--;
    post_hint(cli_vcp, cli_vcp->tx_done_queued, CliVcpInternalEventTxDone);
}

void on_rx(void* context) {
    CliVcp* cli_vcp = static_cast<CliVcp*>(context);
    post_hint(cli_vcp, cli_vcp->rx_queued, CliVcpInternalEventRx);
}

void set_terminal(CliVcp* cli_vcp, bool present) {
    if(cli_vcp->terminal_present.exchange(present) != present && present) cli_vcp->terminal_sessions++;
    post_hint(cli_vcp, cli_vcp->lines_queued, CliVcpInternalEventLines);
}

void on_state(CdcState state, void* context) {
    if(state == CdcStateDisconnected) set_terminal(static_cast<CliVcp*>(context), false);
}

void on_ctrl_lines(uint8_t lines, void* context) {
    set_terminal(static_cast<CliVcp*>(context), (lines & CdcCtrlLineDTR) != 0);
}

const CdcCallbacks kCdcCallbacks = {
    .tx_ep_callback = on_tx_done,
    .rx_ep_callback = on_rx,
    .state_callback = on_state,
    .ctrl_line_callback = on_ctrl_lines,
};

// ---- Moving bytes (service thread) ---------------------------------------------

// Fills the endpoint with full packets. A short packet goes only when the
// endpoint is idle: while others are on their way, more bytes may join it.
void send_to_usb(CliVcp* cli_vcp) {
    if(!cli_vcp->own_pipe) return;
    for(;;) {
        const uint32_t in_flight = cli_vcp->packets_in_flight;
        if(in_flight >= CDC_TX_PACKETS) return;
        uint8_t packet[CDC_DATA_SZ];
        size_t length = pipe_bytes_available(cli_vcp->own_pipe);
        if(length > sizeof(packet)) length = sizeof(packet);
        if(length < sizeof(packet) && in_flight > 0) return;
        // A full last packet needs a zero-length one to end the transfer.
        if(length == 0 && cli_vcp->previous_tx_length != CDC_DATA_SZ) return;
        if(length) length = pipe_receive(cli_vcp->own_pipe, packet, length);
        cli_vcp->packets_in_flight++;
        rova_hal_cdc_send(0, packet, (uint16_t)length);
        cli_vcp->previous_tx_length = length;
        if(length == 0) return;
    }
}

void receive_from_usb(CliVcp* cli_vcp) {
    // With less room the bytes wait in the endpoint until the shell reads.
    while(cli_vcp->own_pipe && pipe_spaces_available(cli_vcp->own_pipe) >= CDC_DATA_SZ) {
        uint8_t packet[CDC_DATA_SZ];
        const int32_t length = rova_hal_cdc_receive(0, packet, sizeof(packet));
        if(length <= 0) return;
        rova_check(pipe_send(cli_vcp->own_pipe, packet, (size_t)length) == (size_t)length);
    }
}

void on_shell_output(PipeSide* pipe, void* context) {
    (void)pipe;
    send_to_usb(static_cast<CliVcp*>(context));
}

void on_shell_took_input(PipeSide* pipe, void* context) {
    (void)pipe;
    receive_from_usb(static_cast<CliVcp*>(context));
}

// ---- Connections -----------------------------------------------------------------

void connect(CliVcp* cli_vcp) {
    // A DTR reported just before a disable is stale once the port is off.
    if(cli_vcp->is_connected || !cli_vcp->is_enabled) return;
    cli_vcp->is_connected = true;
    ROVA_LOG_D(TAG, "Connected");

    PipeSideBundle bundle = pipe_alloc(kPipeCapacity, kPipeTriggerLevel);
    cli_vcp->own_pipe = bundle.alices_side;
    cli_vcp->shell_pipe = bundle.bobs_side;
    // The endpoint confirms even the packets a gone terminal never read.
    cli_vcp->previous_tx_length = 0;
    pipe_attach_to_event_loop(cli_vcp->own_pipe, cli_vcp->event_loop);
    pipe_set_callback_context(cli_vcp->own_pipe, cli_vcp);
    pipe_set_data_arrived_callback(cli_vcp->own_pipe, on_shell_output, RovaEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(cli_vcp->own_pipe, on_shell_took_input, RovaEventLoopEventFlagEdge);

    // Lets the terminal settle before the message of the day goes out.
    rova_delay_ms(kConnectSettleMs);
    cli_vcp->shell =
        cli_shell_alloc(cli_main_motd, nullptr, cli_vcp->shell_pipe, cli_vcp->main_registry, &cli_main_ext_config);
    cli_shell_start(cli_vcp->shell);
}

void disconnect(CliVcp* cli_vcp) {
    if(!cli_vcp->is_connected) return;
    cli_vcp->is_connected = false;
    ROVA_LOG_D(TAG, "Disconnected");

    // The shell sees a broken pipe and ends after its pending input.
    pipe_detach_from_event_loop(cli_vcp->own_pipe);
    pipe_free(cli_vcp->own_pipe);
    cli_vcp->own_pipe = nullptr;
    cli_shell_join(cli_vcp->shell);
    cli_shell_free(cli_vcp->shell);
    cli_vcp->shell = nullptr;
    pipe_free(cli_vcp->shell_pipe);
    cli_vcp->shell_pipe = nullptr;
}

void on_internal_event(void* object, void* context) {
    CliVcp* cli_vcp = static_cast<CliVcp*>(context);
    uint8_t event;
    rova_check(rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &event, 0) == RovaStatusOk);
    const uint32_t dropped = cli_vcp->dropped_events;
    if(dropped != cli_vcp->dropped_reported) {
        ROVA_LOG_W(TAG, "%lu events dropped: the queue was full", (unsigned long)(dropped - cli_vcp->dropped_reported));
        cli_vcp->dropped_reported = dropped;
    }
    switch(event) {
    case CliVcpInternalEventLines:
        // Cleared before the look, so a change during it posts again.
        cli_vcp->lines_queued = false;
        {
            const bool present = cli_vcp->terminal_present;
            const uint32_t session = cli_vcp->terminal_sessions;
            if(cli_vcp->is_connected && (!present || session != cli_vcp->connected_session)) disconnect(cli_vcp);
            if(present && !cli_vcp->is_connected) {
                cli_vcp->connected_session = session;
                connect(cli_vcp);
            }
        }
        break;
    case CliVcpInternalEventTxDone:
        cli_vcp->tx_done_queued = false;
        send_to_usb(cli_vcp);
        break;
    case CliVcpInternalEventRx:
        cli_vcp->rx_queued = false;
        receive_from_usb(cli_vcp);
        break;
    default:
        rova_crash("CliVcp: unknown internal event");
    }
}

// ---- Enable and disable -------------------------------------------------------------

void enable(CliVcp* cli_vcp) {
    if(cli_vcp->is_enabled) return;
    ROVA_LOG_D(TAG, "Enabling");
    cli_vcp->is_enabled = true;
    cli_vcp->previous_interface = rova_hal_usb_get_config();
    if(!rova_hal_usb_set_config(&usb_cdc_single, nullptr)) {
        ROVA_LOG_W(TAG, "USB configuration is locked");
    }
    // Packets of the old callbacks are never confirmed.
    cli_vcp->packets_in_flight = 0;
    rova_hal_cdc_set_callbacks(0, &kCdcCallbacks, cli_vcp);
}

void disable(CliVcp* cli_vcp) {
    if(!cli_vcp->is_enabled) return;
    ROVA_LOG_D(TAG, "Disabling");
    cli_vcp->is_enabled = false;
    rova_hal_cdc_set_callbacks(0, nullptr, nullptr);
    // No callback reports the end any more: end the connection here, so a
    // locked device keeps no shell running behind the removed port.
    disconnect(cli_vcp);
    if(!rova_hal_usb_set_config(cli_vcp->previous_interface, nullptr)) {
        ROVA_LOG_W(TAG, "USB configuration is locked");
    }
}

void on_message(void* object, void* context) {
    CliVcp* cli_vcp = static_cast<CliVcp*>(context);
    CliVcpMessage message;
    rova_check(rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &message, 0) == RovaStatusOk);
    switch(message.type) {
    case CliVcpMessageTypeEnable:
        enable(cli_vcp);
        break;
    case CliVcpMessageTypeDisable:
        disable(cli_vcp);
        break;
    }
    api_lock_unlock(message.api_lock);
}

void call(CliVcp* cli_vcp, CliVcpMessageType type) {
    rova_check(cli_vcp);
    CliVcpMessage message = {.type = type, .api_lock = api_lock_alloc_locked()};
    rova_check(rova_message_queue_put(cli_vcp->message_queue, &message, RovaWaitForever) == RovaStatusOk);
    api_lock_wait_unlock_and_free(message.api_lock);
}

} // namespace

extern "C" {

void cli_vcp_enable(CliVcp* cli_vcp) {
    call(cli_vcp, CliVcpMessageTypeEnable);
}

void cli_vcp_disable(CliVcp* cli_vcp) {
    call(cli_vcp, CliVcpMessageTypeDisable);
}

int32_t cli_vcp_srv(void* p) {
    (void)p;
    rova_hal_debug_service_hook("CliVcpSrv");
    if(rova_hal_rtc_get_boot_mode() != RovaHalRtcBootModeNormal) {
        ROVA_LOG_W(TAG, "Skipping start in special boot mode");
        rova_thread_suspend(rova_thread_get_current_id());
        return 0;
    }

    CliVcp* cli_vcp = static_cast<CliVcp*>(rova_calloc(1, sizeof(CliVcp)));
    cli_vcp->event_loop = rova_event_loop_alloc();
    cli_vcp->message_queue = rova_message_queue_alloc(kQueueLength, sizeof(CliVcpMessage));
    cli_vcp->internal_evt_queue = rova_message_queue_alloc(kQueueLength, sizeof(uint8_t));
    rova_event_loop_subscribe_message_queue(
        cli_vcp->event_loop, cli_vcp->message_queue, RovaEventLoopEventIn, on_message, cli_vcp);
    rova_event_loop_subscribe_message_queue(
        cli_vcp->event_loop, cli_vcp->internal_evt_queue, RovaEventLoopEventIn, on_internal_event, cli_vcp);

    cli_vcp->main_registry = static_cast<CliRegistry*>(rova_record_open(RECORD_CLI));
    rova_record_create(RECORD_CLI_VCP, cli_vcp);
    rova_event_loop_run(cli_vcp->event_loop);
    rova_crash("CliVcp: the event loop stopped");
}

} // extern "C"
