// Clock services: composite day numbers (day 3 is 1 January 1970) and
// 6-second time units, calendar conversion and strftime-based formatting.
#include "syss/clock/clock.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "syss/sm/sm.h"

namespace {

// Turns calendar dates and times into a day number plus 6-second units, turns them back, and
// formats dates as text. Both conversions rest on the same non-leap month table and the same
// leap_term, so a change to either affects both directions. CLOCK_ask_vk_comp_time passes the
// local clock's fields through CLOCK_date_to_vk_comp. The only shared state is the test year,
// which replaces the clock's year wherever current_year is asked.
constexpr int kCumulativeDays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int kFormattedSize = 100;

int g_test_year = 0;

bool is_leap(long y) { return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0); }

// Leap days before year y, counted so that 1970 gives 1.
long leap_term(long y) { return y / 4 - y / 100 + y / 400 - 476; }

int current_year() {
  if (g_test_year != 0) return g_test_year;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 1970;
  return local.tm_year + 1900;
}

const char* time_format(int style) {
  switch (style) {
    case 0:
      return "";
    case 2:
      return "%H:%M";
    case 3:
      return "%I:%M %p";
    case 4:
      return "%H:%M:%S";
    default:
      return "%X";
  }
}

}  // namespace

void CLOCK_date_to_vk_comp(const CLOCK_date* date, int* day_number, int* time_of_day) {
  if (date == nullptr) return;
  // Seconds are rounded down to a 6-second unit: 13:45:30 gives 7800 + 450 + 5 = 8255, and
  // 13:45:35 gives the same value.
  if (time_of_day != nullptr) *time_of_day = date->hour * 600 + date->minute * 10 + date->second / 6;
  long year = date->year;
  int month = date->month;
  int day = date->day;
  if (year < 0) year = current_year();
  if (month == 0 || month > 12) month = 1;
  if (day == 0 || day > 31) day = 1;
  // Places the two digits in the current century, then shifts by 100 years when they lie more than
  // 50 years away. With 2024 as the current year, 74 becomes 2074 and 75 becomes 1975.
  if (year < 100) {
    int now = current_year();
    long century = now / 100;
    long r = now % 100;
    long two = year;
    year = 100 * century + two;
    if (two + 50 < r) year += 100;
    if (r + 50 < two) year -= 100;
  }
  // leap_term already counts the leap day of the year itself, so January and February of a leap
  // year take one off. 1 January 1972 gives 0 + 730 + 2 + 1 + 1 = 734, then 733, which is 730 days
  // after day 3.
  long n = kCumulativeDays[month - 1] + (year - 1970) * 365 + leap_term(year) + day + 1;
  if (is_leap(year) && month <= 2) --n;
  if (day_number != nullptr) *day_number = static_cast<int>(n);
}

void CLOCK_vk_comp_to_date(CLOCK_date* date, const int* day_number, const int* time_of_day) {
  if (date == nullptr || day_number == nullptr || time_of_day == nullptr) return;
  int t = *time_of_day;
  date->hour = static_cast<std::uint8_t>(t / 600);
  date->minute = static_cast<std::uint8_t>((t % 600) / 10);
  date->second = static_cast<std::uint8_t>((t % 10) * 6);

  long days = *day_number;
  long year = days / 365 + 1970;
  long n = 0;
  // The first guess is at most a few years off; each step moves one year.
  for (int guard = 0; guard < 100000; ++guard) {
    bool leap = is_leap(year);
    n = days - (year - 1970) * 365 - leap_term(year) - 1 + (leap ? 1 : 0);
    if (n > (leap ? 366 : 365)) {
      ++year;
    } else if (n <= 0) {
      --year;
    } else {
      break;
    }
  }
  int month = 12;
  while (month > 1 && kCumulativeDays[month - 1] >= n) --month;
  long day = n - kCumulativeDays[month - 1];
  // The table has no 29 February, so from March on a leap year's day is one too high. Day 60 of
  // 1972 first comes out as 1 March, drops to 0, and is worked out again as 60 - 31 - 1 + 1 = 29
  // February.
  if (is_leap(year) && month >= 3) {
    --day;
    if (day == 0) {
      --month;
      day = n - kCumulativeDays[month - 1] - 1 + (month == 2 ? 1 : 0);
    }
  }
  date->year = static_cast<std::int16_t>(year);
  date->month = static_cast<std::uint8_t>(month);
  date->day = static_cast<std::uint8_t>(day);
}

void CLOCK_ask_vk_comp_time(int* day_number, int* time_of_day) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  CLOCK_date d{};
  d.year = static_cast<std::int16_t>(local.tm_year + 1900);
  d.month = static_cast<std::uint8_t>(local.tm_mon + 1);
  d.day = static_cast<std::uint8_t>(local.tm_mday);
  d.hour = static_cast<std::uint8_t>(local.tm_hour);
  d.minute = static_cast<std::uint8_t>(local.tm_min);
  // A leap second of 60 would count as ten units and reach into the next minute, 14400 at the end
  // of the day, so it is held at 59.
  d.second = static_cast<std::uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  CLOCK_date_to_vk_comp(&d, day_number, time_of_day);
}

char* CLOCK_format_date_time(const CLOCK_date* date, int time_style, int date_style) {
  if (date == nullptr) return nullptr;
  char date_format[32];
  switch (date_style) {
    case 0:
      date_format[0] = '\0';
      break;
    case 5:
      std::strcpy(date_format, "%m/%d/%y");
      break;
    case 6: {
      // A month outside 1..12 has no name; "?" as strftime's %b gives.
      const char* name = date->month >= 1 && date->month <= 12 ? kMonthNames[date->month - 1] : "?";
      // The name goes into the format itself, as in "%d-Mar-%y", so the month stays English
      // whatever the locale.
      std::snprintf(date_format, sizeof date_format, "%cd-%s-%cy", '%', name, '%');
      break;
    }
    case 7:
      std::strcpy(date_format, "%m/%d/%Y");
      break;
    case 8:
      std::strcpy(date_format, "%d-%b-%Y");
      break;
    case 9:
      std::strcpy(date_format, "%Y/%m/%d");
      break;
    case 10:
      std::strcpy(date_format, "%m--%d--%y");
      break;
    default:
      std::strcpy(date_format, "%x");
      break;
  }
  char format[80];
  if (time_style == 0 || date_style == 0) {
    std::snprintf(format, sizeof format, "%s%s", date_format, time_format(time_style));
  } else if (time_style == 1 && date_style == 1) {
    std::strcpy(format, "%c");
  } else {
    std::snprintf(format, sizeof format, "%s %s", date_format, time_format(time_style));
  }
  auto* text = static_cast<char*>(SM_alloc(kFormattedSize));
  if (text == nullptr) return nullptr;
  std::tm fields{};
  fields.tm_year = date->year - 1900;
  fields.tm_mon = date->month - 1;
  fields.tm_mday = date->day;
  fields.tm_hour = date->hour;
  fields.tm_min = date->minute;
  fields.tm_sec = date->second;
  fields.tm_wday = 0;
  fields.tm_yday = 0;
  fields.tm_isdst = 0;
  // strftime returns 0 for an empty result or one that does not fit, and the buffer is undefined
  // in the latter case, so the text is made empty.
  if (std::strftime(text, kFormattedSize, format, &fields) == 0) text[0] = '\0';
  return text;
}

void CLOCK_set_current_year_for_test(int year) { g_test_year = year; }
