// OS-layer benchmarks on the simulated machine, each compared with a
// reference measured in the same run:
//  - kdrv_ioctl from 8 threads at once on the one shared handle, against one
//    thread. With a driver that takes a while per request the 8-thread
//    throughput should be close to 8 times the single thread's: requests are
//    in flight together, the transport serialises nothing. Without a delay
//    the figure shows the transport's own cost under contention.
//  - A full discovery (list_os_nvme_subsystems) of 32 controllers against
//    one. Each disk's lookups by NQN enumerate and identify every
//    controller, so the cost grows with the square of the count.
// Counters ending in "_vs_ref" are ratios against the reference case.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win/sim.h"
#include "server/os/discovery.h"
#include "server/os/kdrv.h"
#include "spdlog/sinks/null_sink.h"
#include "spdlog/spdlog.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string make_root() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("kovex_os_bench_" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::shared_ptr<kxsim::Machine> boot(const std::string& yaml, const std::string& root) {
  std::string err;
  auto plan = kxsim::parse_machine(yaml, &err);
  if (!plan) throw std::runtime_error(err);
  kxsim::Machine::Options opts;
  opts.serve_control_socket = false;
  auto m = kxsim::Machine::boot(*plan, root, &err, opts);
  if (!m) throw std::runtime_error(err);
  return m;
}

// ---- kdrv_ioctl from many threads --------------------------------------------------------

std::atomic<double> g_ioctl_ref[2];  // per-request seconds of one thread: [no delay, delayed]

void BM_KdrvIoctl(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool delayed = state.range(1) != 0;
  const int per_thread = delayed ? 50 : 2000;
  std::string root = make_root();
  auto m = boot("driver: {poll_threads: false}\n"
                "drives:\n  - {name: sys, kind: sata, size: 64MiB, system_disk: true}\n",
                root);
  if (delayed) m->driver().set_request_delay(IOCTL_GET_VERSION, std::chrono::microseconds(500));
  auto h = open_kovex_kernel_interface();
  if (!h) {
    state.SkipWithError("no kernel interface");
    return;
  }
  uint64_t requests = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> failures{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        char ver[64];
        for (int i = 0; i < per_thread; ++i) {
          DWORD returned, error;
          if (!kdrv_ioctl(h->get(), IOCTL_GET_VERSION, nullptr, 0, ver, sizeof ver, &returned, &error))
            ++failures;
        }
      });
    for (auto& t : pool) t.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    requests += static_cast<uint64_t>(threads) * per_thread;
    if (failures) state.SkipWithError("a request failed");
  }
  double per_request = seconds / static_cast<double>(requests);
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.counters["us_per_request"] = per_request * 1e6;
  if (threads == 1) {
    g_ioctl_ref[delayed].store(per_request);
  } else if (double ref = g_ioctl_ref[delayed].load(); ref > 0) {
    // Throughput against one thread: 8 means fully overlapped requests.
    state.counters["throughput_vs_ref"] = ref / per_request;
  }
  h.reset();
  m.reset();
  kxsim::reset();
  std::filesystem::remove_all(root);
}
// The single-thread references run first.
BENCHMARK(BM_KdrvIoctl)
    ->ArgNames({"threads", "delayed"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// ---- discovery of many controllers ---------------------------------------------------------

std::string machine_with(int controllers) {
  std::string y = "driver: {poll_threads: false}\ndrives:\n";
  for (int i = 0; i < controllers; ++i) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "  - {name: n%d, nqn: \"nqn.2024-01.com.bench:ssd-%02d\", serial: SN%04d, size: 128MiB, "
                  "backing: \"null\", pci: \"0000:%02x:00.0\", bridge: \"0000:%02x:00.0\", numa: %d}\n",
                  i, i, i, 0x40 + i, 0x80 + i, i % 2);
    y += line;
  }
  y += "  - {name: sys, kind: sata, size: 64MiB, backing: \"null\", system_disk: true}\n";
  return y;
}

std::atomic<double> g_discovery_ref{0};  // seconds for one controller

void BM_Discovery(benchmark::State& state) {
  const int controllers = static_cast<int>(state.range(0));
  std::string root = make_root();
  auto m = boot(machine_with(controllers), root);
  double seconds = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    OsNvmeInventory inv;
    list_os_nvme_subsystems(inv);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    ++runs;
    if (inv.subsystems.size() != static_cast<size_t>(controllers)) state.SkipWithError("incomplete inventory");
  }
  double per_run = seconds / static_cast<double>(runs);
  state.counters["ms_per_discovery"] = per_run * 1e3;
  if (controllers == 1) {
    g_discovery_ref.store(per_run);
  } else if (double ref = g_discovery_ref.load(); ref > 0) {
    state.counters["time_vs_ref"] = per_run / ref;
    state.counters["per_controller_vs_ref"] = per_run / controllers / ref;
  }
  m.reset();
  kxsim::reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Discovery)->ArgName("controllers")->Arg(1)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The failure texts of the layer are not what is measured.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
