/*
 * Reads the processor's brand text from three CPUID leaves and classifies the host by searching
 * that text for substrings. The leaves come from a replaceable function object shared behind a
 * mutex, or from the processor itself when that object is empty. The platform tests fetch the text
 * anew and hand it to the matching brand test.
 */
#include "server/drive/cpu_platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>
#include <mutex>

namespace {

std::mutex reader_mutex;
kovex::CpuidReader& reader() {
  static kovex::CpuidReader r;
  return r;
}

std::array<uint32_t, 4> processor_cpuid(uint32_t leaf) {
  std::array<uint32_t, 4> regs{};
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // An unsupported leaf leaves the registers zero, so the brand text comes out empty and no brand
  // test matches.
  if (__get_cpuid(leaf, &a, &b, &c, &d)) regs = {a, b, c, d};
#endif
  return regs;
}

bool contains_any(std::string_view brand, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (brand.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

namespace kovex {
void set_cpuid_reader(CpuidReader r) {
  std::lock_guard g(reader_mutex);
  reader() = std::move(r);
}
}  // namespace kovex

std::string cpu_brand_string() {
  kovex::CpuidReader r;
  {
    // The reader is copied under the lock and called after its release, so it may itself call
    // set_cpuid_reader.
    std::lock_guard g(reader_mutex);
    r = reader();
  }
  // Leaf i fills bytes 16 * i to 16 * i + 15; the 49th byte stays zero.
  char brand[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const std::array<uint32_t, 4> regs = r ? r(0x80000002u + i) : processor_cpuid(0x80000002u + i);
    std::memcpy(brand + 16 * i, regs.data(), 16);
  }
  return std::string(brand, strnlen(brand, 48));
}

bool brand_is_amd(std::string_view brand) {
  return contains_any(brand, {"Threadripper PRO 39", "Threadripper PRO 59", "EPYC"});
}

bool brand_is_listed_xeon(std::string_view brand) {
  return contains_any(brand, {"Xeon(R) Platinum 83", "Xeon(R) Gold 63", "Xeon(R) Gold 53", "Xeon(R) Silver 43",
                              "Xeon(R) Platinum 84", "Xeon(R) Gold 64", "Xeon(R) Gold 54", "Xeon(R) Silver 44"});
}

bool brand_is_xeon(std::string_view brand) { return brand.find("Xeon(R)") != std::string_view::npos; }

bool is_amd_platform() { return brand_is_amd(cpu_brand_string()); }
bool is_listed_xeon_platform() { return brand_is_listed_xeon(cpu_brand_string()); }
bool is_xeon_platform() { return brand_is_xeon(cpu_brand_string()); }
