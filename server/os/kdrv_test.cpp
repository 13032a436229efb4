// The kernel-driver requests: the bytes each one sends, what it takes from
// the answer, its failure text, and the limits the driver's answers are held to.
#include "server/os/kdrv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "server/os/discovery.h"
#include "server/os/os_test_env.h"

using kovex_os_test::kTwoNvmeOneScsi;
using kovex_os_test::LogCapture;
using kovex_os_test::MachineTest;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the value in host byte order, which on this little-endian platform is the order the
// driver expects: le32(65) gives 41 00 00 00.
Bytes le32(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
// Joins the parts in the order given, so an expected request can be written field by field in the
// order of its packed record.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fixture with a booted simulated machine and one open driver handle. Tests send a request through
// h_ and then read the simulator's journal to see the bytes that arrived, so a wrong layout shows
// up even when the call answers 0.
class KdrvTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    boot(kTwoNvmeOneScsi);
    h_ = open_kovex_kernel_interface();
    ASSERT_TRUE(h_);
    // Whatever was journaled up to here must not count: several tests assert that the journal is
    // empty or holds exactly one entry.
    m().driver().clear_journal();
  }
  // The handle goes before the machine does. As a fixture member it would otherwise live until
  // after MachineTest::TearDown.
  void TearDown() override {
    h_.reset();
    MachineTest::TearDown();
  }
  std::vector<kxsim::KdrvJournalEntry> journal() { return m().driver().journal(); }
  // The newest journal entry, by value. A function with a result cannot use ASSERT, so an empty
  // journal is recorded as a failure and a default entry is returned instead of calling back() on
  // an empty vector.
  kxsim::KdrvJournalEntry last() {
    auto j = journal();
    EXPECT_FALSE(j.empty());
    return j.empty() ? kxsim::KdrvJournalEntry{} : j.back();
  }
  std::shared_ptr<KovexHandle> h_;
};

// ---- bytes on the wire ------------------------------------------------------------------

TEST_F(KdrvTest, FixedSizeRequestsSendTheirRecords) {
  // The reset and set-up cases below name drive group 0, which is created here first.
  ASSERT_EQ(kdrv_dg_create(h_, KdrvDgCreateReq{1000, 0, 0}), 0);
  KdrvNvmeQueryReq q;
  ASSERT_EQ(kdrv_pci_nvme_query(h_, "nqn.test:p0", &q), 0);
  uint32_t kid = q.kernel_id;
  KdrvBlkCreateReq blk{};
  ASSERT_EQ(kdrv_blk_req_fill(blk, drive("s0").disk_path, 65), 0);
  ASSERT_EQ(kdrv_blk_create(h_, &blk), 0);
  // An id taken from the pool without a drive behind it, so that the "free id" case has something
  // of its own to give back.
  int id = kdrv_alloc_id(h_);
  ASSERT_GE(id, 0);
  uint32_t fake = static_cast<uint32_t>(id);
  // Each row holds a call, the control code it must use and the exact input bytes. The rows run in
  // order on shared instances, so order matters: the block drive is reset before it is destroyed.
  struct Case {
    const char* what;
    std::function<int()> call;
    DWORD code;
    Bytes input;
  } cases[] = {
      {"dealloc", [&] { return kdrv_pci_nvme_dealloc(h_, kid); }, IOCTL_PCI_NVME_DEALLOC, le32(kid)},
      {"nvme reset", [&] { return kdrv_pci_nvme_reset(h_, 0, kid); }, IOCTL_PCI_NVME_RESET,
       cat({le32(0), le32(kid)})},
      {"dblfw setup", [&] { return kdrv_dblfw_setup(h_, {kid, 65, 0}); }, IOCTL_DBLFW_SETUP,
       cat({le32(kid), le32(65), le32(0)})},
      {"dblfw clear", [&] { return kdrv_dblfw_clear(h_, kid); }, IOCTL_DBLFW_CLEAR, le32(kid)},
      {"disable", [&] { return kdrv_pci_nvme_ctrler_disable(h_, kid); },
       IOCTL_PCI_NVME_CTRLER_DISABLE, le32(kid)},
      {"blk reset", [&] { return kdrv_blk_reset(h_, 0, blk.kernel_id); }, IOCTL_BLK_RESET,
       cat({le32(0), le32(blk.kernel_id)})},
      {"blk destroy", [&] { return kdrv_blk_destroy(h_, blk.kernel_id); }, IOCTL_BLK_DESTROY,
       le32(blk.kernel_id)},
      {"free id", [&] { return kdrv_free_id(h_, fake); }, IOCTL_FREE_ID, le32(fake)},
  };
  // Every call must add its own journal entry before the next one runs, since last() looks only at
  // the newest.
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.what;
    auto e = last();
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.input, c.input) << c.what;
    EXPECT_EQ(e.error, 0u) << c.what;
  }
  // Checks the effect in the driver as well as the bytes: the "disable" row must have reached the
  // instance named by kid.
  EXPECT_TRUE(m().driver().instance(kid).disabled);
  // Refusals carry each request's own text.
  LogCapture log;
  // This repeats the destroy already done by the table. The next two calls name kernel_id 30,
  // which is within 0..31 but is expected to have no instance.
  EXPECT_EQ(kdrv_blk_destroy(h_, blk.kernel_id), -5);
  EXPECT_EQ(kdrv_dblfw_clear(h_, 30), -5);
  EXPECT_EQ(kdrv_pci_nvme_reset(h_, 0, 30), -5);
  EXPECT_TRUE(log.contains("error: IOCTL_BLK_DESTROY with error "));
  EXPECT_TRUE(log.contains("error: IOCTL_DBLFW_CLEAR with error "));
  EXPECT_TRUE(log.contains("error: IOCTL_PCI_NVME_RESET with error "));
}

TEST_F(KdrvTest, EnvelopeOfDgDestroyIsTwentyBytes) {
  ASSERT_EQ(kdrv_dg_create(h_, KdrvDgCreateReq{4096, 2, 0}), 0);
  auto e = last();
  EXPECT_EQ(e.code, IOCTL_MINIPORT_PROCESS_SERVICE_IRP);
  EXPECT_EQ(e.inner, IOCTL_DG_CREATE);
  // 16 bytes of envelope around the 16-byte KdrvDgCreateReq.
  EXPECT_EQ(e.input.size(), 32u);
  EXPECT_EQ(e.out_len, 32u);  // the same buffer goes out as input and output
  EXPECT_EQ(m().driver().dg(2)->blocks, 4096u);

  ASSERT_EQ(kdrv_dg_destroy(h_, 2), 0);
  e = last();
  // Inner code (4), payload length (4), the group id as payload (4) and 8 reserved zero bytes: 20
  // in all.
  Bytes want = cat({le32(IOCTL_DG_DESTROY), le32(4), le32(2), Bytes(8, 0)});
  EXPECT_EQ(e.input, want);
  EXPECT_EQ(e.out_len, 20u);
  EXPECT_FALSE(m().driver().dg(2));
  // Without a payload the envelope still has its 8 bytes in front and 8 behind, and a null pointer
  // is accepted with length 0.
  EXPECT_EQ(kdrv_build_service_request(IOCTL_DG_RESET, nullptr, 0).size(), 16u);

  // The driver refuses: the request's own text with the error value.
  LogCapture log;
  // Group 2 was destroyed above, so the same request is now refused.
  EXPECT_EQ(kdrv_dg_destroy(h_, 2), -5);
  EXPECT_TRUE(log.contains("error: IOCTL_DG_DESTROY with error "));
}

TEST_F(KdrvTest, VirtualDriveRequests) {
  ASSERT_EQ(kdrv_dg_create(h_, KdrvDgCreateReq{10000, 1, 0}), 0);
  KdrvVdCreateReq vd{};
  vd.block_count = 1000;
  vd.dg_id = 1;
  vd.vd_id = 3;
  vd.healthy = 1;
  vd.qd_order = 7;
  ASSERT_TRUE(kdrv_set_text(vd.nqn, sizeof vd.nqn, "nqn.2021-01.com.kovex:dg1vd3", true));
  ASSERT_TRUE(kdrv_set_padded(vd.model, sizeof vd.model, "SER0001"));
  ASSERT_TRUE(kdrv_set_padded(vd.serial, sizeof vd.serial, "00010000003E8"));
  ASSERT_TRUE(kdrv_set_padded(vd.firmware, sizeof vd.firmware, "0.01"));
  // 7 characters and 33 blanks fill the 40-byte field; there is no terminating zero, hence the
  // explicit length.
  EXPECT_EQ(std::string(vd.model, 40), "SER0001" + std::string(33, ' '));
  EXPECT_FALSE(kdrv_set_padded(vd.firmware, sizeof vd.firmware, "123456789"));  // refused, not cut
  ASSERT_EQ(kdrv_vd_create(h_, vd), 0);
  auto e = last();
  EXPECT_EQ(e.inner, IOCTL_VD_CREATE);
  ASSERT_EQ(e.input.size(), 392u + 16);
  // The payload starts at offset 8, behind the inner code and the length.
  EXPECT_EQ(std::memcmp(e.input.data() + 8, &vd, sizeof vd), 0);
  // Group 1, drive 3: 0x10003. The same key is used to look the drive up in the simulator, to
  // resume it and to destroy it.
  uint32_t key = (1u << 16) | 3;
  auto sim_vd = m().driver().vd(key);
  ASSERT_TRUE(sim_vd);
  EXPECT_EQ(sim_vd->nqn, "nqn.2021-01.com.kovex:dg1vd3");

  // Bit 32 carries the healthy flag above the 32-bit key, giving 0x100010003. The payload is
  // therefore 8 bytes and the envelope 24.
  ASSERT_EQ(kdrv_vd_resume(h_, key | (uint64_t{1} << 32)), 0);
  e = last();
  EXPECT_EQ(e.input.size(), 24u);
  EXPECT_TRUE(m().driver().vd(key)->resume_healthy);
  ASSERT_EQ(kdrv_dg_reset(h_, 1), 0);
  ASSERT_EQ(kdrv_vd_destroy(h_, key), 0);
  EXPECT_FALSE(m().driver().vd(key));
}

// ---- the NVMe query -----------------------------------------------------------------------

TEST_F(KdrvTest, QueryOfAProductBoundController) {
  KdrvNvmeQueryReq q;
  ASSERT_EQ(kdrv_pci_nvme_query(h_, "nqn.test:p0", &q), 0);
  EXPECT_LT(q.kernel_id, 32u);
  EXPECT_EQ(q.nr_io_queues, 65);
  // The 256 MiB drive reports 64 MiB less than its size: 192 MiB / 512 = 393216 sectors. The
  // hidden tail is used by InternalIoToTheReservedArea.
  EXPECT_EQ(q.capacity, ((256ull << 20) - (64ull << 20)) / 512);
  EXPECT_EQ(q.lba_shift, 9);
  EXPECT_EQ(q.nsid, 1u);
  EXPECT_EQ(kdrv_field_text(q.serial, sizeof q.serial).substr(0, 5), "SN-P0");
  auto e = last();
  ASSERT_EQ(e.input.size(), 384u);
  // 76 is the offset of the nqn field in KdrvNvmeQueryReq.
  EXPECT_EQ(kdrv_field_text(reinterpret_cast<const char*>(e.input.data()) + 76, 223), "nqn.test:p0");
  // q was declared without an initializer, so a zero here comes from the query overload that
  // clears the record before sending.
  EXPECT_EQ(e.input[0], 0);  // zero-filled apart from the NQN
}

TEST_F(KdrvTest, QueryWhileComingUpKeepsTheOtherFields) {
  m().driver().set_coming_up("nqn.test:p0", 1);
  KdrvNvmeQueryReq q;
  // Unlike a refusal with -5, a -12 still hands the driver's other fields to the caller; only the
  // capacity is 0.
  EXPECT_EQ(kdrv_pci_nvme_query(h_, "nqn.test:p0", &q), -12);
  EXPECT_EQ(q.capacity, 0u);
  EXPECT_LT(q.kernel_id, 32u);
  EXPECT_EQ(q.nr_io_queues, 65);
  // The simulator was told to hold the controller back for one query, so the retry succeeds.
  EXPECT_EQ(kdrv_pci_nvme_query(h_, "nqn.test:p0", &q), 0);
  EXPECT_NE(q.capacity, 0u);
}

TEST_F(KdrvTest, QueryFailures) {
  LogCapture log;
  KdrvNvmeQueryReq q;
  // n0 is still with the inbox driver.
  EXPECT_EQ(kdrv_pci_nvme_query(h_, "nqn.test:n0", &q), -5);
  EXPECT_TRUE(log.contains("error: Failed to query pci-nvme nqn.test:n0, error = "));
  // Drops the refused n0 query, which did reach the driver, so that the count at the end covers
  // only the length checks.
  m().driver().clear_journal();
  // The 223-byte field holds the NQN and its terminating zero: a longer one
  // is refused before sending.
  EXPECT_EQ(kdrv_pci_nvme_query(h_, std::string(224, 'q'), &q), -22);
  // 223 characters plus the zero need 224 bytes, one more than the field has.
  EXPECT_EQ(kdrv_pci_nvme_query(h_, std::string(223, 'q'), &q), -22);
  EXPECT_EQ(kdrv_pci_nvme_query(h_, std::string(222, 'q'), &q), -5);  // fits, unknown
  // Only the 222-character name was sent; the two longer ones never reached the driver.
  EXPECT_EQ(journal().size(), 1u);
}

// ---- text fields ---------------------------------------------------------------------------

TEST_F(KdrvTest, ForcekmemFieldIs223Bytes) {
  ASSERT_EQ(kdrv_forcekmem_set(h_, "nqn.test:p0"), 0);
  auto e = last();
  ASSERT_EQ(e.input.size(), 223u);
  EXPECT_EQ(std::string(e.input.begin(), e.input.begin() + 11), "nqn.test:p0");
  // The name takes bytes 0 to 10; the rest, up to byte 222, must be zero.
  EXPECT_EQ(e.input[11], 0);
  EXPECT_EQ(e.input[222], 0);
  EXPECT_TRUE(m().driver().forcekmem("nqn.test:p0"));

  m().driver().clear_journal();
  LogCapture log;
  // A name that does not fit answers -5 here, where the NVMe query answers -22.
  EXPECT_EQ(kdrv_forcekmem_set(h_, std::string(224, 'x')), -5);
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(log.contains("does not fit"));
}

TEST_F(KdrvTest, SetDgIdKeepsATerminatingZero) {
  // The longest GUID text that fits: 223 characters and a zero fill the 224-byte field, and dg_id
  // follows at offset 224.
  std::string guid(223, 'g');
  ASSERT_EQ(kdrv_pd_set_dg_id(h_, guid, 2), 0);
  auto e = last();
  ASSERT_EQ(e.input.size(), 228u);
  EXPECT_EQ(std::string(e.input.begin(), e.input.begin() + 223), guid);
  EXPECT_EQ(e.input[223], 0);
  int32_t dg;
  std::memcpy(&dg, e.input.data() + 224, 4);
  EXPECT_EQ(dg, 2);
  m().driver().clear_journal();
  EXPECT_EQ(kdrv_pd_set_dg_id(h_, std::string(224, 'g'), 2), -5);
  EXPECT_TRUE(journal().empty());
}

// ---- block drives ---------------------------------------------------------------------------

TEST_F(KdrvTest, BlockCreateResolvesThePdoName) {
  std::string disk = drive("s0").disk_path;
  ASSERT_FALSE(disk.empty());
  KdrvBlkCreateReq req{};
  ASSERT_EQ(kdrv_blk_req_fill(req, disk, 65), 0);
  ASSERT_EQ(kdrv_blk_create(h_, &req), 0);
  EXPECT_LT(req.kernel_id, 32u);
  // The call clears the caller's path too, so a record must be filled again before it is reused.
  EXPECT_EQ(req.path[0], '\0');  // sent with an empty path
  auto e = last();
  ASSERT_EQ(e.code, IOCTL_BLK_CREATE);
  ASSERT_EQ(e.input.size(), 776u);
  // The name starts at 4 + 4 + 256 = 264, and this constructor reads up to its terminating zero.
  std::u16string pdo(reinterpret_cast<const char16_t*>(e.input.data() + 264));
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(pdo.rfind(u"\\Device\\", 0), 0u);
  auto inst = m().driver().instance(req.kernel_id);
  EXPECT_EQ(inst.kind, kxsim::InstanceKind::Blk);
  EXPECT_EQ(kdrv_blk_destroy(h_, req.kernel_id), 0);
}

TEST_F(KdrvTest, BlockCreateWithoutPdoNameIsNotSent) {
  LogCapture log;
  KdrvBlkCreateReq req{};
  ASSERT_EQ(kdrv_blk_req_fill(req, "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 65), 0);
  // The path is well formed but no such disk exists, so the name lookup fails with -2 before
  // anything is sent.
  EXPECT_EQ(kdrv_blk_create(h_, &req), -2);
  EXPECT_TRUE(log.contains("Failed to get PDO name of \\\\?\\scsi#disk&ven_none#1#"));
  EXPECT_TRUE(journal().empty());
  // A path too long for its field is refused, not cut.
  EXPECT_EQ(kdrv_blk_req_fill(req, std::string(256, 'p'), 65), -22);
  // 255 characters and the zero fill the 256-byte field exactly.
  EXPECT_EQ(kdrv_blk_req_fill(req, std::string(255, 'p'), 65), 0);
}

// ---- ids, memory, version --------------------------------------------------------------------

TEST_F(KdrvTest, IdsAndTheirPool) {
  // With room for two ids, the third allocation below has to fail.
  m().driver().set_instance_pool(2);
  int a = kdrv_alloc_id(h_);
  int b = kdrv_alloc_id(h_);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  EXPECT_NE(a, b);
  LogCapture log;
  EXPECT_EQ(kdrv_alloc_id(h_), -5);
  EXPECT_TRUE(log.contains("Failed to alloc ID, error = "));
  EXPECT_EQ(kdrv_free_id(h_, static_cast<uint32_t>(a)), 0);
  // An id can be given back once; the second free of the same id is refused.
  EXPECT_EQ(kdrv_free_id(h_, static_cast<uint32_t>(a)), -5);
  EXPECT_TRUE(log.contains("Failed to free ID, error = "));
}

TEST_F(KdrvTest, PoolPreallocatedTableAndMappings) {
  KOVEX_DMA_Pool pool{};
  ASSERT_EQ(kdrv_get_dma_pool(h_, &pool), 0);
  EXPECT_GE(pool.node_count, 1u);
  // kern_phys is indexed by node number, so the i-th node in use is reached through node_ids and
  // not by i itself.
  EXPECT_NE(pool.kern_phys[pool.node_ids[0]], 0u);
  auto table = std::make_unique<KovexPreallocMem>();
  ASSERT_EQ(kdrv_get_prealloc_mem(h_, table.get()), 0);
  // A set drops duplicates, so a size of 5221 proves that all used entries differ. Entries behind
  // KOVEX_PREALLOC_USED are left out.
  std::set<uint64_t> distinct(table->phys, table->phys + KOVEX_PREALLOC_USED);
  EXPECT_EQ(distinct.size(), KOVEX_PREALLOC_USED);
  EXPECT_EQ(distinct.count(0), 0u);

  void* ipc = kdrv_map_addr(h_, table->phys[0], 4096);
  ASSERT_NE(ipc, nullptr);
  // volatile keeps the compiler from dropping a store whose result is never read.
  static_cast<volatile uint8_t*>(ipc)[0] = 1;  // it is memory of this process
  kdrv_unmap_addr(h_, table->phys[0], ipc, 4096);
  LogCapture log;
  EXPECT_EQ(kdrv_map_addr(h_, 0x1234, 4096), nullptr);
  EXPECT_TRUE(log.contains("Failed to map address, error = "));
  // kdrv_unmap_addr returns nothing, so the log is the only sign that the second unmap failed.
  kdrv_unmap_addr(h_, table->phys[0], ipc, 4096);  // no longer mapped
  EXPECT_TRUE(log.contains("Failed to unmap address, error = "));
}

TEST_F(KdrvTest, VersionAndProcessorCount) {
  std::string v;
  ASSERT_EQ(kdrv_get_version(h_, v), 0);
  EXPECT_EQ(v, "1.0.0-sim");
  EXPECT_EQ(kdrv_get_cpu_nr(h_), 8);
  m().driver().set_cpu_count(200);
  EXPECT_EQ(kdrv_get_cpu_nr(h_), 200);
  LogCapture log;
  // Held back a little, so that it is still in flight when the call returns.
  m().driver().set_request_delay(IOCTL_GET_CPU_NR, std::chrono::milliseconds(20));
  m().driver().inject_fault({IOCTL_GET_CPU_NR, 1, ERROR_IO_DEVICE, true});
  EXPECT_EQ(kdrv_get_cpu_nr(h_), -5);
  // 1117 is ERROR_IO_DEVICE, the injected error, in decimal.
  EXPECT_TRUE(log.contains("Failed to get cpu nr, 1117"));
}

TEST_F(KdrvTest, InternalIoToTheReservedArea) {
  KdrvNvmeQueryReq q;
  ASSERT_EQ(kdrv_pci_nvme_query(h_, "nqn.test:p0", &q), 0);
  // capacity counts 512-byte sectors, so capacity * 512 is the first byte past the reported end:
  // 201326592 + 8192 = 201334784, well within the 64 MiB tail.
  uint64_t at = q.capacity * 512 + 8192;  // inside the hidden tail
  Bytes data(4096);
  // The pattern differs from the zero-filled read buffer, so a read that delivers nothing cannot
  // pass the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
  // buf stays 0 in the record; the data address is passed as the separate argument.
  KdrvInternalIoReq w{0, q.kernel_id, KDRV_IO_WRITE, 0, 0, at, data.size()};
  ASSERT_EQ(kdrv_pci_internal_io(h_, w, data.data()), 0);
  auto e = last();
  // For a write the data travels behind the 40-byte record in the same input buffer, and no output
  // is asked for. A read sends the record alone and takes the data as output.
  EXPECT_EQ(e.input.size(), 40u + 4096);
  EXPECT_EQ(e.out_len, 0u);
  Bytes back(4096);
  KdrvInternalIoReq r{0, q.kernel_id, KDRV_IO_READ, 0, 0, at, back.size()};
  ASSERT_EQ(kdrv_pci_internal_io(h_, r, back.data()), 0);
  e = last();
  EXPECT_EQ(e.input.size(), 40u);
  EXPECT_EQ(e.out_len, 4096u);
  EXPECT_EQ(back, data);
  // A flush moves no data, so a null pointer goes with length 0.
  KdrvInternalIoReq f{0, q.kernel_id, KDRV_IO_FLUSH, 0, 0, 0, 0};
  EXPECT_EQ(kdrv_pci_internal_io(h_, f, nullptr), 0);
  LogCapture log;
  // An offset of 1 TiB lies far beyond the 256 MiB drive.
  KdrvInternalIoReq beyond{0, q.kernel_id, KDRV_IO_READ, 0, 0, 1ull << 40, 4096};
  EXPECT_EQ(kdrv_pci_internal_io(h_, beyond, back.data()), -5);
  EXPECT_TRUE(log.contains("IOCTL_PCI_INTERNAL_IO with error "));
}

TEST_F(KdrvTest, OperationsThatAreNotCarriedOut) {
  EXPECT_EQ(kdrv_not_supported(), -1);
  EXPECT_EQ(os_dm_remove("kvd0"), -130);
  // Neither call may contact the driver; both answers are fixed.
  EXPECT_TRUE(journal().empty());
}

TEST_F(KdrvTest, SecurityProtocolExchanges) {
  KdrvNvmeQueryReq q;
  ASSERT_EQ(kdrv_pci_nvme_query(h_, "nqn.test:p0", &q), 0);
  Bytes payload = {1, 2, 3};
  auto b = kdrv_build_opal_send(q.kernel_id, 1, 0x7FE, payload.data(), 3);
  // The ComID 0x7FE is stored low byte first as FE 07. With 3 payload bytes the request is 4 + 4 +
  // 4 + 3 + 4 = 19 bytes.
  Bytes want = cat({le32(q.kernel_id), {1, 0, 0xFE, 0x07}, le32(3), payload, Bytes(4, 0)});
  EXPECT_EQ(b, want);
  EXPECT_EQ(kdrv_build_opal_recv(q.kernel_id, 1, 1), cat({le32(q.kernel_id), {1, 0, 1, 0}, Bytes(8, 0)}));
  // A filler that the answer must overwrite, so success without delivered data is noticed.
  Bytes level0(512, 0xEE);
  EXPECT_EQ(kdrv_opal_recv(h_, q.kernel_id, 1, 1, level0.data(), 512), 0u);
  EXPECT_NE(level0, Bytes(512, 0xEE));
  EXPECT_NE(kdrv_opal_recv(h_, 31, 1, 1, level0.data(), 512), 0u);  // no such drive
}

// ---- answers outside the driver's limits ------------------------------------------------------

// A driver interface whose answers the test scripts.
class ScriptedDriver : public kxsim::Device {
 public:
  // Keyed by control code; each function writes its answer straight into the output buffer.
  std::map<DWORD, std::function<void(void* out)>> answers;
  kxsim::IoResult ioctl(kxsim::IoRequest& r) override {
    auto it = answers.find(r.code);
    if (it == answers.end()) return kxsim::IoResult::fail(ERROR_INVALID_FUNCTION);
    // With separate buffers the request is copied over first, so fields the script leaves alone
    // come back as sent. When both are the same buffer, that already holds.
    if (r.out && r.in && r.out != r.in) std::memcpy(r.out, r.in, std::min(r.in_len, r.out_len));
    it->second(r.out);
    return kxsim::IoResult::done(r.out_len);
  }
};

TEST_F(KdrvTest, AnswersBeyondTheLimitsAreRefused) {
  auto dev = std::make_shared<ScriptedDriver>();
  kxsim::register_device_path("\\\\.\\KovexScripted", dev);
  HANDLE raw = CreateFileA("\\\\.\\KovexScripted", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  std::shared_ptr<KovexHandle> h = std::make_shared<KovexWinHandle>(raw);
  // The limits are tried on both sides: kernel_id 31 passes and 32 is refused, 65 queues pass and
  // 66 are refused.
  struct Answer {
    uint32_t kernel_id;
    int32_t queues;
    int rc;
  } answers[] = {{0, 65, 0}, {31, 1, 0}, {32, 65, -5}, {0, 66, -5},
                 // Too few queues reach the drive, which refuses them with its own message.
                 {0, 0, 0}, {0, -1, 0}};
  for (const auto& a : answers) {
    // a is captured by value because the function stays in the map after this pass of the loop has
    // ended.
    dev->answers[IOCTL_PCI_NVME_QUERY] = [a](void* out) {
      auto* q = static_cast<KdrvNvmeQueryReq*>(out);
      // Nonzero, as a capacity of 0 would answer -12 and hide the result of the limit checks.
      q->capacity = 1000;
      q->kernel_id = a.kernel_id;
      q->nr_io_queues = a.queues;
    };
    KdrvNvmeQueryReq q;
    EXPECT_EQ(kdrv_pci_nvme_query(h, "nqn.x", &q), a.rc) << a.kernel_id << "/" << a.queues;
    if (a.rc != 0) {
      // The script wrote 1000, so a 0 here shows that the refused record was not passed on.
      EXPECT_EQ(q.capacity, 0u) << "a refused answer reached the caller";
    }
  }
  dev->answers[IOCTL_ALLOC_ID] = [](void* out) { *static_cast<uint32_t*>(out) = 32; };
  EXPECT_EQ(kdrv_alloc_id(h), -5);
  dev->answers[IOCTL_ALLOC_ID] = [](void* out) { *static_cast<uint32_t*>(out) = 31; };
  EXPECT_EQ(kdrv_alloc_id(h), 31);
  dev->answers[IOCTL_BLK_CREATE] = [](void* out) { static_cast<KdrvBlkCreateReq*>(out)->kernel_id = 40; };
  KdrvBlkCreateReq req{};
  // A real disk path is needed: without a device name the request would end with -2 before the
  // scripted answer is reached.
  ASSERT_EQ(kdrv_blk_req_fill(req, drive("s0").disk_path, 65), 0);
  EXPECT_EQ(kdrv_blk_create(h, &req), -5);
  // The out-of-range 40 must not be left in the caller's record.
  EXPECT_EQ(req.kernel_id, 0u);
}

}  // namespace
