// The MD mode: drive groups that are Linux software-RAID arrays kept in the
// tool's own MD configuration file (group IDs above 3, drive IDs from 32 up),
// merged into the list, describe and delete commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ctl/common/args.h"
#include "ctl/kxoutput/status.h"
#include "kovexapi.pb.h"

namespace kovexctl {

struct Settings;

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
  // Loads the configuration, lets `edit` change it and saves it, all under
  // the exclusive lock of the file, so that two changes never interleave.
  // A load failure gives code 9 "Failed to load MD config"; an error of
  // `edit` is returned as it is and nothing is saved.
  virtual Err ChangeMDConfig(const std::function<Err(kxapi::MDConfig&)>& edit) = 0;
  virtual Parsed<MD> GetMDInfoByUUID(const std::string& uuid) = 0;
  virtual Parsed<std::string> GetNvmeDevicePath(const std::string& nqn) = 0;
  // "/dev/<name>" of the array with this UUID, empty when there is none.
  virtual std::string ArrayDevicePath(const std::string& uuid) = 0;
};

// The installed tool's source: the file, the sysfs trees and the device links
// of the host, each below the root folder, and the host's mdadm.
std::shared_ptr<MdSource> NewSystemMdSource(const Settings& settings);

// Writes the configuration atomically (a temporary file in the same folder,
// flushed to the disk, then renamed over the file), creating the folder with
// mode 0755; the file has mode 0644.
Err SaveMDConfig(const std::filesystem::path& file, const kxapi::MDConfig& config);

// Removes an MD drive group and its drives from the configuration: code 5
// "DG%d not found" when there is no such group.
Err DeleteDG(MdSource& md, uint32_t dg_id);

// The state text of one member drive of an MD group, and of the group. A
// group whose RAID level cannot survive its failed members is FAILED.
std::string GetPDState(MdSource& md, const kxapi::MDDriveGroup& group, const std::string& nqn);
std::string GetDGState(MdSource& md, const kxapi::MDDriveGroup& group);
// An array's state for a virtual drive: "OFFLINE" when the array is not
// found, "REBUILD (12.50%)" while it rebuilds.
std::string ArrayStateText(MdSource& md, const std::string& uuid);

// The helpers of the system source, for its tests.
namespace mdutil {
// Key=value lines split at the first "=".
std::map<std::string, std::string> parseKeyValuePair(const std::string& text);
// "/dev/nvme0n1p2" gives "/dev/nvme0n1".
std::string trimPartitionSuffix(const std::string& path);
// The most failed members an array of the RAID level written in `mode`
// ("raid5", "RAID5") can survive; none for a level the tool does not know.
std::optional<int> FailuresSurvived(const std::string& mode, int members);
}  // namespace mdutil

}  // namespace kovexctl
