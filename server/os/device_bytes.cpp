/*
 * Builds the NVMe pass-through request and turns the raw answers of storage queries into texts,
 * sizes, capability bits and error codes. No state is kept between calls, so results depend on the
 * buffer alone. For a pass-through, the caller fills the buffer, issues the control, checks the
 * reply header and then the data bounds before reading the payload. The identify readers take no
 * length and use fixed offsets, so they need the whole structure in memory. Identity texts pass
 * through the UTF-8 sanitiser last, after trimming and cutting have worked on the raw bytes.
 */
#include "server/os/device_bytes.h"

#include <cstring>

#include "fmt/format.h"
#include "server/base/strings.h"

namespace {

// Copying avoids an unaligned access, since fields may sit at any offset. The bytes keep host
// order, so little-endian device fields read correctly on a little-endian host.
uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_seq_len(std::string_view s, size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass as
  // ASCII.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  // These bounds apply to the second byte only; later bytes always use 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;   // no overlong forms
    if (c == 0xED) hi = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;   // at most U+10FFFF
  } else {
    // Stray continuation bytes, the overlong leads 0xC0 and 0xC1, and 0xF5 upwards cannot start a
    // sequence.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

}  // namespace

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_seq_len(text, i);
    if (n == 0) {
      // Only one byte is consumed, so a good sequence right after a bad byte survives. A backslash
      // already in the text is not escaped, so the result cannot be reliably turned back into the
      // original bytes.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string field_text(const void* field, size_t size) {
  auto p = static_cast<const char*>(field);
  size_t n = 0;
  while (n < size && p[n] != '\0') ++n;
  return std::string(p, n);
}

// ---- NVMe pass-through ----------------------------------------------------------

void nvme_passthru_prepare(uint8_t* buf, size_t size, uint32_t data_type, uint32_t value,
                           uint32_t sub_value, uint32_t data_len) {
  // The buffer must hold at least the 32 bytes written below; size is used only for clearing.
  std::memset(buf, 0, size);
  wr32(buf + 0, kStorageAdapterProtocolSpecificProperty);  // PropertyId
  wr32(buf + 4, 0);                                        // QueryType / SetType: standard
  wr32(buf + 8, kProtocolTypeNvme);                        // ProtocolType
  wr32(buf + 12, data_type);                               // DataType
  wr32(buf + 16, value);                                   // ProtocolDataRequestValue
  wr32(buf + 20, sub_value);                               // ProtocolDataRequestSubValue
  wr32(buf + 24, kNvmeProtocolDataOffset);                 // ProtocolDataOffset
  wr32(buf + 28, data_len);                                // ProtocolDataLength
}

bool nvme_reply_header_ok(const uint8_t* buf, size_t size) {
  // The size test comes first so that short buffers are not read. A request left unanswered fails
  // here, because its first dword is still 49 and not 48.
  return size >= kNvmeDataStart && rd32(buf) == kNvmeReplyVersion &&
         rd32(buf + 4) == kNvmeReplyVersion;
}
uint32_t nvme_reply_data_offset(const uint8_t* buf) { return rd32(buf + 24); }
uint32_t nvme_reply_data_length(const uint8_t* buf) { return rd32(buf + 28); }
uint32_t nvme_reply_fixed_data(const uint8_t* buf) { return rd32(buf + 32); }

bool nvme_reply_data_fits(const uint8_t* buf, size_t size, size_t want) {
  // The sum is 64-bit so that a huge offset cannot wrap. With offset 40 and 512 wanted bytes, 8 +
  // 40 + 512 = 560 just fits a 560-byte buffer.
  uint64_t start = uint64_t{kNvmeProtocolBlockOffset} + nvme_reply_data_offset(buf);
  return start + want <= size;
}

// ---- identify data ---------------------------------------------------------------

NvmeIdentityTexts nvme_identity_from_ctrl(const uint8_t* id) {
  NvmeIdentityTexts t;
  // SUBNQN: bytes 768-1023 up to the first zero byte.
  std::string nqn = field_text(id + 768, 256);
  rtrim(nqn, " ");
  // These three keep their full width, including padding blanks and any zero bytes; only the NQN
  // is trimmed.
  std::string serial(reinterpret_cast<const char*>(id + 4), 20);
  std::string model(reinterpret_cast<const char*>(id + 24), 40);
  std::string firmware(reinterpret_cast<const char*>(id + 64), 8);
  uint32_t ver = rd32(id + 80);
  if (nqn.empty() || ver == 0) {
    // Made up from the vendor ids, serial and model, laid in a zeroed
    // 256-byte area and ending at its first zero byte.
    char area[256] = {};
    std::string made = fmt::format("nqn.2014.08.org.nvmexpress:{:04x}{:04x}", rd16(id + 0),
                                   rd16(id + 2));
    made.append(serial);
    made.append(model);
    // The fixed parts add up to 95 bytes (27 + 8 + 20 + 40), well within the area. Going through
    // it makes a zero byte in the serial or model end the name.
    std::memcpy(area, made.data(), std::min(made.size(), sizeof(area) - 1));
    nqn = field_text(area, sizeof(area));
    rtrim(nqn, " ");
  }
  t.nqn = sanitize_utf8(nqn);
  t.model = sanitize_utf8(model);
  t.serial = sanitize_utf8(serial);
  t.firmware = sanitize_utf8(firmware);
  return t;
}

bool nvme_ctrl_data_valid(const uint8_t* id) { return rd16(id + 0) != 0 && rd32(id + 516) != 0; }

bool nvme_ns_size_bytes(const uint8_t* ns, uint64_t* size) {
  uint64_t nsze = rd64(ns + 0);
  // The low four bits pick one of the 4-byte format entries starting at byte 128. Index 2 reads
  // its LBADS from byte 138.
  unsigned index = ns[26] & 0x0F;
  unsigned lbads = ns[128 + 4 * index + 2];
  if (lbads == 0) lbads = 9;
  // Block sizes beyond 2^31 bytes are not real; a shift that would drop bits
  // of NSZE is refused rather than wrapped.
  if (lbads > 31) return false;
  // For LBADS 12 the largest accepted NSZE is 2^52 - 1. On either refusal the caller's size is
  // left alone.
  if (nsze > (~uint64_t{0} >> lbads)) return false;
  *size = nsze << lbads;
  return true;
}

uint64_t nvme_caps_of_ctrl(const uint8_t* id) {
  uint64_t caps = 0;
  uint16_t oacs = rd16(id + 256);
  uint16_t oncs = rd16(id + 520);
  // Device bit positions and the returned flags are numbered differently: ONCS bit 2, for
  // instance, becomes flag 0x2.
  if (oacs & (1u << 3)) caps |= NVME_CAP_NS_MGMT;
  if (oncs & (1u << 2)) caps |= NVME_CAP_DSM;
  if (oncs & (1u << 3)) caps |= NVME_CAP_WRITE_ZEROES;
  if (oncs & (1u << 0)) caps |= NVME_CAP_COMPARE;
  if (id[525] & 1u) caps |= NVME_CAP_VWC;
  return caps;
}

uint64_t nvme_caps_of_ns(const uint8_t* ns) {
  // The three bits form a value that must equal 1, so 0x9 qualifies and 2 does not. The flag does
  // not overlap the controller's, so both results can be combined with OR.
  return (ns[33] & 0x7) == 1 ? NVME_CAP_DEALLOC_ZEROES : 0;
}

// ---- storage descriptors ------------------------------------------------------------

int parse_device_id_page(const uint8_t* buf, size_t len, std::string* wwid) {
  // STORAGE_DEVICE_ID_DESCRIPTOR: Version, Size, NumberOfIdentifiers, then
  // STORAGE_IDENTIFIER entries {CodeSet, Type, u16 IdentifierSize,
  // u16 NextOffset, Association, Identifier[]}.
  constexpr size_t kHeader = 12, kEntryHeader = 16;
  if (len < kHeader || rd32(buf) != kStorageDeviceIdDescriptorVersion) return -22;
  uint32_t count = rd32(buf + 8);
  // Remembers which type supplied the result. T10 yields to the other types, EUI never replaces
  // NAA, and NAA or a SCSI name replaces whatever came before. Among entries of equal type the
  // later usable one wins.
  enum { NONE, T10, EUI, NAA, NAME } chosen = NONE;
  std::string result;
  size_t off = kHeader;
  // The count comes from the device and is not relied on to end the walk: the bounds check and a
  // zero next offset also stop it, and each step moves forward.
  for (uint32_t i = 0; i < count; ++i) {
    if (off + kEntryHeader > len) break;
    const uint8_t* e = buf + off;
    uint32_t type = rd32(e + 4);
    size_t id_size = rd16(e + 8);
    uint16_t next = rd16(e + 10);
    uint32_t assoc = rd32(e + 12);
    // An identifier reaching beyond the reply is cut at its end.
    size_t avail = len - (off + kEntryHeader);
    const uint8_t* id = e + kEntryHeader;
    size_t id_bytes = std::min(id_size, avail);
    if (assoc == kStorageIdAssocDevice) {
      auto raw = [&](std::string prefix) {
        // Laid into a zeroed 256-byte area: ends at its first zero byte and
        // holds at most 255 characters.
        std::string s = std::move(prefix);
        // The prefix counts towards the limit, so "t10." leaves room for 251 identifier bytes.
        for (size_t k = 0; k < id_bytes && s.size() < 255; ++k) {
          if (id[k] == 0) break;
          s.push_back(static_cast<char>(id[k]));
        }
        return s;
      };
      switch (type) {
        case kStorageIdTypeVendorId:
          if (chosen == NONE || chosen == T10) {
            result = raw("t10.");
            chosen = T10;
          }
          break;
        case kStorageIdTypeEui64:
          // The declared size is tested, not the bytes left after cutting. The identifier is then
          // copied as characters, not as hex.
          if (chosen != NAA && (id_size == 8 || id_size == 12 || id_size == 16)) {
            result = raw("eui.");
            chosen = EUI;
          }
          break;
        case kStorageIdTypeFcphName:
          if (id_size == 8 || id_size == 16) {
            std::string s = "naa.";
            // Hex output does not stop at zero bytes, unlike the raw copy; 8 bytes give 16 digits.
            for (size_t k = 0; k < id_bytes && s.size() + 2 <= 255; ++k)
              s += fmt::format("{:02X}", id[k]);
            result = s;
            chosen = NAA;
          }
          break;
        case kStorageIdTypeScsiName:
          result = raw("");
          chosen = NAME;
          break;
        default:
          break;
      }
    }
    if (next == 0) break;
    off += next;
  }
  if (chosen == NONE) return -2;
  *wwid = sanitize_utf8(result);
  return 0;
}

int parse_device_descriptor_model(const uint8_t* buf, size_t len, std::string* model) {
  // STORAGE_DEVICE_DESCRIPTOR: Version 40, ..., ProductIdOffset at 16.
  if (len < 40 || rd32(buf) != kStorageDeviceDescriptorVersion) return -22;
  uint32_t off = rd32(buf + 16);
  // Zero means the device gave no product id. Any offset below len leaves at least one readable
  // byte, and a text without a terminator ends at len.
  if (off == 0 || off >= len) return -2;
  *model = sanitize_utf8(field_text(buf + off, len - off));
  return 0;
}

bool wwid_equal(std::string_view disk, std::string_view wanted) {
  if (disk == wanted) return true;
  // A leading 'i' on the disk side matches any first character of the wanted name: "iqn.x" matches
  // "eqn.x", but not the reverse.
  if (!disk.empty() && disk[0] == 'i' && !wanted.empty() && disk.substr(1) == wanted.substr(1))
    return true;
  // Drops a 12-character lead such as "t10.KOVEX   ". The length test must come first, as substr
  // throws when the position is past the end.
  if (disk.size() >= 12 && disk.substr(12) == wanted) return true;
  return false;
}

// ---- helpers ------------------------------------------------------------------------

namespace {
template <typename C>
C lower(C c) {
  // Folds A to Z only, independent of locale, for both char and char16_t.
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
}
}  // namespace

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  // With equal lengths, a prefix match covers the whole text.
  return a.size() == b.size() && starts_with_nocase(a, b);
}

bool equals_nocase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
