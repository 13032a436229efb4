/*
 * Creates the virtual drives of a drive group and runs them through the kernel driver, with an
 * optional stripe cache on top. create_vd checks a record and takes its blocks from the group;
 * start then hands the NVMe identity and the queue limits to the driver, and stop destroys the
 * device again. State is shared through the group (its state, flags and block counters) and
 * through each drive's started, cache_mapped and dev_path. A stripe cache is a device-mapper
 * target over two drives, so both must be started and have a device path before it is set up.
 */
#include "server/drive/virtual_drive.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/win/win32.h"
#include "platform/win/winioctl.h"
#include "server/base/errors.h"
#include "server/base/strings.h"
#include "server/drive/drive_group.h"
#include "server/drive/model_enums.h"
#include "server/os/discovery.h"
#include "server/os/kdrv.h"
#include "server/os/os_files.h"

namespace {

// Disk requests of the arrival set-up; written out here as Windows defines them.
constexpr DWORD kIoctlDiskDeleteDriveLayout = 0x0007C100u;
constexpr DWORD kIoctlDiskSetCacheInformation = 0x0007C0D8u;
#pragma pack(push, 4)
// Windows reads this structure by offset, so the asserts below pin the layout. The three flag
// bytes take one byte of padding to put the first priority at 4, PrefetchScalar at 14 takes
// another to put Minimum at 16, and the 22 bytes round up to 24.
struct DiskCacheInformation {
  uint8_t ParametersSavable;
  uint8_t ReadCacheEnabled;
  uint8_t WriteCacheEnabled;
  uint32_t ReadRetentionPriority;
  uint32_t WriteRetentionPriority;
  uint16_t DisablePrefetchTransferLength;
  uint8_t PrefetchScalar;
  uint16_t Minimum;
  uint16_t Maximum;
  uint16_t MaximumBlocks;
};
#pragma pack(pop)
static_assert(sizeof(DiskCacheInformation) == 24);
static_assert(offsetof(DiskCacheInformation, ReadRetentionPriority) == 4);
static_assert(offsetof(DiskCacheInformation, DisablePrefetchTransferLength) == 12);
static_assert(offsetof(DiskCacheInformation, Minimum) == 16);

// Both an empty string and "N/A" count as not found, so a lookup that stored either is repeated at
// the next request.
bool known_path(const std::string& p) { return !p.empty() && p != "N/A"; }

// A device path that can stand as one word of a device-mapper table on a
// command line: nothing that would split it or reach the command interpreter.
bool safe_table_word(const std::string& p) {
  return !p.empty() && p.find_first_of(" \t\r\n\"'&|<>^%;`$") == std::string::npos;
}

}  // namespace

// Derives the queue depth and its order from the RAID mode and the member count. An unknown mode,
// or a RAID5/6 group with no more members than parity drives, gets the defaults of VdQueueLimits.
VdQueueLimits vd_queue_limits(uint32_t mode, uint32_t members, uint32_t parity) {
  VdQueueLimits l;
  switch (mode) {
    case kxapi::DGM_RAID5:
    case kxapi::DGM_RAID6: {
      if (members <= parity) return l;
      const uint32_t d = members - parity;
      // The depth is kept a multiple of 4 x d, where d is the number of data drives. Rounding
      // matters once the cap of 2048 applies: d = 17 gives min(2108, 2048) = 2048, then 2048 / 68
      // = 30 and 30 x 68 = 2040.
      l.depth = (std::min<uint32_t>(124 * d, 2048) / (4 * d)) * 4 * d;
      l.raid56_word = d - 1;
      // Order 5 covers depths below 256 and each doubling adds one, up to 9 at 2048. With d = 4
      // the depth is 496 and the order 6.
      l.order = l.depth < 256 ? 5 : l.depth < 512 ? 6 : l.depth < 1024 ? 7 : l.depth < 2048 ? 8 : 9;
      return l;
    }
    case kxapi::DGM_RAID1:
      l.depth = 128;
      l.order = 5;
      return l;
    case kxapi::DGM_RAID0:
    case kxapi::DGM_RAID10: {
      l.depth = std::min<uint32_t>(128 * members, 2048);
      uint32_t halvings = 0;
      // Counts how often the member count can be halved, which is its base-2 logarithm rounded
      // down. Six members go 6, 3, 1, so two halvings give order 7 with a depth of 768; from 16
      // members on, both values sit at their caps of 2048 and 9.
      for (uint32_t n = members; n >= 2; n /= 2) ++halvings;
      l.order = static_cast<uint8_t>(std::min<uint32_t>(5 + halvings, 9));
      return l;
    }
    default:
      return l;
  }
}

// Skips leading white space and reads hex digits up to the first other character, so "1A-7" gives
// 0x1A. No digit at all, or a value beyond 64 bits, gives nullopt.
std::optional<uint64_t> parse_vd_serial(const std::string& serial) {
  size_t i = 0;
  while (i < serial.size() && std::isspace(static_cast<unsigned char>(serial[i]))) ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < serial.size() && std::isxdigit(static_cast<unsigned char>(serial[i])); ++i, ++digits) {
    // Tests the value and not the digit count, so leading zeros do not use up the 16 digits. A set
    // top nibble would be shifted out by the next step.
    if (value >> 60) return std::nullopt;  // a 17th significant digit does not fit
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(serial[i])));
    value = (value << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The key packs the group id above the low 16 bits of the drive id, so group 2 with drive 3 gives
// 0x20003. stop and resume identify the drive to the kernel driver by this number alone.
KovexVirtualDrive::KovexVirtualDrive(KovexDriveGroup* dg_, const kxapi::VirtualDriveConfig& config)
    : dg(dg_),
      dg_id(dg_->dg_id),
      vd_id(static_cast<uint32_t>(config.vd_id())),
      key(static_cast<int32_t>((dg_->dg_id << 16) | (static_cast<uint32_t>(config.vd_id()) & 0xFFFF))),
      block_offset(config.block_offset()),
      block_num(config.block_num()),
      nqn(config.nqn()),
      model(config.model()),
      serial(config.serial()),
      fw_rev(config.fw_rev()),
      kernel(dg_->kernel),
      uuid(config.uuid()) {}

// Carries both ids, because device-mapper names are shared by all groups on the machine. The
// dmsetup calls and the displayed path rely on the same name.
std::string KovexVirtualDrive::mapper_name() const { return fmt::format("dg{}vd{}", dg_id, vd_id); }

// A serial that does not parse counts as 0 here; create_vd refuses such a serial before the drive
// exists.
uint64_t KovexVirtualDrive::serial_value() const { return parse_vd_serial(serial).value_or(0); }

// Three fixed bytes followed by the low 40 bits of the serial, high byte first: serial 123456789A
// ends in 12 34 56 78 9A. The value follows from the serial alone, so it is the same after each
// restart.
std::array<uint8_t, 8> KovexVirtualDrive::get_eui64() const {
  const uint64_t v = serial_value();
  return {0x65, 0xA1, 0xD3, static_cast<uint8_t>(v >> 32), static_cast<uint8_t>(v >> 24),
          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The last eight bytes repeat the EUI-64, and bytes 5 to 7 carry the upper 24 bits of the serial,
// so the whole 64-bit value is present.
std::array<uint8_t, 16> KovexVirtualDrive::get_nguid() const {
  const uint64_t v = serial_value();
  return {0x00,
          0xAB,
          0xCD,
          0xEF,
          0x00,
          static_cast<uint8_t>(v >> 56),
          static_cast<uint8_t>(v >> 48),
          static_cast<uint8_t>(v >> 40),
          0x65,
          0xA1,
          0xD3,
          static_cast<uint8_t>(v >> 32),
          static_cast<uint8_t>(v >> 24),
          static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Returns 0 also when nothing was started: already running, group not active, or zero
// initialisation still flagged. A caller that needs a running drive must look at `started`, not at
// the result.
int KovexVirtualDrive::start() {
  spdlog::info("DG{}: Start VD{} start", dg_id, vd_id);
  if (started) {
    spdlog::warn("DG{}: VD{} already started", dg_id, vd_id);
    return 0;
  }
  if (!dg_state_is_active(static_cast<int>(dg->state))) {
    spdlog::warn("DG{}: Cannot start VD{} in state {}", dg_id, vd_id, dg_state_name(static_cast<int>(dg->state)));
    return 0;
  }
  if (dg->flags & kxapi::DGF_ZERO_INIT) {
    spdlog::info("DG{}: Skip start VD{} in state {}(ZERO)", dg_id, vd_id, dg_state_name(static_cast<int>(dg->state)));
    return 0;
  }
  KdrvVdCreateReq req;
  // Zeroed as a whole before filling, so that bytes not set below reach the driver as zero and not
  // as leftovers of the stack.
  std::memset(&req, 0, sizeof(req));
  req.block_offset = block_offset;
  req.block_count = block_num;
  req.dg_id = dg_id;
  req.vd_id = vd_id;
  req.healthy = (dg->state == kxapi::DGS_OPTIMAL || dg->state == kxapi::DGS_INIT || dg->state == kxapi::DGS_RESYNC)
                    ? 1 : 0;
  kdrv_set_text(req.nqn, sizeof(req.nqn), nqn, true);
  // Model, serial and firmware revision are fixed-width fields in NVMe, 40, 20 and 8 characters,
  // hence the padded form; the NQN is text of variable length. create_vd has already held the
  // three to these widths.
  kdrv_set_padded(req.model, sizeof(req.model), model);
  kdrv_set_padded(req.serial, sizeof(req.serial), serial);
  kdrv_set_padded(req.firmware, sizeof(req.firmware), fw_rev);
  const auto nguid = get_nguid();
  const auto eui = get_eui64();
  std::memcpy(req.nguid, nguid.data(), nguid.size());
  std::memcpy(req.eui64, eui.data(), eui.size());
  // Computed from the group's member list at this moment, so a drive that is already running keeps
  // the limits it was started with.
  const VdQueueLimits limits =
      vd_queue_limits(dg->mode, static_cast<uint32_t>(dg->members.size()), dg->parity_count);
  req.queue_depth = limits.depth;
  req.qd_order = limits.order;
  req.raid56_data_minus_one = limits.raid56_word;
  req.redundant = dg->mode != kxapi::DGM_RAID0 ? 1 : 0;
  req.zero385 = 0;
  req.host_queues = dg->host_memory_forced ? 0 : 1;
  const int rc = kdrv_vd_create(kernel, req);
  if (rc != 0) {
    spdlog::error("DG{}: Can not start VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  // The device has just been created, so a path remembered from an earlier run may name another
  // disk. Emptying it makes get_dev_path search by NQN again.
  dev_path.clear();
  started = 1;
  spdlog::info("DG{}: Start VD{} end, NQN {}", dg_id, vd_id, nqn);
  return 0;
}

// When the driver refuses, `started` and dev_path stay as they were and stop can be called again.
// A stripe-cache mapping is not touched here; remove_stripe_cache does that.
int KovexVirtualDrive::stop() {
  spdlog::info("DG{}: Stop VD{} start", dg_id, vd_id);
  if (!started) {
    spdlog::warn("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  const int rc = kdrv_vd_destroy(kernel, static_cast<uint32_t>(key));
  if (rc != 0) {
    spdlog::error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  dev_path.clear();
  started = 0;
  spdlog::info("DG{}: Stop VD{} end", dg_id, vd_id);
  return 0;
}

int KovexVirtualDrive::resume() {
  spdlog::debug("DG{}: Resume VD{} start", dg_id, vd_id);
  if (!started) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  if (!dg_state_is_active(static_cast<int>(dg->state))) {
    spdlog::warn("DG{}: Cannot resume VD{} in state {}", dg_id, vd_id, dg_state_name(static_cast<int>(dg->state)));
    return 0;
  }
  if (dg->flags & kxapi::DGF_ZERO_INIT) {
    spdlog::info("DG{}: Skip resume VD{} in state {}(ZERO)", dg_id, vd_id,
                 dg_state_name(static_cast<int>(dg->state)));
    return 0;
  }
  const bool healthy = dg->state == kxapi::DGS_OPTIMAL || dg->state == kxapi::DGS_INIT;
  // The low 32 bits hold the key and bit 32 the health. For group 1, drive 2 and a healthy group
  // that is 0x100010002. Going through uint32_t keeps a key with its top bit set from spreading
  // into the upper half.
  const uint64_t value = static_cast<uint32_t>(key) | (static_cast<uint64_t>(healthy) << 32);
  const int rc = kdrv_vd_resume(kernel, value);
  if (rc < 0) {
    spdlog::error("DG{}: Failed to resume VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  spdlog::debug("DG{}: Resume VD{} end", dg_id, vd_id);
  return 0;
}

// Being const, it does not keep what it finds: until refresh_dev_path has stored a path, each call
// searches again.
std::string KovexVirtualDrive::get_dev_path() const {
  if (known_path(dev_path)) return dev_path;
  std::string name;
  find_vd_physical_drive(nqn, name);
  return name;
}

void KovexVirtualDrive::refresh_dev_path() {
  if (known_path(dev_path)) return;
  std::string name;
  find_vd_physical_drive(nqn, name);
  dev_path = name;
}

// A drive that serves as another's cache shows a label instead of a path, and a cached drive shows
// its mapping, or nothing while that does not exist. `raw` gives the stored path without starting
// a search.
std::string KovexVirtualDrive::get_display_path(bool raw) const {
  if (cached_vd) return "= Stripe Cache =";
  if (cache_vd) return (started && cache_mapped) ? "/dev/mapper/" + mapper_name() : std::string();
  return raw ? dev_path : get_dev_path();
}

// A cache that is not optimal hides the group's own state, so a cached drive shows as optimal only
// when both sides are.
uint32_t KovexVirtualDrive::get_state() const {
  if (cache_vd) {
    const uint32_t cs = cache_vd->get_state();
    if (cs != kxapi::DGS_OPTIMAL) return cs;
  }
  return dg->state;
}

// Looks at the open count of the stripe-cache mapping. The mapping is named after the cached
// drive, so a drive that serves as the cache asks under the name of the drive it caches.
int KovexVirtualDrive::check_open() const {
  spdlog::debug("DG{}: Checking VD{}", dg_id, vd_id);
  if (!started) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  const KovexVirtualDrive* target = cache_vd ? this : cached_vd;
  if (!target || !target->cache_mapped) return 0;
  std::string out;
  const int rc = os_exec(fmt::format("dmsetup info -c -o open --noheadings /dev/mapper/{}", target->mapper_name()), out);
  const std::string text = [&] {
    size_t i = 0;
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    return out.substr(i);
  }();
  // Only a successful command that prints the number 0 counts as not open. The digit test comes
  // first because strtoull also returns 0 for text, which would make an error message look like a
  // closed device.
  if (rc == 0 && !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) &&
      std::strtoull(text.c_str(), nullptr, 10) == 0)
    return 0;
  return -kovex::KX_EBUSY;
}

void KovexVirtualDrive::warn_if_running() const {
  if (started) spdlog::error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id, vd_id);
}

int KovexVirtualDrive::setup_stripe_cache(bool clear) {
  if (!cache_vd) {
    spdlog::error("BUG: cache_vd not set while setting up stripe-cache");
    return -kovex::KX_EINVAL;
  }
  if (!started) {
    spdlog::error("BUG: VD not started while setting up stripe-cache");
    return -kovex::KX_EINVAL;
  }
  if (!cache_vd->started) {
    spdlog::error("BUG: Cache VD not started while setting up stripe-cache");
    return -kovex::KX_EINVAL;
  }
  if (cache_mapped) return 0;
  std::string cache_path, own_path;
  // Looks both paths up at most six times with a second between tries, so the caller can be held
  // for about five seconds before -KX_ENODEV.
  for (int attempt = 0;; ++attempt) {
    cache_path = cache_vd->get_dev_path();
    own_path = get_dev_path();
    if (known_path(cache_path) && known_path(own_path)) break;
    if (attempt == 5) return -kovex::KX_ENODEV;
    sleep_sec(1);
  }
  if (!safe_table_word(cache_path) || !safe_table_word(own_path)) {
    spdlog::error("Failed to add stripe cache: device path {} or {} cannot be passed", own_path, cache_path);
    return -kovex::KX_EINVAL;
  }
  // Must happen before the mapping is created, so that the new target does not find what an
  // earlier use left at the start of the cache device.
  if (clear) {
    const int rc = write_zeros(cache_path, 0, 4096);
    if (rc < 0) return rc;
  }
  std::string out;
  // A device-mapper table counts in 512-byte sectors while block_num counts 4096-byte blocks,
  // hence the factor 8: 1000 blocks become 8000 sectors.
  const int rc = os_exec(fmt::format("dmsetup create {} --table \"0 {} stripecache {} {} {} 0\"", mapper_name(),
                                     block_num * 8, dg->data_drive_count(), own_path, cache_path),
                         out);
  if (rc != 0) {
    spdlog::error("Failed to add stripe cache: {}", rc);
    return rc;
  }
  cache_mapped = 1;
  return 0;
}

int KovexVirtualDrive::remove_stripe_cache(bool wait, float* progress) {
  if (!cache_mapped) return 0;
  if (wait) {
    float p = 0;
    const int rc = check_flush_progress(p);
    if (progress) *progress = p;
    if (rc != 0) return rc;
    if (p != 1.0f) return -kovex::KX_EAGAIN;
  }
  // cache_mapped is cleared only after the removal has worked, so a failed removal can be
  // repeated. Without `wait` this point is reached with no look at the flush.
  const int rc = os_dm_remove(mapper_name());
  if (rc != 0) {
    spdlog::error("Failed to remove stripe cache: {}", rc);
    return rc;
  }
  cache_mapped = 0;
  return 0;
}

// Sends a message to the existing mapping and does not wait for the flush itself;
// check_flush_progress reads the status afterwards.
int KovexVirtualDrive::start_cache_flush() {
  std::string out;
  const int rc = os_exec(fmt::format("dmsetup message /dev/mapper/{} 0 cleaner", mapper_name()), out);
  if (rc < 0) {
    spdlog::error("Failed to start flushing stripe cache: {}", rc);
    return rc;
  }
  return 0;
}

int KovexVirtualDrive::check_flush_progress(float& progress) {
  if (!cache_vd) {
    progress = 1.0f;
    return 0;
  }
  std::string out;
  const int rc = os_exec(fmt::format("dmsetup status /dev/mapper/{}", mapper_name()), out);
  if (rc != 0) {
    spdlog::debug("Failed to check flush progress: {}", rc);
    return rc;
  }
  std::vector<std::string> tokens;
  split_string(out, " \t\r\n", tokens);
  // The fields at index 4 and 5 are read below, so a shorter status line has to be refused first.
  if (tokens.size() < 6) {
    spdlog::debug("Failed to parse progress string");
    return -kovex::KX_EINVAL;
  }
  const double total = std::strtod(tokens[4].c_str(), nullptr);
  const double dirty = std::strtod(tokens[5].c_str(), nullptr);
  // strtod gives 0 for text that is not a number, so this catches an unreadable field as well as a
  // division by zero.
  if (total == 0) {
    spdlog::debug("Failed to parse total dirty blocks");
    return -kovex::KX_EINVAL;
  }
  progress = static_cast<float>(dirty / total);
  return 0;
}

namespace {
// Shares read and write access, as other handles to the disk may be open already. The caller
// closes the handle, and must check for INVALID_HANDLE_VALUE first.
HANDLE open_vd_disk(const std::string& path, int32_t dg_id, int32_t vd_id) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    spdlog::debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, dg_id, vd_id, GetLastError());
  return h;
}
}  // namespace

void KovexVirtualDrive::clear_disk_layout() { clear_disk_layout(get_dev_path(), dg_id, vd_id); }
void KovexVirtualDrive::enable_disk_write_back() { enable_disk_write_back(get_dev_path(), dg_id, vd_id); }

// Erases the partition information of whatever disk `path` names, so the path must belong to the
// virtual drive. The ids serve the log text only, and a failure is logged without being reported
// to the caller.
void KovexVirtualDrive::clear_disk_layout(const std::string& path, int32_t dg_id, int32_t vd_id) {
  HANDLE h = open_vd_disk(path, dg_id, vd_id);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD returned = 0;
  if (!DeviceIoControl(h, kIoctlDiskDeleteDriveLayout, nullptr, 0, nullptr, 0, &returned, nullptr))
    spdlog::debug("Clean VD failed. LastError={}", GetLastError());
  CloseHandle(h);
}

void KovexVirtualDrive::enable_disk_write_back(const std::string& path, int32_t dg_id, int32_t vd_id) {
  HANDLE h = open_vd_disk(path, dg_id, vd_id);
  if (h == INVALID_HANDLE_VALUE) return;
  DiskCacheInformation info;
  // The request sends the whole structure, so the retention and prefetch fields go out as 0 along
  // with the three flags set here.
  std::memset(&info, 0, sizeof(info));
  info.ParametersSavable = 1;
  info.ReadCacheEnabled = 1;
  info.WriteCacheEnabled = 1;
  DWORD returned = 0;
  if (!DeviceIoControl(h, kIoctlDiskSetCacheInformation, &info, sizeof(info), nullptr, 0, &returned, nullptr))
    spdlog::debug("Enable disk wb failed. LastError={}", GetLastError());
  CloseHandle(h);
}

// The checks all come before the first change to the group, so a null result leaves its drives and
// block counters as they were.
KovexVirtualDrive* create_vd(KovexDriveGroup& dg, const kxapi::VirtualDriveConfig& cfg) {
  const uint64_t blocks = cfg.block_num();
  spdlog::info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg.dg_id, cfg.vd_id(), cfg.vd_id(), blocks,
               blocks * 4096);
  auto within = [](const std::string& s, size_t max) { return !s.empty() && s.size() <= max; };
  if (!within(cfg.nqn(), 222) || !within(cfg.model(), 40) || !within(cfg.serial(), 20) || !within(cfg.fw_rev(), 8)) {
    spdlog::error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  if (cfg.vd_id() < 0 || cfg.vd_id() >= static_cast<int32_t>(KOVEX_MAX_VDS)) {
    spdlog::error("DG{}: VD id {} out of range", dg.dg_id, cfg.vd_id());
    return nullptr;
  }
  // The serial becomes the EUI-64 and NGUID when the VD starts: refuse it now,
  // not on the GPU thread then.
  if (!parse_vd_serial(cfg.serial())) {
    spdlog::error("DG{}: VD{} serial \"{}\" is not a hexadecimal number", dg.dg_id, cfg.vd_id(), cfg.serial());
    return nullptr;
  }
  // Drives lie one after another without gaps, so records must be created in ascending order of
  // offset. After drives of 100 and 50 blocks, the next one must start at 150.
  if (cfg.block_offset() != dg.used_block_num) {
    spdlog::error("DG{}: VD{} block offset {} != {}", dg.dg_id, cfg.vd_id(), cfg.block_offset(), dg.used_block_num);
    return nullptr;
  }
  if (blocks == 0 || blocks > dg.free_block_num) {
    spdlog::error("DG{}: VD{} size {} blocks does not fit the {} free blocks", dg.dg_id, cfg.vd_id(), blocks,
                  dg.free_block_num);
    return nullptr;
  }
  if (dg.vds.count(cfg.vd_id())) {
    spdlog::error("DG{}: VD{} exists already", dg.dg_id, cfg.vd_id());
    return nullptr;
  }
  auto [it, inserted] = dg.vds.emplace(cfg.vd_id(), KovexVirtualDrive(&dg, cfg));
  KovexVirtualDrive& vd = it->second;
  spdlog::info("VD{}: offb {} lenb {}", vd.vd_id, vd.block_offset, vd.block_num);
  // Free and used move together by the same amount, which keeps their sum constant and makes
  // used_block_num the offset required of the next drive.
  dg.free_block_num -= blocks;
  dg.used_block_num += blocks;
  dg.last_vd_id = std::max(dg.last_vd_id, cfg.vd_id());
  spdlog::info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg.dg_id, vd.vd_id, dg.dg_id,
               dg.free_block_num, dg.free_block_num * 4096);
  // Points into dg.vds: the group owns the drive, and the pointer ends with its entry there.
  return &vd;
}
