// kxconf: prints a Kovex configuration as text — the configuration file
// (conf\kovex.conf) or the copy a member drive keeps behind its metadata
// header, read from the drive's backing file or block device.
//
//   kxconf kovex.conf
//   kxconf --drive sim/drives/nvme0.img            header where the area starts
//   kxconf --drive --usable-sectors 16646144 dev   a drive with a size restriction
//   kxconf --drive --scan dev                      search the drive for the header
//
// Stored self-encrypting-drive keys are counted, never printed.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kovexapi.pb.h"
#include "server/base/ids.h"
#include "server/base/version.h"
#include "server/drive/metadata.h"

namespace {

// The metadata area begins where the usable part of a drive ends: 64 MiB
// before its end, rounded down to 8 sectors, unless the drive's size was
// restricted.
constexpr uint64_t kMetaTail = 64ull << 20;
// 8 sectors of 512 bytes. The default header position is rounded down to it, and the scan steps by
// it, so both look at the same grid of positions.
constexpr uint64_t kAreaAlign = 4096;

// Owns one read-only descriptor for either a regular file or a block device, and hides the
// difference between them. The destructor closes the descriptor, so main keeps a single Source and
// the helpers take it by const reference.
class Source {
 public:
  explicit Source(const std::string& path) : path_(path) { fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reads errno as the failed open left it, so it is meaningful just after construction, before
  // another call can change errno.
  std::string error() const { return std::strerror(errno); }
  uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    // st_size carries no length for a block device, so the kernel is asked for the byte count. A
    // failure in either branch gives 0, which main's default path then rejects as too small for a
    // member drive and the scan treats as nothing to search.
    if (S_ISBLK(st.st_mode)) {
      uint64_t bytes = 0;
      return ::ioctl(fd_, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
    }
    return static_cast<uint64_t>(st.st_size);
  }
  // Up to `len` bytes at `offset` (fewer at the end).
  std::string read(uint64_t offset, size_t len) const {
    // The whole length is allocated up front, so callers have to bound `len` before they pass on a
    // value that came from a file or a drive.
    std::string out(len, '\0');
    size_t got = 0;
    while (got < len) {
      // pread takes an explicit offset and may return fewer bytes than asked, hence the loop,
      // which continues behind what has already arrived.
      ssize_t n = ::pread(fd_, out.data() + got, len - got, static_cast<off_t>(offset + got));
      // End of data (0) and a read error (negative) both stop here. The caller sees either one as
      // a string shorter than `len` and has to compare sizes.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A current-form header with a matching CRC; the old form cannot be told
// from data that happens to begin with the magic text.
bool is_header(const std::string& block) {
  // A block cut off by the end of the drive would make the memcpy below read past the string.
  if (block.size() < sizeof(KovexMetaHeader)) return false;
  KovexMetaHeader h;
  std::memcpy(&h, block.data(), sizeof h);
  // The cheap magic comparison comes first, so the CRC is computed for likely candidates alone.
  // The CRC covers the bytes in front of the HeaderCrc field, not the field itself.
  return std::memcmp(h.Magic, KOVEX_META_MAGIC, sizeof h.Magic) == 0 &&
         h.HeaderCrc == kovex_crc32(&h, offsetof(KovexMetaHeader, HeaderCrc));
}

// The last 4 KiB-aligned block of the drive that holds a valid header.
std::optional<uint64_t> scan_for_header(const Source& src, uint64_t size) {
  // A multiple of kAreaAlign, so that stepping back by whole chunks from an aligned end keeps
  // chunk starts aligned. A drive of 2.5 MiB is read as 1.5 to 2.5, 0.5 to 1.5 and 0 to 0.5 MiB.
  constexpr uint64_t kChunk = 1 << 20;
  // A partial block at the end cannot hold an aligned header and is left out: a size of 10000
  // gives an end of 8192.
  uint64_t end = size / kAreaAlign * kAreaAlign;
  while (end > 0) {
    uint64_t start = end > kChunk ? end - kChunk : 0;
    std::string chunk = src.read(start, static_cast<size_t>(end - start));
    // Goes from the last whole block of the chunk to its first, so the header nearest the end of
    // the drive wins. The bound is taken from the bytes actually read, and stopping once `off`
    // falls below one block keeps the unsigned subtraction from wrapping.
    for (uint64_t off = chunk.size() / kAreaAlign * kAreaAlign; off >= kAreaAlign; off -= kAreaAlign) {
      uint64_t at = off - kAreaAlign;
      // Testing one character first spares a substring and a header check for nearly every block.
      // It relies on KOVEX_META_MAGIC beginning with this letter.
      if (chunk[at] == 'K' && is_header(chunk.substr(at, sizeof(KovexMetaHeader)))) return start + at;
    }
    // The next chunk ends where this one began. Once a chunk has started at 0 the loop ends.
    end = start;
  }
  return std::nullopt;
}

template <typename E>
std::string enum_name(const google::protobuf::EnumDescriptor* d, E v) {
  // A number the compiled schema has no name for yields a null descriptor. It is printed as a
  // plain number, so one unfamiliar value does not spoil the rest of the output.
  const auto* value = d->FindValueByNumber(static_cast<int>(v));
  return value ? value->name() : std::to_string(static_cast<int>(v));
}

// "0x10002 (DGF_INIT|DGF_SKIP_HEAD_STRIPE)": each set bit by its name.
std::string flag_names(const google::protobuf::EnumDescriptor* d, uint32_t flags) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", flags);
  std::string names;
  // Starts with the full value and loses a bit for each name printed. What remains at the end are
  // set bits without a name.
  uint32_t rest = flags;
  for (int i = 0; i < d->value_count(); ++i) {
    uint32_t bit = static_cast<uint32_t>(d->value(i)->number());
    // Skips the zero value, values that combine several bits (bit & (bit - 1) is zero just for a
    // single bit) and bits that are not set. Names therefore come out in the order of the enum's
    // declaration.
    if (bit == 0 || (bit & (bit - 1)) != 0 || !(flags & bit)) continue;
    names += (names.empty() ? "" : "|") + d->value(i)->name();
    rest &= ~bit;
  }
  // Unnamed bits are appended as one hex number, so the text in parentheses still accounts for the
  // whole value. If bit 0x4 had no name, it would show up as a last item "0x4".
  if (rest) {
    char more[16];
    std::snprintf(more, sizeof more, "0x%x", rest);
    names += (names.empty() ? "" : "|") + std::string(more);
  }
  // With no flags set the result is just "0x0", without empty parentheses.
  return names.empty() ? hex : std::string(hex) + " (" + names + ")";
}

// All ones is the mark for "no position"; printed as a number it would look like a huge offset. 0
// is a real position and is printed as such.
std::string position(uint64_t v) { return v == ~0ull ? "none" : std::to_string(v); }

// Formats in UTC instead of the local zone, so the same drive gives the same text on every
// machine. A value of 0 prints as 1970-01-01 00:00:00 UTC.
std::string utc_time(uint64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Protobuf maps iterate in an unspecified order that may change between runs. Going through sorted
// keys keeps the output stable enough to compare two dumps with diff.
template <typename Map>
std::vector<typename Map::key_type> sorted_keys(const Map& m) {
  std::vector<typename Map::key_type> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Shared by the configuration file and the drive copy. It writes to stdout and judges nothing:
// validity, CRCs and exit codes are settled by its callers.
void print_config(const kxapi::KovexConfig& c) {
  using namespace kxapi;
  std::cout << "Configuration\n"
            << "  epoch: " << c.config_epoch() << "\n"
            << "  id: " << uuid_string(c.uuid_low(), c.uuid_high()) << "\n"
            << "  schema version: " << c.config_ver() << "\n"
            << "  server version: " << version_to_string(c.kovex_ver()) << "\n";

  std::cout << "Physical drives: " << c.pd_map_v3_size() << "\n";
  for (int32_t id : sorted_keys(c.pd_map_v3())) {
    const auto& pd = c.pd_map_v3().at(id);
    std::cout << "  PD" << id << " " << pd.guid() << "\n"
              << "    type " << enum_name(PhysicalDriveType_descriptor(), pd.pd_type()) << ", dg "
              << pd.dg_id() << ", flags " << flag_names(PhysicalDriveFlag_descriptor(), pd.flags())
              << "\n    rebuild position " << position(pd.rebuild_pos()) << ", timeout " << pd.timeout_ms()
              << " ms, size limit " << (pd.restricted_nr_sects() ? std::to_string(pd.restricted_nr_sects()) + " sectors" : "none")
              << ", uuid " << pd.uuid() << "\n";
    // Both fields at zero are taken as "no slot recorded", so the line is left out.
    if (pd.backup_slot_bdf() || pd.backup_slot_domain()) {
      char slot[32];
      // The packed value holds the bus in bits 16 to 23, the device in bits 8 to 15 and the
      // function in the low byte. With domain 0, 0x030100 prints as 0000:03:01.0.
      std::snprintf(slot, sizeof slot, "%04x:%02x:%02x.%x", pd.backup_slot_domain(), pd.backup_slot_bdf() >> 16 & 0xff,
                    pd.backup_slot_bdf() >> 8 & 0xff, pd.backup_slot_bdf() & 0xff);
      std::cout << "    slot " << slot << "\n";
    }
  }

  std::cout << "Drive groups: " << c.dg_map_size() << "\n";
  for (int32_t id : sorted_keys(c.dg_map())) {
    const auto& dg = c.dg_map().at(id);
    std::cout << "  DG" << id << " " << enum_name(DriveGroupMode_descriptor(), dg.mode()) << ", "
              << dg.block_num() << " blocks, flags " << flag_names(DriveGroupFlag_descriptor(), dg.flags())
              << "\n    sync position " << position(dg.sync_pos()) << ", init "
              << enum_name(DriveGroupInitType_descriptor(), dg.init_type()) << ", rebuild speed "
              << enum_name(RebuildSpeed_descriptor(), dg.rebuild_speed()) << ", uuid " << dg.uuid() << "\n";
    for (int32_t pos : sorted_keys(dg.physical_drives_map()))
      std::cout << "    member " << pos << ": " << dg.physical_drives_map().at(pos) << "\n";
    for (int32_t vd_id : sorted_keys(dg.virtual_drives_map())) {
      const auto& vd = dg.virtual_drives_map().at(vd_id);
      std::cout << "    VD" << vd_id << " " << vd.block_num() << " blocks at " << vd.block_offset() << ", "
                << vd.nqn() << ", uuid " << vd.uuid();
      // A negative value means no cache drive, because 0 is a valid reference to DG0/VD0.
      // Otherwise the group id is in the upper 16 bits and the virtual-drive id in the lower 16:
      // 0x20003 prints as DG2/VD3.
      if (vd.cache_dg_vd_id() >= 0)
        std::cout << ", cache DG" << (vd.cache_dg_vd_id() >> 16) << "/VD" << (vd.cache_dg_vd_id() & 0xffff);
      std::cout << "\n";
    }
  }

  if (c.hotspares_size() > 0) {
    std::cout << "Hot spares\n";
    // A negative key stands for spares that serve any group. Sorting puts it ahead of the entries
    // for numbered groups.
    for (int32_t dg : sorted_keys(c.hotspares())) {
      std::cout << "  " << (dg < 0 ? std::string("global") : "DG" + std::to_string(dg)) << ":";
      for (const auto& g : c.hotspares().at(dg).pd_guids()) std::cout << " " << g;
      std::cout << "\n";
    }
  }
  size_t ranges = 0;
  // Adds up the number of range keys per drive. Only the sizes are read, and no key material may
  // reach the stream.
  for (const auto& [guid, k] : c.sed_conf().key_map()) ranges += k.range_key_size();
  if (ranges > 0)
    std::cout << "Self-encrypting-drive keys: " << ranges << " for " << c.sed_conf().key_map_size()
              << " drives (not shown)\n";
  if (c.has_led_conf())
    std::cout << "LED configuration: " << (c.led_conf().auto_import() ? "read from the LED files" : "stored")
              << (c.led_conf().product().empty() ? "" : ", product " + c.led_conf().product()) << "\n";
  if (c.has_cc_conf())
    std::cout << "Consistency check: " << enum_name(CCScheduleMode_descriptor(), c.cc_conf().schedule_mode())
              << ", policy " << enum_name(CCPolicy_descriptor(), c.cc_conf().policy())
              << (c.cc_conf().cur_task().running() ? ", a task is running" : "") << "\n";
  // The older tables are reported by size alone; the drives listed above come from pd_map_v3.
  if (c.pd_map_size() > 0 || c.pd_id_map_size() > 0)
    std::cout << "Legacy drive tables: " << c.pd_map_size() << " by guid, " << c.pd_id_map_size() << " by id\n";
}

// Returns 0 if everything agreed, 1 if the configuration was printed although a CRC, the length or
// the id did not match, and 2 if no configuration could be decoded. Lines about the header may
// already be out when it returns 2.
int print_drive_copy(const Source& src, uint64_t offset) {
  KovexMetaHeader h{};
  const std::string block = src.read(offset, sizeof h);
  if (block.size() < sizeof h) {
    std::cerr << "kxconf: the drive ends before byte " << offset + sizeof h << "\n";
    return 2;
  }
  std::memcpy(&h, block.data(), sizeof h);
  // Asks for the magic alone, unlike is_header, so that a header with a bad CRC or in the old form
  // is still shown when its position is known.
  if (std::memcmp(h.Magic, KOVEX_META_MAGIC, sizeof h.Magic) != 0) {
    std::cerr << "kxconf: no metadata header at byte " << offset
              << " (give --usable-sectors for a drive with a size limit, or --scan)\n";
    return 2;
  }
  int rc = 0;
  // The old form has no version, identity or CRCs and keeps the length at 16.
  const bool legacy = h.Version == 0;
  // The length comes from a different field in each form. It is read from the drive and stays
  // unchecked until the comparison with KOVEX_META_CONFIG_MAX.
  uint64_t len = legacy ? h.Reserved_1 : h.KovexConfSize;
  std::cout << "Drive copy at byte " << offset << "\n";
  if (legacy) {
    std::cout << "  old header form (no identity, no CRCs)\n";
  } else {
    const bool header_ok = h.HeaderCrc == kovex_crc32(&h, offsetof(KovexMetaHeader, HeaderCrc));
    std::cout << "  header version " << h.Version << ", written " << utc_time(h.Timestamp) << "\n"
              << "  id " << uuid_string(h.UuidLow, h.UuidHigh) << "\n"
              << "  header CRC " << (header_ok ? "ok" : "MISMATCH") << "\n";
    if (!header_ok) rc = 1;
  }
  // Has to come before the read, which allocates this many bytes at once.
  if (len > KOVEX_META_CONFIG_MAX) {
    std::cerr << "kxconf: copy length " << len << " exceeds the region\n";
    return 2;
  }
  // The copy starts behind the full header region, whose size is KOVEX_META_HEADER_SIZE and not
  // sizeof(KovexMetaHeader).
  const std::string bytes = src.read(offset + KOVEX_META_HEADER_SIZE, static_cast<size_t>(len));
  // The old form stores no CRC to compare, so it passes here, and the length test below is what
  // catches a copy cut short by the end of the drive.
  const bool crc_ok = legacy || h.KovexConfCrc == kovex_crc32(bytes.data(), bytes.size());
  std::cout << "  copy " << len << " bytes" << (legacy ? "" : crc_ok ? ", CRC ok" : ", CRC MISMATCH") << "\n";
  if (!crc_ok || bytes.size() != len) rc = 1;
  kxapi::KovexConfig c;
  if (!c.ParseFromString(bytes)) {
    std::cerr << "kxconf: the copy is not a valid configuration\n";
    return 2;
  }
  // The id is stored in the header and again inside the copy. A difference means that the two do
  // not belong together, even if both CRCs match.
  if (!legacy && (c.uuid_low() != h.UuidLow || c.uuid_high() != h.UuidHigh)) {
    std::cout << "  the header's id differs from the copy's\n";
    rc = 1;
  }
  print_config(c);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints a Kovex configuration file or the configuration copy on a member drive"};
  std::string path;
  bool drive = false, scan = false;
  // Optional values, so that an explicit 0 differs from an option that was not given: --offset 0
  // reads a header at the very start.
  std::optional<uint64_t> usable, offset;
  app.add_option("path", path, "configuration file, or with --drive a drive's backing file or device")->required();
  app.add_flag("--drive", drive, "read the copy behind the metadata header at the end of a drive");
  auto* u = app.add_option("--usable-sectors", usable, "the drive's usable 512-byte sectors (the area starts behind them)");
  auto* o = app.add_option("--offset", offset, "byte offset of the metadata header");
  auto* s = app.add_flag("--scan", scan, "search the drive backwards for the header");
  // The three ways of naming a position exclude each other pairwise, so the order of the tests
  // further down never has to settle a conflict.
  u->excludes(o)->excludes(s);
  o->excludes(s);
  CLI11_PARSE(app, argc, argv);

  Source src(path);
  if (!src.ok()) {
    std::cerr << "kxconf: cannot open " << path << ": " << src.error() << "\n";
    return 2;
  }
  // A position option implies a drive even without --drive; this branch is left for a bare path.
  if (!drive && !usable && !offset && !scan) {
    const uint64_t size = src.size();
    // Bounds the allocation in read, and catches a drive image given without --drive before it is
    // parsed.
    if (size > KOVEX_META_CONFIG_MAX) {
      std::cerr << "kxconf: " << path << " is larger than any configuration; use --drive for a drive\n";
      return 2;
    }
    kxapi::KovexConfig c;
    if (!c.ParseFromString(src.read(0, static_cast<size_t>(size)))) {
      std::cerr << "kxconf: " << path << " is not a valid configuration file\n";
      return 2;
    }
    std::cout << "Configuration file " << path << "\n";
    print_config(c);
    return 0;
  }

  const uint64_t size = src.size();
  uint64_t at = 0;
  if (offset) {
    at = *offset;
  } else if (usable) {
    // Sectors are 512 bytes here. The 16646144 of the usage text give byte 8522825728, which is 8
    // GiB less the 64 MiB tail.
    at = *usable * 512;
  } else if (scan) {
    auto found = scan_for_header(src, size);
    if (!found) {
      std::cerr << "kxconf: no metadata header on " << path << "\n";
      return 2;
    }
    at = *found;
  } else {
    // Without this test the subtraction below would wrap for a drive smaller than the tail and
    // give a huge offset.
    if (size < kMetaTail + sizeof(KovexMetaHeader)) {
      std::cerr << "kxconf: " << path << " is too small for a member drive\n";
      return 2;
    }
    // A drive of 96 MiB gives 33554432 (32 MiB). One of 100000000 bytes leaves 32891136, which is
    // rounded down to 32890880.
    at = (size - kMetaTail) / kAreaAlign * kAreaAlign;
  }
  return print_drive_copy(src, at);
}
