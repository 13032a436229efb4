// A write that depended on a member's loss is answered only once that loss
// is in kovex.conf: under a configuration file that cannot be saved, and
// under a commit that moves a rebuilding member's position while the kernels
// still count it as holding nothing. The real server core, the kernels on
// the CPU device.
#include "platform/machine/machine.h"
#include "server/drive/member_trust.h"
#include "server/drive/model_enums.h"
#include "server/handlers/kovex_handlers.h"
#include "server/host/core_test_support.h"

using namespace core_test;

namespace {

class TrustBreakTest : public CoreTest {
 protected:
  kxsim::VdVolume& volume() {
    volume_ = machine_->driver().volume(0);
    if (!volume_) {
      ADD_FAILURE() << "no volume exported";
      throw std::runtime_error("no volume");
    }
    return *volume_;
  }
  std::string states() {
    std::lock_guard g(svc_->service_mutex);
    std::string t = "DG0 " + std::to_string(svc_->dgs.at(0)->state);
    for (int i = 0; i < 4; ++i)
      if (svc_->pds.count(nqn(i))) t += " n" + std::to_string(i) + "=" + std::to_string(pd(nqn(i)).state);
    return t;
  }
  uint32_t inst(int i) { return static_cast<uint32_t>(machine_->driver().kernel_id(nqn(i))); }
  KovexService& group(kxapi::DriveGroupMode mode, int n, uint64_t blocks,
                      const std::function<void(kxapi::KovexConfig&)>& edit = {}) {
    return data_group(mode, n, blocks, 0, edit);
  }
  // From now on no save of the configuration file succeeds: the file keeps
  // what its last save wrote.
  void block_saves() {
    kxsim::fail_next("CreateFileA", -1, ERROR_ACCESS_DENIED, "kovex.conf");
    kxsim::fail_next("MoveFileExA", -1, ERROR_ACCESS_DENIED, "kovex.conf");
  }
  // The power goes (the kernels stop where they are, the file and the drives
  // keep what they hold), or the service stops in order (while saves still
  // fail), and the machine starts again with every drive in its slot and the
  // file writable.
  void power_cycle(bool orderly = false) {
    if (orderly)
      EXPECT_TRUE(shutdown());
    else
      crash();
    kxsim::clear_faults();
    volume_.reset();
    KovexEventDB::release_instance();
    engine_ = std::make_shared<TestGpuEngine>();
    engine_->real_kernels = true;
    kernel_.reset();
    machine_.reset();
    boot(kDataPathMachine);
    restart();
  }

  std::shared_ptr<kxsim::VdVolume> volume_;
};

// A member is lost while the configuration cannot be saved: its loss is not
// on record, yet the generation that runs without it answers writes at once
// (only members lost inside a generation hold answers, and a hole in the
// slot counts as on record). The power goes; the file still holds the
// member as online, it is back in its slot, and the restart trusts it: the
// dirty group resynchronises from it (a mirror copies it over the good copy,
// parity is made to agree with it) and an acknowledged write is gone. An
// orderly stop while saves fail ends the same way: it reports the stop done
// with the file as the last save left it.
struct LostUnsaved {
  const char* name;
  kxapi::DriveGroupMode mode;
  int members;
  uint64_t blocks;
  int lost;        // the member lost
  bool by_report;  // lost by the kernels' report of a failed write (else pulled)
  bool orderly;    // the service is stopped in order (else the power goes)
};
std::string lost_unsaved_name(const ::testing::TestParamInfo<LostUnsaved>& i) { return i.param.name; }
void PrintTo(const LostUnsaved& c, std::ostream* os) { *os << c.name; }

class LostWhileSavesFail : public TrustBreakTest, public ::testing::WithParamInterface<LostUnsaved> {};

TEST_P(LostWhileSavesFail, NoWriteIsAnsweredThatARestartCanUndo) {
  const LostUnsaved& c = GetParam();
#if defined(__SANITIZE_THREAD__)
  // The held write waits out the members' time-out, which the thread
  // sanitizer stretches past the test's bound; the pulled rows run.
  if (c.by_report) GTEST_SKIP() << "waits out the members' time-out";
#endif
  KovexService& s = group(c.mode, c.members, c.blocks);
  const std::string name = "n" + std::to_string(c.lost);
  const std::vector<uint8_t> old = random_bytes(256 * 4096, 3);
  ASSERT_TRUE(volume().write(0, old.data(), old.size()));

  block_saves();
  if (c.by_report) {
    // A write over blocks 128..191 that the member fails: held (its loss
    // cannot be saved) until the members' time-out. The worker takes the
    // report; its commit fails, and the generation it kicks runs without
    // the member.
    machine_->controller(name)->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, ~0ull, -1, {}});
    std::thread losing([&] {
      const std::vector<uint8_t> x(64 * 4096, 0x3C);
      volume().write(128 * 4096, x.data(), x.size());
    });
    ASSERT_TRUE(wait_until([&] { return ipc_load(s.ipc_page->pd_state[inst(c.lost)]) == kPDConditionFailed; }));
    gate_->run(1);
    losing.join();
    std::lock_guard g(s.service_mutex);
    ASSERT_EQ(pd(nqn(c.lost)).state, kxapi::PDS_FAILED);
  } else {
    ASSERT_EQ(machine_->pull(name), "");
    std::lock_guard g(s.service_mutex);
    if (s.handle_pd_removed(nqn(c.lost))) s.kick_gpu_thread(false);
    ASSERT_EQ(pd(nqn(c.lost)).state, kxapi::PDS_MISSING);
  }
  // Blocks 0..127: the write under test.
  const std::vector<uint8_t> more = random_bytes(128 * 4096, 5);
  const bool acked = volume().write(0, more.data(), more.size());
  power_cycle(c.orderly);
  gate_->open();
  if (!acked) return;  // not acknowledged: nothing is bound
  EXPECT_NE(pd(nqn(c.lost)).state, kxapi::PDS_ONLINE) << name << " missed an acknowledged write: " << states();
  EXPECT_EQ(stale_blocks(volume(), 0, more), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, LostWhileSavesFail,
    ::testing::Values(LostUnsaved{"Raid1PulledCrash", kxapi::DGM_RAID1, 2, 8192, 0, false, false},
                      LostUnsaved{"Raid1ReportedCrash", kxapi::DGM_RAID1, 2, 8192, 0, true, false},
                      LostUnsaved{"Raid5PulledCrash", kxapi::DGM_RAID5, 4, 3 * 8192, 1, false, false},
                      LostUnsaved{"Raid5ReportedCrash", kxapi::DGM_RAID5, 4, 3 * 8192, 1, true, false},
                      LostUnsaved{"Raid1PulledStop", kxapi::DGM_RAID1, 2, 8192, 0, false, true},
                      LostUnsaved{"Raid5ReportedStop", kxapi::DGM_RAID5, 4, 3 * 8192, 1, true, true}),
    lost_unsaved_name);

// A member rebuilds from 0, so the kernels count its loss as on record
// (IPCPage::loss_recorded). A request that commits the member's record
// without a new generation (locating it) saves its rebuild position: the
// file now trusts it below that position, while the bit stays raised. A
// write below the position that the member then fails is answered at once,
// before its failure is on record.
TEST_F(TrustBreakTest, AWriteThatLosesARebuildingMemberWaitsForTheLossAfterItsPositionIsSaved) {
  KovexService& s = group(kxapi::DGM_RAID1, 2, 8192, [](kxapi::KovexConfig& c) {
    auto& m = (*c.mutable_pd_map_v3())[1];
    m.set_flags(m.flags() | kxapi::PDF_DEGRADED);
    m.set_rebuild_pos(0);
  });
  ASSERT_EQ(s.dgs.at(0)->state, kxapi::DGS_RECOVERY);
  const uint32_t bit = 1u << inst(1);
  EXPECT_NE(ipc_load(s.ipc_page->loss_recorded) & bit, 0u);  // from 0: holds nothing
  // The rebuild crawls past the volume's rows; the worker learns how far.
  auto n1 = machine_->controller("n1");
  auto blocks = [&](uint64_t b) { return (b * 4096) >> n1->lba_shift(); };
  n1->add_io_fault({kxsim::NvmeFaultKind::Latency, 0, 0x01, blocks(1024), ~0ull, -1, std::chrono::seconds(2)});
  uint64_t pos = 0;
  ASSERT_TRUE(wait_until([&] {
    gate_->run(1);
    std::lock_guard g(s.service_mutex);
    pos = pd(nqn(1)).rebuild_pos;
    return pd(nqn(1)).state == kxapi::PDS_REBUILD && pos != KOVEX_NO_POS && pos >= 512 * 8;
  }, std::chrono::seconds(120)));
  {
    // Locating it: the handler copies its record, with the position, and commits.
    KovexRequestHandlers handlers(svc_);
    kxapi::PhysicalDriveEditRequest req;
    req.set_pd_id(1);
    req.set_attr("locating");
    req.set_val("start");
    kxapi::PhysicalDriveEditReply reply;
    ASSERT_TRUE(handlers.PhysicalDriveEdit(nullptr, &req, &reply).ok());
  }
  const auto before = saved_config().pd_map_v3().at(1);
  ASSERT_FALSE(record_holds_nothing(before, 0)) << "the file trusts n1 below " << before.rebuild_pos();

  n1->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, blocks(256) - 1, -1, {}});
  const std::vector<uint8_t> more(64 * 4096, 0x3C);
  // The worker is held: nothing can put n1's failure on record, so a sound
  // engine holds the answer until the members' time-out and fails it.
  const bool acked = volume().write(0, more.data(), more.size());
  EXPECT_EQ(ipc_load(s.ipc_page->pd_state[inst(1)]), kPDConditionFailed);
  const auto rec = saved_config().pd_map_v3().at(1);
  if (acked)
    EXPECT_TRUE(record_holds_nothing(rec, 0))
        << "a write n1 failed was answered while kovex.conf holds n1 rebuilt up to sector " << rec.rebuild_pos();
  gate_->open();
  n1->clear_io_faults();
}

}  // namespace

namespace {

// A group the file already holds as running without a member starts while
// no save can be made: the hole is on record (the file it was loaded from
// says so), so its writes are answered as any degraded group's, not held
// for a save that cannot come.
TEST_F(TrustBreakTest, AHoleTheLoadedFileHoldsDoesNotHoldWritesWhileSavesFail) {
  engine_->real_kernels = true;
  boot(kDataPathMachine);
  add_pd(0, nqn(0));
  add_pd(1, nqn(1));
  add_dg(0, kxapi::DGM_RAID1, {0, 1}, 8192);
  add_vd(0, 0, 0, 256);
  auto& m = (*config_->rec().mutable_pd_map_v3())[1];
  m.set_flags(m.flags() | kxapi::PDF_ERROR);
  seed();
  block_saves();
  KovexService& s = start();
  gate_->run(0);
  {
    std::lock_guard g(s.service_mutex);
    ASSERT_EQ(pd(nqn(1)).state, kxapi::PDS_FAILED) << states();
  }
  const std::vector<uint8_t> data = random_bytes(64 * 4096, 9);
  EXPECT_TRUE(volume().write(0, data.data(), data.size()));
  EXPECT_EQ(ipc_load(s.ipc_page->holes_unrecorded), 0u);
  gate_->open();
}

}  // namespace

namespace {

// A member whose command is answered past the members' time-out is given up
// and its controller stopped; the writes that went to it meanwhile are held
// until its loss is on record. The worker runs its passes freely: every write is
// acknowledged, none fails for a loss the host had all the time to record.
TEST_F(TrustBreakTest, WritesAroundAMemberGivenUpAreAnsweredOnceItsLossIsOnRecord) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a member answering past the time-out, which the thread sanitizer stretches past the test's bound";
#endif
  KovexService& s = group(kxapi::DGM_RAID1, 2, 8192);
  gate_->open();
  kxsim::NvmeFault late;
  late.kind = kxsim::NvmeFaultKind::Latency;
  late.opcode = 0xFF;  // the first command n0 takes, a write of one of the writers
  late.remaining = 1;
  late.latency = std::chrono::seconds(12);
  machine_->controller("n0")->add_io_fault(late);
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, done{0};
  kxsim::VdVolume& vol = volume();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      const std::vector<uint8_t> x = random_bytes(8 * 4096, 20 + t);
      for (uint64_t i = 0; !stop; ++i) {
        if (!vol.write(((t * 8 + i % 8) * 8) * 4096, x.data(), x.size())) ++failed;
        ++done;
      }
    });
  const bool lost = wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return pd(nqn(0)).state != kxapi::PDS_ONLINE;
  }, std::chrono::seconds(60));
  EXPECT_TRUE(lost) << states();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0) << "of " << done.load() << " writes; " << states();
}

}  // namespace
