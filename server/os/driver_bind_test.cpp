// Moving NVMe controllers between the inbox driver and the product driver on
// the simulated machine: the switch and its effects, the commands around it,
// the bind lock, and the start-up release pass.
#include "server/os/driver_bind.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/os/discovery.h"
#include "server/os/kdrv.h"
#include "server/os/os_test_env.h"
#include "server/os/os_text.h"

using kovex_os_test::LogCapture;
using kovex_os_test::MachineTest;

namespace {

// A switched controller stays away until the test brings it back.
const char* kBindMachine = R"(
driver: {poll_threads: false, reenumerate_ms: 600000}
drives:
  - {name: n0, nqn: "nqn.test:n0", size: 256MiB, pci: "0000:3b:00.0"}
  - {name: n1, nqn: "nqn.test:n1", size: 256MiB, pci: "0000:3c:00.0"}
  - {name: p0, nqn: "nqn.test:p0", size: 256MiB, pci: "0000:3d:00.0", driver: product}
  - {name: p1, nqn: "nqn.test:p1", size: 256MiB, pci: "0000:3e:00.0", driver: product}
  - {name: p2, nqn: "nqn.test:p2", size: 256MiB, pci: "0000:3f:00.0", driver: product}
  - {name: only_inbox, nqn: "nqn.test:oi", size: 256MiB, pci: "0000:40:00.0", compatible_drivers: [inbox]}
  - {name: only_product, nqn: "nqn.test:op", size: 256MiB, pci: "0000:41:00.0", driver: product,
     compatible_drivers: [product]}
  - {name: reboot, nqn: "nqn.test:rb", size: 256MiB, pci: "0000:42:00.0", reboot_needed: true}
  - {name: sys, kind: sata, size: 64MiB, system_disk: true}
)";

std::vector<std::string> commands() {
  std::vector<std::string> out;
  for (const auto& c : kxsim::command_journal()) out.push_back(c.command_line);
  return out;
}

const std::vector<std::string> kAroundOneSwitch = {
    "cmd.exe /c diskperf.exe -N >nul 2>&1",
    "cmd.exe /c taskkill /F /IM taskmgr* >nul 2>&1",
    "cmd.exe /c taskkill /F /IM wmiapsrv* >nul 2>&1",
    "cmd.exe /c diskperf.exe -Y >nul 2>&1",
};

class BindTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    reenumerate_at_once_ = false;
    boot(kBindMachine);
  }
  size_t installs() { return kxsim::install_journal().size(); }
};

TEST_F(BindTest, BindMovesTheControllerToTheProductDriver) {
  std::string disk = drive("n0").disk_path;
  ASSERT_FALSE(disk.empty());
  LogCapture log;
  ASSERT_EQ(bind_to_kovex("nqn.test:n0"), 0);
  EXPECT_EQ(commands(), kAroundOneSwitch);
  auto d = drive("n0");
  EXPECT_EQ(d.driver, "product");
  EXPECT_TRUE(d.disk_path.empty());  // the inbox disk is gone
  // While Windows starts it again neither driver has it: nothing finds it.
  std::string path;
  EXPECT_EQ(find_nvme_devpath_by_nqn("nqn.test:n0", path, true), -2);
  EXPECT_EQ(find_nvme_devpath_by_nqn("nqn.test:n0", path, false), -2);
  auto h = open_kovex_kernel_interface();
  ASSERT_TRUE(h);
  KdrvNvmeQueryReq q;
  EXPECT_EQ(kdrv_pci_nvme_query(h, "nqn.test:n0", &q), -5);
  ASSERT_EQ(m().complete_reenumerations(), 1u);
  EXPECT_EQ(find_nvme_devpath_by_nqn("nqn.test:n0", path, true), 0);
  EXPECT_EQ(path, d.port_path);
  EXPECT_EQ(find_nvme_devpath_by_nqn("nqn.test:n0", path, false), -2);
  // The product driver now answers for it.
  EXPECT_EQ(kdrv_pci_nvme_query(h, "nqn.test:n0", &q), 0);
  EXPECT_TRUE(log.contains("debug: Current driver 'Standard NVM Express Controller'; kovex_binded=false, bind to kovex"));
  EXPECT_TRUE(log.contains("debug: Compat Driver: Standard NVM Express Controller"));
  EXPECT_TRUE(log.contains("debug: Set driver to Kovex NVMe Controller"));
  EXPECT_TRUE(log.contains("debug: Setting driver done"));
  EXPECT_TRUE(log.contains("debug: bind nqn.test:n0 done"));
  auto inst = kxsim::install_journal();
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0].driver, "Kovex NVMe Controller");
}

TEST_F(BindTest, UnbindGivesTheControllerBack) {
  ASSERT_TRUE(drive("p0").disk_path.empty());
  LogCapture log;
  ASSERT_EQ(unbind_from_kovex("nqn.test:p0"), 0);
  EXPECT_EQ(commands(), kAroundOneSwitch);
  auto d = drive("p0");
  EXPECT_EQ(d.driver, "inbox");
  EXPECT_TRUE(d.disk_path.empty());  // not before the controller is back
  ASSERT_EQ(m().complete_reenumerations(), 1u);
  d = drive("p0");
  EXPECT_FALSE(d.disk_path.empty());  // Windows shows its disk again
  EXPECT_TRUE(log.contains("debug: unbind nqn.test:p0 done"));
  auto h = open_kovex_kernel_interface();
  KdrvNvmeQueryReq q;
  EXPECT_EQ(kdrv_pci_nvme_query(h, "nqn.test:p0", &q), -5);

  // With the path already known.
  ASSERT_EQ(unbind_devpath("nqn.test:p1", drive("p1").port_path), 0);
  EXPECT_EQ(drive("p1").driver, "inbox");
}

TEST_F(BindTest, NothingToSwitch) {
  LogCapture log;
  // Already bound: found only among the product-driven controllers.
  EXPECT_EQ(bind_to_kovex("nqn.test:p0"), 0);
  EXPECT_TRUE(log.contains("debug: nqn nqn.test:p0 binded to kovex"));
  // Nobody has this NQN.
  EXPECT_EQ(bind_to_kovex("nqn.test:none"), -2);
  EXPECT_TRUE(log.contains("error: Failed to get devpath of nqn nqn.test:none"));
  EXPECT_EQ(unbind_from_kovex("nqn.test:n0"), -2);  // not product-bound
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(installs(), 0u);

  // The switch itself, asked to bind a controller whose description is the
  // product's in other letter case.
  std::string node;
  for (const auto& n : kxsim::list_devnodes())
    for (const auto& i : n.interfaces)
      if (i.path == drive("n1").port_path) node = n.instance_id;
  kxsim::DriverInfo odd;
  odd.description = "KOVEX nvme controller";
  odd.inf_path = "C:\\Windows\\INF\\oem42.inf";
  kxsim::set_installed_driver(node, odd);
  log.clear();
  EXPECT_EQ(set_device_driver(to_wstring(drive("n1").port_path), true), 0);
  EXPECT_TRUE(log.contains("debug: Driver already binded"));
  EXPECT_EQ(installs(), 0u);
}

TEST_F(BindTest, NoTargetDriverIsAFailure) {
  LogCapture log;
  EXPECT_EQ(bind_to_kovex("nqn.test:oi"), -2);
  EXPECT_TRUE(log.contains("error: bind nqn.test:oi failed"));
  EXPECT_TRUE(log.contains("debug: Setting driver failed"));
  EXPECT_EQ(drive("only_inbox").driver, "inbox");
  EXPECT_EQ(commands(), kAroundOneSwitch);  // the counters come back on all the same
  EXPECT_EQ(unbind_from_kovex("nqn.test:op"), -2);
  EXPECT_EQ(drive("only_product").driver, "product");
  EXPECT_EQ(installs(), 0u);
}

TEST_F(BindTest, RebootNeededCountsAsDone) {
  LogCapture log;
  EXPECT_EQ(bind_to_kovex("nqn.test:rb"), 0);
  EXPECT_TRUE(log.contains("info: Please reboot to finish!!!"));
  EXPECT_EQ(drive("reboot").driver, "inbox");  // until the reboot
}

TEST_F(BindTest, FailedInstallation) {
  m().set_install_error("n0", ERROR_ACCESS_DENIED);
  LogCapture log;
  EXPECT_EQ(bind_to_kovex("nqn.test:n0"), -22);
  EXPECT_TRUE(log.contains("error: DiInstallDevice failed: 5"));
  EXPECT_TRUE(log.contains("error: bind nqn.test:n0 failed"));
  EXPECT_EQ(commands(), kAroundOneSwitch);
  EXPECT_EQ(drive("n0").driver, "inbox");
  // The lock was released: the next switch goes through.
  m().set_install_error("n0", 0);
  EXPECT_EQ(bind_to_kovex("nqn.test:n0"), 0);
}

TEST_F(BindTest, StartUpReleasesOnlyUnconfiguredControllers) {
  ASSERT_EQ(release_unconfigured_controllers({"nqn.test:p0", "nqn.test:p1", "nqn.test:none"}), 0);
  EXPECT_EQ(drive("p0").driver, "product");
  EXPECT_EQ(drive("p1").driver, "product");
  EXPECT_EQ(drive("p2").driver, "inbox");
  EXPECT_EQ(drive("only_product").driver, "product");  // nothing to switch it to
  EXPECT_TRUE(commands().empty());  // this pass runs no commands
  EXPECT_EQ(drive("n0").driver, "inbox");
}

TEST_F(BindTest, ConcurrentBindsRunOneAfterTheOther) {
  LogCapture log;  // the process logger exists before the threads start, as in the server
  // Each command takes a while, so two unserialised switches would interleave.
  kxsim::CommandResult slow;
  slow.run_time = std::chrono::milliseconds(15);
  kxsim::set_command_result("diskperf", slow);
  kxsim::set_command_result("taskkill", slow);
  int rc0 = -1, rc1 = -1;
  std::thread a([&] { rc0 = bind_to_kovex("nqn.test:n0"); });
  std::thread b([&] { rc1 = bind_to_kovex("nqn.test:n1"); });
  a.join();
  b.join();
  EXPECT_EQ(rc0, 0);
  EXPECT_EQ(rc1, 0);
  auto all = commands();
  ASSERT_EQ(all.size(), 8u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], kAroundOneSwitch[i % 4]) << i;
  EXPECT_EQ(drive("n0").driver, "product");
  EXPECT_EQ(drive("n1").driver, "product");
}

}  // namespace
