#pragma once
// What the consistency-check manager needs of the GPU engine: the event list
// the kernels fill in device memory. Apart from the manager's header, so that
// the GPU device's side is compiled without the storage model's.
#include <cstdint>

class GPUDevice;

// What the manager needs of the GPU engine (GPUDevice): its consistency-check
// event list in device memory.
class CCEventList {
 public:
  virtual ~CCEventList() = default;
  // 0 with the device's item count and the items (valid until the next
  // fetch); negative on failure, -5 also when the list is empty.
  virtual int fetch_event_list(uint32_t* count, const uint64_t** items) = 0;
  // Zeroes `count` items and the device's count; 0 or negative.
  virtual int clear_event_list(uint32_t count) = 0;
};

// The list of a GPUDevice, for one scheduler step.
class GpuCCEventList final : public CCEventList {
 public:
  explicit GpuCCEventList(GPUDevice& gpu) : gpu_(gpu) {}
  int fetch_event_list(uint32_t* count, const uint64_t** items) override;
  int clear_event_list(uint32_t count) override;

 private:
  GPUDevice& gpu_;
};
