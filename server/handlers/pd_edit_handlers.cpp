// Physical-drive deletion (bulk, refused ids one by one) and editing
// (marker, hot spare, locating).
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>

#include "server/base/strings.h"
#include "server/base/task_group.h"
#include "server/drive/model_enums.h"
#include "server/handlers/handler_util.h"
#include "server/os/driver_bind.h"

namespace {

// A group with an empty vds does not count, so having groups is not enough for true. The walk
// stops at the first group that has one, and with no groups at all the answer is false.
bool any_group_has_vd(const KovexService& s) {
  for (const auto& [id, dg] : s.dgs)
    if (!dg->vds.empty()) return true;
  return false;
}

// The 64-bit parameter takes both the unsigned ids of a delete request and the signed ids of an
// edit request, so a negative id prints as it was sent.
std::string pd_name(int64_t id) { return "PD" + std::to_string(id); }

// A group id as an administrator writes it: decimal, "0x" hexadecimal or
// leading-zero octal, the whole token.
bool parse_dg_token(const std::string& token, long& out) {
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would refuse a good token.
  errno = 0;
  char* end = nullptr;
  // Base 0 picks the base from the prefix: "10" gives 10, "0x10" gives 16 and "010" gives 8.
  out = std::strtol(token.c_str(), &end, 0);
  // The end pointer must have moved, which refuses an empty token, and must stand at the
  // terminator: "0x" is read as 0 with the x left over, so it is refused.
  return errno == 0 && end && *end == '\0' && end != token.c_str();
}

}  // namespace

// The mutex is held until the drives' jobs have ended and the configuration is committed. Refusals
// of single ids travel in the reply and leave the status OK; the commit result is looked at only
// when the request itself was accepted.
grpc::Status KovexRequestHandlers::PhysicalDriveDelete(Ctx*, const kxapi::PhysicalDriveDeleteRequest* req,
                                                       kxapi::PhysicalDriveDeleteReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  int saved = 0;
  const grpc::Status st = delete_pds_locked(*req, reply, &saved);
  return st.ok() ? saved_or_refused(saved, "DeletePD: ") : st;
}

// Expects service_mutex to be held by the caller. A distinct id ends either as an entry of
// failed_pds or in `deleted`, and a refused one does not stop those after it. Model and
// configuration change here on the calling thread; just the slow work on the devices goes to the
// jobs.
grpc::Status KovexRequestHandlers::delete_pds_locked(const kxapi::PhysicalDriveDeleteRequest& req,
                                                     kxapi::PhysicalDriveDeleteReply* reply, int* saved) {
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;
  std::vector<uint32_t> deleted;
  TaskGroup jobs;
  std::set<uint32_t> seen;
  for (uint32_t id : req.pd_ids()) {
    // An id named again is the same request for the same drive: one outcome.
    if (!seen.insert(id).second) continue;
    auto refuse = [&](grpc::StatusCode code, const std::string& text) {
      spdlog::warn("DeletePD: {}", text);
      kxapi::FailedIDStatus* f = reply->add_failed_pds();
      f->set_id(id);
      f->set_code(static_cast<uint32_t>(code));
      f->set_error_message(text);
    };
    std::string guid;
    if (s.config->get_pd_guid(static_cast<int32_t>(id), guid) != 0) {
      refuse(grpc::StatusCode::NOT_FOUND, pd_name(id) + " not in kovex config");
      continue;
    }
    // The configuration maps the id to a guid and the model maps the guid to the drive, so an id
    // known to the first alone is refused here and its record stays.
    auto it = s.pds.find(guid);
    if (it == s.pds.end()) {
      refuse(grpc::StatusCode::NOT_FOUND, pd_name(id) + " not in physical_drives");
      continue;
    }
    // This copy of the pointer keeps the drive alive once its entry is erased from the map below.
    std::shared_ptr<KovexPhysicalDrive> pd = it->second;
    if (pd->flags & kxapi::PDF_USED) {
      refuse(grpc::StatusCode::FAILED_PRECONDITION, pd_name(id) + " is still used by DG" + std::to_string(pd->dg_id));
      continue;
    }
    if (!any_group_has_vd(s) && s.min_io_queues == pd->nrq) {
      uint32_t lowest = 65;
      for (const auto& [g, other] : s.pds)
        if (other->state != kxapi::PDS_MISSING) lowest = std::min(lowest, other->nrq);
      s.min_io_queues = lowest;
    }
    s.spare_manager.remove_pd(guid);
    s.config->delete_physical_drive(static_cast<int32_t>(id));
    deleted.push_back(id);
    s.pds.erase(it);
    // Nothing set up or released later may reach the instance the driver
    // gives to another drive next.
    s.pds_to_arm.erase(pd);
    std::erase(s.pds_to_unmap, pd);
    // The job holds the last reference: the drive is destroyed on it before
    // its controller goes back to the inbox driver.
    jobs.add([pd = std::move(pd), guid]() mutable {
      pd->wipe_metadata();
      pd.reset();
      // The guid is a copy of its own because the drive is already gone at this point, and the
      // lambda is mutable because reset() changes the captured pointer.
      unbind_from_kovex(guid);
      return 0;
    });
    // The spare list is written into the record after each removal, so the single commit below
    // stores it without the deleted drives.
    s.spare_manager.save_to_config(s.config->rec());
  }
  jobs.wait();
  // One commit covers the whole request and runs even when every id was refused. It comes after
  // the wait, so the wipes and unbinds have ended by then.
  const int rc = s.commit_config();
  if (saved) *saved = rc;
  if (s.event_db)
    for (uint32_t id : deleted) s.event_db->add_event(10008, {{"pd_id", std::to_string(id)}});
  return grpc::Status::OK;
}

// Dispatches on the attribute name, compared exactly. An accepted edit changes the model first,
// then the configuration, then commits; the refusals for a bad value or state return before the
// commit.
grpc::Status KovexRequestHandlers::PhysicalDriveEdit(Ctx*, const kxapi::PhysicalDriveEditRequest* req,
                                                     kxapi::PhysicalDriveEditReply*) {
  std::unique_lock lock(svc_->service_mutex);
  spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", req->pd_id(), req->attr(), req->val());
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;
  using C = grpc::StatusCode;
  std::string guid;
  // The id must be known to both the configuration and the model; the second test is also what
  // keeps at() below from throwing.
  if (s.config->get_pd_guid(req->pd_id(), guid) != 0 || !s.pds.count(guid))
    return grpc::Status(C::NOT_FOUND, pd_name(req->pd_id()) + " not found");
  std::shared_ptr<KovexPhysicalDrive> pd = s.pds.at(guid);
  const std::string& attr = req->attr();
  const std::string& val = req->val();
  auto bad_state = [&] {
    return grpc::Status(C::FAILED_PRECONDITION, pd_name(req->pd_id()) + " not in valid state: " + pd_state_name(pd->state));
  };

  if (attr == "marker") {
    const int marker = parse_pd_marker(val);
    if (marker == 0) return grpc::Status(C::INVALID_ARGUMENT, "Unknown marker");
    // Taken before set_marker changes the drive, because a failed reset has to put these two
    // values back.
    const uint32_t old_flags = pd->flags;
    const uint64_t old_rebuild = pd->rebuild_pos;
    const int r = pd->set_marker(marker);
    if (r < 0) return bad_state();
    // The result of set_marker decides the rest: below 0 the change is refused, 2 asks for a reset
    // and new queues, 3 for unmapping. A drive in no group skips all this and is just saved,
    // without a kick.
    if (r > 0 && pd->dg_id >= 0) {
      auto dgit = s.dgs.find(pd->dg_id);
      KovexDriveGroup* dg = dgit != s.dgs.end() ? dgit->second.get() : nullptr;
      if (r == 2) {
        // A drive back in use must be reset before the GPU sees it; one that
        // cannot be is put back as it was rather than left half in use.
        if (pd->reset() != 0) {
          // The failed reset took it away: what it had mapped goes back.
          if (pd->state == kxapi::PDS_MISSING) s.queue_unmap(pd);
          // Both values go back before refresh_state, which is to work on the old ones. The
          // configuration has not been touched yet, so nothing needs undoing there.
          pd->flags = old_flags;
          pd->rebuild_pos = old_rebuild;
          pd->refresh_state(PD_REFRESH_DERIVE);
          const std::string text = "Failed to reset " + pd_name(req->pd_id());
          spdlog::error("PhysicalDriveEdit: {}", text);
          return grpc::Status(C::INTERNAL, text);
        }
        // A running resync starts over: one that had reached block 500 goes back to 0, and the
        // pending flag tells of the restart.
        if (dg && dg->state == kxapi::DGS_RESYNC) {
          dg->sync_pos = 0;
          dg->sync_restart_pending = 1;
        }
        s.pds_to_arm.insert(pd);
        if (dg) s.config->update_drive_group(*dg);
      } else if (r == 3) {
        s.pds_to_unmap.push_back(pd);
      }
      s.config->update_physical_drive(*pd);
      // The kick follows even when the commit failed, since the model has already changed; the
      // failure is reported afterwards.
      const int saved = s.commit_config();
      s.kick_gpu_thread(false);
      return saved_or_refused(saved, "PhysicalDriveEdit: ");
    }
    s.config->update_physical_drive(*pd);
    return saved_or_refused(s.commit_config(), "PhysicalDriveEdit: ");
  }

  if (attr == "hotspare") {
    if (pd->state != kxapi::PDS_UNCONFIGURED_GOOD && pd->state != kxapi::PDS_HOTSPARE) return bad_state();
    // An empty set stands for "none": the old assignment is removed and no new one is added.
    std::set<int> dgs;
    if (val == "global") {
      dgs.insert(HOTSPARE_ANY_DG);
    } else if (val != "none") {
      // Every token must be a number; ids of groups that do not exist are
      // skipped, but at least one must remain.
      std::vector<std::string> tokens;
      split_string(val, ", ", tokens);
      for (const auto& t : tokens) {
        long id = 0;
        if (!parse_dg_token(t, id)) return grpc::Status(C::INVALID_ARGUMENT, "Invalid value: " + val);
        // The range is tested before the cast. Where long has 64 bits, 4294967296 would otherwise
        // shrink to 0 and name DG0.
        if (id < INT32_MIN || id > INT32_MAX || !s.dgs.count(static_cast<int32_t>(id))) {
          spdlog::warn("Invalid DG ID for hotspare: {}", id);
          continue;
        }
        dgs.insert(static_cast<int>(id));
      }
      if (dgs.empty()) return grpc::Status(C::INVALID_ARGUMENT, "No valid DG ID for hotspare: " + val);
    }
    // Nothing was changed up to here, so a refused value leaves the old assignment in place.
    // Removing first makes the new set replace the old one instead of adding to it.
    s.spare_manager.remove_pd(guid);
    if (!dgs.empty()) s.spare_manager.add_spare(pd, dgs);
    s.spare_manager.save_to_config(s.config->rec());
    return saved_or_refused(s.commit_config(), "PhysicalDriveEdit: ");
  }

  if (attr == "locating") {
    if (val == "start") {
      spdlog::info("PD{}: Start locating", req->pd_id());
      // Without a LED manager the flag is still set and saved.
      if (s.led_manager) s.led_manager->locate_pd_led(pd->get_led_target());
      pd->flags |= kxapi::PDF_LOCATING;
    } else if (val == "stop") {
      spdlog::info("PD{}: Stop locating", req->pd_id());
      if (s.led_manager) s.led_manager->update_pd_led(pd->get_led_target());
      pd->flags &= ~static_cast<uint32_t>(kxapi::PDF_LOCATING);
    } else {
      return grpc::Status(C::INVALID_ARGUMENT, "Unknown value: " + val);
    }
    s.config->update_physical_drive(*pd);
    return saved_or_refused(s.commit_config(), "PhysicalDriveEdit: ");
  }
  return grpc::Status(C::INVALID_ARGUMENT, "Unknown attribute: " + attr);
}
