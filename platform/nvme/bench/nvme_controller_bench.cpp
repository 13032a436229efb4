// Commands per second of one simulated controller served on the calling
// thread: 4 KiB reads on the null medium and on a sparse file, against a
// plain 4 KiB memcpy as the reference of the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/nvme/nvme_controller.h"
#include "platform/nvme/nvme_defs.h"

namespace {

using namespace kxsim;

class Mem : public PhysMemory {
 public:
  static constexpr uint64_t kBase = 0x4000'0000;
  explicit Mem(size_t n) : p_(static_cast<uint8_t*>(std::aligned_alloc(4096, n))), n_(n) { std::memset(p_, 0, n); }
  ~Mem() override { std::free(p_); }
  uint8_t* translate(uint64_t phys, size_t len) override {
    return phys >= kBase && phys - kBase + len <= n_ ? p_ + (phys - kBase) : nullptr;
  }
  uint8_t* at(size_t off) { return p_ + off; }

 private:
  uint8_t* p_;
  size_t n_;
};

void run_reads(benchmark::State& state, std::shared_ptr<BlockStore> store) {
  constexpr uint32_t kDepth = 512;
  constexpr size_t kBar = 0, kSq = 0x10000, kCq = 0x20000, kData = 0x100000;
  Mem mem(kData + size_t(kDepth) * 4096);
  NvmeControllerConfig cfg;
  cfg.ns_bytes = store->size();
  NvmeController c(cfg, store);
  c.attach_registers(mem.at(kBar), 8192);
  c.create_io_queues(&mem, {{1, Mem::kBase + kSq, Mem::kBase + kCq, kDepth}});
  auto* sq_db = reinterpret_cast<volatile uint32_t*>(mem.at(0x1000 + 8));
  auto* cq_db = reinterpret_cast<volatile uint32_t*>(mem.at(0x1000 + 12));
  uint32_t tail = 0, head = 0, phase = 1;
  uint64_t lba = 0, blocks = cfg.ns_bytes / 512;
  for (auto _ : state) {
    // Keep the queue full: submit what the completion queue can take, serve, reap.
    for (uint32_t i = 0; i < kDepth - 1; ++i) {
      uint8_t* e = mem.at(kSq + 64ull * tail);
      std::memset(e, 0, 64);
      uint32_t dw0 = nvme::kOpRead | (tail << 16), ns = 1, nlb = 7;
      uint64_t prp = Mem::kBase + kData + 4096ull * i, slba = (lba += 8) % (blocks - 8);
      std::memcpy(e, &dw0, 4);
      std::memcpy(e + 4, &ns, 4);
      std::memcpy(e + 24, &prp, 8);
      std::memcpy(e + 40, &slba, 8);
      std::memcpy(e + 48, &nlb, 4);
      tail = (tail + 1) % kDepth;
    }
    *sq_db = tail;
    c.poll_once();
    for (uint32_t i = 0; i < kDepth - 1; ++i) {
      uint32_t dw3;
      std::memcpy(&dw3, mem.at(kCq + 16ull * head + 12), 4);
      if (((dw3 >> 16) & 1) != phase) state.SkipWithError("missing completion");
      head = (head + 1) % kDepth;
      if (!head) phase ^= 1;
    }
    *cq_db = head;
  }
  state.SetItemsProcessed(state.iterations() * (kDepth - 1));
  state.SetBytesProcessed(state.iterations() * (kDepth - 1) * 4096);
}

void BM_ReadsNullMedium(benchmark::State& state) { run_reads(state, make_null_store(1ull << 30)); }

void BM_ReadsSparseFile(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / ("kxsim-bench-" + std::to_string(::getpid()) + ".img");
  auto store = open_file_store(path.string(), 1ull << 30);
  // Written once so that reads hit cached pages rather than holes.
  std::vector<uint8_t> buf(1 << 20, 0x5A);
  for (uint64_t off = 0; off < (64ull << 20); off += buf.size()) store->write(off, buf.data(), buf.size());
  run_reads(state, store);
  std::filesystem::remove(path);
}

// Reference: copying 4 KiB, what each read has to do at the least.
void BM_Memcpy4K(benchmark::State& state) {
  std::vector<uint8_t> a(512 * 4096, 1), b(512 * 4096);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(b.data() + 4096 * i, a.data() + 4096 * i, 4096);
    benchmark::ClobberMemory();
    i = (i + 1) % 512;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 4096);
}

BENCHMARK(BM_Memcpy4K);
BENCHMARK(BM_ReadsNullMedium);
BENCHMARK(BM_ReadsSparseFile);

}  // namespace

BENCHMARK_MAIN();
