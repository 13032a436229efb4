// The RAID data path under the real server core: the GPU thread, the GPU
// engine's host side and the storage model set up and launch the kernels
// on the CPU device; a virtual drive's disk and NBD export carry I/O through
// the group's queues to the member drives.
#include <random>

#include "platform/machine/machine.h"
#include "server/drive/model_enums.h"
#include "server/host/core_test_support.h"

using namespace core_test;

namespace {

class DataPathCoreTest : public CoreTest {};

TEST_F(DataPathCoreTest, ARaid5VirtualDriveCarriesDataThroughTheKernels) {
  engine_->real_kernels = true;
  boot(kDataPathMachine);
  for (int i = 0; i < 4; ++i) add_pd(i, nqn(i));
  add_dg(0, kxapi::DGM_RAID5, {0, 1, 2, 3}, 3 * 8192);
  add_vd(0, 0, 0, 3 * 4096);
  seed();
  KovexService& s = start();
  ASSERT_EQ(s.dgs.at(0)->state, kxapi::DGS_OPTIMAL);
  auto disk = machine_->vd_disk(0, 0);
  ASSERT_TRUE(disk);
  auto store = machine_->driver().volume(0);
  ASSERT_TRUE(store);
  std::vector<uint8_t> data(3 * 4096 * 4096 / 8);
  std::mt19937_64 r(1);
  for (auto& b : data) b = static_cast<uint8_t>(r());
  ASSERT_TRUE(store->write(0, data.data(), data.size()));
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(store->read(0, back.data(), back.size()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(ipc_load(s.ipc_page->gpu_assert), 0u);

  // A member's writes fail: the kernels report it failed, the worker marks
  // it, puts that on record (only then is the write answered), republishes
  // the group degraded and restarts the kernels; the data reads back from
  // the others.
  auto n1 = machine_->controller("n1");
  n1->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, ~0ull, -1, {}});
  std::vector<uint8_t> more(64 * 4096, 0x3C);
  auto answer = write_async(store, 0, more);
  gate_->open();
  ASSERT_TRUE(answer.get());
  std::memcpy(data.data(), more.data(), more.size());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return s.dgs.at(0)->state == kxapi::DGS_DEGRADED;
  }));
  ASSERT_TRUE(store->read(0, back.data(), back.size()));
  EXPECT_EQ(back, data);

  // The drive is good again: it rebuilds from the others, the worker follows
  // the kernels' progress to the end, and the group is optimal.
  n1->clear_io_faults();
  {
    std::lock_guard g(s.service_mutex);
    auto pd = s.dgs.at(0)->find_pd_by_instance(static_cast<uint32_t>(machine_->driver().kernel_id("nqn.test:n1")));
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->set_marker(kxapi::PDM_GOOD), 2);  // back in use: rebuilding
    s.dgs.at(0)->publish_to_gpu();
    s.kick_gpu_thread(false);
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(s.service_mutex);
    return s.dgs.at(0)->state == kxapi::DGS_OPTIMAL;
  }, std::chrono::seconds(60)));
  ASSERT_TRUE(store->read(0, back.data(), back.size()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(ipc_load(s.ipc_page->gpu_assert), 0u);
  EXPECT_TRUE(shutdown());
}

struct Level {
  kxapi::DriveGroupMode mode;
  uint64_t blocks;  // 8192 blocks of each member
  const char* name;
};

class KickBeforeWorker : public DataPathCoreTest, public ::testing::WithParamInterface<Level> {};

// A member's writes fail and a write is done on the others; then a kick
// comes before the worker's pass has read the kernels' report (an
// administrator's command, say). The next generation must not put the member
// back into use: the GPU thread takes the report first (its commit lets the
// held answer go), and every acknowledged block reads back.
TEST_P(KickBeforeWorker, AMemberTheKernelsLostIsNotTrustedByTheNextGeneration) {
  engine_->real_kernels = true;
  boot(kDataPathMachine);
  for (int i = 0; i < 4; ++i) add_pd(i, nqn(i));
  add_dg(0, GetParam().mode, {0, 1, 2, 3}, GetParam().blocks);
  add_vd(0, 0, 0, 1024);
  seed();
  KovexService& s = start();
  gate_->run(0);  // the worker's first pass is over; the next waits for the test
  auto store = machine_->driver().volume(0);
  ASSERT_TRUE(store);
  std::vector<uint8_t> data = random_bytes(256 * 4096, 1);
  ASSERT_TRUE(store->write(0, data.data(), data.size()));

  auto n1 = machine_->controller("n1");
  n1->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, ~0ull, -1, {}});
  std::vector<uint8_t> more(64 * 4096, 0x3C);
  auto answer = write_async(store, 0, more);
  const uint32_t inst = static_cast<uint32_t>(machine_->driver().kernel_id(nqn(1)));
  ASSERT_TRUE(wait_until([&] { return ipc_load(s.ipc_page->pd_state[inst]) == kPDConditionFailed; }));
  n1->clear_io_faults();  // it answers again, with what it held before
  {
    std::lock_guard g(s.service_mutex);
    EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_ONLINE);  // nobody has read the report yet
    EXPECT_TRUE(unanswered(answer));                 // so its loss is not on record
    s.kick_gpu_thread(false);
    EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_FAILED);
    EXPECT_EQ(s.ipc_page->dg_active[0].members[1].state, kxapi::PDS_FAILED);
    EXPECT_TRUE(dg_state_is_active(s.dgs.at(0)->state));
  }
  ASSERT_TRUE(answer.get());
  std::memcpy(data.data(), more.data(), more.size());
  EXPECT_EQ(stale_blocks(*store, 0, data), 0u);
  EXPECT_EQ(logged("DG0/PD1(Inst:" + std::to_string(inst) + ") failed reported by GPU"), 1u);
  EXPECT_TRUE(shutdown());
}

INSTANTIATE_TEST_SUITE_P(Levels, KickBeforeWorker,
                         ::testing::Values(Level{kxapi::DGM_RAID1, 8192, "Raid1"},
                                           Level{kxapi::DGM_RAID10, 2 * 8192, "Raid10"},
                                           Level{kxapi::DGM_RAID5, 3 * 8192, "Raid5"},
                                           Level{kxapi::DGM_RAID6, 2 * 8192, "Raid6"}),
                         [](const ::testing::TestParamInfo<Level>& i) { return std::string(i.param.name); });

// The target write of a rebuild's last window fails, and the worker takes
// the end of the pass before the kernels' report (its failure check ran just
// before the report came). The end must not erase the report: the member is
// failed, not trusted with a row it never got.
TEST_F(DataPathCoreTest, ARebuildWhoseLastTargetWriteFailsLeavesTheMemberFailed) {
  engine_->real_kernels = true;
  boot(kDataPathMachine);
  for (int i = 0; i < 4; ++i) add_pd(i, nqn(i));
  const uint64_t rows = 8192;
  add_dg(0, kxapi::DGM_RAID5, {0, 1, 2, 3}, 3 * rows);
  add_vd(0, 0, 0, 3 * rows);
  seed();
  KovexService& s = start();
  gate_->run(0);
  auto store = machine_->driver().volume(0);
  ASSERT_TRUE(store);
  // The last row: parity on member 0, its first data block on member 1.
  const uint64_t last = (rows - 1) * 3 * 4096;
  std::vector<uint8_t> data = random_bytes(3 * 4096, 2);
  ASSERT_TRUE(store->write(last, data.data(), data.size()));

  auto n1 = machine_->controller("n1");
  const uint32_t inst = static_cast<uint32_t>(machine_->driver().kernel_id(nqn(1)));
  {
    std::lock_guard g(s.service_mutex);
    KovexPhysicalDrive& d = pd(nqn(1));
    ASSERT_GT(d.set_marker(kxapi::PDM_BAD), 0);
    ASSERT_EQ(d.set_marker(kxapi::PDM_GOOD), 2);  // rebuilding from the start
    // What it holds of the last row is not to be trusted, and the rebuild
    // cannot write it.
    std::vector<uint8_t> junk = random_bytes(4096, 3);
    ASSERT_TRUE(n1->write_bytes((rows - 1) * 4096, junk.data(), junk.size()));
    n1->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, (rows - 1) * 8, ~0ull, -1, {}});
    s.dgs.at(0)->publish_to_gpu();
    s.kick_gpu_thread(false);
    ASSERT_EQ(s.dgs.at(0)->state, kxapi::DGS_RECOVERY);
  }
  ASSERT_TRUE(wait_until(
      [&] {
        return ipc_load(s.ipc_page->bg_dg_id) == 0 && ipc_load(s.ipc_page->bg_pos) == ipc_load(s.ipc_page->bg_end) &&
               ipc_load(s.ipc_page->pd_state[inst]) == kPDConditionFailed;
      },
      std::chrono::seconds(120)));
  n1->clear_io_faults();
  {
    std::lock_guard g(s.service_mutex);
    EXPECT_TRUE(s.check_background_progress());  // the end, taken first
    s.kick_gpu_thread(false);
    EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_FAILED);
    EXPECT_EQ(s.dgs.at(0)->state, kxapi::DGS_DEGRADED);
  }
  EXPECT_EQ(stale_blocks(*store, last, data), 0u);
  EXPECT_TRUE(shutdown());
}

}  // namespace
