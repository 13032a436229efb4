// The event catalogue that `list event` reads to turn events into texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "ctl/kxoutput/status.h"

namespace kovexctl {

struct KovexEvent {
  int64_t code = 0;
  std::string severity;
  std::map<std::string, std::string> messages;  // message version -> template
};

// The catalogue by event code in decimal; a file that cannot be read or
// decoded gives its error.
Err GetEventL10nMap(const std::filesystem::path& file, std::map<std::string, KovexEvent>* out);

// Every "${name}" whose name is among the keys becomes its value; other
// names stay as written.
std::string ParseAndReplace(const std::string& tmpl, const std::map<std::string, std::string>& keys);

}  // namespace kovexctl
