// The NVML calls of nvml_decls.h, answered by the simulated GPU.
#include <algorithm>
#include <mutex>
#include <string>

#include "platform/nvml/nvml_sim.h"

namespace kxsim {
namespace {

// A planned failure for one NVML call: let `skip` calls through, then fail `count` calls with
// `error`. A count of 0 means that nothing is planned.
struct Knob {
  unsigned skip = 0;
  unsigned count = 0;
  nvmlReturn_t error = NVML_SUCCESS;
};

// The whole state of the simulated GPU. `mutex` guards every other member, and the functions below
// hold it for their full length.
struct Gpu {
  std::mutex mutex;
  NvmlGpuSpec desc;
  NvmlState state;
  unsigned natural_clock = 0;
  Knob knobs[static_cast<int>(NvmlCall::count)];
  std::vector<std::string> journal;

  // Zeroes the initialisation count too, so callers must run nvmlInit again. The lock must be
  // held, and the mutex itself is left alone.
  void reset(const NvmlGpuSpec& s) {
    desc = s;
    state = NvmlState{};
    state.current_model = state.pending_model = s.driver_model;
    natural_clock = s.sm_clock_mhz;
    for (auto& k : knobs) k = Knob{};
    journal.clear();
  }
  // Skips are used up before failures. With skip 1 and count 1, the first call passes, the second
  // fails and the third passes again.
  nvmlReturn_t knob(NvmlCall c) {
    Knob& k = knobs[static_cast<int>(c)];
    if (k.count == 0) return NVML_SUCCESS;
    if (k.skip > 0) {
      --k.skip;
      return NVML_SUCCESS;
    }
    --k.count;
    return k.error;
  }
};

// The object is allocated once and not destroyed, so NVML calls made while statics are torn down
// at exit still find a live mutex.
Gpu& gpu() {
  static Gpu* g = [] {
    auto* p = new Gpu();
    p->reset(NvmlGpuSpec{});
    return p;
  }();
  return *g;
}

// Only the address of this byte matters. It gives a non-null handle that can be compared but holds
// no device data.
char g_handle_storage;
nvmlDevice_t the_handle() { return reinterpret_cast<nvmlDevice_t>(&g_handle_storage); }

// The common checks of a device call, made with the GPU's lock held.
nvmlReturn_t device_call(Gpu& g, NvmlCall c, nvmlDevice_t device) {
  // The planned fault comes first, so it is reported and used up even when NVML is not initialised
  // or the handle is wrong.
  if (nvmlReturn_t e = g.knob(c)) return e;
  if (g.state.init_refs == 0) return NVML_ERROR_UNINITIALIZED;
  if (device != the_handle()) return NVML_ERROR_INVALID_ARGUMENT;
  return NVML_SUCCESS;
}

}  // namespace

void nvml_configure(const NvmlGpuSpec& desc) {
  std::lock_guard lock(gpu().mutex);
  gpu().reset(desc);
}

void nvml_reset() {
  std::lock_guard lock(gpu().mutex);
  // Passes the GPU's own description back in, so a configured description survives while state,
  // knobs and journal start over.
  gpu().reset(gpu().desc);
}

void nvml_set_sm_clock(unsigned mhz) {
  std::lock_guard lock(gpu().mutex);
  // A locked maximum stays in force; it is applied when the clock is read.
  gpu().natural_clock = mhz;
}

void nvml_fail_next(NvmlCall call, nvmlReturn_t error, unsigned count, unsigned skip) {
  std::lock_guard lock(gpu().mutex);
  // Replaces the plan for this call instead of adding to it, so two plans for the same call do not
  // queue up.
  gpu().knobs[static_cast<int>(call)] = {skip, count, error};
}

NvmlState nvml_state() {
  std::lock_guard lock(gpu().mutex);
  // Returns a copy taken under the lock, which later NVML calls do not change.
  return gpu().state;
}

std::vector<std::string> nvml_journal() {
  std::lock_guard lock(gpu().mutex);
  return gpu().journal;
}

}  // namespace kxsim

using kxsim::NvmlCall;

extern "C" {

nvmlReturn_t nvmlInit_v2(void) {
  auto& g = kxsim::gpu();
  std::lock_guard lock(g.mutex);
  // A planned failure returns before the count goes up, so it needs no matching shutdown.
  if (nvmlReturn_t e = g.knob(NvmlCall::Init)) return e;
  ++g.state.init_refs;  // reference counted, as NVML is
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlShutdown(void) {
  auto& g = kxsim::gpu();
  std::lock_guard lock(g.mutex);
  if (nvmlReturn_t e = g.knob(NvmlCall::Shutdown)) return e;
  if (g.state.init_refs == 0) return NVML_ERROR_UNINITIALIZED;
  --g.state.init_refs;
  return NVML_SUCCESS;
}

const char* nvmlErrorString(nvmlReturn_t result) {
  switch (result) {
    case NVML_SUCCESS: return "Success";
    case NVML_ERROR_UNINITIALIZED: return "Uninitialized";
    case NVML_ERROR_INVALID_ARGUMENT: return "Invalid Argument";
    case NVML_ERROR_NOT_SUPPORTED: return "Not Supported";
    case NVML_ERROR_NO_PERMISSION: return "Insufficient Permissions";
    case NVML_ERROR_ALREADY_INITIALIZED: return "Already Initialized";
    case NVML_ERROR_NOT_FOUND: return "Not Found";
    case NVML_ERROR_INSUFFICIENT_SIZE: return "Insufficient Size";
    case NVML_ERROR_DRIVER_NOT_LOADED: return "Driver Not Loaded";
    case NVML_ERROR_TIMEOUT: return "Timeout";
    case NVML_ERROR_GPU_IS_LOST: return "GPU is lost";
    case NVML_ERROR_RESET_REQUIRED: return "GPU requires reset";
    case NVML_ERROR_IN_USE: return "GPU is in use";
    case NVML_ERROR_UNKNOWN: return "Unknown Error";
  }
  // Reached for numbers outside the enum, such as 8, which has no entry in it.
  return "Unknown Error";
}

nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
  auto& g = kxsim::gpu();
  std::lock_guard lock(g.mutex);
  if (nvmlReturn_t e = g.knob(NvmlCall::DeviceGetHandleByUUID)) return e;
  if (g.state.init_refs == 0) return NVML_ERROR_UNINITIALIZED;
  if (!uuid || !device) return NVML_ERROR_INVALID_ARGUMENT;
  // The comparison is exact, including case and the "GPU-" prefix.
  if (g.desc.uuid != uuid) return NVML_ERROR_NOT_FOUND;
  *device = kxsim::the_handle();
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode) {
  auto& g = kxsim::gpu();
  std::lock_guard lock(g.mutex);
  if (nvmlReturn_t e = kxsim::device_call(g, NvmlCall::DeviceSetComputeMode, device)) return e;
  // Arguments are checked before rights, so a bad mode reports an invalid argument even without
  // administrator rights.
  if (mode < NVML_COMPUTEMODE_DEFAULT || mode > NVML_COMPUTEMODE_EXCLUSIVE_PROCESS)
    return NVML_ERROR_INVALID_ARGUMENT;
  if (!g.desc.admin) return NVML_ERROR_NO_PERMISSION;
  g.state.compute_mode = mode;
  g.journal.push_back("SetComputeMode " + std::to_string(mode));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
  auto& g = kxsim::gpu();
  std::lock_guard lock(g.mutex);
  if (nvmlReturn_t e = kxsim::device_call(g, NvmlCall::DeviceGetClockInfo, device)) return e;
  if (!clock) return NVML_ERROR_INVALID_ARGUMENT;
  // The SM and graphics clocks give the same reading; the other types are refused.
  if (type != NVML_CLOCK_SM && type != NVML_CLOCK_GRAPHICS) return NVML_ERROR_NOT_SUPPORTED;
  unsigned mhz = g.natural_clock;
  // A locked maximum of 0 means unlocked and must not be used as a cap. With 2085 locked, a
  // natural clock of 2520 reads as 2085, while a throttled 2000 stays at 2000. The locked minimum
  // does not raise the reading.
  if (g.state.locked_max_mhz != 0) mhz = std::min(mhz, g.state.locked_max_mhz);
  *clock = mhz;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned int minGpuClockMHz,
                                          unsigned int maxGpuClockMHz) {
  auto& g = kxsim::gpu();
  std::lock_guard lock(g.mutex);
  if (nvmlReturn_t e = kxsim::device_call(g, NvmlCall::DeviceSetGpuLockedClocks, device)) return e;
  // A maximum of 0 is refused because the state uses 0 to mean that the clocks are not locked.
  if (minGpuClockMHz > maxGpuClockMHz || maxGpuClockMHz == 0) return NVML_ERROR_INVALID_ARGUMENT;
  if (!g.desc.clocks_lockable) return NVML_ERROR_NOT_SUPPORTED;
  if (!g.desc.admin) return NVML_ERROR_NO_PERMISSION;
  g.state.locked_min_mhz = minGpuClockMHz;
  g.state.locked_max_mhz = maxGpuClockMHz;
  // The journal line is written after every check has passed, so refused calls leave no trace in
  // it.
  g.journal.push_back("SetGpuLockedClocks " + std::to_string(minGpuClockMHz) + " " +
                      std::to_string(maxGpuClockMHz));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetDriverModel(nvmlDevice_t device, nvmlDriverModel_t* current, nvmlDriverModel_t* pending) {
  auto& g = kxsim::gpu();
  std::lock_guard lock(g.mutex);
  if (nvmlReturn_t e = kxsim::device_call(g, NvmlCall::DeviceGetDriverModel, device)) return e;
  if (!current || !pending) return NVML_ERROR_INVALID_ARGUMENT;
  *current = g.state.current_model;
  *pending = g.state.pending_model;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t driverModel, unsigned int flags) {
  auto& g = kxsim::gpu();
  std::lock_guard lock(g.mutex);
  if (nvmlReturn_t e = kxsim::device_call(g, NvmlCall::DeviceSetDriverModel, device)) return e;
  // Any flag bit other than NVML_FLAG_FORCE makes the call invalid. MCDM passes this range check
  // and is refused as unsupported on the next step.
  if (driverModel < NVML_DRIVER_WDDM || driverModel > NVML_DRIVER_MCDM || (flags & ~NVML_FLAG_FORCE))
    return NVML_ERROR_INVALID_ARGUMENT;
  if (driverModel == NVML_DRIVER_MCDM) return NVML_ERROR_NOT_SUPPORTED;  // not on this GPU
  if (!g.desc.admin) return NVML_ERROR_NO_PERMISSION;
  // Only the pending model changes. The current one keeps its value until the GPU is configured or
  // reset.
  g.state.pending_model = driverModel;
  g.journal.push_back("SetDriverModel " + std::to_string(driverModel) + " " + std::to_string(flags));
  return NVML_SUCCESS;
}

}  // extern "C"
