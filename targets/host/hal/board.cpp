/*
 * Keeps the simulator's one settings record, filled with defaults the first time it is asked for,
 * and creates the folders it names.
 */
#include "targets/host/hal/board.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

HostBoardConfig g_config;
bool g_config_ready = false;

bool make_dir(const char* path) {
    // EEXIST also covers a plain file of that name, so stat confirms a folder.
    if(mkdir(path, 0700) == 0 || errno == EEXIST) {
        struct stat st;
        return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

} // namespace

extern "C" {

HostBoardConfig* host_board_config(void) {
    if(!g_config_ready) {
        host_board_config_defaults(&g_config);
        g_config_ready = true;
    }
    return &g_config;
}

void host_board_config_defaults(HostBoardConfig* config) {
    memset(config, 0, sizeof(*config));
    strcpy(config->state_dir, "./.nimbal");
    strcpy(config->sd_dir, "./.nimbal/sd");
    config->log_level = -1;
    config->boot_mode = -1;
    config->heap_size = 190480;
    config->reset_action = HostResetReexec;
}

bool host_board_prepare_dirs(const HostBoardConfig* config) {
    // mkdir makes one level only, so the state folder precedes the SD folder that by default lies
    // inside it.
    return make_dir(config->state_dir) && make_dir(config->sd_dir);
}

} // extern "C"
