#pragma once
// The drive factory: the right kind of KovexPhysicalDrive from a persisted
// record, and the identifier an administrator gives turned into a drive type
// and device path.
#include <memory>
#include <string>
#include <string_view>

#include "server/drive/physical_drive.h"
#include "server/os/discovery.h"

// Identifier prefixes of the kinds without an NVMe or SCSI identity.
inline constexpr std::string_view KOVEX_ID_NVMEOF = "kovex.nvmeof:";
inline constexpr std::string_view KOVEX_ID_FAKE = "kovex.fake:";
inline constexpr std::string_view KOVEX_ID_BLK = "kovex.blk:";

// PDT_NVME_PCI, PDT_NVME_FABRIC, PDT_SCSI, PDT_FAKE or PDT_GENERIC_BLK build
// their kind and initialise it (a drive that cannot be found is returned in
// PDS_MISSING); any other type gives none.
std::shared_ptr<KovexPhysicalDrive> create_physical_drive(
    std::shared_ptr<KovexHandle> kernel, std::shared_ptr<DriveDMASpace> dma_space,
    std::shared_ptr<DriveGPUDevice> gpu, std::shared_ptr<DriveLedManager> led_manager, IPCPage* ipc,
    const kxapi::PhysicalDriveConfig& config);

// The type (kxapi::PhysicalDriveType) and device path of an identifier.
// `inventory` is the caller's NVMe inventory, or null to list one. 0; -2 not
// found; -22 a "kovex.blk:" path that is not a block device or is the system
// disk; or the listing's error.
int resolve_wwid(std::string_view identifier, std::string& devpath, int& type,
                 const OsNvmeInventory* inventory = nullptr);

// The namespace of the inventory known by this WWID, with its subsystem; null
// when there is none.
const OsNvmeNamespace* find_namespace_by_wwid(const OsNvmeInventory& inventory, const std::string& wwid,
                                              const OsNvmeSubsystem** subsystem);

// A "kovex.blk:" device path names a device (\\?\ or \\.\), not a file, and
// not the disk that holds Windows. 0 or -22 (logged).
int check_blk_device_path(const std::string& path);
