// Device description, limits, attributes, the driver API and the fault knobs.
#include <cstring>

#include "platform/cuda/cuda_test_kernels.h"

namespace {

using cudatest::CudaSim;

// The figures set here are the ones the first test reads back; whatever is left alone keeps the
// default of CudaDeviceSpec.
class CudaDevice : public CudaSim {
  kxsim::CudaDeviceSpec desc() override {
    kxsim::CudaDeviceSpec s;
    s.multiprocessors = 16;
    s.pci_domain = 1;
    s.pci_bus = 0x65;
    s.pci_device = 2;
    s.name = "test GPU";
    return s;
  }
};

TEST_F(CudaDevice, PropertiesComeFromTheSpec) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_STREQ(p.name, "test GPU");
  // desc() does not set the compute capability, so 8 and 9 are the defaults of the spec.
  EXPECT_EQ(p.major, 8);
  EXPECT_EQ(p.minor, 9);
  EXPECT_EQ(p.multiProcessorCount, 16);
  EXPECT_EQ(p.pciDomainID, 1);
  EXPECT_EQ(p.pciBusID, 0x65);
  EXPECT_EQ(p.pciDeviceID, 2);
  // The uuid is not set either, hence the comparison with a freshly made spec.
  EXPECT_EQ(std::memcmp(p.uuid.bytes, kxsim::CudaDeviceSpec{}.uuid.data(), 16), 0);
  // There is one device, so 0 is the only valid ordinal.
  EXPECT_EQ(cudaGetDeviceProperties(&p, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  // The read above has already cleared the error.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  int v = 0;
  ASSERT_EQ(cudaDriverGetVersion(&v), cudaSuccess);
  // CUDA encodes a version as major * 1000 + minor * 10, so 12080 is 12.8.
  EXPECT_EQ(v, 12080);
}

TEST_F(CudaDevice, DeviceSelectionFlagsLimitsAndAttributes) {
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
  // 0x100 lies outside the declared flag bits, the highest of which is 0x10.
  EXPECT_EQ(cudaSetDeviceFlags(0x100), cudaErrorInvalidValue);

  size_t stack = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(stack, 1024u);
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(stack, 4096u);
  EXPECT_EQ(cudaDeviceGetLimit(&stack, cudaLimitPrintfFifoSize), cudaErrorUnsupportedLimit);

  int smem = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&smem, cudaDevAttrMaxSharedMemoryPerBlock, 0), cudaSuccess);
  // 48 * 1024 bytes; the opt-in figure below is 99 * 1024.
  EXPECT_EQ(smem, 49152);
  ASSERT_EQ(cudaDeviceGetAttribute(&smem, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0), cudaSuccess);
  EXPECT_EQ(smem, 101376);
  // The cast makes an attribute that cuda_decls.h does not declare; it has to be refused, not
  // answered with a made-up value.
  EXPECT_EQ(cudaDeviceGetAttribute(&smem, static_cast<cudaDeviceAttr>(16), 0), cudaErrorInvalidValue);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorIllegalAddress), "an illegal memory access was encountered");
}

// Uses no fixture and resets the device itself, so that no earlier runtime call counts as
// initialisation. Starting d at -1 shows that the later 0 was really written.
TEST(CudaDriver, DriverCallsNeedTheRuntimeInitialisedFirst) {
  kxsim::cuda_reset_device();
  CUdevice d = -1;
  EXPECT_EQ(cuDeviceGet(&d, 0), CUDA_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cuDeviceGet(&d, 0), CUDA_SUCCESS);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(cuDeviceGet(&d, 1), CUDA_ERROR_INVALID_DEVICE);
  kxsim::cuda_reset_device();
}

// Both retains hand out the same context and raise its count to 2. Two releases bring it to 0, so
// the third has nothing left to release.
TEST_F(CudaDevice, PrimaryContextIsReferenceCounted) {
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  CUcontext a = nullptr, b = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&a, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&b, 0), CUDA_SUCCESS);
  EXPECT_EQ(a, b);
  EXPECT_EQ(kxsim::cuda_primary_ctx_refs(), 2);
  EXPECT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
  EXPECT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
  EXPECT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(CudaDevice, PeerTokensExistForDeviceAllocationsOnly) {
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 1024), cudaSuccess);
  CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
  EXPECT_EQ(cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, reinterpret_cast<CUdeviceptr>(p)),
            CUDA_SUCCESS);
  EXPECT_NE(tokens.p2pToken, 0u);
  // An ordinary host variable: its address is valid memory, but no device allocation.
  int host = 0;
  EXPECT_EQ(cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, reinterpret_cast<CUdeviceptr>(&host)),
            CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cudaFree(p), cudaSuccess);

  kxsim::CudaDeviceSpec s;
  // The same query on a device allocation now gives "not supported" and not "invalid value", so a
  // caller can tell a device without tokens from a wrong pointer.
  s.p2p_tokens = false;
  kxsim::cuda_configure(s);
  ASSERT_EQ(cudaMalloc(&p, 1024), cudaSuccess);
  EXPECT_EQ(cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, reinterpret_cast<CUdeviceptr>(p)),
            CUDA_ERROR_NOT_SUPPORTED);
}

TEST_F(CudaDevice, FaultKnobFailsTheChosenCallAndCountsIt) {
  // With 1, 1 one call goes through and the next one fails; the third succeeds again.
  kxsim::cuda_fail_next(kxsim::CudaCall::StreamCreate, cudaErrorMemoryAllocation, 1, 1);
  cudaStream_t a = nullptr, b = nullptr, c = nullptr;
  EXPECT_EQ(cudaStreamCreate(&a), cudaSuccess);
  EXPECT_EQ(cudaStreamCreate(&b), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaStreamCreate(&c), cudaSuccess);
  // The failed call counts too: a, b and c make 3.
  EXPECT_EQ(kxsim::cuda_call_count(kxsim::CudaCall::StreamCreate), 3u);
  // Without the two numbers the very next call fails. The same knob takes driver codes for driver
  // calls.
  kxsim::cuda_fail_next(kxsim::CudaCall::DeviceGet, CUDA_ERROR_UNKNOWN);
  CUdevice d;
  EXPECT_EQ(cuDeviceGet(&d, 0), CUDA_ERROR_UNKNOWN);
  // Only a and c are destroyed, since the creation of b failed.
  EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(c), cudaSuccess);
  // A handle is dead after its first destroy, and a second one is reported as an error; null is
  // refused in the same way.
  EXPECT_EQ(cudaStreamDestroy(c), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
}

}  // namespace
