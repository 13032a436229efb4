#pragma once
// Test fixtures of the consistency check: a fixed time zone, a clock that only
// moves when told, an event log in a temporary folder, drive groups of bare
// member drives, the shared page and a scripted GPU event list.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server/base/clock.h"
#include "server/base/errors.h"
#include "server/base/manual_clock.h"
#include "server/cc/cc_manager.h"
#include "server/cc/cc_test_groups.h"
#include "server/drive/drive_group.h"
#include "server/drive/physical_drive.h"
#include "server/events/event_db.h"

namespace cc_test {

// The process's TZ for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline std::tm wall_clock(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return tm;
}

// Seconds of a local wall-clock time in the current zone (the C library
// chooses the offset).
inline int64_t local_epoch(int year, int month, int day, int hour, int min = 0, int sec = 0) {
  std::tm tm = wall_clock(year, month, day, hour, min, sec);
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// Seconds of a UTC time.
inline int64_t utc_epoch(int year, int month, int day, int hour, int min = 0, int sec = 0) {
  std::tm tm = wall_clock(year, month, day, hour, min, sec);
  return static_cast<int64_t>(timegm(&tm));
}

// The GPU's event list as a test scripts it.
class ScriptedEventList : public CCEventList {
 public:
  int fetch_event_list(uint32_t* count, const uint64_t** items) override {
    ++fetches;
    *count = 0;
    *items = nullptr;
    if (fetch_result != 0) return fetch_result;
    if (list.empty()) return -kovex::KX_EIO;
    held = list;
    *count = static_cast<uint32_t>(held.size());
    *items = held.data();
    return 0;
  }
  int clear_event_list(uint32_t count) override {
    cleared.push_back(count);
    list.clear();
    return 0;
  }
  std::vector<uint64_t> list;
  std::vector<uint64_t> held;
  std::vector<uint32_t> cleared;
  int fetch_result = 0;
  int fetches = 0;
};

// The 4096-byte shared page with no background pass.
struct Page {
  Page() { ipc.bg_dg_id = -1; }
  IPCPage ipc{};
  // The GPU reports a pass over `dg` at `pos` of `end`.
  void pass(int16_t dg, uint64_t pos, uint64_t end) {
    ipc.bg_dg_id = dg;
    ipc.bg_pos = pos;
    ipc.bg_end = end;
  }
};

// A temporary folder removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    std::random_device rd;
    path = (std::filesystem::temp_directory_path() / ("kovex_cc_" + std::to_string(rd()) + std::to_string(rd())))
               .string();
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A manager over its own record, a manual clock, the process event log on a
// database of its own, a page and an event list; the zone is Europe/Berlin
// unless a test sets another.
class CCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tz_ = std::make_unique<ScopedTimeZone>("Europe/Berlin");
    clock_ = std::make_shared<kovex::ManualClock>();
    kovex::Clock::set(clock_);
    set_now(local_epoch(2024, 5, 15, 12, 0, 0));  // a Wednesday
    KovexEventDB::release_instance();
    KovexEventDB::set_paths(dir_.path + "/event.db", dir_.path + "/none.json");
    log_ = KovexEventDB::instance();  // open before the manager is made, as at start-up
    record_ = std::make_shared<kxapi::CCConfig>();
    events_ = std::make_shared<ScriptedEventList>();
  }
  void TearDown() override {
    mgr_.reset();
    log_.reset();
    KovexEventDB::release_instance();
    KovexEventDB::set_paths("", "");
    kovex::Clock::set(nullptr);
    tz_.reset();
  }

  CCManager& mgr() {
    if (!mgr_) mgr_ = std::make_unique<CCManager>(record_);
    return *mgr_;
  }
  void set_now(int64_t epoch) { clock_->set_time(kovex::Clock::system_time(std::chrono::seconds(epoch))); }
  void advance(int64_t seconds) { clock_->advance(std::chrono::seconds(seconds)); }
  int64_t now() const { return kovex::epoch_seconds(); }

  bool tick() { return mgr().schedule_tick(dgs_, &page_.ipc, events_.get()); }
  // The GPU raises items for the group it is on.
  void raise(std::vector<uint64_t> items) {
    events_->list = std::move(items);
    page_.ipc.cc_event_pending = 1;
  }

  // (code, keys) of every event recorded so far, in order; then forgets them.
  std::vector<std::pair<int32_t, EventKeys>> take_events() {
    std::vector<EventRecord> rows;
    std::vector<std::pair<int32_t, EventKeys>> out;
    if (auto db = KovexEventDB::instance()) {
      db->list_events(0, ~0ull, 0, rows);
      db->purge_events(0, 0);
    }
    for (const auto& r : rows) out.emplace_back(r.event_type, r.event_keys);
    return out;
  }
  std::vector<int32_t> take_codes() {
    std::vector<int32_t> codes;
    for (const auto& [code, keys] : take_events()) codes.push_back(code);
    return codes;
  }

  std::unique_ptr<ScopedTimeZone> tz_;
  std::shared_ptr<kovex::ManualClock> clock_;
  TempDir dir_;
  std::shared_ptr<KovexEventDB> log_;
  std::shared_ptr<kxapi::CCConfig> record_;
  std::unique_ptr<CCManager> mgr_;
  DriveGroupMap dgs_;
  Page page_;
  std::shared_ptr<ScriptedEventList> events_;
};

}  // namespace cc_test
