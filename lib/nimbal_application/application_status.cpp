/*
 * Maps the preload and load status codes to texts for the user. The texts are string literals, so
 * callers may keep the pointers and must not free them.
 */
#include "lib/nimbal_application/nimbal_application.h"

extern "C" {

const char* nimbal_application_preload_status_to_string(NimbalApplicationPreloadStatus status) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new status without a text. The return after the switch catches values outside the
    // enumeration.
    switch(status) {
    case NimbalApplicationPreloadStatusSuccess:
        return "Success";
    case NimbalApplicationPreloadStatusInvalidFile:
        return "Invalid file";
    case NimbalApplicationPreloadStatusNotEnoughMemory:
        return "Not enough memory";
    case NimbalApplicationPreloadStatusInvalidManifest:
        return "Invalid file manifest";
    case NimbalApplicationPreloadStatusApiTooOld:
        return "Update Application to use with this Firmware (ApiTooOld)";
    case NimbalApplicationPreloadStatusApiTooNew:
        return "Update Firmware to use with this Application (ApiTooNew)";
    case NimbalApplicationPreloadStatusTargetMismatch:
        return "Hardware target mismatch";
    }
    return "Unknown error";
}

// An unspecified error and a value outside the enumeration give the same text, so callers that
// must tell them apart need the code itself.
const char* nimbal_application_load_status_to_string(NimbalApplicationLoadStatus status) {
    switch(status) {
    case NimbalApplicationLoadStatusSuccess:
        return "Success";
    case NimbalApplicationLoadStatusUnspecifiedError:
        return "Unknown error";
    case NimbalApplicationLoadStatusMissingImports:
        return "Update Firmware to use with this Application (MissingImports)";
    }
    return "Unknown error";
}

} // extern "C"
