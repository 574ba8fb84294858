/*
 * Keeps a FAT volume as a map in memory, so code written for the rova_hal_sdfs functions runs
 * without hardware. A path is split into names, lowered to a key and looked up; file handles share
 * the content of the entry they opened. The fake_card functions plant and inspect content in the
 * same state, without a mount, and arm the faults that driver calls report. One mutex guards the
 * shared state. Mounting, unmounting, formatting, resetting or pulling out a mounted card raises a
 * generation number that makes older handles invalid.
 */
#include "tests/support/fake_card.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

// The content is shared with the entry, so a handle can still read a file that was unlinked, and
// another handle on the same file sees its writes at once.
struct RovaHalSdFsFile {
    std::shared_ptr<std::string> data;
    std::string key; // the entry it was opened as
    uint32_t generation;
    uint8_t mode;
    uint64_t position;
};

// next is an index into a listing that is rebuilt on each read, so an entry created after the
// folder was opened still appears, at the end.
struct RovaHalSdFsDir {
    std::string key;
    uint32_t generation;
    size_t next;
};

namespace {

// The key is lower case, so the name keeps the letters given at creation. A folder's data is null,
// which is why dir is tested before data is used.
struct Entry {
    std::string name; // as created
    bool dir;
    std::shared_ptr<std::string> data;
    uint64_t order;
};

// With times at 0 no fault is armed. after 2 and times 1 let two calls pass, fail the third and
// let the fourth pass again.
struct Fault {
    RovaHalSdFsResult result = FR_OK;
    unsigned after = 0;
    unsigned times = 0;
};

constexpr uint32_t kDefaultCapacityKb = 1024U * 1024U;
constexpr size_t kOps = static_cast<size_t>(FakeCardOp::Count);

// present, init_fails and mounted are separate: a card may be in the slot and not mounted, and
// init_fails does not stop a mount.
struct Card {
    std::mutex mutex;
    bool present = true;
    bool init_fails = false;
    bool mounted = false;
    uint32_t generation = 1;
    uint64_t next_order = 0;
    SDInfo info{};
    // Keyed by the lower-case path without leading separators; "" is the root.
    std::map<std::string, Entry> entries;
    std::array<Fault, kOps> faults{};
    std::array<unsigned, kOps> calls{};
    // Files and folders together. A reset leaves it alone, since handles opened earlier still
    // exist and lower it when closed.
    unsigned open_handles = 0;
};

// Made on first use, with a capacity of 0 KB. Until a reset or a set capacity changes that, a
// write to a new file stores nothing.
Card& card() {
    static Card instance;
    return instance;
}

using Lock = std::lock_guard<std::mutex>;

SDInfo default_info() {
    SDInfo info{};
    info.fs_type = FST_FAT32;
    info.kb_total = kDefaultCapacityKb;
    snprintf(info.label, sizeof(info.label), "NIMBAL SD");
    info.manufacturer_id = 0x1d;
    memcpy(info.oem_id, "FK", 2);
    memcpy(info.product_name, "FAKE", 4);
    info.product_revision_major = 1;
    info.product_serial_number = 0x0badcafeU;
    info.manufacturing_month = 6;
    info.manufacturing_year = 2026;
    return info;
}

// Counts the call and answers the fault due now, FR_OK when none.
RovaHalSdFsResult enter(Card& c, FakeCardOp op) {
    const size_t i = static_cast<size_t>(op);
    c.calls[i]++;
    Fault& f = c.faults[i];
    if(f.times == 0) return FR_OK;
    // after runs down to 0 before times begins, so the calls let through do not use up failures.
    // The caller holds the lock.
    if(f.after > 0) {
        f.after--;
        return FR_OK;
    }
    f.times--;
    return f.result;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// A volume path as its components; false for a name FAT cannot hold.
bool split(const char* path, std::vector<std::string>* parts) {
    // Runs of separators count as one and those at the ends are dropped: "/Sub//b.txt/" gives Sub
    // and b.txt. "" and "/" give no parts, which means the root.
    parts->clear();
    const char* p = path;
    while(*p) {
        while(is_separator(*p)) p++;
        if(!*p) break;
        const char* end = p;
        while(*end && !is_separator(*end)) end++;
        // Callers of split hold the lock, so the name check must not take it: the mutex is not
        // recursive.
        if(!rova_hal_sdfs_name_is_valid(p, static_cast<size_t>(end - p))) return false;
        parts->emplace_back(p, end);
        p = end;
    }
    return true;
}

std::string lower(std::string text) {
    for(char& ch : text) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return text;
}

// Joins the first count parts, so one split serves the parents too: Sub, B.txt gives "sub" for 1
// and "sub/b.txt" for 2. 0 gives "", the root.
std::string key_of(const std::vector<std::string>& parts, size_t count) {
    std::string key;
    for(size_t i = 0; i < count; i++) {
        if(i) key += '/';
        key += lower(parts[i]);
    }
    return key;
}

// A top-level key such as "a.txt" gives "", and so does "" itself; the listings skip an empty key
// so that the root is not shown inside itself.
std::string parent_of(const std::string& key) {
    const size_t slash = key.rfind('/');
    return slash == std::string::npos ? "" : key.substr(0, slash);
}

// Where a path leads: the entry's key, whether the parent folder exists and the entry itself.
struct Walk {
    // FR_OK with a null entry means the parent folder is there and the name is free, unless root
    // is set.
    RovaHalSdFsResult result = FR_OK;
    bool root = false;
    std::string key;
    std::string leaf;
    Entry* entry = nullptr;
};

Walk walk(Card& c, const char* path) {
    Walk w;
    if(!c.mounted) {
        w.result = FR_NOT_READY;
        return w;
    }
    std::vector<std::string> parts;
    if(!split(path, &parts)) {
        w.result = FR_INVALID_NAME;
        return w;
    }
    if(parts.empty()) {
        w.root = true;
        return w;
    }
    // For a/b/c.txt this checks a and a/b. A parent that is missing or a file gives FR_NO_PATH,
    // while a missing last part is left to the caller.
    for(size_t i = 1; i < parts.size(); i++) {
        auto it = c.entries.find(key_of(parts, i));
        if(it == c.entries.end() || !it->second.dir) {
            w.result = FR_NO_PATH;
            return w;
        }
    }
    w.key = key_of(parts, parts.size());
    w.leaf = parts.back();
    auto it = c.entries.find(w.key);
    if(it != c.entries.end()) w.entry = &it->second;
    return w;
}

uint64_t used_bytes(const Card& c) {
    uint64_t used = 0;
    for(const auto& [key, entry] : c.entries)
        if(!entry.dir) used += entry.data->size();
    return used;
}

bool file_valid(const Card& c, const RovaHalSdFsFile* file) {
    return file && c.mounted && file->generation == c.generation;
}

// Replaces an entry with the same key, so callers check first that the key is free. The rising
// order number lets listings follow creation, as the map itself sorts by key.
void make(Card& c, const std::string& key, const std::string& name, bool dir) {
    Entry entry{name, dir, dir ? nullptr : std::make_shared<std::string>(), c.next_order++};
    c.entries[key] = std::move(entry);
}

// Test-side paths: the parents are made as needed.
std::string make_parents(Card& c, const std::string& path) {
    std::vector<std::string> parts;
    split(path.c_str(), &parts);
    for(size_t i = 1; i < parts.size(); i++) {
        const std::string key = key_of(parts, i);
        if(!c.entries.count(key)) make(c, key, parts[i - 1], true);
    }
    return parts.empty() ? "" : key_of(parts, parts.size());
}

void fill(RovaHalSdFsFileInfo* info, const Entry& entry) {
    memset(info, 0, sizeof(*info));
    info->is_dir = entry.dir;
    info->size = entry.dir ? 0 : entry.data->size();
    snprintf(info->name, sizeof(info->name), "%s", entry.name.c_str());
}

} // namespace

// The generation goes up instead of back to 1, so a handle from an earlier test cannot match
// again. The card is left present, empty and unmounted.
void fake_card_reset() {
    Card& c = card();
    Lock lock(c.mutex);
    c.present = true;
    c.init_fails = false;
    c.mounted = false;
    c.generation++;
    c.info = default_info();
    c.entries.clear();
    c.faults = {};
    c.calls = {};
}

// The content stays, as on a real card. Putting the card back in does not mount it, and old
// handles stay invalid.
void fake_card_set_present(bool present) {
    Card& c = card();
    Lock lock(c.mutex);
    c.present = present;
    // A card pulled out takes its volume with it.
    if(!present && c.mounted) {
        c.mounted = false;
        c.generation++;
    }
}

void fake_card_set_init_fails(bool fails) {
    Card& c = card();
    Lock lock(c.mutex);
    c.init_fails = fails;
}

void fake_card_set_capacity_kb(uint32_t kb) {
    Card& c = card();
    Lock lock(c.mutex);
    c.info.kb_total = kb;
}

// Replaces the capacity along with the rest. An fs_type of FST_UNKNOWN makes a mount fail with
// FR_NO_FILESYSTEM; mkfs turns it into FAT32.
void fake_card_set_info(const SDInfo& info) {
    Card& c = card();
    Lock lock(c.mutex);
    c.info = info;
}

void fake_card_fail(FakeCardOp op, RovaHalSdFsResult result, unsigned after, unsigned times) {
    Card& c = card();
    Lock lock(c.mutex);
    c.faults[static_cast<size_t>(op)] = {result, after, times};
}

unsigned fake_card_calls(FakeCardOp op) {
    Card& c = card();
    Lock lock(c.mutex);
    return c.calls[static_cast<size_t>(op)];
}

// Passes by the mount, the capacity, the faults and the call counts, which belong to the driver
// calls. An existing file is changed in place, so open handles see the new content.
void fake_card_put(const std::string& path, const std::string& content) {
    Card& c = card();
    Lock lock(c.mutex);
    const std::string key = make_parents(c, path);
    auto it = c.entries.find(key);
    if(it == c.entries.end()) {
        make(c, key, path.substr(path.find_last_of("/\\") + 1), false);
        it = c.entries.find(key);
    }
    *it->second.data = content;
}

void fake_card_put_dir(const std::string& path) {
    Card& c = card();
    Lock lock(c.mutex);
    const std::string key = make_parents(c, path);
    if(!c.entries.count(key)) make(c, key, path.substr(path.find_last_of("/\\") + 1), true);
}

std::optional<std::string> fake_card_get(const std::string& path) {
    Card& c = card();
    Lock lock(c.mutex);
    std::vector<std::string> parts;
    if(!split(path.c_str(), &parts)) return std::nullopt;
    auto it = c.entries.find(key_of(parts, parts.size()));
    if(it == c.entries.end() || it->second.dir) return std::nullopt;
    return *it->second.data;
}

bool fake_card_is_dir(const std::string& path) {
    Card& c = card();
    Lock lock(c.mutex);
    std::vector<std::string> parts;
    if(!split(path.c_str(), &parts)) return false;
    if(parts.empty()) return true;
    auto it = c.entries.find(key_of(parts, parts.size()));
    return it != c.entries.end() && it->second.dir;
}

std::vector<std::string> fake_card_list(const std::string& path) {
    Card& c = card();
    Lock lock(c.mutex);
    std::vector<std::string> parts;
    split(path.c_str(), &parts);
    const std::string folder = key_of(parts, parts.size());
    std::vector<const Entry*> found;
    for(const auto& [key, entry] : c.entries)
        if(!key.empty() && parent_of(key) == folder) found.push_back(&entry);
    std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::vector<std::string> names;
    for(const Entry* entry : found) names.push_back(entry->name);
    return names;
}

unsigned fake_card_open_handles() {
    Card& c = card();
    Lock lock(c.mutex);
    return c.open_handles;
}

extern "C" {

bool rova_hal_sdfs_name_is_valid(const char* name, size_t length) {
    if(length == 0 || length > ROVA_HAL_SDFS_NAME_MAX) return false;
    for(size_t i = 0; i < length; i++) {
        const unsigned char ch = static_cast<unsigned char>(name[i]);
        // The test for control bytes also stops a zero byte, which strchr would find as the end of
        // its list. Bytes from 0x80 up pass.
        if(ch < 0x20 || ch == 0x7F || strchr("\"*:<>?|/\\", ch)) return false;
    }
    const char last = name[length - 1];
    // This refuses . and .. as well, so a path is only followed downwards.
    return last != '.' && last != ' ';
}

const char* rova_hal_sdfs_descriptor_path(void) {
    return "(fake card)";
}

void rova_hal_sdfs_card_read(RovaHalSdFsCard* out) {
    Card& c = card();
    Lock lock(c.mutex);
    out->present = c.present;
    out->init_fails = c.init_fails;
    out->info = c.info;
}

bool rova_hal_sdfs_is_present(void) {
    Card& c = card();
    Lock lock(c.mutex);
    return c.present;
}

int rova_hal_sdfs_card_init(bool power_reset) {
    (void)power_reset;
    Card& c = card();
    Lock lock(c.mutex);
    return c.present && !c.init_fails ? 0 : -1;
}

RovaHalSdFsResult rova_hal_sdfs_mount(void) {
    Card& c = card();
    Lock lock(c.mutex);
    // Done before anything can fail, so even a refused mount ends the old one and its handles.
    c.mounted = false;
    c.generation++;
    // FR_OK is 0, so the branch is taken only for a fault. Other driver calls below use the same
    // form.
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::Mount)) return fault;
    if(!c.present) return FR_NOT_READY;
    if(c.info.fs_type == FST_UNKNOWN) return FR_NO_FILESYSTEM;
    c.mounted = true;
    return FR_OK;
}

void rova_hal_sdfs_unmount(void) {
    Card& c = card();
    Lock lock(c.mutex);
    c.mounted = false;
    c.generation++;
}

RovaHalSdFsResult rova_hal_sdfs_getfree(uint32_t* cluster_count, uint32_t* free_clusters, uint16_t* sectors_per_cluster) {
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::Getfree)) return fault;
    if(!c.mounted) return FR_NOT_READY;
    const uint64_t cluster = uint64_t{ROVA_HAL_SDFS_SECTOR_SIZE} * ROVA_HAL_SDFS_SECTORS_PER_CLUSTER;
    const uint64_t total = uint64_t{c.info.kb_total} * 1024U;
    // Capacity may have been set below what is stored; without the limit the subtraction below
    // would wrap.
    const uint64_t used = std::min(used_bytes(c), total);
    // As in FatFs, the count includes the two reserved table entries, so the clusters for data are
    // the count less 2.
    if(cluster_count) *cluster_count = static_cast<uint32_t>(total / cluster + 2);
    if(free_clusters) *free_clusters = static_cast<uint32_t>((total - used) / cluster);
    if(sectors_per_cluster) *sectors_per_cluster = ROVA_HAL_SDFS_SECTORS_PER_CLUSTER;
    return FR_OK;
}

SDFsType rova_hal_sdfs_fs_type(void) {
    Card& c = card();
    Lock lock(c.mutex);
    return c.mounted ? c.info.fs_type : FST_UNKNOWN;
}

RovaHalSdFsResult rova_hal_sdfs_getlabel(char* label, size_t size) {
    Card& c = card();
    Lock lock(c.mutex);
    if(!c.mounted) return FR_NOT_READY;
    snprintf(label, size, "%s", c.info.label);
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_file_open(RovaHalSdFsFile** out, const char* path, uint8_t mode) {
    *out = nullptr;
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::FileOpen)) return fault;
    Walk w = walk(c, path);
    if(w.result != FR_OK) return w.result;
    if(w.root) return FR_INVALID_NAME;
    const bool create = mode & (ROVA_HAL_SDFS_FA_CREATE_NEW | ROVA_HAL_SDFS_FA_CREATE_ALWAYS | ROVA_HAL_SDFS_FA_OPEN_ALWAYS);
    if(w.entry) {
        if(w.entry->dir) return create ? FR_DENIED : FR_NO_FILE;
        if(mode & ROVA_HAL_SDFS_FA_CREATE_NEW) return FR_EXIST;
        // Emptied in place, so other handles on the file see it empty as well. OPEN_ALWAYS leaves
        // the content alone.
        if(mode & ROVA_HAL_SDFS_FA_CREATE_ALWAYS) w.entry->data->clear();
    } else {
        if(!create) return FR_NO_FILE;
        make(c, w.key, w.leaf, false);
        w.entry = &c.entries[w.key];
    }
    RovaHalSdFsFile* file = new RovaHalSdFsFile{w.entry->data, w.key, c.generation, mode, 0};
    // The whole mask is compared because OPEN_APPEND shares a bit with OPEN_ALWAYS in FatFs;
    // testing for any bit would move plain opens to the end.
    if((mode & ROVA_HAL_SDFS_FA_OPEN_APPEND) == ROVA_HAL_SDFS_FA_OPEN_APPEND) file->position = file->data->size();
    c.open_handles++;
    *out = file;
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_file_close(RovaHalSdFsFile* file) {
    if(!file) return FR_INVALID_OBJECT;
    Card& c = card();
    Lock lock(c.mutex);
    // The handle is freed whatever the result, a fault or a lost card included, so the caller must
    // not use it or close it again.
    RovaHalSdFsResult result = enter(c, FakeCardOp::FileClose);
    if(result == FR_OK && !file_valid(c, file)) result = FR_INVALID_OBJECT;
    c.open_handles--;
    delete file;
    return result;
}

bool rova_hal_sdfs_file_is_valid(const RovaHalSdFsFile* file) {
    Card& c = card();
    Lock lock(c.mutex);
    return file_valid(c, file);
}

RovaHalSdFsResult rova_hal_sdfs_file_read(RovaHalSdFsFile* file, void* buffer, uint32_t count, uint32_t* done) {
    *done = 0;
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::FileRead)) return fault;
    if(!file_valid(c, file)) return FR_INVALID_OBJECT;
    if(!(file->mode & ROVA_HAL_SDFS_FA_READ)) return FR_DENIED;
    const std::string& data = *file->data;
    // Reading at the end is FR_OK with 0 bytes. The position can lie past the end when another
    // handle has cut the file, and the subtraction below would then wrap.
    if(file->position >= data.size()) return FR_OK;
    const uint64_t n = std::min<uint64_t>(count, data.size() - file->position);
    memcpy(buffer, data.data() + file->position, n);
    file->position += n;
    *done = static_cast<uint32_t>(n);
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_file_write(RovaHalSdFsFile* file, const void* buffer, uint32_t count, uint32_t* done) {
    *done = 0;
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::FileWrite)) return fault;
    if(!file_valid(c, file)) return FR_INVALID_OBJECT;
    if(!(file->mode & ROVA_HAL_SDFS_FA_WRITE)) return FR_DENIED;
    std::string& data = *file->data;
    // A full card takes what fits and reports a short count.
    const uint64_t total = uint64_t{c.info.kb_total} * 1024U;
    const uint64_t used = used_bytes(c);
    const uint64_t end = file->position + count;
    const uint64_t growth = end > data.size() ? end - data.size() : 0;
    uint64_t n = count;
    // With 1024 bytes in all, a lone file of 1000 and 50 bytes written at 990, growth is 40 and
    // room 24. The write drops 40 - 24 = 16, stores 34 and ends at 1024. The result stays FR_OK,
    // so callers must compare done with count.
    if(growth > 0 && used + growth > total) {
        const uint64_t room = used < total ? total - used : 0;
        n = count - std::min<uint64_t>(count, growth - room);
    }
    if(file->position + n > data.size()) data.resize(file->position + n);
    memcpy(data.data() + file->position, buffer, n);
    file->position += n;
    *done = static_cast<uint32_t>(n);
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_file_lseek(RovaHalSdFsFile* file, uint64_t position) {
    Card& c = card();
    Lock lock(c.mutex);
    if(!file_valid(c, file)) return FR_INVALID_OBJECT;
    std::string& data = *file->data;
    if(position > data.size()) {
        // A writing handle stretches the file with zero bytes up to the position; a reading one
        // stops at the end.
        if(file->mode & ROVA_HAL_SDFS_FA_WRITE) {
            data.resize(position);
        } else {
            position = data.size();
        }
    }
    file->position = position;
    return FR_OK;
}

uint64_t rova_hal_sdfs_file_tell(const RovaHalSdFsFile* file) {
    return file ? file->position : 0;
}

uint64_t rova_hal_sdfs_file_size(const RovaHalSdFsFile* file) {
    Card& c = card();
    Lock lock(c.mutex);
    return file ? file->data->size() : 0;
}

RovaHalSdFsResult rova_hal_sdfs_file_truncate(RovaHalSdFsFile* file) {
    Card& c = card();
    Lock lock(c.mutex);
    if(!file_valid(c, file)) return FR_INVALID_OBJECT;
    if(!(file->mode & ROVA_HAL_SDFS_FA_WRITE)) return FR_DENIED;
    if(file->position < file->data->size()) file->data->resize(file->position);
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_file_sync(RovaHalSdFsFile* file) {
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::FileSync)) return fault;
    return file_valid(c, file) ? FR_OK : FR_INVALID_OBJECT;
}

RovaHalSdFsResult rova_hal_sdfs_file_replace(RovaHalSdFsFile* file, const char* path, const char* source) {
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::FileReplace)) return fault;
    if(!file_valid(c, file)) return FR_INVALID_OBJECT;
    if(!(file->mode & ROVA_HAL_SDFS_FA_WRITE)) return FR_DENIED;
    Walk from = walk(c, source);
    Walk to = walk(c, path);
    if(from.result != FR_OK) return from.result;
    if(to.result != FR_OK) return to.result;
    if(from.root || to.root) return FR_INVALID_NAME;
    if(!from.entry) return FR_NO_FILE;
    // The handle must be the one for path, and the source another file. Comparing keys finds this
    // whatever the letter case, so a file cannot replace itself and lose its only entry.
    if(from.entry->dir || !to.entry || to.entry->dir || to.key != file->key || from.key == to.key) return FR_DENIED;
    // One step: the entry at `path` takes the source's content, the source's name goes.
    to.entry->data = from.entry->data;
    c.entries.erase(from.key);
    // The handle still held the old content; without this, later writes would go to a string no
    // entry has.
    file->data = c.entries[to.key].data;
    file->position = 0;
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_dir_open(RovaHalSdFsDir** out, const char* path) {
    *out = nullptr;
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::DirOpen)) return fault;
    Walk w = walk(c, path);
    if(w.result != FR_OK) return w.result;
    if(!w.root && (!w.entry || !w.entry->dir)) return FR_NO_PATH;
    *out = new RovaHalSdFsDir{w.key, c.generation, 0};
    c.open_handles++;
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_dir_close(RovaHalSdFsDir* dir) {
    if(!dir) return FR_INVALID_OBJECT;
    Card& c = card();
    Lock lock(c.mutex);
    const RovaHalSdFsResult result = c.mounted && dir->generation == c.generation ? FR_OK : FR_INVALID_OBJECT;
    c.open_handles--;
    delete dir;
    return result;
}

RovaHalSdFsResult rova_hal_sdfs_dir_read(RovaHalSdFsDir* dir, RovaHalSdFsFileInfo* info) {
    // Cleared first because an empty name with FR_OK is how the end of the folder is told.
    memset(info, 0, sizeof(*info));
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::DirRead)) return fault;
    if(!dir || !c.mounted || dir->generation != c.generation) return FR_INVALID_OBJECT;
    std::vector<const Entry*> found;
    for(const auto& [key, entry] : c.entries)
        if(!key.empty() && parent_of(key) == dir->key) found.push_back(&entry);
    std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    if(dir->next < found.size()) fill(info, *found[dir->next++]);
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_dir_rewind(RovaHalSdFsDir* dir) {
    Card& c = card();
    Lock lock(c.mutex);
    if(!dir || !c.mounted || dir->generation != c.generation) return FR_INVALID_OBJECT;
    dir->next = 0;
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_stat(const char* path, RovaHalSdFsFileInfo* info) {
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::Stat)) return fault;
    Walk w = walk(c, path);
    if(w.result != FR_OK) return w.result;
    if(w.root) return FR_INVALID_NAME;
    if(!w.entry) return FR_NO_FILE;
    if(info) fill(info, *w.entry);
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_unlink(const char* path) {
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::Unlink)) return fault;
    Walk w = walk(c, path);
    if(w.result != FR_OK) return w.result;
    if(w.root) return FR_INVALID_NAME;
    if(!w.entry) return FR_NO_FILE;
    if(w.entry->dir) {
        // Only an empty folder may go; erasing it with content would leave keys without a parent
        // that no path reaches.
        for(const auto& [key, entry] : c.entries)
            if(parent_of(key) == w.key && key != w.key) return FR_DENIED;
    }
    c.entries.erase(w.key);
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_mkdir(const char* path) {
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::Mkdir)) return fault;
    Walk w = walk(c, path);
    if(w.result != FR_OK) return w.result;
    if(w.root) return FR_INVALID_NAME;
    if(w.entry) return FR_EXIST;
    make(c, w.key, w.leaf, true);
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_mkfs(const char* label) {
    Card& c = card();
    Lock lock(c.mutex);
    // The volume is unmounted even if the format then fails, while the content is cleared only
    // past the checks. A new mount has to follow.
    c.mounted = false;
    c.generation++;
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::Mkfs)) return fault;
    if(!c.present) return FR_NOT_READY;
    c.entries.clear();
    if(c.info.fs_type == FST_UNKNOWN) c.info.fs_type = FST_FAT32;
    snprintf(c.info.label, sizeof(c.info.label), "%s", label);
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_rename(const char* from, const char* to) {
    Card& c = card();
    Lock lock(c.mutex);
    if(const RovaHalSdFsResult fault = enter(c, FakeCardOp::Rename)) return fault;
    Walk source = walk(c, from);
    Walk target = walk(c, to);
    if(source.result != FR_OK) return source.result;
    if(target.result != FR_OK) return target.result;
    if(source.root || target.root) return FR_INVALID_NAME;
    if(!source.entry) return FR_NO_FILE;
    // Nothing is overwritten. Keys ignore letter case, so a.txt to A.TXT finds itself and also
    // gives FR_EXIST.
    if(target.entry) return FR_EXIST;
    // A folder into itself would lose it.
    if(source.entry->dir && target.key.rfind(source.key + "/", 0) == 0) return FR_INVALID_NAME;
    // Renamed entries are set aside, so the loop does not meet them again under their new keys.
    // From here on only the keys are used, as source.entry goes with the erased entry.
    std::map<std::string, Entry> moved;
    for(auto it = c.entries.begin(); it != c.entries.end();) {
        // The slash keeps sub2 from moving along with sub.
        if(it->first == source.key || it->first.rfind(source.key + "/", 0) == 0) {
            // From sub to moved, sub/deep/c.txt keeps /deep/c.txt and becomes moved/deep/c.txt;
            // the folder's own rest is empty and gives moved.
            moved[target.key + it->first.substr(source.key.size())] = std::move(it->second);
            it = c.entries.erase(it);
        } else {
            ++it;
        }
    }
    moved[target.key].name = target.leaf;
    c.entries.merge(moved);
    return FR_OK;
}

} // extern "C"
