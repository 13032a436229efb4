/*
 * Builds drive objects from their stored configuration and turns an administrator's identifier
 * into a drive type and device path. The identifier's prefix picks the route: a fixed answer, a
 * checked block device path, a SCSI lookup, or a search of the NVMe inventory. The block device
 * route also refuses the system disk before it gives a path.
 */
#include "server/drive/drive_factory.h"

#include <spdlog/spdlog.h>

#include "server/base/errors.h"
#include "server/drive/model_enums.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/drive/other_drives.h"
#include "server/os/device_bytes.h"
#include "server/os/nvme_identity.h"
#include "server/os/os_files.h"

namespace {
bool has_prefix(std::string_view id, std::string_view prefix) {
  return id.size() >= prefix.size() && id.compare(0, prefix.size(), prefix) == 0;
}
// A block kind: the base, then its initialisation; logged when that succeeds.
template <typename Drive>
std::shared_ptr<KovexPhysicalDrive> build_blk(int (*init)(Drive&, int), bool with_sectors,
                                              std::shared_ptr<KovexHandle> kernel,
                                              std::shared_ptr<DriveDMASpace> dma_space,
                                              std::shared_ptr<DriveGPUDevice> gpu,
                                              std::shared_ptr<DriveLedManager> led_manager, IPCPage* ipc,
                                              const kxapi::PhysicalDriveConfig& config) {
  auto d = std::make_shared<Drive>(kernel, dma_space, gpu, led_manager, ipc, config);
  // The drive is returned whatever the initialisation gives; a failure only leaves out the log
  // line, so callers must look at the drive's state.
  if (init(*d, PD_REFRESH_DERIVE) == 0) {
    if (with_sectors)
      spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", d->pd_id, d->guid,
                   pd_state_name(d->state), d->nrq, d->qlen, d->usable_sectors);
    else
      spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", d->pd_id, d->guid, pd_state_name(d->state),
                   d->nrq, d->qlen);
  }
  return d;
}

}  // namespace

std::shared_ptr<KovexPhysicalDrive> create_physical_drive(std::shared_ptr<KovexHandle> kernel,
                                                          std::shared_ptr<DriveDMASpace> dma_space,
                                                          std::shared_ptr<DriveGPUDevice> gpu,
                                                          std::shared_ptr<DriveLedManager> led_manager,
                                                          IPCPage* ipc, const kxapi::PhysicalDriveConfig& config) {
  switch (config.pd_type()) {
    case kxapi::PDT_NVME_PCI:
      return std::make_shared<NVMePCIDrive>(kernel, dma_space, gpu, led_manager, ipc, config);
    case kxapi::PDT_NVME_FABRIC:
      return build_blk<NVMeFabricDrive>(init_fabric_drive, false, kernel, dma_space, gpu, led_manager, ipc, config);
    case kxapi::PDT_SCSI:
      return build_blk<SCSIDrive>(init_scsi_drive, false, kernel, dma_space, gpu, led_manager, ipc, config);
    case kxapi::PDT_GENERIC_BLK:
      return build_blk<BlockDeviceDrive>(init_generic_blk_drive, true, kernel, dma_space, gpu, led_manager, ipc,
                                         config);
    case kxapi::PDT_FAKE:
      return std::make_shared<FakeDrive>(kernel, dma_space, gpu, led_manager, ipc, config);
    // PDT_NVME_FABRIC_NS, which resolve_wwid gives for a "kovex.nvmeof:" identifier, has no case
    // here and so yields null.
    default:
      return nullptr;
  }
}

const OsNvmeNamespace* find_namespace_by_wwid(const OsNvmeInventory& inventory, const std::string& wwid,
                                              const OsNvmeSubsystem** subsystem) {
  // The WWID leads to an NQN and namespace id, which are then looked up in the subsystem table.
  // `*subsystem` is written only on success, and both results point into `inventory`, so they must
  // not outlive it.
  auto ref = inventory.namespaces_by_wwid.find(wwid);
  if (ref == inventory.namespaces_by_wwid.end()) return nullptr;
  auto sub = inventory.subsystems.find(ref->second.nqn);
  if (sub == inventory.subsystems.end()) return nullptr;
  auto ns = sub->second.namespaces.find(ref->second.nsid);
  if (ns == sub->second.namespaces.end()) return nullptr;
  *subsystem = &sub->second;
  return &ns->second;
}

int check_blk_device_path(const std::string& path) {
  if (!is_device_path(path) && !has_prefix(path, "\\\\.\\")) {
    spdlog::error("Block device path {} does not name a device", path);
    return -kovex::KX_EINVAL;
  }
  // The same two identities the system disk is known by.
  std::string nqn, model, serial, firmware, transport, wwid;
  uint64_t size = 0;
  uint8_t devflags = 0;
  // Both probes run and one success is enough, since a disk may answer as NVMe, as SCSI or as
  // both. Each identity found is then compared with the system disk's.
  const bool nvme = kovex_os_nvme_get_info(path, nqn, model, serial, firmware, &size, transport) == 0;
  const bool scsi = scsi_get_dev_info(path, wwid, model, &size, &devflags) == 0;
  if (!nvme && !scsi) {
    spdlog::error("Block device path {} cannot be identified", path);
    return -kovex::KX_EINVAL;
  }
  const std::set<std::string> system = get_system_disk_ids();
  // An empty identity is not compared, so a probe that succeeds without giving an NQN or WWID
  // cannot count as a match.
  if ((nvme && !nqn.empty() && system.count(nqn)) || (scsi && !wwid.empty() && system.count(wwid))) {
    spdlog::error("Block device path {} is the system disk", path);
    return -kovex::KX_EINVAL;
  }
  return 0;
}

int resolve_wwid(std::string_view id, std::string& devpath, int& type, const OsNvmeInventory* inventory) {
  if (has_prefix(id, KOVEX_ID_NVMEOF)) {
    // `devpath` keeps the caller's value here, as this kind is resolved to a type only.
    type = kxapi::PDT_NVME_FABRIC_NS;
    return 0;
  }
  if (has_prefix(id, KOVEX_ID_FAKE)) {
    type = kxapi::PDT_FAKE;
    devpath = "kovexdev:fake";
    return 0;
  }
  if (has_prefix(id, KOVEX_ID_BLK)) {
    const std::string path(id.substr(KOVEX_ID_BLK.size()));
    if (check_blk_device_path(path) != 0) return -kovex::KX_EINVAL;
    type = kxapi::PDT_GENERIC_BLK;
    devpath = path;
    return 0;
  }
  if (has_prefix(id, "t10.") || has_prefix(id, "naa.")) {
    // The type is set before the lookup, so it is already changed when the lookup fails; callers
    // must go by the return code.
    type = kxapi::PDT_SCSI;
    return find_scsi_devpath_by_wwid(id, devpath);
  }
  // Declared at this level because `sub` and `ns` point into it until the path has been copied out
  // below.
  OsNvmeInventory own;
  if (!inventory) {
    const int rc = list_os_nvme_subsystems(own);
    if (rc != 0) return rc;
    inventory = &own;
  }
  const OsNvmeSubsystem* sub = nullptr;
  const OsNvmeNamespace* ns = nullptr;
  if (has_prefix(id, "nqn.")) {
    auto s = inventory->subsystems.find(std::string(id));
    // An NQN names a whole subsystem, so its first namespace stands for it. A subsystem without
    // namespaces counts as not found, which keeps begin() below valid.
    if (s == inventory->subsystems.end() || s->second.namespaces.empty()) return -kovex::KX_ENOENT;
    sub = &s->second;
    ns = &sub->namespaces.begin()->second;
  } else {
    ns = find_namespace_by_wwid(*inventory, std::string(id), &sub);
    if (!ns) {
      spdlog::error("Cannot find the WWID: {}", id);
      return -kovex::KX_ENOENT;
    }
  }
  devpath = ns->dev_path;
  // One PCIe controller is enough to make the drive PDT_NVME_PCI; only a subsystem with none is
  // treated as fabric.
  type = sub->has_no_pcie_ctrl() ? kxapi::PDT_NVME_FABRIC : kxapi::PDT_NVME_PCI;
  return 0;
}
