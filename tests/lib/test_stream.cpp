// Streams of every kind: string streams in memory, file and buffered file
// streams on the simulated card, compared with the bytes on the host.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/toolbox/stream/stream.h"
#include "tests/support/kernel_test_util.h"
#include "tests/support/storage_start.h"

namespace {

namespace fs = std::filesystem;
using storage_test::card_dir;
using storage_test::read_host;
using storage_test::write_host;

// The parameter of the StreamKinds suite. Both switches below end in a default branch that means
// Buffered, so a kind added here without its own case would run as Buffered under that name.
enum class Kind { String, File, Buffered };

// The result becomes the suffix of a test name, so it has to stay unique per kind and made of
// letters, digits or underscores, as gtest requires.
const char* kind_name(Kind kind) {
    switch(kind) {
    case Kind::String:
        return "String";
    case Kind::File:
        return "File";
    default:
        return "Buffered";
    }
}

// The card root is /ext on the firmware side and card_dir() on the host, so tests read this same
// file back as card_dir() / "stream.bin".
constexpr const char kPath[] = "/ext/stream.bin";

// A fresh, empty, read-write stream of the kind.
Stream* open_stream(Kind kind, Storage* storage) {
    // The caller owns the stream and ends it with stream_free. The two file kinds share one path,
    // and FSOM_CREATE_ALWAYS empties what an earlier stream left there.
    switch(kind) {
    case Kind::String:
        return string_stream_alloc();
    case Kind::File: {
        Stream* stream = file_stream_alloc(storage);
        // EXPECT, not ASSERT: a fatal gtest assertion needs a function returning void, and this
        // one returns the stream.
        EXPECT_TRUE(file_stream_open(stream, kPath, FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        return stream;
    }
    default: {
        Stream* stream = buffered_file_stream_alloc(storage);
        EXPECT_TRUE(buffered_file_stream_open(stream, kPath, FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        return stream;
    }
    }
}

// Reads everything from the start, then puts the position back, so a test can look at the bytes
// halfway through without disturbing the steps that follow.
std::string content(Stream* stream) {
    size_t position = stream_tell(stream);
    std::string data(stream_size(stream), '\0');
    stream_rewind(stream);
    // The pointer and the full size are evaluated before resize runs. Cutting the string to the
    // count actually read makes a short read show up as a mismatch instead of trailing zero bytes.
    data.resize(stream_read(stream, reinterpret_cast<uint8_t*>(data.data()), data.size()));
    stream_seek(stream, (int32_t)position, StreamOffsetFromStart);
    return data;
}

// Writes at the current position and leaves it after the data. A failed ASSERT leaves only this
// helper, and the calling test goes on with its next line.
void put(Stream* stream, const std::string& data) {
    ASSERT_EQ(stream_write(stream, reinterpret_cast<const uint8_t*>(data.data()), data.size()), data.size());
}

// Looks at the card root only, since the iterator does not descend. Directory order is
// unspecified, so callers compare against an empty list or a single name.
std::vector<std::string> scratch_files() {
    std::vector<std::string> names;
    for(const auto& entry : fs::directory_iterator(card_dir())) {
        std::string name = entry.path().filename().string();
        // rfind with position 0 can match only at the start, which makes this a prefix test:
        // ".scratch.pad" and ".scratchy.pad" both count.
        if(name.rfind(".scratch", 0) == 0) names.push_back(name);
    }
    return names;
}

class StreamKinds : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // Every test starts from a wiped card, because several compare the exact list of scratch
        // files and would trip over another test's leftovers.
        storage_ = storage_test::start();
        storage_test::wipe_card();
    }
    // Runs `body` with a fresh stream in a firmware thread, then frees it.
    void with_stream(const std::function<void(Stream*)>& body) {
        Kind kind = GetParam();
        Storage* storage = storage_;
        // The lambda holds references to locals and to `body`, so this relies on kernel_test_run
        // returning only once the thread has finished. The host checks that tests make after
        // with_stream rely on it too.
        kernel_test_run([&] {
            Stream* stream = open_stream(kind, storage);
            body(stream);
            // A failed ASSERT inside `body` returns from `body` alone, so the stream is still
            // freed. Freeing comes before the host checks, which expect a buffered stream's last
            // bytes to be on the card by then.
            stream_free(stream);
        });
    }
    // String streams have no file behind them, so host comparisons are skipped for that kind.
    bool on_card() const {
        return GetParam() != Kind::String;
    }
    Storage* storage_ = nullptr;
};

TEST_P(StreamKinds, SeekStopsAtBothEndsAndAnswersFalse) {
    struct Case {
        int32_t start;
        int32_t offset;
        StreamOffset anchor;
        bool ok;
        size_t position;
    };
    // With "abcd" the valid positions are 0 to 4, where 4 is the end. A target outside is clamped
    // to the nearer end and the call answers false: from 2, +3 aims at 5 and stops at 4, while -5
    // from the end aims at -1 and stops at 0.
    const Case cases[] = {
        {2, 0, StreamOffsetFromStart, true, 0},
        {0, 4, StreamOffsetFromStart, true, 4},
        {0, 5, StreamOffsetFromStart, false, 4},
        {2, -1, StreamOffsetFromStart, false, 0},
        {2, 1, StreamOffsetFromCurrent, true, 3},
        {2, -3, StreamOffsetFromCurrent, false, 0},
        {2, 3, StreamOffsetFromCurrent, false, 4},
        {0, -1, StreamOffsetFromEnd, true, 3},
        {0, 1, StreamOffsetFromEnd, false, 4},
        {0, -5, StreamOffsetFromEnd, false, 0},
    };
    with_stream([&](Stream* stream) {
        put(stream, "abcd");
        for(const Case& c : cases) {
            // Each case sets its own start, because the one before left the position wherever its
            // seek stopped.
            ASSERT_TRUE(stream_seek(stream, c.start, StreamOffsetFromStart));
            EXPECT_EQ(stream_seek(stream, c.offset, c.anchor), c.ok) << c.start << " " << c.offset << " " << c.anchor;
            EXPECT_EQ(stream_tell(stream), c.position) << c.start << " " << c.offset << " " << c.anchor;
        }
        // Seeking beyond the end must not have grown the stream.
        EXPECT_EQ(stream_size(stream), 4U);
    });
}

TEST_P(StreamKinds, WritesOverwriteAndExtend) {
    with_stream([&](Stream* stream) {
        // End of stream means position equals size, not that a read has failed, so an empty stream
        // is at its end from the start.
        EXPECT_TRUE(stream_eof(stream));
        put(stream, "hello");
        EXPECT_TRUE(stream_eof(stream));
        ASSERT_TRUE(stream_seek(stream, 3, StreamOffsetFromStart));
        EXPECT_FALSE(stream_eof(stream));
        // Writing at 3 replaces "lo" and adds one byte: "hel" plus "p!!" gives "help!!". The next
        // two writes then only extend.
        EXPECT_EQ(stream_write_cstring(stream, "p!!"), 3U);
        EXPECT_EQ(stream_write_format(stream, "%d-%s", 42, "x"), 4U);
        EXPECT_EQ(stream_write_char(stream, '.'), 1U);
        EXPECT_EQ(content(stream), "help!!42-x.");
        stream_clean(stream);
        EXPECT_EQ(stream_size(stream), 0U);
        EXPECT_EQ(stream_tell(stream), 0U);
    });
    if(on_card()) {
        // Cleaning has to reach the file as well as the stream's own size and position.
        EXPECT_EQ(read_host(card_dir() / "stream.bin"), "");
    }
}

TEST_P(StreamKinds, ReadLineKeepsTheLineFeedAndDropsCarriageReturns) {
    const std::string long_line(100, 'x');
    with_stream([&](Stream* stream) {
        put(stream, "a\r\nb\n\r\n" + long_line + "\nlast");
        ASSERT_TRUE(stream_rewind(stream));
        // The null entry marks the place of the 100-character line, which is built at run time.
        // "\r\n" alone comes back as "\n", and "last" counts as a line though no line feed ends
        // it.
        const char* expected[] = {"a\n", "b\n", "\n", nullptr, "last"};
        RovaString* line = rova_string_alloc();
        for(const char* want : expected) {
            ASSERT_TRUE(stream_read_line(stream, line));
            EXPECT_EQ(rova_string_get_cstr(line), want ? std::string(want) : long_line + "\n");
        }
        // Once the data is used up the call answers false and empties the string, so the previous
        // line does not linger in it.
        EXPECT_FALSE(stream_read_line(stream, line));
        EXPECT_TRUE(rova_string_empty(line));
        rova_string_free(line);
    });
}

TEST_P(StreamKinds, SeekToCharNeverMatchesTheCurrentByte) {
    struct Case {
        size_t start;
        StreamDirection direction;
        bool found;
        size_t position;
    };
    // "a,b,c" plus 40 bytes so a search crosses a 32-byte block.
    const std::string data = "a,b,c" + std::string(40, '-') + ",";
    // The commas sit at 1, 3 and 45, and the size is 46. Starting on a comma skips it, so 1
    // forward finds 3 and 45 backward finds 3. From 46, the end, there is no current byte and
    // backward finds 45. A failed search leaves the position alone.
    const Case cases[] = {
        {1, StreamDirectionForward, true, 3},
        {0, StreamDirectionForward, true, 1},
        {3, StreamDirectionForward, true, 45},
        {45, StreamDirectionForward, false, 45},
        {45, StreamDirectionBackward, true, 3},
        {3, StreamDirectionBackward, true, 1},
        {1, StreamDirectionBackward, false, 1},
        {46, StreamDirectionBackward, true, 45},
    };
    with_stream([&](Stream* stream) {
        put(stream, data);
        for(const Case& c : cases) {
            ASSERT_TRUE(stream_seek(stream, (int32_t)c.start, StreamOffsetFromStart));
            EXPECT_EQ(stream_seek_to_char(stream, ',', c.direction), c.found) << c.start << " " << c.direction;
            EXPECT_EQ(stream_tell(stream), c.position) << c.start << " " << c.direction;
        }
    });
}

TEST_P(StreamKinds, InsertAndDeleteInTheMiddle) {
    struct Case {
        const char* name;
        size_t position;
        size_t delete_size;
        const char* insert; // null: delete only
        const char* result;
        size_t new_position;
    };
    // The position ends after the inserted text: replacing one byte at 1 by "ZZZ" gives 1 + 3 = 4.
    // Deleting more than remains is no error: 10 bytes from 2 removes just "cd". The last case
    // passes an empty string rather than null, so it goes through the insert call with nothing to
    // insert.
    const Case cases[] = {
        {"insert two at 2", 2, 0, "XY", "abXYcd", 4},
        {"delete past the end", 2, 10, nullptr, "ab", 2},
        {"replace one", 1, 1, "ZZZ", "aZZZcd", 4},
        {"insert at the end", 4, 5, "!", "abcd!", 5},
        {"delete at the start", 0, 3, nullptr, "d", 0},
        {"replace all by nothing", 0, 4, "", "", 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new stream, so the edits of one never reach the next.
        with_stream([&](Stream* stream) {
            put(stream, "abcd");
            ASSERT_TRUE(stream_seek(stream, (int32_t)c.position, StreamOffsetFromStart));
            bool ok = c.insert ? stream_delete_and_insert_cstring(stream, c.delete_size, c.insert) :
                                 stream_delete(stream, c.delete_size);
            EXPECT_TRUE(ok);
            EXPECT_EQ(stream_tell(stream), c.new_position);
            EXPECT_EQ(content(stream), c.result);
        });
        if(on_card()) {
            EXPECT_EQ(read_host(card_dir() / "stream.bin"), c.result);
            // Edits in the middle of a file go through a scratch file, and a finished edit must
            // not leave it on the card.
            EXPECT_TRUE(scratch_files().empty());
        }
    }
}

TEST_P(StreamKinds, InsertHelpersOfEveryForm) {
    with_stream([&](Stream* stream) {
        put(stream, "[]");
        RovaString* text = rova_string_alloc_set_str("s");
        // Position 1 lies before the "]". Each insert moves past its own text, so the pieces line
        // up in call order with "]" pushed along behind them.
        ASSERT_TRUE(stream_seek(stream, 1, StreamOffsetFromStart));
        EXPECT_TRUE(stream_insert_char(stream, 'c'));
        EXPECT_TRUE(stream_insert_string(stream, text));
        EXPECT_TRUE(stream_insert_cstring(stream, "z"));
        EXPECT_TRUE(stream_insert_format(stream, "%03d", 7));
        // The length is given explicitly, so the zero byte is stored as data instead of ending the
        // text.
        EXPECT_TRUE(stream_insert(stream, reinterpret_cast<const uint8_t*>("\0b"), 2));
        // Deletes the one byte after the position, which is the original "]", and puts "#" in its
        // place. The next call deletes nothing and just inserts.
        EXPECT_TRUE(stream_delete_and_insert_char(stream, 1, '#'));
        EXPECT_TRUE(stream_delete_and_insert_format(stream, 0, "<%s>", "f"));
        // The explicit length of 13 keeps the bytes after the embedded zero in the comparison.
        EXPECT_EQ(content(stream), std::string("[csz007\0b#<f>", 13));
        rova_string_free(text);
    });
}

TEST_P(StreamKinds, CopySplitLoadAndSave) {
    Storage* storage = storage_;
    write_host(card_dir() / "in.txt", "0123456789");
    with_stream([&](Stream* stream) {
        EXPECT_EQ(stream_load_from_file(stream, storage, "/ext/in.txt"), 10U);
        // A missing file loads 0 bytes and leaves the ten already loaded in place, which the split
        // below depends on.
        EXPECT_EQ(stream_load_from_file(stream, storage, "/ext/missing.txt"), 0U);
        ASSERT_TRUE(stream_seek(stream, 4, StreamOffsetFromStart));
        Stream* left = string_stream_alloc();
        Stream* right = string_stream_alloc();
        // Divides at position 4: the bytes before it go left, the rest go right, and the source
        // keeps both its content and its position.
        EXPECT_TRUE(stream_split(stream, left, right));
        EXPECT_EQ(stream_tell(stream), 4U);
        EXPECT_EQ(content(left), "0123");
        EXPECT_EQ(content(right), "456789");
        // From the position on: nothing at the end, everything after a rewind.
        stream_seek(stream, 0, StreamOffsetFromEnd);
        EXPECT_EQ(stream_save_to_file(stream, storage, "/ext/tail.txt", FSOM_CREATE_ALWAYS), 0U);
        stream_rewind(stream);
        EXPECT_EQ(stream_save_to_file(stream, storage, "/ext/all.txt", FSOM_CREATE_ALWAYS), 10U);
        // The count is the six bytes of `right`, and nothing of the old "0123" remains in `left`.
        EXPECT_EQ(stream_copy_full(right, left), 6U);
        EXPECT_EQ(content(left), "456789");
        stream_free(left);
        stream_free(right);
    });
    EXPECT_EQ(read_host(card_dir() / "tail.txt"), "");
    EXPECT_EQ(read_host(card_dir() / "all.txt"), "0123456789");
}

// Every kind must behave as a plain byte array would, across cache edges.
TEST_P(StreamKinds, RandomOperationsMatchAByteArray) {
    // The fixed seed and plain modulo give the same sequence on each run, so the step number in a
    // failure message points to the same operation again.
    std::mt19937 random(7);
    // `model` and `position` mirror the stream. Each branch updates both as needed, and the checks
    // at the end of a step compare them, so a difference is caught at the step that caused it.
    std::string model;
    size_t position = 0;
    with_stream([&](Stream* stream) {
        for(int step = 0; step < 600; step++) {
            int op = (int)(random() % 4);
            // A few kilobytes: past the 1024-byte cache many times, small for the firmware heap.
            if(op == 0 && model.size() < 6000) {
                // Lengths run from 0 to 1499, so empty writes are covered. The model is below 6000
                // bytes on entry here, which keeps it under 7500 afterwards.
                std::string data(random() % 1500, '\0');
                for(char& c : data) c = (char)('a' + random() % 26);
                ASSERT_EQ(stream_write(stream, reinterpret_cast<const uint8_t*>(data.data()), data.size()), data.size());
                // A write may straddle the end: with size 100, position 80 and 50 bytes, the model
                // grows to 130, and the last 20 old bytes are overwritten.
                if(position + data.size() > model.size()) model.resize(position + data.size());
                model.replace(position, data.size(), data);
                position += data.size();
            } else if(op <= 1) {
                // Operation 0 also lands here once the model has reached 6000 bytes, so the stream
                // is read instead of growing further.
                std::string data(random() % 1500, '\0');
                size_t got = stream_read(stream, reinterpret_cast<uint8_t*>(data.data()), data.size());
                // A read stops at the end: size 100 and position 90 give 10 bytes for a request of
                // 50. The subtraction cannot wrap, as the position never exceeds the size.
                size_t want = std::min(data.size(), model.size() - position);
                ASSERT_EQ(got, want) << "step " << step;
                ASSERT_EQ(data.substr(0, got), model.substr(position, want)) << "step " << step;
                position += got;
            } else if(op == 2) {
                int32_t offset = (int32_t)(random() % 3000) - 1500;
                // Signed, so a target before the start stays negative for the range test. From
                // position 200, an offset of -500 gives -300: the seek must answer false and the
                // position becomes 0.
                int64_t target = (int64_t)position + offset;
                bool inside = target >= 0 && target <= (int64_t)model.size();
                ASSERT_EQ(stream_seek(stream, offset, StreamOffsetFromCurrent), inside) << "step " << step;
                position = (size_t)std::clamp<int64_t>(target, 0, (int64_t)model.size());
            } else {
                ASSERT_EQ(stream_eof(stream), position == model.size()) << "step " << step;
            }
            ASSERT_EQ(stream_tell(stream), position) << "step " << step;
            ASSERT_EQ(stream_size(stream), model.size()) << "step " << step;
        }
        EXPECT_EQ(content(stream), model);
    });
    if(on_card()) {
        // By now the stream has been freed, so this compares the bytes that reached the card,
        // including those a buffered stream still held at the end.
        EXPECT_EQ(read_host(card_dir() / "stream.bin"), model);
    }
}

// Runs each TEST_P above once per kind, and the generator puts the kind's name instead of an index
// into the test name.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, StreamKinds, testing::Values(Kind::String, Kind::File, Kind::Buffered),
    [](const testing::TestParamInfo<Kind>& case_info) { return std::string(kind_name(case_info.param)); });

// ---- File streams only ------------------------------------------------------------------------

class FileStreams : public testing::Test {
protected:
    void SetUp() override {
        storage_ = storage_test::start();
        storage_test::wipe_card();
    }
    Storage* storage_ = nullptr;
};

TEST_F(FileStreams, RewriteTakesTheFirstFreeScratchNameAndLeavesOthersAlone) {
    // Occupies the plain scratch name beforehand, so the rewrite has to choose another one and
    // must neither overwrite nor remove this file.
    write_host(card_dir() / ".scratch.pad", "someone else's");
    write_host(card_dir() / "f.txt", "abc");
    Storage* storage = storage_;
    kernel_test_run([&] {
        Stream* stream = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(stream, "/ext/f.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(stream_seek(stream, 1, StreamOffsetFromStart));
        EXPECT_TRUE(stream_insert_cstring(stream, "-"));
        stream_free(stream);
    });
    EXPECT_EQ(read_host(card_dir() / "f.txt"), "a-bc");
    EXPECT_EQ(read_host(card_dir() / ".scratch.pad"), "someone else's");
    EXPECT_EQ(scratch_files(), std::vector<std::string>{".scratch.pad"});
}

TEST_F(FileStreams, ReadOnlyStreamRefusesRewritesAndStaysAsItWas) {
    write_host(card_dir() / "ro.txt", "abc");
    Storage* storage = storage_;
    kernel_test_run([&] {
        Stream* stream = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(stream, "/ext/ro.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(stream_seek(stream, 1, StreamOffsetFromStart));
        // Insertion needs write access, so it fails as a whole: position, file content and card
        // directory are all checked to be unchanged.
        EXPECT_FALSE(stream_insert_cstring(stream, "-"));
        EXPECT_EQ(stream_tell(stream), 1U);
        stream_free(stream);
    });
    EXPECT_EQ(read_host(card_dir() / "ro.txt"), "abc");
    EXPECT_TRUE(scratch_files().empty());
}

TEST_F(FileStreams, FailedCallbackLeavesTheFileAndRemovesTheScratch) {
    write_host(card_dir() / "f.txt", "abcdef");
    Storage* storage = storage_;
    kernel_test_run([&] {
        Stream* stream = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(stream, "/ext/f.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(stream_seek(stream, 2, StreamOffsetFromStart));
        // The callback supplies the replacement by writing to the scratch stream, and its result
        // decides whether the rewrite goes on. It captures nothing, so it converts to a plain
        // function pointer; the unused argument is the context, null here.
        auto refuse = [](Stream* scratch, const void*) {
            stream_write_cstring(scratch, "partial");
            return false;
        };
        // The bytes written before the refusal went to the scratch file only, so "partial" must
        // not appear in the original.
        EXPECT_FALSE(stream_delete_and_insert(stream, 2, refuse, nullptr));
        EXPECT_EQ(stream_tell(stream), 2U);
        stream_free(stream);
    });
    EXPECT_EQ(read_host(card_dir() / "f.txt"), "abcdef");
    EXPECT_TRUE(scratch_files().empty());
}

// A scratch file that cannot be moved over the original (read-only here) is copied back instead.
TEST_F(FileStreams, RewriteFallsBackToCopyingWhenTheMoveIsRefused) {
    write_host(card_dir() / "f.txt", "0123456789");
    Storage* storage = storage_;
    kernel_test_run([&] {
        Stream* stream = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(stream, "/ext/f.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(stream_seek(stream, 2, StreamOffsetFromStart));
        auto write_and_protect = [](Stream* scratch, const void*) {
            // The scratch file already exists while the callback runs, and on a wiped card it has
            // the plain name. Write permission is taken away here, after opening but before the
            // move, so writing still works and the move is what fails.
            fs::permissions(card_dir() / ".scratch.pad", fs::perms::owner_write, fs::perm_options::remove);
            return stream_write_cstring(scratch, "ab") == 2;
        };
        // Takes "234" out at position 2 and puts "ab" in: "01" + "ab" + "56789". The position ends
        // at 2 + 2 = 4, just as when the move succeeds.
        EXPECT_TRUE(stream_delete_and_insert(stream, 3, write_and_protect, nullptr));
        EXPECT_EQ(stream_tell(stream), 4U);
        EXPECT_EQ(content(stream), "01ab56789");
        stream_free(stream);
    });
    EXPECT_EQ(read_host(card_dir() / "f.txt"), "01ab56789");
    // The card refuses to remove a read-only file, so this scratch file stays.
    EXPECT_EQ(scratch_files(), std::vector<std::string>{".scratch.pad"});
    // Gives the write permission back so that the file is not left read-only for whatever clears
    // the card next.
    fs::permissions(card_dir() / ".scratch.pad", fs::perms::owner_write, fs::perm_options::add);
}

// The handle stays usable on the rewritten file, and another thread's open waits its turn.
TEST_F(FileStreams, RewrittenFileStaysOpenOnItsNewContent) {
    write_host(card_dir() / "f.txt", "0123456789");
    Storage* storage = storage_;
    kernel_test_run([&] {
        Stream* stream = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(stream, "/ext/f.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(stream_seek(stream, 5, StreamOffsetFromStart));
        // Cuts the last five bytes and adds three, so size and position are both 8. The "Z"
        // written next, through the same handle, must land at 8 in the new file and not in the
        // replaced one.
        EXPECT_TRUE(stream_delete_and_insert_cstring(stream, 5, "abc"));
        EXPECT_EQ(stream_size(stream), 8U);
        EXPECT_EQ(stream_write_cstring(stream, "Z"), 1U);
        EXPECT_EQ(content(stream), "01234abcZ");
        // Closing first and freeing afterwards is a supported order: the free has to cope with a
        // stream already closed.
        EXPECT_TRUE(file_stream_close(stream));
        stream_free(stream);
    });
    EXPECT_EQ(read_host(card_dir() / "f.txt"), "01234abcZ");
}

TEST_F(FileStreams, BufferedCloseAndSyncWriteThePendingCache) {
    Storage* storage = storage_;
    kernel_test_run([&] {
        Stream* stream = buffered_file_stream_alloc(storage);
        ASSERT_TRUE(buffered_file_stream_open(stream, "/ext/b.txt", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        stream_write_cstring(stream, "cached");
        // Creating the file happens at once, but the six bytes are still in the cache, so the host
        // sees an empty file.
        EXPECT_EQ(read_host(card_dir() / "b.txt"), "");
        // Sync writes the cache out and keeps the stream open at its position, so "+more"
        // continues after "cached".
        EXPECT_TRUE(buffered_file_stream_sync(stream));
        EXPECT_EQ(read_host(card_dir() / "b.txt"), "cached");
        stream_write_cstring(stream, "+more");
        EXPECT_TRUE(buffered_file_stream_close(stream));
        // The error is read after the close, so it also covers the write that closing performs.
        EXPECT_EQ(buffered_file_stream_get_error(stream), FSE_OK);
        stream_free(stream);
    });
    EXPECT_EQ(read_host(card_dir() / "b.txt"), "cached+more");
}

// Both pick scratch names while the other's may be in flight.
TEST_F(FileStreams, TwoThreadsRewritingAtOnceBothSucceed) {
    Storage* storage = storage_;
    constexpr int kRounds = 20;
    // Each thread writes its own element only, and both are read after the joins, so no lock is
    // needed.
    bool ok[2] = {true, true};
    kernel_test_run([&] {
        // Declared outside the loop because each thread is handed the address of its body, which
        // must stay valid until the thread is joined.
        std::function<int32_t()> bodies[2];
        RovaThread* threads[2];
        for(int t = 0; t < 2; t++) {
            // `t` is captured by value, since the loop variable has moved on or is gone by the
            // time the thread runs. The other captures outlive both threads.
            bodies[t] = [&, t] {
                Stream* stream = file_stream_alloc(storage);
                std::string path = "/ext/t" + std::to_string(t) + ".txt";
                ok[t] = file_stream_open(stream, path.c_str(), FSAM_READ_WRITE, FSOM_CREATE_ALWAYS);
                for(int i = 0; i < kRounds && ok[t]; i++) {
                    // Inserting at the start makes each round rewrite the whole file through a
                    // scratch file. A failure ends the loop, so `ok` keeps it. Twenty good rounds
                    // leave exactly twenty letters.
                    ok[t] = stream_rewind(stream) && stream_insert_char(stream, (char)('a' + t));
                }
                stream_free(stream);
                return 0;
            };
            threads[t] = ktest::thread_of("Rewriter", RovaThreadPriorityNormal, &bodies[t]);
        }
        // Both threads are started before either is joined, otherwise the rewrites would run one
        // after the other and never compete for a name.
        for(RovaThread* thread : threads) rova_thread_start(thread);
        for(RovaThread* thread : threads) ktest::join_free(thread);
    });
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    EXPECT_EQ(read_host(card_dir() / "t0.txt"), std::string(kRounds, 'a'));
    EXPECT_EQ(read_host(card_dir() / "t1.txt"), std::string(kRounds, 'b'));
    EXPECT_TRUE(scratch_files().empty());
}

TEST_F(FileStreams, LeftoverScratchFilesGoAtTheNextMount) {
    // The cleanup takes the exact name form, with nothing or a number after ".scratch", and only
    // in the card root. ".scratchy.pad" merely shares the prefix and the last file is in a
    // directory, so both must survive.
    write_host(card_dir() / ".scratch.pad", "x");
    write_host(card_dir() / ".scratch12.pad", "x");
    write_host(card_dir() / ".scratchy.pad", "mine");
    write_host(card_dir() / "dir" / ".scratch.pad", "mine too");
    Storage* storage = storage_;
    kernel_test_run([&] {
        ASSERT_EQ(storage_sd_unmount(storage), FSE_OK);
        ASSERT_EQ(storage_sd_mount(storage), FSE_OK);
    });
    EXPECT_EQ(scratch_files(), std::vector<std::string>{".scratchy.pad"});
    EXPECT_EQ(read_host(card_dir() / "dir" / ".scratch.pad"), "mine too");
}

TEST(StreamDump, PrintsSizePositionAndData) {
    std::string out;
    kernel_test_run([&] {
        // Appends by length to the string passed as context, as output may arrive in several
        // pieces.
        auto capture = [](const char* data, size_t size, void* context) {
            static_cast<std::string*>(context)->append(data, size);
        };
        rova_thread_set_stdout_callback(capture, &out);
        Stream* stream = string_stream_alloc();
        stream_write_cstring(stream, "ab\nc");
        stream_seek(stream, 1, StreamOffsetFromStart);
        stream_dump_data(stream);
        // Output may still wait in the thread's buffer, so it is flushed before `out` is examined
        // and before the callback goes.
        rova_thread_stdout_flush();
        EXPECT_EQ(stream_tell(stream), 1U);
        // The callback points at the local `out`, so it is detached before the string is edited
        // and long before it goes out of scope.
        rova_thread_set_stdout_callback(nullptr, nullptr);
        char head[64];
        // The address differs between runs. This rebuilds the first line just for its length,
        // which is then cut from the output and replaced by fixed text.
        snprintf(head, sizeof(head), "stream %p\r\n", (void*)stream);
        out = out.substr(strlen(head)).insert(0, "stream ADDRESS\r\n");
        stream_free(stream);
    });
    EXPECT_EQ(out, "stream ADDRESS\r\nsize = 4\r\ntell = 1\r\nDATA START\r\nab\nc\r\nDATA END\r\n");
}

TEST(StreamDeathTest, KindCallsOnAnotherKindAreFailedChecks) {
    // This style runs the test binary again for the child process instead of continuing from a
    // bare fork, which matters in a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"file open on a string stream",
         [] {
             Stream* stream = string_stream_alloc();
             file_stream_open(stream, kPath, FSAM_READ, FSOM_OPEN_EXISTING);
         }},
        {"buffered sync on a string stream", [] { buffered_file_stream_sync(string_stream_alloc()); }},
        {"null stream", [] { stream_tell(nullptr); }},
    };
    for(const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        // The empty pattern matches any error output, so only the death itself is checked. Each
        // body runs in the child process, and the streams it allocates vanish with it.
        EXPECT_DEATH(kernel_test_run(body), "");
    }
}

} // namespace
