// Virtual drives: creation at the end of a group's used space, rounded to
// whole stripes; deletion from the last one back; queries.
#include <spdlog/spdlog.h>

#include "server/handlers/handler_util.h"
#include "server/drive/model_enums.h"
#include "server/os/os_files.h"

namespace {

using C = grpc::StatusCode;

// Creates, deletes and reports virtual drives, each handler working under the service mutex.
// Creation settles the size in blocks, adds a configuration entry, builds the drive from it,
// starts it and commits. Deletion goes through the requested ids in order, stops each drive before
// removing its record and commits after each one; an id that is refused is listed in the reply
// while the rest go on. Both keep the vd_layout_clear_pending and vd_write_back_pending sets in
// step with the drives, under the key made from group and drive id. The queries only read the
// group map.
grpc::Status create_refusal(C code, const std::string& text) { return logged_refusal("CreateVD: ", code, text); }

// A plain virtual drive whose disk holds a mounted volume is in use too.
bool has_mounted_volume(const KovexVirtualDrive& vd) {
  // Only a started drive outside any cache pairing is looked at; the others count as having no
  // mounted volume here.
  if (!vd.started || vd.cache_vd || vd.cached_vd) return false;
  const std::string path = vd.get_dev_path();
  if (path.empty() || path == "N/A") return false;
  // A new cache object for each call, so no earlier lookup is reused.
  DiskVolumeCache cache;
  return disk_has_volumes(path, 0, cache);
}

}  // namespace

grpc::Status KovexRequestHandlers::VirtualDriveCreate(Ctx*, const kxapi::VirtualDriveCreateRequest* req,
                                                      kxapi::VirtualDriveCreateReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;
  auto it = s.dgs.find(req->dg_id());
  if (it == s.dgs.end()) return create_refusal(C::NOT_FOUND, dg_name(req->dg_id()) + " not found");
  std::shared_ptr<KovexDriveGroup> dg = it->second;
  const std::string name = dg_name(req->dg_id());
  // A group already holding KOVEX_MAX_VDS drives is refused before any size is worked out.
  if (dg->vds.size() >= KOVEX_MAX_VDS)
    return create_refusal(C::RESOURCE_EXHAUSTED, name + ": Exceed max VD number " + std::to_string(KOVEX_MAX_VDS));
  uint64_t blocks = 0;
  // Free space is counted in blocks of 4096 bytes: 1000 free blocks are 4096000 bytes. The request
  // gives its size in bytes, so the comparison is made in bytes.
  const uint64_t free_bytes = dg->free_block_num * 4096;
  const std::string short_text =
      name + ": No enough size, free = " + std::to_string(free_bytes) + ", need = " + std::to_string(req->size());
  // Neither all the free space of a full group nor a size of nothing.
  const std::string nothing_text = name + ": No enough size, free = 0";
  // With all_size the requested size is ignored and the whole free block count is taken as it
  // stands, without align_vd_size().
  if (req->all_size()) {
    blocks = dg->free_block_num;
    if (blocks == 0) return create_refusal(C::RESOURCE_EXHAUSTED, nothing_text);
  } else {
    // Checked against the free space before the rounding, so the rounding
    // never works on a size that could overflow.
    if (req->size() == 0) return create_refusal(C::RESOURCE_EXHAUSTED, nothing_text);
    if (req->size() > free_bytes) return create_refusal(C::RESOURCE_EXHAUSTED, short_text);
    // From bytes to blocks in whole stripes. The result is checked again because rounding can
    // change the size: 0 blocks would make an empty drive, and more than free_block_num would run
    // past the group's end.
    blocks = dg->align_vd_size(req->size());
    if (blocks == 0) return create_refusal(C::RESOURCE_EXHAUSTED, nothing_text);
    if (blocks > dg->free_block_num) return create_refusal(C::RESOURCE_EXHAUSTED, short_text);
  }
  // The drive begins at used_block_num, directly behind the space in use.
  const kxapi::VirtualDriveConfig entry = s.config->add_virtual_drive(*dg, dg->used_block_num, blocks);
  KovexVirtualDrive* vd = create_vd(*dg, entry);
  // Nothing has been committed yet, so deleting the new entry is enough to undo the creation.
  if (!vd) {
    s.config->delete_virtual_drive(entry.dg_id(), entry.vd_id());
    return grpc::Status(C::INTERNAL, "");
  }
  const int32_t key = vd_key(entry.dg_id(), entry.vd_id());
  // The pending marks are set before start(). If the start fails, only the layout-clear mark is
  // withdrawn and the write-back mark stays.
  s.vd_write_back_pending.insert(key);
  if (!req->force_clean()) s.vd_layout_clear_pending.insert(key);
  // A failed start is not the client's failure: the next relaunch starts it.
  if (vd->start() < 0) s.vd_layout_clear_pending.erase(key);
  const int saved = s.commit_config();
  // The reply and the event are filled in whatever the commit returned; a failed save shows only
  // in the final status.
  reply->set_vd_id(entry.vd_id());
  reply->set_vd_uuid(entry.uuid());
  if (s.event_db)
    s.event_db->add_event(30002, {{"dg_id", std::to_string(entry.dg_id())}, {"vd_id", std::to_string(entry.vd_id())}});
  return saved_or_refused(saved, "CreateVD: ");
}

grpc::Status KovexRequestHandlers::VirtualDriveDelete(Ctx*, const kxapi::VirtualDriveDeleteRequest* req,
                                                      kxapi::VirtualDriveDeleteReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;
  const int32_t dg_id = static_cast<int32_t>(req->dg_id());
  // The range is tested before the narrowed id is used: 4294967295 would become -1 in the cast and
  // look up a wrong key.
  auto it = req->dg_id() <= INT32_MAX ? s.dgs.find(dg_id) : s.dgs.end();
  if (it == s.dgs.end()) return logged_refusal("DeleteVD: ", C::NOT_FOUND, dg_name(req->dg_id()) + " not found");
  KovexDriveGroup& dg = *it->second;
  int saved = 0;  // the last commit's: it saves every deletion before it
  std::set<uint32_t> seen;
  // The order of the ids matters, since last_vd_id is read again for each. With VD3 last, a
  // request for 2, 3 refuses 2 and deletes 3, while 3, 2 can delete both once delete_vd() has
  // moved the end back.
  for (uint32_t id : req->vd_ids()) {
    // An id named again is the same request for the same drive: one outcome.
    if (!seen.insert(id).second) continue;
    // Records the failure for this id only; the caller must continue with the next one.
    auto refuse = [&](C code, const std::string& text) {
      spdlog::error("DeleteVD: {}", text);
      kxapi::FailedIDStatus* f = reply->add_failed_vds();
      f->set_id(id);
      f->set_code(static_cast<uint32_t>(code));
      f->set_error_message(text);
    };
    KovexVirtualDrive* vd = id <= INT32_MAX ? dg.find_vd(static_cast<int>(id)) : nullptr;
    if (!vd) {
      refuse(C::NOT_FOUND, "VD" + std::to_string(id) + " not found in DG" + std::to_string(dg_id));
      continue;
    }
    const int32_t key = vd_key(dg_id, static_cast<int32_t>(id));
    // A drive serving as a cache has to be detached from the served drive first. Neither this
    // check nor the last-drive check is lifted by force.
    auto served = s.cached_vds.find(key);
    if (served != s.cached_vds.end()) {
      refuse(C::FAILED_PRECONDITION, "DG" + std::to_string(dg_id) + "/VD" + std::to_string(id) + " is a cache VD for DG" +
                                         std::to_string(served->second->dg_id) + "/VD" +
                                         std::to_string(served->second->vd_id));
      continue;
    }
    if (static_cast<int32_t>(id) != dg.last_vd_id) {
      refuse(C::FAILED_PRECONDITION, "Need to delete from last VD" + std::to_string(dg.last_vd_id));
      continue;
    }
    // force skips only this check. A negative result from is_vd_busy() means busy, and the volumes
    // are looked up only when it reports none.
    if (!req->force() && (dg.is_vd_busy(static_cast<int>(id)) < 0 || has_mounted_volume(*vd))) {
      refuse(C::FAILED_PRECONDITION, "VD" + std::to_string(id) + " is busy");
      continue;
    }
    // The disk goes offline and the driver drops the drive before anything
    // else changes: a drive the driver keeps stays configured, its disk
    // online again, and the call fails.
    const std::string path = vd->get_dev_path();
    set_disk_offline(path, true);
    if (dg.stop_vd(static_cast<int>(id)) < 0) {
      set_disk_offline(path, false);
      // This ends the whole call. Drives deleted earlier in the loop stay deleted and committed,
      // and the ids after this one are not tried.
      return logged_refusal("DeleteVD: ", C::INTERNAL,
                            "Failed to stop DG" + std::to_string(dg_id) + "/VD" + std::to_string(id));
    }
    // The deleted drive's own cache is released without a flush, and all four links are cut as in
    // the edit handler. The cache drive itself stays configured.
    if (KovexVirtualDrive* cache = vd->cache_vd) {
      if (!dg_state_is_active(static_cast<int>(cache->get_state()))) cache->stop();
      vd->remove_stripe_cache(false, nullptr);
      s.cached_vds.erase(cache->key);
      s.vd_caches.erase(key);
      cache->cached_vd = nullptr;
      vd->cache_vd = nullptr;
    }
    s.config->delete_virtual_drive(dg_id, static_cast<int32_t>(id));
    vd->warn_if_running();
    // vd points into the group, so it must not be used after this call; the lines below work with
    // key and the ids.
    dg.delete_vd(static_cast<int>(id));
    // A later drive with the same ids gets the same key and would otherwise inherit these marks.
    s.vd_layout_clear_pending.erase(key);
    s.vd_write_back_pending.erase(key);
    saved = s.commit_config();
    if (s.event_db)
      s.event_db->add_event(30003, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(id)}});
  }
  // When every id was refused no commit ran and saved is still 0, so the outcome has to be read
  // from failed_vds.
  return saved_or_refused(saved, "DeleteVD: ");
}

grpc::Status KovexRequestHandlers::VirtualDriveDescribe(Ctx*, const kxapi::VirtualDriveDescribeRequest* req,
                                                        kxapi::VirtualDriveDescribeReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  auto it = svc_->dgs.find(req->dg_id());
  // An unknown group and an unknown drive both end as null here; the text below tells them apart.
  KovexVirtualDrive* vd = it != svc_->dgs.end() ? it->second->find_vd(req->vd_id()) : nullptr;
  if (!vd) {
    const std::string text = it == svc_->dgs.end()
                                 ? dg_name(req->dg_id()) + " not found"
                                 : dg_name(req->dg_id()) + "/VD" + std::to_string(req->vd_id()) + " not found";
    return logged_refusal("VirtualDriveDescribe: ", C::NOT_FOUND, text);
  }
  kxapi::VirtualDriveInfo* info = reply->mutable_virtual_drive();
  info->set_dg_id(req->dg_id());
  info->set_vd_id(req->vd_id());
  info->set_uuid(vd->uuid);
  info->set_block_num(vd->block_num);
  info->set_state(static_cast<kxapi::DriveGroupState>(vd->get_state()));
  info->set_nqn(vd->nqn);
  info->set_model(vd->model);
  info->set_dev_path(vd->get_display_path(false));
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::VirtualDriveList(Ctx*, const kxapi::VirtualDriveListRequest* req,
                                                    kxapi::VirtualDriveListReply* reply) {
  const std::set<int32_t> dgs(req->dg_ids().begin(), req->dg_ids().end());
  const std::set<int32_t> vds(req->vd_ids().begin(), req->vd_ids().end());
  // An empty filter matches everything, and all overrides both filters. Group ids {0} with no
  // drive ids list every drive of group 0; drive ids {1} with no group ids list VD1 of each group
  // that has one.
  const bool all_dgs = req->all() || dgs.empty();
  const bool all_vds = req->all() || vds.empty();
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  for (const auto& [dg_id, dg] : svc_->dgs) {
    // Ids in the filter that match nothing are passed over without an error.
    if (!all_dgs && !dgs.count(dg_id)) continue;
    for (const auto& [vd_id, vd] : dg->vds) {
      if (!all_vds && !vds.count(vd_id)) continue;
      kxapi::VirtualDriveAbstract* a = reply->add_virtual_drives();
      a->set_dg_id(dg_id);
      a->set_vd_id(vd_id);
      a->set_uuid(vd.uuid);
      a->set_block_num(vd.block_num);
      a->set_state(static_cast<kxapi::DriveGroupState>(vd.get_state()));
      a->set_dev_path(vd.get_display_path(false));
      a->set_exported(vd.exported != 0);
    }
  }
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::VirtualDriveListID(Ctx*, const kxapi::VirtualDriveListIDRequest* req,
                                                      kxapi::VirtualDriveListIDReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  // An id beyond the signed range cannot name a group. It gives an empty list with OK, just as an
  // unknown group does below, whereas VirtualDriveDescribe answers NOT_FOUND.
  if (req->dg_id() > INT32_MAX) return grpc::Status::OK;
  auto it = svc_->dgs.find(static_cast<int32_t>(req->dg_id()));
  if (it != svc_->dgs.end())
    for (const auto& [vd_id, vd] : it->second->vds) reply->add_vd_ids(static_cast<uint32_t>(vd_id));
  return grpc::Status::OK;
}
