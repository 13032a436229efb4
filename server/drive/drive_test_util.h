#pragma once
// Test fixtures of the storage model: stand-ins for the GPU engine's DMA
// look-ups and queue-pair table, its doorbell mapping and the LED manager, an
// event log in a temporary folder, an in-memory drive whose device answers
// are scripted, and the shared page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kovexapi.pb.h"
#include "platform/kdrv/dma_arena.h"
#include "server/base/errors.h"
#include "server/drive/drive_links.h"
#include "server/drive/physical_drive.h"
#include "server/events/event_db.h"
#include "server/base/manual_clock.h"
#include "server/os/kdrv.h"
#include "server/os/os_test_env.h"

namespace drive_test {

// Little-endian reads and writes of test buffers.
template <typename T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
void put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// The 4096-byte shared page.
struct Page {
  alignas(64) uint8_t bytes[4096] = {};
  IPCPage* ipc() { return reinterpret_cast<IPCPage*>(bytes); }
};

// Preallocated-memory table entries of the DMA space (as the driver orders them).
inline uint32_t sq_entry(uint32_t inst, uint32_t q) { return 1025 + inst * 65 + q - 1; }
inline uint32_t cq_entry(uint32_t inst, uint32_t q) { return 3105 + inst * 65 + q - 1; }
inline uint32_t dgq_sq_entry(uint32_t dg, uint32_t q) { return 1 + dg * 128 + q - 1; }
inline uint32_t dgq_cq_entry(uint32_t dg, uint32_t q) { return 513 + dg * 128 + q - 1; }
inline uint32_t dblfw_entry(uint32_t inst) { return 5185 + inst; }
inline uint32_t dg_dbl_entry(uint32_t dg) { return 5217 + dg; }

inline constexpr uint64_t kDeviceOffset = 0x7F00'0000'0000ull;

// The DMA look-ups over the simulated driver's arena (physical and host
// addresses as the driver hands them out), or over memory of the test's own.
// The host queue-pair table starts with all bytes 0xFF, as the server fills it.
class TestDMASpace : public DriveDMASpace {
 public:
  explicit TestDMASpace(std::shared_ptr<kxsim::DmaArena> arena = nullptr) : arena_(std::move(arena)) {
    table.resize(kNVMeQueuePairs);
    std::memset(table.data(), 0xFF, table.size() * sizeof(NVMeQueuePair));
  }
  static size_t block_size(uint32_t e) {
    if (e == 0 || e >= 5185) return 4096;
    if (e <= 512) return 64 * 1024;
    if (e <= 1024) return 16 * 1024;
    if (e <= 3104) return 32 * 1024;
    return 8 * 1024;
  }
  DMAAddr entry(uint32_t e) const {
    DMAAddr a{};
    if (arena_) {
      a.physical = arena_->prealloc_phys(e);
      a.host = reinterpret_cast<uint64_t>(arena_->host(a.physical));
    } else {
      auto& block = blocks_[e];
      if (block.empty()) block.assign(block_size(e), 0xEE);
      a.physical = 0x10'0000'0000ull + uint64_t{e} * 0x10000;
      a.host = reinterpret_cast<uint64_t>(block.data());
    }
    a.device = a.physical + kDeviceOffset;
    return a;
  }
  DMAAddr get_dblfw_page(uint32_t i) const override { return entry(dblfw_entry(i)); }
  DMAAddr get_dg_dbl_page(uint32_t g) const override { return entry(dg_dbl_entry(g)); }
  DMAAddr get_sq_mem(uint32_t p, uint32_t q, bool) const override { return entry(sq_entry(p, q)); }
  DMAAddr get_cq_mem(uint32_t p, uint32_t q, bool) const override { return entry(cq_entry(p, q)); }
  DMAAddr get_dgq_sq_mem(uint32_t g, uint32_t q) const override { return entry(dgq_sq_entry(g, q)); }
  DMAAddr get_dgq_cq_mem(uint32_t g, uint32_t q) const override { return entry(dgq_cq_entry(g, q)); }
  NVMeQueuePair* qp_record(uint32_t index) override { return index < table.size() ? &table[index] : nullptr; }
  void init_qp(uint32_t index, uint16_t qid, uint32_t stride, const DMAAddr& db, const DMAAddr& sq,
               const DMAAddr& cq, int kind) override {
    kinds[index] = kind;
    DriveDMASpace::init_qp(index, qid, stride, db, sq, cq, kind);
  }
  const uint8_t* record(uint32_t index) const { return reinterpret_cast<const uint8_t*>(&table[index]); }

  std::vector<NVMeQueuePair> table;
  std::map<uint32_t, int> kinds;

 private:
  std::shared_ptr<kxsim::DmaArena> arena_;
  mutable std::map<uint32_t, std::vector<uint8_t>> blocks_;
};

// Maps through the driver (IOCTL_MAP_ADDR) as the GPU device does, with a
// made-up device address; records what is queued for unmapping.
class TestGPUDevice : public DriveGPUDevice {
 public:
  explicit TestGPUDevice(std::shared_ptr<KovexHandle> kernel = nullptr) : kernel_(std::move(kernel)) {}
  DMAAddr map_host_mem(uint64_t phys, uint64_t len, bool ordinary) override {
    DMAAddr a{};
    void* host = kernel_ ? kdrv_map_addr(kernel_, phys, len) : nullptr;
    if (!host && !kernel_ && !fail) host = reinterpret_cast<void*>(0x6000'0000'0000ull + phys);
    if (!host || fail) return a;
    a.host = reinterpret_cast<uint64_t>(host);
    a.physical = phys;
    a.device = phys + kDeviceOffset;
    mapped.push_back({phys, len, ordinary});
    return a;
  }
  void queue_unmap_host_mem(uint64_t phys, uint64_t len) override { unmapped.push_back({phys, len, false}); }

  struct Range {
    uint64_t phys, len;
    bool ordinary;
  };
  std::vector<Range> mapped, unmapped;
  bool fail = false;

 private:
  std::shared_ptr<KovexHandle> kernel_;
};

// Records what the drives ask of the bay LEDs.
class TestLedManager : public DriveLedManager {
 public:
  void probe_led_bdf(uint64_t slot, int32_t n) override { calls.push_back("probe " + std::to_string(slot)); }
  int get_led_slot(uint64_t slot, int32_t* n) override {
    auto it = slots.find(slot);
    if (it == slots.end()) return -2;
    *n = it->second;
    return 0;
  }
  void update_pd_led(const LedTarget& t) override { calls.push_back("update " + std::to_string(t.pd_state)); }
  void locate_pd_led(const LedTarget& t) override { calls.push_back("locate " + std::to_string(t.pd_state)); }
  void remove_pd_led(const LedTarget& t) override { calls.push_back("remove " + t.device_path); }
  std::map<uint64_t, int32_t> slots;
  std::vector<std::string> calls;
};

// A temporary folder removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    std::random_device rd;
    path = (std::filesystem::temp_directory_path() / ("kovex_drive_" + std::to_string(rd()) + std::to_string(rd())))
               .string();
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The process-wide event log on a database of its own, with the built-in
// catalogue; afterwards the run's default folder again.
class EventLogScope {
 public:
  // Opened at once, as the service does before it makes any drive or group.
  EventLogScope() {
    KovexEventDB::release_instance();
    KovexEventDB::set_paths(dir_.path + "/event.db", dir_.path + "/none.json");
    log_ = KovexEventDB::instance();
  }
  ~EventLogScope() {
    KovexEventDB::release_instance();
    set_default_paths(default_dir());
  }
  static void set_default_paths(const std::string& dir) {
    default_dir() = dir;
    KovexEventDB::set_paths(dir + "/event.db", dir + "/none.json");
  }
  // (code, keys) of every row, in order.
  std::vector<std::pair<int32_t, EventKeys>> events() {
    std::vector<EventRecord> rows;
    auto db = KovexEventDB::instance();
    if (db) db->list_events(0, ~0ull, 0, rows);
    std::vector<std::pair<int32_t, EventKeys>> out;
    for (const auto& r : rows) out.emplace_back(r.event_type, r.event_keys);
    return out;
  }
  void clear() {
    if (auto db = KovexEventDB::instance()) db->purge_events(0, 0);
  }

 private:
  static std::string& default_dir() {
    static std::string d;
    return d;
  }
  TempDir dir_;
  std::shared_ptr<KovexEventDB> log_;
};

// A drive without a device: its device answers are scripted and its
// internal transfers land in memory (the whole drive, sparse).
class TestDrive : public KovexPhysicalDrive {
 public:
  TestDrive(const kxapi::PhysicalDriveConfig& cfg, IPCPage* ipc = nullptr,
            std::shared_ptr<DriveDMASpace> dma = nullptr, std::shared_ptr<DriveLedManager> led = nullptr)
      : KovexPhysicalDrive(nullptr, std::move(dma), nullptr, std::move(led), ipc, cfg) {}

  DMAAddr get_doorbell() override { return doorbell; }
  int get_doorbell_stride() override { return 4; }
  bool is_rotational() override { return rotational; }
  void update_led() override { ++led_updates; }
  int reset_device() override {
    ++resets;
    return next(reset_results);
  }
  int disable_device() override { return next(disable_results); }
  int dealloc() override {
    ++deallocs;
    return dealloc_result;
  }
  int get_vwc(uint8_t* on) override {
    *on = vwc;
    return 0;
  }
  int set_vwc(uint8_t on) override {
    set_vwc_calls.push_back(on);
    return 0;
  }
  int get_nsid() override { return nsid; }
  int internal_io(KdrvInternalIoReq& req) override {
    ios.push_back(req);
    if (io_fail) return io_fail;
    auto* buf = reinterpret_cast<uint8_t*>(req.buf);
    if (!buf) return 0;
    if (req.op == KDRV_IO_WRITE)
      poke(req.offset, buf, req.len);
    else if (req.op == KDRV_IO_READ)
      peek(req.offset, buf, req.len);
    return 0;
  }
  int hot_plug() override { return 0; }
  int hot_remove() override {
    ++hot_removes;
    refresh_state(PD_REFRESH_MISSING);
    return 0;
  }
  // Bytes straight on the medium (4 KiB pages, zero where never written).
  void poke(uint64_t offset, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len;) {
      const uint64_t at = offset + i, page = at / 4096, in = at % 4096;
      const size_t n = std::min<size_t>(len - i, 4096 - in);
      auto& pg = media[page];
      if (pg.empty()) pg.assign(4096, 0);
      std::memcpy(pg.data() + in, p + i, n);
      i += n;
    }
  }
  void peek(uint64_t offset, void* data, size_t len) const {
    auto* p = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < len;) {
      const uint64_t at = offset + i, page = at / 4096, in = at % 4096;
      const size_t n = std::min<size_t>(len - i, 4096 - in);
      auto it = media.find(page);
      if (it == media.end())
        std::memset(p + i, 0, n);
      else
        std::memcpy(p + i, it->second.data() + in, n);
      i += n;
    }
  }

  static int next(std::deque<int>& q) {
    if (q.empty()) return 0;
    int v = q.front();
    q.pop_front();
    return v;
  }

  DMAAddr doorbell{};
  bool rotational = false;
  int led_updates = 0;
  std::deque<int> reset_results, disable_results;
  int resets = 0;
  int dealloc_result = 0;
  int deallocs = 0;
  uint8_t vwc = 0;
  std::vector<uint8_t> set_vwc_calls;
  int nsid = 1;
  int io_fail = 0;
  int hot_removes = 0;
  std::vector<KdrvInternalIoReq> ios;
  std::map<uint64_t, std::vector<uint8_t>> media;
};

inline kxapi::PhysicalDriveConfig pd_config(int pd_id, const std::string& guid, int type = kxapi::PDT_FAKE,
                                            uint32_t flags = 0) {
  kxapi::PhysicalDriveConfig c;
  c.set_pd_id(pd_id);
  c.set_dg_id(-1);
  c.set_guid(guid);
  c.set_flags(flags);
  c.set_rebuild_pos(KOVEX_NO_POS);
  c.set_pd_type(static_cast<kxapi::PhysicalDriveType>(type));
  c.set_timeout_ms(20000);
  return c;
}

// A drive in a given state with a kernel instance, ready for a group.
inline std::shared_ptr<TestDrive> test_drive(int pd_id, IPCPage* ipc = nullptr, uint64_t sectors = 1 << 20) {
  auto d = std::make_shared<TestDrive>(pd_config(pd_id, "guid-" + std::to_string(pd_id)), ipc);
  d->kernel_id = pd_id;
  d->usable_sectors = sectors;
  d->nrq = 65;
  d->qlen = 9;
  d->lba_shift = 9;
  d->refresh_state(PD_REFRESH_DERIVE);
  return d;
}

// A simulated machine with the driver's interface open, the DMA look-ups over
// its arena, a GPU mapping through the driver, LEDs that record, the shared
// page and a clock that only moves when told (or slept on).
class DriveMachineTest : public kovex_os_test::MachineTest {
 protected:
  void boot_drives(const char* yaml) {
    clock_ = std::make_shared<kovex::ManualClock>();
    kovex::Clock::set(clock_);
    boot(yaml);
    kernel_ = open_kovex_kernel_interface();
    ASSERT_TRUE(kernel_);
    dma_ = std::make_shared<TestDMASpace>(m().arena());
    gpu_ = std::make_shared<TestGPUDevice>(kernel_);
    leds_ = std::make_shared<TestLedManager>();
  }
  void TearDown() override {
    kernel_.reset();
    kxsim::clear_faults();
    MachineTest::TearDown();
    kovex::Clock::set(nullptr);
  }
  size_t journal_count(uint32_t code) {
    size_t n = 0;
    for (const auto& e : m().driver().journal()) n += e.code == code;
    return n;
  }

  std::shared_ptr<kovex::ManualClock> clock_;
  std::shared_ptr<KovexHandle> kernel_;
  std::shared_ptr<TestDMASpace> dma_;
  std::shared_ptr<TestGPUDevice> gpu_;
  std::shared_ptr<TestLedManager> leds_;
  Page page_;
};

}  // namespace drive_test
