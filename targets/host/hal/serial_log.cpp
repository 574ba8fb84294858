#include "targets/host/hal/serial_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "rova/core/log.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/rtc_host.h"

#define TAG "RovaHalSerial"

namespace {

/* Descriptor the handler writes to; -1: the serial log is off. */
std::atomic<int> output_fd{-1};
/* The log file stays open once opened: a writer may still hold its number. */
std::atomic<int> log_file_fd{-1};
std::atomic<bool> to_stderr{false};
std::atomic<bool> configured{false};
std::atomic<int> current_device{RovaHalRtcLogDeviceNone};
std::atomic<uint32_t> current_baud{0};
/* Colours and CR line ends only for a terminal: a file or pipe gets plain
 * LF lines that grep and tail -f read. */
std::atomic<bool> output_plain{false};

void write_all(int fd, const uint8_t* data, size_t size) {
    while(size > 0) {
        ssize_t written = write(fd, data, size);
        if(written < 0) {
            if(errno == EINTR) continue;
            return;
        }
        data += written;
        size -= (size_t)written;
    }
}

/* Drops CSI escapes (ESC [ parameters, final byte) and carriage returns.
 * A log line reaches the handler with its escapes whole. */
void write_plain(int fd, const uint8_t* data, size_t size) {
    uint8_t out[256];
    size_t used = 0;
    for(size_t i = 0; i < size; i++) {
        uint8_t byte = data[i];
        if(byte == 0x1b && i + 1 < size && data[i + 1] == '[') {
            i += 2;
            while(i < size && (data[i] < 0x40 || data[i] > 0x7e)) i++;
            continue;
        }
        if(byte == '\r') continue;
        out[used++] = byte;
        if(used == sizeof(out)) {
            write_all(fd, out, used);
            used = 0;
        }
    }
    write_all(fd, out, used);
}

void serial_log_tx(const uint8_t* data, size_t size, void*) {
    int fd = output_fd.load(std::memory_order_acquire);
    if(fd < 0) return;
    /* Like the device's UART log: the calling thread writes the bytes out itself. */
    if(output_plain.load(std::memory_order_relaxed)) {
        write_plain(fd, data, size);
    } else {
        write_all(fd, data, size);
    }
}

void set_output(int fd) {
    // Standard error carries the device's bytes unchanged: tests read the line format there.
    output_plain.store(fd >= 0 && !to_stderr.load() && !isatty(fd), std::memory_order_relaxed);
    output_fd.store(fd, std::memory_order_release);
}

const RovaLogHandler kHandler = {serial_log_tx, nullptr};

int destination_fd() {
    if(to_stderr.load()) return STDERR_FILENO;
    const char* path = host_board_config()->log_file;
    if(!path[0]) return STDOUT_FILENO;
    int fd = log_file_fd.load();
    if(fd >= 0) return fd;
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if(fd < 0) return STDOUT_FILENO;
    int expected = -1;
    if(!log_file_fd.compare_exchange_strong(expected, fd)) {
        close(fd);
        fd = expected;
    }
    return fd;
}

const char* device_name(RovaHalRtcLogDevice device) {
    switch(device) {
    case RovaHalRtcLogDeviceUsart:
        return "USART";
    case RovaHalRtcLogDeviceLpuart:
        return "LPUART";
    default:
        return "none";
    }
}

bool device_has_output(RovaHalRtcLogDevice device) {
    return device == RovaHalRtcLogDeviceUsart || device == RovaHalRtcLogDeviceLpuart;
}

void rtc_log_output_changed(RovaHalRtcLogDevice device, uint32_t baud, void*) {
    host_serial_log_configure(device, baud);
}

} // namespace

extern "C" {

void host_serial_log_configure(RovaHalRtcLogDevice device, uint32_t baud) {
    bool was_configured = configured.exchange(true);
    bool changed = !was_configured || current_device.load() != (int)device || current_baud.load() != baud;
    current_device.store(device);
    current_baud.store(baud);

    bool output = to_stderr.load() || device_has_output(device);
    set_output(output ? destination_fd() : -1);

    if(!changed) return;
    if(device_has_output(device)) {
        ROVA_LOG_I(TAG, "Log output on %s at %lu baud", device_name(device), (unsigned long)baud);
    } else {
        ROVA_LOG_I(TAG, "Log output off");
    }
}

void host_serial_log_init(void) {
    rova_log_add_handler(kHandler);
    host_rtc_set_log_output_handler(rtc_log_output_changed, nullptr);
    host_serial_log_configure(
        rova_hal_rtc_get_log_device(), rova_hal_rtc_log_baud_rate_to_baud(rova_hal_rtc_get_log_baud_rate()));
}

void host_serial_log_to_stderr(void) {
    to_stderr.store(true);
    set_output(STDERR_FILENO);
    rova_log_add_handler(kHandler);
}

RovaHalRtcLogDevice host_serial_log_get_device(void) {
    return (RovaHalRtcLogDevice)current_device.load();
}

uint32_t host_serial_log_get_baud(void) {
    return current_baud.load();
}

void host_serial_log_flush(void) {
    /* Log bytes are written unbuffered. Host stdio may still hold text: flush
     * it only when its lock is free, as the caller may be a fault handler. */
    FILE* streams[] = {stdout, stderr};
    for(FILE* stream : streams) {
        if(ftrylockfile(stream) == 0) {
            fflush_unlocked(stream);
            funlockfile(stream);
        }
    }
}

} // extern "C"
