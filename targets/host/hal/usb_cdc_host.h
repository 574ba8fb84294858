/**
 * The simulated USB serial port: a pseudo-terminal (linked as
 * "<state>/serial") and, when asked for, a TCP listener on 127.0.0.1. One
 * client at a time holds the port; holding it is DTR.
 * Only targets/host includes this.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The stable path of the pseudo-terminal, empty before rova_hal_usb_init. */
const char* host_usb_cdc_serial_path(void);
/* The TCP port listened on, 0 when none. */
int host_usb_cdc_tcp_port(void);

#ifdef __cplusplus
}
#endif
