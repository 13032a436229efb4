// What restore config needs of the machine: the Windows device and disk
// calls it makes (the storage-port controllers and their drivers, the disk
// list, a disk's capacity, seeks and raw reads), as a small interface with
// one implementation per platform. This build's implementation serves the
// simulated machine: its machine file names the drives and their backing
// files, and its control socket tells whether it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ctl/common/args.h"
#include "ctl/kxoutput/status.h"

namespace kovexctl {

struct Settings;

// The driver description of the product's controllers.
inline constexpr const char* kKovexControllerDriver = "Kovex NVMe Controller";

// One storage-port controller as the device enumeration reports it.
struct StorageController {
  std::string instance_id;  // how messages name it
  std::string driver_description;
};

// An open disk (CreateFile on "\\.\PhysicalDriveN").
class DiskHandle {
 public:
  virtual ~DiskHandle() = default;
  // IOCTL_STORAGE_READ_CAPACITY: the number of blocks and the block length.
  virtual Err QueryDiskSize(uint64_t* blocks, uint32_t* block_size) = 0;
  // SetFilePointer from the start; an offset of 2^63 or more is refused.
  virtual Err Seek(uint64_t offset) = 0;
  // ReadFile at the file pointer, which moves on; `*got` may fall short of
  // `len` at the end of the disk.
  virtual Err Read(void* buf, size_t len, size_t* got) = 0;
};

class RestorePlatform {
 public:
  virtual ~RestorePlatform() = default;
  // False while the server's service (or the machine it owns) runs.
  virtual bool ServiceStopped() = 0;
  // The storage-port controllers whose driver description equals `keyword`
  // without regard to case.
  virtual Parsed<std::vector<StorageController>> FindControllers(const std::string& keyword) = 0;
  // Installs the first compatible driver whose description differs from
  // `keyword` (DiInstallDevice). `*moved` tells whether a driver was
  // installed and its disk shows now; a driver that needs a restart first
  // sets `*needs_reboot`.
  virtual Err UnbindDriverByDevice(const StorageController& c, const std::string& keyword, bool* moved,
                                   bool* needs_reboot) = 0;
  // The disk paths of the present disks ("\\.\PhysicalDrive3"), in the order
  // of the disk interface list.
  virtual Parsed<std::vector<std::string>> EnumPhysicalDrives() = 0;
  virtual Parsed<std::unique_ptr<DiskHandle>> OpenDisk(const std::string& path) = 0;
};

// The simulated machine below the root folder: the machine file of
// `settings.machine_file`, or the embedded default one.
std::unique_ptr<RestorePlatform> NewSimulatedRestorePlatform(const Settings& settings);

}  // namespace kovexctl
