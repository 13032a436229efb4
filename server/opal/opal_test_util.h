#pragma once
// Byte helpers for the Opal stack's tests.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/nvme/opal_responder.h"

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
// to a multiple of four, inside a zeroed buffer of `room` bytes (or of the
// frame's own size when that is larger). Framed by the simulated drive's code,
// not by the decoder's own.
inline Bytes frame(const Bytes& payload, uint32_t room = 4096, uint32_t tsn = 0, uint32_t hsn = 0) {
  Bytes f = kxsim::tcg_frame(0x07FE, tsn, hsn, payload);
  if (f.size() < room) f.resize(room, 0);
  return f;
}

}  // namespace opal_test
