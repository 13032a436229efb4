#include "ctl/common/sizeparse.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "ctl/common/text.h"

namespace kovexctl {

namespace {

const std::map<std::string, uint64_t>& unit_table() {
  static const std::map<std::string, uint64_t> t = {
      {"", 1},
      {"b", 1},
      {"k", 1000ULL},
      {"kb", 1000ULL},
      {"ki", 1ULL << 10},
      {"kib", 1ULL << 10},
      {"m", 1000000ULL},
      {"mb", 1000000ULL},
      {"mi", 1ULL << 20},
      {"mib", 1ULL << 20},
      {"g", 1000000000ULL},
      {"gb", 1000000000ULL},
      {"gi", 1ULL << 30},
      {"gib", 1ULL << 30},
      {"t", 1000000000000ULL},
      {"tb", 1000000000000ULL},
      {"ti", 1ULL << 40},
      {"tib", 1ULL << 40},
      {"p", 1000000000000000ULL},
      {"pb", 1000000000000000ULL},
      {"pi", 1ULL << 50},
      {"pib", 1ULL << 50},
      {"e", 1000000000000000000ULL},
      {"eb", 1000000000000000000ULL},
      {"ei", 1ULL << 60},
      {"eib", 1ULL << 60},
  };
  return t;
}

// A decimal floating-point number made of digits and at most one dot.
bool parse_number(const std::string& s, double& out) {
  if (s.empty() || std::count(s.begin(), s.end(), '.') > 1 || s == ".") return false;
  size_t used = 0;
  try {
    out = std::stod(s, &used);
  } catch (...) {
    return false;
  }
  return used == s.size();
}

}  // namespace

Parsed<uint64_t> ParseSizeText(const std::string& text) {
  size_t n = 0;
  while (n < text.size() && (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.' ||
                             text[n] == ',')) {
    ++n;
  }
  std::string num = text.substr(0, n);
  num.erase(std::remove(num.begin(), num.end(), ','), num.end());
  double value = 0;
  if (!parse_number(num, value)) {
    return Parsed<uint64_t>::Fail(fmt::format("parsing \"{}\": invalid syntax", num));
  }
  std::string unit = TrimSpace(text.substr(n));
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = unit_table().find(unit);
  if (it == unit_table().end()) {
    return Parsed<uint64_t>::Fail(fmt::format("unhandled size name: {}", unit));
  }
  const double bytes = value * static_cast<double>(it->second);
  if (bytes >= 18446744073709551616.0) {
    return Parsed<uint64_t>::Fail(fmt::format("too large: {}", text));
  }
  return static_cast<uint64_t>(bytes);
}

}  // namespace kovexctl
