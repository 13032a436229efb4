#pragma once
// The fault schedule's model of acknowledged data and its seeds.
//
// Every block the schedule writes carries a value that names the write: its
// 512 words are value * kGolden + i, so one word of a block read back tells
// which write it came from (value 0: a block never written, all zeros). For
// each block the model keeps the value of the last acknowledged write and the
// values of the writes since then that failed or were never answered (each
// may or may not have landed, block by block); a read may return any of
// them, or fail, and nothing else.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace trust_schedule {

inline constexpr uint64_t kBlock = 4096;
inline constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// The inverse of kGolden modulo 2^64 (Newton's iteration on an odd number).
inline uint64_t golden_inverse() {
  uint64_t x = kGolden;
  for (int i = 0; i < 6; ++i) x *= 2 - kGolden * x;
  return x;
}

inline void fill_block(uint8_t* p, uint64_t value) {
  if (value == 0) {
    std::memset(p, 0, kBlock);
    return;
  }
  for (uint64_t i = 0; i < kBlock / 8; ++i) {
    const uint64_t w = value * kGolden + i;
    std::memcpy(p + 8 * i, &w, 8);
  }
}

// The value whose block this is, or ~0 when it is no block the schedule wrote.
inline uint64_t block_value(const uint8_t* p) {
  static const uint64_t inv = golden_inverse();
  uint64_t w0;
  std::memcpy(&w0, p, 8);
  const uint64_t v = w0 * inv;
  std::vector<uint8_t> want(kBlock);
  fill_block(want.data(), v);
  return std::memcmp(want.data(), p, kBlock) == 0 ? v : ~0ull;
}

struct Cell {
  uint64_t acked = 0;
  std::vector<uint64_t> maybe;  // failed or unanswered since `acked`
  bool allows(uint64_t v) const {
    if (v == acked) return true;
    for (uint64_t m : maybe)
      if (m == v) return true;
    return false;
  }
};

// The seeds named by `text`: "7", "1-20", "3,5,9-12".
inline std::vector<uint64_t> parse_seeds(const std::string& text) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    const std::string part = text.substr(i, j - i);
    const size_t dash = part.find('-');
    if (!part.empty()) {
      const uint64_t a = std::strtoull(part.c_str(), nullptr, 10);
      const uint64_t b = dash == std::string::npos ? a : std::strtoull(part.c_str() + dash + 1, nullptr, 10);
      for (uint64_t s = a; s <= b; ++s) out.push_back(s);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace trust_schedule
