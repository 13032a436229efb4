#pragma once
// The GPU engine's device over the simulated machine's CPU device, for the
// tests of the consistency check. Its unit sees the GPU engine's headers and
// not the storage model's.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class GPUDevice;

namespace cc_test {

class DeviceEnv {
 public:
  // A machine without drives booted in `root`, and its GPU device; null (with
  // the failure logged) when either cannot be had.
  static std::unique_ptr<DeviceEnv> start(const std::string& root);
  ~DeviceEnv();

  const std::shared_ptr<GPUDevice>& gpu() const;
  // What the kernels do on finding inconsistencies: the items, then their
  // count, into the device's list. False when a copy failed.
  bool report(const std::vector<uint64_t>& items);
  // The device's item count, or -1 when it cannot be read.
  int64_t count();

  struct State;

 private:
  explicit DeviceEnv(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace cc_test
