#include "ctl/kxoutput/size.h"

#include <cmath>

#include <fmt/format.h>

namespace kovexctl {

namespace {

std::string size_text(uint64_t bytes, uint64_t base, const char* const* units) {
  if (bytes < 10) return fmt::format("{} B", bytes);
  // The largest unit that does not exceed the value, by integer steps so that
  // exact powers never fall into the unit below.
  int e = 0;
  long double unit = 1;
  while (e < 6 && static_cast<long double>(bytes) >= unit * base) {
    unit *= base;
    ++e;
  }
  const double val = std::floor(static_cast<double>(bytes) / static_cast<double>(unit) * 10 + 0.5) / 10;
  if (val < 10) return fmt::format("{:.1f} {}", val, units[e]);
  // From 10 up the decimal is dropped, not rounded: 123.5 MB reads 123 MB.
  return fmt::format("{} {}", static_cast<uint64_t>(val), units[e]);
}

constexpr const char* kDecimal[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
constexpr const char* kBinary[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

}  // namespace

std::string SizeText(uint64_t bytes) { return size_text(bytes, 1000, kDecimal); }
std::string SizeTextIEC(uint64_t bytes) { return size_text(bytes, 1024, kBinary); }

std::string SizeTextWithBytes(uint64_t bytes) {
  std::string s = SizeText(bytes);
  if (bytes >= 1000) s += fmt::format(" ({} B)", bytes);
  return s;
}

}  // namespace kovexctl
