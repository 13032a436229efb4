// The facts of the managed-resources snapshot, copied from the drive model
// under service_mutex so that they agree with each other.
#include <mutex>

#include "server/drive/model_enums.h"
#include "server/host/kovex_service.h"

// Builds the snapshot in one pass with service_mutex held throughout: drives keyed by guid, then
// drive groups with their virtual drives nested inside, then the settings and current task of
// cc_manager. The mutex is taken here, so a caller must not already hold it. When ipc_page or
// cc_manager is null, the fields read from it keep the values a new ManagedResourceFacts starts
// with.
ManagedResourceFacts KovexService::managed_resource_facts() {
  std::lock_guard g(service_mutex);
  ManagedResourceFacts f;
  if (ipc_page) f.bg_dg_id = ipc_load(ipc_page->bg_dg_id);

  for (const auto& [guid, pd] : pds) {
    ManagedPdFacts& p = f.pds[guid];
    p.uuid = pd->uuid;
    p.pd_id = static_cast<int32_t>(pd->pd_id);
    p.dg_id = pd->dg_id;
    p.slot_id = pd->led_slot;
    p.state = static_cast<kxapi::PhysicalDriveState>(pd->state);
    p.type = static_cast<kxapi::PhysicalDriveType>(pd->pd_type);
    p.model = pd->model;
    p.sector_num = pd->usable_sectors;
    p.numa_node = pd->get_numa_node();
    // Indexes follow the NVMe SMART / Health log page: byte 5 is the percentage used, byte 0 the
    // critical-warning bits.
    p.smart_percentage_used = pd->smart.smart_log[5];
    p.smart_critical_warning = pd->smart.smart_log[0];
    p.rebuild_cur_pos = pd->rebuild_pos;
    p.dev_path = pd->devpath;
    p.locating = pd->flags & kxapi::PDF_LOCATING;
    p.serial = pd->serial;
    std::set<int> spare_dgs;
    // A non-zero result leaves spare_dgs empty for this drive; the snapshot goes on.
    if (spare_manager.get_spare_dgs(guid, spare_dgs) == 0) p.spare_dgs.insert(spare_dgs.begin(), spare_dgs.end());
  }

  for (const auto& [dg_id, dg] : dgs) {
    ManagedDgFacts& d = f.dgs[dg_id];
    d.uuid = dg->uuid;
    d.mode = static_cast<kxapi::DriveGroupMode>(dg->mode);
    d.state = static_cast<kxapi::DriveGroupState>(dg->state);
    d.block_num = dg->block_num;
    d.free_block_num = dg->free_block_num;
    d.used_block_num = dg->used_block_num;
    // An empty member slot is recorded as 0 rather than skipped, so a uuid's position in the list
    // stays its position in the group.
    for (const auto& m : dg->members) d.member_uuids.push_back(m ? m->uuid : 0);
    d.rebuild_speed_name = rebuild_speed_name(static_cast<int>(dg->rebuild_speed));
    d.sync_cur_pos = dg->sync_pos;
    d.sync_end_pos = dg->get_sync_end_pos();
    // The sign is tested before the cast, since -1 would become 4294967295; the upper bound keeps
    // the index inside dg_active.
    if (ipc_page && dg_id >= 0 && static_cast<uint32_t>(dg_id) < kMaxDGs)
      d.gpu_cc_policy = ipc_load(ipc_page->dg_active[dg_id].cc_policy);
    d.cc_error = cc_manager && cc_manager->has_dg_cc_error(static_cast<uint32_t>(dg_id));
    for (const auto& [vd_id, vd] : dg->vds) {
      ManagedVdFacts& v = d.vds[vd_id];
      v.uuid = vd.uuid;
      v.dg_id = static_cast<int32_t>(vd.dg_id);
      v.block_num = vd.block_num;
      v.display_path = vd.get_display_path(true);
      v.state = static_cast<kxapi::DriveGroupState>(vd.get_state());
    }
  }

  // The manager's own view: a running check's progress reaches the stored
  // record only when the task is saved.
  if (cc_manager) {
    f.cc.schedule_mode = static_cast<kxapi::CCScheduleMode>(cc_manager->schedule_mode());
    f.cc.base_epoch = static_cast<int64_t>(cc_manager->base_epoch());
    f.cc.policy = static_cast<kxapi::CCPolicy>(cc_manager->policy());
    f.cc.next_schedule_epoch = cc_manager->next_schedule_epoch();
    f.cc.excluded_dgs = cc_manager->excluded_dgs();
    f.cc.cur_task = cc_manager->cur_task();
  }
  return f;
}
