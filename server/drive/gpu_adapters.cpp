/*
 * Two forwarding classes let the storage model reach the GPU engine through the DriveDMASpace and
 * DriveGPUDevice interfaces. The two factory functions build them, and each wrapper shares
 * ownership of the engine object it forwards to. Queue-pair records are the exception: they come
 * from the table behind host_nvme_qps(), not from the wrapped object.
 */
#include "server/drive/gpu_adapters.h"

#include "server/gpu/queue_pairs.h"

namespace {

class DMASpaceLink final : public DriveDMASpace {
 public:
  explicit DMASpaceLink(std::shared_ptr<DMASpace> dma) : dma_(std::move(dma)) {}
  DMAAddr get_dblfw_page(uint32_t i) const override { return dma_->get_dblfw_page(i); }
  DMAAddr get_dg_dbl_page(uint32_t g) const override { return dma_->get_dg_dbl_page(g); }
  DMAAddr get_sq_mem(uint32_t p, uint32_t q, bool force_host) const override {
    return dma_->get_sq_mem(p, q, force_host);
  }
  DMAAddr get_cq_mem(uint32_t p, uint32_t q, bool force_host) const override {
    return dma_->get_cq_mem(p, q, force_host);
  }
  DMAAddr get_dgq_sq_mem(uint32_t g, uint32_t q) const override { return dma_->get_dgq_sq_mem(g, q); }
  DMAAddr get_dgq_cq_mem(uint32_t g, uint32_t q) const override { return dma_->get_dgq_cq_mem(g, q); }
  // The pointer aims into the table itself, so a write through it changes the shared record. An
  // index of kNVMeQueuePairs or more gives null.
  NVMeQueuePair* qp_record(uint32_t index) override {
    return index < kNVMeQueuePairs ? host_nvme_qps() + index : nullptr;
  }

 private:
  std::shared_ptr<DMASpace> dma_;
};

class GPUDeviceLink final : public DriveGPUDevice {
 public:
  explicit GPUDeviceLink(std::shared_ptr<GPUDevice> gpu) : gpu_(std::move(gpu)) {}
  DMAAddr map_host_mem(uint64_t phys, uint64_t len, bool ordinary) override {
    return gpu_->map_host_mem(phys, len, ordinary);
  }
  void queue_unmap_host_mem(uint64_t phys, uint64_t len) override { gpu_->queue_unmap_host_mem(phys, len); }

 private:
  std::shared_ptr<GPUDevice> gpu_;
};

}  // namespace

// Null in gives null out, so dma_ is set in every wrapper built here and its methods forward
// without a check.
std::shared_ptr<DriveDMASpace> drive_dma_space(std::shared_ptr<DMASpace> dma) {
  return dma ? std::make_shared<DMASpaceLink>(std::move(dma)) : nullptr;
}

std::shared_ptr<DriveGPUDevice> drive_gpu_device(std::shared_ptr<GPUDevice> gpu) {
  return gpu ? std::make_shared<GPUDeviceLink>(std::move(gpu)) : nullptr;
}
