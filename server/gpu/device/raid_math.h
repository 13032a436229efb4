#pragma once
// Parity arithmetic over 4 KiB blocks: XOR (RAID5, and RAID6's P), the RAID6
// Q syndrome over GF(2^8) (generator 2, polynomial 0x11D), the recovery of
// one or two lost blocks, comparison and copies. One source for both builds:
// a warp runs each call together, every lane taking runs of kRun wide words
// (simt::Wide: one 8-byte word on the GPU, where each lane takes every 32nd
// word; 32 bytes on the CPU device, where kRun of them side by side keep the
// vector unit busy). Every source is read once per run, so the syndromes are
// built with Horner's rule from the highest data block down.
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

// The same for a wide word: on the CPU device 32 bytes, doubled as bytes
// (a compare for the top bits, an add, the polynomial where they were set).
SIMT_FN uint64_t gf2(uint64_t x) { return gf2_x8(x); }
#if !defined(__CUDACC__)
inline simt::Wide gf2(simt::Wide x) {
  using Bytes = simt::WideBytes;
  using Signed = int8_t __attribute__((vector_size(sizeof(simt::Wide))));
  const Bytes b = reinterpret_cast<Bytes>(x);
  const Bytes top = reinterpret_cast<Bytes>(reinterpret_cast<Signed>(b) < 0);
  return reinterpret_cast<simt::Wide>((b + b) ^ (top & 0x1d));
}
#endif

// Every byte of x times c.
template <class W>
SIMT_FN W gfc(W x, uint32_t c) {
  W r = x ^ x;
  for (int b = 0; b < 8; ++b) {
    if (c & (1u << b)) r ^= x;
    x = gf2(x);
  }
  return r;
}
SIMT_FN uint64_t gfc_x8(uint64_t x, uint32_t c) { return gfc(x, c); }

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
inline constexpr uint32_t kRun = 1;
#else
inline constexpr uint32_t kRun = 4;
#endif
inline constexpr uint32_t kRunWords = kRun * simt::kWideWords;
static_assert(kWords % kRunWords == 0);

// The wide words of run r of a block.
#define RAID_RUN(r, j) (static_cast<size_t>(r) * kRunWords + (j) * simt::kWideWords)

// The two loops that carry every parity write are built for AVX2 as well,
// chosen at load time where the processor has it.
#if !defined(__CUDACC__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define RAID_PARITY_LOOP __attribute__((target_clones("avx2", "default"))) inline
#else
#define RAID_PARITY_LOOP SIMT_FN
#endif

RAID_PARITY_LOOP void xor_gen(uint64_t* dst, const CBlock* src, uint32_t n) {
  SIMT_FOR_LANE_STRIDE(r, kWords / kRunWords) {
    simt::Wide p[kRun];
    simt::unrolled<kRun>([&](uint32_t j) { p[j] = simt::load_wide(src[0] + RAID_RUN(r, j)); });
    uint32_t k = 1;
    for (; k + 1 < n; k += 2) {  // two sources a turn: half the turns
      simt::unrolled<kRun>([&](uint32_t j) {
        p[j] ^= simt::load_wide(src[k] + RAID_RUN(r, j)) ^ simt::load_wide(src[k + 1] + RAID_RUN(r, j));
      });
    }
    if (k < n) simt::unrolled<kRun>([&](uint32_t j) { p[j] ^= simt::load_wide(src[k] + RAID_RUN(r, j)); });
    simt::unrolled<kRun>([&](uint32_t j) { simt::store_wide(dst + RAID_RUN(r, j), p[j]); });
  }
  simt::sync_warp();
}

// P and Q of n data blocks (Horner's rule from the highest index down).
RAID_PARITY_LOOP void pq_gen(uint64_t* p_out, uint64_t* q_out, const CBlock* src, uint32_t n) {
  SIMT_FOR_LANE_STRIDE(r, kWords / kRunWords) {
    simt::Wide p[kRun], q[kRun];
    simt::unrolled<kRun>([&](uint32_t j) { p[j] = q[j] = simt::load_wide(src[n - 1] + RAID_RUN(r, j)); });
    uint32_t k = n - 1;
    for (; k >= 2; k -= 2) {  // two sources a turn: half the turns
      simt::unrolled<kRun>([&](uint32_t j) {
        const simt::Wide u = simt::load_wide(src[k - 1] + RAID_RUN(r, j));
        const simt::Wide v = simt::load_wide(src[k - 2] + RAID_RUN(r, j));
        p[j] ^= u ^ v;
        q[j] = gf2(gf2(q[j]) ^ u) ^ v;
      });
    }
    if (k == 1) {
      simt::unrolled<kRun>([&](uint32_t j) {
        const simt::Wide v = simt::load_wide(src[0] + RAID_RUN(r, j));
        p[j] ^= v;
        q[j] = gf2(q[j]) ^ v;
      });
    }
    simt::unrolled<kRun>([&](uint32_t j) {
      simt::store_wide(p_out + RAID_RUN(r, j), p[j]);
      simt::store_wide(q_out + RAID_RUN(r, j), q[j]);
    });
  }
  simt::sync_warp();
}

// dst = c1 * a ^ c2 * b (bytewise over GF(2^8)); c == 0 leaves that term out.
// dst may be a or b (run by run in place).
SIMT_FN void gf_combine(uint64_t* dst, const uint64_t* a, uint32_t c1, const uint64_t* b, uint32_t c2) {
  SIMT_FOR_LANE_STRIDE(r, kWords / kRunWords) {
    simt::unrolled<kRun>([&](uint32_t j) {
      const simt::Wide x = simt::load_wide(a + RAID_RUN(r, j)), y = simt::load_wide(b + RAID_RUN(r, j));
      simt::Wide v = x ^ x;
      if (c1) v ^= gfc(x, c1);
      if (c2) v ^= gfc(y, c2);
      simt::store_wide(dst + RAID_RUN(r, j), v);
    });
  }
  simt::sync_warp();
}

SIMT_FN void xor3(uint64_t* dst, const uint64_t* a, const uint64_t* b) {
  SIMT_FOR_LANE_STRIDE(r, kWords / kRunWords) {
    simt::unrolled<kRun>([&](uint32_t j) {
      simt::store_wide(dst + RAID_RUN(r, j), simt::load_wide(a + RAID_RUN(r, j)) ^ simt::load_wide(b + RAID_RUN(r, j)));
    });
  }
  simt::sync_warp();
}

SIMT_FN void copy_block(uint64_t* dst, const uint64_t* src) {
  SIMT_FOR_LANE_STRIDE(r, kWords / kRunWords) {
    simt::unrolled<kRun>([&](uint32_t j) { simt::store_wide(dst + RAID_RUN(r, j), simt::load_wide(src + RAID_RUN(r, j))); });
  }
  simt::sync_warp();
}

SIMT_FN bool equal_blocks(const uint64_t* a, const uint64_t* b) {
  simt::Wide diff = simt::load_wide(a) ^ simt::load_wide(a);
  SIMT_FOR_LANE_STRIDE(r, kWords / kRunWords) {
    simt::unrolled<kRun>(
        [&](uint32_t j) { diff |= simt::load_wide(a + RAID_RUN(r, j)) ^ simt::load_wide(b + RAID_RUN(r, j)); });
  }
  simt::Lanes<bool> differs;
  SIMT_FOR_EACH_LANE(l) { differs[l] = simt::wide_any(diff); }
  return !simt::any(differs);
}

#undef RAID_RUN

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
