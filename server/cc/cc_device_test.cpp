// The scheduler step against the GPU engine's own device, on the simulated
// machine's CPU device: the items the kernels leave in the device's list are
// fetched through GPUDevice, recorded, and the device's list is emptied.
#include <gtest/gtest.h>

#include "platform/cuda/cuda_sim.h"
#include "platform/machine/machine.h"
#include "platform/nvml/nvml_sim.h"
#include "platform/win/sim.h"
#include "server/cc/cc_test_util.h"
#include "server/gpu/device/gpu_layer.h"
#include "server/gpu/gpu_device.h"
#include "server/os/kovex_handle.h"

namespace cc_test {
namespace {

class CCDeviceTest : public CCTest {
 protected:
  void SetUp() override {
    CCTest::SetUp();
    kxsim::reset();
    kxsim::set_root(dir_.path);
    kxsim::cuda_configure(kxsim::CudaDeviceSpec{}, kxsim::CudaSimConfig{});
    kxsim::nvml_configure(kxsim::NvmlGpuSpec{});
    ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
    std::string err;
    auto plan = kxsim::parse_machine("system: {processors: 8}\ndriver: {poll_threads: false}\n", &err);
    ASSERT_TRUE(plan) << err;
    kxsim::Machine::Options opts;
    opts.serve_control_socket = false;
    machine_ = kxsim::Machine::boot(*plan, dir_.path, &err, opts);
    ASSERT_TRUE(machine_) << err;
    kernel_ = open_kovex_kernel_interface();
    ASSERT_TRUE(kernel_);
    gpu_ = GPUDevice::create(kernel_, 0);
    ASSERT_TRUE(gpu_);
    dgs_[0] = make_dg(0, kxapi::DGM_RAID5, 3);
  }
  void TearDown() override {
    gpu_.reset();
    kernel_.reset();
    kxsim::cuda_reset_device();
    nvmlShutdown();
    machine_.reset();
    kxsim::reset();
    CCTest::TearDown();
  }

  bool device_tick() { return mgr().schedule_tick(dgs_, &page_.ipc, gpu_); }
  // What the kernels do on finding inconsistencies: the items, then their
  // count, into the device's list, then the word in the page.
  void gpu_reports(const std::vector<uint64_t>& items) {
    const uint32_t n = static_cast<uint32_t>(items.size());
    ASSERT_EQ(kovex::gpu_copy_to_var(kovex::GpuVar::cc_event_list, items.data(), items.size() * sizeof(uint64_t)),
              cudaSuccess);
    ASSERT_EQ(kovex::gpu_copy_to_var(kovex::GpuVar::cc_event_nr, &n, sizeof n), cudaSuccess);
    page_.ipc.cc_event_pending = 1;
  }
  uint32_t device_count() {
    uint32_t count = 0;
    const uint64_t* items = nullptr;
    gpu_->fetch_event_list(&count, &items);
    return count;
  }

  std::shared_ptr<kxsim::Machine> machine_;
  std::shared_ptr<KovexHandle> kernel_;
  std::shared_ptr<GPUDevice> gpu_;
};

TEST_F(CCDeviceTest, ItemsComeFromTheDeviceAndItsListIsEmptied) {
  ASSERT_EQ(mgr().start_manual_task({}, kxapi::CCP_AUTO_FIX, dgs_), 0);
  take_events();
  page_.pass(0, 64, 4096);

  // The word is up but nothing waits on the device: a failed fetch.
  page_.ipc.cc_event_pending = 1;
  EXPECT_FALSE(device_tick());
  EXPECT_EQ(page_.ipc.cc_event_pending, 1);

  gpu_reports({cc_event_item(kxapi::CCE_REPAIRED, 3), cc_event_item(kxapi::CCE_FORCE_RESYNCED, 4)});
  EXPECT_FALSE(device_tick());
  EXPECT_EQ(mgr().cur_task().sub_tasks(0).nr_cc_errors(), 2u);
  EXPECT_EQ(page_.ipc.cc_event_pending, 0);
  EXPECT_EQ(device_count(), 0u);
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (std::pair<int32_t, EventKeys>{KOVEX_EV_DG_INCONSIST_FIXED, {{"dg_id", "0"}, {"dg_offset", "6~7"}}}));
  EXPECT_EQ(events[1].second.at("dg_offset"), "8~9");

  gpu_reports({cc_event_item(kxapi::CCE_FOUND_INCONSISTENT, 9)});
  EXPECT_TRUE(device_tick());
  EXPECT_TRUE(mgr().cur_task().sub_tasks(0).aborted());
  EXPECT_TRUE(mgr().has_dg_cc_error(0));
  EXPECT_FALSE(mgr().cur_task().running());
  EXPECT_EQ(device_count(), 0u);
}

}  // namespace
}  // namespace cc_test
