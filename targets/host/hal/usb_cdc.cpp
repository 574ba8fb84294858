// The USB device with one CDC serial port, simulated on the host. The port is
// a pseudo-terminal in raw mode, linked as "<state>/serial", and optionally a
// TCP listener on 127.0.0.1. The client holding the port is the terminal:
// having it open is DTR. One host I/O thread moves the bytes and pends the USB
// interrupt line; the runner then runs the class callbacks as that interrupt.
// The firmware sees 64-byte packets and at most CDC_TX_PACKETS unconfirmed
// ones, as on the device. Behind the endpoints sit the host computer's own
// buffers (its USB driver and terminal): the thread reads from the client only
// while the host buffer towards the device has room, and takes packets from
// the endpoint only while the one towards the client has room, so nothing is
// dropped and either side pushes back on the other.
// During a transfer the thread does not sleep between packets: it watches
// for the firmware for a short while, so a packet costs no host wake-up, and
// writes to the client in large pieces once the firmware pauses.
// The thread calls the client only outside the state lock, so the firmware
// never waits on a host call.
#include "hal/rova_hal_cdc.h"
#include "hal/rova_hal_usb.h"
#include "targets/host/hal/usb_cdc_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "rova/core/check.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/exit_host.h"
#include "targets/host/kernel/host_mutex.h"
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

// The host computer's buffer each way.
constexpr size_t kHostBufferBytes = 64 * 1024;
// The device's endpoint: the packets handed over and not yet confirmed.
constexpr size_t kEndpointBytes = CDC_TX_PACKETS * CDC_DATA_SZ;
// The client is read again only once this much room is free: one read then
// brings many packets instead of one wake-up per packet taken.
constexpr size_t kRxRefillRoom = kHostBufferBytes / 4;
// Taken packets go to the client once this many bytes wait, or once the
// firmware pauses: small writes while it streams would cost a host call each.
constexpr size_t kTxFlushBytes = 16 * 1024;
// How long the thread watches for more after some work, and how long a pause
// of the firmware must be before the bytes it left go out.
constexpr uint64_t kSpinUs = 200;
constexpr uint64_t kQuietUs = 10;

enum class Client { None, Pty, Tcp };

using Guard = std::lock_guard<host::SpinThenWaitMutex>;

// Bytes in arrival order, in a fixed buffer.
template <size_t N>
class ByteRing {
public:
    bool empty() const {
        return count_ == 0;
    }
    size_t room() const {
        return N - count_;
    }
    void clear() {
        head_ = count_ = 0;
    }
    // The oldest bytes that lie in one piece.
    std::span<const uint8_t> readable() const {
        return {data_ + head_, std::min(count_, N - head_)};
    }
    void consume(size_t n) {
        head_ = (head_ + n) % N;
        count_ -= n;
    }
    // The free room after the newest byte that lies in one piece.
    std::span<uint8_t> writable() {
        const size_t tail = (head_ + count_) % N;
        return {data_ + tail, std::min(room(), N - tail)};
    }
    void commit(size_t n) {
        count_ += n;
    }
    // Copies the oldest bytes out without taking them.
    size_t peek(uint8_t* out, size_t n) const {
        size_t done = 0;
        for(size_t at = head_; done < n && done < count_;) {
            const size_t step = std::min({n - done, count_ - done, N - at});
            memcpy(out + done, data_ + at, step);
            done += step;
            at = (at + step) % N;
        }
        return done;
    }
    void put(const uint8_t* in, size_t n) {
        while(n) {
            const std::span<uint8_t> to = writable();
            const size_t step = std::min(n, to.size());
            memcpy(to.data(), in, step);
            commit(step);
            in += step;
            n -= step;
        }
    }
    size_t take(uint8_t* out, size_t n) {
        const size_t done = peek(out, n);
        consume(done);
        return done;
    }

private:
    uint8_t data_[N] = {};
    size_t head_ = 0;
    size_t count_ = 0;
};

struct Usb {
    host::SpinThenWaitMutex mutex;
    RovaHalUsbInterface* active = nullptr;
    int locks = 0;

    CdcCallbacks callbacks{};
    void* context = nullptr;
    bool has_callbacks = false;
    bool source_armed = false;

    // Bytes for the client: those the host has taken, then the endpoint's.
    ByteRing<kHostBufferBytes + kEndpointBytes> tx;
    // Where each unconfirmed packet ends in the stream of queued bytes, oldest
    // first: a packet is confirmed once the host buffer has room for it.
    uint64_t owed_end[CDC_TX_PACKETS] = {};
    size_t owed_head = 0;
    size_t owed_count = 0;
    uint64_t tx_queued = 0; // bytes ever queued
    uint64_t tx_gone = 0; // of them, written to the client or dropped
    uint64_t tx_taken = 0; // of them, taken from the endpoint by the host
    // New callbacks start a new generation: bytes of older packets that the
    // thread was writing out meanwhile are not taken from the new ring.
    uint32_t generation = 0;
    ByteRing<kHostBufferBytes> rx;

    // What the next interrupt reports; the I/O thread adds, the interrupt takes.
    int irq_line = -1;
    uint32_t irq_tx_done = 0; // packets confirmed
    bool irq_lines_changed = false;
    bool irq_line_dropped = false; // DTR went down on the way
    uint8_t irq_lines = 0;
    bool irq_disconnected = false;
    bool irq_rx = false;
    bool tx_blocked = false; // the client took less than it was offered

    Client client = Client::None;
    int client_fd = -1;
    uint8_t lines = 0; // as last reported to the firmware
    bool left_bus = false; // the CDC configuration went away under installed callbacks

    int pty_master = -1;
    int listen_fd = -1;
    int tcp_port = 0;
    int wake[2] = {-1, -1};
    std::atomic<bool> wake_posted{false}; // a wake byte waits: one is enough
    // Bumped by every firmware call the thread must look at. While the thread
    // spins it watches this and no wake byte is needed.
    std::atomic<uint32_t> work{0};
    std::atomic<bool> spinning{false};
    char serial_path[HOST_PATH_SIZE] = "";
    char pty_slave[HOST_PATH_SIZE] = "";
};

Usb& U = *new Usb; // never destroyed: the I/O thread outlives static destruction

void wake_io() {
    // Sequentially consistent against the thread's "spinning, then look at
    // work": either it sees this work or this sees it asleep.
    U.work.fetch_add(1);
    if(U.spinning.load()) return;
    if(U.wake[1] < 0 || U.wake_posted.exchange(true)) return;
    const char byte = 1;
    ssize_t n = write(U.wake[1], &byte, 1);
    (void)n; // a full wake pipe already wakes the thread
}

bool cdc_is_live_locked(const Usb& u) {
    return u.active == &usb_cdc_single && u.has_callbacks;
}

// ---- The interrupt -----------------------------------------------------------

// Runs on the runner as the USB interrupt, once for whatever the I/O thread
// gathered since the last run, in the order the device reports it.
void usb_isr(void*) {
    Guard lock(U.mutex);
    const uint32_t tx_done = std::exchange(U.irq_tx_done, 0);
    const bool lines_changed = std::exchange(U.irq_lines_changed, false);
    const bool line_dropped = std::exchange(U.irq_line_dropped, false);
    const bool disconnected = std::exchange(U.irq_disconnected, false);
    const bool rx = std::exchange(U.irq_rx, false);
    if(!U.has_callbacks) return;
    const CdcCallbacks& cb = U.callbacks;
    if(cb.tx_ep_callback) {
        for(uint32_t i = 0; i < tx_done; i++)
            cb.tx_ep_callback(U.context);
    }
    if(lines_changed && cb.ctrl_line_callback) {
        // A terminal that left and came back between two runs still left.
        if(line_dropped && U.irq_lines) cb.ctrl_line_callback(0, U.context);
        cb.ctrl_line_callback(U.irq_lines, U.context);
    }
    if(disconnected && cb.state_callback) cb.state_callback(CdcStateDisconnected, U.context);
    if(rx && cb.rx_ep_callback) cb.rx_ep_callback(U.context);
}

// ---- Set-up ----------------------------------------------------------------

int open_pty(const char* state_dir, char* link, size_t link_size, char* slave_path, size_t slave_size) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if(master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fprintf(stderr, "nimbal-sim: no pseudo-terminal for the USB serial port: %s\n", strerror(errno));
        if(master >= 0) close(master);
        return -1;
    }
    const char* slave_name = ptsname(master);
    if(slave_name) snprintf(slave_path, slave_size, "%s", slave_name);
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
        // Known to the exit path before it exists: a stop signal right after
        // the link appears (a client waits for it) still removes it.
        host_exit_remove_link(link, slave_name);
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
    if(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, SOMAXCONN) != 0) {
        fprintf(stderr, "nimbal-sim: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        close(fd);
        return -1;
    }
    fprintf(stderr, "USB serial port on TCP: 127.0.0.1:%d\n", port);
    return fd;
}

// ---- The I/O thread ----------------------------------------------------------

// What one pass of the thread waits on.
struct PollSet {
    pollfd fds[3];
    nfds_t count = 0;
    int timeout_ms = -1;
    int listen_index = -1;
    int client_index = -1;
};

// The client's bytes of one pass, moved outside the lock. Only this thread
// takes from tx, adds to rx, or changes the client, so what it saw under the
// lock still holds afterwards, unless new callbacks reset tx meanwhile.
struct Transfer {
    int fd = -1;
    bool tcp = false;
    uint32_t generation = 0;
    size_t out_size = 0;
    size_t in_room = 0;
    ssize_t sent = 0;
    ssize_t got = 0;
    bool alive = true;
    uint8_t out[kHostBufferBytes];
    uint8_t in[kHostBufferBytes];

    void reset() {
        fd = -1;
        tcp = false;
        generation = 0;
        out_size = in_room = 0;
        sent = got = 0;
        alive = true;
    }
};

bool pty_held(const Usb& u) {
    if(u.pty_master < 0) return false;
    pollfd p{u.pty_master, POLLIN, 0};
    if(poll(&p, 1, 0) < 0) return false;
    return !(p.revents & POLLHUP);
}

int client_fd_of(const Usb& u) {
    return u.client == Client::Tcp ? u.client_fd : u.pty_master;
}

// Taken bytes not yet written to the client.
size_t tx_unsent_locked(const Usb& u) {
    return u.tx_taken > u.tx_gone ? (size_t)(u.tx_taken - u.tx_gone) : 0;
}

// Queued bytes that will never reach a client count as gone.
void tx_drop_locked(Usb& u) {
    u.tx.clear();
    u.tx_gone = u.tx_taken = u.tx_queued;
    u.tx_blocked = false;
}

// The host takes, oldest first, every packet its buffer has room for: those
// are confirmed, in the next interrupt. Returns how many.
uint32_t tx_confirm_locked(Usb& u) {
    uint32_t confirmed = 0;
    while(u.owed_count && u.owed_end[u.owed_head] - u.tx_gone <= kHostBufferBytes) {
        u.tx_taken = std::max(u.tx_taken, u.owed_end[u.owed_head]);
        u.owed_head = (u.owed_head + 1) % CDC_TX_PACKETS;
        u.owed_count--;
        confirmed++;
    }
    u.irq_tx_done += confirmed;
    return confirmed;
}

void drop_client_locked(Usb& u) {
    if(u.client == Client::Tcp) {
        close(u.client_fd);
    } else if(u.client == Client::Pty) {
        // What the old terminal left unread is not for the next one. It waits
        // on the terminal's side, which only a descriptor of that side flushes.
        tcflush(u.pty_master, TCIOFLUSH);
        const int slave = open(u.pty_slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if(slave >= 0) {
            tcflush(slave, TCIOFLUSH);
            close(slave);
        }
    }
    u.client = Client::None;
    u.client_fd = -1;
    tx_drop_locked(u);
    u.rx.clear();
}

// DTR follows "a client holds the port and the device is on the bus".
// Returns whether the lines changed, for the next interrupt.
bool update_lines_locked(Usb& u) {
    const uint8_t lines = (u.client != Client::None && cdc_is_live_locked(u)) ? CdcCtrlLineDTR : 0;
    if(lines == u.lines) return false;
    // A new terminal starts with empty endpoints.
    if(lines) u.rx.clear();
    u.lines = lines;
    u.irq_lines_changed = true;
    if(!lines) u.irq_line_dropped = true;
    u.irq_lines = lines;
    return true;
}

// `flush`: taken bytes are to go out now, so a full client is waited on too.
PollSet poll_set(Usb& u, bool flush) {
    PollSet set;
    Guard lock(u.mutex);
    set.fds[set.count++] = {u.wake[0], POLLIN, 0};
    const bool live = cdc_is_live_locked(u);
    // Waiting TCP clients stay in the backlog while the port is off the bus;
    // while it is taken they are turned away.
    if(u.listen_fd >= 0 && live) {
        set.listen_index = (int)set.count;
        set.fds[set.count++] = {u.listen_fd, POLLIN, 0};
    }
    if(u.client == Client::None) {
        if(u.pty_master >= 0) set.timeout_ms = kPtyProbeMs;
    } else {
        // A closed peer shows as a read of nothing; while the host buffer is
        // full, its bytes and its end wait in the socket.
        short events = 0;
        if(live && u.rx.room() >= kRxRefillRoom) events |= POLLIN | POLLRDHUP;
        if(tx_unsent_locked(u) && (flush || u.tx_blocked)) events |= POLLOUT;
        set.client_index = (int)set.count;
        set.fds[set.count++] = {client_fd_of(u), events, 0};
    }
    return set;
}

// One TCP client at a time; the others hear why and are closed at once.
void refuse(int fd) {
    static const char kBusy[] = "busy: another client is connected\r\n";
    ssize_t n = send(fd, kBusy, sizeof(kBusy) - 1, MSG_NOSIGNAL);
    (void)n; // a client gone already needs no answer
    close(fd);
}

// A terminal that has just hung up still holds the port until its end is read.
bool client_hung_up(const Usb& u) {
    if(u.client == Client::Pty) return !pty_held(u);
    pollfd p{u.client_fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void accept_step(Usb& u, const PollSet& set) {
    if(set.listen_index < 0 || !(set.fds[set.listen_index].revents & POLLIN)) return;
    for(;;) {
        if(u.client != Client::None && client_hung_up(u)) {
            // The newcomer is taken on the next pass, after the hang-up is reported.
            drop_client_locked(u);
            return;
        }
        int fd = accept4(u.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if(fd < 0) return;
        if(u.client != Client::None) {
            refuse(fd);
            continue;
        }
        int one = 1;
        // Replies are small: they must not wait for the peer's delayed ACK.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        u.client = Client::Tcp;
        u.client_fd = fd;
    }
}

bool transient(ssize_t n) {
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Under the lock: notices the client's hang-up and copies out what goes to
// it. Tries to write even without POLLOUT: the bytes may have come after the
// poll set was made.
void plan_transfer_locked(Usb& u, const PollSet& set, bool flush, Transfer& t) {
    if(set.client_index < 0 || u.client == Client::None) return;
    const short revents = set.fds[set.client_index].revents;
    if((revents & (POLLHUP | POLLERR)) || !cdc_is_live_locked(u)) {
        drop_client_locked(u);
        return;
    }
    t.fd = client_fd_of(u);
    t.tcp = u.client == Client::Tcp;
    t.generation = u.generation;
    const size_t unsent = tx_unsent_locked(u);
    if(flush || unsent >= kTxFlushBytes || (revents & POLLOUT))
        t.out_size = u.tx.peek(t.out, std::min(unsent, sizeof(t.out)));
    if(revents & POLLIN) t.in_room = u.rx.room();
}

// Outside the lock: the host calls, which may take their time.
void run_transfer(Transfer& t) {
    if(t.fd < 0) return;
    if(t.out_size) {
        t.sent = t.tcp ? send(t.fd, t.out, t.out_size, MSG_NOSIGNAL) : write(t.fd, t.out, t.out_size);
        t.alive = transient(t.sent);
    }
    if(t.alive && t.in_room) {
        t.got = read(t.fd, t.in, t.in_room);
        // A read of nothing is the peer's end.
        t.alive = t.got != 0 && transient(t.got);
    }
}

// Under the lock again: takes what went out, keeps what came in. Returns
// whether bytes came in, for the next interrupt.
bool finish_transfer_locked(Usb& u, const Transfer& t) {
    if(t.fd < 0 || u.client == Client::None) return false;
    if(t.out_size && t.generation == u.generation) {
        const size_t sent = t.sent > 0 ? (size_t)t.sent : 0;
        u.tx.consume(sent);
        u.tx_gone += sent;
        u.tx_blocked = sent < t.out_size;
    }
    if(t.got > 0) {
        // Room only grows while the firmware takes, so the bytes fit.
        u.rx.put(t.in, (size_t)t.got);
        u.irq_rx = true;
    }
    if(!t.alive) drop_client_locked(u);
    return t.got > 0;
}

// How a pass looks at the descriptors: it sleeps in poll until something
// happens, polls without waiting, or skips the poll because only the firmware
// asked for it.
enum class Look { Wait, Poll, Firmware };

// One look at the client and the firmware. `flush`: write the taken bytes
// out however few. Returns whether anything moved.
bool io_pass(Usb& u, Look look, bool flush) {
    PollSet set = poll_set(u, flush);
    if(look == Look::Firmware) {
        for(nfds_t i = 0; i < set.count; i++)
            set.fds[i].revents = 0;
    } else if(poll(set.fds, set.count, look == Look::Wait ? set.timeout_ms : 0) < 0 && errno != EINTR) {
        fprintf(stderr, "nimbal-sim: USB serial poll failed: %s\n", strerror(errno));
        return false;
    }
    bool woken = false;
    if(set.fds[0].revents & POLLIN) {
        char drain[64];
        while(read(u.wake[0], drain, sizeof(drain)) > 0) {
        }
        // Cleared after the drain: a wake before it is seen by this pass, a
        // wake after it leaves its byte for the next poll.
        u.wake_posted = false;
        woken = true;
    }

    static Transfer t; // only this thread uses it
    t.reset();
    // Whether this pass gave the interrupt something to report.
    bool report = false;
    {
        Guard lock(u.mutex);
        // Off the bus: the cable is pulled on the TCP terminal.
        if(u.client == Client::Tcp && !cdc_is_live_locked(u)) drop_client_locked(u);
        const bool had_client = u.client != Client::None;
        // Packets taken now go out in this pass already.
        report = tx_confirm_locked(u) > 0;
        if(had_client) plan_transfer_locked(u, set, flush, t);
        if(!had_client || u.client != Client::None) accept_step(u, set);
        if(!had_client && u.client == Client::None && pty_held(u)) u.client = Client::Pty;
    }
    run_transfer(t);
    {
        Guard lock(u.mutex);
        report |= finish_transfer_locked(u, t);
        // Packets for nobody go nowhere.
        if(u.client == Client::None || !u.lines) tx_drop_locked(u);
        report |= tx_confirm_locked(u) > 0;
        report |= update_lines_locked(u);
        if(u.left_bus) {
            u.irq_disconnected = true;
            u.left_bus = false;
            report = true;
        }
    }
    if(report) kport_irq_line_pend(u.irq_line);
    return woken || report || t.sent > 0;
}

enum class Spin { Firmware, Client, Quiet, Idle };

// How often a spin looks at the descriptors: a poll is a host call, far
// dearer than a look at the firmware's counter.
constexpr uint64_t kSpinPollUs = 2;

uint64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000U + (uint64_t)ts.tv_nsec / 1000U;
}

// After some work: watches the firmware and the client without sleeping, so
// the next packet costs no wake-up. Firmware, Client: that one needs a look.
// Quiet: the firmware paused with bytes for the client. Idle: nothing for a while.
Spin spin_for_work(Usb& u) {
    if(!host::spinning_helps()) return Spin::Idle;
    PollSet set = poll_set(u, false);
    bool unsent;
    {
        Guard lock(u.mutex);
        unsent = tx_unsent_locked(u) > 0;
    }
    uint32_t seen = u.work.load();
    u.spinning.store(true);
    const uint64_t start = now_us();
    uint64_t polled = start;
    Spin result = Spin::Idle;
    for(uint32_t i = 1;; i++) {
        if(u.work.load() != seen) {
            result = Spin::Firmware;
            break;
        }
        host::cpu_relax();
        if(i % 16) continue;
        const uint64_t now = now_us();
        if(now - polled >= kSpinPollUs) {
            polled = now;
            if(poll(set.fds, set.count, 0) > 0) {
                result = Spin::Client;
                break;
            }
        }
        if(unsent && now - start >= kQuietUs) {
            result = Spin::Quiet;
            break;
        }
        if(now - start >= kSpinUs) break;
    }
    u.spinning.store(false);
    // Work posted while the flag was still up left no wake byte.
    if(result != Spin::Firmware && u.work.load() != seen) result = Spin::Firmware;
    return result;
}

void io_thread_body() {
    Look look = Look::Wait;
    bool flush = true;
    for(;;) {
        if(!io_pass(U, look, flush)) {
            // Nothing moved: the next pass sleeps until something comes.
            look = Look::Wait;
            flush = true;
            continue;
        }
        const Spin spin = spin_for_work(U);
        look = spin == Spin::Idle ? Look::Wait : spin == Spin::Firmware ? Look::Firmware : Look::Poll;
        flush = spin == Spin::Quiet || spin == Spin::Idle;
    }
}

void usb_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        const HostBoardConfig* board = host_board_config();
        if(pipe2(U.wake, O_CLOEXEC | O_NONBLOCK) != 0) rova_crash("USB: no wake pipe");
        U.irq_line = kport_irq_line_register(usb_isr, nullptr, kUsbExceptionNumber);
        U.pty_master = open_pty(board->state_dir, U.serial_path, sizeof(U.serial_path), U.pty_slave, sizeof(U.pty_slave));
        if(board->cli_tcp_port > 0) {
            U.listen_fd = open_listener(board->cli_tcp_port);
            if(U.listen_fd >= 0) U.tcp_port = board->cli_tcp_port;
        }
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
        Guard lock(U.mutex);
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
    Guard lock(U.mutex);
    return U.active;
}

void rova_hal_usb_lock(void) {
    Guard lock(U.mutex);
    U.locks++;
}

void rova_hal_usb_unlock(void) {
    Guard lock(U.mutex);
    rova_check(U.locks > 0, "USB configuration is not locked");
    U.locks--;
}

bool rova_hal_usb_is_locked(void) {
    Guard lock(U.mutex);
    return U.locks > 0;
}

void rova_hal_cdc_set_callbacks(uint8_t if_num, const CdcCallbacks* callbacks, void* context) {
    rova_check(if_num == 0);
    usb_init_once();
    bool arm = false;
    bool disarm = false;
    {
        Guard lock(U.mutex);
        U.has_callbacks = callbacks != nullptr;
        U.callbacks = callbacks ? *callbacks : CdcCallbacks{};
        U.context = context;
        // A new listener hears the lines afresh, and owes no confirmation.
        U.lines = 0;
        tx_drop_locked(U);
        U.owed_count = 0;
        U.generation++;
        U.irq_tx_done = 0;
        U.irq_lines_changed = U.irq_line_dropped = U.irq_disconnected = U.irq_rx = false;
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
        Guard lock(U.mutex);
        rova_check(U.owed_count < CDC_TX_PACKETS, "CDC packet sent while the endpoint is full");
        // The host buffer's share never holds the endpoint's, so this one fits.
        rova_check(U.tx.room() >= length);
        U.tx.put(data, length);
        U.tx_queued += length;
        U.owed_end[(U.owed_head + U.owed_count) % CDC_TX_PACKETS] = U.tx_queued;
        U.owed_count++;
    }
    wake_io();
}

int32_t rova_hal_cdc_receive(uint8_t if_num, uint8_t* buffer, uint16_t max_length) {
    rova_check(if_num == 0);
    rova_check(buffer || max_length == 0);
    size_t taken;
    bool refill;
    {
        Guard lock(U.mutex);
        const size_t room_before = U.rx.room();
        taken = U.rx.take(buffer, std::min<size_t>(max_length, CDC_DATA_SZ));
        refill = room_before < kRxRefillRoom && U.rx.room() >= kRxRefillRoom;
    }
    // Room enough again: more may come in from the client.
    if(refill) wake_io();
    return (int32_t)taken;
}

uint8_t rova_hal_cdc_get_ctrl_line_state(uint8_t if_num) {
    rova_check(if_num == 0);
    Guard lock(U.mutex);
    return U.lines;
}

const char* host_usb_cdc_serial_path(void) {
    return U.serial_path;
}

int host_usb_cdc_tcp_port(void) {
    return U.tcp_port;
}

} // extern "C"
