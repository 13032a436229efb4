#include "ctl/common/linux.h"

#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "ctl/cli/context.h"
#include "ctl/common/process.h"

namespace kovexctl {

namespace fs = std::filesystem;

namespace {

// fstab writes blanks inside a field as octal escapes: \040 for a space.
std::string decode_fstab_field(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && std::isdigit(static_cast<unsigned char>(f[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(f[i + 2])) && std::isdigit(static_cast<unsigned char>(f[i + 3]))) {
      out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += f[i];
  }
  return out;
}

std::string last_element(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.substr(s.rfind('/') + 1);
}

}  // namespace

std::vector<FstabEntry> ParseFstab(const std::string& text) {
  std::vector<FstabEntry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount_point;
    if (!(fields >> device) || device[0] == '#') continue;
    if (!(fields >> mount_point)) continue;
    out.push_back({decode_fstab_field(device), decode_fstab_field(mount_point)});
  }
  return out;
}

Parsed<std::string> GetFSTABDevName(const Settings& s, const std::string& device) {
  using R = Parsed<std::string>;
  std::string logical = device;
  if (device.rfind("UUID=", 0) == 0) logical = "/dev/disk/by-uuid/" + device.substr(5);
  if (logical.empty() || logical[0] != '/') return R::Fail(fmt::format("{}: not a device path", device));
  fs::path p = s.linux_path(logical);
  std::error_code ec;
  // Links inside the root folder point at the root's own /dev, whether they
  // are written relative or absolute.
  for (int hops = 0; hops < 40; ++hops) {
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) {
      return R::Fail(fmt::format("stat {}: {}", logical, ec ? ec.message() : "no such file or directory"));
    }
    if (!fs::is_symlink(st)) return last_element(p);
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return R::Fail(fmt::format("readlink {}: {}", logical, ec.message()));
    p = target.is_absolute() ? s.linux_path(target.string()) : (p.parent_path() / target).lexically_normal();
  }
  return R::Fail(fmt::format("{}: too many levels of symbolic links", logical));
}

std::string GetStripecacheBackendDev(const Settings& s, const std::string& name) {
  ProgramRun run = RunProgram(s.dmsetup, {"table", s.linux_path("/dev/" + name).string()}, false);
  if (!run.ok || run.output.find("stripecache") == std::string::npos) return name;
  std::istringstream in(run.output);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 5 || fields[4].find('/') != std::string::npos) return name;
  std::error_code ec;
  const fs::path link = s.linux_path("/sys/dev/block/" + fields[4]);
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return name;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? name : last_element(target);
}

std::string SystemdEscapePath(const std::string& path) {
  // Slashes at the ends and repeated slashes do not count.
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path + "/") {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (parts.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '-';
    const std::string& p = parts[i];
    for (size_t j = 0; j < p.size(); ++j) {
      const unsigned char c = static_cast<unsigned char>(p[j]);
      const bool plain = std::isalnum(c) || c == ':' || c == '_' || (c == '.' && !(i == 0 && j == 0));
      if (plain) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
    }
  }
  return out;
}

std::string SystemdUnescapePath(const std::string& unit) {
  if (unit == "-") return "/";
  std::string out = "/";
  for (size_t i = 0; i < unit.size(); ++i) {
    const char c = unit[i];
    if (c == '-') {
      out += '/';
    } else if (c == '\\' && i + 3 < unit.size() && unit[i + 1] == 'x' &&
               std::isxdigit(static_cast<unsigned char>(unit[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(unit[i + 3]))) {
      out += static_cast<char>(std::stoi(unit.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kovexctl
