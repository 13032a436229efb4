// Physical-drive creation: each named device checked in request order on the
// handler's thread, each accepted one brought up by a job of its own, one
// result per device.
#include <spdlog/spdlog.h>

#include "server/base/strings.h"
#include "server/base/task_group.h"
#include "server/drive/drive_factory.h"
#include "server/handlers/handler_util.h"
#include "server/os/discovery.h"
#include "server/os/os_files.h"

namespace {

inline constexpr uint32_t kDefaultPdTimeoutMs = 20000;

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      n = 1, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      n = 2, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string check_nvme_controller(const NvmeControllerLimits& l) {
  if (l.max_queue_entries == NVME_LIMITS_NOT_MEASURED) return "";
  if (l.mdts >= 1 && l.mdts <= 4) return "MDTS is too small: " + std::to_string(1u << l.mdts) + " pages";
  if (l.mpsmin != 0) return "MPSMIN is not supported: " + std::to_string(l.mpsmin);
  if (l.max_queue_entries < 256) return "queue len is too small: " + std::to_string(l.max_queue_entries);
  if (l.lba_shift != 9 && l.lba_shift != 12)
    return "LBA size is not supported: " + std::to_string(l.lba_shift < 64 ? (1ull << l.lba_shift) : 0);
  return "";
}

grpc::Status KovexRequestHandlers::PhysicalDriveCreate(Ctx*, const kxapi::PhysicalDriveCreateRequest* req,
                                                       kxapi::PhysicalDriveCreateReply* reply) {
  // A request from the wire always takes the mutex and never counts as a
  // replacement's, whatever its `replace` flag says.
  std::unique_lock lock(svc_->service_mutex);
  int saved = 0;
  const grpc::Status st = create_pds_locked(*req, reply, /*for_replacement=*/false, &saved);
  return st.ok() ? saved_or_refused(saved, "PDCreate: ") : st;
}

grpc::Status KovexRequestHandlers::create_pds_locked(const kxapi::PhysicalDriveCreateRequest& req,
                                                     kxapi::PhysicalDriveCreateReply* reply, bool for_replacement,
                                                     int* saved) {
  const std::set<std::string> system_ids = get_system_disk_ids();
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;
  OsNvmeInventory inventory;
  list_os_nvme_subsystems(inventory);  // a failed inventory only makes lookups fail
  DiskVolumeCache volumes;
  std::set<std::string> seen;
  std::mutex creation;
  int last_save = 0;  // the last commit's, under `creation`: it saves every drive made before it
  TaskGroup jobs;

  for (int i = 0; i < req.nvme_devs_size(); ++i) {
    const std::string name = rtrim_whitespace(req.nvme_devs(i));
    kxapi::PhysicalDriveCreateResult* result = reply->add_pds();
    result->set_reqname(name);
    result->set_pd_id(-1);
    auto refuse = [&](grpc::StatusCode code, const std::string& text) {
      spdlog::warn("PDCreate: {}", text);
      result->set_code(static_cast<int32_t>(code));
      result->set_error_message(text);
    };
    using C = grpc::StatusCode;

    std::string identity, devpath;
    int type = 0;
    if (is_device_path(name)) {
      uint32_t t = 0;
      if (get_disk_identity(name, identity, &t) < 0) {
        refuse(C::NOT_FOUND, "Invalid device path " + name);
        continue;
      }
      devpath = name;
      type = static_cast<int>(t);
    } else if (resolve_wwid(name, devpath, type, &inventory) < 0) {
      refuse(C::NOT_FOUND, "Invalid GUID " + name);
      continue;
    } else {
      identity = name;
    }
    // The identity becomes a key of the configuration, which holds UTF-8 only.
    if (!is_valid_utf8(identity)) {
      refuse(C::INVALID_ARGUMENT, "Device identity is not valid UTF-8");
      continue;
    }
    result->set_guid(identity);
    if (!seen.insert(identity).second) {
      refuse(C::FAILED_PRECONDITION, "Device " + identity + " is being created (duplicated operation).");
      continue;
    }
    if (system_ids.count(identity)) {
      refuse(C::FAILED_PRECONDITION, "Device " + identity + " is used by rootfs.");
      continue;
    }
    // Fake and fabric-namespace drives name no disk of the host: there is no
    // volume to look for (the volume walk would count the unopenable name as busy).
    const bool names_a_disk = type != kxapi::PDT_FAKE && type != kxapi::PDT_NVME_FABRIC_NS;
    if (!for_replacement && names_a_disk && disk_has_volumes(devpath, static_cast<uint32_t>(type), volumes)) {
      refuse(C::FAILED_PRECONDITION, "Device " + identity + " is busy");
      continue;
    }
    NvmeControllerLimits limits{};
    limits.max_queue_entries = NVME_LIMITS_NOT_MEASURED;
    if (type == kxapi::PDT_NVME_PCI) {
      std::string nqn, model, serial, firmware, transport;
      uint64_t size = 0;
      if (kovex_os_nvme_get_info(devpath, nqn, model, serial, firmware, &size, transport, &limits) != 0) {
        refuse(C::FAILED_PRECONDITION, "Can not get device info for " + devpath);
        continue;
      }
      const std::string why = check_nvme_controller(limits);
      if (!why.empty()) {
        refuse(C::FAILED_PRECONDITION, "nvme " + devpath + " " + why);
        continue;
      }
    }
    // A wanted id is read only where the request has one.
    const int32_t wanted = i < req.pd_ids_size() ? req.pd_ids(i) : -1;

    std::unique_lock guard(creation);
    if (s.pds.count(identity)) {
      guard.unlock();
      refuse(C::ALREADY_EXISTS, "Device " + identity + " has already been created");
      continue;
    }
    // A wanted id is taken only when it is a free id of the model, never
    // written over another drive's entry; a negative one other than -1 is
    // refused by the configuration below.
    if (wanted >= static_cast<int32_t>(KOVEX_MAX_PDS)) {
      guard.unlock();
      refuse(C::INVALID_ARGUMENT, "Invalid PD id " + std::to_string(wanted));
      continue;
    }
    if (wanted != -1 && s.config->rec().pd_map_v3().count(wanted)) {
      guard.unlock();
      refuse(C::ALREADY_EXISTS, "PD" + std::to_string(wanted) + " already exists");
      continue;
    }
    const uint32_t timeout =
        type == kxapi::PDT_NVME_PCI && limits.timeout_ms ? limits.timeout_ms : kDefaultPdTimeoutMs;
    uint32_t flags = 0;
    if (req.door_bell_forward()) flags |= kxapi::PDF_DBLFWD;
    if (req.no_metadata()) flags |= kxapi::PDF_NO_METADATA;
    const int id = s.config->add_physical_drive(identity, type, flags, wanted, timeout, req.restricted_size() / 512,
                                                req.uuid());
    if (id < 0) {
      guard.unlock();
      refuse(C::RESOURCE_EXHAUSTED, "Exceed max PD number: " + std::to_string(KOVEX_MAX_PDS));
      continue;
    }
    guard.unlock();
    jobs.add([this, id, identity, &creation, result, &last_save] {
      return create_pd_task(id, identity, creation, result, &last_save);
    });
  }
  jobs.wait();
  if (saved) *saved = last_save;
  return grpc::Status::OK;
}

int KovexRequestHandlers::create_pd_task(int32_t pd_id, const std::string& guid, std::mutex& creation,
                                         kxapi::PhysicalDriveCreateResult* result, int* saved) {
  KovexService& s = *svc_;
  kxapi::PhysicalDriveConfig rec;
  {
    std::lock_guard guard(creation);
    rec = s.config->rec().pd_map_v3().at(pd_id);
  }
  // The slow bring-up runs outside every lock.
  auto pd = create_physical_drive(s.kernel, s.drive_dma, s.drive_gpu, s.led_manager, s.ipc_page, rec);

  std::lock_guard guard(creation);
  auto refuse = [&](const std::string& text) {
    spdlog::warn("PDCreate: {}", text);
    result->set_code(static_cast<int32_t>(grpc::StatusCode::FAILED_PRECONDITION));
    result->set_error_message(text);
    s.config->delete_physical_drive(pd_id);
    return 0;
  };
  if (!pd || pd->state == kxapi::PDS_MISSING) return refuse("Failed to create PD with \"" + guid + "\"");
  const uint32_t n = pd->nrq;
  if (n < s.min_io_queues) {
    bool any_vd = false;
    for (const auto& [id, dg] : s.dgs) any_vd = any_vd || !dg->vds.empty();
    if (any_vd) return refuse("Failed to prepare PD: too few io queues " + std::to_string(n));
    s.min_io_queues = n;  // the next kernel launch uses it
  }
  s.config->update_physical_drive(*pd);
  if (pd->pd_type == kxapi::PDT_NVME_PCI) s.config->set_pd_slot(*pd);
  s.pds[guid] = pd;
  *saved = s.commit_config();
  if (s.event_db) s.event_db->add_event(10007, {{"pd_id", std::to_string(pd_id)}});
  result->set_code(0);
  result->set_pd_id(pd_id);
  result->set_pd_uuid(rec.uuid());
  return 0;
}
