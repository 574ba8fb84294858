// Text input: frames against golden images, typing rules as tables of key
// sequences, the validator's message on virtual time.
#include <cstring>
#include <string>
#include <vector>

#include "applications/services/gui/modules/text_input.h"
#include "rova/core/kernel.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

// Key script: U D L R move, o = Ok short, O = Ok long, b = Back long.
void play(View* v, const char* script) {
    // Keys go out one at a time and moves are relative to the key selected now, so what a script
    // types depends on where earlier calls left the selection.
    for(const char* p = script; *p; p++) {
        switch(*p) {
        case 'U': ModuleTest::tap(v, InputKeyUp); break;
        case 'D': ModuleTest::tap(v, InputKeyDown); break;
        case 'L': ModuleTest::tap(v, InputKeyLeft); break;
        case 'R': ModuleTest::tap(v, InputKeyRight); break;
        case 'o': ModuleTest::tap(v, InputKeyOk); break;
        case 'O':
            // A long gesture is Press, Long, Release with no Short in between, so what the view
            // does here comes from holding the key.
            ModuleTest::key(v, InputKeyOk, InputTypePress);
            ModuleTest::key(v, InputKeyOk, InputTypeLong);
            ModuleTest::key(v, InputKeyOk, InputTypeRelease);
            break;
        case 'b':
            ModuleTest::key(v, InputKeyBack, InputTypePress);
            ModuleTest::key(v, InputKeyBack, InputTypeLong);
            ModuleTest::key(v, InputKeyBack, InputTypeRelease);
            break;
        // FAIL returns from play only: the test is marked failed, yet its caller goes on with the
        // next step.
        default: FAIL() << "bad script key " << *p;
        }
    }
}

// Counts calls instead of setting a flag, so a test can tell one acceptance from two. The context
// must point to an int that outlives the text input.
void on_done(void* context) {
    (*static_cast<int*>(context))++;
}

bool refuse_short(const char* text, RovaString* error, void* context) {
    (void)context;
    // The limit is inclusive: three characters pass, while the "ab" of the refusal test has two
    // and gets the message.
    if(strlen(text) >= 3) return true;
    rova_string_set_str(error, "Too short");
    return false;
}

class TextInputTest : public ModuleTest {};

struct TypingCase {
    // Becomes part of the generated test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    const char* start; // buffer content before
    // When set, the first edit acts on the start text as a whole: "default" becomes "Q" after one
    // letter and empty after one backspace.
    bool clear_default;
    // Capacity given to the text input, terminator included: with 4, six presses of Ok leave
    // "Qqq", three characters and the zero. It must not exceed the 32 bytes of the test's own
    // buffer.
    size_t size;
    // Written as if q at (0,0) were selected, whatever the start text.
    const char* script;
    const char* expected;
};

// Row 0 starts q w e ...; from (0,0): R moves to w. Enter is at row 2 column 8.
const TypingCase kTyping[] = {
    {"first_letter_is_upper_case", "", false, 16, "o", "Q"},
    {"ok_long_on_first_letter_gives_lower_case", "", false, 16, "O", "q"},
    {"later_letters_lower_case", "", false, 16, "ooRo", "Qqw"},
    {"ok_long_later_gives_upper_case", "", false, 16, "oO", "QQ"},
    {"underscore_first_is_a_space", "", false, 16, "DDRRRRRRRo", " "},
    {"underscore_later_stays", "", false, 16, "oDDRRRRRRRo", "Q_"},
    {"clear_default_replaces_whole_text", "default", true, 16, "o", "Q"},
    {"backspace_on_default_empties_it", "default", true, 16, "b", ""},
    {"backspace_removes_last", "", false, 16, "oob", "Q"},
    {"backspace_on_empty_does_nothing", "", false, 16, "bb", ""},
    {"full_buffer_ignores_more", "", false, 4, "oooooo", "Qqq"},
    {"digits_ignore_case", "", false, 16, "LoLo", "32"},
};

class TextInputTyping : public TextInputTest, public testing::WithParamInterface<TypingCase> {};

// Checks the text alone, as it stands in the caller's buffer. For example "ooRo" types Q, then q
// because the text is no longer empty, then moves right and types w.
TEST_P(TextInputTyping, TypesAsExpected) {
    const TypingCase& c = GetParam();
    char buffer[32] = {};
    // Copies at most 31 bytes into the zeroed array, so the last byte stays a terminator.
    strncpy(buffer, c.start, sizeof(buffer) - 1);
    run([&] {
        TextInput* t = text_input_alloc();
        // No script in the table presses enter, so the result callback can stay null.
        text_input_set_result_callback(t, nullptr, nullptr, buffer, c.size, c.clear_default);
        // A non-empty start preselects enter: go back to q first.
        if(c.start[0]) play(text_input_get_view(t), "UURRRR");
        play(text_input_get_view(t), c.script);
        text_input_free(t);
    });
    // The buffer belongs to the test, not to the text input, so it can still be read after the
    // free.
    EXPECT_STREQ(buffer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(TextInput, TextInputTyping, testing::ValuesIn(kTyping),
                         [](const testing::TestParamInfo<TypingCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(TextInputTest, EnterNeedsTheMinimumLength) {
    int done = 0;
    char buffer[16] = "";
    run([&] {
        TextInput* t = text_input_alloc();
        View* v = text_input_get_view(t);
        text_input_set_result_callback(t, on_done, &done, buffer, sizeof(buffer), false);
        text_input_set_minimum_length(t, 2);
        // Two moves down and eight to the right go from q to enter at row 2, column 8.
        play(v, "oDDRRRRRRRRo"); // "Q", then enter: too short
        EXPECT_EQ(done, 0);
        // Enter stayed selected after the refusal. This adds a second character, which reaches the
        // minimum of 2, so the next enter is accepted and done goes from 0 to 1.
        play(v, "UUo"); // row 0, column 10 after the moves: another key
        play(v, "DDo");
        EXPECT_EQ(done, 1) << buffer;
        text_input_free(t);
    });
}

// Even with the clear flag set, pressing enter straight away accepts the preset text unchanged;
// only an edit would replace it.
TEST_F(TextInputTest, PresetTextPreselectsEnter) {
    int done = 0;
    char buffer[16] = "name";
    run([&] {
        TextInput* t = text_input_alloc();
        text_input_set_result_callback(t, on_done, &done, buffer, sizeof(buffer), true);
        play(text_input_get_view(t), "o");
        text_input_free(t);
    });
    EXPECT_EQ(done, 1);
    EXPECT_STREQ(buffer, "name");
}

TEST_F(TextInputTest, RefusedTextShowsTheMessageForFourSecondsOrUntilAKey) {
    int done = 0;
    char buffer[16] = "ab";
    run([&] {
        TextInput* t = text_input_alloc();
        View* v = text_input_get_view(t);
        text_input_set_result_callback(t, on_done, &done, buffer, sizeof(buffer), false);
        text_input_set_validator(t, refuse_short, nullptr);
        EXPECT_EQ(text_input_get_validator_callback(t), refuse_short);
        // Enter is preselected because the buffer is not empty, so a single Ok runs the validator.
        play(v, "o");
        draw(v);
        EXPECT_TRUE(frame_matches("text_input_validator_message"));
        // A key only hides the message.
        EXPECT_TRUE(tap(v, InputKeyLeft));
        // The image is the one for the untouched preset: the Left that hid the message did not
        // move the selection, which is why a plain Ok hits enter again below.
        draw(v);
        EXPECT_TRUE(frame_matches("text_input_preset"));
        // Shown again, it goes by itself after four seconds.
        play(v, "o");
        // Stops 10 ticks before the four seconds are over; the 20 ticks further down end 10 past
        // them, so both sides of the limit are checked.
        rova_delay_tick(4 * rova_kernel_get_tick_frequency() - 10);
        draw(v);
        EXPECT_TRUE(frame_matches("text_input_validator_message"));
        rova_delay_tick(20);
        draw(v);
        EXPECT_TRUE(frame_matches("text_input_preset"));
        text_input_free(t);
    });
    // Neither refusal may call the result callback or alter the text.
    EXPECT_EQ(done, 0);
    EXPECT_STREQ(buffer, "ab");
}

TEST_F(TextInputTest, FramesMatchGoldenImages) {
    struct Case {
        // Also names the golden image the frame is compared with.
        const char* name;
        const char* start;
        bool clear_default;
        const char* script;
    } const cases[] = {
        {"text_input_empty", "", false, ""},
        {"text_input_typed", "", false, "oRRo"},
        {"text_input_clear_default", "Default", true, ""},
        {"text_input_long_text", "a_very_long_file_name_that_does_not_fit_1234", false, ""},
        {"text_input_backspace_selected", "", false, "DRRRRRRRRR"},
    };
    // Each case gets a fresh buffer and text input, so neither text nor selection carries over.
    for(const Case& c : cases) {
        char buffer[64] = {};
        strncpy(buffer, c.start, sizeof(buffer) - 1);
        run([&] {
            TextInput* t = text_input_alloc();
            text_input_set_header_text(t, "Name the file");
            text_input_set_result_callback(t, nullptr, nullptr, buffer, sizeof(buffer), c.clear_default);
            play(text_input_get_view(t), c.script);
            // Must come before the free; the comparison after the run uses the frame drawn here.
            draw(text_input_get_view(t));
            text_input_free(t);
        });
        EXPECT_TRUE(frame_matches(c.name));
    }
}

// The return value tells whether the view consumed the event; false leaves it to the owner, which
// can then use a short Back to leave the screen.
TEST_F(TextInputTest, BackShortAndOkRepeatAreLeftToTheOwner) {
    run([] {
        TextInput* t = text_input_alloc();
        View* v = text_input_get_view(t);
        EXPECT_FALSE(key(v, InputKeyBack, InputTypeShort));
        EXPECT_FALSE(key(v, InputKeyOk, InputTypeRepeat));
        // For a direction key the bare Press is not consumed, while Repeat is, so holding the key
        // keeps moving.
        EXPECT_FALSE(key(v, InputKeyUp, InputTypePress));
        EXPECT_TRUE(key(v, InputKeyUp, InputTypeRepeat));
        text_input_free(t);
    });
}

} // namespace
