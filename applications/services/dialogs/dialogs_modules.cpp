// The screens the service builds for a request: a view holder on the
// full-screen layer around one standard module, alive for that request only.
#include "applications/services/dialogs/dialogs_i.h"

#include "applications/services/gui/gui.h"
#include "applications/services/gui/modules/dialog_ex.h"
#include "applications/services/gui/view_holder.h"
#include "rova/core/check.h"
#include "rova/core/record.h"

namespace {

// The answer and the flag the GUI thread sets when it is given.
template <typename Result>
struct Answer {
    // Locked while the question is open; opening it wakes the service thread in show().
    RovaApiLock lock;
    // Written before the lock opens and read after the wait, so the lock also orders the access
    // between the two threads.
    Result result;
};

// Opens "gui", holds a view full screen until an answer arrives, and takes
// everything down again before the caller is released.
template <typename Result>
class Screen {
public:
    // The argument is the answer that the Back key gives, for example false for the browser and
    // DialogMessageButtonBack for a message.
    Screen(Result on_back)
        : gui_(static_cast<Gui*>(rova_record_open(RECORD_GUI)))
        , holder_(view_holder_alloc()) {
        // Lock and result are ready before the holder is attached and the callback set, since from
        // then on a key press may call answer().
        answer_.lock = api_lock_alloc_locked();
        answer_.result = on_back;
        back_result_ = on_back;
        view_holder_attach_to_gui(holder_, gui_);
        view_holder_set_back_callback(holder_, on_back_pressed, this);
    }
    ~Screen() {
        // The holder goes first: it carries the callback that points to this object and uses the
        // GUI record, so lock and record must outlive it.
        view_holder_free(holder_);
        api_lock_free(answer_.lock);
        rova_record_close(RECORD_GUI);
    }
    // Copying is forbidden because the callbacks hold this object's address and the destructor
    // releases its handles.
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    Result show(View* view) {
        // The module must be fully configured by now, as the user can respond as soon as its view
        // is on screen.
        view_holder_set_view(holder_, view);
        api_lock_wait_unlock(answer_.lock);
        // Takes the view off the screen before returning, so the caller can free the module that
        // owns it.
        view_holder_set_view(holder_, nullptr);
        return answer_.result;
    }
    // GUI thread.
    void answer(Result result) {
        // The result has to be stored before the lock opens; in the other order show() could
        // return the old value.
        answer_.result = result;
        api_lock_unlock(answer_.lock);
    }

private:
    static void on_back_pressed(void* context) {
        Screen* screen = static_cast<Screen*>(context);
        // Reports Back through the same path as a button, so show() has a single way to end.
        screen->answer(screen->back_result_);
    }

    Gui* gui_;
    ViewHolder* holder_;
    Answer<Result> answer_;
    Result back_result_;
};

using MessageScreen = Screen<DialogMessageButton>;
using BrowserScreen = Screen<bool>;

void on_dialog_result(DialogExResult result, void* context) {
    MessageScreen* screen = static_cast<MessageScreen*>(context);
    // The dialog module's results are mapped to the public button values. Other results are
    // ignored and the message stays open.
    switch(result) {
    case DialogExResultLeft:
        screen->answer(DialogMessageButtonLeft);
        break;
    case DialogExResultCenter:
        screen->answer(DialogMessageButtonCenter);
        break;
    case DialogExResultRight:
        screen->answer(DialogMessageButtonRight);
        break;
    default:
        break;
    }
}

void on_file_chosen(void* context) {
    // Only the fact of the choice passes through here; the path itself travels in the result_path
    // string given to the browser.
    static_cast<BrowserScreen*>(context)->answer(true);
}

} // namespace

extern "C" {

DialogMessageButton dialogs_app_process_module_message(const DialogsAppMessageDataDialog* data) {
    const DialogMessage* message = data->message;
    // Declared before the module is created, so it is destroyed at the end of the function, after
    // dialog_ex_free() has run and the view is long detached.
    MessageScreen screen(DialogMessageButtonBack);
    DialogEx* dialog = dialog_ex_alloc();
    dialog_ex_set_result_callback(dialog, on_dialog_result);
    // The result callback casts this pointer back to MessageScreen, so the type must match the
    // screen declared above.
    dialog_ex_set_context(dialog, &screen);
    dialog_ex_set_header(dialog, message->header_text, message->header_text_x, message->header_text_y,
                         message->header_horizontal, message->header_vertical);
    dialog_ex_set_text(dialog, message->dialog_text, message->dialog_text_x, message->dialog_text_y,
                       message->dialog_text_horizontal, message->dialog_text_vertical);
    dialog_ex_set_icon(dialog, static_cast<int8_t>(message->icon_x), static_cast<int8_t>(message->icon_y),
                       message->icon);
    dialog_ex_set_left_button_text(dialog, message->left_button_text);
    dialog_ex_set_center_button_text(dialog, message->center_button_text);
    dialog_ex_set_right_button_text(dialog, message->right_button_text);
    const DialogMessageButton button = screen.show(dialog_ex_get_view(dialog));
    // Permitted only now: show() has already removed this dialog's view from the holder.
    dialog_ex_free(dialog);
    return button;
}

bool dialogs_app_process_module_file_browser(const DialogsAppMessageDataFileBrowser* data) {
    rova_check(data->result_path);
    BrowserScreen screen(false);
    FileBrowser* browser = file_browser_alloc(data->result_path);
    // Registered before the browser starts, so a choice cannot arrive without a receiver.
    file_browser_set_callback(browser, on_file_chosen, &screen);
    file_browser_configure(browser, data->extension, data->base_path, data->skip_assets, data->hide_dot_files,
                           data->file_icon, data->hide_ext);
    file_browser_set_item_callback(browser, data->item_callback, data->item_callback_context);
    RovaString* start = rova_string_alloc();
    if(data->preselected_filename) rova_string_set(start, data->preselected_filename);
    // The start place is the preselected path, else a non-empty base path, else "/ext". With no
    // preselection and base path "/ext/apps", browsing starts in "/ext/apps".
    if(rova_string_empty(start)) rova_string_set_str(start, data->base_path && data->base_path[0] ? data->base_path : "/ext");
    file_browser_start(browser, start);
    const bool chosen = screen.show(file_browser_get_view(browser));
    // The browser is stopped before its start string and then the browser itself are freed.
    file_browser_stop(browser);
    rova_string_free(start);
    file_browser_free(browser);
    return chosen;
}

} // extern "C"
