/*
 * Maps the storage model's numbers to display texts, one text to a number, and sorts states into
 * groups. The functions take plain int and end in a default case, so a number outside the lists
 * yields a fallback text or false and never an error. They share no state and can be called from
 * any thread.
 */
#include "server/drive/model_enums.h"

#include <cctype>

#include "kovexapi.pb.h"

namespace {
std::string lower(std::string_view text) {
  std::string s(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F become where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// Offline, failed and unlisted numbers count as inactive, so a newly added state stays inactive
// until it is named here.
bool dg_state_is_active(int state) {
  switch (state) {
    case kxapi::DGS_OPTIMAL:
    case kxapi::DGS_DEGRADED:
    case kxapi::DGS_PARTIALLY_DEGRADED:
    case kxapi::DGS_RECOVERY:
    case kxapi::DGS_INIT:
    case kxapi::DGS_RESYNC:
    case kxapi::DGS_RESCUE:
      return true;
    default:
      return false;
  }
}

bool pd_is_in_use(int state) { return state == kxapi::PDS_ONLINE || state == kxapi::PDS_REBUILD; }

// Also gates NVMePCIDrive::update_smart, so changing this list changes which drives have their
// SMART data collected and hung reads detected.
bool pd_state_has_metadata(int state) {
  return state == kxapi::PDS_ONLINE || state == kxapi::PDS_HOTSPARE || state == kxapi::PDS_REBUILD ||
         state == kxapi::PDS_UNCONFIGURED_GOOD;
}

std::string raid_level_name(int mode) {
  switch (mode) {
    case kxapi::DGM_RAID0: return "RAID0";
    case kxapi::DGM_RAID1: return "RAID1";
    case kxapi::DGM_RAID10: return "RAID10";
    case kxapi::DGM_RAID5: return "RAID5";
    case kxapi::DGM_RAID6: return "RAID6";
    default: return "UNKNOWN";
  }
}

std::string dg_state_name(int state) {
  switch (state) {
    case kxapi::DGS_OFFLINE: return "offline";
    case kxapi::DGS_OPTIMAL: return "optimal";
    case kxapi::DGS_DEGRADED: return "degraded";
    case kxapi::DGS_PARTIALLY_DEGRADED: return "partially degraded";
    case kxapi::DGS_RECOVERY: return "recovery";
    case kxapi::DGS_FAILED: return "failed";
    case kxapi::DGS_INIT: return "init";
    case kxapi::DGS_RESYNC: return "resync";
    case kxapi::DGS_RESCUE: return "rescue";
    default: return "unknown";
  }
}

std::string pd_state_name(int state) {
  switch (state) {
    case kxapi::PDS_ONLINE: return "online";
    case kxapi::PDS_HOTSPARE: return "hotspare";
    case kxapi::PDS_FAILED: return "failed";
    case kxapi::PDS_OFFLINE: return "offline";
    case kxapi::PDS_REBUILD: return "rebuild";
    case kxapi::PDS_MISSING: return "missing";
    case kxapi::PDS_UNCONFIGURED_GOOD: return "unconfigured good";
    case kxapi::PDS_UNCONFIGURED_BAD: return "unconfigured bad";
    default: return "unknown";
  }
}

std::string pd_type_name(int type) {
  switch (type) {
    case kxapi::PDT_NVME_PCI: return "NVME_PCI";
    case kxapi::PDT_NVME_FABRIC: return "NVME_FABRIC";
    case kxapi::PDT_SCSI: return "SCSI";
    case kxapi::PDT_FAKE: return "FAKE";
    case kxapi::PDT_GENERIC_BLK: return "GENERIC_BLK";
    case kxapi::PDT_NVME_FABRIC_NS: return "NVME_FABRIC_NS";
    default: return "UNKNOWN";
  }
}

std::string rebuild_speed_name(int speed) {
  switch (speed) {
    case kxapi::RBS_LOW: return "low";
    case kxapi::RBS_NORMAL: return "normal";
    case kxapi::RBS_HIGH: return "high";
    // The fallback differs from the other functions' "unknown". The speeds are not consecutive
    // numbers, so 2, which lies between low (1) and normal (4), ends up here too.
    default: return "(null)";
  }
}

// Case is ignored but blanks are not: "Bad" gives PDM_BAD, while " online" and empty text give
// PDM_UNKNOWN, which doubles as the failure result.
int parse_pd_marker(std::string_view text) {
  const std::string s = lower(text);
  if (s == "offline") return kxapi::PDM_OFFLINE;
  if (s == "online") return kxapi::PDM_ONLINE;
  if (s == "bad") return kxapi::PDM_BAD;
  if (s == "good") return kxapi::PDM_GOOD;
  return kxapi::PDM_UNKNOWN;
}
