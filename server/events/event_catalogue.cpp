/*
 * Turns catalogue text into the two lookup tables of EventCatalogue, and holds the stateless
 * helpers that map severities and states and fill in templates. parse_event_catalogue hands each
 * member of the document to parse_type, which fills a local catalogue. Errors below it travel as
 * exceptions to its single catch, where they become a false result and a reason.
 * load_event_catalogue runs that parser on the replacement file first and on the built-in text
 * when the file gives no usable catalogue.
 */
#include "server/events/event_catalogue.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "server/os/os_files.h"


int32_t parse_event_severity(const std::string& text) {
  if (text == "info") return 10;
  if (text == "warning") return 20;
  if (text == "error") return 30;
  if (text == "critical") return 40;
  if (text == "fatal") return 50;
  return 10;
}

// `pos` marks the end of the text already handled. For "PD ${pd_id}!" with pd_id = 3, start is 3
// and close is 10: "PD " is copied, the five characters from 5 are looked up, "3" is added, and
// the final append copies "!" from 11.
std::string expand_event_message(const std::string& tmpl, const EventKeys& keys) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t start = tmpl.find("${", pos);
    if (start == std::string::npos) break;
    // The first closing brace ends the name whatever lies between, so "${a${b}" looks up the name
    // "a${b".
    size_t close = tmpl.find('}', start + 2);
    if (close == std::string::npos) break;  // unterminated: the rest is plain text
    out.append(tmpl, pos, start - pos);
    if (close == start + 2) {
      out.append("${}");  // an empty name is no placeholder
    } else {
      auto it = keys.find(tmpl.substr(start + 2, close - start - 2));
      out.append(it == keys.end() ? "???" : it->second);
    }
    pos = close + 1;
  }
  // After a placeholder at the very end `pos` equals the size, which append accepts and adds
  // nothing for.
  out.append(tmpl, pos, std::string::npos);
  return out;
}

int pd_state_event_code(int state) {
  switch (state) {
    case kxapi::PDS_ONLINE: return 10004;
    case kxapi::PDS_FAILED: return 10001;
    case kxapi::PDS_OFFLINE: return 10002;
    case kxapi::PDS_REBUILD: return 10005;
    case kxapi::PDS_MISSING: return 10003;
    case kxapi::PDS_UNCONFIGURED_GOOD: return 10006;
    case kxapi::PDS_UNCONFIGURED_BAD: return 10000;
    default: return -1;  // UNKNOWN, HOTSPARE: no event
  }
}

int dg_state_event_code(int state) {
  switch (state) {
    case kxapi::DGS_OFFLINE: return 20001;
    case kxapi::DGS_OPTIMAL: return 20005;
    case kxapi::DGS_DEGRADED: return 20002;
    case kxapi::DGS_PARTIALLY_DEGRADED: return 20004;
    case kxapi::DGS_RECOVERY: return 20006;
    case kxapi::DGS_FAILED: return 20000;
    case kxapi::DGS_INIT: return 20007;
    case kxapi::DGS_RESYNC: return 20008;
    case kxapi::DGS_RESCUE: return 20003;
    default: return -1;
  }
}

namespace kovex {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// A message version: one or more decimal digits that fit 64 bits.
uint64_t parse_version(const std::string& type_key, const std::string& name) {
  // The empty name needs its own test, because find_first_not_of finds nothing wrong in it.
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
    fail(type_key + ": message version \"" + name + "\" is not an unsigned decimal number");
  uint64_t v = 0;
  for (char c : name) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6 lowers the limit to
    // ...160 and fails.
    if (v > (UINT64_MAX - d) / 10) fail(type_key + ": message version \"" + name + "\" is too large");
    v = v * 10 + d;
  }
  return v;
}

void parse_type(const std::string& key, const json& entry, EventCatalogue& cat) {
  if (!entry.is_object()) fail(key + ": entry is not an object");
  auto code_it = entry.find("code");
  if (code_it == entry.end()) fail(key + ": \"code\" is missing");
  // The JSON library stores non-negative integers as unsigned, so -1, 1.5 and "1" are all refused
  // here.
  if (!code_it->is_number_unsigned()) fail(key + ": \"code\" is not an unsigned integer");
  auto sev_it = entry.find("severity");
  if (sev_it == entry.end()) fail(key + ": \"severity\" is missing");
  if (!sev_it->is_string()) fail(key + ": \"severity\" is not a text");
  auto msgs_it = entry.find("messages");
  if (msgs_it == entry.end()) fail(key + ": \"messages\" is missing");
  if (!msgs_it->is_object()) fail(key + ": \"messages\" is not an object");
  if (msgs_it->empty()) fail(key + ": \"messages\" is empty");

  const uint64_t code = code_it->get<uint64_t>();
  const std::string severity = sev_it->get<std::string>();
  kxapi::EventJsonEntity entity;
  entity.set_code(code);
  entity.set_severity(severity);
  uint64_t version = 0;
  for (const auto& [name, text] : msgs_it->items()) {
    // Names are compared as numbers, so "10" outranks "9" although it sorts before it. "01" and
    // "1" share one entry in the entity, where the later in name order, "1", wins.
    const uint64_t v = parse_version(key, name);
    if (!text.is_string()) fail(key + ": message \"" + name + "\" is not a text");
    version = std::max(version, v);
    (*entity.mutable_messages())[std::to_string(v)] = text.get<std::string>();
  }
  // The template is the member named exactly by the canonical text of the
  // highest version ("01" alone does not provide version 1's template).
  auto tmpl_it = msgs_it->find(std::to_string(version));
  if (tmpl_it == msgs_it->end())
    fail(key + ": no message under version \"" + std::to_string(version) + "\"");

  // If two keys carry the same code, the later key in order takes the by_code entry while by_key
  // keeps both.
  cat.by_code[code] = EventType{parse_event_severity(severity), version, tmpl_it->get<std::string>()};
  cat.by_key[key] = std::move(entity);
}

}  // namespace

bool parse_event_catalogue(const std::string& text, EventCatalogue& out, std::string& error) {
  try {
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (!doc.is_object()) fail("the catalogue is not a JSON object");
    EventCatalogue cat;
    // nlohmann's object keeps its members sorted by name: ascending key order.
    for (const auto& [key, entry] : doc.items()) parse_type(key, entry, cat);
    // `out` is touched only once every entry has passed, which is what leaves it unchanged on
    // failure.
    out = std::move(cat);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool load_event_catalogue(const std::string& replacement_path, EventCatalogue& out) {
  std::string text;
  std::string error;
  // Any read failure counts as having no replacement and is logged as information, not as an
  // error.
  if (read_file(replacement_path, text, false) != 0) {
    spdlog::info("No L10N file found, using built-in EN-US");
  } else if (parse_event_catalogue(text, out, error)) {
    return true;
  } else {
    // A broken replacement must not leave the server without an event log.
    spdlog::error("Parsing L10N json file failed: {}", error);
    spdlog::info("Using built-in EN-US in place of {}", replacement_path);
  }
  if (parse_event_catalogue(builtin_event_catalogue(), out, error)) return true;
  spdlog::error("Parsing L10N json file failed: {}", error);
  return false;
}

}  // namespace kovex
