#pragma once
// STAND-INS for the neighbours of the server core that are not in the tree
// yet, behind the interfaces of core_links.h. Delete each when its real part
// lands and put an adapter over that part in default_service_links():
//
//   StandinGpuEngine   for server/gpu (GPUDevice, DMASpace, launch_gpu_kernel,
//                      the diagnostics). It maps the driver's DMA memory and
//                      keeps the kick handshake, but runs no kernels: a
//                      generation "runs" from its acknowledgement until the
//                      next kick, so no I/O reaches the drives through the GPU.
//   StandinLedManager  for server/led: no bay LEDs.
//   StandinCCManager   for server/cc: keeps the stored settings (a policy of
//                      none becomes stop-on-error), never starts a task.
//   StandinNotifier    for server/resource: nobody listens.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "server/host/core_links.h"
#include "server/host/kovex_config.h"

class StandinGpuEngine final : public CoreGpuEngine {
 public:
  int select_gpu_ordinal() override { return 0; }
  bool ensure_tcc_mode(int ordinal, bool* reboot_needed) override;
  std::shared_ptr<CoreGpuDevice> create_device(std::shared_ptr<KovexHandle> kernel, int ordinal) override;
  std::shared_ptr<CoreDmaSpace> create_dma_space(std::shared_ptr<KovexHandle> kernel,
                                                 std::shared_ptr<CoreGpuDevice> gpu) override;
  int init_gpu_device_resources(CoreDmaSpace&) override { return 0; }
  void free_gpu_paddr_tbls() override {}
  GpuGeneration launch_gpu_kernel(CoreGpuDevice& gpu, CoreDmaSpace& dma, std::unique_lock<std::mutex>& lock,
                                  std::condition_variable& wake, std::condition_variable& ack, GpuKickState& kick,
                                  const DMAAddr& ipc_addr, uint32_t cpunr, uint32_t queue_arg,
                                  const std::set<int>& dirty) override;
  void get_gpu_assert_info() override {}
  size_t gpu_diag_size() const override { return diag_size; }
  // Pools of kernels that never ran: all zero.
  int dump_gpu_diag(uint8_t* buffer, size_t size) override;

  // The size of the device's dump: raid_pool_used, raid_cmd_pool and pjob_pool.
  static constexpr size_t kDiagDumpBytes = 140525600;
  size_t diag_size = kDiagDumpBytes;
};

// The watch of a generation without kernels, shared with test engines: it
// acknowledges the prepared version, then waits on `wake` in 500 ms steps
// until the request version changes (ended) or the GPU has asserted (parks
// until `kick.unpark`).
GpuGeneration run_generation_without_kernels(IPCPage& page, std::unique_lock<std::mutex>& lock,
                                             std::condition_variable& wake, std::condition_variable& ack,
                                             GpuKickState& kick);

class StandinLedManager final : public CoreLedManager {
 public:
  void probe_led_bdf(uint64_t, int32_t) override {}
  int get_led_slot(uint64_t, int32_t*) override { return -2; }
  void update_pd_led(const LedTarget&) override {}
  void locate_pd_led(const LedTarget&) override {}
  void remove_pd_led(const LedTarget&) override {}
  int read_led_config(kxapi::LedConfig&) override { return -2; }
  void set_led_config(const kxapi::LedConfig&) override {}
  void set_pd_led_pattern(const LedTarget&, kxapi::LedPattern) override {}
};

class StandinCCManager final : public CoreCCManager {
 public:
  // The process-wide manager over the live configuration's cc_conf, made on
  // first use under singleton_lock; empty without a configuration.
  static std::shared_ptr<StandinCCManager> instance();
  explicit StandinCCManager(std::shared_ptr<KovexConfig> config);

  std::optional<RunningCCCheck> running_check() override { return std::nullopt; }
  void clear_dg_cc_error(uint32_t dg_id) override;
  bool schedule_tick(DriveGroupMap&, IPCPage*, CoreGpuDevice*) override { return false; }
  void save_task() override {}
  bool has_dg_cc_error(uint32_t dg_id) override;

 private:
  std::shared_ptr<KovexConfig> config_;
};

class StandinNotifier final : public CoreNotifier {
 public:
  void notify(const std::vector<kxapiv2::ResourceType>&) override {}
};
