/**
 * A USB serial link for unit tests, in place of the host board's pty and TCP
 * port: the test plays the host computer and its terminal. It implements
 * hal/rova_hal_usb.h and hal/rova_hal_cdc.h; a test links the object library
 * `nimbal_fake_serial_link`, whose definitions the linker takes before the
 * board archive's.
 *
 * One host thread of the fake (the "host controller") raises every USB
 * interrupt: confirmations of sent packets, a packet of typed bytes landing
 * in the receive endpoint (one packet at a time, the next only once the
 * firmware took it), DTR changes and leaving the bus. Test calls only queue
 * work for it, so they may come from any host thread, never from a firmware
 * task.
 *
 * Inspection: every packet the firmware sent, in order (zero-length ones
 * included), and the most packets ever waiting unconfirmed. Fault hooks: hold
 * confirmations (a host that stopped reading), and misuse by the firmware is
 * a failed check as on the board.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fake_serial_link {

/* Forgets packets, typed bytes and counters; lines low, confirmations on.
 * Call while no terminal is connected. */
void reset();

/* The terminal opens (DTR set) or closes (DTR clear) the port. */
void set_dtr(bool on);
/* The device leaves the bus (the cable is pulled). */
void unplug();
/* The terminal types `bytes`; they reach the firmware in 64-byte packets. */
void type(const std::string& bytes);

/* While held, sent packets stay unconfirmed (the host reads nothing). */
void hold_confirmations(bool hold);

/* Every packet sent so far, in order. */
std::vector<std::string> packets();
/* The bytes of every packet sent so far, joined. */
std::string output();
/* Packets sent and not yet confirmed, now and at most so far. */
size_t unconfirmed();
size_t max_unconfirmed();
/* Typed bytes the firmware has not taken yet. */
size_t untaken();
/* Whether the single CDC interface is the active USB configuration. */
bool cdc_active();

/* Returns once the controller has no interrupt left to raise. */
void wait_idle();

} // namespace fake_serial_link
