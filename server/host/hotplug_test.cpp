// Drive hot-plug and disk events: a drive pulled and returned through the
// device-event intake, the handlers' rules, and the disk set-up of new
// virtual drives and of groups in rescue mode.
#include "platform/kdrv/dg_test_server.h"
#include "platform/win/sim_notify.h"
#include "server/drive/model_enums.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/host/core_test_support.h"
#include "server/host/current_objects.h"
#include "server/host/device_events.h"

using namespace core_test;

namespace {

class HotplugTest : public CoreTest {
 protected:
  void TearDown() override {
    stop_console_device_thread();
    current_service.clear();
    CoreTest::TearDown();
  }
  void mirror_with_spare_drives() {
    add_pd(0, nqn(0));
    add_pd(1, nqn(1));
    add_dg(0, kxapi::DGM_RAID1, {0, 1});
    add_vd(0, 0, 0, 1024);
    seed();
  }
  // The device-event intake of console mode, delivering to the service.
  void listen() {
    current_service.set(svc_.get());
    start_console_device_thread(kernel_->get());
    ASSERT_NE(console_event_window, nullptr);
  }
  std::string vd_disk_path(uint32_t dg, uint32_t vd) {
    for (const auto& v : machine_->virtual_drives())
      if (v.dg == dg && v.vd == vd) return v.disk_path;
    return {};
  }
  size_t events_of(int32_t code) {
    std::vector<EventRecord> rows;
    svc_->event_db->list_events(0, ~0ull, 0, rows);
    size_t n = 0;
    for (const auto& r : rows) n += r.event_type == code;
    return n;
  }
};

TEST_F(HotplugTest, APulledMemberAndItsReturnThroughTheDriversEvents) {
  boot();
  mirror_with_spare_drives();
  KovexService& s = start();
  listen();
  const uint64_t kicks0 = req_version();

  ASSERT_EQ(machine_->pull("n1"), "");
  kxsim::flush_notifications();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return pd(nqn(1)).state == kxapi::PDS_MISSING;
  }));
  {
    std::lock_guard g(s.service_mutex);
    EXPECT_EQ(req_version(), kicks0 + 1);
    EXPECT_EQ(s.dgs.at(0)->state, kxapi::DGS_DEGRADED);
    EXPECT_EQ(events_of(10010), 1u);
    // Its doorbell went with the generation the removal's kick ended.
    EXPECT_EQ(dynamic_cast<NVMePCIDrive&>(pd(nqn(1))).doorbell_map.physical, 0u);
    EXPECT_TRUE(s.dgs.at(0)->vds.at(0).started);  // a mirror runs on with one member
  }

  ASSERT_EQ(machine_->reinsert("n1"), "");
  kxsim::flush_notifications();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return pd(nqn(1)).state != kxapi::PDS_MISSING && req_version() == kicks0 + 2;
  })) << log_->text();
  std::lock_guard g(s.service_mutex);
  EXPECT_EQ(events_of(10009), 1u);
  EXPECT_TRUE(pd_is_in_use(pd(nqn(1)).state));
  EXPECT_EQ(s.dgs.at(0)->members.at(1).get(), &pd(nqn(1)));
  EXPECT_TRUE(s.pds_to_arm.empty());  // armed for the generation the return asked for
  EXPECT_EQ(saved_config().pd_map_v3().at(1).dg_id(), 0);
}

// A member with doorbell forwarding keeps its queues in host memory. Pulled,
// it leaves the driver with what the driver kept for it; returned, it is a new
// device, and the arrival path marks it for forced kernel memory again before
// it moves it to the product driver.
TEST_F(HotplugTest, AForwardingMemberReturnsWithItsKernelMemoryForcedAgain) {
  boot();
  mirror_with_spare_drives();
  auto& rec = (*config_->rec().mutable_pd_map_v3())[1];
  rec.set_flags(rec.flags() | kxapi::PDF_DBLFWD);
  seed();
  KovexService& s = start();
  listen();
  kxsim::SimKdrv& driver = machine_->driver();
  ASSERT_TRUE(driver.forcekmem(nqn(1)));

  ASSERT_EQ(machine_->pull("n1"), "");
  kxsim::flush_notifications();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return pd(nqn(1)).state == kxapi::PDS_MISSING;
  }));
  EXPECT_FALSE(driver.forcekmem(nqn(1)));

  ASSERT_EQ(machine_->reinsert("n1"), "");
  kxsim::flush_notifications();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return pd(nqn(1)).state != kxapi::PDS_MISSING;
  })) << log_->text();
  EXPECT_TRUE(driver.forcekmem(nqn(1)));
  std::lock_guard g(s.service_mutex);
  EXPECT_TRUE(pd_is_in_use(pd(nqn(1)).state));
  EXPECT_EQ(pd(nqn(1)).host_memory_forced, 1);
}

// The intake is ready only once its notifications are registered: a drive
// pulled right after it started is not missed however late the event thread
// gets to its registrations (held here until the pull, or half a second).
TEST_F(HotplugTest, AnEventRightAfterTheIntakeStartedIsNotLost) {
  boot();
  mirror_with_spare_drives();
  KovexService& s = start();
  kxsim::hold_calls("RegisterDeviceNotificationW");
  std::atomic<bool> pulled{false};
  std::thread releaser([&] {
    ASSERT_TRUE(kxsim::wait_for_held_call("RegisterDeviceNotificationW", std::chrono::seconds(30)));
    for (int i = 0; i < 500 && !pulled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kxsim::release_calls("RegisterDeviceNotificationW");
  });
  listen();
  ASSERT_EQ(machine_->pull("n1"), "");
  pulled = true;
  releaser.join();
  kxsim::flush_notifications();
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard g(s.service_mutex);
        return pd(nqn(1)).state == kxapi::PDS_MISSING;
      },
      std::chrono::seconds(5)));
}

// A self-encrypting member pulled and returned comes back as a new device
// does: under the inbox driver and locked. The arrival path moves it to the
// product driver and, once that driver has brought it up, opens it with its
// key: it is back in its group, readable.
TEST_F(HotplugTest, ALockedSelfEncryptingMemberPulledAndReturnedComesBackUnlocked) {
  boot(R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", serial: SN0, size: 1GiB, pci: "0000:3b:00.0", driver: product}
  - {name: n1, nqn: "nqn.test:n1", serial: SN1, size: 1GiB, pci: "0000:3c:00.0", driver: product,
     opal: {locked: true, admin1_password: the-key-of-n1}}
  - {name: sys, kind: sata, size: 1GiB, system_disk: true}
gpu: {multiprocessors: 10}
)");
  machine_->opal("n1")->set_global_range_locked(false, false);  // opened by the last run
  ASSERT_EQ(config_->set_sed_key(nqn(1), 0, "the-key-of-n1"), 0);
  mirror_with_spare_drives();
  KovexService& s = start();
  listen();
  ASSERT_EQ(machine_->pull("n1"), "");
  kxsim::flush_notifications();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return pd(nqn(1)).state == kxapi::PDS_MISSING;
  }));
  machine_->opal("n1")->clear_journal();
  ASSERT_EQ(machine_->reinsert("n1"), "");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return pd(nqn(1)).state != kxapi::PDS_MISSING;
  })) << log_->text();
  EXPECT_FALSE(machine_->opal("n1")->read_locked());
  EXPECT_FALSE(machine_->opal("n1")->write_locked());
  size_t sets = 0;
  for (const auto& e : machine_->opal("n1")->journal()) sets += e.call == kxsim::OpalCall::Set;
  EXPECT_EQ(sets, 1u);
  std::lock_guard g(s.service_mutex);
  EXPECT_TRUE(pd_is_in_use(pd(nqn(1)).state));
  EXPECT_EQ(events_of(10009), 1u);
}

TEST_F(HotplugTest, ADriverEventForADriveInServiceIsIgnored) {
  boot();
  mirror_with_spare_drives();
  KovexService& s = start();
  const uint64_t kicks0 = req_version();
  s.handle_pd_event(KOVEX_PD_EVENT_ADDED, nqn(0) + "   ");
  EXPECT_EQ(logged("PD0: ignore hotplug event in state online"), 1u);
  EXPECT_EQ(req_version(), kicks0);
  // A drive already missing is not removed twice.
  s.handle_pd_event(KOVEX_PD_EVENT_REMOVED, nqn(1));
  s.handle_pd_event(KOVEX_PD_EVENT_REMOVED, nqn(1));
  EXPECT_EQ(logged("PD1: already missing"), 1u);
  EXPECT_EQ(req_version(), kicks0 + 1);
  // Reset and error events change nothing.
  s.handle_pd_event(KOVEX_PD_EVENT_RESET, nqn(0));
  s.handle_pd_event(KOVEX_PD_EVENT_ERROR, nqn(0));
  EXPECT_EQ(req_version(), kicks0 + 1);
}

TEST_F(HotplugTest, AnAddedControllerNoDriveIsConfiguredForGoesBackToTheInboxDriver) {
  boot();
  mirror_with_spare_drives();
  KovexService& s = start();
  auto driver_of = [&](const std::string& name) {
    for (const auto& d : machine_->drives())
      if (d.name == name) return d.driver;
    return std::string();
  };
  ASSERT_EQ(driver_of("n3"), "product");
  s.handle_pd_event(KOVEX_PD_EVENT_ADDED, nqn(3));
  EXPECT_EQ(logged("Got PD added event of unknown NVMe: " + nqn(3)), 1u);
  EXPECT_EQ(driver_of("n3"), "inbox");
}

TEST_F(HotplugTest, AMemberThatArrivesWithoutHavingLeftIsRemovedFirstAndTheGpuLearnsOfIt) {
  boot();
  mirror_with_spare_drives();
  KovexService& s = start();
  std::lock_guard g(s.service_mutex);
  EXPECT_TRUE(s.handle_pd_added(nqn(0), false));
  EXPECT_EQ(logged("PD0: hotplugged while not removed previously; remove it first"), 1u);
  EXPECT_EQ(logged("PD0 hot-removed"), 1u);
  EXPECT_EQ(events_of(10009), 1u);
  ASSERT_EQ(s.pds_to_arm.size(), 1u);
  EXPECT_EQ(s.pds_to_unmap.size(), 1u);
  EXPECT_EQ(s.kick_gpu_thread(false), 0);
  // Away while its mirror ran on: back to be rebuilt, and on record so.
  EXPECT_EQ(pd(nqn(0)).state, kxapi::PDS_REBUILD);
  EXPECT_EQ(pd(nqn(0)).rebuild_pos, 0u);
  EXPECT_NE(saved_config().pd_map_v3().at(0).flags() & kxapi::PDF_DEGRADED, 0u);
}

TEST_F(HotplugTest, AMemberReturningToAResyncingGroupRestartsTheResync) {
  boot();
  add_pd(0, nqn(0));
  add_pd(1, nqn(1));
  add_dg(0, kxapi::DGM_RAID1, {0, 1}, 65536, kxapi::DGF_DIRTY);  // not stopped cleanly
  seed();
  KovexService& s = start();
  std::lock_guard g(s.service_mutex);
  ASSERT_EQ(s.dgs.at(0)->state, kxapi::DGS_RESYNC);
  s.dgs.at(0)->sync_pos = 5000;
  EXPECT_TRUE(s.handle_pd_removed(nqn(1)));
  EXPECT_TRUE(s.handle_pd_added(nqn(1), true));
  EXPECT_EQ(s.dgs.at(0)->sync_pos, 0u);
  EXPECT_EQ(s.dgs.at(0)->sync_restart_pending, 1);
}

TEST_F(HotplugTest, ANewVirtualDrivesDiskIsSetUpOnceAndOnlyForItsOwnGroup) {
  boot();
  for (int i = 0; i < 4; ++i) add_pd(i, nqn(i));
  add_dg(0, kxapi::DGM_RAID1, {0, 1});
  add_dg(1, kxapi::DGM_RAID1, {2, 3});
  add_vd(0, 0, 0, 1024);
  add_vd(1, 0, 0, 1024);
  seed();
  KovexService& s = start();
  // No kernels run here: host threads serve the groups' queues in their place.
  kxsim::test::GroupServer kernels0(machine_->arena(), 0, machine_->driver().cpu_count(), s.dgs.at(0)->block_num);
  kxsim::test::GroupServer kernels1(machine_->arena(), 1, machine_->driver().cpu_count(), s.dgs.at(1)->block_num);
  for (auto* k : {&kernels0, &kernels1}) {
    k->reset();
    k->start();
  }
  // DG1/VD0 was just created; DG0/VD0 is an old one with data.
  {
    std::lock_guard g(s.service_mutex);
    s.vd_layout_clear_pending.insert(vd_key(1, 0));
    s.vd_write_back_pending.insert(vd_key(1, 0));
  }
  auto disk0 = machine_->vd_disk(0, 0), disk1 = machine_->vd_disk(1, 0);
  ASSERT_TRUE(disk0 && disk1);
  s.handle_disk_added(vd_disk_path(0, 0));
  EXPECT_EQ(disk0->state().layout_deletions, 0u);
  EXPECT_FALSE(disk0->state().cache_info_set);
  // Another disk's arrival leaves the new one's set-up for its own.
  EXPECT_EQ(disk1->state().layout_deletions, 0u);
  EXPECT_FALSE(disk1->state().cache_info_set);
  {
    std::lock_guard g(s.service_mutex);
    EXPECT_EQ(s.vd_layout_clear_pending.count(vd_key(1, 0)), 1u);
    EXPECT_EQ(s.vd_write_back_pending.count(vd_key(1, 0)), 1u);
  }
  s.handle_disk_added(vd_disk_path(1, 0));
  EXPECT_EQ(disk1->state().layout_deletions, 1u);
  EXPECT_TRUE(disk1->state().write_cache_enabled);
  EXPECT_EQ(disk0->state().layout_deletions, 0u);
  {
    std::lock_guard g(s.service_mutex);
    EXPECT_TRUE(s.vd_layout_clear_pending.empty());
    EXPECT_TRUE(s.vd_write_back_pending.empty());
  }
  // A later arrival of the same disk changes nothing.
  s.handle_disk_added(vd_disk_path(1, 0));
  EXPECT_EQ(disk1->state().layout_deletions, 1u);
}

TEST_F(HotplugTest, EveryArrivalOfAProductDiskSetsARescueGroupsDisksReadOnly) {
  boot();
  for (int i = 0; i < 4; ++i) add_pd(i, nqn(i));
  add_dg(0, kxapi::DGM_RAID1, {0, 1});
  add_dg(1, kxapi::DGM_RAID1, {2, 3});
  add_vd(0, 0, 0, 1024);
  add_vd(0, 1, 1024, 1024);
  add_vd(1, 0, 0, 1024);
  seed();
  KovexService& s = start();
  {
    std::lock_guard g(s.service_mutex);
    s.dgs.at(0)->flags |= kxapi::DGF_RESCUE;
  }
  const int vd_changes = listener_->count(kxapiv2::KOVEX_VD);
  s.handle_disk_added(vd_disk_path(1, 0));  // another group's disk
  constexpr uint64_t kReadOnly = 2;
  EXPECT_NE(machine_->vd_disk(0, 0)->state().attributes & kReadOnly, 0u);
  EXPECT_NE(machine_->vd_disk(0, 1)->state().attributes & kReadOnly, 0u);
  EXPECT_EQ(machine_->vd_disk(1, 0)->state().attributes & kReadOnly, 0u);
  // One change per VD of every group, and nothing of a plain disk.
  EXPECT_EQ(listener_->count(kxapiv2::KOVEX_VD), vd_changes + 3);
}

TEST_F(HotplugTest, NothingHappensWhileTheServiceIsNotReady) {
  boot();
  mirror_with_spare_drives();
  KovexService& s = make_service();
  s.handle_pd_event(KOVEX_PD_EVENT_REMOVED, nqn(0));
  s.handle_disk_added("\\\\?\\scsi#disk&ven_kovex&prod_virtual_drive#x");
  s.handle_disk_removed("\\\\?\\x");
  s.handle_nvme_subsys_added(nqn(0));
  EXPECT_TRUE(s.pds.empty());
  EXPECT_EQ(logged("KovexService::handle_disk_added exit"), 0u);
}

}  // namespace

// A new virtual drive's disk set-up writes through its group. While that
// write waits for the kernels, the service lock is free: the kernels may be
// holding it until a member's loss is on record, which takes the worker and
// this lock.
TEST_F(HotplugTest, ANewVirtualDrivesDiskIsSetUpWithTheServiceLockFree) {
  boot();
  add_pd(0, nqn(0));
  add_pd(1, nqn(1));
  add_dg(0, kxapi::DGM_RAID1, {0, 1});
  add_vd(0, 0, 0, 1024);
  seed();
  KovexService& s = start();
  kxsim::test::GroupServer kernels(machine_->arena(), 0, machine_->driver().cpu_count(), s.dgs.at(0)->block_num);
  kernels.reset();
  kernels.set_quiet(true);  // its answers are not taken until a ring is notified
  kernels.start();
  {
    std::lock_guard g(s.service_mutex);
    s.vd_layout_clear_pending.insert(vd_key(0, 0));
  }
  auto q = machine_->driver().dg_queues(0);
  ASSERT_TRUE(q);
  std::atomic<bool> done{false};
  std::thread arrival([&] {
    s.handle_disk_added(vd_disk_path(0, 0));
    done = true;
  });
  const bool waiting = wait_until([&] { return q->outstanding() > 0 && kernels.commands() > 0; });
  bool lock_free = false;
  for (int i = 0; waiting && i < 400 && !lock_free; ++i) {
    if (s.service_mutex.try_lock()) {
      s.service_mutex.unlock();
      lock_free = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(waiting) << "the layout's deletion never reached the group";
  EXPECT_TRUE(lock_free) << "the service lock is held while the disk's set-up waits for the kernels";
  kernels.set_quiet(false);
  while (!done) {
    for (uint32_t r = 1; r <= machine_->driver().cpu_count(); ++r) kxsim::bus::notify(kernels.ring(r));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  arrival.join();
  EXPECT_EQ(machine_->vd_disk(0, 0)->state().layout_deletions, 1u);
}
