// Control commands that insert and remove the simulated card and show its
// descriptor; each edit replaces the descriptor in one rename, so the
// storage service's tick never reads it half written.
#include "targets/host/control/card_commands.h"

#include <string>

#include "hal/rova_hal_sdfs.h"
#include "targets/host/control/control.h"
#include "targets/host/hal/sd_host.h"

namespace {

std::string card_command(const std::string& args, const host_control::Origin&) {
    if(args == "insert" || args == "remove") {
        if(!host_sd_descriptor_set("present", args == "insert" ? "true" : "false")) {
            return "error: the card descriptor cannot be written";
        }
        return "ok";
    }
    if(args == "info") {
        RovaHalSdFsCard card;
        rova_hal_sdfs_card_read(&card);
        return std::string("ok present=") + (card.present ? "true" : "false") + " label=" + card.info.label +
               " init=" + (card.init_fails ? "fail" : "ok");
    }
    return "error: card insert|remove|info";
}

} // namespace

void host_control_register_card_commands() {
    host_control::add_command("card", "card insert|remove|info", card_command);
}
