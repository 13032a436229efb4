#pragma once
// Control of the simulated GPU that answers the NVML calls of nvml_decls.h:
// its description, its clock, fault knobs and a journal of what was set.
//
// One GPU. Its SM clock reads as the clock it would run at (a test lowers it
// to stand for thermal throttling), capped by the locked maximum once clocks
// are locked. A driver-model change becomes the pending model (it takes effect
// at the next boot, which the simulation never does). Set calls need
// administrator rights, as on Windows.
#include <string>
#include <vector>

#include "platform/nvml/nvml_decls.h"

namespace kxsim {

struct NvmlGpuSpec {
  // As NVML prints it; matches the CUDA device's default uuid bytes.
  std::string uuid = "GPU-6b787369-6d2d-6770-752d-303030303031";
  unsigned sm_clock_mhz = 2520;
  nvmlDriverModel_t driver_model = NVML_DRIVER_WDM;
  bool clocks_lockable = true;
  bool admin = true;
};

// Replaces the GPU and forgets every earlier call (also ends initialisation).
void nvml_configure(const NvmlGpuSpec& desc);
void nvml_reset();
// The clock the GPU would run at now.
void nvml_set_sm_clock(unsigned mhz);

enum class NvmlCall {
  Init, Shutdown, DeviceGetHandleByUUID, DeviceSetComputeMode, DeviceGetClockInfo,
  DeviceSetGpuLockedClocks, DeviceGetDriverModel, DeviceSetDriverModel,
  count
};
// The next `count` calls of `call` after `skip` more fail with `error`.
void nvml_fail_next(NvmlCall call, nvmlReturn_t error, unsigned count = 1, unsigned skip = 0);

struct NvmlState {
  int init_refs = 0;
  nvmlComputeMode_t compute_mode = NVML_COMPUTEMODE_DEFAULT;
  unsigned locked_min_mhz = 0;  // 0: clocks not locked
  unsigned locked_max_mhz = 0;
  nvmlDriverModel_t current_model = NVML_DRIVER_WDM;
  nvmlDriverModel_t pending_model = NVML_DRIVER_WDM;
};
NvmlState nvml_state();
// The changes made, one line each: "SetComputeMode 3", "SetGpuLockedClocks 2085 2085",
// "SetDriverModel 1 1" (model, flags).
std::vector<std::string> nvml_journal();

}  // namespace kxsim
