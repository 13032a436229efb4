#pragma once
// Test helpers of the server core: a simulated machine with NVMe drives in a
// temporary root, a live configuration built record by record and seeded onto
// the drives (so that their on-drive copies match it), a KovexService with a
// GPU engine, LED manager, notifier and worker pacing that the tests watch,
// and the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <span>
#include <string>
#include <vector>

#include "platform/cuda/cuda_sim.h"
#include "platform/machine/machine.h"
#include "platform/win/sim.h"
#include "server/base/manual_clock.h"
#include "server/base/errors.h"
#include "server/base/process.h"
#include "server/drive/drive_factory.h"
#include "server/resource/resource_update_notifier.h"
#include "server/host/host_test_support.h"
#include "server/host/kovex_service.h"
#include "server/os/kdrv.h"
#include "server/os/kovex_handle.h"

namespace core_test {

namespace fs = std::filesystem;

// Polls `pred` every millisecond until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Four product-bound NVMe drives and the system disk.
inline const char* kFourDrives = R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", serial: SN0, size: 1GiB, pci: "0000:3b:00.0", bridge: "0000:3a:00.0", slot: 1, driver: product}
  - {name: n1, nqn: "nqn.test:n1", serial: SN1, size: 1GiB, pci: "0000:3c:00.0", bridge: "0000:3a:01.0", slot: 2, driver: product}
  - {name: n2, nqn: "nqn.test:n2", serial: SN2, size: 1GiB, pci: "0000:3d:00.0", bridge: "0000:3a:02.0", slot: 3, driver: product}
  - {name: n3, nqn: "nqn.test:n3", serial: SN3, size: 1GiB, pci: "0000:3e:00.0", bridge: "0000:3a:03.0", slot: 4, driver: product}
  - {name: sys, kind: sata, size: 1GiB, system_disk: true}
gpu: {multiprocessors: 10}
)";

inline std::string nqn(int i) { return "nqn.test:n" + std::to_string(i); }

// Four small product-bound NVMe drives whose driver serves the groups'
// queues, for the kernels on the CPU device (8192 blocks of each member).
inline const char* kDataPathMachine = R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: true, kern_pages: 2048, gpu_pages: 4096}
drives:
  - {name: n0, nqn: "nqn.test:n0", serial: SN0, size: 64MiB, reserved_tail: 8MiB, pci: "0000:3b:00.0", driver: product}
  - {name: n1, nqn: "nqn.test:n1", serial: SN1, size: 64MiB, reserved_tail: 8MiB, pci: "0000:3c:00.0", driver: product}
  - {name: n2, nqn: "nqn.test:n2", serial: SN2, size: 64MiB, reserved_tail: 8MiB, pci: "0000:3d:00.0", driver: product}
  - {name: n3, nqn: "nqn.test:n3", serial: SN3, size: 64MiB, reserved_tail: 8MiB, pci: "0000:3e:00.0", driver: product}
  - {name: sys, kind: sata, size: 1GiB, system_disk: true}
gpu: {multiprocessors: 10}
)";

inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 r(seed);
  for (auto& b : v) b = static_cast<uint8_t>(r());
  return v;
}

// The blocks of [off, off + want.size()) that read back otherwise, over
// `rounds` reads (the driver spreads them over the queues, so every engine
// worker, and every choice of mirror, gets its turn).
inline size_t stale_blocks(kxsim::VdVolume& v, uint64_t off, const std::vector<uint8_t>& want, int rounds = 8) {
  size_t bad = 0;
  std::vector<uint8_t> back(want.size());
  for (int k = 0; k < rounds; ++k) {
    if (!v.read(off, back.data(), back.size())) return want.size() / 4096;
    for (size_t b = 0; b < want.size() / 4096; ++b)
      if (std::memcmp(back.data() + b * 4096, want.data() + b * 4096, 4096) != 0) ++bad;
  }
  return bad;
}

// A write issued on a thread of its own. One that loses a member is answered
// only once that loss is on record in the configuration file (the kernels
// hold it until then), so a test that holds the worker, or kicks, stops or
// delivers an event first, issues it this way and takes the answer after.
inline std::future<bool> write_async(std::shared_ptr<kxsim::VdVolume> v, uint64_t off, std::vector<uint8_t> bytes) {
  return std::async(std::launch::async,
                    [v = std::move(v), off, b = std::move(bytes)] { return v->write(off, b.data(), b.size()); });
}
// The answer has not come yet.
inline bool unanswered(const std::future<bool>& f) {
  return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// A generation without kernels: acknowledges the prepared version, then
// waits on `wake` in 500 ms steps until the request version changes (ended)
// or the GPU has asserted (parks until `kick.unpark`). The tests play the GPU
// by writing the shared page.
inline GpuGeneration generation_without_kernels(IPCPage& page, std::unique_lock<std::mutex>& lock,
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
      kick.parked = true;
      ack.notify_all();
      while (!kick.unpark) wake.wait_for(lock, std::chrono::milliseconds(50));
      return GpuGeneration::parked;
    }
    if (ipc_load(page.req_version) != ipc_load(page.cur_version)) {
      ipc_store(page.bg_dg_id, int16_t{-1});
      return GpuGeneration::ended;
    }
  }
}

// The real engine (GPU device and DMA space on the CPU device), whose
// generations run without kernels unless `real_kernels`; with counters and
// fault switches.
class TestGpuEngine final : public KovexGpuEngine {
 public:
  int select_gpu_ordinal() override { return no_gpu ? -1 : KovexGpuEngine::select_gpu_ordinal(); }
  bool ensure_tcc_mode(int o, bool* reboot) override {
    ++tcc_calls;
    *reboot = tcc_reboot;
    return tcc_ok;
  }
  std::shared_ptr<GPUDevice> create_device(std::shared_ptr<KovexHandle> k, int o) override {
    if (fail_device) return nullptr;
    return KovexGpuEngine::create_device(std::move(k), o);
  }
  std::shared_ptr<DMASpace> create_dma_space(std::shared_ptr<KovexHandle> k, std::shared_ptr<GPUDevice> g) override {
    if (fail_dma) return nullptr;
    return KovexGpuEngine::create_dma_space(std::move(k), std::move(g));
  }
  int init_gpu_device_resources(DMASpace& d) override {
    return resources_result != 0 ? resources_result : KovexGpuEngine::init_gpu_device_resources(d);
  }
  void free_gpu_paddr_tbls() override {
    ++paddr_frees;
    KovexGpuEngine::free_gpu_paddr_tbls();
  }
  GpuGeneration launch_gpu_kernel(GPUDevice& g, std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                  std::condition_variable& ack, GpuKickState& kick, const DMAAddr& ipc,
                                  uint32_t cpunr, uint32_t queues, const std::set<int>& dirty) override {
    ++launches;
    last_cpunr = cpunr;
    last_queues = queues;
    last_dirty = dirty;
    if (before_ack) before_ack(lock);
    if (real_kernels) return KovexGpuEngine::launch_gpu_kernel(g, lock, wake, ack, kick, ipc, cpunr, queues, dirty);
    auto* page = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(ipc.host));
    return generation_without_kernels(*page, lock, wake, ack, kick);
  }
  void get_gpu_assert_info() override { ++assert_info_calls; }
  size_t gpu_diag_size() const override { return diag_size; }
  int dump_gpu_diag(uint8_t* buf, size_t size) override {
    ++dumps;
    if (dump_fails) return -1;
    for (size_t i = 0; i < size; ++i) buf[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    return 0;
  }

  bool real_kernels = false;
  bool no_gpu = false, tcc_ok = true, tcc_reboot = false, fail_device = false, fail_dma = false, dump_fails = false;
  int resources_result = 0;
  size_t diag_size = 1 << 20;
  // Runs on the GPU thread, with the GPU mutex held, before each launch acknowledges.
  std::function<void(std::unique_lock<std::mutex>&)> before_ack;
  std::atomic<int> tcc_calls{0}, paddr_frees{0}, launches{0}, assert_info_calls{0}, dumps{0};
  uint32_t last_cpunr = 0, last_queues = 0;
  std::set<int> last_dirty;
};

class TestLeds final : public CoreLedManager {
 public:
  void probe_led_bdf(uint64_t, int32_t) override {}
  int get_led_slot(uint64_t, int32_t*) override { return -2; }
  void update_pd_led(const LedTarget& t) override { add("update " + t.device_path); }
  void locate_pd_led(const LedTarget& t) override { add("locate " + t.device_path); }
  void remove_pd_led(const LedTarget& t) override { add("remove " + t.device_path); }
  int read_led_config(kxapi::LedConfig& c) override {
    add("read");
    if (read_result == 0) c = file_config;
    return read_result;
  }
  void set_led_config(const kxapi::LedConfig& c) override {
    add("set " + c.vendor());
    configured_ = true;
  }
  void clear_led_config() override { configured_ = false; }
  bool is_configured() const override { return configured_; }
  std::atomic<bool> configured_{false};
  void set_pd_led_pattern(const LedTarget& t, kxapi::LedPattern p) override {
    add("pattern " + std::to_string(p) + " " + std::to_string(t.pd_state));
  }
  std::vector<std::string> calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  bool has(const std::string& c) {
    auto v = calls();
    return std::find(v.begin(), v.end(), c) != v.end();
  }
  int read_result = -2;
  kxapi::LedConfig file_config;

 private:
  void add(std::string s) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

// Counts the changes published, by kind, and the commits (the one change
// that names all four kinds).
class TestListener final : public ResourceUpdateListener {
 public:
  explicit TestListener(std::shared_ptr<ResourceUpdateNotifier> n) : n_(std::move(n)) { n_->AddListener(this); }
  ~TestListener() { n_->RemoveListener(this); }
  void OnResourceUpdate(std::span<const kxapiv2::ResourceType> types) override {
    std::lock_guard g(m_);
    for (auto t : types) ++by_type_[t];
    if (types.size() == 4) ++commits_;
    ++total_;
  }
  int commits() {
    std::lock_guard g(m_);
    return commits_;
  }
  int count(kxapiv2::ResourceType t) {
    std::lock_guard g(m_);
    return by_type_[t];
  }
  int total() {
    std::lock_guard g(m_);
    return total_;
  }

 private:
  std::shared_ptr<ResourceUpdateNotifier> n_;
  std::mutex m_;
  std::map<int, int> by_type_;
  int commits_ = 0, total_ = 0;
};

// Paces the worker thread: after each pass it waits here until the test lets
// the next one run (open: no waiting).
class PassGate {
 public:
  // The worker's sleep between passes.
  void between_passes() {
    std::unique_lock l(m_);
    ++finished_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_ || allowed_ > 0; });
    if (!open_) {
      --allowed_;
    } else if (pace_.count() > 0) {
      // Open and paced: a pause between passes, cut short when the gate closes.
      const uint64_t epoch = closes_;
      cv_.wait_for(l, pace_, [&] { return closes_ != epoch; });
    }
  }
  // Lets `n` more passes run and waits until they are done.
  void run(int n) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_ || finished_ >= 1; });  // the first pass runs on its own
    const uint64_t target = finished_ + n;
    allowed_ += n;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_ || finished_ >= target; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Held again: the pass under way ends, the next waits for run() or open().
  void close() {
    std::lock_guard l(m_);
    open_ = false;
    ++closes_;
    cv_.notify_all();
  }
  // While open, the worker pauses this long (real time) between passes
  // rather than running them back to back.
  void set_pace(std::chrono::milliseconds pace) {
    std::lock_guard l(m_);
    pace_ = pace;
  }
  uint64_t finished() {
    std::lock_guard l(m_);
    return finished_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t finished_ = 0, allowed_ = 0, closes_ = 0;
  bool open_ = false;
  std::chrono::milliseconds pace_{0};
};

class CoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    static int counter = 0;
    root_ = fs::temp_directory_path() / ("kovex_core_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "Program Files" / "Tessavolt" / "conf");
    fs::create_directories(root_ / "Program Files" / "Tessavolt" / "logs");
    kxsim::reset();
    kxsim::set_root(root_.string());
    ::setenv("KOVEX_ROOT", root_.c_str(), 1);
    scope_ = std::make_unique<kovex::ProcessScope>();
    clock_ = std::make_shared<kovex::ManualClock>(kovex::Clock::system_time(std::chrono::seconds(1700000000)));
    kovex::Clock::set(clock_);
    KovexEventDB::release_instance();
    KovexEventDB::set_paths((root_ / "event.db").string(), (root_ / "none.json").string());
    log_ = std::make_unique<host_test::LogCapture>();
    config_ = std::make_shared<KovexConfig>();
    config_->rec().set_config_ver(KOVEX_CONFIG_VERSION);
    config_->rec().set_uuid_low(0x1111222233334444ull);
    config_->rec().set_uuid_high(0x5555666677778888ull);
    engine_ = std::make_shared<TestGpuEngine>();
    leds_ = std::make_shared<TestLeds>();
    notifier_ = std::make_shared<ResourceUpdateNotifier>();
    listener_ = std::make_unique<TestListener>(notifier_);
    gate_ = std::make_shared<PassGate>();
  }
  void TearDown() override {
    stop_service();
    svc_.reset();
    kernel_.reset();
    machine_.reset();
    listener_.reset();
    engine_.reset();
    kxsim::cuda_reset_device();
    set_drive_model_links({});
    log_.reset();
    KovexEventDB::release_instance();
    KovexEventDB::set_paths("", "");
    scope_.reset();
    kovex::Clock::set(nullptr);
    kxsim::reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void boot(const char* yaml = kFourDrives) {
    std::string err;
    auto desc = kxsim::parse_machine(yaml, &err);
    ASSERT_TRUE(desc) << err;
    machine_ = kxsim::Machine::boot(*desc, root_.string(), &err, {.serve_control_socket = false});
    ASSERT_TRUE(machine_) << err;
    kernel_ = open_kovex_kernel_interface();
    ASSERT_TRUE(kernel_);
  }

  // ---- the configuration, record by record ------------------------------------------
  kxapi::PhysicalDriveConfig& add_pd(int32_t pd_id, const std::string& guid, int32_t dg_id = -1,
                                     uint32_t flags = 0) {
    auto& r = (*config_->rec().mutable_pd_map_v3())[pd_id];
    r.set_pd_id(pd_id);
    r.set_guid(guid);
    r.set_dg_id(dg_id);
    r.set_flags(flags | (dg_id >= 0 ? kxapi::PDF_USED : 0));
    r.set_rebuild_pos(KOVEX_NO_POS);
    r.set_pd_type(kxapi::PDT_NVME_PCI);
    r.set_timeout_ms(2000);
    r.set_uuid(0x1000 + pd_id);
    return r;
  }
  kxapi::DriveGroupConfig& add_dg(int32_t dg_id, kxapi::DriveGroupMode mode, const std::vector<int32_t>& pd_ids,
                                  uint64_t blocks = 65536, uint32_t flags = 0) {
    auto& g = (*config_->rec().mutable_dg_map())[dg_id];
    g.set_dg_id(dg_id);
    g.set_mode(mode);
    g.set_block_num(blocks);
    g.set_flags(flags);
    g.set_sync_pos(KOVEX_NO_POS);
    g.set_rebuild_speed(kxapi::RBS_HIGH);
    g.set_uuid(0x2000 + dg_id);
    for (size_t i = 0; i < pd_ids.size(); ++i) {
      const auto& pd = config_->rec().pd_map_v3().at(pd_ids[i]);
      (*g.mutable_physical_drives_map())[static_cast<int32_t>(i)] = pd.guid();
      add_pd(pd_ids[i], pd.guid(), dg_id);
    }
    return g;
  }
  kxapi::VirtualDriveConfig& add_vd(int32_t dg_id, int32_t vd_id, uint64_t offset, uint64_t blocks) {
    auto& g = (*config_->rec().mutable_dg_map())[dg_id];
    auto& v = (*g.mutable_virtual_drives_map())[vd_id];
    char serial[17];
    std::snprintf(serial, sizeof serial, "%016X", 0xABC0 + (dg_id << 4) + vd_id);
    v.set_dg_id(dg_id);
    v.set_vd_id(vd_id);
    v.set_serial(serial);
    v.set_model(KOVEX_VD_MODEL);
    v.set_nqn(std::string(KOVEX_VD_NQN_PREFIX) + KOVEX_VD_MODEL + serial);
    v.set_fw_rev(KOVEX_VD_FW_REV);
    v.set_block_offset(offset);
    v.set_block_num(blocks);
    v.set_cache_dg_vd_id(-1);
    v.set_uuid(0x3000 + vd_id);
    return v;
  }
  void add_global_spare(int32_t pd_id) {
    const auto& pd = config_->rec().pd_map_v3().at(pd_id);
    (*config_->rec().mutable_hotspares())[-1].add_pd_guids(pd.guid());
  }
  // Writes the configuration file and every drive's copy, as the last run
  // left them.
  void seed() {
    PhysicalDriveMap pds;
    for (const auto& [id, rec] : config_->rec().pd_map_v3()) {
      auto pd = create_physical_drive(kernel_, nullptr, nullptr, nullptr, nullptr, rec);
      ASSERT_TRUE(pd) << rec.guid();
      pds.emplace(pd->guid, pd);
    }
    ASSERT_EQ(config_->save(&pds), 0);
  }

  // ---- the service ---------------------------------------------------------------------
  KovexServiceLinks links() {
    KovexServiceLinks l;
    l.gpu_engine = engine_;
    l.led_manager = [leds = leds_](std::shared_ptr<KovexHandle>) -> std::shared_ptr<CoreLedManager> { return leds; };
    l.cc_manager = [this]() -> std::shared_ptr<CoreCCManager> {
      if (no_cc_) return nullptr;
      return kovex_cc_manager(std::make_shared<CCManager>(
          std::shared_ptr<kxapi::CCConfig>(config_, config_->rec().mutable_cc_conf())));
    };
    l.worker_sleep = [gate = gate_] { gate->between_passes(); };
    l.kick_timeout = kick_timeout_;
    return l;
  }
  KovexService& make_service(uint32_t cpus = 8) {
    svc_ = std::make_shared<KovexService>(kernel_, config_, notifier_, cpus, links());
    return *svc_;
  }
  // A service started on the seeded configuration.
  KovexService& start(uint32_t cpus = 8) {
    make_service(cpus);
    EXPECT_EQ(svc_->init(false), 0) << log_->text();
    return *svc_;
  }
  // A group of `mode` over n0..n(n-1) with one volume of 256 blocks, on the
  // real kernels; `edit` changes the stored records before the start. The
  // worker's first pass is over; the next waits for the test.
  KovexService& data_group(kxapi::DriveGroupMode mode, int n, uint64_t blocks, uint32_t flags = 0,
                           const std::function<void(kxapi::KovexConfig&)>& edit = {}) {
    engine_->real_kernels = true;
    boot(kDataPathMachine);
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) {
      add_pd(i, nqn(i));
      ids.push_back(i);
    }
    add_dg(0, mode, ids, blocks, flags);
    add_vd(0, 0, 0, 256);
    if (edit) edit(config_->rec());
    seed();
    KovexService& s = start();
    gate_->run(0);
    return s;
  }
  // What a new process would start from after a stopped service: the GPU
  // keeps the shared page registered for the life of a process.
  void new_process() { kxsim::cuda_reset_device(); }
  // The service's own shutdown, with the worker no longer paced.
  bool shutdown() {
    gate_->open();
    return svc_->shutdown();
  }
  // An orderly stop, or, when the service refuses it, its threads ended by hand.
  void stop_service() {
    if (!svc_) return;
    gate_->open();
    if (svc_->shutdown()) return;
    end_service_threads();
  }
  // The worker and the GPU thread ended without an orderly stop; with
  // `end_generation` the running generation is asked to end first (as a
  // crashed process's kernels would be stopped), else it must have ended.
  void end_service_threads(bool end_generation = false) {
    gate_->open();
    {
      std::lock_guard g(svc_->gpu_mutex);
      svc_->gpu_running = false;
      svc_->gpu_kick.unpark = true;
      if (end_generation) ipc_store(svc_->ipc_page->req_version, ipc_load(svc_->ipc_page->req_version) + 1);
      svc_->gpu_wake.notify_all();
    }
    svc_->worker_running = false;
    if (svc_->worker_thread.joinable()) svc_->worker_thread.join();
    if (svc_->gpu_thread.joinable()) svc_->gpu_thread.join();
    std::lock_guard g(svc_->service_mutex);
    svc_->ready = false;
  }

  // An orderly stop while the worker is held between two passes: the stop
  // waits for it with the service mutex let go, and it ends without another
  // pass (nothing of the stop is left to a pass).
  bool shutdown_with_worker_held() {
    bool stopped = false;
    std::thread stopping([&] { stopped = svc_->shutdown(); });
    EXPECT_TRUE(wait_until([&] { return !svc_->worker_running.load(); }));
    gate_->open();
    stopping.join();
    return stopped;
  }
  // The machine loses power: the kernels stop where they are and neither
  // thread does anything more; the drives and the configuration file stay
  // as they are, and the driver comes back without the groups it held.
  void crash() {
    {
      std::lock_guard g(svc_->gpu_mutex);
      svc_->gpu_running = false;
      svc_->gpu_kick.drain = nullptr;
      svc_->gpu_kick.unpark = true;
      ipc_store(svc_->ipc_page->req_version, ipc_load(svc_->ipc_page->req_version) + 1);
      svc_->gpu_wake.notify_all();
    }
    svc_->worker_running = false;
    gate_->open();
    if (svc_->worker_thread.joinable()) svc_->worker_thread.join();
    if (svc_->gpu_thread.joinable()) svc_->gpu_thread.join();
    svc_->ready = false;
    svc_.reset();
    const kxapi::KovexConfig saved = saved_config();
    for (const auto& [id, dg] : saved.dg_map()) kdrv_dg_destroy(kernel_, static_cast<uint32_t>(id));
  }
  // A new process started on what the last one left in the configuration
  // file (after shutdown_with_worker_held, shutdown or crash).
  KovexService& restart() {
    kxapi::KovexConfig saved = saved_config();
    svc_.reset();
    config_ = std::make_shared<KovexConfig>();
    config_->rec() = saved;
    gate_ = std::make_shared<PassGate>();
    new_process();
    return start();
  }

  // ---- what happened -------------------------------------------------------------------
  uint64_t req_version() { return ipc_load(svc_->ipc_page->req_version); }
  KovexPhysicalDrive& pd(const std::string& guid) { return *svc_->pds.at(guid); }
  kxapi::KovexConfig saved_config() {
    std::ifstream in(root_ / "Program Files" / "Tessavolt" / "conf" / "kovex.conf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    kxapi::KovexConfig rec;
    EXPECT_TRUE(rec.ParseFromString(bytes));
    return rec;
  }
  size_t logged(const std::string& text) { return log_->count(text); }

  fs::path root_;
  std::unique_ptr<kovex::ProcessScope> scope_;
  std::shared_ptr<kovex::ManualClock> clock_;
  std::unique_ptr<host_test::LogCapture> log_;
  std::shared_ptr<kxsim::Machine> machine_;
  std::shared_ptr<KovexHandle> kernel_;
  std::shared_ptr<KovexConfig> config_;
  std::shared_ptr<TestGpuEngine> engine_;
  std::shared_ptr<TestLeds> leds_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::unique_ptr<TestListener> listener_;
  std::shared_ptr<PassGate> gate_;
  std::chrono::milliseconds kick_timeout_{std::chrono::seconds(30)};
  bool no_cc_ = false;
  std::shared_ptr<KovexService> svc_;
};

}  // namespace core_test
