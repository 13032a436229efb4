#pragma once
// The server options: conf\kovexserver.conf under the install folder, read
// over built-in defaults. There is no long-lived options object: each reader
// builds a KovexServerConfig (which reads the file at that moment), asks for a
// switch or two and drops it, so a change to the file takes effect at the
// next reading without a restart.
//
// File grammar: lines split at CR and LF; all white space removed wherever it
// stands; "#..." is a comment line; "[name]" starts a section; "key=value"
// (the first "=" after at least one character) sets section-key, the first
// occurrence in a file winning; anything else is ignored.
#include <map>
#include <memory>
#include <mutex>
#include <string>

using OptionTable = std::map<std::string, std::map<std::string, std::string>>;  // section -> key -> value

// A flat, thread-safe store of option texts keyed "section-key".
class KeyValueConfig {
 public:
  explicit KeyValueConfig(const OptionTable& defaults);

  // Parses the file and puts every entry over the store; false when the file
  // cannot be read (the store is then unchanged).
  bool load(const std::string& path);
  // Fills `out` from the file; false when it cannot be read.
  static bool parse(const std::string& path, std::map<std::string, std::string>& out);
  // Parses file contents (the grammar above).
  static void parse_text(const std::string& text, std::map<std::string, std::string>& out);

  // True when the value, lower-cased, is "true" or "1"; false otherwise, also
  // when the key is absent. Section and key are compared exactly.
  bool get_bool(const std::string& section, const std::string& key);
  // The stored text ("" when absent).
  std::string get(const std::string& section, const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

class KovexServerConfig {
 public:
  // Defaults, then the options file of the install folder.
  KovexServerConfig();
  // Defaults, then the file at `path` (for tools and tests).
  explicit KovexServerConfig(const std::string& path);

  // A switch of section "global".
  bool get_bool(const std::string& key);

  // The built-in defaults, all in section "global".
  static const OptionTable& defaults();

 private:
  void load(const std::string& path);
  std::unique_ptr<KeyValueConfig> kv_;
};
