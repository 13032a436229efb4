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
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kxsim {

enum class WarpStep : int { idle = 0, progress = 1, done = 2 };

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
};

// The warp being stepped by the calling thread; null outside device code.
WarpContext* cuda_current_warp();

// Device time in nanoseconds: one clock for every warp. In the deterministic
// mode it is virtual (it advances with the steps); otherwise it follows the
// host's monotonic clock, optionally scaled.
uint64_t cuda_device_clock_ns();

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
