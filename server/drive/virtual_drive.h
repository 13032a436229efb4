#pragma once
// KovexVirtualDrive: a contiguous range of 4 KiB blocks of a drive group that
// the kernel driver presents to Windows as an NVMe disk, with its NVMe
// identity (NQN, model, serial, firmware, EUI-64, NGUID), its started mark,
// its Windows device path and the links of the stripe-cache feature (one VD
// serving as write cache in front of another through a device-mapper target).
// Owned by value in its group's VD map; every operation runs under the
// service mutex.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kovexapi.pb.h"
#include "server/os/kovex_handle.h"

class KovexDriveGroup;

// Queue limits that a VD's start hands the driver.
struct VdQueueLimits {
  uint32_t depth = 0;
  uint8_t order = 0;
  uint32_t raid56_word = 0;  // RAID5/6: data members - 1
};
// For a group of `members` members with `parity` parity members.
VdQueueLimits vd_queue_limits(uint32_t mode, uint32_t members, uint32_t parity);

// The serial text read as a hexadecimal 64-bit number (leading blanks
// skipped, reading stops at the first non-hex character); nullopt when it has
// no leading number or the number does not fit in 64 bits.
std::optional<uint64_t> parse_vd_serial(const std::string& serial);

class KovexVirtualDrive {
 public:
  KovexVirtualDrive(KovexDriveGroup* dg, const kxapi::VirtualDriveConfig& config);

  // 0 (also when skipped: already started, group not active, zeroing), or the
  // driver's error.
  int start();
  int stop();
  // 0 (also when skipped) or the driver's negative error.
  int resume();

  std::array<uint8_t, 8> get_eui64() const;
  std::array<uint8_t, 16> get_nguid() const;
  // The serial as a number; create_vd has refused serials that do not parse.
  uint64_t serial_value() const;

  // The stored path, or the one found by the NQN when it is empty or "N/A".
  std::string get_dev_path() const;
  void refresh_dev_path();
  std::string get_display_path(bool raw) const;
  // kxapi::DriveGroupState: the cache VD's when it has one that is not
  // optimal, else the group's.
  uint32_t get_state() const;
  // 0 idle, -16 busy.
  int check_open() const;
  void warn_if_running() const;

  int setup_stripe_cache(bool clear);
  int remove_stripe_cache(bool wait, float* progress);
  int start_cache_flush();
  int check_flush_progress(float& progress);

  // Disk set-up when the VD's disk arrives: delete its partition layout /
  // switch write-back caching on. Failures are logged.
  void clear_disk_layout();
  void enable_disk_write_back();
  // The same on the disk at `path` (DG`dg_id`/VD`vd_id` in the log), with no
  // drive model in hand: the layout's deletion writes through the group, so
  // callers run it without the service lock.
  static void clear_disk_layout(const std::string& path, int32_t dg_id, int32_t vd_id);
  static void enable_disk_write_back(const std::string& path, int32_t dg_id, int32_t vd_id);

  // ---- fields ----------------------------------------------------------------------
  KovexDriveGroup* dg = nullptr;
  uint32_t dg_id = 0;
  uint32_t vd_id = 0;
  int32_t key = 0;  // dg_id << 16 | vd_id
  uint64_t block_offset = 0;
  uint64_t block_num = 0;
  std::string nqn;
  std::string model;
  std::string serial;
  std::string fw_rev;
  std::shared_ptr<KovexHandle> kernel;
  uint8_t started = 0;
  uint32_t exported = 0;
  uint64_t uuid = 0;
  KovexVirtualDrive* cache_vd = nullptr;   // the VD serving as this one's stripe cache
  KovexVirtualDrive* cached_vd = nullptr;  // the VD this one is the stripe cache of
  std::string dev_path;
  uint8_t cache_mapped = 0;

 private:
  std::string mapper_name() const;  // "dg<G>vd<V>"
};

// Adds a VD to the group from its stored record and returns it (inside the
// group's map), or null when the record is refused: identity lengths (NQN
// 1-222, model 1-40, serial 1-20, firmware 1-8), a serial that does not read
// as a hexadecimal number, a block offset other than the group's used blocks,
// a size of 0 or above the free blocks, or an id in use. Not started.
KovexVirtualDrive* create_vd(KovexDriveGroup& dg, const kxapi::VirtualDriveConfig& config);
