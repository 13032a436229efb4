#pragma once
// The managed-resources snapshot (the reply of ManagedResources) and what it
// is made of. The drive model lives above this directory, so the server core
// hands over its facts through ManagedResourcesProvider: a plain copy, taken
// under the service mutex so that it is consistent with itself. The rules that
// turn the facts into the kxapiv2 records are here.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kovexapi.pb.h"
#include "kovexapiv2.pb.h"

// One physical drive.
struct ManagedPdFacts {
  uint64_t uuid = 0;
  int32_t pd_id = 0;
  int32_t dg_id = -1;  // as the drive stores it; -1 in no drive group
  int32_t slot_id = -1;  // -1 when unknown
  kxapi::PhysicalDriveState state = kxapi::PDS_UNKNOWN;
  kxapi::PhysicalDriveType type = kxapi::PDT_UNKNOWN;
  std::string model;
  uint64_t sector_num = 0;
  int32_t numa_node = -1;  // KovexPhysicalDrive::get_numa_node
  // Bytes 5 (Percentage Used) and 0 (Critical Warning) of the drive's last
  // NVMe SMART / Health Information log.
  uint8_t smart_percentage_used = 0;
  uint8_t smart_critical_warning = 0;
  uint64_t rebuild_cur_pos = 0;
  std::string dev_path;
  bool locating = false;  // PDF_LOCATING is set
  std::string serial;
  // HotspareManager::get_spare_dgs for the drive's guid: the drive-group
  // numbers it is a spare for, -1 standing for every group.
  std::set<int32_t> spare_dgs;
};

// One virtual drive.
struct ManagedVdFacts {
  uint64_t uuid = 0;
  int32_t dg_id = 0;  // as the virtual drive stores it
  uint64_t block_num = 0;
  std::string display_path;  // get_display_path from the stored path, no fresh lookup
  kxapi::DriveGroupState state = kxapi::DGS_UNKNOWN;  // KovexVirtualDrive::get_state
};

// One drive group.
struct ManagedDgFacts {
  uint64_t uuid = 0;
  kxapi::DriveGroupMode mode = kxapi::DGM_UNKNOWN;
  kxapi::DriveGroupState state = kxapi::DGS_UNKNOWN;
  uint64_t block_num = 0;
  uint64_t free_block_num = 0;
  uint64_t used_block_num = 0;
  std::vector<uint64_t> member_uuids;  // ids of the member drives, member order
  std::string rebuild_speed_name;      // rebuild_speed_name of its rebuild speed
  uint64_t sync_cur_pos = 0;
  uint64_t sync_end_pos = 0;           // KovexDriveGroup::get_sync_end_pos
  uint32_t gpu_cc_policy = 0;          // IPCPage::dg_active[group number].cc_policy, one read
  bool cc_error = false;               // CCManager::has_dg_cc_error
  std::map<int32_t, ManagedVdFacts> vds;  // by virtual-drive number
};

// The consistency-check manager's state.
struct ManagedCcFacts {
  kxapi::CCScheduleMode schedule_mode = kxapi::CCS_OFF;
  int64_t base_epoch = 0;
  kxapi::CCPolicy policy = kxapi::CCP_NONE;
  int64_t next_schedule_epoch = 0;  // CCManager::next_schedule_epoch
  std::set<uint32_t> excluded_dgs;
  kxapi::CCTask cur_task;  // a copy
};

struct ManagedResourceFacts {
  // IPCPage::bg_dg_id, one read: the group whose background pass the GPU
  // runs, negative when none.
  int16_t bg_dg_id = -1;
  std::map<std::string, ManagedPdFacts> pds;  // by guid text
  std::map<int32_t, ManagedDgFacts> dgs;      // by drive-group number
  ManagedCcFacts cc;
};

// What the server core gives the resource-change service.
class ManagedResourcesProvider {
 public:
  virtual ~ManagedResourcesProvider() = default;
  // Takes the service mutex for the whole copy. Called on RPC threads with no
  // lock of this directory held; works also while the core is not active.
  virtual ManagedResourceFacts managed_resource_facts() = 0;
};

// The four parts of the snapshot, in the order fill_managed_resources runs
// them. Each appends to or fills only its own fields of `reply`.
void fill_managed_pds(const ManagedResourceFacts& facts, kxapiv2::ManagedResourcesInfo& reply);
void fill_managed_dgs(const ManagedResourceFacts& facts, kxapiv2::ManagedResourcesInfo& reply);
void fill_managed_vds(const ManagedResourceFacts& facts, kxapiv2::ManagedResourcesInfo& reply);
void fill_managed_cc(const ManagedResourceFacts& facts, kxapiv2::ManagedResourcesInfo& reply);

// The whole snapshot; controllers, export and remote targets stay empty and
// cc_info is always present.
void fill_managed_resources(const ManagedResourceFacts& facts, kxapiv2::ManagedResourcesInfo& reply);
