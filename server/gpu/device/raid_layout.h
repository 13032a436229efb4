#pragma once
// The on-drive layout of every RAID level. It is the data format of the
// product: once written it must read back the same way, so it never changes.
//
// Unit: the group block of 4 KiB; one chunk is one block. Member block m of
// a member lies at byte m x 4096 of the drive (LBA m << (12 - LBA shift));
// the on-drive metadata lives past the group's data at the end of the drive.
// A row is one block on every member. n members; d data blocks per row.
//
// RAID0   d = n. Group block b: row r = b / n, member b % n, member block r.
// RAID1   d = 1. Group block b on every member at member block b.
// RAID5   d = n - 1, left-symmetric: row r has its parity P on member
//         p = n - 1 - (r mod n); data block k (0 <= k < d) of the row, group
//         block r x d + k, is on member (p + 1 + k) mod n at member block r.
//         P is the XOR of the row's data blocks.
// RAID6   d = n - 2, left-symmetric as Linux md lays it out: P on member
//         p = n - 1 - (r mod n), Q on (p + 1) mod n, data block k on
//         (p + 2 + k) mod n. P = XOR of D_k; Q = sum of g^k D_k over GF(2^8)
//         with generator g = 2 and polynomial x^8 + x^4 + x^3 + x^2 + 1
//         (0x11D), the convention of md and ISA-L's pq_gen.
// RAID10  n even, "far" copies on the mirror pairs (m, n - 1 - m). Each
//         member holds M = (2B / n) blocks (B the group's blocks), split into
//         a first half of H = M / 2 rows and a second half. Group block b:
//         row r = b / n, k = b mod n; first copy on member k at member block
//         r, second copy on member n - 1 - k at member block H + r. Reads see
//         the first halves as one RAID0 of n members.
//
// Background passes walk rows and report per-member positions in 512-byte
// sectors: row r is position 8r. For RAID10 the rows are those of the first
// half; a rebuild or zero-fill of row r also does the member's block H + r,
// and its end is M x 8, the whole member: such a pass counts both halves,
// row r is position 16r.
#include <cstdint>

#if defined(__CUDACC__)
#define RAID_HD __host__ __device__ __forceinline__
#else
#define RAID_HD inline
#endif

namespace raid {

inline constexpr uint32_t kBlock = 4096;

enum Level : uint16_t { kRaid0 = 1, kRaid1 = 2, kRaid10 = 3, kRaid5 = 4, kRaid6 = 5 };

// A plain record (it also lives in device memory, which has no constructors).
struct Geometry {
  uint16_t level;
  uint16_t valid;
  uint32_t n;       // members
  uint32_t d;       // data blocks per row
  uint32_t p;       // parity blocks per row (RAID5 1, RAID6 2)
  uint32_t copies;  // member blocks a row holds on each member (RAID10 2, else 1)
  uint32_t pad;
  uint64_t rows;    // rows of the layout (RAID10: rows of the first half)
  uint64_t blocks;  // group blocks the layout addresses
  uint64_t half;    // RAID10: member block of the second half's row 0
  uint64_t member_blocks;  // blocks of each member the group uses
};

RAID_HD Geometry geometry(uint16_t level, uint32_t n, uint64_t block_num) {
  Geometry g = {};
  g.level = level;
  g.copies = 1;
  g.n = n;
  switch (level) {
    case kRaid0:
      g.d = n;
      g.valid = n >= 1;
      break;
    case kRaid1:
      g.d = 1;
      g.valid = n >= 1;
      break;
    case kRaid10:
      g.d = n;
      g.copies = 2;
      g.valid = n >= 2 && n % 2 == 0;
      break;
    case kRaid5:
      g.d = n - 1;
      g.p = 1;
      g.valid = n >= 2;
      break;
    case kRaid6:
      g.d = n - 2;
      g.p = 2;
      g.valid = n >= 3;
      break;
    default:
      break;
  }
  if (!g.valid || g.d == 0) {
    g.valid = 0;
    return g;
  }
  if (level == kRaid10) {
    g.member_blocks = (2 * block_num) / n;
    g.half = g.member_blocks / 2;
    g.rows = g.half;
    g.blocks = g.rows * n;
  } else {
    g.rows = block_num / g.d;
    g.blocks = g.rows * g.d;
    g.member_blocks = g.rows;
  }
  return g;
}

// Parity members of row r (RAID5: P; RAID6: P and Q); n when the level has none.
RAID_HD uint32_t p_member(const Geometry& g, uint64_t r) {
  if (g.p == 0) return g.n;
  return g.n - 1 - static_cast<uint32_t>(r % g.n);
}
RAID_HD uint32_t q_member(const Geometry& g, uint64_t r) {
  if (g.p < 2) return g.n;
  return (p_member(g, r) + 1) % g.n;
}

// Member holding data block k of row r (RAID10: its first copy; RAID1: member 0).
RAID_HD uint32_t data_member(const Geometry& g, uint64_t r, uint32_t k) {
  switch (g.level) {
    case kRaid5:
      return (p_member(g, r) + 1 + k) % g.n;
    case kRaid6:
      return (p_member(g, r) + 2 + k) % g.n;
    case kRaid1:
      return 0;
    default:
      return k;
  }
}

// Data index of member m in row r, or -1 when m holds parity there.
RAID_HD int data_index(const Geometry& g, uint64_t r, uint32_t m) {
  switch (g.level) {
    case kRaid5: {
      uint32_t p = p_member(g, r);
      return m == p ? -1 : static_cast<int>((m + g.n - p - 1) % g.n);
    }
    case kRaid6: {
      uint32_t p = p_member(g, r);
      if (m == p || m == (p + 1) % g.n) return -1;
      return static_cast<int>((m + g.n - p - 2) % g.n);
    }
    case kRaid1:
      return 0;
    default:
      return static_cast<int>(m);
  }
}

// Member block of row r's copy c (0 first, 1 second half of RAID10).
RAID_HD uint64_t member_block(const Geometry& g, uint64_t r, uint32_t c) { return c ? g.half + r : r; }

// The per-member positions the host computes for the background passes
// (512-byte sectors): the end of a rebuild, and of an initialisation,
// resynchronisation or consistency check.
RAID_HD uint64_t rebuild_end(uint16_t level, uint32_t n, uint64_t B) {
  switch (level) {
    case kRaid0:
      return n ? (B / n) * 8 : 0;
    case kRaid1:
      return B * 8;
    case kRaid10:
      return n ? ((B * 2) / n) * 8 : 0;
    case kRaid5:
      return n > 1 ? (B / (n - 1)) * 8 : 0;
    case kRaid6:
      return n > 2 ? (B / (n - 2)) * 8 : 0;
    default:
      return 0;
  }
}
RAID_HD uint64_t sync_end(uint16_t level, uint32_t n, uint64_t B, bool zero_init) {
  uint64_t e = rebuild_end(level, n, B);
  return level == kRaid10 && !zero_init ? e / 2 : e;
}
// Sectors of that scale one row of a pass stands for: 16 for a RAID10 pass
// over whole members (rebuild, zero-fill), which does both halves of a row.
RAID_HD uint64_t row_sectors(uint16_t level, bool whole_member) { return level == kRaid10 && whole_member ? 16 : 8; }

}  // namespace raid
