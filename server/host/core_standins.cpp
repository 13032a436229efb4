// STAND-INS; see core_standins.h.
#include "server/host/core_standins.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "server/base/clock.h"
#include "server/base/process.h"
#include "server/os/kdrv.h"

namespace {

// Device addresses are made up: no GPU reads them.
constexpr uint64_t kDeviceOffset = 0x7F00'0000'0000ull;

// Preallocated blocks of the driver's table, by entry: the IPC page (0),
// drive-group submission (1-512) and completion queues (513-1024), member
// submission (1025-3104) and completion queues (3105-5184), the doorbell
// forwarding pages (5185-5216) and the drive groups' doorbell pages (5217-5220).
constexpr uint32_t kDgSqEntry = 1, kDgCqEntry = 513, kSqEntry = 1025, kCqEntry = 3105, kDblfwEntry = 5185,
                   kDgDblEntry = 5217;

size_t prealloc_block_size(uint32_t e) {
  if (e == 0 || e >= kDblfwEntry) return 4096;
  if (e < kDgCqEntry) return 64 * 1024;
  if (e < kSqEntry) return 16 * 1024;
  if (e < kCqEntry) return 32 * 1024;
  return 8 * 1024;
}

class StandinGpuDevice final : public CoreGpuDevice {
 public:
  explicit StandinGpuDevice(std::shared_ptr<KovexHandle> kernel) : kernel_(std::move(kernel)) {}
  ~StandinGpuDevice() override {
    std::lock_guard g(mutex_);
    for (auto& [phys, r] : mapped_) kdrv_unmap_addr(kernel_, phys, r.host, r.len);
  }
  int select_device() override { return 0; }
  DMAAddr map_host_mem(uint64_t phys, uint64_t len, bool) override {
    std::lock_guard g(mutex_);
    auto it = mapped_.find(phys);
    if (it == mapped_.end() || it->second.len != len) {
      void* host = kdrv_map_addr(kernel_, phys, len);
      if (!host) return {};
      it = mapped_.insert_or_assign(phys, Range{host, len}).first;
    }
    unmap_queue_.erase(phys);
    return {reinterpret_cast<uint64_t>(it->second.host), phys + kDeviceOffset, phys};
  }
  void queue_unmap_host_mem(uint64_t phys, uint64_t len) override {
    std::lock_guard g(mutex_);
    unmap_queue_[phys] = len;
  }
  void unmap_queued_host_mem() override {
    std::lock_guard g(mutex_);
    for (auto& [phys, len] : unmap_queue_) {
      auto it = mapped_.find(phys);
      if (it == mapped_.end()) continue;
      kdrv_unmap_addr(kernel_, phys, it->second.host, it->second.len);
      mapped_.erase(it);
    }
    unmap_queue_.clear();
  }

 private:
  struct Range {
    void* host;
    uint64_t len;
  };
  std::shared_ptr<KovexHandle> kernel_;
  std::mutex mutex_;
  std::map<uint64_t, Range> mapped_;
  std::map<uint64_t, uint64_t> unmap_queue_;
};

class StandinDmaSpace final : public CoreDmaSpace {
 public:
  explicit StandinDmaSpace(std::shared_ptr<KovexHandle> kernel) : kernel_(std::move(kernel)) {
    qps_.resize(kNVMeQueuePairs);
    std::memset(static_cast<void*>(qps_.data()), 0xFF, qps_.size() * sizeof(NVMeQueuePair));
  }
  ~StandinDmaSpace() override {
    for (auto& [e, host] : mapped_) kdrv_unmap_addr(kernel_, table_->phys[e], host, prealloc_block_size(e));
  }
  bool load() {
    table_ = std::make_unique<KovexPreallocMem>();
    return kdrv_get_prealloc_mem(kernel_, table_.get()) == 0 && entry(0).host != 0;
  }

  DMAAddr get_ipc_page() const override { return entry(0); }
  DMAAddr get_dblfw_page(uint32_t i) const override { return entry(kDblfwEntry + i); }
  DMAAddr get_dg_dbl_page(uint32_t g) const override { return entry(kDgDblEntry + g); }
  DMAAddr get_sq_mem(uint32_t p, uint32_t q, bool) const override { return entry(kSqEntry + p * 65 + q - 1); }
  DMAAddr get_cq_mem(uint32_t p, uint32_t q, bool) const override { return entry(kCqEntry + p * 65 + q - 1); }
  DMAAddr get_dgq_sq_mem(uint32_t g, uint32_t q) const override { return entry(kDgSqEntry + g * 128 + q - 1); }
  DMAAddr get_dgq_cq_mem(uint32_t g, uint32_t q) const override { return entry(kDgCqEntry + g * 128 + q - 1); }
  NVMeQueuePair* qp_record(uint32_t index) override { return index < qps_.size() ? &qps_[index] : nullptr; }

 private:
  // Blocks are mapped when first asked for: most queues of most drives are never used.
  DMAAddr entry(uint32_t e) const {
    if (e >= KOVEX_PREALLOC_USED) return {};
    std::lock_guard g(mutex_);
    const uint64_t phys = table_->phys[e];
    auto it = mapped_.find(e);
    if (it == mapped_.end()) {
      void* host = kdrv_map_addr(kernel_, phys, prealloc_block_size(e));
      if (!host) return {};
      it = mapped_.emplace(e, host).first;
    }
    return {reinterpret_cast<uint64_t>(it->second), phys + kDeviceOffset, phys};
  }

  std::shared_ptr<KovexHandle> kernel_;
  std::unique_ptr<KovexPreallocMem> table_;
  std::vector<NVMeQueuePair> qps_;
  mutable std::mutex mutex_;
  mutable std::map<uint32_t, void*> mapped_;
};

}  // namespace

bool StandinGpuEngine::ensure_tcc_mode(int, bool* reboot_needed) {
  *reboot_needed = false;
  return true;
}

std::shared_ptr<CoreGpuDevice> StandinGpuEngine::create_device(std::shared_ptr<KovexHandle> kernel, int) {
  return std::make_shared<StandinGpuDevice>(std::move(kernel));
}

std::shared_ptr<CoreDmaSpace> StandinGpuEngine::create_dma_space(std::shared_ptr<KovexHandle> kernel,
                                                                 std::shared_ptr<CoreGpuDevice>) {
  auto dma = std::make_shared<StandinDmaSpace>(std::move(kernel));
  if (!dma->load()) return nullptr;
  return dma;
}

GpuGeneration StandinGpuEngine::launch_gpu_kernel(CoreGpuDevice&, CoreDmaSpace&, std::unique_lock<std::mutex>& lock,
                                                  std::condition_variable& wake, std::condition_variable& ack,
                                                  GpuKickState& kick, const DMAAddr& ipc_addr, uint32_t, uint32_t,
                                                  const std::set<int>&) {
  auto* page = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(ipc_addr.host));
  return run_generation_without_kernels(*page, lock, wake, ack, kick);
}

GpuGeneration run_generation_without_kernels(IPCPage& page, std::unique_lock<std::mutex>& lock,
                                             std::condition_variable& wake, std::condition_variable& ack,
                                             GpuKickState& kick) {
  bool active = false;
  for (const IPCDGSlot& slot : page.dg_active) active |= slot.member_count != 0;
  kick.acked_version = ipc_load(page.cur_version);
  ack.notify_all();
  if (!active) {
    spdlog::info("No active DGs");
    return GpuGeneration::not_launched;
  }
  for (;;) {
    wake.wait_for(lock, std::chrono::milliseconds(500));
    if (gpu_asserted(page)) {
      spdlog::error("gpu thread: GPU asserted ({:#x}); no further generation", ipc_load(page.gpu_assert));
      kick.parked = true;
      ack.notify_all();
      wake.wait(lock, [&] { return kick.unpark; });
      return GpuGeneration::parked;
    }
    if (ipc_load(page.req_version) != ipc_load(page.cur_version)) {
      ipc_store(page.bg_dg_id, int16_t{-1});
      return GpuGeneration::ended;
    }
  }
}

int StandinGpuEngine::dump_gpu_diag(uint8_t* buffer, size_t size) {
  std::memset(buffer, 0, size);
  return 0;
}

std::shared_ptr<StandinCCManager> StandinCCManager::instance() {
  static std::shared_ptr<StandinCCManager> manager;
  std::lock_guard g(*singleton_lock);
  if (!manager) {
    auto config = KovexConfig::instance();
    if (!config) return nullptr;
    manager = std::make_shared<StandinCCManager>(std::move(config));
    if (process_cleaner) process_cleaner->add([] { manager.reset(); });
  }
  return manager;
}

StandinCCManager::StandinCCManager(std::shared_ptr<KovexConfig> config) : config_(std::move(config)) {
  kxapi::CCConfig* cc = config_->rec().mutable_cc_conf();
  if (cc->policy() == kxapi::CCP_NONE) cc->set_policy(kxapi::CCP_STOP_ON_ERROR);
  spdlog::info("CCManager initialized");
}

void StandinCCManager::clear_dg_cc_error(uint32_t dg_id) {
  (*config_->rec().mutable_cc_conf()->mutable_dg_cc_error())[dg_id] = false;
}

bool StandinCCManager::has_dg_cc_error(uint32_t dg_id) {
  const auto& m = config_->rec().cc_conf().dg_cc_error();
  auto it = m.find(dg_id);
  return it != m.end() && it->second;
}

KovexServiceLinks default_service_links() {
  KovexServiceLinks links;
  links.gpu_engine = std::make_shared<StandinGpuEngine>();
  links.led_manager = [](std::shared_ptr<KovexHandle>) -> std::shared_ptr<CoreLedManager> {
    static auto led = std::make_shared<StandinLedManager>();
    return led;
  };
  links.cc_manager = []() -> std::shared_ptr<CoreCCManager> { return StandinCCManager::instance(); };
  return links;
}
