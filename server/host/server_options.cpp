/*
 * Reads the options file into a flat map laid over built-in defaults and answers lookups from it.
 * A KovexServerConfig builds a KeyValueConfig from the defaults, and load then parses the file
 * into a separate map, warns about unsupported options and copies the entries over the store. A
 * file that cannot be read leaves the defaults in force.
 */
#include "server/host/server_options.h"

#include <spdlog/spdlog.h>

#include <set>
#include <utility>

#include "server/base/strings.h"
#include "server/os/os_files.h"

namespace {

// Options that configure features this server does not provide (TLS on the
// management port, the controller breaker): setting them changes nothing, so
// the administrator is told rather than left to believe they took effect.
const char* const kUnsupportedOptions[] = {"enable_ssl",          "root_ca",       "server_crt",
                                           "server_key",          "enable_ctlr_breaker",
                                           "target_ctlr_id"};

// One warning per option and value for the life of the process: the file is
// read again by every reader.
void warn_unsupported(const std::map<std::string, std::string>& parsed) {
  static std::mutex warned_mutex;
  static std::set<std::pair<std::string, std::string>> warned;
  // Every name in kUnsupportedOptions needs an entry in the defaults of "global", because at()
  // throws for a missing key.
  const auto& global = KovexServerConfig::defaults().at("global");
  for (const char* key : kUnsupportedOptions) {
    auto it = parsed.find(std::string("global-") + key);
    // A value spelled exactly like the default asks for nothing, so it draws no warning.
    if (it == parsed.end() || it->second == global.at(key)) continue;
    std::lock_guard g(warned_mutex);
    // emplace reports false for a pair already in the set, which silences repeats; the same option
    // with a new value is warned about again.
    if (!warned.emplace(key, it->second).second) continue;
    spdlog::warn("[KovexServerConfig] option {} = {} is not supported by this server and has no effect",
                 key, it->second);
  }
}

}  // namespace

KeyValueConfig::KeyValueConfig(const OptionTable& defaults) {
  for (const auto& [section, entries] : defaults) {
    for (const auto& [key, value] : entries) values_[section + "-" + key] = value;
  }
}

void KeyValueConfig::parse_text(const std::string& text, std::map<std::string, std::string>& out) {
  std::vector<std::string> lines;
  split_string(text, "\r\n", lines);
  std::string section;
  for (const std::string& raw : lines) {
    std::string line;
    for (char c : raw) {
      // White space inside values goes too: "tcc = false" becomes "tcc=false", and "a b" becomes
      // "ab".
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') line.push_back(c);
    }
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // Keys that come before any section line are stored under an empty section name, as "-key".
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c"; a line such as "=x" has
    // no key and is dropped.
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(section + "-" + line.substr(0, eq), line.substr(eq + 1));  // first occurrence wins
  }
}

bool KeyValueConfig::parse(const std::string& path, std::map<std::string, std::string>& out) {
  std::string text;
  // Only a negative result counts as failure; an empty file parses to no entries and succeeds.
  if (read_file(path, text, true) < 0) return false;
  parse_text(text, out);
  return true;
}

bool KeyValueConfig::load(const std::string& path) {
  // Held while the file is read, so lookups wait for the whole load. warn_unsupported takes its
  // own mutex inside this one, and that order must be kept.
  std::lock_guard g(mutex_);
  std::map<std::string, std::string> parsed;
  if (!parse(path, parsed)) return false;
  warn_unsupported(parsed);
  // The values are moved out of parsed, so the warnings above have to come first.
  for (auto& [k, v] : parsed) values_[k] = std::move(v);
  return true;
}

bool KeyValueConfig::get_bool(const std::string& section, const std::string& key) {
  std::lock_guard g(mutex_);
  // operator[] inserts an empty text for an absent key, so even this lookup changes the map and
  // needs the lock; the empty text then reads as false.
  std::string v = values_[section + "-" + key];
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "true" || v == "1";
}

std::string KeyValueConfig::get(const std::string& section, const std::string& key) {
  std::lock_guard g(mutex_);
  auto it = values_.find(section + "-" + key);
  return it == values_.end() ? std::string() : it->second;
}

const OptionTable& KovexServerConfig::defaults() {
  // Built once on first use and kept until the process ends, so callers may hold references into
  // it.
  static const OptionTable table = {
      {"global",
       {
           {"enable_ssl", "false"},
           {"root_ca", "/etc/kovex/ssl/ca.crt"},
           {"server_crt", "/etc/kovex/ssl/server.crt"},
           {"server_key", "/etc/kovex/ssl/server.key"},
           {"enable_ctlr_breaker", "false"},
           {"target_ctlr_id", "0"},
           {"intel_auto_dblfwd", "false"},
           {"all_auto_dblfwd", "false"},
           {"tcc", "true"},
           {"hags", "true"},
           {"hold_pd_handle", "true"},
       }},
  };
  return table;
}

KovexServerConfig::KovexServerConfig() { load(get_server_config_path()); }

KovexServerConfig::KovexServerConfig(const std::string& path) { load(path); }

void KovexServerConfig::load(const std::string& path) {
  kv_ = std::make_unique<KeyValueConfig>(defaults());
  if (!kv_->load(path)) spdlog::debug("[KovexServerConfig] fail to load config");
}

bool KovexServerConfig::get_bool(const std::string& key) { return kv_->get_bool("global", key); }
