/*
 * These tests check the simulated GPU through the same NVML calls that the server uses. Each test
 * starts from a freshly configured default GPU, most then take a handle through open(), and the
 * results are compared with the simulation's state and journal. All of them share one process-wide
 * GPU, so SetUp has to reconfigure it or initialisation counts and faults would leak from one test
 * to the next.
 */
#include <gtest/gtest.h>

#include "platform/nvml/nvml_sim.h"

namespace {

class NvmlSim : public ::testing::Test {
 protected:
  void SetUp() override { kxsim::nvml_configure(kxsim::NvmlGpuSpec{}); }
  // Takes one initialisation reference and does not release it; the next SetUp clears it. It looks
  // for the default uuid, so it fits descriptions that leave the uuid unchanged.
  nvmlDevice_t open() {
    EXPECT_EQ(nvmlInit(), NVML_SUCCESS);
    nvmlDevice_t d = nullptr;
    EXPECT_EQ(nvmlDeviceGetHandleByUUID(kxsim::NvmlGpuSpec{}.uuid.c_str(), &d), NVML_SUCCESS);
    return d;
  }
};

TEST_F(NvmlSim, CallsBeforeInitAndAfterLastShutdownAreUninitialized) {
  nvmlDevice_t d = nullptr;
  EXPECT_EQ(nvmlDeviceGetHandleByUUID(kxsim::NvmlGpuSpec{}.uuid.c_str(), &d), NVML_ERROR_UNINITIALIZED);
  EXPECT_EQ(nvmlShutdown(), NVML_ERROR_UNINITIALIZED);
  d = open();
  // With open() this makes two references. The first shutdown leaves one, so the clock can still
  // be read; the second leaves none.
  ASSERT_EQ(nvmlInit(), NVML_SUCCESS);  // reference counted
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
  unsigned clock = 0;
  EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
  EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &clock), NVML_ERROR_UNINITIALIZED);
}

TEST_F(NvmlSim, DeviceIsFoundByItsUuidTextOnly) {
  ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
  nvmlDevice_t d = nullptr;
  EXPECT_EQ(nvmlDeviceGetHandleByUUID("GPU-00000000-0000-0000-0000-000000000000", &d), NVML_ERROR_NOT_FOUND);
  EXPECT_EQ(nvmlDeviceGetHandleByUUID(nullptr, &d), NVML_ERROR_INVALID_ARGUMENT);
  unsigned clock;
  // Any address other than the simulation's own handle will do here, because handles are compared
  // and not followed.
  EXPECT_EQ(nvmlDeviceGetClockInfo(reinterpret_cast<nvmlDevice_t>(&clock), NVML_CLOCK_SM, &clock),
            NVML_ERROR_INVALID_ARGUMENT);
}

TEST_F(NvmlSim, LockedClocksCapTheReadingAndAThrottledGpuReadsLower) {
  nvmlDevice_t d = open();
  unsigned clock = 0;
  ASSERT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
  EXPECT_EQ(clock, 2520u);
  // 2100 stands for a throttled GPU. The lock at 2085 further down lies below it, so the cap then
  // decides the reading.
  kxsim::nvml_set_sm_clock(2100);
  ASSERT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
  EXPECT_EQ(clock, 2100u);
  ASSERT_EQ(nvmlDeviceSetGpuLockedClocks(d, 2085, 2085), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
  EXPECT_EQ(clock, 2085u);
  EXPECT_EQ(nvmlDeviceSetGpuLockedClocks(d, 2100, 2000), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_MEM, &clock), NVML_ERROR_NOT_SUPPORTED);
  // The journal holds one line, so the refused request with minimum above maximum was not
  // recorded.
  EXPECT_EQ(kxsim::nvml_journal(), std::vector<std::string>{"SetGpuLockedClocks 2085 2085"});
}

TEST_F(NvmlSim, DriverModelChangeIsPendingUntilReboot) {
  kxsim::NvmlGpuSpec desc;
  desc.driver_model = NVML_DRIVER_WDDM;
  // Configuring again replaces the GPU made by SetUp, and must come before open() because it also
  // ends initialisation.
  kxsim::nvml_configure(desc);
  nvmlDevice_t d = open();
  nvmlDriverModel_t cur, pend;
  ASSERT_EQ(nvmlDeviceGetDriverModel(d, &cur, &pend), NVML_SUCCESS);
  EXPECT_EQ(cur, NVML_DRIVER_WDDM);
  EXPECT_EQ(pend, NVML_DRIVER_WDDM);
  ASSERT_EQ(nvmlDeviceSetDriverModel(d, NVML_DRIVER_WDM, NVML_FLAG_FORCE), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetDriverModel(d, &cur, &pend), NVML_SUCCESS);
  EXPECT_EQ(cur, NVML_DRIVER_WDDM);
  EXPECT_EQ(pend, NVML_DRIVER_WDM);
  // 3 is one past the last known model, so it is an invalid argument; MCDM is a known model that
  // this GPU lacks.
  EXPECT_EQ(nvmlDeviceSetDriverModel(d, static_cast<nvmlDriverModel_t>(3), 0), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nvmlDeviceSetDriverModel(d, NVML_DRIVER_MCDM, 0), NVML_ERROR_NOT_SUPPORTED);
}

TEST_F(NvmlSim, SetCallsNeedAdministratorRights) {
  kxsim::NvmlGpuSpec desc;
  desc.admin = false;
  kxsim::nvml_configure(desc);
  nvmlDevice_t d = open();
  // The arguments are valid in these three calls, since a bad argument would be reported before
  // the missing rights.
  EXPECT_EQ(nvmlDeviceSetComputeMode(d, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS), NVML_ERROR_NO_PERMISSION);
  EXPECT_EQ(nvmlDeviceSetGpuLockedClocks(d, 2000, 2000), NVML_ERROR_NO_PERMISSION);
  EXPECT_EQ(nvmlDeviceSetDriverModel(d, NVML_DRIVER_WDM, NVML_FLAG_FORCE), NVML_ERROR_NO_PERMISSION);
  EXPECT_EQ(kxsim::nvml_state().compute_mode, NVML_COMPUTEMODE_DEFAULT);
  EXPECT_TRUE(kxsim::nvml_journal().empty());
}

TEST_F(NvmlSim, FaultKnobFailsTheChosenCallsOnly) {
  nvmlDevice_t d = open();
  // The last two arguments are count 1 and skip 1: the first reading passes, the second fails and
  // the third passes.
  kxsim::nvml_fail_next(kxsim::NvmlCall::DeviceGetClockInfo, NVML_ERROR_GPU_IS_LOST, 1, 1);
  unsigned clock = 0;
  EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
  EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &clock), NVML_ERROR_GPU_IS_LOST);
  EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
  // A fault planned for one call leaves the other calls alone.
  EXPECT_EQ(nvmlDeviceSetComputeMode(d, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS), NVML_SUCCESS);
  EXPECT_EQ(kxsim::nvml_state().compute_mode, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS);
  EXPECT_STREQ(nvmlErrorString(NVML_ERROR_GPU_IS_LOST), "GPU is lost");
}

}  // namespace

