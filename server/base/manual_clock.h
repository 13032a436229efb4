#pragma once
// A clock for tests: time stands still until a test advances it or a thread
// sleeps, and a sleep returns at once after moving the time on by its length.
// Install it with kovex::Clock::set(std::make_shared<kovex::ManualClock>(...)).
#include <atomic>
#include <chrono>

#include "server/base/clock.h"

namespace kovex {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(system_time start = system_time{})
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) {}

  steady_time steady_now() override {
    return steady_time(std::chrono::duration_cast<steady_time::duration>(std::chrono::nanoseconds(ns_.load())));
  }
  system_time system_now() override {
    return system_time(std::chrono::duration_cast<system_time::duration>(std::chrono::nanoseconds(ns_.load())));
  }
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }

  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  void set_time(system_time t) {
    ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }

 private:
  std::atomic<long long> ns_;  // nanoseconds since 1970 (also the steady time)
};

}  // namespace kovex
