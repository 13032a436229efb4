// One configuration commit (KovexConfig::save with the drive map): the file
// replaced atomically and a 4 KiB header plus a 2 MiB copy on each of 32
// member drives in parallel, against writing the same bytes to the same
// files with plain sequential writes in the same run. Counters: the commit's
// time and the plain writes' time per iteration, and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/win/sim.h"
#include "server/base/process.h"
#include "server/drive/metadata.h"
#include "server/host/kovex_config.h"
#include "server/host/kovex_config_test_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDrives = 32;
constexpr uint64_t kUsable = 1 << 20;  // sectors: the area starts at 512 MiB

void pwrite_all(int fd, const std::string& bytes, uint64_t offset) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

void BM_CommitWith32Drives(benchmark::State& state) {
  char tmpl[] = "/tmp/kovex-config-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  kxsim::reset();
  kxsim::set_root(root);
  kovex::ProcessScope scope;
  const std::string conf = kxsim::map_path("C:\\Program Files\\Tessavolt\\conf\\kovex.conf");
  fs::create_directories(fs::path(conf).parent_path());

  KovexConfig cfg;
  cfg->set_config_ver(4);
  cfg->set_uuid_low(0x2000000000000001ull);
  cfg->set_uuid_high(0x3000000000000002ull);
  PhysicalDriveMap pds;
  std::vector<std::string> paths;
  for (int i = 0; i < kDrives; ++i) {
    std::string guid = "nqn.2024-01.com.tessavolt:bench-" + std::to_string(i);
    cfg.add_physical_drive(guid, kxapi::PDT_NVME_PCI, kxapi::PDF_USED, i, 20000, 0, 0);
    paths.push_back(root + "/pd" + std::to_string(i) + ".img");
    pds[guid] = std::make_shared<FileBackedDrive>(cfg->pd_map_v3().at(i), paths.back(), kUsable, kxapi::PDS_ONLINE);
  }
  // Fill the record up to the region's 2 MiB (the epoch's varint stays 1-2 bytes).
  auto* pad = cfg->mutable_led_conf()->mutable_enabled_cmd();
  pad->assign(KOVEX_META_CONFIG_MAX - cfg->ByteSizeLong() - 16, 'x');
  while (cfg->ByteSizeLong() < KOVEX_META_CONFIG_MAX - 4) pad->push_back('x');
  const size_t copy_bytes = cfg->ByteSizeLong();

  // The reference writes the same bytes: the file (written and flushed), and
  // per drive the header and the copy at the same offsets.
  const std::string bytes = cfg->SerializeAsString();
  const std::string header(KOVEX_META_HEADER_SIZE, 'h');
  std::vector<int> fds;
  for (const auto& p : paths) fds.push_back(::open((p + ".plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const std::string plain_conf = conf + ".plain";

  double commit_s = 0, plain_s = 0;
  int failures = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    failures += cfg.save(&pds) != 0;
    auto t1 = Clock::now();
    int fd = ::open(plain_conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pwrite_all(fd, bytes, 0);
    ::fsync(fd);
    ::close(fd);
    for (int d : fds) {
      pwrite_all(d, header, kUsable * 512);
      pwrite_all(d, bytes, kUsable * 512 + KOVEX_META_HEADER_SIZE);
    }
    auto t2 = Clock::now();
    double c = std::chrono::duration<double>(t1 - t0).count();
    commit_s += c;
    plain_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(c);
  }
  for (int d : fds) ::close(d);
  const double n = static_cast<double>(state.iterations());
  state.counters["copy_bytes"] = static_cast<double>(copy_bytes);
  state.counters["commit_ms"] = commit_s / n * 1e3;
  state.counters["plain_ms"] = plain_s / n * 1e3;
  state.counters["ratio_vs_plain"] = commit_s / plain_s;
  state.counters["failures"] = failures;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kDrives + 1) *
                          static_cast<int64_t>(copy_bytes));
  std::error_code ec;
  fs::remove_all(root, ec);
  kxsim::reset();
}
BENCHMARK(BM_CommitWith32Drives)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
