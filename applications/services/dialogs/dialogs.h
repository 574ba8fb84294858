/**
 * Dialogs service: any thread shows a message box or a file picker and
 * blocks until the user answers. Requests are served one at a time, in the
 * order they arrive, on the full-screen layer.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/gui/canvas.h"
#include "applications/services/gui/icon.h"
#include "applications/services/gui/modules/file_browser.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DIALOGS "dialogs"

typedef struct DialogsApp DialogsApp;

/* The service thread, started from the service table. */
int32_t dialogs_srv(void* p);

/* ---- File picker ------------------------------------------------------------ */

typedef struct {
    const char* extension; /* names ending in one of these, joined by "|"; "" or "*": all */
    const char* base_path; /* the start folder Back leaves from, or null */
    bool skip_assets; /* hide folders named "assets" */
    bool hide_dot_files;
    const Icon* icon; /* for files, or null */
    bool hide_ext;
    FileBrowserLoadItemCallback item_loader_callback;
    void* item_loader_context;
} DialogsFileBrowserOptions;

/* Extension and icon as given; no base path; assets, dot files and extensions hidden. */
void dialog_file_browser_set_basic_options(DialogsFileBrowserOptions* options, const char* extension,
                                           const Icon* icon);

/* Picks a file, starting at path (a folder, or a file to preselect). True
 * when a file was chosen (its path is then in result_path), false on Back.
 * Virtual paths in result_path and path are resolved in place. */
bool dialog_file_browser_show(DialogsApp* context, RovaString* result_path, RovaString* path,
                              const DialogsFileBrowserOptions* options);

/* ---- Message dialogs --------------------------------------------------------- */

typedef struct DialogMessage DialogMessage;

typedef enum {
    DialogMessageButtonBack = 0,
    DialogMessageButtonLeft = 1,
    DialogMessageButtonCenter = 2,
    DialogMessageButtonRight = 3,
} DialogMessageButton;

/* Empty: no texts, no icon, every position 0. Texts are kept, not copied. */
DialogMessage* dialog_message_alloc(void);
void dialog_message_free(DialogMessage* message);
void dialog_message_set_text(DialogMessage* message, const char* text, uint8_t x, uint8_t y, Align horizontal,
                             Align vertical);
void dialog_message_set_header(DialogMessage* message, const char* text, uint8_t x, uint8_t y, Align horizontal,
                               Align vertical);
void dialog_message_set_icon(DialogMessage* message, const Icon* icon, uint8_t x, uint8_t y);
/* A null text means no button. */
void dialog_message_set_buttons(DialogMessage* message, const char* left, const char* center, const char* right);

/* Shows the message until a button or Back is pressed. */
DialogMessageButton dialog_message_show(DialogsApp* context, const DialogMessage* message);

/* A storage error box with a "Back" button only. */
void dialog_message_show_storage_error(DialogsApp* context, const char* error_text);

#ifdef __cplusplus
}
#endif
