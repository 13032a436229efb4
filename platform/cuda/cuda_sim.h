#pragma once
// Control of the CPU device that stands in for the GPU: its description, its
// scheduler, the simulated physical memory it can map, module registration,
// fault knobs and what tests read back. The CUDA calls themselves are in
// cuda_decls.h with CUDA's names.
//
// The device:
// - One device, ordinal 0, described by CudaDeviceSpec (compute capability 8.9
//   unless the machine says otherwise).
// - cudaHostRegister of memory inside a region given to cuda_register_host_region
//   maps the same pages a second time: the device address differs from the host
//   address, so a host address handed to device code faults. Memory outside
//   every region cannot be mapped twice (its pages are private to the process);
//   it is registered in place, device address = host address, as a GPU with
//   unified addressing may do, unless strict_host_register refuses it
//   (cudaErrorInvalidValue).
// - cudaMalloc memory is its own anonymous mapping, zero-filled and committed
//   only when touched; cudaFree unmaps it, so a late access faults.
// - Streams are in-order queues with the legacy default stream's semantics.
//   A call that goes through the default stream (cudaMemcpy, cudaMemcpyToSymbol,
//   a launch or an asynchronous copy on stream 0, cudaStreamSynchronize(0)) or
//   that synchronises the device implicitly (cudaFree) while a persistent grid
//   is queued or running fails with cudaErrorNotPermitted: on a GPU it would
//   wait for that grid for ever.
// - Kernels run as warps stepped by host threads (cuda_sim_exec.h); a device
//   fault or an injected sticky error aborts every grid and fails every later
//   call with that error until cuda_reset_device().
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/cuda/cuda_decls.h"
#include "platform/cuda/cuda_sim_exec.h"

namespace kxsim {

// The GPU of the simulated machine, filled by the machine assembler.
struct CudaDeviceSpec {
  std::string name = "Kovex simulated GPU";
  int pci_domain = 0;
  int pci_bus = 0x41;
  int pci_device = 0;
  std::array<uint8_t, 16> uuid = {0x6b, 0x78, 0x73, 0x69, 0x6d, 0x2d, 0x67, 0x70,
                                  0x75, 0x2d, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31};
  int multiprocessors = 24;
  uint64_t total_mem = 24ull << 30;
  int cc_major = 8;
  int cc_minor = 9;
  size_t shared_mem_per_block = 48 * 1024;
  size_t shared_mem_per_block_optin = 99 * 1024;
  int driver_version = 12080;  // as cudaDriverGetVersion reports it
  bool tcc_driver = true;
  bool p2p_tokens = true;      // cuPointerGetAttribute(P2P_TOKENS) succeeds
};

enum class CudaSchedMode {
  parallel,       // `threads` host threads share the warps
  deterministic,  // one thread, warps in a seeded order each sweep, virtual time
};

// How much slower device time runs under the race detector, which slows every
// step (and more on a loaded host): what device code times (a member's
// time-out) keeps its meaning against the simulated controllers.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kSanitizerSlowdown = 20;
#else
inline constexpr double kSanitizerSlowdown = 1;
#endif

struct CudaSimConfig {
  CudaSchedMode mode = CudaSchedMode::parallel;
  unsigned threads = 4;             // parallel mode
  uint64_t seed = 1;                // deterministic mode: the order of each sweep
  double time_scale = 1.0;          // parallel mode: device time runs this much faster
  uint64_t step_ns = 1000;          // deterministic mode: device time one step takes
  uint64_t idle_sweep_ns = 20000000; // deterministic mode: device time an idle sweep takes
  // Sleep after a sweep without progress over warps that do not say what they
  // wait for (see cuda_sim_exec.h), doubling ...
  unsigned backoff_min_us = 2;
  unsigned backoff_max_us = 1000;   // ... up to this
  // Parallel mode: after a step that made progress, one thread stays awake
  // this long watching for the next piece of work before it sleeps.
  unsigned spin_us = 200;
  bool strict_host_register = false;
};

// Replaces the device (as cuda_reset_device) with one of this description.
void cuda_configure(const CudaDeviceSpec& desc, const CudaSimConfig& config = {});
CudaDeviceSpec cuda_device_spec();
CudaSimConfig cuda_sim_config();

// Ends every grid, frees device memory and host registrations, drops streams,
// errors and attributes, restores every device variable to its initial value.
// Host regions and registered modules stay. Not for use while other threads
// make CUDA calls.
void cuda_reset_device();

// Simulated physical memory: [host, host + len) is backed by fd from fd_offset
// on (a memfd of the machine), so the device can map the same pages again.
// host and fd_offset must be page aligned. 0, or -EINVAL / -EEXIST.
int cuda_register_host_region(void* host, size_t len, int fd, off_t fd_offset);
int cuda_unregister_host_region(void* host);

// ---- module registration (what nvcc's start-up code does for a GPU image) ----

struct CudaKernelInfo {
  const char* name = "";
  int max_regs = 255;        // the register cap the kernel is built with
  bool persistent = false;   // runs until told to stop (see the default-stream rule)
  size_t static_smem = 0;
};

using CudaKernelBinder = std::function<std::function<void()>(void** args)>;
void cuda_register_kernel_entry(const void* func, const CudaKernelInfo& info, CudaKernelBinder bind);
void cuda_register_symbol(const void* addr, size_t size, const char* name);

// Registers a kernel's host entry: launches copy the arguments and call
// func(args...) once per warp step.
template <class... P>
void cuda_register_kernel(void (*func)(P...), const CudaKernelInfo& info) {
  cuda_register_kernel_entry(reinterpret_cast<const void*>(func), info, [func](void** args) {
    auto bound = [&]<size_t... I>(std::index_sequence<I...>) {
      return std::make_tuple(*static_cast<std::decay_t<P>*>(args[I])...);
    }(std::index_sequence_for<P...>{});
    return std::function<void()>([func, bound]() { std::apply(func, bound); });
  });
}

// ---- fault knobs and journal ----

enum class CudaCall {
  SetDevice, SetDeviceFlags, GetDeviceProperties, DriverGetVersion, DeviceGetLimit, DeviceSetLimit,
  DeviceGetAttribute, DeviceSynchronize, Malloc, Free, Memcpy, MemcpyAsync, HostRegister,
  HostGetDevicePointer, HostUnregister, GetSymbolAddress, MemcpyToSymbol, StreamCreate,
  StreamDestroy, StreamSynchronize, StreamQuery, FuncSetAttribute, FuncGetAttributes, LaunchKernel,
  DeviceGet, DevicePrimaryCtxRetain, DevicePrimaryCtxRelease, PointerGetAttribute,
  count
};

// The next `count` calls of `call` after `skip` more fail with `error` (a
// cudaError_t, or a CUresult for the driver calls) and do nothing else.
void cuda_fail_next(CudaCall call, int error, unsigned count = 1, unsigned skip = 0);
// Calls made since the device was created (failed ones included).
uint64_t cuda_call_count(CudaCall call);
// The device hits an error it cannot recover from, as after a fault.
void cuda_inject_sticky_error(cudaError_t error = cudaErrorIllegalAddress);
cudaError_t cuda_sticky_error();
int cuda_primary_ctx_refs();

// ---- scheduler ----

// While held, no warp is stepped (launches still queue): lets a test start
// several grids at one point of the deterministic order. cuda_hold(true)
// returns once no step is under way.
void cuda_hold(bool held);

struct CudaStepRecord {
  unsigned grid_id;
  unsigned block;
  unsigned warp;
  WarpStep result;
  bool operator==(const CudaStepRecord&) const = default;
};
// Records every step from now on (tests of the deterministic order).
void cuda_trace(bool on);
std::vector<CudaStepRecord> cuda_take_trace();

struct CudaSchedStats {
  uint64_t steps = 0;
  uint64_t sweeps = 0;
  uint64_t idle_sweeps = 0;
  unsigned running_warps = 0;
  unsigned parked_warps = 0;  // waiting for a store, a look from the host or their time
};
CudaSchedStats cuda_sched_stats();

// Whether [p, p + n) is memory the device can reach (see cuda_check_device_access).
bool cuda_is_device_range(const void* p, size_t n);

}  // namespace kxsim
