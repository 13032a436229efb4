#pragma once
// Kernels for the CPU device's own tests, written straight to the step
// contract of cuda_sim_exec.h, and a fixture that gives each test a fresh device.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/cuda/cuda_sim.h"

namespace cudatest {

template <class S>
S& warp_state() {
  kxsim::WarpContext* w = kxsim::cuda_current_warp();
  if (!w->state) {
    w->state = new S();
    w->destroy_state = [](void* p) { delete static_cast<S*>(p); };
  }
  return *static_cast<S*>(w->state);
}

inline unsigned global_warp() {
  kxsim::WarpContext* w = kxsim::cuda_current_warp();
  return w->block * ((w->block_threads + 31) / 32) + w->warp;
}

// Each warp takes `steps + its index % 3` steps, then adds its step count to out[warp].
inline void count_kernel(int steps, unsigned* out) {
  struct S {
    int taken = 0;
  };
  S& s = warp_state<S>();
  kxsim::WarpContext* w = kxsim::cuda_current_warp();
  unsigned g = global_warp();
  if (++s.taken < steps + static_cast<int>(g % 3)) {
    w->result = kxsim::WarpStep::progress;
    return;
  }
  kxsim::cuda_check_device_access(&out[g], sizeof(unsigned));
  __atomic_fetch_add(&out[g], static_cast<unsigned>(s.taken), __ATOMIC_RELAXED);
  w->result = kxsim::WarpStep::done;
}

// Idles until *flag is nonzero (registered twice: plain and persistent).
inline void wait_kernel(const unsigned* flag) {
  kxsim::cuda_check_device_access(flag, sizeof *flag);
  kxsim::cuda_current_warp()->result =
      __atomic_load_n(flag, __ATOMIC_ACQUIRE) ? kxsim::WarpStep::done : kxsim::WarpStep::idle;
}
inline void persistent_wait_kernel(const unsigned* flag) { wait_kernel(flag); }

// Counts every step in *ticks until *flag is nonzero.
inline void tick_kernel(unsigned* ticks, const unsigned* flag) {
  kxsim::cuda_check_device_access(ticks, sizeof *ticks);
  __atomic_fetch_add(ticks, 1u, __ATOMIC_RELAXED);
  kxsim::cuda_current_warp()->result =
      __atomic_load_n(flag, __ATOMIC_ACQUIRE) ? kxsim::WarpStep::done : kxsim::WarpStep::progress;
}

// Writes `value` to *out from every warp; touches the pointer as device code would.
inline void store_kernel(unsigned* out, unsigned value) {
  kxsim::cuda_check_device_access(out, sizeof *out);
  __atomic_store_n(out, value, __ATOMIC_RELAXED);
}

// Waits until device time has advanced by `ns` since the warp's first step.
inline void sleep_kernel(uint64_t ns) {
  struct S {
    uint64_t start = 0;
  };
  S& s = warp_state<S>();
  uint64_t now = kxsim::cuda_device_clock_ns();
  if (s.start == 0) s.start = now + 1;
  kxsim::cuda_current_warp()->result = now + 1 - s.start >= ns ? kxsim::WarpStep::done : kxsim::WarpStep::idle;
}

// Counts its steps in *steps until *flag is nonzero. Each step watches the
// flag first when `watch` says so, and may park until `park_ns` of device
// time after its first step; `poke` (a step that finds the flag clear) stores
// 1 into the flag and signals it right after its look, as another party
// storing between the look and the parking would.
struct ParkArgs {
  const unsigned* flag;
  unsigned* steps;
  unsigned* poke;
  bool watch;
  uint64_t park_ns;
};
inline void park_kernel(ParkArgs a) {
  struct S {
    uint64_t start = 0;
  };
  S& s = warp_state<S>();
  kxsim::WarpContext* w = kxsim::cuda_current_warp();
  if (s.start == 0) s.start = kxsim::cuda_device_clock_ns();
  kxsim::cuda_check_device_access(a.steps, sizeof *a.steps);
  __atomic_fetch_add(a.steps, 1u, __ATOMIC_RELAXED);
  if (a.watch) kxsim::cuda_watch(a.flag);
  if (__atomic_load_n(a.flag, __ATOMIC_ACQUIRE)) {
    w->result = kxsim::WarpStep::done;
    return;
  }
  if (a.poke) {
    __atomic_store_n(a.poke, 1u, __ATOMIC_RELEASE);
    kxsim::cuda_signal(a.poke);
  }
  if (a.park_ns) kxsim::cuda_park_until(s.start + a.park_ns);
  w->result = kxsim::WarpStep::idle;
}

// One warp signals words[0], then words[1], in its one step.
inline void signal_kernel(unsigned* words) {
  kxsim::WarpContext* w = kxsim::cuda_current_warp();
  kxsim::cuda_signal(&words[0]);
  kxsim::cuda_signal(&words[1]);
  w->result = kxsim::WarpStep::done;
}

inline void register_kernels() {
  static bool done = [] {
    kxsim::cuda_register_kernel(&count_kernel, {"count_kernel", 64});
    kxsim::cuda_register_kernel(&wait_kernel, {"wait_kernel", 64});
    kxsim::cuda_register_kernel(&persistent_wait_kernel, {"persistent_wait_kernel", 64, true});
    kxsim::cuda_register_kernel(&store_kernel, {"store_kernel", 255});
    kxsim::cuda_register_kernel(&tick_kernel, {"tick_kernel", 64});
    kxsim::cuda_register_kernel(&sleep_kernel, {"sleep_kernel", 64});
    kxsim::cuda_register_kernel(&park_kernel, {"park_kernel", 64, true});
    kxsim::cuda_register_kernel(&signal_kernel, {"signal_kernel", 64});
    return true;
  }();
  (void)done;
}

template <class... A>
cudaError_t launch(void (*k)(A...), dim3 grid, dim3 block, cudaStream_t s, A... args) {
  void* argv[] = {&args..., nullptr};
  return cudaLaunchKernel(reinterpret_cast<const void*>(k), grid, block, argv, 0, s);
}

// A fresh device per test; the machine's memfd arena for host registration.
class CudaSim : public ::testing::Test {
 protected:
  static constexpr size_t kArena = 1 << 20;

  void SetUp() override {
    register_kernels();
    kxsim::cuda_configure(desc(), config());
    fd_ = memfd_create("kovex-test-arena", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ftruncate(fd_, kArena), 0);
    arena_ = static_cast<unsigned char*>(mmap(nullptr, kArena, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    ASSERT_NE(arena_, MAP_FAILED);
    ASSERT_EQ(kxsim::cuda_register_host_region(arena_, kArena, fd_, 0), 0);
  }
  void TearDown() override {
    kxsim::cuda_reset_device();
    kxsim::cuda_unregister_host_region(arena_);
    munmap(arena_, kArena);
    close(fd_);
  }
  virtual kxsim::CudaDeviceSpec desc() { return {}; }
  virtual kxsim::CudaSimConfig config() { return {}; }

  // `n` bytes of the arena registered with the device: host and device views.
  template <class T>
  std::pair<T*, T*> pinned(size_t offset, size_t n) {
    void* host = arena_ + offset;
    void* dev = nullptr;
    EXPECT_EQ(cudaHostRegister(host, n, cudaHostRegisterPortable | cudaHostRegisterMapped), cudaSuccess);
    EXPECT_EQ(cudaHostGetDevicePointer(&dev, host, 0), cudaSuccess);
    return {static_cast<T*>(host), static_cast<T*>(dev)};
  }

  int fd_ = -1;
  unsigned char* arena_ = nullptr;
};

}  // namespace cudatest
