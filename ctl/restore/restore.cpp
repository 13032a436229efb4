#include "ctl/restore/restore.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <system_error>
#include <tuple>

#include "ctl/cli/context.h"
#include "ctl/common/dates.h"
#include "ctl/common/files.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxutils/gate.h"
#include "ctl/restore/machine.h"
#include "ctl/restore/metadata.h"
#include "ctl/restore/windowslib.h"
#include "kovexapi.pb.h"

namespace kovexctl {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStopTheServiceFirst =
    "Please stop the kovex service before restoring the config, and restart the kovex service after restored "
    "the config.";

// One candidate disk.
struct DevInfo {
  std::string name;
};

// One configuration found on a disk.
struct KovexConfigInfo {
  std::string Devpath;
  int64_t Timestamp = 0;
  std::string Uuid;
  kxapi::KovexConfig Config;
};

// How long the disks of the moved controllers are waited for.
constexpr std::chrono::seconds kDiskArrivalLimit{30};

struct RestoreState {
  bool auto_select = false;
  std::vector<DevInfo> devices;
  // Controllers of the product's driver whose drives were not read: not
  // moved (no other driver, a failure, a reboot first) or no disk came.
  size_t unread = 0;
};

// A server of this root runs: its machine answers on the root's control
// socket, or a server process works on this root. Servers of other roots
// own other drives.
bool SameRootServerRuns(Ctx& ctx) {
  if (RestoreMachineInUse(ctx.settings)) return true;
  if (!ctx.settings.list_server_roots) return false;
  auto roots = ctx.settings.list_server_roots(ctx.settings.server_process_name);
  if (!roots) return false;
  std::error_code ec;
  const fs::path ours = fs::weakly_canonical(ctx.settings.root, ec);
  return std::any_of(roots->begin(), roots->end(), [&](const fs::path& r) {
    std::error_code e;
    return fs::weakly_canonical(r, e) == ours;
  });
}

// Reads the header and the configuration copy of one disk; a disk that holds
// none is passed over with a "Skip" line on standard error. `holds_copy`
// tells whether the disk carries the metadata header's magic at all.
std::optional<KovexConfigInfo> read_disk(Ctx& ctx, const std::string& path, bool* holds_copy) {
  *holds_copy = false;
  auto skip = [&ctx, &path](const std::string& why) {
    ctx.err() << "Skip " << path << ": " << why << "\n";
    return std::nullopt;
  };
  auto opened = windowslib::OpenDisk(path);
  if (!opened) return skip("CreateFile() failed: " + opened.error());
  // Closed whatever the outcome.
  std::unique_ptr<void, void (*)(void*)> disk(*opened, windowslib::CloseDisk);
  const windowslib::Handle handle = disk.get();

  uint64_t blocks = 0;
  uint32_t block_size = 0;
  if (Err e = windowslib::QueryDiskSizeByHandle(ctx, handle, &blocks, &block_size)) {
    return skip("QueryDiskSizeByHandle() failed: " + e->message);
  }
  // What a disk reports is bounded before it places anything.
  if (block_size == 0) return skip("the disk reports a block size of 0");
  if (blocks > UINT64_MAX / block_size) return skip("the disk reports a size beyond 2^64 bytes");
  const uint64_t disk_bytes = blocks * static_cast<uint64_t>(block_size);
  const uint64_t offset = CalculateMetaHeaderOffset(blocks, block_size);
  if (Err e = windowslib::SeekFile(handle, offset)) return skip("SeekFile() failed: " + e->message);
  if (offset + kMetaHeaderSize > disk_bytes) return skip("the metadata header lies past the end of the disk");

  std::vector<uint8_t> block(kMetaHeaderSize);
  size_t got = 0;
  if (Err e = windowslib::ReadDisk(handle, block.data(), block.size(), &got)) return skip("ReadFile() failed: " + e->message);
  if (got != block.size()) return skip(fmt::format("ReadFile() failed: {} of {} bytes read", got, block.size()));
  const KovexMetaHeader h = DecodeMetaHeader(block.data());
  if (!HasMetaMagic(h)) return skip("no config found");
  *holds_copy = true;
  const uint32_t crc = MetaCrc32(block.data(), kMetaHeaderCrcSpan);
  if (crc != h.HeaderCrc) return skip(fmt::format("header CRC mismatch ({} != {})", crc, h.HeaderCrc));
  const std::string uuid = MetaUuidText(block.data());

  if (h.KovexConfSize > kMetaConfigMax) {
    return skip(fmt::format("config size {} exceeds the {} bytes of its region", h.KovexConfSize, kMetaConfigMax));
  }
  const uint64_t aligned = AlignIoSizeToPageSize(h.KovexConfSize);
  if (offset + kMetaHeaderSize + aligned > disk_bytes) return skip("the config copy lies past the end of the disk");
  std::string bytes(aligned, '\0');
  got = 0;
  if (aligned > 0) {
    if (Err e = windowslib::ReadDisk(handle, bytes.data(), bytes.size(), &got)) return skip("ReadFile() failed: " + e->message);
    if (got != bytes.size()) return skip(fmt::format("ReadFile() failed: {} of {} bytes read", got, bytes.size()));
  }
  bytes.resize(h.KovexConfSize);
  const uint32_t conf_crc = MetaCrc32(bytes.data(), bytes.size());
  if (conf_crc != h.KovexConfCrc) return skip(fmt::format("config CRC mismatch ({} != {})", conf_crc, h.KovexConfCrc));
  KovexConfigInfo info;
  if (!info.Config.ParseFromString(bytes)) return skip("failed to decode config");
  info.Devpath = path;
  info.Timestamp = static_cast<int64_t>(h.Timestamp);
  info.Uuid = uuid;
  return info;
}

std::string entry_text(size_t i, const KovexConfigInfo& c) {
  return fmt::format("{}: Device {}, UUID {}, Epoch {}, Time {}", i, c.Devpath, c.Uuid, c.Config.config_epoch(),
                     TimeToString(c.Timestamp));
}

// Go's strconv.ParseInt(s, 0, bits): a base prefix (0x, 0o or a bare 0, 0b),
// underscores between digits; a number out of range gives the nearest limit.
struct IntLiteral {
  bool ok = false;
  int64_t value = 0;
};
IntLiteral parse_int_literal(const std::string& text, int bits) {
  IntLiteral r;
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return r;
  // Underscores may stand only between digits (or after a base prefix).
  static const std::regex underscores(
      R"(^(0[xX](_?[0-9a-fA-F])+|0[bB](_?[01])+|0[oO](_?[0-7])+|0(_?[0-7])*|[1-9](_?[0-9])*)$)");
  const bool has_underscore = s.find('_') != std::string::npos;
  unsigned base = 10;
  std::string digits = s;
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      digits = s.substr(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      digits = s.substr(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      digits = s.substr(2);
    } else {
      base = 8;
      digits = s.substr(1);
    }
  }
  const uint64_t max_unsigned = (1ull << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c == '_') continue;
    unsigned d;
    if (std::isdigit(static_cast<unsigned char>(c))) d = static_cast<unsigned>(c - '0');
    else if (lower(c) >= 'a' && lower(c) <= 'z') d = static_cast<unsigned>(lower(c) - 'a' + 10);
    else return r;
    if (d >= base) return r;
    if (!overflow) {
      v = v * base + d;
      if (v > max_unsigned) overflow = true;
    }
  }
  if (has_underscore && !std::regex_match(s, underscores)) return r;
  if (overflow) v = max_unsigned;
  const uint64_t cutoff = 1ull << (bits - 1);
  if (!neg && v >= cutoff) {
    r.value = static_cast<int64_t>(cutoff - 1);
    return r;
  }
  if (neg && v > cutoff) {
    r.value = -static_cast<int64_t>(cutoff);
    return r;
  }
  r.ok = true;
  r.value = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return r;
}

std::string read_line(Ctx& ctx) {
  ctx.out().flush();
  std::string line;
  std::getline(*ctx.io.in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string first_word(const std::string& line) {
  const size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = line.find_first_of(" \t", b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// The backups of the file a restore replaces: kovex.conf.<local time>.bak,
// and kovex.conf.<local time>-<n>.bak for a second one in the same second.
// They hold the drives' keys, so they are readable by their owner only, and
// only the newest few are kept.
constexpr size_t kKeptBackups = 5;

struct Backup {
  std::string stamp;  // YYYYmmdd-HHMMSS
  unsigned serial = 0;
  fs::path path;
  bool operator<(const Backup& o) const { return std::tie(stamp, serial) < std::tie(o.stamp, o.serial); }
};

std::string backup_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return stamp;
}

fs::path backup_path(const fs::path& file, const std::string& stamp, unsigned serial) {
  fs::path p = file;
  p += serial == 0 ? fmt::format(".{}.bak", stamp) : fmt::format(".{}-{}.bak", stamp, serial);
  return p;
}

// The backups beside `file`, oldest first; other names are not ours.
std::vector<Backup> list_backups(const fs::path& file) {
  static const std::regex name(R"((\d{8}-\d{6})(?:-([1-9]\d{0,8}))?\.bak)");
  const std::string prefix = file.filename().string() + ".";
  std::vector<Backup> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string n = e.path().filename().string();
    std::smatch m;
    if (n.rfind(prefix, 0) != 0 || !e.is_regular_file(ec)) continue;
    const std::string rest = n.substr(prefix.size());
    if (!std::regex_match(rest, m, name)) continue;
    out.push_back({m[1].str(), m[2].matched ? static_cast<unsigned>(std::stoul(m[2].str())) : 0u, e.path()});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the file a restore replaces beside it (mode 0600), then removes all
// but the newest kKeptBackups backups.
Err keep_backup(Ctx& ctx, const fs::path& file) {
  auto old = ReadFileText(file);
  if (!old) return PlainErr(fmt::format("cannot keep {}: {}", file.string(), old.error()));
  const std::string stamp = backup_stamp();
  unsigned serial = 0;
  while (fs::exists(backup_path(file, stamp, serial))) ++serial;
  const fs::path backup = backup_path(file, stamp, serial);
  if (Err e = WriteFileAtomic(backup, *old, 0600)) return e;
  ctx.out() << "The replaced file is kept as " << backup.string() << "\n";
  std::vector<Backup> all = list_backups(file);
  for (size_t i = 0; i + kKeptBackups < all.size(); ++i) {
    std::error_code ec;
    if (fs::remove(all[i].path, ec)) ctx.out() << "Removed the older backup " << all[i].path.string() << "\n";
  }
  return std::nullopt;
}

// Writes the configuration file whole (mode 0600: it holds the drives' keys),
// keeping the file it replaces beside it.
Err write_config(Ctx& ctx, const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  if (fs::exists(file, ec)) {
    if (Err e = keep_backup(ctx, file)) return e;
  }
  return WriteFileAtomic(file, bytes, 0600);
}

Err restore_pre_run(Ctx& ctx, Command& cmd, const Args& args, RestoreState& st) {
  if (!args.empty()) return PrintSyntaxError(ctx, cmd, "Requires no argument");
  // Nothing may run that owns these drives or the file: a server of this
  // root, answering or not, or one that answers on the port.
  if (SameRootServerRuns(ctx) || CheckKovexServer(ctx)) return PrintGeneralError(ctx, cmd, "{}", kStopTheServiceFirst);
  if (!ctx.machine) {
    auto booted = BootRestoreMachine(ctx.settings);
    if (!booted) return PrintGeneralError(ctx, cmd, "{}", booted.error());
    ctx.machine = *booted;
  }
  // The moved controllers stay on their new driver: the tool never binds them back.
  const windowslib::UnbindOutcome unbound = windowslib::FindAndUnbindDriver(ctx, windowslib::kKovexControllerDriver);
  // Their disks come once Windows has started them again: listing the disks
  // before would pass over the very drives that hold the copies.
  st.unread = unbound.left + windowslib::WaitForDisksOf(unbound.moved, kDiskArrivalLimit);
  auto disks = windowslib::EnumPhysicalDrives(ctx);
  if (!disks) {
    ctx.out() << disks.error() << "\n";
    return PrintGeneralError(ctx, cmd, "Failed to enumerate devices");
  }
  st.devices.clear();
  for (const auto& d : *disks) st.devices.push_back({d});
  return std::nullopt;
}

Err restore_run(Ctx& ctx, Command& cmd, RestoreState& st) {
  std::vector<KovexConfigInfo> found;
  size_t copies = 0;
  for (const DevInfo& d : st.devices) {
    bool holds_copy = false;
    if (auto info = read_disk(ctx, d.name, &holds_copy)) found.push_back(std::move(*info));
    copies += holds_copy;
  }
  if (found.empty()) {
    ctx.out() << "No kovex.conf found\n";
    // Copies that were there but could not be used, or drives that were not
    // read and may hold one: nothing is restored, and that is no success.
    if (copies > 0) {
      return PrintGeneralError(ctx, cmd, "{} drive(s) hold a config copy, but none could be read", copies);
    }
    if (st.unread > 0) {
      return PrintGeneralError(ctx, cmd, "The drives of {} NVMe controller(s) of the {} driver could not be read",
                               st.unread, windowslib::kKovexControllerDriver);
    }
    return std::nullopt;
  }
  ctx.out() << "Found the following configs:\n";
  for (size_t i = 0; i < found.size(); ++i) ctx.out() << entry_text(i, found[i]) << "\n";

  const fs::path target = ctx.settings.conf_file();
  size_t chosen = 0;
  if (st.auto_select) {
    int64_t best = 0;
    for (size_t i = 0; i < found.size(); ++i) {
      if (found[i].Timestamp > best) {
        best = found[i].Timestamp;
        chosen = i;
      }
    }
    ctx.out() << "Automatically selected " << entry_text(chosen, found[chosen]) << "\n";
  } else {
    ctx.out() << fmt::format("Please select one config to restore (0-{}): ", found.size() - 1);
    const IntLiteral sel = parse_int_literal(first_word(read_line(ctx)), 10);
    if (!sel.ok || sel.value < 0 || sel.value >= static_cast<int64_t>(found.size())) {
      return PrintGeneralError(ctx, cmd, "Invalid selection: {}", sel.value);
    }
    chosen = static_cast<size_t>(sel.value);
  }
  std::string bytes;
  if (!found[chosen].Config.SerializeToString(&bytes)) {
    return PrintGeneralError(ctx, cmd, "Failed to marshal kovex config, err = {}", "cannot encode the record");
  }
  if (st.auto_select) {
    ctx.out() << "Restore to " << target.string() << "\n";
  } else {
    ctx.out() << "Restore to " << target.string() << " (y/N)?: ";
    std::string answer = read_line(ctx);  // the whole line counts: " y" is no yes
    if (answer.empty()) answer = "N";
    if (answer == "n" || answer == "N") return PrintOperationCanceled(ctx, cmd, "operation canceled");
    if (answer != "y" && answer != "Y") return PrintGeneralError(ctx, cmd, "Unknown answer: {}", answer);
  }
  if (Err e = write_config(ctx, target, bytes)) {
    return PrintGeneralError(ctx, cmd, "Failed to export kovex config, err = {}", e->message);
  }
  return PrintCommandResult(ctx, cmd, std::nullopt, "kovex.conf");
}

}  // namespace

std::unique_ptr<Command> NewRestoreCmd() {
  auto c = NewCommand("restore", {"re"}, "restore", "Restore a RAID component", "Restore a RAID component");
  c->example =
      "  # Scan all NVMe and SCSI drives and restore latest kovex config\n"
      "    kovexctl restore config\n";
  // No liveness gate: the command runs while the server is stopped.
  auto st = std::make_shared<RestoreState>();
  auto conf = NewCommand("config", {"conf"}, "config", "Restore config file", "Restore config file");
  conf->state = st;
  conf->example =
      "  # Scan all NVMe and SCSI drvices and restore latest kovex config\n"
      "    kovexctl restore config\n";
  conf->flags.push_back(BoolFlag("auto", 'a', &st->auto_select, "Automatically selects the latest config"));
  conf->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) { return restore_pre_run(ctx, cmd, args, *st); };
  conf->run = [st](Ctx& ctx, Command& cmd, const Args&) { return restore_run(ctx, cmd, *st); };
  c->add(std::move(conf));
  return c;
}

}  // namespace kovexctl
