#pragma once
// A stand-in for the GPU engine's host side, for the device code's tests and
// the data-path benchmarks: it builds a simulated machine's driver, DMA arena
// and NVMe controllers, maps the preallocated blocks and pool nodes for the
// CPU device, fills the queue-pair table (init_qp), publishes drive-group
// slots and runs kernel generations as the host does (pending slots to the
// active table, group reset and fresh group queues for a newly active
// group, changed records pushed, f78/f79/f80, the two grids, virtual drives
// started or resumed after the launch). It reads positions and events back
// from the shared page, and plays the host's part in a member's loss: it
// stops the controller of a member the kernels gave up on, and says when a
// lost member is on record (at once, when the test lets it, or never). Not
// the engine: its own error handling is asserts.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/cuda/cuda_sim.h"
#include "platform/kdrv/kdrv_abi.h"
#include "platform/kdrv/sim_kdrv.h"
#include "platform/nvme/nvme_controller.h"
#include "server/gpu/device/gpu_layer.h"
#include "server/gpu/device/gpu_types.h"
#include "server/gpu/device/ipc_page.h"
#include "server/gpu/device/nvme_qp.h"
#include "server/gpu/device/printf_decode.h"
#include "server/gpu/device/printf_record.h"

namespace engine_harness {

namespace kd = kxsim::kdrv;
using Bytes = std::vector<uint8_t>;
using kovex::GpuKernel;
using kovex::GpuVar;

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("engine harness: " + what);
}
inline void check_cuda(cudaError_t e, const std::string& what) {
  check(e == cudaSuccess, what + ": cuda error " + std::to_string(static_cast<int>(e)));
}

template <class T>
T peek(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T>
void poke(T& field, T v) {
  __atomic_store_n(&field, v, __ATOMIC_RELAXED);
}

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct DriveSpec {
  uint64_t bytes = 32ull << 20;      // namespace
  uint64_t reserved_tail = 1 << 20;  // hidden from the capacity, as the metadata region
  uint8_t lba_shift = 9;
  int32_t io_queues = 8;
  uint16_t qlen_exp = 10;
  bool null_backend = false;
  bool write_cache = false;
  bool dblfwd = false;  // doorbells through the forwarding page
};

struct Options {
  unsigned drives = 4;
  DriveSpec drive;
  std::vector<DriveSpec> per_drive;  // overrides `drive` when given
  int multiprocessors = 10;          // P = 6 primary blocks
  uint32_t cpunr = 8;
  uint32_t kern_pages = 8192;
  uint32_t gpu_pages = 8192;
  unsigned threads = 4;
  double time_scale = 20;
  kxsim::CudaSchedMode mode = kxsim::CudaSchedMode::parallel;
  uint64_t seed = 1;
  std::string root;  // temporary folder: drive files, NBD sockets
  bool nbd = false;
  std::chrono::milliseconds io_timeout{20000};
};

struct Drive {
  std::string nqn;
  std::string file;  // backing file ("" for the null medium)
  std::shared_ptr<kxsim::NvmeController> ctrl;
  int32_t inst = -1;
  uint32_t nrq = 0;
  uint32_t qlen = 0;
  uint32_t lba_shift = 9;
  uint32_t stride = 4;
  uint64_t usable_sectors = 0;
  uint8_t state = 1;  // PhysicalDriveState as published
  bool released = false;  // published with the instance of no drive (the driver let it go)
  uint64_t rebuild_pos = ~0ull;
  bool dblfwd = false;
  DMAAddr doorbell{};
};

struct Group {
  uint32_t id = 0;
  uint16_t mode = 0;
  uint16_t state = 2;  // DGS_OPTIMAL
  std::vector<int> members;  // drive indices, slot order
  uint64_t block_num = 0;
  uint64_t sync_pos = ~0ull;
  uint8_t cc_policy = 0;
  uint8_t zero_init = 0;
  uint8_t rebuild_speed = 16;
  bool active = true;  // published with its members
};

// When the host stops a controller the kernels gave up on, and when it says
// a member's loss is on record (IPCPage::fenced, IPCPage::loss_recorded).
enum class HostAnswer {
  at_once,  // as soon as the kernels ask (report)
  held,     // only when the test lets it (release_fences, record_losses)
  never,
};

class Engine {
 public:
  explicit Engine(Options o) : opt_(std::move(o)) {}
  ~Engine() { shutdown(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- machine and host set-up ----

  void boot() {
    namespace fs = std::filesystem;
    check(!opt_.root.empty(), "a root folder");
    fs::create_directories(opt_.root + "/drives");
    kxsim::ArenaLayout L;
    L.pool_nodes = {0};
    L.kern_pages_per_node = opt_.kern_pages;
    L.gpu_pages_per_node = opt_.gpu_pages;
    L.bar0_slots = opt_.drives;
    arena_ = kxsim::DmaArena::create(L);
    check(arena_ != nullptr, "DMA arena");
    kxsim::CudaDeviceSpec plan;
    plan.multiprocessors = opt_.multiprocessors;
    kxsim::CudaSimConfig cfg;
    cfg.threads = opt_.threads;
    cfg.time_scale = opt_.time_scale;
    cfg.mode = opt_.mode;
    cfg.seed = opt_.seed;
    kxsim::cuda_configure(plan, cfg);
    check(kxsim::cuda_register_host_region(arena_->base(), arena_->size(), arena_->fd(), 0) == 0, "arena region");
    region_ = true;
    kxsim::SimKdrv::Options ko;
    ko.cpu_count = opt_.cpunr;
    ko.start_pollers = true;
    ko.io_timeout = opt_.io_timeout;
    if (opt_.nbd) ko.nbd_dir = opt_.root + "/run/nbd";
    kdrv_ = std::make_shared<kxsim::SimKdrv>(arena_, ko);
    for (unsigned i = 0; i < opt_.drives; ++i) add_drive(i);
    map_host();
    qps_.assign(kNVMeQueuePairs, NVMeQueuePair{});
    std::memset(qps_.data(), 0xFF, qps_.size() * sizeof(NVMeQueuePair));
    for (unsigned i = 0; i < drives_.size(); ++i) reset_qps(i);
    check_cuda(kovex::gpu_copy_to_var(GpuVar::dma_pool, pool_.data(), pool_.size()), "dma_pool");
    check_cuda(kovex::gpu_copy_to_var(GpuVar::addr_offs, offs_, sizeof offs_), "addr_offs");
    check_cuda(kovex::gpu_copy_to_var(GpuVar::nvme_qps, qps_.data(), qps_.size() * sizeof(NVMeQueuePair)), "nvme_qps");
    dirty_.clear();
    check_cuda(kovex::launch_f81(), "f81");
    check_cuda(cudaDeviceSynchronize(), "f81 sync");
    std::memset(page_, 0, sizeof(IPCPage));
    poke(page_->bg_dg_id, int16_t{-1});
    for (auto& d : drives_) refresh_drive(d);
  }

  void shutdown() {
    if (!kdrv_ && !region_) return;
    if (running_) {  // parked grids (an assertion) never end: the device reset stops them
      poke(page_->req_version, peek(page_->req_version) + 1);
      if (peek(page_->gpu_assert) == 0) wait_grids(std::chrono::seconds(20));
    }
    stop_fencer();
    running_ = false;
    kdrv_.reset();  // exports, group queues, controller pollers
    kxsim::cuda_reset_device();
    if (region_) kxsim::cuda_unregister_host_region(arena_->base());
    region_ = false;
    drives_.clear();
    arena_.reset();
  }

  // ---- groups ----

  // A group on these drives; block_num as the configuration computes it
  // from the smallest member (0: that size).
  Group& add_group(uint32_t id, uint16_t mode, std::vector<int> members, uint64_t block_num = 0) {
    Group g;
    g.id = id;
    g.mode = mode;
    g.members = std::move(members);
    uint64_t s = ~0ull;
    for (int m : g.members) s = std::min(s, drives_[m].usable_sectors);
    uint64_t b = s / 8, n = g.members.size();
    uint64_t size = 0;
    switch (mode) {
      case 1: size = n * b; break;
      case 2: size = b; break;
      case 3: size = n * (b / 2); break;
      case 4: size = (n - 1) * b; break;
      case 5: size = (n - 2) * b; break;
    }
    g.block_num = block_num ? block_num : size;
    groups_[id] = g;
    kd_dg_create(id, g.block_num);
    return groups_[id];
  }
  Group& group(uint32_t id) { return groups_.at(id); }

  // The group's pending slot as the storage model publishes it.
  void publish(uint32_t id) {
    Group& g = groups_.at(id);
    IPCDGSlot& s = page_->dg_pending[id];
    s.mode = g.mode;
    s.block_num = g.block_num;
    if (!g.active) {
      s.member_count = 0;
      return;
    }
    s.state = g.state;
    s.member_count = static_cast<uint8_t>(g.members.size());
    s.cc_policy = g.cc_policy;
    s.zero_init = g.zero_init;
    s.rebuild_speed = g.zero_init ? 16 : g.rebuild_speed;
    s.sync_pos = g.sync_pos;
    for (size_t i = 0; i < g.members.size(); ++i) {
      Drive& d = drives_[g.members[i]];
      s.members[i] = IPCDGMember{d.released ? kNoInstance : static_cast<uint8_t>(d.inst), d.state, static_cast<uint8_t>(1 | 0x40),
                                 static_cast<uint8_t>((d.lba_shift << 4) | std::min<uint32_t>(d.qlen, 15)), 1};
      refresh_drive(d, true);
    }
  }

  // ---- virtual drives ----

  std::shared_ptr<kxsim::VdVolume> add_vd(uint32_t dg, uint32_t vd, uint64_t offset, uint64_t blocks) {
    Bytes req(kd::kVdCreateReqSize, 0);
    put<uint64_t>(req, kd::vd::kBlockOffset, offset);
    put<uint64_t>(req, kd::vd::kBlockCount, blocks);
    put<uint32_t>(req, kd::vd::kDgId, dg);
    put<uint32_t>(req, kd::vd::kVdId, vd);
    put<uint32_t>(req, kd::vd::kHealthy, 1);
    std::string nqn = "nqn.2024-01.com.tessavolt:dg" + std::to_string(dg) + "vd" + std::to_string(vd);
    std::memcpy(req.data() + kd::vd::kNqn, nqn.data(), nqn.size());
    envelope(kd::IOCTL_VD_CREATE, req);
    vds_.insert((dg << 16) | vd);
    return kdrv_->volume((dg << 16) | vd);
  }
  void remove_vd(uint32_t dg, uint32_t vd) {
    Bytes req(8, 0);
    put<uint32_t>(req, 0, (dg << 16) | vd);
    envelope(kd::IOCTL_VD_DESTROY, req);
    vds_.erase((dg << 16) | vd);
  }

  // ---- generations ----

  // One generation, as the GPU thread prepares and launches it.
  void launch() {
    check(!running_, "a generation already runs");
    for (auto& [id, g] : groups_) publish(id);
    std::vector<uint32_t> fresh;
    for (uint32_t i = 0; i < 4; ++i)
      if (page_->dg_active[i].member_count == 0 && page_->dg_pending[i].member_count != 0) fresh.push_back(i);
    std::memcpy(page_->dg_active, page_->dg_pending, sizeof page_->dg_active);
    poke(page_->cur_version, peek(page_->req_version));
    for (uint32_t g : fresh) {
      Bytes req(4, 0);
      put<uint32_t>(req, 0, g);
      envelope(kd::IOCTL_DG_RESET, req);
      init_dg_qps(g);
    }
    for (int idx : dirty_)
      check_cuda(kovex::gpu_copy_to_var(GpuVar::nvme_qps, &qps_[idx], sizeof(NVMeQueuePair), size_t(idx) * 128),
                 "qp record");
    dirty_.clear();
    bool any = false;
    for (uint32_t i = 0; i < 4; ++i) any = any || page_->dg_active[i].member_count != 0;
    if (!any) return;  // "No active DGs"
    const int P = std::min(opt_.multiprocessors - 4, 18);
    primary_blocks_ = P;
    uint32_t now = 1000;
    for (int i = 0; i < P * 6; ++i) poke(page_->hb_primary[i], now);
    for (unsigned i = 0; i < kSecondaryWarps; ++i) poke(page_->hb_secondary[i], now);
    std::memset(page_->primary_block_flag, 0, sizeof page_->primary_block_flag);
    std::memset(page_->secondary_warp_flag, 0, sizeof page_->secondary_warp_flag);
    poke(page_->primary_blocks, static_cast<uint32_t>(P));
    for (auto& c : page_->dma_err_count) poke(c, 0u);
    poke(page_->fence_wanted, 0u);
    poke(page_->fenced, 0u);
    poke(page_->loss_recorded, 0u);
    poke(page_->holes_unrecorded, 0u);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    check_cuda(cudaStreamCreate(&s1_), "stream 1");
    check_cuda(cudaStreamCreate(&s2_), "stream 2");
    setup_printf();
    check_cuda(kovex::launch_f78(s1_, page_dev_, static_cast<int>(opt_.cpunr)), "f78");
    check_cuda(kovex::launch_f79(s1_, queue_arg(), P), "f79");
    check_cuda(kovex::launch_f80(s1_), "f80");
    cudaStreamSynchronize(s1_);
    for (GpuKernel k : {GpuKernel::gpu_nvme_main, GpuKernel::gpu_k2}) {
      cudaFuncSetAttribute(kovex::gpu_kernel_func(k), cudaFuncAttributePreferredSharedMemoryCarveout, 100);
      cudaFuncSetAttribute(kovex::gpu_kernel_func(k), cudaFuncAttributeMaxDynamicSharedMemorySize,
                           static_cast<int>(kovex::gpu_kernel_info(k).dyn_smem));
    }
    check_cuda(kovex::launch_gpu_nvme_main(s1_, queue_arg(), P), "primary grid");
    check_cuda(kovex::launch_gpu_k2(s2_, static_cast<int>(opt_.cpunr)), "secondary grid");
    running_ = true;
    start_fencer();
    // After the kick: the virtual drives of active groups are started or resumed.
    for (uint32_t key : vds_) {
      if (page_->dg_active[key >> 16].member_count == 0) continue;
      Bytes req(8, 0);
      put<uint64_t>(req, 0, uint64_t(key) | (1ull << 32));
      envelope(kd::IOCTL_VD_RESUME, req);
    }
  }

  // The kick: the generation drains and ends; `relaunch` starts the next.
  // False when the grids did not end (an assertion parks them).
  bool kick(bool relaunch = true, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    poke(page_->req_version, peek(page_->req_version) + 1);
    if (running_ && !wait_grids(limit)) return false;
    end_generation();
    if (relaunch) launch();
    return true;
  }

  bool running() const { return running_; }
  bool wait_grids(std::chrono::milliseconds limit) {
    return wait_until([&] { return cudaStreamQuery(s1_) == cudaSuccess && cudaStreamQuery(s2_) == cudaSuccess; },
                      limit);
  }
  void end_generation() {
    if (!running_) return;
    stop_fencer();
    poke(page_->bg_dg_id, int16_t{-1});
    cudaStreamDestroy(s1_);
    cudaStreamDestroy(s2_);
    cudaDeviceSynchronize();
    cudaFree(reinterpret_cast<void*>(printf_buffer_));
    printf_buffer_ = 0;
    running_ = false;
  }

  // Controllers the host stopped because the kernels gave up on them.
  std::set<int32_t> fenced() const {
    std::lock_guard g(fence_mu_);
    return fenced_insts_;
  }

  // The host's answers to the kernels (default: at once). A member's loss is
  // on record once the kernels have reported it (condition 3 or 6).
  void set_fencing(HostAnswer a) {
    fences_released_ = false;
    fencing_mode_ = a;
  }
  void set_loss_record(HostAnswer a) {
    losses_released_ = false;
    loss_mode_ = a;
  }
  // Held answers given from now on, as if at once.
  void release_fences() { fences_released_ = true; }
  void record_losses() { losses_released_ = true; }

  // ---- drives ----

  Drive& drive(int i) { return drives_.at(i); }
  size_t drive_count() const { return drives_.size(); }
  kxsim::SimKdrv& kdrv() { return *kdrv_; }
  IPCPage* page() { return page_; }
  const Options& options() const { return opt_; }

  // The drive's queues set up again, as after a controller reset (the
  // records are pushed at the next launch).
  void reset_drive(int i) {
    Drive& d = drives_.at(i);
    Bytes req(kd::kResetReqSize, 0);
    put<uint32_t>(req, 0, 0);
    put<uint32_t>(req, 4, static_cast<uint32_t>(d.inst));
    ioctl(kd::IOCTL_PCI_NVME_RESET, req);
    reset_qps(i);
  }
  // A new, empty disk in the drive's place (a replaced member): its medium is blank.
  void blank_drive(int i) {
    Drive& d = drives_.at(i);
    check(!d.file.empty(), "a file-backed drive");
    check(truncate(d.file.c_str(), 0) == 0 && truncate(d.file.c_str(), static_cast<off_t>(d.ctrl->ns_bytes())) == 0,
          "blank " + d.file);
  }
  void set_drive_state(int i, uint8_t state, uint64_t rebuild_pos = ~0ull, bool released = false) {
    drives_.at(i).state = state;
    drives_.at(i).released = released;
    drives_.at(i).rebuild_pos = rebuild_pos;
    refresh_drive(drives_.at(i));
  }
  // What the kernels reported for the drive (its condition word).
  uint32_t reported_state(int i) { return peek(page_->pd_state[drives_.at(i).inst]); }
  // The host's word: the drive's loss is on record.
  bool loss_on_record(int i) { return (peek(page_->loss_recorded) >> drives_.at(i).inst) & 1u; }

  // ---- reading back ----

  template <class T>
  T read_var(GpuVar v, size_t offset = 0) {
    T value{};
    cudaStream_t s;
    check_cuda(cudaStreamCreate(&s), "stream");
    check_cuda(kovex::gpu_copy_from_var(&value, v, sizeof value, offset, s), "copy");
    cudaStreamSynchronize(s);
    cudaStreamDestroy(s);
    return value;
  }
  void read_var_bytes(GpuVar v, void* out, size_t n, size_t offset = 0) {
    cudaStream_t s;
    check_cuda(cudaStreamCreate(&s), "stream");
    check_cuda(kovex::gpu_copy_from_var(out, v, n, offset, s), "copy");
    cudaStreamSynchronize(s);
    cudaStreamDestroy(s);
  }
  // The host's side of the consistency-check list: take the items, empty the
  // list, then clear the waiting byte.
  std::vector<uint64_t> take_cc_events() {
    if (peek(page_->cc_event_pending) == 0) return {};
    std::vector<uint64_t> items = cc_events();
    clear_cc_events();
    poke(page_->cc_event_pending, uint16_t{0});
    return items;
  }
  // The device's list as it stands, and its emptying (the waiting byte is
  // the caller's).
  std::vector<uint64_t> cc_events() {
    const uint32_t n = read_var<uint32_t>(GpuVar::cc_event_nr);
    std::vector<uint64_t> items(n);
    if (n) read_var_bytes(GpuVar::cc_event_list, items.data(), n * 8);
    return items;
  }
  void clear_cc_events() {
    // While the grids run the list is emptied on a stream of its own.
    static const uint32_t zero = 0;
    uint64_t addr = 0;
    check_cuda(kovex::gpu_var_address(GpuVar::cc_event_nr, &addr), "cc_event_nr");
    cudaStream_t s;
    check_cuda(cudaStreamCreate(&s), "stream");
    check_cuda(cudaMemcpyAsync(reinterpret_cast<void*>(addr), &zero, 4, cudaMemcpyHostToDevice, s), "clear");
    cudaStreamSynchronize(s);
    cudaStreamDestroy(s);
  }
  std::vector<std::string> printf_lines() {
    std::vector<std::string> lines;
    if (!printf_buffer_) return lines;
    auto ptr = read_var<unsigned long long>(GpuVar::printfBufferPtr);
    std::vector<uint8_t> ring(gpu_printf::kBufferSize);
    cudaStream_t s;
    check_cuda(cudaStreamCreate(&s), "stream");
    cudaMemcpyAsync(ring.data(), reinterpret_cast<void*>(printf_buffer_), ring.size(), cudaMemcpyDeviceToHost, s);
    cudaStreamSynchronize(s);
    cudaStreamDestroy(s);
    uint64_t records = (ptr - printf_buffer_) / gpu_printf::kRecordSize;
    for (uint64_t r = 0; r < records && r < gpu_printf::kBufferSize / gpu_printf::kRecordSize; ++r) {
      std::string line;
      auto d = kovex::decode_printf_record(&ring[r * gpu_printf::kRecordSize], false, line);
      if (d == kovex::PrintfDecode::bad_magic || d == kovex::PrintfDecode::bad_offset) break;
      lines.push_back(line);
    }
    return lines;
  }
  // The queue-pair record as the host keeps it (set the record, then mark it
  // for the next launch with mark_dirty).
  NVMeQueuePair& host_qp(unsigned idx) { return qps_.at(idx); }
  void mark_dirty(unsigned idx) { dirty_.insert(static_cast<int>(idx)); }

 private:
  template <class T>
  static void put(Bytes& b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
  }

  void ioctl(uint32_t code, Bytes& in, uint32_t out_len = 0, Bytes* out = nullptr) {
    Bytes o(out_len, 0);
    auto r = kdrv_->ioctl(code, in.data(), static_cast<uint32_t>(in.size()), out_len ? o.data() : nullptr, out_len);
    check(r.error == 0, "driver request " + std::to_string(code) + " error " + std::to_string(r.error));
    if (out) *out = std::move(o);
  }
  void envelope(uint32_t inner, const Bytes& payload) {
    Bytes b(payload.size() + kd::kEnvelopeOverhead, 0);
    put<uint32_t>(b, 0, inner);
    put<uint32_t>(b, 4, static_cast<uint32_t>(payload.size()));
    std::memcpy(b.data() + 8, payload.data(), payload.size());
    Bytes out;
    ioctl(kd::IOCTL_MINIPORT_PROCESS_SERVICE_IRP, b, static_cast<uint32_t>(b.size()), &out);
  }
  void kd_dg_create(uint32_t id, uint64_t blocks) {
    Bytes req(kd::kDgCreateReqSize, 0);
    put<uint64_t>(req, 0, blocks);
    put<uint32_t>(req, 8, id);
    envelope(kd::IOCTL_DG_CREATE, req);
  }

  void add_drive(unsigned i) {
    const DriveSpec& s = i < opt_.per_drive.size() ? opt_.per_drive[i] : opt_.drive;
    Drive d;
    d.nqn = "nqn.2024-01.com.tessavolt:sim-ssd-" + std::to_string(i);
    kxsim::NvmeControllerConfig c;
    c.subnqn = d.nqn;
    c.serial = "SIM" + std::to_string(1000 + i);
    c.ns_bytes = s.bytes;
    c.reserved_tail = s.reserved_tail;
    c.lba_formats = {9, 12};
    c.flbas = s.lba_shift == 12 ? 1 : 0;
    c.io_queues = s.io_queues;
    c.qlen_exp = s.qlen_exp;
    c.emulate_write_cache = s.write_cache;
    std::shared_ptr<kxsim::BlockStore> store;
    if (s.null_backend) {
      store = kxsim::make_null_store(s.bytes);
    } else {
      d.file = opt_.root + "/drives/d" + std::to_string(i) + ".img";
      store = kxsim::open_file_store(d.file, s.bytes);
    }
    check(store != nullptr, "backing store");
    d.ctrl = std::make_shared<kxsim::NvmeController>(c, store);
    kdrv_->add_controller({d.ctrl, i, true, s.dblfwd, nullptr});
    Bytes q(kd::kNvmeQueryReqSize, 0);
    std::memcpy(q.data() + kd::query::kNqn, d.nqn.data(), d.nqn.size());
    Bytes out;
    ioctl(kd::IOCTL_PCI_NVME_QUERY, q, kd::kNvmeQueryReqSize, &out);
    auto get32 = [&](size_t off) {
      uint32_t v;
      std::memcpy(&v, out.data() + off, 4);
      return v;
    };
    auto get16 = [&](size_t off) {
      uint16_t v;
      std::memcpy(&v, out.data() + off, 2);
      return v;
    };
    uint64_t cap;
    std::memcpy(&cap, out.data() + kd::query::kCapacity, 8);
    d.inst = static_cast<int32_t>(get32(kd::query::kKernelId));
    d.nrq = get32(kd::query::kIoQueues);
    d.qlen = get16(kd::query::kQueueLenExp);
    d.lba_shift = get16(kd::query::kLbaShift);
    d.usable_sectors = cap / 8 * 8;
    d.dblfwd = s.dblfwd;
    d.stride = d.dblfwd ? 4 : get16(kd::query::kDoorbellStride);
    if (d.dblfwd) {
      Bytes f(kd::kDblfwSetupReqSize, 0);
      put<uint32_t>(f, 0, static_cast<uint32_t>(d.inst));
      put<uint32_t>(f, 4, d.nrq);
      put<uint32_t>(f, 8, 0);
      ioctl(kd::IOCTL_DBLFW_SETUP, f);
    }
    drives_.push_back(d);
  }

  DMAAddr map(uint64_t phys, uint64_t len) {
    uint8_t* h = arena_->host(phys);
    void* dev = nullptr;
    check_cuda(cudaHostRegister(h, len, cudaHostRegisterPortable | cudaHostRegisterMapped), "map");
    check_cuda(cudaHostGetDevicePointer(&dev, h, 0), "device pointer");
    return DMAAddr{reinterpret_cast<uint64_t>(h), reinterpret_cast<uint64_t>(dev), phys};
  }

  // What DMASpace and the drives map: the preallocated blocks, the pool
  // nodes and each controller's doorbell page.
  void map_host() {
    using namespace kd::prealloc;
    blocks_.resize(kUsedEntries);
    for (uint32_t e = 0; e < kUsedEntries; ++e) blocks_[e] = map(arena_->prealloc_phys(e), arena_->prealloc_size(e));
    page_ = reinterpret_cast<IPCPage*>(blocks_[kIpcPage].host);
    page_dev_ = blocks_[kIpcPage].device;
    Bytes none;
    Bytes out;
    ioctl(kd::IOCTL_GET_DMA_POOL, none, kd::kDmaPoolSize, &out);
    pool_ = out;
    for (auto& row : offs_)
      for (auto& o : row) o = -1;
    for (uint8_t n : arena_->layout().pool_nodes) {
      DMAAddr k = map(arena_->kern_node_phys(n), uint64_t(opt_.kern_pages) * 4096);
      DMAAddr g = map(arena_->gpu_node_phys(n), uint64_t(opt_.gpu_pages) * 4096);
      offs_[0][n] = static_cast<int64_t>(k.device - k.physical);
      offs_[1][n] = static_cast<int64_t>(k.host - k.physical);
      offs_[2][n] = static_cast<int64_t>(g.device - g.physical);
      offs_[3][n] = static_cast<int64_t>(g.host - g.physical);
    }
    for (unsigned i = 0; i < drives_.size(); ++i) {
      Drive& d = drives_[i];
      d.doorbell = d.dblfwd ? blocks_[kDblfwFirst + static_cast<uint32_t>(d.inst)] : map(arena_->bar0_phys(i) + 4096, 4096);
    }
  }

  void reset_qps(unsigned i) {
    using namespace kd::prealloc;
    Drive& d = drives_[i];
    for (uint32_t q = 1; q <= d.nrq && q <= kMemberQueues; ++q) {
      uint32_t idx = member_qp_index(static_cast<uint32_t>(d.inst), q);
      init_qp(&qps_[idx], static_cast<uint16_t>(q), d.stride, d.doorbell,
              blocks_[pd_sq(static_cast<uint32_t>(d.inst), q)], blocks_[pd_cq(static_cast<uint32_t>(d.inst), q)],
              kQueueKindMember);
      dirty_.insert(static_cast<int>(idx));
    }
  }

  void init_dg_qps(uint32_t g) {
    using namespace kd::prealloc;
    DMAAddr db = blocks_[kDgDoorbellFirst + g];
    std::memset(reinterpret_cast<void*>(db.host), 0, 4096);
    for (uint32_t q = 1; q <= kDGQueues; ++q) {
      uint32_t idx = dg_qp_index(g, q);
      init_qp(&qps_[idx], static_cast<uint16_t>(q), 4, db, blocks_[dg_sq(g, q)], blocks_[dg_cq(g, q)], 0);
      dirty_.insert(static_cast<int>(idx));
    }
  }

  // The drive's state into its condition word, as the storage model's
  // refresh writes it: a refresh of a drive still in use leaves a report the
  // host has not taken (set_drive_state is the host taking it).
  void refresh_drive(Drive& d, bool keep_report = false) {
    if (d.inst < 0) return;
    const uint32_t cond = peek(page_->pd_state[d.inst]);
    const bool reported = cond == kPDConditionFailed || cond == kPDConditionMissing;
    if (!(keep_report && reported && (d.state == 1 || d.state == 5)))
      poke(page_->pd_state[d.inst], static_cast<uint32_t>(d.state));
    poke(page_->rebuild_pos[d.inst], d.rebuild_pos);
  }

  int queue_arg() const {
    uint32_t q = kMemberQueues;
    for (auto& d : drives_) q = std::min(q, d.nrq);
    return static_cast<int>(q);
  }

  static bool answers(HostAnswer mode, bool released) {
    return mode == HostAnswer::at_once || (mode == HostAnswer::held && released);
  }

  // The host's side of a member the kernels lost: a controller that stopped
  // answering is disabled, then the kernels may give back what its commands
  // named; a loss the kernels reported is put on record.
  void start_fencer() {
    fencing_ = true;
    fencer_ = std::thread([this] {
      while (fencing_) {
        const uint32_t done = peek(page_->fenced);
        const uint32_t wanted = answers(fencing_mode_, fences_released_) ? peek(page_->fence_wanted) & ~done : 0u;
        for (uint32_t i = 0; i < kMaxDriveInstances; ++i) {
          if (!((wanted >> i) & 1u)) continue;
          Bytes req(4, 0);
          put<uint32_t>(req, 0, i);
          kdrv_->ioctl(kd::IOCTL_PCI_NVME_CTRLER_DISABLE, req.data(), 4, nullptr, 0);
          std::lock_guard g(fence_mu_);
          fenced_insts_.insert(static_cast<int32_t>(i));
        }
        if (wanted) __atomic_store_n(&page_->fenced, done | wanted, __ATOMIC_RELEASE);  // after the stops
        if (answers(loss_mode_, losses_released_)) {
          uint32_t lost = 0;
          for (uint32_t i = 0; i < kMaxDriveInstances; ++i) {
            const uint32_t c = peek(page_->pd_state[i]);
            if (c == kPDConditionFailed || c == kPDConditionMissing) lost |= 1u << i;
          }
          if (lost & ~peek(page_->loss_recorded)) __atomic_fetch_or(&page_->loss_recorded, lost, __ATOMIC_RELEASE);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop_fencer() {
    fencing_ = false;
    if (fencer_.joinable()) fencer_.join();
  }

  void setup_printf() {
    void* buf = nullptr;
    check_cuda(cudaMalloc(&buf, gpu_printf::kBufferSize), "printf buffer");
    std::vector<uint8_t> zero(gpu_printf::kBufferSize, 0);
    check_cuda(cudaMemcpy(buf, zero.data(), zero.size(), cudaMemcpyHostToDevice), "printf clear");
    printf_buffer_ = reinterpret_cast<uint64_t>(buf);
    unsigned long long start = printf_buffer_;
    uint32_t length = gpu_printf::kBufferSize;
    kovex::gpu_copy_to_var(GpuVar::globalPrintfBuffer, &start, 8);
    kovex::gpu_copy_to_var(GpuVar::printfBufferPtr, &start, 8);
    kovex::gpu_copy_to_var(GpuVar::printfBufferLength, &length, 4);
  }

  Options opt_;
  std::shared_ptr<kxsim::DmaArena> arena_;
  std::shared_ptr<kxsim::SimKdrv> kdrv_;
  bool region_ = false;
  std::vector<Drive> drives_;
  std::vector<DMAAddr> blocks_;
  IPCPage* page_ = nullptr;
  uint64_t page_dev_ = 0;
  std::vector<uint8_t> pool_;
  int64_t offs_[4][128];
  std::vector<NVMeQueuePair> qps_;
  std::set<int> dirty_;
  std::map<uint32_t, Group> groups_;
  std::set<uint32_t> vds_;
  bool running_ = false;
  std::atomic<bool> fencing_{false};
  std::atomic<HostAnswer> fencing_mode_{HostAnswer::at_once}, loss_mode_{HostAnswer::at_once};
  std::atomic<bool> fences_released_{false}, losses_released_{false};
  std::thread fencer_;
  mutable std::mutex fence_mu_;
  std::set<int32_t> fenced_insts_;
  int primary_blocks_ = 0;
  cudaStream_t s1_ = nullptr, s2_ = nullptr;
  uint64_t printf_buffer_ = 0;
};

}  // namespace engine_harness
