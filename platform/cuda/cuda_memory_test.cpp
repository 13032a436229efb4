// Device memory: cudaMalloc, the second mapping of registered host memory,
// device variables, and the copies between them.
#include <cstring>
#include <vector>

#include "platform/cuda/cuda_test_kernels.h"

namespace {

using cudatest::CudaSim;
using cudatest::launch;

// Two device variables of a "module": one with an initial value.
unsigned g_counter_var[16] = {7, 7, 7};
// Static storage makes this start as all zeros, the state the reset test expects to find again
// after filling it with ones.
uint64_t g_zero_var[1024];

// The function-local static runs the lambda once per process, so each test's SetUp may call this
// without registering the symbols twice.
void register_vars() {
  static bool done = [] {
    kxsim::cuda_register_symbol(g_counter_var, sizeof g_counter_var, "g_counter_var");
    kxsim::cuda_register_symbol(g_zero_var, sizeof g_zero_var, "g_zero_var");
    return true;
  }();
  (void)done;
}

class CudaMemory : public CudaSim {
 protected:
  void SetUp() override {
    // The symbols are registered before the base fixture's SetUp runs, so they are already known
    // when a test body starts.
    register_vars();
    CudaSim::SetUp();
  }
};

TEST_F(CudaMemory, HostRegisterMapsTheSamePagesAtAnotherAddress) {
  auto [host, dev] = pinned<unsigned>(4096 + 64, 8192);
  ASSERT_NE(dev, nullptr);
  EXPECT_NE(static_cast<void*>(dev), static_cast<void*>(host));
  EXPECT_TRUE(kxsim::cuda_is_device_range(dev, 8192));
  EXPECT_FALSE(kxsim::cuda_is_device_range(host, 4));
  host[5] = 0x1234;
  EXPECT_EQ(dev[5], 0x1234u);
  dev[6] = 0x5678;
  EXPECT_EQ(host[6], 0x5678u);
  // An interior pointer has the matching interior device address.
  void* inner = nullptr;
  // The offset is kept in bytes: host + 100 lies 400 bytes into the registration, so the answer
  // lies 400 bytes into the device view.
  ASSERT_EQ(cudaHostGetDevicePointer(&inner, host + 100, 0), cudaSuccess);
  EXPECT_EQ(inner, static_cast<void*>(dev + 100));

  // These 16 bytes start 40 bytes into the live registration, and even a partial overlap is
  // refused.
  EXPECT_EQ(cudaHostRegister(host + 10, 16, 0), cudaErrorHostMemoryAlreadyRegistered);
  // Unregistering looks up the exact start address, so an interior pointer does not match.
  EXPECT_EQ(cudaHostUnregister(host + 1), cudaErrorHostMemoryNotRegistered);
  ASSERT_EQ(cudaHostUnregister(host), cudaSuccess);
  EXPECT_FALSE(kxsim::cuda_is_device_range(dev, 4));
  // With the registration gone the lookup reports an invalid value, not the "not registered" code
  // that cudaHostUnregister uses.
  EXPECT_EQ(cudaHostGetDevicePointer(&inner, host, 0), cudaErrorInvalidValue);
}

TEST_F(CudaMemory, DeviceCodeGivenAHostAddressFaultsAndTheErrorSticks) {
  auto [host, dev] = pinned<unsigned>(0, 4096);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(launch(&cudatest::store_kernel, 1, 32, s, dev, 11u), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  // The kernel wrote through the device view; the host reads the result with no copy because both
  // addresses map the same pages.
  EXPECT_EQ(host[0], 11u);
  // The same kernel handed the host address: an illegal address, as on a GPU.
  ASSERT_EQ(launch(&cudatest::store_kernel, 1, 32, s, host + 1, 12u), cudaSuccess);
  // Launching only queues the kernel, so the launch above succeeds and the fault first shows when
  // the stream is waited for.
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalAddress);
  EXPECT_EQ(host[1], 0u);
  EXPECT_EQ(kxsim::cuda_sticky_error(), cudaErrorIllegalAddress);
  void* p;
  // Once the sticky error is set, even an unrelated allocation returns it instead of doing its
  // work.
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);  // sticky: not cleared
  // Resetting the device is what ends the sticky state; after it both the error query and malloc
  // succeed again.
  kxsim::cuda_reset_device();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);
}

TEST_F(CudaMemory, MemoryOutsideTheArenaIsRegisteredInPlaceOrRefusedWhenStrict) {
  std::vector<unsigned> heap(1024);
  ASSERT_EQ(cudaHostRegister(heap.data(), 4096, cudaHostRegisterMapped), cudaSuccess);
  void* dev = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&dev, heap.data(), 0), cudaSuccess);
  // Heap memory has no second mapping, so its device address is the host address itself.
  EXPECT_EQ(dev, static_cast<void*>(heap.data()));
  EXPECT_TRUE(kxsim::cuda_is_device_range(heap.data(), 4096));
  ASSERT_EQ(cudaHostUnregister(heap.data()), cudaSuccess);

  kxsim::CudaSimConfig strict;
  strict.strict_host_register = true;
  kxsim::cuda_configure({}, strict);
  EXPECT_EQ(cudaHostRegister(heap.data(), 4096, cudaHostRegisterMapped), cudaErrorInvalidValue);
  // Strict mode refuses only memory that cannot be mapped a second time; the fixture's arena is
  // still accepted.
  EXPECT_EQ(cudaHostRegister(arena_, 4096, cudaHostRegisterMapped), cudaSuccess);
}

TEST_F(CudaMemory, MallocLivesApartAndCopiesCheckTheirDirection) {
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 3 * 4096 + 5), cudaSuccess);
  EXPECT_TRUE(kxsim::cuda_is_device_range(d, 3 * 4096 + 5));
  // 12293 bytes were requested. The allocation is rounded up to whole pages, but the device range
  // keeps the requested size, so 12294 bytes do not fit.
  EXPECT_FALSE(kxsim::cuda_is_device_range(d, 3 * 4096 + 6));
  std::vector<unsigned char> in(4096, 0x5a), out(4096, 0);
  EXPECT_EQ(cudaMemcpy(d, in.data(), in.size(), cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(out.data(), d, out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(in, out);

  // One copy and the result expected of it; the table runs on a single allocation d.
  struct Case {
    void* dst;
    const void* src;
    size_t n;
    cudaMemcpyKind kind;
    cudaError_t want;
  };
  char host[16];
  // The fifth row starts at byte 12288 of 12293, so only 5 of its 16 bytes are inside the
  // allocation. Kind 7 lies beyond the last valid direction and is refused before the pointers are
  // looked at.
  const Case cases[] = {
      {host, in.data(), 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},   // host as device
      {host, out.data(), 16, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},  // host as device
      {d, host, 16, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},           // device as host
      {d, d, 16, cudaMemcpyDeviceToDevice, cudaSuccess},
      {static_cast<char*>(d) + 3 * 4096, host, 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},  // past its end
      {d, host, 16, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection},
      {host, d, 16, cudaMemcpyDefault, cudaSuccess},
  };
  for (const Case& c : cases) EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.n, c.kind), c.want) << c.n << " " << c.kind;

  EXPECT_EQ(cudaFree(host), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_FALSE(kxsim::cuda_is_device_range(d, 1));
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  // A zero-byte request succeeds and yields null, which cudaFree accepts in turn.
  EXPECT_EQ(cudaMalloc(&d, 0), cudaSuccess);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(cudaMalloc(&d, 25ull << 30), cudaErrorMemoryAllocation);
  // Allocations cost nothing until touched: most of the device fits.
  ASSERT_EQ(cudaMalloc(&d, 20ull << 30), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(CudaMemory, SymbolsAreAddressedCopiedAndRestoredByReset) {
  void* addr = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&addr, g_counter_var), cudaSuccess);
  // A symbol's device address is the address of the host variable, so the test can later read
  // g_counter_var directly.
  EXPECT_EQ(addr, static_cast<void*>(g_counter_var));
  int not_a_symbol;
  EXPECT_EQ(cudaGetSymbolAddress(&addr, &not_a_symbol), cudaErrorInvalidSymbol);

  unsigned v[2] = {41, 42};
  // The offset is in bytes: 16 bytes in, the two values land in elements 4 and 5.
  ASSERT_EQ(cudaMemcpyToSymbol(g_counter_var, v, sizeof v, 4 * sizeof(unsigned)), cudaSuccess);
  unsigned back[16];
  ASSERT_EQ(cudaMemcpy(back, g_counter_var, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[0], 7u);
  EXPECT_EQ(back[4], 41u);
  EXPECT_EQ(back[5], 42u);
  // Offset 60 in a 64-byte symbol leaves 4 bytes, fewer than the 8 requested.
  EXPECT_EQ(cudaMemcpyToSymbol(g_counter_var, v, sizeof v, 15 * sizeof(unsigned)), cudaErrorInvalidValue);
  // The symbol is the destination, so a direction that ends in host memory makes no sense here.
  EXPECT_EQ(cudaMemcpyToSymbol(g_counter_var, v, 4, 0, cudaMemcpyDeviceToHost), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaMemcpyToSymbol(&not_a_symbol, v, 4), cudaErrorInvalidSymbol);

  std::vector<uint64_t> ones(1024, ~0ull);
  ASSERT_EQ(cudaMemcpyToSymbol(g_zero_var, ones.data(), sizeof g_zero_var), cudaSuccess);
  kxsim::cuda_reset_device();
  // Element 4 held 41 before the reset and goes back to its initial 0, while element 0 keeps its
  // initial 7.
  EXPECT_EQ(g_counter_var[4], 0u);
  EXPECT_EQ(g_counter_var[0], 7u);
  // ASSERT leaves the test at the first wrong element instead of reporting up to 1024 failures.
  for (uint64_t x : g_zero_var) ASSERT_EQ(x, 0u);
}

}  // namespace
