// Device events turned into changes of the drive model: disks that appear and
// leave, NVMe subsystems that appear under the inbox driver, and the hot-plug
// and hot-remove of one physical drive. Every handler runs under
// service_mutex and does nothing while the service is not ready.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/win/winioctl.h"
#include "server/base/strings.h"
#include "server/drive/drive_factory.h"
#include "server/drive/member_trust.h"
#include "server/drive/model_enums.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/host/kovex_service.h"
#include "server/os/driver_bind.h"
#include "server/os/kdrv.h"
#include "server/os/nvme_identity.h"
#include "server/os/os_files.h"

namespace {

constexpr int32_t kEventPdHotPlugged = 10009;
constexpr int32_t kEventPdHotRemoved = 10010;
// In the lower-case interface path of a disk of the product's own virtual drives.
constexpr std::string_view kVdDiskPathMark = "scsi#disk&ven_kovex&prod_virtual_drive";

// "\\.\PHYSICALDRIVE<n>" of the disk at `path`, or "" (logged at debug level).
std::string physical_drive_name(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::debug("Failed to open devpath[{}] LastError={}", path, GetLastError());
    return {};
  }
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                                  &returned, nullptr);
  const DWORD err = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) {
    spdlog::debug("Failed to get drive number. LastError={}", err);
    return {};
  }
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

EventKeys pd_event_keys(uint32_t pd_id) { return {{"pd_id", std::to_string(pd_id)}}; }

}  // namespace

void KovexService::handle_disk_added(const std::string& path) {
  spdlog::debug("{}: {}", "KovexService::handle_disk_added", path);
  // A new VD's disk set-up writes through its group, and the kernels may
  // hold that write until a member's loss is on record, which takes the
  // worker and this lock: it runs once the lock is let go.
  struct DiskSetUp {
    std::string path;
    int32_t dg_id, vd_id;
    bool clear_layout, write_back;
  };
  std::vector<DiskSetUp> set_ups;
  {
    std::lock_guard g(service_mutex);
    if (!ready) return;
    const std::string name = physical_drive_name(path);
    const std::string lpath = lower(path);
    if (!name.empty() && lpath.size() >= kVdDiskPathMark.size() && lpath.find(kVdDiskPathMark) != std::string::npos) {
      for (auto& [dg_id, dg] : dgs) {
        const bool read_only = dg->flags & (kxapi::DGF_RESCUE | kxapi::DGF_READONLY);
        for (auto& [vd_id, vd] : dg->vds) {
          vd.refresh_dev_path();
          if (notifier) notifier->Notify({kxapiv2::KOVEX_VD});
          if (read_only) {
            // Every VD disk of such a group is set read-only again on each
            // arrival of any of the product's disks.
            if (set_disk_readonly(vd.get_dev_path(), true) != 0)
              spdlog::warn("Failed to set readonly {} of DG{}/VD{}", true, dg_id, vd_id);
            continue;
          }
          if (vd.dev_path != name) continue;
          const int32_t key = vd_key(dg_id, vd_id);
          const bool clear = vd_layout_clear_pending.erase(key) != 0;
          const bool write_back = vd_write_back_pending.erase(key) != 0;
          // Through the arriving disk's own path: its drive number could
          // name another disk by the time the lock is let go.
          if (clear || write_back) set_ups.push_back({path, dg_id, vd_id, clear, write_back});
        }
      }
    }
  }
  for (const auto& u : set_ups) {
    if (u.clear_layout) KovexVirtualDrive::clear_disk_layout(u.path, u.dg_id, u.vd_id);
    if (u.write_back) KovexVirtualDrive::enable_disk_write_back(u.path, u.dg_id, u.vd_id);
  }

  std::lock_guard g(service_mutex);
  if (!ready) return;
  std::string identity;
  uint32_t kind = 0;
  if (get_disk_identity(path, identity, &kind) >= 0) {
    spdlog::debug("event thread: guid '{}' ({}) added", identity, path);
    if (kind == OS_PDT_NVME_PCI) {
      // A local NVMe disk under the inbox driver counts only as a generic
      // block-device drive; NVMe members arrive through the driver's events.
      spdlog::debug("event thread: got local nvme disk added");
      std::string key = std::string(KOVEX_ID_BLK) + path;
      if (!pds.count(key)) {
        spdlog::debug("ignore nvme disk");
        return;
      }
      spdlog::debug("event thread: convert guid {} to {}", identity, key);
      identity = std::move(key);
    }
    if (handle_pd_added(identity, false)) kick_gpu_thread(false);
  }
  spdlog::debug("{} exit", "KovexService::handle_disk_added");
}

void KovexService::handle_disk_removed(const std::string& path) {
  spdlog::debug("{}: {}", "KovexService::handle_disk_removed", path);
  std::lock_guard g(service_mutex);
  if (!ready) return;
  for (auto& [guid, pd] : pds) {
    if (pd->devpath != path) continue;
    if (pd->pd_type == kxapi::PDT_NVME_FABRIC) {
      spdlog::debug("Ignore disk removed event from NVMe-of disk");
    } else {
      const std::string removed = guid;  // the handler may change the map's values, not its keys
      if (handle_pd_removed(removed)) kick_gpu_thread(false);
      spdlog::debug("event thread: guid '{}' ({}) got removed", removed, path);
    }
    return;
  }
  spdlog::debug("{} exit", "KovexService::handle_disk_removed");
}

void KovexService::handle_nvme_subsys_added(const std::string& identity) {
  const std::string id = rtrim_whitespace(identity);
  std::lock_guard g(service_mutex);
  spdlog::debug("{}: {}", "KovexService::handle_nvme_subsys_added", id);
  if (!ready) return;
  auto it = pds.find(id);
  if (it == pds.end() || it->second->pd_type != kxapi::PDT_NVME_PCI) return;
  auto* nvme = dynamic_cast<NVMePCIDrive*>(it->second.get());
  // A drive that arrives under the inbox driver holds no instance of the
  // product driver yet: its lock is opened once that driver has brought it up
  // (handle_pd_added). Unlocking it here could only fail and keep it away.
  if (!nvme || (nvme->kernel_id >= 0 && nvme->unlock_sed() < 0)) return;
  if (nvme->dblfwd) kdrv_forcekmem_set(kernel, id);
  // The product driver reports the moved controller with a driver event,
  // which brings the drive back through handle_pd_added.
  bind_to_kovex(id);
}

bool KovexService::handle_pd_added(const std::string& guid, bool from_driver_event) {
  spdlog::debug("{}", "KovexService::handle_pd_added");
  auto it = pds.find(guid);
  if (it == pds.end()) {
    spdlog::debug("Got PD added event of unknown NVMe: {}", guid);
    unbind_from_kovex(guid);
    return false;
  }
  std::shared_ptr<KovexPhysicalDrive> pd = it->second;
  // What the kernels reported is taken before the arrival decides anything:
  // the refreshes below would overwrite a report nobody has read.
  bool result = check_gpu_reported_pds();
  if (pd->state != kxapi::PDS_MISSING) {
    if (from_driver_event) {
      spdlog::debug("PD{}: ignore hotplug event in state {}", pd->pd_id, pd_state_name(pd->state));
      return result;
    }
    spdlog::warn("PD{}: hotplugged while not removed previously; remove it first", pd->pd_id);
    // Away and back without a removal seen: it may have missed writes, so
    // when its group ran on without it, it comes back to be rebuilt
    // (member_trust.h), not trusted as it was.
    const int rc = remove_member(*pd, group_of(*pd));
    if (rc < 0) {
      spdlog::warn("PD {}: hot-remove failed: {}", pd->pd_id, rc);
      return result;
    }
    spdlog::info("PD{} hot-removed", pd->pd_id);
    config->update_physical_drive(*pd);
    commit_config();
    if (pd->dg_id >= 0) {
      queue_unmap(pd);
      result = true;
    }
  }
  const int rc = pd->hot_plug();
  if (rc < 0) {
    spdlog::warn("PD{}: hotplug failed: {}", pd->pd_id, rc);
    return result;
  }
  // A self-encrypting drive that was away powered up locked: it is opened
  // with its key as at its set-up, and stays missing when that fails.
  if (auto* nvme = dynamic_cast<NVMePCIDrive*>(pd.get()); nvme && nvme->unlock_sed() != 0) {
    spdlog::error("{}: SED unlock failed", nvme->guid);
    pd->hot_remove();
    return result;
  }
  if (event_db) event_db->add_event(kEventPdHotPlugged, pd_event_keys(pd->pd_id));

  auto dg = pd->dg_id >= 0 ? dgs.find(pd->dg_id) : dgs.end();
  if (dg == dgs.end()) {
    // Also a member whose group is not in the model: nothing for the GPU.
    config->update_physical_drive(*pd);
    commit_config();
    return result;
  }
  if (dg->second->state == kxapi::DGS_RESYNC) {
    dg->second->sync_pos = 0;
    dg->second->sync_restart_pending = 1;
  }
  pds_to_arm.insert(pd);
  config->update_drive_group(*dg->second);
  commit_config();
  return true;
}

bool KovexService::handle_pd_removed(const std::string& guid) {
  spdlog::debug("{}: guid '{}'", "KovexService::handle_pd_removed", guid);
  auto it = pds.find(guid);
  if (it == pds.end()) return false;
  std::shared_ptr<KovexPhysicalDrive> pd = it->second;
  const bool reported = check_gpu_reported_pds();
  if (pd->state == kxapi::PDS_MISSING) {
    spdlog::warn("PD{}: already missing", pd->pd_id);
    return reported;
  }
  const int rc = remove_member(*pd, group_of(*pd));
  if (rc < 0) {
    spdlog::warn("PD{}: hot-remove failed: {}", pd->pd_id, rc);
    return reported;
  }
  if (event_db) event_db->add_event(kEventPdHotRemoved, pd_event_keys(pd->pd_id));
  config->update_physical_drive(*pd);
  commit_config();
  if (pd->dg_id < 0) return reported;
  queue_unmap(pd);
  return true;
}
