/**
 * Golden 128x64 images for GUI tests: frame buffers as pixel vectors, PBM
 * files read and written, differences listed by their first pixels.
 */
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace golden {

constexpr int kW = 128;
constexpr int kH = 64;

// Screen image, one bool a pixel, row-major.
using Image = std::vector<bool>;

// The buffer packs eight rows into each run of 128 bytes: one byte holds eight pixels down a
// column, lowest bit on top. Pixel (5, 10) is bit 2 of byte 1 * 128 + 5 = 133. The caller must
// supply all 1024 bytes.
inline Image image_of(const uint8_t* fb) {
    Image img(kW * kH);
    for(int y = 0; y < kH; y++) {
        for(int x = 0; x < kW; x++) {
            img[y * kW + x] = (fb[(y / 8) * kW + x] >> (y % 8)) & 1;
        }
    }
    return img;
}

// Reads P1 or P4 into a w x h bit vector.
inline bool read_pbm(const std::string& path, Image& img, int& w, int& h) {
    std::ifstream in(path, std::ios::binary);
    if(!in) return false;
    std::string magic;
    in >> magic;
    // Skips white space and # comment lines before a number. At end of file peek returns EOF,
    // which is neither, so the loop ends and the result stays 0.
    auto next_int = [&in]() {
        int v = 0;
        while(true) {
            int c = in.peek();
            if(c == '#') {
                std::string skip;
                std::getline(in, skip);
            } else if(std::isspace(c)) {
                in.get();
            } else {
                break;
            }
        }
        in >> v;
        return v;
    };
    w = next_int();
    h = next_int();
    // Sized before the raster is read, so a short raster returns false with the image only partly
    // filled; use the pixels only after true.
    img.assign(static_cast<size_t>(w) * h, false);
    if(magic == "P1") {
        for(int i = 0; i < w * h; i++) {
            char c;
            // P1 digits may be packed or spaced; skipping everything else also passes the line
            // breaks that write_pbm puts after each row.
            do {
                if(!in.get(c)) return false;
            } while(c != '0' && c != '1');
            img[i] = c == '1';
        }
        return true;
    }
    if(magic == "P4") {
        in.get(); // single whitespace before the raster
        // P4 pads each row to whole bytes, leftmost pixel in the high bit. A width of 10 takes 2
        // bytes, and x = 9 is bit 6 of the second.
        int stride = (w + 7) / 8;
        std::vector<unsigned char> row(stride);
        for(int y = 0; y < h; y++) {
            if(!in.read(reinterpret_cast<char*>(row.data()), stride)) return false;
            for(int x = 0; x < w; x++) img[y * w + x] = (row[x / 8] >> (7 - x % 8)) & 1;
        }
        return true;
    }
    return false;
}

inline void write_pbm(const std::string& path, const Image& img) {
    std::ofstream out(path);
    out << "P1\n" << kW << " " << kH << "\n";
    for(int y = 0; y < kH; y++) {
        for(int x = 0; x < kW; x++) out << (img[y * kW + x] ? '1' : '0');
        out << "\n";
    }
}

// Both images must hold 128 * 64 pixels. Every difference is counted but only the first eight are
// listed; "set" or "clear" is the state in the actual image, so index 130 set there prints as (2,1
// set).
inline std::string describe_difference(const Image& want, const Image& got) {
    std::ostringstream text;
    int count = 0;
    for(int i = 0; i < kW * kH; i++) {
        if(want[i] == got[i]) continue;
        if(count < 8) text << " (" << i % kW << "," << i / kW << (got[i] ? " set" : " clear") << ")";
        count++;
    }
    return std::to_string(count) + " pixels differ:" + text.str();
}

// NIMBAL_CANVAS_WRITE_ACTUAL=1 writes every actual image, also matching ones.
inline bool write_all_actual() {
    const char* flag = getenv("NIMBAL_CANVAS_WRITE_ACTUAL");
    return flag && *flag == '1';
}

// Compares a frame buffer with DIR/NAME.pbm; on a difference (or when asked)
// writes the actual image to ACTUAL_DIR/NAME.pbm.
inline testing::AssertionResult matches(const uint8_t* fb, const std::string& name, const std::string& golden_dir,
                                        const std::string& actual_dir) {
    const Image got = image_of(fb);
    const std::string golden = golden_dir + "/" + name + ".pbm";
    const std::string actual = actual_dir + "/" + name + ".pbm";
    Image want;
    int w = 0, h = 0;
    // A golden of another size counts as not loaded, which keeps it away from describe_difference
    // and its fixed index range.
    const bool loaded = read_pbm(golden, want, w, h) && w == kW && h == kH;
    const bool same = loaded && want == got;
    if(!same || write_all_actual()) {
        // The result is ignored because the folder usually exists already; only the last path
        // level is created.
        mkdir(actual_dir.c_str(), 0755);
        write_pbm(actual, got);
    }
    if(!loaded) return testing::AssertionFailure() << "cannot read golden " << golden << "; actual image written to " << actual;
    if(!same) {
        return testing::AssertionFailure() << name << ": " << describe_difference(want, got)
                                           << "\nactual image written to " << actual << "\ngolden: " << golden;
    }
    return testing::AssertionSuccess();
}

} // namespace golden
