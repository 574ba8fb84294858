// Built-in icons: the compiled table against the icon sources and the names'
// promised sizes, the tool's compressor against the firmware's, and a few
// icons drawn on the canvas against a golden image (make_icons_golden.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "applications/services/gui/canvas_i.h"
#include "applications/services/gui/icon_record.h"
#include "assets_icons.h"
#include "lib/toolbox/compress.h"
#include "tests/gui/golden_image.h"
#include "tests/support/kernel_fixture.h"

namespace {

struct Expected {
    std::string name;
    uint16_t width;
    uint16_t height;
    uint8_t frames;
    uint8_t frame_rate;
};

// Icons whose names do not say their size, or say it the other way round.
const std::pair<const char*, std::pair<int, int>> kUnnamedSizes[] = {
    {"I_SmallArrowUp_3x5", {5, 3}},
    {"I_SmallArrowDown_3x5", {5, 3}},
    {"I_InfraredArrowUp_4x8", {8, 4}},
    {"I_InfraredArrowDown_4x8", {8, 4}},
};

// The size a name promises: "_WxH", "_Npx", or "_N" for an animation; none otherwise.
bool size_from_name(const std::string& name, int& width, int& height) {
    for(const auto& [unnamed, size] : kUnnamedSizes) {
        if(name == unnamed) {
            width = size.first;
            height = size.second;
            return true;
        }
    }
    if(std::regex_match(name, std::regex("I_err_0[1-7]"))) {
        width = height = 25;
        return true;
    }
    std::smatch m;
    if(std::regex_search(name, m, std::regex("_(\\d+)x(\\d+)$"))) {
        width = std::stoi(m[1]);
        height = std::stoi(m[2]);
        return true;
    }
    if(std::regex_search(name, m, std::regex("_(\\d+)px$")) ||
       (name[0] == 'A' && std::regex_search(name, m, std::regex("_(\\d+)$")))) {
        width = height = std::stoi(m[1]);
        return true;
    }
    return false;
}

// The first line of a source file: its "WxH".
bool header_size(const std::filesystem::path& file, int& width, int& height) {
    std::ifstream in(file);
    char x = 0;
    return static_cast<bool>(in >> width >> x >> height) && x == 'x';
}

// Every icon of the source folder, with what its name and files say about it.
std::vector<Expected> expected_from_sources() {
    std::vector<Expected> icons;
    for(const auto& entry : std::filesystem::directory_iterator(NIMBAL_ASSETS_ICON_DIR)) {
        std::string name = entry.path().filename();
        Expected e{};
        int frames = 1, rate = 0;
        std::filesystem::path first = entry.path();
        if(name.rfind("A_", 0) == 0 && entry.is_directory()) {
            frames = 0;
            while(std::filesystem::exists(entry.path() / (std::string(frames < 10 ? "0" : "") + std::to_string(frames) + ".txt")))
                frames++;
            std::ifstream(entry.path() / "frame_rate.txt") >> rate;
            first = entry.path() / "00.txt";
        } else if(name.rfind("I_", 0) == 0 && name.ends_with(".txt")) {
            name.resize(name.size() - 4);
        } else {
            continue;
        }
        int width = 0, height = 0;
        if(!size_from_name(name, width, height)) {
            ADD_FAILURE() << name << ": the name promises no size";
            EXPECT_TRUE(header_size(first, width, height)) << name;
        }
        icons.push_back({name, uint16_t(width), uint16_t(height), uint8_t(frames), uint8_t(rate)});
    }
    std::sort(icons.begin(), icons.end(), [](const Expected& a, const Expected& b) { return a.name < b.name; });
    return icons;
}

const std::vector<Expected> kExpected = expected_from_sources();

const Icon* find_icon(const std::string& name) {
    for(const AssetsIconEntry& entry : assets_icons) {
        if(name == entry.name) return entry.icon;
    }
    return nullptr;
}

// One frame of a source file as an XBM bitmap (rows of ceil(w/8) bytes, bit 0 leftmost).
struct SourceFrame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> xbm;
};

bool read_source_frame(const std::string& path, SourceFrame& frame, std::string& error) {
    std::ifstream in(path);
    if(!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    std::getline(in, line);
    char x = 0;
    std::istringstream header(line);
    if(!(header >> frame.width >> x >> frame.height) || x != 'x') {
        error = path + ": bad header '" + line + "'";
        return false;
    }
    const int stride = (frame.width + 7) / 8;
    frame.xbm.assign(static_cast<size_t>(stride) * frame.height, 0);
    for(int y = 0; y < frame.height; y++) {
        if(!std::getline(in, line) || static_cast<int>(line.size()) != frame.width) {
            error = path + ": row " + std::to_string(y) + " missing or of the wrong length";
            return false;
        }
        for(int i = 0; i < frame.width; i++) {
            if(line[i] == '#') frame.xbm[y * stride + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    }
    return true;
}

std::string source_path(const Expected& e, int frame) {
    std::string dir = NIMBAL_ASSETS_ICON_DIR;
    if(e.name[0] == 'A') {
        char file[16];
        snprintf(file, sizeof(file), "/%02d.txt", frame);
        return dir + "/" + e.name + file;
    }
    return dir + "/" + e.name + ".txt";
}

size_t blob_size(const uint8_t* blob, size_t raw_size) {
    if(blob[0] == 0) return 1 + raw_size;
    return COMPRESS_HEADER_SIZE + (blob[2] | (blob[3] << 8));
}

} // namespace

// The table holds the icons of the source folder, no more and no fewer, each
// of the size its name promises and with the frames and rate of its files.
TEST(Icons, TableHoldsExactlyTheBuiltInSetWithTheirSizes) {
    // The built-in set is 118 icons, and the source folder holds exactly those.
    EXPECT_EQ(ASSETS_ICON_COUNT, 118);
    EXPECT_EQ(kExpected.size(), size_t{ASSETS_ICON_COUNT}) << "icon sources in " NIMBAL_ASSETS_ICON_DIR;
    std::vector<std::string> names;
    for(const AssetsIconEntry& entry : assets_icons) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end()) << "a name twice";
    for(const Expected& e : kExpected) {
        SCOPED_TRACE(e.name);
        const Icon* icon = find_icon(e.name);
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon_get_width(icon), e.width);
        EXPECT_EQ(icon_get_height(icon), e.height);
        EXPECT_EQ(icon_get_frame_count(icon), e.frames);
        EXPECT_EQ(icon->frame_rate, e.frame_rate);
    }
    // Spot checks that the declared symbols are the table's records.
    EXPECT_EQ(find_icon("A_Plugins_14"), &A_Plugins_14);
    EXPECT_EQ(find_icon("I_err_07"), &I_err_07);
}

// Each frame decodes to exactly its source bitmap, and the stored blob is the
// firmware's own encoding of it: compressed only when that is smaller.
TEST(Icons, EveryFrameRoundTripsAndIsStoredInTheSmallerForm) {
    kernel_test_run([] {
        CompressIcon* decoder = compress_icon_alloc(1024);
        Compress* compress = compress_alloc(CompressTypeHeatshrink, &compress_config_heatshrink_default);
        std::vector<uint8_t> encoded(2048);
        size_t compressed_frames = 0;
        size_t raw_frames = 0;
        for(const Expected& e : kExpected) {
            const Icon* icon = find_icon(e.name);
            ASSERT_NE(icon, nullptr) << e.name;
            for(int f = 0; f < icon_get_frame_count(icon); f++) {
                SCOPED_TRACE(std::string(e.name) + " frame " + std::to_string(f));
                SourceFrame source;
                std::string error;
                ASSERT_TRUE(read_source_frame(source_path(e, f), source, error)) << error;
                ASSERT_EQ(source.width, e.width);
                ASSERT_EQ(source.height, e.height);

                const uint8_t* blob = icon_get_frame_data(icon, f);
                uint8_t* bitmap = nullptr;
                ASSERT_TRUE(compress_icon_decode(decoder, blob, &bitmap));
                ASSERT_EQ(std::memcmp(bitmap, source.xbm.data(), source.xbm.size()), 0);

                size_t encoded_size = 0;
                ASSERT_TRUE(compress_encode(
                    compress, source.xbm.data(), source.xbm.size(), encoded.data(), encoded.size(), &encoded_size));
                const size_t stored = blob_size(blob, source.xbm.size());
                ASSERT_EQ(stored, encoded_size);
                ASSERT_EQ(std::memcmp(blob, encoded.data(), stored), 0);
                if(blob[0]) {
                    EXPECT_LT(stored, 1 + source.xbm.size());
                    EXPECT_EQ(blob[1], 0);
                    compressed_frames++;
                } else {
                    raw_frames++;
                }
            }
        }
        // The set has both kinds, so both paths above ran.
        EXPECT_GT(compressed_frames, 0u);
        EXPECT_GT(raw_frames, 0u);
        compress_free(compress);
        compress_icon_free(decoder);
    });
}

// ---- Golden image --------------------------------------------------------------------------------

using golden::kH;
using golden::kW;

// Compressed and raw icons, one clipped at the right edge, one in alpha mode
// over a box, one in a frame with an offset; the golden image was rendered
// from the text sources by an independent script.
TEST(Icons, DrawnOnTheCanvasMatchTheGoldenImage) {
    std::vector<uint8_t> got;
    kernel_test_run([&got] {
        Canvas* canvas = canvas_init();
        canvas_reset(canvas);
        canvas_frame_set(canvas, 0, 0, kW, kH);
        canvas_draw_icon(canvas, 0, 0, &I_WarningMurlo_45x42);
        canvas_draw_icon(canvas, 50, 2, &I_dir_10px);
        canvas_draw_icon(canvas, 64, 2, &I_Lock_7x8);
        canvas_draw_icon(canvas, 76, 0, &I_Warning_30x23);
        canvas_draw_icon(canvas, 118, 30, &I_Battery_26x8);
        canvas_draw_box(canvas, 50, 30, 30, 12);
        canvas_set_bitmap_mode(canvas, true);
        canvas_set_color(canvas, ColorWhite);
        canvas_draw_icon(canvas, 52, 31, &I_KeySave_24x11);
        canvas_set_color(canvas, ColorBlack);
        canvas_set_bitmap_mode(canvas, false);
        canvas_frame_set(canvas, 80, 40, 48, 24);
        canvas_draw_icon(canvas, 2, 1, &I_err_05);
        canvas_draw_icon(canvas, 30, 5, &I_Pin_arrow_up_7x9);
        got.assign(canvas_get_buffer(canvas), canvas_get_buffer(canvas) + CANVAS_BUFFER_SIZE);
        canvas_free(canvas);
    });
    EXPECT_TRUE(golden::matches(got.data(), "icons", ICONS_GOLDEN_DIR, ICONS_ACTUAL_DIR));
}

// ---- The asset tool refuses sources it cannot compile faithfully ---------------------------------

namespace {

struct ToolCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files; // path below the icon folder, content
    bool accepted;
};

std::string raw_rows(int w, int h) {
    std::string text = std::to_string(w) + "x" + std::to_string(h) + "\n";
    for(int y = 0; y < h; y++)
        text += std::string(w, (y % 2) ? '#' : '.') + "\n";
    return text;
}

const std::string kBig = raw_rows(129, 64); // 17 x 64 bytes, over the 1024-byte decode buffer

const ToolCase kToolCases[] = {
    {"a good still and animated icon",
     {{"I_Dot_3x2.txt", "3x2\n#.#\n.#.\n"}, {"A_Blink_14/frame_rate.txt", "3\n"},
      {"A_Blink_14/00.txt", nullptr}, {"A_Blink_14/01.txt", nullptr}},
     true},
    {"size differs from the name", {{"I_Dot_3x2.txt", "4x2\n#..#\n.##.\n"}}, false},
    {"10px icon of another size", {{"I_dot_10px.txt", "3x2\n#.#\n.#.\n"}}, false},
    {"row of the wrong length", {{"I_Dot_3x2.txt", "3x2\n#.#\n.#\n"}}, false},
    {"rows missing", {{"I_Dot_3x2.txt", "3x2\n#.#\n"}}, false},
    {"unknown pixel character", {{"I_Dot_3x2.txt", "3x2\n#x#\n.#.\n"}}, false},
    {"gap in the frame numbers",
     {{"A_Blink_14/frame_rate.txt", "3\n"}, {"A_Blink_14/00.txt", nullptr}, {"A_Blink_14/02.txt", nullptr}},
     false},
    {"frame rate 0 for an animation", {{"A_Blink_14/frame_rate.txt", "0\n"}, {"A_Blink_14/00.txt", nullptr}}, false},
    {"bitmap larger than the decoder's buffer", {{"I_Huge_129x64.txt", kBig.c_str()}}, false},
};

} // namespace

TEST(AssetsTool, AcceptsOnlyFaithfulSources) {
    const std::string frame14 = raw_rows(14, 14);
    int index = 0;
    for(const ToolCase& tc : kToolCases) {
        SCOPED_TRACE(tc.what);
        const std::string dir = std::string(ICONS_ACTUAL_DIR) + "/tool_case_" + std::to_string(index++);
        ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/src'").c_str()), 0);
        for(const auto& [path, content] : tc.files) {
            const std::string file = dir + "/src/" + path;
            if(std::string(path).find('/') != std::string::npos) {
                const std::string folder = file.substr(0, file.rfind('/'));
                ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
            }
            std::ofstream(file) << (content ? content : frame14.c_str());
        }
        const std::string command = "/usr/bin/python3 '" + std::string(ASSETS_TOOL) + "' icons '" + dir + "/src' '" +
                                    dir + "/out' 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()) == 0, tc.accepted);
        std::ifstream header(dir + "/out/assets_icons.h");
        EXPECT_EQ(static_cast<bool>(header), tc.accepted);
    }
}
