/*
 * Answers storage requests for a simulated disk, or for a bare NVMe controller port, by reading
 * and writing Windows structures at fixed byte offsets. A disk control request passes the removed
 * check, has its code journaled and goes through the switch; property queries branch to
 * query_property, and NVMe ones on to nvme_passthrough, which the port calls directly. Media
 * traffic goes to the controller when there is one, else to the store. The lock covers only the
 * mutable state and the journal, and is not held during media or controller calls.
 */
#include "platform/nvme/sim_disk.h"

#include <algorithm>
#include <cstring>

#include "platform/nvme/nvme_defs.h"
#include "platform/win/winioctl.h"

// Storage controls the seam's header does not carry yet.
#ifndef IOCTL_DISK_DELETE_DRIVE_LAYOUT
#define IOCTL_DISK_DELETE_DRIVE_LAYOUT 0x0007C100u
#endif
#ifndef IOCTL_DISK_GET_CACHE_INFORMATION
#define IOCTL_DISK_GET_CACHE_INFORMATION 0x000740D4u
#endif

namespace kxsim {
namespace {

constexpr DWORD kDiskCacheInfoSize = 24;  // DISK_CACHE_INFORMATION
constexpr DWORD kProtoBlock = 40;         // STORAGE_PROTOCOL_SPECIFIC_DATA
// Both directions start with two 32-bit words, property and query type going in, version and size
// coming out; the 40-byte block follows, 48 bytes in all.
constexpr DWORD kProtoHeader = 8 + kProtoBlock;

// Copies through memcpy because a field in a raw buffer need not be aligned for T. Nothing is
// bounds-checked, so the caller's length test must come first.
template <typename T>
T get(const void* p, size_t off) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + off, sizeof v);
  return v;
}
template <typename T>
void put(void* p, size_t off, T v) {
  std::memcpy(static_cast<uint8_t*>(p) + off, &v, sizeof v);
}

// Writes as much of `reply` as fits; a buffer too small even for the
// descriptor header fails.
IoResult reply_bytes(IoRequest& r, const std::vector<uint8_t>& reply) {
  if (r.out_len < 8) return IoResult::fail(ERROR_INSUFFICIENT_BUFFER);
  // A short buffer still succeeds with a cut reply. A caller can offer 8 bytes, read the full size
  // from offset 4 and ask again with enough room.
  DWORD n = std::min<DWORD>(r.out_len, static_cast<DWORD>(reply.size()));
  std::memcpy(r.out, reply.data(), n);
  return IoResult::done(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// NVMe pass-through

std::optional<IoResult> nvme_passthrough(NvmeController& c, IoRequest& r) {
  using namespace kxsim::nvme;
  bool set = r.code == IOCTL_STORAGE_SET_PROPERTY;
  if (r.code != IOCTL_STORAGE_QUERY_PROPERTY && !set) return std::nullopt;
  if (r.in_len < 8) return IoResult::fail(ERROR_INVALID_PARAMETER);
  uint32_t prop = get<uint32_t>(r.in, 0);
  // nullopt means the request is not pass-through and the caller decides. Once the property
  // matches, every outcome is a result, which query_property relies on.
  if (prop != StorageAdapterProtocolSpecificProperty && prop != StorageDeviceProtocolSpecificProperty)
    return std::nullopt;
  if (r.in_len < kProtoHeader) return IoResult::fail(ERROR_INVALID_PARAMETER);
  if (r.out_len < kProtoHeader) return IoResult::fail(ERROR_INSUFFICIENT_BUFFER);
  if (c.removed()) return IoResult::fail(ERROR_DEVICE_NOT_CONNECTED);
  // Read the request before writing: input and output share a buffer.
  uint8_t block[kProtoBlock];
  std::memcpy(block, static_cast<const uint8_t*>(r.in) + 8, kProtoBlock);
  uint32_t proto = get<uint32_t>(block, 0), type = get<uint32_t>(block, 4);
  uint32_t value = get<uint32_t>(block, 8), sub = get<uint32_t>(block, 12);
  uint32_t data_off = get<uint32_t>(block, 16), data_len = get<uint32_t>(block, 20);
  if (proto != ProtocolTypeNvme) return IoResult::fail(ERROR_INVALID_PARAMETER);
  PassthroughFaults f = c.passthrough_faults();

  std::vector<uint8_t> data;
  uint32_t fixed = 0;
  if (set) {
    if (type != NVMeDataTypeFeature) return IoResult::fail(ERROR_INVALID_PARAMETER);
    if (!c.set_feature(static_cast<uint8_t>(value), sub)) return IoResult::fail(ERROR_INVALID_FUNCTION);
    data_len = 0;
  } else if (type == NVMeDataTypeIdentify) {
    if (f.identify_fails) return IoResult::fail(ERROR_IO_DEVICE);
    data.resize(4096);
    if (value == NVME_IDENTIFY_CNS_CONTROLLER)
      c.identify_controller(data.data());
    else if (value == NVME_IDENTIFY_CNS_SPECIFIC_NAMESPACE)
      c.identify_namespace(sub, data.data());
    else
      return IoResult::fail(ERROR_INVALID_PARAMETER);
  } else if (type == NVMeDataTypeLogPage) {
    // Only the low byte picks the log page; the higher bits are ignored.
    if ((value & 0xFF) != kLogSmart) return IoResult::fail(ERROR_INVALID_PARAMETER);
    // The disk's own lock is already released here, so a wait doesn't hold up other requests that
    // need it.
    c.wait_smart_hang();
    data.resize(512);
    c.smart_log(data.data());
  } else if (type == NVMeDataTypeFeature) {
    if (!c.get_feature(static_cast<uint8_t>(value), sub, &fixed)) return IoResult::fail(ERROR_INVALID_FUNCTION);
    data.resize(4);
    put<uint32_t>(data.data(), 0, fixed);
  } else {
    return IoResult::fail(ERROR_INVALID_PARAMETER);
  }
  // The offset counts from the start of the protocol block, not of the buffer, so 40 is the least
  // that keeps the data clear of the block: an offset of 0 becomes 40 and the data starts at byte
  // 48.
  if (data_off < kProtoBlock) data_off = kProtoBlock;
  size_t n = std::min<size_t>(data.size(), data_len);
  // With a 64-bit size_t, a huge data_off can't wrap the sum. A full identify at the least offset
  // needs 8 + 40 + 4096 = 4144 bytes.
  if (8 + size_t(data_off) + n > r.out_len) return IoResult::fail(ERROR_INSUFFICIENT_BUFFER);

  auto* out = static_cast<uint8_t*>(r.out);
  std::memset(out, 0, r.out_len);
  put<uint32_t>(out, 0, f.bad_header ? 0 : STORAGE_PROTOCOL_STRUCTURE_VERSION);
  put<uint32_t>(out, 4, f.bad_header ? 0 : STORAGE_PROTOCOL_STRUCTURE_VERSION);
  std::memcpy(out + 8, block, kProtoBlock);
  // This fault zeroes the offset and length fields only; the data is still copied and counted in
  // the result.
  put<uint32_t>(out, 8 + 16, f.bad_data_offset ? 0 : data_off);
  put<uint32_t>(out, 8 + 20, f.bad_data_offset ? 0 : static_cast<uint32_t>(n));
  put<uint32_t>(out, 8 + 24, fixed);
  if (n) std::memcpy(out + 8 + data_off, data.data(), n);
  return IoResult::done(static_cast<DWORD>(8 + data_off + n));
}

IoResult ControllerPort::ioctl(IoRequest& r) {
  if (auto res = nvme_passthrough(*ctrl_, r)) return *res;
  return IoResult::fail(ERROR_INVALID_FUNCTION);
}

// ---------------------------------------------------------------------------
// Disks

SimDisk::SimDisk(SimDiskConfig cfg) : cfg_(std::move(cfg)) {}

SimDiskState SimDisk::state() const {
  std::lock_guard lk(mu_);
  return st_;
}

std::vector<DWORD> SimDisk::journal() const {
  std::lock_guard lk(mu_);
  return journal_;
}

bool SimDisk::media_read(uint64_t off, void* buf, size_t len) {
  if (cfg_.controller) return cfg_.controller->read_bytes(off, buf, len);
  return cfg_.store && cfg_.store->read(off, buf, len);
}

bool SimDisk::media_write(uint64_t off, const void* buf, size_t len) {
  if (cfg_.controller) return cfg_.controller->write_bytes(off, buf, len);
  return cfg_.store && cfg_.store->write(off, buf, len);
}

bool SimDisk::media_discard_all() {
  if (cfg_.controller) return cfg_.controller->deallocate_all();
  return cfg_.store && cfg_.store->discard(0, cfg_.store->size());
}

IoResult SimDisk::query_property(IoRequest& r) {
  if (r.in_len < 8) return IoResult::fail(ERROR_INVALID_PARAMETER);
  uint32_t prop = get<uint32_t>(r.in, 0), qtype = get<uint32_t>(r.in, 4);
  // Runs before the property is looked at, so it applies to NVMe pass-through queries too.
  if (qtype != PropertyStandardQuery) return IoResult::fail(ERROR_INVALID_FUNCTION);
  if (prop == StorageDeviceProperty) {
    std::vector<uint8_t> rep(40, 0);
    put<uint32_t>(rep.data(), 0, 40);
    rep[8] = 0;  // direct-access device
    rep[11] = 1;  // command queueing
    put<uint32_t>(rep.data(), 28, cfg_.bus_type);
    // Stores the text's offset, then appends the text with a closing zero. With vendor "ACME" the
    // text sits at 40 and the next one starts at 45; an empty text keeps offset 0 and takes no
    // space.
    auto add = [&](size_t field, const std::string& s) {
      if (s.empty()) return;
      put<uint32_t>(rep.data(), field, static_cast<uint32_t>(rep.size()));
      rep.insert(rep.end(), s.begin(), s.end());
      rep.push_back(0);
    };
    add(12, cfg_.vendor);
    add(16, cfg_.product);
    add(20, cfg_.revision);
    add(24, cfg_.serial);
    put<uint32_t>(rep.data(), 4, static_cast<uint32_t>(rep.size()));
    return reply_bytes(r, rep);
  }
  if (prop == StorageDeviceIdProperty) {
    // STORAGE_DEVICE_ID_DESCRIPTOR: 16 by its size, the entries from byte 12.
    std::vector<uint8_t> rep(12, 0);
    put<uint32_t>(rep.data(), 0, 16);
    put<uint32_t>(rep.data(), 8, static_cast<uint32_t>(cfg_.device_ids.size()));
    for (size_t i = 0; i < cfg_.device_ids.size(); ++i) {
      const auto& e = cfg_.device_ids[i];
      size_t at = rep.size();
      // An entry is a 16-byte head plus the identifier, rounded up to four bytes: 5 identifier
      // bytes give 21, then 24.
      size_t next = (16 + e.bytes.size() + 3) & ~size_t(3);
      rep.resize(at + next, 0);
      put<uint32_t>(rep.data(), at, e.code_set);
      put<uint32_t>(rep.data(), at + 4, e.type);
      put<uint16_t>(rep.data(), at + 8, static_cast<uint16_t>(e.bytes.size()));
      // The last entry has 0 here, which ends the walk through the list.
      put<uint16_t>(rep.data(), at + 10, static_cast<uint16_t>(i + 1 < cfg_.device_ids.size() ? next : 0));
      put<uint32_t>(rep.data(), at + 12, e.association);
      std::memcpy(rep.data() + at + 16, e.bytes.data(), e.bytes.size());
    }
    put<uint32_t>(rep.data(), 4, static_cast<uint32_t>(rep.size()));
    return reply_bytes(r, rep);
  }
  if (prop == StorageAdapterProtocolSpecificProperty || prop == StorageDeviceProtocolSpecificProperty) {
    if (!cfg_.controller) return IoResult::fail(ERROR_INVALID_FUNCTION);
    // The dereference needs a value: the code and property checked on the way here are ones
    // nvme_passthrough accepts, so a property added to this test must be added there as well.
    return *nvme_passthrough(*cfg_.controller, r);
  }
  return IoResult::fail(ERROR_INVALID_FUNCTION);
}

IoResult SimDisk::ioctl(IoRequest& r) {
  if (removed_) return IoResult::fail(ERROR_DEVICE_NOT_CONNECTED);
  {
    // The inner scope drops the lock before the switch, whose cases lock mu_ again; std::mutex is
    // not recursive. A request to a removed disk has already returned and isn't journaled.
    std::lock_guard lk(mu_);
    journal_.push_back(r.code);
  }
  switch (r.code) {
    case IOCTL_STORAGE_QUERY_PROPERTY:
      return query_property(r);
    case IOCTL_STORAGE_SET_PROPERTY: {
      if (!cfg_.controller) return IoResult::fail(ERROR_INVALID_FUNCTION);
      if (auto res = nvme_passthrough(*cfg_.controller, r)) return *res;
      return IoResult::fail(ERROR_INVALID_FUNCTION);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      if (r.out_len < 12) return IoResult::fail(ERROR_INSUFFICIENT_BUFFER);
      put<uint32_t>(r.out, 0, FILE_DEVICE_DISK);
      put<uint32_t>(r.out, 4, cfg_.device_number);
      put<uint32_t>(r.out, 8, 0);
      return IoResult::done(12);
    }
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (r.out_len < 8) return IoResult::fail(ERROR_INSUFFICIENT_BUFFER);
      put<uint64_t>(r.out, 0, cfg_.size);
      return IoResult::done(8);
    case IOCTL_STORAGE_READ_CAPACITY: {
      if (r.out_len < 32) return IoResult::fail(ERROR_INSUFFICIENT_BUFFER);
      std::memset(r.out, 0, 32);
      put<uint32_t>(r.out, 0, 32);
      put<uint32_t>(r.out, 4, 32);
      put<uint32_t>(r.out, 8, cfg_.block_size);
      put<uint64_t>(r.out, 16, cfg_.size / cfg_.block_size);
      put<uint64_t>(r.out, 24, cfg_.size);
      return IoResult::done(32);
    }
    case IOCTL_DISK_SET_DISK_ATTRIBUTES: {
      if (r.in_len < 40) return IoResult::fail(ERROR_INVALID_PARAMETER);
      if (get<uint32_t>(r.in, 0) != 40) return IoResult::fail(ERROR_INVALID_PARAMETER);
      uint64_t attrs = get<uint64_t>(r.in, 8), mask = get<uint64_t>(r.in, 16);
      std::lock_guard lk(mu_);
      // Only bits in the mask change: with offline set, a request with mask read-only and
      // attributes 0 clears read-only and leaves offline.
      st_.attributes = (st_.attributes & ~mask) | (attrs & mask);
      return IoResult::done(0);
    }
    case IOCTL_DISK_GET_DISK_ATTRIBUTES: {
      if (r.out_len < 16) return IoResult::fail(ERROR_INSUFFICIENT_BUFFER);
      std::lock_guard lk(mu_);
      std::memset(r.out, 0, 16);
      put<uint32_t>(r.out, 0, 16);
      put<uint64_t>(r.out, 8, st_.attributes);
      return IoResult::done(16);
    }
    case IOCTL_DISK_DELETE_DRIVE_LAYOUT: {
      // Clears both partition tables (the first and the last 34 blocks).
      std::vector<uint8_t> zeros(34 * 512, 0);
      // 34 * 512 = 17408 bytes, or the whole disk when that is smaller, so the start of the second
      // write can't go below zero; on a 10000-byte disk both writes cover everything.
      size_t tail = std::min<uint64_t>(zeros.size(), cfg_.size);
      if (!media_write(0, zeros.data(), tail) || !media_write(cfg_.size - tail, zeros.data(), tail))
        return IoResult::fail(ERROR_IO_DEVICE);
      std::lock_guard lk(mu_);
      ++st_.layout_deletions;
      return IoResult::done(0);
    }
    case IOCTL_DISK_SET_CACHE_INFORMATION: {
      if (r.in_len < kDiskCacheInfoSize) return IoResult::fail(ERROR_INVALID_PARAMETER);
      const auto* p = static_cast<const uint8_t*>(r.in);
      std::lock_guard lk(mu_);
      // The cache settings are only stored and reported back; reads and writes here don't depend
      // on them.
      st_.cache_info_set = true;
      st_.read_cache_enabled = p[1] != 0;
      st_.write_cache_enabled = p[2] != 0;
      return IoResult::done(0);
    }
    case IOCTL_DISK_GET_CACHE_INFORMATION: {
      if (r.out_len < kDiskCacheInfoSize) return IoResult::fail(ERROR_INSUFFICIENT_BUFFER);
      std::lock_guard lk(mu_);
      auto* p = static_cast<uint8_t*>(r.out);
      std::memset(p, 0, kDiskCacheInfoSize);
      p[0] = 1;
      p[1] = st_.read_cache_enabled;
      p[2] = st_.write_cache_enabled;
      return IoResult::done(kDiskCacheInfoSize);
    }
    case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES: {
      if (r.in_len < 28) return IoResult::fail(ERROR_INVALID_PARAMETER);
      uint32_t action = get<uint32_t>(r.in, 4), flags = get<uint32_t>(r.in, 8);
      if (action != DeviceDsmAction_Trim) return IoResult::fail(ERROR_INVALID_FUNCTION);
      // Only a trim of the entire disk is served; one without this flag is refused.
      if (!(flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE)) return IoResult::fail(ERROR_INVALID_PARAMETER);
      if (!media_discard_all()) return IoResult::fail(ERROR_IO_DEVICE);
      // memmove, as input and output may be the same buffer. Too small an output is no error: the
      // trim is done and 0 bytes are returned.
      if (r.out_len >= 28) std::memmove(r.out, r.in, 28);
      std::lock_guard lk(mu_);
      ++st_.trims;
      return IoResult::done(r.out_len >= 28 ? 28 : 0);
    }
    default:
      return IoResult::fail(ERROR_INVALID_FUNCTION);
  }
}

IoResult SimDisk::read(IoRequest& r) {
  if (removed_) return IoResult::fail(ERROR_DEVICE_NOT_CONNECTED);
  if (state().attributes & DISK_ATTRIBUTE_OFFLINE) return IoResult::fail(ERROR_NOT_READY);
  // Reading at or past the end succeeds with no bytes, and a read across the end is shortened:
  // size 1000, offset 900 and 512 wanted give 100.
  if (r.offset >= cfg_.size) return IoResult::done(0);
  size_t n = static_cast<size_t>(std::min<uint64_t>(r.out_len, cfg_.size - r.offset));
  if (!media_read(r.offset, r.out, n)) return IoResult::fail(ERROR_IO_DEVICE);
  return IoResult::done(static_cast<DWORD>(n));
}

IoResult SimDisk::write(IoRequest& r) {
  if (removed_) return IoResult::fail(ERROR_DEVICE_NOT_CONNECTED);
  uint64_t attrs = state().attributes;
  if (attrs & DISK_ATTRIBUTE_OFFLINE) return IoResult::fail(ERROR_NOT_READY);
  if (attrs & DISK_ATTRIBUTE_READ_ONLY) return IoResult::fail(ERROR_WRITE_PROTECT);
  // Subtracting avoids the overflow that offset + in_len could have. Unlike a read, a write across
  // the end is refused whole: with size 4096 and offset 4000, 100 bytes exceed the 96 left.
  if (r.offset > cfg_.size || r.in_len > cfg_.size - r.offset) return IoResult::fail(ERROR_INVALID_PARAMETER);
  if (!media_write(r.offset, r.in, r.in_len)) return IoResult::fail(ERROR_IO_DEVICE);
  return IoResult::done(r.in_len);
}

}  // namespace kxsim
