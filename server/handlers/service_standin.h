#pragma once
// STAND-IN for the server core's KovexService (server/host/kovex_service.h)
// until it lands on this branch. It carries exactly the public fields and
// operations the request handlers use, under the names the core gives them,
// so that switching to the real class is a change of this include only. The
// class has a name of its own (KovexService is an alias) so that it never
// collides with the core's class in one program.
//
// Besides those of the core's header the handlers rely on:
//   - `ready`, `tcc_switch_pending`, `hags_switch_pending` as std::atomic<bool>
//     (Version, Ping and ServiceStatus read them without the service mutex);
//   - the LED manager's clear_led_config and is_configured (settings requests);
//   - the consistency-check manager's request operations (HandlerCCManager).
// Delete this file when KovexService provides them.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovexapi.pb.h"
#include "kovexapiv2.pb.h"
#include "server/drive/drive_group.h"
#include "server/drive/drive_links.h"
#include "server/drive/hotspare_manager.h"
#include "server/drive/physical_drive.h"
#include "server/drive/virtual_drive.h"
#include "server/events/event_db.h"
#include "server/host/kovex_config.h"
#include "server/os/kdrv.h"
#include "server/os/kovex_handle.h"

// The key of a virtual drive: its DG id shifted left by 16, or-ed with its VD id.
inline constexpr int32_t vd_key(int32_t dg_id, int32_t vd_id) { return (dg_id << 16) | vd_id; }

// The LED manager as the settings and locate requests use it.
class HandlerLedManager : public DriveLedManager {
 public:
  virtual void set_led_config(const kxapi::LedConfig& conf) = 0;
  virtual void clear_led_config() = 0;
  virtual bool is_configured() const = 0;
};

// The consistency-check manager as the requests use it (CCManager). Read
// access to its settings and task, the setters, and the task operations:
// start_manual_task 0, -16 a task runs, -2 no group qualifies;
// stop_current_task 0, or negative when no task runs.
class HandlerCCManager : public DriveModelCCLink {
 public:
  virtual uint32_t schedule_mode() const = 0;
  virtual uint64_t base_epoch() const = 0;
  virtual uint32_t policy() const = 0;
  virtual std::set<uint32_t> excluded_dgs() const = 0;
  virtual kxapi::CCTask cur_task() const = 0;
  virtual void set_schedule_mode(uint32_t mode, uint64_t base_epoch) = 0;
  virtual void set_policy(uint32_t policy) = 0;
  virtual void set_excluded_dgs(const std::set<uint32_t>& dgs) = 0;
  virtual int64_t next_schedule_epoch() = 0;
  virtual int start_manual_task(const std::set<uint32_t>& dgs, uint32_t policy, DriveGroupMap& dg_map) = 0;
  virtual int stop_current_task() = 0;
  virtual bool has_dg_cc_error(uint32_t dg_id) = 0;
};

class HandlerServiceStandin {
 public:
  HandlerServiceStandin(std::shared_ptr<KovexHandle> kernel_, std::shared_ptr<KovexConfig> config_)
      : kernel(std::move(kernel_)), config(std::move(config_)) {}
  virtual ~HandlerServiceStandin() = default;

  // Saves the configuration with the drive map and publishes one change.
  virtual int commit_config() {
    ++commits;
    int rc = config ? config->save(&pds) : 0;
    drive_notify({kxapiv2::KOVEX_PD, kxapiv2::KOVEX_DG, kxapiv2::KOVEX_VD, kxapiv2::KOVEX_CC});
    return rc;
  }
  // Asks the GPU thread for a new kernel generation and waits for it.
  virtual int kick_gpu_thread(bool shutdown) {
    (void)shutdown;
    ++kicks;
    // After the acknowledgement the driver loses the groups deleted meanwhile.
    if (kernel)
      for (int32_t id : dgs_to_destroy) kdrv_dg_destroy(kernel, static_cast<uint32_t>(id));
    dgs_to_destroy.clear();
    return 0;
  }

  std::mutex service_mutex;
  std::atomic<bool> tcc_switch_pending{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> hags_switch_pending{false};
  PhysicalDriveMap pds;
  DriveGroupMap dgs;
  HotspareManager spare_manager;
  std::shared_ptr<HandlerLedManager> led_manager;
  std::shared_ptr<KovexHandle> kernel;
  std::shared_ptr<KovexConfig> config;
  std::shared_ptr<DriveGPUDevice> gpu;
  std::shared_ptr<DriveDMASpace> dma;
  uint32_t min_io_queues = 65;
  IPCPage* ipc_page = nullptr;
  std::vector<std::shared_ptr<KovexPhysicalDrive>> pds_to_arm;
  std::vector<std::shared_ptr<KovexPhysicalDrive>> pds_to_unmap;
  std::map<int32_t, KovexVirtualDrive*> cached_vds;  // cache VD's key -> the VD it serves
  std::map<int32_t, KovexVirtualDrive*> vd_caches;   // user VD's key -> its cache VD
  std::shared_ptr<KovexEventDB> event_db;
  std::shared_ptr<HandlerCCManager> cc_manager;
  std::vector<int32_t> dgs_to_destroy;
  std::set<int32_t> vd_layout_clear_pending;
  std::set<int32_t> vd_write_back_pending;

  // Counters of the stand-in, read by tests.
  int commits = 0;
  int kicks = 0;
};
using KovexService = HandlerServiceStandin;
