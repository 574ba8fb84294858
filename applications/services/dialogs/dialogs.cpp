/*
 * Lets threads put up a file picker or a message box and sleep until the user has answered. The
 * public show functions pack a request into structures on the caller's stack, and send() queues it
 * with a lock and waits. The loop in dialogs_srv takes one request at a time, runs the matching
 * screen handler, stores the answer through the request's pointer and then opens the lock. Since
 * the caller sleeps throughout, the pointers in a request stay valid without copying. The
 * remaining functions fill plain option and message structures and never touch the queue.
 */
#include "applications/services/dialogs/dialogs_i.h"

#include "applications/services/storage/storage.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"

namespace {

// Requests that can wait in the queue; a further sender blocks in send() until the service takes
// one out.
constexpr uint32_t kQueueLength = 8;

// Posts a request and blocks until the service answers it.
DialogsAppReturn send(DialogsApp* app, DialogsAppCommand command, DialogsAppData* data) {
    // Must not run on the service thread: that thread alone empties the queue, so it would wait
    // for an answer only it can give.
    rova_check(app);
    DialogsAppReturn answer{};
    DialogsAppMessage message{};
    // Created locked, so the wait below blocks until dialogs_srv opens it, even when the service
    // finishes first.
    message.lock = api_lock_alloc_locked();
    rova_check(message.lock, "Dialogs lock not created");
    message.command = command;
    // Both pointers refer to stack memory of waiting callers. This holds only because send() does
    // not return before the service has finished with them.
    message.data = data;
    message.return_data = &answer;
    // A full queue waits: a request is never dropped.
    rova_check(rova_message_queue_put(app->message_queue, &message, RovaWaitForever) == RovaStatusOk);
    // The lock belongs to this call and is freed here, after the service has opened it.
    api_lock_wait_unlock_and_free(message.lock);
    return answer;
}

} // namespace

extern "C" {

int32_t dialogs_srv(void* p) {
    (void)p;
    // The queue must exist before the record is created, because a client that opens the record
    // may post at once.
    DialogsApp* app = static_cast<DialogsApp*>(rova_calloc(1, sizeof(DialogsApp)));
    app->message_queue = rova_message_queue_alloc(kQueueLength, sizeof(DialogsAppMessage));
    rova_record_create(RECORD_DIALOGS, app);
    for(;;) {
        DialogsAppMessage message;
        if(rova_message_queue_get(app->message_queue, &message, RovaWaitForever) != RovaStatusOk) continue;
        // The command decides which member of the data and return unions is in use; both handlers
        // block until the user answers, which keeps later requests waiting.
        switch(message.command) {
        case DialogsAppCommandFileBrowser:
            message.return_data->bool_value = dialogs_app_process_module_file_browser(&message.data->file_browser);
            break;
        case DialogsAppCommandDialog:
            message.return_data->dialog_value = dialogs_app_process_module_message(&message.data->dialog);
            break;
        }
        // Comes after the answer is stored: once the lock opens, the caller may leave send() and
        // the memory behind data and return_data is gone.
        api_lock_unlock(message.lock);
    }
}

void dialog_file_browser_set_basic_options(DialogsFileBrowserOptions* options, const char* extension,
                                           const Icon* icon) {
    rova_check(options);
    *options = DialogsFileBrowserOptions{};
    // The extension and icon pointers are stored as they are, so they must stay valid until the
    // browser has been shown.
    options->extension = extension;
    options->icon = icon;
    options->skip_assets = true;
    options->hide_dot_files = true;
    options->hide_ext = true;
}

bool dialog_file_browser_show(DialogsApp* context, RovaString* result_path, RovaString* path,
                              const DialogsFileBrowserOptions* options) {
    rova_check(context);
    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    // Stays null without a base path; otherwise it owns the resolved copy, so the caller's options
    // are left unchanged.
    RovaString* base_path = nullptr;
    if(options && options->base_path) {
        base_path = rova_string_alloc_set_str(options->base_path);
        storage_common_resolve_path_and_ensure_app_directory(storage, base_path);
    }
    if(result_path) storage_common_resolve_path_and_ensure_app_directory(storage, result_path);
    if(path) storage_common_resolve_path_and_ensure_app_directory(storage, path);

    // Zeroed first, so the branch without options leaves the icon and the item callback null.
    DialogsAppData data{};
    DialogsAppMessageDataFileBrowser& request = data.file_browser;
    request.result_path = result_path;
    request.preselected_filename = path;
    if(options) {
        // A null extension becomes the empty string, which stands for no filter.
        request.extension = options->extension ? options->extension : "";
        request.skip_assets = options->skip_assets;
        request.hide_ext = options->hide_ext;
        request.hide_dot_files = options->hide_dot_files;
        request.file_icon = options->icon;
        request.item_callback = options->item_loader_callback;
        request.item_callback_context = options->item_loader_context;
        // Points into base_path, so that string may be freed only after send() has returned.
        request.base_path = base_path ? rova_string_get_cstr(base_path) : nullptr;
    } else {
        request.extension = "";
        request.skip_assets = true;
        request.hide_ext = true;
        request.hide_dot_files = true;
        request.base_path = "";
    }
    const bool chosen = send(context, DialogsAppCommandFileBrowser, &data).bool_value;
    // Cleanup waits until the browser is closed, which keeps the storage record open for as long
    // as the request runs.
    rova_record_close(RECORD_STORAGE);
    if(base_path) rova_string_free(base_path);
    return chosen;
}

DialogMessageButton dialog_message_show(DialogsApp* context, const DialogMessage* message) {
    rova_check(context && message);
    DialogsAppData data{};
    // The message is lent to the service, not copied; another thread must not change or free it
    // before this call returns.
    data.dialog.message = message;
    return send(context, DialogsAppCommandDialog, &data).dialog_value;
}

DialogMessage* dialog_message_alloc(void) {
    return static_cast<DialogMessage*>(rova_calloc(1, sizeof(DialogMessage)));
}

void dialog_message_free(DialogMessage* message) {
    rova_check(message);
    // Frees the structure alone. Texts and icon belong to whoever set them.
    rova_free(message);
}

void dialog_message_set_text(DialogMessage* message, const char* text, uint8_t x, uint8_t y, Align horizontal,
                             Align vertical) {
    rova_check(message);
    // Text and position are stored together; a second call replaces the earlier values.
    message->dialog_text = text;
    message->dialog_text_x = x;
    message->dialog_text_y = y;
    message->dialog_text_horizontal = horizontal;
    message->dialog_text_vertical = vertical;
}

void dialog_message_set_header(DialogMessage* message, const char* text, uint8_t x, uint8_t y, Align horizontal,
                               Align vertical) {
    rova_check(message);
    message->header_text = text;
    message->header_text_x = x;
    message->header_text_y = y;
    message->header_horizontal = horizontal;
    message->header_vertical = vertical;
}

void dialog_message_set_icon(DialogMessage* message, const Icon* icon, uint8_t x, uint8_t y) {
    rova_check(message);
    message->icon = icon;
    message->icon_x = x;
    message->icon_y = y;
}

void dialog_message_set_buttons(DialogMessage* message, const char* left, const char* center, const char* right) {
    rova_check(message);
    message->left_button_text = left;
    message->center_button_text = center;
    message->right_button_text = right;
}

void dialog_message_show_storage_error(DialogsApp* context, const char* error_text) {
    DialogMessage* message = dialog_message_alloc();
    // The text is borrowed, which is enough here because the message is shown and freed before
    // this function returns.
    dialog_message_set_text(message, error_text, 88, 32, AlignCenter, AlignCenter);
    dialog_message_set_icon(message, &I_SDQuestion_35x43, 5, 6);
    // The label sits on the left button, so pressing it yields DialogMessageButtonLeft while the
    // Back key yields DialogMessageButtonBack. The result is ignored, as both just close the box.
    dialog_message_set_buttons(message, "Back", nullptr, nullptr);
    dialog_message_show(context, message);
    dialog_message_free(message);
}

} // extern "C"
