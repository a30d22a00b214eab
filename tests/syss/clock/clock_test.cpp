// Tests of the composite day and time form, the century window and the
// date/time formats.
#include "syss/clock/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "syss/sm/sm.h"

namespace {

// The casts narrow each int to its field's width, yet a year of -1, month 13 and day 32 still fit
// and reach the code under test unchanged. Fields not assigned here stay zero.
CLOCK_date make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  CLOCK_date r{};
  r.year = static_cast<std::int16_t>(y);
  r.month = static_cast<std::uint8_t>(mo);
  r.day = static_cast<std::uint8_t>(d);
  r.hour = static_cast<std::uint8_t>(h);
  r.minute = static_cast<std::uint8_t>(mi);
  r.second = static_cast<std::uint8_t>(s);
  return r;
}

// Drops the time part, so dates compare equal here whenever they fall on the same day number.
int day_of(const CLOCK_date& d) {
  int day = 0;
  int time = 0;
  CLOCK_date_to_vk_comp(&d, &day, &time);
  return day;
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two-digit years are placed relative to the current year, so it is fixed at 2026 to keep the
    // results independent of when the tests run.
    CLOCK_set_current_year_for_test(2026);
    SM_init(nullptr);
  }
  // Puts the setting back to 0 so that the fixed year does not reach later tests in the same
  // process.
  void TearDown() override { CLOCK_set_current_year_for_test(0); }

  // The formatted text belongs to the caller and goes back through SM_free, so it is copied first.
  // A null result is reported with EXPECT because the ASSERT macros need a function that returns
  // void.
  std::string format(const CLOCK_date& d, int time_style, int date_style) {
    char* text = CLOCK_format_date_time(&d, time_style, date_style);
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return {};
    std::string s = text;
    SM_free(text);
    return s;
  }
};

// Day 3 is 1 January 1970, so 1 March 1970 is 3 + 31 + 28 = 62. In a leap year, 1 March 1972 is
// 733 + 31 + 29 = 793.
TEST_F(ClockTest, DayNumbers) {
  struct Case {
    CLOCK_date date;
    int day;
  };
  const Case cases[] = {
      {make(1970, 1, 1), 3},   {make(1969, 12, 31), 2}, {make(1969, 12, 30), 1},    {make(1970, 3, 1), 62},
      {make(1972, 1, 1), 733}, {make(1972, 3, 1), 793}, {make(2000, 2, 29), 11019}, {make(2000, 3, 1), 11020},
  };
  for (const Case& c : cases) EXPECT_EQ(day_of(c.date), c.day) << c.date.year << "-" << int(c.date.month);
}

// The time part counts units of six seconds. 23:59:59 is 86399 seconds and gives 14399, the last
// unit of a day; converted back that is 86394 seconds, or 23:59:54. Five seconds after midnight is
// still unit 0.
TEST_F(ClockTest, TimeOfDay) {
  CLOCK_date d = make(1970, 1, 1, 23, 59, 59);
  int day = 0;
  int time = 0;
  CLOCK_date_to_vk_comp(&d, &day, &time);
  EXPECT_EQ(time, 14399);
  CLOCK_date back{};
  CLOCK_vk_comp_to_date(&back, &day, &time);
  EXPECT_EQ(back.hour, 23);
  EXPECT_EQ(back.minute, 59);
  EXPECT_EQ(back.second, 54);
  d = make(1970, 1, 1, 0, 0, 5);
  CLOCK_date_to_vk_comp(&d, &day, &time);
  EXPECT_EQ(time, 0);
}

TEST_F(ClockTest, RoundTripsEveryDayOfSeveralYears) {
  const int days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Starts one day early so that the first increment matches 1 January 1900. From there the
  // numbers must rise by one per day without a gap, through 1900 (not a leap year) and 2000 (a
  // leap year).
  int expected = day_of(make(1899, 12, 31));
  for (int y = 1900; y <= 2101; ++y) {
    bool leap = y % 400 == 0 || (y % 4 == 0 && y % 100 != 0);
    for (int m = 1; m <= 12; ++m) {
      int dim = days_in_month[m - 1] + (m == 2 && leap ? 1 : 0);
      for (int d = 1; d <= dim; ++d) {
        CLOCK_date date = make(y, m, d, 12, 30, 0);
        int day = 0;
        int time = 0;
        CLOCK_date_to_vk_comp(&date, &day, &time);
        ASSERT_EQ(day, ++expected) << y << "-" << m << "-" << d;
        CLOCK_date back{};
        CLOCK_vk_comp_to_date(&back, &day, &time);
        ASSERT_EQ(back.year, y);
        ASSERT_EQ(back.month, m) << y << "-" << m << "-" << d;
        ASSERT_EQ(back.day, d) << y << "-" << m << "-" << d;
      }
    }
  }
}

TEST_F(ClockTest, CenturyWindowAndDefaults) {
  EXPECT_EQ(day_of(make(10, 6, 1)), day_of(make(2010, 6, 1)));
  EXPECT_EQ(day_of(make(80, 6, 1)), day_of(make(1980, 6, 1)));
  EXPECT_EQ(day_of(make(99, 6, 1)), day_of(make(1999, 6, 1)));
  // With 2026 as the current year the window runs from 1977 to 2076, so 76 and 77 sit at its two
  // ends.
  EXPECT_EQ(day_of(make(76, 6, 1)), day_of(make(2076, 6, 1)));
  EXPECT_EQ(day_of(make(77, 6, 1)), day_of(make(1977, 6, 1)));
  // A year of -1 stands for the current year.
  EXPECT_EQ(day_of(make(-1, 6, 1)), day_of(make(2026, 6, 1)));
  // The window moves with the current year: seen from 2090, year 10 is 2110 and no longer 2010.
  CLOCK_set_current_year_for_test(2090);
  EXPECT_EQ(day_of(make(10, 6, 1)), day_of(make(2110, 6, 1)));
  CLOCK_set_current_year_for_test(2026);
  // Month 0 or above 12 is January, day 0 or above 31 the first.
  EXPECT_EQ(day_of(make(2001, 0, 5)), day_of(make(2001, 1, 5)));
  EXPECT_EQ(day_of(make(2001, 13, 5)), day_of(make(2001, 1, 5)));
  EXPECT_EQ(day_of(make(2001, 4, 0)), day_of(make(2001, 4, 1)));
  EXPECT_EQ(day_of(make(2001, 4, 32)), day_of(make(2001, 4, 1)));
}

TEST_F(ClockTest, CurrentTimeMatchesLocalClock) {
  CLOCK_set_current_year_for_test(0);
  int day = 0;
  int time = 0;
  CLOCK_ask_vk_comp_time(&day, &time);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  CLOCK_date back{};
  CLOCK_vk_comp_to_date(&back, &day, &time);
  EXPECT_EQ(back.year, local.tm_year + 1900);
  EXPECT_EQ(back.month, local.tm_mon + 1);
  EXPECT_EQ(back.day, local.tm_mday);
  EXPECT_GE(time, 0);
  EXPECT_LE(time, 14399);
}

TEST_F(ClockTest, Formats) {
  CLOCK_date d = make(1997, 3, 5, 14, 7, 9);
  struct Case {
    int time_style;
    int date_style;
    const char* text;
  };
  // Style 0 leaves its part out, and 0 for both gives an empty string, not null. With both parts
  // present the date comes first, then one space, then the time.
  const Case cases[] = {
      {0, 6, "05-Mar-97"},
      {0, 5, "03/05/97"},
      {0, 7, "03/05/1997"},
      {0, 8, "05-Mar-1997"},
      {0, 9, "1997/03/05"},
      {0, 10, "03--05--97"},
      {2, 0, "14:07"},
      {3, 0, "02:07 PM"},
      {4, 0, "14:07:09"},
      {0, 0, ""},
      {4, 9, "1997/03/05 14:07:09"},
      {2, 6, "05-Mar-97 14:07"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format(d, c.time_style, c.date_style), c.text) << c.time_style << "/" << c.date_style;
}

TEST_F(ClockTest, LocaleFormats) {
  CLOCK_date d = make(1997, 3, 5, 14, 7, 9);
  std::tm fields{};
  // tm_year counts from 1900 and tm_mon from 0, so these are the same March 1997 fields as in d.
  fields.tm_year = 97;
  fields.tm_mon = 2;
  fields.tm_mday = 5;
  fields.tm_hour = 14;
  fields.tm_min = 7;
  fields.tm_sec = 9;
  auto expect = [&](const char* f) {
    char buf[100];
    std::strftime(buf, sizeof buf, f, &fields);
    return std::string(buf);
  };
  EXPECT_EQ(format(d, 1, 1), expect("%c"));
  EXPECT_EQ(format(d, 1, 0), expect("%X"));
  EXPECT_EQ(format(d, 0, 1), expect("%x"));
  EXPECT_EQ(format(d, 2, 1), expect("%x %H:%M"));
  EXPECT_EQ(format(d, 7, 5), expect("%m/%d/%y %X"));
}

// Formatting shows a question mark for a bad month, whereas the day number conversion takes such a
// month as January.
TEST_F(ClockTest, MonthOutsideRangeInStyle6) {
  CLOCK_date d = make(1997, 0, 5);
  EXPECT_EQ(format(d, 0, 6), "05-?-97");
  d.month = 200;
  EXPECT_EQ(format(d, 0, 6), "05-?-97");
}

}  // namespace
