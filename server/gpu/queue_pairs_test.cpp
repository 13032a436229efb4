// The host queue-pair table and its records, set up from the DMA space.
#include <cstring>

#include "server/gpu/gpu_test_env.h"

namespace {

using gpu_test::GpuMachineTest;
using gpu_test::LogCapture;

bool all_ff(const NVMeQueuePair& qp) {
  const auto* b = reinterpret_cast<const uint8_t*>(&qp);
  for (size_t i = 0; i < sizeof qp; ++i)
    if (b[i] != 0xFF) return false;
  return true;
}

class QueuePairTest : public GpuMachineTest {};

TEST_F(QueuePairTest, RecordsNeverSetUpKeepAllOnes) {
  reset_host_nvme_qps();
  for (unsigned i = 0; i < kNVMeQueuePairs; ++i) ASSERT_TRUE(all_ff(host_nvme_qps()[i])) << i;
  // Record 2591 is the last one: group 3, queue 128 gives 2080 + 3 * 128 + 127.
  EXPECT_EQ(host_nvme_qps()[2591].valid, 0xFF);
}

TEST_F(QueuePairTest, DriveGroupAndMemberQueuesFromTheDmaSpace) {
  create_dma();
  struct Case {
    const char* name;
    uint32_t index;
    uint16_t qid;
    uint32_t stride;
    DMAAddr db, sq, cq;
    int kind;
    uint64_t sq_db, cq_db;
    size_t sq_bytes, cq_bytes;
  };
  // The expected doorbell offsets follow from queue id and stride: submission at 2 * qid * stride,
  // completion one stride later. Queue 65 with stride 4 gives 520 and 524; queue 2 with stride 16
  // gives 64 and 80. The cases take in the last member record (2079) and the last record of the
  // table (2591).
  const Case cases[] = {
      {"DG2 queue 1 on its doorbell page", dg_qp_index(2, 1), 1, 4, dma_->get_dg_dbl_page(2),
       dma_->get_dgq_sq_mem(2, 1), dma_->get_dgq_cq_mem(2, 1), 0, 8, 12, kDGSQBytes, kDGCQBytes},
      {"DG3 queue 128", dg_qp_index(3, 128), 128, 4, dma_->get_dg_dbl_page(3), dma_->get_dgq_sq_mem(3, 128),
       dma_->get_dgq_cq_mem(3, 128), 0, 1024, 1028, kDGSQBytes, kDGCQBytes},
      {"PD31 queue 65 through its forwarding page", member_qp_index(31, 65), 65, 4, dma_->get_dblfw_page(31),
       dma_->get_sq_mem(31, 65, false), dma_->get_cq_mem(31, 65, false), kQueueKindMember, 520, 524, kMemberSQBytes,
       kMemberCQBytes},
      {"PD0 queue 2, stride 16", member_qp_index(0, 2), 2, 16, dma_->get_dblfw_page(0), dma_->get_sq_mem(0, 2, false),
       dma_->get_cq_mem(0, 2, false), kQueueKindMember, 64, 80, kMemberSQBytes, kMemberCQBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A nonzero pattern goes in first, so that the zero bytes found later can only come from the
    // set-up call.
    std::memset(reinterpret_cast<void*>(c.sq.host), 0xA5, c.sq_bytes);
    std::memset(reinterpret_cast<void*>(c.cq.host), 0xA5, c.cq_bytes);
    init_host_qp(c.index, c.qid, c.stride, c.db, c.sq, c.cq, c.kind);
    const NVMeQueuePair& qp = host_nvme_qps()[c.index];
    EXPECT_EQ(qp.qid, c.qid);
    EXPECT_EQ(qp.valid, 1);
    EXPECT_EQ(qp.sq_db_host, c.db.host + c.sq_db);
    EXPECT_EQ(qp.sq_db_dev, c.db.device + c.sq_db);
    EXPECT_EQ(qp.cq_db_host, c.db.host + c.cq_db);
    EXPECT_EQ(qp.cq_db_dev, c.db.device + c.cq_db);
    EXPECT_EQ(qp.sq_phys, c.sq.physical);
    EXPECT_EQ(qp.sq_dev, c.sq.device);
    EXPECT_EQ(qp.cq_host, c.cq.host);
    // OR-ing the four state words gives zero only if each of them is zero.
    EXPECT_EQ(qp.sq_state0 | qp.sq_state1 | qp.cq_state0 | qp.cq_state1, 0u);
    // The queue memory is cleared, through either view.
    const auto* sq = reinterpret_cast<const uint8_t*>(c.sq.device);
    const auto* cq = reinterpret_cast<const uint8_t*>(c.cq.device);
    EXPECT_EQ(sq[0] | sq[c.sq_bytes - 1] | cq[0] | cq[c.cq_bytes - 1], 0);
    // Neighbours stay as they were.
    EXPECT_TRUE(all_ff(host_nvme_qps()[c.index - 1]));
    // Record 2591 has no successor to look at. The lowest index used is 1, so the look at the
    // preceding record stays inside the table, and no two cases are adjacent.
    if (c.index + 1 < kNVMeQueuePairs) {
      EXPECT_TRUE(all_ff(host_nvme_qps()[c.index + 1]));
    }
  }
  LogCapture log;
  // The first index past the end must be refused with a log line.
  init_host_qp(kNVMeQueuePairs, 1, 4, cases[0].db, cases[0].sq, cases[0].cq, 0);
  EXPECT_TRUE(log.contains("Queue-pair record 2592 out of range"));
}

}  // namespace
