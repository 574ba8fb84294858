/*
 * Runs a thread that turns folder requests into callbacks. A request function stores its
 * parameters under the mutex and raises a thread flag; the thread wakes, copies the parameters
 * into a Request and serves the flagged events. Opening a folder only counts the entries that pass
 * the filter; their names are handed over later, when a load walks the directory again up to its
 * window. Flags carry no data, so a request repeated before the wake-up replaces the parameters of
 * the earlier one. The mutex is held for short copies, not during storage access or callbacks, so
 * a callback may itself make requests.
 */
#include "applications/services/gui/modules/file_browser_worker.h"

#include <string.h>

#include "applications/services/gui/modules/module_array.h"
#include "applications/services/storage/storage.h"
#include "rova/core/check.h"
#include "rova/core/core_defines.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/mutex.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"

#define TAG "BrowserWorker"

namespace {

// The owner's callbacks run on this stack too, next to a Listing with its whole name buffer.
constexpr uint32_t kStackSize = 2048;
constexpr size_t kNameLength = 256;
// Counting past this many entries tells the owner to show that it is busy.
constexpr uint32_t kLongLoadEntries = 100;

// One bit for each event, so that several can be pending at once. WorkerEventAll is 0x3F, bits 0
// to 5; a new event needs its shift raised as well, or the thread never waits for it.
enum WorkerEvent : uint32_t {
    WorkerEventStop = 1U << 0,
    WorkerEventLoad = 1U << 1,
    WorkerEventFolderEnter = 1U << 2,
    WorkerEventFolderExit = 1U << 3,
    WorkerEventFolderRefresh = 1U << 4,
    WorkerEventConfigChange = 1U << 5,
    WorkerEventAll = (1U << 6) - 1,
};

// Holds the mutex for a scope. Copying is deleted because a second destructor would release the
// mutex again. No function here nests two guards.
class MutexGuard {
public:
    explicit MutexGuard(RovaMutex* mutex)
        : mutex_(mutex) {
        rova_check(rova_mutex_acquire(mutex_, RovaWaitForever) == RovaStatusOk);
    }
    ~MutexGuard() {
        rova_check(rova_mutex_release(mutex_) == RovaStatusOk);
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    RovaMutex* mutex_;
};

// Case-insensitive end of name.
bool ends_with_nocase(const char* name, const char* end, size_t end_length) {
    const size_t length = strlen(name);
    // Without this test the subtraction below would wrap and tail would point outside name.
    if(end_length > length) return false;
    // For "song.TXT" and ".txt" this is 8 - 4 = 4, so the comparison starts at ".TXT".
    const char* tail = name + length - end_length;
    for(size_t i = 0; i < end_length; i++) {
        char a = tail[i];
        char b = end[i];
        // Only the ASCII letters are folded; other bytes, such as those of accented letters in
        // UTF-8, must match exactly.
        if(a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if(b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if(a != b) return false;
    }
    return true;
}

} // namespace

// Comes from rova_calloc and goes with rova_free, so no constructor or destructor runs: idx_last
// starts as zeroed bytes and has to be released by hand.
struct BrowserWorker {
    RovaThread* thread;
    RovaThreadPriority priority;
    Storage* storage;
    // Guards what the requesting threads hand over: path_next, the
    // configuration, item_sel_idx and the load window.
    RovaMutex* mutex;

    // Fixed after allocation. Empty when there is no base path; otherwise it also replaces refused
    // paths.
    RovaString* path_start;
    // The folder opened last. The worker writes it under the mutex because
    // file_browser_worker_is_in_start_folder reads it from other threads.
    RovaString* path_current;
    RovaString* path_next;
    RovaString* ext_filter;
    // Has two uses: on entering a folder it is the selection to remember for the one being left,
    // on a refresh it is the selection to report back.
    int32_t item_sel_idx;
    uint32_t load_offset;
    uint32_t load_count;
    bool skip_assets;
    bool hide_dot_files;
    // A stack of selections: entering a folder pushes one, leaving pops one. The worker's thread
    // alone uses it until it is joined, so it needs no lock.
    ModuleArray<int32_t> idx_last;
    // The file to select when its folder is counted, or empty.
    RovaString* preselect_name;

    void* cb_ctx;
    BrowserWorkerFolderOpenCallback folder_cb;
    BrowserWorkerListLoadCallback list_load_cb;
    BrowserWorkerListItemCallback list_item_cb;
    BrowserWorkerLongLoadCallback long_load_cb;
};

namespace {

// Call with the mutex held, or before the thread starts. A path such as "/ext/../int" is replaced
// as a whole, not shortened to its good part.
void set_path_next(BrowserWorker* browser, const RovaString* path) {
    rova_string_set(browser->path_next, path);
    // "Up" through "..": a folder name stays a name, it never becomes a step out.
    if(!file_browser_worker_path_is_safe(rova_string_get_cstr(browser->path_next))) {
        ROVA_LOG_W(TAG, "Refused path: %s", rova_string_get_cstr(browser->path_next));
        rova_string_set_str(browser->path_next, rova_string_empty(browser->path_start) ?
                                                    STORAGE_EXT_PATH_PREFIX :
                                                    rova_string_get_cstr(browser->path_start));
    }
}

// True for a root such as "/ext"; false for "/ext/apps", whose last slash is at 4.
bool last_slash_is_first(const RovaString* path) {
    return rova_string_search_rchar(path, '/', 0) == 0;
}

// Cuts the last component; nothing left (or no "/") means the card's root.
bool path_trim(RovaString* path) {
    // For "/ext/apps/a" the last slash is at 9, which leaves "/ext/apps". For "/ext" it is at 0,
    // and cutting there would leave an empty path. A false result does not mean that the path is
    // below a root: "/ext/apps" gives "/ext" and false.
    const size_t slash = rova_string_search_rchar(path, '/', 0);
    if(slash == ROVA_STRING_NOT_FOUND || slash == 0) {
        rova_string_set_str(path, STORAGE_EXT_PATH_PREFIX);
        return true;
    }
    rova_string_left(path, slash);
    return false;
}

// A failed stat counts as "not a folder", which makes the caller climb past paths that are gone.
bool is_folder(Storage* storage, const RovaString* path) {
    FileInfo info;
    return storage_common_stat(storage, rova_string_get_cstr(path), &info) == FSE_OK && file_info_is_dir(&info);
}

// Climbs to the nearest folder that exists. Whether the result is a root
// is read from the path itself: a trim that lands on "/ext" must not
// leave it looking like a subfolder with a way up.
bool folder_check_and_switch(Storage* storage, RovaString* path) {
    // This also turns a file into its folder: "/ext/a/b.txt" is no folder, so it is cut to
    // "/ext/a", where the loop stops. A root ends the loop without a stat, so it is accepted even
    // if it can't be read.
    while(!last_slash_is_first(path) && !is_folder(storage, path)) {
        if(path_trim(path)) break;
    }
    return last_slash_is_first(path);
}

bool filter_by_name(BrowserWorker* browser, const RovaString* filter, const char* name, bool folder) {
    if(browser->hide_dot_files && name[0] == '.') return false;
    // The backend hides links and special files; these two would climb.
    if(strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    // Folders skip the name filter, or a filter like ".txt" would hide the way to files deeper
    // down. The "assets" test is case-sensitive and does not apply to files.
    if(folder) return !(browser->skip_assets && strcmp(name, "assets") == 0);
    return file_browser_worker_name_matches(name, rova_string_get_cstr(filter));
}

// One pass over a directory. Counting and loading both go through next() and passes(), so an
// offset in a load means the same as an index from the count as long as the folder and filter stay
// the same. The destructor gives the directory handle back on every way out.
struct Listing {
    BrowserWorker* browser;
    File* dir;
    char name[kNameLength];
    FileInfo info;

    Listing(BrowserWorker* owner, const RovaString* path)
        : browser(owner)
        , dir(storage_file_alloc(owner->storage))
        , name{}
        , info{} {
        opened = storage_dir_open(dir, rova_string_get_cstr(path));
    }
    ~Listing() {
        storage_dir_close(dir);
        storage_file_free(dir);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // The next readable entry; false at the end or on a read error.
    bool next() {
        // A folder that failed to open yields no entries, so it is reported like an empty one.
        // Entries with an empty name are skipped but still add to examined.
        while(opened && storage_dir_read(dir, &info, name, sizeof(name))) {
            examined++;
            if(name[0]) return true;
        }
        return false;
    }
    bool passes(const RovaString* filter) {
        return filter_by_name(browser, filter, name, file_info_is_dir(&info));
    }

    bool opened = false;
    uint32_t examined = 0;
};

// Counts the entries that pass and finds the preselected one.
uint32_t folder_init(BrowserWorker* browser, const RovaString* path, const RovaString* filter, int32_t* file_idx) {
    *file_idx = -1;
    uint32_t count = 0;
    bool long_load = false;
    Listing listing(browser, path);
    while(listing.next()) {
        if(listing.passes(filter)) {
            // The index is the place among the entries that pass. With the filter ".txt" and the
            // entries a.txt, b.bin, c.txt, preselecting c.txt gives index 1 and count 2. A file
            // that the filter rejects leaves -1.
            if(!rova_string_empty(browser->preselect_name) &&
               rova_string_equal_str(browser->preselect_name, listing.name)) {
                *file_idx = static_cast<int32_t>(count);
            }
            count++;
        }
        // Looks at entries read, not at those that pass, because a folder full of rejected files
        // takes as long to count. The flag limits the callback to one call for each count.
        if(!long_load && listing.examined >= kLongLoadEntries) {
            long_load = true;
            if(browser->long_load_cb) browser->long_load_cb(browser->cb_ctx);
        }
    }
    return count;
}

// Walks from the start of the directory each time, so a load far down a big folder costs more than
// one near its top. Offset 2 and count 2 over a, b, c, d, e hand over c and d.
void folder_load(BrowserWorker* browser, const RovaString* path, const RovaString* filter, uint32_t offset,
                 uint32_t count) {
    Listing listing(browser, path);
    uint32_t passed = 0;
    while(passed < offset && listing.next()) {
        if(listing.passes(filter)) passed++;
    }
    // With fewer passing entries than offset no callback is made, the end mark included. An offset
    // equal to their number still gets the start call and then the end mark.
    if(passed != offset) return;
    if(browser->list_load_cb) browser->list_load_cb(browser->cb_ctx, offset);
    RovaString* item = rova_string_alloc();
    uint32_t handed = 0;
    // The limit is tested before next(), so no entry is read beyond a full window.
    while(handed < count && listing.next()) {
        if(!listing.passes(filter)) continue;
        // The same string is rewritten for each entry and freed after the loop, so the callback
        // must copy what it wants to keep.
        rova_string_printf(item, "%s/%s", rova_string_get_cstr(path), listing.name);
        if(browser->list_item_cb) browser->list_item_cb(browser->cb_ctx, item, file_info_is_dir(&listing.info), false);
        handed++;
    }
    rova_string_free(item);
    // Sent even when the folder ends before count entries, so the owner learns that a short window
    // is complete.
    if(browser->list_item_cb) browser->list_item_cb(browser->cb_ctx, nullptr, false, true);
}

// A snapshot of what the requesting threads set, taken once a wake-up.
struct Request {
    RovaString* path_next;
    RovaString* filter;
    int32_t item_sel_idx;
    uint32_t load_offset;
    uint32_t load_count;
};

// The request functions write their values before raising the flag, so a wake-up finds values at
// least as new as its event.
void take_request(BrowserWorker* browser, Request& request) {
    MutexGuard guard(browser->mutex);
    rova_string_set(request.path_next, browser->path_next);
    rova_string_set(request.filter, browser->ext_filter);
    request.item_sel_idx = browser->item_sel_idx;
    request.load_offset = browser->load_offset;
    request.load_count = browser->load_count;
}

void set_current(BrowserWorker* browser, const RovaString* path) {
    MutexGuard guard(browser->mutex);
    rova_string_set(browser->path_current, path);
}

void open_folder(BrowserWorker* browser, const RovaString* path, uint32_t count, int32_t idx, bool is_root) {
    // The path is stored before the callback runs, so a start-folder query or a load made from the
    // callback already refers to the new folder.
    set_current(browser, path);
    if(browser->folder_cb) browser->folder_cb(browser->cb_ctx, count, idx, is_root);
}

void on_config_change(BrowserWorker* browser, const Request& request) {
    rova_string_reset(browser->preselect_name);
    FileInfo info;
    if(storage_common_stat(browser->storage, rova_string_get_cstr(request.path_next), &info) == FSE_OK &&
       !file_info_is_dir(&info)) {
        const size_t slash = rova_string_search_rchar(request.path_next, '/', 0);
        // For "/ext/a/b.txt" the slash is at 6 and the name starts at 7. The path itself stays as
        // it is; entering the folder cuts the file name off.
        rova_string_set_str(browser->preselect_name, rova_string_get_cstr(request.path_next) + slash + 1);
    }
    // The remembered selections belong to the way down to the old folder and mean nothing on the
    // new path.
    browser->idx_last.clear();
}

void on_folder_enter(BrowserWorker* browser, const Request& request, RovaString* path) {
    rova_string_set(path, request.path_next);
    const bool is_root = folder_check_and_switch(browser->storage, path);
    // The first folder pushes an entry too. Its value is -1 unless a request has set one, so going
    // up from there restores no selection.
    int32_t* pushed = &browser->idx_last.push_back();
    *pushed = request.item_sel_idx;
    int32_t file_idx = -1;
    const uint32_t count = folder_init(browser, path, request.filter, &file_idx);
    ROVA_LOG_D(TAG, "Enter folder: %s items: %lu idx: %ld", rova_string_get_cstr(path), (unsigned long)count,
               (long)file_idx);
    open_folder(browser, path, count, file_idx, is_root);
    // The name counts for one opening only; kept longer, it could select a file of the same name
    // in another folder.
    rova_string_reset(browser->preselect_name);
}

void on_folder_exit(BrowserWorker* browser, const Request& request, RovaString* path) {
    rova_string_set(path, browser->path_current);
    // One component always goes first; the check after it climbs further if the parent has
    // vanished. From "/ext/a/b" this gives "/ext/a", or "/ext" when "a" is gone.
    path_trim(path);
    const bool is_root = folder_check_and_switch(browser->storage, path);
    int32_t file_idx = -1;
    const uint32_t count = folder_init(browser, path, request.filter, &file_idx);
    const size_t depth = browser->idx_last.size();
    // The remembered index takes the place of the count's result. With an empty stack file_idx
    // stays -1, since no name is preselected by now.
    if(depth > 0) {
        file_idx = browser->idx_last[depth - 1];
        browser->idx_last.pop_back();
    }
    ROVA_LOG_D(TAG, "Exit to: %s items: %lu idx: %ld", rova_string_get_cstr(path), (unsigned long)count,
               (long)file_idx);
    open_folder(browser, path, count, file_idx, is_root);
}

void on_folder_refresh(BrowserWorker* browser, const Request& request, RovaString* path) {
    rova_string_set(path, browser->path_current);
    const bool is_root = folder_check_and_switch(browser->storage, path);
    rova_string_reset(browser->preselect_name);
    int32_t file_idx = -1;
    const uint32_t count = folder_init(browser, path, request.filter, &file_idx);
    ROVA_LOG_D(TAG, "Refresh folder: %s items: %lu idx: %ld", rova_string_get_cstr(path), (unsigned long)count,
               (long)request.item_sel_idx);
    // The index goes back as the caller gave it, without a comparison with the new count. The
    // stack of selections is left alone because the depth is meant to stay the same.
    open_folder(browser, path, count, request.item_sel_idx, is_root);
}

int32_t worker_thread(void* context) {
    BrowserWorker* browser = static_cast<BrowserWorker*>(context);
    ROVA_LOG_D(TAG, "Start");
    // Started below its creator so that the creator installs the callbacks
    // before the first folder is served; from here on it runs level with it.
    rova_thread_set_current_priority(browser->priority);
    Request request{rova_string_alloc(), rova_string_alloc(), -1, 0, 0};
    RovaString* path = rova_string_alloc();
    // The thread sends itself the first event, so the first folder opens along the same path as a
    // later change of configuration.
    rova_thread_flags_set(rova_thread_get_current_id(), WorkerEventConfigChange);
    for(;;) {
        const uint32_t flags = rova_thread_flags_wait(WorkerEventAll, RovaFlagWaitAny, RovaWaitForever);
        // An error result also has bits set and must not be read as events.
        if(flags & RovaFlagError) continue;
        take_request(browser, request);
        // One wake-up may carry several requests; they are served in this order.
        uint32_t events = flags;
        if(events & WorkerEventConfigChange) {
            on_config_change(browser, request);
            // A new configuration always opens its folder in the same pass, after the stack and
            // the preselected name are set up.
            events |= WorkerEventFolderEnter;
        }
        if(events & WorkerEventFolderEnter) on_folder_enter(browser, request, path);
        if(events & WorkerEventFolderExit) on_folder_exit(browser, request, path);
        if(events & WorkerEventFolderRefresh) on_folder_refresh(browser, request, path);
        // Comes after the folder events, so the window is read from the folder that is current
        // once they are served.
        if(events & WorkerEventLoad) {
            ROVA_LOG_D(TAG, "Load offset: %lu cnt: %lu", (unsigned long)request.load_offset,
                       (unsigned long)request.load_count);
            RovaString* current = rova_string_alloc();
            {
                MutexGuard guard(browser->mutex);
                rova_string_set(current, browser->path_current);
            }
            folder_load(browser, current, request.filter, request.load_offset, request.load_count);
            rova_string_free(current);
        }
        // Tested last: requests that arrive together with the stop are still served, so the
        // callbacks and their context must stay valid until file_browser_worker_free returns.
        if(events & WorkerEventStop) break;
    }
    rova_string_free(path);
    rova_string_free(request.path_next);
    rova_string_free(request.filter);
    ROVA_LOG_D(TAG, "End");
    return 0;
}

// Callers let go of the mutex first; otherwise the woken worker would at once block on it in
// take_request.
void notify(BrowserWorker* browser, uint32_t event) {
    rova_thread_flags_set(rova_thread_get_id(browser->thread), event);
}

} // namespace

extern "C" {

bool file_browser_worker_path_is_safe(const char* path) {
    if(!path || path[0] != '/') return false;
    const char* component = path + 1;
    for(;;) {
        const char* end = strchr(component, '/');
        const size_t length = end ? static_cast<size_t>(end - component) : strlen(component);
        // Refuses "/", "/ext//a" and "/ext/", the last because an empty component follows its
        // final slash.
        if(length == 0) return false;
        // Refuses exactly "." and "..". Names like ".config" or "..." pass, as they are ordinary
        // names.
        if(component[0] == '.' && (length == 1 || (length == 2 && component[1] == '.'))) return false;
        if(!end) return true;
        component = end + 1;
    }
}

bool file_browser_worker_name_matches(const char* name, const char* ext_filter) {
    rova_check(name && ext_filter);
    if(ext_filter[0] == '\0') return true;
    const char* entry = ext_filter;
    for(;;) {
        const char* bar = strchr(entry, '|');
        const size_t length = bar ? static_cast<size_t>(bar - entry) : strlen(entry);
        // An empty entry accepts every file, so a stray bar as in ".txt|" switches the filter off.
        if(length == 0 || (length == 1 && entry[0] == '*')) return true;
        // The length is passed along because an entry ends at the bar, not at a terminator. With
        // ".txt|.md", "README.MD" fails the first entry and passes the second.
        if(ends_with_nocase(name, entry, length)) return true;
        if(!bar) return false;
        entry = bar + 1;
    }
}

BrowserWorker* file_browser_worker_alloc(RovaString* path, const char* base_path, const char* ext_filter,
                                         bool skip_assets, bool hide_dot_files) {
    rova_check(path);
    BrowserWorker* browser = static_cast<BrowserWorker*>(rova_calloc(1, sizeof(BrowserWorker)));
    browser->storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    browser->mutex = rova_mutex_alloc(RovaMutexTypeNormal);
    browser->path_start = rova_string_alloc_set_str(base_path ? base_path : "");
    browser->path_current = rova_string_alloc_set_str(STORAGE_EXT_PATH_PREFIX);
    browser->path_next = rova_string_alloc();
    browser->ext_filter = rova_string_alloc_set_str(ext_filter ? ext_filter : "");
    browser->preselect_name = rova_string_alloc();
    browser->item_sel_idx = -1;
    browser->skip_assets = skip_assets;
    browser->hide_dot_files = hide_dot_files;
    // Needs path_start, which may replace a refused path. No lock is taken, as the thread does not
    // exist yet.
    set_path_next(browser, path);
    browser->priority = rova_thread_get_current_priority();
    browser->thread = rova_thread_alloc_ex(TAG, kStackSize, worker_thread, browser);
    // Keeps the lowered priority above idle: a creator at idle + 2 gives idle + 1, while for one
    // at idle + 1 or below the thread keeps the priority it was allocated with.
    if(browser->priority > RovaThreadPriorityIdle + 1) {
        rova_thread_set_priority(browser->thread, static_cast<RovaThreadPriority>(browser->priority - 1));
    }
    rova_thread_start(browser->thread);
    return browser;
}

// The thread is joined before anything it uses is freed. Don't call this from a callback: the
// worker would wait for itself.
void file_browser_worker_free(BrowserWorker* browser) {
    rova_check(browser);
    notify(browser, WorkerEventStop);
    rova_thread_join(browser->thread);
    rova_thread_free(browser->thread);
    browser->idx_last.release();
    rova_string_free(browser->path_start);
    rova_string_free(browser->path_current);
    rova_string_free(browser->path_next);
    rova_string_free(browser->ext_filter);
    rova_string_free(browser->preselect_name);
    rova_mutex_free(browser->mutex);
    rova_record_close(RECORD_STORAGE);
    rova_free(browser);
}

// Set from the owner's thread while the worker may run: under the mutex.
void file_browser_worker_set_callback_context(BrowserWorker* browser, void* context) {
    rova_check(browser);
    MutexGuard guard(browser->mutex);
    browser->cb_ctx = context;
}

// Null switches a callback off. Set the context before the callbacks, or a folder served in
// between reaches them with the previous context, which is null after allocation.
void file_browser_worker_set_folder_callback(BrowserWorker* browser, BrowserWorkerFolderOpenCallback cb) {
    rova_check(browser);
    MutexGuard guard(browser->mutex);
    browser->folder_cb = cb;
}

void file_browser_worker_set_list_callback(BrowserWorker* browser, BrowserWorkerListLoadCallback cb) {
    rova_check(browser);
    MutexGuard guard(browser->mutex);
    browser->list_load_cb = cb;
}

void file_browser_worker_set_item_callback(BrowserWorker* browser, BrowserWorkerListItemCallback cb) {
    rova_check(browser);
    MutexGuard guard(browser->mutex);
    browser->list_item_cb = cb;
}

void file_browser_worker_set_long_load_callback(BrowserWorker* browser, BrowserWorkerLongLoadCallback cb) {
    rova_check(browser);
    MutexGuard guard(browser->mutex);
    browser->long_load_cb = cb;
}

// Path and filter change under one lock, so the worker's snapshot can't pair a new path with an
// old filter. The start folder stays the one given at allocation.
void file_browser_worker_set_config(BrowserWorker* browser, RovaString* path, const char* ext_filter,
                                    bool skip_assets, bool hide_dot_files) {
    rova_check(browser && path);
    {
        MutexGuard guard(browser->mutex);
        set_path_next(browser, path);
        rova_string_set_str(browser->ext_filter, ext_filter ? ext_filter : "");
        browser->skip_assets = skip_assets;
        browser->hide_dot_files = hide_dot_files;
    }
    notify(browser, WorkerEventConfigChange);
}

void file_browser_worker_folder_enter(BrowserWorker* browser, RovaString* path, int32_t item_idx) {
    rova_check(browser && path);
    {
        MutexGuard guard(browser->mutex);
        set_path_next(browser, path);
        browser->item_sel_idx = item_idx;
    }
    notify(browser, WorkerEventFolderEnter);
}

// Has no parameters to store, so it takes no lock. Two calls before the worker wakes merge into
// one flag and go up a single level.
void file_browser_worker_folder_exit(BrowserWorker* browser) {
    rova_check(browser);
    notify(browser, WorkerEventFolderExit);
}

void file_browser_worker_folder_refresh(BrowserWorker* browser, int32_t item_idx) {
    rova_check(browser);
    {
        MutexGuard guard(browser->mutex);
        browser->item_sel_idx = item_idx;
    }
    notify(browser, WorkerEventFolderRefresh);
}

void file_browser_worker_load(BrowserWorker* browser, uint32_t offset, uint32_t count) {
    rova_check(browser);
    {
        MutexGuard guard(browser->mutex);
        browser->load_offset = offset;
        browser->load_count = count;
    }
    notify(browser, WorkerEventLoad);
}

bool file_browser_worker_is_in_start_folder(BrowserWorker* browser) {
    rova_check(browser);
    MutexGuard guard(browser->mutex);
    // Compares the text only. Without a base path the start folder is empty and the current one is
    // not, so the answer is false.
    return rova_string_equal(browser->path_start, browser->path_current);
}

} // extern "C"
