/**
 * The CDC serial class of the USB device. Callbacks run in the USB interrupt
 * context: they may only post work, never wait.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes per USB packet of the data endpoints. */
#define CDC_DATA_SZ 64
/* Packets the transmit endpoint holds: this many may wait unconfirmed. */
#define CDC_TX_PACKETS 4

typedef enum {
    CdcStateDisconnected = 0,
    CdcStateConnected = 1,
} CdcState;

/* Control lines set by the terminal. */
typedef enum {
    CdcCtrlLineDTR = (1 << 0),
    CdcCtrlLineRTS = (1 << 1),
} CdcCtrlLine;

typedef struct {
    /* One packet given to rova_hal_cdc_send has gone out (once per packet,
     * oldest first). */
    void (*tx_ep_callback)(void* context);
    /* A packet is waiting for rova_hal_cdc_receive. */
    void (*rx_ep_callback)(void* context);
    /* The device was configured by the host computer, or left the bus. */
    void (*state_callback)(CdcState state, void* context);
    /* The terminal changed its control lines (CdcCtrlLine bits). */
    void (*ctrl_line_callback)(uint8_t lines, void* context);
} CdcCallbacks;

/* Installs the callbacks of interface `if_num` (null: none). Packets still
 * unconfirmed are dropped with the old callbacks and never confirmed. */
void rova_hal_cdc_set_callbacks(uint8_t if_num, const CdcCallbacks* callbacks, void* context);
/* Queues one packet of at most CDC_DATA_SZ bytes (0: a zero-length packet);
 * tx_ep_callback follows once it has gone out. At most CDC_TX_PACKETS
 * packets may wait unconfirmed (fatal check). */
void rova_hal_cdc_send(uint8_t if_num, const uint8_t* data, uint16_t length);
/* Takes up to `max_length` bytes of the waiting packet; 0 when none waits.
 * The next packet is accepted from the host only once this one is taken. */
int32_t rova_hal_cdc_receive(uint8_t if_num, uint8_t* buffer, uint16_t max_length);
/* The terminal's control lines, as last reported. */
uint8_t rova_hal_cdc_get_ctrl_line_state(uint8_t if_num);

#ifdef __cplusplus
}
#endif
