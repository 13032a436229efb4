/*
 * Builds a live picture of Linux software-RAID arrays and keeps the protobuf configuration that
 * names them. An array UUID becomes a device name through its link in by-id; mdadm then gives the
 * identity and member count, while sysfs gives member states, sync progress and size. Drive and
 * group states are worked out from that picture through the MdSource interface, so the rules run
 * the same over another source. A change takes the lock, loads the file afresh, edits that copy
 * and replaces the file. Host state is not cached: a lookup reads it again.
 */
#include "ctl/mdutil/mdutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "ctl/cli/context.h"
#include "ctl/common/files.h"
#include "ctl/common/process.h"
#include "ctl/common/text.h"

namespace kovexctl {

namespace fs = std::filesystem;

namespace {

// The file's text without white space at either end.
Parsed<std::string> readfile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Parsed<std::string>::Fail(fmt::format("open {}: {}", p.string(), ErrnoText(errno)));
  std::stringstream buf;
  buf << in.rdbuf();
  return TrimSpace(buf.str());
}

std::string read_or_empty(const fs::path& p) {
  auto t = readfile(p);
  return t ? *t : std::string();
}

Parsed<std::string> read_link(const fs::path& p) {
  std::error_code ec;
  fs::path t = fs::read_symlink(p, ec);
  if (ec) return Parsed<std::string>::Fail(ec.message());
  return t.string();
}

std::string last_element(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.substr(p.rfind('/') + 1);
}

// The exclusive lock of the MD configuration, held while it is changed.
class FileLock {
 public:
  static Parsed<std::shared_ptr<FileLock>> Take(const fs::path& path) {
    using R = Parsed<std::shared_ptr<FileLock>>;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy would
    // hold the lock after this one is closed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return R::Fail(fmt::format("open {}: {}", path.string(), ErrnoText(errno)));
    // Waits without a time limit for another holder; a signal only restarts the wait. errno is
    // kept before close, which may overwrite it.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return R::Fail(fmt::format("lock {}: {}", path.string(), ErrnoText(e)));
    }
    return std::shared_ptr<FileLock>(new FileLock(fd));
  }
  ~FileLock() { ::close(fd_); }  // closing releases the lock

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

class SystemMdSource final : public MdSource {
 public:
  explicit SystemMdSource(const Settings& s)
      : file_(s.md_config()),
        lock_(s.md_lock()),
        sys_block_(s.linux_path("/sys/block")),
        sys_virtual_(s.linux_path("/sys/devices/virtual/block")),
        by_id_(s.linux_path("/dev/disk/by-id")),
        dev_root_(s.root),
        mdadm_(s.mdadm) {}

  Err LoadMDConfig(kxapi::MDConfig* out) override {
    out->Clear();
    std::error_code ec;
    if (!fs::exists(file_, ec)) return std::nullopt;
    std::ifstream in(file_, std::ios::binary);
    if (!in) return PlainErr(fmt::format("open {}: {}", file_.string(), ErrnoText(errno)));
    std::stringstream buf;
    buf << in.rdbuf();
    if (!out->ParseFromString(buf.str())) {
      return PlainErr(fmt::format("{}: cannot decode the MD configuration", file_.string()));
    }
    return std::nullopt;
  }

  Err ChangeMDConfig(const std::function<Err(kxapi::MDConfig&)>& edit) override {
    // `lock` lives to the end of the function, past the save, so the configuration loaded here is
    // still the current one when it is replaced. Loading before taking the lock would let another
    // change slip in between and be lost.
    auto lock = FileLock::Take(lock_);
    if (!lock) return PlainErr(lock.error());
    kxapi::MDConfig cfg;
    if (LoadMDConfig(&cfg)) return GeneralError("Failed to load MD config");
    if (Err e = edit(cfg)) return e;
    return SaveMDConfig(file_, cfg);
  }

  Parsed<MD> GetMDInfoByUUID(const std::string& uuid) override {
    auto name = array_name(uuid);
    if (name.empty()) return Parsed<MD>::Fail("failed to get MD id");
    return GetMDInfo("/dev/" + name);
  }

  Parsed<std::string> GetNvmeDevicePath(const std::string& nqn) override {
    using R = Parsed<std::string>;
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(sys_block_, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return R::Fail(fmt::format("open {}: {}", sys_block_.string(), ec.message()));
    // Folder order is arbitrary; sorting makes the choice repeatable when two namespaces share a
    // subsystem name: nvme0n1 is taken before nvme0n2.
    std::sort(names.begin(), names.end());
    // The digits must be followed directly by `n`, so nvme1n1 matches and nvme1c1n1 does not; the
    // `$` rejects partitions such as nvme1n1p1.
    static const std::regex namespace_name(R"(nvme\d+n\d+$)");
    for (const auto& n : names) {
      if (!std::regex_search(n, namespace_name)) continue;
      auto sub = readfile(sys_block_ / n / "device" / "subsysnqn");
      if (sub && *sub == nqn) return "/dev/" + n;
    }
    return R::Fail(fmt::format("subnqn {} not found", nqn));
  }

  std::string ArrayDevicePath(const std::string& uuid) override {
    auto name = array_name(uuid);
    return name.empty() ? std::string() : "/dev/" + name;
  }

 private:
  // The array device's name from its link in /dev/disk/by-id.
  std::string array_name(const std::string& uuid) {
    // The UUID names a link in one folder, never a path elsewhere.
    if (uuid.empty() || uuid.find('/') != std::string::npos) return {};
    auto target = read_link(by_id_ / ("md-uuid-" + uuid));
    return target ? last_element(*target) : std::string();
  }

  Parsed<MD> GetMDInfo(const std::string& dev_path) {
    using R = Parsed<MD>;
    const std::string name = last_element(dev_path);
    const fs::path md_dir = sys_virtual_ / name / "md";
    // relative_path drops the leading slash; joining an absolute path would discard the root and
    // name the host's own device.
    const std::string device = (dev_root_ / fs::path(dev_path).relative_path()).string();
    ProgramRun run = RunProgram(mdadm_, {"--misc", "--query", "--detail", "-Y", device}, false);
    if (!run.ok) return R::Fail("failed to get MD info");
    MD md;
    const auto kv = mdutil::parseKeyValuePair(run.output);
    auto get = [&kv](const char* k) {
      auto it = kv.find(k);
      return it == kv.end() ? std::string() : it->second;
    };
    md.Level = get("MD_LEVEL");
    auto n = ParseSignedInt(get("MD_DEVICES"), 32);
    md.NrDevices = n && *n > 0 ? static_cast<int>(*n) : 0;
    md.UUID = get("MD_UUID");
    md.Name = get("MD_NAME");
    md.Metadata = get("MD_METADATA");

    for (int slot = 0; slot < md.NrDevices; ++slot) {
      const fs::path rd = md_dir / ("rd" + std::to_string(slot));
      // rdN links to the member's folder, for example dev-nvme0n1p1. The text after the first
      // dash, up to a further one, gives /dev/nvme0n1p1. A slot without a link keeps an empty
      // entry in Devices and gets none in DeviceState.
      auto target = read_link(rd);
      if (!target) {
        md.Devices[slot] = "";
        continue;
      }
      const std::string t = last_element(*target);
      const size_t dash = t.find('-');
      std::string member = dash == std::string::npos ? std::string() : t.substr(dash + 1);
      member = member.substr(0, member.find('-'));
      const std::string path = "/dev/" + member;
      md.Devices[slot] = path;
      std::string state = read_or_empty(rd / "state");
      // `state` can say in_sync while a recovery is unfinished, so it is believed only when
      // recovery_start reads none. A position such as 1024, or an unreadable file, turns the
      // member into a rebuilding one.
      auto recovery = readfile(rd / "recovery_start");
      if (!recovery || *recovery != "none") state = "rebuild";
      // Members may be partitions, but lookups by NQN yield the whole device, so the key is
      // /dev/nvme0n1 for /dev/nvme0n1p1.
      md.DeviceState[mdutil::trimPartitionSuffix(path)] = state;
    }

    const std::string array_state = read_or_empty(md_dir / "array_state");
    const std::string degraded = read_or_empty(md_dir / "degraded");
    const std::string sync = read_or_empty(md_dir / "sync_completed");
    // `degraded` counts the missing members: a RAID6 short of two is not optimal.
    auto missing = ParseUnsignedInt(degraded, 32);
    // Order matters: an inactive array is OFFLINE whatever its counts say, and sync progress is
    // looked at only once a member is missing. With degraded 1, `1024 / 4096` gives REBUILD,
    // position 1024 and 100 * 1024 / 4096 = 25 percent. A zero total leaves the percentage at 0
    // and avoids the division.
    if (array_state == "inactive") {
      md.State = "OFFLINE";
    } else if (!missing || *missing == 0) {
      md.State = "OPTIMAL";
    } else if (sync == "none") {
      md.State = "DEGRADED";
    } else if (sync == "delayed") {
      md.State = "REBUILD (pending)";
    } else {
      md.State = "REBUILD";
      const size_t slash = sync.find('/');
      if (slash != std::string::npos) {
        auto x = ParseUnsignedInt(TrimSpace(sync.substr(0, slash)), 64);
        auto y = ParseUnsignedInt(TrimSpace(sync.substr(slash + 1)), 64);
        if (x) md.SyncPos = *x;
        if (x && y && *y != 0) md.SyncStatus = 100.0 * static_cast<double>(*x) / static_cast<double>(*y);
      }
    }

    auto size = readfile(sys_virtual_ / name / "size");
    auto sectors = size ? ParseUnsignedInt(*size, 64) : Parsed<uint64_t>::Fail("");
    if (!sectors) return R::Fail("failed to get MD size");
    // sysfs counts in 512-byte sectors whatever the device's block size: 2048 gives 1048576 bytes.
    md.Capacity = *sectors * 512;
    return md;
  }

  fs::path file_, lock_, sys_block_, sys_virtual_, by_id_, dev_root_;
  std::string mdadm_;
};

std::string member_state_text(const std::string& st) {
  if (st.empty()) return "MISSING";
  if (st == "spare") return "HOTSPARE";
  if (st == "faulty" || st == "blocked") return "FAILED";
  if (st == "in_sync" || st == "writemostly") return "ONLINE";
  if (st == "rebuild") return "REBUILD";
  return "UNKNOWN";
}

}  // namespace

std::shared_ptr<MdSource> NewSystemMdSource(const Settings& settings) {
  return std::make_shared<SystemMdSource>(settings);
}

Err SaveMDConfig(const fs::path& file, const kxapi::MDConfig& config) {
  std::string bytes;
  if (!config.SerializeToString(&bytes)) return PlainErr("cannot encode the MD configuration");
  const fs::path dir = file.parent_path();
  std::error_code ec;
  // create_directories returns true only when it made the folder, so one already there keeps its
  // mode. The chmod is needed because the umask may have narrowed the new one.
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
  if (ec) return PlainErr(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  return WriteFileAtomic(file, bytes, 0644);
}

Err DeleteDG(MdSource& md, uint32_t dg_id) {
  return md.ChangeMDConfig([dg_id](kxapi::MDConfig& cfg) -> Err {
    auto it = cfg.mutable_dg_map()->find(dg_id);
    if (it == cfg.mutable_dg_map()->end()) return NonExistError("DG{} not found", dg_id);
    // The drives go first, since the loop reads their IDs from the group entry that is erased
    // afterwards. The key of pds is the drive's key in pd_map; the NQN is not needed.
    for (const auto& [pd_id, nqn] : it->second.pds()) {
      cfg.mutable_pd_map()->erase(static_cast<uint32_t>(pd_id));
    }
    cfg.mutable_dg_map()->erase(it);
    return std::nullopt;
  });
}

// A drive can serve several arrays of the group, so it is ONLINE only if each of them has it so;
// the first other state found is returned. An array that cannot be read makes it MISSING, a drive
// the array does not list OFFLINE. With no arrays, a drive whose device is found is ONLINE.
std::string GetPDState(MdSource& md, const kxapi::MDDriveGroup& group, const std::string& nqn) {
  auto path = md.GetNvmeDevicePath(nqn);
  if (!path) return "MISSING";
  for (const auto& [vd_id, vd] : group.vds()) {
    auto info = md.GetMDInfoByUUID(vd.md_uuid());
    if (!info) return "MISSING";
    auto it = info->DeviceState.find(*path);
    const std::string state = it == info->DeviceState.end() ? "OFFLINE" : member_state_text(it->second);
    if (state != "ONLINE") return state;
  }
  return "ONLINE";
}

std::string GetDGState(MdSource& md, const kxapi::MDDriveGroup& group) {
  bool rebuilding = false;
  int down = 0;
  for (const auto& [pd_id, guid] : group.pds()) {
    // Trimmed because GetNvmeDevicePath compares for exact equality with a trimmed subsysnqn.
    const std::string st = GetPDState(md, group, TrimSpace(guid));
    if (st == "REBUILD") {
      rebuilding = true;
    } else if (st != "ONLINE") {
      ++down;
    }
  }
  const int members = group.pds_size();
  // More failed members than the level survives: the data is gone, whatever
  // else is going on (a RAID0 with one failed member is failed).
  const auto survived = mdutil::FailuresSurvived(group.mode(), members);
  // Three raid5 members with one faulty and one spare give down = 2, above the 1 survived, hence
  // FAILED even during a rebuild. With all members down this test is false and the result is
  // OFFLINE.
  if (survived && down > *survived && down < members) return "FAILED";
  if (rebuilding) return "REBUILD";
  if (down == 0) return "OPTIMAL";
  if (down < members) return "DEGRADED";
  return "OFFLINE";
}

std::string ArrayStateText(MdSource& md, const std::string& uuid) {
  auto info = md.GetMDInfoByUUID(uuid);
  if (!info) return "OFFLINE";
  // Only the exact text REBUILD gets a percentage; REBUILD (pending) has no progress yet and
  // passes through unchanged.
  if (info->State == "REBUILD") return fmt::format("REBUILD ({:2.2f}%)", info->SyncStatus);
  return info->State;
}

namespace mdutil {

std::map<std::string, std::string> parseKeyValuePair(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string trimPartitionSuffix(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::string dir, name = path;
  if (absolute) {
    const size_t slash = path.rfind('/');
    dir = path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.rfind("nvme", 0) == 0) {
    // "nvme" holds no p, so the first p in such a name starts the partition suffix. Names of other
    // kinds come back unchanged: /dev/sda1 stays.
    const size_t p = name.find('p');
    if (p != std::string::npos) name = name.substr(0, p);
  }
  return absolute ? dir + "/" + name : name;
}

std::optional<int> FailuresSurvived(const std::string& mode, int members) {
  std::string m;
  for (char c : mode) {
    if (!std::isspace(static_cast<unsigned char>(c))) m += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // White space and case are gone by now, so "RAID 5", "raid5" and "5" all reach the comparisons
  // as 5.
  if (m.rfind("raid", 0) == 0) m = m.substr(4);
  if (m == "0" || m == "linear") return 0;
  if (m == "1") return std::max(members - 1, 0);
  if (m == "4" || m == "5") return 1;
  if (m == "6") return 2;
  // Mirrored pairs: up to half the members may fail, one of each pair; more
  // certainly take a whole pair.
  if (m == "10") return members / 2;
  return std::nullopt;
}

}  // namespace mdutil

}  // namespace kovexctl
