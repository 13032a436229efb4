/*
 * Sets up one CUDA device for the kernels, then serves host-memory mappings, event-list copies and
 * clock control on it. Creation retains the primary context, checks the device's limits and looks
 * up the device addresses of the event variables, which the fetch and clear methods later copy
 * through. Mappings live in a table keyed by physical address, with a second table for deferred
 * unmapping; one mutex guards both. Fetch and clear share a single host buffer that has no lock,
 * so they must not run at the same time.
 */
#include "server/gpu/gpu_device.h"

#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/cuda/cuda_api.h"
#include "platform/nvml/nvml_decls.h"
#include "server/base/errors.h"
#include "server/gpu/device/gpu_layer.h"
#include "server/os/kdrv.h"

using kovex::GpuVar;

namespace {

constexpr uint32_t kMaxCCEvents = 8192;
constexpr size_t kMinStackSize = 4096;
constexpr int kMinSharedMemory = 49151;  // both shared-memory limits must exceed this
constexpr int kPageReleaseBugDriver = 11039;

std::atomic<int> g_multiprocessors{0};
std::atomic<int> g_compute_major{0};

// Serves device addresses handed to CUDA copies and physical addresses that are only printed with
// {:p}; the host must not dereference the result.
const void* as_ptr(uint64_t v) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(v)); }

// The device's NVML handle by its UUID text.
nvmlReturn_t nvml_device(const std::string& uuid, nvmlDevice_t* dev) { return nvmlDeviceGetHandleByUUID(uuid.c_str(), dev); }

// A stream of the event-list operations, released on every way out.
class CopyStream {
 public:
  explicit CopyStream(const char* op) : op_(op) {}
  ~CopyStream() {
    if (s_) cudaStreamDestroy(s_);
  }
  bool create() {
    if (cudaError_t e = cudaStreamCreate(&s_)) {
      // The handle is cleared so that the destructor does not destroy a stream that was never
      // created.
      s_ = nullptr;
      spdlog::error("{} Failed to create copy stream, {}", op_, cudaGetErrorString(e));
      return false;
    }
    return true;
  }
  cudaStream_t get() const { return s_; }

 private:
  const char* op_;
  cudaStream_t s_ = nullptr;
};

// BAR1 is usable only on drivers past the page-release bug that give a device
// allocation its peer-to-peer tokens.
bool probe_bar1() {
  int version = 0;
  if (cudaError_t e = cudaDriverGetVersion(&version)) {
    spdlog::error("Failed to get driver version: {}", static_cast<int>(e));
    return false;
  }
  // CUDA encodes the version as major * 1000 + minor * 10, so 11.3 (11030) is refused and 11.4
  // (11040) passes.
  if (version <= kPageReleaseBugDriver) {
    spdlog::info("Driver have page release bug: {}", version);
    return false;
  }
  // The small allocation exists just to have a device pointer to query; it is freed whether or not
  // the tokens are available.
  void* p = nullptr;
  if (cudaError_t e = cudaMalloc(&p, 1024)) {
    spdlog::error("Failed to allocate device memory: {}", static_cast<int>(e));
    return false;
  }
  CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
  bool possible =
      cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, reinterpret_cast<CUdeviceptr>(p)) == CUDA_SUCCESS;
  cudaFree(p);
  return possible;
}

}  // namespace

std::string format_gpu_uuid(const uint8_t uuid[16]) {
  std::string s = "GPU-";
  for (int i = 0; i < 16; ++i) {
    // A dash goes in before bytes 4, 6, 8 and 10. Two digits per byte and the prefix give 4 + 32 +
    // 4 = 40 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", uuid[i]);
  }
  return s;
}

int gpu_multiprocessor_count() { return g_multiprocessors.load(); }
int gpu_compute_major() { return g_compute_major.load(); }

std::shared_ptr<GPUDevice> GPUDevice::create(std::shared_ptr<KovexHandle> kernel, int ordinal) {
  if (cudaSetDevice(ordinal) != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device");
    return nullptr;
  }
  if (cudaError_t e = cudaSetDeviceFlags(cudaDeviceMapHost)) {
    spdlog::error("Failed to set device flag: {}", static_cast<int>(e));
    return nullptr;
  }
  cudaSetDevice(ordinal);

  CUdevice cu_dev;
  if (cuDeviceGet(&cu_dev, ordinal) != CUDA_SUCCESS) {
    spdlog::error("Failed to get CUdevice");
    return nullptr;
  }
  CUcontext ctx;
  // The failures above return null directly, as nothing is held yet. From here on each way out
  // must release the context exactly once.
  if (cuDevicePrimaryCtxRetain(&ctx, cu_dev) != CUDA_SUCCESS) {
    spdlog::error("Failed to retain primary context");
    return nullptr;
  }
  // Every later failure gives the primary context back.
  auto release = [&] {
    cuDevicePrimaryCtxRelease(cu_dev);
    return std::shared_ptr<GPUDevice>();
  };
// The do/while wrapper makes the macro a single statement, so it can follow an if without braces.
// It returns from create and needs the release lambda in scope.
#define KX_GPU_FAIL(...)        \
  do {                          \
    spdlog::error(__VA_ARGS__); \
    return release();           \
  } while (0)

  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) KX_GPU_FAIL("Failed to get CUDA device properties");
  std::shared_ptr<GPUDevice> d(new GPUDevice());
  d->ordinal_ = ordinal;
  d->kernel_ = std::move(kernel);
  d->pci_domain_ = prop.pciDomainID;
  d->pci_bus_ = prop.pciBusID;
  d->pci_device_ = prop.pciDeviceID;
  // Domain, bus and device are printed in hex with function 0: domain 0, bus 59, device 0 gives
  // "0000:3b:00.0".
  d->pci_text_ = fmt::format("{:04x}:{:02x}:{:02x}.0", prop.pciDomainID, prop.pciBusID, prop.pciDeviceID);
  d->uuid_ = format_gpu_uuid(reinterpret_cast<const uint8_t*>(prop.uuid.bytes));

  nvmlDevice_t nvml;
  if (nvml_device(d->uuid_, &nvml) != NVML_SUCCESS) KX_GPU_FAIL("Failed to get NVML Device");
  // Failing to set this mode is only logged: the kernels can run without it, but other processes
  // may then use the GPU as well.
  if (nvmlDeviceSetComputeMode(nvml, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS) != NVML_SUCCESS)
    spdlog::info("Failed to set Exclusive Process Compute Mode");

  // The result affects only the log lines here; bar1_support() returns false whatever the probe
  // finds.
  bool bar1 = probe_bar1();
  spdlog::info("GPU BAR1 support: {}", bar1);
  // The driver would fill the BAR1 window here; it does not support BAR1.
  if (bar1 && kdrv_not_supported() != 0) spdlog::warn("Failed to setup bar1 support, disable bar1 support");

  g_multiprocessors = prop.multiProcessorCount;
  g_compute_major = prop.major;
  // Only the major number decides: 7.5 passes, while 5.2 and 9.0 are refused. The minor is used
  // just for the message.
  if (prop.major != 6 && prop.major != 7 && prop.major != 8 && prop.major != 12)
    KX_GPU_FAIL("Unsupported compute capability: {}.{}", prop.major, prop.minor);

  size_t stack = 0;
  if (cudaDeviceGetLimit(&stack, cudaLimitStackSize) != cudaSuccess) KX_GPU_FAIL("Unable to get Stack Size");
  // The limit is only ever raised: 1024 becomes 4096, while 8192 is left as it is because the
  // second call is then skipped.
  if (stack < kMinStackSize && cudaDeviceSetLimit(cudaLimitStackSize, kMinStackSize) != cudaSuccess)
    KX_GPU_FAIL("Unable to set Stack Size");

  if (cudaError_t e = kovex::gpu_var_address(GpuVar::cc_event_nr, &d->cc_event_nr_addr_))
    KX_GPU_FAIL("Unable to get symbol address of cc_event_nr, {}", cudaGetErrorString(e));
  if (cudaError_t e = kovex::gpu_var_address(GpuVar::cc_event_list, &d->cc_event_list_addr_))
    KX_GPU_FAIL("Unable to get symbol address of cc_event_list, {}", cudaGetErrorString(e));

  int smem = 0, smem_optin = 0;
  if (cudaDeviceGetAttribute(&smem, cudaDevAttrMaxSharedMemoryPerBlock, ordinal) != cudaSuccess)
    KX_GPU_FAIL("Failed to get MaxSharedMemoryPerBlock attribute");
  if (cudaDeviceGetAttribute(&smem_optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, ordinal) != cudaSuccess)
    KX_GPU_FAIL("Failed to get MaxSharedMemoryPerBlockOptin attribute");
  spdlog::info("MaxSharedMemoryPerBlock={}, MaxSharedMemoryPerBlockOptin={}", smem, smem_optin);
  // The comparison includes the bound itself, so 49151 bytes fails and 49152 (48 KiB) passes.
  if (smem <= kMinSharedMemory || smem_optin <= kMinSharedMemory) KX_GPU_FAIL("Not enough shared memory");

  // The buffer gets its full size once and is not resized later, so the pointer fetch_event_list
  // hands out stays valid as long as the device object.
  d->events_.assign(kMaxCCEvents, 0);
#undef KX_GPU_FAIL
  // Set last: until now a failure releases the context through the lambda, and the destructor of
  // the half-built object must not release it again.
  d->ctx_retained_ = true;
  spdlog::info("GPU PCI Device: {}", d->pci_text_);
  return d;
}

GPUDevice::~GPUDevice() {
  // Queued ranges go first, while the primary context they were registered under is still
  // retained.
  unmap_queued_host_mem();
  if (!ctx_retained_) return;  // a creation that failed gave it back itself
  CUdevice cu_dev;
  if (cuDeviceGet(&cu_dev, ordinal_) != CUDA_SUCCESS) {
    spdlog::error("Failed to get CUdevice");
  } else {
    spdlog::debug("GPUDevice releasing primary ctx");
    cuDevicePrimaryCtxRelease(cu_dev);
  }
}

int GPUDevice::select_device() {
  if (cudaError_t e = cudaSetDevice(ordinal_)) {
    spdlog::error("Failed to set current CUDA device: {}", static_cast<int>(e));
    return -kovex::KX_EIO;
  }
  return 0;
}

// Mapping takes two steps: the driver maps the range into the process, then CUDA registers it to
// get a device address. The lock is held throughout, so two threads cannot map the same address
// twice. Ranges are found by exact start address; one that begins inside another counts as new.
DMAAddr GPUDevice::map_host_mem(uint64_t phys, uint64_t len, bool ordinary_memory) {
  std::lock_guard lock(map_mutex_);
  if (auto it = mapped_.find(phys); it != mapped_.end()) {
    // A mapping cannot be resized: if 4096 bytes are mapped and 8192 are asked for, the caller
    // gets zeros and the old range stays.
    if (it->second.len != len) {
      spdlog::error("GPUDevice: {:p}~{} already mapped with different len {}", as_ptr(phys), len, it->second.len);
      return {};
    }
    spdlog::debug("GPUDevice: {:p}~{} already mapped", as_ptr(phys), len);
    // Without this the next queue run would unmap the range under its new user. There is no
    // reference count, so one unmap ends the mapping for everyone who asked for it.
    unmap_queue_.erase(phys);
    return {it->second.host, it->second.device, phys};
  }
  void* host = kdrv_map_addr(kernel_, phys, len);
  if (!host) {
    spdlog::error("GPUDevice: failed to mmap {:p}", as_ptr(phys));
    return {};
  }
  // Portable makes the registration valid in all CUDA contexts, Mapped gives it a device address,
  // and IoMemory marks the range as device registers rather than RAM.
  unsigned flags = cudaHostRegisterPortable | cudaHostRegisterMapped;
  if (!ordinary_memory) flags |= cudaHostRegisterIoMemory;
  void* device = nullptr;
  bool ok = false;
  if (cudaError_t e = cudaHostRegister(host, len, flags)) {
    spdlog::error("Can not register host address: {:p}, rc = {}", host, static_cast<int>(e));
  } else if (cudaError_t e2 = cudaHostGetDevicePointer(&device, host, 0)) {
    // Registration succeeded here, so it is undone before the shared failure path below removes
    // the process mapping.
    cudaHostUnregister(host);
    spdlog::error("Failed to get device pointer for: {:p}, rc = {}", host, static_cast<int>(e2));
  } else {
    ok = true;
  }
  if (!ok) {
    spdlog::error("GPUDevice: failed to register host mem {:p}: phy={:p}, len={}", host, as_ptr(phys), len);
    kdrv_unmap_addr(kernel_, phys, host, len);
    return {};
  }
  Range r{reinterpret_cast<uint64_t>(host), reinterpret_cast<uint64_t>(device), len};
  // Recorded only after both steps succeed, so a table entry always has a registered host address
  // to undo.
  mapped_[phys] = r;
  return {r.host, r.device, phys};
}

// The caller must hold map_mutex_. The pointer refers into mapped_ and dies when the entry is
// erased.
const GPUDevice::Range* GPUDevice::find_mapped_locked(uint64_t phys) {
  auto it = mapped_.find(phys);
  if (it == mapped_.end()) {
    spdlog::error("Physical address not mapped");
    return nullptr;
  }
  return &it->second;
}

void GPUDevice::queue_unmap_host_mem(uint64_t phys, uint64_t len) {
  std::lock_guard lock(map_mutex_);
  const Range* found = find_mapped_locked(phys);
  if (!found) return;
  // The queue holds a copy, and the entry stays in mapped_, so the range can still be found and
  // revived. Queueing an address twice leaves one queue entry, with the later length.
  Range r = *found;
  r.len = len;
  unmap_queue_[phys] = r;
  spdlog::debug("GPUDevice: {:p}~{} queued for unmapping", as_ptr(phys), len);
}

void GPUDevice::unmap_range_locked(uint64_t phys, const Range& r, uint64_t len) {
  // CUDA must let go of the pages while they are still mapped; after kdrv_unmap_addr the host
  // address is no longer valid.
  cudaHostUnregister(reinterpret_cast<void*>(r.host));
  kdrv_unmap_addr(kernel_, phys, reinterpret_cast<void*>(r.host), len);
  mapped_.erase(phys);
}

void GPUDevice::unmap_queued_host_mem() {
  std::lock_guard lock(map_mutex_);
  for (const auto& [phys, r] : unmap_queue_) {
    // This erases from mapped_, not from the queue being walked, so the iteration and the
    // reference r stay valid.
    unmap_range_locked(phys, r, r.len);
    spdlog::debug("GPUDevice: {:p}~{} unmapped", as_ptr(phys), r.len);
  }
  unmap_queue_.clear();
}

void GPUDevice::unmap_host_mem(uint64_t phys, uint64_t len) {
  std::lock_guard lock(map_mutex_);
  if (const Range* found = find_mapped_locked(phys)) {
    Range r = *found;  // the entry goes with the unmapping
    unmap_range_locked(phys, r, len);
  }
}

size_t GPUDevice::mapped_range_count() {
  std::lock_guard lock(map_mutex_);
  return mapped_.size();
}

size_t GPUDevice::queued_unmap_count() {
  std::lock_guard lock(map_mutex_);
  return unmap_queue_.size();
}

int GPUDevice::fetch_event_list(uint32_t* count, const uint64_t** events) {
  *count = 0;
  *events = nullptr;
  static constexpr const char* kOp = "fetch_event_list";
  if (int rc = select_device()) {
    spdlog::error("{} Failed to select device", kOp);
    return rc;
  }
  CopyStream stream(kOp);
  if (!stream.create()) return -kovex::KX_EIO;
  uint32_t n = 0;
  cudaError_t e = cudaMemcpyAsync(&n, as_ptr(cc_event_nr_addr_), sizeof n, cudaMemcpyDeviceToHost, stream.get());
  // The copy is asynchronous, so n may be read only after the stream has been synchronised.
  if (e == cudaSuccess) e = cudaStreamSynchronize(stream.get());
  if (e != cudaSuccess) {
    spdlog::error("Unable to copy cc_event_nr from device, {}", cudaGetErrorString(e));
    return -kovex::KX_EIO;
  }
  if (n == 0) return -kovex::KX_EIO;  // nothing waiting
  // The bound keeps the next copy inside events_, which holds 8192 items of 8 bytes. Within it
  // only the reported items are copied: n = 3 moves 24 bytes.
  if (n > kMaxCCEvents) {
    spdlog::error("Reported invalid event number: {}", n);
    return -kovex::KX_EIO;
  }
  if (cudaError_t ce = cudaMemcpyAsync(events_.data(), as_ptr(cc_event_list_addr_), n * sizeof(uint64_t),
                                       cudaMemcpyDeviceToHost, stream.get())) {
    spdlog::error("Unable to copy cc_event_list from device, {}", cudaGetErrorString(ce));
    return -kovex::KX_EIO;
  }
  if (cudaError_t se = cudaStreamSynchronize(stream.get())) {
    spdlog::error("Failed to synchronize stream after fetch event list, {}", cudaGetErrorString(se));
    return -kovex::KX_EIO;
  }
  *count = n;
  *events = events_.data();
  return 0;
}

int GPUDevice::clear_event_list(uint32_t count) {
  static constexpr const char* kOp = "clear_event_list";
  if (count > kMaxCCEvents) {
    spdlog::error("Invalid event number: {}", count);
    return -kovex::KX_EINVAL;
  }
  if (int rc = select_device()) {
    spdlog::error("{} Failed to select device", kOp);
    return rc;
  }
  CopyStream stream(kOp);
  if (!stream.create()) return -kovex::KX_EIO;
  // This is the buffer fetch_event_list hands out, so items from an earlier fetch read as zero
  // from here on; use or copy them before clearing.
  std::fill(events_.begin(), events_.end(), 0);
  int rc = 0;
  // Items are zeroed before the count, and copies on one stream run in order, so the count reaches
  // 0 only after the items are cleared. If this copy cannot be queued, the count is left alone.
  if (cudaError_t e = cudaMemcpyAsync(const_cast<void*>(as_ptr(cc_event_list_addr_)), events_.data(),
                                      count * sizeof(uint64_t), cudaMemcpyHostToDevice, stream.get())) {
    spdlog::error("Unable to zero out cc_event_list, {}", cudaGetErrorString(e));
    rc = -kovex::KX_EIO;
  } else {
    static const uint32_t zero = 0;
    if (cudaError_t e2 = cudaMemcpyAsync(const_cast<void*>(as_ptr(cc_event_nr_addr_)), &zero, sizeof zero,
                                         cudaMemcpyHostToDevice, stream.get())) {
      spdlog::error("Unable to zero out cc_event_nr, {}", cudaGetErrorString(e2));
      rc = -kovex::KX_EIO;
    }
  }
  // Synchronised even after an error, because a copy already queued may still be reading events_.
  if (cudaError_t se = cudaStreamSynchronize(stream.get())) {
    spdlog::error("{} Failed to synchronize stream, {}", kOp, cudaGetErrorString(se));
    rc = -kovex::KX_EIO;
  }
  return rc;
}

uint32_t GPUDevice::get_gpu_clock() {
  nvmlDevice_t dev;
  if (nvmlReturn_t e = nvml_device(uuid_, &dev)) {
    spdlog::error("Failed to get NVML Device {}", nvmlErrorString(e));
    return 0;
  }
  unsigned mhz = 0;
  if (nvmlReturn_t e = nvmlDeviceGetClockInfo(dev, NVML_CLOCK_SM, &mhz)) {
    spdlog::error("Failed to get GPU clock {}", nvmlErrorString(e));
    return 0;
  }
  return mhz;
}

void GPUDevice::set_gpu_clock(uint32_t mhz) {
  nvmlDevice_t dev;
  if (nvmlReturn_t e = nvml_device(uuid_, &dev)) {
    spdlog::error("Failed to get NVML Device {}", nvmlErrorString(e));
    return;
  }
  // Passing the same value as minimum and maximum pins the clock to one frequency instead of a
  // range.
  if (nvmlReturn_t e = nvmlDeviceSetGpuLockedClocks(dev, mhz, mhz))
    spdlog::error("Failed to set GPU clock {}", nvmlErrorString(e));
}

bool ensure_tcc_mode(int ordinal, bool* reboot_needed) {
  *reboot_needed = false;
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) {
    spdlog::error("Failed to get CUDA device properties");
    return false;
  }
  nvmlDevice_t dev;
  // CUDA and NVML may number the GPUs differently, so the ordinal is translated through the UUID.
  if (nvml_device(format_gpu_uuid(reinterpret_cast<const uint8_t*>(prop.uuid.bytes)), &dev) != NVML_SUCCESS) {
    spdlog::error("Failed to get NVML Device");
    return false;
  }
  nvmlDriverModel_t current, pending;
  if (nvmlDeviceGetDriverModel(dev, &current, &pending) != NVML_SUCCESS) {
    spdlog::error("Failed to Get DriverModel!");
    return false;
  }
  // Only the current model counts: a GPU whose switch is still pending is set again and reported
  // as needing a reboot.
  if (current != NVML_DRIVER_WDDM) return true;  // TCC already
  spdlog::debug("Current not run at TCC mode.");
  // NVML calls the TCC model WDM. The force flag lets the switch go ahead even with a display
  // attached.
  if (nvmlDeviceSetDriverModel(dev, NVML_DRIVER_WDM, NVML_FLAG_FORCE) != NVML_SUCCESS) {
    spdlog::error("Failed to set TCC Mode.");
    return false;
  }
  spdlog::info("Set TCC mode success, Please rebbot OS.");
  *reboot_needed = true;
  return true;
}
