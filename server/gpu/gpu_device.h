#pragma once
// The one CUDA device the RAID kernels run on: selection and its primary
// context, the checks that it can run the kernels, NVML (compute mode, clocks,
// driver model), host-memory mapping for the GPU, and the consistency-check
// event list the kernels fill.
//
// NVML must have been initialised (nvmlInit) before GPUDevice::create or
// ensure_tcc_mode runs.
//
// BAR1 pools are never used: the kernel driver does not support pinning GPU
// memory for BAR1, so the device always reports BAR1 support off and the
// pools live in host memory alone.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/gpu/device/nvme_qp.h"  // DMAAddr
#include "server/os/kovex_handle.h"

class GPUDevice {
 public:
  // A new device, or null on failure (logged).
  static std::shared_ptr<GPUDevice> create(std::shared_ptr<KovexHandle> kernel, int ordinal);
  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // Makes the device current for the calling thread; 0 or -5.
  int select_device();

  // Maps [phys, phys + len) into the process and for the GPU; the range's
  // DMAAddr, all zero on failure. `ordinary_memory` is false for device
  // registers. A range already mapped with the same length is returned again
  // (and taken off the unmap queue).
  DMAAddr map_host_mem(uint64_t phys, uint64_t len, bool ordinary_memory);
  // Puts a mapped range on the unmap queue; it stays usable until the GPU
  // thread runs unmap_queued_host_mem while no kernel runs.
  void queue_unmap_host_mem(uint64_t phys, uint64_t len);
  void unmap_queued_host_mem();
  // Unmaps one range at once (the DMA space's teardown).
  void unmap_host_mem(uint64_t phys, uint64_t len);

  // The consistency-check events waiting on the device: 0 with the count and
  // a pointer to the items (valid until the next fetch), -5 when none wait
  // (not logged), the count is above 8192 or a copy fails. Worker thread.
  int fetch_event_list(uint32_t* count, const uint64_t** events);
  // Zeroes `count` items and the count on the device; 0, -22 (above 8192), -5.
  int clear_event_list(uint32_t count);

  // The SM clock in MHz, 0 on failure; locks the GPU clocks at `mhz`.
  uint32_t get_gpu_clock();
  void set_gpu_clock(uint32_t mhz);

  bool bar1_support() const { return false; }
  // The kernel-driver interface the device was created with (may be empty).
  const std::shared_ptr<KovexHandle>& kernel() const { return kernel_; }
  int ordinal() const { return ordinal_; }
  const std::string& uuid() const { return uuid_; }
  // "dddd:bb:dd.0"
  const std::string& pci_text() const { return pci_text_; }
  // Ranges mapped now / waiting on the unmap queue.
  size_t mapped_range_count();
  size_t queued_unmap_count();

 private:
  struct Range {
    uint64_t host = 0;
    uint64_t device = 0;
    uint64_t len = 0;
  };
  GPUDevice() = default;
  const Range* find_mapped_locked(uint64_t phys);  // logs an unknown address
  void unmap_range_locked(uint64_t phys, const Range& r, uint64_t len);

  int pci_domain_ = 0, pci_bus_ = 0, pci_device_ = 0;
  int ordinal_ = 0;
  bool ctx_retained_ = false;  // the primary context is ours to release
  std::shared_ptr<KovexHandle> kernel_;
  std::mutex map_mutex_;
  std::map<uint64_t, Range> mapped_;        // by physical address
  std::map<uint64_t, Range> unmap_queue_;   // by physical address
  std::string uuid_;
  std::string pci_text_;
  uint64_t cc_event_nr_addr_ = 0;
  uint64_t cc_event_list_addr_ = 0;
  std::vector<uint64_t> events_;  // host copy of up to 8192 events
};

// The multiprocessor count and compute-capability major of the device last
// created (0 before).
int gpu_multiprocessor_count();
int gpu_compute_major();

// True when the GPU runs, or has been switched to, the TCC driver model; then
// *reboot_needed says whether the switch needs a reboot.
bool ensure_tcc_mode(int ordinal, bool* reboot_needed);

// "GPU-" and the 16 bytes as lower-case hex, grouped 8-4-4-4-12: the form
// NVML finds a device by.
std::string format_gpu_uuid(const uint8_t uuid[16]);
