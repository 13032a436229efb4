#pragma once
// Parity arithmetic over 4 KiB blocks: XOR (RAID5, and RAID6's P), the RAID6
// Q syndrome over GF(2^8) (generator 2, polynomial 0x11D), the recovery of
// one or two lost blocks, comparison and copies. A warp runs each call
// together: on the GPU every lane takes every 32nd 8-byte word and reads
// each source once (the blocks are host memory); the CPU device's loop takes
// 64 words at a time, one source after the other, so that the host compiler
// can widen it. Both compute the same bytes.
#include <cstddef>
#include <cstdint>

#include "server/gpu/device/simt.h"

namespace raid {

inline constexpr uint32_t kWords = 4096 / 8;

// ---- GF(2^8) ----

// Every byte of x times 2.
SIMT_FN uint64_t gf2_x8(uint64_t x) {
  const uint64_t top = x & 0x8080808080808080ull;
  const uint64_t mask = (top << 1) - (top >> 7);  // 0xFF in bytes whose top bit was set
  return ((x & 0x7f7f7f7f7f7f7f7full) << 1) ^ (mask & 0x1d1d1d1d1d1d1d1dull);
}

// Every byte of x times c.
SIMT_FN uint64_t gfc_x8(uint64_t x, uint32_t c) {
  uint64_t r = 0;
  for (int b = 0; b < 8; ++b) {
    if (c & (1u << b)) r ^= x;
    x = gf2_x8(x);
  }
  return r;
}

// Scalar products and powers, for the constants of a recovery.
SIMT_FN uint32_t gf_mul(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1u) r ^= a;
    b >>= 1;
    a <<= 1;
    if (a & 0x100u) a ^= 0x11Du;
  }
  return r;
}
SIMT_FN uint32_t gf_pow2(uint32_t e) {
  uint32_t x = 1;
  for (uint32_t k = 0; k < e % 255; ++k) x = gf_mul(x, 2);
  return x;
}
SIMT_FN uint32_t gf_inv(uint32_t a) {  // a^254
  uint32_t r = 1;
  for (int i = 0; i < 254; ++i) r = gf_mul(r, a);
  return r;
}

using Block = uint64_t*;
using CBlock = const uint64_t*;

// ---- the loops ----

#if defined(__CUDACC__)

SIMT_FN void xor_gen(uint64_t* dst, const CBlock* src, uint32_t n) {
  SIMT_FOR_LANE_STRIDE(i, kWords) {
    uint64_t p = src[0][i];
    for (uint32_t k = 1; k < n; ++k) p ^= src[k][i];
    dst[i] = p;
  }
  simt::sync_warp();
}

// P and Q of n data blocks (Horner's rule from the highest index down).
SIMT_FN void pq_gen(uint64_t* p_out, uint64_t* q_out, const CBlock* src, uint32_t n) {
  SIMT_FOR_LANE_STRIDE(i, kWords) {
    uint64_t p = src[n - 1][i], q = p;
    for (uint32_t k = n - 1; k-- > 0;) {
      uint64_t v = src[k][i];
      p ^= v;
      q = gf2_x8(q) ^ v;
    }
    p_out[i] = p;
    q_out[i] = q;
  }
  simt::sync_warp();
}

// dst = c1 * a ^ c2 * b (bytewise over GF(2^8)); c == 0 leaves that term out.
SIMT_FN void gf_combine(uint64_t* dst, const uint64_t* a, uint32_t c1, const uint64_t* b, uint32_t c2) {
  SIMT_FOR_LANE_STRIDE(i, kWords) {
    uint64_t r = 0;
    if (c1) r ^= gfc_x8(a[i], c1);
    if (c2) r ^= gfc_x8(b[i], c2);
    dst[i] = r;
  }
  simt::sync_warp();
}

SIMT_FN void xor3(uint64_t* dst, const uint64_t* a, const uint64_t* b) {
  SIMT_FOR_LANE_STRIDE(i, kWords) { dst[i] = a[i] ^ b[i]; }
  simt::sync_warp();
}

SIMT_FN void copy_block(uint64_t* dst, const uint64_t* src) {
  SIMT_FOR_LANE_STRIDE(i, kWords) { dst[i] = src[i]; }
  simt::sync_warp();
}

SIMT_FN bool equal_blocks(const uint64_t* a, const uint64_t* b) {
  simt::Lanes<bool> diff;
  SIMT_FOR_EACH_LANE(l) { diff[l] = false; }
  SIMT_FOR_LANE_STRIDE(i, kWords) { diff[simt::lane_id()] = diff[simt::lane_id()] || a[i] != b[i]; }
  return !simt::any(diff);
}

#else  // the CPU device

namespace detail {
constexpr uint32_t kChunk = 64;
}

// The two loops that carry every parity write are built for AVX2 as well,
// chosen at load time where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define RAID_CPU_LOOP __attribute__((target_clones("avx2", "default"))) inline
#else
#define RAID_CPU_LOOP SIMT_FN
#endif

RAID_CPU_LOOP void xor_gen(uint64_t* __restrict__ dst, const CBlock* src, uint32_t n) {
  // Whole-block passes over up to three sources at a time: the destination
  // stays in the first-level cache between them.
  const uint64_t* __restrict__ a = src[0];
  if (n == 1) {
    for (uint32_t i = 0; i < kWords; ++i) dst[i] = a[i];
    return;
  }
  const uint64_t* __restrict__ b = src[1];
  uint32_t k = 2;
  if (n >= 3) {
    const uint64_t* __restrict__ c = src[2];
    for (uint32_t i = 0; i < kWords; ++i) dst[i] = a[i] ^ b[i] ^ c[i];
    k = 3;
  } else {
    for (uint32_t i = 0; i < kWords; ++i) dst[i] = a[i] ^ b[i];
  }
  for (; k + 1 < n; k += 2) {
    const uint64_t* __restrict__ x = src[k];
    const uint64_t* __restrict__ y = src[k + 1];
    for (uint32_t i = 0; i < kWords; ++i) dst[i] ^= x[i] ^ y[i];
  }
  if (k < n) {
    const uint64_t* __restrict__ x = src[k];
    for (uint32_t i = 0; i < kWords; ++i) dst[i] ^= x[i];
  }
}

RAID_CPU_LOOP void pq_gen(uint64_t* __restrict__ p_out, uint64_t* __restrict__ q_out, const CBlock* src, uint32_t n) {
  for (uint32_t base = 0; base < kWords; base += detail::kChunk) {
    uint64_t p[detail::kChunk], q[detail::kChunk];
    const uint64_t* __restrict__ top = src[n - 1] + base;
    for (uint32_t j = 0; j < detail::kChunk; ++j) p[j] = q[j] = top[j];
    for (uint32_t k = n - 1; k-- > 0;) {
      const uint64_t* __restrict__ s = src[k] + base;
      for (uint32_t j = 0; j < detail::kChunk; ++j) {
        uint64_t v = s[j];
        p[j] ^= v;
        q[j] = gf2_x8(q[j]) ^ v;
      }
    }
    for (uint32_t j = 0; j < detail::kChunk; ++j) {
      p_out[base + j] = p[j];
      q_out[base + j] = q[j];
    }
  }
}

// dst may be a or b (word by word in place).
SIMT_FN void gf_combine(uint64_t* dst, const uint64_t* a, uint32_t c1, const uint64_t* b, uint32_t c2) {
  for (uint32_t i = 0; i < kWords; ++i) {
    uint64_t r = 0;
    if (c1) r ^= gfc_x8(a[i], c1);
    if (c2) r ^= gfc_x8(b[i], c2);
    dst[i] = r;
  }
}

SIMT_FN void xor3(uint64_t* dst, const uint64_t* a, const uint64_t* b) {
  for (uint32_t i = 0; i < kWords; ++i) dst[i] = a[i] ^ b[i];
}

SIMT_FN void copy_block(uint64_t* dst, const uint64_t* src) {
  for (uint32_t i = 0; i < kWords; ++i) dst[i] = src[i];
}

SIMT_FN bool equal_blocks(const uint64_t* a, const uint64_t* b) {
  uint64_t diff = 0;
  for (uint32_t i = 0; i < kWords; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

#endif

// ---- recovery ----

// The data block x of n data blocks from Q alone: src holds the n data
// blocks with block x replaced by zeros; q is the row's Q. scratch gets Q of
// the others. dst = g^-x (Q ^ Q').
SIMT_FN void recover_from_q(uint64_t* dst, uint64_t* scratch, const uint64_t* q, const CBlock* src, uint32_t n,
                            uint32_t x) {
  pq_gen(dst, scratch, src, n);  // dst takes P' for the moment
  xor3(scratch, scratch, q);
  gf_combine(dst, scratch, gf_pow2(255 - x), scratch, 0);
}

// Data blocks x < y from P and Q: src holds the data with x and y replaced by
// zeros. D_x = (Q_xy ^ g^y P_xy) / (g^x ^ g^y), D_y = P_xy ^ D_x, with
// P_xy = P ^ P' and Q_xy = Q ^ Q' the syndromes of the two lost blocks.
SIMT_FN void recover_two(uint64_t* dx, uint64_t* dy, const uint64_t* p, const uint64_t* q, const CBlock* src,
                         uint32_t n, uint32_t x, uint32_t y) {
  pq_gen(dy, dx, src, n);  // P' in dy, Q' in dx
  xor3(dy, dy, p);         // P_xy
  xor3(dx, dx, q);         // Q_xy
  uint32_t gx = gf_pow2(x), gy = gf_pow2(y);
  uint32_t c1 = gf_inv(gx ^ gy);
  uint32_t c2 = gf_mul(gy, c1);
  gf_combine(dx, dx, c1, dy, c2);
  xor3(dy, dy, dx);
}

}  // namespace raid
