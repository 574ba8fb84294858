/*
 * Fills a set of view modules with sample content and lets the user open them from a list. A row's
 * index is its view id, so on_list can switch straight to it; two rows run a dialog of the dialogs
 * service instead. Module callbacks and the loading timer do not switch views themselves: they
 * post one custom event through back_to_list, and on_custom_event shows the list. Back takes
 * another way, through the pages' previous callback. One Gallery, allocated before the loop and
 * freed after it, holds the modules and the buffers they edit.
 */
#include "applications/services/gui/demo/module_gallery.h"

#include <stdio.h>
#include <string.h>

#include "applications/services/dialogs/dialogs.h"
#include "applications/services/gui/modules/button_menu.h"
#include "applications/services/gui/modules/button_panel.h"
#include "applications/services/gui/modules/byte_input.h"
#include "applications/services/gui/modules/date_time_input.h"
#include "applications/services/gui/modules/dialog_ex.h"
#include "applications/services/gui/modules/file_browser.h"
#include "applications/services/gui/modules/loading.h"
#include "applications/services/gui/modules/menu.h"
#include "applications/services/gui/modules/number_input.h"
#include "applications/services/gui/modules/popup.h"
#include "applications/services/gui/modules/submenu.h"
#include "applications/services/gui/modules/text_box.h"
#include "applications/services/gui/modules/text_input.h"
#include "applications/services/gui/modules/variable_item_list.h"
#include "applications/services/gui/modules/widget.h"
#include "applications/services/gui/view_dispatcher.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/core/timer.h"

#define TAG "ModuleGallery"

namespace {

// Views by id: the list first, then one page a module.
enum GalleryView : uint32_t {
    GalleryViewList,
    GalleryViewSubmenu,
    GalleryViewVariableItemList,
    GalleryViewMenu,
    GalleryViewButtonMenu,
    GalleryViewDialog,
    GalleryViewPopup,
    GalleryViewTextBox,
    GalleryViewLoading,
    GalleryViewWidget,
    GalleryViewTextInput,
    GalleryViewByteInput,
    GalleryViewNumberInput,
    GalleryViewDateTimeInput,
    GalleryViewButtonPanel,
    GalleryViewFileBrowser,
    GalleryViewEmptyScreen,
    // Upper bound of the loops that register and remove views; new pages go above it and also need
    // a case in page_view.
    GalleryViewCount,
};

// List entries that are not a page of their own.
enum GalleryAction : uint32_t {
    // Shares the index space of the list with GalleryView, so the values start well above the view
    // ids, which run from 0 to 16.
    GalleryActionMessage = 100,
    GalleryActionFilePicker,
};

enum GalleryEvent : uint32_t {
    GalleryEventBackToList = 1,
};

constexpr uint32_t kLoadingMs = 3000;

const char kTextBoxSample[] =
    "The text box scrolls with Up and Down; held keys speed up.\n"
    "Line two is here.\nLine three.\nLine four.\nLine five.\nLine six.\nLine seven.\nLine eight.\n"
    "A last line that is long enough to wrap at the right edge of the box.";

// The literal is split after the second escape because a hex escape takes every hex digit that
// follows: unsplit, the c before "Centred" would become part of it. The # after the first escape
// is no hex digit and needs no split.
const char kScrollSample[] = "\x1b#Widget\n\x1b" "cCentred text\nA scrolling text element with lines that wrap.\n"
                             "More\nand more\nlines.";

// Handed to the items as their context and read again on each change, so these arrays must outlive
// the lists; static storage sees to that.
const char* const kSpeeds[] = {"Slow", "Normal", "Fast", "Fastest"};
const char* const kOnOff[] = {"Off", "On"};

// Owns the modules, the timer and the buffers. The text, byte and date editors get pointers to the
// fields below, so the struct must not move or be freed while they are in use.
struct Gallery {
    ViewDispatcher* dispatcher;
    Submenu* list;
    Submenu* submenu;
    VariableItemList* variable_item_list;
    Menu* menu;
    ButtonMenu* button_menu;
    DialogEx* dialog;
    Popup* popup;
    TextBox* text_box;
    Loading* loading;
    Widget* widget;
    TextInput* text_input;
    ByteInput* byte_input;
    NumberInput* number_input;
    DateTimeInput* date_time_input;
    ButtonPanel* button_panel;
    FileBrowser* file_browser;
    EmptyScreen* empty_screen;
    RovaTimer* loading_timer;
    // Shared by the file browser page, which is allocated with it, and by pick_file, which passes
    // it as the place for its result.
    RovaString* file_path;
    char text[24];
    uint8_t bytes[6];
    DateTime datetime;
};

// Only posts the event; the switch happens in on_custom_event when the dispatcher delivers it.
// Modules, buttons and the timer can thus share one way back: some take this function as their
// callback, others call it from a wrapper.
void back_to_list(void* context) {
    view_dispatcher_send_custom_event(static_cast<Gallery*>(context)->dispatcher, GalleryEventBackToList);
}

uint32_t previous_is_list(void* context) {
    (void)context;
    return GalleryViewList;
}

// ---- the entries that are not pages -------------------------------------------------------------

// Blocks this thread until answered; the dialogs service has the screen meanwhile.
void show_message() {
    DialogsApp* dialogs = static_cast<DialogsApp*>(rova_record_open(RECORD_DIALOGS));
    DialogMessage* message = dialog_message_alloc();
    dialog_message_set_header(message, "Dialogs service", 64, 2, AlignCenter, AlignTop);
    dialog_message_set_text(message, "A message box\nfrom any thread", 64, 30, AlignCenter, AlignCenter);
    dialog_message_set_buttons(message, "No", "Ok", "Yes");
    dialog_message_show(dialogs, message);
    dialog_message_free(message);
    rova_record_close(RECORD_DIALOGS);
}

// Starts in the gallery's sample folder, or (when the card has none) the nearest folder up.
void pick_file(Gallery* g) {
    DialogsApp* dialogs = static_cast<DialogsApp*>(rova_record_open(RECORD_DIALOGS));
    RovaString* start = rova_string_alloc_set_str("/ext/gallery");
    DialogsFileBrowserOptions options;
    // The struct starts uninitialised, so this call has to come first; hide_ext is then overridden
    // to keep extensions visible.
    dialog_file_browser_set_basic_options(&options, "", nullptr);
    options.hide_ext = false;
    // False means that nothing was picked; the second dialog is then skipped, and the cleanup
    // below runs on both paths.
    if(dialog_file_browser_show(dialogs, g->file_path, start, &options)) {
        ROVA_LOG_I(TAG, "File chosen: %s", rova_string_get_cstr(g->file_path));
        DialogMessage* message = dialog_message_alloc();
        dialog_message_set_header(message, "File chosen", 64, 2, AlignCenter, AlignTop);
        dialog_message_set_text(message, rova_string_get_cstr(g->file_path), 64, 32, AlignCenter, AlignCenter);
        dialog_message_set_buttons(message, nullptr, "Ok", nullptr);
        dialog_message_show(dialogs, message);
        dialog_message_free(message);
    }
    rova_string_free(start);
    rova_record_close(RECORD_DIALOGS);
}

// The index is the id given in kList, not the row position: "Text box" carries 7, while "Message
// box" in the seventeenth row carries 100. The two dialog entries return early, so the list is
// still the current view once the dialog closes.
void on_list(void* context, uint32_t index) {
    Gallery* g = static_cast<Gallery*>(context);
    switch(index) {
    case GalleryActionMessage:
        show_message();
        return;
    case GalleryActionFilePicker:
        pick_file(g);
        return;
    case GalleryViewLoading:
        // The loading view takes every key: it leaves on its own.
        rova_timer_start(g->loading_timer, rova_ms_to_ticks(kLoadingMs));
        break;
    default:
        break;
    }
    view_dispatcher_switch_to_view(g->dispatcher, index);
}

// ---- sample content ---------------------------------------------------------------------------

void on_submenu_item(void* context, uint32_t index) {
    (void)index;
    back_to_list(context);
}

// Finds the texts through the item's context, the array given in add_setting, so one callback
// serves all the settings. The index stays in range as long as the count given there matches the
// array.
void on_value_change(VariableItem* item) {
    const uint8_t index = variable_item_get_current_value_index(item);
    const char* const* texts = static_cast<const char* const*>(variable_item_get_context(item));
    variable_item_set_current_value_text(item, texts[index]);
}

// The count must be the length of texts, and value must be below it. The const_cast just fits the
// context parameter; on_value_change casts the constness back and writes nothing through it.
// Example: "Speed" with count 4 and value 1 starts at "Normal".
void add_setting(VariableItemList* list, const char* label, const char* const* texts, uint8_t count, uint8_t value) {
    VariableItem* item = variable_item_list_add(list, label, count, on_value_change, const_cast<char**>(texts));
    variable_item_set_current_value_index(item, value);
    variable_item_set_current_value_text(item, texts[value]);
}

// Results past DialogExResultRight in the enum are ignored. Cancel and Delete both just return to
// the list; no file is touched.
void on_dialog(DialogExResult result, void* context) {
    if(result <= DialogExResultRight) back_to_list(context);
}

// A key press can produce several input types; reacting to the short one alone sends a single
// event.
void on_widget_button(GuiButtonType type, InputType input, void* context) {
    (void)type;
    if(input == InputTypeShort) back_to_list(context);
}

void on_number(void* context, int32_t number) {
    (void)number;
    back_to_list(context);
}

void on_button_menu(void* context, int32_t index, InputType type) {
    (void)context;
    (void)index;
    (void)type;
}

void on_button_panel(void* context, uint32_t index, InputType type) {
    (void)index;
    if(type == InputTypeShort) back_to_list(context);
}

void fill_lists(Gallery* g) {
    submenu_set_header(g->submenu, "Submenu");
    // The array is local, but the strings are literals with static storage, so the label pointers
    // stay valid after the return.
    const char* const fruit[] = {"Apple", "Banana", "Cherry", "Date", "Elderberry", "Fig"};
    for(uint32_t i = 0; i < 6; i++) submenu_add_item(g->submenu, fruit[i], i, on_submenu_item, g);

    add_setting(g->variable_item_list, "Speed", kSpeeds, 4, 1);
    add_setting(g->variable_item_list, "Sound", kOnOff, 2, 1);
    add_setting(g->variable_item_list, "Vibration", kOnOff, 2, 0);
    add_setting(g->variable_item_list, "Backlight", kSpeeds, 4, 3);
    add_setting(g->variable_item_list, "Auto lock", kOnOff, 2, 0);

    menu_add_item(g->menu, "GPIO", &A_GPIO_14, 0, on_submenu_item, g);
    menu_add_item(g->menu, "Bad USB", &A_BadUsb_14, 1, on_submenu_item, g);
    menu_add_item(g->menu, "U2F", &A_U2F_14, 2, on_submenu_item, g);
    menu_add_item(g->menu, "Settings", &A_Settings_14, 3, on_submenu_item, g);

    button_menu_set_header(g->button_menu, "Remote");
    const char* const buttons[] = {"Power", "Vol +", "Vol -", "Ch +", "Ch -", "Mute", "Input", "Menu"};
    for(int32_t i = 0; i < 8; i++) {
        button_menu_add_item(g->button_menu, buttons[i], i, on_button_menu,
                             i < 6 ? ButtonMenuItemTypeCommon : ButtonMenuItemTypeControl, g);
    }
}

void fill_info(Gallery* g) {
    dialog_ex_set_header(g->dialog, "Delete the file?", 64, 0, AlignCenter, AlignTop);
    dialog_ex_set_text(g->dialog, "notes.txt will be\ngone for good.", 64, 26, AlignCenter, AlignCenter);
    dialog_ex_set_left_button_text(g->dialog, "Cancel");
    dialog_ex_set_right_button_text(g->dialog, "Delete");
    dialog_ex_set_result_callback(g->dialog, on_dialog);
    dialog_ex_set_context(g->dialog, g);

    popup_set_header(g->popup, "Saved", 64, 10, AlignCenter, AlignTop);
    popup_set_text(g->popup, "The file is on the card.\nAny key closes this.", 64, 40, AlignCenter, AlignCenter);
    popup_set_callback(g->popup, back_to_list);
    popup_set_context(g->popup, g);

    text_box_set_text(g->text_box, kTextBoxSample);

    // The scroll area covers rows 0 to 49, which leaves the rows below for the icon at y 53 and
    // the Done button.
    widget_add_text_scroll_element(g->widget, 0, 0, 128, 50, kScrollSample);
    widget_add_icon_element(g->widget, 2, 53, &I_Lock_7x8);
    widget_add_button_element(g->widget, GuiButtonTypeRight, "Done", on_widget_button, g);
}

void fill_editors(Gallery* g) {
    snprintf(g->text, sizeof(g->text), "%s", "Nimbal");
    text_input_set_header_text(g->text_input, "Name the file");
    text_input_set_result_callback(g->text_input, back_to_list, g, g->text, sizeof(g->text), true);

    const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x42};
    // Copies by the size of the destination, so the sample must have as many bytes as g->bytes,
    // six here.
    memcpy(g->bytes, bytes, sizeof(g->bytes));
    byte_input_set_header_text(g->byte_input, "Enter the key");
    byte_input_set_result_callback(g->byte_input, back_to_list, nullptr, g, g->bytes, sizeof(g->bytes));

    number_input_set_header_text(g->number_input, "A number from 10 to 99");
    // Starts at 42 and accepts 10 to 99; the limits repeat the header text above, so change both
    // together.
    number_input_set_result_callback(g->number_input, on_number, g, 42, 10, 99);

    g->datetime = DateTime{12, 30, 45, 29, 2, 2024, 4};
    date_time_input_set_result_callback(g->date_time_input, nullptr, back_to_list, g, &g->datetime);

    button_panel_reserve(g->button_panel, 2, 2);
    const Icon* const normal[] = {&I_Battery_16x16, &I_Temperature_16x16, &I_Voltage_16x16, &I_Battery_16x16};
    for(uint16_t i = 0; i < 4; i++) {
        // Fills the grid row by row: i = 1 gives column 1, row 0 and the position (40, 30); i = 3
        // gives column 1, row 1 and (40, 62). The loop must match the 2 by 2 grid reserved above.
        const uint16_t column = i % 2, row = i / 2;
        button_panel_add_item(g->button_panel, i, column, row, static_cast<uint16_t>(8 + 32 * column),
                              static_cast<uint16_t>(30 + 32 * row), normal[i], &I_Health_16x16, on_button_panel, g);
    }
    button_panel_add_label(g->button_panel, 6, 16, FontPrimary, "Panel");

    file_browser_configure(g->file_browser, "", "/ext", true, true, nullptr, false);
    file_browser_set_callback(g->file_browser, back_to_list, g);
    RovaString* start = rova_string_alloc_set_str("/ext");
    // Started once while the gallery is built, not when the page opens; gallery_free has the
    // matching stop.
    file_browser_start(g->file_browser, start);
    rova_string_free(start);
}

struct Page {
    const char* name;
    uint32_t id;
};

// The order here is the order on screen. Since rows carry their ids, it need not follow the enum,
// but a page without a row cannot be reached from the list.
const Page kList[] = {
    {"Submenu", GalleryViewSubmenu},
    {"Variable item list", GalleryViewVariableItemList},
    {"Menu", GalleryViewMenu},
    {"Button menu", GalleryViewButtonMenu},
    {"Dialog", GalleryViewDialog},
    {"Popup", GalleryViewPopup},
    {"Text box", GalleryViewTextBox},
    {"Loading", GalleryViewLoading},
    {"Widget", GalleryViewWidget},
    {"Text input", GalleryViewTextInput},
    {"Byte input", GalleryViewByteInput},
    {"Number input", GalleryViewNumberInput},
    {"Date and time input", GalleryViewDateTimeInput},
    {"Button panel", GalleryViewButtonPanel},
    {"File browser", GalleryViewFileBrowser},
    {"Empty screen", GalleryViewEmptyScreen},
    {"Message box", GalleryActionMessage},
    {"File picker", GalleryActionFilePicker},
};

// Maps an id to the view inside its module. gallery_alloc calls it for each id below
// GalleryViewCount, so a page added without a case here crashes at startup, not when it is first
// opened.
View* page_view(Gallery* g, uint32_t id) {
    switch(id) {
    case GalleryViewList:
        return submenu_get_view(g->list);
    case GalleryViewSubmenu:
        return submenu_get_view(g->submenu);
    case GalleryViewVariableItemList:
        return variable_item_list_get_view(g->variable_item_list);
    case GalleryViewMenu:
        return menu_get_view(g->menu);
    case GalleryViewButtonMenu:
        return button_menu_get_view(g->button_menu);
    case GalleryViewDialog:
        return dialog_ex_get_view(g->dialog);
    case GalleryViewPopup:
        return popup_get_view(g->popup);
    case GalleryViewTextBox:
        return text_box_get_view(g->text_box);
    case GalleryViewLoading:
        return loading_get_view(g->loading);
    case GalleryViewWidget:
        return widget_get_view(g->widget);
    case GalleryViewTextInput:
        return text_input_get_view(g->text_input);
    case GalleryViewByteInput:
        return byte_input_get_view(g->byte_input);
    case GalleryViewNumberInput:
        return number_input_get_view(g->number_input);
    case GalleryViewDateTimeInput:
        return date_time_input_get_view(g->date_time_input);
    case GalleryViewButtonPanel:
        return button_panel_get_view(g->button_panel);
    case GalleryViewFileBrowser:
        return file_browser_get_view(g->file_browser);
    case GalleryViewEmptyScreen:
        return empty_screen_get_view(g->empty_screen);
    default:
        rova_crash("Unknown gallery page");
    }
}

// Works in three steps: allocate the modules, fill them with content, then register their views.
// The fill functions reach the modules through g, so all of them must exist by then.
Gallery* gallery_alloc() {
    Gallery* g = static_cast<Gallery*>(rova_calloc(1, sizeof(Gallery)));
    g->dispatcher = view_dispatcher_alloc();
    g->list = submenu_alloc();
    g->submenu = submenu_alloc();
    g->variable_item_list = variable_item_list_alloc();
    g->menu = menu_alloc();
    g->button_menu = button_menu_alloc();
    g->dialog = dialog_ex_alloc();
    g->popup = popup_alloc();
    g->text_box = text_box_alloc();
    g->loading = loading_alloc();
    g->widget = widget_alloc();
    g->text_input = text_input_alloc();
    g->byte_input = byte_input_alloc();
    g->number_input = number_input_alloc();
    g->date_time_input = date_time_input_alloc();
    g->button_panel = button_panel_alloc();
    g->file_path = rova_string_alloc();
    g->file_browser = file_browser_alloc(g->file_path);
    g->empty_screen = empty_screen_alloc();
    // One-shot and not started here: on_list starts it when the loading page opens.
    g->loading_timer = rova_timer_alloc(back_to_list, RovaTimerTypeOnce, g);

    for(const Page& page : kList) submenu_add_item(g->list, page.name, page.id, on_list, g);
    fill_lists(g);
    fill_info(g);
    fill_editors(g);
    for(uint32_t id = GalleryViewList; id < GalleryViewCount; id++) {
        View* view = page_view(g, id);
        // The list gets no previous callback, so Back there reaches on_navigation and ends the
        // loop.
        if(id != GalleryViewList) view_set_previous_callback(view, previous_is_list);
        view_dispatcher_add_view(g->dispatcher, id, view);
    }
    return g;
}

void gallery_free(Gallery* g) {
    // The dispatcher must let go of the views before it is freed, and the modules that own the
    // views go after it.
    for(uint32_t id = GalleryViewList; id < GalleryViewCount; id++) view_dispatcher_remove_view(g->dispatcher, id);
    view_dispatcher_free(g->dispatcher);
    rova_timer_stop(g->loading_timer);
    rova_timer_free(g->loading_timer);
    // The browser is stopped, then freed, and only then the path string it was allocated with.
    file_browser_stop(g->file_browser);
    file_browser_free(g->file_browser);
    rova_string_free(g->file_path);
    empty_screen_free(g->empty_screen);
    button_panel_free(g->button_panel);
    date_time_input_free(g->date_time_input);
    number_input_free(g->number_input);
    byte_input_free(g->byte_input);
    text_input_free(g->text_input);
    widget_free(g->widget);
    loading_free(g->loading);
    text_box_free(g->text_box);
    popup_free(g->popup);
    dialog_ex_free(g->dialog);
    button_menu_free(g->button_menu);
    menu_free(g->menu);
    variable_item_list_free(g->variable_item_list);
    submenu_free(g->submenu);
    submenu_free(g->list);
    rova_free(g);
}

bool on_custom_event(void* context, uint32_t event) {
    Gallery* g = static_cast<Gallery*>(context);
    if(event != GalleryEventBackToList) return false;
    // Matters when the return did not come from the timer: a one-shot left running would later
    // throw the user out of another page.
    rova_timer_stop(g->loading_timer);
    view_dispatcher_switch_to_view(g->dispatcher, GalleryViewList);
    return true;
}

// Back on the list leaves the gallery (false stops the dispatcher); pages
// come back to the list through their previous callback.
bool on_navigation(void* context) {
    (void)context;
    return false;
}

} // namespace

extern "C" int32_t module_gallery_app(void* p) {
    (void)p;
    Gallery* g = gallery_alloc();
    view_dispatcher_set_event_callback_context(g->dispatcher, g);
    view_dispatcher_set_custom_event_callback(g->dispatcher, on_custom_event);
    view_dispatcher_set_navigation_event_callback(g->dispatcher, on_navigation);
    Gui* gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
    view_dispatcher_attach_to_gui(g->dispatcher, gui, ViewDispatcherTypeFullscreen);
    view_dispatcher_switch_to_view(g->dispatcher, GalleryViewList);
    view_dispatcher_run(g->dispatcher);
    // Frees the dispatcher, which is attached to the GUI, before that record is closed.
    gallery_free(g);
    rova_record_close(RECORD_GUI);
    return 0;
}
