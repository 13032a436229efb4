// Module flush_dma: what the kernels call before a doorbell write, so that
// the submission entries they wrote reach the controller first.
#include "server/gpu/device/gpu_symbols.h"

__device__ SIMT_NOINLINE void f7() { simt::fence_system(); }
