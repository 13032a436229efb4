/*
 * Builds and reads the raw request records of the driver's tests and measures the process's
 * resident memory. Values are copied bytewise in the host's order, so offsets need no alignment.
 */
#pragma once
// Byte-level helpers for the driver's tests.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

namespace kxsim::test {

using Bytes = std::vector<uint8_t>;

template <typename T>
void put(Bytes& b, size_t off, T v) {
  // Grows the buffer when the field does not fit, so a record can start empty.
  if (b.size() < off + sizeof v) b.resize(off + sizeof v);
  std::memcpy(b.data() + off, &v, sizeof v);
}
template <typename T>
T get(const Bytes& b, size_t off) {
  // Unlike put(), this needs the whole field to lie inside b.
  T v{};
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
inline void put_str(Bytes& b, size_t off, const std::string& s) {
  if (b.size() < off + s.size()) b.resize(off + s.size());
  std::memcpy(b.data() + off, s.data(), s.size());
}
inline std::string get_str(const Bytes& b, size_t off, size_t max) {
  size_t n = 0;
  while (n < max && off + n < b.size() && b[off + n]) ++n;
  return std::string(reinterpret_cast<const char*>(b.data() + off), n);
}
inline Bytes u32(uint32_t v) {
  Bytes b;
  put(b, 0, v);
  return b;
}
// A drive-group or VD request inside the service-request envelope.
inline Bytes envelope(uint32_t inner, const Bytes& payload) {
  // The last 8 bytes stay zero and are not counted in the length field: a 16-byte payload gives 32
  // bytes with length 16.
  Bytes b(payload.size() + 16, 0);
  put<uint32_t>(b, 0, inner);
  put<uint32_t>(b, 4, static_cast<uint32_t>(payload.size()));
  std::memcpy(b.data() + 8, payload.data(), payload.size());
  return b;
}

// Resident memory of this process.
inline uint64_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  f >> size >> resident;
  // The second statm field counts pages, hence the multiplication.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace kxsim::test
