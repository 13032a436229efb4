/*
 * Brings up a fresh CPU device for each test and drives generations of the two persistent grids on
 * it. SetUp maps the page, describes the pool and runs f81; a test then fills group slots, calls
 * start_generation, watches the heartbeats and ends the grids by changing req_version. Group slots
 * must be filled before start_generation, because its set-up kernels read them. Stream s1_ carries
 * those kernels and the primary grid, s2_ the secondary grid. While the grids run, read_var and
 * printf_lines work on streams of their own, since the default stream is refused.
 */
#pragma once
// A minimal host for the device code's tests: the shared page in a memfd
// arena registered with the CPU device, the printf buffer, and a generation
// launched the way the GPU engine launches it. Not the engine itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/cuda/cuda_sim.h"
#include "platform/cuda/cuda_test_kernels.h"
#include "server/gpu/device/gpu_layer.h"
#include "server/gpu/device/gpu_types.h"
#include "server/gpu/device/ipc_page.h"
#include "server/gpu/device/printf_decode.h"
#include "server/gpu/device/printf_record.h"

namespace gputest {

using kovex::GpuKernel;
using kovex::GpuVar;

// Relaxed atomic access to the page, as the engine's plain 32/64-bit accesses.
template <class T>
T peek(const T& field) {
  // Relaxed order makes the single load whole but says nothing about neighbouring fields.
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
// T is deduced from both arguments, so the value must have exactly the field's type; hence the
// casts and suffixes at the calls.
template <class T>
void poke(T& field, T v) {
  __atomic_store_n(&field, v, __ATOMIC_RELAXED);
}

// Tests the predicate before the clock, so it runs at least once even with a zero limit. False
// means the time ran out.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class GpuHost : public cudatest::CudaSim {
 protected:
  static constexpr int kMultiprocessors = 10;  // P = 6
  static constexpr int kPrimaryBlocks = kMultiprocessors - 4;
  // Six warps of 32 lanes make up the 192 threads of a primary block, so P = 6 gives 36 warps.
  static constexpr int kPrimaryWarps = kPrimaryBlocks * 6;
  static constexpr int kCpunr = 8;
  static constexpr int kQueueArg = 4;

  kxsim::CudaDeviceSpec desc() override {
    kxsim::CudaDeviceSpec s;
    s.multiprocessors = kMultiprocessors;
    return s;
  }
  kxsim::CudaSimConfig config() override {
    kxsim::CudaSimConfig c;
    c.time_scale = 20;  // a second of device time in 50 ms
    return c;
  }

  void SetUp() override {
    // Must come first, as arena_ is used right after it.
    CudaSim::SetUp();  // a fresh device and the arena
    page_ = reinterpret_cast<IPCPage*>(arena_);
    ASSERT_EQ(cudaHostRegister(page_, sizeof(IPCPage), cudaHostRegisterPortable | cudaHostRegisterMapped),
              cudaSuccess);
    void* dev = nullptr;
    // Works only on registered memory. The result is the address kernels must be given; page_
    // itself faults on the device.
    ASSERT_EQ(cudaHostGetDevicePointer(&dev, page_, 0), cudaSuccess);
    page_dev_ = reinterpret_cast<uint64_t>(dev);
    std::memset(page_, 0, sizeof *page_);
    // After the memset, which leaves 0, a number that activate_group also accepts as a slot.
    page_->bg_dg_id = -1;
    set_gpu_pool();
    ASSERT_EQ(kovex::launch_f81(), cudaSuccess);
    // f81 is only queued by its launch; waiting here means that every test finds its tables built.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }

  // The rest of the arena as the GPU pool (one node), as the driver describes it.
  void set_gpu_pool() {
    // The first 64 KiB of the arena are kept for the page, which starts at offset 0.
    constexpr size_t kPoolOffset = 64 * 1024;
    const uint32_t pages = static_cast<uint32_t>((kArena - kPoolOffset) / 4096);
    auto [host, dev] = pinned<uint8_t>(kPoolOffset, pages * 4096ull);
    (void)host;
    DmaPoolDesc d{};
    d.node_count = 1;
    d.node_ids[0] = 0;
    d.gpu_pages = pages;
    d.gpu_table_pages = pages;
    // An invented physical base. It need only agree with the offsets below, which are taken
    // relative to it.
    d.gpu_phys[0] = 0x10'0000'0000ull + kPoolOffset;
    // 4 x 128 entries of 8 bytes fill the 4096 bytes of addr_offs; those not set below stay at -1.
    int64_t offs[4][128];
    for (auto& row : offs)
      for (auto& o : row) o = -1;
    // Each offset is an address minus the physical one, so adding gpu_phys[0] gives back the
    // device address from row 2 and the host address from row 3. The subtraction is unsigned, so a
    // lower address wraps and the sum still comes out right.
    offs[2][0] = static_cast<int64_t>(reinterpret_cast<uint64_t>(dev) - d.gpu_phys[0]);
    offs[3][0] = static_cast<int64_t>(reinterpret_cast<uint64_t>(arena_ + kPoolOffset) - d.gpu_phys[0]);
    ASSERT_EQ(kovex::gpu_copy_to_var(GpuVar::dma_pool, &d, sizeof d), cudaSuccess);
    ASSERT_EQ(kovex::gpu_copy_to_var(GpuVar::addr_offs, offs, sizeof offs), cudaSuccess);
  }

  // A group of `members` online members in active slot g.
  void activate_group(unsigned g, unsigned members) {
    IPCDGSlot& s = page_->dg_active[g];
    s.mode = 5;
    s.state = 2;
    s.member_count = static_cast<uint8_t>(members);
    s.block_num = 1 << 20;
    // Member ids start at g * 8, so group 2 with three members gets 16, 17 and 18; more than eight
    // members would run into the ids of the next group.
    for (unsigned m = 0; m < members && m < kDGMaxMembers; ++m)
      s.members[m] = IPCDGMember{static_cast<uint8_t>(g * 8 + m), 1, 0x40, 0x9A, 1};
  }

  // The start of a generation, as the engine does it (without its error handling).
  void start_generation(uint64_t version) {
    // Equal versions let the grids run on; a test ends them later by changing req_version alone.
    poke(page_->req_version, version);
    poke(page_->cur_version, version);
    // Nonzero, so that a cleared heartbeat proves its warp has run.
    for (int i = 0; i < kPrimaryWarps; ++i) poke(page_->hb_primary[i], 1000u);
    for (unsigned i = 0; i < kSecondaryWarps; ++i) poke(page_->hb_secondary[i], 1000u);
    std::memset(page_->primary_block_flag, 0, sizeof page_->primary_block_flag);
    std::memset(page_->secondary_warp_flag, 0, sizeof page_->secondary_warp_flag);
    poke(page_->primary_blocks, static_cast<uint32_t>(kPrimaryBlocks));
    ASSERT_EQ(cudaStreamCreate(&s1_), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s2_), cudaSuccess);
    // Uses default-stream copies, so it has to come before the grids are launched, and before f78
    // so that the set-up kernels can already print.
    setup_printf_buffer();
    ASSERT_EQ(kovex::launch_f78(s1_, page_dev_, kCpunr), cudaSuccess);
    ASSERT_EQ(kovex::launch_f79(s1_, kQueueArg, kPrimaryBlocks), cudaSuccess);
    ASSERT_EQ(kovex::launch_f80(s1_), cudaSuccess);
    // One stream keeps f78, f79 and f80 in order, but the secondary grid goes to s2_, which does
    // not wait for s1_. Without this it could start on unfinished set-up.
    ASSERT_EQ(cudaStreamSynchronize(s1_), cudaSuccess);
    // The attributes act on later launches, so they are set before both grids start.
    for (GpuKernel k : {GpuKernel::gpu_nvme_main, GpuKernel::gpu_k2}) {
      ASSERT_EQ(cudaFuncSetAttribute(kovex::gpu_kernel_func(k), cudaFuncAttributePreferredSharedMemoryCarveout, 100),
                cudaSuccess);
      ASSERT_EQ(cudaFuncSetAttribute(kovex::gpu_kernel_func(k), cudaFuncAttributeMaxDynamicSharedMemorySize,
                                     static_cast<int>(kovex::gpu_kernel_info(k).dyn_smem)),
                cudaSuccess);
    }
    // Both launches return while their grids run on. From here until the grids end, default-stream
    // calls are refused.
    ASSERT_EQ(kovex::launch_gpu_nvme_main(s1_, kQueueArg, kPrimaryBlocks), cudaSuccess);
    ASSERT_EQ(kovex::launch_gpu_k2(s2_, kCpunr), cudaSuccess);
  }

  void setup_printf_buffer() {
    void* buf = nullptr;
    ASSERT_EQ(cudaMalloc(&buf, gpu_printf::kBufferSize), cudaSuccess);
    std::vector<uint8_t> zero(gpu_printf::kBufferSize, 0);
    ASSERT_EQ(cudaMemcpy(buf, zero.data(), zero.size(), cudaMemcpyHostToDevice), cudaSuccess);
    printf_buffer_ = reinterpret_cast<uint64_t>(buf);
    // Start and write pointer begin equal, which printf_lines reads as no records.
    unsigned long long start = printf_buffer_;
    uint32_t length = gpu_printf::kBufferSize;
    ASSERT_EQ(kovex::gpu_copy_to_var(GpuVar::globalPrintfBuffer, &start, 8), cudaSuccess);
    ASSERT_EQ(kovex::gpu_copy_to_var(GpuVar::printfBufferPtr, &start, 8), cudaSuccess);
    ASSERT_EQ(kovex::gpu_copy_to_var(GpuVar::printfBufferLength, &length, 4), cudaSuccess);
  }

  bool all_heartbeats_clear() {
    for (int i = 0; i < kPrimaryWarps; ++i)
      if (peek(page_->hb_primary[i]) != 0) return false;
    for (unsigned i = 0; i < kSecondaryWarps; ++i)
      if (peek(page_->hb_secondary[i]) != 0) return false;
    return true;
  }

  // Both grids done, polled with a bound as the engine must.
  bool grids_ended(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // An error status also counts as not ended, so a faulted grid shows up as a timeout.
    return wait_until([&] { return cudaStreamQuery(s1_) == cudaSuccess && cudaStreamQuery(s2_) == cudaSuccess; },
                      limit);
  }

  // The offset is in bytes, not elements: entry n of a 32-bit array is at n * 4.
  template <class T>
  T read_var(GpuVar v, size_t offset = 0) {
    T value{};
    cudaStream_t s;
    EXPECT_EQ(cudaStreamCreate(&s), cudaSuccess);
    EXPECT_EQ(kovex::gpu_copy_from_var(&value, v, sizeof value, offset, s), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    return value;
  }

  // Every record written since the buffer was set up, decoded in order.
  std::vector<std::string> printf_lines(bool prefix = true) {
    auto ptr = read_var<unsigned long long>(GpuVar::printfBufferPtr);
    // On a stream of its own: the grids may still run (parked).
    std::vector<uint8_t> ring(gpu_printf::kBufferSize);
    cudaStream_t s;
    EXPECT_EQ(cudaStreamCreate(&s), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(ring.data(), reinterpret_cast<void*>(printf_buffer_), ring.size(),
                              cudaMemcpyDeviceToHost, s),
              cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    std::vector<std::string> lines;
    // The write pointer is not wrapped back, so its distance from the start counts the records
    // ever written. If the buffer holds N and N + 3 were written, the first three are gone and
    // reading starts at record 3.
    uint64_t records = (ptr - printf_buffer_) / gpu_printf::kRecordSize;
    uint64_t first = records > gpu_printf::kBufferSize / gpu_printf::kRecordSize
                         ? records - gpu_printf::kBufferSize / gpu_printf::kRecordSize
                         : 0;
    for (uint64_t r = first; r < records; ++r) {
      // Base 0 yields an index into the host copy instead of a device address.
      uint64_t at = gpu_printf::slot_address(0, r * gpu_printf::kRecordSize);
      std::string line;
      kovex::PrintfDecode d = kovex::decode_printf_record(&ring[at], prefix, line);
      // A slot without a valid header ends the list and adds no line, whereas a corrupt record
      // still contributes its line before the loop stops.
      if (d == kovex::PrintfDecode::bad_magic || d == kovex::PrintfDecode::bad_offset) break;
      lines.push_back(line);
      if (d == kovex::PrintfDecode::corrupt) break;
    }
    return lines;
  }

  // page_ and page_dev_ are the host and device addresses of the same memory: tests access the
  // first, kernels receive the second.
  IPCPage* page_ = nullptr;
  uint64_t page_dev_ = 0;
  uint64_t printf_buffer_ = 0;
  // Null until start_generation, which replaces both each time it is called.
  cudaStream_t s1_ = nullptr, s2_ = nullptr;
};

}  // namespace gputest
