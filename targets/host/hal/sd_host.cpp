/*
 * Serves FAT-style file calls from a folder on the host, with a text descriptor beside that folder
 * deciding whether a card is present and what kind it is. Mounting reads the descriptor, opens the
 * folder as g_root and raises g_generation; path calls then go through walk(), which descends one
 * component at a time from g_root and hands back a parent descriptor plus a leaf name for an *at()
 * call. File and directory handles remember the generation they were opened in, so an unmount or
 * remount makes them stale without tracking them. Host errors come back as FR_ codes through
 * from_errno().
 */
#include "hal/rova_hal_sdfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hal/rova_hal_rtc.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/sd_host.h"
#include "targets/host/hal/state_file.h"

// Reads and writes go through pread and pwrite at `position`, so the descriptor's own offset plays
// no part. `size` is a cached length that write, seek, truncate and replace must keep in step with
// the host file.
struct RovaHalSdFsFile {
    int fd;
    // Compared with g_generation on use. Zero marks a handle whose descriptor was lost during a
    // replace: the counter starts at 1 and counts up, so zero does not match it.
    uint32_t generation;
    uint8_t mode;
    bool dirty;
    uint64_t position;
    uint64_t size;
};

// Owns the listing stream. closedir() also closes the descriptor beneath it, so that descriptor is
// not kept or closed separately.
struct RovaHalSdFsDir {
    DIR* dir;
    uint32_t generation;
};

namespace {

// Descriptor 0 is a valid one, so -1 stands for unmounted. Walks borrow this descriptor and must
// leave it open.
int g_root = -1; // directory descriptor of the card folder while mounted
dev_t g_root_device = 0; // files of the card lie on this device
// Called in file_open between the path walk and the open, so that a caller can swap the entry at
// exactly that moment.
void (*g_open_race_hook)(void*) = nullptr;
void* g_open_race_context = nullptr;
uint32_t g_generation = 1; // changes at every mount and unmount
// Keeps its value after an unmount. getfree and getlabel use it to tell a card without a file
// system from one that is merely not mounted.
SDFsType g_fs_type = FST_UNKNOWN;
// In bytes; zero means no capacity was configured and getfree reports the host file system's size.
uint64_t g_capacity = 0;
char g_label[34];
thread_local char g_descriptor_path[HOST_PATH_SIZE]; // tests read it from their own threads

// Takes the error as a value, so a caller that must close something first can save errno
// beforehand. Codes outside the table become FR_INT_ERR.
RovaHalSdFsResult from_errno(int error) {
    switch(error) {
    case 0:
        return FR_OK;
    case ENOENT:
        return FR_NO_FILE;
    case ENOTDIR:
        return FR_NO_PATH;
    case EEXIST:
        return FR_EXIST;
    case EACCES:
    case EPERM:
    case ENOTEMPTY:
    case EISDIR:
    case ELOOP:
    case ETXTBSY:
    case EBUSY:
        return FR_DENIED;
    case EROFS:
        return FR_WRITE_PROTECTED;
    case ENAMETOOLONG:
    case EILSEQ:
        return FR_INVALID_NAME;
    case EIO:
    case ENXIO:
    case ENODEV:
        return FR_DISK_ERR;
    case EBADF:
        return FR_INVALID_OBJECT;
    case EINVAL:
    case EFBIG:
        return FR_INVALID_PARAMETER;
    case EMFILE:
    case ENFILE:
        return FR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return FR_NOT_ENOUGH_CORE;
    default:
        return FR_INT_ERR;
    }
}

bool mounted() {
    return g_root >= 0;
}

// ---- Descriptor ------------------------------------------------------------------

void trim(char* text) {
    // The right end is cut first so that `length` is final when the move below uses it. For " a b
    // \r\n" the length drops from 7 to 4 and `start` becomes 1.
    size_t length = strlen(text);
    while(length && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ' ||
                     text[length - 1] == '\t')) {
        text[--length] = '\0';
    }
    size_t start = 0;
    while(text[start] == ' ' || text[start] == '\t') start++;
    // The extra 1 carries the terminator along; memmove is needed because source and destination
    // overlap.
    if(start) memmove(text, text + start, length - start + 1);
}

// Any other text, an empty value included, counts as false.
bool parse_bool(const char* value) {
    return strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0 || strcmp(value, "1") == 0;
}

// Base 0 accepts hexadecimal with 0x and octal with a leading zero, so "0x10" gives 16 and "010"
// gives 8. Text that is not a number gives 0.
unsigned long parse_number(const char* value) {
    return strtoul(value, nullptr, 0);
}

// Too long a value is cut without an error. With size 4, "ABCDE" is stored as "ABC" and a zero
// when terminated, or as "ABCD" with no zero otherwise, so readers of the unterminated fields must
// go by the field size.
void copy_field(char* destination, size_t size, const char* value, bool terminated) {
    // OEM id and product name are fixed-width fields without a terminator.
    memset(destination, 0, size);
    size_t length = strlen(value);
    size_t room = terminated ? size - 1 : size;
    memcpy(destination, value, length < room ? length : room);
}

void card_defaults(RovaHalSdFsCard* card) {
    // Zeroing leaves init_fails false and kb_total at 0, which later makes the card as large as
    // the host file system.
    memset(card, 0, sizeof(*card));
    card->present = true;
    card->info.fs_type = FST_FAT32;
    copy_field(card->info.label, sizeof(card->info.label), "NIMBAL SD", true);
    card->info.manufacturer_id = 0x03;
    copy_field(card->info.oem_id, sizeof(card->info.oem_id), "SD", false);
    copy_field(card->info.product_name, sizeof(card->info.product_name), "HOST", false);
    card->info.product_revision_major = 1;
    card->info.product_serial_number = 0x12345678U;
    card->info.manufacturing_month = 1;
    card->info.manufacturing_year = 2024;
}

// Keys must match exactly, case included, and unknown ones are ignored. Each call overwrites the
// field, so when a key is repeated the last usable line wins.
void apply_key(RovaHalSdFsCard* card, const char* key, const char* value) {
    if(strcmp(key, "present") == 0) {
        card->present = parse_bool(value);
    } else if(strcmp(key, "init") == 0) {
        card->init_fails = strcasecmp(value, "fail") == 0;
    } else if(strcmp(key, "filesystem") == 0) {
        // An unrecognised name gives FST_UNKNOWN, not the FAT32 default, and mounting then answers
        // FR_NO_FILESYSTEM. This is how a descriptor describes an unformatted card.
        if(strcasecmp(value, "FAT12") == 0) card->info.fs_type = FST_FAT12;
        else if(strcasecmp(value, "FAT16") == 0) card->info.fs_type = FST_FAT16;
        else if(strcasecmp(value, "FAT32") == 0) card->info.fs_type = FST_FAT32;
        else if(strcasecmp(value, "EXFAT") == 0) card->info.fs_type = FST_EXFAT;
        else card->info.fs_type = FST_UNKNOWN;
    } else if(strcmp(key, "capacity_kb") == 0) {
        const unsigned long long kb = strtoull(value, nullptr, 0);
        // Parsed in 64 bits and held at the field's maximum, so 5000000000 becomes 4294967295
        // instead of wrapping to a small card.
        card->info.kb_total = kb > UINT32_MAX ? UINT32_MAX : (uint32_t)kb;
    } else if(strcmp(key, "label") == 0) {
        copy_field(card->info.label, sizeof(card->info.label), value, true);
    } else if(strcmp(key, "manufacturer_id") == 0) {
        card->info.manufacturer_id = (uint8_t)parse_number(value);
    } else if(strcmp(key, "oem_id") == 0) {
        copy_field(card->info.oem_id, sizeof(card->info.oem_id), value, false);
    } else if(strcmp(key, "product_name") == 0) {
        copy_field(card->info.product_name, sizeof(card->info.product_name), value, false);
    } else if(strcmp(key, "product_revision") == 0) {
        unsigned major = 0, minor = 0;
        // The minor part is optional: "2.5" gives 2 and 5, "2" gives 2 and 0, and text without a
        // leading number keeps the default.
        if(sscanf(value, "%u.%u", &major, &minor) >= 1) {
            card->info.product_revision_major = (uint8_t)major;
            card->info.product_revision_minor = (uint8_t)minor;
        }
    } else if(strcmp(key, "serial_number") == 0) {
        card->info.product_serial_number = (uint32_t)parse_number(value);
    } else if(strcmp(key, "manufacturing_date") == 0) {
        unsigned month = 0, year = 0;
        // Both parts are needed: "3/2024" is taken, while "2024" alone matches one number and
        // leaves the default date.
        if(sscanf(value, "%u/%u", &month, &year) == 2) {
            card->info.manufacturing_month = (uint8_t)month;
            card->info.manufacturing_year = (uint16_t)year;
        }
    }
}

// ---- Names and the path walk -------------------------------------------------------

enum class Kind { None, File, Dir, Foreign };

// Expects a stat taken without following links, so that a symbolic link shows up as itself and
// lands in Foreign along with FIFOs, sockets and devices.
Kind kind_of(const struct stat& st) {
    if(S_ISDIR(st.st_mode)) return Kind::Dir;
    // A second hard link could lead out of the card; a FAT volume has none.
    if(S_ISREG(st.st_mode) && st.st_nlink == 1) return Kind::File;
    return Kind::Foreign;
}

// The owner's write bit plays the part of the FAT read-only attribute. It is checked explicitly
// because the host may let a privileged user write regardless of the mode.
bool read_only(const struct stat& st) {
    return (st.st_mode & S_IWUSR) == 0;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Where a path leads: the directory holding the last component, that
// component's name as stored (or as given when absent), and what it is.
struct Walk {
    // Starts at -1 so that a walk which fails before setting it leaves the destructor nothing to
    // close.
    int parent = -1; // owned unless it is g_root
    bool root = false; // the path named the volume root
    char leaf[ROVA_HAL_SDFS_NAME_MAX + 1] = {};
    Kind kind = Kind::None;
    struct stat st = {};

    // Runs on each return path of the callers, also after a walk that failed halfway. Comparing
    // with g_root is how a borrowed descriptor is told from an owned one, so g_root must not
    // change while a Walk is alive, and a Walk must not be copied or its parent would be closed
    // twice.
    ~Walk() {
        if(parent >= 0 && parent != g_root) close(parent);
    }
};

// Finds `name` in `dir`, exact spelling first, then ignoring ASCII case.
RovaHalSdFsResult lookup(int dir, const char* name, char* stored, Kind* kind, struct stat* st) {
    // The exact name is tried first because it costs one call and settles the choice when a host
    // folder holds two names differing only in case.
    if(fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0) {
        strcpy(stored, name);
        *kind = kind_of(*st);
        return FR_OK;
    }
    // Only a missing name leads to the slower scan; other failures would not be cured by it.
    if(errno != ENOENT) return from_errno(errno);

    // Opening "." gives the scan a descriptor with its own read offset. fdopendir() takes it over
    // and closedir() closes it, while `dir` stays open for the caller.
    int scan = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if(scan < 0) return from_errno(errno);
    DIR* listing = fdopendir(scan);
    if(!listing) {
        // Saved first, since close() may overwrite errno.
        int error = errno;
        close(scan);
        return from_errno(error);
    }
    *kind = Kind::None;
    // If the scan finds nothing, the name stays as the caller spelled it, ready for creating the
    // entry. The result is then FR_OK with Kind::None: absence is left for the caller to judge.
    strcpy(stored, name);
    RovaHalSdFsResult result = FR_OK;
    while(struct dirent* entry = readdir(listing)) {
        // The comparison goes byte by byte, so a match is as long as `name` and fits wherever
        // `name` fits. The first match in the host's listing order wins.
        if(strcasecmp(entry->d_name, name) != 0) continue;
        if(fstatat(dir, entry->d_name, st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = from_errno(errno);
            break;
        }
        strcpy(stored, entry->d_name);
        *kind = kind_of(*st);
        break;
    }
    closedir(listing);
    return result;
}

// For "/a/b/c.txt" it looks up "a" and opens it, looks up "b" below that and opens it, then looks
// up "c.txt" and stops, leaving the parent on "b" and "c.txt" as the leaf. The last component is
// looked up but not opened, and it may be absent. `out` must be a fresh Walk.
RovaHalSdFsResult walk(const char* path, Walk* out) {
    if(!mounted()) return FR_NOT_READY;
    out->parent = g_root;
    const char* p = path;
    while(is_separator(*p)) p++;
    // An empty path, "/" and "//" all name the root. It has no leaf, so callers must test `root`
    // before using `leaf` or `kind`.
    if(*p == '\0') {
        out->root = true;
        return FR_OK;
    }
    for(;;) {
        const char* end = p;
        while(*end && !is_separator(*end)) end++;
        size_t length = (size_t)(end - p);
        // Must come before the copy: it bounds `length` to the buffer, and by refusing "." and
        // ".." it keeps a path from climbing above g_root.
        if(!rova_hal_sdfs_name_is_valid(p, length)) return FR_INVALID_NAME;
        char name[ROVA_HAL_SDFS_NAME_MAX + 1];
        memcpy(name, p, length);
        name[length] = '\0';
        const char* next = end;
        while(is_separator(*next)) next++;

        RovaHalSdFsResult result = lookup(out->parent, name, out->leaf, &out->kind, &out->st);
        if(result != FR_OK) return result;
        // Separators after the last component were already skipped, so "dir/" ends with "dir" as
        // the leaf.
        if(*next == '\0') return FR_OK;

        // An inner component: it must be a real directory.
        if(out->kind == Kind::None || out->kind == Kind::File) return FR_NO_PATH;
        if(out->kind == Kind::Foreign) return FR_DENIED;
        // O_NOFOLLOW repeats the link check at the moment of opening, because the entry may have
        // been replaced since the lookup.
        int fd = openat(out->parent, out->leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if(fd < 0) return errno == ENOENT ? FR_NO_PATH : from_errno(errno);
        // The old parent can go only after the openat() that needed it. Closing it at each step
        // keeps a deep path to two open descriptors at most, besides g_root and a lookup's scan.
        if(out->parent != g_root) close(out->parent);
        out->parent = fd;
        p = next;
    }
}

// Directories report size 0, as FAT does, and not the size the host gives for its own directory
// storage.
void fill_info(RovaHalSdFsFileInfo* info, const char* name, const struct stat& st) {
    info->is_dir = S_ISDIR(st.st_mode);
    info->size = info->is_dir ? 0 : (uint64_t)st.st_size;
    snprintf(info->name, sizeof(info->name), "%s", name);
}

// Being mounted is not enough: after a remount g_root is set again, but the generation has moved
// on and old handles stay refused.
bool file_valid(const RovaHalSdFsFile* file) {
    return file && mounted() && file->generation == g_generation;
}

bool dir_valid(const RovaHalSdFsDir* dir) {
    return dir && mounted() && dir->generation == g_generation;
}

// FAT's 32-bit size field ends at 4294967295 bytes. For exFAT the bound is the largest signed
// 64-bit offset.
uint64_t max_file_size() {
    return g_fs_type == FST_EXFAT ? INT64_MAX : 0xFFFFFFFFULL;
}

// FAT keeps seconds in steps of two.
void stamp(int fd) {
    // The time comes from the simulated clock, not the host's, so files carry the date the device
    // believes in. A timestamp of 1001 is stored as 1000.
    time_t now = (time_t)rova_hal_rtc_get_timestamp();
    now -= now % 2;
    struct timespec times[2] = {{now, 0}, {now, 0}};
    futimens(fd, times);
}

} // namespace

extern "C" {

// Takes a length because walk() passes a piece of a longer path that has no terminator of its own.
bool rova_hal_sdfs_name_is_valid(const char* name, size_t length) {
    if(length == 0 || length > ROVA_HAL_SDFS_NAME_MAX) return false;
    for(size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        // The control character test must stand before strchr(), which would also match a zero
        // byte against the list's terminator. Bytes from 0x80 up pass, so UTF-8 names are allowed.
        if(c < 0x20 || c == 0x7F || strchr("\"*:<>?|/\\", c)) return false;
    }
    // Also rules out "." and "..".
    char last = name[length - 1];
    return last != '.' && last != ' ';
}

// Appends ".card" to the folder's path, so "/tmp/sd/" gives "/tmp/sd.card", next to the folder and
// therefore not among the card's files. The result lies in a per-thread buffer that the next call
// on the same thread overwrites.
const char* rova_hal_sdfs_descriptor_path(void) {
    // Eight bytes shorter than the result buffer, which leaves room for the suffix and the
    // terminator even when the folder path fills it.
    char folder[sizeof(g_descriptor_path) - 8];
    snprintf(folder, sizeof(folder), "%s", host_board_config()->sd_dir);
    size_t length = strlen(folder);
    while(length > 1 && folder[length - 1] == '/') folder[--length] = '\0';
    snprintf(g_descriptor_path, sizeof(g_descriptor_path), "%s.card", folder);
    return g_descriptor_path;
}

bool host_sd_write_default_descriptor(void) {
    static const char kDefault[] =
        "# The card in the simulated SD slot (docs/storage.md lists every key).\n"
        "# Presence is read while running: set false to remove the card, true to insert it.\n"
        "present: true\n"
        "filesystem: FAT32\n"
        "label: NIMBAL SD\n"
        "# The other keys are read when the card is mounted. Without capacity_kb the card\n"
        "# is as large as the host file system.\n"
        "# capacity_kb: 1048576\n"
        "# init: fail\n";
    const char* path = rova_hal_sdfs_descriptor_path();
    struct stat st;
    // lstat() also counts a dangling link as present, so whatever stands at that path is left
    // alone and reported as success.
    if(lstat(path, &st) == 0) return true;
    char temporary[sizeof(g_descriptor_path) + 8];
    if((size_t)snprintf(temporary, sizeof(temporary), "%s.new", path) >= sizeof(temporary)) return false;
    // The text is completed under a temporary name, so a reader does not meet a half-written
    // descriptor at the real path.
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if(fd < 0) return false;
    bool written = write(fd, kDefault, sizeof(kDefault) - 1) == (ssize_t)(sizeof(kDefault) - 1);
    // close() stands first so that it runs even when the write failed; its own failure also counts
    // as a failed write.
    written = close(fd) == 0 && written;
    // link() never replaces: a descriptor made meanwhile by the user wins.
    bool linked = written && (link(temporary, path) == 0 || errno == EEXIST);
    // After a successful link() the file has two names. Removing the temporary one leaves the
    // descriptor in place.
    unlink(temporary);
    return linked;
}

// Begins from the defaults, so empty text describes a present FAT32 card. The text needs no
// terminator; lines are found by length.
void host_sdfs_card_parse(const char* text, size_t size, RovaHalSdFsCard* card) {
    card_defaults(card);
    while(size) {
        const char* end = static_cast<const char*>(memchr(text, '\n', size));
        const size_t length = end ? (size_t)(end - text) : size;
        // Longer lines hold no key of ours: their start is read, the rest is not.
        char line[256];
        // At most 255 bytes are kept, but the step below moves on by the full line, so the rest of
        // a long line is not read as a new one.
        const size_t kept = length < sizeof(line) - 1 ? length : sizeof(line) - 1;
        memcpy(line, text, kept);
        line[kept] = '\0';
        text += end ? length + 1 : length;
        size -= end ? length + 1 : length;
        if(strlen(line) != kept) continue; // a NUL inside: not a text line
        trim(line);
        if(line[0] == '#' || line[0] == '\0') continue;
        // Only the first colon splits, so "label: A:B" gives the value "A:B".
        char* colon = strchr(line, ':');
        if(!colon) continue;
        *colon = '\0';
        char* value = colon + 1;
        trim(line);
        trim(value);
        apply_key(card, line, value);
    }
}

void host_sdfs_set_open_race_hook(void (*hook)(void* context), void* context) {
    g_open_race_hook = hook;
    g_open_race_context = context;
}

void rova_hal_sdfs_card_read(RovaHalSdFsCard* card) {
    // A descriptor bigger than this is no descriptor of ours.
    static constexpr size_t kDescriptorMax = 16 * 1024;
    // Static storage keeps 16 KiB off the stack, and one buffer per thread lets several threads
    // read the card at once.
    static thread_local char text[kDescriptorMax];
    const ssize_t got = host_state_read(rova_hal_sdfs_descriptor_path(), reinterpret_cast<uint8_t*>(text), sizeof(text));
    // A read that fails or returns nothing is parsed as empty text, so the caller gets the default
    // card and no error.
    host_sdfs_card_parse(text, got > 0 ? (size_t)got : 0, card);
}

// Reads the descriptor again on each call and does not look at the mount, so a card can be gone
// while g_root is still open.
bool rova_hal_sdfs_is_present(void) {
    RovaHalSdFsCard card;
    rova_hal_sdfs_card_read(&card);
    return card.present;
}

// Checks the slot without mounting anything. The descriptor can simulate a failure with "init:
// fail", and a missing card folder fails in the same way.
int rova_hal_sdfs_card_init(bool power_reset) {
    (void)power_reset;
    RovaHalSdFsCard card;
    rova_hal_sdfs_card_read(&card);
    if(!card.present || card.init_fails) return -1;
    struct stat st;
    if(stat(host_board_config()->sd_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    return 0;
}

RovaHalSdFsResult rova_hal_sdfs_mount(void) {
    // Comes before the checks, so handles from the previous mount are stale even if this mount
    // fails.
    rova_hal_sdfs_unmount();
    RovaHalSdFsCard card;
    rova_hal_sdfs_card_read(&card);
    if(!card.present) return FR_NOT_READY;
    // The configured folder itself is trusted; nothing below it is followed.
    int root = open(host_board_config()->sd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if(root < 0) return FR_DISK_ERR;
    g_generation++;
    // Recorded before the FST_UNKNOWN test, because after that failure getfree and getlabel rely
    // on it to answer FR_NO_FILESYSTEM.
    g_fs_type = card.info.fs_type;
    // Widened before multiplying: 4194304 KB is 4294967296 bytes, which no longer fits in 32 bits.
    g_capacity = (uint64_t)card.info.kb_total * 1024U;
    memcpy(g_label, card.info.label, sizeof(g_label));
    if(card.info.fs_type == FST_UNKNOWN) {
        close(root);
        return FR_NO_FILESYSTEM;
    }
    struct stat st;
    if(fstat(root, &st) != 0) {
        close(root);
        return FR_DISK_ERR;
    }
    g_root_device = st.st_dev;
    // Set last, since a valid g_root is what makes mounted() true; the failures above leave the
    // card unmounted.
    g_root = root;
    return FR_OK;
}

// Handles still open keep their own descriptors and must still be passed to their close functions
// to be released. Calling this with nothing mounted is allowed and still raises the generation.
void rova_hal_sdfs_unmount(void) {
    if(g_root >= 0) close(g_root);
    g_root = -1;
    g_generation++;
}

SDFsType rova_hal_sdfs_fs_type(void) {
    return mounted() ? g_fs_type : FST_UNKNOWN;
}

RovaHalSdFsResult rova_hal_sdfs_getfree(uint32_t* cluster_count, uint32_t* free_clusters, uint16_t* sectors_per_cluster) {
    if(!mounted()) return g_fs_type == FST_UNKNOWN ? FR_NO_FILESYSTEM : FR_NOT_READY;
    struct statvfs vfs;
    if(fstatvfs(g_root, &vfs) != 0) return from_errno(errno);
    uint64_t host_total = (uint64_t)vfs.f_blocks * vfs.f_frsize;
    uint64_t host_free = (uint64_t)vfs.f_bavail * vfs.f_frsize;
    // A configured capacity replaces the host's total, while free space is the host's own, held to
    // that total so that it cannot exceed the card.
    uint64_t total = g_capacity ? g_capacity : host_total;
    uint64_t free_bytes = host_free < total ? host_free : total;
    const uint64_t cluster = (uint64_t)ROVA_HAL_SDFS_SECTOR_SIZE * ROVA_HAL_SDFS_SECTORS_PER_CLUSTER;
    uint64_t clusters = total / cluster;
    // Leaves headroom for the two entries added below: 0xFFFFFFF0 plus 2 still fits in 32 bits.
    if(clusters > 0xFFFFFFF0ULL) clusters = 0xFFFFFFF0ULL;
    uint64_t free_count = free_bytes / cluster;
    if(free_count > clusters) free_count = clusters;
    // FAT counts two reserved entries ahead of the data clusters.
    if(cluster_count) *cluster_count = (uint32_t)(clusters + 2);
    if(free_clusters) *free_clusters = (uint32_t)free_count;
    if(sectors_per_cluster) *sectors_per_cluster = ROVA_HAL_SDFS_SECTORS_PER_CLUSTER;
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_getlabel(char* label, size_t size) {
    if(!mounted()) return g_fs_type == FST_UNKNOWN ? FR_NO_FILESYSTEM : FR_NOT_READY;
    snprintf(label, size, "%s", g_label);
    return FR_OK;
}

// ---- Files ---------------------------------------------------------------------------

RovaHalSdFsResult rova_hal_sdfs_file_open(RovaHalSdFsFile** out, const char* path, uint8_t mode) {
    *out = nullptr;
    Walk w;
    RovaHalSdFsResult result = walk(path, &w);
    if(result != FR_OK) return result;
    if(w.root) return FR_INVALID_NAME;
    if(w.kind == Kind::Foreign) return FR_DENIED;

    const bool write = mode & ROVA_HAL_SDFS_FA_WRITE;
    const bool create = mode & (ROVA_HAL_SDFS_FA_CREATE_NEW | ROVA_HAL_SDFS_FA_CREATE_ALWAYS | ROVA_HAL_SDFS_FA_OPEN_ALWAYS);
    // CREATE_ALWAYS empties an existing file; the other create flags leave its content alone.
    const bool truncate = mode & ROVA_HAL_SDFS_FA_CREATE_ALWAYS;
    int flags = O_NOFOLLOW | O_CLOEXEC;
    // Truncating needs a writable descriptor even when the caller did not ask for write access.
    // file_write still refuses such a handle, because it checks the requested mode and not the
    // descriptor.
    if(write || truncate) {
        flags |= O_RDWR;
    } else {
        flags |= O_RDONLY;
    }

    if(w.kind != Kind::None) {
        if(create) {
            // Tested before CREATE_NEW, so a directory or read-only file of that name gives
            // FR_DENIED and not FR_EXIST.
            if(w.kind == Kind::Dir || read_only(w.st)) return FR_DENIED;
            if(mode & ROVA_HAL_SDFS_FA_CREATE_NEW) return FR_EXIST;
        } else {
            if(w.kind == Kind::Dir) return FR_NO_FILE;
            if(write && read_only(w.st)) return FR_DENIED;
        }
    } else {
        if(!create) return FR_NO_FILE;
        // O_EXCL makes the open fail with FR_EXIST if the name appeared after the walk, so a file
        // made by someone else is not taken for a new one.
        flags |= O_CREAT | O_EXCL;
    }

    // The entry may change between the walk and the open (a link or a FIFO
    // put in its place): open without waiting and without truncating, check
    // what was opened, and only then truncate through the descriptor.
    if(g_open_race_hook) g_open_race_hook(g_open_race_context);
    // Without O_NONBLOCK, opening a FIFO put in the file's place could wait for a peer that does
    // not come.
    int fd = openat(w.parent, w.leaf, flags | O_NONBLOCK, 0644);
    if(fd < 0) return from_errno(errno);
    struct stat st;
    // Judges the descriptor and not the name, which cannot be swapped any more. The device check
    // turns away files of another file system mounted below the card folder, and the last step
    // restores blocking mode.
    if(fstat(fd, &st) != 0 || kind_of(st) != Kind::File || st.st_dev != g_root_device ||
       fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return FR_DENIED;
    }
    if(truncate && w.kind != Kind::None && st.st_size != 0) {
        if(ftruncate(fd, 0) != 0) {
            const int error = errno;
            close(fd);
            return from_errno(error);
        }
        // `st` supplies the handle's size below, so it must reflect the truncation.
        st.st_size = 0;
    }
    RovaHalSdFsFile* file = static_cast<RovaHalSdFsFile*>(calloc(1, sizeof(RovaHalSdFsFile)));
    if(!file) {
        close(fd);
        return FR_NOT_ENOUGH_CORE;
    }
    file->fd = fd;
    file->generation = g_generation;
    file->mode = mode;
    file->size = (uint64_t)st.st_size;
    // A file created or overwritten counts as changed from the start, so closing it stamps the
    // simulated time even if nothing is written.
    file->dirty = truncate || w.kind == Kind::None;
    // Append is one seek to the end; later writes go where the position is.
    if((mode & ROVA_HAL_SDFS_FA_OPEN_APPEND) == ROVA_HAL_SDFS_FA_OPEN_APPEND) file->position = file->size;
    *out = file;
    return FR_OK;
}

// Frees the handle and its descriptor whatever the result, also for a stale handle, so it must not
// be used or closed again after an error.
RovaHalSdFsResult rova_hal_sdfs_file_close(RovaHalSdFsFile* file) {
    if(!file) return FR_INVALID_OBJECT;
    RovaHalSdFsResult result = FR_OK;
    if(file_valid(file)) {
        // Stamping needs the descriptor open, and a stale handle must not touch files of a card
        // that has been removed.
        if(file->dirty) stamp(file->fd);
    } else {
        result = FR_INVALID_OBJECT;
    }
    if(close(file->fd) != 0 && result == FR_OK) result = FR_DISK_ERR;
    free(file);
    return result;
}

// Reaching the end of the file is not an error: the call returns FR_OK with `done` below `count`.
// After a disk error `done` still tells how many bytes arrived.
RovaHalSdFsResult rova_hal_sdfs_file_read(RovaHalSdFsFile* file, void* buffer, uint32_t count, uint32_t* done) {
    *done = 0;
    if(!file_valid(file)) return FR_INVALID_OBJECT;
    if(!(file->mode & ROVA_HAL_SDFS_FA_READ)) return FR_DENIED;
    uint8_t* to = static_cast<uint8_t*>(buffer);
    // pread() may deliver less than asked, so the loop goes on until the count is met or the file
    // ends.
    while(*done < count) {
        ssize_t got = pread(file->fd, to + *done, count - *done, (off_t)file->position);
        if(got < 0) {
            if(errno == EINTR) continue;
            return FR_DISK_ERR;
        }
        if(got == 0) break;
        *done += (uint32_t)got;
        file->position += (uint64_t)got;
    }
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_file_write(RovaHalSdFsFile* file, const void* buffer, uint32_t count, uint32_t* done) {
    *done = 0;
    if(!file_valid(file)) return FR_INVALID_OBJECT;
    if(!(file->mode & ROVA_HAL_SDFS_FA_WRITE)) return FR_DENIED;
    // The file size field of FAT caps the file; a full card gives a short count.
    uint64_t limit = max_file_size();
    if(file->position >= limit) return FR_OK;
    // On FAT32 at position 4294967290, a request for 10 bytes is cut to 5. The comparison
    // subtracts from the limit instead of adding to the position, which avoids an overflow.
    if(count > limit - file->position) count = (uint32_t)(limit - file->position);
    const uint8_t* from = static_cast<const uint8_t*>(buffer);
    while(*done < count) {
        ssize_t put = pwrite(file->fd, from + *done, count - *done, (off_t)file->position);
        if(put < 0) {
            if(errno == EINTR) continue;
            // Ends with FR_OK and a short count, so callers must compare `done` with `count` to
            // notice a full card.
            if(errno == ENOSPC || errno == EFBIG) break;
            return FR_DISK_ERR;
        }
        if(put == 0) break;
        *done += (uint32_t)put;
        file->position += (uint64_t)put;
        file->dirty = true;
    }
    // Overwriting inside the file leaves the size alone; only passing the old end raises it.
    if(file->position > file->size) file->size = file->position;
    return FR_OK;
}

// Seeking past the end depends on the mode. With a size of 100 and a target of 500, a writable
// handle grows the file to 500 bytes, the new part reading as zeros, while a read-only one stops
// at 100.
RovaHalSdFsResult rova_hal_sdfs_file_lseek(RovaHalSdFsFile* file, uint64_t position) {
    if(!file_valid(file)) return FR_INVALID_OBJECT;
    if(position > max_file_size()) position = max_file_size();
    if(position > file->size) {
        if(file->mode & ROVA_HAL_SDFS_FA_WRITE) {
            if(ftruncate(file->fd, (off_t)position) != 0) {
                // No room to grow: stay at the end, as a full card would.
                file->position = file->size;
                // errno still belongs to the ftruncate() above, as only a plain assignment lies
                // between. A full disk gives FR_OK, so callers must check the position they got.
                return errno == ENOSPC || errno == EFBIG ? FR_OK : FR_DISK_ERR;
            }
            file->size = position;
            file->dirty = true;
        } else {
            position = file->size;
        }
    }
    file->position = position;
    return FR_OK;
}

bool rova_hal_sdfs_file_is_valid(const RovaHalSdFsFile* file) {
    return file_valid(file);
}

// Answers from the handle alone, so a stale handle still tells its last position; null gives 0.
uint64_t rova_hal_sdfs_file_tell(const RovaHalSdFsFile* file) {
    return file ? file->position : 0;
}

uint64_t rova_hal_sdfs_file_size(const RovaHalSdFsFile* file) {
    return file ? file->size : 0;
}

// Cuts the file at the current position. It does not extend, and at or past the end it succeeds
// without touching the file.
RovaHalSdFsResult rova_hal_sdfs_file_truncate(RovaHalSdFsFile* file) {
    if(!file_valid(file)) return FR_INVALID_OBJECT;
    if(!(file->mode & ROVA_HAL_SDFS_FA_WRITE)) return FR_DENIED;
    if(file->position < file->size) {
        if(ftruncate(file->fd, (off_t)file->position) != 0) return from_errno(errno);
        file->size = file->position;
        file->dirty = true;
    }
    return FR_OK;
}

// A handle without changes causes no disk work. `dirty` stays set afterwards, so the later close
// stamps the time once more.
RovaHalSdFsResult rova_hal_sdfs_file_sync(RovaHalSdFsFile* file) {
    if(!file_valid(file)) return FR_INVALID_OBJECT;
    if(file->dirty) {
        stamp(file->fd);
        if(fdatasync(file->fd) != 0) return FR_DISK_ERR;
    }
    return FR_OK;
}

// Moves `source` over `path` and points the open handle at the new content, so the caller goes on
// with the same handle. The checks come before the rename, and a refusal there leaves both files
// and the handle as they were.
RovaHalSdFsResult rova_hal_sdfs_file_replace(RovaHalSdFsFile* file, const char* path, const char* source) {
    if(!file_valid(file)) return FR_INVALID_OBJECT;
    if(!(file->mode & ROVA_HAL_SDFS_FA_WRITE)) return FR_DENIED;
    Walk from;
    Walk to;
    RovaHalSdFsResult result = walk(source, &from);
    if(result == FR_OK) result = walk(path, &to);
    if(result != FR_OK) return result;
    if(from.root || to.root) return FR_INVALID_NAME;
    if(from.kind == Kind::None) return FR_NO_FILE;
    if(from.kind != Kind::File || to.kind != Kind::File || read_only(from.st)) return FR_DENIED;
    // The handle must be the file at `path`, and the source another one.
    struct stat held;
    if(fstat(file->fd, &held) != 0) return from_errno(errno);
    // Device and inode together identify a file, so this holds however the path was spelled.
    if(held.st_dev != to.st.st_dev || held.st_ino != to.st.st_ino) return FR_DENIED;
    // rename() between two names of one file does nothing yet reports success, so that case is
    // refused beforehand.
    if(from.st.st_dev == to.st.st_dev && from.st.st_ino == to.st.st_ino) return FR_DENIED;
    // rename() replaces the target atomically; both ends are directory descriptors inside the card.
    if(renameat(from.parent, from.leaf, to.parent, to.leaf) != 0) return from_errno(errno);
    // The old descriptor still refers to the replaced file, hence the fresh open by name.
    int fd = openat(to.parent, to.leaf, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if(fd < 0 || fstat(fd, &st) != 0 || kind_of(st) != Kind::File) {
        if(fd >= 0) close(fd);
        // The card has the new content; the handle's old descriptor no longer leads to it.
        file->generation = 0;
        return FR_DISK_ERR;
    }
    // The old descriptor is given up only once the new one has passed its checks. The position
    // restarts at 0 because it belonged to the old content.
    close(file->fd);
    file->fd = fd;
    file->size = (uint64_t)st.st_size;
    file->position = 0;
    file->dirty = true;
    return FR_OK;
}

// ---- Directories ------------------------------------------------------------------------

RovaHalSdFsResult rova_hal_sdfs_dir_open(RovaHalSdFsDir** out, const char* path) {
    *out = nullptr;
    Walk w;
    RovaHalSdFsResult result = walk(path, &w);
    if(result != FR_OK) return result;
    int fd;
    // The root has no name in a parent folder. Opening "." gives the listing its own descriptor,
    // so closing the handle leaves g_root open.
    if(w.root) {
        fd = openat(g_root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        if(w.kind == Kind::None || w.kind == Kind::File) return FR_NO_PATH;
        if(w.kind == Kind::Foreign) return FR_DENIED;
        fd = openat(w.parent, w.leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if(fd < 0) return errno == ENOENT ? FR_NO_PATH : from_errno(errno);
    // From here the stream owns `fd`, which is why the later failure path calls closedir() and not
    // close().
    DIR* listing = fdopendir(fd);
    if(!listing) {
        int error = errno;
        close(fd);
        return from_errno(error);
    }
    RovaHalSdFsDir* dir = static_cast<RovaHalSdFsDir*>(calloc(1, sizeof(RovaHalSdFsDir)));
    if(!dir) {
        closedir(listing);
        return FR_NOT_ENOUGH_CORE;
    }
    dir->dir = listing;
    dir->generation = g_generation;
    *out = dir;
    return FR_OK;
}

// Releases the handle even when it is stale; the result only reports that the card had changed.
RovaHalSdFsResult rova_hal_sdfs_dir_close(RovaHalSdFsDir* dir) {
    if(!dir) return FR_INVALID_OBJECT;
    RovaHalSdFsResult result = dir_valid(dir) ? FR_OK : FR_INVALID_OBJECT;
    closedir(dir->dir);
    free(dir);
    return result;
}

RovaHalSdFsResult rova_hal_sdfs_dir_read(RovaHalSdFsDir* dir, RovaHalSdFsFileInfo* info) {
    // Cleared first because an empty name together with FR_OK is how the end of the listing is
    // told.
    memset(info, 0, sizeof(*info));
    if(!dir_valid(dir)) return FR_INVALID_OBJECT;
    for(;;) {
        // readdir() returns null both at the end and on an error; only errno tells them apart, so
        // it must be zero before each call.
        errno = 0;
        struct dirent* entry = readdir(dir->dir);
        if(!entry) return errno ? from_errno(errno) : FR_OK;
        // "." and "..", names FAT cannot hold and links are not on the card.
        if(!rova_hal_sdfs_name_is_valid(entry->d_name, strlen(entry->d_name))) continue;
        struct stat st;
        // An entry that vanished since it was listed is passed over and does not end the listing.
        if(fstatat(dirfd(dir->dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if(kind_of(st) == Kind::Foreign) continue;
        fill_info(info, entry->d_name, st);
        return FR_OK;
    }
}

RovaHalSdFsResult rova_hal_sdfs_dir_rewind(RovaHalSdFsDir* dir) {
    if(!dir_valid(dir)) return FR_INVALID_OBJECT;
    rewinddir(dir->dir);
    return FR_OK;
}

// ---- Entries -------------------------------------------------------------------------------

RovaHalSdFsResult rova_hal_sdfs_stat(const char* path, RovaHalSdFsFileInfo* info) {
    Walk w;
    RovaHalSdFsResult result = walk(path, &w);
    if(result != FR_OK) return result;
    if(w.root) return FR_INVALID_NAME;
    if(w.kind == Kind::None) return FR_NO_FILE;
    if(w.kind == Kind::Foreign) return FR_DENIED;
    // `info` may be null when the caller only wants to know whether the entry exists.
    if(info) fill_info(info, w.leaf, w.st);
    return FR_OK;
}

RovaHalSdFsResult rova_hal_sdfs_unlink(const char* path) {
    Walk w;
    RovaHalSdFsResult result = walk(path, &w);
    if(result != FR_OK) return result;
    if(w.root) return FR_INVALID_NAME;
    if(w.kind == Kind::None) return FR_NO_FILE;
    if(w.kind == Kind::Foreign || read_only(w.st)) return FR_DENIED;
    // A directory must be empty; otherwise the host reports ENOTEMPTY, which becomes FR_DENIED.
    if(unlinkat(w.parent, w.leaf, w.kind == Kind::Dir ? AT_REMOVEDIR : 0) != 0) return from_errno(errno);
    return FR_OK;
}

} // extern "C"

namespace {

// Removes everything below the folder `dir`; links are removed, never followed.
bool empty_folder(int dir) {
    // fdopendir() takes over the descriptor it gets, and `dir` is still needed for the removals,
    // so it gets a duplicate. Duplicates share their read offset, so `dir` must be freshly opened,
    // as both callers do.
    int listing = dup(dir);
    DIR* stream = listing >= 0 ? fdopendir(listing) : nullptr;
    if(!stream) {
        if(listing >= 0) close(listing);
        return false;
    }
    // A failure is remembered but does not stop the loop, so as much as possible is removed.
    bool ok = true;
    while(struct dirent* entry = readdir(stream)) {
        if(strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        if(fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if(S_ISDIR(st.st_mode)) {
            int child = openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // `ok` stands last so that the recursion runs even after an earlier failure. The
            // folder itself can be removed only once its content is gone.
            ok = child >= 0 && empty_folder(child) && ok;
            if(child >= 0) close(child);
            ok = unlinkat(dir, entry->d_name, AT_REMOVEDIR) == 0 && ok;
        } else {
            ok = unlinkat(dir, entry->d_name, 0) == 0 && ok;
        }
    }
    closedir(stream);
    return ok;
}

} // namespace

extern "C" {

// Copies the descriptor line by line without the lines that set `key`, then appends the new value
// at the end. Comments and other keys survive, and a commented-out key is not matched because its
// trimmed name starts with "#".
bool host_sd_descriptor_set(const char* key, const char* value) {
    const char* path = rova_hal_sdfs_descriptor_path();
    char temporary[sizeof(g_descriptor_path) + 8];
    if((size_t)snprintf(temporary, sizeof(temporary), "%s.new", path) >= sizeof(temporary)) return false;
    FILE* out = fopen(temporary, "we");
    if(!out) return false;
    // With no descriptor yet, the new file holds just this one key and the parser's defaults
    // supply the rest.
    if(FILE* in = fopen(path, "re")) {
        char line[256];
        while(fgets(line, sizeof(line), in)) {
            char name[256];
            snprintf(name, sizeof(name), "%s", line);
            char* colon = strchr(name, ':');
            if(colon) *colon = '\0';
            trim(name);
            if(colon && strcmp(name, key) == 0) continue;
            fputs(line, out);
            // A last line without a line break would otherwise run together with the key appended
            // after the loop.
            if(!strchr(line, '\n')) fputc('\n', out);
        }
        fclose(in);
    }
    fprintf(out, "%s: %s\n", key, value);
    // Buffered text may reach the disk only here, so a full disk can show up first as a failed
    // fclose().
    const bool written = fclose(out) == 0;
    // One rename: the storage tick reads the old descriptor or the new one, never half.
    if(!written || rename(temporary, path) != 0) {
        unlink(temporary);
        return false;
    }
    return true;
}

// Formats by emptying the card folder and rewriting the descriptor. The card is left unmounted, so
// the caller has to mount it again.
RovaHalSdFsResult rova_hal_sdfs_mkfs(const char* label) {
    rova_hal_sdfs_unmount();
    RovaHalSdFsCard card;
    // Read before the descriptor is rewritten, since the previous file system type decides the new
    // one.
    rova_hal_sdfs_card_read(&card);
    if(!card.present) return FR_NOT_READY;
    int root = open(host_board_config()->sd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if(root < 0) return FR_DISK_ERR;
    const bool emptied = empty_folder(root);
    close(root);
    // Some files may already be gone by now, but the descriptor still has its old type and label.
    if(!emptied) return FR_MKFS_ABORTED;
    // The type is chosen as a FAT formatter would: what the card had, FAT32 on a blank one.
    const char* fs_name = card.info.fs_type == FST_EXFAT ? "exFAT" :
                          card.info.fs_type == FST_FAT16 ? "FAT16" :
                          card.info.fs_type == FST_FAT12 ? "FAT12" : "FAT32";
    // Two separate updates, type first: if the label fails, the new type is already stored
    // although the result is FR_MKFS_ABORTED.
    return host_sd_descriptor_set("filesystem", fs_name) && host_sd_descriptor_set("label", label) ? FR_OK
                                                                                                    : FR_MKFS_ABORTED;
}

RovaHalSdFsResult rova_hal_sdfs_rename(const char* from, const char* to) {
    Walk source;
    Walk target;
    RovaHalSdFsResult result = walk(from, &source);
    if(result == FR_OK) result = walk(to, &target);
    if(result != FR_OK) return result;
    if(source.root || target.root) return FR_INVALID_NAME;
    if(source.kind == Kind::None) return FR_NO_FILE;
    if(source.kind == Kind::Foreign || read_only(source.st)) return FR_DENIED;
    // The walk ignores case, so this also catches a target differing only in case, which
    // RENAME_NOREPLACE would let through on a case-sensitive host. That flag in turn covers a
    // target created after the walk.
    if(target.kind != Kind::None) return FR_EXIST;
    // One rename(2) inside the card: the entry is under its old name or its new one.
    if(renameat2(source.parent, source.leaf, target.parent, target.leaf, RENAME_NOREPLACE) != 0) return from_errno(errno);
    return FR_OK;
}

// Creates one level only; a missing folder further up gives FR_NO_PATH from the walk. A name that
// appears after the walk makes mkdirat() fail, and the caller gets FR_EXIST just the same.
RovaHalSdFsResult rova_hal_sdfs_mkdir(const char* path) {
    Walk w;
    RovaHalSdFsResult result = walk(path, &w);
    if(result != FR_OK) return result;
    if(w.root) return FR_INVALID_NAME;
    if(w.kind != Kind::None) return FR_EXIST;
    if(mkdirat(w.parent, w.leaf, 0755) != 0) return from_errno(errno);
    return FR_OK;
}

} // extern "C"
