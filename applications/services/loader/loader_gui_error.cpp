// Start errors for a person, through the dialogs service: the caller's
// thread waits until the dialog is answered.
#include <string.h>

#include "applications/services/dialogs/dialogs.h"
#include "applications/services/loader/loader_i.h"
#include "applications/services/storage/storage.h"
#include "assets_icons.h"
#include "hal/rova_hal_power.h"
#include "rova/core/record.h"
#include "rova/nimbal.h"

namespace {

// One row of the dialog that show_row builds. The code completes the help link, and a row of null
// pointers marks a status that must not reach show_row.
struct ErrorRow {
    const char* title;
    const char* description;
    const char* code;
    const Icon* icon;
};

// Indexed by LoaderStatusError; row 0 is the unknown application.
const ErrorRow kRows[] = {
    {"App Not Found", "Update firmware or app", "err_01", &I_err_01},
    {"Invalid File", "Update the app", "err_02", &I_err_02},
    {"Invalid Manifest", "Update firmware or app", "err_03", &I_err_03},
    {"Missing Imports", "Update firmware", "err_04", &I_err_04},
    {"HW Target\nMismatch", "App not supported", "err_05", &I_err_05},
    {"Outdated App", "Update the app", "err_06", &I_err_06},
    {nullptr, nullptr, nullptr, nullptr}, // out of memory has a dialog of its own
    {"Outdated\nFirmware", "Update firmware", "err_07", &I_err_07},
};
// The table is indexed by status, so a status inserted before the last one without a row of its
// own has to stop the build. Eight rows cover 0 to 7; the assert counts them but does not see
// their order.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == LoaderStatusErrorOutdatedFirmware + 1);

constexpr const char* kDocsLink = "nimbal.example/";

bool is_external_name(const char* name) {
    const NimbalApplicationTables* apps = nimbal_get_application_tables();
    for(size_t i = 0; i < apps->external_apps_count; i++) {
        if(strcmp(name, apps->external_apps[i].name) == 0) return true;
    }
    return false;
}

DialogMessageButton show(DialogMessage* message) {
    // The hold lasts until the dialog is answered, so the record stays open while the user reads.
    RovaRecordHold<DialogsApp> dialogs(RECORD_DIALOGS);
    return dialog_message_show(dialogs.get(), message);
}

void show_row(DialogMessage* message, const ErrorRow& row) {
    // Both strings outlive the call of show, so the message may point into them while the dialog
    // is up; afterwards the caller only frees it.
    RovaStringOwner header;
    rova_string_printf(header.get(), "Error: %s", row.title);
    RovaStringOwner text;
    rova_string_printf(text.get(), "%s\nLearn more:\n%s%s", row.description, kDocsLink, row.code);
    dialog_message_set_header(message, header.cstr(), 64, 0, AlignCenter, AlignTop);
    dialog_message_set_text(message, text.cstr(), 0, 63, AlignLeft, AlignBottom);
    dialog_message_set_icon(message, row.icon, 103, 39);
    show(message);
}

void show_missing_package(DialogMessage* message) {
    // The inner block closes the storage record before the dialog opens, which can stay up for as
    // long as the user likes. The card is asked once, so header and text agree.
    bool card_ok;
    {
        RovaRecordHold<Storage> storage(RECORD_STORAGE);
        card_ok = storage_sd_status(storage.get()) == FSE_OK;
    }
    dialog_message_set_header(message, card_ok ? "Update needed" : "SD card needed", 64, 3, AlignCenter, AlignTop);
    dialog_message_set_icon(message, &I_WarningMurlo_45x42, 83, 22);
    dialog_message_set_text(message, card_ok ? "Update firmware\nto run this app" : "Install SD card\nto run this app", 3,
                            26, AlignLeft, AlignTop);
    show(message);
}

void show_out_of_memory(DialogMessage* message) {
    dialog_message_set_header(message, "Error: Out of Memory", 64, 0, AlignCenter, AlignTop);
    dialog_message_set_text(message, "Not enough RAM to run the\napp. Please reboot the device", 64, 13, AlignCenter,
                            AlignTop);
    dialog_message_set_buttons(message, nullptr, nullptr, "Reboot");
    // Only the right button carries a label and only it resets the device; a dialog left in
    // another way returns to the caller.
    if(show(message) == DialogMessageButtonRight) rova_hal_power_reset();
}

// The start's own text, shorter: no apps folder, one part per line.
void show_text(DialogMessage* message, const RovaString* error_message) {
    RovaStringOwner text;
    const char* at = rova_string_get_cstr(error_message);
    // "Preload failed, /ext/apps/Games/a.nap: Bad file" becomes the three lines Preload failed,
    // Games/a.nap and Bad file. A comma or colon without a space after it is kept, so 12:30 would
    // stay whole.
    while(*at) {
        if(strncmp(at, "/ext/apps/", 10) == 0) {
            at += 10;
        } else if((at[0] == ',' || at[0] == ':') && at[1] == ' ') {
            rova_string_push_back(text.get(), '\n');
            at += 2;
        } else {
            rova_string_push_back(text.get(), *at++);
        }
    }
    dialog_message_set_header(message, "Error", 64, 0, AlignCenter, AlignTop);
    dialog_message_set_text(message, text.cstr(), 64, 35, AlignCenter, AlignCenter);
    show(message);
}

} // namespace

// The name matters only for an unknown application, and error_message only for an internal error
// that has neither a row nor a dialog of its own.
void loader_show_gui_error(LoaderMessageLoaderStatusResult status, const char* name, RovaString* error_message) {
    if(status.value == LoaderStatusOk || status.value == LoaderStatusErrorAppStarted) return;
    DialogMessage* message = dialog_message_alloc();
    if(status.value == LoaderStatusErrorUnknownApp) {
        // A listed external name is known to the firmware, so its package is what could not be
        // found; the advice then depends on the SD card. Other names get the plain "not found"
        // row.
        if(is_external_name(name)) {
            show_missing_package(message);
        } else {
            show_row(message, kRows[0]);
        }
    } else if(status.value == LoaderStatusErrorInternal) {
        // Tested first because out of memory lies inside the range below, and its row holds only
        // null pointers.
        if(status.error == LoaderStatusErrorOutOfMemory) {
            show_out_of_memory(message);
        } else if(status.error >= LoaderStatusErrorInvalidFile && status.error <= LoaderStatusErrorOutdatedFirmware) {
            show_row(message, kRows[status.error]);
        } else {
            // A detail code below the range ends here too. Row 0 speaks of an application that was
            // not found, which does not fit a failed start, so the start's own text is shown.
            show_text(message, error_message);
        }
    }
    dialog_message_free(message);
}
