// The warp scheduler: the deterministic mode repeats itself, the parallel mode
// runs many warps on several threads (ThreadSanitizer watches it), idle
// sweeps back off, and warps that say what they wait for are parked until then.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bus/mem_bus.h"
#include "platform/cuda/cuda_test_kernels.h"

namespace {

using cudatest::CudaSim;
using cudatest::launch;

kxsim::CudaSimConfig deterministic(uint64_t seed) {
  kxsim::CudaSimConfig c;
  c.mode = kxsim::CudaSchedMode::deterministic;
  c.seed = seed;
  return c;
}

class CudaScheduler : public CudaSim {
 protected:
  // Two grids on two streams, started at one point of the order; the steps taken.
  std::vector<kxsim::CudaStepRecord> run_two_grids(uint64_t seed, uint64_t* clock_after) {
    kxsim::cuda_configure({}, deterministic(seed));
    auto [out_h, out_d] = pinned<unsigned>(0, 4096);
    std::memset(out_h, 0, 4096);
    cudaStream_t s1, s2;
    EXPECT_EQ(cudaStreamCreate(&s1), cudaSuccess);
    EXPECT_EQ(cudaStreamCreate(&s2), cudaSuccess);
    kxsim::cuda_hold(true);
    EXPECT_EQ(launch(&cudatest::count_kernel, 3, 96, s1, 4, out_d), cudaSuccess);
    EXPECT_EQ(launch(&cudatest::count_kernel, 2, 64, s2, 2, out_d + 16), cudaSuccess);
    kxsim::cuda_trace(true);
    kxsim::cuda_hold(false);
    EXPECT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
    for (unsigned w = 0; w < 9; ++w) EXPECT_EQ(out_h[w], 4 + w % 3) << w;
    *clock_after = kxsim::cuda_device_clock_ns();
    auto trace = kxsim::cuda_take_trace();
    EXPECT_EQ(cudaHostUnregister(out_h), cudaSuccess);
    return trace;
  }
};

TEST_F(CudaScheduler, DeterministicModeRepeatsItsOrderForASeed) {
  uint64_t c1 = 0, c2 = 0, c3 = 0;
  auto t1 = run_two_grids(7, &c1);
  auto t2 = run_two_grids(7, &c2);
  auto t3 = run_two_grids(8, &c3);
  ASSERT_FALSE(t1.empty());
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(c1, c2);  // virtual time too
  EXPECT_NE(t1, t3);
  // Both grids' warps are interleaved, not run one grid after the other.
  bool second_before_first_ends = false;
  for (size_t i = 0; i < t1.size() / 2; ++i) second_before_first_ends |= t1[i].grid_id == 2;
  EXPECT_TRUE(second_before_first_ends);
}

TEST_F(CudaScheduler, DeterministicTimeIsVirtualAndIdleSweepsAdvanceIt) {
  kxsim::cuda_configure({}, deterministic(1));
  uint64_t before = kxsim::cuda_device_clock_ns();
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // Ten seconds of device time pass in a fraction of that (an idle sweep is
  // 20 ms of device time, its back-off at most 1 ms of real time).
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(launch(&cudatest::sleep_kernel, 1, 32, s, uint64_t{10'000'000'000}), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_GE(kxsim::cuda_device_clock_ns() - before, 10'000'000'000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_GT(kxsim::cuda_sched_stats().idle_sweeps, 0u);
}

// Warps hand data to each other through device memory: warp 0 of each block
// publishes, the others wait for it and add what they read to a shared total.
struct Mailbox {
  unsigned data[64];
  unsigned ready[64];
  unsigned total;
};

void mailbox_kernel(Mailbox* box) {
  kxsim::WarpContext* w = kxsim::cuda_current_warp();
  kxsim::cuda_check_device_access(box, sizeof *box);
  if (w->warp == 0) {
    box->data[w->block] = w->block + 1;  // plain store, published by the release below
    __atomic_store_n(&box->ready[w->block], 1u, __ATOMIC_RELEASE);
    w->result = kxsim::WarpStep::done;
    return;
  }
  if (!__atomic_load_n(&box->ready[w->block], __ATOMIC_ACQUIRE)) {
    w->result = kxsim::WarpStep::idle;
    return;
  }
  __atomic_fetch_add(&box->total, box->data[w->block], __ATOMIC_RELAXED);
  w->result = kxsim::WarpStep::done;
}

TEST_F(CudaScheduler, ParallelModeRunsManyWarpsOnSeveralThreads) {
  kxsim::cuda_register_kernel(&mailbox_kernel, {"mailbox_kernel", 64});
  kxsim::CudaSimConfig c;
  c.threads = 4;
  kxsim::cuda_configure({}, c);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(Mailbox)), cudaSuccess);
  for (int round = 0; round < 5; ++round) {
    Mailbox zero{};
    ASSERT_EQ(cudaMemcpy(d, &zero, sizeof zero, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(launch(&mailbox_kernel, 64, 256, nullptr, static_cast<Mailbox*>(d)), cudaSuccess);
    Mailbox out{};
    ASSERT_EQ(cudaMemcpy(&out, d, sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(out.total, 7u * (64 * 65 / 2));  // 7 readers per block
  }
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(CudaScheduler, SweepsWithoutProgressBackOff) {
  kxsim::CudaSimConfig c;
  c.threads = 2;
  c.backoff_min_us = 20000;
  c.backoff_max_us = 20000;
  kxsim::cuda_configure({}, c);
  auto [flag_h, flag_d] = pinned<unsigned>(0, 64);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(launch(&cudatest::wait_kernel, 2, 128, s, static_cast<const unsigned*>(flag_d)), cudaSuccess);
  // Until every warp runs and a sweep found nothing to do (real time: the
  // bound only ends a failing test).
  kxsim::CudaSchedStats st;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    st = kxsim::cuda_sched_stats();
    if ((st.running_warps == 8 && st.idle_sweeps > 0) || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(st.running_warps, 8u);
  EXPECT_GT(st.idle_sweeps, 0u);
  // Over a measured stretch each thread sweeps once per 20 ms back-off; the
  // bound of one sweep a millisecond is ten times that, spinning would be
  // millions.
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t before = kxsim::cuda_sched_stats().sweeps;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t sweeps = kxsim::cuda_sched_stats().sweeps - before;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(sweeps, 10u + static_cast<uint64_t>(ms.count()));
  __atomic_store_n(flag_h, 1u, __ATOMIC_RELEASE);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
}

// A held device takes no step once cuda_hold(true) has returned, not even
// the rest of a sweep that was under way.
TEST_F(CudaScheduler, HoldReturnsWithNoStepUnderWay) {
  kxsim::CudaSimConfig c;
  c.threads = 4;
  kxsim::cuda_configure({}, c);
  auto [ticks_h, ticks_d] = pinned<unsigned>(0, 64);
  auto [flag_h, flag_d] = pinned<unsigned>(4096, 64);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(launch(&cudatest::tick_kernel, 64, 128, s, ticks_d, static_cast<const unsigned*>(flag_d)), cudaSuccess);
  auto ticks = [&, h = ticks_h] { return __atomic_load_n(h, __ATOMIC_RELAXED); };
  // Real time: bounded only so that a failing test ends.
  auto wait_past = [&](unsigned n) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         ticks() <= n && std::chrono::steady_clock::now() < end;)
      std::this_thread::yield();
    return ticks() > n;
  };
  ASSERT_TRUE(wait_past(0));
  for (int round = 0; round < 20; ++round) {
    kxsim::cuda_hold(true);
    const unsigned held = ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ticks(), held) << round;
    kxsim::cuda_hold(false);
    ASSERT_TRUE(wait_past(held)) << round;
  }
  __atomic_store_n(flag_h, 1u, __ATOMIC_RELEASE);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
}

// ---- parking ----

class CudaParking : public CudaSim {
 protected:
  // The step counter of one grid of park_kernel; false if it did not reach `n` parked warps.
  bool wait_parked(unsigned n) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      if (kxsim::cuda_sched_stats().parked_warps >= n) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Reads the warps' step counter until it reaches `n` (bounded likewise); its last value.
  static unsigned wait_steps(const unsigned* steps, unsigned n) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         __atomic_load_n(steps, __ATOMIC_RELAXED) < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return __atomic_load_n(steps, __ATOMIC_RELAXED);
  }
  // Queries the stream until its grid has ended (bounded only so that a failing test ends).
  bool wait_stream(cudaStream_t s) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      if (cudaStreamQuery(s) == cudaSuccess) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// A warp that watched a word takes no further step until a store to it is
// signalled: nothing polls while it waits.
TEST_F(CudaParking, AParkedWarpTakesNoStepUntilItsWordIsSignalled) {
  auto [flag_h, flag_d] = pinned<unsigned>(0, 4096);
  auto [steps_h, steps_d] = pinned<unsigned>(4096, 4096);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(launch(&cudatest::park_kernel, 2, 64, s, cudatest::ParkArgs{flag_d, steps_d, nullptr, true, 0}),
            cudaSuccess);
  ASSERT_TRUE(wait_parked(4));
  const unsigned before = __atomic_load_n(steps_h, __ATOMIC_RELAXED);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(__atomic_load_n(steps_h, __ATOMIC_RELAXED), before);
  EXPECT_EQ(kxsim::cuda_sched_stats().parked_warps, 4u);
  // The store, then its news: every warp wakes and finds the flag set.
  __atomic_store_n(flag_h, 1u, __ATOMIC_RELEASE);
  kxsim::bus::notify(flag_h);
  EXPECT_TRUE(wait_stream(s));
  EXPECT_EQ(__atomic_load_n(steps_h, __ATOMIC_RELAXED), before + 4);
}

// A store (and its signal) after the warp looked but before it is parked
// must not be slept through: the warp is stepped again and sees it.
TEST_F(CudaParking, AStoreBetweenTheLookAndTheParkingWakesTheWarp) {
  auto [flag_h, flag_d] = pinned<unsigned>(0, 4096);
  auto [steps_h, steps_d] = pinned<unsigned>(4096, 4096);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(launch(&cudatest::park_kernel, 1, 32, s,
                   cudatest::ParkArgs{flag_d, steps_d, const_cast<unsigned*>(flag_d), true, 0}),
            cudaSuccess);
  // No host store, no host look at the stream: only the warp's own signal can end it.
  EXPECT_EQ(wait_steps(steps_h, 2), 2u);
  EXPECT_TRUE(wait_stream(s));
}

// Parked with a time and no word: stepped again once the time has come.
TEST_F(CudaParking, AParkedWarpWakesAtItsTime) {
  auto [flag_h, flag_d] = pinned<unsigned>(0, 4096);
  auto [steps_h, steps_d] = pinned<unsigned>(4096, 4096);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  const uint64_t start = kxsim::cuda_device_clock_ns();
  ASSERT_EQ(launch(&cudatest::park_kernel, 1, 32, s, cudatest::ParkArgs{flag_d, steps_d, nullptr, false, 20'000'000}),
            cudaSuccess);
  ASSERT_TRUE(wait_parked(1));
  // Stepped again at its time, without a store: it looks, still finds nothing, and parks with no time left.
  const unsigned steps = wait_steps(steps_h, 2);
  EXPECT_GE(kxsim::cuda_device_clock_ns() - start, 20'000'000u);
  EXPECT_GE(steps, 2u);
  __atomic_store_n(flag_h, 1u, __ATOMIC_RELEASE);
  EXPECT_TRUE(wait_stream(s));
}

// The host's stores to what warps poll go unsignalled (the page it shares
// with them): a look at the grid's stream makes its parked warps look again.
TEST_F(CudaParking, AHostLookAtTheStreamWakesItsParkedWarps) {
  auto [flag_h, flag_d] = pinned<unsigned>(0, 4096);
  auto [steps_h, steps_d] = pinned<unsigned>(4096, 4096);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(launch(&cudatest::park_kernel, 2, 64, s, cudatest::ParkArgs{flag_d, steps_d, nullptr, true, 0}),
            cudaSuccess);
  ASSERT_TRUE(wait_parked(4));
  __atomic_store_n(flag_h, 1u, __ATOMIC_RELEASE);  // no notify
  EXPECT_TRUE(wait_stream(s));
}

// What a warp signals is notified once its step is over, on the stepping
// thread, so that a server of the word does its work outside the step; all
// but the last as from a notifier with more to do.
TEST_F(CudaParking, AStepsSignalsAreNotifiedAfterTheStep) {
  auto [words_h, words_d] = pinned<unsigned>(0, 4096);
  struct Served final : kxsim::bus::Server {
    std::mutex mu;
    std::vector<std::pair<uint64_t, bool>> calls;  // which word, busy
    bool in_step = false;
    void serve(uint64_t word) override { note(word, false); }
    void serve_elsewhere(uint64_t word) override { note(word, true); }
    void note(uint64_t word, bool busy) {
      std::lock_guard lk(mu);
      calls.emplace_back(word, busy);
      in_step = in_step || kxsim::cuda_current_warp() != nullptr;
    }
  } served;
  kxsim::bus::serve(&words_h[0], &served, 0);
  kxsim::bus::serve(&words_h[1], &served, 1);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(launch(&cudatest::signal_kernel, 1, 32, s, words_d), cudaSuccess);
  EXPECT_TRUE(wait_stream(s));
  kxsim::bus::unserve(&words_h[0], &served);
  kxsim::bus::unserve(&words_h[1], &served);
  std::lock_guard lk(served.mu);
  EXPECT_EQ(served.calls, (std::vector<std::pair<uint64_t, bool>>{{0, true}, {1, false}}));
  EXPECT_FALSE(served.in_step);
}

}  // namespace
