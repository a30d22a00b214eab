// Clock services: the composite day and time form, calendar conversion, the
// current local time and date/time formatting.
#pragma once

#include <cstdint>

// Calendar fields. year is the full year (a negative year means the current
// year when converting to the composite form).
struct CLOCK_date {
  std::int16_t year;
  std::uint8_t month;  // 1 to 12
  std::uint8_t day;    // 1 to 31
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};

// Converts fields to the composite form: *day_number (day 3 is 1 January
// 1970) and *time_of_day (6-second units since midnight, 0 to 14399). Two-
// digit years are placed in the century window around the current year.
void CLOCK_date_to_vk_comp(const CLOCK_date* date, int* day_number, int* time_of_day);

// Converts the composite form to fields.
void CLOCK_vk_comp_to_date(CLOCK_date* date, const int* day_number, const int* time_of_day);

// The current local date and time in composite form.
void CLOCK_ask_vk_comp_time(int* day_number, int* time_of_day);

// Formats the record by time style (0 none, 2 "%H:%M", 3 "%I:%M %p",
// 4 "%H:%M:%S", other "%X") and date style (0 none, 5 "%m/%d/%y", 6 dd-Mon-yy,
// 7 "%m/%d/%Y", 8 "%d-%b-%Y", 9 "%Y/%m/%d", 10 "%m--%d--%y", other "%x").
// Returns a new 100-byte string from SM_alloc that the caller frees with
// SM_free, or null when the storage manager gives none.
char* CLOCK_format_date_time(const CLOCK_date* date, int time_style, int date_style);

// Test hook: makes the century window and negative years use year instead
// of the current local year; 0 restores the real clock.
void CLOCK_set_current_year_for_test(int year);
