// The scheduler step against the GPU engine's own device, on the simulated
// machine's CPU device: the items the kernels leave in the device's list are
// fetched through GPUDevice, recorded, and the device's list is emptied.
#include <gtest/gtest.h>

#include "server/cc/cc_device_env.h"
#include "server/cc/cc_test_util.h"

namespace cc_test {
namespace {

class CCDeviceTest : public CCTest {
 protected:
  void SetUp() override {
    CCTest::SetUp();
    env_ = DeviceEnv::start(dir_.path);
    ASSERT_TRUE(env_);
    dgs_[0] = make_dg(0, kxapi::DGM_RAID5, 3);
  }
  void TearDown() override {
    env_.reset();
    CCTest::TearDown();
  }
  bool device_tick() { return mgr().schedule_tick(dgs_, &page_.ipc, env_->gpu()); }
  void gpu_reports(const std::vector<uint64_t>& items) {
    ASSERT_TRUE(env_->report(items));
    page_.ipc.cc_event_pending = 1;
  }
  std::unique_ptr<DeviceEnv> env_;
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
  EXPECT_EQ(env_->count(), 0);
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<int32_t, EventKeys>{KOVEX_EV_DG_INCONSIST_FIXED, {{"dg_id", "0"}, {"dg_offset", "6~7"}}}));
  EXPECT_EQ(events[1].second.at("dg_offset"), "8~9");

  gpu_reports({cc_event_item(kxapi::CCE_FOUND_INCONSISTENT, 9)});
  EXPECT_TRUE(device_tick());
  EXPECT_TRUE(mgr().cur_task().sub_tasks(0).aborted());
  EXPECT_TRUE(mgr().has_dg_cc_error(0));
  EXPECT_FALSE(mgr().cur_task().running());
  EXPECT_EQ(env_->count(), 0);
}

}  // namespace
}  // namespace cc_test
