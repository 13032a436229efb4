// restore config on the simulated machine. The machine runs inside the
// server's process, so while the service is stopped the tool reads what the
// machine would show: the machine file names the drives, their driver
// binding and their backing files under the root folder, which hold each
// drive's medium byte for byte (an LBA at LBA x block size). The machine is
// running exactly when its control socket answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "ctl/cli/context.h"
#include "ctl/common/text.h"
#include "ctl/restore/disks.h"

namespace kovexctl {

namespace {

namespace fs = std::filesystem;

// The machine file the simulated machine boots from when KOVEX_MACHINE names none.
constexpr const char kDefaultMachineFile[] =
#include "ctl/generated/default_machine.inc"
    ;

// The description a drive shows when the product driver does not hold it. Lookups compare it
// without regard to case.
constexpr const char kInboxDriver[] = "Standard NVM Express Controller";

// One entry of the machine file's drives list. The initial values stand for keys the entry leaves
// out, so a bare entry with only a name is an 8 GiB nvme drive of 512-byte blocks.
struct SimDrive {
  std::string name;
  std::string kind = "nvme";
  std::string nqn;
  std::string pci;
  uint64_t size = 8ull << 30;
  uint32_t block_size = 512;
  std::string backing;  // relative to the root, "null" for a medium that keeps nothing
  // The binding as the machine file states it. A later move is not written here but noted in
  // moved_, so ask bound_to_product for the current state.
  bool product = false;
  bool offer_inbox = true;
  bool offer_product = true;
  bool reboot_needed = false;
  bool system_disk = false;
  bool present = true;
  // Given out after the whole list is read, not taken from the file.
  uint32_t disk_number = 0;
};

// Sizes as the machine file writes them: "8GiB", "64 MiB", "512"; k, m, g
// and t are binary, kb, mb, gb and tb decimal.
std::optional<uint64_t> machine_size(const std::string& text) {
  // Dropping blanks and case first lets "64 MiB" and "64mib" meet the same unit test.
  std::string t;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  size_t i = 0;
  while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) ++i;
  // No leading digit or dot means no number, so an empty text or "-5" is refused here.
  if (i == 0) return std::nullopt;
  double v = 0;
  // stod throws on a lone "." and on a number beyond the range of double.
  try {
    v = std::stod(t.substr(0, i));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string unit = t.substr(i);
  double mult = 0;
  if (unit.empty() || unit == "b") mult = 1;
  else if (unit == "k" || unit == "kib") mult = 1024.0;
  else if (unit == "m" || unit == "mib") mult = 1024.0 * 1024;
  else if (unit == "g" || unit == "gib") mult = 1024.0 * 1024 * 1024;
  else if (unit == "t" || unit == "tib") mult = 1024.0 * 1024 * 1024 * 1024;
  else if (unit == "kb") mult = 1e3;
  else if (unit == "mb") mult = 1e6;
  else if (unit == "gb") mult = 1e9;
  else if (unit == "tb") mult = 1e12;
  else return std::nullopt;
  const double bytes = v * mult;
  // A fraction is accepted if it comes to whole bytes: "1.5k" gives 1536, while "0.3k" gives 307.2
  // and is refused. The upper bound lies under 2^64, about 18.4e18, so the cast below stays
  // defined.
  if (bytes > 18e18 || bytes != std::floor(bytes)) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

// Turns the machine file into drives sorted by disk number. One bad entry fails the whole file,
// with the entry's index in the message, so callers never work on a partial list.
Parsed<std::vector<SimDrive>> read_machine(const Settings& s) {
  using R = Parsed<std::vector<SimDrive>>;
  std::string text = kDefaultMachineFile, where = "the default machine file";
  if (!s.machine_file.empty()) {
    where = s.machine_file;
    std::ifstream in(s.machine_file, std::ios::binary);
    if (!in) return R::Fail(fmt::format("{}: {}", where, ErrnoText(errno)));
    std::stringstream buf;
    buf << in.rdbuf();
    text = buf.str();
  }
  std::vector<SimDrive> drives;
  try {
    const YAML::Node root = YAML::Load(text);
    const YAML::Node list = root["drives"];
    // A missing drives key is allowed and gives no drives; only a value of another shape is an
    // error.
    if (list && !list.IsSequence()) return R::Fail(where + ": drives is not a list");
    for (size_t i = 0; list && i < list.size(); ++i) {
      const YAML::Node n = list[i];
      const std::string w = fmt::format("{}: drives[{}]", where, i);
      SimDrive d;
      d.name = n["name"].as<std::string>("");
      if (d.name.empty()) return R::Fail(w + " has no name");
      d.kind = n["kind"].as<std::string>("nvme");
      d.nqn = n["nqn"].as<std::string>("");
      d.pci = n["pci"].as<std::string>("");
      // This conversion has no fallback, unlike most here, so a size that is not a scalar throws
      // and ends in the catch below.
      if (n["size"]) {
        auto size = machine_size(n["size"].as<std::string>());
        if (!size) return R::Fail(w + ".size is not a size");
        d.size = *size;
      }
      // The formats are powers of two: 9 stands for 512-byte blocks and 12 for 4096.
      std::vector<unsigned> formats = {9, 12};
      if (n["lba_formats"]) formats = n["lba_formats"].as<std::vector<unsigned>>();
      // Only the low four bits pick the format, so 0x11 selects index 1, which is 4096 bytes with
      // the default list.
      const unsigned active = n["active_format"].as<unsigned>(0) & 0xF;
      // The index is tested before it is used, and an exponent over 16 is refused, which keeps the
      // shift below at 65536 or less.
      if (active >= formats.size() || formats[active] > 16) return R::Fail(w + ".active_format names no LBA format");
      d.block_size = 1u << formats[active];
      d.backing = n["backing"].as<std::string>("");
      if (d.backing.empty()) d.backing = "sim/drives/" + d.name + ".img";
      // The name is never empty here, so looking at its first character is valid. The ".." test is
      // on the plain text and also refuses a name such as "a..b.img".
      if (d.backing.find("..") != std::string::npos || d.backing[0] == '/') {
        return R::Fail(w + ".backing must be a path inside the root folder");
      }
      // Only an nvme drive can be held by the product driver; the driver key of another kind has
      // no effect.
      d.product = d.kind == "nvme" && n["driver"].as<std::string>("inbox") == "product";
      // Without this key both drivers stay on offer. With it, only the listed ones do, and an
      // empty list offers neither.
      if (const YAML::Node c = n["compatible_drivers"]) {
        const auto names = c.as<std::vector<std::string>>();
        d.offer_inbox = std::find(names.begin(), names.end(), "inbox") != names.end();
        d.offer_product = std::find(names.begin(), names.end(), "product") != names.end();
      }
      d.reboot_needed = n["reboot_needed"].as<bool>(false);
      d.system_disk = n["system_disk"].as<bool>(false);
      d.present = n["present"].as<bool>(true);
      drives.push_back(d);
    }
  } catch (const YAML::Exception& e) {
    return R::Fail(fmt::format("{}: {}", where, e.what()));
  }
  // Disk numbers as the machine hands them out: the system disk first.
  uint32_t next = 0;
  // Two passes keep file order within each group. For A, B (system), C the numbers are B 0, A 1, C
  // 2. Drives that are not present use up a number too.
  for (auto& d : drives) {
    if (d.system_disk) d.disk_number = next++;
  }
  for (auto& d : drives) {
    if (!d.system_disk) d.disk_number = next++;
  }
  // The platform's lists follow this order, so controllers and disks come out by rising disk
  // number.
  std::sort(drives.begin(), drives.end(),
            [](const SimDrive& a, const SimDrive& b) { return a.disk_number < b.disk_number; });
  return drives;
}

std::string disk_path(uint32_t number) { return fmt::format("\\\\.\\PhysicalDrive{}", number); }

// A read-only disk over a backing file. It owns the descriptor and keeps its own position, since
// pread leaves the descriptor's offset alone.
class SimDisk final : public DiskHandle {
 public:
  SimDisk(int fd, const SimDrive& d) : fd_(fd), size_(d.size), block_(d.block_size) {}
  ~SimDisk() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // The division drops a trailing partial block: 1000 bytes at 512 give one block.
  Err QueryDiskSize(uint64_t* blocks, uint32_t* block_size) override {
    *blocks = size_ / block_;
    *block_size = block_;
    return std::nullopt;
  }
  Err Seek(uint64_t offset) override {
    // Such an offset would be negative as a signed 64-bit value. An offset merely past the end is
    // accepted, and the next Read then returns no bytes.
    if (offset >= (1ull << 63)) {
      return PlainErr("an attempt was made to move the file pointer before the beginning of the file");
    }
    pos_ = offset;
    return std::nullopt;
  }
  Err Read(void* buf, size_t len, size_t* got) override {
    *got = 0;
    const uint64_t room = pos_ < size_ ? size_ - pos_ : 0;
    // Cuts the request at the drive's end: at position 900 of 1000, a request for 512 bytes
    // becomes 100.
    len = static_cast<size_t>(std::min<uint64_t>(len, room));
    if (fd_ < 0) {  // a medium that keeps nothing reads as zeros
      std::memset(buf, 0, len);
      *got = len;
      pos_ += len;
      return std::nullopt;
    }
    auto* p = static_cast<char*>(buf);
    // pread may return less than asked, so the loop goes on until the request is full. On an error
    // pos_ stays where it was, because it moves only after the loop.
    while (*got < len) {
      const ssize_t n = ::pread(fd_, p + *got, len - *got, static_cast<off_t>(pos_ + *got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PlainErr(ErrnoText(errno));
      if (n == 0) {
        // A backing file shorter than its drive: the rest was never written.
        std::memset(p + *got, 0, len - *got);
        *got = len;
        break;
      }
      *got += static_cast<size_t>(n);
    }
    pos_ += *got;
    return std::nullopt;
  }

 private:
  int fd_;
  uint64_t size_;
  uint32_t block_;
  uint64_t pos_ = 0;
};

// Answers the restore command from the machine file. Moving a driver changes only this object's
// memory, not the file, so the effect lasts as long as the object does.
class SimRestorePlatform final : public RestorePlatform {
 public:
  explicit SimRestorePlatform(const Settings& s) : settings_(s) {}

  bool ServiceStopped() override {
    const std::string path = settings_.machine_socket().string();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must leave room in sun_path for its terminating null; a longer one cannot be
    // connected to and counts as not answering.
    if (path.size() >= sizeof a.sun_path) return true;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return !answered;
  }

  Parsed<std::vector<StorageController>> FindControllers(const std::string& keyword) override {
    using R = Parsed<std::vector<StorageController>>;
    auto drives = machine();
    if (!drives) return R::Fail(drives.error());
    std::vector<StorageController> out;
    for (const SimDrive& d : *drives) {
      if (d.kind != "nvme" || !d.present) continue;
      // The current driver decides, not the one in the file, so a moved drive no longer matches
      // the product's description.
      const std::string desc = bound_to_product(d) ? kKovexControllerDriver : kInboxDriver;
      if (!iequal(desc, keyword)) continue;
      out.push_back({controller_id(d), desc});
    }
    return out;
  }

  Err UnbindDriverByDevice(const StorageController& c, const std::string& keyword, bool* moved,
                           bool* needs_reboot) override {
    *moved = *needs_reboot = false;
    auto drives = machine();
    if (!drives) return PlainErr(drives.error());
    for (const SimDrive& d : *drives) {
      if (controller_id(d) != c.instance_id) continue;
      // The compatible drivers in the order the device lists them.
      std::vector<std::string> offered;
      if (d.offer_inbox) offered.push_back(kInboxDriver);
      if (d.offer_product) offered.push_back(kKovexControllerDriver);
      // With both drivers offered and the product's as keyword, this finds the inbox driver.
      auto other = std::find_if(offered.begin(), offered.end(),
                                [&](const std::string& desc) { return !iequal(desc, keyword); });
      // Having no other driver is not an error: the call succeeds with both flags false, and the
      // caller must look at moved.
      if (other == offered.end()) return std::nullopt;
      if (d.reboot_needed) {
        *needs_reboot = true;
        return std::nullopt;
      }
      // From here on bound_to_product is false for this drive, which makes its disk visible to
      // EnumPhysicalDrives and OpenDisk.
      moved_.insert(d.name);
      *moved = true;
      return std::nullopt;
    }
    return PlainErr("the device is no longer present");
  }

  Parsed<std::vector<std::string>> EnumPhysicalDrives() override {
    using R = Parsed<std::vector<std::string>>;
    auto drives = machine();
    if (!drives) return R::Fail(drives.error());
    std::vector<std::string> out;
    for (const SimDrive& d : *drives) {
      // A drive under the product driver shows no disk, so controllers have to be moved before
      // this list is taken.
      if (d.present && !bound_to_product(d)) out.push_back(disk_path(d.disk_number));
    }
    return out;
  }

  Parsed<std::unique_ptr<DiskHandle>> OpenDisk(const std::string& path) override {
    using R = Parsed<std::unique_ptr<DiskHandle>>;
    auto drives = machine();
    if (!drives) return R::Fail(drives.error());
    for (const SimDrive& d : *drives) {
      // The same conditions as in EnumPhysicalDrives, so a listed path can be opened and a hidden
      // one is reported as not found.
      if (!iequal(disk_path(d.disk_number), path) || !d.present || bound_to_product(d)) continue;
      // No file is opened for this medium; descriptor -1 tells SimDisk to return zeros.
      if (iequal(d.backing, "null")) return std::unique_ptr<DiskHandle>(new SimDisk(-1, d));
      const fs::path file = settings_.root / d.backing;
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return R::Fail(fmt::format("{}: {}", file.string(), ErrnoText(errno)));
      return std::unique_ptr<DiskHandle>(new SimDisk(fd, d));
    }
    return R::Fail(ErrnoText(ENOENT));
  }

 private:
  static bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }
  // The id handed out by FindControllers and matched again when unbinding, so both must build it
  // here. A drive d0 at 01:00.0 becomes "d0 at 01:00.0".
  static std::string controller_id(const SimDrive& d) {
    return d.pci.empty() ? d.name : fmt::format("{} at {}", d.name, d.pci);
  }
  bool bound_to_product(const SimDrive& d) const { return d.product && !moved_.count(d.name); }

  // The machine file, read once.
  const Parsed<std::vector<SimDrive>>& machine() {
    // A failed read is kept as well, so later calls report the same error without reading the file
    // again.
    if (!drives_) drives_ = std::make_unique<Parsed<std::vector<SimDrive>>>(read_machine(settings_));
    return *drives_;
  }

  // Held by reference: the settings must outlive this object.
  const Settings& settings_;
  std::unique_ptr<Parsed<std::vector<SimDrive>>> drives_;
  // Names of the drives moved during this run. The key is the drive's name, so names need to be
  // distinct.
  std::set<std::string> moved_;
};

}  // namespace

std::unique_ptr<RestorePlatform> NewSimulatedRestorePlatform(const Settings& settings) {
  return std::make_unique<SimRestorePlatform>(settings);
}

}  // namespace kovexctl
