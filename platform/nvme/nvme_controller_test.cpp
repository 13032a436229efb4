#include "platform/nvme/nvme_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/nvme/nvme_defs.h"

namespace kxsim {
namespace {

using namespace kxsim::nvme;

// Host memory at a fake bus address, in one region.
class TestMemory : public PhysMemory {
 public:
  static constexpr uint64_t kBase = 0x2000'0000;
  explicit TestMemory(size_t bytes) : buf_(static_cast<uint8_t*>(std::aligned_alloc(4096, bytes))), len_(bytes) {
    std::memset(buf_, 0, bytes);
  }
  ~TestMemory() override { std::free(buf_); }
  uint8_t* translate(uint64_t phys, size_t len) override {
    if (phys < kBase || phys - kBase >= len_ || len > len_ - (phys - kBase)) return nullptr;
    return buf_ + (phys - kBase);
  }
  uint8_t* at(uint64_t off) { return buf_ + off; }

 private:
  uint8_t* buf_;
  size_t len_;
};

// A host driving one queue pair: memory layout (offsets from kBase)
//   0x0000 BAR0 (8 KiB), 0x4000 SQ, 0x8000 CQ, 0x10000.. data and PRP lists.
struct Host {
  static constexpr uint64_t kBar = 0, kSq = 0x4000, kCq = 0x8000, kData = 0x10000;
  TestMemory mem{4 << 20};
  std::shared_ptr<NvmeController> ctrl;
  uint32_t depth;
  uint32_t sq_tail = 0, cq_head = 0;
  uint8_t phase = 1;
  uint16_t cid = 0;

  explicit Host(NvmeControllerConfig cfg = {}, uint32_t depth_ = 8, std::shared_ptr<BlockStore> store = nullptr)
      : depth(depth_) {
    if (!store) store = make_null_store(cfg.ns_bytes);
    ctrl = std::make_shared<NvmeController>(cfg, store);
    ctrl->attach_registers(mem.at(kBar), 8192);
    ctrl->create_io_queues(&mem, {{1, TestMemory::kBase + kSq, TestMemory::kBase + kCq, depth}});
  }
  static uint64_t phys(uint64_t off) { return TestMemory::kBase + off; }
  volatile uint32_t* bar_db(uint32_t off) { return reinterpret_cast<volatile uint32_t*>(mem.at(kBar + 0x1000 + off)); }

  uint16_t submit(uint8_t opc, uint64_t slba, uint32_t nlb0, uint64_t prp1, uint64_t prp2, uint32_t cdw10 = 0,
                  uint32_t cdw11 = 0, uint32_t nsid = 1, uint32_t cdw12_extra = 0) {
    uint8_t* e = mem.at(kSq + 64ull * sq_tail);
    std::memset(e, 0, 64);
    uint16_t id = cid++;
    uint32_t dw0 = opc | (uint32_t(id) << 16);
    std::memcpy(e, &dw0, 4);
    std::memcpy(e + 4, &nsid, 4);
    std::memcpy(e + 24, &prp1, 8);
    std::memcpy(e + 32, &prp2, 8);
    if (opc == kOpDatasetMgmt) {
      std::memcpy(e + 40, &cdw10, 4);
      std::memcpy(e + 44, &cdw11, 4);
    } else {
      std::memcpy(e + 40, &slba, 8);
      uint32_t c12 = nlb0 | cdw12_extra;
      std::memcpy(e + 48, &c12, 4);
    }
    sq_tail = (sq_tail + 1) % depth;
    ring_sq();
    return id;
  }
  // Doorbell writes publish the entries written before them, and are notified.
  static void ring(volatile uint32_t* db, uint32_t v) {
    __atomic_store_n(const_cast<uint32_t*>(db), v, __ATOMIC_RELEASE);
    bus::notify(const_cast<uint32_t*>(db));
  }
  virtual void ring_sq() { ring(bar_db(8), sq_tail); }
  virtual void ring_cq() { ring(bar_db(12), cq_head); }

  // The next completion, if its phase says it is new.
  bool reap(uint16_t* cid_out, uint16_t* status, uint16_t* sq_head = nullptr) {
    uint8_t* e = mem.at(kCq + 16ull * cq_head);
    uint32_t dw3 = __atomic_load_n(reinterpret_cast<uint32_t*>(e + 12), __ATOMIC_ACQUIRE);
    if (((dw3 >> 16) & 1) != phase) return false;
    *cid_out = dw3 & 0xFFFF;
    *status = static_cast<uint16_t>(dw3 >> 17);
    if (sq_head) {
      uint32_t dw2;
      std::memcpy(&dw2, e + 8, 4);
      *sq_head = dw2 & 0xFFFF;
    }
    cq_head = (cq_head + 1) % depth;
    if (cq_head == 0) phase ^= 1;
    ring_cq();
    return true;
  }
  uint16_t run_one(uint8_t opc, uint64_t slba, uint32_t nlb0, uint64_t prp1, uint64_t prp2 = 0, uint32_t c10 = 0,
                   uint32_t c11 = 0, uint32_t nsid = 1, uint32_t c12x = 0) {
    uint16_t id = submit(opc, slba, nlb0, prp1, prp2, c10, c11, nsid, c12x);
    ctrl->poll_once();
    uint16_t got = 0xFFFF, st = 0xFFFF;
    EXPECT_TRUE(reap(&got, &st));
    EXPECT_EQ(got, id);
    return st;
  }
  virtual ~Host() = default;
};

std::filesystem::path temp_dir() {
  return std::filesystem::temp_directory_path() / ("kxsim-nvme-" + std::to_string(::getpid()));
}

std::string temp_file(const std::string& name) {
  std::filesystem::create_directories(temp_dir());
  return (temp_dir() / name).string();
}

struct TempCleanup : ::testing::Environment {
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir(), ec);
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TempCleanup);

NvmeControllerConfig small_cfg() {
  NvmeControllerConfig c;
  c.ns_bytes = 16 << 20;
  c.subnqn = "nqn.test:ctrl";
  return c;
}

TEST(NvmeControllerTest, RegistersDescribeTheController) {
  auto cfg = small_cfg();
  cfg.dstrd = 1;
  cfg.qlen_exp = 10;
  cfg.mpsmin = 0;
  Host h(cfg);
  uint64_t cap;
  std::memcpy(&cap, h.mem.at(0), 8);
  EXPECT_EQ(cap & 0xFFFF, 1023u);         // MQES, 0-based
  EXPECT_EQ((cap >> 32) & 0xF, 1u);       // DSTRD
  EXPECT_EQ((cap >> 48) & 0xF, 0u);       // MPSMIN
  EXPECT_EQ(h.ctrl->doorbell_stride(), 8u);
  uint32_t csts;
  std::memcpy(&csts, h.mem.at(kRegCsts), 4);
  EXPECT_EQ(csts & 1, 1u);
}

TEST(NvmeControllerTest, WriteAndReadThroughPrpListsAcrossChainedListPages) {
  auto cfg = small_cfg();
  cfg.mdts_pages = 1024;
  auto path = temp_file("prp.img");
  auto store = open_file_store(path, cfg.ns_bytes);
  ASSERT_TRUE(store);
  Host h(cfg, 8, store);
  // 600 pages: PRP1 + a list of 599 entries that needs a second list page.
  const size_t pages = 600, len = pages * 4096;
  const uint64_t data = Host::kData, list1 = Host::kData + len, list2 = list1 + 4096;
  auto* entries1 = reinterpret_cast<uint64_t*>(h.mem.at(list1));
  auto* entries2 = reinterpret_cast<uint64_t*>(h.mem.at(list2));
  // The data pages are named in reverse order so that a wrong walk shows.
  std::vector<uint64_t> page_of(pages);
  for (size_t i = 0; i < pages; ++i) page_of[i] = i == 0 ? data : data + (pages - i) * 4096;
  for (size_t i = 1; i < pages; ++i) {
    size_t k = i - 1;  // index among list entries
    if (k < 511)
      entries1[k] = Host::phys(page_of[i]);
    else
      entries2[k - 511] = Host::phys(page_of[i]);
  }
  entries1[511] = Host::phys(list2);
  for (size_t i = 0; i < pages; ++i) std::memset(h.mem.at(page_of[i]), int(i & 0xFF), 4096);
  ASSERT_EQ(h.run_one(kOpWrite, 16, pages * 8 - 1, Host::phys(data), Host::phys(list1)), 0);

  std::vector<uint8_t> check(4096);
  for (size_t i : {size_t(0), size_t(1), size_t(510), size_t(511), size_t(599)}) {
    ASSERT_TRUE(h.ctrl->read_bytes((16 + i * 8) * 512, check.data(), 4096));
    EXPECT_EQ(check[0], uint8_t(i & 0xFF)) << "page " << i;
    EXPECT_EQ(check[4095], uint8_t(i & 0xFF)) << "page " << i;
  }
  for (size_t i = 0; i < pages; ++i) std::memset(h.mem.at(page_of[i]), 0xEE, 4096);
  ASSERT_EQ(h.run_one(kOpRead, 16, pages * 8 - 1, Host::phys(data), Host::phys(list1)), 0);
  for (size_t i = 0; i < pages; ++i) ASSERT_EQ(*h.mem.at(page_of[i] + 100), uint8_t(i & 0xFF)) << "page " << i;
}

TEST(NvmeControllerTest, Prp1WithOffsetAndPrp2AsSecondPage) {
  auto cfg = small_cfg();
  auto store = open_file_store(temp_file("prp2.img"), cfg.ns_bytes);
  Host h(cfg, 8, store);
  // 2 blocks of 512 bytes starting 3584 bytes into a page: PRP2 is the next page.
  uint64_t p1 = Host::kData + 3584, p2 = Host::kData + 0x10000;
  std::memset(h.mem.at(p1), 0xA1, 512);
  std::memset(h.mem.at(p2), 0xB2, 512);
  ASSERT_EQ(h.run_one(kOpWrite, 0, 1, Host::phys(p1), Host::phys(p2)), 0);
  uint8_t b[1024];
  ASSERT_TRUE(h.ctrl->read_bytes(0, b, sizeof b));
  EXPECT_EQ(b[0], 0xA1);
  EXPECT_EQ(b[511], 0xA1);
  EXPECT_EQ(b[512], 0xB2);
  // A PRP2 with an offset is refused.
  uint16_t st = h.run_one(kOpWrite, 0, 1, Host::phys(p1), Host::phys(p2 + 8));
  EXPECT_EQ(st & 0xFF, kScPrpOffsetInvalid);
}

TEST(NvmeControllerTest, PhaseTagFlipsOnEveryWrapAndSqHeadIsReported) {
  Host h(small_cfg(), 4);
  // Depth 4 allows 3 outstanding; go round the queue several times.
  for (int round = 0; round < 5; ++round) {
    std::vector<uint16_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(h.submit(kOpFlush, 0, 0, 0, 0));
    h.ctrl->poll_once();
    for (int i = 0; i < 3; ++i) {
      uint16_t id, st, head;
      ASSERT_TRUE(h.reap(&id, &st, &head)) << "round " << round << " entry " << i;
      EXPECT_EQ(id, ids[i]);
      EXPECT_EQ(st, 0);
    }
    uint16_t id, st;
    EXPECT_FALSE(h.reap(&id, &st));  // stale entries carry the old phase
  }
}

TEST(NvmeControllerTest, FullCompletionQueueHoldsBackUntilTheHeadMoves) {
  Host h(small_cfg(), 4);
  for (int i = 0; i < 3; ++i) h.submit(kOpFlush, 0, 0, 0, 0);
  h.ctrl->poll_once();
  // Three completions fill a 4-entry CQ; a fourth command waits.
  h.submit(kOpFlush, 0, 0, 0, 0);
  h.ctrl->poll_once();
  uint16_t id, st;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.reap(&id, &st));
  EXPECT_FALSE(h.reap(&id, &st));
  h.ctrl->poll_once();  // sees the new CQ head, posts the held completion
  ASSERT_TRUE(h.reap(&id, &st));
  EXPECT_EQ(id, 3);
}

TEST(NvmeControllerTest, OpcodesAndTheirChecks) {
  auto cfg = small_cfg();
  auto store = open_file_store(temp_file("ops.img"), cfg.ns_bytes);
  Host h(cfg, 16, store);
  uint64_t buf = Host::kData;
  std::memset(h.mem.at(buf), 0x5A, 4096);
  ASSERT_EQ(h.run_one(kOpWrite, 100, 7, Host::phys(buf)), 0);

  struct Case {
    const char* name;
    uint8_t opc;
    uint64_t slba;
    uint32_t nlb0;
    uint32_t nsid;
    uint16_t want;
  };
  const uint64_t blocks = cfg.ns_bytes / 512;
  const Case cases[] = {
      {"flush", kOpFlush, 0, 0, 1, 0},
      {"flush all namespaces", kOpFlush, 0, 0, 0xFFFFFFFF, 0},
      {"read", kOpRead, 100, 7, 1, 0},
      {"read past the end", kOpRead, blocks - 1, 1, 1, make_status(kSctGeneric, kScLbaOutOfRange, true)},
      {"wrong namespace", kOpRead, 0, 0, 2, make_status(kSctGeneric, kScInvalidNamespace, true)},
      {"unknown opcode", 0x7F, 0, 0, 1, make_status(kSctGeneric, kScInvalidOpcode, true)},
      {"beyond MDTS", kOpRead, 0, 256 * 8, 1, make_status(kSctGeneric, kScInvalidField, true)},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run_one(c.opc, c.slba, c.nlb0, Host::phys(buf), 0, 0, 0, c.nsid), c.want) << c.name;

  // Write Zeroes clears the range.
  ASSERT_EQ(h.run_one(kOpWriteZeroes, 100, 3, 0), 0);
  uint8_t b[4096];
  ASSERT_TRUE(h.ctrl->read_bytes(100 * 512, b, 4096));
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[2047], 0);
  EXPECT_EQ(b[2048], 0x5A);

  // Dataset Management with deallocate: two ranges, the second past the end refused.
  uint64_t rl = Host::kData + 0x20000;
  auto put_range = [&](int i, uint32_t nlb, uint64_t slba) {
    uint8_t* e = h.mem.at(rl + 16 * i);
    std::memset(e, 0, 16);
    std::memcpy(e + 4, &nlb, 4);
    std::memcpy(e + 8, &slba, 8);
  };
  put_range(0, 4, 104);
  ASSERT_EQ(h.run_one(kOpDatasetMgmt, 0, 0, Host::phys(rl), 0, /*NR*/ 0, /*AD*/ 4), 0);
  ASSERT_TRUE(h.ctrl->read_bytes(104 * 512, b, 2048));
  EXPECT_EQ(b[0], 0);
  put_range(1, 8, blocks - 4);
  EXPECT_EQ(h.run_one(kOpDatasetMgmt, 0, 0, Host::phys(rl), 0, 1, 4), make_status(kSctGeneric, kScLbaOutOfRange, true));
  auto s = h.ctrl->stats();
  EXPECT_EQ(s.writes, 1u);
  EXPECT_GE(s.reads, 1u);
  EXPECT_EQ(s.write_zeroes, 1u);
  EXPECT_EQ(s.dsm, 2u);
}

TEST(NvmeControllerTest, DeallocatePunchesHolesInTheBackingFile) {
  auto cfg = small_cfg();
  auto path = temp_file("punch.img");
  std::filesystem::remove(path);
  auto store = open_file_store(path, cfg.ns_bytes);
  Host h(cfg, 8, store);
  std::vector<uint8_t> ones(1 << 20, 1);
  ASSERT_TRUE(h.ctrl->write_bytes(0, ones.data(), ones.size()));
  ASSERT_TRUE(h.ctrl->flush());
  auto used = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return uint64_t(st.st_blocks) * 512;
  };
  EXPECT_GE(used(), 1u << 20);
  ASSERT_TRUE(h.ctrl->deallocate_all());
  EXPECT_LT(used(), 64u * 1024);
  uint8_t b[16];
  ASSERT_TRUE(h.ctrl->read_bytes(4096, b, sizeof b));
  EXPECT_EQ(b[0], 0);
}

TEST(NvmeControllerTest, FaultKnobsPerLbaRangeAndQueue) {
  auto cfg = small_cfg();
  Host h(cfg, 16);
  uint64_t buf = Host::phys(Host::kData);
  NvmeFault media;
  media.kind = NvmeFaultKind::MediaError;
  media.lba_first = 1000;
  media.lba_last = 1007;
  media.remaining = 1;
  h.ctrl->add_io_fault(media);
  NvmeFault xfer;
  xfer.kind = NvmeFaultKind::TransferError;
  xfer.qid = 2;  // another queue: never hits queue 1
  h.ctrl->add_io_fault(xfer);

  EXPECT_EQ(h.run_one(kOpRead, 0, 7, buf), 0);  // outside the range
  EXPECT_EQ(h.run_one(kOpRead, 1004, 7, buf), make_status(kSctMedia, kScMediaUnrecoveredRead));
  EXPECT_EQ(h.run_one(kOpRead, 1004, 7, buf), 0);  // the fault was used up

  NvmeFault write_fault;
  write_fault.kind = NvmeFaultKind::MediaError;
  write_fault.opcode = kOpWrite;
  h.ctrl->add_io_fault(write_fault);
  EXPECT_EQ(h.run_one(kOpRead, 0, 0, buf), 0);
  EXPECT_EQ(h.run_one(kOpWrite, 0, 0, buf), make_status(kSctMedia, kScMediaWriteFault));
  h.ctrl->clear_io_faults();

  NvmeFault dte;
  dte.kind = NvmeFaultKind::TransferError;
  dte.remaining = 1;
  h.ctrl->add_io_fault(dte);
  EXPECT_EQ(h.run_one(kOpRead, 0, 0, buf), make_status(kSctGeneric, kScDataTransferError));

  // No completion: the command is taken and never answered.
  NvmeFault lost;
  lost.kind = NvmeFaultKind::NoCompletion;
  lost.remaining = 1;
  h.ctrl->add_io_fault(lost);
  h.submit(kOpRead, 0, 0, buf, 0);
  h.ctrl->poll_once();
  uint16_t id, st;
  EXPECT_FALSE(h.reap(&id, &st));
  EXPECT_EQ(h.run_one(kOpRead, 0, 0, buf), 0);

  // Latency: the completion waits.
  NvmeFault slow;
  slow.kind = NvmeFaultKind::Latency;
  slow.latency = std::chrono::milliseconds(30);
  slow.remaining = 1;
  h.ctrl->add_io_fault(slow);
  uint16_t sid = h.submit(kOpRead, 0, 0, buf, 0);
  h.ctrl->poll_once();
  EXPECT_FALSE(h.reap(&id, &st));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool got = false;
  while (!got && std::chrono::steady_clock::now() < until) {
    h.ctrl->poll_once();
    got = h.reap(&id, &st);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(id, sid);
}

// Complete after N ms: a read moves its data only when it completes; a
// controller disabled (its queues deleted) before then never moves it.
TEST(NvmeControllerTest, ACommandThatCompletesLateMovesItsDataThenOrNeverOnceStopped) {
  auto cfg = small_cfg();
  Host h(cfg, 16, open_file_store(temp_file("late.img"), cfg.ns_bytes));
  const uint64_t src = Host::kData, dst = Host::kData + 4096;
  std::memset(h.mem.at(src), 0x5A, 4096);
  ASSERT_EQ(h.run_one(kOpWrite, 0, 7, Host::phys(src)), 0);
  auto late = [&] {
    NvmeFault f;
    f.kind = NvmeFaultKind::CompleteAfter;
    f.opcode = kOpRead;
    f.latency = std::chrono::milliseconds(40);
    f.remaining = 1;
    h.ctrl->add_io_fault(f);
    std::memset(h.mem.at(dst), 0xEE, 4096);
    return h.submit(kOpRead, 0, 7, Host::phys(dst), 0);
  };
  auto untouched = [&] { return std::all_of(h.mem.at(dst), h.mem.at(dst) + 4096, [](uint8_t b) { return b == 0xEE; }); };
  uint16_t id = 0, st = 0;
  const uint16_t sid = late();
  h.ctrl->poll_once();
  EXPECT_FALSE(h.reap(&id, &st));
  EXPECT_TRUE(untouched());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  h.ctrl->poll_once();
  ASSERT_TRUE(h.reap(&id, &st));
  EXPECT_EQ(id, sid);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(h.mem.at(dst)[4095], 0x5A);

  late();
  h.ctrl->poll_once();
  h.ctrl->delete_io_queues();  // the host disables the controller
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  h.ctrl->poll_once();
  EXPECT_TRUE(untouched());
  EXPECT_FALSE(h.reap(&id, &st));
}

// A host crash: from the instant the controller is frozen, a write rung in
// and the medium's own writes land nowhere and nothing completes, a late
// command whose time passes moves no data; thawed, it runs what its queue holds.
TEST(NvmeControllerTest, AFrozenControllerTakesNothingUntilThawed) {
  auto cfg = small_cfg();
  Host h(cfg, 16, open_file_store(temp_file("frozen.img"), cfg.ns_bytes));
  const uint64_t src = Host::kData, dst = Host::kData + 4096;
  std::memset(h.mem.at(src), 0x11, 4096);
  ASSERT_EQ(h.run_one(kOpWrite, 0, 7, Host::phys(src)), 0);
  h.ctrl->add_io_fault({NvmeFaultKind::CompleteAfter, 0, kOpWrite, 0, ~0ull, 1, std::chrono::milliseconds(20)});
  std::memset(h.mem.at(src), 0x22, 4096);
  h.submit(kOpWrite, 0, 7, Host::phys(src), 0);  // fetched, its data put off
  h.ctrl->poll_once();
  h.ctrl->set_frozen(true);
  std::memset(h.mem.at(src + 8192), 0x33, 4096);
  const uint16_t second = h.submit(kOpWrite, 8, 7, Host::phys(src + 8192), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(h.ctrl->poll_once(), 0u);
  uint16_t id = 0, st = 0;
  EXPECT_FALSE(h.reap(&id, &st));
  const uint8_t junk[512] = {0x44};
  EXPECT_FALSE(h.ctrl->write_bytes(4096, junk, sizeof junk));
  uint8_t b[4096];
  EXPECT_FALSE(h.ctrl->read_bytes(0, b, sizeof b));
  EXPECT_FALSE(h.ctrl->flush());

  h.ctrl->set_frozen(false);
  ASSERT_TRUE(h.ctrl->read_bytes(0, b, sizeof b));
  EXPECT_EQ(b[4095], 0x11);  // the late write had not landed at the instant
  ASSERT_TRUE(h.ctrl->read_bytes(4096, b, sizeof b));
  EXPECT_EQ(b[0], 0x00);
  h.ctrl->poll_once();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(h.reap(&id, &st));
    EXPECT_EQ(st, 0);
  }
  EXPECT_EQ(id, second);
  EXPECT_EQ(h.run_one(kOpRead, 8, 7, Host::phys(dst)), 0);
  EXPECT_EQ(h.mem.at(dst)[0], 0x33);
}

TEST(NvmeControllerTest, SurpriseRemovalReadsAllOnesAndCompletesNothing) {
  Host h(small_cfg(), 8);
  h.ctrl->set_removed(true);
  uint32_t csts;
  std::memcpy(&csts, h.mem.at(kRegCsts), 4);
  EXPECT_EQ(csts, 0xFFFFFFFFu);
  uint8_t b[512];
  EXPECT_FALSE(h.ctrl->read_bytes(0, b, sizeof b));
  h.ctrl->set_removed(false);
  std::memcpy(&csts, h.mem.at(kRegCsts), 4);
  EXPECT_EQ(csts, 1u);
  EXPECT_EQ(h.ctrl->io_queue_count(), 0u);  // a reset must create them again
}

// Doorbells through the forwarding page: SQ tail at 8q, CQ head at 8q + 4.
struct FwdHost : Host {
  static constexpr uint64_t kPage = 0x3000;
  using Host::Host;
  volatile uint32_t* fwd(uint32_t off) { return reinterpret_cast<volatile uint32_t*>(mem.at(kPage + off)); }
  void ring_sq() override { ring(fwd(8), sq_tail); }
  void ring_cq() override { ring(fwd(12), cq_head); }
};

TEST(NvmeControllerTest, ForwardingPageCarriesTheDoorbells) {
  FwdHost h(small_cfg(), 8);
  // Commands already done through the register doorbells.
  h.Host::ring_sq();
  for (int i = 0; i < 2; ++i) {
    uint16_t id = h.cid++;
    uint8_t* e = h.mem.at(Host::kSq + 64ull * h.sq_tail);
    std::memset(e, 0, 64);
    uint32_t dw0 = kOpFlush | (uint32_t(id) << 16), ns = 1;
    std::memcpy(e, &dw0, 4);
    std::memcpy(e + 4, &ns, 4);
    h.sq_tail = (h.sq_tail + 1) % h.depth;
    h.Host::ring_sq();
  }
  h.ctrl->poll_once();
  uint16_t id, st;
  ASSERT_TRUE(h.reap(&id, &st));  // rings the forwarding CQ doorbell, not yet read
  ASSERT_TRUE(h.reap(&id, &st));
  // Switching over starts the page from where the queue stands.
  h.ctrl->set_forwarding_page(h.mem.at(FwdHost::kPage), 1);
  EXPECT_EQ(*h.fwd(8), 2u);
  EXPECT_TRUE(h.ctrl->forwarding());
  *h.fwd(12) = h.cq_head;
  EXPECT_EQ(h.run_one(kOpFlush, 0, 0, 0), 0);
  // Register doorbells are no longer looked at.
  *h.bar_db(8) = 7;
  h.ctrl->poll_once();
  EXPECT_FALSE(h.reap(&id, &st));
  h.ctrl->clear_forwarding_page();
  EXPECT_EQ(*h.bar_db(8), 3u);  // the registers take over from the page
}

TEST(NvmeControllerTest, VolatileWriteCacheLosesUnflushedWrites) {
  auto cfg = small_cfg();
  cfg.emulate_write_cache = true;
  auto store = open_file_store(temp_file("vwc.img"), cfg.ns_bytes);
  Host h(cfg, 8, store);
  uint64_t buf = Host::kData;
  std::memset(h.mem.at(buf), 0x77, 4096);
  ASSERT_EQ(h.run_one(kOpWrite, 8, 7, Host::phys(buf)), 0);
  EXPECT_EQ(h.ctrl->stats().unflushed_blocks, 8u);
  std::memset(h.mem.at(buf), 0, 4096);
  ASSERT_EQ(h.run_one(kOpRead, 8, 7, Host::phys(buf)), 0);
  EXPECT_EQ(*h.mem.at(buf), 0x77);  // reads see the cache
  uint8_t b;
  ASSERT_TRUE(store->read(8 * 512, &b, 1));
  EXPECT_EQ(b, 0);  // not on the medium yet
  ASSERT_EQ(h.run_one(kOpFlush, 0, 0, 0), 0);
  ASSERT_TRUE(store->read(8 * 512, &b, 1));
  EXPECT_EQ(b, 0x77);

  std::memset(h.mem.at(buf), 0x99, 4096);
  ASSERT_EQ(h.run_one(kOpWrite, 8, 7, Host::phys(buf)), 0);
  h.ctrl->drop_write_cache();  // power loss
  ASSERT_EQ(h.run_one(kOpRead, 8, 7, Host::phys(buf)), 0);
  EXPECT_EQ(*h.mem.at(buf), 0x77);
  // With feature 6 off, writes go straight to the medium.
  ASSERT_TRUE(h.ctrl->set_feature(kFeatVolatileWriteCache, 0));
  std::memset(h.mem.at(buf), 0x55, 4096);
  ASSERT_EQ(h.run_one(kOpWrite, 8, 7, Host::phys(buf)), 0);
  EXPECT_EQ(h.ctrl->stats().unflushed_blocks, 0u);
}

TEST(NvmeControllerTest, IdentifyAndSmartData) {
  auto cfg = small_cfg();
  cfg.vid = 0x1234;
  cfg.ssvid = 0xabcd;
  cfg.serial = "S123";
  cfg.model = "Model X";
  cfg.firmware = "FW1";
  cfg.oncs = kOncsDsm | kOncsWriteZeroes;
  cfg.lba_formats = {9, 12};
  cfg.flbas = 1;
  NvmeController c(cfg, make_null_store(cfg.ns_bytes));
  uint8_t id[4096];
  c.identify_controller(id);
  uint16_t vid;
  std::memcpy(&vid, id, 2);
  EXPECT_EQ(vid, 0x1234);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id + kIdSn), 20), "S123                ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id + kIdMn), 7), "Model X");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id + kIdSubnqn)), "nqn.test:ctrl");
  EXPECT_EQ(id[kIdVwc], 1);
  c.identify_namespace(1, id);
  uint64_t nsze;
  std::memcpy(&nsze, id, 8);
  EXPECT_EQ(nsze, cfg.ns_bytes / 4096);
  EXPECT_EQ(id[kNsLbaf0 + 4 + 2], 12);
  EXPECT_EQ(c.lba_shift(), 12u);
  c.set_temperature(350);
  c.set_critical_warning(0x2);
  uint8_t smart[512];
  c.smart_log(smart);
  EXPECT_EQ(smart[0], 0x2);
  EXPECT_EQ(smart[1] | (smart[2] << 8), 350);
  uint32_t v;
  ASSERT_TRUE(c.get_feature(kFeatVolatileWriteCache, 0, &v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(c.set_feature(kFeatVolatileWriteCache, 0));
  ASSERT_TRUE(c.get_feature(kFeatVolatileWriteCache, 0, &v));
  EXPECT_EQ(v, 0u);
}

TEST(NvmeControllerTest, IdentityNqn) {
  NvmeControllerConfig c;
  c.subnqn = "nqn.x:y   ";
  EXPECT_EQ(c.identity_nqn(), "nqn.x:y");
  c.vid = 0x1234;
  c.ssvid = 0xabcd;
  c.serial = "SN1";
  c.model = "Model Z";
  c.version = 0;  // a controller before NVMe 1.2 reports no usable SUBNQN
  EXPECT_EQ(c.identity_nqn(), "nqn.2014.08.org.nvmexpress:1234abcdSN1" + std::string(17, ' ') + "Model Z");
  c.version = 0x10400;
  c.subnqn = "   ";
  EXPECT_EQ(c.identity_nqn().rfind("nqn.2014.08.org.nvmexpress:1234abcd", 0), 0u);
}

// The next completion within 5 s (the bound only ends a failing test).
bool reap_within(Host& h, uint16_t* got, uint16_t* st) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until;) {
    if (h.reap(got, st)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

TEST(NvmeControllerTest, PollerThreadServesQueues) {
  Host h(small_cfg(), 8);
  h.ctrl->start_poller();
  uint16_t id = h.submit(kOpFlush, 0, 0, 0, 0);
  uint16_t got, st;
  bool done = reap_within(h, &got, &st);
  h.ctrl->stop_poller();
  ASSERT_TRUE(done);
  EXPECT_EQ(got, id);
}

// While the poller runs, a doorbell notified on the memory bus is served by
// the notifying thread: the command has run and its completion is posted
// (and notified at the queue's ring) when the notify returns. A tail written
// without the news waits, nothing polls for it.
TEST(NvmeControllerTest, ANotifiedDoorbellIsServedByTheNotifierAndTheRingNotified) {
  struct Quiet : Host {
    using Host::Host;
    bool notify = false;
    void ring_sq() override {
      if (notify) return Host::ring_sq();
      __atomic_store_n(const_cast<uint32_t*>(bar_db(8)), sq_tail, __ATOMIC_RELEASE);
    }
  } h(small_cfg(), 8);
  struct Ring final : bus::Listener {
    std::atomic<int> heard{0};
    void on_notify(uint64_t) override { ++heard; }
  } ring;
  bus::listen(h.mem.at(Host::kCq), &ring, 0, false);
  h.ctrl->start_poller();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !h.ctrl->poller_asleep() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_TRUE(h.ctrl->poller_asleep());
  uint16_t id = h.submit(kOpFlush, 0, 0, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(h.ctrl->stats().commands, 0u);
  EXPECT_EQ(ring.heard, 0);
  bus::notify(const_cast<uint32_t*>(h.bar_db(8)));
  uint16_t got, st;
  ASSERT_TRUE(h.reap(&got, &st));  // no wait: done by the notify itself
  EXPECT_EQ(got, id);
  EXPECT_EQ(ring.heard, 1);
  EXPECT_TRUE(h.ctrl->poller_asleep());
  // A completion held back (a latency knob) is posted when due, with no doorbell.
  h.notify = true;
  NvmeFault slow;
  slow.kind = NvmeFaultKind::Latency;
  slow.latency = std::chrono::milliseconds(20);
  h.ctrl->add_io_fault(slow);
  id = h.submit(kOpFlush, 0, 0, 0, 0);
  EXPECT_FALSE(h.reap(&got, &st));
  EXPECT_TRUE(reap_within(h, &got, &st));
  EXPECT_EQ(got, id);
  h.ctrl->stop_poller();
  bus::unlisten(h.mem.at(Host::kCq), &ring);
}

// A store whose reads wait at a gate while it is shut.
class GatedStore final : public BlockStore {
 public:
  explicit GatedStore(uint64_t size) : inner_(make_null_store(size)) {}
  uint64_t size() const override { return inner_->size(); }
  bool read(uint64_t off, void* buf, size_t len) override {
    std::unique_lock lk(mu_);
    ++waiting_;
    reader_ = std::this_thread::get_id();
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --waiting_;
    lk.unlock();
    return inner_->read(off, buf, len);
  }
  std::thread::id last_reader() {
    std::lock_guard lk(mu_);
    return reader_;
  }
  bool write(uint64_t off, const void* buf, size_t len) override { return inner_->write(off, buf, len); }
  bool discard(uint64_t off, uint64_t len) override { return inner_->discard(off, len); }
  bool sync() override { return inner_->sync(); }
  void shut() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool a_read_waits() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return waiting_ > 0; });
  }

 private:
  std::shared_ptr<BlockStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
  std::thread::id reader_;
};

// A doorbell notified while the controller is busy is not lost and does not
// keep the notifier waiting: while another notifier is running commands it
// looks again before it stops; while the controller is taken by something
// else (the driver's own media access) the poller serves it afterwards. A
// large transfer is the poller's too, and what follows it waits its turn.
TEST(NvmeControllerTest, ADoorbellNotifiedWhileTheControllerIsBusyIsServedAfterwards) {
  auto store = std::make_shared<GatedStore>(small_cfg().ns_bytes);
  struct Held : Host {
    using Host::Host;
    bool hold = false;  // entries written, the doorbell not yet
    void ring_sq() override {
      if (!hold) Host::ring_sq();
    }
  } h(small_cfg(), 8, store);
  h.ctrl->start_poller();
  uint16_t got, st;

  // 1. Another notifier is in the middle of a read.
  store->shut();
  uint16_t rd = 0;
  std::thread first([&] { rd = h.submit(kOpRead, 0, 0, Host::phys(Host::kData), 0); });
  ASSERT_TRUE(store->a_read_waits());
  uint16_t fl = h.submit(kOpFlush, 0, 0, 0, 0);  // returns at once, the read still waits
  EXPECT_FALSE(h.reap(&got, &st));
  store->open();
  first.join();
  // Both are answered by the time the first notifier is done.
  ASSERT_TRUE(h.reap(&got, &st));
  EXPECT_EQ(got, rd);
  ASSERT_TRUE(h.reap(&got, &st));
  EXPECT_EQ(got, fl);

  // 2. The driver reads the medium itself meanwhile.
  store->shut();
  std::thread driver([&] {
    std::vector<uint8_t> b(4096);
    EXPECT_TRUE(h.ctrl->read_bytes(0, b.data(), b.size()));
  });
  ASSERT_TRUE(store->a_read_waits());
  fl = h.submit(kOpFlush, 0, 0, 0, 0);
  EXPECT_FALSE(h.reap(&got, &st));
  store->open();
  driver.join();
  ASSERT_TRUE(reap_within(h, &got, &st));
  EXPECT_EQ(got, fl);

  // 3. 128 KiB in one read (32 pages: PRP1 and a list), a flush behind it, one doorbell.
  const uint64_t list = Host::kData + 0x40000;
  for (uint64_t i = 1; i < 32; ++i) {
    uint64_t page = Host::phys(Host::kData + i * 4096);
    std::memcpy(h.mem.at(list + 8 * (i - 1)), &page, 8);
  }
  h.hold = true;
  rd = h.submit(kOpRead, 0, 255, Host::phys(Host::kData), Host::phys(list));
  fl = h.submit(kOpFlush, 0, 0, 0, 0);
  h.hold = false;
  h.ring_sq();
  ASSERT_TRUE(reap_within(h, &got, &st));
  EXPECT_EQ(got, rd);
  EXPECT_EQ(st, 0u);
  EXPECT_NE(store->last_reader(), std::this_thread::get_id());
  ASSERT_TRUE(reap_within(h, &got, &st));
  EXPECT_EQ(got, fl);
  h.ctrl->stop_poller();
}

}  // namespace
}  // namespace kxsim
