// Module gpu_if: kernels the image registers for the driver side of the
// doorbells; the server never launches them.
#include "server/gpu/device/gpu_symbols.h"

namespace {

struct ReadPtr {
  struct State {};
  static SIMT_FN void init(State&, uint32_t*, uint32_t*) {}
  static SIMT_FN simt::Step step(State&, uint32_t* src, uint32_t* dst) {
    if (simt::is_leader()) simt::store_volatile(simt::dcheck(dst), simt::load_volatile(simt::dcheck(src)));
    simt::sync_warp();
    return simt::Step::done;
  }
};

struct SetDoorbell {
  struct State {};
  static SIMT_FN void init(State&, uint32_t*, uint32_t) {}
  static SIMT_FN simt::Step step(State&, uint32_t* doorbell, uint32_t value) {
    if (simt::is_leader()) simt::store_volatile(simt::dcheck(doorbell), value);
    simt::sync_warp();
    return simt::Step::done;
  }
};

}  // namespace

__global__ void __maxnreg__(kMaxRegs_read_ptr) read_ptr(uint32_t* src, uint32_t* dst) {
  simt::run_warp<ReadPtr>(src, dst);
}
__global__ void __maxnreg__(kMaxRegs_set_dbl) set_dbl(uint32_t* doorbell, uint32_t value) {
  simt::run_warp<SetDoorbell>(doorbell, value);
}
