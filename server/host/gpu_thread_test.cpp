// The GPU thread and its kick: the handshake, what a generation change does
// with groups and virtual drives, a GPU that parks or stops answering, and
// the kick under load.
#include <thread>

#include "server/drive/model_enums.h"
#include "server/host/core_test_support.h"

using namespace core_test;

namespace {

class GpuThreadTest : public CoreTest {
 protected:
  void mirror(int dg, int a, int b) {
    add_pd(a, nqn(a));
    add_pd(b, nqn(b));
    add_dg(dg, kxapi::DGM_RAID1, {a, b});
    add_vd(dg, 0, 0, 1024);
  }
  int kick(bool shutdown = false) {
    std::lock_guard g(svc_->service_mutex);
    return svc_->kick_gpu_thread(shutdown);
  }
  size_t journal(uint32_t inner) {
    size_t n = 0;
    for (const auto& e : machine_->driver().journal()) n += e.inner == inner || (e.inner == 0 && e.code == inner);
    return n;
  }
  bool parked() {
    std::lock_guard g(svc_->gpu_mutex);
    return svc_->gpu_kick.parked;
  }
};

TEST_F(GpuThreadTest, AKickWithoutAGpuThreadReturnsAtOnceAndLogsNothing) {
  boot();
  make_service();
  EXPECT_EQ(kick(), 0);
  EXPECT_EQ(kick(true), 0);
  EXPECT_EQ(logged("kick gpu thread"), 0u);
}

TEST_F(GpuThreadTest, AKickWithNoActiveGroupLaunchesNothingAndIsAcknowledged) {
  boot();
  start();
  EXPECT_EQ(kick(), 0);
  EXPECT_EQ(engine_->launches.load(), 1);
  EXPECT_EQ(logged("No active DGs"), 1u);
  EXPECT_EQ(ipc_load(svc_->ipc_page->cur_version), 1u);
  EXPECT_EQ(ipc_load(svc_->ipc_page->req_version), 1u);
  EXPECT_EQ(logged("gpu thread: ipc version 1=1, waiting..."), 1u);
  // Every preparation publishes and commits.
  EXPECT_EQ(listener_->commits(), 2);
}

TEST_F(GpuThreadTest, TheAcknowledgementOfTheKickItselfReleasesTheKicker) {
  boot();
  mirror(0, 0, 1);
  seed();
  start();
  std::atomic<bool> returned{false};
  std::atomic<bool> returned_early{false};
  // The launch lets go of the mutex and broadcasts before it acknowledges:
  // a kicker woken by that must go on waiting.
  engine_->before_ack = [&](std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    for (int i = 0; i < 5; ++i) {
      svc_->gpu_ack.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (returned) returned_early = true;
    lock.lock();
  };
  EXPECT_EQ(kick(), 0);
  returned = true;
  EXPECT_FALSE(returned_early);
  EXPECT_EQ(svc_->gpu_kick.acked_version, 2u);
}

TEST_F(GpuThreadTest, NewlyActiveGroupsAreResetAndGetQueuesOnce) {
  boot();
  mirror(0, 0, 1);
  mirror(1, 2, 3);
  seed();
  start();
  // The first generation brought both groups in, with their members.
  EXPECT_EQ(journal(IOCTL_DG_RESET), 2u);
  for (unsigned g = 0; g < 2; ++g) {
    EXPECT_TRUE(engine_->last_dirty.count(static_cast<int>(dg_qp_index(g, 1))));
    EXPECT_TRUE(engine_->last_dirty.count(static_cast<int>(dg_qp_index(g, 128))));
  }
  EXPECT_TRUE(engine_->last_dirty.count(static_cast<int>(member_qp_index(pd(nqn(0)).kernel_id, 1))));
  // Already active: no reset, no queues again.
  EXPECT_EQ(kick(), 0);
  EXPECT_EQ(journal(IOCTL_DG_RESET), 2u);
  EXPECT_TRUE(engine_->last_dirty.empty());
}

TEST_F(GpuThreadTest, ADeletedGroupIsDestroyedInTheDriverOnlyOnceTheGpuRunsWithoutIt) {
  boot();
  mirror(0, 0, 1);
  seed();
  start();
  size_t destroyed_before_ack = 99;
  engine_->before_ack = [&](std::unique_lock<std::mutex>&) { destroyed_before_ack = journal(IOCTL_DG_DESTROY); };
  {
    std::lock_guard g(svc_->service_mutex);
    svc_->dgs_to_destroy.push_back(0);
    EXPECT_EQ(svc_->kick_gpu_thread(false), 0);
    EXPECT_TRUE(svc_->dgs_to_destroy.empty());
  }
  EXPECT_EQ(destroyed_before_ack, 0u);
  EXPECT_EQ(journal(IOCTL_DG_DESTROY), 1u);
  engine_->before_ack = nullptr;
  machine_->driver().clear_journal();
}

TEST_F(GpuThreadTest, VirtualDrivesFollowTheirGroupInAndOutOfTheActiveStates) {
  boot();
  mirror(0, 0, 1);
  seed();
  KovexService& s = start();
  KovexVirtualDrive& vd = s.dgs.at(0)->vds.at(0);
  ASSERT_TRUE(vd.started);
  {
    std::lock_guard g(s.service_mutex);
    pd(nqn(0)).set_marker(kxapi::PDM_OFFLINE);
    pd(nqn(1)).set_marker(kxapi::PDM_OFFLINE);
    EXPECT_EQ(s.kick_gpu_thread(false), 0);  // the thread publishes: the group is offline
    EXPECT_FALSE(dg_state_is_active(s.dgs.at(0)->state));
    EXPECT_FALSE(vd.started);
    pd(nqn(0)).set_marker(kxapi::PDM_ONLINE);
    pd(nqn(1)).set_marker(kxapi::PDM_ONLINE);
    EXPECT_EQ(s.kick_gpu_thread(false), 0);
    EXPECT_EQ(s.dgs.at(0)->state, kxapi::DGS_OPTIMAL);
    EXPECT_TRUE(vd.started);
  }
}

// Commands on the queues of a group that leaves service are fetched by no
// generation: the kick that takes it out resets its queues, and stopping
// its drives answers them (here no kernels run, so nothing was fetched).
TEST_F(GpuThreadTest, AGroupThatLeavesServiceAnswersWhatItsQueuesHold) {
  boot();
  mirror(0, 0, 1);
  seed();
  KovexService& s = start();
  auto vol = machine_->driver().volume(vd_key(0, 0));
  ASSERT_TRUE(vol);
  std::atomic<int> status{-1};
  vol->submit_simple(0x08 /* write zeroes */, 0, 8, [&](uint16_t st) { status = st; });
  EXPECT_EQ(status.load(), -1);
  {
    std::lock_guard g(s.service_mutex);
    pd(nqn(0)).set_marker(kxapi::PDM_OFFLINE);
    pd(nqn(1)).set_marker(kxapi::PDM_OFFLINE);
    EXPECT_EQ(s.kick_gpu_thread(false), 0);
  }
  EXPECT_FALSE(dg_state_is_active(s.dgs.at(0)->state));
  EXPECT_EQ(status.load(), kxsim::kDgStatusAborted);
  EXPECT_EQ(journal(IOCTL_DG_RESET), 2u);  // in with the first generation, out with this one
}

TEST_F(GpuThreadTest, AShutdownKickEndsAnIdleThreadAndASecondOneFindsNoThread) {
  boot();
  start();
  EXPECT_EQ(kick(true), 0);
  svc_->gpu_thread.join();
  EXPECT_EQ(logged("gpu thread: exited"), 1u);
  EXPECT_EQ(kick(true), 0);
  EXPECT_EQ(logged("kick gpu thread Start: shutdown"), 1u);
  // The shutdown finds the thread gone.
  EXPECT_TRUE(shutdown());
}

TEST_F(GpuThreadTest, ASaveThatFailsOnTheGpuThreadTakesTheDriveOutOfTheNextGenerationWithoutAKick) {
  // Without volatile caches no flush comes before the save.
  boot(R"(
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", size: 1GiB, pci: "0000:3b:00.0", driver: product, vwc: 0}
  - {name: n1, nqn: "nqn.test:n1", size: 1GiB, pci: "0000:3c:00.0", driver: product, vwc: 0}
gpu: {multiprocessors: 10}
)");
  mirror(0, 0, 1);
  seed();
  KovexService& s = start();
  const uint64_t before = req_version();
  // One member's copy fails as the thread commits for the next generation.
  machine_->driver().inject_fault({IOCTL_PCI_INTERNAL_IO, 1});
  EXPECT_EQ(kick(), 0);
  EXPECT_EQ(req_version(), before + 1);
  EXPECT_EQ(logged("; mark offline"), 1u);
  int offline = 0;
  for (int i = 0; i < 2; ++i) {
    const bool off = pd(nqn(i)).state == kxapi::PDS_OFFLINE;
    offline += off;
    if (off) {
      // Already out of the generation just launched.
      EXPECT_EQ(s.ipc_page->dg_active[0].members[i].state, kxapi::PDS_OFFLINE);
    }
  }
  EXPECT_EQ(offline, 1);
  EXPECT_EQ(s.dgs.at(0)->state, kxapi::DGS_DEGRADED);
}

TEST_F(GpuThreadTest, AfterAGpuAssertionAKickGivesUpAtOnceWithAnError) {
  boot();
  mirror(0, 0, 1);
  seed();
  KovexService& s = start();
  ipc_store(s.ipc_page->gpu_assert, 1u);
  ASSERT_TRUE(wait_until([&] { return parked(); }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kick(), -kovex::KX_EIO);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(logged("the GPU thread no longer runs generations"), 1u);
  EXPECT_FALSE(s.prepare_shutdown());
}

TEST_F(GpuThreadTest, AKickThatIsNotAnsweredInTimeGivesUpAndTheGpuCountsAsFailed) {
  kick_timeout_ = std::chrono::milliseconds(200);
  boot();
  mirror(0, 0, 1);
  seed();
  KovexService& s = start();
  // This launch takes longer than the kick waits, with the mutex free.
  engine_->before_ack = [](std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    lock.lock();
  };
  EXPECT_EQ(kick(), -kovex::KX_ETIMEDOUT);
  EXPECT_EQ(logged("kick gpu thread: no acknowledgement within 200 ms"), 1u);
  EXPECT_EQ(ipc_load(s.ipc_page->gpu_assert), kGpuAssertGridsStuck);
  EXPECT_FALSE(s.prepare_shutdown());
  EXPECT_EQ(kick(), -kovex::KX_EIO);
  // The thread, when it comes back, touches the model no more.
  ASSERT_TRUE(wait_until([&] { return parked(); }));
}

TEST_F(GpuThreadTest, ARealKernelGenerationRunsOnTheCpuDevice) {
  engine_->real_kernels = true;
  boot();
  mirror(0, 0, 1);
  seed();
  KovexService& s = start();
  EXPECT_EQ(engine_->launches.load(), 1);
  EXPECT_EQ(kick(), 0);
  EXPECT_EQ(engine_->launches.load(), 2);
  EXPECT_EQ(s.gpu_kick.acked_version, 2u);
  EXPECT_TRUE(shutdown());
  EXPECT_EQ(logged("Launch primary grid Error"), 0u);
}

// Kicks from several threads, each under the service mutex as every kick is
// made, with the worker's passes running alongside.
TEST_F(GpuThreadTest, KicksUnderLoadAreEachAcknowledgedInTurn) {
  boot();
  mirror(0, 0, 1);
  seed();
  KovexService& s = start();
  gate_->open();
  constexpr int kThreads = 4, kKicks = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kKicks; ++i) {
        std::lock_guard g(s.service_mutex);
        const uint64_t want = ipc_load(s.ipc_page->req_version) + 1;
        if (s.kick_gpu_thread(false) != 0) ++failures;
        // Acknowledged for this very version, and nothing newer in between.
        std::lock_guard gg(s.gpu_mutex);
        if (s.gpu_kick.acked_version != want || ipc_load(s.ipc_page->cur_version) != want) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(req_version(), 1u + kThreads * kKicks);
  EXPECT_EQ(engine_->launches.load(), 1 + kThreads * kKicks);
  EXPECT_TRUE(s.dgs.at(0)->vds.at(0).started);
}

}  // namespace
