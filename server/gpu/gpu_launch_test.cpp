// Device set-up, kernel generations, the watch and the kick handshake, on the
// CPU device and the injectable clock.
#include <cstring>
#include <vector>

#include "server/gpu/gpu_test_env.h"

namespace {

using gpu_test::GpuEngineTest;
using gpu_test::LogCapture;
using gpu_test::wait_until;
using kovex::GpuVar;

class LaunchTest : public GpuEngineTest {
 protected:
  unsigned running_warps() { return kxsim::cuda_sched_stats().running_warps; }
  bool all_heartbeats_clear() {
    for (int i = 0; i < kPrimaryBlocks * 6; ++i)
      if (ipc_load(page_->hb_primary[i]) != 0) return false;
    for (uint32_t& hb : page_->hb_secondary)
      if (ipc_load(hb) != 0) return false;
    return true;
  }
  // A running generation for one group.
  void start_generation() {
    publish_group(0, 4);
    start_thread();
    ASSERT_EQ(kick(), GpuAck::acked);
    ASSERT_TRUE(wait_until([&] { return running_warps() == kWarps && all_heartbeats_clear(); }));
  }
  // Holds every warp; returns once no step is under way.
  void hold_device() { kxsim::cuda_hold(true); }
  uint32_t now_s() { return static_cast<uint32_t>(kovex::epoch_seconds()); }
};

TEST_F(LaunchTest, InitCopiesTheDescriptionAndTheTablesToTheDevice) {
  KOVEX_DMA_Pool pool{};
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(kovex::gpu_copy_from_var(&pool, GpuVar::dma_pool, sizeof pool, 0, s), cudaSuccess);
  AddrOffsets offs{};
  ASSERT_EQ(kovex::gpu_copy_from_var(&offs, GpuVar::addr_offs, sizeof offs, 0, s), cudaSuccess);
  NVMeQueuePair qp{};
  ASSERT_EQ(kovex::gpu_copy_from_var(&qp, GpuVar::nvme_qps, sizeof qp, 2591 * sizeof qp, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  cudaStreamDestroy(s);
  EXPECT_EQ(std::memcmp(&pool, &dma_->dma_pool(), sizeof pool), 0);
  EXPECT_EQ(std::memcmp(&offs, &dma_->addr_offs(), sizeof offs), 0);
  EXPECT_EQ(qp.valid, 0xFF);
  EXPECT_EQ(read_var<uint32_t>(GpuVar::glb_gf8pow2_tbl, 4), 2u);  // the set-up kernel ran
  // The simulated driver's nodes have no page-address table pages.
  EXPECT_EQ(read_var<uint64_t>(GpuVar::kern_paddr_tbls), 0u);
  EXPECT_EQ(read_var<uint64_t>(GpuVar::bar1_page_nr), 0u);

  // A node whose last page holds its page-address table.
  KOVEX_DMA_Pool with_tables = dma_->dma_pool();
  with_tables.kern_pt_pages = with_tables.kern_pages;
  with_tables.kern_pages += 1;
  ASSERT_EQ(init_gpu_device_resources(with_tables, dma_->addr_offs(), dma_->bar1_values()), 0);
  for (uint8_t n : {0, 5}) {
    const uint64_t table = read_var<uint64_t>(GpuVar::kern_paddr_tbls, 8 * n);
    ASSERT_NE(table, 0u);
    const auto* entries = reinterpret_cast<const uint64_t*>(table);
    EXPECT_EQ(entries[0], with_tables.kern_phys[n]);
    EXPECT_EQ(entries[31], with_tables.kern_phys[n] + 31 * 4096);
    EXPECT_EQ(read_var<uint64_t>(GpuVar::gpu_paddr_tbls, 8 * n), 0u);
  }
  EXPECT_EQ(read_var<uint64_t>(GpuVar::kern_paddr_tbls, 8), 0u);  // node 1 is not in use

  struct Case {
    kxsim::CudaCall call;
    int error;
    unsigned skip;
    int rc;
    const char* line;
  };
  const Case cases[] = {
      {kxsim::CudaCall::MemcpyToSymbol, cudaErrorInvalidValue, 0, -5, "Unable to copy KOVEX_DMA_Pool to device memory"},
      {kxsim::CudaCall::MemcpyToSymbol, cudaErrorInvalidValue, 2, -5, "Unable to copy nvme_qps to device memory"},
      {kxsim::CudaCall::MemcpyToSymbol, cudaErrorInvalidValue, 3, -5, "Unable to copy kern_apddr_tbls to device memory"},
      {kxsim::CudaCall::Malloc, cudaErrorMemoryAllocation, 1, -12, nullptr},
      {kxsim::CudaCall::Memcpy, cudaErrorInvalidValue, 0, -5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "a table");
    LogCapture log;
    kxsim::cuda_fail_next(c.call, c.error, 1, c.skip);
    EXPECT_EQ(init_gpu_device_resources(with_tables, dma_->addr_offs(), dma_->bar1_values()), c.rc);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

TEST_F(LaunchTest, UpdateNvmeQpsCopiesOnlyTheChangedRecords) {
  init_host_qp(dg_qp_index(1, 3), 3, 4, dma_->get_dg_dbl_page(1), dma_->get_dgq_sq_mem(1, 3),
               dma_->get_dgq_cq_mem(1, 3), 0);
  init_host_qp(member_qp_index(4, 1), 1, 4, dma_->get_dblfw_page(4), dma_->get_sq_mem(4, 1, false),
               dma_->get_cq_mem(4, 1, false), kQueueKindMember);
  ASSERT_EQ(update_nvme_qps({static_cast<int>(dg_qp_index(1, 3))}), 0);
  NVMeQueuePair copied = read_var<NVMeQueuePair>(GpuVar::nvme_qps, dg_qp_index(1, 3) * sizeof(NVMeQueuePair));
  NVMeQueuePair left = read_var<NVMeQueuePair>(GpuVar::nvme_qps, member_qp_index(4, 1) * sizeof(NVMeQueuePair));
  EXPECT_EQ(std::memcmp(&copied, &host_nvme_qps()[dg_qp_index(1, 3)], sizeof copied), 0);
  EXPECT_EQ(left.valid, 0xFF);
  LogCapture log;
  EXPECT_EQ(update_nvme_qps({2592}), -5);
  kxsim::cuda_fail_next(kxsim::CudaCall::Memcpy, cudaErrorInvalidValue);
  EXPECT_EQ(update_nvme_qps({0}), -5);
  EXPECT_TRUE(log.contains("cudaMemcpy launch error"));
}

TEST_F(LaunchTest, NoActiveGroupLaunchesNothingAndTheKickReturns) {
  LogCapture log;
  const uint64_t launches = kxsim::cuda_call_count(kxsim::CudaCall::LaunchKernel);
  start_thread();
  EXPECT_EQ(kick(), GpuAck::acked);
  EXPECT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_TRUE(log.contains("info: No active DGs"));
  EXPECT_EQ(kxsim::cuda_call_count(kxsim::CudaCall::LaunchKernel), launches);
  EXPECT_EQ(last_result(), GpuGeneration::not_launched);
  EXPECT_EQ(ipc_load(page_->cur_version), ipc_load(page_->req_version));
}

TEST_F(LaunchTest, TooManyProcessorsLaunchNothing) {
  publish_group(0, 2);
  std::memcpy(page_->dg_active, page_->dg_pending, sizeof page_->dg_active);
  LogCapture log;
  std::unique_lock lock(mutex_);
  ipc_store(page_->cur_version, uint64_t{4});
  EXPECT_EQ(launch_gpu_kernel(*gpu_, lock, wake_, ack_, kick_, ipc_addr_, 129, kQueueArg, dirty_),
            GpuGeneration::not_launched);
  EXPECT_TRUE(log.contains("cpunr(129) > NVMeMaxDGQNR(128)"));
  EXPECT_EQ(kick_.acked_version, 4u);
}

TEST_F(LaunchTest, AKickEndsTheGenerationAndBothGridsExit) {
  LogCapture log;
  publish_group(0, 4);
  publish_group(2, 3);
  page_->hb_primary[kPrimaryBlocks * 6] = 77;  // a block this GPU does not run
  start_thread();
  ASSERT_EQ(kick(), GpuAck::acked);
  EXPECT_EQ(ipc_load(page_->primary_blocks), static_cast<uint32_t>(kPrimaryBlocks));
  EXPECT_NE(gpu_printf_buffer(), 0u);
  ASSERT_TRUE(wait_until([&] { return running_warps() == kWarps && all_heartbeats_clear(); }));
  EXPECT_EQ(read_var<uint32_t>(GpuVar::g_active_dg_nr), 2u);

  // The next kick: this generation ends before the next one launches.
  ASSERT_EQ(kick(), GpuAck::acked);
  EXPECT_EQ(generations(), 2u);
  ASSERT_TRUE(wait_until([&] { return running_warps() == kWarps; }));
  EXPECT_FALSE(log.contains("Failed to update nvme qps"));

  // The last: both grids leave, every warp of them.
  ipc_store(page_->bg_dg_id, int16_t{2});
  stop_thread();
  EXPECT_EQ(last_result(), GpuGeneration::ended);
  EXPECT_EQ(running_warps(), 0u);
  EXPECT_EQ(read_var<uint32_t>(GpuVar::stopped_warp_nr), kWarps);
  for (int b = 0; b < kPrimaryBlocks; ++b) EXPECT_EQ(page_->primary_block_flag[b], 0x3f) << b;
  for (uint8_t f : page_->secondary_warp_flag) EXPECT_EQ(f, 1);
  EXPECT_EQ(ipc_load(page_->bg_dg_id), -1);
  EXPECT_EQ(gpu_printf_buffer(), 0u);
  EXPECT_EQ(ipc_load(page_->hb_primary[kPrimaryBlocks * 6]), 77u);
  EXPECT_EQ(ipc_load(page_->gpu_assert), 0u);
}

TEST(HeartbeatCheck, PrimaryBlocksFollowTheMultiprocessors) {
  EXPECT_EQ(gpu_primary_blocks(16), 12);
  EXPECT_EQ(gpu_primary_blocks(22), 18);
  EXPECT_EQ(gpu_primary_blocks(30), 18);
  EXPECT_EQ(gpu_primary_blocks(4), 0);
  EXPECT_EQ(gpu_primary_blocks(2), 0);
}

TEST(HeartbeatCheck, StalledWarpsAreReportedOnTheirSchedule) {
  const uint32_t now = 1'000'000;
  struct Case {
    uint32_t silent;
    bool reported;
  };
  std::vector<Case> cases = {{1, false}, {2, false}, {3, true}, {4, false}, {9, false}, {10, true}, {20, true},
                             {50, true}, {60, true}, {61, false}, {70, false}, {120, false}, {599, false},
                             {600, true}, {1200, true}, {3000, true}, {3599, false}, {3600, true}, {4200, false},
                             {5400, false}, {7200, true}, {36000, true}};
  auto page = std::make_unique<IPCPage>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silent);
    LogCapture log;
    std::memset(page.get(), 0, sizeof *page);
    page->hb_primary[12 * 6 + 5] = now - c.silent;  // block 12, warp 5
    page->hb_secondary[3 * 32 + 31] = now - c.silent;
    EXPECT_TRUE(check_gpu_heartbeats(page.get(), now, 13));
    const std::string tail = " no response over " + std::to_string(c.silent) + " seconds";
    EXPECT_EQ(log.contains("error: GPU Kernel 1 Block 12 Warp 5" + tail), c.reported);
    EXPECT_EQ(log.contains("error: GPU Kernel 2 Block 3 Warp 31" + tail), c.reported);
    EXPECT_EQ(log.lines().size(), c.reported ? 2u : 0u);
    // Warps that answered get the time; the words stay until they answer again.
    EXPECT_EQ(page->hb_primary[0], now);
    EXPECT_EQ(page->hb_primary[12 * 6 + 5], now - c.silent);
  }
  // Exactly the blocks of the generation: with 12 primary blocks, block 12 is not looked at.
  LogCapture log;
  std::memset(page.get(), 0, sizeof *page);
  page->hb_primary[12 * 6] = now - 10;
  EXPECT_FALSE(check_gpu_heartbeats(page.get(), now, 12));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(page->hb_primary[11 * 6 + 5], now);
  EXPECT_EQ(page->hb_primary[12 * 6 + 1], 0u);
  // A word stamped ahead of the clock is no stall.
  page->hb_secondary[0] = now + 3600;
  EXPECT_TRUE(check_gpu_heartbeats(page.get(), now, 12));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LaunchTest, TheWatchReportsWarpsThatStopAnswering) {
  start_generation();
  hold_device();
  const uint32_t t = now_s();
  for (int i = 0; i < kPrimaryBlocks * 6; ++i) ipc_store(page_->hb_primary[i], t);
  for (uint32_t& hb : page_->hb_secondary) ipc_store(hb, t);
  ipc_store(page_->hb_primary[kPrimaryBlocks * 6], t);  // not of this generation
  LogCapture log;
  tick(std::chrono::milliseconds(3000));
  EXPECT_EQ(log.count("no response over 3 seconds"), kWarps);
  EXPECT_EQ(log.count("GPU Kernel 1 Block 5 Warp 5 no response over 3 seconds"), 1u);
  EXPECT_EQ(log.count("GPU Kernel 2 Block 3 Warp 31 no response over 3 seconds"), 1u);
  EXPECT_FALSE(log.contains("Block 6 Warp 0"));
  tick(std::chrono::milliseconds(1000));
  tick(std::chrono::milliseconds(5000));
  EXPECT_EQ(log.count("no response over"), kWarps);
  tick(std::chrono::milliseconds(1000));
  EXPECT_EQ(log.count("no response over 10 seconds"), kWarps);
  kxsim::cuda_hold(false);
  // Answering again: the watch stamps the words anew and reports nothing.
  ASSERT_TRUE(wait_until([&] { return all_heartbeats_clear(); }));
  log.clear();
  tick(std::chrono::milliseconds(20000));
  EXPECT_FALSE(log.contains("no response"));
}

TEST_F(LaunchTest, ADmaErrorCountIsReportedOnceEachTimeItChanges) {
  start_generation();
  LogCapture log;
  ipc_store(page_->dma_err_count[5], 5u);
  tick();
  tick();
  tick();
  EXPECT_EQ(log.count("PDInst[5] have 5 DMA errors"), 1u);
  ipc_store(page_->dma_err_count[5], 7u);
  ipc_store(page_->dma_err_count[31], 1u);
  tick();
  tick();
  EXPECT_EQ(log.count("PDInst[5] have 7 DMA errors"), 1u);
  EXPECT_EQ(log.count("PDInst[31] have 1 DMA errors"), 1u);
  EXPECT_EQ(log.count("DMA errors"), 3u);
  // A new generation starts from zero counts.
  ASSERT_EQ(kick(), GpuAck::acked);
  EXPECT_EQ(ipc_load(page_->dma_err_count[5]), 0u);
  tick();
  EXPECT_EQ(log.count("DMA errors"), 3u);
}

// The kernels ask for a member that stopped answering to be stopped: the
// watch disables its controller at its next wake (the clock need not move),
// falls back to the reset of a drive the driver runs itself, and answers
// once nothing can move data there any more: the driver holds no device at
// the instance, or it stopped one. A driver that refuses both is not taken
// for a stop: the kernels keep what the member's commands named, and the
// watch asks again each period of real time until it is stopped (the
// process clock, which the test holds still, does not pace it). A new generation
// starts with neither word set.
TEST_F(LaunchTest, AMemberTheKernelsGaveUpOnIsToldStoppedOnlyOnceItIs) {
  LogCapture log;  // before the generation's kick, which orders it before the watch's lines
  start_generation();
  // The stop requests of the driver's journal, as (code, instance).
  using Request = std::pair<uint32_t, uint32_t>;
  auto requests = [&] {
    std::vector<Request> out;
    for (const auto& e : machine_->driver().journal()) {
      uint32_t inst = ~0u;
      if (e.input.size() >= 8 && e.code == IOCTL_BLK_RESET) std::memcpy(&inst, e.input.data() + 4, 4);
      if (e.input.size() >= 4 && e.code == IOCTL_PCI_NVME_CTRLER_DISABLE) std::memcpy(&inst, e.input.data(), 4);
      out.emplace_back(e.code, inst);
    }
    return out;
  };
  auto asked = [&](uint32_t inst) {
    size_t n = 0;
    for (const auto& r : requests()) n += r == Request{IOCTL_PCI_NVME_CTRLER_DISABLE, inst};
    return n;
  };

  // No drive at instance 3 in this machine: nothing there can move data.
  machine_->driver().clear_journal();
  ipc_store(page_->fence_wanted, 1u << 3);
  ASSERT_TRUE(wait_until([&] { return ipc_load(page_->fenced) == 1u << 3; }));
  EXPECT_EQ(log.count("PDInst[3] stopped answering: stopping its controller"), 1u);
  EXPECT_EQ(requests(), (std::vector<Request>{{IOCTL_PCI_NVME_CTRLER_DISABLE, 3}, {IOCTL_BLK_RESET, 3}}));
  EXPECT_EQ(log.count("PDInst[3]: the driver holds no device there"), 1u);
  tick();
  EXPECT_EQ(requests().size(), 2u);  // answered once

  // Instance 2: the driver refuses both requests.
  machine_->driver().inject_fault({IOCTL_PCI_NVME_CTRLER_DISABLE, -1});
  machine_->driver().inject_fault({IOCTL_BLK_RESET, -1});
  ipc_store(page_->fence_wanted, (1u << 3) | (1u << 2));
  ASSERT_TRUE(wait_until([&] { return asked(2) == 1; }));
  EXPECT_EQ(ipc_load(page_->fenced), 1u << 3);
  ASSERT_TRUE(wait_until([&] { return asked(2) >= 2; }));  // asked again, the process clock standing still
  tick();
  EXPECT_EQ(asked(3), 1u);
  EXPECT_EQ(ipc_load(page_->fenced), 1u << 3);
  EXPECT_EQ(log.count("PDInst[2]: its controller cannot be stopped"), 1u);
  machine_->driver().clear_faults();
  tick();
  ASSERT_TRUE(wait_until([&] { return ipc_load(page_->fenced) == ((1u << 3) | (1u << 2)); }));

  ASSERT_EQ(kick(), GpuAck::acked);
  EXPECT_EQ(ipc_load(page_->fence_wanted), 0u);
  EXPECT_EQ(ipc_load(page_->fenced), 0u);
}

// While a generation's grids drain, the core's hook runs again and again
// (it takes the kernels' reports, so that writes they hold until a loss is
// on record can be answered and the grids leave); and a launch starts the
// loss-recorded word at what the core says is already on record.
TEST_F(LaunchTest, TheCoreTakesReportsWhileTheGridsDrainAndTellsTheLaunchWhatIsOnRecord) {
  start_generation();
  std::atomic<int> drains{0};
  {
    std::lock_guard lock(mutex_);
    kick_.drain = [&] { ++drains; };
    kick_.loss_recorded_at_launch = (1u << 5) | (1u << 30);
  }
  hold_device();  // the grids cannot leave
  GpuAck result = GpuAck::timed_out;
  std::thread kicker([&] { result = kick(); });
  ASSERT_TRUE(wait_until([&] { return drains.load() >= 3; }));
  kxsim::cuda_hold(false);
  kicker.join();
  EXPECT_EQ(result, GpuAck::acked);
  EXPECT_EQ(ipc_load(page_->loss_recorded), (1u << 5) | (1u << 30));
  const int drained = drains.load();
  tick();
  EXPECT_EQ(drains.load(), drained);  // the watch of the running generation does not call it
  std::lock_guard lock(mutex_);
  kick_.drain = nullptr;  // the generation the teardown ends drains without this test's counter
}

TEST_F(LaunchTest, TheThermalCheckLowersTheClockCap) {
  start_generation();
  LogCapture log;
  struct Step {
    unsigned reading;
    uint32_t cap;
  };
  const Step steps[] = {{2520, 2160}, {2100, 2085}, {2090, 2085}, {464, 2085}, {465, 450}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reading);
    kxsim::nvml_set_sm_clock(s.reading);
    tick();
    EXPECT_EQ(gpu_clock_cap(), s.cap);
    if (s.cap != 2160) {
      EXPECT_EQ(kxsim::nvml_state().locked_max_mhz, s.cap);
    }
  }
  EXPECT_EQ(log.count("warning: GPU Thermal Throttled: Under clock to 2085 MHz"), 1u);
  EXPECT_EQ(log.count("warning: GPU Thermal Throttled: Under clock to 450 MHz"), 1u);
  EXPECT_EQ(kxsim::nvml_journal(), (std::vector<std::string>{"SetComputeMode 3", "SetGpuLockedClocks 2085 2085",
                                                             "SetGpuLockedClocks 450 450"}));
}

// After one grid started and the other did not, the running grid is ended
// before the GPU thread goes idle: a following generation finds the device free.
TEST_F(LaunchTest, APartialLaunchEndsTheGridThatStarted) {
  LogCapture log;
  publish_group(0, 4);
  start_thread();
  // f78, f79, f80 and the primary grid launch; the secondary grid does not.
  kxsim::cuda_fail_next(kxsim::CudaCall::LaunchKernel, cudaErrorLaunchOutOfResources, 1, 4);
  ASSERT_EQ(kick(), GpuAck::acked);
  EXPECT_EQ(running_warps(), 0u);  // ended before the acknowledgement
  EXPECT_TRUE(log.contains("Launch secondary grid Error: too many resources requested for launch"));
  EXPECT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(last_result(), GpuGeneration::not_launched);
  EXPECT_EQ(ipc_load(page_->cur_version), ipc_load(page_->req_version));
  EXPECT_EQ(read_var<uint32_t>(GpuVar::stopped_warp_nr), static_cast<uint32_t>(kPrimaryBlocks * 6));
  EXPECT_EQ(gpu_printf_buffer(), 0u);
  EXPECT_EQ(ipc_load(page_->bg_dg_id), -1);

  ASSERT_EQ(kick(), GpuAck::acked);
  EXPECT_TRUE(wait_until([&] { return running_warps() == kWarps; }));
  EXPECT_FALSE(log.contains("Failed to update nvme qps"));
}

TEST_F(LaunchTest, AFailedPrimaryLaunchLeavesNothingBehind) {
  struct Case {
    kxsim::CudaCall call;
    unsigned skip;
    const char* line;
  };
  const Case cases[] = {
      {kxsim::CudaCall::LaunchKernel, 3, "Launch primary grid Error: "},
      {kxsim::CudaCall::FuncSetAttribute, 3, "Set grid attribute Error: "},
      {kxsim::CudaCall::StreamCreate, 1, "Failed to create stream 2"},
      {kxsim::CudaCall::Malloc, 0, "Failed to init cuPrintf"},
  };
  publish_group(1, 2);
  start_thread();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    kxsim::cuda_fail_next(c.call, cudaErrorInvalidValue, 1, c.skip);
    ASSERT_EQ(kick(), GpuAck::acked);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(running_warps(), 0u);
    EXPECT_EQ(gpu_printf_buffer(), 0u);
  }
  ASSERT_EQ(kick(), GpuAck::acked);
  EXPECT_TRUE(wait_until([&] { return running_warps() == kWarps; }));
}

// Grids that do not leave in time: the device counts as asserted, the thread
// parks without unmapping anything and without holding the GPU mutex.
TEST_F(LaunchTest, GridsThatDoNotLeaveParkTheGpuThread) {
  start_generation();
  hold_device();
  const size_t mapped = gpu_->mapped_range_count();
  const uint64_t buffer = gpu_printf_buffer();
  LogCapture log;
  GpuAck result = GpuAck::timed_out;
  std::atomic<bool> done{false};
  std::thread kicker([&] {
    result = kick();
    done = true;
  });
  // The limit runs on the process clock.
  for (int i = 0; i < 600 && !done; ++i) {
    clock_->advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kicker.join();
  EXPECT_EQ(result, GpuAck::parked);
  EXPECT_TRUE(log.contains("error: GPU kernels did not exit within 30 seconds"));
  EXPECT_EQ(ipc_load(page_->gpu_assert), kGpuAssertGridsStuck);
  EXPECT_TRUE(gpu_asserted(*page_));
  EXPECT_EQ(gpu_->mapped_range_count(), mapped);
  EXPECT_EQ(gpu_printf_buffer(), buffer);
  // Later kicks return at once; the mutex is free.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kick(std::chrono::seconds(20)), GpuAck::parked);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  kxsim::cuda_hold(false);
  stop_thread();
  EXPECT_EQ(last_result(), GpuGeneration::parked);
}

// A device assertion parks the GPU thread for good; kicks return, and what the
// worker reports (the device's records, the pools) is still there to read.
TEST_F(LaunchTest, AnAssertionParksTheThreadAndKicksStillReturn) {
  publish_group(1, 4);
  page_->dg_pending[1].member_count = 33;  // beyond what a group can have
  LogCapture log;
  start_thread();
  ASSERT_EQ(kick(), GpuAck::acked);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex_);
    return kick_.parked;
  }));
  EXPECT_EQ(ipc_load(page_->gpu_assert), static_cast<uint32_t>(kAssertBadPage));
  EXPECT_EQ(ipc_load(page_->bg_dg_id), -1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kick(std::chrono::seconds(20)), GpuAck::parked);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_GT(running_warps(), 0u);  // parked, not ended

  get_gpu_assert_info();
  EXPECT_EQ(log.count("error: DG1 member count 33 exceeds 32"), 1u);
  get_gpu_assert_info();  // nothing new since
  EXPECT_EQ(log.count("error: DG1 member count 33 exceeds 32"), 1u);

  std::unique_ptr<uint8_t[]> dump(new uint8_t[kGpuDiagDumpBytes]);
  std::memset(dump.get(), 0xAB, 16);
  ASSERT_EQ(dump_gpu_diag(dump.get(), kGpuDiagDumpBytes), 0);
  EXPECT_EQ(dump[0] | dump[1] | dump[2] | dump[3], 0);  // raid_pool_used
  EXPECT_EQ(dump[4], 0xAB);                             // not written
  EXPECT_EQ(dump[8], 0);
  EXPECT_EQ(dump_gpu_diag(dump.get(), kGpuDiagDumpBytes - 1), -1);
  stop_thread();
  EXPECT_EQ(last_result(), GpuGeneration::parked);
}

// An assertion of a set-up kernel followed by a failed launch: the records
// stay for the report and the thread parks; no later generation launches.
TEST_F(LaunchTest, AnAssertionBeforeTheGridsKeepsItsRecordsAndParks) {
  publish_group(1, 4);
  page_->dg_pending[1].member_count = 40;
  LogCapture log;
  start_thread();
  kxsim::cuda_fail_next(kxsim::CudaCall::LaunchKernel, cudaErrorLaunchOutOfResources, 1, 3);  // the primary grid
  EXPECT_EQ(kick(), GpuAck::parked);
  EXPECT_TRUE(log.contains("Launch primary grid Error: "));
  EXPECT_EQ(running_warps(), 0u);
  get_gpu_assert_info();
  EXPECT_EQ(log.count("error: DG1 member count 40 exceeds 32"), 1u);
  stop_thread();
  EXPECT_EQ(last_result(), GpuGeneration::parked);

  // A GPU thread started again on the asserted page launches nothing.
  const uint64_t launches = kxsim::cuda_call_count(kxsim::CudaCall::LaunchKernel);
  {
    std::lock_guard lock(mutex_);
    kick_ = GpuKickState{};
  }
  start_thread();
  EXPECT_EQ(kick(), GpuAck::parked);
  EXPECT_EQ(kxsim::cuda_call_count(kxsim::CudaCall::LaunchKernel), launches);
}

}  // namespace
