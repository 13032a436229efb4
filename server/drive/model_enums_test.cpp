// The model's texts, parsers and predicates, and the processor family tests.
#include "server/drive/model_enums.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/drive/cpu_platform.h"

namespace {

// A function pointer in each row lets a single table cover all functions of this shape.
struct NameCase {
  std::string (*fn)(int);
  int value;
  const char* text;
};

TEST(ModelEnums, NumberToText) {
  // The values are bare numbers and not kxapi names, so renumbering an enumerator fails the test.
  // Rows just outside a range, such as state 10 after "rescue" at 9, check the fallback text.
  const NameCase cases[] = {
      {raid_level_name, 1, "RAID0"},        {raid_level_name, 3, "RAID10"},
      {raid_level_name, 5, "RAID6"},        {raid_level_name, 0, "UNKNOWN"},
      {raid_level_name, 6, "UNKNOWN"},      {dg_state_name, 0, "unknown"},
      {dg_state_name, 1, "offline"},        {dg_state_name, 4, "partially degraded"},
      {dg_state_name, 9, "rescue"},         {dg_state_name, 10, "unknown"},
      {pd_state_name, 1, "online"},         {pd_state_name, 2, "hotspare"},
      {pd_state_name, 6, "missing"},        {pd_state_name, 7, "unconfigured good"},
      {pd_state_name, 8, "unconfigured bad"}, {pd_state_name, 0, "unknown"},
      {pd_type_name, 1, "NVME_PCI"},        {pd_type_name, 5, "GENERIC_BLK"},
      {pd_type_name, 6, "NVME_FABRIC_NS"},  {pd_type_name, 7, "UNKNOWN"},
      {rebuild_speed_name, 1, "low"},       {rebuild_speed_name, 4, "normal"},
      {rebuild_speed_name, 16, "high"},     {rebuild_speed_name, 0, "(null)"},
      {rebuild_speed_name, 2, "(null)"},    {led_pattern_name, 0, "normal"},
      {led_pattern_name, 4, "hotspare"},    {led_pattern_name, 5, "unknown"},
      {led_pattern_name, 6, "missing"},     {led_state_name, 2, "BLINK"},
      {led_state_name, 3, "UNKNOWN"},       {led_type_name, 1, "ATTN"},
      {led_type_name, 2, "UNKNOWN"},
  };
  // The function returns a std::string, so this compares contents and not pointers. A failure
  // message shows the number.
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.value), c.text) << c.value;
}

struct ParseCase {
  int (*fn)(std::string_view);
  const char* text;
  int value;
};

TEST(ModelEnums, TextToNumber) {
  // The parsers differ in how strictly they treat case. Patterns and markers ignore it, while the
  // LED state takes "on", "ON" and "On" but turns "oN" into 0, the same value as "off".
  const ParseCase cases[] = {
      {parse_led_pattern, "NORMAL", 0},   {parse_led_pattern, "failure", 1}, {parse_led_pattern, "Rebuild", 2},
      {parse_led_pattern, "LOCATE", 3},   {parse_led_pattern, "hotSpare", 4}, {parse_led_pattern, "MISSING", 6},
      {parse_led_pattern, "none", 0},     {parse_led_state, "on", 1},        {parse_led_state, "ON", 1},
      {parse_led_state, "On", 1},         {parse_led_state, "oN", 0},        {parse_led_state, "Blink", 2},
      {parse_led_state, "bLINK", 0},      {parse_led_state, "off", 0},       {parse_led_type, "PWR", 0},
      {parse_led_type, "pwr", 0},         {parse_led_type, "attn", 1},       {parse_led_type, "led", 2},
      {parse_pd_marker, "offline", 1},    {parse_pd_marker, "ONLINE", 2},    {parse_pd_marker, "Bad", 3},
      {parse_pd_marker, "good", 4},       {parse_pd_marker, " online", 0},   {parse_pd_marker, "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.text), c.value) << c.text;
  // Severity matching depends on case: "warning" gives 20, but "Warning" is not recognised as such
  // and gives 10.
  EXPECT_EQ(parse_event_severity("warning"), 20);
  EXPECT_EQ(parse_event_severity("Warning"), 10);
  EXPECT_EQ(parse_event_severity("fatal"), 50);
}

TEST(ModelEnums, Predicates) {
  // Runs from 0 to 10 so that numbers below and above the defined states are covered as well. For
  // groups, 6 (failed) is the one inactive number between 2 and 9.
  for (int s = 0; s <= 10; ++s) {
    EXPECT_EQ(dg_state_is_active(s), s >= 2 && s != 6 && s <= 9) << s;
    EXPECT_EQ(pd_is_in_use(s), s == 1 || s == 5) << s;
    EXPECT_EQ(pd_state_has_metadata(s), s == 1 || s == 2 || s == 5 || s == 7) << s;
  }
}

// The CPUID leaves of a given brand text.
void use_brand(const std::string& brand) {
  // The text is captured by value because the reader is called after this function has returned.
  // It stays installed for later tests until it is replaced.
  kovex::set_cpuid_reader([brand](uint32_t leaf) {
    std::array<uint32_t, 4> r{};
    // Zero-filled, so a short brand ends in zero bytes; one of 48 bytes or more fills the buffer
    // and leaves no terminator.
    char buf[48] = {};
    std::memcpy(buf, brand.data(), std::min<size_t>(brand.size(), 48));
    // Each of the three leaves carries 16 bytes of the text in its four registers: 0x80000003, for
    // example, returns bytes 16 to 31. Other leaves answer with zeroes.
    if (leaf >= 0x80000002u && leaf <= 0x80000004u) std::memcpy(r.data(), buf + 16 * (leaf - 0x80000002u), 16);
    return r;
  });
}

TEST(CpuPlatform, BrandTests) {
  struct Case {
    const char* brand;
    // The flags are narrower than a vendor test. The Gold 6148 is a Xeon but not a listed one, and
    // both the 7995WX and the spelling "Epyc" are expected not to count as an AMD platform.
    bool amd, listed_xeon, xeon;
  } cases[] = {
      {"AMD EPYC 9654 96-Core Processor", true, false, false},
      {"Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", false, true, true},
      {"Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz", false, false, true},
      {"AMD Ryzen Threadripper PRO 3995WX 64-Cores", true, false, false},
      {"AMD Ryzen Threadripper PRO 7995WX 96-Cores", false, false, false},
      {"AMD Epyc 7763", false, false, false},
      {"Intel(R) Xeon(R) Platinum 8480+", false, true, true},
  };
  for (const auto& c : cases) {
    use_brand(c.brand);
    EXPECT_EQ(cpu_brand_string(), c.brand);
    EXPECT_EQ(is_amd_platform(), c.amd) << c.brand;
    EXPECT_EQ(is_listed_xeon_platform(), c.listed_xeon) << c.brand;
    EXPECT_EQ(is_xeon_platform(), c.xeon) << c.brand;
  }
  // All 48 bytes used: no terminator inside; leading blanks are kept.
  use_brand("      Intel(R) Xeon(R) Silver 4310 CPU @ 2.10GHz");
  // Six blanks and 42 characters make exactly 48, so the reader has to stop at the buffer's size
  // and not look for a zero byte.
  EXPECT_EQ(cpu_brand_string().size(), 48u);
  EXPECT_EQ(cpu_brand_string().substr(0, 6), "      ");
  // The leading blanks must not hide the model from the platform tests.
  EXPECT_TRUE(is_listed_xeon_platform());
  // Takes the fake reader away. The text then depends on the machine running the test, so only its
  // length can be checked.
  kovex::set_cpuid_reader(nullptr);
  EXPECT_LE(cpu_brand_string().size(), 48u);
}

}  // namespace
