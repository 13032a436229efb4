#include "server/base/clock.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kovex {
namespace {

class RealClock final : public Clock {
 public:
  steady_time steady_now() override { return std::chrono::steady_clock::now(); }
  system_time system_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

std::mutex g_clock_mutex;
std::shared_ptr<Clock> g_clock;  // guarded by g_clock_mutex
std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock& Clock::get() {
  Clock* c = g_current.load(std::memory_order_acquire);
  if (c) return *c;
  static RealClock real;
  return real;
}

void Clock::set(std::shared_ptr<Clock> c) {
  std::lock_guard lock(g_clock_mutex);
  // The previous clock stays alive: a thread may still be inside one of its calls.
  static std::vector<std::shared_ptr<Clock>> retired;
  if (g_clock) retired.push_back(g_clock);
  g_clock = std::move(c);
  g_current.store(g_clock.get(), std::memory_order_release);
}

}  // namespace kovex
