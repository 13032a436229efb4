// The metadata area of a physical drive: region transfers, wiping and the
// start-up check against the running configuration.
#include "server/drive/metadata.h"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <vector>

#include "kovexapi.pb.h"
#include "server/base/errors.h"
#include "server/drive/model_enums.h"
#include "server/drive/physical_drive.h"

// Feeds zlib in chunks because its length argument is a uInt, which can be narrower than size_t.
// The running value is carried from chunk to chunk, so the split does not change the result. Empty
// input gives 0.
uint32_t kovex_crc32(const void* data, size_t len) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(len, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, p, chunk);
    p += chunk;
    len -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

KovexMetaHeader make_meta_header(uint64_t uuid_low, uint64_t uuid_high, std::string_view config_bytes,
                                 uint64_t timestamp) {
  KovexMetaHeader h;
  // Clears the reserved bytes too. Reserved_1 has to stay 0, since check_metadata takes a nonzero
  // value there for the old format.
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.Magic, KOVEX_META_MAGIC, sizeof(h.Magic));
  h.Version = KOVEX_META_VERSION;
  h.Timestamp = timestamp;
  h.UuidLow = uuid_low;
  h.UuidHigh = uuid_high;
  h.KovexConfSize = static_cast<uint32_t>(config_bytes.size());
  h.KovexConfCrc = kovex_crc32(config_bytes.data(), config_bytes.size());
  // Computed last: bytes 0-63 take in every field set above, including the copy's CRC at byte 60,
  // while HeaderCrc itself starts at 64.
  h.HeaderCrc = kovex_crc32(&h, 64);
  return h;
}

namespace {

// Byte offset of region `r` on the drive, or false when it cannot be represented.
bool region_offset(const KovexPhysicalDrive& pd, int r, uint64_t* offset) {
  // The product may wrap, but it is unsigned and goes unused when the next test fails. With 1000
  // usable sectors the base is 512000, so the configuration region starts at 516096.
  const uint64_t base = pd.usable_sectors * 512;
  if (pd.usable_sectors > std::numeric_limits<uint64_t>::max() / 512) return false;
  const uint64_t off = metadata_region_table[r].offset;
  if (base > std::numeric_limits<uint64_t>::max() - off) return false;
  *offset = base + off;
  return true;
}

// Saturates instead of wrapping, so an overflowing sector count does not look like a tiny drive in
// the length checks. region_offset is what rejects such a drive.
uint64_t usable_bytes(const KovexPhysicalDrive& pd) {
  if (pd.usable_sectors > std::numeric_limits<uint64_t>::max() / 512) return std::numeric_limits<uint64_t>::max();
  return pd.usable_sectors * 512;
}

bool valid_region(int r) { return r >= 0 && r < METADATA_REGION_COUNT; }

// One internal transfer of the drive.
int transfer(KovexPhysicalDrive& pd, uint32_t op, const void* buf, uint64_t offset, uint64_t len) {
  KdrvInternalIoReq req{};
  req.op = op;
  req.buf = reinterpret_cast<uint64_t>(buf);
  req.offset = offset;
  req.len = len;
  return pd.internal_io(req);
}

}  // namespace

bool KovexPhysicalDrive::has_metadata_area() const {
  // A fake drive cannot transfer at all; a legacy drive was made without the area.
  return !(flags & kxapi::PDF_NO_METADATA) && pd_type != kxapi::PDT_FAKE;
}

// A drive without the area is an error here, whereas write_metadata_region reports success for it:
// a reader must not mistake an unfilled buffer for data. A zero length returns 0 and leaves the
// buffer untouched.
int KovexPhysicalDrive::read_metadata_region(int r, void* buf, uint64_t len) {
  if (!valid_region(r)) {
    spdlog::error("PD{}: no metadata region {}", pd_id, r);
    return -kovex::KX_EINVAL;
  }
  if (flags & kxapi::PDF_NO_METADATA) {
    spdlog::error("PD{}: can not internal read metadata in legacy PD", pd_id);
    return -1;
  }
  if (pd_type == kxapi::PDT_FAKE) {
    spdlog::error("PD{}: can not internal read metadata in fake PD", pd_id);
    return -1;
  }
  const MetadataRegion& region = metadata_region_table[r];
  if (len > region.max_length) {
    spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id, region.name, len,
                 region.max_length);
    return -KX_E_TOO_LARGE;
  }
  if (len == 0) {
    spdlog::warn("PD{}: Internal read size = 0", pd_id);
    return 0;
  }
  uint64_t offset = 0;
  if (len > usable_bytes(*this) || !region_offset(*this, r, &offset)) {
    spdlog::error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id, len, usable_bytes(*this));
    return -KX_E_TOO_LARGE;
  }
  return transfer(*this, KDRV_IO_READ, buf, offset, len);
}

// Returns 0 for legacy and fake drives without writing, so 0 does not prove that a copy is on the
// drive. The empty and drive-size checks are left to write_reserved.
int KovexPhysicalDrive::write_metadata_region(int r, const void* buf, uint64_t len) {
  if (!valid_region(r)) {
    spdlog::error("PD{}: no metadata region {}", pd_id, r);
    return -kovex::KX_EINVAL;
  }
  if (flags & kxapi::PDF_NO_METADATA) {
    spdlog::debug("PD{}: skip internal write metadata in legacy PD", pd_id);
    return 0;
  }
  if (pd_type == kxapi::PDT_FAKE) {
    spdlog::debug("PD{}: skip internal write metadata in fake PD", pd_id);
    return 0;
  }
  const MetadataRegion& region = metadata_region_table[r];
  if (len > region.max_length) {
    spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id, region.name, len,
                 region.max_length);
    return -KX_E_TOO_LARGE;
  }
  uint64_t offset = 0;
  if (!region_offset(*this, r, &offset)) {
    spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id, len, usable_bytes(*this));
    return -KX_E_TOO_LARGE;
  }
  return write_reserved(buf, offset, len);
}

// Takes the offset as given and knows no region limits; write_metadata_region and wipe_metadata
// get theirs from region_offset first.
int KovexPhysicalDrive::write_reserved(const void* buf, uint64_t offset, uint64_t len) {
  if (len == 0) {
    spdlog::warn("PD{}: Internal write size = 0", pd_id);
    return 0;
  }
  if (len > usable_bytes(*this)) {
    spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id, len, usable_bytes(*this));
    return -KX_E_TOO_LARGE;
  }
  return transfer(*this, KDRV_IO_WRITE, buf, offset, len);
}

int KovexPhysicalDrive::wipe_metadata() {
  if (!pd_state_has_metadata(state)) {
    spdlog::info("PD{}: Skip wiping PD metadata in {} state", pd_id, pd_state_name(state));
    return 0;
  }
  if (!has_metadata_area()) {
    spdlog::debug("PD{}: Skip wiping PD without metadata area", pd_id);
    return 0;
  }
  uint64_t offset = 0;
  if (!region_offset(*this, KOVEX_META_HEADER, &offset)) {
    spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id, KOVEX_META_WIPE_BYTES,
                  usable_bytes(*this));
    return -KX_E_TOO_LARGE;
  }
  // One write covers both regions because they are adjacent: 4096 bytes of header plus 28672 of
  // the copy make 32768. It goes to write_reserved directly, since write_metadata_region would
  // refuse more than 4096 bytes for the header region.
  std::vector<uint8_t> zeros(KOVEX_META_WIPE_BYTES, 0);
  return write_reserved(zeros.data(), offset, zeros.size());
}

// A drive already disabled keeps its rebuild position. Otherwise position and flag are both set
// before the refresh, which derives OFFLINE from the flag and passes the position on to the shared
// page.
void KovexPhysicalDrive::mark_offline_for_metadata() {
  if (flags & kxapi::PDF_DISABLED) return;
  rebuild_pos = 0;
  flags |= kxapi::PDF_DISABLED;
  refresh_state(PD_REFRESH_DERIVE);
}

// Returns 0 when the copy matches or the drive has nothing to check, otherwise -KX_EINVAL.
// Failures come in two grades: an unreadable header or copy, a wrong magic or a foreign UUID also
// takes the drive offline, while a bad version, checksum, parse or epoch leaves its state alone.
int KovexPhysicalDrive::check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low) {
  if (flags & kxapi::PDF_NO_METADATA) {
    spdlog::debug("PD{}: skip checking metadata in legacy PD", pd_id);
    return 0;
  }
  if (pd_type == kxapi::PDT_FAKE) {
    // A fake drive keeps no metadata: nothing to compare, nothing to take offline for.
    spdlog::debug("PD{}: skip checking metadata in fake PD", pd_id);
    return 0;
  }
  if (!pd_state_has_metadata(state)) {
    spdlog::debug("PD{}: skip checking metadata in {} state", pd_id, pd_state_name(state));
    return 0;
  }
  KovexMetaHeader header;
  std::memset(&header, 0, sizeof(header));
  if (read_metadata_region(KOVEX_META_HEADER, &header, sizeof(header)) != 0) {
    spdlog::error("PD{}: failed to read metadata header; mark offline", pd_id);
    mark_offline_for_metadata();
    return -kovex::KX_EINVAL;
  }
  if (std::memcmp(header.Magic, KOVEX_META_MAGIC, sizeof(header.Magic)) != 0) {
    spdlog::error("PD{}: invalid metadata header; mark offline", pd_id);
    mark_offline_for_metadata();
    return -kovex::KX_EINVAL;
  }
  // In the old format this field is the copy's length. That header has no version, CRCs or
  // identity, so those checks are skipped and only parsing and the epoch judge the copy.
  const bool old_format = header.Reserved_1 != 0;
  uint64_t length = header.KovexConfSize;
  if (old_format) {
    spdlog::debug("PD{}: detected old metadata format", pd_id);
    length = header.Reserved_1;
  } else {
    if (header.Version != KOVEX_META_VERSION) {
      spdlog::warn("PD{}: invalid metadata version", pd_id);
      return -kovex::KX_EINVAL;
    }
    // Comes before the UUID comparison, so a damaged header is reported as a bad checksum and not
    // taken for another configuration's drive, which would put it offline.
    if (kovex_crc32(&header, 64) != header.HeaderCrc) {
      spdlog::warn("PD{}: invalid metadata checksum", pd_id);
      return -kovex::KX_EINVAL;
    }
    if (header.UuidHigh != uuid_high || header.UuidLow != uuid_low) {
      spdlog::error("PD{}: config UUID mismatch; mark offline", pd_id);
      mark_offline_for_metadata();
      return -kovex::KX_EINVAL;
    }
  }
  // The length comes from the drive: it is held to the region's size before
  // anything is allocated for it.
  std::vector<uint8_t> copy;
  // Starts as an error so that an oversized length, such as 2097153, skips the read and ends in
  // the same offline path as a failed one.
  int rc = -KX_E_TOO_LARGE;
  if (length <= KOVEX_META_CONFIG_MAX) {
    copy.assign(length, 0);
    rc = read_metadata_region(KOVEX_META_CONFIG, copy.data(), length);
  } else {
    spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id,
                 metadata_region_table[KOVEX_META_CONFIG].name, length, KOVEX_META_CONFIG_MAX);
  }
  if (rc != 0) {
    spdlog::error("PD{}: failed to read config in metadata; mark offline", pd_id);
    mark_offline_for_metadata();
    return -kovex::KX_EINVAL;
  }
  if (!old_format && kovex_crc32(copy.data(), copy.size()) != header.KovexConfCrc) {
    spdlog::warn("PD{}: invalid config checksum in metadata", pd_id);
    return -kovex::KX_EINVAL;
  }
  kxapi::KovexConfig config;
  // The cast to int cannot overflow, as the length was held to 2097152 above.
  if (!config.ParseFromArray(copy.data(), static_cast<int>(copy.size()))) {
    spdlog::warn("PD{}: failed to parse config in metadata", pd_id);
    return -kovex::KX_EINVAL;
  }
  const uint64_t c = config.config_epoch();
  // Only an equal epoch passes. Against a running epoch of 8, a copy at 7 is outdated and one at 9
  // is ahead; both return the same error and differ only in the log.
  if (c < epoch) {
    spdlog::warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id, c, epoch);
    return -kovex::KX_EINVAL;
  }
  if (c > epoch) {
    spdlog::warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id, c, epoch);
    return -kovex::KX_EINVAL;
  }
  spdlog::debug("PD{}: config in metadata valid and up-to-date", pd_id);
  return 0;
}
