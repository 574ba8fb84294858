// The "storage" and "factory_reset" commands of the command line.
#include "applications/services/storage/storage_cli.h"

#include <string.h>

#include "applications/services/storage/dir_walk.h"
#include "applications/services/storage/storage.h"
#include "hal/rova_hal_power.h"
#include "hal/rova_hal_rtc.h"
#include "hal/rova_hal_version.h"
#include "lib/toolbox/args.h"
#include "lib/toolbox/cli/cli_command.h"
#include "lib/toolbox/cli/cli_registry.h"
#include "lib/toolbox/md5_calc.h"
#include "lib/toolbox/pipe.h"
#include "lib/toolbox/strint.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"

namespace {

// The size includes the terminator, so a name listed by storage_cli_list has at most 254
// characters.
constexpr uint16_t kNameSize = 255;
constexpr size_t kReadBlock = 128;
constexpr size_t kWriteBuffer = 512;
// The most that write_chunk holds in memory at a time. The size announced by the sender never
// decides an allocation, so a large transfer needs no more heap than a small one.
constexpr size_t kChunkPiece = 1024;
// What a terminal sends for Ctrl+C. storage_cli_write takes it as the end of the text and does not
// store it.
constexpr char kEtx = 0x03;
constexpr uint32_t kResetTextDelayMs = 200;

/* The storage record for the length of a command. */
struct StorageRecord {
    // Usable only while this object lives. Handlers declare the record before any FileHandle, so
    // the reverse order of C++ destruction frees the file first and closes the record last, on
    // early returns too.
    Storage* storage;
    StorageRecord() : storage(static_cast<Storage*>(rova_record_open(RECORD_STORAGE))) {}
    ~StorageRecord() { rova_record_close(RECORD_STORAGE); }
    StorageRecord(const StorageRecord&) = delete;
    StorageRecord& operator=(const StorageRecord&) = delete;
};

// Owns one File, used for files and directories alike. The destructor runs on every way out of a
// handler, which is why the handlers can return from the middle of their work without freeing
// anything. Copying is deleted because two owners would free the same File.
struct FileHandle {
    File* file;
    explicit FileHandle(Storage* storage) : file(storage_file_alloc(storage)) {}
    ~FileHandle() { storage_file_free(file); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
};

// Owns one string for a scope. The pointer from c_str() belongs to the string, so it must not be
// kept once the Text is gone or its string has been changed.
struct Text {
    RovaString* string;
    Text() : string(rova_string_alloc()) {}
    ~Text() { rova_string_free(string); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    const char* c_str() const { return rova_string_get_cstr(string); }
};

// A transfer block on the heap, which keeps it off the stack of the thread that runs the command.
// After a read only the returned number of bytes is meaningful; the rest is left from earlier
// rounds.
struct Buffer {
    uint8_t* data;
    explicit Buffer(size_t size) : data(static_cast<uint8_t*>(rova_malloc(size))) {}
    ~Buffer() { rova_free(data); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

// The path is already split off the command line, and args holds just the text after it, so a
// second path or a number is read from there. Nothing is returned: a handler prints its own
// failures. Both strings stay owned by storage_cli, so a handler must not free them.
typedef void (*StorageCliCommandCallback)(PipeSide* pipe, RovaString* path, RovaString* args);

struct StorageCliCommand {
    const char* command;
    const char* help;
    StorageCliCommandCallback impl;
};

// Declared early because of a cycle: handlers print the usage, the usage walks the command table,
// and the table names the handlers.
void storage_cli_print_usage();

void storage_cli_print_error(FS_Error error) {
    rova_printf("Storage error: %s\r\n", storage_error_get_desc(error));
}

void print_entry(const char* name, const FileInfo& info) {
    if(file_info_is_dir(&info)) {
        rova_printf("\t[D] %s\r\n", name);
    } else {
        // The low 32 bits of the size are printed, which matches the width that %lu is sure to
        // take.
        rova_printf("\t[F] %s %lub\r\n", name, static_cast<unsigned long>(info.size & 0xFFFFFFFFU));
    }
}

void storage_cli_list(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    // The root is no volume that could be opened, so its three entries are fixed text and the
    // storage record is not needed.
    if(rova_string_cmp_str(path, "/") == 0) {
        rova_printf("\t[D] int\r\n\t[D] ext\r\n\t[D] any\r\n");
        return;
    }
    StorageRecord record;
    FileHandle dir(record.storage);
    if(!storage_dir_open(dir.file, rova_string_get_cstr(path))) {
        storage_cli_print_error(storage_file_get_error(dir.file));
        return;
    }
    char name[kNameSize];
    FileInfo info;
    bool any = false;
    while(storage_dir_read(dir.file, &info, name, sizeof(name))) {
        print_entry(name, info);
        any = true;
    }
    // Tells a folder without entries from a command that printed nothing; an open that failed has
    // already returned above.
    if(!any) rova_printf("\tEmpty\r\n");
}

// Prints everything below one path, one line per entry. It returns nothing, so a caller that walks
// several volumes goes on after one has failed. The walk is allocated by hand and freed at the
// single exit, so a return added in between would leak it.
void tree_of(Storage* storage, const char* path) {
    DirWalk* walk = dir_walk_alloc(storage);
    Text name;
    FileInfo info;
    if(dir_walk_open(walk, path)) {
        bool any = false;
        DirWalkResult result;
        while((result = dir_walk_read(walk, name.string, &info)) == DirWalkOK) {
            print_entry(name.c_str(), info);
            any = true;
        }
        // The loop ends on any result but DirWalkOK, so the reason is sorted out here. An error
        // after some entries is still reported, and "Empty" is printed only when the walk ended
        // normally without a single entry.
        if(result == DirWalkError) {
            storage_cli_print_error(dir_walk_get_error(walk));
        } else if(!any) {
            rova_printf("\tEmpty\r\n");
        }
    } else {
        storage_cli_print_error(dir_walk_get_error(walk));
    }
    dir_walk_free(walk);
}

void storage_cli_tree(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    StorageRecord record;
    // The root is replaced by the two volumes one after the other. If the internal one cannot be
    // opened, its error is printed and the external one is still walked.
    if(rova_string_cmp_str(path, "/") == 0) {
        tree_of(record.storage, STORAGE_INT_PATH_PREFIX);
        tree_of(record.storage, STORAGE_EXT_PATH_PREFIX);
    } else {
        tree_of(record.storage, rova_string_get_cstr(path));
    }
}

void storage_cli_read(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    StorageRecord record;
    FileHandle file(record.storage);
    if(!storage_file_open(file.file, rova_string_get_cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_cli_print_error(storage_file_get_error(file.file));
        return;
    }
    rova_printf("Size: %lu\r\n", static_cast<unsigned long>(storage_file_size(file.file) & 0xFFFFFFFFU));
    Buffer buffer(kReadBlock);
    size_t got;
    // Only the bytes counted in got are printed. A file of 300 bytes takes rounds of 128, 128 and
    // 44, and the next read returns 0 and ends the loop.
    while((got = storage_file_read(file.file, buffer.data, kReadBlock)) > 0) {
        for(size_t i = 0; i < got; i++)
            rova_putchar(buffer.data[i]);
    }
    rova_printf("\r\n");
}

// Sends a file in blocks, each one only after the other side has answered the prompt with a
// character, so a slow receiver sets the pace. With a block of 128 a file of 300 bytes gives
// "Ready?" three times and blocks of 128, 128 and 44 bytes. The number is checked before the
// storage is opened, so a bad one costs only the usage text.
void storage_cli_read_chunks(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    uint32_t block = 0;
    if(strint_to_uint32(rova_string_get_cstr(args), nullptr, &block, 10) != StrintParseNoError) {
        storage_cli_print_usage();
        return;
    }
    StorageRecord record;
    FileHandle file(record.storage);
    if(!storage_file_open(file.file, rova_string_get_cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_cli_print_error(storage_file_get_error(file.file));
        return;
    }
    uint64_t left = storage_file_size(file.file);
    rova_printf("Size: %llu\r\n", static_cast<unsigned long long>(left));
    // A block of 0 prints the size alone. Without this test the loop would ask for 0 bytes, and a
    // buffer of no size would be allocated.
    if(block) {
        Buffer buffer(block);
        while(left) {
            rova_printf("\r\nReady?\r\n");
            // The prompt has to leave the output buffer before the wait below, or the receiver
            // would wait for a prompt while this side waits for its answer.
            rova_thread_stdout_flush();
            if(rova_getchar() < 0) break; /* the pipe went away */
            const size_t got = storage_file_read(file.file, buffer.data, block);
            // left counts from the size taken at the start. If the file yields no more bytes
            // before that, left would never reach 0, so an empty read ends the loop as well.
            if(got == 0) break;
            rova_thread_stdout_write(reinterpret_cast<const char*>(buffer.data), got);
            left -= got;
        }
    }
    rova_printf("\r\n");
}

/* Writes the buffer whole; a short write prints the storage error. */
bool write_all(File* file, const uint8_t* data, size_t size) {
    if(storage_file_write(file, data, size) == size) return true;
    storage_cli_print_error(storage_file_get_error(file));
    return false;
}

// Appends typed text until Ctrl+C or until the pipe closes. Characters gather in the buffer and go
// to the file 512 at a time: of 1300 typed characters, 1024 are written in two rounds while typing
// and the last 276 at the end.
void storage_cli_write(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    StorageRecord record;
    FileHandle file(record.storage);
    if(!storage_file_open(file.file, rova_string_get_cstr(path), FSAM_WRITE, FSOM_OPEN_APPEND)) {
        storage_cli_print_error(storage_file_get_error(file.file));
        return;
    }
    rova_printf("Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n");
    Buffer buffer(kWriteBuffer);
    size_t held = 0;
    for(;;) {
        const int c = rova_getchar();
        // Both ends keep what was typed: the rest in the buffer is written before the return. The
        // test comes before the echo and the store, so neither the end mark nor the negative value
        // gets into the file.
        if(c < 0 || c == kEtx) {
            if(held) write_all(file.file, buffer.data, held);
            rova_printf("\r\n");
            return;
        }
        // The terminal shows only what is sent back to it, and the flush makes each character
        // appear as it is typed, not once the output buffer is full.
        rova_putchar(c);
        rova_thread_stdout_flush();
        buffer.data[held++] = static_cast<uint8_t>(c);
        if(held == kWriteBuffer) {
            // A failed write ends the command, since write_all has already printed the error and
            // further typing would have nowhere to go.
            if(!write_all(file.file, buffer.data, held)) return;
            held = 0;
        }
    }
}

// The binary counterpart of write: the sender names the byte count first, waits for "Ready" and
// then sends exactly that many bytes. There is no echo and no end mark, so the data may hold any
// byte value, 0x03 included.
void storage_cli_write_chunk(PipeSide* pipe, RovaString* path, RovaString* args) {
    uint32_t size = 0;
    if(strint_to_uint32(rova_string_get_cstr(args), nullptr, &size, 10) != StrintParseNoError) {
        storage_cli_print_usage();
        return;
    }
    StorageRecord record;
    FileHandle file(record.storage);
    if(!storage_file_open(file.file, rova_string_get_cstr(path), FSAM_WRITE, FSOM_OPEN_APPEND)) {
        storage_cli_print_error(storage_file_get_error(file.file));
        return;
    }
    // Sent only once the file is open. A sender that waits for this line has sent no data yet when
    // the number or the path is refused, so nothing is left in the pipe for the shell to read as
    // commands.
    rova_printf("Ready\r\n");
    rova_thread_stdout_flush();
    Buffer buffer(kChunkPiece);
    bool writing = true;
    while(size) {
        // A size of 2500 is taken as pieces of 1024, 1024 and 452. Asking for no more than the
        // rest keeps a command that follows the data in the pipe.
        const size_t piece = size < kChunkPiece ? size : kChunkPiece;
        const size_t got = pipe_receive(pipe, buffer.data, piece);
        /* What came is stored even when the sender went away early. */
        if(writing && got && !write_all(file.file, buffer.data, got)) writing = false;
        // Fewer bytes than asked for means that the sender is gone. Waiting for the rest would not
        // end, so the command stops here.
        if(got < piece) return;
        /* After a failed write the announced bytes are still taken from the
         * pipe, so they do not reach the shell as commands. */
        size -= static_cast<uint32_t>(piece);
    }
}

void storage_cli_md5(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    StorageRecord record;
    FileHandle file(record.storage);
    // Receives the digest as text. It is printed only when the calculation succeeds; otherwise
    // error tells why it did not.
    Text digest;
    FS_Error error = FSE_OK;
    if(md5_string_calc_file(file.file, rova_string_get_cstr(path), digest.string, &error)) {
        rova_printf("%s\r\n", digest.c_str());
    } else {
        storage_cli_print_error(error);
    }
}

// True for the bare root of a volume only. The comparison is exact, so a path with anything after
// the prefix is treated by stat as a file or folder.
bool is_volume(const RovaString* path) {
    return rova_string_cmp_str(path, STORAGE_EXT_PATH_PREFIX) == 0 ||
           rova_string_cmp_str(path, STORAGE_INT_PATH_PREFIX) == 0 ||
           rova_string_cmp_str(path, STORAGE_ANY_PATH_PREFIX) == 0;
}

void storage_cli_stat(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    if(rova_string_cmp_str(path, "/") == 0) {
        rova_printf("Storage\r\n");
        return;
    }
    StorageRecord record;
    // A volume root is answered with its space, other paths with their kind and size. The space
    // comes in bytes and is shown in KiB, rounded down: 1,048,000 bytes print as 1023KiB.
    if(is_volume(path)) {
        uint64_t total = 0, free_space = 0;
        const FS_Error error = storage_common_fs_info(record.storage, rova_string_get_cstr(path), &total, &free_space);
        if(error != FSE_OK) {
            storage_cli_print_error(error);
            return;
        }
        rova_printf("Storage, %luKiB total, %luKiB free\r\n", static_cast<unsigned long>(total / 1024),
            static_cast<unsigned long>(free_space / 1024));
        return;
    }
    FileInfo info;
    const FS_Error error = storage_common_stat(record.storage, rova_string_get_cstr(path), &info);
    if(error != FSE_OK) {
        storage_cli_print_error(error);
    } else if(file_info_is_dir(&info)) {
        rova_printf("Directory\r\n");
    } else {
        rova_printf("File, size: %lub\r\n", static_cast<unsigned long>(info.size & 0xFFFFFFFFU));
    }
}

// Knows just the two volume roots; any other path gets the usage. The internal volume is labelled
// with the device name and the external one with what the card reports about itself.
void storage_cli_info(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    StorageRecord record;
    if(rova_string_cmp_str(path, STORAGE_INT_PATH_PREFIX) == 0) {
        uint64_t total = 0, free_space = 0;
        const FS_Error error = storage_common_fs_info(record.storage, STORAGE_INT_PATH_PREFIX, &total, &free_space);
        if(error != FSE_OK) {
            storage_cli_print_error(error);
            return;
        }
        const char* name = rova_hal_version_get_name_ptr();
        // The name pointer may be null, and a null must not reach %s.
        rova_printf("Label: %s\r\nType: Virtual\r\n%luKiB total\r\n%luKiB free\r\n", name ? name : "Unknown",
            static_cast<unsigned long>(total / 1024), static_cast<unsigned long>(free_space / 1024));
    } else if(rova_string_cmp_str(path, STORAGE_EXT_PATH_PREFIX) == 0) {
        SDInfo info;
        const FS_Error error = storage_sd_info(record.storage, &info);
        if(error != FSE_OK) {
            storage_cli_print_error(error);
            return;
        }
        // The precisions in %.2s and %.5s cap the two fields, so printing them does not rely on a
        // terminator behind the second or fifth character.
        rova_printf("Label: %s\r\nType: %s\r\n%luKiB total\r\n%luKiB free\r\n%02x%.2s %.5s v%i.%i\r\nSN:%04lx %02i/%i\r\n",
            info.label, sd_api_get_fs_type_text(info.fs_type), static_cast<unsigned long>(info.kb_total),
            static_cast<unsigned long>(info.kb_free), info.manufacturer_id, info.oem_id, info.product_name,
            info.product_revision_major, info.product_revision_minor,
            static_cast<unsigned long>(info.product_serial_number), info.manufacturing_month, info.manufacturing_year);
    } else {
        storage_cli_print_usage();
    }
}

/* The next argument as a path; the usage when there is none. */
bool read_new_path(RovaString* args, Text& out) {
    // Quotes allow a path with spaces. What is read is taken off args, so a second call would
    // return the argument after it.
    if(args_read_probably_quoted_string_and_trim(args, out.string)) return true;
    storage_cli_print_usage();
    return false;
}

void storage_cli_copy(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    Text new_path;
    // The new path is read before the record is opened, so a missing argument prints the usage and
    // leaves the storage untouched. Rename and extract keep the same order.
    if(!read_new_path(args, new_path)) return;
    StorageRecord record;
    const FS_Error error = storage_common_copy(record.storage, rova_string_get_cstr(path), new_path.c_str());
    if(error != FSE_OK) storage_cli_print_error(error);
}

void storage_cli_rename(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    Text new_path;
    if(!read_new_path(args, new_path)) return;
    StorageRecord record;
    const FS_Error error = storage_common_rename(record.storage, rova_string_get_cstr(path), new_path.c_str());
    if(error != FSE_OK) storage_cli_print_error(error);
}

void storage_cli_remove(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    StorageRecord record;
    const FS_Error error = storage_common_remove(record.storage, rova_string_get_cstr(path));
    if(error != FSE_OK) storage_cli_print_error(error);
}

void storage_cli_mkdir(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    StorageRecord record;
    const FS_Error error = storage_common_mkdir(record.storage, rova_string_get_cstr(path));
    if(error != FSE_OK) storage_cli_print_error(error);
}

void storage_cli_timestamp(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    StorageRecord record;
    uint32_t timestamp = 0;
    if(storage_common_timestamp(record.storage, rova_string_get_cstr(path), &timestamp) == FSE_OK) {
        rova_printf("Timestamp %lu\r\n", static_cast<unsigned long>(timestamp));
    } else {
        rova_printf("Invalid arguments\r\n");
    }
}

// Called for the members of an archive during unpacking. It gives the same answer for each of
// them, so it reports progress and filters nothing.
bool print_member(const char* name, bool is_directory, void* context) {
    (void)context;
    rova_printf("\t%s %s\r\n", is_directory ? "D" : "F", name);
    return true;
}

void storage_cli_extract(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    Text destination;
    if(!read_new_path(args, destination)) return;
    StorageRecord record;
    // The archive works on the storage handle and is freed by hand at the end of the function,
    // while the record is still open. Both the failed open and the unpacking reach that line.
    TarArchive* archive = tar_archive_alloc(record.storage);
    const char* archive_path = rova_string_get_cstr(path);
    if(!tar_archive_open(archive, archive_path, tar_archive_get_mode_for_path(archive_path))) {
        rova_printf("Failed to open archive\r\n");
    } else {
        tar_archive_set_file_callback(archive, print_member, nullptr);
        rova_printf("Unpacking to %s\r\n", destination.c_str());
        // The difference of unsigned ticks stays right when the counter wraps: from 0xFFFFFFF0 to
        // 0x10 gives 32 ticks.
        const uint32_t start = rova_get_tick();
        const bool ok = tar_archive_unpack_to(archive, destination.c_str(), nullptr);
        rova_printf("Decompression %s in %lu ticks \r\n", ok ? "success" : "failed",
            static_cast<unsigned long>(rova_get_tick() - start));
    }
    tar_archive_free(archive);
}

/* One answer character; 'y' or 'Y' agrees. */
bool confirmed() {
    // Shared by format and factory_reset. The question was printed without a flush, so it is
    // pushed out here before the wait for the answer.
    rova_thread_stdout_flush();
    const int c = rova_getchar();
    // Everything else means no, including the negative value of a closed pipe, so a lost
    // connection cannot start a wipe.
    return c == 'y' || c == 'Y';
}

void storage_cli_format(PipeSide* pipe, RovaString* path, RovaString* args) {
    (void)pipe;
    (void)args;
    if(rova_string_cmp_str(path, STORAGE_INT_PATH_PREFIX) == 0) {
        storage_cli_print_error(FSE_NOT_IMPLEMENTED);
        return;
    }
    // Anything that is not exactly the external root is refused before the question is asked, so a
    // path to a folder on the card never formats the whole card.
    if(rova_string_cmp_str(path, STORAGE_EXT_PATH_PREFIX) != 0) {
        storage_cli_print_usage();
        return;
    }
    rova_printf("Formatting SD card, All data will be lost! Are you sure (y/n)?\r\n");
    if(!confirmed()) {
        rova_printf("Cancelled.\r\n");
        return;
    }
    rova_printf("Formatting, please wait...\r\n");
    // The command prints nothing more until the formatting is over, so the notice has to go out
    // now.
    rova_thread_stdout_flush();
    StorageRecord record;
    const FS_Error error = storage_sd_format(record.storage);
    if(error == FSE_OK) {
        rova_printf("SD card was successfully formatted.\r\n");
    } else {
        storage_cli_print_error(error);
    }
}

// storage_cli compares names from the top and runs the first match. The help texts also serve as
// the usage output, so a new entry documents itself there.
constexpr StorageCliCommand storage_cli_commands[] = {
    {"write_chunk", "read data from cli and append it to file, <args> should contain how many bytes you want to write",
        storage_cli_write_chunk},
    {"read_chunks",
        "read data from file and print file size and content to cli, <args> should contain how many bytes you want to read in block",
        storage_cli_read_chunks},
    {"list", "list files and dirs", storage_cli_list},
    {"md5", "md5 hash of the file", storage_cli_md5},
    {"stat", "info about file or dir", storage_cli_stat},
    {"info", "get FS info", storage_cli_info},
    {"tree", "list files and dirs, recursive", storage_cli_tree},
    {"read", "read text from file and print file size and content to cli", storage_cli_read},
    {"write", "read text from cli and append it to file, stops by ctrl+c", storage_cli_write},
    {"copy", "copy file to new file, <args> must contain new path", storage_cli_copy},
    {"remove", "delete the file or directory", storage_cli_remove},
    {"rename", "move file to new file, <args> must contain new path", storage_cli_rename},
    {"mkdir", "creates a new directory", storage_cli_mkdir},
    {"timestamp", "last modification timestamp", storage_cli_timestamp},
    {"extract", "extract tar archive to destination", storage_cli_extract},
    {"format", "format filesystem", storage_cli_format},
};
// Ties the table to its expected length: adding or removing a command does not compile until this
// number is changed too.
static_assert(sizeof(storage_cli_commands) / sizeof(storage_cli_commands[0]) == 16);

void storage_cli_print_usage() {
    rova_puts("Usage:\r");
    rova_puts("storage <cmd> <path> <args>\r");
    rova_puts("The path must start with /int or /ext\r");
    rova_puts("Cmd list:\r");
    for(const StorageCliCommand& entry : storage_cli_commands) {
        // Lines up the help texts at tab stops of 8 columns. After the leading tab "list" ends at
        // column 12 and two tabs lead to 24; "timestamp" ends at 17 and one tab leads to 24.
        rova_printf("\t%s%s - %s\r\n", entry.command, strlen(entry.command) > 8 ? "\t" : "\t\t", entry.help);
    }
}

// Splits the line into command and path, then hands what is left to the handler. All commands need
// a path, so a line without one gets the usage even if the command exists.
void storage_cli(PipeSide* pipe, RovaString* args, void* context) {
    (void)context;
    Text command;
    Text path;
    if(!args_read_string_and_trim(args, command.string) ||
       !args_read_probably_quoted_string_and_trim(args, path.string)) {
        storage_cli_print_usage();
        return;
    }
    for(const StorageCliCommand& entry : storage_cli_commands) {
        if(rova_string_cmp_str(command.string, entry.command) == 0) {
            entry.impl(pipe, path.string, args);
            return;
        }
    }
    storage_cli_print_usage();
}

// Does not delete anything itself. It leaves a flag in the RTC and restarts; sd_mount_card finds
// the flag at a later mount and removes the internal folder then.
void storage_cli_factory_reset(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    rova_printf("All data will be lost! Are you sure (y/n)?\r\n");
    if(!confirmed()) {
        rova_printf("Safe choice.\r\n");
        return;
    }
    rova_printf("Data will be wiped after reboot.\r\n");
    rova_thread_stdout_flush();
    // The reset comes before the flag is set. In the other order it could clear the flag again,
    // and the restart would wipe nothing.
    rova_hal_rtc_reset_registers();
    rova_hal_rtc_set_flag(RovaHalRtcFlagStorageFormatInternal);
    /* No power service yet: the HAL reset restarts the system at once, so
     * the text gets a moment to leave the serial port first. */
    rova_delay_ms(kResetTextDelayMs);
    rova_hal_power_reset();
}

} // namespace

// The registry is needed only while the two commands are added, so its record is closed right
// after. Both are registered with a null context, which the handlers ignore.
extern "C" void storage_on_system_start(void) {
    CliRegistry* registry = static_cast<CliRegistry*>(rova_record_open(RECORD_CLI));
    cli_registry_add_command(
        registry, "storage", CliCommandFlagParallelSafe | CliCommandFlagUseShellThread, storage_cli, nullptr);
    cli_registry_add_command(registry, "factory_reset", CliCommandFlagParallelSafe, storage_cli_factory_reset, nullptr);
    rova_record_close(RECORD_CLI);
}
