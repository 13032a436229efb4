#pragma once
// The storage model's view of its neighbours, as narrow interfaces owned here.
//
// The GPU engine (DMA look-ups, the queue-pair table, doorbell mappings), the
// LED manager, the resource-change notifier, the consistency-check manager and
// the server options are reached only through what this header declares. The
// server core plugs the real objects in: DMASpace and GPUDevice through
// gpu_adapters.h, KovexLedManager (server/led), CCManager (server/cc, which sits
// above this layer and so can only be reached through an interface owned here)
// and KovexServerConfig; resource changes go to ResourceUpdateNotifier.
//
// The shared page (IPCPage) and the queue-pair record with init_qp come from
// the device code's own headers; LedTarget from the LED manager's.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovexapiv2.pb.h"
#include "server/gpu/device/ipc_page.h"
#include "server/gpu/device/nvme_qp.h"
#include "server/led/led_target.h"

// Queue-pair record kinds for init_qp.
inline constexpr int QP_KIND_DG = 0;                 // a drive-group queue
inline constexpr int QP_KIND_PD = kQueueKindMember;  // a member-drive queue

// The DMA look-ups of the GPU engine (DMASpace) and its host queue-pair table.
class DriveDMASpace {
 public:
  virtual ~DriveDMASpace() = default;
  // Doorbell-forwarding page of drive instance 0-31.
  virtual DMAAddr get_dblfw_page(uint32_t instance) const = 0;
  // Doorbell page of drive group 0-3.
  virtual DMAAddr get_dg_dbl_page(uint32_t dg_id) const = 0;
  // Submission / completion memory of queue 1-65 of drive instance 0-31.
  virtual DMAAddr get_sq_mem(uint32_t instance, uint32_t qid, bool force_host) const = 0;
  virtual DMAAddr get_cq_mem(uint32_t instance, uint32_t qid, bool force_host) const = 0;
  // Submission / completion memory of queue 1-128 of drive group 0-3.
  virtual DMAAddr get_dgq_sq_mem(uint32_t dg_id, uint32_t qid) const = 0;
  virtual DMAAddr get_dgq_cq_mem(uint32_t dg_id, uint32_t qid) const = 0;
  // Record `index` (0-2591) of the host queue-pair table, or null.
  virtual NVMeQueuePair* qp_record(uint32_t index) = 0;
  // Sets up record `index` with init_qp: queue id, doorbell stride in bytes,
  // doorbell base, submission and completion memory, and the kind
  // (QP_KIND_PD or QP_KIND_DG).
  virtual void init_qp(uint32_t index, uint16_t qid, uint32_t db_stride, const DMAAddr& doorbell,
                       const DMAAddr& sq, const DMAAddr& cq, int kind) {
    if (NVMeQueuePair* qp = qp_record(index)) ::init_qp(qp, qid, db_stride, doorbell, sq, cq, kind);
  }
};

// Host ranges mapped for the GPU (GPUDevice).
class DriveGPUDevice {
 public:
  virtual ~DriveGPUDevice() = default;
  // `ordinary_memory` is false for device registers. All zero on failure.
  virtual DMAAddr map_host_mem(uint64_t phys, uint64_t len, bool ordinary_memory) = 0;
  // The range stays usable until the GPU thread unmaps the queue.
  virtual void queue_unmap_host_mem(uint64_t phys, uint64_t len) = 0;
};

// The bay LEDs (KovexLedManager).
class DriveLedManager {
 public:
  virtual ~DriveLedManager() = default;
  virtual void probe_led_bdf(uint64_t slot_address, int32_t slot) = 0;
  // 0, or -2 when the address is unknown (`slot` is then left as it was).
  virtual int get_led_slot(uint64_t slot_address, int32_t* slot) = 0;
  virtual void update_pd_led(const LedTarget& target) = 0;
  virtual void locate_pd_led(const LedTarget& target) = 0;
  virtual void remove_pd_led(const LedTarget& target) = 0;
};

// The consistency check running on the GPU, as a drive group's publication
// needs it: the group of the current sub-task, the task's policy and the
// sub-task's position.
struct RunningCCCheck {
  uint32_t dg_id = 0;
  uint32_t policy = 0;   // kxapi::CCPolicy
  uint64_t cur_pos = 0;  // 512-byte sectors per member
};

// What the drive groups need of the consistency-check manager (CCManager).
class DriveModelCCLink {
 public:
  virtual ~DriveModelCCLink() = default;
  // The current sub-task while a task runs; nullopt otherwise.
  virtual std::optional<RunningCCCheck> running_check() = 0;
  // Sets the group's consistency-check error mark in the configuration to false.
  virtual void clear_dg_cc_error(uint32_t dg_id) = 0;
};

// Process-wide links of the storage model, installed by the server core at
// start-up. Each may be left empty: the process-wide resource notifier, the
// options' defaults, no consistency check.
struct DriveModelLinks {
  // Where resource changes go; empty: ResourceUpdateNotifier::GetInstance().
  std::function<void(const std::vector<kxapiv2::ResourceType>&)> notify;
  // KovexServerConfig::get_bool("global", key), read anew for each question.
  std::function<bool(const std::string& key)> server_option;
  std::shared_ptr<DriveModelCCLink> cc;
};

void set_drive_model_links(DriveModelLinks links);
DriveModelLinks drive_model_links();

// A server option of section "global" through the installed reader; without
// one its default: "hold_pd_handle" true, every other key false.
bool drive_server_option(const std::string& key);
// Passes the types to the installed notifier, else to the process-wide one.
void drive_notify(const std::vector<kxapiv2::ResourceType>& types);
