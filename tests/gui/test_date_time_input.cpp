// Date and time input: field edits with their limits and the month's length,
// navigation over disabled fields, frames against golden images.
#include <string>

#include "applications/services/gui/modules/date_time_input.h"
#include "applications/services/locale/locale.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

void count(void* context) {
    (*static_cast<int*>(context))++;
}

// U D L R arrows, o Ok, b Back (all short).
void play(View* v, const char* script) {
    for(const char* p = script; *p; p++) {
        const InputKey k = *p == 'U' ? InputKeyUp : *p == 'D' ? InputKeyDown : *p == 'L' ? InputKeyLeft
                         : *p == 'R' ? InputKeyRight : *p == 'o' ? InputKeyOk : InputKeyBack;
        ModuleTest::tap(v, k);
    }
}

struct Case {
    const char* name;
    DateTime start;
    const char* script;
    DateTime expected;
};

// DateTime: hour, minute, second, day, month, year, weekday.
const Case kCases[] = {
    {"year_up_from_a_leap_day_clamps_the_day", {0, 0, 0, 29, 2, 2024, 4}, "oU", {0, 0, 0, 28, 2, 2025, 4}},
    {"year_stops_at_2099", {0, 0, 0, 1, 1, 2099, 1}, "oUU", {0, 0, 0, 1, 1, 2099, 1}},
    {"year_stops_at_1980", {0, 0, 0, 1, 1, 1980, 1}, "oD", {0, 0, 0, 1, 1, 1980, 1}},
    {"month_down_clamps_the_day", {0, 0, 0, 31, 3, 2023, 1}, "RoD", {0, 0, 0, 28, 2, 2023, 1}},
    {"month_stops_at_12", {0, 0, 0, 1, 12, 2023, 1}, "RoU", {0, 0, 0, 1, 12, 2023, 1}},
    {"day_stops_at_the_month_length", {0, 0, 0, 30, 4, 2023, 1}, "RRoUU", {0, 0, 0, 30, 4, 2023, 1}},
    {"hour_wraps", {23, 0, 0, 1, 1, 2023, 1}, "DoU", {0, 0, 0, 1, 1, 2023, 1}},
    {"minute_wraps_down", {0, 0, 0, 1, 1, 2023, 1}, "DRoD", {0, 59, 0, 1, 1, 2023, 1}},
    {"second_wraps", {0, 0, 59, 1, 1, 2023, 1}, "DRRoU", {0, 0, 0, 1, 1, 2023, 1}},
    {"not_editing_up_down_only_move", {5, 5, 5, 5, 5, 2023, 1}, "UDU", {5, 5, 5, 5, 5, 2023, 1}},
};

bool same(const DateTime& a, const DateTime& b) {
    return a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.day == b.day &&
           a.month == b.month && a.year == b.year;
}

std::string text(const DateTime& d) {
    char s[32];
    snprintf(s, sizeof(s), "%04u-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day, d.hour, d.minute, d.second);
    return s;
}

class DateTimeInputCases : public ModuleTest, public testing::WithParamInterface<Case> {};

TEST_P(DateTimeInputCases, EditsTheField) {
    const Case& c = GetParam();
    DateTime dt = c.start;
    run([&] {
        DateTimeInput* d = date_time_input_alloc();
        date_time_input_set_result_callback(d, nullptr, nullptr, nullptr, &dt);
        play(date_time_input_get_view(d), c.script);
        date_time_input_free(d);
    });
    EXPECT_TRUE(same(dt, c.expected)) << text(dt) << " expected " << text(c.expected);
}

INSTANTIATE_TEST_SUITE_P(DateTimeInput, DateTimeInputCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& case_info) { return std::string(case_info.param.name); });

class DateTimeInputTest : public ModuleTest {};

TEST_F(DateTimeInputTest, DisabledFieldsAreSkippedAndBackIsDone) {
    DateTime dt = {10, 20, 30, 15, 6, 2023, 4};
    int changed = 0; // the changed and done callbacks share the counter
    run([&] {
        DateTimeInput* d = date_time_input_alloc();
        View* v = date_time_input_get_view(d);
        date_time_input_set_result_callback(d, count, count, &changed, &dt);
        date_time_input_set_editable_fields(d, false, true, false, true, false, true);
        play(v, "oUo"); // the first editable field is the month
        EXPECT_EQ(dt.month, 7);
        play(v, "RoUo"); // the day is skipped: nothing right of the month, stays on it
        EXPECT_EQ(dt.month, 8);
        play(v, "DoUo"); // the minute below is disabled: Down is undone
        EXPECT_EQ(dt.month, 9);
        EXPECT_EQ(dt.minute, 20);
        EXPECT_TRUE(tap(v, InputKeyBack)); // done
        date_time_input_set_result_callback(d, nullptr, nullptr, nullptr, &dt);
        EXPECT_FALSE(tap(v, InputKeyBack)); // no done callback: left to the owner
        date_time_input_free(d);
    });
    // every Up and every Ok that leaves editing (3 x 2), then done once
    EXPECT_EQ(changed, 7);
}

TEST_F(DateTimeInputTest, FramesMatchGoldenImages) {
    DateTime dt = {14, 5, 9, 29, 2, 2024, 4};
    run([&] {
        const LocaleTimeFormat saved = locale_get_time_format();
        DateTimeInput* d = date_time_input_alloc();
        View* v = date_time_input_get_view(d);
        date_time_input_set_result_callback(d, nullptr, nullptr, nullptr, &dt);
        locale_set_time_format(LocaleTimeFormat24h);
        draw(v);
        EXPECT_TRUE(frame_matches("date_time_input_24h_year_selected"));
        play(v, "DRo");
        draw(v);
        EXPECT_TRUE(frame_matches("date_time_input_minute_editing"));
        locale_set_time_format(LocaleTimeFormat12h);
        date_time_input_set_editable_fields(d, true, true, false, true, true, true);
        draw(v);
        EXPECT_TRUE(frame_matches("date_time_input_12h_day_disabled"));
        locale_set_time_format(saved);
        date_time_input_free(d);
    });
}

} // namespace
