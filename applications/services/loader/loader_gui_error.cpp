// Start errors for a person. Until the dialogs service exists the error goes
// to the log at warning level, where the serial console shows it.
#include "applications/services/loader/loader_i.h"
#include "rova/core/log.h"

void loader_show_gui_error(LoaderMessageLoaderStatusResult status, const char* name, RovaString* error_message) {
    if(status.value == LoaderStatusOk || status.value == LoaderStatusErrorAppStarted) return;
    ROVA_LOG_W("Loader", "%s: %s", name, rova_string_get_cstr(error_message));
}
