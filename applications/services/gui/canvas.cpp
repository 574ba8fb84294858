// The canvas and its pixel engine: every primitive ends in one clipped pixel
// write, so clipping, rotation and colour rules live in exactly one place.
#include "applications/services/gui/canvas_i.h"

#include <string.h>

#include "applications/services/gui/icon_animation_i.h"
#include "applications/services/gui/icon_record.h"
#include "hal/rova_hal_display.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "lib/toolbox/compress.h"
#include "rova/core/mutex.h"

namespace {

// Number of eight-pixel-high bands on the screen. A framebuffer byte covers eight pixels stacked
// vertically within one band.
constexpr int32_t kPages = CANVAS_SCREEN_HEIGHT / 8;
// First size of the callback array, which doubles afterwards: 8, 16, 32.
constexpr size_t kMinCallbackCapacity = 8;

// A registration is identified by both fields, so one function may be registered several times
// with different contexts.
struct CanvasCallbackPair {
    CanvasCommitCallback callback;
    void* context;
};

// Indexed by Font, so the entries must keep the order of that enum. The values are handed to
// callers for layout; drawing and alignment here read the font table's own header instead.
constexpr CanvasFontParameters kFontParameters[FontTotalNumber] = {
    /* FontPrimary */ {.leading_default = 12, .leading_min = 11, .height = 8, .descender = 2},
    /* FontSecondary */ {.leading_default = 11, .leading_min = 9, .height = 7, .descender = 2},
    /* FontKeyboard */ {.leading_default = 11, .leading_min = 9, .height = 7, .descender = 2},
    /* FontBigNumbers */ {.leading_default = 18, .leading_min = 16, .height = 15, .descender = 0},
};

// Indexed by Font as well; an entry here and the one at the same place in kFontParameters describe
// the same font.
const uint8_t* const kFonts[FontTotalNumber] = {
    /* FontPrimary */ canvas_font_helvB08,
    /* FontSecondary */ canvas_font_luRS10,
    /* FontKeyboard */ canvas_font_fixed_6x10,
    /* FontBigNumbers */ canvas_font_terminus_24b_numbers,
};

} // namespace

struct Canvas {
    // Stored band by band in the panel's own orientation. Rotation is applied when a pixel is
    // written, so this layout never changes.
    uint8_t fb[CANVAS_BUFFER_SIZE];
    // Shapes that touch a pixel more than once are gathered here first when
    // drawing in XOR, so every pixel of the shape inverts exactly once.
    uint8_t mask[CANVAS_BUFFER_SIZE];
    // While set, paint() records pixels in the mask and leaves fb alone.
    bool masking;

    CanvasOrientation orientation;
    // Derived from orientation in canvas_set_orientation(); the two must change together.
    uint8_t rotation; // quarter turns clockwise
    // Added to the coordinates passed to the public drawing functions, before rotation.
    int32_t offset_x;
    int32_t offset_y;
    // The frame size reported to callers. Clipping does not use it: paint() and fill() clip to the
    // whole screen, so drawing can run past the frame.
    size_t width;
    size_t height;

    uint8_t color;
    bool bitmap_alpha;
    // Borrowed table, set by canvas_reset() during initialisation, so text functions can rely on
    // it being present.
    const uint8_t* font;
    uint8_t font_direction;

    // Owned decoder with a single output buffer, shared by the icon and bitmap functions.
    CompressIcon* compress_icon;

    // Array, count and capacity are guarded by the mutex; the pixel data and drawing state are
    // not.
    CanvasCallbackPair* callbacks;
    size_t callback_count;
    size_t callback_capacity;
    RovaMutex* mutex;
};

namespace {

// ---- Pixel engine ------------------------------------------------------------------------------

// Frame-relative coordinate to screen coordinate. Sums wrap at 16 bits like
// the display kit's coordinates; values from 32768 up read as negative, so a
// shape that starts left of or above the screen clips instead of vanishing.
inline int32_t screen_x(const Canvas* canvas, int32_t x) {
    // For example x = -5 with offset 0 becomes 65531 in 16 bits and reads back as -5, so the
    // visible part of the shape is still drawn.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(x) + canvas->offset_x));
}

inline int32_t screen_y(const Canvas* canvas, int32_t y) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(y) + canvas->offset_y));
}

inline int32_t logical_width(const Canvas* canvas) {
    // Odd quarter turns lay the screen on its side, so width and height change places.
    return (canvas->rotation & 1) ? CANVAS_SCREEN_HEIGHT : CANVAS_SCREEN_WIDTH;
}

inline int32_t logical_height(const Canvas* canvas) {
    return (canvas->rotation & 1) ? CANVAS_SCREEN_WIDTH : CANVAS_SCREEN_HEIGHT;
}

// One pixel in display coordinates (after rotation), clipped to the screen.
inline void paint(Canvas* canvas, int64_t x, int64_t y, uint8_t color) {
    // The test uses the rotated dimensions, so after the mapping below px and py lie within the
    // physical screen and the buffer index needs no further check. The wide type keeps far-off
    // coordinates from wrapping back into view.
    if(x < 0 || y < 0 || x >= logical_width(canvas) || y >= logical_height(canvas)) return;
    int32_t px = static_cast<int32_t>(x);
    int32_t py = static_cast<int32_t>(y);
    switch(canvas->rotation) {
    case 1: // 90 degrees clockwise
        // The logical origin lands in the physical top right corner; growing x runs down and
        // growing y runs left.
        px = CANVAS_SCREEN_WIDTH - 1 - static_cast<int32_t>(y);
        py = static_cast<int32_t>(x);
        break;
    case 2:
        px = CANVAS_SCREEN_WIDTH - 1 - static_cast<int32_t>(x);
        py = CANVAS_SCREEN_HEIGHT - 1 - static_cast<int32_t>(y);
        break;
    case 3: // 270 degrees clockwise
        // The logical origin lands in the physical bottom left corner; growing x runs up and
        // growing y runs right.
        px = static_cast<int32_t>(y);
        py = CANVAS_SCREEN_HEIGHT - 1 - static_cast<int32_t>(x);
        break;
    default:
        break;
    }
    // The row is split into a band and a bit. For py = 10 the band is 1 and the bit is 2, so the
    // byte is one screen width plus px into the buffer and the bit value is 4.
    size_t index = static_cast<size_t>((py >> 3) * CANVAS_SCREEN_WIDTH + px);
    uint8_t bit = static_cast<uint8_t>(1u << (py & 7));
    // The colour plays no part here: setting a mask bit twice has the same effect as once, which
    // is what makes overlapping parts harmless in XOR.
    if(canvas->masking) {
        canvas->mask[index] |= bit;
        return;
    }
    uint8_t* byte = &canvas->fb[index];
    switch(color) {
    case ColorWhite:
        *byte &= static_cast<uint8_t>(~bit);
        break;
    case ColorBlack:
        *byte |= bit;
        break;
    // XOR is the remaining colour; painting the same pixel twice would restore it.
    default:
        *byte ^= bit;
        break;
    }
}

inline void plot(Canvas* canvas, int64_t x, int64_t y) {
    paint(canvas, x, y, canvas->color);
}

// Filled rectangle in display coordinates, clipped before the loops so huge
// sizes cost nothing.
void fill(Canvas* canvas, int64_t x, int64_t y, int64_t w, int64_t h) {
    // Callers rely on this for degenerate shapes, such as the sides of a frame one pixel high,
    // where the height passed is -1.
    if(w <= 0 || h <= 0) return;
    int64_t x0 = x < 0 ? 0 : x;
    int64_t y0 = y < 0 ? 0 : y;
    // The far edge is taken from the unclipped start, so cutting the left side does not shift the
    // shape. With x = -3 and w = 5, columns 0 and 1 are drawn.
    int64_t x1 = x + w;
    int64_t y1 = y + h;
    if(x1 > logical_width(canvas)) x1 = logical_width(canvas);
    if(y1 > logical_height(canvas)) y1 = logical_height(canvas);
    for(int64_t py = y0; py < y1; py++) {
        for(int64_t px = x0; px < x1; px++) {
            plot(canvas, px, py);
        }
    }
}

// XOR composite: gather the shape in the mask, then invert it once.
struct XorScope {
    Canvas* canvas;
    bool active;
    // Becomes active only for XOR and only when no scope is gathering yet; an inner scope then
    // does nothing and leaves clearing and applying to the outer one.
    explicit XorScope(Canvas* c)
        : canvas(c)
        , active(c->color == ColorXOR && !c->masking) {
        if(!active) return;
        memset(canvas->mask, 0, sizeof(canvas->mask));
        canvas->masking = true;
    }
    // Runs when the drawing function returns, so the shape reaches the framebuffer only at that
    // point.
    ~XorScope() {
        if(!active) return;
        // Masking ends before the mask is applied, so later drawing goes to the framebuffer again.
        canvas->masking = false;
        for(size_t i = 0; i < CANVAS_BUFFER_SIZE; i++) {
            canvas->fb[i] ^= canvas->mask[i];
        }
    }
    XorScope(const XorScope&) = delete;
    XorScope& operator=(const XorScope&) = delete;
};

// Integer line stepping with both ends included. Each pass moves at least one axis by one, so a
// pixel is never visited twice and a single line needs no XorScope. From (0,0) to (3,1) it plots
// (0,0), (1,0), (2,1), (3,1).
void line(Canvas* canvas, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    int64_t dx = x2 > x1 ? x2 - x1 : x1 - x2;
    int64_t dy = y2 > y1 ? y2 - y1 : y1 - y2;
    int64_t sx = x1 < x2 ? 1 : -1;
    int64_t sy = y1 < y2 ? 1 : -1;
    int64_t err = dx - dy;
    while(true) {
        plot(canvas, x1, y1);
        if(x1 == x2 && y1 == y2) break;
        // Doubling the error avoids halves. Both tests must use this saved value, because the
        // first branch changes err and a diagonal step takes both.
        int64_t e2 = 2 * err;
        if(e2 > -dy) {
            err -= dy;
            x1 += sx;
        }
        if(e2 < dx) {
            err += dx;
            y1 += sy;
        }
    }
}

// Bit flags, so one call can draw several quarters. Upper means smaller y, as y grows downwards.
enum Quadrant : uint8_t {
    QuadrantUpperRight = 1 << 0,
    QuadrantUpperLeft = 1 << 1,
    QuadrantLowerLeft = 1 << 2,
    QuadrantLowerRight = 1 << 3,
    QuadrantAll = 0x0F,
};

// Midpoint circle: calls visit(dx, dy) for every octant point, dx <= dy.
template <typename Visit>
void circle_points(int64_t radius, Visit visit) {
    // f tells whether the next point would leave the circle; ddx and ddy are its running
    // increments, which spares multiplications in the loop. Radius 3 visits (0,3), (1,3) and
    // (2,2); radius 0 visits just the centre.
    int64_t x = 0;
    int64_t y = radius;
    int64_t f = 1 - radius;
    int64_t ddx = 1;
    int64_t ddy = -2 * radius;
    visit(x, y);
    while(x < y) {
        // A non-negative f means the curve has dropped, so y moves in by one before x advances.
        if(f >= 0) {
            y--;
            ddy += 2;
            f += ddy;
        }
        x++;
        ddx += 2;
        f += ddx;
        visit(x, y);
    }
}

void circle_outline(Canvas* canvas, int64_t cx, int64_t cy, int64_t radius, uint8_t quadrants) {
    circle_points(radius, [&](int64_t x, int64_t y) {
        // The second pass swaps the coordinates, turning one eighth of the circle into a quarter.
        // Points on the axes and the diagonal are hit more than once, so XOR callers need an
        // XorScope.
        for(int s = 0; s < 2; s++) {
            int64_t a = s ? y : x;
            int64_t b = s ? x : y;
            if(quadrants & QuadrantUpperRight) plot(canvas, cx + a, cy - b);
            if(quadrants & QuadrantUpperLeft) plot(canvas, cx - a, cy - b);
            if(quadrants & QuadrantLowerLeft) plot(canvas, cx - a, cy + b);
            if(quadrants & QuadrantLowerRight) plot(canvas, cx + a, cy + b);
        }
    });
}

void circle_filled(Canvas* canvas, int64_t cx, int64_t cy, int64_t radius, uint8_t quadrants) {
    circle_points(radius, [&](int64_t x, int64_t y) {
        // As in the outline, the swapped pass completes the quarter. Columns overlap between steps
        // and quarters share the centre lines, which again requires an XorScope for XOR.
        for(int s = 0; s < 2; s++) {
            int64_t a = s ? y : x;
            int64_t b = s ? x : y;
            // Columns from the centre row out to the rim.
            if(quadrants & QuadrantUpperRight) fill(canvas, cx + a, cy - b, 1, b + 1);
            if(quadrants & QuadrantUpperLeft) fill(canvas, cx - a, cy - b, 1, b + 1);
            if(quadrants & QuadrantLowerLeft) fill(canvas, cx - a, cy, 1, b + 1);
            if(quadrants & QuadrantLowerRight) fill(canvas, cx + a, cy, 1, b + 1);
        }
    });
}

int64_t clamp_radius(int64_t w, int64_t h, int64_t radius) {
    // Keeps opposite corners from overlapping: a 10 by 7 shape allows a radius of at most (7 - 1)
    // / 2 = 3. Callers exclude zero sizes first.
    int64_t limit = ((w < h ? w : h) - 1) / 2;
    return radius < limit ? radius : limit;
}

// ---- Bitmaps -----------------------------------------------------------------------------------

void bitmap(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, IconRotation rotation,
            const uint8_t* data) {
    rova_check(data);
    // An unknown rotation draws nothing, and later code can rely on the four known values.
    if(rotation > IconRotation270) return;
    int64_t w = static_cast<int64_t>(width);
    int64_t h = static_cast<int64_t>(height);
    // Covered box, using the size as it lands on screen.
    bool swapped = rotation == IconRotation90 || rotation == IconRotation270;
    int64_t cover_w = swapped ? h : w;
    int64_t cover_h = swapped ? w : h;
    // Skips the pixel loops when nothing can be visible; partly visible bitmaps continue and
    // paint() clips them pixel by pixel.
    if(w == 0 || h == 0 || x + cover_w <= 0 || y + cover_h <= 0 || x >= logical_width(canvas) ||
       y >= logical_height(canvas)) {
        return;
    }
    uint8_t foreground = canvas->color;
    // Clear bits get the opposite of the drawing colour. With XOR the background is white, so set
    // bits invert and clear bits erase unless alpha mode is on.
    uint8_t background = foreground == ColorWhite ? ColorBlack : ColorWhite;
    // Rows start on a byte boundary, with the leftmost pixel in the lowest bit. A width of 10
    // takes 2 bytes per row, and column 9 is bit 1 of the second byte.
    size_t stride = (width + 7) / 8;
    for(int64_t j = 0; j < h; j++) {
        const uint8_t* row = data + static_cast<size_t>(j) * stride;
        for(int64_t i = 0; i < w; i++) {
            bool set = (row[i >> 3] >> (i & 7)) & 1;
            // In alpha mode clear bits are transparent and keep what is already on the canvas.
            if(!set && canvas->bitmap_alpha) continue;
            int64_t tx, ty;
            switch(rotation) {
            case IconRotation90:
                // A quarter turn clockwise: the first source row becomes the rightmost column,
                // read from top to bottom.
                tx = x + h - 1 - j;
                ty = y + i;
                break;
            case IconRotation180:
                tx = x + i;
                ty = y + h - 1 - j;
                break;
            case IconRotation270:
                tx = x + j;
                ty = y + i;
                break;
            default:
                tx = x + i;
                ty = y + j;
                break;
            }
            paint(canvas, tx, ty, set ? foreground : background);
        }
    }
}

// Raw bitmap of a frame blob. Raw frames are used in place; compressed ones
// go through the icon decoder, whose buffer the next decode overwrites.
// Built-in assets are trusted, so a frame that does not decode is fatal.
const uint8_t* canvas_icon_frame_decode(Canvas* canvas, const uint8_t* blob) {
    rova_check(blob);
    uint8_t* out = nullptr;
    rova_check(compress_icon_decode(canvas->compress_icon, blob, &out) && out, "Corrupt compressed icon");
    return out;
}

// ---- Fonts -------------------------------------------------------------------------------------

struct Glyph {
    // Points into the font table itself; nothing is copied, so a glyph is usable as long as its
    // table.
    const uint8_t* bits;
    uint8_t width;
    uint8_t height;
    int8_t x_offset;
    int8_t y_offset;
    int8_t advance;
};

// Of the header, byte 0 is the format, bytes 1 and 2 the glyph count with the low byte first, byte
// 3 the font height and byte 4 the signed ascent.
constexpr size_t kFontHeader = 8;
// An entry holds the code and the bitmap offset in two bytes each, then width, height, both signed
// offsets and the signed advance. Entries follow the header directly.
constexpr size_t kGlyphEntry = 10;

inline uint16_t font_glyph_count(const uint8_t* font) {
    return static_cast<uint16_t>(font[1] | (font[2] << 8));
}

bool font_find(const uint8_t* font, uint32_t code, Glyph* glyph) {
    // Codes are stored in 16 bits, so larger code points cannot be in the table.
    if(!font || code > 0xFFFF) return false;
    size_t lo = 0;
    size_t hi = font_glyph_count(font);
    // Binary search over the half-open range lo to hi; the entries must be sorted by ascending
    // code or glyphs will be missed. An empty table ends at once.
    while(lo < hi) {
        size_t mid = (lo + hi) / 2;
        const uint8_t* entry = font + kFontHeader + mid * kGlyphEntry;
        uint32_t entry_code = entry[0] | (entry[1] << 8);
        if(entry_code == code) {
            // The bitmap offset counts from the start of the table, not from the end of the
            // entries.
            glyph->bits = font + (entry[2] | (entry[3] << 8));
            glyph->width = entry[4];
            glyph->height = entry[5];
            glyph->x_offset = static_cast<int8_t>(entry[6]);
            glyph->y_offset = static_cast<int8_t>(entry[7]);
            glyph->advance = static_cast<int8_t>(entry[8]);
            return true;
        }
        if(entry_code < code) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return false;
}

// Next code point of a UTF-8 text; malformed bytes are skipped one at a time.
uint32_t utf8_next(const char** cursor) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(*cursor);
    uint32_t c = s[0];
    size_t length = 1;
    // The first byte gives the sequence length, and the mask strips its length bits. The bytes E2
    // 82 AC start with 2 and build up to 0x82 and then 0x20AC.
    if(c >= 0xF0 && c < 0xF8) {
        length = 4;
        c &= 0x07;
    } else if(c >= 0xE0) {
        length = c < 0xF0 ? 3 : 1;
        c &= 0x0F;
    } else if(c >= 0xC0) {
        length = 2;
        c &= 0x1F;
    } else if(c >= 0x80) {
        *cursor += 1;
        // A continuation byte without a lead byte yields the replacement character and moves on by
        // one, so the caller's loop always progresses.
        return 0xFFFD;
    }
    if(length > 1) {
        for(size_t i = 1; i < length; i++) {
            // The text's zero terminator fails this test too, so a sequence cut short at the end
            // is never read past the terminator.
            if((s[i] & 0xC0) != 0x80) {
                *cursor += 1;
                return 0xFFFD;
            }
            c = (c << 6) | (s[i] & 0x3F);
        }
    } else if(s[0] >= 0xF8) {
        *cursor += 1;
        return 0xFFFD;
    }
    *cursor += length;
    return c;
}

// Draws one glyph with its origin on the baseline; returns its advance.
int32_t glyph_draw(Canvas* canvas, int64_t x, int64_t y, uint32_t code) {
    Glyph g;
    // A missing glyph draws nothing and takes no space; canvas_string_width() skips it likewise,
    // so measured and drawn widths agree.
    if(!font_find(canvas->font, code, &g)) return 0;
    size_t stride = (g.width + 7u) / 8u;
    for(int32_t row = 0; row < g.height; row++) {
        const uint8_t* bits = g.bits + static_cast<size_t>(row) * stride;
        // Offsets along the writing direction (gx) and down from the baseline (gy).
        int64_t gy = row - (g.y_offset + g.height);
        for(int32_t col = 0; col < g.width; col++) {
            if(!((bits[col >> 3] >> (col & 7)) & 1)) continue;
            // The two offsets are then turned to suit the writing direction. Running top to
            // bottom, for instance, gx moves down the screen and the glyph's upper side points
            // right.
            int64_t gx = g.x_offset + col;
            switch(canvas->font_direction) {
            case CanvasDirectionTopToBottom:
                plot(canvas, x - gy, y + gx);
                break;
            case CanvasDirectionRightToLeft:
                plot(canvas, x - gx, y - gy);
                break;
            case CanvasDirectionBottomToTop:
                plot(canvas, x + gy, y - gx);
                break;
            default:
                plot(canvas, x + gx, y + gy);
                break;
            }
        }
    }
    return g.advance;
}

void text_draw(Canvas* canvas, int64_t x, int64_t y, const char* str) {
    // The position moves along the writing direction by each glyph's advance. There is no line
    // handling: a newline is looked up like any other character.
    while(*str) {
        int32_t advance = glyph_draw(canvas, x, y, utf8_next(&str));
        switch(canvas->font_direction) {
        case CanvasDirectionTopToBottom:
            y += advance;
            break;
        case CanvasDirectionRightToLeft:
            x -= advance;
            break;
        case CanvasDirectionBottomToTop:
            y -= advance;
            break;
        default:
            x += advance;
            break;
        }
    }
}

void callbacks_lock(Canvas* canvas) {
    rova_check(rova_mutex_acquire(canvas->mutex, RovaWaitForever) == RovaStatusOk);
}

void callbacks_unlock(Canvas* canvas) {
    rova_check(rova_mutex_release(canvas->mutex) == RovaStatusOk);
}

size_t callback_find(const Canvas* canvas, CanvasCommitCallback callback, void* context, size_t* count) {
    // Returns the first match, or callback_count when there is none. The count lets callers tell
    // missing from duplicate entries; the mutex must be held.
    size_t found = canvas->callback_count;
    *count = 0;
    for(size_t i = 0; i < canvas->callback_count; i++) {
        if(canvas->callbacks[i].callback == callback && canvas->callbacks[i].context == context) {
            if(*count == 0) found = i;
            (*count)++;
        }
    }
    return found;
}

} // namespace

namespace {

// The four quarter circles of a rounded rectangle, drawn by `corner`.
void rounded_corners(
    Canvas* canvas,
    int64_t sx,
    int64_t sy,
    int64_t w,
    int64_t h,
    int64_t r,
    void (*corner)(Canvas*, int64_t, int64_t, int64_t, uint8_t)) {
    // Corner centres lie r pixels inside the edges. The far ones subtract one more because the
    // last column is w - 1: with w = 10 and r = 3 the centres are at columns 3 and 6.
    corner(canvas, sx + r, sy + r, r, QuadrantUpperLeft);
    corner(canvas, sx + w - 1 - r, sy + r, r, QuadrantUpperRight);
    corner(canvas, sx + r, sy + h - 1 - r, r, QuadrantLowerLeft);
    corner(canvas, sx + w - 1 - r, sy + h - 1 - r, r, QuadrantLowerRight);
}

} // namespace

extern "C" {

Canvas* canvas_init(void) {
    // Zeroed memory gives an empty callback list, zero offsets and masking switched off.
    Canvas* canvas = static_cast<Canvas*>(rova_calloc(1, sizeof(Canvas)));
    canvas->compress_icon = compress_icon_alloc(CANVAS_BUFFER_SIZE);
    canvas->mutex = rova_mutex_alloc(RovaMutexTypeNormal);
    canvas->orientation = CanvasOrientationHorizontal;
    canvas->rotation = 0;
    canvas->width = CANVAS_SCREEN_WIDTH;
    canvas->height = CANVAS_SCREEN_HEIGHT;
    canvas->bitmap_alpha = false;
    // Selects colour, font and direction before anything can be drawn.
    canvas_reset(canvas);

    rova_hal_display_init();
    rova_hal_display_set_power_save(false);
    canvas_clear(canvas);
    // Pushes the blank buffer so the panel starts out empty; this takes the mutex, which therefore
    // has to exist already.
    canvas_commit(canvas);
    return canvas;
}

void canvas_free(Canvas* canvas) {
    rova_check(canvas);
    compress_icon_free(canvas->compress_icon);
    rova_free(canvas->callbacks);
    rova_mutex_free(canvas->mutex);
    rova_free(canvas);
}

void canvas_reset(Canvas* canvas) {
    rova_check(canvas);
    // Besides the pixels, colour, font and direction return to their defaults. Frame, orientation,
    // bitmap mode and callbacks are kept.
    canvas_clear(canvas);
    canvas_set_color(canvas, ColorBlack);
    canvas_set_font(canvas, FontSecondary);
    canvas_set_font_direction(canvas, CanvasDirectionLeftToRight);
}

void canvas_commit(Canvas* canvas) {
    rova_check(canvas);
    // The panel is served first; callbacks then run in the calling thread, in the order they were
    // added.
    rova_hal_display_send_buffer(canvas->fb, CANVAS_BUFFER_SIZE);
    // Held during the whole loop, so another thread's removal waits until no callback is running.
    // Callbacks should be short and must not add or remove callbacks themselves, as that takes the
    // same mutex.
    callbacks_lock(canvas);
    for(size_t i = 0; i < canvas->callback_count; i++) {
        // Callbacks get the live buffer in panel layout, with the orientation beside it so they
        // can turn the picture; they must copy what they want to keep.
        canvas->callbacks[i].callback(canvas->fb, CANVAS_BUFFER_SIZE, canvas->orientation,
                                      canvas->callbacks[i].context);
    }
    callbacks_unlock(canvas);
}

uint8_t* canvas_get_buffer(Canvas* canvas) {
    rova_check(canvas);
    return canvas->fb;
}

size_t canvas_get_buffer_size(const Canvas* canvas) {
    rova_check(canvas);
    // One bit per pixel: width / 8 times the bands times 8 rows equals width times height / 8.
    return static_cast<size_t>(CANVAS_SCREEN_WIDTH / 8) * kPages * 8;
}

void canvas_frame_set(Canvas* canvas, int32_t offset_x, int32_t offset_y, size_t width, size_t height) {
    rova_check(canvas);
    // Stores the values unchecked; they affect later drawing calls and leave pixels already drawn
    // alone.
    canvas->offset_x = offset_x;
    canvas->offset_y = offset_y;
    canvas->width = width;
    canvas->height = height;
}

size_t canvas_width(const Canvas* canvas) {
    rova_check(canvas);
    return canvas->width;
}

size_t canvas_height(const Canvas* canvas) {
    rova_check(canvas);
    return canvas->height;
}

void canvas_set_orientation(Canvas* canvas, CanvasOrientation orientation) {
    rova_check(canvas);
    if(canvas->orientation == orientation) return;
    static constexpr uint8_t kRotation[] = {
        /* CanvasOrientationHorizontal */ 0,
        /* CanvasOrientationHorizontalFlip */ 2,
        /* CanvasOrientationVertical */ 3,
        /* CanvasOrientationVerticalFlip */ 1,
    };
    // Checked before the table is indexed.
    if(static_cast<uint32_t>(orientation) > CanvasOrientationVerticalFlip) rova_crash("Unknown canvas orientation");
    bool was_vertical = canvas->orientation >= CanvasOrientationVertical;
    bool is_vertical = orientation >= CanvasOrientationVertical;
    // Width and height swap only between a horizontal and a vertical orientation; a mere flip
    // keeps the frame size. The comparison relies on both vertical values coming last in the enum.
    if(was_vertical != is_vertical) {
        size_t width = canvas->width;
        canvas->width = canvas->height;
        canvas->height = width;
    }
    canvas->rotation = kRotation[orientation];
    canvas->orientation = orientation;
}

CanvasOrientation canvas_get_orientation(const Canvas* canvas) {
    rova_check(canvas);
    return canvas->orientation;
}

void canvas_clear(Canvas* canvas) {
    rova_check(canvas);
    // Zero bits are white. The whole screen is cleared, whatever the frame or current colour.
    memset(canvas->fb, 0, sizeof(canvas->fb));
}

void canvas_set_color(Canvas* canvas, Color color) {
    rova_check(canvas);
    rova_check(static_cast<uint32_t>(color) <= ColorXOR, "Unknown canvas color");
    canvas->color = static_cast<uint8_t>(color);
}

void canvas_invert_color(Canvas* canvas) {
    rova_check(canvas);
    // XOR also turns into white here, so inverting twice does not bring XOR back.
    canvas->color = canvas->color == ColorWhite ? ColorBlack : ColorWhite;
}

void canvas_set_font(Canvas* canvas, Font font) {
    rova_check(canvas);
    if(static_cast<uint32_t>(font) >= FontTotalNumber) rova_crash("Unknown canvas font");
    canvas->font = kFonts[font];
}

void canvas_set_custom_u8g2_font(Canvas* canvas, const uint8_t* font) {
    rova_check(canvas);
    rova_check(font);
    // Guards the table readers, which assume exactly this layout; the table must remain valid
    // while it is selected.
    rova_check(font[0] == 1, "Unknown font table format");
    canvas->font = font;
}

void canvas_set_font_direction(Canvas* canvas, CanvasDirection direction) {
    rova_check(canvas);
    // Not checked: values that match none of the cases in the drawing code write left to right.
    canvas->font_direction = static_cast<uint8_t>(direction);
}

size_t canvas_current_font_height(const Canvas* canvas) {
    rova_check(canvas);
    size_t height = canvas->font[3];
    // The secondary font reports one pixel more than its header says; custom fonts report the
    // header value.
    if(canvas->font == kFonts[FontSecondary]) height += 1;
    return height;
}

const CanvasFontParameters* canvas_get_font_params(const Canvas* canvas, Font font) {
    rova_check(canvas);
    rova_check(static_cast<uint32_t>(font) < FontTotalNumber, "Unknown canvas font");
    return &kFontParameters[font];
}

void canvas_draw_str(Canvas* canvas, int32_t x, int32_t y, const char* str) {
    rova_check(canvas);
    if(!str) return;
    // y is the baseline, so most of a letter appears above the given point.
    text_draw(canvas, screen_x(canvas, x), screen_y(canvas, y), str);
}

void canvas_draw_str_aligned(Canvas* canvas, int32_t x, int32_t y, Align horizontal, Align vertical, const char* str) {
    rova_check(canvas);
    if(!str) return;
    switch(horizontal) {
    case AlignLeft:
        break;
    case AlignRight:
        // The given x ends up just past the text: x = 100 with a width of 30 starts at 70. Width
        // is measured along the writing direction.
        x -= canvas_string_width(canvas, str);
        break;
    case AlignCenter:
        x -= canvas_string_width(canvas, str) / 2;
        break;
    default:
        rova_crash("Unknown horizontal alignment");
    }
    // Alignment ends in a baseline. With an ascent of 8, top alignment adds 8, centre adds 4, and
    // bottom leaves y as the baseline, so descenders hang below it.
    int32_t ascent = static_cast<int8_t>(canvas->font[4]);
    switch(vertical) {
    case AlignTop:
        y += ascent;
        break;
    case AlignBottom:
        break;
    case AlignCenter:
        y += ascent / 2;
        break;
    default:
        rova_crash("Unknown vertical alignment");
    }
    text_draw(canvas, screen_x(canvas, x), screen_y(canvas, y), str);
}

uint16_t canvas_string_width(Canvas* canvas, const char* str) {
    rova_check(canvas);
    if(!str) return 0;
    uint32_t width = 0;
    while(*str) {
        Glyph g;
        // Sums advances rather than inked pixels, so blank space after the last glyph counts.
        if(font_find(canvas->font, utf8_next(&str), &g)) width += static_cast<uint32_t>(g.advance);
    }
    return static_cast<uint16_t>(width);
}

size_t canvas_glyph_width(Canvas* canvas, uint16_t symbol) {
    rova_check(canvas);
    Glyph g;
    if(!font_find(canvas->font, symbol, &g)) return 0;
    // A negative advance is reported as 0, since the return type cannot hold it.
    return g.advance < 0 ? 0 : static_cast<size_t>(g.advance);
}

void canvas_draw_glyph(Canvas* canvas, int32_t x, int32_t y, uint16_t symbol) {
    rova_check(canvas);
    glyph_draw(canvas, screen_x(canvas, x), screen_y(canvas, y), symbol);
}

void canvas_draw_dot(Canvas* canvas, int32_t x, int32_t y) {
    rova_check(canvas);
    plot(canvas, screen_x(canvas, x), screen_y(canvas, y));
}

void canvas_draw_box(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height) {
    rova_check(canvas);
    fill(canvas, screen_x(canvas, x), screen_y(canvas, y), static_cast<int64_t>(width), static_cast<int64_t>(height));
}

void canvas_draw_rbox(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, size_t radius) {
    rova_check(canvas);
    int64_t w = static_cast<int64_t>(width);
    int64_t h = static_cast<int64_t>(height);
    if(w == 0 || h == 0) return;
    // The radius is cut down to what fits, so an oversized one gives the roundest shape possible.
    int64_t r = clamp_radius(w, h, static_cast<int64_t>(radius));
    int64_t sx = screen_x(canvas, x);
    int64_t sy = screen_y(canvas, y);
    XorScope xor_scope(canvas);
    // A full-height middle block plus two side strips between the corners. With w = 10 and r = 3
    // they cover columns 3 to 6, 0 to 2 and 7 to 9; the quarter discs overlap them, hence the
    // scope above.
    fill(canvas, sx + r, sy, w - 2 * r, h);
    fill(canvas, sx, sy + r, r, h - 2 * r);
    fill(canvas, sx + w - r, sy + r, r, h - 2 * r);
    rounded_corners(canvas, sx, sy, w, h, r, circle_filled);
}

void canvas_draw_frame(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height) {
    rova_check(canvas);
    int64_t w = static_cast<int64_t>(width);
    int64_t h = static_cast<int64_t>(height);
    if(w == 0 || h == 0) return;
    int64_t sx = screen_x(canvas, x);
    int64_t sy = screen_y(canvas, y);
    // Sides without the corners, so XOR touches each pixel once.
    fill(canvas, sx, sy, w, 1);
    // At height 1 the top and bottom edges are the same row, and drawing it twice would cancel in
    // XOR; the width test below does the same for a single column.
    if(h > 1) fill(canvas, sx, sy + h - 1, w, 1);
    fill(canvas, sx, sy + 1, 1, h - 2);
    if(w > 1) fill(canvas, sx + w - 1, sy + 1, 1, h - 2);
}

void canvas_draw_rframe(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, size_t radius) {
    rova_check(canvas);
    int64_t w = static_cast<int64_t>(width);
    int64_t h = static_cast<int64_t>(height);
    if(w == 0 || h == 0) return;
    int64_t r = clamp_radius(w, h, static_cast<int64_t>(radius));
    int64_t sx = screen_x(canvas, x);
    int64_t sy = screen_y(canvas, y);
    XorScope xor_scope(canvas);
    // The straight edges stop r pixels short of the ends, where the quarter circles take over.
    // They share end pixels with the arcs, so XOR goes through the mask.
    fill(canvas, sx + r, sy, w - 2 * r, 1);
    fill(canvas, sx + r, sy + h - 1, w - 2 * r, 1);
    fill(canvas, sx, sy + r, 1, h - 2 * r);
    fill(canvas, sx + w - 1, sy + r, 1, h - 2 * r);
    rounded_corners(canvas, sx, sy, w, h, r, circle_outline);
}

void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    rova_check(canvas);
    line(canvas, screen_x(canvas, x1), screen_y(canvas, y1), screen_x(canvas, x2), screen_y(canvas, y2));
}

void canvas_draw_circle(Canvas* canvas, int32_t x, int32_t y, size_t radius) {
    rova_check(canvas);
    XorScope xor_scope(canvas);
    // The centre pixel is extra to the radius, so the circle is 2 * radius + 1 pixels across.
    circle_outline(canvas, screen_x(canvas, x), screen_y(canvas, y), static_cast<int64_t>(radius), QuadrantAll);
}

void canvas_draw_disc(Canvas* canvas, int32_t x, int32_t y, size_t radius) {
    rova_check(canvas);
    XorScope xor_scope(canvas);
    circle_filled(canvas, screen_x(canvas, x), screen_y(canvas, y), static_cast<int64_t>(radius), QuadrantAll);
}

void canvas_draw_triangle(Canvas* canvas, int32_t x, int32_t y, size_t base, size_t height, CanvasDirection direction) {
    rova_check(canvas);
    // Half the base on either side of the middle, so base 4 and base 5 both span five pixels.
    int64_t half = static_cast<int64_t>(base / 2);
    int64_t h = static_cast<int64_t>(height);
    int64_t sx = screen_x(canvas, x);
    int64_t sy = screen_y(canvas, y);
    int64_t b1x, b1y, b2x, b2y, ax, ay;
    switch(direction) {
    case CanvasDirectionLeftToRight:
    case CanvasDirectionRightToLeft:
        b1x = sx;
        b1y = sy - half;
        b2x = sx;
        b2y = sy + half;
        // The height includes the base row: from sx = 10 with height 3 the tip is at 12.
        ax = direction == CanvasDirectionLeftToRight ? sx + h - 1 : sx - h + 1;
        ay = sy;
        break;
    case CanvasDirectionTopToBottom:
    case CanvasDirectionBottomToTop:
        b1x = sx - half;
        b1y = sy;
        b2x = sx + half;
        b2y = sy;
        ax = sx;
        ay = direction == CanvasDirectionTopToBottom ? sy + h - 1 : sy - h + 1;
        break;
    default:
        return;
    }
    // The three lines share their corner pixels, which would cancel in pairs under XOR without the
    // mask.
    XorScope xor_scope(canvas);
    line(canvas, b1x, b1y, b2x, b2y);
    line(canvas, b1x, b1y, ax, ay);
    line(canvas, b2x, b2y, ax, ay);
}

void canvas_draw_xbm(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, const uint8_t* bitmap_data) {
    canvas_draw_xbm_ex(canvas, x, y, width, height, IconRotation0, bitmap_data);
}

void canvas_draw_xbm_ex(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, IconRotation rotation,
                        const uint8_t* bitmap_data) {
    rova_check(canvas);
    bitmap(canvas, screen_x(canvas, x), screen_y(canvas, y), width, height, rotation, bitmap_data);
}

void canvas_draw_bitmap(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, const uint8_t* blob) {
    rova_check(canvas);
    // Decoded data lies in the shared decoder buffer, so it is drawn right away, before another
    // decode can replace it.
    const uint8_t* data = canvas_icon_frame_decode(canvas, blob);
    bitmap(canvas, screen_x(canvas, x), screen_y(canvas, y), width, height, IconRotation0, data);
}

void canvas_draw_icon(Canvas* canvas, int32_t x, int32_t y, const Icon* icon) {
    canvas_draw_icon_ex(canvas, x, y, icon, IconRotation0);
}

void canvas_draw_icon_ex(Canvas* canvas, int32_t x, int32_t y, const Icon* icon, IconRotation rotation) {
    rova_check(canvas);
    rova_check(icon);
    // Width and height come from the icon, as the raw frame passed to bitmap() carries no size of
    // its own.
    const uint8_t* data = canvas_icon_frame_decode(canvas, icon_get_data(icon));
    bitmap(canvas, screen_x(canvas, x), screen_y(canvas, y), icon_get_width(icon), icon_get_height(icon), rotation,
           data);
}

void canvas_draw_icon_animation(Canvas* canvas, int32_t x, int32_t y, IconAnimation* animation) {
    rova_check(canvas);
    rova_check(animation);
    // Draws the frame that is current at this moment; nothing here advances the animation.
    const uint8_t* data = canvas_icon_frame_decode(canvas, icon_animation_get_current_frame(animation));
    bitmap(canvas, screen_x(canvas, x), screen_y(canvas, y), icon_animation_get_width(animation),
           icon_animation_get_height(animation), IconRotation0, data);
}

void canvas_set_bitmap_mode(Canvas* canvas, bool alpha) {
    rova_check(canvas);
    canvas->bitmap_alpha = alpha;
}

void canvas_add_framebuffer_callback(Canvas* canvas, CanvasCommitCallback callback, void* context) {
    rova_check(canvas);
    rova_check(callback);
    callbacks_lock(canvas);
    size_t count;
    callback_find(canvas, callback, context, &count);
    // The same function and context may be registered once, which lets removal insist on exactly
    // one match.
    rova_check(count == 0, "Commit callback already registered");
    if(canvas->callback_count == canvas->callback_capacity) {
        // Grows from 0 to 8 and then doubles. The array may move, so no pointer into it may be
        // kept once the mutex is released.
        size_t capacity = canvas->callback_capacity ? canvas->callback_capacity * 2 : kMinCallbackCapacity;
        canvas->callbacks =
            static_cast<CanvasCallbackPair*>(rova_realloc(canvas->callbacks, capacity * sizeof(CanvasCallbackPair)));
        canvas->callback_capacity = capacity;
    }
    canvas->callbacks[canvas->callback_count++] = {callback, context};
    callbacks_unlock(canvas);
}

void canvas_remove_framebuffer_callback(Canvas* canvas, CanvasCommitCallback callback, void* context) {
    rova_check(canvas);
    callbacks_lock(canvas);
    size_t count;
    size_t index = callback_find(canvas, callback, context, &count);
    rova_check(count == 1, "Commit callback not registered");
    // Later entries move down one place, which preserves the calling order. For the last entry the
    // length is zero and nothing moves.
    memmove(&canvas->callbacks[index], &canvas->callbacks[index + 1],
            (canvas->callback_count - index - 1) * sizeof(CanvasCallbackPair));
    canvas->callback_count--;
    callbacks_unlock(canvas);
}

} // extern "C"
