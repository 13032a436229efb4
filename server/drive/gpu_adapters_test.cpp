// The storage model on the GPU engine itself: member and group queues set up
// in the process-wide host queue-pair table through the real DMA space, and a
// group published into the real shared page.
#include "server/drive/gpu_adapters.h"

#include <gtest/gtest.h>

#include "server/drive/drive_factory.h"
#include "server/drive/drive_group.h"
#include "server/drive/drive_test_util.h"
#include "server/gpu/gpu_test_env.h"
#include "server/gpu/queue_pairs.h"

namespace {

// Only p2 sets force_dblfwd, so the one machine covers both a drive with its own doorbell and one
// that goes through the forwarding page.
const char* kEngineMachine = R"(
system: {processors: 16}
driver: {poll_threads: false, pool_nodes: [0], kern_pages: 32, gpu_pages: 16}
drives:
  - {name: p0, nqn: "nqn.test:p0", size: 256MiB, pci: "0000:3d:00.0", driver: product}
  - {name: p1, nqn: "nqn.test:p1", size: 256MiB, pci: "0000:3e:00.0", driver: product}
  - {name: p2, nqn: "nqn.test:p2", size: 256MiB, pci: "0000:3f:00.0", driver: product, force_dblfwd: true}
)";

class DriveOnGpuEngineTest : public gpu_test::GpuMachineTest {
 protected:
  const char* machine_yaml() override { return kEngineMachine; }
};

TEST_F(DriveOnGpuEngineTest, QueuesAndSlotThroughTheEngine) {
  create_dma();
  auto dma = drive_dma_space(dma_);
  auto gpu = drive_gpu_device(gpu_);
  ASSERT_TRUE(dma && gpu);
  EXPECT_FALSE(drive_dma_space(nullptr));
  // Cleared first, so that the non-zero states and slot values expected below must have been
  // written during this test.
  auto* page = reinterpret_cast<IPCPage*>(dma_->get_ipc_page().host);
  std::memset(page, 0, sizeof(*page));

  std::vector<std::shared_ptr<KovexPhysicalDrive>> members;
  std::set<int> dirty;
  for (int i = 0; i < 3; ++i) {
    // The loop index builds the nqn, which ties drive i to entry p0, p1 or p2 of kEngineMachine.
    // That is why members[2] is the one with forced forwarding.
    auto cfg = drive_test::pd_config(i, "nqn.test:p" + std::to_string(i), kxapi::PDT_NVME_PCI);
    auto pd = create_physical_drive(kernel_, dma, gpu, nullptr, page, cfg);
    ASSERT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD);
    pd->bind_to_dg(0, 0);
    pd->map_doorbell();
    pd->reset_qps(dirty);
    members.push_back(pd);
  }
  EXPECT_EQ(members[2]->dblfwd, 1);  // forced by the driver: the forwarding page
  for (const auto& pd : members) {
    const uint32_t kid = static_cast<uint32_t>(pd->kernel_id);
    const NVMeQueuePair& qp = host_nvme_qps()[member_qp_index(kid, 2)];
    EXPECT_EQ(qp.valid, 1);
    EXPECT_EQ(qp.qid, 2);
    EXPECT_EQ(qp.sq_phys, dma_->get_sq_mem(kid, 2, false).physical);
    EXPECT_EQ(qp.cq_host, dma_->get_cq_mem(kid, 2, false).host);
    const DMAAddr db = pd->get_doorbell();
    EXPECT_NE(db.physical, 0u);
    // NVMe gives each queue id a submission and a completion doorbell, side by side. The
    // submission doorbell of queue q is therefore 2 * q strides from the base, which is 4 strides
    // for queue 2.
    EXPECT_EQ(qp.sq_db_host, db.host + 2 * 2 * pd->get_doorbell_stride());
    EXPECT_EQ(page->pd_state[kid], static_cast<uint32_t>(kxapi::PDS_ONLINE));
  }
  EXPECT_EQ(members[2]->get_doorbell().physical, dma_->get_dblfw_page(members[2]->kernel_id).physical);

  auto dg = create_dg(1, kxapi::DGM_RAID5, 1000, members, page, kernel_, kxapi::DGF_SKIP_HEAD_STRIPE, 9,
                      KOVEX_NO_POS, kxapi::DGIT_DEFAULT, kxapi::RBS_HIGH, DgOrigin::created);
  init_dg_qps(*dg, *dma, dirty);
  // The set gathers indexes over the reset_qps calls and init_dg_qps: 3 * 65 = 195 for the members
  // and 128 for the group, 323 in all. A set drops duplicates, so the sum also shows that no
  // member shares a record with another member or with the group.
  EXPECT_EQ(dirty.size(), 3u * 65 + 128);
  const NVMeQueuePair& dq = host_nvme_qps()[dg_qp_index(1, 128)];
  EXPECT_EQ(dq.valid, 1);
  EXPECT_EQ(dq.sq_phys, dma_->get_dgq_sq_mem(1, 128).physical);
  // Doorbells on the group's page are 4 bytes apart, two per queue, so queue 128 has its
  // submission doorbell 2 * 128 * 4 = 1024 bytes in.
  EXPECT_EQ(dq.sq_db_dev, dma_->get_dg_dbl_page(1).device + 2 * 128 * 4);
  EXPECT_EQ(host_nvme_qps()[dg_qp_index(2, 1)].valid, 0xFF);  // no other group's records
  EXPECT_EQ(page->dg_pending[1].member_count, 3);
  EXPECT_EQ(page->dg_pending[1].state, kxapi::DGS_OPTIMAL);
  EXPECT_EQ(page->dg_pending[1].members[0].instance, static_cast<uint8_t>(members[0]->kernel_id));
  // The type byte holds the host-queue flag beside the drive type, so one comparison checks both.
  EXPECT_EQ(page->dg_pending[1].members[2].drive_type, kxapi::PDT_NVME_PCI | kMemberHostQueues);

  // Flushing the queued unmappings comes last, so that it also covers whatever the steps before it
  // have queued.
  for (const auto& pd : members) pd->unmap_doorbell();
  members.clear();
  dg.reset();
  gpu_->unmap_queued_host_mem();
}

}  // namespace
