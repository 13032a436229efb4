// Dates and times that the tool reads and prints. Every date it takes is
// checked: a month of 1 to 12 and a day within that month.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "ctl/common/args.h"

namespace kovexctl {

bool IsLeapYear(int64_t year);
int DaysInMonth(int64_t year, int month);
// True for a calendar date that exists (month 1-12, day within the month).
bool IsValidDate(int64_t year, int64_t month, int64_t day);

// "yyyy-MM-dd hh:mm:ss" read as UTC, with leading zeros and nothing after it;
// gives Unix seconds. The error text is the date text itself.
Parsed<int64_t> ParseUTCDateTime(const std::string& text);

// Unix second of a local date and hour (minute and second 0) of a date that
// IsValidDate accepts.
int64_t LocalMidnight(int64_t year, int month, int day, int hour = 0);

// A date typed as year/month/day ("2022/05/20", "2022/5/1"), as the
// consistency-check and event commands take it.
struct SlashDate {
  int64_t year = 0;
  int month = 0;
  int day = 0;
};
// Three parts split at "/", each a decimal number of signed 32 bits (a sign
// is accepted), checked in order: the year, the month within 1-12, the day
// within 1-31. The error text is the message: "Failed to parse date: %s",
// "Invalid year: %s", "Invalid month: %s" or "Invalid day: %s". Whether the
// day exists in that month is the caller's check (IsValidDate), so that it can
// come after its own checks.
Parsed<SlashDate> ParseSlashDate(const std::string& text);

// The current time one calendar year back, in Unix seconds.
int64_t OneYearBefore(int64_t now);

// "2024-03-05 14:07:09 +0800 CST" in the local time zone.
std::string LocalTimeText(int64_t unix_seconds);
// The same, but empty for 0.
std::string TimeToString(int64_t unix_seconds);

}  // namespace kovexctl
