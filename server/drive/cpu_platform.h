#pragma once
// The host processor family, from the processor's brand string (CPUID leaves
// 0x80000002-0x80000004). Placement decisions depend on it: the DMA space's
// BAR1 page kinds, automatic doorbell forwarding on Xeon hosts and the LED
// configuration file. Each call reads the processor again.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The brand text: at most 48 characters up to the first zero byte, leading
// blanks kept.
std::string cpu_brand_string();
bool is_amd_platform();
bool is_listed_xeon_platform();
// The test of automatic doorbell forwarding: the brand contains "Xeon(R)".
bool is_xeon_platform();

// The same tests on a given brand text (case-sensitive substrings).
bool brand_is_amd(std::string_view brand);
bool brand_is_listed_xeon(std::string_view brand);
bool brand_is_xeon(std::string_view brand);

namespace kovex {
// EAX, EBX, ECX, EDX of one CPUID leaf.
using CpuidReader = std::function<std::array<uint32_t, 4>(uint32_t leaf)>;
// Replaces the processor read (a test or the simulated machine answers the
// leaves); an empty reader restores the processor's own.
void set_cpuid_reader(CpuidReader reader);
}  // namespace kovex
