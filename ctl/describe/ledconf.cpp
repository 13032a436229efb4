/*
 * Turns the server's LED configuration into text for the two output formats. Both public functions
 * first pass the message through ConvertLedConf, which resolves numbers to names and hex strings
 * in one place, and then only lay out the resulting LedView, YAML with snake_case keys and JSON
 * with capitalised ones. The fixed arrays in LedView are tied to the name tables purely by index,
 * so the conversion and both writers have to agree on the order of entries.
 */
#include "ctl/describe/ledconf.h"

#include <map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace kovexctl {

namespace {

struct Step {
  std::string led_type, stat;
  uint32_t ms = 0;
};

// The record of the LED files, filled from the server's LED configuration.
struct LedView {
  bool auto_import = false;
  std::string vendor, product, enabled_cmd;
  bool init_all_led = false;
  uint32_t slot_id_offset = 0;
  bool use_conf_addr = false, use_conf_pattern = false;
  std::vector<std::string> led_bdf;
  // led_reg is never filled: the server's registers are not shown.
  std::string reg[2][2];           // pwr, attn x addr, mask
  std::string state[2][3];         // pwr, attn x off, on, blink
  std::string pattern[4][2];       // normal, failure, rebuild, locate x pwr, attn
  std::map<std::string, std::vector<Step>> special;
};

// The digits argument is a minimum width: hex(5, 2) gives 0x05, while a value that needs more
// digits is written in full.
std::string hex(uint64_t v, int digits) { return fmt::format("0x{:0{}x}", v, digits); }

// Zero and unlisted numbers read as off, so an unset field needs no check of its own.
std::string state_text(int s) {
  if (s == 1) return "on";
  if (s == 2) return "blink";
  return "off";
}

// Numbers without a case share the name unknown, and therefore a single key in LedView::special.
std::string pattern_name(int p) {
  switch (p) {
    case 0: return "normal";
    case 1: return "failure";
    case 2: return "rebuild";
    case 3: return "locate";
    case 4: return "hotspare";
    case 6: return "missing";
    default: return "unknown";
  }
}

LedView ConvertLedConf(const kxapi::LedConfig& c) {
  LedView v;
  v.auto_import = c.auto_import();
  v.vendor = c.vendor();
  v.product = c.product();
  v.enabled_cmd = c.enabled_cmd();
  v.init_all_led = c.init_all_led();
  v.slot_id_offset = c.slot_id_offset();
  v.use_conf_addr = c.use_conf_addr();
  v.use_conf_pattern = c.use_conf_pattern();
  for (int i = 0; i < c.led_bdf_size(); ++i) {
    // The domain list may be shorter than the address list; a missing domain counts as 0. The
    // 64-bit type keeps the shift by 24 from losing high bits: domain 0x100 and bdf 0x300 give
    // 0x0100000300.
    const uint64_t domain = i < c.led_domain_size() ? c.led_domain(i) : 0;
    v.led_bdf.push_back(hex((domain << 24) + c.led_bdf(i), 10));
  }
  // With the flag off these strings stay empty; with it on, a state absent from the map is written
  // as 0x00. The output thus tells "not configured" apart from zero.
  if (c.use_conf_addr()) {
    const google::protobuf::Map<int32_t, uint32_t>* maps[2] = {&c.pwr_state(), &c.attn_state()};
    for (int w = 0; w < 2; ++w) {
      for (int k = 0; k < 3; ++k) {
        auto it = maps[w]->find(k);
        v.state[w][k] = hex(it == maps[w]->end() ? 0 : it->second, 2);
      }
    }
  }
  // Only patterns 0 to 3 have a slot here. One that is missing from the map gets a default pair,
  // whose zero fields read as off.
  if (c.use_conf_pattern()) {
    for (int p = 0; p < 4; ++p) {
      auto it = c.pattern().find(p);
      const kxapi::LedPairState pair = it == c.pattern().end() ? kxapi::LedPairState() : it->second;
      v.pattern[p][0] = state_text(pair.pwr());
      v.pattern[p][1] = state_text(pair.attn());
    }
  }
  // Sorted by pattern number, so that of two unknown patterns the higher wins.
  const std::map<int32_t, kxapi::LedPatternSteps> specials(c.special_pattern().begin(),
                                                           c.special_pattern().end());
  for (const auto& [p, steps] : specials) {
    std::vector<Step> out;
    for (const auto& s : steps.pattern_steps()) {
      out.push_back({s.type() == 0 ? "pwr" : s.type() == 1 ? "attn" : "unknown",
                     state_text(s.stat()), s.ms()});
    }
    // Assignment replaces earlier steps stored under the same name: with patterns 8 and 9 both
    // present, unknown ends up with the steps of 9.
    v.special[pattern_name(p)] = out;
  }
  return v;
}

// Index order is the contract here: kWhich follows the pwr, attn index of LedView, kStates the map
// keys 0 to 2 that ConvertLedConf looks up, and kPatterns the pattern numbers 0 to 3. Reordering
// one of them would put values under the wrong names without any error.
const char* const kWhich[2] = {"pwr", "attn"};
const char* const kStates[3] = {"off", "on", "blink"};
const char* const kPatterns[4] = {"normal", "failure", "rebuild", "locate"};

}  // namespace

std::string LedConfYaml(const kxapi::LedConfig& led) {
  const LedView v = ConvertLedConf(led);
  YAML::Emitter y;
  y << YAML::BeginMap;
  y << YAML::Key << "auto_import" << YAML::Value << v.auto_import;
  y << YAML::Key << "vendor" << YAML::Value << v.vendor;
  y << YAML::Key << "product" << YAML::Value << v.product;
  y << YAML::Key << "enabled_cmd" << YAML::Value << v.enabled_cmd;
  y << YAML::Key << "init_all_led" << YAML::Value << v.init_all_led;
  y << YAML::Key << "slot_id_offset" << YAML::Value << v.slot_id_offset;
  y << YAML::Key << "use_conf_addr" << YAML::Value << v.use_conf_addr;
  y << YAML::Key << "use_conf_pattern" << YAML::Value << v.use_conf_pattern;
  y << YAML::Key << "led_bdf" << YAML::Value << YAML::BeginSeq;
  for (const auto& b : v.led_bdf) y << b;
  y << YAML::EndSeq;
  y << YAML::Key << "led_reg" << YAML::Value << YAML::BeginMap;
  for (int w = 0; w < 2; ++w) {
    y << YAML::Key << kWhich[w] << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "addr" << YAML::Value << v.reg[w][0];
    y << YAML::Key << "mask" << YAML::Value << v.reg[w][1];
    y << YAML::EndMap;
  }
  y << YAML::EndMap;
  y << YAML::Key << "led_state" << YAML::Value << YAML::BeginMap;
  for (int w = 0; w < 2; ++w) {
    y << YAML::Key << kWhich[w] << YAML::Value << YAML::BeginMap;
    for (int k = 0; k < 3; ++k) y << YAML::Key << kStates[k] << YAML::Value << v.state[w][k];
    y << YAML::EndMap;
  }
  y << YAML::EndMap;
  y << YAML::Key << "led_pattern" << YAML::Value << YAML::BeginMap;
  for (int p = 0; p < 4; ++p) {
    y << YAML::Key << kPatterns[p] << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "pwr" << YAML::Value << v.pattern[p][0];
    y << YAML::Key << "attn" << YAML::Value << v.pattern[p][1];
    y << YAML::EndMap;
  }
  y << YAML::EndMap;
  y << YAML::Key << "special_pattern" << YAML::Value << YAML::BeginMap;
  // The map is sorted by name, so hotspare is written before missing whatever their numbers are.
  for (const auto& [name, steps] : v.special) {
    y << YAML::Key << name << YAML::Value << YAML::BeginSeq;
    for (const auto& s : steps) {
      y << YAML::BeginMap;
      y << YAML::Key << "led_type" << YAML::Value << s.led_type;
      y << YAML::Key << "stat" << YAML::Value << s.stat;
      y << YAML::Key << "ms" << YAML::Value << s.ms;
      y << YAML::EndMap;
    }
    y << YAML::EndSeq;
  }
  y << YAML::EndMap;
  y << YAML::EndMap;
  // The emitter records misuse, such as an unmatched EndMap, instead of throwing, so one check at
  // the end covers all the writes above. On failure the caller gets an empty string.
  if (!y.good()) return {};
  return std::string(y.c_str()) + "\n";
}

Json LedConfJson(const kxapi::LedConfig& led) {
  const LedView v = ConvertLedConf(led);
  Json j;
  j["AutoImport"] = v.auto_import;
  j["Vendor"] = v.vendor;
  j["Product"] = v.product;
  j["EnabledCmd"] = v.enabled_cmd;
  j["InitAllLed"] = v.init_all_led;
  j["SlotIdOffset"] = v.slot_id_offset;
  j["UseConfAddr"] = v.use_conf_addr;
  j["UseConfPattern"] = v.use_conf_pattern;
  // An empty list becomes null here, whereas the YAML form writes an empty sequence. The special
  // patterns below follow the same rule.
  j["LedBdf"] = v.led_bdf.empty() ? Json(nullptr) : Json(v.led_bdf);
  // Capitalised counterpart of kWhich, as pats is of kPatterns; both must keep the same order as
  // those tables.
  const char* const which[2] = {"Pwr", "Attn"};
  Json reg, state, pattern;
  for (int w = 0; w < 2; ++w) {
    reg[which[w]] = {{"Addr", v.reg[w][0]}, {"Mask", v.reg[w][1]}};
    state[which[w]] = {{"Off", v.state[w][0]}, {"On", v.state[w][1]}, {"Blink", v.state[w][2]}};
  }
  const char* const pats[4] = {"Normal", "Failure", "Rebuild", "Locate"};
  for (int p = 0; p < 4; ++p) pattern[pats[p]] = {{"Pwr", v.pattern[p][0]}, {"Attn", v.pattern[p][1]}};
  j["Reg"] = reg;
  j["State"] = state;
  j["Pattern"] = pattern;
  if (v.special.empty()) {
    j["SpecialPattern"] = nullptr;
  } else {
    Json sp = Json::object();
    for (const auto& [name, steps] : v.special) {
      // Starting from an explicit array keeps a pattern without steps as an empty list rather than
      // null.
      Json list = Json::array();
      for (const auto& s : steps) list.push_back({{"LedType", s.led_type}, {"Stat", s.stat}, {"Ms", s.ms}});
      sp[name] = list;
    }
    j["SpecialPattern"] = sp;
  }
  return j;
}

}  // namespace kovexctl
