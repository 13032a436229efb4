/*
 * Finds the LED configuration file for this machine and reads it into a record. The maker reported
 * by sysinfo picks a vendor folder through the vendor list, then the product name picks either a
 * YAML file in that folder or a family folder whose index.yaml decides by sysinfo, CPU SKU and CPU
 * brand. The chosen path is handed back and load_led_yaml later fills the record from it. Results
 * are 0 or negative: -2 for nothing suitable, -5 for a YAML file that cannot be read or converted,
 * -22 for a malformed index. The brand text comes from a replaceable reader, which has to be set
 * before cpu_gen conditions are evaluated.
 */
#include "server/led/led_config.h"

#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include <google/protobuf/stubs/common.h>

#include "server/led/led_names.h"
#include "server/os/os_files.h"
#include "server/os/pci_config.h"
#include "server/os/wmi.h"
#include "spdlog/spdlog.h"

namespace kovex {

namespace {
// Guards g_brand_reader while it is replaced or copied; it is not held while the reader runs.
std::mutex g_brand_mutex;
std::function<std::string()> g_brand_reader;
}  // namespace

// Passing an empty function removes the reader, after which led_cpu_brand() returns an empty text.
// A call that copied the old reader earlier may still be running it when this returns.
void set_led_cpu_brand_reader(std::function<std::string()> reader) {
  std::lock_guard lock(g_brand_mutex);
  g_brand_reader = std::move(reader);
}

std::string led_cpu_brand() {
  std::function<std::string()> reader;
  {
    // The reader is copied under the lock and called after its release, so a slow reader blocks
    // nobody and one that calls set_led_cpu_brand_reader() cannot deadlock on this non-recursive
    // mutex.
    std::lock_guard lock(g_brand_mutex);
    reader = g_brand_reader;
  }
  return reader ? reader() : std::string();
}

}  // namespace kovex

namespace {

bool is_dir(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  // The failure value has every bit set, directory bit included, so it must be ruled out before
  // the mask is tested.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

// The names of a folder's entries in listing order, "." and ".." left out.
// 0, or minus the Windows error (logged).
int list_folder(const std::string& dir, std::vector<std::string>& names) {
  // Names are appended to what the vector already holds; a caller that reuses a vector clears it
  // first.
  WIN32_FIND_DATAA d{};
  HANDLE h = FindFirstFileA(join(dir, "*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) {
    // Fetched before logging, which may itself make Windows calls that overwrite the last error.
    DWORD err = GetLastError();
    spdlog::warn("Failed to open {}: {}", dir, err);
    // The fallback code keeps a failure from being returned as 0, which means success.
    return -static_cast<int>(err ? err : ERROR_GEN_FAILURE);
  }
  // FindFirstFileA has already delivered the first entry, so the body runs before the next one is
  // asked for.
  do {
    std::string n = d.cFileName;
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileA(h, &d));
  FindClose(h);
  return 0;
}

// The record keeps UTF-8 texts only: one that is not cannot be saved or read
// back, so it is left out (as if absent) with a line naming file and key.
std::optional<std::string> carryable_text(const std::string& path, const char* key, std::string text) {
  if (google::protobuf::internal::IsStructurallyValidUTF8(text)) return text;
  spdlog::error("LED config {}: the text of key \"{}\" is not UTF-8; left out", path, key);
  return std::nullopt;
}

// Throws YAML::Exception when the file cannot be read or parsed.
YAML::Node load_yaml_file(const std::string& path) {
  std::string text;
  // Throwing here sends an unreadable file down the same catch path as a syntax error, so callers
  // answer -5 for both.
  if (read_file(path, text, false) != 0) throw YAML::BadFile(path);
  return YAML::Load(text);
}

}  // namespace

// Maps a maker to the vendor folder that lists it, by exact, case-sensitive comparison. The
// std::map iterates in sorted order, so a maker listed under two folders gets the alphabetically
// first one, whatever the file's order. folder is written only on success.
int lookup_led_vendor(const std::string& manufacturer, std::string& folder) {
  const std::string dir = get_led_conf_dir();
  if (!is_dir(dir)) {
    spdlog::info("Missing vendor list in {}", dir);
    return -2;
  }
  const std::string path = get_led_vendor_path();
  std::map<std::string, std::vector<std::string>> vendors;
  try {
    YAML::Node root = load_yaml_file(path);
    // Without a "vendors" key the map stays empty and the result is -2; a key of the wrong shape
    // throws and gives -5.
    if (root["vendors"]) vendors = root["vendors"].as<std::map<std::string, std::vector<std::string>>>();
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -5;
  }
  for (const auto& [name, makers] : vendors) {
    for (const auto& m : makers) {
      if (m == manufacturer) {
        folder = name;
        return 0;
      }
    }
  }
  spdlog::info("Not a LED supported vendor \"{}\"", manufacturer);
  return -2;
}

// path is written only when 0 is returned. handle is needed only for a cpu_sku condition in a
// family's index.
int select_led_config(const std::shared_ptr<KovexHandle>& handle, std::string& path, bool want_default) {
  std::string maker, product;
  if (int rc = get_sysinfo(maker, "sys_vendor"); rc != 0) return rc;
  if (int rc = get_sysinfo(product, "product_name"); rc != 0) return rc;
  std::string folder;
  if (int rc = lookup_led_vendor(maker, folder); rc != 0) return rc;

  const std::string dir = get_led_conf_dir();
  std::vector<std::string> entries;
  if (int rc = list_folder(dir, entries); rc != 0) return rc;
  bool found = false;
  for (const auto& e : entries) found = found || e == folder;
  // A folder the vendor list names but the disk lacks ends here as -2; listing it further down
  // would return a Windows error instead.
  if (!found) return -2;
  const std::string vendor_dir = join(dir, folder);

  if (want_default) {
    const std::string def = join(vendor_dir, "default.yaml");
    if (!exists(def)) return -2;
    path = def;
    return 0;
  }

  entries.clear();
  if (int rc = list_folder(vendor_dir, entries); rc != 0) return rc;
  // The first fitting entry in listing order wins, not the longest: for product "X100-A", both
  // "X100.yaml" and "X100-A.yaml" fit.
  for (const auto& name : entries) {
    const std::string entry = join(vendor_dir, name);
    DWORD attrs = GetFileAttributesA(entry.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      spdlog::warn("Failed to stat {}: {}", entry, fmt::format("Windows error {}", GetLastError()));
      continue;
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      // A matching family folder is final: its result is returned even when its index has no fit,
      // and later entries are not tried.
      if (product.find(name) != std::string::npos) return select_led_config_by_index(handle, path, entry);
      continue;
    }
    size_t ext = name.find(".yaml");
    // For "X100.yaml" ext is 4 and the stem "X100", which fits the product "Server X100 Gen2"
    // because it occurs in it.
    if (name.size() > 4 && ext != std::string::npos && product.find(name.substr(0, ext)) != std::string::npos) {
      path = entry;
      return 0;
    }
  }
  return -2;
}

// Takes the first index entry whose conditions all hold; its key is the file name without
// extension. A malformed entry met before a match ends the search with -22, even if a later one
// would fit.
int select_led_config_by_index(const std::shared_ptr<KovexHandle>& handle, std::string& path,
                               const std::string& family_dir) {
  const std::string index_path = join(family_dir, "index.yaml");
  if (!exists(index_path)) {
    spdlog::warn("Missing index.yaml in {}", family_dir);
    return -2;
  }
  try {
    YAML::Node root = load_yaml_file(index_path);
    // Subscripting a scalar root would throw and give -5; the null node instead fails the checks
    // below and gives -22.
    YAML::Node index = root.IsMap() ? root["index"] : YAML::Node();
    if (!index) {
      spdlog::warn("Invalid index.yaml header format in {}", family_dir);
      return -22;
    }
    if (!index.IsMap()) {
      spdlog::warn("Invalid index.yaml index format in {}", family_dir);
      return -22;
    }
    for (const auto& entry : index) {
      const std::string name = entry.first.as<std::string>();
      const YAML::Node& conds = entry.second;
      // An entry without conditions would fit every machine and hide those after it, so it is
      // refused.
      if (!conds.IsMap() || conds.size() == 0) {
        spdlog::warn("Invalid index.yaml attribute format in {}", family_dir);
        return -22;
      }
      bool fits = true;
      if (YAML::Node sysinfo = conds["sysinfo"]) {
        for (const auto& attr : sysinfo) {
          const std::string key = attr.first.as<std::string>();
          // An invalid expression throws std::regex_error, which the catch below turns into -5.
          const std::regex expr(attr.second.as<std::string>(), std::regex::ECMAScript);
          std::string value;
          if (int rc = get_sysinfo(value, key); rc != 0) {
            spdlog::warn("Failed to get sysinfo attr {}, {}", key, fmt::format("error {}", rc));
            return -22;
          }
          // The whole value must match: "R7.*" fits "R750", "R7" does not.
          if (!std::regex_match(value, expr)) {
            fits = false;
            break;
          }
        }
      }
      if (fits && conds["cpu_sku"]) {
        std::string sku;
        get_cpu_die_sku(handle, sku);
        // Compared as plain text, unlike the sysinfo and cpu_gen conditions, which are regular
        // expressions.
        fits = conds["cpu_sku"].as<std::string>() == sku;
      }
      if (fits && conds["cpu_gen"]) {
        const std::regex expr(conds["cpu_gen"].as<std::string>(), std::regex::ECMAScript);
        // With no reader set the brand is empty, so only an expression that accepts empty text,
        // such as ".*", fits.
        fits = std::regex_match(kovex::led_cpu_brand(), expr);
      }
      if (fits) {
        // The file's existence is not checked here; if it is absent, load_led_yaml returns -5.
        path = join(family_dir, name + ".yaml");
        return 0;
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", index_path, e.what());
    return -5;
  }
  spdlog::warn("No matched LED config in {}", family_dir);
  return -2;
}

// Each pattern name holds a sequence of one-key maps, {type: [state, ms]}. A pattern with a wrong
// shape or duration is dropped whole with a warning while the others are kept, but a value that
// cannot be converted throws and fails the entire load.
void parse_special_patterns(kxapi::LedConfig& conf, const YAML::Node& node) {
  constexpr int64_t kPeriodMs = 1000;
  for (const auto& entry : node) {
    const std::string name = entry.first.as<std::string>();
    const int pattern = kovex::parse_led_pattern(name);
    const YAML::Node& steps = entry.second;
    kxapi::LedPatternSteps parsed;
    int64_t total = 0;
    bool dropped = false;
    if (!steps.IsSequence()) {
      spdlog::warn("Unknown format of \"{}\" special pattern", name);
      continue;
    }
    for (size_t k = 0; k < steps.size() && !dropped; ++k) {
      const YAML::Node& step = steps[k];
      if (!step.IsMap() || step.size() != 1) {
        spdlog::warn("Unknown format of \"{}\" special pattern", name);
        dropped = true;
        break;
      }
      // The size check above guarantees one element, so dereferencing begin() is valid.
      const auto item = *step.begin();
      const YAML::Node& args = item.second;
      if (!args.IsSequence() || args.size() != 2) {
        spdlog::warn("Unmatched arg number of \"{}\" special pattern step{}", name, k);
        dropped = true;
        break;
      }
      const int type = kovex::parse_led_type(item.first.as<std::string>());
      const int state = kovex::parse_led_state(args[0].as<std::string>());
      // Widened to 64 bits so that adding 124 below cannot overflow for a value near the int
      // limit.
      const int64_t ms = args[1].as<int>();
      // Must precede the rounding, which would turn -100 into 24 / 125 = 0 and let it pass.
      if (ms < 0) {
        spdlog::warn("\"{}\" special pattern step{} has a negative duration", name, k);
        dropped = true;
        break;
      }
      // Rounds up to a multiple of 125: 1 becomes 125, 125 stays, 126 becomes 250, and 0 stays 0.
      const int64_t rounded = (ms + 124) / 125 * 125;
      total += rounded;
      // The limit applies to rounded times, and exactly 1000 is allowed. Steps of 300 and 700
      // become 375 and 750, so their 1125 drops the pattern.
      if (total > kPeriodMs) {
        spdlog::warn("\"{}\" special pattern period exceed {}ms", name, kPeriodMs);
        dropped = true;
        break;
      }
      auto* s = parsed.add_pattern_steps();
      s->set_type(static_cast<kxapi::LedType>(type));
      s->set_stat(static_cast<kxapi::LedState>(state));
      s->set_ms(static_cast<uint32_t>(rounded));
    }
    if (!dropped && parsed.pattern_steps_size() > 0) (*conf.mutable_special_pattern())[pattern] = parsed;
  }
}

// Fills conf field by field, so after -5 it may be partly filled. The address lists are appended
// to, so conf should start empty. is_default only silences the warnings about missing keys; the
// fallback values are the same.
int load_led_yaml(kxapi::LedConfig& conf, const std::string& path, bool is_default) {
  auto missing = [&](const std::string& key) {
    if (!is_default) spdlog::warn("Missing LED config key \"{}\"", key);
  };
  auto missing3 = [&](const char* a, const char* b, const char* c) {
    if (!is_default) spdlog::warn("Missing LED config key \"[{}][{}][{}]\"", a, b, c);
  };
  try {
    const YAML::Node root = load_yaml_file(path);
    conf.set_auto_import(true);
    auto text = [&](const char* key) -> std::string {
      // Text that is not UTF-8 also becomes empty, but without the missing-key warning, since
      // carryable_text has logged it.
      if (root[key]) return carryable_text(path, key, root[key].as<std::string>()).value_or("");
      missing(key);
      return "";
    };
    auto flag = [&](const char* key) -> bool {
      if (root[key]) return root[key].as<bool>();
      missing(key);
      return false;
    };
    conf.set_vendor(text("vendor"));
    conf.set_product(text("product"));
    conf.set_enabled_cmd(text("enabled_cmd"));
    conf.set_init_all_led(flag("init_all_led"));
    if (root["slot_id_offset"]) {
      conf.set_slot_id_offset(root["slot_id_offset"].as<uint32_t>());
    } else {
      missing("slot_id_offset");
      conf.set_slot_id_offset(0);
    }
    conf.set_use_conf_addr(flag("use_conf_addr"));
    conf.set_use_conf_pattern(flag("use_conf_pattern"));
    if (root["led_bdf"]) {
      for (const auto& v : root["led_bdf"]) {
        // Read as 64 bits so that a domain above 8 bits survives: 0x100002A00 splits into domain
        // 0x100 and address 0x002A00. Both lists grow together, so equal indexes belong together.
        const uint64_t bdf = v.as<uint64_t>();
        conf.add_led_domain(static_cast<uint32_t>(bdf >> 24));
        conf.add_led_bdf(static_cast<uint32_t>(bdf & 0xFFFFFF));
      }
    } else {
      missing("led_bdf");
    }

    static constexpr std::pair<const char*, kxapi::LedState> kStates[] = {
        {"off", kxapi::LS_OFF}, {"on", kxapi::LS_ON}, {"blink", kxapi::LS_BLINK}};
    // led_state[a][b] and led_pattern[a][b]: an absent level is an absent value.
    auto lookup = [&](const char* top, const char* a, const char* b) -> std::optional<YAML::Node> {
      const YAML::Node t = root[top];
      // A level that is not a map counts as absent, so the caller warns and uses its default
      // instead of failing the load.
      if (!t || !t.IsMap()) return std::nullopt;
      const YAML::Node n = t[a];
      if (!n || !n.IsMap()) return std::nullopt;
      if (const YAML::Node v = n[b]) return v;
      return std::nullopt;
    };
    if (conf.use_conf_addr()) {
      for (const char* type : {"pwr", "attn"}) {
        auto& values = std::string(type) == "pwr" ? *conf.mutable_pwr_state() : *conf.mutable_attn_state();
        for (const auto& [key, state] : kStates) {
          const auto v = lookup("led_state", type, key);
          uint32_t value = 0;
          if (v) value = v->as<uint32_t>();
          else missing3("led_state", type, key);
          // Written even when the key is missing, so both maps hold a value for off, on and blink,
          // 0 by default.
          values[state] = value;
        }
      }
    }
    if (conf.use_conf_pattern()) {
      static constexpr std::pair<const char*, kxapi::LedPattern> kPatterns[] = {
          {"normal", kxapi::LP_NORMAL}, {"failure", kxapi::LP_FAILURE},   {"rebuild", kxapi::LP_REBUILD},
          {"locate", kxapi::LP_LOCATE}, {"hotspare", kxapi::LP_HOTSPARE}, {"missing", kxapi::LP_MISSING}};
      for (const auto& [name, pattern] : kPatterns) {
        kxapi::LedPairState pair;
        for (const char* type : {"pwr", "attn"}) {
          const auto v = lookup("led_pattern", name, type);
          // An LED the file does not mention for a pattern stays off in it.
          int state = kxapi::LS_OFF;
          if (v) state = kovex::parse_led_state(v->as<std::string>());
          else missing3("led_pattern", name, type);
          if (std::string(type) == "pwr") pair.set_pwr(static_cast<kxapi::LedState>(state));
          else pair.set_attn(static_cast<kxapi::LedState>(state));
        }
        (*conf.mutable_pattern())[pattern] = pair;
      }
    }
    // Read whatever use_conf_pattern says.
    if (root["special_pattern"]) parse_special_patterns(conf, root["special_pattern"]);
    std::optional<std::string> reset;
    if (root["reset_pattern_before_set"])
      reset = carryable_text(path, "reset_pattern_before_set", root["reset_pattern_before_set"].as<std::string>());
    if (reset) {
      conf.set_reset_pattern_before_set(*reset);
    } else {
      // reset is also empty for text that is not UTF-8, which is already logged; only a truly
      // absent key is warned about here. Both cases fall back to "no".
      if (!root["reset_pattern_before_set"]) missing("reset_pattern_before_set");
      conf.set_reset_pattern_before_set("no");
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -5;
  }
  return 0;
}
