// The on-drive metadata as restore config reads it: the 4096-byte header the
// server writes in the last 64 MiB of every member drive, followed by the
// configuration copy (kxapi::KovexConfig in its binary encoding). All
// numbers are little-endian.
//
//   offset  size  field
//        0    16  Magic          "KovexLabs Magic" and a zero byte
//       16     4  Reserved_1     0 (the older form keeps the copy's length here)
//       20     4  Reserved_2
//       24     8  Version        1
//       32     8  Timestamp      seconds since 1970-01-01 00:00 UTC
//       40     8  UuidLow        uuid_low of the configuration
//       48     8  UuidHigh       uuid_high
//       56     4  KovexConfSize  bytes of the copy
//       60     4  KovexConfCrc   CRC-32 (zlib, initial value 0) of the copy
//       64     4  HeaderCrc      CRC-32 of header bytes 0-63
//       68  4028  Rsvd
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovexctl {

inline constexpr size_t kMetaHeaderSize = 4096;
inline constexpr uint64_t kMetaAreaSize = 64ull << 20;        // from the end of the disk
inline constexpr uint64_t kMetaConfigMax = 2ull << 20;        // the copy's region
inline constexpr char kMetaMagic[] = "KovexLabs Magic";
inline constexpr size_t kMetaHeaderCrcSpan = 64;

struct KovexMetaHeader {
  char Magic[16] = {};
  uint32_t Reserved_1 = 0;
  uint32_t Reserved_2 = 0;
  uint64_t Version = 0;
  uint64_t Timestamp = 0;
  uint64_t UuidLow = 0;
  uint64_t UuidHigh = 0;
  uint32_t KovexConfSize = 0;
  uint32_t KovexConfCrc = 0;
  uint32_t HeaderCrc = 0;
};

// Decodes the header from the first kMetaHeaderSize bytes of `block`.
KovexMetaHeader DecodeMetaHeader(const uint8_t* block);
// The magic text anywhere in the 16 bytes of Magic.
bool HasMetaMagic(const KovexMetaHeader& h);
// zlib's CRC-32 started from 0.
uint32_t MetaCrc32(const void* data, size_t len);
// Bytes 40 to 55 of the header block as they lie on the disk, as
// 8-4-4-4-12 lower-case hexadecimal digits.
std::string MetaUuidText(const uint8_t* block);

// Byte offset of the header on a disk of `blocks` blocks of `block_size`
// bytes: the disk's length rounded down to 4096 bytes, less 64 MiB, in
// unsigned arithmetic (a disk too small, or with blocks larger than 4096
// bytes, gives a value at or above 2^63). `block_size` must not be 0.
uint64_t CalculateMetaHeaderOffset(uint64_t blocks, uint32_t block_size);
// Rounded up to a multiple of 4096; 0 stays 0.
uint64_t AlignIoSizeToPageSize(uint64_t bytes);

}  // namespace kovexctl
