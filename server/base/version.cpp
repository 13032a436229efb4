/*
 * Turns the build's version text into one comparable number and back into text. The text is split
 * by a regular expression, its digit runs become numbers, and pack_version range-checks and shifts
 * them together. Text of another shape gives -1 and a log line, while a major, minor or patch out
 * of range ends the process.
 */
#include "server/base/version.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <regex>

#include "server/base/bugcheck.h"

#ifndef KOVEX_VERSION_TEXT
#error "KOVEX_VERSION_TEXT is set by the build"
#endif

const char* kovex_version_string() { return KOVEX_VERSION_TEXT; }

int64_t parse_running_version() { return parse_version_text(kovex_version_string()); }

int64_t parse_version_text(std::string_view text) {
  // Group 4 is greedy: the build number is the run of digits after the last
  // hyphen that a digit follows.
  static const std::regex re("^([0-9]+)\\.([0-9]+)\\.([0-9]+)(.*)-([0-9]+)(.*)$",
                             std::regex::ECMAScript);
  // The matches in m point into this string, so it must outlive them.
  std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, re)) {
    spdlog::error("Faile to parse Kovex version string: {}", s);
    return -1;
  }
  // A run of digits too long for 64 bits saturates; pack_version then refuses it.
  auto number = [](const std::string& digits) -> uint64_t {
    try {
      return std::stoull(digits);
    } catch (const std::out_of_range&) {
      return UINT64_MAX;
    }
  };
  uint64_t major = number(m[1].str());
  uint64_t minor = number(m[2].str());
  uint64_t patch = number(m[3].str());
  uint64_t build = number(m[5].str());
  spdlog::debug("Kovex running version: {}.{}.{}{}-{}", major, minor, patch, m[4].str(), build);
  // Cut before packing, because pack_version would end the process on a build number above 65535.
  if (build > 65535) {
    spdlog::warn("Local build number {} detected; Build number set to {}", build, 65535);
    build = 65535;
  }
  return static_cast<int64_t>(pack_version(major, minor, patch, build));
}

uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
  KOVEX_BUGCHECK(major <= 255, "kovex_version", 35);
  KOVEX_BUGCHECK(minor <= 255, "kovex_version", 36);
  KOVEX_BUGCHECK(patch <= 65535, "kovex_version", 37);
  KOVEX_BUGCHECK(build <= 65535, "kovex_version", 38);
  // 1.2.5-85 becomes 0x10200050055: 01, 02, 0005 and 0055 side by side. The range checks keep a
  // part from spilling into its neighbour.
  return major << 40 | minor << 32 | patch << 16 | build;
}

std::string version_to_string(uint64_t packed) {
  return fmt::format("{}.{}.{}-{}", (packed >> 40) & 0xFF, (packed >> 32) & 0xFF,
                     (packed >> 16) & 0xFFFF, packed & 0xFFFF);
}

const char* product_family_name() { return "Tessavolt"; }
