#include "server/gpu/gpu_launch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include <spdlog/spdlog.h>

#include "server/base/clock.h"
#include "server/base/errors.h"
#include "server/gpu/gpu_diag.h"
#include "server/gpu/queue_pairs.h"
#include "server/os/kdrv.h"

using kovex::GpuKernel;
using kovex::GpuVar;

namespace {

constexpr int kMaxCpunr = 128;  // drive-group queues per group
constexpr uint32_t kStartClockCap = 2160;
constexpr uint32_t kMinThrottleClock = 465;
constexpr uint32_t kThrottleStep = 15;
constexpr int kPrimarySmem = 19184;
constexpr int kSecondarySmem = 13888;
constexpr auto kParkedStep = std::chrono::seconds(60);
// How often the end of a generation looks at its grids. Real time: the grids
// run in real time, while the limit follows the process clock.
constexpr auto kGridPoll = std::chrono::milliseconds(1);

std::atomic<uint32_t> g_clock_cap{kStartClockCap};

// Device copies of the pool nodes' page-address tables, by node number, and
// of the BAR1 page table.
struct PaddrTables {
  std::mutex mutex;
  std::array<uint64_t, 128> kern{};
  std::array<uint64_t, 128> gpu{};
  uint64_t bar1 = 0;
};
PaddrTables& paddr_tables() {
  static PaddrTables t;
  return t;
}

void* dev_ptr(uint64_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// The drive group whose active slot drives instance `inst`; -1 none.
int group_of_instance(const IPCPage& page, uint32_t inst) {
  for (uint32_t g = 0; g < kMaxDGs; ++g) {
    const IPCDGSlot& slot = page.dg_active[g];
    const uint32_t n = std::min<uint32_t>(ipc_load(slot.member_count), kDGMaxMembers);
    for (uint32_t m = 0; m < n; ++m)
      if (ipc_load(slot.members[m].instance) == inst) return static_cast<int>(g);
  }
  return -1;
}

// One stop request for instance `inst`: 0, or the driver's Windows error.
DWORD stop_request(const std::shared_ptr<KovexHandle>& kernel, DWORD code, void* req, DWORD len) {
  DWORD returned = 0, error = 0;
  if (kdrv_ioctl(kernel->get(), code, req, len, nullptr, 0, &returned, &error)) return 0;
  // A request refused at once leaves its error as the thread's last error.
  if (error == 0) error = GetLastError();
  return error ? error : ERROR_GEN_FAILURE;
}

enum class MemberStop { stopped, refused };

// Stops a member the kernels gave up on from moving data: its controller is
// disabled (a drive the driver runs itself is reset), which ends whatever it
// still had in hand. A driver that holds no device there has nothing that
// could move data. A refusal leaves the controller as it was: what its
// commands named must stay theirs, so the caller asks again later.
MemberStop stop_member(GPUDevice& gpu, const IPCPage& page, uint32_t inst, bool first_try) {
  if (first_try) spdlog::warn("PDInst[{}] stopped answering: stopping its controller", inst);
  const auto& kernel = gpu.kernel();
  if (!kernel) return MemberStop::stopped;
  uint32_t id = inst;
  DWORD disable = stop_request(kernel, IOCTL_PCI_NVME_CTRLER_DISABLE, &id, sizeof id);
  if (disable == 0) return MemberStop::stopped;
  DWORD reset = ERROR_NOT_FOUND;
  const int dg = group_of_instance(page, inst);
  if (dg >= 0) {
    KdrvResetReq req{static_cast<uint32_t>(dg), inst};
    reset = stop_request(kernel, IOCTL_BLK_RESET, &req, sizeof req);
    if (reset == 0) return MemberStop::stopped;
  }
  if (disable == ERROR_NOT_FOUND && reset == ERROR_NOT_FOUND) {
    if (first_try) spdlog::warn("PDInst[{}]: the driver holds no device there; nothing to stop", inst);
    return MemberStop::stopped;
  }
  if (first_try)
    spdlog::error("PDInst[{}]: its controller cannot be stopped: {} {}; asking again", inst, disable, reset);
  return MemberStop::refused;
}

void free_tables_locked(PaddrTables& t) {
  for (uint64_t& p : t.kern) {
    if (p) cudaFree(dev_ptr(p));
    p = 0;
  }
  for (uint64_t& p : t.gpu) {
    if (p) cudaFree(dev_ptr(p));
    p = 0;
  }
  if (t.bar1) cudaFree(dev_ptr(t.bar1));
  t.bar1 = 0;
}

// A device copy of a node's page-address table: (pages - pages before the
// table) pages from the table's host address. 0, -12 or -5, unlogged.
int copy_node_table(uint32_t pages, uint32_t before, uint64_t table_phys, int64_t host_off, uint64_t* out) {
  *out = 0;
  if (pages <= before) return 0;  // no table pages
  const size_t len = size_t(pages - before) * 4096;
  void* p = nullptr;
  if (cudaMalloc(&p, len) != cudaSuccess) return -kovex::KX_ENOMEM;
  *out = reinterpret_cast<uint64_t>(p);
  const void* src = reinterpret_cast<const void*>(static_cast<uintptr_t>(table_phys + host_off));
  if (cudaMemcpy(p, src, len, cudaMemcpyHostToDevice) != cudaSuccess) return -kovex::KX_EIO;
  return 0;
}

bool copy_var(GpuVar v, const void* src, size_t n, const char* what) {
  if (kovex::gpu_copy_to_var(v, src, n) != cudaSuccess) {
    spdlog::error("{}", what);
    return false;
  }
  return true;
}

bool versions_differ(const IPCPage& page) { return ipc_load(page.cur_version) != ipc_load(page.req_version); }

bool report_stall(uint32_t d) {
  if (d <= 2) return false;
  return d == 3 || (d <= 60 && d % 10 == 0) || (d >= 61 && d <= 3599 && d % 600 == 0) ||
         (d >= 3600 && d % 3600 == 0);
}

// One generation from its launch to its end.
class Generation {
 public:
  Generation(GPUDevice& gpu, IPCPage* page, std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
             std::condition_variable& ack, GpuKickState& kick)
      : gpu_(gpu), page_(page), lock_(lock), wake_(wake), ack_(ack), kick_(kick) {}

  void acknowledge() {
    kick_.acked_version = ipc_load(page_->cur_version);
    ack_.notify_all();
  }

  // Stamps the heartbeats and clears what the launch resets.
  void reset_page(int primary_blocks) {
    primary_blocks_ = primary_blocks;
    const uint32_t now = static_cast<uint32_t>(kovex::epoch_seconds());
    for (int i = 0; i < primary_blocks * int(kPrimaryWarpsPerBlock); ++i) ipc_store(page_->hb_primary[i], now);
    for (uint32_t& hb : page_->hb_secondary) ipc_store(hb, now);
    for (int b = 0; b < primary_blocks; ++b) ipc_store(page_->primary_block_flag[b], uint8_t{0});
    for (uint8_t& f : page_->secondary_warp_flag) ipc_store(f, uint8_t{0});
    ipc_store(page_->primary_blocks, static_cast<uint32_t>(primary_blocks));
    for (uint32_t& c : page_->dma_err_count) ipc_store(c, 0u);
    ipc_store(page_->fence_wanted, 0u);
    ipc_store(page_->fenced, 0u);
    ipc_store(page_->loss_recorded, kick_.loss_recorded_at_launch);
    ipc_store(page_->holes_unrecorded, kick_.holes_unrecorded_at_launch);
    dma_seen_.fill(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  bool create_streams() {
    if (cudaStreamCreate(&s1_) != cudaSuccess) {
      s1_ = nullptr;
      spdlog::error("Failed to create stream 1");
      return false;
    }
    if (cudaStreamCreate(&s2_) != cudaSuccess) {
      s2_ = nullptr;
      spdlog::error("Failed to create stream 2");
      release();
      return false;
    }
    return true;
  }

  // Streams, device and printf buffer, once no kernel of this generation runs.
  void release() {
    if (s1_) cudaStreamDestroy(s1_);
    if (s2_) cudaStreamDestroy(s2_);
    s1_ = s2_ = nullptr;
    cudaDeviceSynchronize();
    free_gpu_printf_buffer();
  }

  // A launch that failed before any grid ran. A set-up kernel may have
  // asserted meanwhile: then its records stay for the diagnostic report and
  // the thread parks, as after any assertion.
  GpuGeneration fail_unstarted() {
    if (gpu_asserted(*page_)) {
      if (s1_) cudaStreamDestroy(s1_);
      if (s2_) cudaStreamDestroy(s2_);
      s1_ = s2_ = nullptr;
      park();
      return GpuGeneration::parked;
    }
    release();
    acknowledge();
    return GpuGeneration::not_launched;
  }

  cudaStream_t s1() const { return s1_; }
  cudaStream_t s2() const { return s2_; }

  // Waits, on the GPU mutex still held, until neither stream has work left,
  // at most kGpuGridExitTimeout on the process clock. A stream in error
  // counts as ended: its grids are gone. False when the time ran out or the
  // device asserted meanwhile (its parked grids never leave).
  bool wait_for_grids() {
    kovex::Clock& clock = kovex::Clock::get();
    const auto deadline = clock.steady_now() + kGpuGridExitTimeout;
    for (;;) {
      fence_members();  // what the draining grids wait for
      if (kick_.drain) kick_.drain();
      bool s1_busy = s1_ && cudaStreamQuery(s1_) == cudaErrorNotReady;
      bool s2_busy = s2_ && cudaStreamQuery(s2_) == cudaErrorNotReady;
      if (!s1_busy && !s2_busy) return true;
      if (gpu_asserted(*page_)) return false;
      if (clock.steady_now() >= deadline) {
        spdlog::error("GPU kernels did not exit within {} seconds; treating the GPU as asserted",
                      kGpuGridExitTimeout.count());
        uint32_t none = 0;
        std::atomic_ref<uint32_t>(page_->gpu_assert).compare_exchange_strong(none, kGpuAssertGridsStuck);
        return false;
      }
      std::this_thread::sleep_for(kGridPoll);
    }
  }

  // Ends a generation whose primary grid runs alone (its secondary grid did
  // not start): raises the request version so the grid leaves, waits for it,
  // and leaves the versions equal, so the GPU thread idles until the next
  // kick. False when the grid did not leave (the thread must park).
  bool end_partial() {
    ipc_store(page_->req_version, ipc_load(page_->req_version) + 1);
    bool ended = wait_for_grids();
    ipc_store(page_->bg_dg_id, int16_t{-1});
    if (!ended) return false;
    release();
    ipc_store(page_->cur_version, ipc_load(page_->req_version));
    return true;
  }

  // The half-second watch, while this generation is the current one.
  void watch() {
    if (versions_differ(*page_)) return;
    while (!gpu_asserted(*page_)) {
      if (wait_tick()) {
        ++kick_.watch_passes;
        checks();
      }
      if (versions_differ(*page_)) break;
    }
  }

  // For good: the mutex is released while waiting, so kicks find the thread
  // parked and return; only `unpark` ends it.
  void park() {
    kick_.parked = true;
    ack_.notify_all();
    while (!kick_.unpark) wake_.wait_for(lock_, kParkedStep);
  }

 private:
  // Waits on the wake condition until kGpuWatchPeriod after now on the
  // process clock; true when that time came, false on a version change.
  bool wait_tick() {
    kovex::Clock& clock = kovex::Clock::get();
    const auto deadline = clock.steady_now() + kGpuWatchPeriod;
    for (;;) {
      fence_members();
      if (versions_differ(*page_)) return false;
      const auto now = clock.steady_now();
      if (now >= deadline) return true;
      wake_.wait_for(lock_, deadline - now);
    }
  }

  // Members the kernels gave up waiting on: each controller is stopped
  // before the kernels give back the pages and PRP lists its commands named,
  // so an answer that comes late lands nowhere. One that could not be
  // stopped is not said to be: it is asked again every watch period of
  // real time (the hardware's time, as the members' time-out: the commands
  // it holds wait for it, whatever the process clock does meanwhile).
  void fence_members() {
    const uint32_t done = ipc_load(page_->fenced);
    const uint32_t wanted = ipc_load(page_->fence_wanted) & ~done;
    if (!wanted) return;
    const auto now = std::chrono::steady_clock::now();
    uint32_t stopped = 0;
    for (uint32_t i = 0; i < kMaxDriveInstances; ++i) {
      if (!((wanted >> i) & 1u)) continue;
      const bool first = !((refused_ >> i) & 1u);
      if (!first && now - refused_at_[i] < kGpuWatchPeriod) continue;
      if (stop_member(gpu_, *page_, i, first) == MemberStop::stopped) {
        stopped |= 1u << i;
        refused_ &= ~(1u << i);
      } else {
        refused_ |= 1u << i;
        refused_at_[i] = now;
      }
    }
    // Released: the kernels see each stop before they give back its pages.
    if (stopped) std::atomic_ref<uint32_t>(page_->fenced).store(done | stopped, std::memory_order_release);
  }

  void checks() {
    check_gpu_heartbeats(page_, static_cast<uint32_t>(kovex::epoch_seconds()), primary_blocks_);
    const uint32_t clock = gpu_.get_gpu_clock();
    if (clock != 0 && clock < g_clock_cap.load() && clock >= kMinThrottleClock) {
      const uint32_t cap = clock - kThrottleStep;
      g_clock_cap = cap;
      gpu_.set_gpu_clock(cap);
      spdlog::warn("GPU Thermal Throttled: Under clock to {} MHz", cap);
    }
    for (uint32_t i = 0; i < kMaxDriveInstances; ++i) {
      const uint32_t n = ipc_load(page_->dma_err_count[i]);
      if (n != dma_seen_[i]) {
        spdlog::error("PDInst[{}] have {} DMA errors", i, n);
        dma_seen_[i] = n;
      }
    }
  }

  GPUDevice& gpu_;
  IPCPage* page_;
  std::unique_lock<std::mutex>& lock_;
  std::condition_variable& wake_;
  std::condition_variable& ack_;
  GpuKickState& kick_;
  int primary_blocks_ = 0;
  cudaStream_t s1_ = nullptr;
  cudaStream_t s2_ = nullptr;
  std::array<uint32_t, kMaxDriveInstances> dma_seen_{};
  // Members whose stop the driver refused, and when it last did.
  uint32_t refused_ = 0;
  std::array<std::chrono::steady_clock::time_point, kMaxDriveInstances> refused_at_{};
};

// A launch and the thread's last error (cleared before), as one result.
cudaError_t checked_launch(cudaError_t launched) {
  cudaError_t last = cudaGetLastError();
  return launched != cudaSuccess ? launched : last;
}

}  // namespace

GpuAck wait_gpu_ack(std::unique_lock<std::mutex>& lock, std::condition_variable& ack, const GpuKickState& kick,
                    uint64_t version, std::chrono::milliseconds limit) {
  const bool done = ack.wait_for(lock, limit, [&] { return kick.acked_version >= version || kick.parked; });
  if (kick.acked_version >= version) return GpuAck::acked;
  return done ? GpuAck::parked : GpuAck::timed_out;
}

int gpu_primary_blocks(int multiprocessors) {
  return std::clamp(multiprocessors - 4, 0, static_cast<int>(kMaxPrimaryBlocks));
}

uint32_t gpu_clock_cap() { return g_clock_cap.load(); }
void reset_gpu_clock_cap() { g_clock_cap = kStartClockCap; }

int init_gpu_device_resources(const KOVEX_DMA_Pool& pool, const AddrOffsets& offs, const Bar1Values& bar1) {
  static_assert(sizeof(KOVEX_DMA_Pool) == 4264 && sizeof(AddrOffsets) == 4096);
  if (!copy_var(GpuVar::dma_pool, &pool, sizeof pool, "Unable to copy KOVEX_DMA_Pool to device memory") ||
      !copy_var(GpuVar::addr_offs, &offs, sizeof offs, "Unable to copy dmapool_paddr to device memory") ||
      !copy_var(GpuVar::nvme_qps, host_nvme_qps(), sizeof(NVMeQueuePair) * kNVMeQueuePairs,
                "Unable to copy nvme_qps to device memory"))
    return -kovex::KX_EIO;

  PaddrTables& t = paddr_tables();
  std::lock_guard lock(t.mutex);
  free_tables_locked(t);
  auto fail = [&](int rc) {
    free_tables_locked(t);
    return rc;
  };
  for (uint32_t i = 0; i < pool.node_count && i < 128; ++i) {
    const uint8_t n = pool.node_ids[i];
    if (n >= 128) return fail(-kovex::KX_EINVAL);
    if (int rc = copy_node_table(pool.kern_pages, pool.kern_pt_pages, pool.kern_pt_phys[n], offs[1][n], &t.kern[n]))
      return fail(rc);
    if (int rc = copy_node_table(pool.gpu_pages, pool.gpu_pt_pages, pool.gpu_pt_phys[n], offs[3][n], &t.gpu[n]))
      return fail(rc);
  }
  if (!copy_var(GpuVar::kern_paddr_tbls, t.kern.data(), sizeof t.kern, "Unable to copy kern_apddr_tbls to device memory") ||
      !copy_var(GpuVar::gpu_paddr_tbls, t.gpu.data(), sizeof t.gpu, "Unable to copy gpu_apddr_tbls to device memory") ||
      !copy_var(GpuVar::bar1_paddr_base, &bar1.window_base, 8, "Unable to copy bar1_paddr to device memory") ||
      !copy_var(GpuVar::bar1_gaddr_base, &bar1.pool_base, 8, "Unable to copy bar1_base to device memory") ||
      !copy_var(GpuVar::bar1_page_nr, &bar1.page_count, 8, "Unable to copy bar1_pgnr to device memory"))
    return fail(-kovex::KX_EIO);
  if (bar1.page_count != 0) {
    const size_t len = bar1.page_count * sizeof(uint64_t);
    if (bar1.page_phys.size() < bar1.page_count) return fail(-kovex::KX_EINVAL);
    void* p = nullptr;
    if (cudaMalloc(&p, len) != cudaSuccess) return fail(-kovex::KX_ENOMEM);
    t.bar1 = reinterpret_cast<uint64_t>(p);
    if (cudaMemcpy(p, bar1.page_phys.data(), len, cudaMemcpyHostToDevice) != cudaSuccess) return fail(-kovex::KX_EIO);
  }
  if (!copy_var(GpuVar::bar1_paddr_tbl, &t.bar1, 8, "Unable to copy bar1_paddr_tbl to device memory") ||
      !copy_var(GpuVar::bar1_gaddr_pdprp, &bar1.prp_list_area, 8, "Unable to copy bar1_pdprp to device memory") ||
      !copy_var(GpuVar::bar1_gaddr_pdp2p, &bar1.p2p_area, 8, "Unable to copy bar1_pdp2p to device memory"))
    return fail(-kovex::KX_EIO);
  if (bar1.has_counter_pages &&
      !copy_var(GpuVar::bar1_counter_pages, bar1.counter_pages.data(), sizeof bar1.counter_pages,
                "Unable to copy bar1_counter_pages to device memory"))
    return fail(-kovex::KX_EIO);

  kovex::launch_f81();
  cudaDeviceSynchronize();
  return 0;
}

void free_gpu_paddr_tbls() {
  PaddrTables& t = paddr_tables();
  std::lock_guard lock(t.mutex);
  free_tables_locked(t);
}

int update_nvme_qps(const std::set<int>& dirty) {
  uint64_t base = 0;
  if (kovex::gpu_var_address(GpuVar::nvme_qps, &base) != cudaSuccess) {
    spdlog::error("Unable to get symbol address of RAIDCmd pool");
    return -kovex::KX_EIO;
  }
  const NVMeQueuePair* table = host_nvme_qps();
  for (int index : dirty) {
    if (index < 0 || index >= static_cast<int>(kNVMeQueuePairs)) {
      spdlog::error("Queue-pair record {} out of range", index);
      return -kovex::KX_EIO;
    }
    void* dst = dev_ptr(base + uint64_t(index) * sizeof(NVMeQueuePair));
    if (cudaMemcpy(dst, &table[index], sizeof(NVMeQueuePair), cudaMemcpyHostToDevice) != cudaSuccess) {
      spdlog::error("cudaMemcpy launch error");
      return -kovex::KX_EIO;
    }
    cudaDeviceSynchronize();
    if (cudaError_t e = cudaGetLastError()) {
      spdlog::error("cudaMemcpy result error {}", static_cast<int>(e));
      return -kovex::KX_EIO;
    }
  }
  return 0;
}

int set_kernel_shared_mem_attrs(GpuKernel k, int dyn_smem, const char* name) {
  const void* f = kovex::gpu_kernel_func(k);
  if (cudaError_t e = cudaFuncSetAttribute(f, cudaFuncAttributePreferredSharedMemoryCarveout, 100)) {
    spdlog::error("Set {} shared memory carve-out preference failed", name);
    return e;
  }
  if (cudaError_t e = cudaFuncSetAttribute(f, cudaFuncAttributeMaxDynamicSharedMemorySize, dyn_smem)) {
    spdlog::error("Set {} shared memory size:{} failed", name, dyn_smem);
    return e;
  }
  cudaFuncAttributes a;
  if (cudaError_t e = cudaFuncGetAttributes(&a, f)) {
    spdlog::error("Get {} shared memory attributes failed", name);
    return e;
  }
  spdlog::debug("{} shared memory attributes (Carveout:{}, Static:{}, Dynamic:{})", name, a.preferredShmemCarveout,
                a.sharedSizeBytes, a.maxDynamicSharedSizeBytes);
  return 0;
}

bool check_gpu_heartbeats(IPCPage* page, uint32_t now, int primary_blocks) {
  bool any = false;
  auto check = [&](uint32_t& word, int kernel, unsigned block, unsigned warp) {
    const uint32_t h = ipc_load(word);
    if (h == 0) {  // answered since the last stamp
      ipc_store(word, now);
      return;
    }
    any = true;
    const uint32_t d = now - h;
    if (d < 0x80000000u && report_stall(d))
      spdlog::error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, block, warp, d);
  };
  const unsigned blocks = static_cast<unsigned>(std::clamp(primary_blocks, 0, static_cast<int>(kMaxPrimaryBlocks)));
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned w = 0; w < kPrimaryWarpsPerBlock; ++w) check(page->hb_primary[b * kPrimaryWarpsPerBlock + w], 1, b, w);
  for (unsigned b = 0; b < kSecondaryBlocks; ++b)
    for (unsigned w = 0; w < kSecondaryWarpsPerBlock; ++w)
      check(page->hb_secondary[b * kSecondaryWarpsPerBlock + w], 2, b, w);
  return any;
}

GpuGeneration launch_gpu_kernel(GPUDevice& gpu, std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                std::condition_variable& ack, GpuKickState& kick, const DMAAddr& ipc_addr, int cpunr,
                                int queue_arg, const std::set<int>& dirty) {
  IPCPage* page = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(ipc_addr.host));
  Generation gen(gpu, page, lock, wake, ack, kick);
  if (gpu_asserted(*page)) {  // no generation after an assertion
    gen.park();
    return GpuGeneration::parked;
  }
  if (cpunr > kMaxCpunr) {
    spdlog::error("cpunr({}) > NVMeMaxDGQNR({})", cpunr, kMaxCpunr);
    gen.acknowledge();
    return GpuGeneration::not_launched;
  }
  if (update_nvme_qps(dirty) != 0) {
    spdlog::error("Failed to update nvme qps");
    gen.acknowledge();
    return GpuGeneration::not_launched;
  }
  bool active = false;
  for (const IPCDGSlot& slot : page->dg_active) active |= ipc_load(slot.member_count) != 0;
  if (!active) {
    spdlog::info("No active DGs");
    gen.acknowledge();
    return GpuGeneration::not_launched;
  }

  const int primary_blocks = gpu_primary_blocks(gpu_multiprocessor_count());
  gen.reset_page(primary_blocks);
  if (!gen.create_streams()) {
    gen.acknowledge();
    return GpuGeneration::not_launched;
  }
  if (setup_gpu_printf_buffer() != cudaSuccess) {
    spdlog::error("Failed to init cuPrintf");
    gen.release();
    gen.acknowledge();
    return GpuGeneration::not_launched;
  }
  kovex::launch_f78(gen.s1(), ipc_addr.device, cpunr);
  kovex::launch_f79(gen.s1(), queue_arg, primary_blocks);
  kovex::launch_f80(gen.s1());
  cudaStreamSynchronize(gen.s1());

  // Until a grid has started, a failure leaves nothing running: release all.
  int rc = set_kernel_shared_mem_attrs(GpuKernel::gpu_nvme_main, kPrimarySmem, "primary grid");
  if (rc == 0) rc = set_kernel_shared_mem_attrs(GpuKernel::gpu_k2, kSecondarySmem, "secondary grid");
  if (rc != 0) {
    spdlog::error("Set grid attribute Error: {}", cudaGetErrorString(static_cast<cudaError_t>(rc)));
    return gen.fail_unstarted();
  }
  cudaGetLastError();  // what the launches report is theirs alone
  if (cudaError_t e = checked_launch(kovex::launch_gpu_nvme_main(gen.s1(), queue_arg, primary_blocks))) {
    spdlog::error("Launch primary grid Error: {}", cudaGetErrorString(e));
    return gen.fail_unstarted();
  }
  if (cudaError_t e = checked_launch(kovex::launch_gpu_k2(gen.s2(), cpunr))) {
    spdlog::error("Launch secondary grid Error: {}", cudaGetErrorString(e));
    // The primary grid runs: end this generation before anything touches
    // queues, doorbells or mappings it may use.
    if (!gen.end_partial()) {
      gen.park();
      return GpuGeneration::parked;
    }
    gen.acknowledge();
    return GpuGeneration::not_launched;
  }
  gen.acknowledge();
  cudaStreamQuery(gen.s1());
  cudaStreamQuery(gen.s2());

  gen.watch();
  ipc_store(page->bg_dg_id, int16_t{-1});
  if (gpu_asserted(*page) || !gen.wait_for_grids()) {
    gen.park();
    return GpuGeneration::parked;
  }
  gen.release();
  return GpuGeneration::ended;
}
