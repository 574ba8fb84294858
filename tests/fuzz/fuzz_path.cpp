// Path texts: the toolbox's path helpers on any text, and the storage
// service's path rules on the same text used as a card path. Byte 0 picks
// the storage operations (even: helpers only); the rest is the path, up to
// its first NUL. Nothing may ever appear outside the card folder.
#include <string.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "lib/toolbox/path.h"
#include "tests/fuzz/fuzz_card.h"

namespace fs = std::filesystem;

namespace {

void check_helpers(const char* text) {
    RovaString* path = rova_string_alloc_set_str(text);
    RovaString* out = rova_string_alloc();

    path_extract_filename(path, out, false);
    // These checks compare against the original text, so they must run before path_append changes
    // the path.
    FUZZ_REQUIRE(rova_string_search_char(out, '/', 0) == ROVA_STRING_NOT_FOUND);
    FUZZ_REQUIRE(rova_string_size(out) <= rova_string_size(path));
    path_extract_filename(path, out, true);
    path_extract_filename_no_ext(text, out);
    path_extract_basename(text, out);
    path_extract_dirname(text, out);
    FUZZ_REQUIRE(rova_string_size(out) <= rova_string_size(path));
    (void)path_contains_only_ascii(text);

    // An extension buffer of exactly the size given: a longer write is caught.
    for(size_t max : {1, 2, 5}) {
        std::unique_ptr<char[]> ext(new char[max]);
        // The fill marks an untouched buffer: the check accepts either a first byte still 'z' or a
        // terminator within max bytes.
        memset(ext.get(), 'z', max);
        path_extract_extension(path, ext.get(), max);
        FUZZ_REQUIRE(ext[0] == 'z' || strnlen(ext.get(), max) < max);
    }

    path_concat(text, text, out);
    path_append(path, text);
    path_cleanup(path);
    const size_t size = rova_string_size(path);
    // An empty result is allowed, and testing for it first keeps size - 1 from wrapping. A path of
    // slashes alone must therefore clean up to nothing.
    if(size > 0) FUZZ_REQUIRE(rova_string_get_char(path, size - 1) != '/');

    rova_string_free(out);
    rova_string_free(path);
}

// Names of the direct children only, without descending. A folder that can't be opened gives an
// empty set, not an exception.
std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ignored;
    for(const auto& entry : fs::directory_iterator(folder, ignored)) names.insert(entry.path().filename());
    return names;
}

void check_storage(const std::string& text, uint8_t selector) {
    Storage* storage = fuzz::card();
    const std::string card = fuzz::card_folder();
    // Taken after the service has started, so that whatever starting it creates is not mistaken
    // for an escape.
    const std::set<std::string> around = entries(fuzz::state_folder());
    // Bit 1 passes the text as it stands, perhaps with no "/ext" at all; otherwise "../a" becomes
    // "/ext/../a". A selector of 13 (1 + 4 + 8) thus prefixes the path, makes a directory and
    // renames.
    const std::string path = (selector & 2) ? text : "/ext/" + text;
    const char* p = path.c_str();

    FileInfo info = {};
    (void)storage_common_stat(storage, p, &info);
    if(selector & 4) (void)storage_common_mkdir(storage, p);
    File* file = storage_file_alloc(storage);
    // The service may refuse the path; only a successful open obliges the write to succeed.
    if(storage_file_open(file, p, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        FUZZ_REQUIRE(storage_file_write(file, "x", 1) == 1);
    }
    storage_file_close(file);
    if(selector & 8) (void)storage_common_rename(storage, p, "/ext/renamed");
    // The card is emptied after each input, so the source exists only if this input made it, by
    // the rename or by naming it itself. Otherwise the copy runs on a missing source.
    if(selector & 16) (void)storage_common_copy(storage, "/ext/renamed", p);
    if(selector & 32) (void)storage_dir_open(file, p);
    storage_dir_close(file);
    storage_file_free(file);
    RovaString* resolved = rova_string_alloc_set_str(p);
    storage_common_resolve_path_and_ensure_app_directory(storage, resolved);
    rova_string_free(resolved);
    (void)storage_common_remove(storage, p);

    // Only names beside the card folder count, so changes inside it don't disturb the comparison.
    FUZZ_REQUIRE(entries(fuzz::state_folder()) == around);
    std::error_code ignored;
    // Leaves an empty card, so a result doesn't depend on files from earlier inputs.
    for(const auto& entry : fs::directory_iterator(card, ignored)) fs::remove_all(entry.path(), ignored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1 || size > 1024) return 0;
    // The length bound matters because the input need not hold a NUL; with size 1 it is zero and
    // nothing is read.
    const std::string text(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    memcpy(exact.get(), text.c_str(), text.size() + 1);
    // Even the helpers run in the task, since they use the firmware heap, whose lock belongs to
    // tasks once the kernel runs. The call returns after the body has finished, so capturing
    // locals by reference is fine.
    fuzz::in_task([&] {
        check_helpers(exact.get());
        if(data[0] & 1) check_storage(text, data[0]);
    });
    return 0;
}
