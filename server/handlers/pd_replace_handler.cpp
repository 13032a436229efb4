// Replacement of a failed, offline or missing member by a new disk: the old
// drive leaves its slot and the configuration, the new one is made under the
// old id and unique id and rebuilt into the slot; when the new drive cannot be
// made, the old one is brought back into its slot.
#include <spdlog/spdlog.h>

#include "server/base/strings.h"
#include "server/drive/drive_factory.h"
#include "server/drive/model_enums.h"
#include "server/handlers/handler_util.h"
#include "server/os/discovery.h"
#include "server/os/kdrv.h"
#include "server/os/os_files.h"

namespace {

// The old drive's settings, kept across its deletion.
struct KeptDrive {
  // Key of the old drive in the live map and the configuration, needed again if it has to be
  // brought back.
  std::string guid;
  int32_t type = 0;
  // The new drive takes over just the no-metadata bit; the way back passes the whole word.
  uint32_t flags = 0;
  bool dblfwd = false;
  uint32_t timeout_ms = 0;
  uint64_t restricted = 0;
  // Handed to the new drive and also to a restored one, so the slot keeps its unique id either
  // way.
  uint64_t uuid = 0;
};

}  // namespace

// Runs in three stages: resolve and check the new device, swap the drives, then save or go back.
// Each refusal before remove_pd leaves the group, the live map and the configuration as they were,
// so new checks belong above that call.
grpc::Status KovexRequestHandlers::PhysicalDriveReplace(Ctx*, const kxapi::PhysicalDriveReplaceRequest* req,
                                                        kxapi::PhysicalDriveReplaceReply*) {
  using C = grpc::StatusCode;
  const std::string new_name = rtrim_whitespace(req->new_dev_id());
  const int32_t old_id = req->old_pd();
  // The readiness tests and the whole replacement under one hold of the mutex.
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;
  // Logs at error level and builds the status in one step. Refusals that return a grpc::Status
  // directly skip this error log.
  auto fail = [](C code, const std::string& text, bool log = true, const char* prefix = "PDReplace: ") {
    if (log) spdlog::error("{}{}", prefix, text);
    return grpc::Status(code, text);
  };

  // 3. the new device
  std::string identity, devpath;
  int type = 0;
  // Both branches must leave identity, devpath and type set, since the checks below use all three.
  // A path is asked for its identity; any other text is taken as the identity and resolved to a
  // path.
  if (is_device_path(new_name)) {
    uint32_t t = 0;
    if (get_disk_identity(new_name, identity, &t) < 0) return fail(C::NOT_FOUND, "Not found device path " + new_name);
    devpath = new_name;
    type = static_cast<int>(t);
  } else {
    OsNvmeInventory inv;
    if (list_os_nvme_subsystems(inv) < 0) return fail(C::UNAVAILABLE, "Failed to scan nvme root");
    identity = new_name;
    if (resolve_wwid(identity, devpath, type, &inv) < 0) return fail(C::NOT_FOUND, "Not found device guid " + identity);
  }
  // 4
  DiskVolumeCache volumes;
  // The devpath of these two types is not searched for volumes. For the others, a disk with
  // volumes on it is refused before anything is changed.
  if (type != kxapi::PDT_FAKE && type != kxapi::PDT_NVME_FABRIC_NS &&
      disk_has_volumes(devpath, static_cast<uint32_t>(type), volumes)) {
    const std::string text = "Device " + identity + " is busy";
    spdlog::warn("PDReplace: {}", text);
    return grpc::Status(C::FAILED_PRECONDITION, text);
  }
  // 5
  std::string old_guid;
  if (s.config->get_pd_guid(old_id, old_guid) != 0 || !s.pds.count(old_guid))
    return grpc::Status(C::NOT_FOUND, "PD" + std::to_string(old_id) + " not found");
  // This shared pointer keeps the old drive alive through the checks, and its settings are copied
  // from it further down.
  std::shared_ptr<KovexPhysicalDrive> old_pd = s.pds.at(old_guid);
  spdlog::info("PD{}: Replace with {}", old_id, new_name);
  // 7-9
  if (old_pd->pd_type != type)
    return fail(C::UNAVAILABLE, "New device " + devpath + " type " + pd_type_name(type) + " not match PD" +
                                    std::to_string(old_id) + " type " + pd_type_name(old_pd->pd_type));
  if (old_pd->dg_id < 0)
    return grpc::Status(C::FAILED_PRECONDITION,
                        "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and "
                        "\"create\" desired PD");
  auto dgit = s.dgs.find(old_pd->dg_id);
  // A group that is gone from the map is answered like an inactive one, and the short circuit
  // keeps the end iterator from being read.
  if (dgit == s.dgs.end() || !dg_state_is_active(static_cast<int>(dgit->second->state)))
    return grpc::Status(C::FAILED_PRECONDITION, "DG" + std::to_string(old_pd->dg_id) +
                                                    " not active; Replacing PD of it does not make sense.");
  std::shared_ptr<KovexDriveGroup> dg = dgit->second;
  // 10: the new device's size in sectors
  uint64_t sectors = 0;
  // Each type has its own source for the size, but all end in 512-byte sectors so that one
  // comparison with the group's need is enough.
  if (type == kxapi::PDT_NVME_PCI) {
    std::string nqn, model, serial, firmware, transport;
    uint64_t bytes = 0;
    NvmeControllerLimits limits{};
    if (kovex_os_nvme_get_info(devpath, nqn, model, serial, firmware, &bytes, transport, &limits) < 0)
      return fail(C::NOT_FOUND, "Failed to get info of " + devpath);
    // The check returns a reason for refusal, and an empty one means the controller is accepted.
    const std::string why = check_nvme_controller(limits);
    if (!why.empty()) return fail(C::FAILED_PRECONDITION, "New device " + new_name + " " + why);
    // Space held back unless the old drive carries no metadata, because the new one is created
    // with the same choice. A 1 GiB disk gives (1073741824 - 67108864) / 512 = 1966080 sectors.
    // The test on the next line keeps a smaller disk from wrapping around the unsigned
    // subtraction.
    const uint64_t reserve = (old_pd->flags & kxapi::PDF_NO_METADATA) ? 0 : 67108864ull;
    sectors = bytes > reserve ? (bytes - reserve) / 512 : 0;
  } else if (type == kxapi::PDT_NVME_FABRIC) {
    OsNvmeInventory inv;
    if (list_os_nvme_subsystems(inv) < 0) return fail(C::UNAVAILABLE, "Failed to scan nvme root");
    auto ref = inv.namespaces_by_wwid.find(identity);
    if (ref == inv.namespaces_by_wwid.end()) return fail(C::NOT_FOUND, "Failed to find " + devpath);
    sectors = inv.subsystems.at(ref->second.nqn).namespaces.at(ref->second.nsid).size / 512;
  } else if (type == kxapi::PDT_SCSI || type == kxapi::PDT_GENERIC_BLK) {
    uint64_t bytes = 0;
    if (get_dev_size(devpath, &bytes) < 0) return fail(C::NOT_FOUND, "Failed to get size of " + devpath);
    sectors = bytes / 512;
  } else if (type == kxapi::PDT_FAKE) {
    // A fixed size, as this type has no device to ask: 2147483648 sectors of 512 bytes, or 1 TiB.
    sectors = 0x80000000ull;
  } else {
    return fail(C::FAILED_PRECONDITION, "Unknown new device type " + pd_type_name(type));
  }
  // 11-14
  const uint64_t required = dg->get_rebuild_end_pos();
  // An exact fit passes. The measure is where the group's rebuild ends, not the size of the old
  // drive, so a smaller disk can be accepted.
  if (sectors < required)
    return fail(C::FAILED_PRECONDITION, new_name + " is too small (" + std::to_string(sectors) + " < " +
                                            std::to_string(required) + ")");
  // The live map is keyed by identity, so this also refuses replacing a drive with itself.
  if (s.pds.count(identity)) return fail(C::ALREADY_EXISTS, "New device " + new_name + " has already created");
  if (old_pd->state != kxapi::PDS_FAILED && old_pd->state != kxapi::PDS_OFFLINE && old_pd->state != kxapi::PDS_MISSING)
    return grpc::Status(C::FAILED_PRECONDITION, "PD" + std::to_string(old_id) + " not in FAILED|OFFLINE|MISSING state");
  if (get_system_disk_ids().count(identity))
    return fail(C::FAILED_PRECONDITION, "New device " + new_name + " is used by rootfs.");
  // 15: from here on the old drive is no member
  const int slot = dg->remove_pd(old_pd);
  if (slot < 0)
    return fail(C::NOT_FOUND, "Failed to remove PD" + std::to_string(old_id) + " from DG" + std::to_string(dg->dg_id),
                true, "DGReplace: ");
  // Must be filled before the reset below, as the drive object can be gone once it is deleted.
  KeptDrive kept{old_guid, old_pd->pd_type, old_pd->flags, old_pd->dblfwd != 0, old_pd->timeout_ms,
                 old_pd->restricted_nr_sects, old_pd->uuid};
  // Drops this handler's reference so that it doesn't keep the old drive object alive past its
  // deletion.
  old_pd.reset();

  // 17: the old drive goes
  kxapi::PhysicalDriveDeleteRequest del;
  del.add_pd_ids(static_cast<uint32_t>(old_id));
  del.set_replace(true);
  kxapi::PhysicalDriveDeleteReply del_reply;
  // The locked variant is needed because service_mutex is already held and a std::mutex can't be
  // taken twice by one thread.
  grpc::Status st = delete_pds_locked(del, &del_reply);
  if (!st.ok()) {
    spdlog::error("PDReplace: Failed to delete PD{}", old_id);
    return st;
  }
  // 18: the new drive comes under the old id and unique id
  kxapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(identity);
  create.add_pd_ids(old_id);
  create.set_door_bell_forward(kept.dblfwd);
  create.set_no_metadata((kept.flags & kxapi::PDF_NO_METADATA) != 0);
  create.set_uuid(kept.uuid);
  create.set_replace(true);
  kxapi::PhysicalDriveCreateReply created;
  st = create_pds_locked(create, &created, /*for_replacement=*/true);
  grpc::Status outcome = grpc::Status::OK;
  // Creation can fail at three levels, tested in turn: the call as a whole, the entry for this one
  // drive, and the live map lacking the drive afterwards. Each sets outcome instead of returning,
  // so that control reaches the recovery below.
  if (!st.ok() || created.pds_size() == 0) {
    spdlog::error("PDReplace: Unexpected error to create PD with new device {}", new_name);
    outcome = st.ok() ? grpc::Status(C::INTERNAL, "") : st;
  } else if (created.pds(0).code() != 0) {
    spdlog::error("PDReplace: Failed to create PD with new device {}", new_name);
    outcome = grpc::Status(static_cast<C>(created.pds(0).code()), created.pds(0).error_message());
  } else if (!s.pds.count(identity)) {
    const std::string text = "Cannot find new created PD" + std::to_string(old_id);
    spdlog::error("PDReplace: {}", text);
    outcome = grpc::Status(C::UNKNOWN, text);
  }
  if (outcome.ok()) {
    auto pd = s.pds.at(identity);
    dg->replace_pd(pd, slot);
    s.pds_to_arm.insert(pd);
    s.kick_gpu_thread(false);
    s.config->update_drive_group(*dg);
    // A failed save is reported to the caller but doesn't lead to the recovery, since the new
    // drive is already in the slot.
    const int saved = s.commit_config();
    spdlog::info("PD{}: Replace with {} successfully", old_id, new_name);
    return saved_or_refused(saved, "PDReplace: ");
  }

  // 21: the old drive back into its slot from its kept settings
  spdlog::error("PDReplace: Replace failed, trying to recover previous PD {}", kept.guid);
  // Asks for the old id again, so that a restored drive is still known to clients under the same
  // number.
  const int id = s.config->add_physical_drive(kept.guid, kept.type, kept.flags, old_id, kept.timeout_ms,
                                              kept.restricted, kept.uuid);
  if (id < 0 || !s.config->rec().pd_map_v3().count(id)) {
    spdlog::error("PDReplace: Failed to recover previous PD {}: {}", kept.guid, id);
    return outcome;
  }
  kxapi::PhysicalDriveConfig rec = s.config->rec().pd_map_v3().at(id);
  // Builds the drive from the record just written, so the live object and the configuration start
  // out in agreement.
  auto back = create_physical_drive(s.kernel, s.drive_dma, s.drive_gpu, s.led_manager, s.ipc_page, rec);
  if (!back) {
    spdlog::error("PDReplace: Failed to recover previous PD {}", kept.guid);
    // Takes the record out again, so the saved configuration doesn't list a drive that has no live
    // object.
    s.config->delete_physical_drive(id);
    s.commit_config();
    return outcome;
  }
  s.pds[kept.guid] = back;
  dg->replace_pd(back, slot);
  // Runs after replace_pd so that back->dg_id is read once the drive is in its slot. A refusal by
  // the driver is only logged and the recovery goes on.
  if (kept.type == kxapi::PDT_NVME_PCI && kdrv_pd_set_dg_id(s.kernel, kept.guid, back->dg_id) != 0)
    spdlog::warn("PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we don't use "
                 "this PD any more");
  // Both records are written after the drive is back in its slot, then saved with one commit.
  s.config->update_physical_drive(*back);
  s.config->update_drive_group(*dg);
  s.commit_config();
  // Still the creation error: a successful recovery means the old drive is back, not that the
  // replacement worked.
  return outcome;
}
