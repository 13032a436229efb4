// Drive groups: creation over free drives, bulk deletion, editing and queries.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "server/base/task_group.h"
#include "server/drive/model_enums.h"
#include "server/handlers/handler_util.h"

namespace {

using C = grpc::StatusCode;

// Gives the refusals of DriveGroupCreate one prefix in the log, while the status returned to the
// caller carries the bare text.
grpc::Status create_refusal(C code, const std::string& text) { return logged_refusal("CreateDG: ", code, text); }

// The group's slot of the table the GPU kernels read: a consistency check runs on it.
bool cc_running(const KovexService& s, int32_t dg_id) {
  // A missing page or an id outside 0..KOVEX_MAX_DGS-1 reads as no check running; the range has to
  // be tested before the id indexes dg_active.
  if (!s.ipc_page || dg_id < 0 || dg_id >= static_cast<int32_t>(KOVEX_MAX_DGS)) return false;
  // The kernels share this byte, so it is read through an atomic_ref; relaxed order is enough
  // because no other memory is read on the strength of it.
  return std::atomic_ref<uint8_t>(s.ipc_page->dg_active[dg_id].cc_policy).load(std::memory_order_relaxed) != 0;
}

// Serves both the list and the describe reply, whose message types need only offer these setters.
// It reads live group state, so the caller must hold service_mutex.
template <class Msg>
void fill_dg(const KovexService& s, const KovexDriveGroup& dg, Msg* m) {
  m->set_dg_id(static_cast<int32_t>(dg.dg_id));
  m->set_uuid(dg.uuid);
  m->set_mode(static_cast<kxapi::DriveGroupMode>(dg.mode));
  m->set_block_num(dg.block_num);
  m->set_free_block_num(dg.free_block_num);
  m->set_used_block_num(dg.used_block_num);
  m->set_state(static_cast<kxapi::DriveGroupState>(dg.state));
  for (const auto& pd : dg.members) m->add_pd_ids(static_cast<int32_t>(pd->pd_id));
  m->set_vd_num(static_cast<int32_t>(dg.vds.size()));
  m->set_sync_cur_pos(dg.sync_pos);
  m->set_sync_end_pos(dg.get_sync_end_pos());
  // This value belongs to the service, not to dg: background_dg() is given no group, so the groups
  // of one list reply carry the same id and a client compares it with dg_id.
  m->set_rebuilding_dg_id(background_dg(s));
  m->set_cc_running(cc_running(s, static_cast<int32_t>(dg.dg_id)));
  m->set_cc_error(s.cc_manager && s.cc_manager->has_dg_cc_error(dg.dg_id));
}

}  // namespace

// Checks the member count first and the drive states after it, and fills why only when it returns
// false. DriveGroupCreate calls it before it touches a medium or the config, so a refusal here
// leaves nothing to undo.
bool validate_dg_pds(uint32_t mode, const std::vector<std::shared_ptr<KovexPhysicalDrive>>& members, std::string& why) {
  const size_t n = members.size();
  bool count_ok = false;
  switch (mode) {
    case kxapi::DGM_RAID0: count_ok = n >= 1; break;
    case kxapi::DGM_RAID1: count_ok = n >= 2; break;
    // Members are paired, so an odd count fails: 3 passes n >= 2 but 3 % 2 is 1, while 4 passes
    // both tests.
    case kxapi::DGM_RAID10: count_ok = n >= 2 && n % 2 == 0; break;
    case kxapi::DGM_RAID5: count_ok = n >= 3; break;
    case kxapi::DGM_RAID6: count_ok = n >= 4; break;
    // An unknown mode, such as 0 or 6, leaves count_ok false and is refused as a wrong count.
    default: break;
  }
  if (!count_ok) {
    why = "Invalid number of PDs for " + raid_level_name(static_cast<int>(mode)) + ": " + std::to_string(n);
    return false;
  }
  for (const auto& pd : members) {
    if (pd->state != kxapi::PDS_UNCONFIGURED_GOOD) {
      why = "PD" + std::to_string(pd->pd_id) + " guid " + pd->guid + " not in valid state: " + pd_state_name(pd->state);
      return false;
    }
  }
  return true;
}

// Works in three stages: checks that change nothing, the wipe of the members, then the config
// entry, the bindings and the group itself. The commit comes only after the group has started, so
// a failed start can be undone in memory.
grpc::Status KovexRequestHandlers::DriveGroupCreate(Ctx*, const kxapi::DriveGroupCreateRequest* req,
                                                    kxapi::DriveGroupCreateReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;
  if (s.dgs.size() >= KOVEX_MAX_DGS) return create_refusal(C::RESOURCE_EXHAUSTED, "Only support four DGs currently");

  std::vector<std::shared_ptr<KovexPhysicalDrive>> members;
  std::set<uint32_t> named;
  for (int i = 0; i < req->pd_ids_size(); ++i) {
    const uint32_t id = req->pd_ids(i);
    std::string guid;
    // Two lookups: the config turns the id into a guid, and pds turns the guid into a live drive.
    // A drive can be configured and yet not live, hence the two NOT_FOUND texts.
    if (s.config->get_pd_guid(static_cast<int32_t>(id), guid) != 0)
      return create_refusal(C::NOT_FOUND, "Failed to get PD" + std::to_string(id) + " guid");
    auto it = s.pds.find(guid);
    if (it == s.pds.end()) return create_refusal(C::NOT_FOUND, "PD" + std::to_string(id) + " not in physical_drives");
    // A group never takes one drive twice.
    if (!named.insert(id).second)
      return create_refusal(C::INVALID_ARGUMENT, "PD" + std::to_string(id) + " is named more than once");
    spdlog::debug("Create DG disk[{}] with guid: {}", i, guid);
    members.push_back(it->second);
  }
  std::string why;
  if (!validate_dg_pds(static_cast<uint32_t>(req->mode()), members, why))
    return create_refusal(C::FAILED_PRECONDITION, why);

  // The members' partition tables go: the first 4 KiB and the last 4 KiB of
  // the reserved tail, every member at once. A fake drive has no medium and
  // so no partition table.
  TaskGroup wipe;
  for (const auto& pd : members) {
    if (pd->pd_type == kxapi::PDT_FAKE) continue;
    // The lambda takes its own copy of the shared pointer, so the drive outlives the task whatever
    // becomes of the loop variable.
    wipe.add([pd] {
      std::vector<uint8_t> zeros(4096, 0);
      if (pd->write_reserved(zeros.data(), 0, zeros.size()) != 0) return -5;
      // The offset is in bytes from a count of 512-byte sectors: 131064 sectors past the usable
      // ones plus the 8 written here make 131072, so the write ends exactly 64 MiB after the
      // usable area.
      if (pd->write_reserved(zeros.data(), (pd->usable_sectors + 131064) * 512, zeros.size()) != 0) return -5;
      return 0;
    });
  }
  if (wipe.wait() != 0) return create_refusal(C::FAILED_PRECONDITION, "Failed to clean PD GPT");

  const kxapi::DriveGroupConfig entry = s.config->add_drive_group(req->mode(), req->init_type(), members);
  const int32_t dg_id = entry.dg_id();
  for (const auto& pd : members) {
    pd->bind_to_dg(dg_id, 0);
    spdlog::info("Binding PD{} -> DG{}", pd->pd_id, dg_id);
  }
  std::shared_ptr<KovexDriveGroup> dg =
      create_dg(static_cast<uint32_t>(dg_id), entry.mode(), entry.block_num(), members, s.ipc_page, s.kernel,
                entry.flags(), entry.uuid(), entry.sync_pos(), static_cast<uint32_t>(req->init_type()),
                entry.rebuild_speed(), DgOrigin::created);
  if (!dg || dg->start(s.drive_dma) != 0) {
    // Undone in memory, nothing committed: the group never existed.
    const auto former = dg ? dg->members : members;
    // The member list was copied above because destroy() releases the members.
    if (dg) dg->destroy();
    for (const auto& pd : former) {
      // Where a group object exists, destroy() has already released its members, as
      // DriveGroupDelete relies on too; without one the bindings made above are taken back here.
      if (!dg) pd->unbind_from_dg();
      spdlog::info("Restore PD{} state", pd->pd_id);
      s.config->update_physical_drive(*pd);
    }
    s.config->delete_drive_group(dg_id);
    return create_refusal(C::UNAVAILABLE, "Failed to create DG" + std::to_string(dg_id) + " in kernel module");
  }
  // Rewrites the entry from the started group, so that the commit saves its present state rather
  // than the one it was built from.
  s.config->update_drive_group(*dg);
  const int saved = s.commit_config();
  if (s.event_db) s.event_db->add_event(20009, {{"dg_id", std::to_string(dg_id)}});
  for (const auto& pd : dg->members) s.pds_to_arm.insert(pd);
  s.dgs[dg_id] = dg;
  // The kick comes after the group is in dgs and its drives wait in pds_to_arm. The commit result
  // is held back until the reply is filled, so these steps happen whether or not the save
  // succeeded.
  s.kick_gpu_thread(false);
  reply->set_dg_id(dg_id);
  reply->set_dg_uuid(entry.uuid());
  return saved_or_refused(saved, "CreateDG: ");
}

// Takes two passes: the first sorts the ids into refused and doomed, the second deletes the doomed
// ones, followed by one commit and one kick for them together. A refused id does not fail the
// call; its code and text travel in failed_dgs.
grpc::Status KovexRequestHandlers::DriveGroupDelete(Ctx*, const kxapi::DriveGroupDeleteRequest* req,
                                                    kxapi::DriveGroupDeleteReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;
  std::vector<std::shared_ptr<KovexDriveGroup>> doomed;
  std::set<uint32_t> seen;
  for (uint32_t id : req->dg_ids()) {
    // An id named again is the same request for the same group: one outcome.
    if (!seen.insert(id).second) continue;
    auto refuse = [&](C code, const std::string& text) {
      spdlog::error("DeleteDG: {}", text);
      kxapi::FailedIDStatus* f = reply->add_failed_dgs();
      f->set_id(id);
      f->set_code(static_cast<uint32_t>(code));
      f->set_error_message(text);
    };
    auto it = s.dgs.find(static_cast<int32_t>(id));
    if (it == s.dgs.end()) {
      refuse(C::NOT_FOUND, dg_name(id) + " not found");
      continue;
    }
    if (!it->second->vds.empty()) {
      refuse(C::FAILED_PRECONDITION, dg_name(id) + " still has " + std::to_string(it->second->vds.size()) + "VD(s)");
      continue;
    }
    doomed.push_back(it->second);
  }
  // With nothing to delete there is no commit and no relaunch; the refusals are already in the
  // reply.
  if (doomed.empty()) return grpc::Status::OK;
  for (const auto& dg : doomed) {
    const int32_t id = static_cast<int32_t>(dg->dg_id);
    const auto former = dg->members;
    s.spare_manager.remove_dg(id);
    // The driver loses the group only once the GPU runs without it.
    s.dgs_to_destroy.push_back(id);
    dg->destroy();
    // doomed still owns the group, so dg stays usable after its slot in the map is gone.
    s.dgs.erase(id);
    for (const auto& pd : former) {
      s.pds_to_unmap.push_back(pd);
      s.config->update_physical_drive(*pd);
    }
    s.config->delete_drive_group(id);
    if (s.event_db) s.event_db->add_event(20010, {{"dg_id", std::to_string(id)}});
  }
  s.spare_manager.save_to_config(s.config->rec());
  const int saved = s.commit_config();
  s.kick_gpu_thread(false);
  return saved_or_refused(saved, "DeleteDG: ");
}

// Dispatches on attr, which must match exactly. A branch validates, changes the group, writes the
// change to the config and commits; it relaunches the kernels only where the change concerns them.
grpc::Status KovexRequestHandlers::DriveGroupEdit(Ctx*, const kxapi::DriveGroupEditRequest* req,
                                                  kxapi::DriveGroupEditReply*) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;
  auto refuse = [](C code, const std::string& text) { return logged_refusal("DriveGroupEdit: ", code, text); };
  auto it = s.dgs.find(req->dg_id());
  if (it == s.dgs.end()) return refuse(C::NOT_FOUND, dg_name(req->dg_id()) + " not found");
  KovexDriveGroup& dg = *it->second;
  const std::string& attr = req->attr();
  const std::string& val = req->val();

  if (attr == "rebuild_speed") {
    std::string v = val;
    // Only this attribute ignores the case of its value: "HIGH" becomes "high". The unsigned char
    // parameter matters because std::tolower is undefined for negative values other than EOF.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    uint32_t speed = v == "low" ? kxapi::RBS_LOW : v == "normal" ? kxapi::RBS_NORMAL : v == "high" ? kxapi::RBS_HIGH : 0;
    // These two texts carry the operation's name themselves.
    if (!speed) return logged_refusal("", C::INVALID_ARGUMENT, "DriveGroupEdit: invalid speed value: " + v);
    if (dg.rebuild_speed == speed)
      return logged_refusal("", C::FAILED_PRECONDITION, "DriveGroupEdit: rebuild_speed is already " + v);
    if (dg.set_rebuild_speed(speed)) s.kick_gpu_thread(false);
    s.config->update_drive_group(dg);
    const int saved = s.commit_config();
    spdlog::info("DG{}: rebuild speed changed to {}", dg.dg_id, v);
    return saved_or_refused(saved, "DriveGroupEdit: ");
  }
  if (attr == "locating") {
    const bool start = val == "start";
    if (!start && val != "stop") return refuse(C::INVALID_ARGUMENT, "Unknown value: " + val);
    spdlog::info("DG{}: {} locating", dg.dg_id, start ? "Start" : "Stop");
    for (const auto& pd : dg.members) {
      if (s.led_manager) {
        if (start)
          s.led_manager->locate_pd_led(pd->get_led_target());
        else
          s.led_manager->update_pd_led(pd->get_led_target());
      }
      if (start)
        pd->flags |= kxapi::PDF_LOCATING;
      else
        pd->flags &= ~static_cast<uint32_t>(kxapi::PDF_LOCATING);
      s.config->update_physical_drive(*pd);
    }
    return saved_or_refused(s.commit_config(), "DriveGroupEdit: ");
  }
  if (attr == "rescue_mode") {
    if (val != "on") return refuse(C::INVALID_ARGUMENT, "Invalid value: " + val);
    // Failed state here means the DGF_INCONSISTENT flag, not dg.state.
    if (!(dg.flags & kxapi::DGF_INCONSISTENT))
      return refuse(C::FAILED_PRECONDITION, dg_name(dg.dg_id) + " is not in failed state");
    if (dg.flags & kxapi::DGF_RESCUE)
      return refuse(C::FAILED_PRECONDITION, dg_name(dg.dg_id) + " is already in rescue mode");
    dg.flags |= kxapi::DGF_RESCUE;
    s.config->update_drive_group(dg);
    const int saved = s.commit_config();
    s.kick_gpu_thread(false);
    return saved_or_refused(saved, "DriveGroupEdit: ");
  }
  if (attr == "marker") {
    // The one marker of a group; any other value is refused rather than ignored.
    if (val != "forced_online") return refuse(C::INVALID_ARGUMENT, "Unknown value: " + val);
    if (!(dg.flags & kxapi::DGF_INCONSISTENT))
      return refuse(C::FAILED_PRECONDITION, dg_name(dg.dg_id) + " is not in failed state");
    // Clears just this flag: a group already in rescue mode keeps DGF_RESCUE.
    dg.flags &= ~static_cast<uint32_t>(kxapi::DGF_INCONSISTENT);
    s.config->update_drive_group(dg);
    const int saved = s.commit_config();
    s.kick_gpu_thread(false);
    return saved_or_refused(saved, "DriveGroupEdit: ");
  }
  return refuse(C::INVALID_ARGUMENT, "Unknown attribute: " + attr);
}

grpc::Status KovexRequestHandlers::DriveGroupList(Ctx*, const kxapi::DriveGroupListRequest* req,
                                                  kxapi::DriveGroupListReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  std::set<int32_t> wanted(req->dg_ids().begin(), req->dg_ids().end());
  // Unknown ids are looked for before the reply gets its first group, so a refused request returns
  // no partial list. With all set, the ids are not checked.
  if (!req->all()) {
    for (int32_t id : req->dg_ids()) {
      if (!svc_->dgs.count(id)) return logged_refusal("ListDG: ", C::NOT_FOUND, dg_name(id) + " not found");
    }
  }
  // Walking the groups instead of the ids gives a group named twice one entry; no ids and no all
  // gives an empty list.
  for (const auto& [id, dg] : svc_->dgs)
    if (req->all() || wanted.count(id)) fill_dg(*svc_, *dg, reply->add_drive_groups());
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::DriveGroupListID(Ctx*, const kxapi::DriveGroupListIDRequest*,
                                                    kxapi::DriveGroupListIDReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  for (const auto& [id, dg] : svc_->dgs) reply->add_dg_ids(static_cast<uint32_t>(id));
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::DriveGroupDescribe(Ctx*, const kxapi::DriveGroupDescribeRequest* req,
                                                      kxapi::DriveGroupDescribeReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  auto it = svc_->dgs.find(req->dg_id());
  if (it == svc_->dgs.end())
    return logged_refusal("DriveGroupDescribe: ", C::NOT_FOUND, dg_name(req->dg_id()) + " not found");
  const KovexDriveGroup& dg = *it->second;
  kxapi::DriveGroupInfo* info = reply->mutable_drive_group();
  fill_dg(*svc_, dg, info);
  (*info->mutable_attrs())["rebuild_speed"] = rebuild_speed_name(static_cast<int>(dg.rebuild_speed));
  info->set_is_rescue_mode_enabled((dg.flags & kxapi::DGF_RESCUE) != 0);
  info->set_is_readonly_mode_enabled((dg.flags & kxapi::DGF_READONLY) != 0);
  return grpc::Status::OK;
}
