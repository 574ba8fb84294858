// File browser and its directory worker on the test card: frames against
// golden images, navigation, filters, the way up and the window of a long
// folder, all driven with input events.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "applications/services/gui/modules/file_browser.h"
#include "applications/services/gui/modules/file_browser_worker.h"
#include "rova/core/kernel.h"
#include "tests/gui/module_test_support.h"
#include "tests/support/storage_start.h"

namespace {

using module_test::ModuleTest;

struct Picks {
    std::vector<std::string> paths;
    RovaString* result = nullptr;
};

void on_pick(void* context) {
    Picks* picks = static_cast<Picks*>(context);
    picks->paths.push_back(rova_string_get_cstr(picks->result));
}

// Names items "Item 0", "Item 1", ... in the order the worker hands them on,
// so that frames do not depend on the card's directory order.
struct Namer {
    int next = 0;
};

bool name_in_order(RovaString* path, void* context, uint8_t** icon, RovaString* name) {
    (void)path;
    (void)icon;
    rova_string_printf(name, "Item %d", static_cast<Namer*>(context)->next++);
    return false;
}

class FileBrowserTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        storage_test::start();
        storage_test::wipe_card();
    }
    static void plant(const std::string& path, const std::string& content = "x") {
        storage_test::write_host(storage_test::card_dir() / path, content);
    }
    static void plant_dir(const std::string& path) {
        std::filesystem::create_directories(storage_test::card_dir() / path);
    }
    // Lets the worker and the storage thread finish what they were asked.
    static void settle() {
        rova_delay_ms(5);
    }

    struct Session {
        FileBrowser* browser;
        RovaString* result;
        Picks picks;
        View* view() const {
            return file_browser_get_view(browser);
        }
    };
    Session* open(const char* start, const char* filter = "", const char* base = nullptr, bool hide_ext = false,
                  FileBrowserLoadItemCallback item_cb = nullptr, void* item_ctx = nullptr) {
        Session* s = new Session();
        s->result = rova_string_alloc();
        s->picks.result = s->result;
        s->browser = file_browser_alloc(s->result);
        file_browser_configure(s->browser, filter, base, true, true, nullptr, hide_ext);
        file_browser_set_callback(s->browser, on_pick, &s->picks);
        file_browser_set_item_callback(s->browser, item_cb, item_ctx);
        RovaString* path = rova_string_alloc_set_str(start);
        file_browser_start(s->browser, path);
        rova_string_free(path);
        view_enter(s->view());
        settle();
        return s;
    }
    static void close(Session* s) {
        view_exit(s->view());
        file_browser_stop(s->browser);
        file_browser_free(s->browser);
        rova_string_free(s->result);
        delete s;
    }
    // Ok on the selection, then the chosen path (or "" when nothing was chosen).
    static std::string pick(Session* s) {
        const size_t before = s->picks.paths.size();
        EXPECT_TRUE(tap(s->view(), InputKeyOk));
        settle();
        return s->picks.paths.size() > before ? s->picks.paths.back() : "";
    }
    static void press(Session* s, InputKey k, int times = 1) {
        for(int i = 0; i < times; i++) {
            tap(s->view(), k);
            settle();
        }
    }
};

struct FrameCase {
    const char* name;
    std::vector<const char*> files; // planted; a trailing "/" makes a folder
    const char* start;
    bool ordered_names; // items named in load order
    std::vector<InputKey> keys;
};

const FrameCase kFrames[] = {
    {"file_browser_empty_root", {}, "/ext", false, {}},
    {"file_browser_empty_subfolder", {"empty/"}, "/ext/empty", false, {}},
    {"file_browser_file_preselected", {"docs/readme.txt"}, "/ext/docs/readme.txt", false, {}},
    {"file_browser_back_entry_selected", {"docs/readme.txt"}, "/ext/docs/readme.txt", false, {InputKeyUp}},
    {"file_browser_typical_with_scrollbar",
     {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"},
     "/ext",
     true,
     {InputKeyDown, InputKeyDown}},
    {"file_browser_scrolled_to_the_end",
     {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"},
     "/ext",
     true,
     {InputKeyUp}},
};

class FileBrowserFrames : public FileBrowserTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(FileBrowserFrames, MatchesGoldenImage) {
    const FrameCase& c = GetParam();
    for(const char* f : c.files) {
        const std::string name(f);
        if(name.back() == '/') {
            plant_dir(name);
        } else {
            plant(name);
        }
    }
    run([&] {
        Namer namer;
        Session* s = open(c.start, "", nullptr, false, c.ordered_names ? name_in_order : nullptr, &namer);
        for(InputKey k : c.keys) press(s, k);
        draw(s->view());
        close(s);
    });
    EXPECT_TRUE(frame_matches(c.name));
}

INSTANTIATE_TEST_SUITE_P(FileBrowser, FileBrowserFrames, testing::ValuesIn(kFrames),
                         [](const testing::TestParamInfo<FrameCase>& case_info) { return std::string(case_info.param.name); });

TEST(FileBrowserWorkerHelpers, FilterMatchesEndingsInAnyCase) {
    struct Case {
        const char* name;
        const char* filter;
        bool passes;
    } const cases[] = {
        {"game.nap", ".nap|.js", true},   {"SCRIPT.JS", ".nap|.js", true}, {"notes.txt", ".nap|.js", false},
        {"anything", "", true},           {"anything", "*", true},         {"a.txt", ".nap|*", true},
        {"a.txt", ".nap||.js", true}, // an empty entry passes everything
        {"nap", ".nap", false},           {"x.NaP", ".nAp", true},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(file_browser_worker_name_matches(c.name, c.filter), c.passes) << c.name << " / " << c.filter;
    }
}

TEST(FileBrowserWorkerHelpers, PathsThatClimbAreRefused) {
    struct Case {
        const char* path;
        bool safe;
    } const cases[] = {
        {"/ext", true},         {"/ext/apps/a.nap", true}, {"/ext/..", false},      {"/ext/a/../../etc", false},
        {"/ext/./a", false},    {"/ext//a", false},        {"ext/a", false},        {"/ext/a/", false},
        {"/ext/...", true},     {"/ext/..a", true},        {"", false},
    };
    for(const Case& c : cases) EXPECT_EQ(file_browser_worker_path_is_safe(c.path), c.safe) << c.path;
}

TEST_F(FileBrowserTest, WithoutFilterListsEverythingButDotFilesAndAssets) {
    plant("a.txt");
    plant(".hidden");
    plant("assets/icon.png");
    plant("data/keep");
    std::set<std::string> seen;
    run([&] {
        Session* s = open("/ext");
        for(int i = 0; i < 3; i++) {
            const std::string chosen = pick(s);
            if(chosen.empty()) {
                // A folder: note it and come back.
                seen.insert("folder");
                press(s, InputKeyLeft);
            } else {
                seen.insert(chosen);
            }
            press(s, InputKeyDown);
        }
        close(s);
    });
    EXPECT_EQ(seen, (std::set<std::string>{"/ext/a.txt", "folder"}));
}

TEST_F(FileBrowserTest, FilterOfTwoEndingsAcceptsEitherInAnyCase) {
    plant("apps/one.nap");
    plant("apps/TWO.JS");
    plant("apps/three.txt");
    std::set<std::string> chosen;
    run([&] {
        Session* s = open("/ext/apps", ".nap|.js");
        press(s, InputKeyDown); // past ". ."
        for(int i = 0; i < 3; i++) {
            const std::string path = pick(s);
            if(!path.empty()) chosen.insert(path);
            press(s, InputKeyDown);
        }
        close(s);
    });
    EXPECT_EQ(chosen, (std::set<std::string>{"/ext/apps/one.nap", "/ext/apps/TWO.JS"}));
}

TEST_F(FileBrowserTest, StartOnAFileSelectsItAndOnAMissingPathOpensTheNearestFolder) {
    plant("deep/a.txt");
    plant("deep/b.txt");
    plant("deep/c.txt");
    run([&] {
        for(const char* name : {"a.txt", "b.txt", "c.txt"}) {
            const std::string path = std::string("/ext/deep/") + name;
            Session* s = open(path.c_str());
            EXPECT_EQ(pick(s), path);
            close(s);
        }
        Session* s = open("/ext/deep/missing/more/x.txt");
        press(s, InputKeyDown); // the first entry after ". ."
        EXPECT_EQ(pick(s).rfind("/ext/deep/", 0), 0u);
        close(s);
    });
}

TEST_F(FileBrowserTest, BackEntryGoesUpAndTheSelectionIsKept) {
    plant("top/inner/file.txt");
    plant("top/z.txt");
    run([&] {
        Session* s = open("/ext/top", "", "/ext/top");
        press(s, InputKeyDown);
        // The card decides the order: when z.txt comes first, step to "inner".
        if(!pick(s).empty()) {
            press(s, InputKeyDown);
            EXPECT_EQ(pick(s), "") << "a folder is entered, not chosen";
        }
        press(s, InputKeyDown); // past ". ." in "inner"
        EXPECT_EQ(pick(s), "/ext/top/inner/file.txt");
        press(s, InputKeyUp);
        EXPECT_EQ(pick(s), "") << "the back entry goes up, it chooses nothing";
        // Up again with "inner" selected: Ok enters it once more.
        EXPECT_EQ(pick(s), "");
        press(s, InputKeyDown);
        EXPECT_EQ(pick(s), "/ext/top/inner/file.txt");
        close(s);
    });
}

// Names the row cannot hold: cut when selected (it scrolls instead),
// ellipsised otherwise, and UTF-8 the font lacks stays inside the row.
TEST_F(FileBrowserTest, LongNamesStayInsideTheirRow) {
    const std::string long_file = std::string(200, 'W') + ".txt";
    const std::string utf8_file = "\xc5\xbc\xc3\xb3\xc5\x82w \xe2\x82\xac\xf0\x9f\x98\x80.txt";
    plant("s/" + long_file);
    plant_dir("k/" + std::string(250, 'M'));
    plant("u/" + utf8_file);
    struct Case {
        std::string start;
        const char* golden;
    } const cases[] = {
        {"/ext/s/" + long_file, "file_browser_long_name_selected"},
        {"/ext/k", "file_browser_long_name_ellipsised"},
        {"/ext/u/" + utf8_file, "file_browser_utf8_name"},
    };
    for(const Case& c : cases) {
        run([&] {
            Session* s = open(c.start.c_str());
            draw(s->view());
            close(s);
        });
        EXPECT_TRUE(frame_matches(c.golden));
    }
}

TEST_F(FileBrowserTest, BackInTheStartFolderIsLeftToTheOwnerLeftStillGoesUp) {
    plant("base/sub/f.txt");
    plant("base/g.txt");
    run([&] {
        Session* s = open("/ext/base", "", "/ext/base");
        EXPECT_FALSE(tap(s->view(), InputKeyBack)) << "the owner closes the browser";
        EXPECT_TRUE(tap(s->view(), InputKeyLeft));
        settle();
        // Now in /ext, a root: Back and Left do nothing more.
        EXPECT_FALSE(tap(s->view(), InputKeyBack));
        EXPECT_TRUE(tap(s->view(), InputKeyLeft));
        close(s);

        s = open("/ext/base/sub/f.txt", "", "/ext/base");
        EXPECT_TRUE(tap(s->view(), InputKeyBack)) << "below the start folder Back goes up";
        settle();
        EXPECT_FALSE(tap(s->view(), InputKeyBack));
        close(s);
    });
}

TEST_F(FileBrowserTest, HeldDownStepsOneThenThreeOrFiveEverySecondEventAndWraps) {
    for(int i = 0; i < 40; i++) plant("many/f" + std::to_string(100 + i));
    std::vector<std::string> trail;
    run([&] {
        Session* s = open("/ext/many", "", nullptr, false);
        // Root of the list is ". ."; the order of files is the card's, so
        // positions are read back as ranks in a first full pass.
        std::vector<std::string> order;
        press(s, InputKeyDown);
        for(int i = 0; i < 40; i++) {
            order.push_back(pick(s));
            press(s, InputKeyDown);
        }
        EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 40u);
        // Back at ". ." after the wrap. Hold Down: Press, then Repeats.
        key(s->view(), InputKeyDown, InputTypePress);
        std::vector<int> positions;
        for(int i = 0; i < 14; i++) {
            key(s->view(), InputKeyDown, InputTypeRepeat);
            settle();
            const std::string chosen = pick(s);
            auto at = std::find(order.begin(), order.end(), chosen);
            positions.push_back(at == order.end() ? -1 : static_cast<int>(at - order.begin()) + 1);
        }
        key(s->view(), InputKeyDown, InputTypeRelease);
        // Steps 1 six times, then 3, 0, 3, 0, 5, 0, 5, 0 (the Ok taps in between do not count).
        const std::vector<int> expected = {1, 2, 3, 4, 5, 6, 9, 9, 12, 12, 17, 17, 22, 22};
        EXPECT_EQ(positions, expected);
        close(s);
    });
}

TEST_F(FileBrowserTest, ExtensionsAreHiddenOnRequest) {
    plant("n/report.final.txt");
    run([&] {
        Session* s = open("/ext/n", "", nullptr, true);
        press(s, InputKeyDown);
        draw(s->view());
        close(s);
    });
    EXPECT_TRUE(frame_matches("file_browser_hidden_extension"));
}

// A 10x10 raw image blob (format byte 0, then two bytes a row): a checkerboard.
bool icon_for_nap(RovaString* path, void* context, uint8_t** icon, RovaString* name) {
    (void)context;
    if(!rova_string_end_with_str(path, ".nap")) return false; // others keep the type icon
    uint8_t* blob = *icon;
    blob[0] = 0;
    for(int row = 0; row < 10; row++) {
        blob[1 + 2 * row] = row % 2 ? 0xAA : 0x55;
        blob[2 + 2 * row] = row % 2 ? 0x02 : 0x01;
    }
    rova_string_set_str(name, "Custom name");
    return true;
}

TEST_F(FileBrowserTest, ItemCallbackGivesIconsAndNamesOnlyWhereItSaysSo) {
    plant("c/game.nap");
    plant("d/plain.txt");
    const struct {
        const char* start;
        const char* golden;
    } cases[] = {
        {"/ext/c/game.nap", "file_browser_custom_icon"},
        {"/ext/d/plain.txt", "file_browser_callback_declined"}, // the type icon and the file's name
    };
    for(const auto& c : cases) {
        run([&] {
            Session* s = open(c.start, "", nullptr, false, icon_for_nap, nullptr);
            draw(s->view());
            close(s);
        });
        EXPECT_TRUE(frame_matches(c.golden));
    }
}

// A folder of 2,000 files: every entry can be reached one step at a time
// and is loaded when it is selected, whichever way the selection moves.
TEST_F(FileBrowserTest, TwoThousandFilesBrowseWithoutStalls) {
    constexpr int kFiles = 2000;
    for(int i = 0; i < kFiles; i++) plant("big/file" + std::to_string(i) + ".bin", "");
    size_t distinct_down = 0;
    size_t distinct_up = 0;
    int unloaded = 0;
    // Each window reload re-reads the folder from its start.
    kernel_test_set_watchdog(std::chrono::seconds(120));
    run([&] {
        Session* s = open("/ext/big");
        std::set<std::string> seen;
        int step = 0;
        auto note = [&](const std::string& chosen) {
            step++;
            if(chosen.empty()) {
                ADD_FAILURE() << "not loaded at step " << step;
                unloaded++;
            } else {
                seen.insert(chosen);
            }
        };
        for(int i = 0; i < kFiles; i++) {
            press(s, InputKeyDown);
            note(pick(s));
        }
        distinct_down = seen.size();
        seen.clear();
        for(int i = 0; i < kFiles; i++) {
            note(pick(s));
            press(s, InputKeyUp);
        }
        distinct_up = seen.size();
        close(s);
    });
    kernel_test_set_watchdog(std::chrono::seconds(5));
    EXPECT_EQ(distinct_down, static_cast<size_t>(kFiles));
    EXPECT_EQ(distinct_up, static_cast<size_t>(kFiles));
    EXPECT_EQ(unloaded, 0) << "a selected entry was not loaded";
}

// Worker alone: the long-load signal, and a start path that climbs.
struct WorkerJournal {
    std::vector<std::string> events;
    bool done = false;
};

void on_folder(void* context, uint32_t count, int32_t idx, bool is_root) {
    static_cast<WorkerJournal*>(context)->events.push_back("folder " + std::to_string(count) + " " +
                                                           std::to_string(idx) + (is_root ? " root" : ""));
}

void on_long(void* context) {
    static_cast<WorkerJournal*>(context)->events.push_back("long");
}

TEST_F(FileBrowserTest, WorkerSignalsALongFolderAndRefusesAClimbingStart) {
    for(int i = 0; i < 120; i++) plant("long/e" + std::to_string(i), "");
    plant("long/../outside-marker", "");
    WorkerJournal journal;
    run([&] {
        struct Start {
            const char* path;
        } const starts[] = {{"/ext/long"}, {"/ext/long/../.."}, {"/ext/gone/deeper"}};
        for(const Start& start : starts) {
            RovaString* path = rova_string_alloc_set_str(start.path);
            BrowserWorker* worker = file_browser_worker_alloc(path, nullptr, "", false, false);
            file_browser_worker_set_callback_context(worker, &journal);
            file_browser_worker_set_folder_callback(worker, on_folder);
            file_browser_worker_set_long_load_callback(worker, on_long);
            settle();
            file_browser_worker_free(worker);
            rova_string_free(path);
        }
    });
    // 120 entries: long after the 100th. The climbing path opens the card's
    // root, and so does a missing one trimmed down to it (a root: no way up).
    EXPECT_EQ(journal.events,
              (std::vector<std::string>{"long", "folder 120 -1", "folder 2 -1 root", "folder 2 -1 root"}));
}

} // namespace
