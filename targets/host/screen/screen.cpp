// The front-end thread of the simulator: watches the display for committed
// frames, draws them in the terminal, turns terminal keys into button
// presses, writes screenshots and frame files.
#include "targets/host/screen/screen.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "targets/host/hal/display_host.h"
#include "targets/host/screen/capture.h"
#include "targets/host/screen/control_commands.h"
#include "targets/host/hal/exit_host.h"
#include "targets/host/hal/gpio_host.h"
#include "targets/host/hal/outputs_host.h"
#include "targets/host/screen/frame.h"
#include "targets/host/screen/keys.h"
#include "targets/host/screen/screen_i.h"
#include "targets/host/screen/sdl.h"

namespace host_screen {

// Milliseconds of the steady clock, so setting the system time does not disturb key timing. The
// value is cut to 32 bits and wraps after about 49.7 days; compare two times by their signed
// difference.
uint32_t now_ms() {
    using namespace std::chrono;
    return (uint32_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void set_button(InputKey key, bool pressed, void*) {
    for(size_t i = 0; i < input_pins_count; i++) {
        if(input_pins[i].key != key) continue;
        // The level is pressed XOR inverted: an inverted pin reads low while its key is down and
        // high once it is up. A key without a pin in the table does nothing.
        host_gpio_set_input_level(input_pins[i].gpio, pressed != input_pins[i].inverted);
        return;
    }
}

// Makes the kernel deliver these signals to some other thread. The exit hook waits for the
// front-end thread to answer, which could not happen if the hook had interrupted that very thread.
void block_front_end_signals() {
    sigset_t set;
    sigemptyset(&set);
    for(int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGWINCH}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace host_screen

namespace {

using host_keys::ButtonDriver;
using host_keys::Gesture;
using host_keys::TerminalDecoder;

constexpr unsigned kPngScale = 4;
// Rows under the picture: the key help and a status line.
constexpr unsigned kTermColumns = HOST_FRAME_WIDTH;
// 32 picture rows and 2 text rows: draw needs a terminal of at least 128x34.
constexpr unsigned kTermRows = HOST_FRAME_TEXT_ROWS + 2;
// The original terminal settings survive the re-execution on reset here.
constexpr const char* kTtyEnv = "NIMBAL_SCREEN_TTY";
// Display polling: often enough not to miss frames when they are dumped.
constexpr int kPollFramesMs = 15;
constexpr int kPollFramesDumpMs = 3;

// Wake-up bytes from signal handlers to the front-end thread.
constexpr char kWakeQuit = 'q';
constexpr char kWakeScreenshot = 's';
constexpr char kWakeResize = 'r';

const char kKeyHelp[] = "arrows: pad   Enter: OK   Backspace/Esc: Back   "
                        "Shift+arrow or l then a key: long press   Ctrl+C: quit";

// in and out may be the same descriptor. An in of -1 means no keys can be read, and saved holds
// usable settings only while saved_valid is true.
struct Terminal {
    int in = -1;
    int out = -1;
    struct termios saved {};
    bool saved_valid = false;
};

// Borrowed from the caller of host_screen_start and read by the front-end thread for as long as it
// runs, so the object must outlive that thread.
HostBoardConfig* g_config = nullptr;
Terminal g_tty;
int g_wake[2] = {-1, -1};
// The terminal shows the screen; cleared once it is given back.
std::atomic<bool> g_tty_active{false};
// Set as the last step of restore_terminal; the exit hook waits for it, so that the process does
// not end halfway through the restoring writes.
std::atomic<bool> g_tty_restored{false};
// Formatted in advance by move_log_to_file, because restore_terminal may run in a signal handler,
// where snprintf is not allowed.
char g_exit_note[1200];
size_t g_exit_note_length = 0;

bool g_sdl = false;
// True until the configured screenshot has been attempted on the first frame that is not blank.
bool g_screenshot_pending = false;
// The last number used for a frame file; committed raises it before building the name.
unsigned g_frame_number = 0;

// Goes on after short writes and interruptions. On any other error the rest of the data is dropped
// without a report.
void write_all(int fd, const char* data, size_t size) {
    while(size > 0) {
        ssize_t n = write(fd, data, size);
        if(n < 0) {
            if(errno == EINTR) continue;
            return;
        }
        data += n;
        size -= (size_t)n;
    }
}

// Async-signal-safe: runs from signal handlers and at exit.
void restore_terminal() {
    // The exchange lets exactly one caller through, so the front-end thread and the exit hook
    // cannot both restore the terminal.
    if(!g_tty_active.exchange(false)) return;
    static const char kLeave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
    write_all(g_tty.out, kLeave, sizeof(kLeave) - 1);
    if(g_tty.saved_valid) tcsetattr(g_tty.in, TCSANOW, &g_tty.saved);
    // Written after leaving the alternate screen, so the note stays readable in the user's normal
    // screen.
    write_all(g_tty.out, g_exit_note, g_exit_note_length);
    g_tty_restored.store(true);
}

void wake(char what) {
    if(g_wake[1] < 0) return;
    // Signal handlers come through here, and the code they interrupt may be about to look at
    // errno. The write end does not block: when the pipe is full the byte is lost rather than the
    // handler stuck.
    const int saved = errno;
    ssize_t ignored = write(g_wake[1], &what, 1);
    (void)ignored;
    errno = saved;
}

// The way out (a stop signal or exit) gives the terminal back here.
void give_terminal_back_on_exit() {
    if(!g_tty_active.load()) return;
    const int saved = errno;
    // The front-end thread gives the terminal back between two writes;
    // do it here only when it does not answer.
    wake(kWakeQuit);
    // Waits up to 50 x 10 ms, half a second. If the thread answered, the restore_terminal call
    // after the loop finds g_tty_active cleared and does nothing.
    for(int i = 0; i < 50 && !g_tty_restored.load(); i++) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    restore_terminal();
    errno = saved;
}

void on_screenshot_signal(int) {
    wake(kWakeScreenshot);
}

void on_resize_signal(int) {
    wake(kWakeResize);
}

void install_signals() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_screenshot_signal;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = on_resize_signal;
    sigaction(SIGWINCH, &action, nullptr);
}

// ---- terminal settings across re-execution ---------------------------------

dev_t tty_device(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_rdev : 0;
}

// Fills g_tty.saved from the environment or, failing that, from the terminal, and then stores it
// in the environment for the next re-execution. The value is the device number in hex, a colon,
// and the raw bytes of struct termios as two hex digits each, so a byte of 11 becomes 0b.
void save_original_settings() {
    // After a reset the terminal is still in our mode: the settings from
    // before the first start come from the environment.
    const char* env = getenv(kTtyEnv);
    const dev_t device = tty_device(g_tty.in);
    if(env) {
        unsigned long long stored_device = 0;
        int used = 0;
        // %n is not counted in sscanf's result, so 1 means that the device number was read. The
        // exact length check keeps the loop below inside the string.
        if(sscanf(env, "%llx:%n", &stored_device, &used) == 1 && (dev_t)stored_device == device &&
           strlen(env + used) == sizeof(struct termios) * 2) {
            uint8_t* raw = reinterpret_cast<uint8_t*>(&g_tty.saved);
            const char* hex = env + used;
            bool ok = true;
            for(size_t i = 0; i < sizeof(struct termios) && ok; i++) {
                unsigned byte = 0;
                ok = sscanf(hex + i * 2, "%2x", &byte) == 1;
                raw[i] = (uint8_t)byte;
            }
            // After a bad digit, saved is partly overwritten but not marked valid; tcgetattr below
            // then fills it afresh.
            if(ok) {
                g_tty.saved_valid = true;
                return;
            }
        }
    }
    // With no settings saved, open_terminal leaves the terminal mode alone, since it could not be
    // put back.
    if(tcgetattr(g_tty.in, &g_tty.saved) != 0) return;
    g_tty.saved_valid = true;
    std::string value;
    char part[32];
    snprintf(part, sizeof(part), "%llx:", (unsigned long long)device);
    value += part;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&g_tty.saved);
    for(size_t i = 0; i < sizeof(struct termios); i++) {
        snprintf(part, sizeof(part), "%02x", raw[i]);
        value += part;
    }
    setenv(kTtyEnv, value.c_str(), 1);
}

bool open_terminal() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if(fd >= 0) {
        g_tty.in = fd;
        g_tty.out = fd;
    } else {
        // No controlling terminal: draw on standard output, read keys from
        // standard input when that is a terminal too.
        g_tty.out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        g_tty.in = isatty(STDIN_FILENO) ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
        if(g_tty.out < 0) return false;
    }
    if(g_tty.in >= 0 && isatty(g_tty.in)) {
        save_original_settings();
        if(g_tty.saved_valid) {
            // Built from the saved settings and not from the current ones, so a start after a
            // reset arrives at the same mode as the first start.
            struct termios raw = g_tty.saved;
            // Keys byte by byte, no echo; Ctrl+C still raises SIGINT.
            raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | IEXTEN);
            // With ICRNL off, Enter arrives as '\r', which the decoder takes as Ok. With IXON off,
            // Ctrl+S and Ctrl+Q no longer stop and resume the output.
            raw.c_iflag &= ~(tcflag_t)(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
            // A read returns as soon as one byte is there, with no timer between bytes; telling a
            // lone Escape from a sequence is left to the decoder.
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            tcsetattr(g_tty.in, TCSANOW, &raw);
        }
    }
    // Set before the first escape sequence goes out, so that an exit from here on undoes whatever
    // part of it has been written.
    g_tty_active.store(true);
    static const char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
    write_all(g_tty.out, kEnter, sizeof(kEnter) - 1);
    return true;
}

// The log file takes standard error too: nothing tears the picture. On
// failure the terminal is given back first, so the message stays visible.
bool move_log_to_file() {
    HostBoardConfig* c = g_config;
    if(!c->log_file[0]) {
        // snprintf returns the length it wanted to write; a result of at least the buffer size
        // means the path was cut short.
        if((size_t)snprintf(c->log_file, sizeof(c->log_file), "%s/log.txt", c->state_dir) >= sizeof(c->log_file)) {
            restore_terminal();
            fprintf(stderr, "nimbal-sim: state folder path too long for the log file\n");
            return false;
        }
    }
    int fd = open(c->log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if(fd < 0) {
        restore_terminal();
        fprintf(stderr, "nimbal-sim: cannot open the log file %s: %s\n", c->log_file, strerror(errno));
        return false;
    }
    // Buffered messages must leave for the old standard error before dup2 replaces it. The
    // duplicate is not close-on-exec, so standard error still goes to the log after a
    // re-execution.
    fflush(stderr);
    dup2(fd, STDERR_FILENO);
    close(fd);
    g_exit_note_length = (size_t)snprintf(g_exit_note, sizeof(g_exit_note), "nimbal-sim: the serial log is in %s\n",
                                          c->log_file);
    // A cut note reports its full length: 1250 becomes 1199, the characters really in the buffer,
    // so restore_terminal does not write past its end.
    if(g_exit_note_length >= sizeof(g_exit_note)) g_exit_note_length = sizeof(g_exit_note) - 1;
    return true;
}

// ---- files -------------------------------------------------------------------

// Highest N of PREFIX-N.png in a folder (0: none), so numbering goes on across runs.
unsigned highest_number(const char* dir, const char* prefix) {
    DIR* d = opendir(dir);
    if(!d) return 0;
    unsigned highest = 0;
    const size_t prefix_length = strlen(prefix);
    while(struct dirent* entry = readdir(d)) {
        if(strncmp(entry->d_name, prefix, prefix_length) != 0) continue;
        char* end = nullptr;
        unsigned long n = strtoul(entry->d_name + prefix_length, &end, 10);
        // The rest of the name must be exactly .png, so screenshot-7.png counts as 7 and
        // screenshot-7.png.tmp is passed over. Gaps are not filled: with 1 and 5 present the
        // result is 5. Base 10 makes frame-000012.png count as 12.
        if(end && !strcmp(end, ".png") && n > highest && n < 100000000UL) highest = (unsigned)n;
    }
    closedir(d);
    return highest;
}

// ---- the front-end thread -------------------------------------------------------

struct FrontEnd {
    // A copy of its own: the loop sets in to -1 when input ends, while restore_terminal still
    // needs the descriptor in g_tty.
    Terminal tty = g_tty;
    bool drawing = false; // the terminal shows the screen
    TerminalDecoder decoder;
    ButtonDriver buttons{host_screen::set_button, nullptr};
    uint8_t frame[HOST_FRAME_SIZE] = {};
    uint32_t seen_sends = 0;
    uint32_t reported_lost = 0;
    // What the terminal shows now.
    char rows[HOST_FRAME_TEXT_ROWS][HOST_FRAME_TEXT_ROW_MAX];
    // Byte lengths, which vary from row to row because the block characters take several UTF-8
    // bytes and other cells may take fewer.
    size_t row_length[HOST_FRAME_TEXT_ROWS] = {};
    // Makes the next draw clear the terminal and send every row, whatever rows says is already
    // shown.
    bool full_redraw = true;
    bool too_small = false;
    char status[1024] = "";
    char last_key[64] = "";
    std::string shown_status;
    std::string shown_outputs;
    bool shown_lit = true;
    // Collects a whole update so that it goes out through one write_all call; kept as a member to
    // reuse its memory.
    std::string out;

    // The LED as a coloured swatch, then the motor and the tone.
    static std::string outputs_line(const HostOutputsState& o) {
        char text[160];
        const uint8_t blink = o.blink_color;
        // Each bit of blink_color forces one channel to full: with 5, red and blue become 255 and
        // green keeps its set value. The swatch is two spaces on that background.
        snprintf(text, sizeof(text), "LED \x1b[48;2;%u;%u;%um  \x1b[0m%s%s", (blink & 1) ? 255 : o.red,
                 (blink & 2) ? 255 : o.green, (blink & 4) ? 255 : o.blue, blink ? " blinking" : "",
                 o.vibro ? "   vibrating" : "");
        std::string line = text;
        if(o.tone_hz > 0) {
            snprintf(text, sizeof(text), "   tone %.0f Hz", static_cast<double>(o.tone_hz));
            line += text;
        }
        return line + "   ";
    }

    // `what` ("screenshot", "cannot write the frame", ...) and the path it is about.
    void note(const char* what, const char* path) {
        snprintf(status, sizeof(status), "%s %s", what, path);
        // While the picture is drawn the text waits for the status line; otherwise it goes to
        // standard error at once.
        if(!drawing) fprintf(stderr, "nimbal-sim: %s\n", status);
    }

    void screenshot_now() {
        // The folder is scanned again for each screenshot, so files added or removed in the
        // meantime are taken into account.
        const unsigned n = highest_number(g_config->state_dir, "screenshot-") + 1;
        char path[700];
        snprintf(path, sizeof(path), "%s/screenshot-%u.png", g_config->state_dir, n);
        uint8_t current[HOST_FRAME_SIZE];
        // Takes the display's present content rather than the member frame, which may be one poll
        // behind.
        host_display_get_frame(current);
        note(host_frame_write_png(current, kPngScale, path) ? "screenshot" : "cannot write the screenshot", path);
    }

    void committed() {
        if(g_config->frames_dir[0]) {
            char path[700];
            snprintf(path, sizeof(path), "%s/frame-%06u.png", g_config->frames_dir, ++g_frame_number);
            if(!host_frame_write_png(frame, kPngScale, path)) note("cannot write the frame", path);
        }
        // Blank frames are passed over so that the screenshot shows something. The flag is cleared
        // before writing, so a failure is reported once and not tried again with each frame.
        if(g_screenshot_pending && !host_frame_is_blank(frame)) {
            g_screenshot_pending = false;
            const char* path = g_config->screenshot;
            note(host_frame_write_png(frame, kPngScale, path) ? "screenshot" : "cannot write the screenshot", path);
        }
    }

    // Frame files and the first screenshot take every committed frame in
    // order; the picture only needs the latest one.
    void poll_display() {
        uint32_t number = 0, lost = 0;
        while(host_capture::next(frame, &number, &lost)) committed();
        if(lost != reported_lost && g_config->frames_dir[0]) {
            reported_lost = lost;
            char text[64];
            snprintf(text, sizeof(text), "%u", lost);
            note("%s frames were committed faster than they could be written", text);
        }
        // The count is read before the frame is copied. A send that falls between the two changes
        // the count again, so the next poll copies once more instead of missing it.
        const uint32_t sends = host_display_send_count();
        if(sends == seen_sends) return;
        seen_sends = sends;
        host_display_get_frame(frame);
    }

    void draw() {
        if(!drawing) return;
        struct winsize size {};
        // When the size cannot be found out, the picture is drawn as if it fitted.
        const bool known = ioctl(tty.out, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
        const bool small = known && (size.ws_col < kTermColumns || size.ws_row < kTermRows);
        out.clear();
        if(small) {
            // The message is sent once and then again only after a resize, when the size it names
            // may have changed.
            if(!too_small || full_redraw) {
                char text[160];
                snprintf(text, sizeof(text), "\x1b[0m\x1b[2J\x1b[Hnimbal-sim: the screen needs a terminal of %ux%u; this one is %ux%u",
                         kTermColumns, kTermRows, size.ws_col, size.ws_row);
                out += text;
            }
            too_small = true;
            full_redraw = false;
            write_all(tty.out, out.data(), out.size());
            return;
        }
        // The size message has overwritten the picture, so what rows says is shown no longer
        // holds.
        if(too_small) full_redraw = true;
        too_small = false;
        const HostOutputsState outputs = host_outputs_state();
        // The backlight off dims the whole panel.
        if((outputs.backlight > 0) != shown_lit) {
            shown_lit = outputs.backlight > 0;
            full_redraw = true;
        }
        if(full_redraw) out += "\x1b[0m\x1b[2J";
        char row[HOST_FRAME_TEXT_ROW_MAX];
        for(unsigned r = 0; r < HOST_FRAME_TEXT_ROWS; r++) {
            const size_t length = host_frame_text_row(frame, r, row);
            // Only rows that differ from what the terminal shows are sent, which keeps the output
            // small when little of the picture moves.
            if(!full_redraw && length == row_length[r] && !memcmp(row, rows[r], length)) continue;
            memcpy(rows[r], row, length);
            row_length[r] = length;
            char move[48];
            // Dark (black) on the LCD's orange, or on brown with the backlight off.
            snprintf(move, sizeof(move), "\x1b[%u;1H\x1b[38;5;16;48;5;%um", r + 1, shown_lit ? 208U : 94U);
            out += move;
            out.append(row, length);
            out += "\x1b[0m";
        }
        std::string line = std::string(last_key[0] ? "key: " : "") + last_key;
        if(decoder.long_armed()) line += line.empty() ? "next key: long press" : "   next key: long press";
        if(status[0]) line += (line.empty() ? "" : "   ") + std::string(status);
        const std::string indicators = outputs_line(outputs);
        // Both text lines are rewritten together when either the status or the outputs change.
        if(full_redraw || line != shown_status || indicators != shown_outputs) {
            char move[32];
            snprintf(move, sizeof(move), "\x1b[%u;1H\x1b[2K", HOST_FRAME_TEXT_ROWS + 1);
            out += move;
            out += kKeyHelp;
            snprintf(move, sizeof(move), "\x1b[%u;1H\x1b[2K", HOST_FRAME_TEXT_ROWS + 2);
            out += move;
            out += indicators;
            // Only the plain status text is cut, to 104 bytes; the indicators contain colour
            // sequences that must not be split.
            out += line.substr(0, kTermColumns - 24);
            shown_status = line;
            shown_outputs = indicators;
        }
        full_redraw = false;
        if(!out.empty()) write_all(tty.out, out.data(), out.size());
    }

    void gestures(const Gesture* list, size_t count) {
        // Indexed by the key's numeric value, so the order here must follow InputKey, and the
        // decoder may emit only keys that have a name here.
        static const char* const kNames[] = {"Up", "Down", "Right", "Left", "OK", "Back"};
        for(size_t i = 0; i < count; i++) {
            buttons.tap(list[i], host_screen::now_ms());
            snprintf(last_key, sizeof(last_key), "%s%s", kNames[list[i].key], list[i].long_press ? " (long)" : "");
        }
    }

    void read_keys() {
        uint8_t bytes[64];
        ssize_t n = read(tty.in, bytes, sizeof(bytes));
        if(n <= 0) {
            // Zero means end of input. From then on the loop polls only the wake-up pipe;
            // otherwise it would find the dead descriptor ready every time and spin.
            if(n == 0 || (errno != EINTR && errno != EAGAIN)) tty.in = -1; // the terminal went away
            return;
        }
        Gesture list[64];
        gestures(list, decoder.feed(bytes, (size_t)n, host_screen::now_ms(), list, 64));
    }

    // Runs between two draws, so no picture data can land after the restoring sequence. Buttons
    // are released first because no more keys will come, and clearing drawing stops later output.
    void give_terminal_back() {
        buttons.release_all(host_screen::now_ms());
        restore_terminal();
        drawing = false;
        tty.in = -1;
    }

    // The time poll may sleep: -1 for until woken, 3 ms while frames are dumped, 15 ms for other
    // display watching, or less when a key deadline is nearer. A release due in 6 ms turns 15 into
    // 6; an overdue one gives 0.
    int timeout_ms() const {
        int timeout = -1;
        if(drawing || g_sdl || g_screenshot_pending || g_config->frames_dir[0]) {
            timeout = g_config->frames_dir[0] ? kPollFramesDumpMs : kPollFramesMs;
        }
        const uint32_t now = host_screen::now_ms();
        for(uint32_t deadline : {decoder.deadline(), buttons.deadline()}) {
            if(deadline == UINT32_MAX) continue;
            const int32_t left = (int32_t)(deadline - now);
            const int wait = left < 0 ? 0 : left;
            if(timeout < 0 || wait < timeout) timeout = wait;
        }
        return timeout;
    }

    [[noreturn]] void run() {
        host_screen::block_front_end_signals();
        for(;;) {
            struct pollfd fds[2] = {{g_wake[0], POLLIN, 0}, {tty.in, POLLIN, 0}};
            const nfds_t count = drawing && tty.in >= 0 ? 2 : 1;
            // After a failed poll the revents fields are not to be relied on, so they are cleared.
            // After an interruption they are still the zeros set above.
            if(poll(fds, count, timeout_ms()) < 0 && errno != EINTR) fds[0].revents = fds[1].revents = 0;
            if(fds[0].revents & POLLIN) {
                char wakes[16];
                ssize_t n = read(g_wake[0], wakes, sizeof(wakes));
                for(ssize_t i = 0; i < n; i++) {
                    if(wakes[i] == kWakeQuit && drawing) give_terminal_back();
                    if(wakes[i] == kWakeScreenshot) screenshot_now();
                    if(wakes[i] == kWakeResize) full_redraw = true;
                }
            }
            // Waiting bytes are read before flush looks at the clock, so the rest of an arrow
            // sequence can still join its ESC when the loop runs late.
            if(count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_keys();
            Gesture late[2];
            gestures(late, decoder.flush(host_screen::now_ms(), late, 2));
            // Comes after the new gestures, so a repeat that has just arrived can extend a press
            // before its release is carried out.
            buttons.tick(host_screen::now_ms());
            poll_display();
            draw();
        }
    }
};

FrontEnd* g_front_end = nullptr;

} // namespace

extern "C" {

// Sets up the front end and starts its thread; on failure it prints the reason and returns false.
// The wake-up pipe is made before the exit hook and signal handlers that write to it, and the
// terminal is opened before the thread copies its state.
bool host_screen_start(HostBoardConfig* config) {
    g_config = config;
    host_capture::install();
    host_screen::register_control_commands();
    if(pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "nimbal-sim: no wake-up pipe: %s\n", strerror(errno));
        return false;
    }
    // Reads may block; only the handlers' writes must not.
    fcntl(g_wake[0], F_SETFL, fcntl(g_wake[0], F_GETFL) & ~O_NONBLOCK);

    if(config->frames_dir[0]) {
        if(mkdir(config->frames_dir, 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "nimbal-sim: cannot create %s: %s\n", config->frames_dir, strerror(errno));
            return false;
        }
        // Continues after the highest number in the folder, so an earlier run's frames are not
        // overwritten.
        g_frame_number = highest_number(config->frames_dir, "frame-");
    }
    g_screenshot_pending = config->screenshot[0] != '\0';

    // A window takes precedence: with sdl_scale above 0 the terminal is neither opened nor drawn
    // on.
    if(config->sdl_scale > 0) {
#ifdef NIMBAL_HAVE_SDL
        char error[256];
        if(!host_sdl::start((unsigned)config->sdl_scale, error, sizeof(error))) {
            fprintf(stderr, "nimbal-sim: no window: %s\n", error);
            return false;
        }
        g_sdl = true;
#else
        fprintf(stderr, "nimbal-sim: this build has no window; configure with -DNIMBAL_SDL=ON\n");
        return false;
#endif
    } else if(!config->headless && isatty(STDOUT_FILENO)) {
        if(!open_terminal()) {
            fprintf(stderr, "nimbal-sim: cannot draw on the terminal\n");
            return false;
        }
        // Registered as soon as the terminal has been taken over, so an exit during the remaining
        // setup also gives it back.
        host_exit_set_terminal_hook(give_terminal_back_on_exit);
        if(!move_log_to_file()) return false;
    }
    install_signals();

    // Static because the detached thread goes on using it after this function has returned.
    static FrontEnd front_end;
    front_end.tty = g_tty;
    front_end.drawing = g_tty_active.load();
    g_front_end = &front_end;
    // The thread starts with the handled signals blocked.
    sigset_t all, old;
    // A new thread inherits its creator's signal mask. Blocking everything around the creation
    // leaves no moment in which a handler could run on the new thread; the caller's own mask is
    // put back afterwards.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([] { g_front_end->run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
}

} // extern "C"
