#include "applications/services/cli/cli_main_shell.h"

#include "hal/rova_hal_version.h"
#include "lib/toolbox/cli/shell/cli_ansi.h"
#include "lib/toolbox/cli/shell/cli_shell.h"
#include "rova/core/thread.h"

namespace {

constexpr const char kBanner[] =
    "                      \\|/\r\n"
    "                 __    |    __\r\n"
    "                /  \\_______/  \\\r\n"
    "               |   (o)   (o)   |\r\n"
    "               |      \\_/      |\r\n"
    "                \\   \\_____/   /\r\n"
    "                 \\___________/\r\n"
    "                   |_|   |_|\r\n"
    " __   _   ___   __    __   _____      ___     _            _____   _       ___\r\n"
    "|  \\ | | |_ _| |  \\  /  | |  __ \\    / _ \\   | |          / ____| | |     |_ _|\r\n"
    "| \\ \\| |  | |  |   \\/   | | |__/ /  / /_\\ \\  | |         | |      | |      | |\r\n"
    "| |\\ \\ |  | |  | |\\  /| | |  __ \\  /  ___  \\ | |         | |      | |      | |\r\n"
    "| | \\  |  | |  | | \\/ | | | |__/ | | |   | | | |___      | |____  | |___   | |\r\n"
    "|_|  \\_| |___| |_|    |_| |_____/  |_|   |_| |_____|      \\_____| |_____| |___|\r\n"
    ;

} // namespace

void cli_main_motd(void* context) {
    (void)context;
    rova_printf(CLI_ANSI_CSI "38;2;255;130;0m\r\n");
    rova_printf("%s", kBanner);
    rova_printf(
        "\r\n" CLI_ANSI_FG_BRIGHT_WHITE "Welcome to Nimbal Pilo Command Line Interface!\r\n"
        "Read the manual: " CLI_SHELL_DOCS_LINK "\r\n"
        "Run `help` or `?` to list available commands\r\n"
        "\r\n" CLI_ANSI_RESET);

    const Version* version = version_get();
    if(version) {
        rova_printf(
            "Firmware version: %s %s (%s%s built on %s)\r\n",
            version_get_gitbranch(version),
            version_get_version(version),
            version_get_githash(version),
            version_get_dirty_flag(version) ? "-dirty" : "",
            version_get_builddate(version));
    }
    rova_thread_stdout_flush();
}
