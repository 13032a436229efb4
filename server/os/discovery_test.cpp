// Disk and controller discovery over the simulated machine's device tree:
// the NVMe inventory, lookups by NQN and WWID, PCI locations, slots, NUMA
// nodes, the system disk and the physical-device-object names.
#include "server/os/discovery.h"

#include <gtest/gtest.h>

#include "platform/nvme/sim_disk.h"
#include "platform/win/setupapi.h"
#include "platform/win/winioctl.h"
#include "server/os/nvme_identity.h"
#include "server/os/os_test_env.h"

using kovex_os_test::LogCapture;
using kovex_os_test::MachineTest;

namespace {

// n0 and n1 are the inbox NVMe disks, n1 in another PCI domain and with no known NUMA node. s0 and
// sys are not NVMe, and p0 is bound to the product driver. The NVMe disks with ids list a t10 id
// before the eui64 one, and the tests expect the WWID to come from the latter.
const char* kInventoryMachine = R"(
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", model: "Model A", serial: SN-N0, size: 256MiB, pci: "0000:3b:00.0",
     bridge: "0000:3a:00.0", slot: 1, numa: 1,
     device_ids: [{type: t10, text: "NVMe    Model A_SN-N0"}, {type: eui64, hex: "4e30455549303030"}]}
  - {name: n1, nqn: "nqn.test:n1", model: "Model B", serial: SN-N1, size: 512MiB, pci: "0001:3c:00.0",
     bridge: "0000:3a:01.0", slot: 2, numa: -1,
     device_ids: [{type: t10, text: "NVMe    Model B_SN-N1"}, {type: eui64, hex: "4e31455549303030"}]}
  - {name: s0, kind: scsi, vendor: SEAGATE, model: ST4000, serial: ZC1234, size: 1GiB, pci: "0000:5e:00.0"}
  - {name: p0, nqn: "nqn.test:p0", size: 256MiB, pci: "0000:3d:00.0", bridge: "0000:3a:02.0", numa: 0,
     driver: product}
  - {name: sys, kind: sata, size: 1GiB, system_disk: true}
)";

// Boots the same machine before each test. A test that needs different drives must drop this
// machine and boot its own.
class DiscoveryTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    boot(kInventoryMachine);
  }
  // The device node that holds an interface path.
  std::string node_of(const std::string& path) {
    // Changing a property or a driver in the simulation needs the instance ID, while the drives
    // are known here by path, so the tree is scanned for the owner.
    for (const auto& n : kxsim::list_devnodes())
      for (const auto& i : n.interfaces)
        if (i.path == path) return n.instance_id;
    // ADD_FAILURE marks the test failed without returning, which a function with a return value
    // needs; ASSERT macros work only in void functions.
    ADD_FAILURE() << "no node for " << path;
    return {};
  }
};

TEST_F(DiscoveryTest, InventoryOfTwoNvmeDisksAndOneScsiDisk) {
  OsNvmeInventory inv;
  ASSERT_EQ(list_os_nvme_subsystems(inv), 0);
  ASSERT_EQ(inv.subsystems.size(), 2u);  // neither the SCSI, the system nor the product-bound drive
  const OsNvmeSubsystem& a = inv.subsystems.at("nqn.test:n0");
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.nqn, "nqn.test:n0");
  EXPECT_EQ(a.model, "Model A");  // the disk's product id replaces the 40-byte identify text
  // The serial keeps its padding to 20 characters: 5 of text and 15 blanks. Code that compares
  // serials has to allow for the blanks.
  EXPECT_EQ(a.serial, "SN-N0" + std::string(15, ' '));
  ASSERT_EQ(a.namespaces.size(), 1u);
  const OsNvmeNamespace& ns = a.namespaces.at(1);
  EXPECT_EQ(ns.name, "ns");
  EXPECT_EQ(ns.wwid, "eui.N0EUI000");
  EXPECT_EQ(ns.size, 256ull << 20);
  EXPECT_EQ(ns.dev_path, drive("n0").disk_path);
  ASSERT_EQ(a.controllers.size(), 1u);
  const OsNvmeController& c = a.controllers.at("ctrl");
  EXPECT_EQ(c.address, "0000:3b:00.0");
  EXPECT_EQ(c.transport, "pcie");
  EXPECT_EQ(c.numa_node, 1);
  EXPECT_EQ(c.dev_path, drive("n0").disk_path);
  EXPECT_EQ(a.first_address(), "0000:3b:00.0");
  EXPECT_EQ(a.first_numa_node(), 1);
  EXPECT_FALSE(a.has_no_pcie_ctrl());

  // n1 shows that a PCI domain other than 0000 survives parsing and formatting.
  const OsNvmeSubsystem& b = inv.subsystems.at("nqn.test:n1");
  EXPECT_EQ(b.first_address(), "0001:3c:00.0");
  EXPECT_EQ(b.first_numa_node(), -1);  // Windows cannot tell
  EXPECT_EQ(b.namespaces.at(1).size, 512ull << 20);

  // The WWID index leads back to the subsystem through its NQN and namespace number.
  ASSERT_EQ(inv.namespaces_by_wwid.size(), 2u);
  EXPECT_EQ(inv.namespaces_by_wwid.at("eui.N1EUI000").nqn, "nqn.test:n1");
  EXPECT_EQ(inv.namespaces_by_wwid.at("eui.N1EUI000").nsid, 1u);

  // A subsystem without controllers must give defaults rather than read from an empty map.
  OsNvmeSubsystem empty;
  EXPECT_EQ(empty.first_address(), "");
  EXPECT_EQ(empty.first_numa_node(), -1);
  EXPECT_TRUE(empty.has_no_pcie_ctrl());
}

TEST_F(DiscoveryTest, UnparseableLocationSkipsTheDisk) {
  LogCapture log;
  // The property is changed on the controller's port node, not on the disk's node, because the
  // address lookup opens the port path.
  kxsim::set_property(node_of(drive("n0").port_path), DEVPKEY_Device_LocationInfo.fmtid,
                      DEVPKEY_Device_LocationInfo.pid, kxsim::prop_string("ACPI(_SB_)#ACPI(PC00)"));
  // 77 is a marker: if it is still there afterwards, the failed parse has not touched the output.
  PciAddress a = 77;
  EXPECT_EQ(get_bdf_by_nqn("nqn.test:n0", &a, false), -22);
  EXPECT_EQ(a, 77u);
  OsNvmeInventory inv;
  // One unusable disk is dropped with a warning while the call still returns 0 and lists n1.
  ASSERT_EQ(list_os_nvme_subsystems(inv), 0);
  EXPECT_EQ(inv.subsystems.count("nqn.test:n0"), 0u);
  EXPECT_EQ(inv.subsystems.count("nqn.test:n1"), 1u);
  EXPECT_TRUE(log.contains("warning: Failed to get slot bdf: nqn.test:n0"));
}

TEST_F(DiscoveryTest, DiskListsFilterByProductAndNvme) {
  // Extra disks: a product name in odd case, a name that only contains the
  // word, and an NVMe disk whose vendor part is spelled in mixed case.
  auto add_disk = [](const std::string& id, const std::string& friendly, const std::string& path) {
    kxsim::DevNodeInfo n;
    n.instance_id = id;
    n.props[{DEVPKEY_Device_FriendlyName.fmtid, DEVPKEY_Device_FriendlyName.pid}] =
        kxsim::prop_string(friendly);
    kxsim::add_devnode(n);
    // No disk object is attached, since listing needs only the friendly name and the path and
    // never opens the disk.
    kxsim::add_interface(id, GUID_DEVINTERFACE_DISK, path, nullptr);
  };
  const std::string cls = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  add_disk("X\\1", "kOvEx Virtual Drive", "\\\\?\\scsi#disk&ven_kovex&prod_x#1" + cls);
  add_disk("X\\2", "Disk of kovex", "\\\\?\\scsi#disk&ven_other&prod_x#2" + cls);
  add_disk("X\\3", "NVMe odd", "\\\\?\\scsi#disk&Ven_Nvme&prod_x#3" + cls);
  add_disk("X\\4", "NVMe upper", "\\\\?\\scsi#disk&VEN_NVME&prod_x#4" + cls);

  PathSet product, nvme, scsi;
  list_disk_paths(product, true, false);
  list_disk_paths(nvme, false, true);
  list_scsi_disk_paths(scsi);
  // Only X\1 qualifies: the name must begin with the word, in whatever case, so "Disk of kovex"
  // does not count.
  EXPECT_EQ(product, PathSet{"\\\\?\\scsi#disk&ven_kovex&prod_x#1" + cls});
  EXPECT_EQ(nvme, (PathSet{drive("n0").disk_path, drive("n1").disk_path,
                           "\\\\?\\scsi#disk&VEN_NVME&prod_x#4" + cls}));
  // Ven_Nvme is neither of the two accepted spellings, so X\3 appears here although its friendly
  // name says NVMe. The SATA system disk is here too.
  EXPECT_EQ(scsi, (PathSet{drive("s0").disk_path, drive("sys").disk_path,
                           "\\\\?\\scsi#disk&ven_other&prod_x#2" + cls,
                           "\\\\?\\scsi#disk&Ven_Nvme&prod_x#3" + cls}));
}

TEST_F(DiscoveryTest, ControllerListsByDriver) {
  PathSet inbox, product;
  kovex_os_nvme_list(inbox, false);
  kovex_os_nvme_list(product, true);
  // The two lists are disjoint here: p0 is an NVMe controller as well, but its driver's INF is not
  // the inbox one.
  EXPECT_EQ(inbox, (PathSet{drive("n0").port_path, drive("n1").port_path}));
  EXPECT_EQ(product, PathSet{drive("p0").port_path});

  // An INF name in capitals still counts as the inbox driver; the product's
  // description in other letter case as the product's.
  std::string n1 = node_of(drive("n1").port_path);
  kxsim::DriverInfo inbox_caps;
  inbox_caps.description = "Standard NVM Express Controller";
  inbox_caps.inf_path = "C:\\Windows\\INF\\STORNVME.INF";
  kxsim::set_installed_driver(n1, inbox_caps);
  std::string p0 = node_of(drive("p0").port_path);
  kxsim::DriverInfo product_caps;
  product_caps.description = "KOVEX NVME CONTROLLER";
  product_caps.inf_path = "C:\\Windows\\INF\\oem42.inf";
  kxsim::set_installed_driver(p0, product_caps);
  // The list functions only insert, so paths from the earlier calls would remain and hide a
  // missing match.
  inbox.clear();
  product.clear();
  kovex_os_nvme_list(inbox, false);
  kovex_os_nvme_list(product, true);
  EXPECT_EQ(inbox.count(drive("n1").port_path), 1u);
  EXPECT_EQ(product, PathSet{drive("p0").port_path});

  // An inactive interface is skipped.
  kxsim::set_interface_active(drive("n0").port_path, false);
  LogCapture log;
  inbox.clear();
  kovex_os_nvme_list(inbox, false);
  EXPECT_EQ(inbox, PathSet{drive("n1").port_path});
  EXPECT_TRUE(log.contains("debug: Skip inactive interface"));
}

TEST_F(DiscoveryTest, FindByNqnAndWwid) {
  std::string path = "unchanged";
  // The two trailing blanks are cut before the compare, as for an NQN stored with padding.
  ASSERT_EQ(find_nvme_devpath_by_nqn("nqn.test:n1  ", path, false), 0);
  EXPECT_EQ(path, drive("n1").port_path);
  // p0 exists under this NQN, but the search looks only at controllers of the driver asked for.
  EXPECT_EQ(find_nvme_devpath_by_nqn("nqn.test:p0", path, false), -2);  // not inbox
  ASSERT_EQ(find_nvme_devpath_by_nqn("nqn.test:p0", path, true), 0);
  EXPECT_EQ(path, drive("p0").port_path);
  path = "unchanged";
  // "nqn.test:n" is a prefix of both inbox NQNs and must match neither, and the caller's path must
  // stay as it was.
  EXPECT_EQ(find_nvme_devpath_by_nqn("nqn.test:n", path, false), -2);  // exact length only
  EXPECT_EQ(path, "unchanged");

  // A controller that cannot be identified is skipped, not reported.
  kxsim::PassthroughFaults f;
  // With n0 failing to identify, its own NQN is not found, yet n1 can still be found past it.
  f.identify_fails = true;
  m().controller("n0")->set_passthrough_faults(f);
  LogCapture log;
  EXPECT_EQ(find_nvme_devpath_by_nqn("nqn.test:n0", path, false), -2);
  EXPECT_TRUE(log.contains("debug: kovex_os_nvme_get_info failed: -22"));
  EXPECT_EQ(find_nvme_devpath_by_nqn("nqn.test:n1", path, false), 0);
  m().controller("n0")->set_passthrough_faults({});

  std::string wwid, model;
  uint64_t size;
  uint8_t flags;
  // The expected WWID is read from the disk itself, so the test does not depend on how the
  // simulation makes it up.
  ASSERT_EQ(scsi_get_dev_info(drive("s0").disk_path, wwid, model, &size, &flags), 0);
  ASSERT_EQ(wwid.rfind("naa.", 0), 0u);
  path.clear();
  ASSERT_EQ(find_scsi_devpath_by_wwid(wwid, path), 0);
  EXPECT_EQ(path, drive("s0").disk_path);
  path = "unchanged";
  EXPECT_EQ(find_scsi_devpath_by_wwid("naa.0000", path), -2);
  EXPECT_EQ(path, "unchanged");
  // The search logs the WWID of each disk it opens, which helps when a stored WWID matches
  // nothing.
  EXPECT_TRUE(log.contains("info: scsi_get_dev_wwid: " + drive("s0").disk_path + ": " + wwid));
}

TEST_F(DiscoveryTest, PciAddressesSlotsAndNumaNodes) {
  PciAddress a = 0;
  ASSERT_EQ(get_bdf_by_nqn("nqn.test:n0", &a, false), 0);
  EXPECT_EQ(format_bdf(a), "0000:3b:00.0");
  ASSERT_EQ(get_bdf_by_nqn("nqn.test:p0", &a, true), 0);
  EXPECT_EQ(format_bdf(a), "0000:3d:00.0");
  // The slot is n1's bridge, 0000:3a:01.0, not the controller's own address 0001:3c:00.0.
  ASSERT_EQ(get_slot_bdf_by_nqn("nqn.test:n1", &a, false), 0);
  EXPECT_EQ(format_bdf(a), "0000:3a:01.0");
  LogCapture log;
  EXPECT_EQ(get_bdf_by_nqn("nqn.test:none", &a, false), -2);
  EXPECT_TRUE(log.contains("Failed to get devpath of nqn nqn.test:none"));
  EXPECT_EQ(get_slot_bdf_by_nqn("nqn.test:none", &a, false), -2);
  EXPECT_TRUE(log.contains("[get_slot_bdf_by_nqn]Failed to get devpath of nqn nqn.test:none"));

  // Starts at a value no drive has, so the 1 read below must come from the call.
  int node = 9;
  ASSERT_EQ(get_numa_node(drive("n0").port_path, &node), 0);
  EXPECT_EQ(node, 1);
  // n1 is configured with node -1, so the query fails; the output is then set to -1, not left at
  // the previous 1.
  EXPECT_LT(get_numa_node(drive("n1").port_path, &node), 0);
  EXPECT_EQ(node, -1);
  ASSERT_EQ(get_numa_node_by_nqn("nqn.test:p0", &node), 0);  // product-bound too
  EXPECT_EQ(node, 0);
  ASSERT_EQ(get_numa_node_by_nqn("nqn.test:n0", &node), 0);
  EXPECT_EQ(node, 1);
  // Unlike a failed query, an unknown NQN returns before `node` is written, so 5 stays.
  node = 5;
  EXPECT_EQ(get_numa_node_by_nqn("nqn.test:none", &node), -2);
  EXPECT_EQ(node, 5);
}

// A controller without a bridge still has its own address, but its slot cannot be found. Only a
// negative result is required, so the test does not fix which step fails.
TEST_F(DiscoveryTest, ControllerWithoutBridge) {
  // The machine booted by SetUp is dropped first, so that only the drives below exist.
  machine_.reset();
  boot(R"(
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:nb", size: 256MiB, pci: "0000:3b:00.0"}
  - {name: sys, kind: sata, size: 64MiB, system_disk: true}
)");
  PciAddress a = 0;
  EXPECT_EQ(get_bdf_by_nqn("nqn.test:nb", &a, false), 0);
  EXPECT_LT(get_slot_bdf_by_nqn("nqn.test:nb", &a, false), 0);
}

TEST_F(DiscoveryTest, TwoNamespacesOfOneSubsystem) {
  // A second disk of n0's controller, as a second namespace would show.
  kxsim::SimDiskConfig cfg;
  cfg.name = "n0-ns2";
  cfg.device_number = 40;
  cfg.size = 256ull << 20;
  cfg.bus_type = BusTypeNvme;
  cfg.vendor = "NVMe";
  cfg.product = "Model A";
  // Sharing n0's controller makes this disk report the same NQN, while its own device id gives it
  // a different WWID.
  cfg.controller = m().controller("n0");
  cfg.device_ids.push_back({1, 2, 0, {'N', 'S', '2', 'E', 'U', 'I', '0', '0'}});
  auto disk = std::make_shared<kxsim::SimDisk>(cfg);
  kxsim::DevNodeInfo n;
  n.instance_id = "SCSI\\DISK&VEN_NVME&PROD_MODEL_A\\5&ZZ&0&000040";
  n.props[{DEVPKEY_Device_FriendlyName.fmtid, DEVPKEY_Device_FriendlyName.pid}] =
      kxsim::prop_string("NVMe Model A");
  kxsim::add_devnode(n);
  const std::string second =
      "\\\\?\\scsi#disk&ven_nvme&prod_model_a#5&zz&0&000040#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  kxsim::add_interface(n.instance_id, GUID_DEVINTERFACE_DISK, second, disk);

  OsNvmeInventory inv;
  ASSERT_EQ(list_os_nvme_subsystems(inv), 0);
  ASSERT_EQ(inv.subsystems.size(), 2u);
  const auto& s = inv.subsystems.at("nqn.test:n0");
  ASSERT_EQ(s.namespaces.size(), 1u);
  ASSERT_EQ(s.controllers.size(), 1u);
  // The later disk in path order replaces the earlier one's entry.
  const std::string later = std::max(second, drive("n0").disk_path);
  EXPECT_EQ(s.namespaces.at(1).dev_path, later);
  EXPECT_EQ(s.controllers.at("ctrl").dev_path, later);
  // Three WWIDs for two subsystems: n0, n1 and the second disk, whose entry also points to n0's
  // NQN.
  EXPECT_EQ(inv.namespaces_by_wwid.size(), 3u);
  EXPECT_EQ(inv.namespaces_by_wwid.at("eui.NS2EUI00").nqn, "nqn.test:n0");
  EXPECT_EQ(inv.namespaces_by_wwid.at("eui.N0EUI000").nqn, "nqn.test:n0");
}

TEST_F(DiscoveryTest, SystemDiskIdentityIsFoundOnce) {
  // The set lives for the process; every fixture's system disk is the same
  // "sys" drive, so its identity does not depend on the test order.
  std::string wwid, model;
  uint64_t size;
  uint8_t flags;
  ASSERT_EQ(scsi_get_dev_info(drive("sys").disk_path, wwid, model, &size, &flags), 0);
  // While the lookup fails the set stays empty and the next call tries again
  // (unless an earlier test in this process has filled it already).
  LogCapture log;
  // Error 21 is ERROR_NOT_READY. It strikes the middle step, after the Windows directory is known
  // and before the volume name is.
  kxsim::fail_next("GetVolumePathNameA", 1, ERROR_NOT_READY);
  if (get_system_disk_ids().empty()) {
    EXPECT_TRUE(log.contains("error: Failed to get windows volume path: 21"));
  }
  // If the set was already filled, the call above never reached the faulty function, and the fault
  // would still be waiting for a later caller.
  kxsim::clear_faults();
  auto ids = get_system_disk_ids();
  // Exactly one id is expected: the system disk is SATA, so the NVMe query adds no NQN.
  EXPECT_EQ(ids, std::set<std::string>{wwid});
  // An unchanged call count proves that the second result came from the kept set, which equal
  // contents alone would not show.
  uint64_t calls = kxsim::call_count("GetWindowsDirectoryA");
  EXPECT_EQ(get_system_disk_ids(), ids);
  EXPECT_EQ(kxsim::call_count("GetWindowsDirectoryA"), calls);  // no Windows call again
}

TEST_F(DiscoveryTest, PdoNames) {
  KdrvBlkCreateReq req{};
  ASSERT_EQ(kdrv_blk_req_fill(req, drive("s0").disk_path, 65), 0);
  ASSERT_EQ(get_pdo_name(req), 0);
  // Building the string from the bare array relies on the zero terminator that get_pdo_name leaves
  // behind the name.
  std::u16string pdo(req.pdo_name);
  EXPECT_EQ(pdo.rfind(u"\\Device\\", 0), 0u);
  EXPECT_EQ(pdo.size(), 16u);
  LogCapture log;
  // A path no device offers makes the open step fail, and its -2 is passed on unchanged.
  ASSERT_EQ(kdrv_blk_req_fill(req, "\\\\?\\nothing", 65), 0);
  EXPECT_EQ(get_pdo_name(req), -2);
  EXPECT_TRUE(log.contains("SetupDiOpenDeviceInterface failed: "));
  // With a valid path again, only the list creation can fail; 8 in the log is
  // ERROR_NOT_ENOUGH_MEMORY.
  kxsim::fail_next("SetupDiCreateDeviceInfoList", 1, ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(kdrv_blk_req_fill(req, drive("s0").disk_path, 65), 0);
  EXPECT_EQ(get_pdo_name(req), -2);
  EXPECT_TRUE(log.contains("SetupDiCreateDeviceInfoList failed: 8"));
}

}  // namespace
