// Physical-drive queries: the live drive objects, their groups and the
// shared page's background-pass group.
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>

#include "server/handlers/handler_util.h"

namespace {

// Copies through memcpy because the offsets come from a byte buffer, where a cast pointer could be
// misaligned. The bytes keep the host's order, so the value matches the little-endian log on a
// little-endian host.
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The summary fields both replies share.
template <class Msg>
void fill_pd_summary(const KovexService& s, const KovexPhysicalDrive& pd, Msg* m) {
  // Msg is either reply type, and a new summary field needs the same setter name in both messages.
  // The caller holds service_mutex, since the drive, its group and the page are read live here.
  m->set_slot_id(pd.led_slot);
  m->set_pd_id(pd.pd_id);
  m->set_dg_id(pd.dg_id);
  m->set_guid(pd.guid);
  m->set_model(pd.model);
  m->set_serial(pd.serial);
  m->set_devpath(pd.devpath);
  m->set_sector_num(pd.usable_sectors);
  m->set_state(static_cast<kxapi::PhysicalDriveState>(pd.state));
  m->set_rebuild_cur_pos(pd.rebuild_pos);
  // Depends on the service alone, so each drive in a reply carries the same group id, even a drive
  // outside that group.
  m->set_rebuilding_dg_id(background_dg(s));
  // A free drive's negative dg_id finds no group. The group fields then fall back to state 0 and
  // KOVEX_NO_POS, so the reply needs no separate flag for it.
  auto it = s.dgs.find(pd.dg_id);
  const KovexDriveGroup* dg = it != s.dgs.end() ? it->second.get() : nullptr;
  m->set_dg_state(static_cast<kxapi::DriveGroupState>(dg ? dg->state : 0));
  m->set_sync_cur_pos(dg ? dg->sync_pos : KOVEX_NO_POS);
  m->set_sync_end_pos(dg ? dg->get_sync_end_pos() : KOVEX_NO_POS);
  m->set_rebuild_end_pos(dg ? dg->get_rebuild_end_pos() : KOVEX_NO_POS);
  m->set_numa_node(pd.get_numa_node());
  m->set_uuid(pd.uuid);
}

// The drive's copy of the SMART / health log page (log 02h).
void fill_smart(const SmartSnapshot& snap, kxapi::NVMeSMARTLog* log) {
  // The highest byte read below is 231, so the snapshot buffer must hold at least 232 bytes.
  const uint8_t* p = snap.smart_log;
  log->set_critical_warning(p[0]);
  // Taken from the snapshot's own temperature and not from the log bytes. An unknown reading goes
  // out as 0, which a client can't tell from a real 0.
  log->set_temperature(snap.temperature == SMART_TEMPERATURE_UNKNOWN ? 0u : static_cast<uint32_t>(snap.temperature));
  log->set_available_spare(p[3]);
  log->set_spare_thresh(p[4]);
  log->set_percent_used(p[5]);
  log->set_endurance_group_critical_warning_summary(p[6]);
  // The ten 16-byte counters at bytes 32-191 are fields 7-26, low half first.
  const auto* desc = log->GetDescriptor();
  const auto* refl = log->GetReflection();
  // Each step moves one field and 8 bytes: j = 0 puts bytes 32-39 in field 7, j = 2 puts bytes
  // 48-55 in field 9, and j = 19 puts bytes 184-191 in field 26. Renumbering those message fields
  // would break this loop without a compile error.
  for (int j = 0; j < 20; ++j) refl->SetUInt64(log, desc->FindFieldByNumber(7 + j), le64(p + 32 + 8 * j));
  log->set_warning_composite_temperature_time(le32(p + 192));
  log->set_critical_composite_temperature_time(le32(p + 196));
  log->set_thermal_temperature_1_transition_count(le32(p + 216));
  log->set_thermal_temperature_2_transition_count(le32(p + 220));
  log->set_thermal_temperature_1_total_time(le32(p + 224));
  log->set_thermal_temperature_2_total_time(le32(p + 228));
}

// The std::set gives ascending ids, so the text has a stable order: a drive spare for any group
// and for group 1 reads "global, 1".
std::string spare_text(const KovexService& s, const std::string& guid) {
  std::set<int> dgs;
  if (s.spare_manager.get_spare_dgs(guid, dgs) != 0) return "";
  std::string out;
  for (int id : dgs) {
    if (!out.empty()) out += ", ";
    out += id == HOTSPARE_ANY_DG ? std::string("global") : std::to_string(id);
  }
  return out;
}

}  // namespace

grpc::Status KovexRequestHandlers::PhysicalDriveList(Ctx*, const kxapi::PhysicalDriveListRequest* req,
                                                     kxapi::PhysicalDriveListReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  // The group must exist only when it is the sole selector; with all or free set, an unknown dg_id
  // is no error.
  if (!req->all() && !req->free() && !svc_->dgs.count(req->dg_id()))
    return grpc::Status(grpc::StatusCode::NOT_FOUND, dg_name(req->dg_id()) + " not found");
  for (const auto& [guid, pd] : svc_->pds) {
    // The three tests add up instead of excluding each other: free with dg_id 0 returns the free
    // drives and the members of DG0.
    if (req->all() || (req->free() && pd->dg_id < 0) || pd->dg_id == req->dg_id()) {
      kxapi::PhysicalDriveAbstract* a = reply->add_physical_drives();
      fill_pd_summary(*svc_, *pd, a);
      a->set_is_locating((pd->flags & kxapi::PDF_LOCATING) != 0);
    }
  }
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::PhysicalDriveListID(Ctx*, const kxapi::PhysicalDriveListIDRequest*,
                                                       kxapi::PhysicalDriveListIDReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  for (const auto& [guid, pd] : svc_->pds) reply->add_pd_ids(pd->pd_id);
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::PhysicalDriveDescribe(Ctx*, const kxapi::PhysicalDriveDescribeRequest* req,
                                                         kxapi::PhysicalDriveDescribeReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  const std::string text = "PD" + std::to_string(req->pd_id()) + " not found";
  std::string guid;
  // The configuration maps the id to a guid, and the live map must then hold that guid. A drive
  // that is configured but not live gets the same NOT_FOUND as an unknown id.
  if (svc_->config->get_pd_guid(req->pd_id(), guid) != 0 || !svc_->pds.count(guid)) {
    spdlog::warn("{}", text);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
  }
  // at() can't throw here, because the lookup above ran under the same hold of the mutex.
  const KovexPhysicalDrive& pd = *svc_->pds.at(guid);
  kxapi::PhysicalDriveInfo* info = reply->mutable_physical_drive();
  fill_pd_summary(*svc_, pd, info);
  (*info->mutable_attrs())["hotspare"] = spare_text(*svc_, guid);
  (*info->mutable_attrs())["locating"] = (pd.flags & kxapi::PDF_LOCATING) ? "true" : "false";
  fill_smart(pd.smart, info->mutable_smart_log());
  return grpc::Status::OK;
}
