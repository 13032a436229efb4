// Which disks of the host can still become physical drives. These take the
// service mutex but make no readiness test.
#include <spdlog/spdlog.h>

#include <functional>

#include "server/handlers/kovex_handlers.h"
#include "server/os/discovery.h"
#include "server/os/nvme_identity.h"

namespace {

// Every namespace the NVMe lists offer: not the system disk, not a drive
// already made. A subsystem with a PCIe controller is offered only whole (one
// namespace), under its NQN; a fabric subsystem by its namespaces' identities.
int walk_free_nvme(const KovexService& s, const char* prefix,
                   const std::function<void(const OsNvmeSubsystem&, const OsNvmeNamespace&, const std::string&)>& fn) {
  // Read once before the walk, so that each namespace below is tested against the same set.
  const std::set<std::string> system_ids = get_system_disk_ids();
  OsNvmeInventory inv;
  const int rc = list_os_nvme_subsystems(inv);
  // A negative code leaves before fn has run at all, so a caller sees either the whole walk or
  // none of it.
  if (rc < 0) {
    spdlog::warn("{}Failed to get system NVMe device: {}", prefix, rc);
    return rc;
  }
  for (const auto& [nqn, sub] : inv.subsystems) {
    const bool fabric = sub.has_no_pcie_ctrl();
    // A PCIe subsystem is known by its NQN alone, which could not tell two namespaces apart; with
    // zero or two namespaces it is passed over, with exactly one it goes on.
    if (!fabric && sub.namespaces.size() != 1) continue;
    for (const auto& [nsid, ns] : sub.namespaces) {
      // The WWID belongs to the namespace, so a fabric subsystem with three namespaces can give
      // three entries, each tested on its own.
      const std::string& identity = fabric ? ns.wwid : sub.nqn;
      // The service's drive map is keyed by this same identity. Reading it here is why the caller
      // must hold service_mutex.
      if (system_ids.count(identity) || s.pds.count(identity)) continue;
      fn(sub, ns, identity);
    }
  }
  return 0;
}

grpc::Status nvme_failed(int rc) {
  return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to get system NVMe device: " + std::to_string(rc));
}

}  // namespace

grpc::Status KovexRequestHandlers::NVMeDriveList(Ctx*, const kxapi::NVMeDriveListRequest*,
                                                 kxapi::NVMeDriveListReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  const int rc = walk_free_nvme(*svc_, "ListNVMe: ", [&](const OsNvmeSubsystem& sub, const OsNvmeNamespace& ns,
                                                          const std::string& identity) {
    kxapi::NVMeDrive* d = reply->add_nvme_drives();
    // For a fabric namespace this field carries the WWID, not the NQN of its subsystem.
    d->set_nqn(identity);
    d->set_model(sub.model);
    d->set_serial(sub.serial);
    d->set_fw_rev(sub.firmware);
    d->set_dev_path(ns.dev_path);
    d->set_capacity(ns.size);
    d->set_nsid(static_cast<int32_t>(ns.nsid));
    d->set_address(sub.first_address());
    d->set_numa_node(sub.first_numa_node());
    // Constant, because the walk has already dropped every namespace whose identity is in the
    // drive map.
    d->set_binded(false);
  });
  if (rc < 0) {
    reply->Clear();
    return nvme_failed(rc);
  }
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::NVMeDriveListPath(Ctx*, const kxapi::NVMeDriveListPathRequest*,
                                                     kxapi::NVMeDriveListPathReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  const int rc = walk_free_nvme(*svc_, "ListNVMe: ",
                                [&](const OsNvmeSubsystem&, const OsNvmeNamespace& ns, const std::string&) {
                                  // The same filter as NVMeDriveList, reduced to the device paths.
                                  reply->add_nvme_paths(ns.dev_path);
                                });
  if (rc < 0) {
    reply->Clear();
    return nvme_failed(rc);
  }
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::SCSIDriveList(Ctx*, const kxapi::SCSIDriveListRequest*,
                                                 kxapi::SCSIDriveListReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  const std::set<std::string> system_ids = get_system_disk_ids();
  PathSet paths;
  // Failing to list the disks fails the request, whereas a single disk that cannot be queried is
  // only left out below.
  const int rc = list_scsi_disk_paths(paths);
  if (rc < 0) {
    const std::string text = "Failed to get system SCSI device: " + std::to_string(rc);
    spdlog::warn("SCSIDriveList: {}", text);
    return grpc::Status(grpc::StatusCode::INTERNAL, text);
  }
  for (const auto& path : paths) {
    std::string wwid, model;
    uint64_t size = 0;
    const int r = scsi_get_dev_info(path, wwid, model, &size);
    if (r < 0) {
      spdlog::warn("Failed to get info of SCSI disk {}: {}", path, r);
      continue;
    }
    // The WWID comes from the query above, so the system disk can be ruled out only after it.
    if (system_ids.count(wwid)) continue;
    kxapi::SCSIDrive* d = reply->add_scsi_drives();
    d->set_wwid(wwid);
    d->set_model(model);
    d->set_dev_path(path);
    d->set_capacity(size);
    // Unlike the NVMe lists, a disk that is already a physical drive stays in the reply and is
    // marked here.
    d->set_binded(svc_->pds.count(wwid) != 0);
  }
  return grpc::Status::OK;
}
