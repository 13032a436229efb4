/*
 * Loads the event catalogue from a JSON file into a map and fills message templates with an
 * event's values. Failures of reading, parsing or type conversion come back as plain errors
 * instead of exceptions.
 */
#include "ctl/kxutils/events.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctl/common/files.h"

namespace kovexctl {

Err GetEventL10nMap(const std::filesystem::path& file, std::map<std::string, KovexEvent>* out) {
  out->clear();
  auto text = ReadFileText(file);
  if (!text) return PlainErr(text.error());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
    if (!doc.is_object()) return PlainErr(fmt::format("{}: not a JSON object", file.string()));
    for (const auto& [key, entry] : doc.items()) {
      KovexEvent ev;
      // The map key comes from this field, not from the JSON key; a missing or non-numeric code
      // throws and ends in the catch below.
      ev.code = entry.at("code").get<int64_t>();
      if (entry.contains("severity") && entry["severity"].is_string()) {
        ev.severity = entry["severity"].get<std::string>();
      }
      if (entry.contains("messages")) {
        for (const auto& [ver, text] : entry["messages"].items()) {
          ev.messages[ver] = text.get<std::string>();
        }
      }
      (*out)[std::to_string(ev.code)] = ev;
    }
  } catch (const nlohmann::json::exception& e) {
    return PlainErr(fmt::format("{}: {}", file.string(), e.what()));
  }
  return std::nullopt;
}

std::string ParseAndReplace(const std::string& tmpl, const std::map<std::string, std::string>& keys) {
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t open = tmpl.find("${", pos);
    if (open == std::string::npos) break;
    const size_t close = tmpl.find('}', open + 2);
    if (close == std::string::npos) break;
    out += tmpl.substr(pos, open - pos);
    const std::string name = tmpl.substr(open + 2, close - open - 2);
    auto it = keys.find(name);
    // An inserted value is not scanned again. With id = 3, "PD${id} ${x}" becomes "PD3 ${x}", and
    // a "${" without a closing brace leaves the rest unchanged.
    out += it != keys.end() ? it->second : tmpl.substr(open, close - open + 1);
    pos = close + 1;
  }
  return out + tmpl.substr(pos);
}

}  // namespace kovexctl
