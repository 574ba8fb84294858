/**
 * Directory worker of the file browser: a thread that counts a folder's
 * entries and hands windows of them to its owner through callbacks, so a
 * folder of any size is browsed with only a window in memory. Requests may
 * come from any thread; the callbacks run in the worker's thread.
 *
 * Paths are virtual storage paths. A path with a "." or ".." component is
 * refused and replaced by the start folder (or "/ext"), so the browser never
 * climbs out of the card.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BrowserWorker BrowserWorker;

/* A folder was opened: its entry count, the index of the preselected file
 * (or -1) and whether it is a root folder. */
typedef void (*BrowserWorkerFolderOpenCallback)(void* context, uint32_t item_cnt, int32_t file_idx, bool is_root);
/* A load starts at this folder entry offset. */
typedef void (*BrowserWorkerListLoadCallback)(void* context, uint32_t list_load_offset);
/* One entry of a load ("folder/name"), or the end mark (null path, is_last). */
typedef void (*BrowserWorkerListItemCallback)(void* context, RovaString* item_path, bool is_folder, bool is_last);
/* Counting the folder takes long: the owner may show a busy state. */
typedef void (*BrowserWorkerLongLoadCallback)(void* context);

/* Starts the thread on path (a folder, or a file to preselect in its folder).
 * base_path (may be null or empty) is the start folder; ext_filter is a list
 * of name endings joined by "|" ("" or "*" for every file). */
BrowserWorker* file_browser_worker_alloc(RovaString* path, const char* base_path, const char* ext_filter,
                                         bool skip_assets, bool hide_dot_files);
/* Ends the thread and waits for it. */
void file_browser_worker_free(BrowserWorker* browser);

void file_browser_worker_set_callback_context(BrowserWorker* browser, void* context);
void file_browser_worker_set_folder_callback(BrowserWorker* browser, BrowserWorkerFolderOpenCallback cb);
void file_browser_worker_set_list_callback(BrowserWorker* browser, BrowserWorkerListLoadCallback cb);
void file_browser_worker_set_item_callback(BrowserWorker* browser, BrowserWorkerListItemCallback cb);
void file_browser_worker_set_long_load_callback(BrowserWorker* browser, BrowserWorkerLongLoadCallback cb);

/* Goes to path with a new filter, as at start. */
void file_browser_worker_set_config(BrowserWorker* browser, RovaString* path, const char* ext_filter,
                                    bool skip_assets, bool hide_dot_files);
/* Opens a subfolder; item_idx is the selection to restore on the way back. */
void file_browser_worker_folder_enter(BrowserWorker* browser, RovaString* path, int32_t item_idx);
/* Goes to the parent folder with the selection it had. */
void file_browser_worker_folder_exit(BrowserWorker* browser);
/* Counts the current folder again and selects item_idx. */
void file_browser_worker_folder_refresh(BrowserWorker* browser, int32_t item_idx);
/* Hands on up to count entries from entry offset. */
void file_browser_worker_load(BrowserWorker* browser, uint32_t offset, uint32_t count);
/* The shown folder is the start folder. */
bool file_browser_worker_is_in_start_folder(BrowserWorker* browser);

/* Helpers shared with the file browser, exposed for tests. */
/* True when every component of path is a name (no "", "." or ".."), after a leading "/". */
bool file_browser_worker_path_is_safe(const char* path);
/* True when name passes the filter text (names joined by "|"), case-insensitively. */
bool file_browser_worker_name_matches(const char* name, const char* ext_filter);

#ifdef __cplusplus
}
#endif
