#pragma once
// What KovexService uses of its neighbours, as the interfaces it is built
// with: the GPU engine (the one seam that lets a test run generations
// without kernels or make a small diagnostic dump), the LED manager and the
// consistency-check manager, each with its adapter over the real part.
// default_service_links() gives the real parts.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "kovexapi.pb.h"
#include "server/drive/drive_group.h"
#include "server/cc/cc_manager.h"
#include "server/drive/drive_links.h"
#include "server/gpu/dma_space.h"
#include "server/gpu/gpu_device.h"
#include "server/gpu/gpu_launch.h"
#include "server/gpu/ipc.h"
#include "server/host/kovex_config.h"
#include "server/led/led_manager.h"
#include "server/os/kovex_handle.h"

// ---- the GPU engine ----------------------------------------------------------------------
// The calls of server/gpu that the core makes, in the order start-up,
// generations and the diagnostic report make them.
class CoreGpuEngine {
 public:
  virtual ~CoreGpuEngine() = default;

  // The CUDA ordinal of the GPU the kernels run on (compute capability 8.9,
  // known to NVML, which is initialised here once), or negative (logged).
  virtual int select_gpu_ordinal() = 0;
  // True when the device runs, or has been switched to, the TCC driver
  // model; `reboot_needed` then tells whether the switch needs a reboot.
  virtual bool ensure_tcc_mode(int ordinal, bool* reboot_needed) = 0;
  virtual std::shared_ptr<GPUDevice> create_device(std::shared_ptr<KovexHandle> kernel, int ordinal) = 0;
  virtual std::shared_ptr<DMASpace> create_dma_space(std::shared_ptr<KovexHandle> kernel,
                                                     std::shared_ptr<GPUDevice> gpu) = 0;
  // 0, -5 or -12.
  virtual int init_gpu_device_resources(DMASpace& dma) = 0;
  virtual void free_gpu_paddr_tbls() = 0;
  // One kernel generation (see launch_gpu_kernel): acknowledges through
  // `kick` and `ack`, watches until the request version changes, parks after
  // a GPU assertion.
  virtual GpuGeneration launch_gpu_kernel(GPUDevice& gpu, std::unique_lock<std::mutex>& lock,
                                          std::condition_variable& wake, std::condition_variable& ack,
                                          GpuKickState& kick, const DMAAddr& ipc_addr, uint32_t cpunr,
                                          uint32_t queue_arg, const std::set<int>& dirty) = 0;
  // Logs the kernels' printf records written since the last call.
  virtual void get_gpu_assert_info() = 0;
  // Bytes of the diagnostic dump, and the dump itself: 0, or -1 after
  // logging which copy failed.
  virtual size_t gpu_diag_size() const = 0;
  virtual int dump_gpu_diag(uint8_t* buffer, size_t size) = 0;
};

// server/gpu as it is.
class KovexGpuEngine : public CoreGpuEngine {
 public:
  ~KovexGpuEngine() override;
  int select_gpu_ordinal() override;
  bool ensure_tcc_mode(int ordinal, bool* reboot_needed) override;
  std::shared_ptr<GPUDevice> create_device(std::shared_ptr<KovexHandle> kernel, int ordinal) override;
  std::shared_ptr<DMASpace> create_dma_space(std::shared_ptr<KovexHandle> kernel,
                                             std::shared_ptr<GPUDevice> gpu) override;
  int init_gpu_device_resources(DMASpace& dma) override;
  void free_gpu_paddr_tbls() override;
  GpuGeneration launch_gpu_kernel(GPUDevice& gpu, std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                  std::condition_variable& ack, GpuKickState& kick, const DMAAddr& ipc_addr,
                                  uint32_t cpunr, uint32_t queue_arg, const std::set<int>& dirty) override;
  void get_gpu_assert_info() override;
  size_t gpu_diag_size() const override;
  int dump_gpu_diag(uint8_t* buffer, size_t size) override;

 private:
  std::once_flag nvml_once_;
  bool nvml_ready_ = false;
};

// ---- the LED manager -----------------------------------------------------------------------
// The bay LEDs as the drives use them, and what start-up does with the LED
// configuration.
class CoreLedManager : public DriveLedManager {
 public:
  // Fills `conf` from the machine's LED files; 0, or negative when there is
  // no usable product file.
  virtual int read_led_config(kxapi::LedConfig& conf) = 0;
  virtual void set_led_config(const kxapi::LedConfig& conf) = 0;
  // Marks no configuration applied; true while one is.
  virtual void clear_led_config() = 0;
  virtual bool is_configured() const = 0;
  virtual void set_pd_led_pattern(const LedTarget& target, kxapi::LedPattern pattern) = 0;
};

// KovexLedManager::instance for `kernel`, behind CoreLedManager.
std::shared_ptr<CoreLedManager> kovex_led_manager(std::shared_ptr<KovexHandle> kernel);

// ---- the consistency-check manager -----------------------------------------------------------
// It keeps its settings and its task in cc_conf of the live configuration.
// The core uses the scheduler step and the task's saving; the request
// handlers read and change the settings and start and stop tasks.
class CoreCCManager : public DriveModelCCLink {
 public:
  // One step of the scheduler, made by each worker pass; true when the
  // configuration must be committed.
  virtual bool schedule_tick(const DriveGroupMap& dgs, IPCPage* ipc, const std::shared_ptr<GPUDevice>& gpu) = 0;
  // Copies the current task into cc_conf (service shutdown).
  virtual void save_task() = 0;
  virtual bool has_dg_cc_error(uint32_t dg_id) const = 0;
  // The time of the next scheduled start, seconds since 1970; 0 when none is due.
  virtual int64_t next_schedule_epoch() const = 0;

  // kxapi::CCScheduleMode and kxapi::CCPolicy values.
  virtual uint32_t schedule_mode() const = 0;
  virtual uint64_t base_epoch() const = 0;
  virtual uint32_t policy() const = 0;
  virtual std::set<uint32_t> excluded_dgs() const = 0;
  virtual kxapi::CCTask cur_task() const = 0;
  // The caller commits afterwards.
  virtual void set_schedule_mode(uint32_t mode, uint64_t base_epoch) = 0;
  virtual void set_policy(uint32_t policy) = 0;
  virtual void set_excluded_dgs(const std::set<uint32_t>& dg_ids) = 0;
  // 0 started; -16 a task runs; -2 no group qualifies.
  virtual int start_manual_task(const std::set<uint32_t>& dg_ids, uint32_t policy, const DriveGroupMap& dgs) = 0;
  // 0 stopped; -2 when no task runs.
  virtual int stop_current_task() = 0;
};

// A CCManager behind CoreCCManager.
std::shared_ptr<CoreCCManager> kovex_cc_manager(std::shared_ptr<CCManager> manager);
// Where CCManager::instance finds its record: cc_conf of `config`, kept alive with it.
void set_cc_config_source(std::shared_ptr<KovexConfig> config);

// ---- what a KovexService is built with ----------------------------------------------------
struct KovexServiceLinks {
  std::shared_ptr<CoreGpuEngine> gpu_engine;
  // KovexLedManager::instance with the kernel-driver interface.
  std::function<std::shared_ptr<CoreLedManager>(std::shared_ptr<KovexHandle>)> led_manager;
  // CCManager::instance: the process-wide manager, empty when it cannot be made.
  std::function<std::shared_ptr<CoreCCManager>()> cc_manager;
  // How the worker thread waits between two passes; empty: one second of the
  // process clock.
  std::function<void()> worker_sleep;
  // How long a kick waits for the GPU thread's acknowledgement before it
  // gives up with an error. Longer than any generation takes to end
  // (kGpuGridExitTimeout), after which the engine parks by itself.
  std::chrono::milliseconds kick_timeout{std::chrono::seconds(90)};
};

// The real GPU engine, LED manager and consistency-check manager.
KovexServiceLinks default_service_links();
