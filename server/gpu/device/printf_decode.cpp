/*
 * Turns one raw device record into a line of text without trusting its contents. The decoder
 * checks the magic and the format offset, finds the format's NUL inside the record, then walks the
 * format and the argument slots side by side. Each conversion is parsed into its parts, and a new
 * format string is built from them for snprintf, so text from the record is never used as a format
 * itself. A conversion that fails a check is copied out as written, while a slot that breaks the
 * layout ends the decoding.
 */
#include "server/gpu/device/printf_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "server/gpu/device/printf_record.h"

namespace kovex {

namespace {

using namespace gpu_printf;

constexpr int kMaxWidth = 128;  // widths and precisions from device memory are bounded

// -1 means not given, which differs from 0: "%f" prints six decimals, "%.0f" none.
struct Conversion {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conv = 0;
};

// Parses the text between '%' and the conversion character: flags, width,
// precision and a length modifier (dropped: the slot says the size). False
// for anything else, including '*'.
bool parse_conversion(const char* p, const char* conv, Conversion& s) {
  // A repeated flag is kept once, so the rebuilt format holds at most five flags however long the
  // run in the record is.
  while (p < conv && std::strchr("-+ #0", *p)) {
    if (s.flags.find(*p) == std::string::npos) s.flags += *p;
    ++p;
  }
  // No digits counts as success and leaves `out` as it was. A fourth digit fails at once, which
  // also keeps `v` from overflowing; "999" gets through the loop but fails the bound of 128.
  auto number = [&](int& out) {
    int v = 0, digits = 0;
    while (p < conv && *p >= '0' && *p <= '9') {
      v = v * 10 + (*p++ - '0');
      if (++digits > 3) return false;
    }
    if (digits > 0) out = v;
    return v <= kMaxWidth;
  };
  if (!number(s.width)) return false;
  if (p < conv && *p == '.') {
    ++p;
    // A '.' without digits means precision 0, as in C.
    s.precision = 0;
    if (!number(s.precision)) return false;
  }
  // "hh" and "ll" stand before "h" and "l": matching "h" first in "%hhd" would leave an 'h' over
  // and reject the conversion.
  static const char* const kLengths[] = {"hh", "h", "ll", "l", "j", "z", "t", "L"};
  for (const char* len : kLengths) {
    size_t n = std::strlen(len);
    if (static_cast<size_t>(conv - p) >= n && std::strncmp(p, len, n) == 0) {
      p += n;
      break;
    }
  }
  s.conv = *conv;
  // Whatever was not consumed, such as a '*', leaves `p` short of the conversion character and
  // rejects it.
  return p == conv;
}

// Rebuilds the format with the length modifier the slot's size calls for. C defines only '-' for c
// and s, so the other flags are dropped there: "%-08s" becomes "%-8s".
std::string format_of(const Conversion& s, const char* length, char conv) {
  std::string flags = s.flags;
  if (conv == 'c' || conv == 's') flags = flags.find('-') == std::string::npos ? "" : "-";
  std::string f = "%" + flags;
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) f += "." + std::to_string(s.precision);
  return f + length + conv;
}

// One conversion with a checked argument slot; false when it cannot be printed.
bool format_one(const Conversion& s, const uint8_t* data, uint32_t length, std::string& out) {
  char buf[256];
  int n = -1;
  // The slot's length picks the C type, not the modifier in the text. A length that no branch
  // accepts leaves `n` at -1, and the caller prints the conversion as written.
  switch (s.conv) {
    case 'd':
    case 'i':
      if (length == 4)
        n = std::snprintf(buf, sizeof buf, format_of(s, "", s.conv).c_str(), static_cast<int32_t>(get32(data)));
      else if (length == 8)
        n = std::snprintf(buf, sizeof buf, format_of(s, "ll", s.conv).c_str(),
                          static_cast<long long>(get64(data)));
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (length == 4)
        n = std::snprintf(buf, sizeof buf, format_of(s, "", s.conv).c_str(), get32(data));
      else if (length == 8)
        n = std::snprintf(buf, sizeof buf, format_of(s, "ll", s.conv).c_str(),
                          static_cast<unsigned long long>(get64(data)));
      break;
    case 'c':
      if (length == 4 || length == 8)
        n = std::snprintf(buf, sizeof buf, format_of(s, "", 'c').c_str(), static_cast<int>(data[0]));
      break;
    case 'p':
      // An address, printed as hex with 0x (a device pointer, not ours to dereference).
      if (length == 4 || length == 8) {
        unsigned long long v = length == 4 ? get32(data) : get64(data);
        Conversion h = s;
        // '#' supplies the 0x, except for a zero value, which C prints as plain "0".
        h.flags += '#';
        n = std::snprintf(buf, sizeof buf, format_of(h, "ll", 'x').c_str(), v);
      }
      break;
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      if (length == 4) {
        uint32_t u = get32(data);
        float f;
        std::memcpy(&f, &u, 4);
        n = std::snprintf(buf, sizeof buf, format_of(s, "", s.conv).c_str(), static_cast<double>(f));
      } else if (length == 8) {
        uint64_t u = get64(data);
        double d;
        std::memcpy(&d, &u, 8);
        n = std::snprintf(buf, sizeof buf, format_of(s, "", s.conv).c_str(), d);
      }
      break;
    case 's': {
      // At most the slot's length, and never past its NUL.
      std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length));
      n = std::snprintf(buf, sizeof buf, format_of(s, "", 's').c_str(), text.c_str());
      break;
    }
    // 'n' ends up here, so "%n" never reaches snprintf.
    default:
      break;
  }
  if (n < 0) return false;
  // snprintf returns the length it wanted, not what it stored. The value 1e308 with "%.128f" needs
  // 438 characters, of which the 255 in `buf` are kept.
  out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  return true;
}

}  // namespace

PrintfDecode decode_printf_record(const uint8_t* rec, bool prefix, std::string& line) {
  line.clear();
  if (get16(rec) != kMagic) return PrintfDecode::bad_magic;
  const uint32_t fmt_offset = get16(rec + 2);
  if (fmt_offset >= kRecordSize) return PrintfDecode::bad_offset;
  // Added ahead of the overflow and corruption checks, so those messages name the writer too.
  if (prefix) line += "[" + std::to_string(get16(rec + 4)) + ", " + std::to_string(get16(rec + 6)) + "]: ";
  if (fmt_offset == 0) {
    line += "Printf buffer overflow";
    return PrintfDecode::overflow;
  }
  const char kCorrupt[] = "Corrupt printf buffer data - aborting";
  // The format text: after its slot header, ending with a NUL inside the record.
  if (fmt_offset < kHeaderSize || fmt_offset + kSlotHeader >= kRecordSize) {
    line += kCorrupt;
    return PrintfDecode::corrupt;
  }
  const char* fmt = reinterpret_cast<const char*>(rec + fmt_offset + kSlotHeader);
  const char* rec_end = reinterpret_cast<const char*>(rec + kRecordSize);
  const char* fmt_end = static_cast<const char*>(std::memchr(fmt, 0, rec_end - fmt));
  if (!fmt_end) {
    line += kCorrupt;
    return PrintfDecode::corrupt;
  }
  uint32_t slot = kHeaderSize;  // the next argument slot; arguments end at the format
  for (const char* p = fmt; p < fmt_end;) {
    const char* pct = static_cast<const char*>(std::memchr(p, '%', fmt_end - p));
    if (!pct) {
      line.append(p, fmt_end);
      break;
    }
    line.append(p, pct);
    const char* conv = find_conversion(pct, fmt_end);
    if (!conv) break;  // the text ends at a '%' without a conversion
    p = conv + 1;
    // Every conversion, "%%" too, takes the next slot.
    bool have_arg = slot + kSlotHeader <= fmt_offset;
    uint32_t length = have_arg ? get32(rec + slot) : 0;
    const uint8_t* data = rec + slot + kSlotHeader;
    if (have_arg) {
      // The length is bounded first, so the sum cannot wrap around for a value near 2^32.
      if (length > kMaxArgLength || slot + kSlotHeader + length > fmt_offset) {
        line += kCorrupt;
        return PrintfDecode::corrupt;
      }
      // Slots are padded to 8: a 4-byte argument at 8 puts the next slot at 24.
      slot += kSlotHeader + align8(length);
    }
    if (*conv == '%') {
      line += '%';
      continue;
    }
    Conversion desc;
    // The order matters: without an argument `data` must not be read, and format_one needs a
    // parsed `desc`. It appends nothing when it fails, so the text isn't printed twice.
    if (!have_arg || !parse_conversion(pct + 1, conv, desc) || !format_one(desc, data, length, line))
      line.append(pct, conv + 1);  // printed as written
  }
  return PrintfDecode::ok;
}

}  // namespace kovex
