/*
 * Drives the simulated kernel driver mostly through its request entry point and checks error
 * codes, output bytes and the state the driver exposes afterwards. The fixture builds a DMA arena,
 * a driver on it and two controllers, then installs hooks that record virtual drives and device
 * events. Requests are laid out by byte offset and sent directly with call(), or wrapped in a
 * miniport envelope with env(). A successful query takes over a controller and gives it an
 * instance id, so tests that address a drive by id query it first. Device events come in on
 * another thread, so the hooks record under a mutex and tests drain events before reading them.
 */
#include "platform/kdrv/sim_kdrv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/kdrv/kdrv_abi.h"
#include "platform/kdrv/kdrv_test_util.h"

namespace kxsim {
namespace {

using namespace kxsim::kdrv;
using namespace kxsim::kdrv_err;
using namespace kxsim::test;

// Controller A is added as bound to the driver under test, while B is left to the inbox driver.
// The names differ only in their last letter.
const std::string kNqnA = "nqn.2023-01.com.example:ssd-a";
const std::string kNqnB = "nqn.2023-01.com.example:ssd-b";

// Holds the driver, its two controllers and what its hooks recorded. The hooks capture this
// object, so the driver must not outlive the members they write to.
struct Fixture : ::testing::Test {
  std::shared_ptr<DmaArena> arena;
  std::unique_ptr<SimKdrv> drv;
  std::shared_ptr<NvmeController> a, b;
  // The one disk the block-drive lookup can find: 256 MiB, with no file behind it.
  std::shared_ptr<BlockStore> disk42 = make_null_store(256ull << 20);
  std::vector<KdrvVd> created, destroyed;
  std::vector<std::pair<int32_t, std::string>> events;
  // A set of thread ids, so delivery from a single thread leaves exactly one element however many
  // events arrive.
  std::set<std::thread::id> event_threads;
  // The recording hooks take this before they touch the vectors and the set.
  std::mutex mu;
  std::string dir;

  // Drops the driver before the other members go. By default the mutex and vectors, declared after
  // it, would be destroyed first, while its hooks still point at them.
  void TearDown() override {
    drv.reset();
    std::error_code ec;
    // The directory name is empty if setup stopped before making one. The error_code overload
    // keeps a failed removal from throwing out of the teardown.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  void SetUp() override {
    ArenaLayout L;
    L.bar0_slots = 2;
    arena = DmaArena::create(L);
    ASSERT_TRUE(arena);
    drv = std::make_unique<SimKdrv>(arena, SimKdrv::Options{});
    NvmeControllerConfig ca;
    ca.subnqn = kNqnA;
    ca.ns_bytes = 1ull << 30;
    ca.model = "Model A";
    ca.serial = "SERIAL-A";
    ca.mdts_pages = 64;
    ca.qlen_exp = 10;
    // The format is a power of two: 12 means 4096-byte blocks. The query reports it as the LBA
    // shift.
    ca.lba_formats = {12};
    ca.nsid = 1;
    ca.timeout_ms = 30000;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kxsim-kdrv-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    a = std::make_shared<NvmeController>(ca, open_file_store(dir + "/a.img", ca.ns_bytes));
    // Starts as a copy, so B shares every setting with A except its name and its backing store.
    NvmeControllerConfig cb = ca;
    cb.subnqn = kNqnB;
    b = std::make_shared<NvmeController>(cb, make_null_store(cb.ns_bytes));
    // The third value binds the controller to the driver: true lets A answer queries, false makes
    // a query for B fail with kNotFound.
    drv->add_controller({a, 0, true, false, nullptr});
    drv->add_controller({b, 1, false, false, nullptr});
    SimKdrv::Hooks h;
    // Only one device name resolves. For another name the empty result turns into kNotFound from
    // the block create request.
    h.find_disk_by_pdo = [this](const std::string& pdo) -> std::optional<KdrvBlockDisk> {
      if (pdo == "\\Device\\00000042") return KdrvBlockDisk{disk42};
      return std::nullopt;
    };
    h.vd_created = [this](const KdrvVd& v) {
      std::lock_guard lk(mu);
      created.push_back(v);
    };
    h.vd_destroyed = [this](const KdrvVd& v) {
      std::lock_guard lk(mu);
      destroyed.push_back(v);
    };
    // Notes the calling thread as well as the event, so a test can show that delivery doesn't
    // happen on the thread that made the request.
    h.device_event = [this](int32_t code, const std::string& nqn, size_t) {
      std::lock_guard lk(mu);
      events.emplace_back(code, nqn);
      event_threads.insert(std::this_thread::get_id());
    };
    drv->set_hooks(h);
  }

  // The output keeps the length the caller asked for. How much the driver says it wrote is in the
  // reply's byte count.
  struct Out {
    KdrvReply r;
    Bytes out;
  };
  // Sends one request with separate input and output buffers; an empty buffer is passed as a null
  // pointer. The output is filled with 0xCC first, so bytes the driver leaves alone can't pass for
  // zeros it wrote.
  Out call(uint32_t code, Bytes in, uint32_t out_len = 0) {
    Out o;
    o.out.assign(out_len, 0xCC);
    o.r = drv->ioctl(code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
                     out_len ? o.out.data() : nullptr, out_len);
    return o;
  }
  // Wraps the payload and sends it as a miniport request. The output has the envelope's length and
  // starts as a copy of it, so a header the driver doesn't rewrite still reads as sent.
  Out env(uint32_t inner, const Bytes& payload) {
    Bytes e = envelope(inner, payload);
    uint32_t n = static_cast<uint32_t>(e.size());
    Out o;
    o.out = e;
    o.r = drv->ioctl(IOCTL_MINIPORT_PROCESS_SERVICE_IRP, e.data(), n, o.out.data(), n);
    return o;
  }
  Bytes query_req(const std::string& nqn) {
    Bytes q(kNvmeQueryReqSize, 0);
    put_str(q, query::kNqn, nqn);
    return q;
  }
  // Builds a create request for a virtual drive. Offset and count are in blocks within the drive
  // group, so their sum has to stay within the group's size.
  Bytes vd_req(uint64_t off, uint64_t blocks, uint32_t dg, uint32_t vd, const std::string& nqn) {
    Bytes v(kVdCreateReqSize, 0);
    put<uint64_t>(v, vd::kBlockOffset, off);
    put<uint64_t>(v, vd::kBlockCount, blocks);
    put<uint32_t>(v, vd::kDgId, dg);
    put<uint32_t>(v, vd::kVdId, vd);
    put<uint32_t>(v, vd::kHealthy, 1);
    put<uint32_t>(v, vd::kQueueDepth, 512);
    put_str(v, vd::kNqn, nqn);
    // The text fields are padded with spaces to fixed widths: 7 + 33 = 40 for the model, 16 + 4 =
    // 20 for the serial and 4 + 4 = 8 for the firmware. The driver is expected to trim them.
    put_str(v, vd::kModel, std::string("SER0001") + std::string(33, ' '));
    put_str(v, vd::kSerial, "0123456789ABCDEF    ");
    put_str(v, vd::kFirmware, "0.01    ");
    v[vd::kQdOrder] = 7;
    v[vd::kRedundant] = 1;
    v[vd::kHostQueues] = 1;
    return v;
  }
  // The block count sits at offset 0 and the group id at offset 8.
  Bytes dg_req(uint64_t blocks, uint32_t dg) {
    Bytes d(kDgCreateReqSize, 0);
    put<uint64_t>(d, 0, blocks);
    put<uint32_t>(d, 8, dg);
    return d;
  }
};

using KdrvRequests = Fixture;

// Every request with an input or output one byte short of its size fails
// with ERROR_INVALID_PARAMETER before it does anything.
TEST_F(KdrvRequests, ShortBuffersAreRefused) {
  // Smallest accepted input and output sizes. A zero means that side has no minimum, so the loop
  // skips it.
  struct Case {
    uint32_t code;
    uint32_t in_min, out_min;
  };
  const Case cases[] = {
      {IOCTL_GET_DMA_POOL, 0, kDmaPoolSize},        {IOCTL_MAP_ADDR, 24, 24},
      {IOCTL_UNMAP_ADDR, 24, 0},                    {IOCTL_GET_PREALLOC_MEM, 0, kPreallocTableSize},
      {IOCTL_PCI_NVME_QUERY, 384, 384},             {IOCTL_PCI_NVME_DEALLOC, 4, 0},
      {IOCTL_PCI_NVME_RESET, 8, 0},                 {IOCTL_ALLOC_ID, 0, 4},
      {IOCTL_FREE_ID, 4, 0},                        {IOCTL_BLK_CREATE, 776, 776},
      {IOCTL_BLK_DESTROY, 4, 0},                    {IOCTL_BLK_RESET, 8, 0},
      {IOCTL_GET_CPU_NR, 0, 4},                     {IOCTL_DBLFW_SETUP, 12, 0},
      {IOCTL_DBLFW_CLEAR, 4, 0},                    {IOCTL_GET_VERSION, 0, 64},
      {IOCTL_FORCEKMEM_SET, 223, 0},                {IOCTL_PCI_INTERNAL_IO, 40, 0},
      {IOCTL_OPAL_SEND, 12, 0},                     {IOCTL_OPAL_RECV, 16, 1},
      {IOCTL_PD_SET_DG_ID, 228, 0},                 {IOCTL_PCI_NVME_CTRLER_DISABLE, 4, 0},
      {IOCTL_MINIPORT_PROCESS_SERVICE_IRP, 16, 0},  {IOCTL_PCI_CONFIG_READ, 24, 4},
      {IOCTL_PCI_CONFIG_WRITE, 24, 0},
  };
  // Shortens one side at a time and keeps the other at its exact minimum, so the error can only
  // come from the short side. No controller has been taken over yet, so a lookup of id 0 made
  // before the size check would show up as a different error.
  for (const auto& c : cases) {
    if (c.in_min) {
      EXPECT_EQ(call(c.code, Bytes(c.in_min - 1, 0), c.out_min).r.error, kInvalidParameter) << std::hex << c.code;
    }
    if (c.out_min) {
      // For the security receive request the minimum is 1, so this passes length 0 and a null
      // output pointer.
      EXPECT_EQ(call(c.code, Bytes(c.in_min, 0), c.out_min - 1).r.error, kInvalidParameter) << std::hex << c.code;
    }
  }
  // Envelope payloads shorter than the inner request.
  const std::pair<uint32_t, uint32_t> inner[] = {{IOCTL_DG_CREATE, 16}, {IOCTL_DG_DESTROY, 4}, {IOCTL_VD_CREATE, 392},
                                                 {IOCTL_VD_DESTROY, 4}, {IOCTL_VD_RESUME, 8},  {IOCTL_DG_RESET, 4}};
  for (auto [code, n] : inner) EXPECT_EQ(env(code, Bytes(n - 1, 0)).r.error, kInvalidParameter) << std::hex << code;
  // A payload length larger than the buffer.
  Bytes e = envelope(IOCTL_DG_DESTROY, u32(0));
  // Offset 4 of the envelope holds the payload length. It now claims 100 bytes where only 4 follow
  // the 16-byte header.
  put<uint32_t>(e, 4, 100);
  EXPECT_EQ(call(IOCTL_MINIPORT_PROCESS_SERVICE_IRP, e, static_cast<uint32_t>(e.size())).r.error, kInvalidParameter);
  // Internal I/O: a write without its data, a read into a short buffer.
  Bytes io(40, 0);
  // Asks to write 512 bytes, but the buffer ends with the 40-byte header, where the data should
  // begin.
  put<uint32_t>(io, iio::kOp, iio::kOpWrite);
  put<uint64_t>(io, iio::kLength, 512);
  // Takes over controller A as instance 0. Without it the two transfers below would fail for the
  // missing instance and not for their lengths.
  EXPECT_EQ(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).r.error, kOk);
  EXPECT_EQ(call(IOCTL_PCI_INTERNAL_IO, io).r.error, kInvalidParameter);
  put<uint32_t>(io, iio::kOp, iio::kOpRead);
  EXPECT_EQ(call(IOCTL_PCI_INTERNAL_IO, io, 511).r.error, kInvalidParameter);
}

TEST_F(KdrvRequests, UnknownAndUnusedCodesFail) {
  // The buffers are 1024 bytes each way, more than the largest request needs, so a size check
  // can't be what fails here.
  for (uint32_t code : {0x42440u, 0x42448u, 0x42450u, 0x42468u, 0x42470u, 0x42484u, 0x12345678u,
                        // envelope codes are not requests of their own
                        IOCTL_DG_CREATE, IOCTL_VD_CREATE, IOCTL_VD_RESUME})
    EXPECT_EQ(call(code, Bytes(1024, 0), 1024).r.error, kInvalidFunction) << std::hex << code;
  // The split works the other way too: a code that is valid on its own is refused inside an
  // envelope.
  EXPECT_EQ(env(IOCTL_GET_VERSION, Bytes(64, 0)).r.error, kInvalidFunction);
  EXPECT_EQ(env(0x42440, Bytes(64, 0)).r.error, kInvalidFunction);
}

TEST_F(KdrvRequests, VersionCpuCountAndIds) {
  auto v = call(IOCTL_GET_VERSION, {}, 64);
  EXPECT_EQ(v.r.error, kOk);
  EXPECT_EQ(v.r.bytes, 64u);
  EXPECT_EQ(get_str(v.out, 0, 64), "1.0.0-sim");
  // This byte started as 0xCC, so a zero shows that the driver fills the whole 64-byte field and
  // not just the string.
  EXPECT_EQ(v.out[63], 0);
  EXPECT_EQ(get<uint32_t>(call(IOCTL_GET_CPU_NR, {}, 4).out, 0), 16u);
  drv->set_cpu_count(200);
  EXPECT_EQ(get<uint32_t>(call(IOCTL_GET_CPU_NR, {}, 4).out, 0), 200u);

  // Ids are handed out from the lowest free one up, starting at 0.
  EXPECT_EQ(get<uint32_t>(call(IOCTL_ALLOC_ID, {}, 4).out, 0), 0u);
  EXPECT_EQ(get<uint32_t>(call(IOCTL_ALLOC_ID, {}, 4).out, 0), 1u);
  EXPECT_EQ(call(IOCTL_FREE_ID, u32(0)).r.error, kOk);
  // Freeing an id twice, or one that was never handed out, is reported and not ignored.
  EXPECT_EQ(call(IOCTL_FREE_ID, u32(0)).r.error, kNotFound);
  EXPECT_EQ(call(IOCTL_FREE_ID, u32(40)).r.error, kNotFound);
  // A take-over shares the pool: it gets the lowest free id.
  auto q = call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384);
  // Id 0 was freed above and id 1 is still held, so the controller gets 0.
  EXPECT_EQ(get<uint32_t>(q.out, query::kKernelId), 0u);
  // A pool of 3 holds ids 0 to 2. The controller has 0 and the earlier request has 1, so one more
  // succeeds and the next finds nothing left.
  drv->set_instance_pool(3);
  EXPECT_EQ(get<uint32_t>(call(IOCTL_ALLOC_ID, {}, 4).out, 0), 2u);
  EXPECT_EQ(call(IOCTL_ALLOC_ID, {}, 4).r.error, kNoSystemResources);
}

TEST_F(KdrvRequests, QueryOfProductBoundController) {
  auto q = call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384);
  ASSERT_EQ(q.r.error, kOk);
  EXPECT_EQ(q.r.bytes, 384u);
  EXPECT_EQ(get<uint64_t>(q.out, query::kBar0Phys), arena->bar0_phys(0));
  // Capacity is counted in 512-byte units, even with 4096-byte blocks, and leaves out the last 64
  // MiB of the namespace: (1073741824 - 67108864) / 512 = 1966080.
  EXPECT_EQ(get<uint64_t>(q.out, query::kCapacity), ((1ull << 30) - (64ull << 20)) / 512);
  EXPECT_EQ(get<uint32_t>(q.out, query::kKernelId), 0u);
  EXPECT_EQ(get<int32_t>(q.out, query::kIoQueues), 65);
  EXPECT_EQ(get<uint16_t>(q.out, query::kDoorbellStride), 4);
  EXPECT_EQ(get<uint16_t>(q.out, query::kForcedDblfwd), 0);
  EXPECT_EQ(get<uint16_t>(q.out, query::kQueueLenExp), 10);
  EXPECT_EQ(get<uint16_t>(q.out, query::kMdtsPages), 64);
  EXPECT_EQ(get<uint16_t>(q.out, query::kLbaShift), 12);
  EXPECT_EQ(get<uint16_t>(q.out, query::kMpsmin), 0);
  EXPECT_EQ(get_str(q.out, query::kNqn, 223), kNqnA);
  // Model and serial are fixed-width fields padded with spaces and no terminator, so they are
  // compared by length: 7 + 33 = 40 and 8 + 12 = 20.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q.out.data() + query::kModel), 40), "Model A" + std::string(33, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q.out.data() + query::kSerial), 20), "SERIAL-A" + std::string(12, ' '));
  EXPECT_EQ(get<uint32_t>(q.out, query::kTimeoutMs), 30000u);
  EXPECT_EQ(get<uint32_t>(q.out, query::kNsid), 1u);
  // The take-over made 65 queues on instance 0's queue memory.
  EXPECT_EQ(a->io_queue_count(), 65u);
  // A second query keeps the id.
  EXPECT_EQ(get<uint32_t>(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).out, query::kKernelId), 0u);

  EXPECT_EQ(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnB), 384).r.error, kNotFound);  // inbox-bound
  EXPECT_EQ(call(IOCTL_PCI_NVME_QUERY, query_req("nqn.none"), 384).r.error, kNotFound);
  // A prefix of the NQN is not the NQN.
  EXPECT_EQ(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA.substr(0, 10)), 384).r.error, kNotFound);

  // Coming up: capacity 0 for two queries, the rest of the record filled.
  drv->set_coming_up(kNqnA, 2);
  for (int i = 0; i < 2; ++i) {
    auto c = call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384);
    EXPECT_EQ(c.r.error, kOk);
    EXPECT_EQ(get<uint64_t>(c.out, query::kCapacity), 0u);
    EXPECT_EQ(get<uint16_t>(c.out, query::kLbaShift), 12);
  }
  // Each query while coming up uses one of the two, so the third reports the real capacity again.
  EXPECT_NE(get<uint64_t>(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).out, query::kCapacity), 0u);

  // Forced kernel memory shows in later queries.
  Bytes fk(223, 0);
  put_str(fk, 0, kNqnA);
  EXPECT_EQ(call(IOCTL_FORCEKMEM_SET, fk).r.error, kOk);
  EXPECT_TRUE(drv->forcekmem(kNqnA));
  EXPECT_EQ(get<uint16_t>(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).out, query::kForcedDblfwd), 1);
  // A pulled controller returns as a new device: the mark is gone until set again.
  drv->pull(kNqnA);
  // The mark goes at the moment of the pull, before the controller comes back.
  EXPECT_FALSE(drv->forcekmem(kNqnA));
  drv->reinsert(kNqnA);
  // Lets the events of the pull and the reinsertion finish before the state is checked.
  drv->drain_events();
  EXPECT_FALSE(drv->forcekmem(kNqnA));
  EXPECT_EQ(get<uint16_t>(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).out, query::kForcedDblfwd), 0);
  EXPECT_EQ(call(IOCTL_FORCEKMEM_SET, fk).r.error, kOk);
  EXPECT_EQ(get<uint16_t>(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).out, query::kForcedDblfwd), 1);

  // After a switch to the inbox driver the controller is no longer the driver's.
  drv->set_product_bound(kNqnA, false);
  EXPECT_EQ(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).r.error, kNotFound);
  // Unbinding also gives up the instance, so id 0 is free for another drive.
  EXPECT_EQ(drv->instance(0).kind, InstanceKind::Free);
}

TEST_F(KdrvRequests, PerDriveRequests) {
  ASSERT_EQ(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).r.error, kOk);
  // This request puts the drive group first and the kernel id second, unlike the forwarding setup
  // below, which starts with the id.
  Bytes rst(8, 0);
  put<uint32_t>(rst, 0, 2);  // dg
  put<uint32_t>(rst, 4, 0);  // kernel id
  EXPECT_EQ(call(IOCTL_PCI_NVME_RESET, rst).r.error, kOk);
  EXPECT_EQ(call(IOCTL_PCI_NVME_RESET, rst).r.error, kOk);
  // Each reset that succeeds is counted, and the instance keeps the group id the request named.
  EXPECT_EQ(drv->instance(0).resets, 2u);
  EXPECT_EQ(drv->instance(0).dg, 2u);
  put<uint32_t>(rst, 4, 9);
  EXPECT_EQ(call(IOCTL_PCI_NVME_RESET, rst).r.error, kNotFound);
  // This succeeds without giving up the instance: the requests below still reach the drive through
  // id 0.
  EXPECT_EQ(call(IOCTL_PCI_NVME_DEALLOC, u32(0)).r.error, kOk);
  EXPECT_EQ(call(IOCTL_PCI_NVME_DEALLOC, u32(5)).r.error, kNotFound);

  Bytes fw(12, 0);
  put<uint32_t>(fw, 0, 0);
  put<uint32_t>(fw, 4, 65);
  put<uint32_t>(fw, 8, 1);
  EXPECT_EQ(call(IOCTL_DBLFW_SETUP, fw).r.error, kOk);
  EXPECT_TRUE(drv->instance(0).dblfw_on);
  EXPECT_EQ(drv->instance(0).dblfw_queues, 65u);
  EXPECT_TRUE(a->forwarding());
  // Only the third word changes from the request that just succeeded, so the refusal is due to
  // that value alone.
  put<uint32_t>(fw, 8, 4);
  EXPECT_EQ(call(IOCTL_DBLFW_SETUP, fw).r.error, kInvalidParameter);
  EXPECT_EQ(call(IOCTL_DBLFW_CLEAR, u32(0)).r.error, kOk);
  EXPECT_FALSE(a->forwarding());
  EXPECT_EQ(call(IOCTL_DBLFW_CLEAR, u32(3)).r.error, kNotFound);

  // This request finds the drive by name and not by id. The name field takes 223 bytes, so the
  // signed group id starts at 224, the next 4-byte boundary.
  Bytes sd(228, 0);
  put_str(sd, 0, kNqnA);
  put<int32_t>(sd, 224, 3);
  EXPECT_EQ(call(IOCTL_PD_SET_DG_ID, sd).r.error, kOk);
  EXPECT_EQ(drv->pd_dg_id(kNqnA), 3);

  EXPECT_EQ(call(IOCTL_PCI_NVME_CTRLER_DISABLE, u32(0)).r.error, kOk);
  // A disabled controller loses its I/O queues but keeps its instance, which is why the reset
  // below can still find it by id 0.
  EXPECT_TRUE(drv->instance(0).disabled);
  EXPECT_EQ(a->io_queue_count(), 0u);
  put<uint32_t>(rst, 4, 0);
  EXPECT_EQ(call(IOCTL_PCI_NVME_RESET, rst).r.error, kOk);  // a reset brings the queues back
  EXPECT_EQ(a->io_queue_count(), 65u);
  EXPECT_EQ(call(IOCTL_PCI_NVME_CTRLER_DISABLE, u32(7)).r.error, kNotFound);

  // Security protocol: level-0 discovery answers, sends fail (no locking).
  Bytes rv(16, 0);
  // Byte 4 is the security protocol and bytes 6 and 7 the ComID. Protocol 1 with ComID 1 asks for
  // level-0 discovery.
  rv[4] = 1;
  put<uint16_t>(rv, 6, 1);
  auto d0 = call(IOCTL_OPAL_RECV, rv, 2048);
  ASSERT_EQ(d0.r.error, kOk);
  // The discovery header takes 48 bytes, so the first feature descriptor starts here with its
  // big-endian code, 0x0001.
  EXPECT_EQ(d0.out[48], 0x00);
  EXPECT_EQ(d0.out[49], 0x01);  // TPer feature only
  // The first descriptor is 16 bytes long, so a second one would start at 64. A locking feature
  // would show code 0x0002, with the 2 in this byte.
  EXPECT_EQ(d0.out[64 + 1], 0x00);
  Bytes sn(16 + 4, 0);
  sn[4] = 1;
  put<uint16_t>(sn, 6, 0x7FE);
  put<uint32_t>(sn, 8, 4);
  EXPECT_EQ(call(IOCTL_OPAL_SEND, sn).r.error, kIoDevice);
  // A length of 100 can't fit in the 20-byte buffer, so the request is refused for its form before
  // the drive gets to fail it.
  put<uint32_t>(sn, 8, 100);
  EXPECT_EQ(call(IOCTL_OPAL_SEND, sn).r.error, kInvalidParameter);
}

TEST_F(KdrvRequests, InternalIoUsesAbsoluteNamespaceOffsets) {
  auto q = call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384);
  uint64_t cap = get<uint64_t>(q.out, query::kCapacity);
  Bytes w(40, 0);
  put<uint32_t>(w, iio::kKernelId, 0);
  put<uint32_t>(w, iio::kOp, iio::kOpWrite);
  put<uint64_t>(w, iio::kBufPtr, 0xDEADBEEF);  // ignored
  // The capacity is in 512-byte units, so cap * 512 is the first byte after the reported space.
  // Adding 4096 lands inside the 64 MiB held back at the end, which internal I/O must still reach.
  put<uint64_t>(w, iio::kOffset, cap * 512 + 4096);
  put<uint64_t>(w, iio::kLength, 8);
  // Write data follows the 40-byte header directly, which makes this request 48 bytes long.
  put_str(w, 40, "metadata");
  EXPECT_EQ(call(IOCTL_PCI_INTERNAL_IO, w).r.error, kOk);
  Bytes r = w;
  // Cuts the data off again, since a read sends only the header and gets its bytes in the output
  // buffer.
  r.resize(40);
  put<uint32_t>(r, iio::kOp, iio::kOpRead);
  auto got = call(IOCTL_PCI_INTERNAL_IO, r, 8);
  EXPECT_EQ(got.r.error, kOk);
  EXPECT_EQ(got.r.bytes, 8u);
  EXPECT_EQ(std::string(got.out.begin(), got.out.end()), "metadata");
  put<uint32_t>(r, iio::kOp, iio::kOpFlush);
  EXPECT_EQ(call(IOCTL_PCI_INTERNAL_IO, r).r.error, kOk);
  // Past the namespace end; an unknown operation; an unknown instance.
  put<uint32_t>(r, iio::kOp, iio::kOpRead);
  // Starts 4 bytes before the end of the namespace and asks for 8, so the last 4 fall outside.
  put<uint64_t>(r, iio::kOffset, (1ull << 30) - 4);
  EXPECT_EQ(call(IOCTL_PCI_INTERNAL_IO, r, 8).r.error, kInvalidParameter);
  put<uint32_t>(r, iio::kOp, 7);
  EXPECT_EQ(call(IOCTL_PCI_INTERNAL_IO, r, 8).r.error, kInvalidParameter);
  // The operation and the offset are still bad here, so kNotFound shows that the instance is
  // looked up before either is checked.
  put<uint32_t>(r, iio::kKernelId, 12);
  EXPECT_EQ(call(IOCTL_PCI_INTERNAL_IO, r, 8).r.error, kNotFound);
  // A pulled drive fails its transfers.
  drv->pull(kNqnA);
  put<uint32_t>(r, iio::kKernelId, 0);
  put<uint32_t>(r, iio::kOp, iio::kOpRead);
  EXPECT_EQ(call(IOCTL_PCI_INTERNAL_IO, r, 8).r.error, kNotFound);  // the instance went with it
}

TEST_F(KdrvRequests, BlockDrives) {
  Bytes req(776, 0);
  put<uint32_t>(req, blk::kQueueCount, 65);
  const std::u16string pdo = u"\\Device\\00000042";
  // The device name is UTF-16, so 16 characters take 32 bytes. The zeros already in the buffer end
  // the string.
  std::memcpy(req.data() + blk::kPdoName, pdo.data(), pdo.size() * 2);
  auto r = call(IOCTL_BLK_CREATE, req, 776);
  ASSERT_EQ(r.r.error, kOk);
  EXPECT_EQ(r.r.bytes, 776u);
  EXPECT_EQ(get<uint32_t>(r.out, 0), 0u);
  EXPECT_EQ(drv->instance(0).kind, InstanceKind::Blk);
  EXPECT_EQ(drv->instance(0).pdo_name, "\\Device\\00000042");
  // Creating a block drive turns forwarding on by itself, with no separate setup request.
  EXPECT_TRUE(drv->instance(0).dblfw_on);
  Bytes rs(8, 0);
  EXPECT_EQ(call(IOCTL_BLK_RESET, rs).r.error, kOk);
  EXPECT_EQ(drv->instance(0).resets, 1u);
  // Has the same length as the first name, so copying it over leaves nothing of the old one
  // behind.
  const std::u16string other = u"\\Device\\00000099";
  std::memcpy(req.data() + blk::kPdoName, other.data(), other.size() * 2);
  EXPECT_EQ(call(IOCTL_BLK_CREATE, req, 776).r.error, kNotFound);
  EXPECT_EQ(call(IOCTL_BLK_DESTROY, u32(0)).r.error, kOk);
  EXPECT_EQ(call(IOCTL_BLK_DESTROY, u32(0)).r.error, kNotFound);
  EXPECT_EQ(drv->instance(0).kind, InstanceKind::Free);
}

TEST_F(KdrvRequests, DriveGroupsAndVirtualDrives) {
  EXPECT_EQ(env(IOCTL_DG_CREATE, dg_req(1000, 1)).r.error, kOk);
  EXPECT_EQ(env(IOCTL_DG_CREATE, dg_req(1000, 1)).r.error, kAlreadyExists);
  // Group id 4 is out of range, which is a different error from the kNotFound that a valid but
  // absent group such as 3 gives below.
  EXPECT_EQ(env(IOCTL_DG_CREATE, dg_req(1000, 4)).r.error, kInvalidParameter);
  EXPECT_EQ(drv->dg(1)->blocks, 1000u);

  EXPECT_EQ(env(IOCTL_VD_CREATE, vd_req(0, 600, 1, 0, "nqn.vd0")).r.error, kOk);
  // Fills the group exactly: 600 + 400 = 1000. The next request reaches block 1001 and is refused.
  EXPECT_EQ(env(IOCTL_VD_CREATE, vd_req(600, 400, 1, 1, "nqn.vd1")).r.error, kOk);
  EXPECT_EQ(env(IOCTL_VD_CREATE, vd_req(600, 401, 1, 2, "nqn.vd2")).r.error, kInvalidParameter);
  EXPECT_EQ(env(IOCTL_VD_CREATE, vd_req(0, 10, 1, 1, "nqn.vd1")).r.error, kAlreadyExists);
  EXPECT_EQ(env(IOCTL_VD_CREATE, vd_req(0, 10, 2, 0, "nqn.x")).r.error, kNotFound);
  // The hook runs only for creates that succeed, so the three refused ones above leave no record.
  ASSERT_EQ(created.size(), 2u);
  const KdrvVd& v = created[1];
  // The key packs the group id into the upper 16 bits and the drive id into the lower: group 1,
  // drive 1 gives 65537.
  EXPECT_EQ(v.key, (1u << 16) | 1);
  EXPECT_EQ(v.nqn, "nqn.vd1");
  EXPECT_EQ(v.model, "SER0001");
  EXPECT_EQ(v.serial, "0123456789ABCDEF");
  EXPECT_EQ(v.firmware, "0.01");
  EXPECT_EQ(v.qd_order, 7);
  EXPECT_EQ(v.request.size(), 392u);

  Bytes rsm;
  // The low 32 bits carry the drive's key and bit 32 the healthy flag.
  put<uint64_t>(rsm, 0, (1ull << 32) | ((1u << 16) | 1));
  EXPECT_EQ(env(IOCTL_VD_RESUME, rsm).r.error, kOk);
  EXPECT_TRUE(drv->vd((1u << 16) | 1)->resumed);
  EXPECT_TRUE(drv->vd((1u << 16) | 1)->resume_healthy);
  EXPECT_EQ(env(IOCTL_DG_RESET, u32(1)).r.error, kOk);
  EXPECT_EQ(drv->dg(1)->resets, 1u);
  EXPECT_EQ(env(IOCTL_DG_RESET, u32(3)).r.error, kNotFound);

  EXPECT_EQ(env(IOCTL_VD_DESTROY, u32((1u << 16) | 1)).r.error, kOk);
  EXPECT_EQ(env(IOCTL_VD_DESTROY, u32((1u << 16) | 1)).r.error, kNotFound);
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].key, (1u << 16) | 1);
  // Destroying the group takes its remaining VD with it.
  EXPECT_EQ(env(IOCTL_DG_DESTROY, u32(1)).r.error, kOk);
  ASSERT_EQ(destroyed.size(), 2u);
  // This is drive 0 of group 1, whose key is 65536. Drives removed along with their group are
  // reported through the same hook as those destroyed one by one.
  EXPECT_EQ(destroyed[1].key, 1u << 16);
  EXPECT_FALSE(drv->dg(1));
  EXPECT_EQ(env(IOCTL_DG_DESTROY, u32(1)).r.error, kNotFound);
  // The envelope of a DG destroy is 20 bytes and the output is written back whole.
  EXPECT_EQ(envelope(IOCTL_DG_DESTROY, u32(1)).size(), 20u);
}

TEST_F(KdrvRequests, PoolAndPreallocatedMemory) {
  auto p = call(IOCTL_GET_DMA_POOL, {}, kDmaPoolSize);
  ASSERT_EQ(p.r.error, kOk);
  EXPECT_EQ(get<uint32_t>(p.out, pool::kNodeCount), 1u);
  EXPECT_EQ(get<uint32_t>(p.out, pool::kKernPagesPerNode), 256u);
  EXPECT_EQ(get<uint32_t>(p.out, pool::kGpuPagesPerNode), 256u);
  EXPECT_EQ(get<uint32_t>(p.out, pool::kKernPagesBeforeTable), 256u);
  EXPECT_EQ(p.out[pool::kNodeNumbers], 0);
  uint64_t kn = get<uint64_t>(p.out, pool::kKernNodePhys), kt = get<uint64_t>(p.out, pool::kKernTablePhys);
  EXPECT_EQ(kn, arena->kern_node_phys(0));
  // The page-address table lists the node's pages.
  auto* table = reinterpret_cast<const uint64_t*>(arena->host(kt));
  EXPECT_EQ(table[0], kn);
  // The last of the 256 entries lies 255 pages after the first, as expected when the node's memory
  // is contiguous.
  EXPECT_EQ(table[255], kn + 255 * 4096);
  EXPECT_NE(get<uint64_t>(p.out, pool::kGpuNodePhys), 0u);

  auto t = call(IOCTL_GET_PREALLOC_MEM, {}, kPreallocTableSize);
  ASSERT_EQ(t.r.error, kOk);
  // Collects the addresses so that two entries pointing at the same block fail the insert check.
  std::set<uint64_t> seen;
  for (uint32_t e = 0; e < kPreallocTableEntries; ++e) {
    uint64_t a = get<uint64_t>(t.out, 8 * e);
    // Entries from kUsedEntries up have no memory behind them and must read as zero, not as
    // leftover 0xCC.
    if (e >= prealloc::kUsedEntries) {
      EXPECT_EQ(a, 0u) << e;
      continue;
    }
    ASSERT_NE(a, 0u) << e;
    // Each block is aligned to its own size: a 64 KiB block has to start on a 64 KiB boundary.
    EXPECT_EQ(a % arena->prealloc_size(e), 0u) << e;
    EXPECT_TRUE(seen.insert(a).second) << e;
  }
  // Block size depends on the table index and doesn't simply rise or fall with it, so several
  // indexes are sampled.
  EXPECT_EQ(arena->prealloc_size(1), 64u * 1024);
  EXPECT_EQ(arena->prealloc_size(513), 16u * 1024);
  EXPECT_EQ(arena->prealloc_size(1025), 32u * 1024);
  EXPECT_EQ(arena->prealloc_size(3105), 8u * 1024);
  EXPECT_EQ(arena->prealloc_size(5220), 4u * 1024);
}

TEST_F(KdrvRequests, PciConfiguration) {
  uint64_t bdf = pci_address(0, 0xff, 0x1e, 3);
  drv->pci().add_function(bdf, 0x8086, 0x1234, 0x088000);
  // Sets a register from the simulation side. It doesn't count as a write by the host, so it is
  // absent from the write list checked at the end.
  drv->pci().poke(bdf, 0x94, {0xC0});
  Bytes rd(24, 0);
  put<uint64_t>(rd, 0, bdf);
  // The request holds the address at 0, the register at 8, the value for writes at 12 and the
  // width at 16.
  put<uint32_t>(rd, 8, 0x94);
  put<uint32_t>(rd, 16, 1);
  auto r = call(IOCTL_PCI_CONFIG_READ, rd, 4);
  ASSERT_EQ(r.r.error, kOk);
  // A one-byte read still sets all four output bytes; leftover filler would give 0xCCCCCCC0.
  EXPECT_EQ(get<uint32_t>(r.out, 0), 0xC0u);
  put<uint32_t>(rd, 8, 0);
  put<uint32_t>(rd, 16, 4);
  // The vendor id fills the low half and the device id the high half, so 0x8086 and 0x1234 read as
  // 0x12348086.
  EXPECT_EQ(get<uint32_t>(call(IOCTL_PCI_CONFIG_READ, rd, 4).out, 0), 0x12348086u);
  // Widths 1, 2 and 4 are accepted in this test; 3 is not.
  put<uint32_t>(rd, 16, 3);
  EXPECT_EQ(call(IOCTL_PCI_CONFIG_READ, rd, 4).r.error, kInvalidParameter);
  // Absent functions read all ones and refuse writes.
  put<uint64_t>(rd, 0, pci_address(0, 5, 0, 0));
  put<uint32_t>(rd, 16, 2);
  r = call(IOCTL_PCI_CONFIG_READ, rd, 4);
  EXPECT_EQ(r.r.error, kOk);
  // All ones are cut to the two bytes asked for, and the upper half of the output is zero.
  EXPECT_EQ(get<uint32_t>(r.out, 0), 0xFFFFu);
  Bytes wr(24, 0);
  put<uint64_t>(wr, 0, pci_address(0, 5, 0, 0));
  put<uint32_t>(wr, 8, 0x10);
  put<uint32_t>(wr, 12, 0xAB);
  put<uint32_t>(wr, 16, 1);
  EXPECT_EQ(call(IOCTL_PCI_CONFIG_WRITE, wr).r.error, kNotFound);
  put<uint64_t>(wr, 0, bdf);
  put<uint32_t>(wr, 12, 0x1AB);
  EXPECT_EQ(call(IOCTL_PCI_CONFIG_WRITE, wr).r.error, kOk);
  auto w = drv->pci().writes();
  // Only the write that succeeded is listed; the one refused for the absent function left no
  // entry.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].addr, bdf);
  EXPECT_EQ(w[0].off, 0x10u);
  EXPECT_EQ(w[0].value, 0xABu);  // masked to the width
}

TEST_F(KdrvRequests, FaultKnobsAndJournal) {
  // Fails the next two version requests with error 1117 and marks them as pending; the third goes
  // through.
  drv->inject_fault({IOCTL_GET_VERSION, 2, 1117, true});
  auto f1 = call(IOCTL_GET_VERSION, {}, 64);
  EXPECT_EQ(f1.r.error, 1117u);
  EXPECT_TRUE(f1.r.pending);
  EXPECT_EQ(call(IOCTL_GET_VERSION, {}, 64).r.error, 1117u);
  EXPECT_EQ(call(IOCTL_GET_VERSION, {}, 64).r.error, kOk);
  // An envelope's inner code can be failed on its own.
  drv->inject_fault({IOCTL_DG_CREATE, 1, kGenFailure, false});
  EXPECT_EQ(env(IOCTL_DG_CREATE, dg_req(10, 0)).r.error, kGenFailure);
  EXPECT_EQ(env(IOCTL_DG_CREATE, dg_req(10, 0)).r.error, kOk);
  drv->set_request_delay(IOCTL_GET_CPU_NR, std::chrono::milliseconds(5));
  // The delay is reported in the reply for the caller to apply.
  EXPECT_EQ(call(IOCTL_GET_CPU_NR, {}, 4).r.delay, std::chrono::milliseconds(5));

  // Drops the earlier requests so that the two below are entries 0 and 1.
  drv->clear_journal();
  call(IOCTL_FREE_ID, u32(7));
  env(IOCTL_DG_RESET, u32(0));
  auto j = drv->journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].code, IOCTL_FREE_ID);
  EXPECT_EQ(j[0].input, u32(7));
  // Requests that fail are journaled too, with their input and their error.
  EXPECT_EQ(j[0].error, kNotFound);
  EXPECT_EQ(j[1].code, IOCTL_MINIPORT_PROCESS_SERVICE_IRP);
  // For an envelope the journal keeps the outer code and the inner one apart, and the input is the
  // whole envelope: 16 + 4 = 20 bytes.
  EXPECT_EQ(j[1].inner, IOCTL_DG_RESET);
  EXPECT_EQ(j[1].input.size(), 20u);
  EXPECT_EQ(j[1].out_len, 20u);
}

TEST_F(KdrvRequests, EventsArriveOnTheirOwnThreadInOrder) {
  ASSERT_EQ(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).r.error, kOk);
  drv->pull(kNqnA);
  // A pulled controller that the driver still owns gives a different error from an unknown or
  // inbox-bound one, which gives kNotFound.
  EXPECT_EQ(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).r.error, kDeviceNotConnected);
  drv->raise_event(kEventError, kNqnA);
  drv->reinsert(kNqnA);
  drv->pull(kNqnB);  // inbox-bound: the disk goes, the driver says nothing
  // Waits for delivery; without it the checks below would race with the event thread.
  drv->drain_events();
  std::lock_guard lk(mu);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], std::make_pair(kEventRemoved, kNqnA));
  // Raised while the controller was out, yet it is still delivered, and in its place between the
  // removal and the return.
  EXPECT_EQ(events[1], std::make_pair(kEventError, kNqnA));
  EXPECT_EQ(events[2], std::make_pair(kEventAdded, kNqnA));
  EXPECT_EQ(event_threads.size(), 1u);
  EXPECT_EQ(event_threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(call(IOCTL_PCI_NVME_QUERY, query_req(kNqnA), 384).r.error, kOk);
}

}  // namespace
}  // namespace kxsim
