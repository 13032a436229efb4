#pragma once
// Checks of an LED configuration record before it is applied, and the
// expansion of a special pattern into its 125 ms slots.
#include <cstdint>
#include <string>
#include <vector>

#include "kovexapi.pb.h"

// A special pattern is played in slots of 125 ms, eight to a one-second cycle.
inline constexpr uint32_t kLedSlotMs = 125;
inline constexpr size_t kLedSlotsPerCycle = 8;

// The three states and the six patterns every table of a configuration holds.
inline constexpr kxapi::LedState kLedStates[] = {kxapi::LS_OFF, kxapi::LS_ON, kxapi::LS_BLINK};
inline constexpr kxapi::LedPattern kLedPatterns[] = {kxapi::LP_NORMAL, kxapi::LP_FAILURE,  kxapi::LP_REBUILD,
                                                     kxapi::LP_LOCATE, kxapi::LP_HOTSPARE, kxapi::LP_MISSING};

struct LedSlot {
  kxapi::LedType type = kxapi::LT_PWR;
  kxapi::LedState state = kxapi::LS_OFF;
  bool operator==(const LedSlot& o) const { return type == o.type && state == o.state; }
};

// Each step gives ms / 125 slots (rounded down) of its indicator and state,
// in step order; fewer than eight slots repeat from the first to fill the
// cycle. Empty when the steps give no whole slot. A cycle never holds more
// than eight slots: longer patterns are cut there. `whole_slots`, when
// given, receives the number of slots the steps give before the cut.
std::vector<LedSlot> build_led_slots(const kxapi::LedPatternSteps& steps, uint64_t* whole_slots = nullptr);

// What keeps a configuration from being applied as given, one sentence per
// problem; empty when it is sound:
// - led_bdf and led_domain of different lengths;
// - with use_conf_addr: a missing off, on or blink value of pwr_state or
//   attn_state, or a value outside its Slot Control field (power indicator
//   bits 0-1, attention indicator bits 6-7);
// - with use_conf_pattern: a missing pattern of the six, or a state that is
//   no LED state;
// - special patterns under a key that is no pattern, with no steps, with a
//   step of no indicator or state, with no whole 125 ms slot, or longer than
//   eight slots;
// - an enable command that is not a list of raw IPMI commands.
std::vector<std::string> led_config_problems(const kxapi::LedConfig& conf);

// 0 when the configuration can be applied as given; otherwise -22 and
// `message` (when given) tells every problem, "; "-separated. The server's
// ConfigEdit handler answers invalid argument with that message.
int validate_led_config(const kxapi::LedConfig& conf, std::string* message);
