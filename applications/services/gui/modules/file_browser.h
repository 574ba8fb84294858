/**
 * File browser: a list of a folder's entries, loaded in windows by its
 * directory worker, with a way up (". .") in subfolders. Selecting a file
 * writes its path into the result string and calls the callback; Back in the
 * start folder or a root folder is left to the owner.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/gui/icon.h"
#include "applications/services/gui/view.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FileBrowser FileBrowser;

/* Size of the buffer a load-item callback may fill with a 10x10 image blob. */
#define FILE_BROWSER_ICON_SIZE 32

typedef void (*FileBrowserCallback)(void* context);
/* Called in the worker's thread for each file loaded: may fill icon (a
 * FILE_BROWSER_ICON_SIZE buffer) and/or item_name; false drops the icon. */
typedef bool (*FileBrowserLoadItemCallback)(RovaString* path, void* context, uint8_t** icon, RovaString* item_name);

/* result_path (kept, not copied) receives the chosen file. */
FileBrowser* file_browser_alloc(RovaString* result_path);
/* Stop first. */
void file_browser_free(FileBrowser* browser);
View* file_browser_get_view(FileBrowser* browser);
/* Texts are kept, not copied, until stop. */
void file_browser_configure(FileBrowser* browser, const char* extension, const char* base_path, bool skip_assets,
                            bool hide_dot_files, const Icon* file_icon, bool hide_ext);
/* Opens path (a folder, or a file to select in its folder). */
void file_browser_start(FileBrowser* browser, RovaString* path);
void file_browser_stop(FileBrowser* browser);
void file_browser_set_callback(FileBrowser* browser, FileBrowserCallback callback, void* context);
void file_browser_set_item_callback(FileBrowser* browser, FileBrowserLoadItemCallback callback, void* context);

#ifdef __cplusplus
}
#endif
