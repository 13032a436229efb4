#include "ctl/common/dates.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace kovexctl {

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

bool IsValidDate(int64_t year, int64_t month, int64_t day) {
  if (month < 1 || month > 12) return false;
  return day >= 1 && day <= DaysInMonth(year, static_cast<int>(month));
}

namespace {

bool digits_at(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

Parsed<int64_t> ParseUTCDateTime(const std::string& text) {
  // yyyy-MM-dd hh:mm:ss: 19 characters exactly.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const bool shape = text.size() == 19 && digits_at(text, 0, 4, y) && text[4] == '-' &&
                     digits_at(text, 5, 2, mo) && text[7] == '-' && digits_at(text, 8, 2, d) &&
                     text[10] == ' ' && digits_at(text, 11, 2, h) && text[13] == ':' &&
                     digits_at(text, 14, 2, mi) && text[16] == ':' && digits_at(text, 17, 2, s);
  if (!shape || !IsValidDate(y, mo, d) || h > 23 || mi > 59 || s > 59) {
    return Parsed<int64_t>::Fail(text);
  }
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

int64_t LocalMidnight(int64_t year, int month, int day, int hour) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

Parsed<SlashDate> ParseSlashDate(const std::string& text) {
  using R = Parsed<SlashDate>;
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    const size_t slash = text.find('/', pos);
    parts.push_back(text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (parts.size() != 3) return R::Fail(fmt::format("Failed to parse date: {}", text));
  SlashDate d;
  auto year = ParseSignedInt(parts[0], 32);
  if (!year) return R::Fail(fmt::format("Invalid year: {}", parts[0]));
  d.year = *year;
  auto month = ParseSignedInt(parts[1], 32);
  if (!month || *month < 1 || *month > 12) return R::Fail(fmt::format("Invalid month: {}", parts[1]));
  d.month = static_cast<int>(*month);
  auto day = ParseSignedInt(parts[2], 32);
  if (!day || *day < 1 || *day > 31) return R::Fail(fmt::format("Invalid day: {}", parts[2]));
  d.day = static_cast<int>(*day);
  return d;
}

int64_t OneYearBefore(int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_year -= 1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

std::string TimeToString(int64_t unix_seconds) {
  if (unix_seconds == 0) return {};
  return LocalTimeText(unix_seconds);
}

std::string LocalTimeText(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

}  // namespace kovexctl
