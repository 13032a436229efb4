// Special-pattern slots and the checks an LED configuration passes before
// it is applied (the ConfigEdit handler refuses what fails them).
#include "server/led/led_validate.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/led/led_test_util.h"

namespace {

// Builds the steps in the order of the list, which matters because the expansion keeps that order.
kxapi::LedPatternSteps steps(std::initializer_list<std::tuple<kxapi::LedType, kxapi::LedState, uint32_t>> list) {
  kxapi::LedPatternSteps s;
  for (const auto& [type, state, ms] : list) {
    auto* st = s.add_pattern_steps();
    st->set_type(type);
    st->set_stat(state);
    st->set_ms(ms);
  }
  return s;
}

// Writes a slot as a letter and the number of its state, so "P1 A2" is power on, then attention
// blinking. A whole cycle compares as one string, and a failure shows all of it. Any type other
// than LT_PWR prints as A.
std::string slot_text(const std::vector<LedSlot>& slots) {
  std::string out;
  for (const auto& s : slots) {
    if (!out.empty()) out += ' ';
    out += (s.type == kxapi::LT_PWR ? "P" : "A") + std::to_string(s.state);
  }
  return out;
}

TEST(LedSlots, StepsFillTheCycle) {
  using kxapi::LS_OFF, kxapi::LS_ON, kxapi::LS_BLINK, kxapi::LT_PWR, kxapi::LT_ATTN;
  // The whole field is the count before repeating and cutting, so it can differ from the eight
  // slots listed. Steps of 500 and 625 ms give 4 + 5 = 9, and the last attention slot is lost.
  // 4000000000 ms gives 32000000 while the list still stops at eight.
  struct Case {
    const char* what;
    kxapi::LedPatternSteps steps;
    const char* slots;
    uint64_t whole;
  } cases[] = {
      {"two hertz", steps({{LT_PWR, LS_ON, 250}, {LT_PWR, LS_OFF, 250}}), "P1 P1 P0 P0 P1 P1 P0 P0", 4},
      {"one long step", steps({{LT_ATTN, LS_ON, 375}}), "A1 A1 A1 A1 A1 A1 A1 A1", 3},
      {"three slots repeat from the first", steps({{LT_PWR, LS_ON, 250}, {LT_ATTN, LS_BLINK, 125}}),
       "P1 P1 A2 P1 P1 A2 P1 P1", 3},
      {"durations below a slot give none", steps({{LT_PWR, LS_ON, 124}, {LT_PWR, LS_OFF, 0}}), "", 0},
      {"a short step adds nothing", steps({{LT_PWR, LS_ON, 100}, {LT_ATTN, LS_ON, 1000}}),
       "A1 A1 A1 A1 A1 A1 A1 A1", 8},
      {"longer than a cycle is cut at eight", steps({{LT_PWR, LS_ON, 500}, {LT_ATTN, LS_ON, 625}}),
       "P1 P1 P1 P1 A1 A1 A1 A1", 9},
      {"a huge duration stays one cycle", steps({{LT_PWR, LS_BLINK, 4000000000u}}), "P2 P2 P2 P2 P2 P2 P2 P2",
       32000000},
      {"no steps", kxapi::LedPatternSteps(), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No row expects 99, so a count that was never written fails even where 0 is expected.
    uint64_t whole = 99;
    EXPECT_EQ(slot_text(build_led_slots(c.steps, &whole)), c.slots);
    EXPECT_EQ(whole, c.whole);
  }
}

// Each row edits a configuration that passes and compares the full message, so an extra problem or
// a changed wording fails as well.
TEST(LedValidate, RefusesWhatCannotBeAppliedAsGiven) {
  using Edit = std::function<void(kxapi::LedConfig&)>;
  // Both switches are on and a command is set, because the checks of those parts are skipped
  // otherwise. The four bays bring matching lists of four entries and a locate pattern of 2 + 2
  // slots, so the unedited record passes.
  auto base = [] {
    kxapi::LedConfig c = led_test::four_bay_config();
    c.set_use_conf_addr(true);
    (*c.mutable_pwr_state())[kxapi::LS_OFF] = 3;
    (*c.mutable_pwr_state())[kxapi::LS_ON] = 1;
    (*c.mutable_pwr_state())[kxapi::LS_BLINK] = 2;
    (*c.mutable_attn_state())[kxapi::LS_OFF] = 0xC0;
    (*c.mutable_attn_state())[kxapi::LS_ON] = 0x40;
    (*c.mutable_attn_state())[kxapi::LS_BLINK] = 0x80;
    c.set_use_conf_pattern(true);
    // These are the numbers of the six patterns in kLedPatterns. Only attn is set; pwr keeps its
    // default of 0, which is LS_OFF and therefore valid. That is why the row that sets pwr to 7
    // reads "7/1".
    for (int p : {0, 1, 2, 3, 4, 6}) (*c.mutable_pattern())[p].set_attn(kxapi::LS_ON);
    c.set_enabled_cmd("ipmitool raw 0x2e 0x10 0x01 && ipmitool raw 0x2e 0x10 0x02");
    return c;
  };
  struct Case {
    const char* what;
    Edit edit;
    const char* message;  // "" : accepted
  } cases[] = {
      {"sound", [](kxapi::LedConfig&) {}, ""},
      {"switches off: the tables are not read",
       [](kxapi::LedConfig& c) {
         // With the switches left on, the two cleared tables would give three missing values and
         // six missing patterns.
         c.set_use_conf_addr(false);
         c.set_use_conf_pattern(false);
         c.clear_pwr_state();
         c.clear_pattern();
       },
       ""},
      {"lists of different lengths", [](kxapi::LedConfig& c) { c.add_led_bdf(0x860000); },
       "led_bdf has 5 entries but led_domain has 4"},
      {"a missing indicator value", [](kxapi::LedConfig& c) { c.mutable_pwr_state()->erase(kxapi::LS_BLINK); },
       "pwr_state has no value for BLINK (use_conf_addr is set)"},
      {"a power value beyond its field", [](kxapi::LedConfig& c) { (*c.mutable_pwr_state())[kxapi::LS_ON] = 0x05; },
       "pwr_state value 0x5 for ON lies outside the power indicator field (mask 0x03)"},
      {"an attention value beyond its field",
       [](kxapi::LedConfig& c) { (*c.mutable_attn_state())[kxapi::LS_OFF] = 0xC3; },
       "attn_state value 0xc3 for OFF lies outside the attention indicator field (mask 0xc0)"},
      {"a missing pattern", [](kxapi::LedConfig& c) { c.mutable_pattern()->erase(kxapi::LP_MISSING); },
       "pattern has no states for missing (use_conf_pattern is set)"},
      {"a state that is none", [](kxapi::LedConfig& c) { (*c.mutable_pattern())[kxapi::LP_FAILURE].set_pwr(static_cast<kxapi::LedState>(7)); },
       "pattern failure: states 7/1 are not LED states"},
      {"a special pattern without a whole slot",
       [](kxapi::LedConfig& c) {
         (*c.mutable_special_pattern())[kxapi::LP_REBUILD] = steps({{kxapi::LT_PWR, kxapi::LS_ON, 100}});
       },
       "special pattern rebuild has no step of 125 ms or more"},
      {"a special pattern beyond a cycle",
       [](kxapi::LedConfig& c) {
         (*c.mutable_special_pattern())[kxapi::LP_LOCATE] = steps({{kxapi::LT_PWR, kxapi::LS_ON, 1250}});
       },
       "special pattern locate lasts 10 slots of 125 ms; a cycle holds at most 8"},
      {"a special pattern without steps",
       [](kxapi::LedConfig& c) { (*c.mutable_special_pattern())[kxapi::LP_HOTSPARE]; },
       "special pattern hotspare has no steps"},
      {"a special pattern under no pattern",
       [](kxapi::LedConfig& c) { (*c.mutable_special_pattern())[42] = steps({{kxapi::LT_PWR, kxapi::LS_ON, 250}}); },
       "special pattern key 42 is not a LED pattern"},
      {"an enable command that is no command", [](kxapi::LedConfig& c) { c.set_enabled_cmd("ipmitool raw on"); },
       "enabled_cmd: \"on\" is not a number"},
      {"two problems",
       [](kxapi::LedConfig& c) {
         // Two more domains make 6 against 4 bays. The attention table is then refilled without
         // BLINK, so exactly two problems remain, and the expected text also fixes their order and
         // the "; " between them.
         c.add_led_domain(0);
         c.add_led_domain(0);
         c.mutable_attn_state()->clear();
         (*c.mutable_attn_state())[kxapi::LS_OFF] = 0xC0;
         (*c.mutable_attn_state())[kxapi::LS_ON] = 0x40;
       },
       "led_bdf has 4 entries but led_domain has 6; attn_state has no value for BLINK (use_conf_addr is set)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each row keeps one edit from reaching the next.
    kxapi::LedConfig conf = base();
    c.edit(conf);
    // The marker shows both sides of the rule: an accepted configuration leaves the message alone,
    // and a refused one replaces the old text instead of appending to it.
    std::string message = "untouched";
    // An empty expected message starts with a zero character, so the row expects 0; any other text
    // expects -22.
    EXPECT_EQ(validate_led_config(conf, &message), *c.message ? -22 : 0);
    EXPECT_EQ(message, *c.message ? c.message : "untouched");
  }
  // The empty record (ConfigEdit without a record) is sound.
  EXPECT_EQ(validate_led_config(kxapi::LedConfig(), nullptr), 0);
}

}  // namespace
