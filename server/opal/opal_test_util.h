#pragma once
// Byte helpers for the Opal stack's tests.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace opal_test {

using Bytes = std::vector<uint8_t>;

// "F0 01 f1" -> {0xF0, 0x01, 0xF1}; blanks and line breaks are ignored.
inline Bytes hex(const std::string& s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

inline void put_be32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (24 - 8 * i));
}

// A response frame: ComPacket, Packet and SubPacket around `payload`, padded
// to a multiple of four, inside a zeroed buffer of `room` bytes.
inline Bytes frame(const Bytes& payload, uint32_t room = 4096, uint32_t tsn = 0, uint32_t hsn = 0) {
  const uint32_t n = uint32_t(payload.size());
  const uint32_t plen = (12 + n + 3) & ~3u;
  Bytes f(room > 44 + plen ? room : 44 + plen, 0);
  f[4] = 0x07;
  f[5] = 0xFE;
  put_be32(f, 16, plen + 24);
  put_be32(f, 20, tsn);
  put_be32(f, 24, hsn);
  put_be32(f, 40, plen);
  put_be32(f, 52, n);
  for (uint32_t i = 0; i < n; ++i) f[56 + i] = payload[i];
  return f;
}

}  // namespace opal_test
