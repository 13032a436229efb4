#pragma once
// Fixtures shared by the event log's tests: a temporary folder, a settable
// clock and a capture of what is logged.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/base/clock.h"

namespace kovex::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovex-events-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  std::string str() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

// The process clock, at a time the test sets.
class TestClock : public Clock {
 public:
  explicit TestClock(long long epoch) : epoch_(epoch) {}
  steady_time steady_now() override { return steady_time(std::chrono::seconds(epoch_.load())); }
  system_time system_now() override { return system_time(std::chrono::seconds(epoch_.load())); }
  void sleep_for(std::chrono::nanoseconds) override {}
  void set(long long epoch) { epoch_ = epoch; }

 private:
  std::atomic<long long> epoch_;
};

// Installs a TestClock for its lifetime.
class ScopedClock {
 public:
  explicit ScopedClock(long long epoch) : clock_(std::make_shared<TestClock>(epoch)) {
    Clock::set(clock_);
  }
  ~ScopedClock() { Clock::set(nullptr); }
  void set(long long epoch) { clock_->set(epoch); }

 private:
  std::shared_ptr<TestClock> clock_;
};

// Makes a capturing logger the default for its lifetime.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("events_test", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // Whether a line at `level` begins with `prefix`.
  bool has(spdlog::level::level_enum level, const std::string& prefix) const {
    for (const Line& l : lines())
      if (l.level == level && l.text.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A plain connection for looking at or preparing a database file behind the
// event log's back.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + e);
    }
  }
  // The first column of the first row of `sql` as text ("" for none or NULL).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kovex::test
