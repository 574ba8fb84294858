/**
 * The simulated board: settings of the host program that the HAL reads.
 * Only targets/host includes this.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a board folder path (state, card, log, frames), its terminator included. */
#define HOST_FOLDER_SIZE 512
/* Bytes of a path below a board folder: the folder, "/", a state file name and
 * the longest suffix put after it (".damaged", ".tmp"), with room to spare. */
#define HOST_PATH_SIZE 600

typedef enum {
    HostResetReexec = 0, /* restart the simulator process with the same arguments */
    HostResetExit = 1, /* end the process with HOST_RESET_EXIT_CODE (tests) */
} HostResetAction;

#define HOST_RESET_EXIT_CODE 3

typedef struct {
    char state_dir[HOST_FOLDER_SIZE]; /* persistent state: RTC block, identity, enclave keys */
    char sd_dir[HOST_FOLDER_SIZE]; /* the SD card folder */
    char log_file[HOST_FOLDER_SIZE]; /* serial log destination; empty: standard output */
    bool headless;
    int log_level; /* -1: keep the stored level */
    bool hold_left_at_boot;
    bool hold_up_at_boot;
    int boot_mode; /* -1: keep the stored boot mode */
    bool virtual_time;
    uint32_t start_tick;
    size_t heap_size;
    HostResetAction reset_action;
    char inject_fault[64]; /* developer fault injection "SERVICE:KIND" (check|segv|abort); empty: none */
    int cli_tcp_port; /* the USB serial port also on 127.0.0.1:PORT; 0: not on TCP */
    char screenshot[HOST_FOLDER_SIZE]; /* the first frame that shows anything goes to this PNG; empty: none */
    char frames_dir[HOST_FOLDER_SIZE]; /* every committed frame as a PNG in this folder; empty: none */
    int sdl_scale; /* the screen in a window this many times its size; 0: no window */
    uint8_t power_off_countdown_s; /* seconds the low-battery warning counts down; 0: the device's 90 */
    /* Program arguments kept for the restart. */
    int argc;
    char** argv;
} HostBoardConfig;

HostBoardConfig* host_board_config(void);
/* Fills defaults: state "./.nimbal", SD "<state>/sd", heap 190480, real time. */
void host_board_config_defaults(HostBoardConfig* config);
/* Creates the state and SD folders when missing. */
bool host_board_prepare_dirs(const HostBoardConfig* config);

#ifdef __cplusplus
}
#endif
