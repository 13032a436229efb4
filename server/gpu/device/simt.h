#pragma once
// The portability layer of the device code: the same sources compile with
// nvcc for the GPU and with the host compiler for the CPU device.
//
// The device code is written warp by warp:
// - Control flow is uniform across a warp. Values that differ between lanes
//   live in Lanes<T>; work over lanes is written as a lane loop
//   (SIMT_FOR_EACH_LANE, SIMT_FOR_LANE_STRIDE). On the GPU each thread runs
//   the loop body once for its own lane; on the CPU device one call runs it
//   for every lane.
// - Warp collectives (ballot, any, all, broadcast, reductions) are called at
//   uniform points only.
// - Shared words are touched through the helpers below: per-lane atomics and
//   volatile accesses, and warp_* forms that one lane performs for the warp
//   (the result reaching every lane).
// - Time comes from clock_ns(), one clock for all warps.
// - A persistent warp is an `init` and a non-blocking `step` over a State
//   struct (run_warp): the GPU loops over `step`; the CPU device calls it
//   round-robin with every other warp. A step never waits for another warp.
//   No block-wide barriers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if !defined(__CUDACC__)
// CUDA's keywords, for the host compiler.
#define __global__
#define __device__
#define __host__
#define __constant__
#define __shared__
#define __forceinline__ inline __attribute__((always_inline))
#define __maxnreg__(n)
#include "platform/cuda/cuda_sim_exec.h"
#endif

#define SIMT_FN __device__ __forceinline__
// A device function kept out of line (the host's standard headers use the
// name __noinline__ themselves, so it is not redefined here).
#if defined(__CUDACC__)
#define SIMT_NOINLINE __noinline__
#else
#define SIMT_NOINLINE __attribute__((noinline))
#endif

namespace simt {

constexpr unsigned kWarpSize = 32;

enum class Step : int { idle = 0, progress = 1, done = 2 };

// ---- where the warp is (one-dimensional grids and blocks) ----

#if defined(__CUDACC__)
SIMT_FN unsigned lane_id() { return threadIdx.x & 31u; }
SIMT_FN unsigned warp_in_block() { return threadIdx.x >> 5; }
SIMT_FN unsigned block_index() { return blockIdx.x; }
SIMT_FN unsigned grid_blocks() { return gridDim.x; }
SIMT_FN unsigned block_threads() { return blockDim.x; }
#else
inline kxsim::WarpContext& warp_context() { return *kxsim::cuda_current_warp(); }
inline unsigned warp_in_block() { return warp_context().warp; }
inline unsigned block_index() { return warp_context().block; }
inline unsigned grid_blocks() { return warp_context().grid_blocks; }
inline unsigned block_threads() { return warp_context().block_threads; }
#endif

SIMT_FN unsigned block_warps() { return (block_threads() + 31u) / 32u; }
SIMT_FN unsigned global_warp() { return block_index() * block_warps() + warp_in_block(); }
// The threads of this warp: 32 but for the last warp of a block of another size.
SIMT_FN unsigned lane_count() {
  unsigned rest = block_threads() - warp_in_block() * 32u;
  return rest < 32u ? rest : 32u;
}
SIMT_FN uint32_t lane_mask() { return lane_count() == 32u ? 0xffffffffu : (1u << lane_count()) - 1u; }
// The thread number of the warp's first lane.
SIMT_FN unsigned warp_first_thread() { return warp_in_block() * 32u; }

#if defined(__CUDACC__)
namespace detail {
// Shuffles of any 4- or 8-byte value, through an integer of its size.
template <class T>
SIMT_FN T shfl_idx(T v, int src) {
  static_assert(sizeof(T) <= 8, "shuffles move up to 8 bytes");
  if constexpr (sizeof(T) <= 4) {
    unsigned w = 0;
    memcpy(&w, &v, sizeof(T));
    w = __shfl_sync(lane_mask(), w, src);
    memcpy(&v, &w, sizeof(T));
  } else {
    unsigned long long w = 0;
    memcpy(&w, &v, sizeof(T));
    w = __shfl_sync(lane_mask(), w, src);
    memcpy(&v, &w, sizeof(T));
  }
  return v;
}
template <class T>
SIMT_FN T shfl_down(T v, unsigned d) {
  static_assert(sizeof(T) <= 8, "shuffles move up to 8 bytes");
  if constexpr (sizeof(T) <= 4) {
    unsigned w = 0;
    memcpy(&w, &v, sizeof(T));
    w = __shfl_down_sync(lane_mask(), w, d);
    memcpy(&v, &w, sizeof(T));
  } else {
    unsigned long long w = 0;
    memcpy(&w, &v, sizeof(T));
    w = __shfl_down_sync(lane_mask(), w, d);
    memcpy(&v, &w, sizeof(T));
  }
  return v;
}
}  // namespace detail
#endif

// ---- per-lane values and lane loops ----

template <class T>
struct Lanes {
#if defined(__CUDACC__)
  T v;
  SIMT_FN T& operator[](unsigned) { return v; }
  SIMT_FN const T& operator[](unsigned) const { return v; }
#else
  T v[kWarpSize];
  T& operator[](unsigned l) { return v[l]; }
  const T& operator[](unsigned l) const { return v[l]; }
#endif
};

#if defined(__CUDACC__)
#define SIMT_FOR_EACH_LANE(l) for (unsigned l = ::simt::lane_id(), l##_once = 1; l##_once; l##_once = 0)
#define SIMT_FOR_LANE_STRIDE(i, n) \
  for (size_t i = ::simt::lane_id(); i < static_cast<size_t>(n); i += ::simt::lane_count())
#else
#define SIMT_FOR_EACH_LANE(l) for (unsigned l = 0, l##_n = ::simt::lane_count(); l < l##_n; ++l)
#define SIMT_FOR_LANE_STRIDE(i, n) for (size_t i = 0; i < static_cast<size_t>(n); ++i)
#endif

// ---- warp collectives (uniform points only) ----

SIMT_FN void sync_warp() {
#if defined(__CUDACC__)
  __syncwarp(lane_mask());
#endif
}

SIMT_FN uint32_t ballot(const Lanes<bool>& p) {
#if defined(__CUDACC__)
  return __ballot_sync(lane_mask(), p.v);
#else
  uint32_t m = 0;
  for (unsigned l = 0; l < lane_count(); ++l) m |= p[l] ? 1u << l : 0u;
  return m;
#endif
}
SIMT_FN bool any(const Lanes<bool>& p) { return ballot(p) != 0; }
SIMT_FN bool all(const Lanes<bool>& p) { return ballot(p) == lane_mask(); }

template <class T>
SIMT_FN T broadcast(const Lanes<T>& v, unsigned src) {
#if defined(__CUDACC__)
  return detail::shfl_idx(v.v, static_cast<int>(src));
#else
  return v[src];
#endif
}

template <class T>
SIMT_FN T reduce_add(const Lanes<T>& v) {
#if defined(__CUDACC__)
  T x = v.v;
  for (int d = 16; d > 0; d >>= 1) {
    T y = detail::shfl_down(x, static_cast<unsigned>(d));
    if (lane_id() + static_cast<unsigned>(d) < lane_count()) x += y;
  }
  return detail::shfl_idx(x, 0);
#else
  T x = v[0];
  for (unsigned l = 1; l < lane_count(); ++l) x += v[l];
  return x;
#endif
}

template <class T>
SIMT_FN T reduce_max(const Lanes<T>& v) {
#if defined(__CUDACC__)
  T x = v.v;
  for (int d = 16; d > 0; d >>= 1) {
    T y = detail::shfl_down(x, static_cast<unsigned>(d));
    if (lane_id() + static_cast<unsigned>(d) < lane_count() && y > x) x = y;
  }
  return detail::shfl_idx(x, 0);
#else
  T x = v[0];
  for (unsigned l = 1; l < lane_count(); ++l) x = v[l] > x ? v[l] : x;
  return x;
#endif
}

// ---- per-lane memory helpers ----

template <class T>
SIMT_FN T load_volatile(const T* p) {
#if defined(__CUDACC__)
  return *const_cast<const volatile T*>(p);
#else
  return __atomic_load_n(p, __ATOMIC_RELAXED);
#endif
}

template <class T>
SIMT_FN void store_volatile(T* p, T v) {
#if defined(__CUDACC__)
  *const_cast<volatile T*>(p) = v;
#else
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
#endif
}

// The words other parties poll or post (doorbells, completion phases): a
// store that publishes everything the warp wrote before it, and a load after
// which the warp sees everything written before the word was. On the CPU
// device they are release and acquire atomics, which the race detector
// follows; on the GPU a volatile access with a system fence on its side.
// (The race detector keeps its order per address; these words are also
// reached through the host's mapping of the same memory, so the CPU device
// tells it the two are one: kxsim::cuda_sync_*.)
template <class T>
SIMT_FN T load_acquire(const T* p) {
#if defined(__CUDACC__)
  T v = *const_cast<const volatile T*>(p);
  __threadfence_system();
  return v;
#else
  T v = __atomic_load_n(p, __ATOMIC_ACQUIRE);
#if defined(__SANITIZE_THREAD__)
  kxsim::cuda_sync_acquired(p);
#endif
  return v;
#endif
}

template <class T>
SIMT_FN void store_release(T* p, T v) {
#if defined(__CUDACC__)
  __threadfence_system();
  *const_cast<volatile T*>(p) = v;
#else
#if defined(__SANITIZE_THREAD__)
  kxsim::cuda_sync_releasing(p);
#endif
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
#endif
}

// Fences: device scope orders what other warps see; system scope also what
// the host and the NVMe controllers see.
#if !defined(__CUDACC__)
namespace detail {
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model fences; a read-modify-write of one shared
// word orders the same accesses in a way it follows.
inline uint32_t fence_word;
inline void host_fence() { __atomic_fetch_add(&fence_word, 0u, __ATOMIC_SEQ_CST); }
#else
inline void host_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif
}  // namespace detail
#endif

SIMT_FN void fence_device() {
#if defined(__CUDACC__)
  __threadfence();
#else
  detail::host_fence();
#endif
}
SIMT_FN void fence_system() {
#if defined(__CUDACC__)
  __threadfence_system();
#else
  detail::host_fence();
#endif
}

#if defined(__CUDACC__)
namespace detail {
// CUDA's atomics take int, unsigned int and unsigned long long.
template <class T>
SIMT_FN auto* atomic_word(T* p) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "atomics on 32- and 64-bit words");
  if constexpr (sizeof(T) == 8)
    return reinterpret_cast<unsigned long long*>(p);
  else
    return reinterpret_cast<unsigned int*>(p);
}
}  // namespace detail
#endif

// Atomic read-modify-write at system scope: returns the old value.
template <class T>
SIMT_FN T atomic_add(T* p, T v) {
#if defined(__CUDACC__)
  using W = std::remove_pointer_t<decltype(detail::atomic_word(p))>;
  return static_cast<T>(atomicAdd_system(detail::atomic_word(p), static_cast<W>(v)));
#else
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
#endif
}

template <class T>
SIMT_FN T atomic_or(T* p, T v) {
#if defined(__CUDACC__)
  using W = std::remove_pointer_t<decltype(detail::atomic_word(p))>;
  return static_cast<T>(atomicOr_system(detail::atomic_word(p), static_cast<W>(v)));
#else
  return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
#endif
}

template <class T>
SIMT_FN T atomic_exch(T* p, T v) {
#if defined(__CUDACC__)
  using W = std::remove_pointer_t<decltype(detail::atomic_word(p))>;
  return static_cast<T>(atomicExch_system(detail::atomic_word(p), static_cast<W>(v)));
#else
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
#endif
}

template <class T>
SIMT_FN T atomic_cas(T* p, T expected, T desired) {
#if defined(__CUDACC__)
  using W = std::remove_pointer_t<decltype(detail::atomic_word(p))>;
  return static_cast<T>(
      atomicCAS_system(detail::atomic_word(p), static_cast<W>(expected), static_cast<W>(desired)));
#else
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
#endif
}

// A byte set with an atomic OR on its aligned word, so neighbours written by
// other warps are not disturbed.
SIMT_FN void atomic_or_byte(uint8_t* p, uint8_t bits) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto* word = reinterpret_cast<uint32_t*>(a & ~uintptr_t{3});
  atomic_or(word, static_cast<uint32_t>(bits) << (8 * (a & 3)));
}

// ---- wide words: what a lane moves at a time in the block loops ----

// f(0), f(1) ... f(N - 1), laid out in full: arrays of wide words indexed by
// the argument stay in registers.
template <unsigned N>
struct Unrolled {
  template <class F>
  static SIMT_FN void run(F& f) {
    Unrolled<N - 1>::run(f);
    f(N - 1);
  }
};
template <>
struct Unrolled<0> {
  template <class F>
  static SIMT_FN void run(F&) {}
};
template <unsigned N, class F>
SIMT_FN void unrolled(F&& f) {
  Unrolled<N>::run(f);
}

#if defined(__CUDACC__)
using Wide = uint64_t;
#else
// Passed by value only between functions inlined into one another (the
// vector ABI of a call never arises).
#pragma GCC diagnostic ignored "-Wpsabi"
using Wide = uint64_t __attribute__((vector_size(32)));       // an AVX2 register
using WideBytes = uint8_t __attribute__((vector_size(32)));
#endif
inline constexpr unsigned kWideWords = sizeof(Wide) / 8;

SIMT_FN Wide load_wide(const uint64_t* p) {
#if defined(__CUDACC__)
  return *p;
#else
  Wide v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
#endif
}
SIMT_FN void store_wide(uint64_t* p, Wide v) {
#if defined(__CUDACC__)
  *p = v;
#else
  __builtin_memcpy(p, &v, sizeof v);
#endif
}
// Any bit set.
SIMT_FN bool wide_any(Wide v) {
#if defined(__CUDACC__)
  return v != 0;
#else
  uint64_t m = 0;
  for (unsigned i = 0; i < kWideWords; ++i) m |= v[i];
  return m != 0;
#endif
}

// ---- the same, once for the whole warp (uniform points) ----

SIMT_FN bool is_leader() {
#if defined(__CUDACC__)
  return lane_id() == 0;
#else
  return true;
#endif
}

template <class T>
SIMT_FN T warp_uniform(T v) {  // lane 0's value, everywhere
#if defined(__CUDACC__)
  return detail::shfl_idx(v, 0);
#else
  return v;
#endif
}

template <class T>
SIMT_FN T warp_load(const T* p) {
  T v{};
  if (is_leader()) v = load_volatile(p);
  return warp_uniform(v);
}

template <class T>
SIMT_FN void warp_store(T* p, T v) {
  if (is_leader()) store_volatile(p, v);
  sync_warp();
}

template <class T>
SIMT_FN T warp_load_acquire(const T* p) {
  T v{};
  if (is_leader()) v = load_acquire(p);
  return warp_uniform(v);
}

template <class T>
SIMT_FN T warp_atomic_add(T* p, T v) {
  T old{};
  if (is_leader()) old = atomic_add(p, v);
  return warp_uniform(old);
}

template <class T>
SIMT_FN T warp_atomic_or(T* p, T v) {
  T old{};
  if (is_leader()) old = atomic_or(p, v);
  return warp_uniform(old);
}

SIMT_FN void warp_atomic_or_byte(uint8_t* p, uint8_t bits) {
  if (is_leader()) atomic_or_byte(p, bits);
  sync_warp();
}

// Everything the warp's lanes wrote before is visible system-wide before
// anything they write after.
SIMT_FN void warp_fence_system() {
  sync_warp();
  fence_system();
  sync_warp();
}

// Zeroes n 32-bit words, the lanes sharing the work.
SIMT_FN void warp_zero_words(uint32_t* p, size_t n) {
  SIMT_FOR_LANE_STRIDE(i, n) { store_volatile(&p[i], 0u); }
  sync_warp();
}

// ---- waiting ----

// On the GPU a warp whose step finds nothing to do simply steps again. The
// CPU device parks it instead, and these say until when: a warp watches a
// word before it looks at it (a doorbell it serves, a completion ring it
// waits on, a lock it wants); whoever stores such a word signals it after
// the store; a step that ends idle then sleeps until a watched word is
// signalled, the host looks at the grid's stream, or the time given to
// park_until comes (true when the warp parks: it then looks at everything
// again once it wakes). On the GPU the watch and the signal are nothing and
// park_until is false.
SIMT_FN void watch(const void* p) {
#if !defined(__CUDACC__)
  kxsim::cuda_watch(p);
#endif
}
SIMT_FN void signal(const void* p) {
#if !defined(__CUDACC__)
  kxsim::cuda_signal(p);
#endif
}
SIMT_FN bool park_until(uint64_t t_ns) {
#if defined(__CUDACC__)
  return false;
#else
  return kxsim::cuda_park_until(t_ns);
#endif
}

// A store someone may be waiting for (a doorbell, a lock's release): after
// everything the lanes wrote before it, and signalled.
template <class T>
SIMT_FN void warp_publish(T* p, T v) {
  sync_warp();
  if (is_leader()) {
    store_release(p, v);
    signal(p);
  }
  sync_warp();
}

// ---- time ----

SIMT_FN uint64_t clock_ns() {
#if defined(__CUDACC__)
  uint64_t t = 0;
  if (lane_id() == 0) asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
  return detail::shfl_idx(t, 0);
#else
  return kxsim::cuda_device_clock_ns();
#endif
}

// ---- device pointers ----

// A pointer formed from an address that came from outside the device code (a
// queue-pair record, a page-table entry, a kernel argument). On the CPU
// device an address that is not device memory faults here, as it would on
// the GPU when touched.
template <class T>
SIMT_FN T* dptr(uint64_t addr, size_t count = 1) {
#if !defined(__CUDACC__)
  kxsim::cuda_check_device_access(reinterpret_cast<const void*>(addr), count * sizeof(T));
#endif
  return reinterpret_cast<T*>(addr);
}

template <class T>
SIMT_FN T* dcheck(T* p, size_t count = 1) {
#if !defined(__CUDACC__)
  kxsim::cuda_check_device_access(p, count * sizeof(T));
#endif
  return p;
}

// ---- shared memory ----

SIMT_FN unsigned char* dynamic_shared() {
#if defined(__CUDACC__)
  extern __shared__ __align__(16) unsigned char simt_dynamic_shared[];
  return simt_dynamic_shared;
#else
  return kxsim::cuda_current_warp()->dyn_smem;
#endif
}

// ---- a warp's life ----

// The body of a kernel whose warps are W: W::State, W::init(State&, args...)
// and W::step(State&, args...) -> Step. A non-persistent kernel's step ends
// with Step::done once its work is done.
#if defined(__CUDACC__)
template <class W, class... A>
SIMT_FN void run_warp(A... args) {
  typename W::State s{};
  W::init(s, args...);
  unsigned backoff = 0;
  for (;;) {
    Step r = W::step(s, args...);
    if (r == Step::done) return;
    if (r == Step::idle) {
      backoff = backoff == 0 ? 64u : (backoff < 8192u ? backoff * 2u : backoff);
      __nanosleep(backoff);
    } else {
      backoff = 0;
    }
  }
}
#else
template <class W, class... A>
void run_warp(A... args) {
  using S = typename W::State;
  kxsim::WarpContext& ctx = warp_context();
  if (ctx.state == nullptr) {
    S* s = new S{};
    ctx.state = s;
    ctx.destroy_state = [](void* p) { delete static_cast<S*>(p); };
    W::init(*s, args...);
    ctx.result = kxsim::WarpStep::progress;
    return;
  }
  ctx.result = static_cast<kxsim::WarpStep>(W::step(*static_cast<S*>(ctx.state), args...));
}
#endif

}  // namespace simt
