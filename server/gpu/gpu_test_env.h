#pragma once
// Test fixtures of the GPU engine: a simulated machine with its kernel driver
// and DMA arena, the CPU device and the simulated NVML behind it, and a GPU
// thread that drives generations the way the server core does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/cuda/cuda_sim.h"
#include "platform/nvml/nvml_sim.h"
#include "server/base/clock.h"
#include "server/base/manual_clock.h"
#include "server/gpu/kovex_gpu.h"
#include "server/os/os_test_env.h"

namespace gpu_test {

using kovex_os_test::LogCapture;

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A machine without drives: the driver's DMA arena with two pool nodes.
inline const char* kPlainMachine = R"(
system: {processors: 16}
driver: {poll_threads: false, pool_nodes: [0, 5], kern_pages: 32, gpu_pages: 16}
)";

class GpuMachineTest : public kovex_os_test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    kxsim::cuda_configure(device(), sim_config());
    kxsim::nvml_configure(kxsim::NvmlGpuSpec{});  // the CPU device's UUID
    ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
    boot(machine_yaml());
    kernel_ = open_kovex_kernel_interface();
    ASSERT_TRUE(kernel_);
    reset_host_nvme_qps();
    reset_gpu_clock_cap();
  }
  void TearDown() override {
    // Parked or stuck grids still use the page: end them before unmapping.
    if (kxsim::cuda_sched_stats().running_warps != 0) kxsim::cuda_reset_device();
    free_gpu_paddr_tbls();
    free_gpu_printf_buffer();
    dma_.reset();
    gpu_.reset();
    kernel_.reset();
    kxsim::cuda_reset_device();
    nvmlShutdown();
    kovex::Clock::set(nullptr);
    MachineTest::TearDown();
  }
  virtual const char* machine_yaml() { return kPlainMachine; }
  virtual kxsim::CudaDeviceSpec device() {
    kxsim::CudaDeviceSpec s;
    s.multiprocessors = 10;  // P = 6
    return s;
  }
  virtual kxsim::CudaSimConfig sim_config() {
    kxsim::CudaSimConfig c;
    c.time_scale = 20;  // a second of device time in 50 ms
    return c;
  }

  void create_gpu() {
    gpu_ = GPUDevice::create(kernel_, 0);
    ASSERT_TRUE(gpu_);
  }
  void create_dma() {
    if (!gpu_) create_gpu();
    dma_ = DMASpace::create(kernel_, gpu_);
    ASSERT_TRUE(dma_);
  }

  std::shared_ptr<KovexHandle> kernel_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
};

// The engine set up as start-up leaves it, and a GPU thread that, like the
// core's, prepares each new request version (pending slots over the active
// ones, cur_version := req_version) and launches a generation for it.
class GpuEngineTest : public GpuMachineTest {
 protected:
  static constexpr int kCpunr = 8;
  static constexpr int kQueueArg = 4;
  static constexpr int kPrimaryBlocks = 6;
  static constexpr unsigned kWarps = kPrimaryBlocks * 6 + 128;

  void SetUp() override {
    GpuMachineTest::SetUp();
    clock_ = std::make_shared<kovex::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    kovex::Clock::set(clock_);
    create_dma();
    ipc_addr_ = dma_->get_ipc_page();
    page_ = reinterpret_cast<IPCPage*>(ipc_addr_.host);
    std::memset(page_, 0, sizeof *page_);
    page_->bg_dg_id = -1;
    ASSERT_EQ(init_gpu_device_resources(dma_->dma_pool(), dma_->addr_offs(), dma_->bar1_values()), 0);
  }
  void TearDown() override {
    stop_thread();
    GpuMachineTest::TearDown();
  }

  // A group of `members` online members in pending slot g.
  void publish_group(unsigned g, unsigned members) {
    IPCDGSlot& s = page_->dg_pending[g];
    s.mode = 5;
    s.state = 2;
    s.member_count = static_cast<uint8_t>(members);
    s.block_num = 1 << 20;
    for (unsigned m = 0; m < members && m < kDGMaxMembers; ++m)
      s.members[m] = IPCDGMember{static_cast<uint8_t>(g * 8 + m), 1, 0x40, 0x90, 1};
  }

  void start_thread() {
    running_ = true;
    thread_ = std::thread([this] { body(); });
  }
  // What a kick does; the result of waiting for its acknowledgement.
  GpuAck kick(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    uint64_t v = ipc_load(page_->req_version) + 1;
    ipc_store(page_->req_version, v);
    wake_.notify_all();
    return wait_gpu_ack(lock, ack_, kick_, v, limit);
  }
  void stop_thread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      kick_.unpark = true;
      ipc_store(page_->req_version, ipc_load(page_->req_version) + 1);
      wake_.notify_all();
    }
    // Grids that cannot leave (held device) would keep the thread in its grid wait.
    kxsim::cuda_hold(false);
    thread_.join();
  }
  // Lets the watch make one more pass: half a second on the process clock.
  void tick(std::chrono::milliseconds by = std::chrono::milliseconds(500)) {
    uint64_t before;
    {
      std::lock_guard lock(mutex_);
      before = kick_.watch_passes;
      clock_->advance(by);
      wake_.notify_all();
    }
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex_);
      return kick_.watch_passes > before;
    }));
  }
  uint64_t generations() {
    std::lock_guard lock(mutex_);
    return launches_;
  }
  GpuGeneration last_result() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  bool idle() {
    std::lock_guard lock(mutex_);
    return idle_;
  }

  template <class T>
  T read_var(kovex::GpuVar v, size_t offset = 0) {
    T value{};
    cudaStream_t s;
    EXPECT_EQ(cudaStreamCreate(&s), cudaSuccess);
    EXPECT_EQ(kovex::gpu_copy_from_var(&value, v, sizeof value, offset, s), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    return value;
  }

  std::shared_ptr<kovex::ManualClock> clock_;
  DMAAddr ipc_addr_{};
  IPCPage* page_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_, ack_;
  GpuKickState kick_;
  std::set<int> dirty_;

 private:
  void body() {
    cudaSetDevice(0);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!running_) {
        kick_.acked_version = ipc_load(page_->req_version);
        ack_.notify_all();
        return;
      }
      if (ipc_load(page_->cur_version) == ipc_load(page_->req_version)) {
        idle_ = true;
        wake_.wait(lock);
        continue;
      }
      idle_ = false;
      std::memcpy(page_->dg_active, page_->dg_pending, sizeof page_->dg_active);
      ipc_store(page_->cur_version, ipc_load(page_->req_version));
      ++launches_;
      last_ = launch_gpu_kernel(*gpu_, lock, wake_, ack_, kick_, ipc_addr_, kCpunr, kQueueArg, dirty_);
      if (last_ == GpuGeneration::parked) return;
    }
  }

  std::thread thread_;
  bool running_ = false;
  bool idle_ = false;
  uint64_t launches_ = 0;
  GpuGeneration last_ = GpuGeneration::not_launched;
};

}  // namespace gpu_test
