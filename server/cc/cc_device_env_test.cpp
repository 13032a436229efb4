// The device side of the consistency check's device tests (no tests here).
#include <spdlog/spdlog.h>

#include "platform/cuda/cuda_sim.h"
#include "platform/machine/machine.h"
#include "platform/nvml/nvml_sim.h"
#include "platform/win/sim.h"
#include "server/cc/cc_device_env.h"
#include "server/gpu/device/gpu_layer.h"
#include "server/gpu/gpu_device.h"
#include "server/os/kovex_handle.h"

namespace cc_test {

// What start has brought up so far. The destructor goes by it, so a half-built state is valid:
// pointers not reached are null, and nvml tells whether a shutdown is owed.
struct DeviceEnv::State {
  std::shared_ptr<kxsim::Machine> machine;
  std::shared_ptr<KovexHandle> kernel;
  std::shared_ptr<GPUDevice> gpu;
  bool nvml = false;
};

DeviceEnv::DeviceEnv(std::unique_ptr<State> s) : s_(std::move(s)) {}

std::unique_ptr<DeviceEnv> DeviceEnv::start(const std::string& root) {
  kxsim::reset();
  kxsim::set_root(root);
  kxsim::cuda_configure(kxsim::CudaDeviceSpec{}, kxsim::CudaSimConfig{});
  kxsim::nvml_configure(kxsim::NvmlGpuSpec{});
  auto s = std::make_unique<State>();
  // The state gets its owner before the first step that can fail, so each early return below runs
  // the destructor and undoes what was done.
  std::unique_ptr<DeviceEnv> env(new DeviceEnv(std::move(s)));
  State& st = *env->s_;
  st.nvml = nvmlInit() == NVML_SUCCESS;
  std::string err;
  auto spec = kxsim::parse_machine("system: {processors: 8}\ndriver: {poll_threads: false}\n", &err);
  if (!st.nvml || !spec) {
    spdlog::error("device test: no NVML or machine file ({})", err);
    return nullptr;
  }
  kxsim::Machine::Options opts;
  opts.serve_control_socket = false;
  st.machine = kxsim::Machine::boot(*spec, root, &err, opts);
  // Each step runs only if the one before succeeded, so the single test of gpu below covers all
  // three.
  if (st.machine) st.kernel = open_kovex_kernel_interface();
  if (st.kernel) st.gpu = GPUDevice::create(st.kernel, 0);
  if (!st.gpu) {
    spdlog::error("device test: no machine or GPU device ({})", err);
    return nullptr;
  }
  return env;
}

// Takes things down in the reverse of start's order: the device goes before the kernel handle it
// was created from, and the machine goes after both.
DeviceEnv::~DeviceEnv() {
  s_->gpu.reset();
  s_->kernel.reset();
  kxsim::cuda_reset_device();
  if (s_->nvml) nvmlShutdown();
  s_->machine.reset();
  kxsim::reset();
}

const std::shared_ptr<GPUDevice>& DeviceEnv::gpu() const { return s_->gpu; }

bool DeviceEnv::report(const std::vector<uint64_t>& items) {
  const uint32_t n = static_cast<uint32_t>(items.size());
  // The items go first, and a failed copy stops the chain, so the count is never raised over items
  // that did not arrive. Three items are 24 bytes.
  return kovex::gpu_copy_to_var(kovex::GpuVar::cc_event_list, items.data(), items.size() * sizeof(uint64_t)) ==
             cudaSuccess &&
         kovex::gpu_copy_to_var(kovex::GpuVar::cc_event_nr, &n, sizeof n) == cudaSuccess;
}

int64_t DeviceEnv::count() {
  uint32_t n = 0;
  cudaStream_t stream;
  if (cudaStreamCreate(&stream) != cudaSuccess) return -1;
  // The copy is queued on the stream, so n can be relied on only once the synchronize has
  // succeeded.
  const bool ok = kovex::gpu_copy_from_var(&n, kovex::GpuVar::cc_event_nr, sizeof n, 0, stream) == cudaSuccess &&
                  cudaStreamSynchronize(stream) == cudaSuccess;
  cudaStreamDestroy(stream);
  return ok ? n : -1;
}

}  // namespace cc_test
