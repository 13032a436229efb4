#pragma once
// The on-drive metadata: a reserved area behind the part of every member drive
// that drive groups may use, holding a 4096-byte header and a copy of the
// configuration (kxapi::KovexConfig in protocol-buffer wire form), so a set of
// drives can be recognised after a move and the configuration restored
// offline. The configuration save writes it (KovexPhysicalDrive::
// write_metadata_region); check_metadata compares it at start-up.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct MetadataRegion {
  const char* name;
  uint64_t offset;      // inside the metadata area
  uint64_t max_length;  // bytes
};

// Indexed by KOVEX_META_HEADER (0) and KOVEX_META_CONFIG (1).
inline constexpr MetadataRegion metadata_region_table[] = {
    {"KOVEX_META_HEADER", 0, 4096},
    {"KOVEX_META_CONFIG", 4096, 2097152},
};
inline constexpr int METADATA_REGION_COUNT = 2;

inline constexpr size_t KOVEX_META_HEADER_SIZE = 4096;
inline constexpr uint64_t KOVEX_META_CONFIG_MAX = 2097152;
inline constexpr uint64_t KOVEX_META_VERSION = 1;
// What wipe_metadata zeroes: the header and the first 28 KiB of the copy.
inline constexpr uint64_t KOVEX_META_WIPE_BYTES = 32768;
// "KovexLabs Magic" and a zero byte.
inline constexpr char KOVEX_META_MAGIC[16] = "KovexLabs Magic";

#pragma pack(push, 1)
// The header, little-endian. The old form keeps the copy's length in
// Reserved_1 and has no version, identity or CRCs.
struct KovexMetaHeader {
  char Magic[16];
  uint32_t Reserved_1;     // legacy configuration length; 0 in the current form
  uint32_t Reserved_2;
  uint64_t Version;        // 1
  uint64_t Timestamp;      // seconds since 1970-01-01 00:00 UTC
  uint64_t UuidLow;        // the configuration's uuid_low
  uint64_t UuidHigh;       // and uuid_high
  uint32_t KovexConfSize;  // bytes of the copy at 4096
  uint32_t KovexConfCrc;   // CRC-32 of the copy
  uint32_t HeaderCrc;      // CRC-32 of bytes 0-63
  uint8_t Rsvd[4028];
};
#pragma pack(pop)
static_assert(sizeof(KovexMetaHeader) == KOVEX_META_HEADER_SIZE);
static_assert(offsetof(KovexMetaHeader, Version) == 24);
static_assert(offsetof(KovexMetaHeader, UuidLow) == 40);
static_assert(offsetof(KovexMetaHeader, KovexConfSize) == 56);
static_assert(offsetof(KovexMetaHeader, HeaderCrc) == 64);

// zlib's CRC-32 (IEEE polynomial) started from 0.
uint32_t kovex_crc32(const void* data, size_t len);

// The current-form header of a configuration copy: magic, version 1, the time,
// the configuration's identity, the copy's length and CRC, the header CRC.
KovexMetaHeader make_meta_header(uint64_t uuid_low, uint64_t uuid_high, std::string_view config_bytes,
                                 uint64_t timestamp);
