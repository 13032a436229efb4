// The LED configuration as `describe config led` shows it: the record of the
// LED files, written as YAML (default format) or JSON.
#pragma once

#include <string>

#include "ctl/kxoutput/output.h"
#include "kovexapi.pb.h"

namespace kovexctl {

std::string LedConfYaml(const kxapi::LedConfig& led);
Json LedConfJson(const kxapi::LedConfig& led);

}  // namespace kovexctl
