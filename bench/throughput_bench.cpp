// The data path end to end, measured with fio's nbd engine: sequential 1 MiB
// and random 4 KiB reads and writes on RAID0, RAID5 and RAID6 virtual drives
// of four simulated drives (the kernels on the CPU device), against two
// references of the same run: the four drives' backing files written
// directly by fio (one job a file: the drives' aggregate), and nbdkit's file
// plugin serving one file through the same fio engine. Then the engine's own
// cost: 4 KiB commands a second per host thread on controllers that complete
// at once (null medium), against a 4 KiB copy on one thread; and the
// resident memory with four groups active.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/gpu/device/engine_harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using engine_harness::Engine;
using engine_harness::Options;

constexpr unsigned kDrives = 4;
constexpr uint64_t kDriveBytes = 160ull << 20;
constexpr uint64_t kRegionBytes = 128ull << 20;  // what each run covers
constexpr int kRuntimeS = 2;

struct Pattern {
  const char* name;
  const char* rw;
  const char* bs;
  int iodepth;
  bool write;
  bool seq;
};
const Pattern kPatterns[] = {
    {"seq_write_1m", "write", "1m", 8, true, true},
    {"seq_read_1m", "read", "1m", 8, false, true},
    {"rand_write_4k", "randwrite", "4k", 32, true, false},
    {"rand_read_4k", "randread", "4k", 32, false, false},
};

struct Level {
  const char* name;
  uint16_t mode;
  unsigned data;  // data drives of a stripe
};
const Level kLevels[] = {{"raid0", 1, 4}, {"raid5", 4, 3}, {"raid6", 5, 2}};

const fs::path& root() {
  static fs::path r = [] {
    char tmpl[] = "/tmp/kovex-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return fs::path(tmpl);
  }();
  return r;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first "bw_bytes" after the "read" or "write" key of fio's JSON report
// (one group: group_reporting).
double bw_of(const std::string& json, bool write) {
  size_t at = json.find(write ? "\"write\" :" : "\"read\" :");
  if (at == std::string::npos) return -1;
  at = json.find("\"bw_bytes\"", at);
  if (at == std::string::npos) return -1;
  at = json.find(':', at);
  return std::strtod(json.c_str() + at + 1, nullptr);
}

// Runs fio in the bench folder (its state files stay there) and returns the
// bytes a second of the pattern's direction, -1 on failure. The files keep
// their cached pages (no invalidation), as the simulated drives' files do.
double fio(const std::string& target_args, const Pattern& p, uint64_t size_per_job) {
  const fs::path out = root() / "fio.json";
  std::string cmd =
      "cd '" + root().string() + "' && /usr/bin/fio --output-format=json --output='" + out.string() +
      "' --verify_state_save=0 --invalidate=0 --group_reporting --time_based --runtime=" + std::to_string(kRuntimeS) +
      " --ramp_time=0 --rw=" + p.rw + " --bs=" + p.bs + " --size=" + std::to_string(size_per_job) +
      " --randrepeat=0 --norandommap " + target_args + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return -1;
  return bw_of(slurp(out), p.write);
}

// Four jobs, one connection each, on a quarter of the region each: the same
// number of streams as the direct reference.
std::string nbd_args(const std::string& socket, int iodepth) {
  return "--name=nbd --ioengine=nbd --uri='nbd+unix:///?socket=" + socket + "' --iodepth=" + std::to_string(iodepth) +
         " --numjobs=" + std::to_string(kDrives) + " --offset_increment=" + std::to_string(kRegionBytes / kDrives);
}

// ---- references ----

std::map<std::string, double>& direct() {
  static std::map<std::string, double> m;
  return m;
}
std::map<std::string, double>& nbdkit() {
  static std::map<std::string, double> m;
  return m;
}

void BM_DirectFiles(benchmark::State& state, const Pattern& p) {
  std::string args;
  for (unsigned i = 0; i < kDrives; ++i) {
    const fs::path f = root() / ("direct" + std::to_string(i) + ".img");
    args += " --name=d" + std::to_string(i) + " --filename='" + f.string() + "' --ioengine=psync";
  }
  double bw = -1;
  for (auto _ : state) bw = fio(args, p, kRegionBytes / kDrives);
  if (bw <= 0) return state.SkipWithError("fio on the files failed");
  direct()[p.name] = bw;
  state.counters["MiBps"] = bw / (1 << 20);
}

void BM_NbdkitFile(benchmark::State& state, const Pattern& p) {
  const fs::path file = root() / "nbdkit.img", sock = root() / "nbdkit.sock";
  if (!fs::exists(file)) std::ofstream(file).close(), fs::resize_file(file, kRegionBytes);
  std::vector<std::string> words{"/usr/bin/nbdkit", "-f", "-U", sock.string(), "file", "file=" + file.string()};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  fs::remove(sock);
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return state.SkipWithError("nbdkit did not start");
  engine_harness::wait_until([&] { return fs::exists(sock); }, std::chrono::seconds(10));
  double bw = -1;
  for (auto _ : state) bw = fio(nbd_args(sock.string(), p.iodepth), p, kRegionBytes / kDrives);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (bw <= 0) return state.SkipWithError("fio on nbdkit failed");
  nbdkit()[p.name] = bw;
  state.counters["MiBps"] = bw / (1 << 20);
}

// ---- virtual drives ----

struct VdRig {
  uint16_t mode = 0;
  std::unique_ptr<Engine> e;
  std::shared_ptr<kxsim::VdVolume> vol;
  std::string socket;
};

VdRig g_rig;

VdRig& rig(const Level& lv) {
  VdRig& r = g_rig;
  if (r.e && r.mode == lv.mode) return r;
  r.vol.reset();
  r.e.reset();
  Options o;
  o.root = (root() / lv.name).string();
  fs::create_directories(o.root);
  o.drives = kDrives;
  o.drive.bytes = kDriveBytes;
  o.nbd = true;
  o.time_scale = 1;
  r.e = std::make_unique<Engine>(o);
  r.e->boot();
  auto& g = r.e->add_group(0, lv.mode, {0, 1, 2, 3});
  r.e->launch();
  const uint64_t blocks = kRegionBytes / 4096;
  if (g.block_num < blocks) std::abort();
  r.vol = r.e->add_vd(0, 0, 0, blocks);
  r.socket = r.e->kdrv().nbd_socket(0, 0);
  r.mode = lv.mode;
  return r;
}

void BM_VirtualDrive(benchmark::State& state, const Level& lv, const Pattern& p) {
  VdRig& r = rig(lv);
  double bw = -1;
  for (auto _ : state) bw = fio(nbd_args(r.socket, p.iodepth), p, kRegionBytes / kDrives);
  if (bw <= 0) return state.SkipWithError("fio on the virtual drive failed");
  state.counters["MiBps"] = bw / (1 << 20);
  if (direct().count(p.name)) {
    state.counters["ratio_to_direct"] = bw / direct()[p.name];
    // A full-stripe write moves the data drives' share of the aggregate.
    if (p.write && p.seq && lv.data < kDrives)
      state.counters["ratio_to_data_drives"] = bw / (direct()[p.name] * lv.data / kDrives);
  }
  if (nbdkit().count(p.name)) state.counters["ratio_to_nbdkit"] = bw / nbdkit()[p.name];
}

// ---- the engine's own cost ----

// 4 KiB copies a second on one thread: the least each command does.
double copy_rate() {
  std::vector<uint8_t> a(512 * 4096, 1), b(512 * 4096);
  using clock = std::chrono::steady_clock;
  size_t n = 0;
  const auto t0 = clock::now();
  auto t = t0;
  while (t - t0 < std::chrono::milliseconds(200)) {
    for (int i = 0; i < 512; ++i) {
      std::memcpy(b.data() + 4096 * i, a.data() + 4096 * i, 4096);
      benchmark::ClobberMemory();
    }
    n += 512;
    t = clock::now();
  }
  return n / std::chrono::duration<double>(t - t0).count();
}

void BM_EngineNullMedium(benchmark::State& state, const Level& lv, bool write) {
  // Two submitters keep 64 commands each in flight through the volume's
  // asynchronous path (kernel-pool pages, answers on the queues' poller).
  constexpr unsigned kSubmitters = 2, kWindow = 64;
  g_rig = VdRig{};  // one simulated machine at a time
  Options o;
  o.root = (root() / "null").string();
  fs::create_directories(o.root);
  o.drives = kDrives;
  o.drive.bytes = kDriveBytes;
  o.drive.null_backend = true;
  o.time_scale = 1;
  double rate = 0;
  unsigned host_threads = 0;
  {
    Engine e(o);
    e.boot();
    auto& g = e.add_group(0, lv.mode, {0, 1, 2, 3});
    e.launch();
    const uint64_t blocks = g.block_num / 64 * 64;
    auto vol = e.add_vd(0, 0, 0, blocks);
    // Kernels, controller pollers, the group queues' poller, submitters.
    host_threads = o.threads + kDrives + 1 + kSubmitters;
    for (auto _ : state) {
      std::atomic<bool> stop{false}, failed{false};
      std::atomic<uint64_t> done{0};
      std::vector<std::thread> th;
      for (unsigned t = 0; t < kSubmitters; ++t)
        th.emplace_back([&, t] {
          std::vector<uint64_t> pages;
          if (!vol->queues()->pool()->alloc(kWindow, &pages, std::chrono::seconds(5))) {
            failed = true;
            return;
          }
          std::counting_semaphore<kWindow> free_slots(kWindow);
          std::atomic<unsigned> in_flight{0};
          uint64_t b = t * 7919 + 1;
          for (unsigned k = 0; !stop.load(std::memory_order_relaxed); k = (k + 1) % kWindow) {
            free_slots.acquire();
            b = b * 6364136223846793005ull + 1442695040888963407ull;
            ++in_flight;
            vol->submit_rw(write, (b >> 20) % blocks, {pages[k]}, false, [&](uint16_t st) {
              if (st) failed = true;
              ++done;
              free_slots.release();
              --in_flight;  // last: the submitter leaves once it reads 0
            });
          }
          while (in_flight.load()) std::this_thread::yield();
          vol->queues()->pool()->free(pages);
        });
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(kRuntimeS));
      stop = true;
      for (auto& t : th) t.join();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (failed) state.SkipWithError("a command failed");
      rate = done / s;
    }
  }
  const double copies = copy_rate();
  state.counters["commands_per_s"] = rate;
  state.counters["host_threads"] = host_threads;
  state.counters["commands_per_s_per_thread"] = rate / host_threads;
  state.counters["ratio_per_thread_to_4k_copy"] = rate / host_threads / copies;
}

// ---- resident memory ----

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// The data path with four groups active (RAID0, RAID5, RAID6, RAID10 of four
// drives each, a virtual drive on each served over NBD, fio writing and
// reading all four at once): the process's resident memory at its peak
// during the run, against the 512 MiB the server may hold with four groups.
void BM_FourGroupsResident(benchmark::State& state) {
  constexpr double kBudgetMiB = 512;
  g_rig = VdRig{};
  Options o;
  o.root = (root() / "four").string();
  fs::create_directories(o.root);
  o.drives = 16;
  o.drive.bytes = 64ull << 20;
  o.nbd = true;
  o.time_scale = 1;
  long peak = -1;
  {
    Engine e(o);
    e.boot();
    const uint16_t modes[4] = {1, 4, 5, 3};
    std::vector<std::shared_ptr<kxsim::VdVolume>> vols;
    for (uint32_t g = 0; g < 4; ++g) {
      std::vector<int> m;
      for (int i = 0; i < 4; ++i) m.push_back(static_cast<int>(g * 4 + i));
      e.add_group(g, modes[g], m);
    }
    e.launch();
    for (uint32_t g = 0; g < 4; ++g) vols.push_back(e.add_vd(g, 0, 0, 16384));  // 64 MiB each
    for (auto _ : state) {
      std::vector<std::thread> th;
      std::atomic<int> failed{0}, finished{0};
      for (uint32_t g = 0; g < 4; ++g)
        th.emplace_back([&, g] {
          const std::string cmd = "cd '" + root().string() +
                                  "' && /usr/bin/fio --verify_state_save=0 "
                                  "--name=g --ioengine=nbd --uri='nbd+unix:///"
                                  "?socket=" +
                                  e.kdrv().nbd_socket(g, 0) +
                                  "' --rw=randrw --bs=4k-1m --iodepth=16 "
                                  "--size=64m --time_based --runtime=" +
                                  std::to_string(kRuntimeS) + " >/dev/null 2>&1";
          if (std::system(cmd.c_str()) != 0) ++failed;
          ++finished;
        });
      // Sampled while fio runs: earlier cases of this process leave their
      // own high-water mark behind.
      while (finished.load() < 4) {
        peak = std::max(peak, status_kib("VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (auto& t : th) t.join();
      if (failed) state.SkipWithError("fio failed on a group");
    }
  }
  state.counters["resident_peak_mib"] = peak / 1024.0;
  state.counters["ratio_to_budget"] = peak / 1024.0 / kBudgetMiB;
}

}  // namespace

int main(int argc, char** argv) {
  // In this order: the references first, so that every later case finds them.
  auto once = [](benchmark::internal::Benchmark* b) { b->Iterations(1)->Unit(benchmark::kSecond); };
  for (const Pattern& p : kPatterns)
    once(benchmark::RegisterBenchmark((std::string("DirectFiles/") + p.name).c_str(), BM_DirectFiles, p));
  for (const Pattern& p : kPatterns)
    once(benchmark::RegisterBenchmark((std::string("NbdkitFile/") + p.name).c_str(), BM_NbdkitFile, p));
  for (const Level& lv : kLevels)
    for (const Pattern& p : kPatterns)
      once(benchmark::RegisterBenchmark((std::string("VirtualDrive/") + lv.name + "/" + p.name).c_str(),
                                        BM_VirtualDrive, lv, p));
  once(benchmark::RegisterBenchmark("EngineNullMedium/raid0/write_4k", BM_EngineNullMedium, kLevels[0], true));
  once(benchmark::RegisterBenchmark("EngineNullMedium/raid0/read_4k", BM_EngineNullMedium, kLevels[0], false));
  once(benchmark::RegisterBenchmark("EngineNullMedium/raid5/write_4k", BM_EngineNullMedium, kLevels[1], true));
  once(benchmark::RegisterBenchmark("FourGroupsResident", BM_FourGroupsResident));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_rig = VdRig{};
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
