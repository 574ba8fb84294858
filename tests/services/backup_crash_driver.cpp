// Runs the firmware on the host board over a given card folder and restores
// "/int" from two archives in turn for ever, for the crash test to kill.
//   backup_crash_driver restore CARD_DIR  prints its state folder, then
//                                         "ready" after the first restore
//   backup_crash_driver mount CARD_DIR    mounts the card once and exits
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/support/storage_start.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "backup_crash_driver: %s\n", what);
    _exit(1);
}

void restore_for_ever(Storage* storage) {
    for(unsigned long n = 0;; n++) {
        const char* archive = n % 2 ? EXT_PATH("b.tar") : EXT_PATH("a.tar");
        if(storage_int_restore(storage, archive, nullptr) != FSE_OK) fail("restore failed");
        if(n == 0) {
            printf("ready\n");
            fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if(argc != 3) fail("usage: backup_crash_driver restore|mount CARD_DIR");
    const bool restore = strcmp(argv[1], "restore") == 0;
    kernel_test_boot({.virtual_time = false, .start_tick = 0});
    // A kill skips the clean-up at exit: the parent removes the state folder.
    printf("state %s\n", host_board_config()->state_dir);
    fflush(stdout);
    snprintf(host_board_config()->sd_dir, sizeof(host_board_config()->sd_dir), "%s", argv[2]);
    Storage* storage = storage_test::start();
    if(restore) kernel_test_run([&] { restore_for_ever(storage); });
    _exit(0);
}
