#pragma once
// Declarations of the device image's kernels, device functions and device
// variables, for the device modules and for the launch layer (gpu_layer.cu).
// Host code does not include this; it uses gpu_layer.h.
#include <cstdint>

#include "server/gpu/device/gpu_types.h"
#include "server/gpu/device/ipc_page.h"
#include "server/gpu/device/nvme_qp.h"
#include "server/gpu/device/printf_record.h"
#include "server/gpu/device/simt.h"

#define GPU_VAR(space, type, name, extent, size, host, init) extern space type name extent;
#include "server/gpu/device/gpu_vars.def"
#undef GPU_VAR

// Register caps, for __maxnreg__ (which cannot be combined with __launch_bounds__).
#define GPU_KERNEL(name, module, blocks, threads, smem, regs, persistent) \
  inline constexpr int kMaxRegs_##name = regs;
#include "server/gpu/device/gpu_kernels.def"
#undef GPU_KERNEL

// gpu_queue: set-up once, then per generation f78, f79, f80 and the two grids.
__global__ void f81();
__global__ void f78(IPCPage* ipc_page, int cpunr);
__global__ void f79(int queue_arg, int primary_blocks);
__global__ void f80();
__global__ void gpu_nvme_main(int queue_arg);  // primary grid
__global__ void gpu_k2(int cpunr);             // secondary grid
// A fatal device error: raises the assertion flag in the page (the caller has
// written its printf records and parks next).
__device__ void gpu_die(uint32_t code);
// The device printf writer: one record per call, written by the warp's first lane.
__device__ int cuPrintf(const char* fmt, const gpu_printf::Arg* args, int nargs);

// gpu_if
__global__ void read_ptr(uint32_t* src, uint32_t* dst);
__global__ void set_dbl(uint32_t* doorbell, uint32_t value);

// flush_dma: makes what the warp wrote for the NVMe controllers visible
// before a doorbell write.
__device__ void f7();
