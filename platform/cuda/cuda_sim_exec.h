#pragma once
// The execution contract between the CPU device and device code compiled with
// a host compiler (the SIMT portability header is its only user).
//
// A kernel's host entry is called once per *step* of one warp, with the
// launch's arguments, on one of the device's host threads; the warp being
// stepped is cuda_current_warp(). The entry does a bounded amount of work for
// the whole warp (all its lanes), keeps whatever must survive to the next step
// in `state`, and says in `result` whether it made progress, found nothing to
// do, or has finished. A warp whose entry leaves `result` alone runs once.
//
// Waiting. In the parallel mode a step that finds nothing to do may say what
// the warp waits for: words of memory it watched (cuda_watch, called before
// it looks at them) and a device time (cuda_park_until). The device then
// parks the warp: it is not stepped again until a watched word is notified
// on the machine's memory bus, the host queries or waits on the grid's
// stream, or that time comes. A step that says nothing is stepped again in
// the next sweep, with the idle back-off between sweeps.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kxsim {

enum class WarpStep : int { idle = 0, progress = 1, done = 2 };

// A word a warp waits on: its host address and the bus's count of notifies
// there when the warp looked.
struct WarpWatch {
  const void* addr = nullptr;
  uint64_t seq = 0;
};
inline constexpr unsigned kMaxWarpWatches = 48;
inline constexpr uint64_t kNoParkTime = ~0ull;

struct WarpContext {
  unsigned grid_id = 0;        // launch number since the device was created
  unsigned block = 0;          // block index within the grid (1-D, flattened)
  unsigned warp = 0;           // warp index within the block
  unsigned grid_blocks = 0;    // blocks in the grid
  unsigned block_threads = 0;  // threads per block
  unsigned lanes = 0;          // threads of this warp (32 but for a block's last, partial warp)
  unsigned char* dyn_smem = nullptr;  // the block's dynamic shared memory
  size_t dyn_smem_bytes = 0;
  void* state = nullptr;                       // the warp's own state, kept across steps
  void (*destroy_state)(void*) = nullptr;      // frees `state` when the warp ends
  WarpStep result = WarpStep::done;
  // What the current step waits for (reset before every step).
  bool may_park = false;  // the device parks idle warps (parallel mode)
  unsigned watch_count = 0;
  bool watch_overflow = false;
  uint64_t park_until_ns = kNoParkTime;
  WarpWatch watches[kMaxWarpWatches];
};

// The warp being stepped by the calling thread; null outside device code.
WarpContext* cuda_current_warp();

// Device time in nanoseconds: one clock for every warp. In the deterministic
// mode it is virtual (it advances with the steps); otherwise it follows the
// host's monotonic clock, optionally scaled.
uint64_t cuda_device_clock_ns();

// The calling warp waits on the word at this device address (before it looks at it).
void cuda_watch(const void* device_addr);
// A store to the word at this device address that someone may wait on (a
// doorbell, a completion, a lock): tells the memory bus, after the store.
void cuda_signal(const void* device_addr);
// The calling warp, if its step finds nothing to do, need not be stepped
// again before this device time. True when the device parks idle warps.
bool cuda_park_until(uint64_t device_ns);

// The race detector orders accesses per address, and device code reaches
// registered host memory through a mapping of its own: these tell it that a
// release store (before it) or an acquire load (after it) at this device
// address is one at the host's address as well. Nothing without the detector.
void cuda_sync_releasing(const void* device_addr);
void cuda_sync_acquired(const void* device_addr);

// A fault of device code (an address that is not device memory, a trap). It
// aborts every grid and leaves the device in a sticky error, as on a GPU.
class DeviceFault : public std::runtime_error {
 public:
  DeviceFault(int error, const std::string& what) : std::runtime_error(what), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// Throws DeviceFault (illegal address) unless [p, p + n) lies inside memory
// the device can reach: cudaMalloc memory, device variables, or the device
// mapping of registered host memory. A host address is not such memory.
void cuda_check_device_access(const void* p, size_t n);

}  // namespace kxsim
