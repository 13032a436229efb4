/*
 * Decodes the metadata header from raw bytes and computes its place on the disk, checksums and
 * read sizes. Decoding validates nothing, so a caller must test the magic and the CRC before
 * trusting the other fields.
 */
#include "ctl/restore/metadata.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <zlib.h>

namespace kovexctl {

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

}  // namespace

KovexMetaHeader DecodeMetaHeader(const uint8_t* b) {
  KovexMetaHeader h;
  std::memcpy(h.Magic, b, sizeof h.Magic);
  h.Reserved_1 = le32(b + 16);
  h.Reserved_2 = le32(b + 20);
  h.Version = le64(b + 24);
  h.Timestamp = le64(b + 32);
  h.UuidLow = le64(b + 40);
  h.UuidHigh = le64(b + 48);
  h.KovexConfSize = le32(b + 56);
  h.KovexConfCrc = le32(b + 60);
  h.HeaderCrc = le32(b + 64);
  return h;
}

bool HasMetaMagic(const KovexMetaHeader& h) {
  return std::string_view(h.Magic, sizeof h.Magic).find(kMetaMagic) != std::string_view::npos;
}

uint32_t MetaCrc32(const void* data, size_t len) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    // zlib takes the length as uInt, so a longer buffer goes in pieces of at most 1 GiB, each
    // continuing the running value.
    const uInt chunk = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    len -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

std::string MetaUuidText(const uint8_t* b) {
  std::string hex;
  // Bytes are taken in disk order, so a UuidLow of 0x0102030405060708 starts the text as
  // 08070605-0403-0201.
  for (int i = 40; i < 56; ++i) hex += fmt::format("{:02x}", b[i]);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

uint64_t CalculateMetaHeaderOffset(uint64_t blocks, uint32_t block_size) {
  const uint64_t b = block_size;
  const uint64_t per_page = 4096 / b;
  // With 512-byte blocks the mask clears the low 3 bits: 1000007 blocks become 1000000, less
  // 131072 leaves 868928, which is byte 444891136.
  return b * ((blocks & (0 - per_page)) - kMetaAreaSize / b);
}

uint64_t AlignIoSizeToPageSize(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

}  // namespace kovexctl
