#pragma once
// The led_conf folder of the install folder: which LED file fits this
// machine (by its maker, model and processor), and reading LED files into a
// kxapi::LedConfig.
//
//   led_conf\vendor.yaml                  vendors: {<folder>: [<maker text>, ...]}
//   led_conf\<folder>\default.yaml        the maker's default LED file
//   led_conf\<folder>\<name>.yaml         a product file: <name> occurs in the model
//   led_conf\<folder>\<family>\index.yaml which file of the family fits which machine
//   led_conf\<folder>\<family>\<entry>.yaml
#include <functional>
#include <memory>
#include <string>

#include <yaml-cpp/yaml.h>

#include "kovexapi.pb.h"
#include "server/os/kovex_handle.h"

namespace kovex {
// The processor brand string that index.yaml's cpu_gen conditions match.
// Processor detection belongs to the storage model above this layer, so the
// server core installs its reader here; without one the brand reads as "".
void set_led_cpu_brand_reader(std::function<std::string()> reader);
std::string led_cpu_brand();
}  // namespace kovex

// The vendor's default file (want_default) or the product file that fits
// this machine. 0 with `path` set; -1 when the maker or model cannot be
// read; -2 when nothing fits; -5 for an unreadable vendor.yaml or index.yaml;
// -22 for a malformed index.yaml; minus the Windows error when a folder
// cannot be listed. `handle` is used only to read the processor die class.
int select_led_config(const std::shared_ptr<KovexHandle>& handle, std::string& path, bool want_default);
// The vendor folder that serves the manufacturer. 0, -2 (no led_conf folder
// or manufacturer not listed) or -5 (vendor.yaml unreadable).
int lookup_led_vendor(const std::string& manufacturer, std::string& folder);
// The product file that the family folder's index.yaml names for this
// machine. 0, -2, -5 or -22.
int select_led_config_by_index(const std::shared_ptr<KovexHandle>& handle, std::string& path,
                               const std::string& family_dir);
// Reads one LED file into `conf` over what it holds (scalars replaced, lists
// appended, map entries replaced key by key); sets auto_import. Keys missing
// from a product file are logged. 0, or -5 when the file cannot be read or a
// value has the wrong type (what was read so far stays).
int load_led_yaml(kxapi::LedConfig& conf, const std::string& path, bool is_default);
// Fills conf.special_pattern from a file's special_pattern map; a malformed
// or too long pattern is dropped with a warning. Throws YAML::Exception for
// a value of the wrong type (load_led_yaml reports it).
void parse_special_patterns(kxapi::LedConfig& conf, const YAML::Node& node);
