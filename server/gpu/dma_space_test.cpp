// The DMA memory space: lookups, the pool nodes and the teardown of a failed creation.
#include <cstring>

#include "server/gpu/gpu_test_env.h"

namespace {

using gpu_test::GpuMachineTest;
using gpu_test::LogCapture;

// Expected physical addresses and sizes come from the simulated arena's own table, so a wrong
// index in a lookup shows up as some other entry's address.
class DmaSpaceTest : public GpuMachineTest {
 protected:
  kxsim::DmaArena& arena() { return *m().arena(); }
  // The entry of the preallocated-memory table a lookup must return.
  void expect_entry(const DMAAddr& a, uint32_t entry, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(a.physical, arena().prealloc_phys(entry));
    EXPECT_EQ(a.host, reinterpret_cast<uint64_t>(arena().host(a.physical)));
    EXPECT_NE(a.device, a.host);
    // The check covers the entry's full size, so a block whose tail has no device mapping fails
    // too.
    EXPECT_TRUE(kxsim::cuda_is_device_range(reinterpret_cast<void*>(a.device), arena().prealloc_size(entry)));
  }
};

// The entry numbers follow the table's layout: 0 is the IPC page, drive-group queues start at 1
// (submission) and 513 (completion) with 128 per group, drive queues at 1025 and 3105 with 65 per
// drive, then the forwarding pages from 5185 and the doorbell pages from 5217. Queue ids start at
// 1, so the completion memory of drive 31, queue 65 is 3105 + 31 * 65 + 64 = 5184. The last entry
// is 5220, which makes 5221 blocks.
TEST_F(DmaSpaceTest, LookupsReturnTheHostPoolEntries) {
  create_dma();
  expect_entry(dma_->get_ipc_page(), 0, "IPC page");
  expect_entry(dma_->get_dgq_sq_mem(0, 1), 1, "DG0 queue 1 submission");
  expect_entry(dma_->get_dgq_sq_mem(1, 1), 1 + 128, "DG1 queue 1: 64 KiB entry 128");
  expect_entry(dma_->get_dgq_cq_mem(3, 128), 513 + 511, "DG3 queue 128 completion");
  expect_entry(dma_->get_sq_mem(0, 1, false), 1025, "PD0 queue 1 submission");
  expect_entry(dma_->get_cq_mem(31, 65, false), 5184, "PD31 queue 65 completion");
  expect_entry(dma_->get_dblfw_page(0), 5185, "forwarding page of PD0");
  expect_entry(dma_->get_dblfw_page(31), 5216, "forwarding page of PD31");
  expect_entry(dma_->get_dg_dbl_page(0), 5217, "doorbell page of DG0");
  expect_entry(dma_->get_dg_dbl_page(3), 5220, "DG3: 4 KiB entry 35");
  // Without a BAR1 pool the force-host flag changes nothing.
  for (auto [p, q] : {std::pair{0u, 1u}, {7u, 33u}, {31u, 65u}}) {
    DMAAddr a = dma_->get_sq_mem(p, q, false), b = dma_->get_sq_mem(p, q, true);
    EXPECT_EQ(a.physical, arena().prealloc_phys(1025 + p * 65 + q - 1));
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    DMAAddr c = dma_->get_cq_mem(p, q, false), d = dma_->get_cq_mem(p, q, true);
    EXPECT_EQ(c.physical, arena().prealloc_phys(3105 + p * 65 + q - 1));
    EXPECT_EQ(std::memcmp(&c, &d, sizeof c), 0);
  }
  // Host and device addresses are two views of the same pages.
  DMAAddr q = dma_->get_dgq_sq_mem(2, 5);
  // This writes through one address and reads through the other, which works here because the
  // process can dereference the simulated device addresses.
  std::memcpy(reinterpret_cast<void*>(q.host + 100), "doorbell", 8);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(q.device + 100), "doorbell", 8), 0);
  // Every block and both nodes of both pools, mapped once each.
  EXPECT_EQ(gpu_->mapped_range_count(), 5221u + 4u);
  EXPECT_EQ(arena().live_mappings(), 5221u + 4u);
}

TEST_F(DmaSpaceTest, PoolNodesFillTheOffsetTable) {
  create_dma();
  const KOVEX_DMA_Pool& p = dma_->dma_pool();
  ASSERT_EQ(p.node_count, 2u);
  const AddrOffsets& o = dma_->addr_offs();
  for (uint8_t n : {0, 5}) {
    SCOPED_TRACE(int(n));
    const uint64_t kern = arena().kern_node_phys(n), gpu = arena().gpu_node_phys(n);
    EXPECT_EQ(p.kern_phys[n], kern);
    // An offset is the view's address minus the physical one, so physical plus offset gives a
    // usable pointer. The subtraction is unsigned and then read as signed, so a view below its
    // physical address gives a negative offset.
    EXPECT_EQ(o[1][n], static_cast<int64_t>(reinterpret_cast<uint64_t>(arena().host(kern)) - kern));
    EXPECT_EQ(o[3][n], static_cast<int64_t>(reinterpret_cast<uint64_t>(arena().host(gpu)) - gpu));
    // The device views of the nodes are mapped devices ranges of the nodes' length.
    EXPECT_TRUE(kxsim::cuda_is_device_range(reinterpret_cast<void*>(kern + o[0][n]), 32 * 4096));
    EXPECT_TRUE(kxsim::cuda_is_device_range(reinterpret_cast<void*>(gpu + o[2][n]), 16 * 4096));
    EXPECT_NE(o[0][n], o[1][n]);
  }
  // The table is indexed by node number, not by order of discovery: 4 and 6 are the neighbours of
  // mapped node 5, and 127 is the last slot. The member's initialiser gives zeros, so -1 has to be
  // filled in explicitly.
  for (int n : {1, 4, 6, 127})
    for (int k = 0; k < 4; ++k) EXPECT_EQ(o[k][n], -1) << k << " " << n;
}

TEST_F(DmaSpaceTest, TeardownUnmapsAllButTheIpcPage) {
  create_dma();
  DMAAddr ipc = dma_->get_ipc_page();
  dma_.reset();
  EXPECT_EQ(gpu_->mapped_range_count(), 1u);
  EXPECT_EQ(arena().live_mappings(), 1u);
  // The page stays usable for the service's last words.
  EXPECT_EQ(gpu_->map_host_mem(ipc.physical, 4096, true).host, ipc.host);
}

class DmaSpaceNoNodesTest : public DmaSpaceTest {
 protected:
  const char* machine_yaml() override {
    return "system: {processors: 4}\ndriver: {poll_threads: false, pool_nodes: []}\n";
  }
};

TEST_F(DmaSpaceNoNodesTest, NoPoolNodeMapsNoNodesAndStillBuildsTheHostPool) {
  create_dma();
  EXPECT_EQ(dma_->dma_pool().node_count, 0u);
  for (const auto& a : dma_->addr_offs())
    for (int64_t v : a) ASSERT_EQ(v, -1);
  EXPECT_EQ(gpu_->mapped_range_count(), 5221u);
  expect_entry(dma_->get_cq_mem(31, 65, true), 5184, "PD31 queue 65 completion");
}

TEST_F(DmaSpaceTest, FailedCreationLeavesNothingMappedButTheIpcPage) {
  create_gpu();
  struct Case {
    const char* name;
    std::function<void()> inject;
    const char* line;
    size_t left;  // mappings left behind
  };
  // The value of left follows the order of creation: a failure in the pool nodes or in the IPC
  // page itself leaves 0, and one in a later block leaves 1. The last argument of cuda_fail_next
  // selects a later call: 1 hits the GPU pool of the first node and 2 the kernel pool of the
  // second.
  const Case cases[] = {
      {"completion block of PD31 queue 65", [&] { m().driver().fail_map_at_block(5184); },
       "GPUDevice: failed to mmap", 1},
      {"first drive-group submission block", [&] { m().driver().fail_map_at_block(1); },
       "GPUDevice: failed to mmap", 1},
      {"doorbell page of DG3", [&] { m().driver().fail_map_at_block(5220); }, "GPUDevice: failed to mmap", 1},
      {"IPC page", [&] { m().driver().fail_map_at_block(0); }, "GPUDevice: failed to mmap", 0},
      {"GPU pool of the first node", [&] { kxsim::cuda_fail_next(kxsim::CudaCall::HostRegister, cudaErrorMemoryAllocation, 1, 1); },
       "Failed to map GPU DMA pools from kernel", 0},
      {"kernel pool of the second node",
       [&] { kxsim::cuda_fail_next(kxsim::CudaCall::HostRegister, cudaErrorMemoryAllocation, 1, 2); },
       "Failed to map Kern DMA pools from kernel", 0},
      {"device pointer of a block",
       [&] { kxsim::cuda_fail_next(kxsim::CudaCall::HostGetDevicePointer, cudaErrorInvalidValue, 1, 1000); },
       "Failed to get device pointer for", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    c.inject();
    EXPECT_FALSE(DMASpace::create(kernel_, gpu_));
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(gpu_->mapped_range_count(), c.left);
    EXPECT_EQ(arena().live_mappings(), c.left);
    // The block failure is disarmed here, otherwise the retry below would stop at the same block.
    m().driver().fail_map_at_block(-1);
    // What is left is the IPC page, which the next creation finds mapped.
    auto d = DMASpace::create(kernel_, gpu_);
    ASSERT_TRUE(d);
    d.reset();
    ASSERT_EQ(arena().live_mappings(), 1u);
    // Each case must start with nothing mapped. With the IPC page still present, the cases that
    // expect 0 would count 1, and the injected failure of block 0 would not be reached because
    // map_host_mem answers from its table.
    gpu_->unmap_host_mem(arena().prealloc_phys(0), 4096);
  }
}

}  // namespace
