/** Dialogs service internals: the request message and the handlers. */
#pragma once

#include "applications/services/dialogs/dialogs.h"
#include "rova/core/api_lock.h"
#include "rova/core/message_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filled by the setters in the caller's thread and read by the service during the show. Zeroed
   memory is a valid empty message. */
struct DialogMessage {
    const char* header_text;
    uint8_t header_text_x;
    uint8_t header_text_y;
    Align header_horizontal;
    Align header_vertical;
    const char* dialog_text;
    uint8_t dialog_text_x;
    uint8_t dialog_text_y;
    Align dialog_text_horizontal;
    Align dialog_text_vertical;
    const Icon* icon;
    uint8_t icon_x;
    uint8_t icon_y;
    /* A null label leaves that button out. */
    const char* left_button_text;
    const char* center_button_text;
    const char* right_button_text;
};

struct DialogsApp {
    /* Carries DialogsAppMessage values from client threads to the service loop. */
    RovaMessageQueue* message_queue;
};

typedef enum {
    /* Selects the file_browser data member and the bool_value answer. */
    DialogsAppCommandFileBrowser = 0,
    /* Selects the dialog data member and the dialog_value answer. */
    DialogsAppCommandDialog = 1,
} DialogsAppCommand;

typedef struct {
    const char* extension;
    bool skip_assets;
    bool hide_ext;
    bool hide_dot_files;
    const Icon* file_icon;
    /* Handed to the browser, which leaves the chosen path in it; required by the handler. */
    RovaString* result_path;
    /* Start folder or file; null or empty falls back to base_path. */
    RovaString* preselected_filename;
    FileBrowserLoadItemCallback item_callback;
    void* item_callback_context;
    /* Null and the empty string are treated alike when the start folder is chosen. */
    const char* base_path;
} DialogsAppMessageDataFileBrowser;

typedef struct {
    const DialogMessage* message;
} DialogsAppMessageDataDialog;

typedef union {
    DialogsAppMessageDataFileBrowser file_browser;
    DialogsAppMessageDataDialog dialog;
} DialogsAppData;

typedef union {
    /* Valid after a file browser request: true for a chosen file, false for Back. */
    bool bool_value;
    DialogMessageButton dialog_value;
} DialogsAppReturn;

typedef struct {
    /* Created and freed by the sender; the service merely opens it. */
    RovaApiLock lock;
    DialogsAppCommand command;
    /* Points, like return_data, into the blocked sender's stack, so neither may be used after the
       lock is opened. */
    DialogsAppData* data;
    DialogsAppReturn* return_data;
} DialogsAppMessage;

/* In the service thread. */
bool dialogs_app_process_module_file_browser(const DialogsAppMessageDataFileBrowser* data);
/* Blocks the service thread until a button or Back is pressed. */
DialogMessageButton dialogs_app_process_module_message(const DialogsAppMessageDataDialog* data);

#ifdef __cplusplus
}
#endif
