// The server core object, its start-up and its shutdown, on the simulated machine.
#include <array>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/win/sim.h"
#include "platform/win/win32.h"
#include "platform/win/winioctl.h"
#include "server/drive/cpu_platform.h"
#include "server/led/led_config.h"
#include "server/host/core_test_support.h"
#include "server/host/kovex_config_test_util.h"

using namespace core_test;

namespace {

class ServiceTest : public CoreTest {
 protected:
  // Two drives in a RAID1 group with one virtual drive, seeded.
  void two_drive_mirror(uint32_t dg_flags = 0) {
    add_pd(0, nqn(0));
    add_pd(1, nqn(1));
    add_dg(0, kxapi::DGM_RAID1, {0, 1}, 65536, dg_flags);
    add_vd(0, 0, 0, 16384);
    seed();
  }
  void write_options(const std::string& text) {
    std::ofstream(root_ / "Program Files" / "Tessavolt" / "conf" / "kovexserver.conf") << text;
  }
  // Position of `text` in the log, npos when absent.
  size_t at(const std::string& text) { return log_->text().find(text); }
};

TEST_F(ServiceTest, AFreshServiceIsInactiveAndItsCommitWaitsForNothing) {
  boot();
  KovexService& s = make_service();
  EXPECT_FALSE(s.ready);
  EXPECT_FALSE(s.gpu_running);
  EXPECT_FALSE(s.worker_running);
  EXPECT_EQ(s.min_io_queues, 65u);
  EXPECT_EQ(s.ipc_page, nullptr);
  std::lock_guard g(s.service_mutex);
  EXPECT_EQ(s.commit_config(), 0);
  EXPECT_EQ(listener_->commits(), 1);
  EXPECT_EQ(listener_->total(), 1);
  EXPECT_EQ(saved_config().config_epoch(), 1u);
}

TEST_F(ServiceTest, RestoresItsGroupsRunsAndStopsInOrderThenRestartsCleanly) {
  boot();
  two_drive_mirror();
  KovexService& s = start(12);
  EXPECT_TRUE(s.ready);
  ASSERT_EQ(s.pds.size(), 2u);
  ASSERT_EQ(s.dgs.size(), 1u);
  EXPECT_EQ(s.dgs.at(0)->state, kxapi::DGS_OPTIMAL);
  EXPECT_EQ(pd(nqn(0)).state, kxapi::PDS_ONLINE);
  EXPECT_TRUE(s.dgs.at(0)->vds.at(0).started);
  EXPECT_EQ(machine_->virtual_drives().size(), 1u);
  // One generation for the restored group, with the CPU and queue counts.
  EXPECT_EQ(engine_->launches.load(), 1);
  EXPECT_EQ(engine_->last_cpunr, 12u);
  EXPECT_EQ(engine_->last_queues, s.min_io_queues);
  EXPECT_EQ(s.min_io_queues, std::min(pd(nqn(0)).nrq, pd(nqn(1)).nrq));
  EXPECT_TRUE(s.pds_to_arm.empty());
  // A running group is marked dirty in the stored configuration.
  EXPECT_NE(saved_config().dg_map().at(0).flags() & kxapi::DGF_DIRTY, 0u);

  EXPECT_TRUE(shutdown());
  EXPECT_FALSE(s.ready);
  EXPECT_TRUE(s.pds.empty());
  EXPECT_TRUE(s.dgs.empty());
  EXPECT_EQ(s.gpu, nullptr);
  EXPECT_EQ(s.dma, nullptr);
  EXPECT_EQ(s.event_db, nullptr);
  EXPECT_EQ(s.cc_manager, nullptr);
  EXPECT_EQ(engine_->paddr_frees.load(), 1);
  EXPECT_TRUE(machine_->virtual_drives().empty());
  EXPECT_EQ(saved_config().dg_map().at(0).flags() & kxapi::DGF_DIRTY, 0u);
  // The GPU thread ends after the worker and before the groups stop.
  const size_t kick = at("kick gpu thread Start: shutdown"), exited = at("gpu thread: exited"),
               stop = at("DG0: Stop VD0 start");
  ASSERT_NE(kick, std::string::npos);
  EXPECT_LT(kick, exited);
  EXPECT_LT(exited, stop);

  // The next run finds the drives' copies current and the group clean.
  auto saved = saved_config();
  config_ = std::make_shared<KovexConfig>();
  config_->rec() = saved;
  log_.reset();
  log_ = std::make_unique<host_test::LogCapture>();
  new_process();
  KovexService& again = start();
  EXPECT_EQ(again.dgs.at(0)->state, kxapi::DGS_OPTIMAL);
  EXPECT_EQ(logged("config in metadata valid and up-to-date"), 2u);
  EXPECT_EQ(logged("mark offline"), 0u);
  EXPECT_TRUE(shutdown());
}

TEST_F(ServiceTest, TheSnapshotFactsCopyTheRestoredModel) {
  boot();
  two_drive_mirror();
  KovexService& s = start();
  const ManagedResourceFacts f = s.managed_resource_facts();
  EXPECT_EQ(f.bg_dg_id, -1);
  ASSERT_EQ(f.pds.size(), 2u);
  const ManagedPdFacts& p0 = f.pds.at(nqn(0));
  EXPECT_EQ(p0.pd_id, 0);
  EXPECT_EQ(p0.dg_id, 0);
  EXPECT_EQ(p0.state, kxapi::PDS_ONLINE);
  EXPECT_EQ(p0.type, kxapi::PDT_NVME_PCI);
  EXPECT_EQ(p0.uuid, 0x1000u);
  EXPECT_EQ(p0.sector_num, pd(nqn(0)).usable_sectors);
  ASSERT_EQ(f.dgs.size(), 1u);
  const ManagedDgFacts& g = f.dgs.at(0);
  EXPECT_EQ(g.mode, kxapi::DGM_RAID1);
  EXPECT_EQ(g.state, kxapi::DGS_OPTIMAL);
  EXPECT_EQ(g.member_uuids, (std::vector<uint64_t>{0x1000, 0x1001}));
  EXPECT_EQ(g.rebuild_speed_name, "high");
  EXPECT_EQ(g.used_block_num, 16384u);
  ASSERT_EQ(g.vds.size(), 1u);
  EXPECT_EQ(g.vds.at(0).block_num, 16384u);
  EXPECT_EQ(g.vds.at(0).state, kxapi::DGS_OPTIMAL);
  // A stored policy of none is the manager's stop-on-error.
  EXPECT_EQ(f.cc.policy, kxapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(f.cc.schedule_mode, kxapi::CCS_OFF);
}

// While a check runs, the snapshot shows the manager's task as it climbs, not
// the copy the stored configuration had when the task was last saved.
TEST_F(ServiceTest, TheSnapshotFollowsARunningCheck) {
  boot();
  two_drive_mirror();
  KovexService& s = start();
  {
    std::lock_guard g(s.service_mutex);
    ASSERT_EQ(s.cc_manager->start_manual_task({0}, kxapi::CCP_AUTO_FIX, s.dgs), 0);
    s.cc_manager->set_excluded_dgs({2});
    ASSERT_EQ(s.commit_config(), 0);
  }
  // The GPU's pass over group 0 is under way.
  ipc_store(s.ipc_page->bg_end, uint64_t{1000});
  for (uint64_t pos : {100, 400}) {
    ipc_store(s.ipc_page->bg_pos, pos);
    ipc_store(s.ipc_page->bg_dg_id, int16_t{0});
    gate_->run(1);
    const ManagedResourceFacts f = s.managed_resource_facts();
    std::lock_guard g(s.service_mutex);
    const kxapi::CCTask task = s.cc_manager->cur_task();
    ASSERT_EQ(task.sub_tasks_size(), 1);
    EXPECT_EQ(task.sub_tasks(0).cur_pos(), pos);
    EXPECT_EQ(f.cc.cur_task.SerializeAsString(), task.SerializeAsString());
    EXPECT_TRUE(f.cc.cur_task.running());
    EXPECT_EQ(f.cc.excluded_dgs, std::set<uint32_t>{2});
  }
}

TEST_F(ServiceTest, AnEmptyConfigurationStartsBothThreadsWithoutAKick) {
  boot();
  KovexService& s = start();
  EXPECT_TRUE(s.ready);
  EXPECT_TRUE(s.gpu_running);
  EXPECT_TRUE(s.worker_running);
  EXPECT_EQ(listener_->commits(), 1);
  EXPECT_EQ(req_version(), 0u);
  EXPECT_EQ(engine_->launches.load(), 0);
  EXPECT_EQ(s.min_io_queues, 65u);
  EXPECT_EQ(ipc_load(s.ipc_page->bg_dg_id), -1);
  EXPECT_EQ(s.init(false), -kovex::KX_EALREADY);
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(listener_->commits(), 1);
}

// Each failure of the start-up returns its code, logs its reason and undoes
// what was acquired; the service stays inactive.
struct InitFault {
  const char* name;
  std::function<void(ServiceTest&)> arrange;
  int result;
  const char* message;
};

class InitFailureTest : public ServiceTest, public ::testing::WithParamInterface<InitFault> {};

TEST_P(InitFailureTest, FailsAndUndoes) {
  boot();
  two_drive_mirror();
  GetParam().arrange(*this);
  KovexService& s = make_service();
  EXPECT_EQ(s.init(false), GetParam().result);
  EXPECT_FALSE(s.ready);
  EXPECT_FALSE(s.gpu_running);
  EXPECT_FALSE(s.worker_thread.joinable());
  if (*GetParam().message) {
    EXPECT_EQ(logged(GetParam().message), 1u) << log_->text();
  }
  EXPECT_EQ(s.gpu, nullptr);
  EXPECT_EQ(s.dma, nullptr);
  EXPECT_EQ(s.event_db, nullptr);
  EXPECT_EQ(s.cc_manager, nullptr);
  EXPECT_EQ(s.cleaner->size(), 0u);
  EXPECT_TRUE(s.prepare_shutdown());
  EXPECT_TRUE(s.shutdown());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InitFailureTest,
    ::testing::Values(
        InitFault{"NoEventLog",
                  [](ServiceTest& t) {
                    KovexEventDB::release_instance();
                    KovexEventDB::set_paths((t.root_ / "missing" / "x" / "event.db").string(), "");
                  },
                  -kovex::KX_EINVAL, "Failed to initialize event DB"},
        InitFault{"NoCCManager", [](ServiceTest& t) { t.no_cc_ = true; }, -kovex::KX_EINVAL,
                  "Failed to initialize CC manager"},
        InitFault{"NoGpu", [](ServiceTest& t) { t.engine_->no_gpu = true; }, -kovex::KX_EINVAL,
                  "Failed to get GPU device"},
        InitFault{"TccRefused", [](ServiceTest& t) { t.engine_->tcc_ok = false; }, -kovex::KX_EINVAL, ""},
        InitFault{"GpuDeviceNotOpened", [](ServiceTest& t) { t.engine_->fail_device = true; }, -kovex::KX_EINVAL,
                  "Failed to get GPU device"},
        InitFault{"NoDmaSpace", [](ServiceTest& t) { t.engine_->fail_dma = true; }, -kovex::KX_ENOMEM,
                  "Failed to setup host DMA memory"},
        InitFault{"GpuResources", [](ServiceTest& t) { t.engine_->resources_result = -12; }, -kovex::KX_ENOMEM,
                  "Failed to init GPU device resources"},
        InitFault{"MemberNotConfigured",
                  [](ServiceTest& t) {
                    (*(*t.config_->rec().mutable_dg_map())[0].mutable_physical_drives_map())[1] = "nqn.test:gone";
                  },
                  -kovex::KX_EIO, "Device not found: guid = nqn.test:gone"},
        InitFault{"GroupRefusedByTheDriver",
                  [](ServiceTest& t) { t.machine_->driver().inject_fault({IOCTL_DG_CREATE, 1}); }, -kovex::KX_EIO,
                  "Failed to create DG0: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, AFailedStartKeepsTheDrivesItBuiltAndFreesTheGpuTablesOnce) {
  boot();
  two_drive_mirror();
  (*(*config_->rec().mutable_dg_map())[0].mutable_physical_drives_map())[1] = "nqn.test:gone";
  KovexService& s = make_service();
  EXPECT_EQ(s.init(false), -kovex::KX_EIO);
  EXPECT_EQ(s.pds.size(), 2u);
  EXPECT_TRUE(s.dgs.empty());
  EXPECT_EQ(engine_->paddr_frees.load(), 1);
}

TEST_F(ServiceTest, GpuDriverModelAndSchedulingChangesNeedARebootFirst) {
  boot();
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  {
    engine_->tcc_reboot = true;
    KovexService& s = make_service();
    EXPECT_EQ(s.init(false), -kovex::KX_EINVAL);
    EXPECT_TRUE(s.tcc_switch_pending);
    EXPECT_FALSE(s.hags_switch_pending);
    EXPECT_EQ(s.gpu, nullptr);
    engine_->tcc_reboot = false;
  }
  write_options("[global]\ntcc=false\nhags=true\n");
  kxsim::registry_set_dword(key, "HwSchMode", 1);
  {
    KovexService& s = make_service();
    EXPECT_EQ(s.init(false), -kovex::KX_EINVAL);
    EXPECT_TRUE(s.hags_switch_pending);
    EXPECT_FALSE(s.tcc_switch_pending);
    EXPECT_EQ(kxsim::registry_get_dword(key, "HwSchMode"), 2u);
  }
  // Already set: the start goes on; the TCC check is not made with tcc off.
  new_process();
  const int tcc_calls = engine_->tcc_calls.load();
  KovexService& s = make_service();
  EXPECT_EQ(s.init(false), 0);
  EXPECT_FALSE(s.hags_switch_pending);
  EXPECT_EQ(engine_->tcc_calls.load(), tcc_calls);
}

TEST_F(ServiceTest, AMissingMemberIsPlacedInItsGroupAndItsBayShowsMissing) {
  boot();
  two_drive_mirror();
  ASSERT_EQ(machine_->pull("n1"), "");
  KovexService& s = start();
  EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_MISSING);
  EXPECT_EQ(s.dgs.at(0)->members.at(1).get(), &pd(nqn(1)));
  EXPECT_EQ(s.dgs.at(0)->state, kxapi::DGS_DEGRADED);
  EXPECT_EQ(logged("PD1 is missing during init, light missing LED"), 1u);
  EXPECT_TRUE(leds_->has("pattern " + std::to_string(kxapi::LP_MISSING) + " " + std::to_string(kxapi::PDS_MISSING)));
  // Only the drive that is present sets the queue count.
  EXPECT_EQ(s.min_io_queues, pd(nqn(0)).nrq);
}

// The LED configuration chosen by processor: the real LED manager, as the
// server core obtains it, matches an index entry's cpu_gen against the brand
// string the processor reports.
TEST_F(ServiceTest, TheLedFilesAreChosenByTheProcessorsBrand) {
  boot();
  const std::string brand = "Intel(R) Xeon(R) Gold 6430";
  kovex::set_cpuid_reader([brand](uint32_t leaf) {
    std::array<uint32_t, 4> r{};
    char buf[48] = {};
    std::memcpy(buf, brand.data(), brand.size());
    if (leaf >= 0x80000002u && leaf <= 0x80000004u) std::memcpy(r.data(), buf + 16 * (leaf - 0x80000002u), 16);
    return r;
  });
  kxsim::wmi_set_system("Dell Inc.", "PowerEdge R760", "1.0", "2.1");
  const fs::path dir = root_ / "Program Files" / "Tessavolt" / "led_conf" / "dell" / "R7";
  fs::create_directories(dir);
  std::ofstream(dir.parent_path().parent_path() / "vendor.yaml") << "vendors:\n  dell: [\"Dell Inc.\"]\n";
  std::ofstream(dir / "index.yaml") << "index:\n  r760-gold: {cpu_gen: \".*Gold 64.*\"}\n  r760-any: {cpu_sku: none}\n";
  ASSERT_TRUE(kovex_led_manager(kernel_));
  std::string path;
  EXPECT_EQ(select_led_config(kernel_, path, false), 0);
  EXPECT_EQ(path, "C:\\Program Files\\Tessavolt\\led_conf\\dell\\R7\\r760-gold.yaml");
  kovex::set_cpuid_reader(nullptr);
  kovex::set_led_cpu_brand_reader(nullptr);
}

// A group with three volumes, the second with the third as its stripe cache
// (mapped, as a running cache is).
class StripeCacheTest : public ServiceTest {
 protected:
  KovexService& start_with_cache() {
    boot();
    add_pd(0, nqn(0));
    add_pd(1, nqn(1));
    add_dg(0, kxapi::DGM_RAID1, {0, 1});
    add_vd(0, 0, 0, 1024);
    add_vd(0, 1, 1024, 1024).set_cache_dg_vd_id(vd_key(0, 2));
    add_vd(0, 2, 2048, 1024);
    seed();
    KovexService& s = start();
    std::lock_guard g(s.service_mutex);
    s.dgs.at(0)->vds.at(1).cache_mapped = 1;
    return s;
  }
  // The disk attributes (1 offline, 2 read-only) of a disk, read through the platform.
  static uint64_t disk_attributes(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    uint8_t out[16] = {};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, out, sizeof out, &got, nullptr));
    CloseHandle(h);
    uint64_t attrs = 0;
    std::memcpy(&attrs, out + 8, sizeof attrs);
    return attrs;
  }
};

TEST_F(StripeCacheTest, StripeCacheLinksAreMadeBothWays) {
  KovexService& s = start_with_cache();
  auto& vds = s.dgs.at(0)->vds;
  ASSERT_EQ(vds.size(), 3u);
  ASSERT_EQ(s.cached_vds.size(), 1u);
  EXPECT_EQ(s.cached_vds.at(vd_key(0, 2)), &vds.at(1));
  EXPECT_EQ(s.vd_caches.at(vd_key(0, 1)), &vds.at(2));
  EXPECT_EQ(vds.at(1).cache_vd, &vds.at(2));
  EXPECT_EQ(vds.at(2).cached_vd, &vds.at(1));
}

// The shutdown's order as the volumes see it: every volume's disk is offline
// and read-only before the worker is stopped, and the stripe caches go after
// the worker and before the GPU kernels end.
TEST_F(StripeCacheTest, DisksGoOfflineThenTheCachesGoThenTheGpuStops) {
  KovexService& s = start_with_cache();
  std::vector<std::string> disks;
  {
    std::lock_guard g(s.service_mutex);
    for (auto& [id, vd] : s.dgs.at(0)->vds) disks.push_back(vd.get_dev_path());
  }
  ASSERT_EQ(disks.size(), 3u);
  for (const auto& d : disks) EXPECT_EQ(disk_attributes(d), 0u) << d;

  // The worker is held after its pass: the shutdown waits for it with the
  // service mutex let go, past its first step.
  std::thread stopping([&] { EXPECT_TRUE(s.shutdown()); });
  ASSERT_TRUE(wait_until([&] { return !s.worker_running.load(); }));
  for (const auto& d : disks) EXPECT_EQ(disk_attributes(d), 3u) << d;
  EXPECT_EQ(logged("Failed to remove cache of DG0/VD1"), 0u);
  gate_->open();
  stopping.join();

  // os_dm_remove is not served here: the failure shows the step ran, once, for the user volume.
  EXPECT_EQ(logged("Failed to remove cache of DG"), 1u);
  const size_t cache = at("Failed to remove cache of DG0/VD1"), kick = at("kick gpu thread Start: shutdown");
  ASSERT_NE(cache, std::string::npos);
  ASSERT_NE(kick, std::string::npos);
  EXPECT_LT(cache, kick);
}

// The stop is refused while a volume's stripe-cache device is open, and
// allowed once it is not.
TEST_F(StripeCacheTest, AnOpenCacheDeviceRefusesTheStop) {
  KovexService& s = start_with_cache();
  kxsim::set_command_result("dmsetup info", {.output = "1\n"});
  EXPECT_FALSE(s.prepare_shutdown());
  EXPECT_EQ(logged("DG0/VD1 busy; Abort shutdown!"), 1u);
  kxsim::set_command_result("dmsetup info", {.output = " 0\n"});
  EXPECT_TRUE(s.prepare_shutdown());
  EXPECT_EQ(logged("busy; Abort shutdown!"), 1u);
}

TEST_F(ServiceTest, LedConfigurationIsReadFromTheMachineOrAppliedAsStored) {
  boot();
  leds_->read_result = 0;
  leds_->file_config.set_vendor("FromFiles");
  {
    KovexService& s = start();
    EXPECT_TRUE(leds_->has("read"));
    EXPECT_TRUE(leds_->has("set FromFiles"));
    EXPECT_EQ(saved_config().led_conf().vendor(), "FromFiles");
    EXPECT_TRUE(shutdown());
    (void)s;
  }
  leds_ = std::make_shared<TestLeds>();
  new_process();
  kxapi::LedConfig stored;
  stored.set_vendor("Stored");
  stored.set_auto_import(false);
  config_->set_led_config(stored);
  start();
  EXPECT_FALSE(leds_->has("read"));
  EXPECT_TRUE(leds_->has("set Stored"));
}

TEST_F(ServiceTest, AFailedSaveTakesTheDrivesWhoseWritesFailedOfflineAndKicksOnce) {
  boot();
  KovexService& s = start();
  std::lock_guard g(s.service_mutex);
  std::vector<std::shared_ptr<FileBackedDrive>> bad;
  for (int i = 0; i < 3; ++i) {
    auto& rec = add_pd(10 + i, "guid-" + std::string(1, static_cast<char>('c' - i)));
    auto d = std::make_shared<FileBackedDrive>(rec, (root_ / ("d" + std::to_string(i))).string(), 1 << 20,
                                               kxapi::PDS_UNCONFIGURED_GOOD);
    if (i < 2) d->fail_at = (1ull << 20) * 512;  // the header write
    s.pds.emplace(d->guid, d);
    bad.push_back(d);
  }
  const uint64_t kicks = req_version();
  const int commits = listener_->commits();
  // The file is written: only drive copies failed, and that is no failed commit.
  EXPECT_EQ(s.commit_config(), 0);
  // In key order: guid-a (the second made), then guid-b.
  const size_t a = at("Failed to internal IO to PD11; mark offline"),
               b = at("Failed to internal IO to PD10; mark offline");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_EQ(logged("Failed to internal IO to PD12"), 0u);
  EXPECT_EQ(bad[0]->state, kxapi::PDS_OFFLINE);
  EXPECT_EQ(bad[1]->state, kxapi::PDS_OFFLINE);
  EXPECT_EQ(bad[2]->state, kxapi::PDS_UNCONFIGURED_GOOD);
  // Their doorbells went with the generation the kick ended; not the other's.
  EXPECT_TRUE(s.pds_to_unmap.empty());
  EXPECT_EQ(bad[0]->unmaps.load(), 1);
  EXPECT_EQ(bad[1]->unmaps.load(), 1);
  EXPECT_EQ(bad[2]->unmaps.load(), 0);
  EXPECT_NE(config_->rec().pd_map_v3().at(11).flags() & kxapi::PDF_DISABLED, 0u);
  EXPECT_EQ(req_version(), kicks + 1);
  // Its own commit, and the one the GPU thread makes for the new generation.
  EXPECT_EQ(listener_->commits(), commits + 2);
}

TEST_F(ServiceTest, AFailedFileWriteChangesNoDriveAndStillKicks) {
  boot();
  KovexService& s = start();
  const auto conf = root_ / "Program Files" / "Tessavolt" / "conf" / "kovex.conf";
  fs::remove(conf);
  fs::create_directories(conf / "blocked");
  std::lock_guard g(s.service_mutex);
  const uint64_t kicks = req_version();
  EXPECT_LT(s.commit_config(), 0);
  EXPECT_EQ(req_version(), kicks + 1);
  EXPECT_EQ(logged("mark offline"), 0u);
  fs::remove_all(conf);
}

TEST_F(ServiceTest, AnInactiveServiceAgreesToStopAndStopsNothing) {
  boot();
  KovexService& s = make_service();
  EXPECT_TRUE(s.prepare_shutdown());
  EXPECT_TRUE(s.shutdown());
  EXPECT_EQ(log_->text().find("GPU Asserted"), std::string::npos);
}

TEST_F(ServiceTest, OnlyCleanlyStoppedGroupsLoseTheirDirtyMark) {
  boot();
  for (int i = 0; i < 4; ++i) add_pd(i, nqn(i));
  add_dg(0, kxapi::DGM_RAID1, {0, 1});
  add_dg(1, kxapi::DGM_RAID1, {2, 3}, 65536, kxapi::DGF_INCONSISTENT | kxapi::DGF_DIRTY);
  seed();
  start();
  EXPECT_TRUE(shutdown());
  EXPECT_EQ(saved_config().dg_map().at(0).flags() & kxapi::DGF_DIRTY, 0u);
  EXPECT_NE(saved_config().dg_map().at(1).flags() & kxapi::DGF_DIRTY, 0u);
}

TEST_F(ServiceTest, AGroupTheDriverCouldNotStopStaysDirty) {
  boot();
  for (int i = 0; i < 4; ++i) add_pd(i, nqn(i));
  add_dg(0, kxapi::DGM_RAID1, {0, 1});
  add_dg(1, kxapi::DGM_RAID1, {2, 3});
  seed();
  start();
  machine_->driver().inject_fault({IOCTL_DG_DESTROY, 1});
  EXPECT_TRUE(shutdown());
  EXPECT_NE(saved_config().dg_map().at(0).flags() & kxapi::DGF_DIRTY, 0u);
  EXPECT_EQ(saved_config().dg_map().at(1).flags() & kxapi::DGF_DIRTY, 0u);
}

TEST_F(ServiceTest, AGroupWhoseCachesCouldNotBeFlushedStaysDirty) {
  boot();
  two_drive_mirror();
  KovexService& s = start();
  (void)s;
  // The flush when the last generation ends: one member's fails.
  machine_->driver().inject_fault({IOCTL_PCI_INTERNAL_IO, 1});
  EXPECT_TRUE(shutdown());
  EXPECT_NE(saved_config().dg_map().at(0).flags() & kxapi::DGF_DIRTY, 0u);
}

}  // namespace
