// The USB device with one CDC serial port, simulated on the host. The port is
// a pseudo-terminal in raw mode, linked as "<state>/serial", and optionally a
// TCP listener on 127.0.0.1. The client holding the port is the terminal:
// having it open is DTR. One host I/O thread moves 64-byte packets and
// raises the class callbacks as USB interrupts. It reads the next packet
// from the client only once the firmware has taken the previous one, so
// nothing is dropped and a slow firmware pushes back on the client.
#include "hal/rova_hal_cdc.h"
#include "hal/rova_hal_usb.h"
#include "targets/host/hal/usb_cdc_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "rova/core/check.h"
#include "targets/host/hal/board.h"
#include "targets/host/kernel/kport_host.h"

struct RovaHalUsbInterface {
    const char* name;
};

extern "C" {
RovaHalUsbInterface usb_cdc_single = {"CDC single"};
}

namespace {

// The USB low-priority interrupt of the device (IRQ 20).
constexpr uint32_t kUsbExceptionNumber = 36;
// How often the pseudo-terminal is looked at while nobody holds it.
constexpr int kPtyProbeMs = 50;

enum class Client { None, Pty, Tcp };

struct Usb {
    std::mutex mutex;
    bool ready = false;
    RovaHalUsbInterface* active = nullptr;
    int locks = 0;

    CdcCallbacks callbacks{};
    void* context = nullptr;
    bool has_callbacks = false;
    bool source_armed = false;

    // One packet each way, as the endpoints hold.
    uint8_t tx[CDC_DATA_SZ];
    size_t tx_length = 0;
    size_t tx_done = 0;
    bool tx_pending = false;
    uint8_t rx[CDC_DATA_SZ];
    size_t rx_length = 0;
    size_t rx_taken = 0;

    Client client = Client::None;
    int client_fd = -1;
    uint8_t lines = 0; // as last reported to the firmware
    bool left_bus = false; // the CDC configuration went away under installed callbacks

    int pty_master = -1;
    int listen_fd = -1;
    int tcp_port = 0;
    int wake[2] = {-1, -1};
    char serial_path[600] = "";
};

Usb& U = *new Usb; // never destroyed: the I/O thread outlives static destruction

void wake_io() {
    if(U.wake[1] < 0) return;
    const char byte = 1;
    ssize_t n = write(U.wake[1], &byte, 1);
    (void)n; // a full wake pipe already wakes the thread
}

bool cdc_is_live_locked() {
    return U.active == &usb_cdc_single && U.has_callbacks;
}

// ---- Interrupts: run inside kport_isr_run, take the state lock themselves ----

enum class Irq { TxDone, Rx, Lines, StateDisconnected };

struct IrqRequest {
    Irq kind;
    uint8_t lines;
};

void usb_isr(void* context) {
    const IrqRequest* request = static_cast<const IrqRequest*>(context);
    std::lock_guard<std::mutex> lock(U.mutex);
    if(!U.has_callbacks) return;
    const CdcCallbacks& cb = U.callbacks;
    switch(request->kind) {
    case Irq::TxDone:
        if(cb.tx_ep_callback) cb.tx_ep_callback(U.context);
        break;
    case Irq::Rx:
        if(cb.rx_ep_callback) cb.rx_ep_callback(U.context);
        break;
    case Irq::Lines:
        if(cb.ctrl_line_callback) cb.ctrl_line_callback(request->lines, U.context);
        break;
    case Irq::StateDisconnected:
        if(cb.state_callback) cb.state_callback(CdcStateDisconnected, U.context);
        break;
    }
}

void raise(Irq kind, uint8_t lines = 0) {
    IrqRequest request{kind, lines};
    kport_isr_run(usb_isr, &request, kUsbExceptionNumber);
}

// ---- Set-up ----------------------------------------------------------------

int open_pty(const char* state_dir, char* link, size_t link_size) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if(master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fprintf(stderr, "nimbal-sim: no pseudo-terminal for the USB serial port: %s\n", strerror(errno));
        if(master >= 0) close(master);
        return -1;
    }
    const char* slave_name = ptsname(master);
    // Opened once to put the line in raw mode; the setting stays with the
    // master. Closing it leaves the master hung up until a client opens it.
    int slave = slave_name ? open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if(slave >= 0) {
        struct termios tio;
        if(tcgetattr(slave, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(slave, TCSANOW, &tio);
        }
        close(slave);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    if((size_t)snprintf(link, link_size, "%s/serial", state_dir) < link_size && slave_name) {
        unlink(link);
        if(symlink(slave_name, link) != 0) {
            fprintf(stderr, "nimbal-sim: cannot link %s to %s: %s\n", link, slave_name, strerror(errno));
            snprintf(link, link_size, "%s", slave_name);
        }
        fprintf(stderr, "USB serial port: %s\n", link);
    }
    return master;
}

int open_listener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if(fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
        fprintf(stderr, "nimbal-sim: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        close(fd);
        return -1;
    }
    fprintf(stderr, "USB serial port on TCP: 127.0.0.1:%d\n", port);
    return fd;
}

// ---- The I/O thread ----------------------------------------------------------

bool pty_held() {
    if(U.pty_master < 0) return false;
    pollfd p{U.pty_master, POLLIN, 0};
    if(poll(&p, 1, 0) < 0) return false;
    return !(p.revents & POLLHUP);
}

// Work found under the lock, done after it: interrupts never run under it.
struct Pending {
    bool left_bus = false;
    bool tx_done = false;
    bool rx = false;
    bool lines_changed = false;
    uint8_t lines = 0;
};

void drop_client_locked(Pending& pending) {
    if(U.client == Client::Tcp) {
        close(U.client_fd);
    } else if(U.client == Client::Pty) {
        // What the old terminal left unread is not for the next one.
        tcflush(U.pty_master, TCIOFLUSH);
    }
    U.client = Client::None;
    U.client_fd = -1;
    if(U.tx_pending) {
        U.tx_pending = false;
        pending.tx_done = true;
    }
}

// DTR follows "a client holds the port and the device is on the bus".
void update_lines_locked(Pending& pending) {
    const uint8_t lines = (U.client != Client::None && cdc_is_live_locked()) ? CdcCtrlLineDTR : 0;
    if(lines == U.lines) return;
    if(lines) {
        // A new terminal starts with an empty endpoint.
        U.rx_length = 0;
        U.rx_taken = 0;
    }
    U.lines = lines;
    pending.lines_changed = true;
    pending.lines = lines;
}

void raise_pending(const Pending& pending) {
    if(pending.tx_done) raise(Irq::TxDone);
    if(pending.lines_changed) raise(Irq::Lines, pending.lines);
    if(pending.left_bus) raise(Irq::StateDisconnected);
    if(pending.rx) raise(Irq::Rx);
}

void io_thread_body() {
    for(;;) {
        pollfd fds[3];
        int nfds = 0;
        int timeout = -1;
        int client_index = -1;
        int listen_index = -1;
        {
            std::lock_guard<std::mutex> lock(U.mutex);
            fds[nfds++] = {U.wake[0], POLLIN, 0};
            const bool live = cdc_is_live_locked();
            if(U.client == Client::None) {
                // Waiting TCP clients stay in the backlog while the port is
                // off the bus or taken.
                if(U.listen_fd >= 0 && live) {
                    listen_index = nfds;
                    fds[nfds++] = {U.listen_fd, POLLIN, 0};
                }
                if(U.pty_master >= 0) timeout = kPtyProbeMs;
            } else {
                // A closed peer shows as a read of nothing; while the
                // endpoint is full, its bytes and its end wait in the socket.
                short events = 0;
                if(live && U.rx_taken >= U.rx_length) events |= POLLIN | POLLRDHUP;
                if(U.tx_pending) events |= POLLOUT;
                client_index = nfds;
                fds[nfds++] = {U.client == Client::Tcp ? U.client_fd : U.pty_master, events, 0};
            }
        }
        if(poll(fds, (nfds_t)nfds, timeout) < 0 && errno != EINTR) {
            fprintf(stderr, "nimbal-sim: USB serial poll failed: %s\n", strerror(errno));
            return;
        }
        if(fds[0].revents & POLLIN) {
            char drain[64];
            while(read(U.wake[0], drain, sizeof(drain)) > 0) {
            }
        }

        Pending pending;
        {
            std::lock_guard<std::mutex> lock(U.mutex);
            const bool live = cdc_is_live_locked();
            if(U.client == Client::Tcp && !live) {
                // Off the bus: the cable is pulled on the TCP terminal.
                drop_client_locked(pending);
            }
            if(U.client == Client::None) {
                if(listen_index >= 0 && (fds[listen_index].revents & POLLIN) && live) {
                    int fd = accept4(U.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if(fd >= 0) {
                        U.client = Client::Tcp;
                        U.client_fd = fd;
                    }
                } else if(pty_held()) {
                    U.client = Client::Pty;
                }
            } else if(client_index >= 0 && U.client != Client::None) {
                const short revents = fds[client_index].revents;
                const int fd = U.client == Client::Tcp ? U.client_fd : U.pty_master;
                bool gone = (revents & (POLLHUP | POLLERR)) != 0;
                if(!gone && U.tx_pending && (revents & POLLOUT)) {
                    while(U.tx_done < U.tx_length) {
                        ssize_t n = U.client == Client::Tcp ?
                                        send(fd, U.tx + U.tx_done, U.tx_length - U.tx_done, MSG_NOSIGNAL) :
                                        write(fd, U.tx + U.tx_done, U.tx_length - U.tx_done);
                        if(n > 0) {
                            U.tx_done += (size_t)n;
                        } else {
                            if(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) gone = true;
                            break;
                        }
                    }
                    if(!gone && U.tx_done >= U.tx_length) {
                        U.tx_pending = false;
                        pending.tx_done = true;
                    }
                }
                if(!gone && live && (revents & POLLIN) && U.rx_taken >= U.rx_length) {
                    ssize_t n = read(fd, U.rx, sizeof(U.rx));
                    if(n > 0) {
                        U.rx_length = (size_t)n;
                        U.rx_taken = 0;
                        pending.rx = true;
                    } else if(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        gone = true;
                    }
                }
                if(gone) drop_client_locked(pending);
            }
            // Packets for nobody go nowhere, but still complete.
            if(U.tx_pending && (U.client == Client::None || !U.lines)) {
                U.tx_pending = false;
                pending.tx_done = true;
            }
            update_lines_locked(pending);
            pending.left_bus = U.left_bus;
            U.left_bus = false;
        }
        raise_pending(pending);
    }
}

void usb_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        const HostBoardConfig* board = host_board_config();
        if(pipe2(U.wake, O_CLOEXEC | O_NONBLOCK) != 0) rova_crash("USB: no wake pipe");
        U.pty_master = open_pty(board->state_dir, U.serial_path, sizeof(U.serial_path));
        if(board->cli_tcp_port > 0) {
            U.listen_fd = open_listener(board->cli_tcp_port);
            if(U.listen_fd >= 0) U.tcp_port = board->cli_tcp_port;
        }
        U.ready = true;
        std::thread(io_thread_body).detach();
    });
}

} // namespace

extern "C" {

void rova_hal_usb_init(void) {
    usb_init_once();
}

bool rova_hal_usb_set_config(RovaHalUsbInterface* new_interface, void* context) {
    (void)context;
    usb_init_once();
    {
        std::lock_guard<std::mutex> lock(U.mutex);
        if(U.locks > 0) return false;
        if(U.active == &usb_cdc_single && new_interface != &usb_cdc_single && U.has_callbacks) {
            // Reported from the I/O thread: firmware threads never enter interrupt context.
            U.left_bus = true;
        }
        U.active = new_interface;
    }
    wake_io();
    return true;
}

RovaHalUsbInterface* rova_hal_usb_get_config(void) {
    usb_init_once();
    std::lock_guard<std::mutex> lock(U.mutex);
    return U.active;
}

void rova_hal_usb_lock(void) {
    std::lock_guard<std::mutex> lock(U.mutex);
    U.locks++;
}

void rova_hal_usb_unlock(void) {
    std::lock_guard<std::mutex> lock(U.mutex);
    rova_check(U.locks > 0, "USB configuration is not locked");
    U.locks--;
}

bool rova_hal_usb_is_locked(void) {
    std::lock_guard<std::mutex> lock(U.mutex);
    return U.locks > 0;
}

void rova_hal_cdc_set_callbacks(uint8_t if_num, const CdcCallbacks* callbacks, void* context) {
    rova_check(if_num == 0);
    usb_init_once();
    bool arm = false;
    bool disarm = false;
    {
        std::lock_guard<std::mutex> lock(U.mutex);
        U.has_callbacks = callbacks != nullptr;
        U.callbacks = callbacks ? *callbacks : CdcCallbacks{};
        U.context = context;
        // A new listener hears the lines afresh.
        U.lines = 0;
        arm = U.has_callbacks && !U.source_armed;
        disarm = !U.has_callbacks && U.source_armed;
        U.source_armed = U.has_callbacks;
    }
    // While callbacks are installed a client may raise interrupts at any time.
    if(arm) kport_isr_source_add();
    if(disarm) kport_isr_source_remove();
    wake_io();
}

void rova_hal_cdc_send(uint8_t if_num, const uint8_t* data, uint16_t length) {
    rova_check(if_num == 0);
    rova_check(length <= CDC_DATA_SZ, "CDC packet longer than 64 bytes");
    rova_check(data || length == 0);
    {
        std::lock_guard<std::mutex> lock(U.mutex);
        rova_check(!U.tx_pending, "CDC packet sent before the previous one went out");
        if(length) memcpy(U.tx, data, length);
        U.tx_length = length;
        U.tx_done = 0;
        U.tx_pending = true;
    }
    wake_io();
}

int32_t rova_hal_cdc_receive(uint8_t if_num, uint8_t* buffer, uint16_t max_length) {
    rova_check(if_num == 0);
    rova_check(buffer || max_length == 0);
    size_t taken;
    bool drained;
    {
        std::lock_guard<std::mutex> lock(U.mutex);
        const size_t left = U.rx_length - U.rx_taken;
        taken = left < max_length ? left : max_length;
        if(taken) memcpy(buffer, U.rx + U.rx_taken, taken);
        U.rx_taken += taken;
        drained = taken > 0 && U.rx_taken >= U.rx_length;
    }
    // The endpoint is free again: the next packet may come in.
    if(drained) wake_io();
    return (int32_t)taken;
}

uint8_t rova_hal_cdc_get_ctrl_line_state(uint8_t if_num) {
    rova_check(if_num == 0);
    std::lock_guard<std::mutex> lock(U.mutex);
    return U.lines;
}

const char* host_usb_cdc_serial_path(void) {
    return U.serial_path;
}

int host_usb_cdc_tcp_port(void) {
    return U.tcp_port;
}

} // extern "C"
