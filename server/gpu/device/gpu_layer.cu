// The launch layer (gpu_layer.h). The same source for both builds: nvcc
// compiles it against the device image, the host compiler against the CPU
// device, where it also registers the image's kernels and variables the way
// nvcc's start-up code registers them with the CUDA runtime.
#include "server/gpu/device/gpu_layer.h"

#include "server/gpu/device/gpu_symbols.h"
#if !defined(__CUDACC__)
#include "platform/cuda/cuda_sim.h"
#endif

namespace kovex {

namespace {

const GpuVarInfo kVars[] = {
#define GPU_VAR(space, type, name, extent, size, host, init) {#name, size, host != 0},
#include "server/gpu/device/gpu_vars.def"
#undef GPU_VAR
};
static_assert(sizeof kVars / sizeof kVars[0] == kGpuVarCount);

const void* const kVarSymbols[] = {
#define GPU_VAR(space, type, name, extent, size, host, init) reinterpret_cast<const void*>(&::name),
#include "server/gpu/device/gpu_vars.def"
#undef GPU_VAR
};

const GpuKernelInfo kKernels[] = {
#define GPU_KERNEL(name, module, blocks, threads, smem, regs, persistent) \
  {#name, #module, blocks, threads, smem, regs, persistent != 0},
#include "server/gpu/device/gpu_kernels.def"
#undef GPU_KERNEL
};

const void* const kKernelFuncs[] = {
#define GPU_KERNEL(name, module, blocks, threads, smem, regs, persistent) reinterpret_cast<const void*>(&::name),
#include "server/gpu/device/gpu_kernels.def"
#undef GPU_KERNEL
};

#if !defined(__CUDACC__)
// What the image's registration does at start-up on a GPU.
const bool kRegistered = [] {
#define GPU_VAR(space, type, name, extent, size, host, init) kxsim::cuda_register_symbol(&::name, size, #name);
#include "server/gpu/device/gpu_vars.def"
#undef GPU_VAR
#define GPU_KERNEL(name, module, blocks, threads, smem, regs, persistent) \
  kxsim::cuda_register_kernel(&::name, {#name, regs, persistent != 0, 0});
#include "server/gpu/device/gpu_kernels.def"
#undef GPU_KERNEL
  return true;
}();
#endif

template <class... A>
cudaError_t launch(GpuKernel k, unsigned blocks, cudaStream_t s, A... args) {
#if !defined(__CUDACC__)
  (void)kRegistered;
#endif
  const GpuKernelInfo& info = kKernels[static_cast<int>(k)];
  void* argv[] = {&args..., nullptr};
  return cudaLaunchKernel(kKernelFuncs[static_cast<int>(k)], dim3(blocks), dim3(info.threads), argv,
                          info.dyn_smem, s);
}

unsigned blocks_of(GpuKernel k) { return kKernels[static_cast<int>(k)].blocks; }

}  // namespace

const GpuVarInfo& gpu_var_info(GpuVar v) { return kVars[static_cast<int>(v)]; }
const void* gpu_var_symbol(GpuVar v) { return kVarSymbols[static_cast<int>(v)]; }
const GpuKernelInfo& gpu_kernel_info(GpuKernel k) { return kKernels[static_cast<int>(k)]; }
const void* gpu_kernel_func(GpuKernel k) { return kKernelFuncs[static_cast<int>(k)]; }

cudaError_t launch_f81() { return launch(GpuKernel::f81, blocks_of(GpuKernel::f81), nullptr); }

cudaError_t launch_f78(cudaStream_t s, uint64_t ipc_page_dev, int cpunr) {
  return launch(GpuKernel::f78, blocks_of(GpuKernel::f78), s, reinterpret_cast<IPCPage*>(ipc_page_dev), cpunr);
}

cudaError_t launch_f79(cudaStream_t s, int queue_arg, int primary_blocks) {
  return launch(GpuKernel::f79, blocks_of(GpuKernel::f79), s, queue_arg, primary_blocks);
}

cudaError_t launch_f80(cudaStream_t s) { return launch(GpuKernel::f80, blocks_of(GpuKernel::f80), s); }

cudaError_t launch_gpu_nvme_main(cudaStream_t s, int queue_arg, int primary_blocks) {
  return launch(GpuKernel::gpu_nvme_main, static_cast<unsigned>(primary_blocks), s, queue_arg);
}

cudaError_t launch_gpu_k2(cudaStream_t s, int cpunr) {
  return launch(GpuKernel::gpu_k2, blocks_of(GpuKernel::gpu_k2), s, cpunr);
}

cudaError_t gpu_var_address(GpuVar v, uint64_t* device_address) {
  void* p = nullptr;
  cudaError_t e = cudaGetSymbolAddress(&p, gpu_var_symbol(v));
  *device_address = e == cudaSuccess ? reinterpret_cast<uint64_t>(p) : 0;
  return e;
}

cudaError_t gpu_copy_to_var(GpuVar v, const void* src, size_t n, size_t offset) {
  return cudaMemcpyToSymbol(gpu_var_symbol(v), src, n, offset, cudaMemcpyHostToDevice);
}

cudaError_t gpu_copy_from_var(void* dst, GpuVar v, size_t n, size_t offset, cudaStream_t s) {
  if (offset > gpu_var_info(v).size || n > gpu_var_info(v).size - offset) return cudaErrorInvalidValue;
  uint64_t base = 0;
  if (cudaError_t e = gpu_var_address(v, &base)) return e;
  return cudaMemcpyAsync(dst, reinterpret_cast<const void*>(base + offset), n, cudaMemcpyDeviceToHost, s);
}

}  // namespace kovex
