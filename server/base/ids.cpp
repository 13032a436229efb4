/*
 * Generates time-based unique ids and random ids, and formats two 64-bit halves as a hyphenated
 * identity text. A unique id combines milliseconds from the process clock with bits from rand(),
 * reseeded from the performance counter on each call. One mutex guards the last millisecond used
 * and the reseeding.
 */
#include "server/base/ids.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/win/win32.h"
#include "server/base/clock.h"

int64_t unique_id_epoch() {
  static const int64_t epoch = [] {
    std::tm tm{};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = 0;  // standard time, whatever the date's daylight rule
    return static_cast<int64_t>(std::mktime(&tm));
  }();
  return epoch;
}

namespace {

std::mutex g_id_mutex;
// Starts at -1 so that an id made exactly at the epoch, millisecond 0, does not wait.
int64_t g_prev_ms = -1;  // guarded by g_id_mutex

int64_t now_ms_since_epoch() {
  auto since_1970 = kovex::Clock::get().system_now().time_since_epoch();
  int64_t units_100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100;
  // Both terms are in 100 ns units: one second after the epoch leaves 10,000,000, which becomes
  // 1000 ms.
  return (units_100ns - unique_id_epoch() * 10'000'000) / 10'000;
}

// Nanoseconds within the current second of the performance counter.
unsigned counter_seed() {
  LARGE_INTEGER counter{};
  LARGE_INTEGER freq{};
  if (!QueryPerformanceCounter(&counter)) {
    spdlog::error("QueryPerformanceCounter failed: {}", GetLastError());
    return static_cast<unsigned>(now_ms_since_epoch());
  }
  if (!QueryPerformanceFrequency(&freq) || freq.QuadPart <= 0) {
    spdlog::error("QueryPerformanceFrequency failed: {}", GetLastError());
    return static_cast<unsigned>(counter.QuadPart);
  }
  uint64_t f = static_cast<uint64_t>(freq.QuadPart);
  uint64_t sub = static_cast<uint64_t>(counter.QuadPart) % f;
  // sub < f, so sub * 1e9 overflows only for frequencies above 18 GHz.
  uint64_t ns = (static_cast<unsigned __int128>(sub) * 1'000'000'000u + f / 2) / f;
  // With a frequency of 2 GHz or more, rounding up the last tick can give a full second, which
  // wraps to 0.
  if (ns >= 1'000'000'000u) ns -= 1'000'000'000u;
  return static_cast<unsigned>(ns);
}

}  // namespace

uint64_t make_unique_id(uint32_t kind) {
  std::lock_guard g(g_id_mutex);
  int64_t now_ms = now_ms_since_epoch();
  // The mutex stays held during the sleep, so other callers queue up and each compares against the
  // id made just before its own.
  while (now_ms == g_prev_ms) {
    kovex::Clock::get().sleep_for(std::chrono::milliseconds(1));
    now_ms = now_ms_since_epoch();
  }
  g_prev_ms = now_ms;
  std::srand(counter_seed());
  uint64_t r = static_cast<uint64_t>(std::rand());
  // For example, ms 1000, random byte 0xAB and kind 1 give 4194304000 + 10944 + 1 = 4194314945.
  return static_cast<uint64_t>(now_ms) << 22 | (r & 0xFF) << 6 | (kind & 0x3F);
}

uint64_t make_random_id() {
  std::random_device rd;
  std::mt19937_64 gen(static_cast<uint32_t>(rd()));
  // This distribution includes both bounds, so 2^62 itself can be returned.
  std::uniform_int_distribution<uint64_t> dist(uint64_t{1} << 61, uint64_t{1} << 62);
  return dist(gen);
}

std::string uuid_string(uint64_t low, uint64_t high) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    uint64_t half = i < 8 ? low : high;
    // Byte 0 is the lowest of `low`, and byte 8 restarts at the lowest of `high`.
    unsigned byte = (half >> (8 * (i % 8))) & 0xFF;
    s.push_back(hex[byte >> 4]);
    s.push_back(hex[byte & 0xF]);
    if (i == 3 || i == 5 || i == 7 || i == 9) s.push_back('-');
  }
  return s;
}
