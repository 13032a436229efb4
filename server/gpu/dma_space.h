#pragma once
// The server's map of the kernel driver's DMA memory: the pool nodes (a
// kernel pool and a GPU pool per node number) and the preallocated blocks
// (the IPC page, the submission and completion queue memory of every member
// drive and drive-group queue, and the doorbell pages), each made visible to
// the process and the GPU, with its DMAAddr. Created once at start-up, after
// the GPUDevice; read-only afterwards, so lookups take no lock.
//
// Only the host pool exists: BAR1 pools need driver support that is not
// there (GPUDevice::bar1_support is false), so every lookup answers from the
// host pool and the BAR1 values handed to the device are zero.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/gpu/device/nvme_qp.h"  // DMAAddr
#include "server/gpu/gpu_device.h"
#include "server/os/kdrv.h"
#include "server/os/kovex_handle.h"

// Four arrays of 128 offsets by node number (-1: node not mapped):
// [0] kernel pool device - physical, [1] kernel pool host - physical,
// [2] GPU pool device - physical, [3] GPU pool host - physical.
using AddrOffsets = std::array<std::array<int64_t, 128>, 4>;
static_assert(sizeof(AddrOffsets) == 4096);

// What a BAR1 pool would hand to the device (all zero without one).
struct Bar1Values {
  uint64_t window_base = 0;
  uint64_t pool_base = 0;
  uint64_t page_count = 0;
  std::vector<uint64_t> page_phys;  // page_count entries
  uint64_t prp_list_area = 0;
  uint64_t p2p_area = 0;
  bool has_counter_pages = false;
  std::array<uint64_t, 3> counter_pages{};
};

class DMASpace {
 public:
  // The map, or null on failure (logged; nothing stays mapped but the IPC page).
  static std::shared_ptr<DMASpace> create(std::shared_ptr<KovexHandle> kernel, std::shared_ptr<GPUDevice> gpu);
  ~DMASpace();
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;

  DMAAddr get_ipc_page() const;
  // Doorbell-forwarding page of drive instance 0-31.
  DMAAddr get_dblfw_page(uint32_t instance) const;
  // Doorbell page of drive group 0-3.
  DMAAddr get_dg_dbl_page(uint32_t dg_id) const;
  // Queue memory of queue 1-65 of drive instance 0-31 (force_host asks for
  // host memory even where a BAR1 pool would be used).
  DMAAddr get_sq_mem(uint32_t instance, uint32_t qid, bool force_host) const;
  DMAAddr get_cq_mem(uint32_t instance, uint32_t qid, bool force_host) const;
  // Queue memory of queue 1-128 of drive group 0-3.
  DMAAddr get_dgq_sq_mem(uint32_t dg_id, uint32_t qid) const;
  DMAAddr get_dgq_cq_mem(uint32_t dg_id, uint32_t qid) const;

  const KOVEX_DMA_Pool& dma_pool() const { return pool_; }
  const AddrOffsets& addr_offs() const { return offs_; }
  Bar1Values bar1_values() const { return {}; }

 private:
  class HostPool;
  DMASpace() = default;

  std::shared_ptr<KovexHandle> kernel_;
  std::shared_ptr<GPUDevice> gpu_;
  std::unique_ptr<HostPool> host_;
  KOVEX_DMA_Pool pool_{};
  AddrOffsets offs_{};
};
