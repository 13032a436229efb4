// The driver side of the data path: a take-over makes each controller's
// I/O queues on its instance's preallocated blocks; the GPU (here the test)
// reaches them through mapped addresses and rings the register doorbells or
// the forwarding page; a reset makes the queues anew; block drives run on
// their forwarding page.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kdrv/kdrv_abi.h"
#include "platform/kdrv/kdrv_test_util.h"
#include "platform/kdrv/sim_kdrv.h"
#include "platform/nvme/nvme_defs.h"

namespace kxsim {
namespace {

using namespace kxsim::kdrv;
using namespace kxsim::test;

struct QueueFixture : ::testing::Test {
  std::shared_ptr<DmaArena> arena;
  std::unique_ptr<SimKdrv> drv;
  std::shared_ptr<NvmeController> ctrl;
  std::shared_ptr<BlockStore> store = make_null_store(64 << 20);

  void SetUp() override {
    ArenaLayout L;
    L.bar0_slots = 1;
    arena = DmaArena::create(L);
    drv = std::make_unique<SimKdrv>(arena, SimKdrv::Options{});
    NvmeControllerConfig c;
    c.subnqn = "nqn.q";
    c.ns_bytes = 64 << 20;
    c.io_queues = 4;
    c.qlen_exp = 10;
    c.dstrd = 1;  // doorbell stride 8
    ctrl = std::make_shared<NvmeController>(c, store);
    drv->add_controller({ctrl, 0, true, false, nullptr});
    SimKdrv::Hooks h;
    h.find_disk_by_pdo = [this](const std::string&) -> std::optional<KdrvBlockDisk> { return KdrvBlockDisk{store}; };
    drv->set_hooks(h);
  }

  uint8_t* map(uint64_t phys, uint64_t len) {
    Bytes req(24, 0), out(24, 0);
    put<uint64_t>(req, 0, phys);
    put<uint64_t>(req, 16, len);
    EXPECT_EQ(drv->ioctl(IOCTL_MAP_ADDR, req.data(), 24, out.data(), 24).error, 0u);
    return reinterpret_cast<uint8_t*>(get<uint64_t>(out, 8));
  }
  Bytes call(uint32_t code, Bytes in, uint32_t out_len = 0) {
    Bytes out(out_len, 0);
    EXPECT_EQ(drv->ioctl(code, in.data(), static_cast<uint32_t>(in.size()), out_len ? out.data() : nullptr, out_len).error, 0u)
        << std::hex << code;
    return out;
  }

  // One queue pair of instance `id`, driven through mapped memory.
  struct Q {
    uint8_t *sq, *cq;
    volatile uint32_t *sq_db, *cq_db;
    uint32_t depth, tail = 0, head = 0;
    uint8_t phase = 1;
    uint16_t cid = 0;
  };
  Q queue(uint32_t id, uint16_t qid, uint8_t* doorbells, uint32_t stride, uint32_t depth) {
    Q q;
    q.sq = map(arena->prealloc_phys(prealloc::pd_sq(id, qid)), 32 * 1024);
    q.cq = map(arena->prealloc_phys(prealloc::pd_cq(id, qid)), 8 * 1024);
    q.sq_db = reinterpret_cast<volatile uint32_t*>(doorbells + 2 * qid * stride);
    q.cq_db = reinterpret_cast<volatile uint32_t*>(doorbells + (2 * qid + 1) * stride);
    q.depth = depth;
    return q;
  }
  // Flush + Write + Read of one 4 KiB block through the queue; returns the statuses.
  std::vector<uint16_t> exercise(Q& q, NvmeController& c, uint64_t lba, uint8_t fill) {
    uint64_t page = arena->kern_node_phys(0) + 4096 * (lba % 200);
    std::memset(arena->host(page), fill, 4096);
    auto submit = [&](uint8_t op, uint64_t slba, uint32_t nlb0) {
      uint8_t* e = q.sq + 64 * q.tail;
      std::memset(e, 0, 64);
      uint32_t dw0 = op | (uint32_t(q.cid++) << 16), ns = 1;
      std::memcpy(e, &dw0, 4);
      std::memcpy(e + 4, &ns, 4);
      std::memcpy(e + 24, &page, 8);
      std::memcpy(e + 40, &slba, 8);
      std::memcpy(e + 48, &nlb0, 4);
      q.tail = (q.tail + 1) % q.depth;
    };
    uint32_t blocks = 4096 >> c.lba_shift();
    submit(nvme::kOpWrite, lba, blocks - 1);
    submit(nvme::kOpFlush, 0, 0);
    submit(nvme::kOpRead, lba, blocks - 1);
    *q.sq_db = q.tail;
    c.poll_once();
    std::vector<uint16_t> st;
    for (int i = 0; i < 3; ++i) {
      uint8_t* e = q.cq + 16 * q.head;
      uint32_t dw3;
      std::memcpy(&dw3, e + 12, 4);
      if (((dw3 >> 16) & 1) != q.phase) break;
      st.push_back(static_cast<uint16_t>(dw3 >> 17));
      q.head = (q.head + 1) % q.depth;
      if (!q.head) q.phase ^= 1;
    }
    *q.cq_db = q.head;
    return st;
  }
};

TEST_F(QueueFixture, TakeOverMakesQueuesOnTheInstanceBlocks) {
  Bytes qr(kNvmeQueryReqSize, 0);
  put_str(qr, query::kNqn, "nqn.q");
  Bytes a = call(IOCTL_PCI_NVME_QUERY, qr, 384);
  ASSERT_EQ(get<uint32_t>(a, query::kKernelId), 0u);
  EXPECT_EQ(get<uint16_t>(a, query::kDoorbellStride), 8);
  EXPECT_EQ(ctrl->io_queue_count(), 4u);
  // The GPU maps BAR0 + 4096: the doorbells (queue q's SQ tail at 2q * stride).
  uint8_t* dbl = map(get<uint64_t>(a, query::kBar0Phys) + 4096, 4096);
  uint32_t depth = 512;  // 2^min(qlen, 9)
  for (uint16_t qid : {1, 4}) {
    Q q = queue(0, qid, dbl, 8, depth);
    EXPECT_EQ(exercise(q, *ctrl, 1000 + qid, uint8_t(qid)), (std::vector<uint16_t>{0, 0, 0})) << qid;
  }

  // Doorbell forwarding: the same queues through page 5185 + id, stride 4.
  Bytes fw(12, 0);
  put<uint32_t>(fw, 4, 4);
  call(IOCTL_DBLFW_SETUP, fw);
  uint8_t* page = map(arena->prealloc_phys(prealloc::kDblfwFirst + 0), 4096);
  Q q1 = queue(0, 1, page, 4, depth);
  // The page starts from where the queue stands: three commands were done.
  EXPECT_EQ(*q1.sq_db, 3u);
  q1.tail = q1.head = 3;
  q1.cid = 3;
  EXPECT_EQ(exercise(q1, *ctrl, 7, 0x11), (std::vector<uint16_t>{0, 0, 0}));
  call(IOCTL_DBLFW_CLEAR, u32(0));

  // A reset makes the queues anew: positions from 0, phase 1.
  Bytes rst(8, 0);
  call(IOCTL_PCI_NVME_RESET, rst);
  std::memset(map(arena->prealloc_phys(prealloc::pd_cq(0, 1)), 8 * 1024), 0, 8 * 1024);  // as init_qp clears it
  Q fresh = queue(0, 1, dbl, 8, depth);
  EXPECT_EQ(*fresh.sq_db, 0u);
  EXPECT_EQ(exercise(fresh, *ctrl, 9, 0x22), (std::vector<uint16_t>{0, 0, 0}));
}

TEST_F(QueueFixture, BlockDrivesRunOnTheirForwardingPage) {
  Bytes req(kBlkCreateReqSize, 0);
  put<uint32_t>(req, blk::kQueueCount, 65);
  const std::u16string pdo = u"\\Device\\00000031";
  std::memcpy(req.data() + blk::kPdoName, pdo.data(), pdo.size() * 2);
  Bytes out = call(IOCTL_BLK_CREATE, req, kBlkCreateReqSize);
  uint32_t id = get<uint32_t>(out, 0);
  auto engine = drv->instance(id).ctrl;
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->io_queue_count(), 65u);
  uint8_t* page = map(arena->prealloc_phys(prealloc::kDblfwFirst + id), 4096);
  Q q = queue(id, 65, page, 4, 512);
  EXPECT_EQ(exercise(q, *engine, 4096, 0x33), (std::vector<uint16_t>{0, 0, 0}));
}

}  // namespace
}  // namespace kxsim
