// The generation protocol of the two persistent grids, in both scheduler modes.
#include "server/gpu/device/gpu_test_host.h"

namespace {

using gputest::GpuHost;
using gputest::peek;
using gputest::poke;
using gputest::wait_until;
using kovex::GpuVar;

// The parameter of the suite: each test body below runs once under either scheduler.
enum class Mode { parallel, deterministic };

class Generation : public GpuHost, public ::testing::WithParamInterface<Mode> {
 protected:
  // Builds on the base configuration so that its time scale stays in force; parallel mode takes it
  // unchanged, and only deterministic mode sets a scheduler and a fixed seed.
  kxsim::CudaSimConfig config() override {
    kxsim::CudaSimConfig c = GpuHost::config();
    if (GetParam() == Mode::deterministic) {
      c.mode = kxsim::CudaSchedMode::deterministic;
      c.seed = 42;
    }
    return c;
  }
  static constexpr unsigned kWarps = kPrimaryWarps + kSecondaryWarps;
};

// Slots 0 and 2 are filled and slot 1 is left empty, so the count of 2 read below shows that
// active groups need not be adjacent.
TEST_P(Generation, VersionChangeEndsBothGridsAndEveryWarpLeaves) {
  activate_group(0, 4);
  activate_group(2, 3);
  start_generation(7);
  // start_generation sets the heartbeats to 1000, so a zero can only come from a warp that has
  // run.
  ASSERT_TRUE(wait_until([&] { return all_heartbeats_clear(); }));  // every warp has started
  EXPECT_EQ(cudaStreamQuery(s1_), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(s2_), cudaErrorNotReady);
  EXPECT_EQ(read_var<uint32_t>(GpuVar::g_active_dg_nr), 2u);
  EXPECT_EQ(read_var<uint32_t>(GpuVar::total_phyq_warps), static_cast<uint32_t>(kPrimaryWarps));
  // Stands at the secondary warp count while the grids run, and must be back at 0 once they have
  // ended.
  EXPECT_EQ(read_var<uint32_t>(GpuVar::stopping_warp_nr), kSecondaryWarps);

  poke(page_->req_version, uint64_t{8});  // the kick
  ASSERT_TRUE(grids_ended());
  EXPECT_EQ(read_var<uint32_t>(GpuVar::stopped_warp_nr), kWarps);
  EXPECT_EQ(read_var<uint32_t>(GpuVar::stopping_warp_nr), 0u);
  // One bit for each of the block's 192 / 32 = 6 warps, so 0x3f means that all six have left.
  for (int b = 0; b < kPrimaryBlocks; ++b) EXPECT_EQ(page_->primary_block_flag[b], 0x3f) << b;
  for (int b = kPrimaryBlocks; b < 18; ++b) EXPECT_EQ(page_->primary_block_flag[b], 0) << b;
  for (unsigned w = 0; w < kSecondaryWarps; ++w) EXPECT_EQ(page_->secondary_warp_flag[w], 1) << w;
  EXPECT_EQ(page_->gpu_assert, 0u);
  EXPECT_TRUE(printf_lines().empty());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // The next generation starts afresh.
  start_generation(8);
  // s1_ and s2_ now name new streams, so the waits below concern the second generation alone.
  ASSERT_TRUE(wait_until([&] { return all_heartbeats_clear(); }));
  // The first generation left this at kWarps; 0 shows that the set-up kernels reset it.
  EXPECT_EQ(read_var<uint32_t>(GpuVar::stopped_warp_nr), 0u);
  poke(page_->req_version, uint64_t{9});
  ASSERT_TRUE(grids_ended());
  EXPECT_EQ(read_var<uint32_t>(GpuVar::stopped_warp_nr), kWarps);
}

TEST_P(Generation, IdleWarpsKeepClearingTheirHeartbeatsAndStay) {
  start_generation(3);  // no active group: every warp is idle
  ASSERT_TRUE(wait_until([&] { return all_heartbeats_clear(); }));
  // Refilling the heartbeats three times tells a warp that keeps looping from one that cleared its
  // heartbeat once and then hung.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kPrimaryWarps; ++i) poke(page_->hb_primary[i], 5000u + round);
    for (unsigned i = 0; i < kSecondaryWarps; ++i) poke(page_->hb_secondary[i], 5000u + round);
    ASSERT_TRUE(wait_until([&] { return all_heartbeats_clear(); })) << round;
  }
  // Heartbeats of blocks the generation does not have are not touched.
  poke(page_->hb_primary[kPrimaryWarps], 77u);
  EXPECT_EQ(cudaStreamQuery(s1_), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(s2_), cudaErrorNotReady);
  EXPECT_EQ(kxsim::cuda_sched_stats().running_warps, kWarps);
  EXPECT_EQ(read_var<uint32_t>(GpuVar::stopped_warp_nr), 0u);
  // A default-stream call now would wait for ever on a GPU.
  EXPECT_EQ(kovex::gpu_copy_to_var(GpuVar::nvme_qps, page_, 128), cudaErrorNotPermitted);
  // The requested version 4 now differs from the current 3, which is what makes the grids leave.
  poke(page_->req_version, uint64_t{4});
  ASSERT_TRUE(grids_ended());
  EXPECT_EQ(peek(page_->hb_primary[kPrimaryWarps]), 77u);
}

TEST_P(Generation, AssertionWritesItsRecordSetsTheFlagAndParksEveryWarp) {
  activate_group(1, 4);
  // Overwrites the 4 that activate_group stored, and must come before start_generation, whose
  // set-up kernels read the page.
  page_->dg_active[1].member_count = 33;  // beyond what a group can have
  start_generation(11);
  // Needs no wait: start_generation has synchronized the set-up kernels, so a flag they raise is
  // already in the page.
  EXPECT_EQ(peek(page_->gpu_assert), static_cast<uint32_t>(kAssertBadPage));
  ASSERT_TRUE(wait_until([&] { return all_heartbeats_clear(); }));
  ASSERT_TRUE(wait_until([&] {
    for (unsigned slot = 0; slot < 256; ++slot) {
      // Primary warps use the slots from 0 and secondary warps those from 128. With 36 primary
      // warps, slots 36 to 127 belong to nobody and are skipped.
      bool used = slot < kPrimaryWarps || (slot >= 128 && slot < 128 + kSecondaryWarps);
      if (used && read_var<uint32_t>(GpuVar::warp_sync_state, slot * 4) != 4) return false;  // parked
    }
    return true;
  }));
  // A kick does not end a parked generation: the warps stay, heartbeats too.
  poke(page_->req_version, uint64_t{12});
  for (int i = 0; i < kPrimaryWarps; ++i) poke(page_->hb_primary[i], 9u);
  for (unsigned i = 0; i < kSecondaryWarps; ++i) poke(page_->hb_secondary[i], 9u);
  ASSERT_TRUE(wait_until([&] { return all_heartbeats_clear(); }));
  // In the first test the same version change lets both streams finish; here they must stay busy.
  EXPECT_EQ(cudaStreamQuery(s1_), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(s2_), cudaErrorNotReady);
  EXPECT_EQ(read_var<uint32_t>(GpuVar::stopped_warp_nr), 0u);
  // The record is there to read, and the pools to dump.
  EXPECT_EQ(printf_lines(), std::vector<std::string>{"[0, 0]: DG1 member count 33 exceeds 32"});
  EXPECT_EQ(read_var<uint32_t>(GpuVar::raid_pool_used), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // parked, not trapped
}

TEST_P(Generation, HostAddressGivenAsThePageFaultsTheDevice) {
  // start_generation is bypassed, so the one page field set here is the block count.
  poke(page_->primary_blocks, static_cast<uint32_t>(kPrimaryBlocks));
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(kovex::launch_f78(s, reinterpret_cast<uint64_t>(page_), kCpunr), cudaSuccess);
  // The launch itself succeeds, since the kernel runs later; the bad address shows up only when
  // the stream is synchronized, and then sticks to the device.
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalAddress);
  EXPECT_EQ(kxsim::cuda_sticky_error(), cudaErrorIllegalAddress);
}

// The lambda supplies the last part of the test name, so a failure shows which scheduler it
// happened under.
INSTANTIATE_TEST_SUITE_P(Modes, Generation, ::testing::Values(Mode::parallel, Mode::deterministic),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return i.param == Mode::parallel ? "Parallel" : "Deterministic";
                         });

}  // namespace
