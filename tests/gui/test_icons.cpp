// Built-in icons: the compiled table against the icon sources and the names'
// promised sizes, the tool's compressor against the firmware's, and a few
// icons drawn on the canvas against a golden image (make_icons_golden.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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
    const char* name;
    uint16_t width;
    uint16_t height;
    uint8_t frames;
    uint8_t frame_rate;
};

// Every built-in icon with its size, frame count and frame rate.
const Expected kExpected[] = {
    {"A_Loading_24", 24, 24, 7, 5},
    {"A_Levelup1_128x64", 128, 64, 11, 2},
    {"A_Levelup2_128x64", 128, 64, 11, 2},
    {"A_Alarm_47x39", 47, 39, 5, 2},
    {"A_BadUsb_14", 14, 14, 11, 3},
    {"A_FileManager_14", 14, 14, 10, 3},
    {"A_GPIO_14", 14, 14, 8, 3},
    {"A_Plugins_14", 14, 14, 9, 3},
    {"A_Settings_14", 14, 14, 10, 3},
    {"A_U2F_14", 14, 14, 4, 3},
    {"I_125_10px", 10, 10, 1, 0},
    {"I_BLE_Pairing_128x64", 128, 64, 1, 0},
    {"I_BLE_beacon_7x8", 7, 8, 1, 0},
    {"I_Background_128x11", 128, 11, 1, 0},
    {"I_BatteryBody_52x28", 52, 28, 1, 0},
    {"I_Battery_16x16", 16, 16, 1, 0},
    {"I_Battery_26x8", 26, 8, 1, 0},
    {"I_Bluetooth_Connected_16x8", 16, 8, 1, 0},
    {"I_Bluetooth_Idle_5x8", 5, 8, 1, 0},
    {"I_ButtonCenter_7x7", 7, 7, 1, 0},
    {"I_ButtonDown_7x4", 7, 4, 1, 0},
    {"I_ButtonLeftSmall_3x5", 3, 5, 1, 0},
    {"I_ButtonLeft_4x7", 4, 7, 1, 0},
    {"I_ButtonRightSmall_3x5", 3, 5, 1, 0},
    {"I_ButtonRight_4x7", 4, 7, 1, 0},
    {"I_ButtonUp_7x4", 7, 4, 1, 0},
    {"I_Certification1_103x56", 103, 56, 1, 0},
    {"I_Certification2_46x33", 46, 33, 1, 0},
    {"I_CertificationChina0_121x41", 121, 41, 1, 0},
    {"I_CertificationChina1_124x47", 124, 47, 1, 0},
    {"I_CertificationMexico_98x41", 98, 41, 1, 0},
    {"I_CertificationTaiwan_33x32", 33, 32, 1, 0},
    {"I_Charging_lightning_9x10", 9, 10, 1, 0},
    {"I_Charging_lightning_mask_9x10", 9, 10, 1, 0},
    {"I_DFU_128x50", 128, 50, 1, 0},
    {"I_MurloDone_80x58", 80, 58, 1, 0},
    {"I_MurloMafia_119x62", 119, 62, 1, 0},
    {"I_DoorLeft_70x55", 70, 55, 1, 0},
    {"I_DoorRight_70x55", 70, 55, 1, 0},
    {"I_Erase_pin_128x64", 128, 64, 1, 0},
    {"I_Exp_module_connected_12x8", 12, 8, 1, 0},
    {"I_FaceCharging_29x14", 29, 14, 1, 0},
    {"I_FaceConfused_29x14", 29, 14, 1, 0},
    {"I_FaceNopower_29x14", 29, 14, 1, 0},
    {"I_FaceNormal_29x14", 29, 14, 1, 0},
    {"I_GameMode_11x8", 11, 8, 1, 0},
    {"I_Hashmark_7x7", 7, 7, 1, 0},
    {"I_Health_16x16", 16, 16, 1, 0},
    {"I_Hidden_window_9x8", 9, 8, 1, 0},
    {"I_InfraredArrowDown_4x8", 8, 4, 1, 0},
    {"I_InfraredArrowUp_4x8", 8, 4, 1, 0},
    {"I_KeyBackspaceSelected_16x9", 16, 9, 1, 0},
    {"I_KeyBackspace_16x9", 16, 9, 1, 0},
    {"I_KeySaveBlockedSelected_24x11", 24, 11, 1, 0},
    {"I_KeySaveBlocked_24x11", 24, 11, 1, 0},
    {"I_KeySaveSelected_24x11", 24, 11, 1, 0},
    {"I_KeySave_24x11", 24, 11, 1, 0},
    {"I_KeySignSelected_21x11", 21, 11, 1, 0},
    {"I_KeySign_21x11", 21, 11, 1, 0},
    {"I_LoadingHourglass_24x24", 24, 24, 1, 0},
    {"I_Lock_7x8", 7, 8, 1, 0},
    {"I_More_data_placeholder_5x7", 5, 7, 1, 0},
    {"I_Muted_8x8", 8, 8, 1, 0},
    {"I_Nfc_10px", 10, 10, 1, 0},
    {"I_Ok_btn_9x9", 9, 9, 1, 0},
    {"I_Pin_arrow_up_7x9", 7, 9, 1, 0},
    {"I_Pin_attention_dpad_29x29", 29, 29, 1, 0},
    {"I_Pin_back_arrow_10x8", 10, 8, 1, 0},
    {"I_Pin_pointer_5x3", 5, 3, 1, 0},
    {"I_Pin_star_7x7", 7, 7, 1, 0},
    {"I_Rpc_active_7x8", 7, 8, 1, 0},
    {"I_SDQuestion_35x43", 35, 43, 1, 0},
    {"I_SDcardFail_11x8", 11, 8, 1, 0},
    {"I_SDcardMounted_11x8", 11, 8, 1, 0},
    {"I_SmallArrowDown_3x5", 5, 3, 1, 0},
    {"I_SmallArrowUp_3x5", 5, 3, 1, 0},
    {"I_Temperature_16x16", 16, 16, 1, 0},
    {"I_Unplug_bg_bottom_128x10", 128, 10, 1, 0},
    {"I_Unplug_bg_top_128x14", 128, 14, 1, 0},
    {"I_Updating_32x40", 32, 40, 1, 0},
    {"I_Voltage_16x16", 16, 16, 1, 0},
    {"I_WarningMurloFlip_45x42", 45, 42, 1, 0},
    {"I_WarningMurlo_45x42", 45, 42, 1, 0},
    {"I_Warning_30x23", 30, 23, 1, 0},
    {"I_back_10px", 10, 10, 1, 0},
    {"I_badusb_10px", 10, 10, 1, 0},
    {"I_dir_10px", 10, 10, 1, 0},
    {"I_murlo_cry_49x54", 49, 54, 1, 0},
    {"I_err_01", 25, 25, 1, 0},
    {"I_err_02", 25, 25, 1, 0},
    {"I_err_03", 25, 25, 1, 0},
    {"I_err_04", 25, 25, 1, 0},
    {"I_err_05", 25, 25, 1, 0},
    {"I_err_06", 25, 25, 1, 0},
    {"I_err_07", 25, 25, 1, 0},
    {"I_ibutt_10px", 10, 10, 1, 0},
    {"I_ir_10px", 10, 10, 1, 0},
    {"I_js_script_10px", 10, 10, 1, 0},
    {"I_loading_10px", 10, 10, 1, 0},
    {"I_passport_bad1_46x49", 46, 49, 1, 0},
    {"I_passport_bad2_46x49", 46, 49, 1, 0},
    {"I_passport_bad3_46x49", 46, 49, 1, 0},
    {"I_passport_bottom_128x18", 128, 18, 1, 0},
    {"I_passport_happy1_46x49", 46, 49, 1, 0},
    {"I_passport_happy2_46x49", 46, 49, 1, 0},
    {"I_passport_happy3_46x49", 46, 49, 1, 0},
    {"I_passport_left_6x46", 6, 46, 1, 0},
    {"I_passport_okay1_46x49", 46, 49, 1, 0},
    {"I_passport_okay2_46x49", 46, 49, 1, 0},
    {"I_passport_okay3_46x49", 46, 49, 1, 0},
    {"I_qr_benchmark_25x25", 25, 25, 1, 0},
    {"I_settings_10px", 10, 10, 1, 0},
    {"I_sub1_10px", 10, 10, 1, 0},
    {"I_u2f_10px", 10, 10, 1, 0},
    {"I_unknown_10px", 10, 10, 1, 0},
    {"I_update_10px", 10, 10, 1, 0},
    {"I_arrow_up_3x2", 3, 2, 1, 0},
    {"I_arrow_down_3x2", 3, 2, 1, 0},
};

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

TEST(Icons, TableHoldsExactlyTheBuiltInSetWithTheirSizes) {
    ASSERT_EQ(ASSETS_ICON_COUNT, 118);
    ASSERT_EQ(std::size(kExpected), 118u);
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
