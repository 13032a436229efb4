/*
 * Checks the bit layout and uniqueness of generated ids, the range of random ids and the byte
 * order of the identity text. The fixture installs a clock that moves only when someone sleeps, so
 * the millisecond part of an id is predictable and waiting costs no real time. Tests outside the
 * fixture use the real clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "server/base/clock.h"
#include "server/base/ids.h"
#include "server/base/manual_clock.h"

namespace {

// Drops the 22 low bits that hold the kind, the random bits and the zero bits.
constexpr uint64_t ms_of(uint64_t id) { return id >> 22; }

class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<kovex::ManualClock>(
        std::chrono::system_clock::from_time_t(unique_id_epoch()) + std::chrono::seconds(1));
    kovex::Clock::set(clock_);
  }
  // The clock is process-wide, so the real one must be back before a test that relies on it runs.
  void TearDown() override { kovex::Clock::set(nullptr); }
  std::shared_ptr<kovex::ManualClock> clock_;
};

TEST(UniqueIdEpoch, IsLocalStandardMidnightOf2021) {
  // Sets the global `timezone` from the environment. One hour east of UTC it is -3600, which gives
  // an epoch of 1609455600.
  tzset();
  // 2021-01-01 00:00 UTC is 1609459200; local standard time is `timezone` seconds west.
  EXPECT_EQ(unique_id_epoch(), 1609459200 + static_cast<int64_t>(timezone));
}

TEST_F(ManualClockTest, LayoutOfAnId) {
  uint64_t id = make_unique_id(UID_KIND_DG);
  // Holds only if the previous id in this process was not made at millisecond 1000; otherwise the
  // generator would sleep on to 1001.
  EXPECT_EQ(ms_of(id), 1000u);  // one second after the epoch
  EXPECT_EQ(id & 0x3F, UID_KIND_DG);
  EXPECT_EQ((id >> 14) & 0xFF, 0u);
}

TEST_F(ManualClockTest, ConsecutiveIdsNeverShareAMillisecond) {
  const uint32_t kinds[] = {UID_KIND_PD, UID_KIND_DG, UID_KIND_VD};
  uint64_t prev = 0;
  for (uint32_t kind : kinds) {
    uint64_t id = make_unique_id(kind);  // time stands still: each call waits 1 ms
    EXPECT_EQ(id & 0x3F, kind);
    EXPECT_EQ((id >> 14) & 0xFF, 0u);
    EXPECT_GT(ms_of(id), ms_of(prev));
    prev = id;
  }
}

TEST_F(ManualClockTest, KindKeepsOnlyItsSixBits) {
  // 0x41 has bit 6 set; the mask 0x3F drops it and leaves 1.
  EXPECT_EQ(make_unique_id(0x41) & 0xFF & 0x3F, 0x01u);
  EXPECT_EQ((make_unique_id(0x7F) >> 14) & 0xFF, 0u);
}

TEST_F(ManualClockTest, ManyThreadsGetDistinctMilliseconds) {
  constexpr int kThreads = 8, kPerThread = 250;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own inner vector, and the outer one is never resized, so
      // no lock is needed.
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(make_unique_id(t % 3));
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> millis;
  for (int t = 0; t < kThreads; ++t) {
    for (uint64_t id : got[t]) {
      EXPECT_EQ(id & 0x3F, static_cast<uint64_t>(t % 3));
      millis.insert(ms_of(id));
    }
    for (size_t i = 1; i < got[t].size(); ++i) EXPECT_GT(got[t][i], got[t][i - 1]);
  }
  EXPECT_EQ(millis.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(UniqueId, RealClockBackToBack) {
  uint64_t a = make_unique_id(UID_KIND_PD);
  uint64_t b = make_unique_id(UID_KIND_VD);
  uint64_t c = make_unique_id(UID_KIND_DG);
  EXPECT_LT(ms_of(a), ms_of(b));
  EXPECT_LT(ms_of(b), ms_of(c));
  // Milliseconds since 2021: well above zero on any sane build machine.
  EXPECT_GT(ms_of(a), uint64_t{365} * 24 * 3600 * 1000);
}

TEST(RandomId, StaysWithinTwoToThe61And62) {
  constexpr uint64_t lo = uint64_t{1} << 61, hi = uint64_t{1} << 62;
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint64_t r = make_random_id();
    ASSERT_GE(r, lo);
    ASSERT_LE(r, hi);
    // The upper bound is inclusive, and 2^62 itself is the one value with bit 62 set.
    if (r != hi) {
      EXPECT_EQ(r >> 62, 0u);
    }
    seen.insert(r);
  }
  EXPECT_GT(seen.size(), 1990u);  // a new generator each call, yet not the same value
}

TEST(UuidString, ByteOrderAndHyphens) {
  EXPECT_EQ(uuid_string(0x0123456789abcdefULL, 0xfedcba9876543210ULL),
            "efcdab89-6745-2301-1032-547698badcfe");
  EXPECT_EQ(uuid_string(0, 0), "00000000-0000-0000-0000-000000000000");
  // Bit 63 of the high half is the top bit of the last byte, hence the final 80.
  EXPECT_EQ(uuid_string(1, uint64_t{1} << 63), "01000000-0000-0000-0000-000000000080");
}

}  // namespace
