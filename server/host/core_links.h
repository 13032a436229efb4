#pragma once
// What KovexService uses of its neighbours, as narrow interfaces owned here:
// the GPU engine (device, DMA space, kernel generations, diagnostics), the LED
// manager, the consistency-check manager and the resource-change notifier.
//
// The core drives each of them only through these classes; KovexServiceLinks
// carries the objects it is built with. core_standins.h holds the stand-ins
// that serve until the real parts are in the tree.
//
// REPLACE when the neighbours land:
//   - CoreGpuEngine, CoreGpuDevice, CoreDmaSpace: adapters over GPUDevice,
//     DMASpace and the launch, set-up and diagnostic calls of server/gpu;
//     GpuKickState, GpuGeneration, ipc_load, ipc_store and gpu_asserted then
//     come from server/gpu (gpu_launch.h, ipc.h) instead of being defined here.
//   - CoreLedManager: an adapter over KovexLedManager (server/led).
//   - CoreCCManager: an adapter over CCManager (server/cc).
//   - CoreNotifier: an adapter over ResourceUpdateNotifier (server/resource).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "kovexapi.pb.h"
#include "kovexapiv2.pb.h"
#include "server/drive/drive_group.h"
#include "server/drive/drive_links.h"
#include "server/gpu/device/ipc_page.h"
#include "server/os/kovex_handle.h"

// ---- the page shared with the GPU --------------------------------------------------
// The kernels and the driver change the page's words at any time: the host
// reads and writes each as one access.
template <class T>
inline T ipc_load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T>
inline void ipc_store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
// The GPU has asserted, or its assertion has been handled: no generation runs
// any more and an orderly stop is refused.
inline bool gpu_asserted(const IPCPage& page) {
  return ipc_load(page.gpu_assert) != 0 || ipc_load(page.assert_reported) != 0;
}

// ---- the GPU engine ----------------------------------------------------------------------
// The kick handshake, guarded by the GPU mutex. A kick raises req_version to
// v, signals the wake condition and waits until acked_version reaches v (a
// spurious wake-up cannot release it early) or the GPU thread has parked.
// The launch of a generation acknowledges once its kernels run or it failed,
// by setting acked_version to the version it was prepared for and
// broadcasting the acknowledgement condition. A GPU thread that has parked
// (after a GPU assertion) launches and acknowledges nothing more: it sets
// `parked`, broadcasts once and from then on waits on the wake condition,
// releasing the GPU mutex.
struct GpuKickState {
  uint64_t acked_version = 0;
  bool parked = false;
  bool unpark = false;  // lets a parked launch return (tests of a stopped GPU)
};

enum class GpuGeneration {
  not_launched,  // nothing runs (no active group, a launch failed)
  ended,         // the generation ran and has ended
  parked,        // parked, then released through GpuKickState::unpark
};

// The GPU device as the core and the drives use it.
class CoreGpuDevice : public DriveGPUDevice {
 public:
  // Makes the device current for the calling thread; 0 or -5.
  virtual int select_device() = 0;
  // Unmaps every host range queued for unmapping; only while no kernel runs.
  virtual void unmap_queued_host_mem() = 0;
};

// The DMA space as the core and the drives use it.
class CoreDmaSpace : public DriveDMASpace {
 public:
  virtual DMAAddr get_ipc_page() const = 0;
};

class CoreGpuEngine {
 public:
  virtual ~CoreGpuEngine() = default;

  // The CUDA ordinal of the GPU the kernels run on, or negative when the
  // machine has none that can run them (logged).
  virtual int select_gpu_ordinal() = 0;
  // True when the device runs, or has been switched to, the TCC driver
  // model; `reboot_needed` then tells whether the switch needs a reboot.
  virtual bool ensure_tcc_mode(int ordinal, bool* reboot_needed) = 0;
  virtual std::shared_ptr<CoreGpuDevice> create_device(std::shared_ptr<KovexHandle> kernel, int ordinal) = 0;
  virtual std::shared_ptr<CoreDmaSpace> create_dma_space(std::shared_ptr<KovexHandle> kernel,
                                                         std::shared_ptr<CoreGpuDevice> gpu) = 0;
  // Copies the DMA space's description to the device and runs the set-up
  // kernel; 0, -5 or -12.
  virtual int init_gpu_device_resources(CoreDmaSpace& dma) = 0;
  virtual void free_gpu_paddr_tbls() = 0;

  // One kernel generation for the active slots of the page at `ipc_addr`
  // (the caller has set cur_version to req_version), with `lock` holding the
  // GPU mutex, which it releases only while it waits on `wake`. Pushes the
  // queue pairs in `dirty`, acknowledges through `kick` and `ack`, watches
  // the kernels every 500 ms until the request version changes and lets them
  // end; after a GPU assertion it parks.
  virtual GpuGeneration launch_gpu_kernel(CoreGpuDevice& gpu, CoreDmaSpace& dma, std::unique_lock<std::mutex>& lock,
                                          std::condition_variable& wake, std::condition_variable& ack,
                                          GpuKickState& kick, const DMAAddr& ipc_addr, uint32_t cpunr,
                                          uint32_t queue_arg, const std::set<int>& dirty) = 0;

  // Logs the kernels' printf records written since the last call.
  virtual void get_gpu_assert_info() = 0;
  // Bytes of the diagnostic dump.
  virtual size_t gpu_diag_size() const = 0;
  // Copies the RAID command pool and the parity-job pool into `buffer`; 0, or
  // -1 after logging which copy failed.
  virtual int dump_gpu_diag(uint8_t* buffer, size_t size) = 0;
};

// ---- the LED manager -----------------------------------------------------------------------
class CoreLedManager : public DriveLedManager {
 public:
  // Fills `conf` from the machine's LED files; 0, or negative when there is
  // no usable product file.
  virtual int read_led_config(kxapi::LedConfig& conf) = 0;
  virtual void set_led_config(const kxapi::LedConfig& conf) = 0;
  virtual void set_pd_led_pattern(const LedTarget& target, kxapi::LedPattern pattern) = 0;
};

// ---- the consistency-check manager -----------------------------------------------------------
// It keeps its settings and its task in cc_conf of the live configuration.
class CoreCCManager : public DriveModelCCLink {
 public:
  // One step of the scheduler, made by each worker pass; true when the
  // configuration must be committed.
  virtual bool schedule_tick(DriveGroupMap& dgs, IPCPage* ipc, CoreGpuDevice* gpu) = 0;
  // Copies the current task into cc_conf (service shutdown).
  virtual void save_task() = 0;
  virtual bool has_dg_cc_error(uint32_t dg_id) = 0;
};

// ---- the resource-change notifier ----------------------------------------------------------
class CoreNotifier {
 public:
  virtual ~CoreNotifier() = default;
  virtual void notify(const std::vector<kxapiv2::ResourceType>& types) = 0;
};

// ---- what a KovexService is built with ----------------------------------------------------
struct KovexServiceLinks {
  std::shared_ptr<CoreGpuEngine> gpu_engine;
  // KovexLedManager::instance with the kernel-driver interface.
  std::function<std::shared_ptr<CoreLedManager>(std::shared_ptr<KovexHandle>)> led_manager;
  // CCManager::instance: the process-wide manager, empty when it cannot be made.
  std::function<std::shared_ptr<CoreCCManager>()> cc_manager;
  // How the worker thread waits between two passes (one second of the process clock).
  std::function<void()> worker_sleep;
  // How long a kick waits for the GPU thread's acknowledgement before it
  // gives up with an error. Longer than any generation takes to end.
  std::chrono::milliseconds kick_timeout{std::chrono::seconds(90)};
};

// The stand-ins of core_standins.h, and the one-second sleep.
KovexServiceLinks default_service_links();
