// The launch layer, the queue-pair records and the one-time set-up kernel.
#include <fstream>
#include <map>
#include <string>

#include "server/gpu/device/gpu_test_host.h"
#include "server/gpu/device/nvme_qp.h"

namespace {

using gputest::GpuHost;
using kovex::GpuKernel;
using kovex::GpuVar;

// Adds nothing to the host but a suite name. Its SetUp has already run f81 and written dma_pool
// and addr_offs before a test body starts, and no generation is running, so default-stream copies
// are allowed.
class GpuLayer : public GpuHost {};

TEST_F(GpuLayer, DeviceVariablesHaveTheirNamesSizesAndSymbols) {
  // The sizes the host relies on.
  const std::map<std::string, size_t> sizes = {
      {"dma_pool", 4264}, {"addr_offs", 4096}, {"nvme_qps", 331776}, {"kern_paddr_tbls", 1024},
      {"gpu_paddr_tbls", 1024}, {"bar1_counter_pages", 24}, {"globalPrintfBuffer", 8}, {"printfBufferPtr", 8},
      {"printfBufferLength", 4}, {"cc_event_nr", 4}, {"cc_event_list", 65536}, {"raid_pool_used", 4},
      {"raid_cmd_pool", 4210688}, {"pjob_pool", 136314904}, {"parity_lock_hash", 268435456},
      {"rcmd_lock_state", 16777216}, {"pd_prplst_addrs", 2105344}, {"pd_prplst_bar1_addrs", 2105344},
      {"raid_comp_idx", 2097152}, {"rjob_pool", 196628}, {"rebuild_is_init", 1}, {"rebuild_is_raidp", 1},
      {"glb_gf8pow2_tbl", 2048}, {"glb_gf8log2_tbl", 1024}};
  // The enum is generated from gpu_vars.def, so adding or removing a variable there means changing
  // this count, the map size and perhaps the host-access count below.
  ASSERT_EQ(kovex::kGpuVarCount, 116);
  int host_vars = 0;
  std::map<std::string, size_t> seen;
  for (int i = 0; i < kovex::kGpuVarCount; ++i) {
    const kovex::GpuVarInfo& v = kovex::gpu_var_info(static_cast<GpuVar>(i));
    // Keyed by name, so two variables with one name would collapse into a single entry and the
    // size check after the loop would fail.
    seen[v.name] = v.size;
    host_vars += v.host_access;
    uint64_t addr = 0;
    ASSERT_EQ(kovex::gpu_var_address(static_cast<GpuVar>(i), &addr), cudaSuccess) << v.name;
    EXPECT_EQ(addr, reinterpret_cast<uint64_t>(kovex::gpu_var_symbol(static_cast<GpuVar>(i)))) << v.name;
    // Checks the whole extent, not just the first byte, so a variable whose declared size exceeds
    // its storage is caught.
    EXPECT_TRUE(kxsim::cuda_is_device_range(reinterpret_cast<void*>(addr), v.size)) << v.name;
  }
  EXPECT_EQ(seen.size(), 116u);
  EXPECT_EQ(host_vars, 26);
  for (auto& [name, size] : sizes) EXPECT_EQ(seen.at(name), size) << name;
  // These variables are constants of the device image, read back to prove their initial values.
  // The first element spells out std::pair because the type of the list is deduced from it; the
  // bare braces after it could not supply one.
  for (auto [name, value] : {std::pair{GpuVar::_CCP_NONE, 0u}, {GpuVar::_CCP_STOP_ON_ERROR, 1u},
                             {GpuVar::_CCP_AUTO_FIX, 2u}, {GpuVar::CCE_FOUND_INCONSISTENT, 1u},
                             {GpuVar::CCE_FORCE_RESYNCED, 2u}, {GpuVar::CCE_REPAIRED, 3u}})
    EXPECT_EQ(read_var<uint32_t>(name), value) << kovex::gpu_var_info(name).name;
}

TEST_F(GpuLayer, CopiesToAndFromVariablesStayInsideThem) {
  uint64_t words[2] = {0x1111, 0x2222};
  // The variable is 24 bytes long: 16 bytes at offset 8 end exactly at its end, while the same 16
  // bytes at offset 16 would end at 32 and are refused.
  ASSERT_EQ(kovex::gpu_copy_to_var(GpuVar::bar1_counter_pages, words, sizeof words, 8), cudaSuccess);
  EXPECT_EQ(read_var<uint64_t>(GpuVar::bar1_counter_pages, 8), 0x1111u);
  EXPECT_EQ(read_var<uint64_t>(GpuVar::bar1_counter_pages, 16), 0x2222u);
  EXPECT_EQ(kovex::gpu_copy_to_var(GpuVar::bar1_counter_pages, words, sizeof words, 16), cudaErrorInvalidValue);
  uint64_t out = 0;
  // Offset 24 is already the end, so even 8 bytes are too many.
  EXPECT_EQ(kovex::gpu_copy_from_var(&out, GpuVar::bar1_counter_pages, 8, 24, nullptr), cudaErrorInvalidValue);
}

TEST_F(GpuLayer, KernelsCarryTheirRegisterCapsAndShapes) {
  struct Want {
    GpuKernel k;
    int regs;
    unsigned threads;
    size_t smem;
  };
  // Register cap and block size trade off against each other: 128 x 512 and 64 x 1024 both come to
  // 65,536 registers, so raising a cap can make the kernel's block too large to launch.
  const Want want[] = {{GpuKernel::f81, 128, 512, 0},          {GpuKernel::f78, 128, 512, 0},
                       {GpuKernel::f79, 255, 1, 0},            {GpuKernel::f80, 128, 512, 0},
                       {GpuKernel::gpu_nvme_main, 255, 192, 19184}, {GpuKernel::gpu_k2, 64, 1024, 13888},
                       {GpuKernel::read_ptr, 255, 1, 0},       {GpuKernel::set_dbl, 255, 1, 0}};
  for (const Want& w : want) {
    cudaFuncAttributes a;
    ASSERT_EQ(cudaFuncGetAttributes(&a, kovex::gpu_kernel_func(w.k)), cudaSuccess);
    EXPECT_EQ(a.numRegs, w.regs) << kovex::gpu_kernel_info(w.k).name;
    // The limit may exceed what the kernel uses, as with 256 allowed against the 192 of
    // gpu_nvme_main, hence a lower bound.
    EXPECT_GE(a.maxThreadsPerBlock, static_cast<int>(w.threads)) << kovex::gpu_kernel_info(w.k).name;
    EXPECT_EQ(kovex::gpu_kernel_info(w.k).threads, w.threads);
    EXPECT_EQ(kovex::gpu_kernel_info(w.k).dyn_smem, w.smem);
  }
  // The register caps decide what fits in a block: 255 registers allow 256 threads.
  cudaFuncAttributes a;
  ASSERT_EQ(cudaFuncGetAttributes(&a, kovex::gpu_kernel_func(GpuKernel::gpu_nvme_main)), cudaSuccess);
  EXPECT_EQ(a.maxThreadsPerBlock, 256);
  // The block count of this kernel is an argument of the launch, so a zero gets as far as the
  // launch and is refused there.
  EXPECT_EQ(kovex::launch_gpu_nvme_main(nullptr, 1, 0), cudaErrorInvalidConfiguration);  // P = 0
}

// Checks the work of f81, which SetUp launched and waited for.
TEST_F(GpuLayer, SetUpKernelBuildsTheGaloisFieldTables) {
  std::vector<uint32_t> pow(512), log(256);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // 512 and 256 entries of 4 bytes. The copies are queued on s, so the vectors may be read only
  // after the synchronize.
  ASSERT_EQ(kovex::gpu_copy_from_var(pow.data(), GpuVar::glb_gf8pow2_tbl, 2048, 0, s), cudaSuccess);
  ASSERT_EQ(kovex::gpu_copy_from_var(log.data(), GpuVar::glb_gf8log2_tbl, 1024, 0, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(pow[0], 1u);
  EXPECT_EQ(pow[1], 2u);
  // Doubling 0x80 gives 0x100, and 0x100 ^ 0x11D = 0x1D.
  EXPECT_EQ(pow[8], 0x1du);  // x^8 = x^4 + x^3 + x^2 + 1 under 0x11D
  EXPECT_EQ(pow[255], 1u);
  for (unsigned i = 0; i < 255; ++i) {
    // Checked first because the value indexes the 256 entries of log on the next line.
    ASSERT_LT(pow[i], 256u);
    ASSERT_EQ(log[pow[i]], i);
    // The powers repeat after 255, so the sum of two logarithms, at most 254 + 254 = 508, can
    // index the table without a modulo. log[0] is not checked, as zero has no logarithm.
    ASSERT_EQ(pow[i + 255], pow[i]);
  }
  EXPECT_EQ(read_var<uint32_t>(GpuVar::raid_pool_used), 0u);
}

TEST_F(GpuLayer, LargeDeviceVariablesCostNothingUntilTouched) {
  // Over 400 MiB of device variables; the process stays far below that.
  size_t total = 0;
  for (int i = 0; i < kovex::kGpuVarCount; ++i) total += kovex::gpu_var_info(static_cast<GpuVar>(i)).size;
  EXPECT_GT(total, 400u << 20);
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t rss_kib = 0;
  // The figure follows the six characters of the label, in KiB; stoul skips the blanks before it
  // and stops at the unit.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) rss_kib = std::stoul(line.substr(6));
  // Without this, a missing VmRSS line would leave 0 and pass the upper bound.
  EXPECT_GT(rss_kib, 0u);
  EXPECT_LT(rss_kib, 200u * 1024);
}

// Queue ids count from 1. Members come first with 65 queues each: 31 * 65 + 64 = 2079. Groups
// follow with 128 each: 2080 + 2 * 128 = 2336 for the first queue of group 2, and 2080 + 3 * 128 +
// 127 = 2591 for the last record.
TEST(NvmeQueuePair, RecordIndexesFollowTheTable) {
  EXPECT_EQ(member_qp_index(0, 1), 0u);
  EXPECT_EQ(member_qp_index(31, 65), 2079u);
  EXPECT_EQ(dg_qp_index(0, 1), 2080u);
  EXPECT_EQ(dg_qp_index(2, 1), 2336u);
  EXPECT_EQ(dg_qp_index(2, 128), 2463u);
  EXPECT_EQ(dg_qp_index(3, 128), 2591u);
  EXPECT_EQ(kNVMeQueuePairs, 2592u);
}

TEST(NvmeQueuePair, InitQpPlacesDoorbellsAndClearsTheQueues) {
  struct Case {
    uint16_t qid;
    uint32_t stride;
    int kind;
    uint64_t sq_db, cq_db;
    size_t sq_bytes, cq_bytes;
  };
  // Doorbells alternate, submission at 2 * qid * stride and completion one stride later: qid 3
  // with stride 16 gives 96 and 112.
  const Case cases[] = {
      {1, 4, 0, 8, 12, kDGSQBytes, kDGCQBytes},                  // drive-group queue, forwarding page
      {65, 4, 1, 520, 524, kMemberSQBytes, kMemberCQBytes},      // member queue
      {3, 16, 1, 96, 112, kMemberSQBytes, kMemberCQBytes},       // CAP.DSTRD = 2
  };
  for (const Case& c : cases) {
    // The 0xEE fill and 16 spare bytes show where the clearing stops.
    std::vector<uint8_t> sq(kDGSQBytes + 16, 0xEE), cq(kDGCQBytes + 16, 0xEE);
    NVMeQueuePair qp;
    // Filled with ones so that a field init_qp sets to zero differs from one it leaves alone.
    std::memset(&qp, 0xFF, sizeof qp);
    const DMAAddr db{0x10000, 0x90000, 0x7000};
    // The host address must be real memory, because the queue is cleared through it; the device
    // and physical addresses are only stored, so made-up numbers do.
    const DMAAddr sqa{reinterpret_cast<uint64_t>(sq.data()), 0xA0000, 0x5000};
    const DMAAddr cqa{reinterpret_cast<uint64_t>(cq.data()), 0xB0000, 0x6000};
    init_qp(&qp, c.qid, c.stride, db, sqa, cqa, c.kind);
    EXPECT_EQ(qp.qid, c.qid);
    EXPECT_EQ(qp.sq_db_host, db.host + c.sq_db);
    EXPECT_EQ(qp.sq_db_dev, db.device + c.sq_db);
    EXPECT_EQ(qp.cq_db_host, db.host + c.cq_db);
    EXPECT_EQ(qp.cq_db_dev, db.device + c.cq_db);
    EXPECT_EQ(qp.sq_phys, 0x5000u);
    EXPECT_EQ(qp.cq_phys, 0x6000u);
    EXPECT_EQ(qp.sq_dev, 0xA0000u);
    EXPECT_EQ(qp.cq_host, cqa.host);
    // The OR is zero only if all four state words are.
    EXPECT_EQ(qp.sq_state0 | qp.sq_state1 | qp.cq_state0 | qp.cq_state1, 0u);
    EXPECT_EQ(qp.valid, 1);
    EXPECT_EQ(qp.device98, 0xFF);  // the device code's own, untouched
    EXPECT_EQ(sq[c.sq_bytes - 1], 0);
    // The last byte of the queue is cleared and the first one past it keeps its fill, so the
    // length is exact.
    EXPECT_EQ(sq[c.sq_bytes], 0xEE);
    EXPECT_EQ(cq[c.cq_bytes - 1], 0);
    EXPECT_EQ(cq[c.cq_bytes], 0xEE);
  }
}

}  // namespace
