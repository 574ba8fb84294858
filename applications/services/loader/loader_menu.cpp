// The main menu: packages of the external table, "Settings" (a submenu of
// the settings applications) and "Apps", in a thread of its own.
#include "applications/services/gui/modules/menu.h"
#include "applications/services/gui/modules/submenu.h"
#include "applications/services/gui/view_dispatcher.h"
#include "applications/services/loader/loader_i.h"
#include "assets_icons.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/nimbal.h"

namespace {

constexpr uint32_t kMenuStackSize = 1024;

enum LoaderMenuView : uint32_t { LoaderMenuViewPrimary, LoaderMenuViewSettings };

} // namespace

// The dispatcher, menu and settings belong to the menu thread and are set only between build and
// tear_down. The loader and thread fields are filled by loader_menu_alloc before that thread
// starts.
struct LoaderMenu {
    Loader* loader;
    RovaThread* thread;
    ViewDispatcher* dispatcher;
    Menu* menu;
    Submenu* settings;
};

namespace {

const NimbalApplicationTables* tables() {
    return nimbal_get_application_tables();
}

// Indices of the primary menu after the external entries.
uint32_t settings_index() {
    // With five external entries these take 0 to 4, Settings takes 5 and Apps 6. Both build and
    // on_primary rely on this numbering, so a further fixed entry needs an index behind these.
    return static_cast<uint32_t>(tables()->external_apps_count);
}
uint32_t apps_index() {
    return settings_index() + 1;
}

void on_primary(void* context, uint32_t index) {
    LoaderMenu* menu = static_cast<LoaderMenu*>(context);
    // The index goes straight into the table, so the range test comes first; the two fixed entries
    // lie just past its end.
    if(index < tables()->external_apps_count) {
        loader_start_with_gui_error(menu->loader, tables()->external_apps[index].name, nullptr);
    } else if(index == settings_index()) {
        view_dispatcher_switch_to_view(menu->dispatcher, LoaderMenuViewSettings);
    } else if(index == apps_index()) {
        loader_start_with_gui_error(menu->loader, "Apps", nullptr);
    }
}

void on_settings(void* context, InputType type, uint32_t index) {
    LoaderMenu* menu = static_cast<LoaderMenu*>(context);
    // A long press would pin the entry in the file browser, which this build does not have.
    if(type != InputTypeShort || index >= tables()->settings_apps_count) return;
    loader_start_with_gui_error(menu->loader, tables()->settings_apps[index].name, nullptr);
}

uint32_t back_to_primary(void* context) {
    (void)context;
    return LoaderMenuViewPrimary;
}

// The primary menu has no view to go back to, while Back in the settings leads to the primary
// view.
uint32_t close_menu(void* context) {
    (void)context;
    return VIEW_NONE;
}

// Each item's index is its row in the application table, which lets the callbacks look the name up
// again without storing it. The LoaderMenu is handed to every item as context and so must outlive
// the run of the dispatcher.
void build(LoaderMenu* menu) {
    menu->dispatcher = view_dispatcher_alloc();
    menu->menu = menu_alloc();
    menu->settings = submenu_alloc();
    const NimbalApplicationTables* apps = tables();
    for(size_t i = 0; i < apps->external_apps_count; i++) {
        menu_add_item(menu->menu, apps->external_apps[i].name, apps->external_apps[i].icon, static_cast<uint32_t>(i),
                      on_primary, menu);
    }
    menu_add_item(menu->menu, "Settings", &A_Settings_14, settings_index(), on_primary, menu);
    menu_add_item(menu->menu, "Apps", &A_Plugins_14, apps_index(), on_primary, menu);
    for(size_t i = 0; i < apps->settings_apps_count; i++) {
        submenu_add_item_ex(menu->settings, apps->settings_apps[i].name, static_cast<uint32_t>(i), on_settings, menu);
    }
    View* primary = menu_get_view(menu->menu);
    View* settings = submenu_get_view(menu->settings);
    view_set_previous_callback(primary, close_menu);
    view_set_previous_callback(settings, back_to_primary);
    view_dispatcher_add_view(menu->dispatcher, LoaderMenuViewPrimary, primary);
    view_dispatcher_add_view(menu->dispatcher, LoaderMenuViewSettings, settings);
}

// The views come off the dispatcher before it is freed, and the modules go last because the views
// were obtained from them. Freeing a module earlier would leave the dispatcher with a view that no
// longer exists.
void tear_down(LoaderMenu* menu) {
    view_dispatcher_remove_view(menu->dispatcher, LoaderMenuViewPrimary);
    view_dispatcher_remove_view(menu->dispatcher, LoaderMenuViewSettings);
    view_dispatcher_free(menu->dispatcher);
    menu_free(menu->menu);
    submenu_free(menu->settings);
    menu->dispatcher = nullptr;
    menu->menu = nullptr;
    menu->settings = nullptr;
}

int32_t menu_thread(void* context) {
    LoaderMenu* menu = static_cast<LoaderMenu*>(context);
    build(menu);
    Gui* gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
    view_dispatcher_attach_to_gui(menu->dispatcher, gui, ViewDispatcherTypeFullscreen);
    view_dispatcher_switch_to_view(menu->dispatcher, LoaderMenuViewPrimary);
    view_dispatcher_run(menu->dispatcher);
    tear_down(menu);
    rova_record_close(RECORD_GUI);

    // Posted last, when the views are freed and the GUI record is closed. The thread does not wait
    // for an answer: loader_menu_free joins this thread, so a wait in both directions would never
    // end.
    loader_post(menu->loader, LoaderMessageTypeMenuClosed);
    return 0;
}

} // namespace

LoaderMenu* loader_menu_alloc(Loader* loader) {
    LoaderMenu* menu = static_cast<LoaderMenu*>(rova_calloc(1, sizeof(LoaderMenu)));
    menu->loader = loader;
    menu->thread = rova_thread_alloc_ex("LoaderMenu", kMenuStackSize, menu_thread, menu);
    // The thread starts only after the loader and thread fields are set, because menu_thread reads
    // the structure at once and posts to its loader at the end.
    rova_thread_start(menu->thread);
    return menu;
}

// The join waits until the menu has ended by itself, as nothing here asks it to close. It must not
// be called from the menu thread, and the memory goes last because that thread uses it to the end.
void loader_menu_free(LoaderMenu* menu) {
    rova_thread_join(menu->thread);
    rova_thread_free(menu->thread);
    rova_free(menu);
}
