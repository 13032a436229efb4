// The schedule in local time: when a scheduled task starts, and when the next
// one is due.
#include <ctime>

#include "server/base/clock.h"
#include "server/cc/cc_manager.h"
#include "server/cc/cc_time.h"

namespace cc_time {

std::tm local_fields(int64_t epoch) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(epoch);
  localtime_r(&t, &tm);
  return tm;
}

int64_t from_local_fields(std::tm tm) {
  // The C library decides whether daylight-saving time applies at the asked
  // time; keeping the flag of another date would put the result an hour off
  // on the far side of a change.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

bool same_local_minute(int64_t a, int64_t b) {
  const std::tm x = local_fields(a);
  const std::tm y = local_fields(b);
  return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday && x.tm_hour == y.tm_hour && x.tm_min == y.tm_min;
}

}  // namespace cc_time

int64_t CCManager::next_schedule_epoch() const {
  const int64_t now = kovex::epoch_seconds();
  if (schedule_mode_ < kxapi::CCS_HOURLY) return 0;
  if (now < static_cast<int64_t>(base_epoch_)) return static_cast<int64_t>(base_epoch_);
  if (schedule_mode_ > kxapi::CCS_MONTHLY) return -1;

  const std::tm base = cc_time::local_fields(static_cast<int64_t>(base_epoch_));
  std::tm tm = cc_time::local_fields(now);
  tm.tm_sec = 0;
  tm.tm_min = 0;
  switch (schedule_mode_) {
    case kxapi::CCS_HOURLY:
      tm.tm_hour += 1;
      break;
    case kxapi::CCS_DAILY:
      if (tm.tm_hour >= base.tm_hour) tm.tm_mday += 1;
      tm.tm_hour = base.tm_hour;
      break;
    case kxapi::CCS_WEEKLY: {
      const int d = tm.tm_wday - base.tm_wday;
      if (d > 0) {
        tm.tm_mday += 7 - d;
      } else if (d < 0) {
        tm.tm_mday -= d;
      } else if (tm.tm_hour >= base.tm_hour) {
        tm.tm_mday += 7;
      }
      tm.tm_hour = base.tm_hour;
      break;
    }
    case kxapi::CCS_MONTHLY: {
      int year = tm.tm_year;
      int month = tm.tm_mon;
      if (tm.tm_mday > base.tm_mday || (tm.tm_mday == base.tm_mday && tm.tm_hour >= base.tm_hour)) month += 1;
      // A day that the asked month lacks (the 31st of April) spills into the
      // next month: ask the following month instead. Every day 1-31 exists
      // in some month within a year.
      for (int tries = 0; tries < 12; ++tries, ++month) {
        year += month / 12;
        month %= 12;
        std::tm want{};
        want.tm_year = year;
        want.tm_mon = month;
        want.tm_mday = base.tm_mday;
        want.tm_hour = base.tm_hour;
        const int64_t t = cc_time::from_local_fields(want);
        const std::tm got = cc_time::local_fields(t);
        if (got.tm_year == year && got.tm_mon == month) return t;
      }
      return -1;
    }
    default:
      return -1;
  }
  return cc_time::from_local_fields(tm);
}

bool CCManager::schedule_matches(int64_t now) const {
  if (now < static_cast<int64_t>(base_epoch_)) return false;
  if (schedule_mode_ == kxapi::CCS_CONTINUOUSLY) return true;
  if (schedule_mode_ < kxapi::CCS_HOURLY || schedule_mode_ > kxapi::CCS_MONTHLY) return false;
  const std::tm n = cc_time::local_fields(now);
  const std::tm b = cc_time::local_fields(static_cast<int64_t>(base_epoch_));
  bool match = n.tm_min == b.tm_min;
  if (schedule_mode_ >= kxapi::CCS_DAILY) match = match && n.tm_hour == b.tm_hour;
  if (schedule_mode_ == kxapi::CCS_WEEKLY) match = match && n.tm_wday == b.tm_wday;
  if (schedule_mode_ == kxapi::CCS_MONTHLY) match = match && n.tm_mday == b.tm_mday;
  // One task per matching time: a task that ended within the minute it
  // started in does not start again in that minute.
  return match && !(last_scheduled_start_ > 0 && cc_time::same_local_minute(last_scheduled_start_, now));
}
