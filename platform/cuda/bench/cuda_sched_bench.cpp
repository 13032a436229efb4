// Throughput of the CPU device's warp scheduler: warp steps a second for a
// generation-sized launch (P x 6 + 128 = 236 warps), by scheduler mode and
// thread count, for steps that do nothing (the scheduler's own cost) and for
// steps that XOR 4 KiB (about a parity page). The figures to compare are the
// ratios between the rows of one run.
#include <benchmark/benchmark.h>

#include "platform/cuda/cuda_sim.h"

namespace {

// Each warp takes `steps` steps that all report progress, each XORing
// `bytes` bytes.
void spin_kernel(int steps, int bytes) {
  kxsim::WarpContext* w = kxsim::cuda_current_warp();
  auto n = reinterpret_cast<uintptr_t>(w->state) + 1;
  w->state = reinterpret_cast<void*>(n);
  thread_local uint64_t page[2][512];
  for (int i = 0; i < bytes / 8; ++i) page[0][i & 511] ^= page[1][i & 511] + n;
  benchmark::DoNotOptimize(page);
  w->result = static_cast<int>(n) >= steps ? kxsim::WarpStep::done : kxsim::WarpStep::progress;
}

void run(benchmark::State& state, kxsim::CudaSchedMode mode, unsigned threads) {
  static bool registered = (kxsim::cuda_register_kernel(&spin_kernel, {"spin_kernel", 64}), true);
  (void)registered;
  kxsim::CudaSimConfig c;
  c.mode = mode;
  c.threads = threads;
  kxsim::cuda_configure({}, c);
  int bytes = static_cast<int>(state.range(1));
  int steps = bytes ? 200 : 2000;
  void* args[] = {&steps, &bytes};
  for (auto _ : state) {
    if (cudaLaunchKernel(reinterpret_cast<const void*>(&spin_kernel), dim3(59), dim3(128), args, 0, nullptr) !=
            cudaSuccess ||
        cudaDeviceSynchronize() != cudaSuccess)
      state.SkipWithError("launch failed");
  }
  state.counters["warp_steps_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 236 * steps, benchmark::Counter::kIsRate);
  kxsim::cuda_reset_device();
}

void BM_Deterministic(benchmark::State& s) { run(s, kxsim::CudaSchedMode::deterministic, 1); }
void BM_Parallel(benchmark::State& s) { run(s, kxsim::CudaSchedMode::parallel, static_cast<unsigned>(s.range(0))); }

BENCHMARK(BM_Deterministic)->Args({1, 0})->Args({1, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parallel)
    ->ArgsProduct({{1, 2, 4}, {0, 4096}})
    ->ArgNames({"threads", "bytes"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
