#pragma once
// Disks and NVMe controllers found through SetupAPI: from a stored identity
// (NQN or WWID) to the device path Windows offers, to a controller's PCI
// address, its slot and NUMA node; the system disk; and the inventory of the
// NVMe subsystems Windows' own NVMe driver serves.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/win/win32.h"
#include "server/os/kdrv.h"
#include "server/os/pci_config.h"

using PathSet = std::set<std::string>;

struct OsNvmeNamespace {
  std::string name = "ns";
  uint32_t nsid = 1;
  std::string wwid;
  uint64_t size = 0;  // bytes
  std::string dev_path;
};

struct OsNvmeController {
  std::string name = "ctrl";
  std::string address;  // PCI address text
  std::string transport;
  std::string dev_path;
  int32_t numa_node = -1;
};

struct OsNvmeSubsystem {
  std::string name;  // always empty
  std::string nqn, model, serial, firmware;
  std::map<uint32_t, OsNvmeNamespace> namespaces;
  std::map<std::string, OsNvmeController> controllers;

  std::string first_address() const;
  int first_numa_node() const;
  bool has_no_pcie_ctrl() const;
};

struct OsNvmeNamespaceRef {
  std::string nqn;
  uint32_t nsid = 1;
};

struct OsNvmeInventory {
  std::map<std::string, OsNvmeSubsystem> subsystems;                // by NQN
  std::map<std::string, OsNvmeNamespaceRef> namespaces_by_wwid;     // by WWID
};

// Disk paths whose friendly name marks them as product drives (begins
// "kovex", case ignored) exactly when `product`, and whose path names an NVMe
// disk ("ven_nvme" or "VEN_NVME") exactly when `nvme`. Always 0.
int list_disk_paths(PathSet& paths, bool product, bool nvme);
int list_scsi_disk_paths(PathSet& paths);
// Storage-port paths of the NVMe controllers of the product's driver (true) or
// the inbox driver (false). Always 0.
int kovex_os_nvme_list(PathSet& paths, bool product);

// The controller whose NQN matches (trailing blanks of `nqn` ignored); -2.
int find_nvme_devpath_by_nqn(std::string_view nqn, std::string& path, bool product);
// The non-NVMe disk whose WWID matches exactly; -2.
int find_scsi_devpath_by_wwid(std::string_view wwid, std::string& path);
int get_bdf_by_nqn(std::string_view nqn, PciAddress* address, bool product);
// The PCI address of the controller's parent (the slot's bridge).
int get_slot_bdf_by_nqn(std::string_view nqn, PciAddress* address, bool product);
int get_numa_node(const std::string& path, int* node);
int get_numa_node_by_nqn(std::string_view nqn, int* node);
// NQN and WWID of the disk that holds the Windows directory, found once.
std::set<std::string> get_system_disk_ids();
// "\\.\PHYSICALDRIVE<n>" of the product virtual drive with that WWID, its
// disk path when the number cannot be read, "N/A" when there is none.
int find_vd_physical_drive(std::string_view wwid, std::string& name);
// Fills the physical-device-object name of the request from its path field.
int get_pdo_name(KdrvBlkCreateReq& req);
int list_os_nvme_subsystems(OsNvmeInventory& inventory);
