// NVMe PCI drives on the simulated machine: take-over by the kernel driver,
// the query and its checks, queues and doorbells, doorbell forwarding, the
// SMART worker, self-encrypting-drive unlock, hot plug and removal.
#include "server/drive/nvme_pci_drive.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/drive/cpu_platform.h"
#include "server/drive/drive_factory.h"
#include "server/drive/drive_test_util.h"
#include "server/drive/metadata.h"
#include "server/os/os_files.h"
#include "server/os/device_bytes.h"
#include "server/os/os_test_env.h"

using namespace drive_test;
using kovex_os_test::LogCapture;

namespace {

const char* kNvmeMachine = R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: false}
drives:
  - {name: p0, nqn: "nqn.test:p0", serial: "SN-P0   ", size: 1GiB, pci: "0000:3d:00.0", bridge: "0000:3a:02.0",
     slot: 3, driver: product, limits: {dstrd: 1, timeout_ms: 0}}
  - {name: n0, nqn: "nqn.test:n0", size: 512MiB, pci: "0000:3b:00.0", bridge: "0000:3a:00.0", slot: 1}
  - {name: mdts, nqn: "nqn.test:mdts", size: 512MiB, pci: "0000:41:00.0", driver: product,
     limits: {mdts_pages: 31, mpsmin: 1}}
  - {name: mps, nqn: "nqn.test:mps", size: 512MiB, pci: "0000:42:00.0", driver: product, limits: {mpsmin: 1}}
  - {name: qlen, nqn: "nqn.test:qlen", size: 512MiB, pci: "0000:43:00.0", driver: product, limits: {qlen_exp: 7}}
  - {name: ioq, nqn: "nqn.test:ioq", size: 512MiB, pci: "0000:44:00.0", driver: product, limits: {io_queues: 3}}
  - {name: ioq0, nqn: "nqn.test:ioq0", size: 512MiB, pci: "0000:47:00.0", driver: product, limits: {io_queues: 0}}
  - {name: lba, nqn: "nqn.test:lba", size: 512MiB, pci: "0000:45:00.0", driver: product, lba_formats: [10]}
  - {name: q16, nqn: "nqn.test:q16", size: 512MiB, pci: "0000:46:00.0", driver: product, limits: {qlen_exp: 16}}
  - {name: sys, kind: sata, size: 1GiB, system_disk: true}
)";

class NvmePciDriveTest : public DriveMachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    boot_drives(kNvmeMachine);
    set_drive_model_links({{}, [this](const std::string& k) { return options_.count(k) > 0; }, {}});
  }
  void TearDown() override {
    set_drive_model_links({});
    NVMePCIDrive::set_smart_tick(std::chrono::milliseconds(1000));
    NVMePCIDrive::set_smart_stop_wait(std::chrono::milliseconds(2000));
    kovex::set_cpuid_reader(nullptr);
    set_sed_device_factory(nullptr);
    DriveMachineTest::TearDown();
  }
  std::shared_ptr<NVMePCIDrive> make(const std::string& nqn, uint32_t flags = 0, uint64_t restricted = 0,
                                     const std::string& sed_key = "") {
    auto cfg = pd_config(1, nqn, kxapi::PDT_NVME_PCI, flags);
    cfg.set_restricted_nr_sects(restricted);
    cfg.set_sed_key(sed_key);
    auto pd = create_physical_drive(kernel_, dma_, gpu_, leds_, page_.ipc(), cfg);
    return std::dynamic_pointer_cast<NVMePCIDrive>(pd);
  }

  std::set<std::string> options_{"hold_pd_handle"};
};

TEST_F(NvmePciDriveTest, HeldControllerBecomesAMemberWithItsQueues) {
  const PciAddress bridge = make_pci_address(0, 0x3a, 2, 0);
  leds_->slots[bridge] = 5;
  auto pd = make("nqn.test:p0");
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_GE(pd->kernel_id, 0);
  ASSERT_LT(pd->kernel_id, 32);
  const uint32_t kid = static_cast<uint32_t>(pd->kernel_id);
  EXPECT_EQ(pd->nrq, 65u);
  EXPECT_EQ(pd->qlen, 10u);
  EXPECT_EQ(pd->lba_shift, 9u);
  EXPECT_EQ(pd->nsid, 1);
  EXPECT_EQ(pd->get_nsid(), 1);
  EXPECT_EQ(pd->usable_sectors, ((1ull << 30) - (64ull << 20)) / 512);
  EXPECT_EQ(pd->serial, "SN-P0");  // trailing blanks dropped
  EXPECT_EQ(pd->slot_address, bridge);
  EXPECT_EQ(pd->led_slot, 5);
  EXPECT_EQ(pd->ctrl_address, make_pci_address(0, 0x3d, 0, 0));
  EXPECT_FALSE(pd->devpath.empty());
  EXPECT_TRUE(pd->pd_handle);  // "hold_pd_handle" defaults to true
  EXPECT_EQ(pd->smart.smart_valid, 1);
  EXPECT_EQ(pd->smart.temperature, 35);
  EXPECT_TRUE(pd->caps & NVME_CAP_VWC);
  EXPECT_EQ(get<uint32_t>(page_.bytes + 2320 + 4 * kid), static_cast<uint32_t>(kxapi::PDS_UNCONFIGURED_GOOD));

  // Member of a group: the GPU gets the controller's own doorbells.
  pd->bind_to_dg(0, 0);
  EXPECT_EQ(pd->state, kxapi::PDS_ONLINE);
  pd->map_doorbell();
  ASSERT_EQ(gpu_->mapped.size(), 1u);
  EXPECT_EQ(gpu_->mapped[0].phys, pd->query.bar0_phys + 4096);
  EXPECT_EQ(gpu_->mapped[0].len, 4096u);
  EXPECT_FALSE(gpu_->mapped[0].ordinary);
  EXPECT_EQ(pd->get_doorbell().physical, pd->query.bar0_phys + 4096);
  EXPECT_EQ(pd->get_doorbell_stride(), 8);  // CAP.DSTRD 1
  pd->map_doorbell();                       // mapped once
  EXPECT_EQ(gpu_->mapped.size(), 1u);

  std::set<int> dirty;
  pd->reset_qps(dirty);
  ASSERT_EQ(dirty.size(), 65u);
  EXPECT_EQ(*dirty.begin(), static_cast<int>(kid * 65));
  EXPECT_EQ(*dirty.rbegin(), static_cast<int>(kid * 65 + 64));
  const DMAAddr db = pd->get_doorbell();
  for (uint32_t q : {1u, 2u, 65u}) {
    const uint8_t* r = dma_->record(kid * 65 + q - 1);
    EXPECT_EQ(get<uint16_t>(r + 96), q);
    EXPECT_EQ(r[99], 1);
    // The queue memory the driver built the controller's queue on.
    EXPECT_EQ(get<uint64_t>(r + 0), m().arena()->prealloc_phys(sq_entry(kid, q)));
    EXPECT_EQ(get<uint64_t>(r + 32), m().arena()->prealloc_phys(cq_entry(kid, q)));
    EXPECT_EQ(get<uint64_t>(r + 72), reinterpret_cast<uint64_t>(m().arena()->host(get<uint64_t>(r + 0))));
    // Submission tail doorbell 2q x stride, completion head (2q + 1) x stride.
    EXPECT_EQ(get<uint64_t>(r + 16), db.host + 2 * q * 8);
    EXPECT_EQ(get<uint64_t>(r + 8), db.device + 2 * q * 8);
    EXPECT_EQ(get<uint64_t>(r + 48), db.host + (2 * q + 1) * 8);
    EXPECT_EQ(get<uint64_t>(r + 40), db.device + (2 * q + 1) * 8);
  }
  EXPECT_EQ(dma_->record(kid * 65 + 65)[99], 0xFF);  // the next drive's records are untouched

  pd->unmap_doorbell();
  ASSERT_EQ(gpu_->unmapped.size(), 1u);
  EXPECT_EQ(gpu_->unmapped[0].phys, pd->query.bar0_phys + 4096);
  EXPECT_EQ(pd->doorbell_map.physical, 0u);
}

TEST_F(NvmePciDriveTest, InboxControllerIsTakenOverAndForwardingForcesHostMemory) {
  EXPECT_EQ(drive("n0").driver, "inbox");
  auto pd = make("nqn.test:n0", kxapi::PDF_DBLFWD);
  ASSERT_TRUE(pd);
  EXPECT_EQ(drive("n0").driver, "product");
  EXPECT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->dblfwd, 1);
  EXPECT_EQ(pd->host_memory_forced, 1);
  EXPECT_TRUE(m().driver().forcekmem("nqn.test:n0"));
  const uint32_t kid = static_cast<uint32_t>(pd->kernel_id);
  EXPECT_EQ(pd->get_doorbell().physical, m().arena()->prealloc_phys(dblfw_entry(kid)));
  EXPECT_EQ(pd->get_doorbell_stride(), 4);
  pd->bind_to_dg(2, 0);
  pd->map_doorbell();
  EXPECT_TRUE(gpu_->mapped.empty());
  EXPECT_TRUE(m().driver().instance(kid).dblfw_on);
  EXPECT_EQ(m().driver().instance(kid).dblfw_dg, 2u);
  pd->unmap_doorbell();
  EXPECT_FALSE(m().driver().instance(kid).dblfw_on);
  // A forwarding set-up for a group outside 0-3 takes the drive out.
  pd->dg_id = 4;
  LogCapture log;
  pd->map_doorbell();
  EXPECT_EQ(pd->state, kxapi::PDS_MISSING);
  EXPECT_TRUE(log.contains("error: PD1 incorrect DG id: 4"));
}

TEST_F(NvmePciDriveTest, ForwardingFromTheOptions) {
  struct Case {
    std::set<std::string> options;
    const char* brand;
    uint8_t want;
  } cases[] = {
      {{}, "Intel(R) Xeon(R) Gold 6338 CPU", 0},
      {{"intel_auto_dblfwd"}, "Intel(R) Xeon(R) Gold 6338 CPU", 1},
      {{"intel_auto_dblfwd"}, "AMD EPYC 9654", 0},
      {{"all_auto_dblfwd"}, "AMD EPYC 9654", 1},
  };
  for (const auto& c : cases) {
    options_ = c.options;
    options_.insert("hold_pd_handle");
    const std::string brand = c.brand;
    kovex::set_cpuid_reader([brand](uint32_t leaf) {
      std::array<uint32_t, 4> r{};
      char buf[48] = {};
      std::memcpy(buf, brand.data(), brand.size());
      if (leaf >= 0x80000002u && leaf <= 0x80000004u) std::memcpy(r.data(), buf + 16 * (leaf - 0x80000002u), 16);
      return r;
    });
    auto pd = make("nqn.test:p0");
    EXPECT_EQ(pd->dblfwd, c.want) << c.brand;
    EXPECT_EQ(pd->host_memory_forced, 0);  // only the manual flag and the driver force host memory
  }
}

TEST_F(NvmePciDriveTest, RefusedControllersGoBackToTheInboxDriver) {
  struct Case {
    const char* name;
    const char* log;
  } cases[] = {
      {"mdts", "error: nvme nqn.test:mdts has too small MDTS: 31 pages"},  // the first failing check
      {"mps", "error: nvme nqn.test:mps MPSMIN is not zero(1)"},
      {"qlen", "error: nvme nqn.test:qlen has too small queue len: 7"},
      {"ioq", "error: nvme nqn.test:ioq supports too few I/O queues: 3"},
      {"ioq0", "error: nvme nqn.test:ioq0 supports too few I/O queues: 0"},
      {"lba", "error: nvme nqn.test:lba LBA shift not supported: 10"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto pd = make(std::string("nqn.test:") + c.name);
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->state, kxapi::PDS_MISSING) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.log;
    EXPECT_EQ(log.count("failed to query info"), 0u) << c.name;  // refused at the first answer, not retried
    EXPECT_EQ(log.count("MPSMIN is not zero"), std::string(c.name) == "mps" ? 1u : 0u);
    EXPECT_TRUE(log.contains(std::string("error: nqn.test:") + c.name + ": init_drive failed"));
    EXPECT_EQ(drive(c.name).driver, "inbox") << c.name;
    EXPECT_EQ(pd->query.kernel_id, 0u);
    EXPECT_EQ(pd->query.capacity, 0u);
  }
}

TEST_F(NvmePciDriveTest, QueryAttemptsAndLimits) {
  // A time-out of 0 still gives 20 attempts, one second apart.
  m().driver().set_coming_up("nqn.test:p0", 25);
  const auto t0 = clock_->steady_now();
  auto pd = make("nqn.test:p0");
  EXPECT_EQ(pd->state, kxapi::PDS_MISSING);
  EXPECT_EQ(journal_count(IOCTL_PCI_NVME_QUERY), 20u);
  EXPECT_EQ(clock_->steady_now() - t0, std::chrono::seconds(20));
  pd.reset();
  EXPECT_EQ(drive("p0").driver, "inbox");  // given back after the failure
  m().set_bind_coming_up("p0", 3);
  m().driver().clear_journal();
  pd = make("nqn.test:p0", 0, 1001);
  EXPECT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(journal_count(IOCTL_PCI_NVME_QUERY), 4u);
  EXPECT_EQ(pd->usable_sectors, 1000u);  // restricted, rounded down to 8
  auto q16 = make("nqn.test:q16");
  EXPECT_EQ(q16->qlen, 15u);
}

TEST_F(NvmePciDriveTest, HotRemoveAndHotPlug) {
  auto pd = make("nqn.test:p0");
  pd->bind_to_dg(0, 0);
  const int32_t kid = pd->kernel_id;
  LogCapture log;
  EXPECT_EQ(pd->hot_plug(), -103);  // not missing: nothing changes
  EXPECT_EQ(pd->state, kxapi::PDS_ONLINE);
  pd->io_error = 1;
  EXPECT_EQ(pd->hot_remove(), 0);
  EXPECT_EQ(pd->state, kxapi::PDS_MISSING);
  EXPECT_EQ(pd->kernel_id, -1);
  EXPECT_FALSE(pd->pd_handle);
  EXPECT_EQ(get<uint32_t>(page_.bytes + 2320 + 4 * kid), static_cast<uint32_t>(kxapi::PDS_MISSING));
  EXPECT_EQ(pd->hot_remove(), -103);
  EXPECT_EQ(pd->hot_plug(), 0);
  EXPECT_EQ(pd->state, kxapi::PDS_ONLINE);
  EXPECT_EQ(pd->kernel_id, kid);
  EXPECT_EQ(pd->io_error, 0);  // back in use: the old failure is forgotten
  EXPECT_TRUE(log.contains("info: PD1 hotplugged, state online"));
}

TEST_F(NvmePciDriveTest, DeviceOperations) {
  auto pd = make("nqn.test:p0");
  pd->bind_to_dg(1, 0);
  EXPECT_EQ(pd->dealloc(), 0);
  EXPECT_EQ(journal_count(IOCTL_PCI_NVME_DEALLOC), 1u);
  uint8_t on = 9;
  EXPECT_EQ(pd->get_vwc(&on), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(pd->set_vwc(0), 0);
  EXPECT_TRUE(pd->flags & kxapi::PDF_VWC_OFF);
  EXPECT_EQ(pd->get_vwc(&on), 0);
  EXPECT_EQ(on, 0);
  // A reset switches the cache off again.
  EXPECT_EQ(pd->reset(), 0);
  EXPECT_EQ(m().driver().instance(static_cast<uint32_t>(pd->kernel_id)).resets, 1u);
  EXPECT_EQ(pd->disable(), 0);
  EXPECT_TRUE(m().driver().instance(static_cast<uint32_t>(pd->kernel_id)).disabled);
  // A reset the driver refuses takes the drive out of service.
  m().driver().inject_fault({IOCTL_PCI_NVME_RESET, -1});
  LogCapture log;
  EXPECT_NE(pd->reset(), 0);
  EXPECT_EQ(pd->state, kxapi::PDS_MISSING);
  EXPECT_TRUE(log.contains("error: Failed to reset PD1"));
  EXPECT_EQ(pd->dealloc(), -19);
}

TEST_F(NvmePciDriveTest, MetadataThroughTheDriver) {
  auto pd = make("nqn.test:p0");
  pd->bind_to_dg(0, 0);
  const std::string copy = "configuration bytes";
  KovexMetaHeader h = make_meta_header(1, 2, copy, 3);
  ASSERT_EQ(pd->write_metadata_region(KOVEX_META_HEADER, &h, sizeof(h)), 0);
  // The area starts right behind the usable sectors, in the drive's hidden tail.
  uint8_t magic[16] = {};
  ASSERT_TRUE(m().controller("p0")->read_bytes(pd->usable_sectors * 512, magic, sizeof(magic)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(magic)), "KovexLabs Magic");
  KovexMetaHeader back{};
  EXPECT_EQ(pd->read_metadata_region(KOVEX_META_HEADER, &back, sizeof(back)), 0);
  EXPECT_EQ(back.Timestamp, 3u);
  EXPECT_EQ(pd->io_error, 0);
  EXPECT_EQ(pd->wipe_metadata(), 0);
  ASSERT_TRUE(m().controller("p0")->read_bytes(pd->usable_sectors * 512, magic, sizeof(magic)));
  EXPECT_EQ(magic[0], 0);
  // A transfer the driver refuses marks the drive for the configuration save.
  m().driver().inject_fault({IOCTL_PCI_INTERNAL_IO, 1});
  EXPECT_NE(pd->write_metadata_region(KOVEX_META_HEADER, &h, sizeof(h)), 0);
  EXPECT_EQ(pd->io_error, 1);
  EXPECT_EQ(pd->flush(), 0);
}

TEST_F(NvmePciDriveTest, SelfEncryptingDriveUnlock) {
  // Without self-encrypting support in the build a key is no obstacle.
  auto pd = make("nqn.test:p0", 0, 0, "secret");
  EXPECT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD);
  struct Fake : SedDevice {
    bool locked;
    int unlock_rc;
    std::string* password;
    int discovery0() override { return 0; }
    bool is_locked() override { return locked; }
    int unlock_global_range(const std::string& p) override {
      *password = p;
      return unlock_rc;
    }
    int last_tcg_status() override { return unlock_rc; }
  };
  for (int unlock_rc : {0, 1}) {
    std::string password;
    set_sed_device_factory([&](std::shared_ptr<KovexHandle>, uint32_t, int) {
      auto f = std::make_unique<Fake>();
      f->locked = true;
      f->unlock_rc = unlock_rc;
      f->password = &password;
      return f;
    });
    LogCapture log;
    pd = make("nqn.test:p0", 0, 0, "secret");
    EXPECT_EQ(password, "secret");
    EXPECT_EQ(pd->state, unlock_rc ? kxapi::PDS_MISSING : kxapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(log.contains("error: nqn.test:p0: SED unlock failed"), unlock_rc != 0);
  }
}

// Waits (really) until `done` holds. The bound only ends a failing test: a
// passing one returns as soon as the worker got there, and a slow machine
// (a sanitizer build under load) may take seconds for that.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST_F(NvmePciDriveTest, SmartWorkerReadsPeriodicallyAndShowsAHang) {
  NVMePCIDrive::set_smart_tick(std::chrono::milliseconds(1));
  auto pd = make("nqn.test:p0");
  pd->bind_to_dg(0, 0);
  EXPECT_EQ(pd->smart.temperature, 35);
  m().controller("p0")->set_temperature(318);
  m().controller("p0")->set_percentage_used(7);
  EXPECT_TRUE(eventually([&] {
    EXPECT_FALSE(pd->update_smart());
    return pd->smart.temperature == 45;
  }));
  EXPECT_EQ(pd->smart.smart_log[5], 7);
  EXPECT_EQ(pd->smart.smart_valid, 1);

  // A read that never comes back: after 60 seconds the drive is removed.
  kxsim::PassthroughFaults f = m().controller("p0")->passthrough_faults();
  f.smart_hang = std::chrono::minutes(10);
  m().controller("p0")->set_passthrough_faults(f);
  LogCapture log;
  bool removed = eventually([&] {
    clock_->advance(std::chrono::seconds(30));
    return pd->update_smart();  // false while no read or a read of 60 s at most is under way
  });
  EXPECT_TRUE(removed);
  EXPECT_EQ(pd->state, kxapi::PDS_MISSING);
  EXPECT_TRUE(log.contains("error: PD1: Failed to update S.M.A.R.T. (timedout)"));
  EXPECT_FALSE(pd->update_smart());  // a missing drive is not checked

  // Destroying the drive does not wait for the hung read (ten real minutes):
  // the bound is far above the 20 ms wait, however busy the machine.
  NVMePCIDrive::set_smart_stop_wait(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  pd.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(log.contains("warning: PD1: SMART worker still in a read; left to end on its own"));
  // The worker ends on its own once the read returns.
  m().controller("p0")->clear_smart_hang();
  EXPECT_TRUE(eventually([&] { return log.contains("debug: PD1: SMART worker thread ended"); }));
}

TEST_F(NvmePciDriveTest, PausedWorkerDoesNotRead) {
  NVMePCIDrive::set_smart_tick(std::chrono::milliseconds(1));
  auto pd = make("nqn.test:p0");
  pd->bind_to_dg(0, 0);
  pd->pause_smart();
  m().controller("p0")->set_temperature(330);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pd->update_smart();
  EXPECT_EQ(pd->smart.temperature, 35);
  pd->resume_smart();
  EXPECT_TRUE(eventually([&] {
    pd->update_smart();
    return pd->smart.temperature == 57;
  }));
  // A failed reset leaves the worker paused.
  m().driver().inject_fault({IOCTL_PCI_NVME_RESET, 1});
  pd->reset_device();
  m().controller("p0")->set_temperature(340);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pd->update_smart();
  EXPECT_EQ(pd->smart.temperature, 57);
}

}  // namespace
