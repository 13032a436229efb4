#pragma once
// Private to the event log.
//
// TEMPORARY: the install-folder paths and whole-file reads belong to the OS
// layer (server/os: get_event_db_path, read_file). Until that layer is in the
// tree these stand-ins follow the same convention: every fixed path lies under
// $KOVEX_ROOT (unset: /var/lib/kovex), "C:\Program Files" being
// "$KOVEX_ROOT/Program Files". Replace each with the OS layer's function when it
// lands and delete this file.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kovex::events_standin {

inline std::string install_dir() {
  const char* root = std::getenv("KOVEX_ROOT");
  std::string r = (root && *root) ? root : "/var/lib/kovex";
  return r + "/Program Files/Tessavolt";
}

// Stands in for get_event_db_path(): conf\event.db under the install folder.
inline std::string event_db_path() { return install_dir() + "/conf/event.db"; }

// The fixed path "C:/Program Files/Tessavolt/l10n/en-us.json".
inline std::string event_catalogue_path() { return install_dir() + "/l10n/en-us.json"; }

// Stands in for read_file(path, out, false): 0, or -2 when the file cannot be
// opened (output untouched), -5 when it cannot be read.
inline int read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -2;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return -5;
  out = std::move(text);
  return 0;
}

}  // namespace kovex::events_standin
