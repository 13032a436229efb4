// The parity arithmetic against a byte-by-byte reference: every number of
// data blocks a group can have, recovery of every lost block and pair, and
// a comparison that sees one changed byte wherever it is.
#include "server/gpu/device/raid_math.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "platform/cuda/cuda_sim.h"

namespace {

using Block = std::vector<uint64_t>;
constexpr size_t kBytes = raid::kWords * 8;

// The block loops run as one warp runs them: inside a step of the CPU device.
std::function<void()>* g_body = nullptr;
void body_kernel() {
  (*g_body)();
  kxsim::cuda_current_warp()->result = kxsim::WarpStep::done;
}
void in_warp(std::function<void()> f) {
  static bool registered = (kxsim::cuda_register_kernel(&body_kernel, {"raid_math_body", 64}), true);
  (void)registered;
  g_body = &f;
  void* args[] = {nullptr};
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&body_kernel), dim3(1), dim3(32), args, 0, nullptr),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

std::vector<Block> random_blocks(unsigned n, uint64_t seed) {
  std::mt19937_64 r(seed);
  std::vector<Block> v(n, Block(raid::kWords));
  for (auto& b : v)
    for (auto& w : b) w = r();
  return v;
}
uint8_t byte_of(const Block& b, size_t i) { return static_cast<uint8_t>(b[i / 8] >> (8 * (i % 8))); }

// P = D0 ^ D1 ^ ..., Q = D0 ^ g D1 ^ g^2 D2 ^ ... over GF(2^8), byte by byte.
void reference_pq(const std::vector<Block>& d, Block* p, Block* q) {
  p->assign(raid::kWords, 0);
  q->assign(raid::kWords, 0);
  for (size_t i = 0; i < kBytes; ++i) {
    uint32_t pb = 0, qb = 0;
    for (uint32_t k = 0; k < d.size(); ++k) {
      pb ^= byte_of(d[k], i);
      qb ^= raid::gf_mul(byte_of(d[k], i), raid::gf_pow2(k));
    }
    (*p)[i / 8] |= uint64_t(pb) << (8 * (i % 8));
    (*q)[i / 8] |= uint64_t(qb) << (8 * (i % 8));
  }
}

std::vector<raid::CBlock> sources(const std::vector<Block>& d) {
  std::vector<raid::CBlock> s;
  for (const auto& b : d) s.push_back(b.data());
  return s;
}

TEST(RaidMath, XorAndPqOfEveryWidthMatchTheReference) {
  for (unsigned n = 1; n <= 32; ++n) {
    SCOPED_TRACE(n);
    auto d = random_blocks(n, n);
    Block want_p, want_q, p(raid::kWords), q(raid::kWords), x(raid::kWords);
    reference_pq(d, &want_p, &want_q);
    auto src = sources(d);
    in_warp([&] {
      raid::xor_gen(x.data(), src.data(), n);
      raid::pq_gen(p.data(), q.data(), src.data(), n);
    });
    EXPECT_EQ(x, want_p);
    EXPECT_EQ(p, want_p);
    EXPECT_EQ(q, want_q);
  }
}

TEST(RaidMath, EveryLostBlockAndPairComesBack) {
  constexpr unsigned n = 6;
  auto d = random_blocks(n, 99);
  Block p, q;
  reference_pq(d, &p, &q);
  for (unsigned x = 0; x < n; ++x) {
    auto holed = d;
    holed[x].assign(raid::kWords, 0);
    auto src = sources(holed);
    Block got(raid::kWords), scratch(raid::kWords);
    in_warp([&] { raid::recover_from_q(got.data(), scratch.data(), q.data(), src.data(), n, x); });
    EXPECT_EQ(got, d[x]) << "from Q, block " << x;
    for (unsigned y = x + 1; y < n; ++y) {
      auto two = holed;
      two[y].assign(raid::kWords, 0);
      auto src2 = sources(two);
      Block dx(raid::kWords), dy(raid::kWords);
      in_warp([&] { raid::recover_two(dx.data(), dy.data(), p.data(), q.data(), src2.data(), n, x, y); });
      EXPECT_EQ(dx, d[x]) << "blocks " << x << " and " << y;
      EXPECT_EQ(dy, d[y]) << "blocks " << x << " and " << y;
    }
  }
}

TEST(RaidMath, ComparisonSeesOneChangedByteAnywhere) {
  auto d = random_blocks(1, 5);
  Block copy(raid::kWords);
  bool same = false;
  in_warp([&] {
    raid::copy_block(copy.data(), d[0].data());
    same = raid::equal_blocks(copy.data(), d[0].data());
  });
  EXPECT_TRUE(same);
  // Every byte of the first and the last wide run, and a few between.
  std::vector<size_t> at;
  for (size_t i = 0; i < 64; ++i) at.push_back(i);
  for (size_t i = kBytes - 64; i < kBytes; ++i) at.push_back(i);
  at.insert(at.end(), {100, 1000, 2047, 2048, 3001});
  for (size_t i : at) {
    Block other = copy;
    other[i / 8] ^= uint64_t(1) << (8 * (i % 8) + i % 7);
    in_warp([&] { same = raid::equal_blocks(other.data(), d[0].data()); });
    EXPECT_FALSE(same) << "byte " << i;
  }
}

}  // namespace
