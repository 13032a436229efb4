/*
 * Turns one copy of the server's drive facts into the reply that describes them. Four passes read
 * the same const facts and add drives, groups, virtual drives and the consistency check, so they
 * share no state beyond those facts and the reply. Records are tied together by looking group
 * numbers up in facts.dgs; a number with no group gives uuid 0, an unknown state or a skipped
 * entry, not an error.
 */
#include "server/resource/managed_resources.h"

#include <limits>

namespace {

// Takes 64 bits so that signed and unsigned group numbers both arrive unchanged. The range test
// must come before the cast: 4294967295 would otherwise narrow to -1 and be looked up as that key.
// The result points into `facts` and lives no longer than it.
const ManagedDgFacts* find_dg(const ManagedResourceFacts& facts, int64_t dg_id) {
  if (dg_id < std::numeric_limits<int32_t>::min() || dg_id > std::numeric_limits<int32_t>::max()) return nullptr;
  auto it = facts.dgs.find(static_cast<int32_t>(dg_id));
  return it == facts.dgs.end() ? nullptr : &it->second;
}

uint64_t dg_uuid_or_zero(const ManagedResourceFacts& facts, int64_t dg_id) {
  const ManagedDgFacts* dg = find_dg(facts, dg_id);
  return dg ? dg->uuid : 0;
}

}  // namespace

void fill_managed_pds(const ManagedResourceFacts& facts, kxapiv2::ManagedResourcesInfo& reply) {
  // Widened with its sign: the GPU writes -1 as 0xFFFF.
  const int32_t bg_dg_id = facts.bg_dg_id;
  // Looked up once, since the background pass is a fact about the whole server: each drive record
  // below carries the same pair, whatever its own group is.
  const uint64_t bg_dg_uuid = dg_uuid_or_zero(facts, bg_dg_id);

  // The map's key order makes the records come out by guid text, not by pd_id.
  for (const auto& [guid, pd] : facts.pds) {
    const ManagedDgFacts* dg = find_dg(facts, pd.dg_id);
    kxapiv2::PhysicalDrive* out = reply.add_pds();
    out->set_uuid(pd.uuid);
    out->set_pd_id(pd.pd_id);
    out->set_dg_uuid(dg ? dg->uuid : 0);
    out->set_dg_id(pd.dg_id);
    out->set_guid(guid);
    out->set_slot_id(pd.slot_id);
    out->set_state(pd.state);
    out->set_type(pd.type);
    out->set_model(pd.model);
    out->set_sector_num(pd.sector_num);
    out->set_numa_node(pd.numa_node);
    out->set_wearout(pd.smart_percentage_used);
    out->set_critical_warning(pd.smart_critical_warning);
    out->set_rebuild_cur_pos(pd.rebuild_cur_pos);
    // The group's end position counts only for a drive in PDS_REBUILD whose group was found. In a
    // group with sync_end_pos 1000, a rebuilding drive reports 1000 and its neighbours report
    // 18446744073709551615.
    out->set_rebuild_end_pos(pd.state == kxapi::PDS_REBUILD && dg ? dg->sync_end_pos
                                                                  : std::numeric_limits<uint64_t>::max());
    out->set_rebuilding_dg_id(bg_dg_id);
    out->set_rebuilding_dg_uuid(bg_dg_uuid);
    out->set_dg_state(dg ? dg->state : kxapi::DGS_UNKNOWN);
    out->set_dev_path(pd.dev_path);
    out->set_is_locating(pd.locating);
    out->set_serial(pd.serial);
    for (int32_t spare_dg : pd.spare_dgs) {  // ascending
      // In an ascending set -1 comes before each real group number, so the loop stops before
      // adding a uuid: {-1, 0, 3} sets the flag and leaves hotspares empty, while {0, 3} lists the
      // uuids of those two groups, as far as they exist.
      if (spare_dg == -1) {
        out->set_is_global_hotspare(true);
        break;
      }
      if (const ManagedDgFacts* sdg = find_dg(facts, spare_dg)) out->add_hotspares(sdg->uuid);
    }
  }
}

void fill_managed_dgs(const ManagedResourceFacts& facts, kxapiv2::ManagedResourcesInfo& reply) {
  for (const auto& [dg_id, dg] : facts.dgs) {
    kxapiv2::DriveGroup* out = reply.add_dgs();
    out->set_uuid(dg.uuid);
    out->set_dg_id(dg_id);
    out->set_mode(dg.mode);
    out->set_state(dg.state);
    out->set_block_num(dg.block_num);
    out->set_free_block_num(dg.free_block_num);
    out->set_used_block_num(dg.used_block_num);
    for (uint64_t member : dg.member_uuids) out->add_pd_uuids(member);
    out->set_vd_num(static_cast<int32_t>(dg.vds.size()));
    auto& attrs = *out->mutable_attrs();
    attrs["rebuild_speed"] = dg.rebuild_speed_name;
    // Fixed text for each group; of the attributes, only rebuild_speed comes from the facts.
    for (const char* key : {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"}) {
      attrs[key] = "normal";
    }
    attrs["auto_failover"] = "DISABLE";
    attrs["spdk_bdev"] = "DISABLE";
    out->set_sync_cur_pos(dg.sync_cur_pos);
    out->set_sync_end_pos(dg.sync_end_pos);
    // Derived from the policy the GPU holds for this group, not from cc.cur_task, so it can differ
    // from the task's running flag.
    out->set_cc_running(dg.gpu_cc_policy != 0);
    out->set_cc_error(dg.cc_error);
    out->set_cur_vwc(true);
    out->set_saved_vwc(true);
    out->set_running_cx(0);
    out->set_strip_shift(0);
  }
}

void fill_managed_vds(const ManagedResourceFacts& facts, kxapiv2::ManagedResourcesInfo& reply) {
  for (const auto& [dg_id, dg] : facts.dgs) {
    for (const auto& [vd_id, vd] : dg.vds) {
      kxapiv2::VirtualDrive* out = reply.add_vds();
      out->set_uuid(vd.uuid);
      out->set_vd_id(vd_id);
      out->set_dg_uuid(dg.uuid);
      // The number the virtual drive stores, whereas dg_uuid comes from the group that holds it in
      // the map.
      out->set_dg_id(vd.dg_id);
      out->set_block_num(vd.block_num);
      out->set_dev_path(vd.display_path);
      out->set_vd_state(vd.state);
    }
  }
}

void fill_managed_cc(const ManagedResourceFacts& facts, kxapiv2::ManagedResourcesInfo& reply) {
  const ManagedCcFacts& cc = facts.cc;
  kxapiv2::ConsistencyCheck* info = reply.mutable_cc_info();
  kxapiv2::ConsistencyCheckSetting* setting = info->mutable_setting();
  setting->set_schedule_mode(cc.schedule_mode);
  setting->set_schedule_base_epoch(cc.base_epoch);
  setting->set_cc_policy(cc.policy);
  setting->set_next_schedule_epoch(cc.next_schedule_epoch);
  for (uint32_t dg_id : cc.excluded_dgs) {  // ascending
    setting->add_excluded_dg_ids(dg_id);
    // The id is listed even when its group is gone, the uuid is not. Excluding 1 and 2 with only
    // group 2 present gives two ids and one uuid, so the lists can't be paired by index.
    if (const ManagedDgFacts* dg = find_dg(facts, dg_id)) setting->add_excluded_dg_uuids(dg->uuid);
  }

  // One entry under key 0, also when no task ever ran.
  const kxapi::CCTask& task = cc.cur_task;
  kxapiv2::ConsistencyCheckTaskInfo& out = (*info->mutable_cur_tasks())[0];
  out.set_running(task.running());
  out.set_started_epoch(task.started_epoch());
  out.set_end_epoch(task.end_epoch());
  out.set_policy(task.policy());
  // Still indexes the manager's list, which may hold groups left out below.
  out.set_cur_idx(static_cast<int32_t>(task.cur_idx()));
  for (const kxapi::CCSubTask& sub : task.sub_tasks()) {
    const ManagedDgFacts* dg = find_dg(facts, sub.dg_id());
    // With sub-tasks for groups 0, 1 and 2 and group 1 gone, a cur_idx of 2 still means group 2,
    // which now sits at position 1 of the reply.
    if (!dg) continue;  // the group is gone
    kxapiv2::ConsistencyCheckSubTask* s = out.add_sub_tasks();
    s->set_dg_id(sub.dg_id());
    s->set_dg_uuid(dg->uuid);
    s->set_cur_pos(sub.cur_pos());
    s->set_end_pos(sub.end_pos());
    s->set_started_epoch(sub.started_epoch());
    s->set_end_epoch(sub.end_epoch());
    s->set_aborted(sub.aborted());
    s->set_nr_cc_errors(sub.nr_cc_errors());
  }
}

// Nothing clears `reply` first, and the passes append, so a reply that already holds records would
// end up with both sets.
void fill_managed_resources(const ManagedResourceFacts& facts, kxapiv2::ManagedResourcesInfo& reply) {
  fill_managed_pds(facts, reply);
  fill_managed_dgs(facts, reply);
  fill_managed_vds(facts, reply);
  fill_managed_cc(facts, reply);
}
