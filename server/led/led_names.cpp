/*
 * Maps LED pattern, state and type numbers to their texts and back. Both directions fall back to a
 * fixed result instead of reporting an error, so a caller cannot tell a misspelled "normal" from a
 * real one. No state is shared, and the calls may come in any order.
 */
#include "server/led/led_names.h"

#include <cctype>

#include "kovexapi.pb.h"

namespace kovex {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range below. The casts matter because toupper is undefined for a
  // negative char.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

std::string led_pattern_name(int pattern) {
  switch (pattern) {
    case kxapi::LP_NORMAL: return "normal";
    case kxapi::LP_FAILURE: return "failure";
    case kxapi::LP_REBUILD: return "rebuild";
    case kxapi::LP_LOCATE: return "locate";
    case kxapi::LP_HOTSPARE: return "hotspare";
    case kxapi::LP_MISSING: return "missing";
    default: return "unknown";
  }
}

std::string led_state_name(int state) {
  switch (state) {
    case kxapi::LS_OFF: return "OFF";
    case kxapi::LS_ON: return "ON";
    case kxapi::LS_BLINK: return "BLINK";
    default: return "UNKNOWN";
  }
}

std::string led_type_name(int type) {
  switch (type) {
    case kxapi::LT_PWR: return "PWR";
    case kxapi::LT_ATTN: return "ATTN";
    default: return "UNKNOWN";
  }
}

// Ignoring case lets the lower-case texts of led_pattern_name parse back to their numbers;
// "unknown" comes back as LP_NORMAL.
int parse_led_pattern(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"NORMAL", kxapi::LP_NORMAL},   {"FAILURE", kxapi::LP_FAILURE},   {"REBUILD", kxapi::LP_REBUILD},
      {"LOCATE", kxapi::LP_LOCATE},   {"HOTSPARE", kxapi::LP_HOTSPARE}, {"MISSING", kxapi::LP_MISSING},
  };
  for (const auto& [name, value] : kNames)
    if (iequals(text, name)) return value;
  return kxapi::LP_NORMAL;
}

int parse_led_state(std::string_view text) {
  // Other mixes of case, such as "oN", fall through to LS_OFF.
  if (text == "on" || text == "ON" || text == "On") return kxapi::LS_ON;
  if (text == "blink" || text == "BLINK" || text == "Blink") return kxapi::LS_BLINK;
  return kxapi::LS_OFF;
}

int parse_led_type(std::string_view text) {
  if (iequals(text, "PWR")) return kxapi::LT_PWR;
  if (iequals(text, "ATTN")) return kxapi::LT_ATTN;
  return kxapi::LT_UNKNOWN;
}

bool led_state_is_valid(int state) {
  return state == kxapi::LS_OFF || state == kxapi::LS_ON || state == kxapi::LS_BLINK;
}

// LT_UNKNOWN passes, so whatever parse_led_type returns is valid here.
bool led_type_is_valid(int type) { return type == kxapi::LT_PWR || type == kxapi::LT_ATTN || type == kxapi::LT_UNKNOWN; }

}  // namespace kovex
