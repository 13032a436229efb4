#pragma once
// The device printf record: written by the device writer (cuPrintf), read by
// the host (decode_printf_record). Both sides take the layout, the argument
// encoding and the scan of the format text from here, so they cannot drift.
//
// A record is 256 bytes in a 65,536-byte ring:
//   0  u16 magic 0xC811
//   2  u16 offset of the format within the record; 0 = the record overflowed
//   4  u16 block number, 6 u16 thread number of the writer
//   8  arguments, one slot per conversion of the format in order:
//        u32 length, u32 zero, then `length` bytes padded to 8
//        - integers: length 4 (32-bit) or 8 (64-bit), little-endian
//        - float: length 4; double: length 8 (the conversion decides that it is a float)
//        - text: length = characters + 1, the characters and a NUL (at most 255 characters)
//        - "%%": an empty slot (length 0)
//   fmt  u32 length, u32 zero, the format text and its NUL
// A writer claims a record by adding 256 to printfBufferPtr; the record is at
// start + (claim - start) mod 65,536.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__CUDACC__)
#define GPU_PRINTF_HD __host__ __device__ __forceinline__
#else
#define GPU_PRINTF_HD inline
#endif

namespace gpu_printf {

inline constexpr uint16_t kMagic = 0xC811;
inline constexpr uint32_t kRecordSize = 256;
inline constexpr uint32_t kBufferSize = 65536;
inline constexpr uint32_t kHeaderSize = 8;
inline constexpr uint32_t kSlotHeader = 8;
inline constexpr uint32_t kMaxArgLength = 256;
inline constexpr uint32_t kMaxText = 255;

enum class ArgKind : uint32_t { empty, int32, int64, float32, float64, text };

struct Arg {
  ArgKind kind = ArgKind::empty;
  uint32_t length = 0;
  uint64_t bits = 0;
  const char* text = nullptr;
};

template <class U, class T>
GPU_PRINTF_HD U bits_of(T v) {
  static_assert(sizeof(U) == sizeof(T));
  U u;
  memcpy(&u, &v, sizeof v);
  return u;
}

template <class T>
GPU_PRINTF_HD Arg arg_of(T v) {
  Arg a;
  if constexpr (std::is_same_v<T, float>) {
    a.kind = ArgKind::float32;
    a.length = 4;
    a.bits = bits_of<uint32_t>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    a.kind = ArgKind::float64;
    a.length = 8;
    a.bits = bits_of<uint64_t>(v);
  } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>) {
    a.kind = ArgKind::text;
    a.text = v ? v : "(null)";
    uint32_t n = 0;
    while (n < kMaxText && a.text[n]) ++n;
    a.length = n + 1;
  } else if constexpr (std::is_pointer_v<T>) {
    a.kind = ArgKind::int64;
    a.length = 8;
    a.bits = reinterpret_cast<uintptr_t>(v);
  } else if constexpr (std::is_enum_v<T>) {
    return arg_of(static_cast<std::underlying_type_t<T>>(v));
  } else {
    static_assert(std::is_integral_v<T>, "device printf takes integers, floats, doubles, text and pointers");
    if constexpr (sizeof(T) <= 4) {
      a.kind = ArgKind::int32;
      a.length = 4;
      a.bits = static_cast<uint32_t>(static_cast<std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>>(v));
    } else {
      a.kind = ArgKind::int64;
      a.length = 8;
      a.bits = static_cast<uint64_t>(v);
    }
  }
  return a;
}

// The record a claim lands in.
GPU_PRINTF_HD uint64_t slot_address(uint64_t start, uint64_t claim) { return start + (claim - start) % kBufferSize; }

GPU_PRINTF_HD bool is_conversion(char c) {
  const char* set = "%cdiouxXeEfgGaAnps";
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}

// After a '%' at p[0]: the conversion character, the first of
// "%cdiouxXeEfgGaAnps" in [p + 1, end); null when there is none (the format
// text then ends at the '%').
GPU_PRINTF_HD const char* find_conversion(const char* p, const char* end) {
  for (const char* q = p + 1; q < end && *q; ++q)
    if (is_conversion(*q)) return q;
  return nullptr;
}

GPU_PRINTF_HD uint32_t align8(uint32_t n) { return (n + 7u) & ~7u; }

GPU_PRINTF_HD void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
GPU_PRINTF_HD void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
GPU_PRINTF_HD uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
GPU_PRINTF_HD uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
GPU_PRINTF_HD uint64_t get64(const uint8_t* p) {
  return static_cast<uint64_t>(get32(p)) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

// Writes one slot at *pos; false when it does not fit before `limit`.
GPU_PRINTF_HD bool put_slot(uint8_t* rec, uint32_t* pos, uint32_t limit, const Arg& a) {
  uint32_t need = kSlotHeader + align8(a.length);
  if (*pos + need > limit) return false;
  uint8_t* s = rec + *pos;
  put32(s, a.length);
  put32(s + 4, 0);
  if (a.kind == ArgKind::text) {
    for (uint32_t i = 0; i + 1 < a.length; ++i) s[8 + i] = static_cast<uint8_t>(a.text[i]);
    s[8 + a.length - 1] = 0;
  } else {
    for (uint32_t i = 0; i < a.length; ++i) s[8 + i] = static_cast<uint8_t>(a.bits >> (8 * i));
  }
  *pos += need;
  return true;
}

// Builds a record in `rec` (256 zeroed bytes). The arguments are paired with
// the format's conversions in order; "%%" takes an empty slot. A record that
// does not fit has format offset 0 (the reader says "Printf buffer overflow").
GPU_PRINTF_HD void encode(uint8_t* rec, const char* fmt, const Arg* args, int nargs, uint16_t block,
                          uint16_t thread) {
  put16(rec, kMagic);
  put16(rec + 4, block);
  put16(rec + 6, thread);
  uint32_t fmt_len = 0;
  while (fmt[fmt_len] && fmt_len < kRecordSize) ++fmt_len;
  const char* end = fmt + fmt_len;
  uint32_t pos = kHeaderSize;
  bool fits = fmt_len < kRecordSize;
  int next = 0;
  for (const char* p = fmt; fits && p < end; ++p) {
    if (*p != '%') continue;
    const char* conv = find_conversion(p, end);
    if (!conv) break;
    if (*conv == '%') {
      fits = put_slot(rec, &pos, kRecordSize, Arg{});
    } else if (next < nargs) {
      fits = put_slot(rec, &pos, kRecordSize, args[next++]);
    }
    p = conv;
  }
  if (fits && pos + kSlotHeader + fmt_len + 1 <= kRecordSize) {
    put32(rec + pos, fmt_len + 1);
    for (uint32_t i = 0; i < fmt_len; ++i) rec[pos + kSlotHeader + i] = static_cast<uint8_t>(fmt[i]);
    rec[pos + kSlotHeader + fmt_len] = 0;
    put16(rec + 2, static_cast<uint16_t>(pos));
  } else {
    put16(rec + 2, 0);
  }
}

}  // namespace gpu_printf
