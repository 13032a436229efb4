/*
 * Expands the timed steps of a special pattern into the slots of one cycle, and collects the
 * problems of a configuration as texts. validate_led_config joins the list from
 * led_config_problems into one message and a return code. The checks call build_led_slots for its
 * slot count, so they round durations exactly as the expansion does. A problem in one part does
 * not stop the checks of the others, and the configuration itself is only read.
 */
#include "server/led/led_validate.h"

#include <map>

#include "fmt/format.h"
#include "server/led/led_hw.h"
#include "server/led/led_names.h"

using kovex::led_pattern_name;
using kovex::led_state_name;

std::vector<LedSlot> build_led_slots(const kxapi::LedPatternSteps& steps, uint64_t* whole_slots) {
  std::vector<LedSlot> slots;
  uint64_t total = 0;
  for (const auto& step : steps.pattern_steps()) {
    // Each step is rounded by itself, so remainders are not carried over: two steps of 100 ms give
    // no slot, although together they last 200 ms.
    const uint64_t n = step.ms() / kLedSlotMs;
    total += n;
    // Never more than a cycle: a huge duration must not become a huge list.
    for (uint64_t k = 0; k < n && slots.size() < kLedSlotsPerCycle; ++k)
      slots.push_back({step.type(), step.stat()});
  }
  if (whole_slots) *whole_slots = total;
  // n is fixed before the list grows. With three slots, indexes 3 to 7 copy slots 0, 1, 2, 0, 1.
  // Testing n > 0 keeps an empty list empty and avoids a modulo by zero.
  const size_t n = slots.size();
  for (size_t i = n; n > 0 && i < kLedSlotsPerCycle; ++i) slots.push_back(slots[i % n]);
  return slots;
}

namespace {


// The generated check accepts LP_NONE too, so the callers exclude it themselves.
bool is_pattern(int v) { return kxapi::LedPattern_IsValid(v); }

std::string pattern_text(int key) {
  return is_pattern(key) && key != kxapi::LP_NONE ? led_pattern_name(key) : std::to_string(key);
}

void check_values(const google::protobuf::Map<int32_t, uint32_t>& values, const char* name, uint32_t field,
                  const char* what, std::vector<std::string>& out) {
  for (kxapi::LedState s : kLedStates) {
    auto it = values.find(s);
    if (it == values.end()) {
      // A missing state and a stray bit are separate problems: 0x05 against mask 0x03 leaves 0x04
      // and is reported, while 0 passes.
      out.push_back(fmt::format("{} has no value for {} (use_conf_addr is set)", name, led_state_name(s)));
    } else if (it->second & ~field) {
      out.push_back(fmt::format("{} value {:#x} for {} lies outside the {} field (mask {:#04x})", name,
                                it->second, led_state_name(s), what, field));
    }
  }
}

}  // namespace

std::vector<std::string> led_config_problems(const kxapi::LedConfig& conf) {
  std::vector<std::string> out;
  if (conf.led_bdf_size() != conf.led_domain_size())
    out.push_back(fmt::format("led_bdf has {} entries but led_domain has {}", conf.led_bdf_size(),
                              conf.led_domain_size()));
  if (conf.use_conf_addr()) {
    check_values(conf.pwr_state(), "pwr_state", kPowerIndicatorMask, "power indicator", out);
    check_values(conf.attn_state(), "attn_state", kAttentionIndicatorMask, "attention indicator", out);
  }
  if (conf.use_conf_pattern()) {
    // Walking the fixed list finds missing patterns; extra keys in the map are not looked at.
    for (kxapi::LedPattern p : kLedPatterns) {
      auto it = conf.pattern().find(p);
      if (it == conf.pattern().end()) {
        out.push_back(fmt::format("pattern has no states for {} (use_conf_pattern is set)", led_pattern_name(p)));
        continue;
      }
      if (!kovex::led_state_is_valid(it->second.pwr()) || !kovex::led_state_is_valid(it->second.attn()))
        out.push_back(fmt::format("pattern {}: states {}/{} are not LED states", led_pattern_name(p),
                                  static_cast<int>(it->second.pwr()), static_cast<int>(it->second.attn())));
    }
  }
  // Map order is unspecified; report in key order so the message is stable.
  std::map<int32_t, const kxapi::LedPatternSteps*> specials;
  // The pointers refer into conf, which stays unchanged while they are used.
  for (const auto& [key, steps] : conf.special_pattern()) specials[key] = &steps;
  for (const auto& [key, steps] : specials) {
    const std::string name = pattern_text(key);
    if (!is_pattern(key) || key == kxapi::LP_NONE) {
      out.push_back(fmt::format("special pattern key {} is not a LED pattern", key));
      continue;
    }
    if (steps->pattern_steps_size() == 0) {
      out.push_back(fmt::format("special pattern {} has no steps", name));
      continue;
    }
    // A bad step is reported by its index, counted from 0, and then the duration checks are
    // skipped for this pattern only.
    bool steps_ok = true;
    for (int k = 0; k < steps->pattern_steps_size(); ++k) {
      const auto& s = steps->pattern_steps(k);
      if (!kovex::led_type_is_valid(s.type()) || !kovex::led_state_is_valid(s.stat())) {
        out.push_back(fmt::format("special pattern {} step{}: {}/{} is no LED type and state", name, k,
                                  static_cast<int>(s.type()), static_cast<int>(s.stat())));
        steps_ok = false;
      }
    }
    if (!steps_ok) continue;
    uint64_t slots = 0;
    // Only the uncut count is wanted here; the returned list holds at most eight slots and could
    // not show that 1250 ms gives 10.
    build_led_slots(*steps, &slots);
    if (slots == 0)
      out.push_back(fmt::format("special pattern {} has no step of {} ms or more", name, kLedSlotMs));
    else if (slots > kLedSlotsPerCycle)
      out.push_back(fmt::format("special pattern {} lasts {} slots of {} ms; a cycle holds at most {}", name, slots,
                                kLedSlotMs, kLedSlotsPerCycle));
  }
  // The text "null" counts as no command, just like an empty one.
  if (!conf.enabled_cmd().empty() && conf.enabled_cmd() != "null") {
    std::string problem = check_ipmi_enable_cmd(conf.enabled_cmd());
    if (!problem.empty()) out.push_back("enabled_cmd: " + problem);
  }
  return out;
}

int validate_led_config(const kxapi::LedConfig& conf, std::string* message) {
  std::vector<std::string> problems = led_config_problems(conf);
  if (problems.empty()) return 0;
  if (message) {
    // Old text must go first, since a message that is not empty gets a separator before the next
    // problem. On success the message is left as it was.
    message->clear();
    for (const auto& p : problems) {
      if (!message->empty()) *message += "; ";
      *message += p;
    }
  }
  return -22;
}
