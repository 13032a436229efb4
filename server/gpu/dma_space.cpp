#include "server/gpu/dma_space.h"

#include <new>

#include <spdlog/spdlog.h>

namespace {

constexpr uint64_t kPage = 4096;

// The preallocated-memory table: the IPC page, then the queue memory and the
// doorbell pages, in this order.
struct BlockKind {
  uint32_t first;  // table entry
  uint32_t count;
  uint32_t size;
};
constexpr BlockKind kDgSq{1, 512, 64 * 1024};
constexpr BlockKind kDgCq{513, 512, 16 * 1024};
constexpr BlockKind kPdSq{1025, 2080, 32 * 1024};
constexpr BlockKind kPdCq{3105, 2080, 8 * 1024};
constexpr BlockKind kPages{5185, 36, 4096};  // 32 doorbell-forwarding pages, then 4 drive-group doorbell pages
constexpr uint32_t kDgDoorbellBase = 32;     // in kPages

}  // namespace

// One DMAAddr per used table entry, in six arrays of the table's order.
class DMASpace::HostPool {
 public:
  explicit HostPool(std::shared_ptr<GPUDevice> gpu) : gpu_(std::move(gpu)) {}
  ~HostPool() { release(); }

  // Maps every block; false after the first failed mapping, with the pool released.
  bool map(const KovexPreallocMem& table) {
    ipc_ = gpu_->map_host_mem(table.phys[0], kPage, true);
    if (!ipc_.physical) return fail();
    for (uint32_t i = 0; i < kDgSq.count; ++i) {
      if (!map_one(table, kDgSq, i, dg_sq_) || !map_one(table, kDgCq, i, dg_cq_)) return fail();
    }
    for (uint32_t j = 0; j < kPdSq.count; ++j) {
      if (!map_one(table, kPdSq, j, pd_sq_) || !map_one(table, kPdCq, j, pd_cq_)) return fail();
    }
    for (uint32_t k = 0; k < kPages.count; ++k)
      if (!map_one(table, kPages, k, pages_)) return fail();
    return true;
  }

  // Unmaps every entry but the IPC page, which the service still reads at shutdown.
  void release() {
    release_array(dg_sq_, kDgSq.size);
    release_array(dg_cq_, kDgCq.size);
    release_array(pd_sq_, kPdSq.size);
    release_array(pd_cq_, kPdCq.size);
    release_array(pages_, kPages.size);
  }

  DMAAddr ipc_;
  std::array<DMAAddr, kDgSq.count> dg_sq_{};
  std::array<DMAAddr, kDgCq.count> dg_cq_{};
  std::array<DMAAddr, kPdSq.count> pd_sq_{};
  std::array<DMAAddr, kPdCq.count> pd_cq_{};
  std::array<DMAAddr, kPages.count> pages_{};

 private:
  template <size_t N>
  bool map_one(const KovexPreallocMem& table, const BlockKind& kind, uint32_t i, std::array<DMAAddr, N>& out) {
    out[i] = gpu_->map_host_mem(table.phys[kind.first + i], kind.size, true);
    return out[i].physical != 0;
  }
  template <size_t N>
  void release_array(std::array<DMAAddr, N>& a, uint64_t size) {
    for (DMAAddr& e : a) {
      if (e.physical) gpu_->unmap_host_mem(e.physical, size);
      e = DMAAddr{};
    }
  }
  bool fail() {
    release();
    return false;
  }

  std::shared_ptr<GPUDevice> gpu_;
};

std::shared_ptr<DMASpace> DMASpace::create(std::shared_ptr<KovexHandle> kernel, std::shared_ptr<GPUDevice> gpu) {
  std::shared_ptr<DMASpace> d(new (std::nothrow) DMASpace());
  auto table = std::unique_ptr<KovexPreallocMem>(new (std::nothrow) KovexPreallocMem());
  if (!d || !table) {
    spdlog::error("Failed to allocate required metadata");
    return nullptr;
  }
  d->kernel_ = kernel;
  d->gpu_ = gpu;
  for (auto& a : d->offs_) a.fill(-1);

  if (kdrv_get_dma_pool(kernel, &d->pool_) != 0) {
    spdlog::error("Failed to get DMA pool from kernel");
    return nullptr;
  }
  const KOVEX_DMA_Pool& p = d->pool_;
  if (p.node_count > 128) {
    spdlog::error("Failed to get DMA pool from kernel: {} pool nodes", p.node_count);
    return nullptr;
  }
  for (uint32_t i = 0; i < p.node_count; ++i) {
    if (p.node_ids[i] >= 128) {
      spdlog::error("Failed to get DMA pool from kernel: pool node number {}", p.node_ids[i]);
      return nullptr;
    }
  }

  // From here on a failure unmaps what was mapped: the destructor does it,
  // through the offsets (pool nodes) and the host pool.
  // Pool `kind` (0 kernel, 1 GPU) of node n, into offsets [2 kind] and [2 kind + 1].
  auto map_node = [&](uint8_t n, int kind, uint64_t phys, uint32_t pages) {
    const char* name = kind == 0 ? "Kern" : "GPU";
    DMAAddr a = gpu->map_host_mem(phys, uint64_t(pages) * kPage, true);
    if (!a.physical) {
      spdlog::error("Failed to map {} DMA pools from kernel", name);
      return false;
    }
    d->offs_[2 * kind][n] = static_cast<int64_t>(a.device - a.physical);
    d->offs_[2 * kind + 1][n] = static_cast<int64_t>(a.host - a.physical);
    spdlog::debug("DMA {} pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}",
                  name, n, pages, a.physical, a.host, a.device);
    return true;
  };
  for (uint32_t i = 0; i < p.node_count; ++i) {
    const uint8_t n = p.node_ids[i];
    if (!map_node(n, 0, p.kern_phys[n], p.kern_pages) || !map_node(n, 1, p.gpu_phys[n], p.gpu_pages)) return nullptr;
  }

  if (kdrv_get_prealloc_mem(kernel, table.get()) != 0) {
    spdlog::error("Failed to get DMA addrs from kernel");
    return nullptr;
  }
  auto host = std::make_unique<HostPool>(gpu);
  if (!host->map(*table)) return nullptr;
  d->host_ = std::move(host);

  if (gpu->bar1_support()) {
    // A BAR1 pool's block addresses would go to the driver now, which cannot take them.
    spdlog::error("Failed to set DMA bar1 addrs to kernel");
    return nullptr;
  }
  return d;
}

DMASpace::~DMASpace() {
  host_.reset();
  if (!gpu_) return;
  for (uint32_t i = 0; i < pool_.node_count && i < 128; ++i) {
    const uint8_t n = pool_.node_ids[i];
    if (n >= 128) continue;
    if (offs_[1][n] != -1) gpu_->unmap_host_mem(pool_.kern_phys[n], uint64_t(pool_.kern_pages) * kPage);
    if (offs_[3][n] != -1) gpu_->unmap_host_mem(pool_.gpu_phys[n], uint64_t(pool_.gpu_pages) * kPage);
    offs_[0][n] = offs_[1][n] = offs_[2][n] = offs_[3][n] = -1;
  }
}

DMAAddr DMASpace::get_ipc_page() const { return host_->ipc_; }
DMAAddr DMASpace::get_dblfw_page(uint32_t instance) const { return host_->pages_[instance]; }
DMAAddr DMASpace::get_dg_dbl_page(uint32_t dg_id) const { return host_->pages_[kDgDoorbellBase + dg_id]; }
DMAAddr DMASpace::get_sq_mem(uint32_t instance, uint32_t qid, bool) const {
  return host_->pd_sq_[instance * kMemberQueues + qid - 1];
}
DMAAddr DMASpace::get_cq_mem(uint32_t instance, uint32_t qid, bool) const {
  return host_->pd_cq_[instance * kMemberQueues + qid - 1];
}
DMAAddr DMASpace::get_dgq_sq_mem(uint32_t dg_id, uint32_t qid) const {
  return host_->dg_sq_[dg_id * kDGQueues + qid - 1];
}
DMAAddr DMASpace::get_dgq_cq_mem(uint32_t dg_id, uint32_t qid) const {
  return host_->dg_cq_[dg_id * kDGQueues + qid - 1];
}
