#pragma once
// The one clock of the server. Code that sleeps or measures time asks it, so a
// test can make a one-second retry loop or a 500 ms watch run at once.
#include <chrono>
#include <memory>

namespace kovex {

class Clock {
 public:
  using steady_time = std::chrono::steady_clock::time_point;
  using system_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual steady_time steady_now() = 0;
  virtual system_time system_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;

  // The process clock: the real one unless a test installed another.
  static Clock& get();
  // Installs `c` as the process clock (nullptr restores the real one).
  static void set(std::shared_ptr<Clock> c);
};

// Seconds since 1970-01-01 00:00:00 UTC from the process clock.
inline long long epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             Clock::get().system_now().time_since_epoch())
      .count();
}

}  // namespace kovex
