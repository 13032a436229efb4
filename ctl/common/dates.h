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

// Unix second of local midnight of a date that IsValidDate accepts.
int64_t LocalMidnight(int64_t year, int month, int day);

// The current time one calendar year back, in Unix seconds.
int64_t OneYearBefore(int64_t now);

// "2024-03-05 14:07:09 +0800 CST" in the local time zone.
std::string LocalTimeText(int64_t unix_seconds);
// The same, but empty for 0.
std::string TimeToString(int64_t unix_seconds);

}  // namespace kovexctl
