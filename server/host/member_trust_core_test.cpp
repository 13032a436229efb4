// Member trust through the real server core and the kernels on the CPU
// device: every route by which a member that missed acknowledged writes
// could be trusted again (an orderly stop, a resync's end, an arrival of a
// present drive) ends with it out until a pass has rebuilt it, and each loss
// is confirmed to the kernels only once it is in the configuration file.
#include <fstream>

#include "platform/machine/machine.h"
#include "platform/win/sim_notify.h"
#include "server/drive/model_enums.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/host/core_test_support.h"
#include "server/host/current_objects.h"
#include "server/host/device_events.h"
#include "server/os/kdrv.h"

using namespace core_test;

namespace {

// Bytes of a member's data area that the groups below use (8192 blocks).
constexpr uint64_t kMemberData = 8192ull * 4096;

class MemberTrustCoreTest : public CoreTest {
 protected:
  void TearDown() override {
    stop_console_device_thread();
    current_service.clear();
    CoreTest::TearDown();
  }
  uint32_t inst(int i) { return static_cast<uint32_t>(machine_->driver().kernel_id(nqn(i))); }
  kxsim::VdVolume& volume() {
    auto v = machine_->driver().volume(0);
    EXPECT_TRUE(v);
    volume_ = v;
    return *v;
  }
  KovexService& group(kxapi::DriveGroupMode mode, int n, uint64_t blocks, uint32_t flags = 0) {
    return data_group(mode, n, blocks, flags);
  }
  // Data acknowledged, then more while n1's writes fail (done on the
  // others); returns once the kernels have reported n1 lost, with n1
  // answering again (with what it held before). That write's answer waits in
  // `held_` until n1's loss is on record, which the worker held between
  // passes has not done. The bytes acknowledged once it is answered.
  std::vector<uint8_t> lose_n1_by_a_write() {
    std::vector<uint8_t> data = random_bytes(256 * 4096, 1);
    EXPECT_TRUE(volume().write(0, data.data(), data.size()));
    auto n1 = machine_->controller("n1");
    n1->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, ~0ull, -1, {}});
    std::vector<uint8_t> more(64 * 4096, 0x3C);
    held_ = write_async(volume_, 0, more);
    std::memcpy(data.data(), more.data(), more.size());
    const uint32_t i = inst(1);
    EXPECT_TRUE(wait_until([&] { return ipc_load(svc_->ipc_page->pd_state[i]) == kPDConditionFailed; }));
    EXPECT_TRUE(unanswered(held_));
    n1->clear_io_faults();
    return data;
  }
  // A member's data area as its medium holds it.
  std::vector<uint8_t> medium(int member, uint64_t len = kMemberData) {
    std::vector<uint8_t> x(len);
    EXPECT_TRUE(machine_->controller("n" + std::to_string(member))->read_bytes(0, x.data(), len));
    return x;
  }
  // What a member held before: none of the group's data.
  void junk(int member, uint64_t len = kMemberData) {
    const std::vector<uint8_t> j = random_bytes(1 << 20, 99);
    for (uint64_t off = 0; off < len; off += j.size())
      ASSERT_TRUE(machine_->controller("n" + std::to_string(member))->write_bytes(off, j.data(), j.size()));
  }
  bool group_is(kxapi::DriveGroupState st, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return wait_until(
        [&] {
          std::lock_guard g(svc_->service_mutex);
          return svc_->dgs.at(0)->state == st;
        },
        limit);
  }
  // The device-event intake of console mode, delivering to the service.
  void listen() {
    current_service.set(svc_.get());
    start_console_device_thread(kernel_->get());
  }

  std::shared_ptr<kxsim::VdVolume> volume_;
  std::future<bool> held_;
};

// A level and the members a group of it has here.
struct Level {
  kxapi::DriveGroupMode mode;
  int members;
  uint64_t blocks;  // 8192 blocks of each member
  const char* name;
};
std::string level_name(const ::testing::TestParamInfo<Level>& i) { return i.param.name; }

class OrderlyStop : public MemberTrustCoreTest, public ::testing::WithParamInterface<Level> {};

// The kernels report a member lost, and an orderly stop comes
// before the worker's pass has read the report: the stop takes it once the
// last generation has drained, before the group is marked clean. After the
// restart the member is out and every acknowledged block reads back.
TEST_P(OrderlyStop, TakesTheKernelsReportBeforeTheGroupIsMarkedClean) {
  group(GetParam().mode, GetParam().members, GetParam().blocks);
  const std::vector<uint8_t> data = lose_n1_by_a_write();
  EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_ONLINE);  // nobody has read the report yet
  EXPECT_TRUE(shutdown_with_worker_held());
  EXPECT_TRUE(held_.get());  // answered once the stop put the loss on record
  const auto saved = saved_config();
  EXPECT_NE(saved.pd_map_v3().at(1).flags() & kxapi::PDF_ERROR, 0u);
  EXPECT_EQ(saved.dg_map().at(0).flags() & kxapi::DGF_DIRTY, 0u);  // stopped cleanly

  restart();
  EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_FAILED);
  EXPECT_EQ(stale_blocks(volume(), 0, data), 0u);
  EXPECT_TRUE(shutdown());
}

INSTANTIATE_TEST_SUITE_P(Levels, OrderlyStop,
                         ::testing::Values(Level{kxapi::DGM_RAID1, 2, 8192, "Raid1"},
                                           Level{kxapi::DGM_RAID5, 4, 3 * 8192, "Raid5"}),
                         level_name);

// An arrival event for a member that never left (its removal was
// missed) comes while the kernels' report of it is unread: the arrival takes
// the report before its removal and re-plug would overwrite it, so the
// member stays failed and nothing stale is read.
TEST_F(MemberTrustCoreTest, AnArrivalOfAPresentMemberTakesTheKernelsReportFirst) {
  KovexService& s = group(kxapi::DGM_RAID5, 4, 3 * 8192);
  const std::vector<uint8_t> data = lose_n1_by_a_write();
  {
    std::lock_guard g(s.service_mutex);
    EXPECT_TRUE(s.handle_pd_added(nqn(1), false));
    s.kick_gpu_thread(false);
    EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_FAILED);
    EXPECT_TRUE(dg_state_is_active(s.dgs.at(0)->state));
  }
  EXPECT_TRUE(held_.get());  // the arrival's commit put the loss on record
  EXPECT_EQ(stale_blocks(volume(), 0, data), 0u);
  EXPECT_NE(saved_config().pd_map_v3().at(1).flags() & kxapi::PDF_ERROR, 0u);
}

class ResyncDuringRebuild : public MemberTrustCoreTest, public ::testing::WithParamInterface<Level> {};

// A resync writes the members it can read; it never makes a
// rebuilding member whole. A group stored dirty (an unclean stop during a
// rebuild) whose last member rebuilds from 0 and holds junk: after the
// resync that member rebuilds, and only then is the group optimal, with the
// member holding again what it held before the junk.
TEST_P(ResyncDuringRebuild, LeavesTheRebuildingMemberToItsRebuild) {
  const int rebuilding = GetParam().members - 1;
  group(GetParam().mode, GetParam().members, GetParam().blocks);
  const std::vector<uint8_t> data = random_bytes(256 * 4096, 7);
  ASSERT_TRUE(volume().write(0, data.data(), data.size()));
  EXPECT_TRUE(shutdown());
  // As an unclean stop during the member's rebuild from 0 leaves things.
  kxapi::KovexConfig left = saved_config();
  auto& dg = (*left.mutable_dg_map())[0];
  dg.set_flags(dg.flags() | kxapi::DGF_DIRTY);
  auto& m = (*left.mutable_pd_map_v3())[rebuilding];
  m.set_flags(m.flags() | kxapi::PDF_DEGRADED);
  m.set_rebuild_pos(0);
  const std::vector<uint8_t> held = medium(rebuilding);
  junk(rebuilding);
  config_ = std::make_shared<KovexConfig>();
  config_->rec() = left;
  seed();
  new_process();
  gate_ = std::make_shared<PassGate>();
  KovexService& s = start();
  ASSERT_EQ(s.dgs.at(0)->state, kxapi::DGS_RESYNC);
  gate_->open();
  ASSERT_TRUE(group_is(kxapi::DGS_OPTIMAL, std::chrono::seconds(240))) << log_->text();
  EXPECT_TRUE(medium(rebuilding) == held);
  EXPECT_EQ(stale_blocks(volume(), 0, data), 0u);
  EXPECT_TRUE(shutdown());
}

INSTANTIATE_TEST_SUITE_P(Levels, ResyncDuringRebuild,
                         ::testing::Values(Level{kxapi::DGM_RAID1, 2, 8192, "Raid1"},
                                           Level{kxapi::DGM_RAID10, 4, 2 * 8192, "Raid10"}),
                         level_name);

// A member of a three-way mirror leaves during its resync, misses writes
// and returns. The resync starts again and ends; the member is rebuilt
// before it is trusted, not made whole by the resync's end.
TEST_F(MemberTrustCoreTest, AMemberReturningDuringAResyncIsRebuiltNotResynced) {
  KovexService& s = group(kxapi::DGM_RAID1, 3, 8192, kxapi::DGF_DIRTY);
  ASSERT_EQ(s.dgs.at(0)->state, kxapi::DGS_RESYNC);
  listen();
  ASSERT_EQ(machine_->pull("n2"), "");
  kxsim::flush_notifications();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return pd(nqn(2)).state == kxapi::PDS_MISSING;
  }));
  const std::vector<uint8_t> data = random_bytes(256 * 4096, 5);
  ASSERT_TRUE(volume().write(0, data.data(), data.size()));
  ASSERT_EQ(machine_->reinsert("n2"), "");
  kxsim::flush_notifications();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return pd(nqn(2)).state == kxapi::PDS_REBUILD;
  })) << log_->text();
  gate_->open();
  ASSERT_TRUE(group_is(kxapi::DGS_OPTIMAL, std::chrono::seconds(240))) << log_->text();
  EXPECT_TRUE(medium(2, data.size()) == medium(0, data.size()));
  EXPECT_EQ(stale_blocks(volume(), 0, data), 0u);
}

// The kernels are told a loss is on record (the
// member's bit of IPCPage::loss_recorded) only once a commit that holds it
// has saved the configuration file; a failed save confirms nothing, its
// retry does. The next generation starts with the bit of the member it
// runs without already set.
TEST_F(MemberTrustCoreTest, ALossIsConfirmedToTheKernelsOnlyOnceTheFileHoldsIt) {
  KovexService& s = group(kxapi::DGM_RAID5, 4, 3 * 8192);
  const fs::path conf = root_ / "Program Files" / "Tessavolt" / "conf" / "kovex.conf";
  lose_n1_by_a_write();
  const uint32_t bit = 1u << inst(1);
  fs::remove(conf);
  fs::create_directories(conf / "blocked");
  gate_->run(1);  // takes the report; its commit cannot save
  {
    std::lock_guard g(s.service_mutex);
    EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_FAILED);
    EXPECT_EQ(ipc_load(s.ipc_page->loss_recorded) & bit, 0u);
  }
  // Its loss could not be put on record, so the write that lost n1 is not
  // acknowledged: at the members' time-out it is answered with an error.
  EXPECT_FALSE(held_.get());
  fs::remove_all(conf);
  gate_->run(1);  // saved again
  {
    std::lock_guard g(s.service_mutex);
    EXPECT_NE(ipc_load(s.ipc_page->loss_recorded) & bit, 0u);
    EXPECT_NE(saved_config().pd_map_v3().at(1).flags() & kxapi::PDF_ERROR, 0u);
    s.kick_gpu_thread(false);
    EXPECT_NE(ipc_load(s.ipc_page->loss_recorded) & bit, 0u);
  }
}


// A member that is not in use once it is back is not armed for the kernels
// and gives its doorbell back: one that returns offline, and one whose
// controller cannot be disabled when it is set up on its return (the drive
// is taken away then, and the generation starts without it, its loss on
// record, so that writes go on without waiting for it).
struct Return {
  const char* name;
  bool offline;         // taken offline before it is pulled
  bool disable_fails;   // disabling its controller on its return fails
  kxapi::PhysicalDriveState after;
};

class ReturningMember : public MemberTrustCoreTest, public ::testing::WithParamInterface<Return> {};

TEST_P(ReturningMember, IsArmedOnlyWhenInUseAndNeverLeftMapped) {
  KovexService& s = group(kxapi::DGM_RAID5, 4, 3 * 8192);
  std::vector<uint8_t> data = random_bytes(256 * 4096, 21);
  ASSERT_TRUE(volume().write(0, data.data(), data.size()));
  auto& n1 = dynamic_cast<NVMePCIDrive&>(pd(nqn(1)));
  ASSERT_NE(n1.doorbell_map.physical, 0u);  // armed at the start
  std::lock_guard g(s.service_mutex);
  if (GetParam().offline) {
    ASSERT_EQ(n1.set_marker(kxapi::PDM_OFFLINE), 3);
    s.queue_unmap(s.pds.at(nqn(1)));
    s.config->update_physical_drive(n1);
    s.commit_config();
    ASSERT_EQ(s.kick_gpu_thread(false), 0);
  }
  ASSERT_TRUE(s.handle_pd_removed(nqn(1)));
  ASSERT_EQ(s.kick_gpu_thread(false), 0);
  ASSERT_EQ(s.kick_gpu_thread(false), 0);  // the generation that could ring it has ended
  ASSERT_EQ(n1.doorbell_map.physical, 0u);
  if (GetParam().disable_fails)
    kxsim::fail_next("DeviceIoControl", 1, ERROR_IO_DEVICE, std::to_string(IOCTL_PCI_NVME_CTRLER_DISABLE));
  ASSERT_TRUE(s.handle_pd_added(nqn(1), true));
  ASSERT_EQ(s.kick_gpu_thread(false), 0);
  kxsim::clear_faults();
  EXPECT_EQ(n1.state, GetParam().after);
  EXPECT_FALSE(pd_is_in_use(s.ipc_page->dg_active[0].members[1].state));
  if (n1.doorbell_map.physical != 0)
    EXPECT_NE(std::find(s.pds_to_unmap.begin(), s.pds_to_unmap.end(), s.pds.at(nqn(1))), s.pds_to_unmap.end());
  ASSERT_EQ(s.kick_gpu_thread(false), 0);
  EXPECT_EQ(n1.doorbell_map.physical, 0u);
  // The group runs on the others, and no write waits for the member.
  const std::vector<uint8_t> more = random_bytes(64 * 4096, 22);
  ASSERT_TRUE(volume().write(0, more.data(), more.size()));
  std::memcpy(data.data(), more.data(), more.size());
  EXPECT_EQ(stale_blocks(volume(), 0, data), 0u);
  EXPECT_TRUE(dg_state_is_active(s.dgs.at(0)->state));
}

INSTANTIATE_TEST_SUITE_P(Returns, ReturningMember,
                         ::testing::Values(Return{"Offline", true, false, kxapi::PDS_OFFLINE},
                                           Return{"ControllerNotDisabled", false, true, kxapi::PDS_MISSING}),
                         [](const ::testing::TestParamInfo<Return>& i) { return std::string(i.param.name); });
}  // namespace

namespace {

// A write that loses a member is answered only once
// the loss is in kovex.conf (the kernels hold its answer until the member's
// loss-recorded bit is set, which the worker's commit raises); a crash right
// after that answer restarts with the member out, and the data as answered
// (a mirror: a parity group that was not stopped cleanly with a member out
// is failed, as a write hole may have cost it data).
TEST_F(MemberTrustCoreTest, ACrashRightAfterAnAnswerThatLostAMemberKeepsTheMemberOut) {
  KovexService& s = group(kxapi::DGM_RAID1, 2, 8192);
  std::vector<uint8_t> data = random_bytes(256 * 4096, 11);
  ASSERT_TRUE(volume().write(0, data.data(), data.size()));
  machine_->controller("n1")->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, ~0ull, -1, {}});
  const std::vector<uint8_t> more(64 * 4096, 0x5A);
  auto answer = write_async(volume_, 0, more);
  const uint32_t i = inst(1);
  ASSERT_TRUE(wait_until([&] { return ipc_load(s.ipc_page->pd_state[i]) == kPDConditionFailed; }));
  // The worker is held: nobody has put the loss on record, so no answer.
  EXPECT_TRUE(unanswered(answer));
  EXPECT_EQ(saved_config().pd_map_v3().at(1).flags() & kxapi::PDF_ERROR, 0u);
  gate_->run(1);
  ASSERT_TRUE(answer.get());
  std::memcpy(data.data(), more.data(), more.size());
  machine_->controller("n1")->clear_io_faults();
  crash();
  restart();
  EXPECT_NE(pd(nqn(1)).state, kxapi::PDS_ONLINE);
  EXPECT_EQ(stale_blocks(volume(), 0, data), 0u);
}

}  // namespace
