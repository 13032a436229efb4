#include "ctl/edit/sedkey.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "ctl/common/args.h"
#include "ctl/common/files.h"
#include "ctl/common/text.h"

namespace kovexctl {

namespace {

std::string trim_blanks(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

Err ReadSedKey(const std::string& file, kxapi::SedConfig* config) {
  auto read = ReadFileText(file);
  if (!read) return PlainErr(read.error());
  const std::string& text = *read;

  std::map<std::string, std::string> keys;  // applied only once every line is sound
  std::vector<std::string> order;
  size_t pos = 0;
  for (int number = 1; pos <= text.size(); ++number) {
    const size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trim_blanks(line).empty()) continue;
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) {
      return PlainErr(fmt::format("Invalid format in line {}", number));
    }
    const std::string guid = trim_blanks(line.substr(0, comma));
    if (!IsValidGUID(guid)) return PlainErr(fmt::format("Invalid GUID in line {}", number));
    if (!keys.count(guid)) order.push_back(guid);
    keys[guid] = trim_blanks(line.substr(comma + 1));
  }
  for (const auto& guid : order) {
    (*(*config->mutable_key_map())[guid].mutable_range_key())[0] = keys[guid];
  }
  return std::nullopt;
}

}  // namespace kovexctl
