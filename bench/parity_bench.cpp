// Parity arithmetic of the device code on the CPU device against ISA-L on the
// same buffers, one thread: RAID5's XOR and RAID6's P+Q over stripes of 4 KiB
// blocks, for the data blocks of a 4-drive group and of a wide one. Each case
// measures ISA-L and the device code in turn and reports the device code's
// best speed as a ratio of ISA-L's best.
#include <benchmark/benchmark.h>
#include <isa-l/raid.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "server/gpu/device/raid_math.h"

namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kBlocksPerSource = 64;  // 256 KiB a source: stays in the caches
constexpr size_t kLen = kBlock * kBlocksPerSource;

struct Buffers {
  std::vector<void*> v;  // data sources, then P (and Q)
  Buffers(unsigned data, unsigned parity) {
    std::mt19937_64 r(data * 7 + parity);
    for (unsigned i = 0; i < data + parity; ++i) {
      auto* p = static_cast<uint64_t*>(std::aligned_alloc(64, kLen));
      for (size_t w = 0; w < kLen / 8; ++w) p[w] = r();
      v.push_back(p);
    }
  }
  ~Buffers() {
    for (void* p : v) std::free(p);
  }
  uint64_t* at(unsigned i, size_t block) { return static_cast<uint64_t*>(v[i]) + block * (kBlock / 8); }
};

// Bytes of data a second that `fn` gets through, over about 20 ms.
template <class F>
double rate(F&& fn, unsigned data) {
  using clock = std::chrono::steady_clock;
  size_t rounds = 0;
  const auto t0 = clock::now();
  auto t = t0;
  while (t - t0 < std::chrono::milliseconds(20)) {
    for (int i = 0; i < 4; ++i) fn();
    rounds += 4;
    t = clock::now();
  }
  return double(rounds) * data * kLen / std::chrono::duration<double>(t - t0).count();
}

// The best rate of each over rounds taken in turn: other work on the host
// only ever slows a round down, and both see the same machine.
struct Rates {
  double isal = 0, device = 0;
};
template <class A, class B>
Rates best_rates(A&& isal, B&& device, unsigned data) {
  isal();
  device();  // warm
  Rates r;
  for (int round = 0; round < 10; ++round) {
    r.isal = std::max(r.isal, rate(isal, data));
    r.device = std::max(r.device, rate(device, data));
  }
  return r;
}

void device_xor(Buffers& b, unsigned data) {
  raid::CBlock src[32];
  for (size_t k = 0; k < kBlocksPerSource; ++k) {
    for (unsigned i = 0; i < data; ++i) src[i] = b.at(i, k);
    raid::xor_gen(b.at(data, k), src, data);
  }
  benchmark::ClobberMemory();
}

void device_pq(Buffers& b, unsigned data) {
  raid::CBlock src[32];
  for (size_t k = 0; k < kBlocksPerSource; ++k) {
    for (unsigned i = 0; i < data; ++i) src[i] = b.at(i, k);
    raid::pq_gen(b.at(data, k), b.at(data + 1, k), src, data);
  }
  benchmark::ClobberMemory();
}

void BM_Raid5Xor(benchmark::State& state) {
  const unsigned data = static_cast<unsigned>(state.range(0));
  Buffers b(data, 1);
  xor_gen(static_cast<int>(data + 1), kLen, b.v.data());
  std::vector<uint8_t> want(static_cast<uint8_t*>(b.v[data]), static_cast<uint8_t*>(b.v[data]) + kLen);
  std::memset(b.v[data], 0, kLen);
  for (auto _ : state) device_xor(b, data);
  if (std::memcmp(want.data(), b.v[data], kLen) != 0) state.SkipWithError("the device code's XOR differs from ISA-L's");
  const Rates r = best_rates([&] { xor_gen(static_cast<int>(data + 1), kLen, b.v.data()); },
                             [&] { device_xor(b, data); }, data);
  state.SetBytesProcessed(int64_t(state.iterations() * data * kLen));
  state.counters["device_GBps"] = r.device / 1e9;
  state.counters["isal_GBps"] = r.isal / 1e9;
  state.counters["ratio_to_isal"] = r.device / r.isal;
}

void BM_Raid6PQ(benchmark::State& state) {
  const unsigned data = static_cast<unsigned>(state.range(0));
  Buffers b(data, 2);
  pq_gen(static_cast<int>(data + 2), kLen, b.v.data());
  std::vector<uint8_t> want_p(static_cast<uint8_t*>(b.v[data]), static_cast<uint8_t*>(b.v[data]) + kLen);
  std::vector<uint8_t> want_q(static_cast<uint8_t*>(b.v[data + 1]), static_cast<uint8_t*>(b.v[data + 1]) + kLen);
  std::memset(b.v[data], 0, kLen);
  std::memset(b.v[data + 1], 0, kLen);
  for (auto _ : state) device_pq(b, data);
  if (std::memcmp(want_p.data(), b.v[data], kLen) != 0 || std::memcmp(want_q.data(), b.v[data + 1], kLen) != 0)
    state.SkipWithError("the device code's P or Q differs from ISA-L's");
  const Rates r = best_rates([&] { pq_gen(static_cast<int>(data + 2), kLen, b.v.data()); },
                             [&] { device_pq(b, data); }, data);
  state.SetBytesProcessed(int64_t(state.iterations() * data * kLen));
  state.counters["device_GBps"] = r.device / 1e9;
  state.counters["isal_GBps"] = r.isal / 1e9;
  state.counters["ratio_to_isal"] = r.device / r.isal;
}

// Data blocks of a stripe: RAID5 of 4 drives has 3, RAID6 of 4 has 2; 8 for a
// wide group.
BENCHMARK(BM_Raid5Xor)->Arg(3)->Arg(8)->ArgName("data")->MinTime(0.2);
BENCHMARK(BM_Raid6PQ)->Arg(2)->Arg(8)->ArgName("data")->MinTime(0.2);

}  // namespace

BENCHMARK_MAIN();
