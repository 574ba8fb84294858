// Tar archives through the storage service on the simulated card, against
// GNU tar, bsdtar and Python's tarfile as independent peers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "lib/toolbox/tar/tar_archive.h"
#include "rova/core/log.h"
#include "rova/core/record.h"
#include "targets/host/hal/board.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/test_util.h"
#include "tests/support/ths_encode.h"
#include "tests/support/log_capture.h"

#ifndef TAR_PEER_SCRIPT
#error "TAR_PEER_SCRIPT must name the Python peer"
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using test_util::random_bytes;
using test_util::run_command;

using test_util::LogCapture;

// Host directory behind the simulated card. The tests reach the same files in two ways: the
// firmware opens "/ext/tartest/x", while the host tools and the checks use card() + "/tartest/x".
std::string card() {
    return host_board_config()->sd_dir;
}

// Replaces whatever the path held. The length comes from the vector, so zero bytes are written
// like any others, and an empty vector still leaves an empty file behind.
void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A path that cannot be opened yields an empty vector instead of an error, so a comparison with
// non-empty content also proves that the file exists.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a command; its exit status and what it printed (stderr too).
int sh(const std::string& command, std::string* output = nullptr) {
    // The subshell makes the redirection and the status cover the whole command, even a chain
    // joined with &&. For a pipeline the status is that of its last program.
    const std::string text = run_command("(" + command + ") 2>&1; echo \"rc=$?\"");
    // The search runs from the end because the command may print "rc=" itself. From "oops\nrc=2\n"
    // the output becomes "oops\n" and the result 2.
    const size_t at = text.rfind("rc=");
    if(output) *output = text.substr(0, at);
    return atoi(text.c_str() + at + 3);
}

// The script path is joined at compile time, so TAR_PEER_SCRIPT has to be a string literal. The
// arguments reach the shell as they are, which leaves quoting to the caller.
std::string peer(const std::string& arguments) {
    return "/usr/bin/python3 " TAR_PEER_SCRIPT " " + arguments;
}

// A small tree with the sizes around record boundaries, an empty file and
// folder, a nested folder and a name of exactly 100 characters.
void plant_tree(const std::string& root) {
    // Leftovers of an earlier tree go first, because diff -r would report them. Creating
    // sub/deeper with -p also creates the root and sub, which the writes below need.
    sh("rm -rf '" + root + "' && mkdir -p '" + root + "/sub/deeper' '" + root + "/empty'");
    write_file(root + "/empty.txt", {});
    write_file(root + "/one.bin", {0x00});
    // In records of 512 bytes the sizes 511, 512 and 513 take 1, 1 and 2 records, with 1, 0 and
    // 511 bytes of padding.
    write_file(root + "/r511.bin", random_bytes(511, 1));
    write_file(root + "/r512.bin", random_bytes(512, 2));
    write_file(root + "/sub/r513.bin", random_bytes(513, 3));
    write_file(root + "/sub/deeper/big.bin", random_bytes(70000, 4));
    // The mixed line ends would reveal a text conversion on the way. The 19 bytes are also the
    // size that the peer's listing has to show.
    const std::string text = "line one\r\nline two\n";
    write_file(root + "/sub/notes.txt", Bytes(text.begin(), text.end()));
    // "sub/" plus 88 letters plus ".bin" makes 96 characters, or 98 with a leading "./", so the
    // path still fits the 100-byte name field of a tar header.
    write_file(root + "/sub/" + std::string(88, 'n') + ".bin", random_bytes(7, 5));
}

// Gives each test an empty /ext/tartest, an open storage record and a log capture. Calls into the
// archive code run inside kernel_test_run and leave their results in captured locals; the host
// tools run outside it.
class Tar : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The service is started once for the suite, before the first SetUp opens its record.
        kernel_test_run([] { storage_test_start(); });
        for(const char* tool : {"tar", "bsdtar"})
            ASSERT_EQ(sh(std::string("command -v ") + tool), 0) << tool << " is needed: ./nimbal setup";
    }
    // The log handler gets the address of log_, so it must not outlive the fixture object.
    // TearDown removes it by the same pair of callback and context.
    void SetUp() override {
        kernel_test_run([this] {
            storage_ = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
            rova_log_add_handler({LogCapture::callback, &log_});
        });
        work_ = card() + "/tartest";
        // The folder is emptied here as well as in TearDown, since an aborted run never gets that
        // far.
        sh("rm -rf '" + work_ + "' && mkdir -p '" + work_ + "'");
    }
    void TearDown() override {
        kernel_test_run([this] {
            rova_log_remove_handler({LogCapture::callback, &log_});
            rova_record_close(RECORD_STORAGE);
        });
        sh("rm -rf '" + work_ + "'");
    }

    // Extracts the archive at card path `archive` below `destination`.
    bool unpack(const std::string& archive, const std::string& destination, TarArchiveNameConverter converter = nullptr,
        tar_unpack_file_cb filter = nullptr, void* context = nullptr) {
        // Stays false when the archive does not open, as the && chain then skips the unpacking;
        // the archive object is freed either way. The result does not tell the two failures apart,
        // so callers print the log.
        bool ok = false;
        kernel_test_run([&] {
            TarArchive* tar = tar_archive_alloc(storage_);
            tar_archive_set_file_callback(tar, filter, context);
            // The mode follows from the extension, so this helper reads .tar and .ths files alike.
            ok = tar_archive_open(tar, archive.c_str(), tar_archive_get_mode_for_path(archive.c_str())) &&
                 tar_archive_unpack_to(tar, destination.c_str(), converter);
            tar_archive_free(tar);
        });
        return ok;
    }

    // Archives the card folder `folder` into `archive`, names relative to it.
    bool pack(const std::string& folder, const std::string& archive) {
        // True means that opening, adding and finalizing all worked, in that order. The empty
        // third argument of tar_archive_add_dir gives names such as "sub/r513.bin", without an
        // entry for the packed folder itself.
        bool ok = false;
        kernel_test_run([&] {
            TarArchive* tar = tar_archive_alloc(storage_);
            ok = tar_archive_open(tar, archive.c_str(), TarOpenModeWrite) &&
                 tar_archive_add_dir(tar, folder.c_str(), "") && tar_archive_finalize(tar);
            tar_archive_free(tar);
        });
        return ok;
    }

    int32_t entries(const std::string& archive) {
        // -2 stands for an archive that did not open. The count itself reports -1 for a broken
        // archive, so a test that expects -1 also shows that opening worked.
        int32_t count = -2;
        kernel_test_run([&] {
            TarArchive* tar = tar_archive_alloc(storage_);
            if(tar_archive_open(tar, archive.c_str(), tar_archive_get_mode_for_path(archive.c_str())))
                count = tar_archive_get_entries_count(tar);
            tar_archive_free(tar);
        });
        return count;
    }

    // Valid from SetUp to TearDown; the archive objects in the tests are allocated with it.
    Storage* storage_ = nullptr;
    std::string work_;
    LogCapture log_;
};

TEST_F(Tar, PeerArchivesExtractClean) {
    const std::string src = work_ + "/src";
    plant_tree(src);
    struct Maker {
        const char* name;
        std::string command;
    };
    // The name of a row must match the .tar file its command writes, because the loop builds the
    // card path from it.
    const Maker makers[] = {
        {"gnu_ustar", "tar --format=ustar -C '" + src + "' -cf '" + work_ + "/gnu_ustar.tar' ."},
        {"gnu_v7", "tar --format=v7 -C '" + src + "' -cf '" + work_ + "/gnu_v7.tar' ."},
        {"gnu_gnu", "tar --format=gnu -C '" + src + "' -cf '" + work_ + "/gnu_gnu.tar' ."},
        {"bsdtar", "bsdtar --format=ustar -C '" + src + "' -cf '" + work_ + "/bsdtar.tar' ."},
        {"py_pax", peer("make pax '" + work_ + "/py_pax.tar' '" + src + "'")},
        {"py_ustar", peer("make ustar '" + work_ + "/py_ustar.tar' '" + src + "'")},
    };
    for(const Maker& maker : makers) {
        SCOPED_TRACE(maker.name);
        std::string output;
        ASSERT_EQ(sh(maker.command, &output), 0) << output;
        // Relative to the card root, so that one string serves behind card() on the host and
        // behind "/ext/" in the firmware.
        const std::string out = std::string("tartest/out_") + maker.name;
        ASSERT_TRUE(sh("mkdir -p '" + card() + "/" + out + "'") == 0);
        log_.clear();
        EXPECT_TRUE(unpack(std::string("/ext/tartest/") + maker.name + ".tar", "/ext/" + out)) << log_.text();
        // diff -r fails on missing, additional and changed files alike, so the one status covers
        // the whole tree.
        EXPECT_EQ(sh("diff -r '" + src + "' '" + card() + "/" + out + "'", &output), 0) << output;
    }
}

TEST_F(Tar, OurArchivesReadByPeers) {
    const std::string src = work_ + "/src";
    plant_tree(src);
    ASSERT_TRUE(pack("/ext/tartest/src", "/ext/tartest/ours.tar")) << log_.text();
    const std::string archive = work_ + "/ours.tar";

    // Every member as written: modes 644 and 755, exact sizes, time 0.
    const std::string listing = run_command(peer("list '" + archive + "' | sort -k5"));
    // The columns are type, mode, size, time and name. Sorting by the fifth column makes the text
    // independent of the order in which the folder was walked.
    const std::string expected =
        "d 0o755 0 0 empty\n"
        "f 0o644 0 0 empty.txt\n"
        "f 0o644 1 0 one.bin\n"
        "f 0o644 511 0 r511.bin\n"
        "f 0o644 512 0 r512.bin\n"
        "d 0o755 0 0 sub\n"
        "d 0o755 0 0 sub/deeper\n"
        "f 0o644 70000 0 sub/deeper/big.bin\n"
        "f 0o644 7 0 sub/" + std::string(88, 'n') + ".bin\n"
        "f 0o644 19 0 sub/notes.txt\n"
        "f 0o644 513 0 sub/r513.bin\n";
    EXPECT_EQ(listing, expected);
    // Records of 512 bytes and the closing 1024 zero bytes.
    const Bytes bytes = read_file(archive);
    ASSERT_EQ(bytes.size() % 512, 0U);
    // Has to hold before the next check, which steps back 1024 bytes from the end.
    ASSERT_GE(bytes.size(), 1024U);
    EXPECT_EQ(Bytes(bytes.end() - 1024, bytes.end()), Bytes(1024, 0));

    // %A stands for the archive and %D for the destination. PY marks the Python peer, whose
    // command is built by peer() instead.
    const char* extractors[] = {"tar -xf '%A' -C '%D'", "bsdtar -xf '%A' -C '%D'", "PY"};
    int index = 0;
    for(const char* extractor : extractors) {
        // A folder for each extractor, so that files from one cannot hide what the next failed to
        // write.
        const std::string dest = work_ + "/peer_out" + std::to_string(index++);
        sh("mkdir -p '" + dest + "'");
        std::string command = extractor;
        if(command == "PY") {
            command = peer("extract '" + archive + "' '" + dest + "'");
        } else {
            command.replace(command.find("%A"), 2, archive);
            command.replace(command.find("%D"), 2, dest);
        }
        SCOPED_TRACE(command);
        std::string output;
        ASSERT_EQ(sh(command, &output), 0) << output;
        EXPECT_EQ(sh("diff -r '" + src + "' '" + dest + "'", &output), 0) << output;
    }
    EXPECT_EQ(entries("/ext/tartest/ours.tar"), 11);
}

TEST_F(Tar, EmptyFolderGivesOnlyTheEndRecords) {
    sh("mkdir -p '" + work_ + "/nothing'");
    ASSERT_TRUE(pack("/ext/tartest/nothing", "/ext/tartest/empty.tar"));
    // The packed folder gets no entry of its own, so two zero records of 512 bytes are the whole
    // file.
    EXPECT_EQ(read_file(work_ + "/empty.tar"), Bytes(1024, 0));
    EXPECT_EQ(entries("/ext/tartest/empty.tar"), 0);
}

// The extension is matched with its case and at the end of the path: "RESOURCES.THS" and
// "folder.ths/archive" are both read as plain tar.
TEST_F(Tar, ModeForPath) {
    const struct {
        const char* path;
        TarOpenMode mode;
    } cases[] = {
        {"/ext/update/resources.ths", TarOpenModeReadHeatshrink},
        {"/ext/update/RESOURCES.THS", TarOpenModeRead},
        {"/ext/backup.tar", TarOpenModeRead},
        {"/ext/folder.ths/archive", TarOpenModeRead},
        {"/ext/noextension", TarOpenModeRead},
        {"resources.ths", TarOpenModeReadHeatshrink},
    };
    for(const auto& c : cases) {
        // Starts with a mode that no row expects, so a result that was not delivered cannot pass.
        TarOpenMode mode = TarOpenModeWrite;
        kernel_test_run([&] { mode = tar_archive_get_mode_for_path(c.path); });
        EXPECT_EQ(mode, c.mode) << c.path;
    }
}

// A member whose name leads outside ends the extraction with an error, while a link is passed over
// and the result stays true.
TEST_F(Tar, MembersThatLeaveTheDestinationAreRefused) {
    const struct {
        const char* name;
        bool ok;
        bool after_extracted;
    } cases[] = {
        {"dotdot", false, false},
        {"deep", false, false},
        {"absolute", false, false},
        {"symlink", true, true}, // links are skipped, the rest goes on
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = work_ + "/" + c.name + ".tar";
        std::string output;
        // The peer takes the archive path and the kind of member as one argument, separated by a
        // colon.
        ASSERT_EQ(sh(peer("evil '" + archive + ":" + c.name + "'"), &output), 0) << output;
        const std::string dest = std::string("tartest/dest_") + c.name;
        sh("mkdir -p '" + card() + "/" + dest + "'");
        log_.clear();
        EXPECT_EQ(unpack("/ext/tartest/" + std::string(c.name) + ".tar", "/ext/" + dest), c.ok) << log_.text();
        // Expected in the refused cases too: what was extracted before the bad member is not
        // rolled back.
        EXPECT_EQ(read_file(card() + "/" + dest + "/good.txt"), Bytes({'g', 'o', 'o', 'd'}));
        EXPECT_EQ(access((card() + "/" + dest + "/after.txt").c_str(), F_OK) == 0, c.after_extracted);
        // The destination lies two levels below the card root, so one ".." would land in work_ and
        // two in card(). The third check shows that the name is not turned into a path inside the
        // destination either.
        EXPECT_NE(access((work_ + "/escaped.txt").c_str(), F_OK), 0);
        EXPECT_NE(access((card() + "/escaped.txt").c_str(), F_OK), 0);
        EXPECT_NE(access((card() + "/" + dest + "/escaped.txt").c_str(), F_OK), 0);
        if(c.ok) {
            EXPECT_NE(log_.text().find("not extracting unsupported type \"link\""), std::string::npos);
            EXPECT_NE(log_.text().find("not extracting unsupported type \"hard\""), std::string::npos);
        } else {
            EXPECT_NE(log_.text().find("[E][TarArch]"), std::string::npos);
        }
    }
}

struct FilterLog {
    std::vector<std::string> offered;
};

// Records the entry before deciding, so refused folders appear in the list too. False makes the
// extraction skip the entry.
bool refuse_dirs(const char* name, bool is_directory, void* context) {
    static_cast<FilterLog*>(context)->offered.push_back(std::string(is_directory ? "D " : "F ") + name);
    return !is_directory;
}

void upper_case(RovaString* name) {
    std::string text = rova_string_get_cstr(name);
    for(char& c : text)
        c = static_cast<char>(toupper(c));
    rova_string_set_str(name, text.c_str());
}

TEST_F(Tar, FilterAndConverter) {
    sh("mkdir -p '" + work_ + "/tree/dir' && printf abc > '" + work_ + "/tree/dir/file.txt' && printf z > '" + work_ +
        "/tree/top.txt'");
    ASSERT_TRUE(pack("/ext/tartest/tree", "/ext/tartest/tree.tar"));

    // A refused folder is not created, but its files are still offered.
    FilterLog filter;
    sh("mkdir -p '" + work_ + "/filtered'");
    log_.clear();
    // The result is false with this filter, yet top.txt is expected below: false does not mean
    // that nothing was extracted.
    EXPECT_FALSE(unpack("/ext/tartest/tree.tar", "/ext/tartest/filtered", nullptr, refuse_dirs, &filter));
    // The order of the entries depends on how the folder was walked, so the list is sorted before
    // comparing.
    std::sort(filter.offered.begin(), filter.offered.end());
    EXPECT_EQ(filter.offered, (std::vector<std::string>{"D dir", "F dir/file.txt", "F top.txt"}));
    EXPECT_NE(log_.text().find("filter: skipping entry \"dir\""), std::string::npos);
    EXPECT_EQ(read_file(work_ + "/filtered/top.txt"), Bytes({'z'}));

    // The converter renames files only; folders keep their names.
    sh("mkdir -p '" + work_ + "/converted'");
    EXPECT_TRUE(unpack("/ext/tartest/tree.tar", "/ext/tartest/converted", upper_case));
    EXPECT_EQ(read_file(work_ + "/converted/TOP.TXT"), Bytes({'z'}));
    struct stat st;
    EXPECT_EQ(stat((work_ + "/converted/dir").c_str(), &st), 0);
    // Relies on a host file system that tells upper from lower case.
    EXPECT_NE(stat((work_ + "/converted/DIR").c_str(), &st), 0);
}

TEST_F(Tar, WriteRefusals) {
    // The flags start as the opposite of what is expected. An ASSERT inside the lambda leaves just
    // the lambda, so a flag that was not reached fails its check at the end.
    bool long_name = true, short_data = true, long_data = true, compressed_write = true;
    kernel_test_run([&] {
        TarArchive* tar = tar_archive_alloc(storage_);
        ASSERT_TRUE(tar_archive_open(tar, "/ext/tartest/w.tar", TarOpenModeWrite));
        // One character more than the name field holds. The name of 100 characters after it fills
        // the field completely and is accepted.
        const std::string name101(101, 'a');
        long_name = tar_archive_file_add_header(tar, name101.c_str(), 1);
        EXPECT_TRUE(tar_archive_file_add_header(tar, std::string(100, 'b').c_str(), 0));
        EXPECT_TRUE(tar_archive_file_finalize(tar));
        const uint8_t data[4] = {1, 2, 3, 4};
        // Four bytes are announced and three delivered, so finalizing must refuse. The next header
        // is still accepted: a refused member does not block the archive.
        ASSERT_TRUE(tar_archive_file_add_header(tar, "short", 4));
        EXPECT_TRUE(tar_archive_file_add_data_block(tar, data, 3));
        short_data = tar_archive_file_finalize(tar);
        ASSERT_TRUE(tar_archive_file_add_header(tar, "long", 2));
        // Four bytes for a member of two are refused at the data block, without waiting for the
        // finalize call.
        long_data = tar_archive_file_add_data_block(tar, data, 4);
        EXPECT_TRUE(tar_archive_store_data(tar, "stored", data, 4));
        tar_archive_free(tar);

        tar = tar_archive_alloc(storage_);
        compressed_write = tar_archive_open(tar, "/ext/tartest/w.tar", TarOpenModeReadHeatshrink);
        tar_archive_free(tar);
    });
    EXPECT_FALSE(long_name);
    EXPECT_FALSE(short_data);
    EXPECT_FALSE(long_data);
    EXPECT_FALSE(compressed_write); // no "HSDS" head
}

TEST_F(Tar, UnpackOneFileAndTruncatedMember) {
    sh("mkdir -p '" + work_ + "/one' && printf hello > '" + work_ + "/one/a.txt'");
    write_file(work_ + "/one/b.bin", random_bytes(3000, 9));
    ASSERT_TRUE(pack("/ext/tartest/one", "/ext/tartest/one.tar"));
    bool found = false, missing = true;
    kernel_test_run([&] {
        TarArchive* tar = tar_archive_alloc(storage_);
        ASSERT_TRUE(tar_archive_open(tar, "/ext/tartest/one.tar", TarOpenModeRead));
        found = tar_archive_unpack_file(tar, "b.bin", "/ext/tartest/b_copy.bin");
        // Searches the same open archive again after a hit; a name that is not there gives false.
        missing = tar_archive_unpack_file(tar, "nope", "/ext/tartest/nope");
        tar_archive_free(tar);
    });
    EXPECT_TRUE(found);
    EXPECT_FALSE(missing);
    EXPECT_EQ(read_file(work_ + "/b_copy.bin"), random_bytes(3000, 9));

    // An archive cut inside a member's data: an error, and no partial file.
    Bytes bytes = read_file(work_ + "/one.tar");
    std::string output;
    // The order of the two members depends on the folder walk, so a peer reads it from the
    // archive.
    ASSERT_EQ(sh("tar -tf '" + work_ + "/one.tar' | head -1", &output), 0);
    const bool b_first = output.rfind("b.bin", 0) == 0;
    // The cut falls 1500 bytes into the 3000 of b.bin. If b.bin comes first, only its header of
    // 512 precedes the data, giving 2012 bytes. Otherwise a.txt adds a header and one padded data
    // record, giving 1024 + 512 + 1500 = 3036.
    bytes.resize(b_first ? 512 + 1500 : 1024 + 512 + 1500);
    write_file(work_ + "/cut.tar", bytes);
    sh("mkdir -p '" + work_ + "/cut'");
    log_.clear();
    EXPECT_FALSE(unpack("/ext/tartest/cut.tar", "/ext/tartest/cut"));
    EXPECT_NE(access((work_ + "/cut/b.bin").c_str(), F_OK), 0) << log_.text();
}

TEST_F(Tar, DamagedHeaders) {
    sh("mkdir -p '" + work_ + "/d' && printf data > '" + work_ + "/d/x.txt'");
    ASSERT_TRUE(pack("/ext/tartest/d", "/ext/tartest/d.tar"));
    const Bytes good = read_file(work_ + "/d.tar");
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
    };
    // The archive starts with the header of x.txt, so the offsets are header offsets: the name
    // begins at 0, the size at 124 and the checksum field at 148.
    const Case cases[] = {
        {"checksum", 150, '9'},
        {"size_digit", 124, 'x'},
        {"name_byte", 0, 'Q'}, // checksum no longer matches
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one damaged byte is tested at a time.
        Bytes bad = good;
        bad[c.offset] = c.value;
        write_file(work_ + "/bad.tar", bad);
        sh("rm -rf '" + work_ + "/bad_out' && mkdir -p '" + work_ + "/bad_out'");
        EXPECT_FALSE(unpack("/ext/tartest/bad.tar", "/ext/tartest/bad_out"));
        EXPECT_EQ(entries("/ext/tartest/bad.tar"), -1);
    }
}

TEST_F(Tar, CompressedArchives) {
    const std::string src = work_ + "/src";
    plant_tree(src);
    std::string output;
    ASSERT_EQ(sh("tar --format=ustar -C '" + src + "' -cf '" + work_ + "/plain.tar' .", &output), 0) << output;
    const Bytes plain = read_file(work_ + "/plain.tar");
    Bytes ths;
    // The 13 and 6 have to be the same as those given to decode.js below.
    kernel_test_run([&] { ths = ths_encode(plain, 13, 6); }); // the codec allocates from the firmware heap
    write_file(work_ + "/res.ths", ths);
    sh("mkdir -p '" + work_ + "/ths_out'");
    log_.clear();
    EXPECT_TRUE(unpack("/ext/tartest/res.ths", "/ext/tartest/ths_out")) << log_.text();
    EXPECT_EQ(sh("diff -r '" + src + "' '" + work_ + "/ths_out'", &output), 0) << output;
    EXPECT_EQ(entries("/ext/tartest/res.ths"), 12); // "." and 11 members

    // The independent decoder reads our stream behind the 7-byte head as the same tar.
    const std::string peer_dir = work_ + "/peer";
    sh("mkdir -p '" + peer_dir + "'");
    write_file(peer_dir + "/res.hs", Bytes(ths.begin() + 7, ths.end()));
    const std::string peer_js = std::string(HEATSHRINK_PEER_DIR);
    // The decoder's packages are installed on the first run only; later runs find the folder and
    // need no network.
    if(access((peer_js + "/node_modules/heatshrink-ts").c_str(), F_OK) != 0) {
        ASSERT_EQ(sh("npm ci --prefix '" + peer_js + "' --no-audit --no-fund", &output), 0) << output;
    }
    ASSERT_EQ(sh("node '" + peer_js + "/decode.js' '" + peer_dir + "' 13 6", &output), 0) << output;
    EXPECT_EQ(read_file(peer_dir + "/res.out"), plain);

    // Progress counts bytes of the compressed file.
    int32_t processed = -1, total = -1;
    bool found = false;
    kernel_test_run([&] {
        TarArchive* tar = tar_archive_alloc(storage_);
        ASSERT_TRUE(tar_archive_open(tar, "/ext/tartest/res.ths", TarOpenModeReadHeatshrink));
        // The name needs its "./", since the archive was made from "." and stores it that way.
        found = tar_archive_unpack_file(tar, "./sub/notes.txt", "/ext/tartest/notes.txt");
        // Has to be read before the archive is freed. The -1 start values fail the checks if
        // nothing is delivered.
        tar_archive_get_read_progress(tar, &processed, &total);
        tar_archive_free(tar);
    });
    EXPECT_TRUE(found);
    EXPECT_EQ(read_file(work_ + "/notes.txt"), read_file(src + "/sub/notes.txt"));
    EXPECT_EQ(total, static_cast<int32_t>(ths.size()));
    EXPECT_GT(processed, 0);
    EXPECT_LE(processed, total);

    // Damaged compressed files: errors, never a crash or a hang.
    struct Bad {
        const char* name;
        Bytes bytes;
    };
    Bytes wrong_magic = ths;
    wrong_magic[0] = 'X';
    Bytes bad_window = ths;
    bad_window[5] = 30;
    Bytes flipped = ths;
    // Starts behind the 7-byte head, so the file still opens as a compressed archive and the
    // damage sits in the stream. XOR with a non-zero value changes each byte it touches.
    for(size_t i = 7; i < flipped.size(); i += 97)
        flipped[i] ^= 0x5A;
    // The cuts cover a head of 5 bytes instead of 7, a stream that ends halfway and a complete
    // head with no stream at all. An empty stream counts as an error, not as an archive without
    // members.
    const Bad bad[] = {
        {"short_head", Bytes(ths.begin(), ths.begin() + 5)},
        {"wrong_magic", wrong_magic},
        {"bad_window", bad_window},
        {"truncated", Bytes(ths.begin(), ths.begin() + static_cast<long>(ths.size() / 2))},
        {"head_only", Bytes(ths.begin(), ths.begin() + 7)},
        {"flipped", flipped},
    };
    for(const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        write_file(work_ + "/bad.ths", b.bytes);
        sh("rm -rf '" + work_ + "/bad_out' && mkdir -p '" + work_ + "/bad_out'");
        EXPECT_FALSE(unpack("/ext/tartest/bad.ths", "/ext/tartest/bad_out"));
    }
}

} // namespace
