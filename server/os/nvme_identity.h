#pragma once
// What the storage model needs to know about a disk or an NVMe controller
// that Windows drives itself: NVMe identify data, SMART log and features
// through the operating system's NVMe pass-through, a whole-device trim, and
// the identity under which the configuration knows a drive (the subsystem NQN
// of an NVMe drive, the WWID of any other disk).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/win32.h"
#include "server/os/device_bytes.h"

// kxapi::PhysicalDriveType values that get_disk_identity reports.
inline constexpr uint32_t OS_PDT_NVME_PCI = 1;
inline constexpr uint32_t OS_PDT_SCSI = 3;

// Controller limits reported with the identity. This layer does not measure
// them: the record comes back reset, all 0 and max_queue_entries 0xdeadbeef
// ("not measured"), timeout_ms 0 ("not known").
inline constexpr uint32_t NVME_LIMITS_NOT_MEASURED = 0xdeadbeef;
struct NvmeCtrlLimits {
  uint32_t mdts;               // power of two of memory pages
  uint32_t lba_shift;
  uint32_t mpsmin;
  uint32_t max_queue_entries;
  uint32_t timeout_ms;
};
using NvmeControllerLimits = NvmeCtrlLimits;

// ---- on an open handle -------------------------------------------------------------
int nvme_identify_ctrl(HANDLE h, uint8_t data[4096]);
int nvme_identify_ns(HANDLE h, uint32_t nsid, uint8_t data[4096]);
int nvme_get_smart_data(HANDLE h, uint8_t data[512]);
int nvme_get_feature(HANDLE h, uint32_t feature, uint32_t cdw11, uint32_t* value);
int nvme_set_feature(HANDLE h, uint32_t feature, uint32_t value);
int nvme_dealloc(HANDLE h);
int scsi_get_dev_model(HANDLE h, std::string& model);
int scsi_get_dev_wwid(HANDLE h, std::string& wwid);
int scsi_get_dev_size(HANDLE h, uint64_t* size);

// ---- on a device path (opened and closed by the call) -------------------------------
int nvme_get_caps(const std::string& path, uint64_t* caps);
int kovex_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, uint64_t* size,
                           std::string& transport, NvmeCtrlLimits* limits = nullptr);
// Copies the 512-byte SMART / health log into `log` only on success.
int nvme_get_smart_log(const std::string& path, uint8_t log[512]);
int nvme_get_vwc(const std::string& path, bool* enabled);
int nvme_set_vwc(const std::string& path, bool enable);
int nvme_dealloc_all(const std::string& path);
// WWID, model and size of a disk; the flag byte is always cleared. The result
// is that of the size query: a disk without identifier page or descriptor
// still succeeds, with the WWID or model left as passed.
int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                      uint64_t* size, uint8_t* flags = nullptr);
// NQN (OS_PDT_NVME_PCI) for an NVMe disk path, WWID (OS_PDT_SCSI) for another
// disk, -22 for a disk of this product's own virtual drives.
int get_disk_identity(const std::string& path, std::string& identity, uint32_t* type);

// Opens a device path as the path-level functions do (read/write, shared,
// existing, not overlapped); INVALID_HANDLE_VALUE with the error logged.
HANDLE open_device_path(const std::string& path);
