// Storage model benchmarks, each against a reference measured in the same run:
// - member fan-out: a group's construction resets its 32 members in parallel;
//   reference: the same resets one after the other. A ratio near 1/32 (plus
//   the cost of a thread per member) is what the parallel fan-out is for.
// - publication: deriving a 32-member RAID6 group's state and writing its GPU
//   slot; reference: copying a whole slot of the shared page.
// Ratio counters are "our time per operation / the reference's".
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "server/drive/drive_group.h"
#include "server/drive/physical_drive.h"
#include "server/events/event_db.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMembers = 32;
constexpr auto kResetTime = std::chrono::milliseconds(2);

std::atomic<double> g_ref_resets{0}, g_ref_slot{0};

// A member whose controller reset takes a fixed time.
class SlowResetDrive : public KovexPhysicalDrive {
 public:
  SlowResetDrive(const kxapi::PhysicalDriveConfig& cfg, IPCPage* ipc)
      : KovexPhysicalDrive(nullptr, nullptr, nullptr, nullptr, ipc, cfg) {}
  DMAAddr get_doorbell() override { return {}; }
  int get_doorbell_stride() override { return 4; }
  bool is_rotational() override { return false; }
  int reset_device() override {
    std::this_thread::sleep_for(kResetTime);
    return 0;
  }
  int dealloc() override { return 0; }
  int get_vwc(uint8_t* on) override {
    *on = 0;
    return 0;
  }
  int set_vwc(uint8_t) override { return 0; }
  int internal_io(KdrvInternalIoReq&) override { return 0; }
  int hot_plug() override { return 0; }
  int hot_remove() override { return 0; }
};

std::vector<std::shared_ptr<KovexPhysicalDrive>> members(IPCPage* ipc) {
  std::vector<std::shared_ptr<KovexPhysicalDrive>> out;
  for (int i = 0; i < kMembers; ++i) {
    kxapi::PhysicalDriveConfig cfg;
    cfg.set_pd_id(i);
    cfg.set_guid("bench-" + std::to_string(i));
    cfg.set_pd_type(kxapi::PDT_SCSI);
    auto d = std::make_shared<SlowResetDrive>(cfg, ipc);
    d->kernel_id = i;
    d->nrq = 65;
    d->qlen = 9;
    d->lba_shift = 9;
    d->bind_to_dg(0, 0);
    out.push_back(d);
  }
  return out;
}

struct PageBuffer {
  alignas(64) uint8_t bytes[4096] = {};
  IPCPage* ipc() { return reinterpret_cast<IPCPage*>(bytes); }
};

void BM_SequentialResetsReference(benchmark::State& state) {
  PageBuffer page;
  auto m = members(page.ipc());
  const auto start = Clock::now();
  for (auto _ : state) {
    for (auto& d : m) benchmark::DoNotOptimize(d->reset());
  }
  g_ref_resets = std::chrono::duration<double>(Clock::now() - start).count() / state.iterations();
}

void BM_CreateGroupResetsInParallel(benchmark::State& state) {
  PageBuffer page;
  auto m = members(page.ipc());
  const auto start = Clock::now();
  for (auto _ : state) {
    auto dg = create_dg(0, kxapi::DGM_RAID6, 1 << 20, m, page.ipc(), nullptr, kxapi::DGF_DIRTY, 1, ~0ull, 0,
                        kxapi::RBS_HIGH);
    benchmark::DoNotOptimize(dg.get());
  }
  const double per = std::chrono::duration<double>(Clock::now() - start).count() / state.iterations();
  if (g_ref_resets > 0) state.counters["ratio_to_sequential"] = per / g_ref_resets;
}

void BM_SlotCopyReference(benchmark::State& state) {
  PageBuffer page;
  std::memset(page.bytes + 1152, 0x5A, 288);
  const auto start = Clock::now();
  for (auto _ : state) {
    std::memcpy(page.bytes, page.bytes + 1152, 288);
    benchmark::ClobberMemory();
  }
  g_ref_slot = std::chrono::duration<double>(Clock::now() - start).count() / state.iterations();
}

void BM_PublishGroup(benchmark::State& state) {
  PageBuffer page;
  KovexDriveGroup dg(0, kxapi::DGM_RAID6, 1 << 20, members(page.ipc()), page.ipc(), nullptr, kxapi::DGF_DIRTY, 1,
                     ~0ull, kxapi::RBS_HIGH);
  dg.publish_to_gpu();
  const auto start = Clock::now();
  for (auto _ : state) {
    dg.publish_to_gpu();
    benchmark::ClobberMemory();
  }
  const double per = std::chrono::duration<double>(Clock::now() - start).count() / state.iterations();
  if (g_ref_slot > 0) state.counters["ratio_to_slot_copy"] = per / g_ref_slot;
}

// References first: the cases divide by them.
BENCHMARK(BM_SequentialResetsReference)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CreateGroupResetsInParallel)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SlotCopyReference);
BENCHMARK(BM_PublishGroup);

}  // namespace

int main(int argc, char** argv) {
  // Quiet: the drives log every state change.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  // The members' state events go to an event log of the run's own.
  char dir[] = "/tmp/kovex-drive-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  KovexEventDB::set_paths(std::string(dir) + "/event.db", std::string(dir) + "/none.json");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KovexEventDB::release_instance();
  std::filesystem::remove_all(dir);
  return 0;
}
