// Runs the firmware on the host board over a given card folder and rewrites
// one line of /ext/state.txt for ever, for the crash-safety test to kill.
//   kv_crash_driver update CARD_DIR   prints its state folder, then "ready"
//                                     after the first update
//   kv_crash_driver mount CARD_DIR    mounts the card once and exits
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/nimbal_format/nimbal_format.h"
#include "tests/support/storage_start.h"

namespace {

constexpr const char kFile[] = "/ext/state.txt";
constexpr const char kKey[] = "Payload";

// The value of round n: its number, then a length that changes every round.
std::string payload(unsigned long n) {
    return std::to_string(n) + ":" + std::string(n % 300, 'x');
}

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "kv_crash_driver: %s\n", what);
    _exit(1);
}

void update_for_ever(Storage* storage) {
    NimbalFormat* format = nimbal_format_file_alloc(storage);
    if(!nimbal_format_file_open_existing(format, kFile)) fail("cannot open the state file");
    RovaString* value = rova_string_alloc();
    if(!nimbal_format_read_string(format, kKey, value)) fail("no payload");
    unsigned long n = strtoul(rova_string_get_cstr(value), nullptr, 10);
    for(bool first = true;; first = false) {
        n++;
        if(!nimbal_format_update_string_cstr(format, kKey, payload(n).c_str())) fail("update failed");
        if(first) {
            printf("ready\n");
            fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if(argc != 3) fail("usage: kv_crash_driver update|mount CARD_DIR");
    const bool update = strcmp(argv[1], "update") == 0;
    kernel_test_boot({.virtual_time = false, .start_tick = 0});
    // A kill skips the clean-up at exit: the parent removes the state folder.
    printf("state %s\n", host_board_config()->state_dir);
    fflush(stdout);
    snprintf(host_board_config()->sd_dir, sizeof(host_board_config()->sd_dir), "%s", argv[2]);
    Storage* storage = storage_test::start();
    if(update) kernel_test_run([&] { update_for_ever(storage); });
    // The kernel runs on; the process ends here.
    _exit(0);
}
