// The Linux paths of the tool: file system table entries, the device behind
// a stripe-cache mapping, and systemd's escaping of paths in unit names.
// Every fixed path is looked up below the root folder (Settings::linux_path).
#pragma once

#include <string>
#include <vector>

#include "ctl/common/args.h"

namespace kovexctl {

struct Settings;

// One mount of the file system table: its device and its mount point.
struct FstabEntry {
  std::string device;
  std::string mount_point;
};
// The mounts of a table in its standard form: comment and empty lines
// skipped, fields separated by blanks, \040-style octal escapes decoded.
std::vector<FstabEntry> ParseFstab(const std::string& text);

// The base name of the device a table entry names: "UUID=x" is looked up
// under /dev/disk/by-uuid; the path must exist; links are followed.
Parsed<std::string> GetFSTABDevName(const Settings& s, const std::string& device);
// For a device-mapper device ("dm-3") that is a stripe cache, the base name
// of the device behind it; otherwise the name itself.
std::string GetStripecacheBackendDev(const Settings& s, const std::string& name);

// systemd's path escaping ("systemd-escape --path"): "/data/vol-1" gives
// "data-vol\x2d1", "/" gives "-"; and its inverse.
std::string SystemdEscapePath(const std::string& path);
std::string SystemdUnescapePath(const std::string& unit);

}  // namespace kovexctl
