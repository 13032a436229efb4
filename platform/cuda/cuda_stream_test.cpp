// Streams, the legacy default stream, launches and their failures, sticky errors.
#include <thread>

#include "platform/cuda/cuda_test_kernels.h"

namespace {

using cudatest::CudaSim;
using cudatest::launch;

// Checks when queued device work may run, when a call is refused and which error the caller then
// sees. To fix the timing, a kernel polls a flag in pinned host memory, so its stream stays busy
// until the host stores 1 through its own address. Assertions before that store therefore see a
// known state, and a blocking wait on that stream must come after the store or have another thread
// make it. The launch tests rely on the default stream's order instead: launches that run leave a
// sum behind, which a refused launch must not change.
class CudaStreams : public CudaSim {};

TEST_F(CudaStreams, StreamRunsItsWorkInOrderAndQueryReportsIt) {
  auto [flag_h, flag_d] = pinned<unsigned>(0, 64);
  auto [out_h, out_d] = pinned<unsigned>(4096, 4096);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(launch(&cudatest::wait_kernel, 2, 64, s, static_cast<const unsigned*>(flag_d)), cudaSuccess);
  // Queued on the same stream as the waiting kernel, so it cannot start while the flag is 0.
  ASSERT_EQ(launch(&cudatest::store_kernel, 1, 32, s, out_d, 5u), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // not ready is no error
  EXPECT_EQ(__atomic_load_n(out_h, __ATOMIC_RELAXED), 0u);  // the store waits for the first kernel
  // Has to precede the synchronize below, which would otherwise wait for a kernel that nothing
  // ends.
  __atomic_store_n(flag_h, 1u, __ATOMIC_RELEASE);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  // A plain read is enough here: the synchronize has returned, so the store kernel is over. The
  // earlier look needed an atomic load because the stream was still busy.
  EXPECT_EQ(*out_h, 5u);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  // The variable still holds the old handle value; a destroyed stream is reported as an invalid
  // handle, not as an idle stream.
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
}

TEST_F(CudaStreams, LegacyDefaultStreamWaitsForOtherStreamsAndTheyForIt) {
  auto [flag_h, flag_d] = pinned<unsigned>(0, 64);
  auto [out_h, out_d] = pinned<unsigned>(4096, 64);
  cudaStream_t s1, s2;
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
  ASSERT_EQ(launch(&cudatest::wait_kernel, 1, 32, s1, static_cast<const unsigned*>(flag_d)), cudaSuccess);
  // Issued after s1's kernel: the default stream waits for it ...
  ASSERT_EQ(launch(&cudatest::store_kernel, 1, 32, nullptr, out_d, 1u), cudaSuccess);
  // ... and s2's work issued after the default stream's waits in turn.
  ASSERT_EQ(launch(&cudatest::store_kernel, 1, 32, s2, out_d + 1, 2u), cudaSuccess);
  // s2 has no waiting kernel of its own. It is held up through a chain: its store waits for the
  // default stream's store, which waits for s1's kernel.
  EXPECT_EQ(cudaStreamQuery(s2), cudaErrorNotReady);
  EXPECT_EQ(out_h[0] + out_h[1], 0u);
  // The copy below blocks this thread until s1's kernel ends, so the flag is set from a second
  // thread, whether before or during that wait.
  std::thread release([&] { __atomic_store_n(flag_h, 1u, __ATOMIC_RELEASE); });
  unsigned value = 0;
  ASSERT_EQ(cudaMemcpy(&value, out_d, 4, cudaMemcpyDeviceToHost), cudaSuccess);  // default stream too
  release.join();
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
  EXPECT_EQ(out_h[1], 2u);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(CudaStreams, DefaultStreamCallsUnderAPersistentGridAreRefused) {
  auto [flag_h, flag_d] = pinned<unsigned>(0, 64);
  auto [out_h, out_d] = pinned<unsigned>(4096, 64);
  void* dev_buf = nullptr;
  ASSERT_EQ(cudaMalloc(&dev_buf, 64), cudaSuccess);
  cudaStream_t s1, s2;
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
  // 4 blocks of 192 threads make 4 * 6 = 24 warps. The grid runs until the flag is set, so the
  // default stream calls below must fail at once instead of waiting for it.
  ASSERT_EQ(launch(&cudatest::persistent_wait_kernel, 4, 192, s1, static_cast<const unsigned*>(flag_d)),
            cudaSuccess);
  unsigned v = 0;
  EXPECT_EQ(cudaMemcpy(dev_buf, &v, 4, cudaMemcpyHostToDevice), cudaErrorNotPermitted);
  EXPECT_EQ(cudaMemcpyAsync(dev_buf, out_h, 4, cudaMemcpyHostToDevice, nullptr), cudaErrorNotPermitted);
  EXPECT_EQ(launch(&cudatest::store_kernel, 1, 32, nullptr, out_d, 1u), cudaErrorNotPermitted);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaErrorNotPermitted);
  EXPECT_EQ(cudaFree(dev_buf), cudaErrorNotPermitted);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNotPermitted);
  // Other streams carry on beside it.
  ASSERT_EQ(launch(&cudatest::store_kernel, 1, 32, s2, out_d, 3u), cudaSuccess);
  // The same kind of copy was refused on the default stream; on s2 it is accepted and ordered
  // after the store, so it moves the 3 from word 0 to word 1.
  ASSERT_EQ(cudaMemcpyAsync(out_h + 1, out_d, 4, cudaMemcpyDeviceToHost, s2), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
  EXPECT_EQ(out_h[1], 3u);
  EXPECT_EQ(cudaStreamQuery(s1), cudaErrorNotReady);
  __atomic_store_n(flag_h, 1u, __ATOMIC_RELEASE);
  ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
  // The refusal lasts only as long as the persistent grid. The refused cudaFree left the buffer
  // allocated, so it can still be written and then freed.
  EXPECT_EQ(cudaMemcpy(dev_buf, &v, 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaFree(dev_buf), cudaSuccess);
}

TEST_F(CudaStreams, LaunchFailuresAreCudasAndRecordedAsLastError) {
  auto [out_h, out_d] = pinned<unsigned>(0, 4096);
  const void* store = reinterpret_cast<const void*>(&cudatest::store_kernel);   // 255 registers
  const void* count = reinterpret_cast<const void*>(&cudatest::count_kernel);   // 64 registers
  unsigned value = 1;
  // One pointer per kernel parameter, in parameter order: the store kernel takes the address
  // first, the count kernel the step count first.
  void* store_args[] = {&out_d, &value};
  int steps = 1;
  void* count_args[] = {&steps, &out_d};
  // The address of a local variable, so not a handle that cudaStreamCreate returned.
  cudaStream_t bogus = reinterpret_cast<cudaStream_t>(&value);
  struct Case {
    const char* what;
    const void* func;
    dim3 grid, block;
    size_t smem;
    cudaStream_t stream;
    cudaError_t want;
  };
  // Limits are tested from both sides. The register cap lowers the block size: 256 threads pass at
  // 255 registers and 512 do not, while 64 registers allow 1024. Shared memory passes at 48 * 1024
  // = 49152 bytes and fails one byte above. The order of the rows matters for the final sum: the
  // store must run before the counting launches or it would overwrite them.
  const Case cases[] = {
      {"grid of 0", store, dim3(0), dim3(32), 0, nullptr, cudaErrorInvalidConfiguration},
      {"block of 0", store, dim3(1), dim3(0), 0, nullptr, cudaErrorInvalidConfiguration},
      {"block of 1025", count, dim3(1), dim3(1025), 0, nullptr, cudaErrorInvalidConfiguration},
      {"block of 512 at 255 registers", store, dim3(1), dim3(512), 0, nullptr, cudaErrorLaunchOutOfResources},
      {"block of 256 at 255 registers", store, dim3(1), dim3(256), 0, nullptr, cudaSuccess},
      {"1024 at 64 registers", count, dim3(1), dim3(1024), 0, nullptr, cudaSuccess},
      {"dynamic shared memory over 48 KiB unset", count, dim3(1), dim3(32), 49153, nullptr, cudaErrorInvalidValue},
      {"dynamic shared memory of 48 KiB", count, dim3(1), dim3(32), 49152, nullptr, cudaSuccess},
      {"not a kernel", &value, dim3(1), dim3(32), 0, nullptr, cudaErrorInvalidDeviceFunction},
      {"unknown stream", count, dim3(1), dim3(32), 0, bogus, cudaErrorInvalidResourceHandle},
  };
  for (const Case& c : cases) {
    void** args = c.func == store ? store_args : count_args;
    EXPECT_EQ(cudaLaunchKernel(c.func, c.grid, c.block, args, c.smem, c.stream), c.want) << c.what;
    // The first read returns the launch's error and clears it, which the second read proves, so no
    // row inherits an error from the row before.
    EXPECT_EQ(cudaGetLastError(), c.want) << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out_h[0], 3u);  // the store, then one step of warp 0 in each of the two count launches
}

TEST_F(CudaStreams, FunctionAttributesSetTheDynamicSharedMemoryLimit) {
  const void* count = reinterpret_cast<const void*>(&cudatest::count_kernel);
  const void* store = reinterpret_cast<const void*>(&cudatest::store_kernel);
  cudaFuncAttributes a;
  ASSERT_EQ(cudaFuncGetAttributes(&a, count), cudaSuccess);
  EXPECT_EQ(a.numRegs, 64);
  EXPECT_EQ(a.maxThreadsPerBlock, 1024);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 49152);
  EXPECT_EQ(a.preferredShmemCarveout, -1);
  ASSERT_EQ(cudaFuncGetAttributes(&a, store), cudaSuccess);
  EXPECT_EQ(a.maxThreadsPerBlock, 256);

  EXPECT_EQ(cudaFuncSetAttribute(count, cudaFuncAttributePreferredSharedMemoryCarveout, 100), cudaSuccess);
  // The carveout is a percentage, so 100 is the top of its range. The refused 101 must leave the
  // 100 in place, as the attributes read back below show.
  EXPECT_EQ(cudaFuncSetAttribute(count, cudaFuncAttributePreferredSharedMemoryCarveout, 101), cudaErrorInvalidValue);
  // One byte over the opt-in limit of the device description, 99 * 1024 = 101376.
  EXPECT_EQ(cudaFuncSetAttribute(count, cudaFuncAttributeMaxDynamicSharedMemorySize, 101377), cudaErrorInvalidValue);
  // The limit may also go below the default of 49152. It then binds exactly: 19184 bytes launch
  // and 19185 do not.
  ASSERT_EQ(cudaFuncSetAttribute(count, cudaFuncAttributeMaxDynamicSharedMemorySize, 19184), cudaSuccess);
  ASSERT_EQ(cudaFuncGetAttributes(&a, count), cudaSuccess);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 19184);
  EXPECT_EQ(a.preferredShmemCarveout, 100);

  auto [out_h, out_d] = pinned<unsigned>(0, 64);
  int steps = 1;
  void* args[] = {&steps, &out_d};
  EXPECT_EQ(cudaLaunchKernel(count, dim3(1), dim3(32), args, 19184, nullptr), cudaSuccess);
  EXPECT_EQ(cudaLaunchKernel(count, dim3(1), dim3(32), args, 19185, nullptr), cudaErrorInvalidValue);
  // Above the 49152 default but under the opt-in limit, so a launch that needs 65536 bytes becomes
  // possible.
  ASSERT_EQ(cudaFuncSetAttribute(count, cudaFuncAttributeMaxDynamicSharedMemorySize, 65536), cudaSuccess);
  EXPECT_EQ(cudaLaunchKernel(count, dim3(1), dim3(32), args, 65536, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out_h[0], 2u);  // the two launches that ran, one step of warp 0 each
}

TEST_F(CudaStreams, InjectedStickyErrorEndsRunningGridsAndEveryLaterCall) {
  auto [flag_h, flag_d] = pinned<unsigned>(0, 64);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(launch(&cudatest::persistent_wait_kernel, 2, 64, s, static_cast<const unsigned*>(flag_d)), cudaSuccess);
  // It does not matter whether this thread is already waiting when the error is injected or calls
  // afterwards: both ways return the sticky error.
  std::thread waiter([&] { EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorLaunchFailure); });
  kxsim::cuda_inject_sticky_error(cudaErrorLaunchFailure);
  waiter.join();
  // The flag is still 0, so the grid's 2 * 2 = 4 warps can only have been ended by the error.
  EXPECT_EQ(kxsim::cuda_sched_stats().running_warps, 0u);
  cudaStream_t t;
  EXPECT_EQ(cudaStreamCreate(&t), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  // Unlike an ordinary error, a sticky one is not cleared by reading it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  // The reset clears the error but also drops the streams, so the test goes on with a new stream
  // and not with s.
  kxsim::cuda_reset_device();
  EXPECT_EQ(cudaStreamCreate(&t), cudaSuccess);
}

}  // namespace
