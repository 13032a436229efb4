// A seeded fault schedule over one drive group under the real server core
// (its worker and GPU threads, the kernels on the CPU device, the simulated
// machine): writes and reads checked against a model of acknowledged data,
// member faults, pulls and returns, arrival events of drives that are there,
// kicks, worker passes held and let go, orderly stops and crashes with
// restarts, rebuilds, resyncs, initialisations, consistency checks over
// planted inconsistencies, hot-spare swaps and replacements.
//
// After every step: every block reads back as the last acknowledged write
// (or a write since then that failed or was never answered) or the read
// fails; no command waits much past the members' time-out; and a settle step
// brings a group whose members are all back and good to OPTIMAL within a
// bounded number of worker passes.
//
// KOVEX_SCHED_SEEDS: the seeds ("7", "1-200", "3,5"; default 1-5), one test
// each (Seeds/TrustSchedule.Holds/seedN). KOVEX_SCHED_STEPS: steps per seed
// (default 60; under a sanitizer seeds 1-2 of 25 steps). KOVEX_SCHED_SKIP:
// kinds of step left out (another schedule; see step()). A failing seed prints its schedule, one step a line, and the
// command that replays it.
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <exception>

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>

#include "platform/win/sim_notify.h"
#include "server/drive/model_enums.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/gpu/device/raid_layout.h"
#include "server/handlers/kovex_handlers.h"
#include "server/host/core_test_support.h"
#include "server/host/current_objects.h"
#include "server/host/device_events.h"
#include "server/host/trust_schedule.h"

using namespace core_test;
using namespace trust_schedule;

namespace {

// A schedule that ends the process says where (a thread left joinable, an
// exception nobody catches).
const bool kTerminateTrace = [] {
  std::set_terminate([] {
    void* frames[64];
    const int n = backtrace(frames, 64);
    std::fputs("terminate: the stack of the thread that called it\n", stderr);
    backtrace_symbols_fd(frames, n, 2);
    std::abort();
  });
  return true;
}();

// Five drives: the members, a spare or a drive for replacements (under the
// inbox driver, as a new drive arrives), and the system disk.
std::string machine_file(bool free_drive) {
  std::string y = R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: true, kern_pages: 2048, gpu_pages: 4096}
drives:
)";
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    y += "  - {name: n" + n + ", nqn: \"nqn.test:n" + n + "\", serial: SN" + n +
         ", size: 32MiB, reserved_tail: 4MiB, pci: \"0000:3" + "bcdef"[i] + ":00.0\", bridge: \"0000:3a:0" + n +
         ".0\", slot: " + std::to_string(i + 1) + ", driver: " + (i == 4 && free_drive ? "inbox" : "product") + "}\n";
  }
  return y + "  - {name: sys, kind: sata, size: 1GiB, system_disk: true}\ngpu: {multiprocessors: 10}\n";
}

constexpr uint64_t kMemberBlocks = 2048;  // of each member
constexpr uint64_t kVdBlocks = 1024;      // the volume: the group's first blocks
// Inconsistencies are planted in member blocks past every level's volume
// rows (and past the mirror halves of RAID10's volume rows): the check finds
// them, no read of the volume ever meets them.
constexpr uint64_t kPlantFirst = 1536;
// Device time runs this much faster than real time: a member's 8 s time-out
// passes in 0.8 s.
constexpr double kDeviceScale = 10;
constexpr auto kMemberTimeout = std::chrono::seconds(8);

struct Level {
  const char* name;
  kxapi::DriveGroupMode mode;
  int members;
  int tolerates;    // members that may be out at once
  int spare;        // drive id of a global hot spare, or -1
  int free_drive;   // a drive outside the configuration for replacements, or -1
};

const Level kLevels[] = {
    {"RAID1x2", kxapi::DGM_RAID1, 2, 1, -1, 4},
    {"RAID1x3", kxapi::DGM_RAID1, 3, 2, 3, 4},
    {"RAID10", kxapi::DGM_RAID10, 4, 1, -1, 4},
    {"RAID5", kxapi::DGM_RAID5, 4, 1, 4, -1},
    {"RAID6", kxapi::DGM_RAID6, 4, 2, -1, 4},
};

uint64_t group_blocks(const Level& l) {
  switch (l.mode) {
    case kxapi::DGM_RAID1: return kMemberBlocks;
    case kxapi::DGM_RAID10: return kMemberBlocks * l.members / 2;
    case kxapi::DGM_RAID5: return kMemberBlocks * (l.members - 1);
    default: return kMemberBlocks * (l.members - 2);
  }
}

// Under a sanitizer every step is many times slower: fewer of them by default.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr const char* kDefaultSeeds = "1-2";
constexpr int kDefaultSteps = 25;
#else
constexpr const char* kDefaultSeeds = "1-5";
constexpr int kDefaultSteps = 60;
#endif

std::vector<uint64_t> seed_list() {
  const char* s = std::getenv("KOVEX_SCHED_SEEDS");
  return parse_seeds(s && *s ? s : kDefaultSeeds);
}

int steps_per_seed() {
  const char* s = std::getenv("KOVEX_SCHED_STEPS");
  return s && *s ? std::atoi(s) : kDefaultSteps;
}

std::string name_of(const std::string& guid) { return guid.substr(guid.rfind(':') + 1); }

// A copy of `src` holding only its data extents (the drives are sparse files).
bool copy_sparse(const fs::path& src, const fs::path& dst) {
  const int in = ::open(src.c_str(), O_RDONLY);
  if (in < 0) return false;
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  const off_t size = ::lseek(in, 0, SEEK_END);
  bool ok = ::ftruncate(out, size) == 0;
  std::vector<char> buf(1 << 20);
  for (off_t pos = 0; ok && pos < size;) {
    const off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t at = data; ok && at < hole;) {
      const ssize_t n = ::pread(in, buf.data(), std::min<off_t>(buf.size(), hole - at), at);
      ok = n > 0 && ::pwrite(out, buf.data(), n, at) == n;
      at += n;
    }
    pos = hole;
  }
  ::close(in);
  ::close(out);
  return ok;
}

class TrustSchedule : public CoreTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    sim_before_ = kxsim::cuda_sim_config();
    kxsim::CudaSimConfig c = sim_before_;
    c.time_scale = kDeviceScale;
    kxsim::cuda_configure(kxsim::cuda_device_spec(), c);
    // What device time the members' time-out takes in real time, as the
    // CPU device stretches it under sanitizers.
    timeout_real_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        kMemberTimeout * (kxsim::kSanitizerSlowdown / kDeviceScale));
    op_bound_ = 3 * timeout_real_ + std::chrono::seconds(5);
  }
  void TearDown() override {
    quiet_down();
    CoreTest::TearDown();
    std::error_code ec;
    fs::remove_all(kept_dir(), ec);
    kxsim::cuda_configure(kxsim::cuda_device_spec(), sim_before_);
  }

  // ---- the schedule's record ----------------------------------------------------------
  void note(const std::string& line) {
    steps_.push_back(line);
    // The log also shows the condition word of each drive instance as the step begins.
    std::string words;
    if (svc_ && svc_->ipc_page)
      for (uint32_t i = 0; i < 6; ++i) words += " " + std::to_string(ipc_load(svc_->ipc_page->pd_state[i]));
    spdlog::info("schedule step {}: {} [conditions:{}]", steps_.size() - 1, line, words);
  }
  std::string schedule_text() const {
    std::ostringstream o;
    for (size_t i = 0; i < steps_.size(); ++i) o << "  " << i << ": " << steps_[i] << "\n";
    return o.str();
  }
  // The first violation ends the seed; it says where. (Writers of a burst
  // report from their own threads.)
  void violate(const std::string& what) {
    std::lock_guard g(violation_mu_);
    if (violation_.empty()) violation_ = "step " + std::to_string(steps_.size() - 1) + ": " + what;
    failed_ = true;
  }
  bool failed() const { return failed_.load(); }

  // ---- the service -------------------------------------------------------------------
  KovexService& svc() { return *svc_; }
  // A service started on the configuration in config_, its device events
  // delivered, its passes held or paced as the schedule has them.
  void up() {
    gate_ = std::make_shared<PassGate>();
    gate_->set_pace(std::chrono::milliseconds(20));
    make_service();
    const int rc = svc_->init(false);
    if (rc != 0) {
      violate("the service does not start: " + std::to_string(rc));
      return;
    }
    handlers_ = std::make_shared<KovexRequestHandlers>(svc_);
    current_service.set(svc_.get());
    start_console_device_thread(kernel_->get());
    if (!held_) gate_->open();
  }
  void quiet_down() {
    stop_console_device_thread();
    current_service.clear();
    handlers_.reset();
  }
  // The next process on the same drives and configuration file.
  void reboot_machine(const std::function<void()>& while_off = {}) {
    svc_.reset();
    KovexEventDB::release_instance();
    // A new process has a new engine (it opens NVML again).
    engine_ = std::make_shared<TestGpuEngine>();
    engine_->real_kernels = true;
    kernel_.reset();
    machine_.reset();
    if (while_off) while_off();
    pulled_.clear();
    faulted_.clear();
    boot(yaml_.c_str());
    deep_verify_ = true;
    auto rec = saved_config();
    config_ = std::make_shared<KovexConfig>();
    config_->rec() = rec;
    new_process();
    up();
  }
  void orderly_restart() {
    quiet_down();
    if (!shutdown()) {
      violate("the orderly stop was refused");
      stop_service();
    }
    reboot_machine();
  }
  // A crash: at one instant the drives and the configuration file take
  // nothing more; what they hold then is what the next process finds. The
  // old process's threads are ended by hand afterwards (against drives that
  // no longer matter: their files are put back as they were at the instant).
  void crash_restart() {
    crash();
    restart_after_crash();
  }
  fs::path conf_dir() const { return root_ / "Program Files" / "Tessavolt" / "conf"; }
  fs::path drive_dir() const { return root_ / "sim" / "drives"; }
  fs::path kept_dir() const { return root_.string() + ".crash"; }
  // The instant: the drives and the configuration file as they are now are kept.
  void crash() {
    const fs::path conf = conf_dir(), drives = drive_dir(), keep = kept_dir();
    fs::remove_all(keep);
    fs::create_directories(keep / "conf");
    fs::create_directories(keep / "drives");
    crashed_.store(true);  // what is answered from here on was never answered
    kxsim::fail_next("CreateFileA", -1, ERROR_ACCESS_DENIED, "kovex.conf");
    kxsim::fail_next("MoveFileExA", -1, ERROR_ACCESS_DENIED, "kovex.conf");
    machine_->freeze_drives(true);
    for (const auto& e : fs::directory_iterator(conf))
      if (e.is_regular_file()) fs::copy_file(e.path(), keep / "conf" / e.path().filename());
    for (const auto& e : fs::directory_iterator(drives))
      if (e.is_regular_file() && !copy_sparse(e.path(), keep / "drives" / e.path().filename()))
        violate("cannot keep " + e.path().string());
  }
  // The old process's threads ended by hand; the next one starts on what was kept.
  void restart_after_crash() {
    const fs::path conf = conf_dir(), drives = drive_dir(), keep = kept_dir();
    kxsim::clear_faults();
    machine_->freeze_drives(false);
    quiet_down();
    end_service_threads(true);
    reboot_machine([&] {
      for (const auto& e : fs::directory_iterator(conf)) fs::remove(e.path());
      for (const auto& e : fs::directory_iterator(keep / "conf")) fs::rename(e.path(), conf / e.path().filename());
      for (const auto& e : fs::directory_iterator(keep / "drives")) fs::rename(e.path(), drives / e.path().filename());
      fs::remove_all(keep);
    });
    crashed_.store(false);
  }

  // ---- the volume and the model ----------------------------------------------------------
  std::shared_ptr<kxsim::VdVolume> volume() { return machine_ ? machine_->driver().volume(vd_key(0, 0)) : nullptr; }
  // One command's time against the bound; false when it failed. `v`: the
  // volume as a burst's writer holds it (null: the current one).
  bool timed_io(bool write, uint64_t block, uint64_t count, uint8_t* buf, std::shared_ptr<kxsim::VdVolume> v = {}) {
    if (!v) v = volume();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = v && (write ? v->write(block * kBlock, buf, count * kBlock) : v->read(block * kBlock, buf, count * kBlock));
    const auto took = std::chrono::steady_clock::now() - t0;
    if (took > op_bound_ && !crashed_.load()) {  // a crashed process answers nothing
      violate(std::string(write ? "a write" : "a read") + " of blocks " + std::to_string(block) + "+" +
              std::to_string(count) + " took " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
              " ms (the members' time-out is " + std::to_string(timeout_real_.count()) + " ms)");
    }
    return ok;
  }
  void write_blocks(uint64_t block, uint64_t count, std::shared_ptr<kxsim::VdVolume> v = {}) {
    std::vector<uint8_t> buf(count * kBlock);
    std::vector<uint64_t> values(count);
    {
      std::lock_guard g(model_mu_);
      for (uint64_t i = 0; i < count; ++i) {
        values[i] = ((next_write_++) << 16) | ((block + i) & 0xFFFF);
        fill_block(buf.data() + i * kBlock, values[i]);
      }
    }
    const bool ok = timed_io(true, block, count, buf.data(), std::move(v));
    std::lock_guard g(model_mu_);
    // Answered after the crash instant counts as never answered.
    const bool acked = ok && !crashed_.load();
    for (uint64_t i = 0; i < count; ++i) {
      Cell& c = model_[block + i];
      if (acked) {
        c.acked = values[i];
        c.maybe.clear();
      } else {
        c.maybe.push_back(values[i]);
      }
    }
  }
  // What each member holds of group block `block` where the layout puts its
  // data (for a failure's message).
  std::string members_view(uint64_t block) {
    const uint16_t level = level_->mode == kxapi::DGM_RAID1    ? raid::kRaid1
                           : level_->mode == kxapi::DGM_RAID10 ? raid::kRaid10
                           : level_->mode == kxapi::DGM_RAID5  ? raid::kRaid5
                                                               : raid::kRaid6;
    const raid::Geometry g = raid::geometry(level, level_->members, group_blocks(*level_));
    std::vector<std::pair<uint32_t, uint64_t>> at;  // slot, member block
    if (level == raid::kRaid1) {
      for (uint32_t m = 0; m < g.n; ++m) at.push_back({m, block});
    } else if (level == raid::kRaid10) {
      at.push_back({static_cast<uint32_t>(block % g.n), block / g.n});
      at.push_back({static_cast<uint32_t>(g.n - 1 - block % g.n), g.half + block / g.n});
    } else {
      at.push_back({raid::data_member(g, block / g.d, static_cast<uint32_t>(block % g.d)), block / g.d});
    }
    std::ostringstream o;
    std::vector<std::string> names;
    {
      std::lock_guard l(svc_->service_mutex);
      auto it = svc_->dgs.find(0);
      if (it != svc_->dgs.end())
        for (const auto& m : it->second->members) names.push_back(m ? name_of(m->guid) : "?");
    }
    std::vector<uint8_t> buf(kBlock);
    for (const auto& [slot, mb] : at) {
      const std::string name = slot < names.size() ? names[slot] : "?";
      auto c = machine_->controller(name);
      o << " slot " << slot << " (" << name << ") member block " << mb << ": ";
      if (!c || !c->read_bytes(mb * kBlock, buf.data(), kBlock)) {
        o << "unreadable;";
        continue;
      }
      const uint64_t v = block_value(buf.data());
      o << (v == ~0ull ? std::string("junk") : "#" + std::to_string(v >> 16)) << ";";
    }
    return o.str();
  }
  std::string describe(uint64_t block, uint64_t got) {
    const Cell& c = model_[block];
    std::ostringstream o;
    o << "block " << block << " reads ";
    if (got == ~0ull)
      o << "bytes no write wrote";
    else
      o << "write #" << (got >> 16) << (got == 0 ? " (never written)" : "");
    o << "; acknowledged: #" << (c.acked >> 16);
    if (!c.maybe.empty()) {
      o << ", unanswered/failed:";
      for (uint64_t m : c.maybe) o << " #" << (m >> 16);
    }
    o << "; the members hold:" << members_view(block);
    return o.str();
  }
  // Reads [block, block + count) and checks every block that came back.
  void check_range(uint64_t block, uint64_t count, std::shared_ptr<kxsim::VdVolume> v = {}) {
    std::vector<uint8_t> buf(count * kBlock);
    if (!timed_io(false, block, count, buf.data(), std::move(v))) return;  // an error is an answer
    std::lock_guard g(model_mu_);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t v = block_value(buf.data() + i * kBlock);
      if (!model_[block + i].allows(v)) {
        violate(describe(block + i, v));
        return;
      }
    }
  }
  // The whole volume, `rounds` times (reads spread over the queues, so every
  // engine worker and every choice of mirror gets its turn).
  void verify(int rounds) {
    for (int r = 0; r < rounds && !failed(); ++r)
      for (uint64_t b = 0; b < kVdBlocks && !failed(); b += 256) check_range(b, 256);
  }

  // ---- the drive model ---------------------------------------------------------------------
  struct Member {
    std::string guid, name;
    int32_t pd_id, state;
  };
  std::vector<Member> members() {
    std::vector<Member> out;
    std::lock_guard g(svc_->service_mutex);
    auto it = svc_->dgs.find(0);
    if (it == svc_->dgs.end()) return out;
    for (const auto& m : it->second->members)
      if (m) out.push_back({m->guid, name_of(m->guid), static_cast<int32_t>(m->pd_id), m->state});
    return out;
  }
  int32_t dg_state() {
    std::lock_guard g(svc_->service_mutex);
    auto it = svc_->dgs.find(0);
    return it == svc_->dgs.end() ? -1 : it->second->state;
  }
  std::string model_text() {
    std::ostringstream o;
    o << "DG0 " << dg_state_name(dg_state());
    for (const auto& m : members()) o << " " << m.name << "=" << pd_state_name(m.state);
    return o.str();
  }
  // Members not to be counted on: pulled, with a fault armed, or not online.
  std::set<std::string> out_of_service() {
    std::set<std::string> out(pulled_.begin(), pulled_.end());
    for (const auto& [n, k] : faulted_) out.insert(n);
    for (const auto& m : members())
      if (m.state != kxapi::PDS_ONLINE) out.insert(m.name);
    return out;
  }
  grpc::Status edit_pd(int32_t pd_id, const std::string& attr, const std::string& val) {
    kxapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id);
    req.set_attr(attr);
    req.set_val(val);
    kxapi::PhysicalDriveEditReply reply;
    return handlers_->PhysicalDriveEdit(nullptr, &req, &reply);
  }
  // A drive of the machine that no group or spare list holds.
  std::string free_drive() {
    std::lock_guard g(svc_->service_mutex);
    for (int i = 0; i < 5; ++i) {
      if (svc_->pds.count(nqn(i))) continue;
      if (pulled_.count("n" + std::to_string(i))) continue;
      return nqn(i);
    }
    return {};
  }

  // A drive that left use (removed, offlined, found missing) gives its
  // doorbell page back after the generation: while it is still mapped, it
  // is queued for that.
  void check_unmapping() {
    std::lock_guard g(svc_->service_mutex);
    for (const auto& [guid, pd] : svc_->pds) {
      auto* nvme = dynamic_cast<NVMePCIDrive*>(pd.get());
      if (!nvme || nvme->dblfwd || nvme->doorbell_map.physical == 0) continue;
      if (pd->state != kxapi::PDS_MISSING && pd->state != kxapi::PDS_OFFLINE) continue;
      if (std::find(svc_->pds_to_unmap.begin(), svc_->pds_to_unmap.end(), pd) != svc_->pds_to_unmap.end()) continue;
      violate(name_of(guid) + " is " + pd_state_name(pd->state) +
              " with its doorbell still mapped for the GPU and not queued for unmapping");
    }
  }

  // ---- settle: everything undone, the group optimal within a bound of passes -----------------
  void settle() {
    deep_verify_ = true;
    for (int i = 0; i < 5; ++i)
      if (auto c = machine_->controller("n" + std::to_string(i))) c->clear_io_faults();
    faulted_.clear();
    for (const auto& n : std::vector<std::string>(pulled_.begin(), pulled_.end())) return_drive(n);
    // A member the kernels found missing while it stayed in its bay is reseated.
    for (const auto& m : members()) {
      if (m.state != kxapi::PDS_MISSING) continue;
      ASSERT_EQ(machine_->pull(m.name), "");
      kxsim::flush_notifications();
      return_drive(m.name);
    }
    // A fault taken before the clear still fails or times out its command:
    // it is reported within the members' time-out.
    std::this_thread::sleep_for(timeout_real_ + std::chrono::milliseconds(200));
    gate_->open();
    const uint64_t passes0 = gate_->finished();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    constexpr uint64_t kMaxPasses = 3000;  // 60 s of 20 ms pauses
    for (;;) {
      const int32_t state = dg_state();
      if (state == kxapi::DGS_FAILED) {
        // Inconsistent for good (a parity group dirty while degraded, a
        // mirror that lost a member while initialising): nothing brings it back.
        note("(settle: the group is failed for good)");
        break;
      }
      bool whole = state == kxapi::DGS_OPTIMAL;
      for (const auto& m : members()) {
        if (m.state == kxapi::PDS_FAILED) edit_pd(m.pd_id, "marker", "good");
        if (m.state == kxapi::PDS_OFFLINE) edit_pd(m.pd_id, "marker", "online");
        whole &= m.state == kxapi::PDS_ONLINE;
      }
      const uint64_t passes = gate_->finished() - passes0;
      // Whole as the worker has seen it: two passes at least, so that a
      // report the kernels made before the faults were cleared is taken.
      if (whole && passes >= 2) break;
      if (passes > kMaxPasses || std::chrono::steady_clock::now() > deadline) {
        violate("not optimal after " + std::to_string(passes) + " passes: " + model_text());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (held_) gate_->close();
  }
  void return_drive(const std::string& name) {
    deep_verify_ = true;
    ASSERT_EQ(machine_->reinsert(name), "");
    pulled_.erase(name);
    kxsim::flush_notifications();
    const std::string guid = "nqn.test:" + name;
    const bool back = wait_until(
        [&] {
          std::lock_guard g(svc_->service_mutex);
          auto it = svc_->pds.find(guid);
          return it == svc_->pds.end() || it->second->state != kxapi::PDS_MISSING;
        },
        std::chrono::seconds(20));
    if (!back) violate(name + " returned but stays missing");
  }

  // ---- the steps -----------------------------------------------------------------------------
  template <typename T>
  T pick(std::mt19937_64& r, const std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(r)];
  }
  uint64_t below(std::mt19937_64& r, uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(r); }

  void arm_fault(std::mt19937_64& r, const std::string& name) {
    static const char* kinds[] = {"media", "transfer", "no-completion", "late", "late-landing"};
    const int kind = static_cast<int>(below(r, 5));
    const uint8_t opcode = pick<uint8_t>(r, {0x01, 0x02, 0xFF});  // write, read, any
    const int count = pick<int>(r, {1, 1, 2, 3, -1});
    kxsim::NvmeFault f;
    f.kind = std::array{kxsim::NvmeFaultKind::MediaError, kxsim::NvmeFaultKind::TransferError,
                        kxsim::NvmeFaultKind::NoCompletion, kxsim::NvmeFaultKind::Latency,
                        kxsim::NvmeFaultKind::CompleteAfter}[kind];
    f.opcode = opcode;
    f.remaining = kind == 2 || kind >= 3 ? 1 : count;
    f.latency = std::chrono::duration_cast<std::chrono::microseconds>(2 * timeout_real_);
    const bool ranged = below(r, 2) == 0;
    if (ranged) {
      f.lba_first = below(r, kMemberBlocks / 2) * 8;
      f.lba_last = f.lba_first + 64 * 8 - 1;
    }
    note("fault " + name + " " + kinds[kind] + " op=" + std::to_string(opcode) + " count=" +
         std::to_string(f.remaining) + (ranged ? " lba=" + std::to_string(f.lba_first) : ""));
    machine_->controller(name)->add_io_fault(f);
    faulted_[name] = kind;
  }

  // Several writers on blocks of their own, each going on while another's
  // command is still unanswered: a command a member never answers must be
  // given up while other commands reach that member.
  void burst(std::mt19937_64& r, bool crash_during, int writers = 3) {
    const uint64_t seed = r();
    note(std::string("burst") + (crash_during ? " then crash" : ""));
    using Clock = std::chrono::steady_clock;
    // When each writer's command under way started (0: none under way).
    std::vector<std::atomic<int64_t>> started(writers);
    for (auto& s : started) s = 0;
    // 0: no other command under way; 1: some, all young; 2: one under way
    // much longer than commands take here.
    auto others = [&](int self) {
      const int64_t now = Clock::now().time_since_epoch().count();
      int seen = 0;
      for (int i = 0; i < writers; ++i) {
        const int64_t t0 = started[i].load();
        if (i == self || t0 == 0) continue;
        if (now - t0 > std::chrono::nanoseconds(timeout_real_ / 4).count()) return 2;
        seen = 1;
      }
      return seen;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto vol = volume();
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 tr(seed + t);
        const auto end = Clock::now() + op_bound_ + std::chrono::seconds(1);
        for (int done = 0; !stop && !failed(); ++done) {
          // Past its own share a writer goes on only to load a member while
          // another's command waits; it waits to see whether one does.
          int o = 0;
          while (done >= 8 && Clock::now() < end && (o = others(t)) == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (done >= 8 && (o == 0 || Clock::now() > end)) break;
          // Thread t owns the 32-block chunks c with c % writers == t.
          const uint64_t chunk = below(tr, kVdBlocks / 32 / writers) * writers + t;  // < kVdBlocks / 32
          const uint64_t block = chunk * 32 + below(tr, 24), count = 1 + below(tr, 8);
          started[t] = Clock::now().time_since_epoch().count();
          if (below(tr, 3) == 0)
            check_range(block, count, vol);
          else
            write_blocks(block, count, vol);
          started[t] = 0;
        }
      });
    }
    if (crash_during) {
      // Writes under way at the instant may or may not land; the writers
      // are done before the old process goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(below(r, 30)));
      crash();
      stop = true;
      for (auto& t : threads) t.join();
      restart_after_crash();
      return;
    }
    for (auto& t : threads) t.join();
  }

  void plant(std::mt19937_64& r, int count) {
    const auto ms = members();
    note("plant " + std::to_string(count));
    std::vector<uint8_t> junk(kBlock);
    for (int i = 0; i < count; ++i) {
      const auto& m = ms[below(r, ms.size())];
      if (pulled_.count(m.name)) continue;
      const uint64_t b = kPlantFirst + below(r, kMemberBlocks - kPlantFirst);
      fill_block(junk.data(), r() | 1);
      machine_->controller(m.name)->write_bytes(b * kBlock, junk.data(), kBlock);
    }
  }

  // KOVEX_SCHED_SKIP: kinds of step left out ("crash,fault-write-crash";
  // "init": no group starts initialising), to look past a fault that a
  // schedule keeps finding first.
  static bool skipped(const std::string& kind) {
    const char* skip = std::getenv("KOVEX_SCHED_SKIP");
    return skip && (std::string(",") + skip + ",").find("," + kind + ",") != std::string::npos;
  }

  void step(std::mt19937_64& r, const Level& level) {
    const auto ms = members();
    const auto out = out_of_service();
    std::vector<std::string> healthy;
    for (const auto& m : ms)
      if (!out.count(m.name)) healthy.push_back(m.name);
    const bool room = static_cast<int>(out.size()) < level.tolerates && !healthy.empty();

    // What may happen now, weighted by repetition.
    std::vector<std::string> choices = {"write", "write", "write", "write", "write", "read", "read",
                                        "kick",  "kick",  "passes", "hold", "go", "arrive", "burst",
                                        "stop",  "crash", "check", "plant", "edit"};
    if (room)
      choices.insert(choices.end(), {"fault", "fault", "fault", "pull", "fault-write-crash", "fault-write-stop",
                                     "fault-write-arrive", "stall-burst", "unstoppable"});
    if (!pulled_.empty()) choices.insert(choices.end(), {"return", "return"});
    if (!out.empty()) choices.insert(choices.end(), {"settle", "clear", "good"});
    if (level.free_drive >= 0) choices.push_back("replace");
    std::erase_if(choices, [&](const std::string& c) { return skipped(c); });
    const std::string what = pick(r, choices);

    if (what == "write") {
      const uint64_t b = below(r, kVdBlocks), n = std::min<uint64_t>(1 + below(r, 64), kVdBlocks - b);
      note("write " + std::to_string(b) + "+" + std::to_string(n));
      write_blocks(b, n);
    } else if (what == "read") {
      const uint64_t b = below(r, kVdBlocks), n = std::min<uint64_t>(1 + below(r, 64), kVdBlocks - b);
      note("read " + std::to_string(b) + "+" + std::to_string(n));
      check_range(b, n);
    } else if (what == "fault") {
      arm_fault(r, pick(r, healthy));
    } else if (what == "fault-write-crash" || what == "fault-write-stop" || what == "fault-write-arrive") {
      // The moment a write that lost a member has its answer: a crash, an
      // orderly stop, or an arrival event for that member.
      const std::string name = pick(r, healthy);
      kxsim::NvmeFault f{pick(r, std::vector{kxsim::NvmeFaultKind::MediaError, kxsim::NvmeFaultKind::TransferError}),
                         0, 0x01, 0, ~0ull, -1, {}};
      machine_->controller(name)->add_io_fault(f);
      faulted_[name] = 0;
      const uint64_t b = below(r, kVdBlocks - 64);
      const std::string then = what.substr(what.rfind('-') + 1);
      note("fault " + name + " writes, write " + std::to_string(b) + "+64, " + then);
      write_blocks(b, 64);
      if (then == "crash") {
        crash_restart();
      } else if (then == "stop") {
        orderly_restart();
      } else {
        machine_->controller(name)->clear_io_faults();  // it answers again, with what it held before
        faulted_.erase(name);
        auto m = std::find_if(ms.begin(), ms.end(), [&](const Member& x) { return x.name == name; });
        deep_verify_ = true;
        std::lock_guard g(svc_->service_mutex);
        if (svc_->handle_pd_added(m->guid, false)) svc_->kick_gpu_thread(false);
      }
    } else if (what == "unstoppable") {
      // A member answers one command past the time-out, moving its data
      // then, and its controller cannot be stopped when the kernels give
      // the command up: its pages must not serve another command meanwhile.
      const std::string name = pick(r, healthy);
      note("fault " + name + " late-landing count=1, its controller cannot be stopped, then");
      machine_->controller(name)->add_io_fault(
          {kxsim::NvmeFaultKind::CompleteAfter, 0, 0xFF, 0, ~0ull, 1,
           std::chrono::duration_cast<std::chrono::microseconds>(2 * timeout_real_)});
      faulted_[name] = 4;
      kxsim::fail_next("DeviceIoControl", 4, ERROR_IO_DEVICE, std::to_string(IOCTL_PCI_NVME_CTRLER_DISABLE));
      kxsim::fail_next("DeviceIoControl", 4, ERROR_IO_DEVICE, std::to_string(IOCTL_BLK_RESET));
      burst(r, false);
      kxsim::clear_faults();
    } else if (what == "stall-burst") {
      // A command one member never answers, under load that keeps reaching that member.
      const std::string name = pick(r, healthy);
      note("fault " + name + " no-completion count=1, then");
      machine_->controller(name)->add_io_fault({kxsim::NvmeFaultKind::NoCompletion, 0, 0xFF, 0, ~0ull, 1, {}});
      faulted_[name] = 2;
      burst(r, false, 8);  // enough writers that some share the stalled command's queue
    } else if (what == "clear") {
      const std::string name = pick(r, std::vector<std::string>(out.begin(), out.end()));
      note("clear " + name);
      if (auto c = machine_->controller(name)) c->clear_io_faults();
      faulted_.erase(name);
    } else if (what == "pull") {
      const std::string name = pick(r, healthy);
      note("pull " + name);
      ASSERT_EQ(machine_->pull(name), "");
      pulled_.insert(name);
      kxsim::flush_notifications();
    } else if (what == "return") {
      const std::string name = pick(r, std::vector<std::string>(pulled_.begin(), pulled_.end()));
      note("return " + name);
      return_drive(name);
    } else if (what == "arrive") {
      // An arrival event for a drive that is there (one whose removal went unseen).
      const auto& m = ms[below(r, ms.size())];
      if (pulled_.count(m.name)) return note("arrive " + m.name + " (pulled: nothing)");
      note("arrive " + m.name);
      deep_verify_ = true;
      std::lock_guard g(svc_->service_mutex);
      if (svc_->handle_pd_added(m.guid, false)) svc_->kick_gpu_thread(false);
    } else if (what == "kick") {
      note("kick");
      std::lock_guard g(svc_->service_mutex);
      svc_->kick_gpu_thread(false);
    } else if (what == "passes") {
      const int n = 1 + static_cast<int>(below(r, 3));
      note("passes " + std::to_string(n));
      if (held_) gate_->run(n);
    } else if (what == "hold") {
      note("hold");
      held_ = true;
      gate_->close();
    } else if (what == "go") {
      note("go");
      held_ = false;
      gate_->open();
    } else if (what == "burst") {
      burst(r, below(r, 4) == 0);
    } else if (what == "stop") {
      note("stop, start");
      orderly_restart();
    } else if (what == "crash") {
      note("crash, start");
      crash_restart();
    } else if (what == "check") {
      static const std::pair<kxapi::CCPolicy, const char*> policies[] = {
          {kxapi::CCP_AUTO_FIX, "auto-fix"}, {kxapi::CCP_STOP_ON_ERROR, "stop-on-error"}, {kxapi::CCP_NONE, "none"}};
      const auto& [p, pname] = policies[below(r, 3)];
      note(std::string("check ") + pname);
      kxapi::CCStartManualTaskRequest req;
      req.add_dg_ids(0);
      req.set_policy(p);
      kxapi::Void v;
      handlers_->CCStartManualTask(nullptr, &req, &v);
    } else if (what == "plant") {
      plant(r, pick<int>(r, {1, 3, 100}));
      if (below(r, 2) == 0) {
        note("stop check");
        kxapi::Void in, o;
        handlers_->CCStopCurrentTask(nullptr, &in, &o);
      }
    } else if (what == "edit") {
      const auto& m = ms[below(r, ms.size())];
      const std::string marker = pick<std::string>(r, {"bad", "offline", "good", "online"});
      if ((marker == "bad" || marker == "offline") && !(room && std::find(healthy.begin(), healthy.end(), m.name) != healthy.end()))
        return note("edit " + m.name + " " + marker + " (no room: nothing)");
      note("edit " + m.name + " marker " + marker);
      edit_pd(m.pd_id, "marker", marker);
    } else if (what == "good") {
      for (const auto& m : ms) {
        if (m.state == kxapi::PDS_FAILED || m.state == kxapi::PDS_OFFLINE) {
          note("edit " + m.name + " marker " + (m.state == kxapi::PDS_FAILED ? "good" : "online"));
          edit_pd(m.pd_id, "marker", m.state == kxapi::PDS_FAILED ? "good" : "online");
          return;
        }
      }
      note("good (nothing to mend)");
    } else if (what == "replace") {
      const std::string with = free_drive();
      for (const auto& m : ms) {
        if (with.empty() || pulled_.count(m.name)) continue;
        if (m.state != kxapi::PDS_FAILED && m.state != kxapi::PDS_OFFLINE) continue;
        note("replace " + m.name + " with " + name_of(with));
        faulted_.erase(m.name);
        kxapi::PhysicalDriveReplaceRequest req;
        req.set_old_pd(m.pd_id);
        req.set_new_dev_id(with);
        kxapi::PhysicalDriveReplaceReply reply;
        handlers_->PhysicalDriveReplace(nullptr, &req, &reply);
        return;
      }
      note("replace (no failed member or no free drive: nothing)");
    } else if (what == "settle") {
      note("settle");
      settle();
    }
  }

  void run_seed(uint64_t seed_no) {
    std::mt19937_64 r(seed_no * 0x100000001B3ull + 7);
    const Level& level = kLevels[seed_no % std::size(kLevels)];
    level_ = &level;
    const bool init = below(r, 4) == 0 && !skipped("init");
    note(std::string("level ") + level.name + (init ? ", initialising" : ""));
    yaml_ = machine_file(level.free_drive == 4);
    boot(yaml_.c_str());
    std::vector<int32_t> ids;
    for (int i = 0; i < level.members; ++i) {
      add_pd(i, nqn(i));
      ids.push_back(i);
    }
    auto& g = add_dg(0, level.mode, ids, group_blocks(level), init ? kxapi::DGF_INIT : 0);
    if (init) g.set_sync_pos(0);
    add_vd(0, 0, 0, kVdBlocks);
    if (level.spare >= 0) {
      add_pd(level.spare, nqn(level.spare));
      add_global_spare(level.spare);
    }
    seed();
    model_.assign(kVdBlocks, Cell{});
    up();
    const int steps = steps_per_seed();
    for (int i = 0; i < steps && !failed() && !HasFatalFailure(); ++i) {
      step(r, level);
      if (failed() || HasFatalFailure()) break;
      if (svc_ && svc_->ipc_page && ipc_load(svc_->ipc_page->gpu_assert) != 0) violate("the GPU asserted");
      if (svc_) check_unmapping();
      // Every copy's turn after a restart, an arrival or a settle; one read of each block otherwise.
      verify(deep_verify_ ? 4 : 1);
      deep_verify_ = false;
    }
    if (!failed() && !HasFatalFailure()) {
      note("settle (the end)");
      settle();
      verify(8);
    }
    if (!failed() && !HasFatalFailure()) {
      note("stop, start (the end)");
      orderly_restart();
      verify(4);
    }
    // KOVEX_SCHED_LOG: a file for the service's whole log of a failing seed.
    if (const char* path = std::getenv("KOVEX_SCHED_LOG"); path && !violation_.empty()) {
      std::ofstream out(path);
      out << log_->text();
    }
    EXPECT_TRUE(violation_.empty()) << violation_ << "\nschedule of seed " << seed_no << " (" << level.name << "):\n"
                                    << schedule_text() << "replay: KOVEX_SCHED_SEEDS=" << seed_no
                                    << " KOVEX_SCHED_STEPS=" << steps
                                    << (std::getenv("KOVEX_SCHED_SKIP")
                                            ? std::string(" KOVEX_SCHED_SKIP=") + std::getenv("KOVEX_SCHED_SKIP")
                                            : std::string())
                                    << " kovex_host_tests --gtest_filter='Seeds/TrustSchedule.Holds/seed" << seed_no
                                    << "'";
  }

  kxsim::CudaSimConfig sim_before_;
  std::string yaml_;
  const Level* level_ = nullptr;
  std::chrono::milliseconds timeout_real_{0}, op_bound_{0};
  std::shared_ptr<KovexRequestHandlers> handlers_;
  std::vector<std::string> steps_;
  std::mutex violation_mu_;
  std::string violation_;
  std::atomic<bool> failed_{false};
  std::mutex model_mu_;
  std::vector<Cell> model_;
  uint64_t next_write_ = 1;
  std::atomic<bool> crashed_{false};
  bool held_ = true;
  bool deep_verify_ = false;
  std::set<std::string> pulled_;
  std::map<std::string, int> faulted_;
};

TEST_P(TrustSchedule, Holds) {
  engine_->real_kernels = true;
  const auto t0 = std::chrono::steady_clock::now();
  run_seed(GetParam());
  std::printf("trust schedule: seed %" PRIu64 ", %zu steps, %.1f s\n", GetParam(), steps_.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

INSTANTIATE_TEST_SUITE_P(Seeds, TrustSchedule, ::testing::ValuesIn(seed_list()),
                         [](const ::testing::TestParamInfo<uint64_t>& i) { return "seed" + std::to_string(i.param); });

}  // namespace
