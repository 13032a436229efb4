#pragma once
// The host's way to the device image: one launch function per kernel with its
// shape, the device variables by name with their symbols and sizes, and copies
// to and from them. Host code includes this and never the device code; nvcc
// compiles the layer for a GPU build, and it drives the CPU device otherwise.
#include <cstddef>
#include <cstdint>

#include "platform/cuda/cuda_api.h"

namespace kovex {

// The device variables, by name (GpuVar::dma_pool, ...).
enum class GpuVar : int {
#define GPU_VAR(space, type, name, extent, size, host, init) name,
#include "server/gpu/device/gpu_vars.def"
#undef GPU_VAR
  count
};
inline constexpr int kGpuVarCount = static_cast<int>(GpuVar::count);

struct GpuVarInfo {
  const char* name;
  size_t size;
  bool host_access;  // written or read by the host; the others are the device code's own
};
const GpuVarInfo& gpu_var_info(GpuVar v);
// The symbol CUDA names the variable by (cudaGetSymbolAddress, cudaMemcpyToSymbol).
const void* gpu_var_symbol(GpuVar v);

enum class GpuKernel : int {
#define GPU_KERNEL(name, module, blocks, threads, smem, regs, persistent) name,
#include "server/gpu/device/gpu_kernels.def"
#undef GPU_KERNEL
  count
};
inline constexpr int kGpuKernelCount = static_cast<int>(GpuKernel::count);

struct GpuKernelInfo {
  const char* name;
  const char* module;
  unsigned blocks;   // 0: the primary block count of the generation
  unsigned threads;
  size_t dyn_smem;
  int max_regs;
  bool persistent;
};
const GpuKernelInfo& gpu_kernel_info(GpuKernel k);
// The kernel as CUDA names it (cudaFuncSetAttribute, cudaFuncGetAttributes).
const void* gpu_kernel_func(GpuKernel k);

// The launches, each with the shape of the contract. The result is
// cudaLaunchKernel's, also kept as the thread's last error.
cudaError_t launch_f81();                                          // 4 x 512, default stream
cudaError_t launch_f78(cudaStream_t s, uint64_t ipc_page_dev, int cpunr);  // 4 x 512
cudaError_t launch_f79(cudaStream_t s, int queue_arg, int primary_blocks); // 1 x 1
cudaError_t launch_f80(cudaStream_t s);                            // 4 x 512
cudaError_t launch_gpu_nvme_main(cudaStream_t s, int queue_arg, int primary_blocks);  // P x 192, 19,184 B
cudaError_t launch_gpu_k2(cudaStream_t s, int cpunr);              // 4 x 1024, 13,888 B

// The device address of a variable.
cudaError_t gpu_var_address(GpuVar v, uint64_t* device_address);
// n bytes at `offset` of the variable, from host memory; synchronous, on the
// default stream (so never while the persistent grids run).
cudaError_t gpu_copy_to_var(GpuVar v, const void* src, size_t n, size_t offset = 0);
// n bytes at `offset` of the variable into host memory, on stream s.
cudaError_t gpu_copy_from_var(void* dst, GpuVar v, size_t n, size_t offset, cudaStream_t s);

}  // namespace kovex
