// The scheduler step runs once a second under the service mutex. Its two
// common paths are measured against the least a schedule check does, a clock
// read broken into local fields, in the same run: "ratio" is the step's time
// per call / that reference's.
//   idle:     no task, an hourly schedule whose minute does not match
//   progress: a task running, the GPU part-way through the group
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "server/base/clock.h"
#include "server/base/manual_clock.h"
#include "server/cc/cc_manager.h"
#include "server/cc/cc_test_groups.h"
#include "server/events/event_db.h"

namespace {

// Seconds per reference call, 0 until BM_LocalTimeReference has run; report leaves the ratio out
// while it is 0.
std::atomic<double> g_ref{0};

class NoEvents : public CCEventList {
 public:
  int fetch_event_list(uint32_t* count, const uint64_t** items) override {
    *count = 0;
    *items = nullptr;
    return -5;
  }
  int clear_event_list(uint32_t) override { return 0; }
};

// A fresh manager over four RAID5 groups, with the process-wide clock replaced for as long as the
// Setup lives. Two must not overlap, since the first to go takes the clock away from the other.
struct Setup {
  std::shared_ptr<kovex::ManualClock> clock = std::make_shared<kovex::ManualClock>();
  DriveGroupMap dgs;
  IPCPage page{};
  std::shared_ptr<CCEventList> events = std::make_shared<NoEvents>();
  CCManager mgr{std::make_shared<kxapi::CCConfig>()};

  Setup() {
    kovex::Clock::set(clock);
    clock->set_time(kovex::Clock::system_time(std::chrono::seconds(1715774400)));  // 2024-05-15 12:00 UTC
    for (uint32_t id = 0; id < 4; ++id) dgs[static_cast<int32_t>(id)] = cc_test::make_dg(id, kxapi::DGM_RAID5, 3);
    // Group 0 exists here, so a zeroed page would name it as the group being worked on.
    page.bg_dg_id = -1;
  }
  ~Setup() { kovex::Clock::set(nullptr); }
};

int local_minute_now() {
  const std::time_t t = static_cast<std::time_t>(kovex::epoch_seconds());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_min;
}

void BM_LocalTimeReference(benchmark::State& state) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(local_minute_now());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000000; ++i) benchmark::DoNotOptimize(local_minute_now());
  // A fixed million calls timed apart from the library's own loop: 0.2 s in total would give 2e-7
  // s per call.
  g_ref = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 1e6;
}

void report(benchmark::State& state, std::chrono::steady_clock::time_point start, int64_t n) {
  const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
  if (g_ref > 0) state.counters["ratio"] = per / g_ref;
}

void BM_TickIdle(benchmark::State& state) {
  Setup s;
  // The base is a day before the clock, at minute 30. Berlin is whole hours from UTC, so the local
  // minute stays 0 and never matches.
  s.mgr.set_schedule_mode(kxapi::CCS_HOURLY, 1715774400 - 86400 + 30 * 60);  // hh:30, now 12:00
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.mgr.schedule_tick(s.dgs, &s.page, s.events.get()));
    ++n;
  }
  report(state, start, n);
}

void BM_TickProgress(benchmark::State& state) {
  Setup s;
  // An empty set asks for every group that is not excluded, so group 0 is among those checked.
  if (s.mgr.start_manual_task({}, kxapi::CCP_AUTO_FIX, s.dgs) != 0) {
    state.SkipWithError("no task");
    return;
  }
  s.page.bg_dg_id = 0;
  // Far above the highest position set below, 65535, so the pass never reaches its end while it is
  // timed.
  s.page.bg_end = 1 << 30;
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    // The position moves on each call and wraps to 0 at call 65536.
    s.page.bg_pos = static_cast<uint64_t>(n & 0xFFFF);
    benchmark::DoNotOptimize(s.mgr.schedule_tick(s.dgs, &s.page, s.events.get()));
    ++n;
  }
  report(state, start, n);
}

// Registered first so that it runs first: the other two need its time for their ratio.
BENCHMARK(BM_LocalTimeReference);
BENCHMARK(BM_TickIdle);
BENCHMARK(BM_TickProgress);

}  // namespace

int main(int argc, char** argv) {
  // Log output is dropped, so that writing it does not count in the measured times.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  setenv("TZ", "Europe/Berlin", 1);
  // localtime_r need not read TZ by itself, so the new zone is loaded here.
  tzset();
  const auto dir = std::filesystem::temp_directory_path() / ("kovex_cc_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Must come before the first Setup, whose manager takes the event database when it is
  // constructed.
  KovexEventDB::set_paths((dir / "event.db").string(), (dir / "none.json").string());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KovexEventDB::release_instance();
  std::error_code ec;
  // With the error code given, a failed removal does not throw and the exit status stays 0.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
