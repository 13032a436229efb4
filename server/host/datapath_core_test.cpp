// The RAID data path under the real server core: the GPU thread, the GPU
// engine's host side and the storage model set up and launch the kernels
// on the CPU device; a virtual drive's disk and NBD export carry I/O through
// the group's queues to the member drives.
#include <random>

#include "platform/machine/machine.h"
#include "server/host/core_test_support.h"

using namespace core_test;

namespace {

const char* kDataPathMachine = R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: true, kern_pages: 2048, gpu_pages: 4096}
drives:
  - {name: n0, nqn: "nqn.test:n0", serial: SN0, size: 64MiB, reserved_tail: 8MiB, pci: "0000:3b:00.0", driver: product}
  - {name: n1, nqn: "nqn.test:n1", serial: SN1, size: 64MiB, reserved_tail: 8MiB, pci: "0000:3c:00.0", driver: product}
  - {name: n2, nqn: "nqn.test:n2", serial: SN2, size: 64MiB, reserved_tail: 8MiB, pci: "0000:3d:00.0", driver: product}
  - {name: n3, nqn: "nqn.test:n3", serial: SN3, size: 64MiB, reserved_tail: 8MiB, pci: "0000:3e:00.0", driver: product}
  - {name: sys, kind: sata, size: 1GiB, system_disk: true}
gpu: {multiprocessors: 10}
)";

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
  // it, republishes the group degraded and restarts the kernels; the data
  // reads back from the others.
  auto n1 = machine_->controller("n1");
  n1->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, ~0ull, -1, {}});
  std::vector<uint8_t> more(64 * 4096, 0x3C);
  ASSERT_TRUE(store->write(0, more.data(), more.size()));
  std::memcpy(data.data(), more.data(), more.size());
  gate_->open();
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

}  // namespace
