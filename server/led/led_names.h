#pragma once
// Texts and parsers of the LED enumerations (kxapi::LedPattern, LedState,
// LedType) as the LED files and log lines spell them.
//
// The storage model shows the same texts; it sits above this layer, so the
// LED code keeps its own copies here (namespace kovex keeps the two apart at
// link time) and the storage model may forward to these.
#include <string>
#include <string_view>

namespace kovex {

std::string led_pattern_name(int pattern);  // "normal" .. "missing", else "unknown"
std::string led_state_name(int state);      // "OFF", "ON", "BLINK", else "UNKNOWN"
std::string led_type_name(int type);        // "PWR", "ATTN", else "UNKNOWN"

// "NORMAL" .. "MISSING" without regard to case; anything else LP_NORMAL.
int parse_led_pattern(std::string_view text);
// Exactly "on"/"ON"/"On" LS_ON, "blink"/"BLINK"/"Blink" LS_BLINK, else LS_OFF.
int parse_led_state(std::string_view text);
// "PWR" or "ATTN" without regard to case; anything else LT_UNKNOWN.
int parse_led_type(std::string_view text);

// Values of the enumerations that name something (proto3 enums are open).
bool led_state_is_valid(int state);  // LS_OFF, LS_ON, LS_BLINK
bool led_type_is_valid(int type);    // LT_PWR, LT_ATTN, LT_UNKNOWN

}  // namespace kovex
