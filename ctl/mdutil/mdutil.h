// The MD mode: drive groups that are Linux software-RAID arrays kept in the
// tool's own MD configuration file (group IDs above 3, drive IDs from 32 up),
// merged into the list and describe commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "ctl/common/args.h"
#include "ctl/kxoutput/status.h"
#include "kovexapi.pb.h"

namespace kovexctl {

// One array as the system reports it.
struct MD {
  std::string Name, Metadata, UUID, Level, State;
  int NrDevices = 0;
  std::map<int, std::string> Devices;
  std::map<std::string, std::string> DeviceState;
  uint64_t Capacity = 0;
  double SyncStatus = 0;
  uint64_t SyncPos = 0;
};

// Where the MD objects come from: the configuration file and the host's view
// of the arrays and NVMe devices.
class MdSource {
 public:
  virtual ~MdSource() = default;
  // The MD configuration; an absent file is an empty configuration.
  virtual Err LoadMDConfig(kxapi::MDConfig* out) = 0;
  virtual Parsed<MD> GetMDInfoByUUID(const std::string& uuid) = 0;
  virtual Parsed<std::string> GetNvmeDevicePath(const std::string& nqn) = 0;
  // "/dev/<name>" of the array with this UUID, empty when there is none.
  virtual std::string ArrayDevicePath(const std::string& uuid) = 0;
};

// The installed tool's source: the file below the root folder. The array and
// device lookups of the host find nothing yet: every MD member reads as
// missing and every array as offline.
std::shared_ptr<MdSource> NewSystemMdSource(std::filesystem::path config_file);

// The state text of one member drive of an MD group, and of the group.
std::string GetPDState(MdSource& md, const kxapi::MDDriveGroup& group, const std::string& nqn);
std::string GetDGState(MdSource& md, const kxapi::MDDriveGroup& group);
// An array's state for a virtual drive: "OFFLINE" when the array is not
// found, "REBUILD (12.50%)" while it rebuilds.
std::string ArrayStateText(MdSource& md, const std::string& uuid);

}  // namespace kovexctl
