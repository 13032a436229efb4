// GPUDevice: creation checks, NVML, host-memory mapping and the event list.
#include <cstring>

#include "server/gpu/gpu_test_env.h"

namespace {

using gpu_test::GpuMachineTest;
using gpu_test::LogCapture;
using kovex::GpuVar;

// The two helpers stand in for the parts outside GPUDevice. block() returns the physical address
// of an arena entry, which the mapping tests pass as the range to map. set_event_count() writes
// the device's event counter directly, so a test can present any count, including one out of
// range.
class GpuDeviceTest : public GpuMachineTest {
 protected:
  uint64_t block(uint32_t entry) { return m().arena()->prealloc_phys(entry); }
  // ASSERT_EQ in a helper leaves only the helper: a failed write is reported, and the calling test
  // still runs on.
  void set_event_count(uint32_t n) { ASSERT_EQ(kovex::gpu_copy_to_var(GpuVar::cc_event_nr, &n, sizeof n), cudaSuccess); }
};

TEST_F(GpuDeviceTest, CreationNamesTheDeviceAndSetsItUp) {
  // The capture has to be open before create_gpu(), because the lines checked below are logged
  // during creation.
  LogCapture log;
  create_gpu();
  EXPECT_EQ(gpu_->uuid(), "GPU-6b787369-6d2d-6770-752d-303030303031");
  EXPECT_EQ(gpu_->pci_text(), "0000:41:00.0");
  EXPECT_EQ(gpu_multiprocessor_count(), 10);
  EXPECT_EQ(gpu_compute_major(), 8);
  // Device support and a working setup are separate: the log first reports BAR1 support as true,
  // then setup fails and the device falls back to false. Creation still succeeds.
  EXPECT_FALSE(gpu_->bar1_support());
  EXPECT_EQ(kxsim::nvml_state().compute_mode, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS);
  // The device object holds one reference on the primary context. Dropping the object further down
  // must bring the count back to 0.
  EXPECT_EQ(kxsim::cuda_primary_ctx_refs(), 1);
  size_t stack = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  EXPECT_GE(stack, 4096u);
  EXPECT_TRUE(log.contains("info: GPU BAR1 support: true"));
  EXPECT_TRUE(log.contains("warning: Failed to setup bar1 support, disable bar1 support"));
  EXPECT_TRUE(log.contains("info: MaxSharedMemoryPerBlock=49152, MaxSharedMemoryPerBlockOptin=101376"));
  EXPECT_TRUE(log.contains("info: GPU PCI Device: 0000:41:00.0"));
  gpu_.reset();
  EXPECT_EQ(kxsim::cuda_primary_ctx_refs(), 0);
}

// Runs creation against altered device specs and checks both the outcome and one log line. A
// refusal returns an empty pointer, and it must give back its context reference just as a
// destroyed device does.
TEST_F(GpuDeviceTest, CreationChecksTheDevice) {
  struct Case {
    const char* name;
    int major, minor;
    size_t smem, smem_optin;
    int driver;
    bool ok;
    // A line that must appear whether creation succeeds or not. The driver case shows why `ok` is
    // separate: version 11039 logs its message and is still accepted.
    const char* line;
  };
  // Each refusal has one value out of bounds. Shared memory has its limit at 49,152 for both
  // figures: 49,152 on both passes, 49,151 on either one fails. Compute capability is not a plain
  // minimum, since 6.1 and 12.0 pass while 9.0 is refused.
  const Case cases[] = {
      {"compute capability 9.0", 9, 0, 49152, 101376, 12080, false, "Unsupported compute capability: 9.0"},
      {"compute capability 12.0", 12, 0, 49152, 101376, 12080, true, "GPU PCI Device"},
      {"compute capability 6.1", 6, 1, 49152, 101376, 12080, true, "GPU PCI Device"},
      {"shared memory 49,152 on both", 8, 9, 49152, 49152, 12080, true, "GPU PCI Device"},
      {"shared memory 49,151 per block", 8, 9, 49151, 101376, 12080, false, "Not enough shared memory"},
      {"shared memory 49,151 opt-in", 8, 9, 49152, 49151, 12080, false, "Not enough shared memory"},
      {"driver with the page-release bug", 8, 9, 49152, 101376, 11039, true, "Driver have page release bug: 11039"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the fixture's device each time, so a value changed for one case does not carry
    // over into the next.
    kxsim::CudaDeviceSpec s = device();
    s.cc_major = c.major;
    s.cc_minor = c.minor;
    s.shared_mem_per_block = c.smem;
    s.shared_mem_per_block_optin = c.smem_optin;
    s.driver_version = c.driver;
    kxsim::cuda_configure(s, sim_config());
    LogCapture log;
    auto g = GPUDevice::create(kernel_, 0);
    EXPECT_EQ(static_cast<bool>(g), c.ok);
    EXPECT_TRUE(log.contains(c.line));
    // A successful creation still holds its reference here, so it has to go before the count is
    // read. After a refusal the pointer is empty and reset() does nothing.
    g.reset();
    EXPECT_EQ(kxsim::cuda_primary_ctx_refs(), 0);  // also after a refusal
  }
  {
    LogCapture log;
    // Exclusive compute mode is optional: when NVML refuses it, creation logs an info line and
    // carries on.
    kxsim::nvml_fail_next(kxsim::NvmlCall::DeviceSetComputeMode, NVML_ERROR_NO_PERMISSION);
    EXPECT_TRUE(GPUDevice::create(kernel_, 0));
    EXPECT_TRUE(log.contains("info: Failed to set Exclusive Process Compute Mode"));
  }
  {
    LogCapture log;
    // The NVML handle is required, unlike the compute mode above. Without it creation fails, and
    // the context count must be 0 afterwards.
    kxsim::nvml_fail_next(kxsim::NvmlCall::DeviceGetHandleByUUID, NVML_ERROR_NOT_FOUND);
    EXPECT_FALSE(GPUDevice::create(kernel_, 0));
    EXPECT_TRUE(log.contains("error: Failed to get NVML Device"));
    EXPECT_EQ(kxsim::cuda_primary_ctx_refs(), 0);
  }
}

TEST_F(GpuDeviceTest, MappingTheSameRangeAgainReusesIt) {
  create_gpu();
  kxsim::DmaArena& arena = *m().arena();
  const uint64_t phys = block(7);  // a 64 KiB block
  DMAAddr a = gpu_->map_host_mem(phys, 65536, true);
  ASSERT_NE(a.physical, 0u);
  // Taken after the first mapping, so the comparison below counts only what the second call asks
  // of the driver.
  const uint64_t maps = arena.total_maps();
  DMAAddr b = gpu_->map_host_mem(phys, 65536, true);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(arena.total_maps(), maps);  // no second driver request

  LogCapture log;
  // The start address alone identifies a mapping. Asking for 4,096 bytes of a range mapped with
  // 65,536 is refused with an all-zero DMAAddr; it does not return a part of the existing mapping.
  DMAAddr c = gpu_->map_host_mem(phys, 4096, true);
  EXPECT_EQ(c.host | c.device | c.physical, 0u);
  EXPECT_TRUE(log.contains("already mapped with different len 65536"));

  // Queued, then mapped again before the queue is processed: it stays.
  gpu_->queue_unmap_host_mem(phys, 65536);
  EXPECT_EQ(gpu_->queued_unmap_count(), 1u);
  // Mapping again takes the range off the unmap queue, so the processing that follows finds
  // nothing to do and both counts stay at 1.
  gpu_->map_host_mem(phys, 65536, true);
  gpu_->unmap_queued_host_mem();
  EXPECT_EQ(gpu_->mapped_range_count(), 1u);
  EXPECT_EQ(arena.live_mappings(), 1u);
  // Queued and processed: gone from the process and from the device.
  gpu_->queue_unmap_host_mem(phys, 65536);
  gpu_->queue_unmap_host_mem(phys, 65536);  // a second queueing replaces the first
  EXPECT_EQ(gpu_->mapped_range_count(), 1u);  // still usable until the GPU thread unmaps
  gpu_->unmap_queued_host_mem();
  EXPECT_EQ(gpu_->mapped_range_count(), 0u);
  EXPECT_EQ(arena.live_mappings(), 0u);
  // The old device address is used only as a number to look up, never read through, as the range
  // behind it is gone.
  EXPECT_FALSE(kxsim::cuda_is_device_range(reinterpret_cast<void*>(a.device), 1));

  // Neither call finds the range any more. Each logs an error and changes nothing, which gives the
  // count of 2.
  gpu_->queue_unmap_host_mem(phys, 65536);
  gpu_->unmap_host_mem(phys, 65536);
  EXPECT_EQ(log.count("error: Physical address not mapped"), 2u);
}

TEST_F(GpuDeviceTest, AFailedRegistrationLeavesNoMapping) {
  create_gpu();
  kxsim::DmaArena& arena = *m().arena();
  struct Case {
    kxsim::CudaCall call;
    const char* line;
  };
  // The two calls fail at successive steps: registering the host range, then asking for its device
  // pointer. Either way the mapping made before must be undone, so the arena and the device both
  // end with none.
  for (const Case& c : {Case{kxsim::CudaCall::HostRegister, "Can not register host address"},
                        Case{kxsim::CudaCall::HostGetDevicePointer, "Failed to get device pointer for"}}) {
    LogCapture log;
    kxsim::cuda_fail_next(c.call, cudaErrorInvalidValue);
    // The same block serves both cases and the last mapping of this test, so anything left behind
    // by a failed attempt would show up in the later ones.
    DMAAddr a = gpu_->map_host_mem(block(9), 65536, false);
    EXPECT_EQ(a.host | a.device | a.physical, 0u);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains("GPUDevice: failed to register host mem"));
    EXPECT_EQ(arena.live_mappings(), 0u);
    EXPECT_EQ(gpu_->mapped_range_count(), 0u);
  }
  // A range the driver cannot map.
  LogCapture log;
  DMAAddr a = gpu_->map_host_mem(0x1000, 4096, true);
  EXPECT_EQ(a.physical, 0u);
  EXPECT_TRUE(log.contains("GPUDevice: failed to mmap 0x1000"));
  // Device registers: mapped as I/O memory, a view of their own for the device.
  DMAAddr io = gpu_->map_host_mem(block(9), 65536, false);
  EXPECT_NE(io.device, io.host);
}

TEST_F(GpuDeviceTest, EventListFetchAndClear) {
  create_gpu();
  // Starts at a value the device never reports here, so reading 0 after the failed fetch proves
  // that the call wrote it.
  uint32_t count = 99;
  const uint64_t* events = nullptr;
  {
    LogCapture log;
    set_event_count(0);
    EXPECT_EQ(gpu_->fetch_event_list(&count, &events), -5);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(events, nullptr);
    // An empty list returns the same -5 as a bad count, but it is a normal state and must not log
    // an error. rfind with position 0 matches only at the start of the line.
    for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("error", 0), std::string::npos) << line;
  }
  {
    LogCapture log;
    // One more than 8,192, the largest count clear_event_list() accepts below.
    set_event_count(8193);
    EXPECT_EQ(gpu_->fetch_event_list(&count, &events), -5);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(log.contains("error: Reported invalid event number: 8193"));
  }
  // Each item has a small number in its top byte and a value in the low 56 bits. The third fills
  // all 56 bits, giving 0x02FFFFFFFFFFFFFF. The top bytes run 1, 3, 2, so a fetch that sorted or
  // masked the items would fail the comparison.
  const uint64_t items[3] = {1ull << 56 | 42, 3ull << 56 | 7, 2ull << 56 | 0xFFFFFFFFFFFFFFull};
  ASSERT_EQ(kovex::gpu_copy_to_var(GpuVar::cc_event_list, items, sizeof items), cudaSuccess);
  set_event_count(3);
  ASSERT_EQ(gpu_->fetch_event_list(&count, &events), 0);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::memcmp(events, items, sizeof items), 0);

  EXPECT_EQ(gpu_->clear_event_list(8193), -22);
  // The limit itself is accepted, even though the list holds just 3 items.
  EXPECT_EQ(gpu_->clear_event_list(8192), 0);
  EXPECT_EQ(gpu_->fetch_event_list(&count, &events), -5);  // the count is 0 again
  // Preset to a nonzero value, so the final 0 can only have come from the device. The copy runs on
  // a stream, and `first` is valid only after the synchronize.
  uint64_t first = 1;
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(kovex::gpu_copy_from_var(&first, GpuVar::cc_event_list, 8, 0, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  cudaStreamDestroy(s);
  EXPECT_EQ(first, 0u);
}

TEST_F(GpuDeviceTest, ClockReadsAndLocks) {
  create_gpu();
  kxsim::nvml_set_sm_clock(1980);
  EXPECT_EQ(gpu_->get_gpu_clock(), 1980u);
  gpu_->set_gpu_clock(1800);
  EXPECT_EQ(kxsim::nvml_state().locked_max_mhz, 1800u);
  // Reads 1800 and no longer 1980: the reported clock follows the lock.
  EXPECT_EQ(gpu_->get_gpu_clock(), 1800u);
  LogCapture log;
  kxsim::nvml_fail_next(kxsim::NvmlCall::DeviceGetClockInfo, NVML_ERROR_GPU_IS_LOST);
  // 0 means that no reading was possible. The throttle check in the GPU watch relies on this and
  // skips a clock of 0, so it does not lower the cap on a failed read.
  EXPECT_EQ(gpu_->get_gpu_clock(), 0u);
  EXPECT_TRUE(log.contains("error: Failed to get GPU clock GPU is lost"));
}

TEST_F(GpuDeviceTest, EnsureTccMode) {
  struct Case {
    const char* name;
    nvmlDriverModel_t model;
    // NvmlCall::count stands for no injected failure; the loop arms a failure for any other value.
    kxsim::NvmlCall fail;
    bool result, reboot;
    const char* line;
  };
  const Case cases[] = {
      {"already TCC", NVML_DRIVER_WDM, kxsim::NvmlCall::count, true, false, nullptr},
      {"WDDM", NVML_DRIVER_WDDM, kxsim::NvmlCall::count, true, true, "info: Set TCC mode success, Please rebbot OS."},
      {"model unreadable", NVML_DRIVER_WDDM, kxsim::NvmlCall::DeviceGetDriverModel, false, false,
       "error: Failed to Get DriverModel!"},
      {"switch refused", NVML_DRIVER_WDDM, kxsim::NvmlCall::DeviceSetDriverModel, false, false,
       "error: Failed to set TCC Mode."},
      {"no NVML device", NVML_DRIVER_WDM, kxsim::NvmlCall::DeviceGetHandleByUUID, false, false,
       "error: Failed to get NVML Device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxsim::NvmlGpuSpec nvml_gpu;
    nvml_gpu.driver_model = c.model;
    kxsim::nvml_configure(nvml_gpu);
    ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
    if (c.fail != kxsim::NvmlCall::count) kxsim::nvml_fail_next(c.fail, NVML_ERROR_UNKNOWN);
    LogCapture log;
    // Preset to true, so the cases expecting false also prove that the function writes the flag
    // when it fails.
    bool reboot = true;
    EXPECT_EQ(ensure_tcc_mode(0, &reboot), c.result);
    EXPECT_EQ(reboot, c.reboot);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
    // The journal records a switch only when it took effect. It must start empty for each case:
    // those after the WDDM case expect no entry.
    EXPECT_EQ(kxsim::nvml_journal().size(), c.reboot ? 1u : 0u);
    if (c.reboot) {
      EXPECT_EQ(kxsim::nvml_journal()[0], "SetDriverModel 1 1");
    }
  }
}

}  // namespace
