// The engine's warps on the CPU device wait the way the simulated hardware
// does: a warp with nothing to do parks until one of its queues or the page
// changes, and is not stepped on a timer in between.
#include <chrono>
#include <thread>

#include "server/gpu/device/engine_test_util.h"

namespace {

using engine_test::Engine;

class EngineParking : public engine_test::RaidEngine {};

// Between commands only the heartbeat (every 250 ms of device time) steps a
// warp; a command wakes the warp that serves its queue.
TEST_F(EngineParking, IdleWarpsTakeStepsOnlyForTheirHeartbeat) {
  Engine& e = boot();
  e.add_group(0, 4, {0, 1, 2, 3});  // RAID5
  e.launch();
  auto vol = e.add_vd(0, 0, 0, 1024);
  std::vector<uint8_t> data(16 * 4096), back(data.size());
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_TRUE(vol->write(0, data.data(), data.size()));

  unsigned warps = 0;
  ASSERT_TRUE(engine_harness::wait_until([&] {
    kxsim::CudaSchedStats st = kxsim::cuda_sched_stats();
    warps = st.running_warps;
    return warps > 0 && st.parked_warps == warps;
  }));
  const uint64_t steps = kxsim::cuda_sched_stats().steps;
  const uint64_t t0 = kxsim::cuda_device_clock_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t beats = (kxsim::cuda_device_clock_ns() - t0) / 250'000'000 + 2;
  EXPECT_LE(kxsim::cuda_sched_stats().steps - steps, warps * beats);

  ASSERT_TRUE(vol->read(0, back.data(), back.size()));
  EXPECT_EQ(back, data);
}

}  // namespace
