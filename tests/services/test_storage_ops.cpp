// Storage operations on a tree planted in the card folder: copy, merge,
// migrate and removal compared with what cp -r and rm -r make of the same
// tree, the directory walker, free names, and rename.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "applications/services/storage/dir_walk.h"
#include "tests/support/storage_start.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;
using storage_test::card_dir;
using storage_test::read_host;
using storage_test::write_host;

// Files of the planted tree; folders come with them, plus an empty one.
const std::pair<const char*, std::string> kTree[] = {
    {"a.txt", "alpha"},
    {"sub/b.bin", std::string(70000, 'b')},
    {"sub/deep/c.txt", "gamma"},
    {"sub/deep/deeper/d.txt", "delta"},
};

// The empty folder needs its own call because files bring only their own parents; a copy that
// skips folders without files shows up through it.
void plant(const fs::path& root) {
    for(const auto& [name, content] : kTree) write_host(root / name, content);
    fs::create_directories(root / "empty");
}

// The shell tools build their version of a tree here. SetUp empties it first, since cp -r to a
// folder that already exists would put the copy inside it.
fs::path reference_dir() {
    return fs::path(host_board_config()->state_dir) / "reference";
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// "" when both trees are equal, else what diff reports.
std::string diff_trees(const fs::path& a, const fs::path& b) {
    // Error output is joined in, so a missing folder gives text too and cannot pass for equal
    // trees.
    return test_util::run_command("diff -r " + quoted(a) + " " + quoted(b) + " 2>&1");
}

// ASSERT_EQ leaves only this function, so after a failed command the calling test still runs on.
void shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class StorageOps : public testing::Test {
protected:
    void SetUp() override {
        storage_ = storage_test::start();
        storage_test::wipe_card();
        std::error_code ignored;
        fs::remove_all(reference_dir(), ignored);
        fs::create_directories(reference_dir());
        plant(card_dir() / "tree");
    }
    // Runs `body` in a firmware thread with the storage record.
    void run(const std::function<void(Storage*)>& body) {
        Storage* storage = storage_;
        // The lambda refers to locals of this frame, so the body must be finished when
        // kernel_test_run returns; tests also read the card folder right after run().
        kernel_test_run([&] { body(storage); });
    }
    Storage* storage_ = nullptr;
};

// b.bin has 70000 bytes, more than 16 bits can count: a size cut to 16 bits would leave 70000 -
// 65536 = 4464 bytes, and the diff would tell.
TEST_F(StorageOps, CopyOfATreeMatchesCpR) {
    run([](Storage* storage) { EXPECT_EQ(storage_common_copy(storage, "/ext/tree", "/ext/copy"), FSE_OK); });
    shell("cp -r " + quoted(card_dir() / "tree") + " " + quoted(reference_dir() / "copy"));
    EXPECT_EQ(diff_trees(card_dir() / "copy", reference_dir() / "copy"), "");
    EXPECT_EQ(diff_trees(card_dir() / "tree", reference_dir() / "copy"), "");
}

TEST_F(StorageOps, CopyNeverOverwrites) {
    write_host(card_dir() / "other" / "x.txt", "x");
    write_host(card_dir() / "b.txt", "bravo");
    run([](Storage* storage) {
        EXPECT_EQ(storage_common_copy(storage, "/ext/tree", "/ext/other"), FSE_EXIST);
        EXPECT_EQ(storage_common_copy(storage, "/ext/tree/a.txt", "/ext/b.txt"), FSE_EXIST);
        EXPECT_EQ(storage_common_copy(storage, "/ext/missing", "/ext/c"), FSE_NOT_EXIST);
    });
    EXPECT_EQ(read_host(card_dir() / "b.txt"), "bravo");
    EXPECT_EQ(std::distance(fs::directory_iterator(card_dir() / "other"), {}), 1);
}

// A folder copied below itself could go on finding its own copy, so all three operations must
// refuse before they create anything. The reference is taken first, so a stray inner folder fails
// the diff too.
TEST_F(StorageOps, CopyIntoItselfIsRefusedAndChangesNothing) {
    shell("cp -r " + quoted(card_dir() / "tree") + " " + quoted(reference_dir() / "tree"));
    // Only the first two targets begin with the text of their source. The others differ in letter
    // case, slashes or the /any root, so a plain string comparison would let them through.
    const std::pair<const char*, const char*> cases[] = {
        {"/ext/tree", "/ext/tree/inner"},
        {"/ext/tree", "/ext/tree/sub/deep/inner"},
        {"/ext/tree", "/ext/TREE/Sub/x"},
        {"/ext/tree", "/ext//tree/"},
        {"/ext/tree/sub", "/any/tree/sub/x"},
    };
    for(const auto& [from, to] : cases) {
        run([&](Storage* storage) {
            EXPECT_EQ(storage_common_copy(storage, from, to), FSE_INVALID_PARAMETER) << from << " " << to;
            EXPECT_EQ(storage_common_merge(storage, from, to), FSE_INVALID_PARAMETER) << from << " " << to;
            EXPECT_EQ(storage_common_migrate(storage, from, to), FSE_INVALID_PARAMETER) << from << " " << to;
        });
    }
    EXPECT_EQ(diff_trees(card_dir() / "tree", reference_dir() / "tree"), "");
}

// Every target is the source file by some spelling. Either error will do; what counts is the
// content, since a copy that emptied its target first would have emptied its source.
TEST_F(StorageOps, CopyOfAFileOntoItselfFailsCleanly) {
    const char* targets[] = {"/ext/tree/a.txt", "/ext//tree/a.txt", "/ext/TREE/A.TXT", "/any/tree/a.txt"};
    for(const char* target : targets) {
        run([&](Storage* storage) {
            FS_Error error = storage_common_copy(storage, "/ext/tree/a.txt", target);
            EXPECT_TRUE(error == FSE_EXIST || error == FSE_ALREADY_OPEN) << target << ": " << storage_error_get_desc(error);
        });
        EXPECT_EQ(read_host(card_dir() / "tree" / "a.txt"), "alpha") << target;
    }
}

// Both sides have a folder sub but no file name in common, so no name needs a number and sub must
// be joined as cp does it.
TEST_F(StorageOps, MergeIntoADisjointFolderMatchesCp) {
    write_host(card_dir() / "dest" / "own.txt", "own");
    write_host(card_dir() / "dest" / "sub" / "own2.txt", "own2");
    shell("cp -r " + quoted(card_dir() / "dest") + " " + quoted(reference_dir() / "dest"));
    // The /. copies what the tree holds into the existing dest; without it cp would make
    // dest/tree.
    shell("cp -r " + quoted(card_dir() / "tree") + "/. " + quoted(reference_dir() / "dest"));
    run([](Storage* storage) { EXPECT_EQ(storage_common_merge(storage, "/ext/tree", "/ext/dest"), FSE_OK); });
    EXPECT_EQ(diff_trees(card_dir() / "dest", reference_dir() / "dest"), "");
}

TEST_F(StorageOps, MergeGivesTakenNamesTheNextNumber) {
    write_host(card_dir() / "dest" / "a.txt", "old a");
    write_host(card_dir() / "dest" / "a1.txt", "old a1");
    write_host(card_dir() / "dest" / "sub" / "deep" / "c.txt", "old c");
    run([](Storage* storage) {
        EXPECT_EQ(storage_common_merge(storage, "/ext/tree", "/ext/dest"), FSE_OK);
        // A file onto itself is a duplicate beside it.
        EXPECT_EQ(storage_common_merge(storage, "/ext/tree/a.txt", "/ext/tree/a.txt"), FSE_OK);
    });
    EXPECT_EQ(read_host(card_dir() / "dest" / "a.txt"), "old a");
    EXPECT_EQ(read_host(card_dir() / "dest" / "a1.txt"), "old a1");
    EXPECT_EQ(read_host(card_dir() / "dest" / "a2.txt"), "alpha");
    EXPECT_EQ(read_host(card_dir() / "dest" / "sub" / "deep" / "c.txt"), "old c");
    EXPECT_EQ(read_host(card_dir() / "dest" / "sub" / "deep" / "c1.txt"), "gamma");
    EXPECT_EQ(read_host(card_dir() / "dest" / "sub" / "deep" / "deeper" / "d.txt"), "delta");
    EXPECT_EQ(read_host(card_dir() / "tree" / "a1.txt"), "alpha");
}

// The number goes before the last dot, a.tar.gz to a.tar1.gz, but a dot that opens the name starts
// no extension, so .hidden is numbered at its end. The 26-letter extension must come through
// uncut.
TEST_F(StorageOps, MergedNamesKeepTheirWholeExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {".hidden", ".hidden1"},
        {"a.tar.gz", "a.tar1.gz"},
        {"notes.averyveryverylongextension", "notes1.averyveryverylongextension"},
        {"plain", "plain1"},
    };
    for(const auto& [name, numbered] : cases) {
        write_host(card_dir() / "src" / name, "new");
        write_host(card_dir() / "dst" / name, "old");
        run([&](Storage* storage) {
            std::string from = std::string("/ext/src/") + name;
            std::string to = std::string("/ext/dst/") + name;
            EXPECT_EQ(storage_common_merge(storage, from.c_str(), to.c_str()), FSE_OK) << name;
        });
        EXPECT_EQ(read_host(card_dir() / "dst" / name), "old") << name;
        EXPECT_EQ(read_host(card_dir() / "dst" / numbered), "new") << name;
    }
}

TEST_F(StorageOps, MigrateMovesTheTreeAndOnlyThenRemovesTheSource) {
    shell("cp -r " + quoted(card_dir() / "tree") + " " + quoted(reference_dir() / "moved"));
    run([](Storage* storage) {
        EXPECT_EQ(storage_common_migrate(storage, "/ext/tree", "/ext/moved"), FSE_OK);
        // A missing source is a success that creates nothing, so callers need not ask first
        // whether there is anything to move.
        EXPECT_EQ(storage_common_migrate(storage, "/ext/none", "/ext/x"), FSE_OK);
    });
    EXPECT_FALSE(fs::exists(card_dir() / "tree"));
    EXPECT_FALSE(fs::exists(card_dir() / "x"));
    EXPECT_EQ(diff_trees(card_dir() / "moved", reference_dir() / "moved"), "");
}

// Removal is true whenever nothing is left at the path, so a missing entry and a name below a file
// both count as done.
TEST_F(StorageOps, RecursiveRemovalMatchesRmR) {
    write_host(card_dir() / "keep.txt", "keep");
    // Copying the content with /. lets the whole card be compared at the end, which also shows a
    // removal that reached beyond sub.
    shell("cp -r " + quoted(card_dir()) + "/. " + quoted(reference_dir()));
    shell("rm -r " + quoted(reference_dir() / "tree" / "sub"));
    run([](Storage* storage) {
        EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/tree/sub/"));
        EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/missing"));
        EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/keep.txt/none"));
    });
    EXPECT_EQ(diff_trees(card_dir(), reference_dir()), "");
}

// The open handle keeps c.txt from being deleted, and that failure has to come up from inside
// tree/sub/deep as false. Entries removed before the stop are not checked.
TEST_F(StorageOps, RecursiveRemovalStopsAtAnEntryThatStays) {
    run([](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/tree/sub/deep/c.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_FALSE(storage_simply_remove_recursive(storage, "/ext/tree"));
        storage_file_free(file);
    });
    EXPECT_EQ(read_host(card_dir() / "tree" / "sub" / "deep" / "c.txt"), "gamma");
}

// The extension counts in the search but is left out of the answer: f.txt and f1.txt are taken, so
// f gives f2. A free name comes back unchanged.
TEST_F(StorageOps, NextFreeName) {
    write_host(card_dir() / "n" / "f.txt", "");
    write_host(card_dir() / "n" / "f1.txt", "");
    write_host(card_dir() / "n" / "g", "");
    // These 255 characters fill the limit passed below. Adding a 1 would make 256, so the taken
    // name is returned as it is.
    const std::string long_name(255, 'L');
    write_host(card_dir() / "n" / long_name, "");
    struct Case {
        std::string name;
        const char* extension;
        std::string next;
    };
    const Case cases[] = {
        {"f", ".txt", "f2"},
        {"g", "", "g1"},
        {"free", ".txt", "free"},
        {long_name, "", long_name},
    };
    run([&](Storage* storage) {
        RovaString* next = rova_string_alloc();
        for(const Case& c : cases) {
            storage_get_next_filename(storage, "/ext/n", c.name.c_str(), c.extension, next, 255);
            EXPECT_EQ(rova_string_get_cstr(next), c.next) << c.name.substr(0, 10);
        }
        rova_string_free(next);
    });
}

// Returns the paths in the order the walker gave them, which the pre-order check needs; folders
// get a slash at the end to tell them from files.
std::vector<std::string> walk(Storage* storage, bool recursive, DirWalkFilterCb filter) {
    std::vector<std::string> seen;
    DirWalk* walker = dir_walk_alloc(storage);
    dir_walk_set_recursive(walker, recursive);
    dir_walk_set_filter_cb(walker, filter, nullptr);
    EXPECT_TRUE(dir_walk_open(walker, "/ext/tree"));
    RovaString* path = rova_string_alloc();
    FileInfo info;
    DirWalkResult result;
    while((result = dir_walk_read(walker, path, &info)) == DirWalkOK) {
        seen.push_back(std::string(rova_string_get_cstr(path)) + (file_info_is_dir(&info) ? "/" : ""));
    }
    EXPECT_EQ(result, DirWalkLast);
    rova_string_free(path);
    dir_walk_free(walker);
    return seen;
}

TEST_F(StorageOps, DirectoryWalk) {
    run([](Storage* storage) {
        std::vector<std::string> all = walk(storage, true, nullptr);
        // Pre-order: each folder before what it holds.
        const std::vector<std::string> expected = {
            "/ext/tree/a.txt", "/ext/tree/empty/", "/ext/tree/sub/", "/ext/tree/sub/b.bin", "/ext/tree/sub/deep/",
            "/ext/tree/sub/deep/c.txt", "/ext/tree/sub/deep/deeper/", "/ext/tree/sub/deep/deeper/d.txt"};
        std::vector<std::string> sorted = all;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, expected);
        for(size_t i = 0; i < all.size(); i++) {
            for(size_t k = 0; k < i; k++) {
                // If a folder's path, slash included, begins an earlier path, its content came
                // first: /ext/tree/sub/b.bin before /ext/tree/sub/ fails here. The slash keeps a
                // neighbour such as sub2 from matching.
                EXPECT_FALSE(all[k].rfind(all[i], 0) == 0 && all[i].back() == '/') << all[i] << " after " << all[k];
            }
        }
        // A folder the filter refuses is left out of the results but still entered, or the files
        // below sub would be missing from the list.
        auto files_only = [](const char*, FileInfo* info, void*) { return !file_info_is_dir(info); };
        std::vector<std::string> files = walk(storage, true, files_only);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"/ext/tree/a.txt", "/ext/tree/sub/b.bin", "/ext/tree/sub/deep/c.txt",
                                                   "/ext/tree/sub/deep/deeper/d.txt"}));
        std::vector<std::string> top = walk(storage, false, nullptr);
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, (std::vector<std::string>{"/ext/tree/a.txt", "/ext/tree/empty/", "/ext/tree/sub/"}));
        DirWalk* walker = dir_walk_alloc(storage);
        EXPECT_FALSE(dir_walk_open(walker, "/ext/none"));
        EXPECT_EQ(dir_walk_get_error(walker), FSE_NOT_EXIST);
        dir_walk_free(walker);
    });
}

// ---- Replacing an open file ---------------------------------------------------------------------

TEST_F(StorageOps, ReplaceMovesAClosedFileOverAnOpenOne) {
    write_host(card_dir() / "new.txt", "new content");
    run([](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/tree/a.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(storage_file_seek(file, 3, true));
        EXPECT_TRUE(storage_file_replace(file, "/ext/new.txt"));
        EXPECT_EQ(storage_file_tell(file), 0U);
        EXPECT_EQ(storage_file_size(file), 11U);
        char head[3] = {};
        EXPECT_EQ(storage_file_read(file, head, 3), 3U);
        EXPECT_EQ(std::string(head, 3), "new");
        storage_file_free(file);
    });
    EXPECT_EQ(read_host(card_dir() / "tree" / "a.txt"), "new content");
    EXPECT_FALSE(fs::exists(card_dir() / "new.txt"));
}

// The call returns only a bool, so the reason is read from the handle. Both files are compared
// after each case, as a refusal must come before either is touched.
TEST_F(StorageOps, ReplaceRefusesAndLeavesBothFiles) {
    write_host(card_dir() / "new.txt", "new");
    struct Case {
        const char* name;
        FS_AccessMode access;
        const char* source;
        bool hold_source; // another handle has the source open
        FS_Error error;
    };
    // A handle that only reads the source is enough to block it. /ext/TREE//a.txt leads to the
    // file being replaced, which its own handle holds open, hence the same error.
    const Case cases[] = {
        {"read-only handle", FSAM_READ, "/ext/new.txt", false, FSE_DENIED},
        {"source open", FSAM_READ_WRITE, "/ext/new.txt", true, FSE_ALREADY_OPEN},
        {"source missing", FSAM_READ_WRITE, "/ext/none.txt", false, FSE_NOT_EXIST},
        {"source is the file itself", FSAM_READ_WRITE, "/ext/TREE//a.txt", false, FSE_ALREADY_OPEN},
        {"source is a folder", FSAM_READ_WRITE, "/ext/tree/sub", false, FSE_DENIED},
        {"source outside the card", FSAM_READ_WRITE, "/elsewhere/new.txt", false, FSE_INVALID_NAME},
    };
    for(const Case& c : cases) {
        run([&](Storage* storage) {
            File* held = storage_file_alloc(storage);
            if(c.hold_source) {
                ASSERT_TRUE(storage_file_open(held, c.source, FSAM_READ, FSOM_OPEN_EXISTING));
            }
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/tree/a.txt", c.access, FSOM_OPEN_EXISTING));
            EXPECT_FALSE(storage_file_replace(file, c.source)) << c.name;
            EXPECT_EQ(storage_file_get_error(file), c.error) << c.name;
            storage_file_free(file);
            storage_file_free(held);
        });
        EXPECT_EQ(read_host(card_dir() / "tree" / "a.txt"), "alpha") << c.name;
        EXPECT_EQ(read_host(card_dir() / "new.txt"), "new") << c.name;
    }
}

// ---- Rename -----------------------------------------------------------------------------------

TEST_F(StorageOps, RenameMovesFilesAndFolders) {
    shell("cp -r " + quoted(card_dir() / "tree" / "sub") + " " + quoted(reference_dir() / "sub"));
    write_host(card_dir() / "target.txt", "old target");
    run([](Storage* storage) {
        EXPECT_EQ(storage_common_rename(storage, "/ext/tree/a.txt", "/ext/renamed.txt"), FSE_OK);
        EXPECT_EQ(storage_common_rename(storage, "/ext/renamed.txt", "/ext/target.txt"), FSE_OK);
        EXPECT_EQ(storage_common_rename(storage, "/ext/tree/sub", "/ext/moved"), FSE_OK);
    });
    EXPECT_FALSE(fs::exists(card_dir() / "tree" / "a.txt"));
    EXPECT_FALSE(fs::exists(card_dir() / "renamed.txt"));
    EXPECT_EQ(read_host(card_dir() / "target.txt"), "alpha");
    EXPECT_FALSE(fs::exists(card_dir() / "tree" / "sub"));
    EXPECT_EQ(diff_trees(card_dir() / "moved", reference_dir() / "sub"), "");
}

// A file renamed to itself succeeds and nothing changes. A folder renamed to itself, below itself
// or onto a file is refused, and a missing source gives FSE_INVALID_NAME here, where copy gives
// FSE_NOT_EXIST.
TEST_F(StorageOps, RenameOntoItselfByAnotherSpellingKeepsEverything) {
    shell("cp -r " + quoted(card_dir() / "tree") + " " + quoted(reference_dir() / "tree"));
    struct Case {
        const char* from;
        const char* to;
        FS_Error error;
    };
    const Case cases[] = {
        {"/ext/tree/a.txt", "/ext/tree/A.TXT", FSE_OK},
        {"/ext/tree/a.txt", "/ext//tree//a.txt", FSE_OK},
        {"/ext/tree/a.txt", "/any/tree/a.txt", FSE_OK},
        {"/ext/tree/a.txt", "/ext/tree/a.txt/", FSE_OK},
        {"/ext/tree", "/ext/TREE", FSE_INVALID_NAME},
        {"/ext/tree", "/ext//tree", FSE_INVALID_NAME},
        {"/ext/tree", "/any/tree", FSE_INVALID_NAME},
        {"/ext/tree", "/ext/tree/sub/new", FSE_INVALID_NAME},
        {"/ext/tree/sub", "/ext/tree/a.txt", FSE_INVALID_NAME},
        {"/ext/missing", "/ext/other", FSE_INVALID_NAME},
    };
    for(const Case& c : cases) {
        run([&](Storage* storage) {
            EXPECT_EQ(storage_common_rename(storage, c.from, c.to), c.error) << c.from << " -> " << c.to;
        });
        // The cases share one tree, so each must leave it as it was. diff minds letter case, so
        // a.txt turned into A.TXT would fail.
        EXPECT_EQ(diff_trees(card_dir() / "tree", reference_dir() / "tree"), "") << c.from << " -> " << c.to;
    }
    // A change of letter case alone changes nothing on a FAT card.
    EXPECT_TRUE(fs::exists(card_dir() / "tree" / "a.txt"));
}

// The last check reads .int on the card, where /int keeps its files, so both paths mean one file.
// A rename that removed its target first would lose it.
TEST_F(StorageOps, RenameOfAnInternalPathOntoItsCardSpelling) {
    run([](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/int/state.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        ASSERT_EQ(storage_file_write(file, "s", 1), 1U);
        storage_file_free(file);
        EXPECT_EQ(storage_common_rename(storage, "/int/state.txt", "/ext/.int/state.txt"), FSE_OK);
    });
    EXPECT_EQ(read_host(card_dir() / ".int" / "state.txt"), "s");
}

} // namespace
