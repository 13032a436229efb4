/*
 * Boots complete simulated machines on temporary root folders and works them from two sides:
 * through the Machine object, which pulls drives, sets faults and reports state, and through the
 * Windows calls, driver requests and control socket that a client would use. Most tests make a
 * change on one side and check its effect on the other, often through device events caught by a
 * listener. A listener has to exist before the change it is to see, and is cleared between steps
 * so that old events are not counted again. Drives are addressed by their position in the machine
 * file. A machine has to be released before the next one boots on the same root.
 */
#include "platform/machine/machine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/cuda/cuda_sim.h"
#include "platform/kdrv/kdrv_abi.h"
#include "platform/kdrv/kdrv_test_util.h"
#include "platform/machine/control_socket.h"
#include "platform/machine/machine_test_util.h"
#include "platform/win/winioctl.h"

namespace kxsim {
namespace {

using namespace kxsim::test;
using namespace kxsim::kdrv;

// The machine runs for as long as somebody holds the returned pointer, so a test stops it with
// reset(). The checks are EXPECT because the fatal ASSERT macros need a function that returns
// void.
std::shared_ptr<Machine> boot_small(const TempRoot& r, const char* yaml = kSmallMachine) {
  std::string err;
  auto plan = parse_machine(yaml, &err);
  EXPECT_TRUE(plan) << err;
  auto m = Machine::boot(*plan, r.path, &err);
  EXPECT_TRUE(m) << err;
  return m;
}

// Moves a controller to the product driver (or back) as the server's driver
// switch does: the compatible driver with that description, DiInstallDevice.
DWORD switch_driver(const std::string& port_path, bool bind, bool* needs_reboot = nullptr) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVICE_INTERFACE_DATA idata{};
  idata.cbSize = sizeof idata;
  // Opening the interface by its path adds the device behind it to the empty set, and the SetupDi
  // calls below work on that one device.
  if (!SetupDiOpenDeviceInterfaceA(set, port_path.c_str(), 0, &idata)) return GetLastError();
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  DWORD need = 0;
  // With no buffer this call cannot deliver the detail data, and its result is ignored on purpose.
  // It is made for its last argument: it fills dev with the device that owns the interface, which
  // the driver list needs.
  SetupDiGetDeviceInterfaceDetailA(set, &idata, nullptr, 0, &need, &dev);
  SetupDiBuildDriverInfoList(set, &dev, SPDIT_COMPATDRIVER);
  // Stays the answer when the loop runs out of compatible drivers without meeting the wanted
  // description, as for a drive that offers only the inbox driver.
  DWORD result = ERROR_NOT_FOUND;
  for (DWORD i = 0;; ++i) {
    SP_DRVINFO_DATA_W drv{};
    drv.cbSize = sizeof drv;
    if (!SetupDiEnumDriverInfoW(set, &dev, SPDIT_COMPATDRIVER, i, &drv)) break;
    std::string desc = to_u8(drv.Description);
    // The description is the only thing that tells the two drivers apart here, so these strings
    // must match what the machine reports for them.
    if ((bind && desc == "Kovex NVMe Controller") || (!bind && desc == "Standard NVM Express Controller")) {
      BOOL reboot = FALSE;
      result = DiInstallDevice(nullptr, set, &dev, &drv, 0, &reboot) ? 0 : GetLastError();
      // Handed on even when the install succeeded, since success with a reboot pending leaves the
      // controller under its old driver.
      if (needs_reboot) *needs_reboot = reboot;
      break;
    }
  }
  // The driver list belongs to the device set, so it is released before the set is destroyed.
  SetupDiDestroyDriverInfoList(set, &dev, SPDIT_COMPATDRIVER);
  SetupDiDestroyDeviceInfoList(set);
  return result;
}

// Builds a query request that is zero except for the NQN. The function shares its name with the
// namespace query, which is no clash: a name in front of :: is looked up among namespaces and
// types only.
Bytes query(const std::string& nqn) {
  Bytes q(kNvmeQueryReqSize, 0);
  put_str(q, query::kNqn, nqn);
  return q;
}

// Extracts the device path from a disk arrival or removal event. The path is UTF-16, low byte
// first, and starts at byte 28, behind three 32-bit fields and a 16-byte GUID (12 + 16). Narrowing
// each unit to a char is enough because the compared paths are ASCII.
std::string record_path(const Event& e) {
  std::string s;
  // Testing i + 1 keeps the two-byte read inside the record, even if its length is odd or the
  // closing zero is absent. A record shorter than 28 bytes gives an empty string.
  for (size_t i = 28; i + 1 < e.record.size(); i += 2) {
    char16_t c = static_cast<char16_t>(e.record[i] | (e.record[i + 1] << 8));
    if (!c) break;
    s.push_back(static_cast<char>(c));
  }
  return s;
}

TEST(MachineTest, DefaultMachineBootsSmall) {
  TempRoot r;
  // Taken before the boot, so that the difference below is the machine's own share and not that of
  // the test program.
  uint64_t before = rss_bytes();
  std::string err;
  auto m = Machine::boot(default_machine(), r.path, &err);
  ASSERT_TRUE(m) << err;
  uint64_t grown = rss_bytes() - before;
  std::printf("idle RSS of the booted default machine: %.1f MiB (arena %zu MiB mapped)\n", grown / 1048576.0,
              m->arena()->size() >> 20);
  // The limit is on resident memory. The arena is mapped in full, but its pages count only once
  // they are touched, so a boot that filled the arena would show here.
  EXPECT_LT(grown, 64u << 20);
  auto drives = m->drives();
  ASSERT_EQ(drives.size(), 5u);
  EXPECT_TRUE(drives[0].system_disk);
  EXPECT_EQ(drives[0].disk_number, 0);
  // Starts at 1 because drive 0 is the system disk, which is not an NVMe drive.
  for (size_t i = 1; i < drives.size(); ++i) {
    EXPECT_EQ(drives[i].kind, "nvme");
    EXPECT_EQ(drives[i].driver, "inbox");
    EXPECT_NE(drives[i].disk_path.find("scsi#disk&ven_nvme&prod_"), std::string::npos);
  }
  // The backing files are sparse: 32 GiB of NVMe drives cost nothing on disk.
  EXPECT_TRUE(std::filesystem::exists(r.path + "/sim/drives/nvme0.img"));
  // file_size reports the logical length, holes included, so it equals the namespace size however
  // few blocks are allocated.
  EXPECT_EQ(std::filesystem::file_size(r.path + "/sim/drives/nvme0.img"), 8ull << 30);
}

TEST(MachineTest, DriverInterfaceAndVirtualNvmeOpen) {
  TempRoot r;
  auto m = boot_small(r);
  auto paths = interface_paths(kKovexInterfaceGuid);
  ASSERT_EQ(paths.size(), 1u);
  HANDLE h = open_path(paths[0], FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Bytes none, ver(64, 0);
  EXPECT_EQ(kdrv_call(h, IOCTL_GET_VERSION, none, &ver), 0u);
  EXPECT_EQ(get_str(ver, 0, 64), "1.0.0-sim");
  Bytes cpus(4, 0);
  EXPECT_EQ(kdrv_call(h, IOCTL_GET_CPU_NR, none, &cpus), 0u);
  EXPECT_EQ(get<uint32_t>(cpus, 0), 8u);
  // A failure that answers pending first, then the error.
  m->driver().inject_fault({IOCTL_GET_VERSION, 1, ERROR_IO_DEVICE, true});
  EXPECT_EQ(kdrv_call(h, IOCTL_GET_VERSION, none, &ver), static_cast<DWORD>(ERROR_IO_DEVICE));
  CloseHandle(h);
  bool found = false;
  for (const auto& p : interface_paths(GUID_DEVINTERFACE_STORAGEPORT)) {
    // The storage port class lists the NVMe controllers as well; the root-enumerated adapter is
    // picked out by its path.
    if (p.find("root#kovexlabs") == std::string::npos) continue;
    found = true;
    HANDLE v = open_path(p);
    EXPECT_NE(v, INVALID_HANDLE_VALUE);
    CloseHandle(v);
  }
  // Without this the test would pass when the adapter is missing, since the loop would skip every
  // path.
  EXPECT_TRUE(found);
}

TEST(MachineTest, DriverSwitchMovesTheControllerAndItsDisk) {
  TempRoot r;
  auto m = boot_small(r);
  HANDLE h = open_path(interface_paths(kKovexInterfaceGuid)[0], FILE_FLAG_OVERLAPPED);
  EventListener events(h);
  // A copy of the status from before the switch. Its disk path is needed later, when the live
  // status shows none, to match the removal and arrival events.
  DriveStatus n0 = m->drives()[1];
  ASSERT_EQ(n0.name, "n0");
  ASSERT_FALSE(n0.disk_path.empty());
  Bytes q = query("nqn.test:n0"), out(384);
  // A controller under the inbox driver is unknown to the product driver, so a query by its NQN
  // finds nothing.
  EXPECT_EQ(kdrv_call(h, IOCTL_PCI_NVME_QUERY, q, &out), static_cast<DWORD>(ERROR_NOT_FOUND));
  // The already product-bound n1 answers at once.
  Bytes q1 = query("nqn.test:n1");
  EXPECT_EQ(kdrv_call(h, IOCTL_PCI_NVME_QUERY, q1, &out), 0u);

  // Makes the next query after the binding answer as if the controller were still initialising. It
  // has to be set before the switch.
  m->set_bind_coming_up("n0", 1);
  ASSERT_EQ(switch_driver(n0.port_path, true), 0u);
  auto ev = events.wait(2);
  ASSERT_EQ(ev.size(), 2u);
  // The order matters to a listener: the inbox disk disappears first, and only then does the
  // product driver announce the controller.
  EXPECT_EQ(ev[0].type, DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(record_path(ev[0]), n0.disk_path);
  EXPECT_EQ(ev[1].type, DBT_CUSTOMEVENT);
  // In a driver event the payload starts at byte 52 with the 32-bit event code, and the NQN
  // follows at 56.
  EXPECT_EQ(get<int32_t>(ev[1].record, 52), kEventAdded);
  EXPECT_EQ(get_str(ev[1].record, 56, 223), "nqn.test:n0");
  EXPECT_EQ(m->drives()[1].driver, "product");
  EXPECT_TRUE(m->drives()[1].disk_path.empty());
  // Coming up once, then the full answer.
  EXPECT_EQ(kdrv_call(h, IOCTL_PCI_NVME_QUERY, q, &out), 0u);
  // A controller that is coming up answers with success and a capacity of zero, so the return code
  // alone does not tell whether it is ready.
  EXPECT_EQ(get<uint64_t>(out, query::kCapacity), 0u);
  EXPECT_EQ(kdrv_call(h, IOCTL_PCI_NVME_QUERY, q, &out), 0u);
  // The driver's capacity leaves out the reserved tail and is counted in 512-byte sectors: (256 -
  // 64) MiB / 512 = 393216.
  EXPECT_EQ(get<uint64_t>(out, query::kCapacity), ((256ull << 20) - (64ull << 20)) / 512);

  events.clear();
  ASSERT_EQ(switch_driver(n0.port_path, false), 0u);
  ev = events.wait(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, DBT_DEVICEARRIVAL);
  // The disk returns under the path it had before, so a path remembered across the switch is valid
  // again.
  EXPECT_EQ(record_path(ev[0]), n0.disk_path);
  EXPECT_EQ(kdrv_call(h, IOCTL_PCI_NVME_QUERY, q, &out), static_cast<DWORD>(ERROR_NOT_FOUND));

  // An install that fails changes nothing.
  m->set_install_error("n0", ERROR_GEN_FAILURE);
  // The injected error travels through DiInstallDevice and GetLastError back to switch_driver's
  // result.
  EXPECT_EQ(switch_driver(n0.port_path, true), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(m->drives()[1].driver, "inbox");
  CloseHandle(h);
}

// Windows restarts a switched controller under its new driver: until then no
// driver has it and nothing finds it. The binding outlives the machine: the
// next machine on the root finds the controller where this one left it,
// unless the machine file has named another driver for it since.
TEST(MachineTest, ASwitchedControllerIsAwayForAWhileAndItsBindingLasts) {
  TempRoot r;
  const char* yaml = R"(
driver: {poll_threads: false, reenumerate_ms: 600000}
drives:
  - {name: n0, nqn: "nqn.test:n0", size: 256MiB, pci: "0000:3b:00.0"}
  - {name: n1, nqn: "nqn.test:n1", size: 256MiB, pci: "0000:3c:00.0", driver: product}
)";
  // The restart is set to 600000 ms of simulated time, so the controller stays away until the test
  // ends the wait itself and the checks in between do not race with its return.
  auto m = boot_small(r, yaml);
  HANDLE h = open_path(interface_paths(kKovexInterfaceGuid)[0], FILE_FLAG_OVERLAPPED);
  DriveStatus n0 = m->drives()[0];
  auto ports = [] { return interface_paths(GUID_DEVINTERFACE_STORAGEPORT); };
  auto listed = [&](const std::string& p) { auto v = ports(); return std::find(v.begin(), v.end(), p) != v.end(); };
  ASSERT_TRUE(listed(n0.port_path));
  ASSERT_EQ(switch_driver(n0.port_path, true), 0u);
  // The binding changes as soon as the install returns, while the controller's interface and the
  // driver's knowledge of it come only with the restart.
  EXPECT_EQ(m->drives()[0].driver, "product");
  EXPECT_TRUE(m->drives()[0].disk_path.empty());
  EXPECT_FALSE(listed(n0.port_path));
  Bytes q = query("nqn.test:n0"), out(384);
  EXPECT_EQ(kdrv_call(h, IOCTL_PCI_NVME_QUERY, q, &out), static_cast<DWORD>(ERROR_NOT_FOUND));
  // Returns how many controllers it brought back: one here, and zero when called again below with
  // nothing pending.
  EXPECT_EQ(m->complete_reenumerations(), 1u);
  EXPECT_TRUE(listed(n0.port_path));
  EXPECT_EQ(kdrv_call(h, IOCTL_PCI_NVME_QUERY, q, &out), 0u);
  EXPECT_EQ(m->complete_reenumerations(), 0u);
  CloseHandle(h);

  // The next start: n0 stays with the product driver, n1 too.
  m.reset();
  // The text names no driver for n0 and is the same as at the first start, so the saved binding
  // decides, not the inbox default.
  m = boot_small(r, yaml);
  EXPECT_EQ(m->drives()[0].driver, "product");
  EXPECT_TRUE(m->drives()[0].disk_path.empty());
  EXPECT_EQ(m->drives()[1].driver, "product");
  ASSERT_EQ(switch_driver(m->drives()[1].port_path, false), 0u);
  m.reset();  // before it was back: it comes back with the next start
  m = boot_small(r, yaml);
  EXPECT_EQ(m->drives()[1].driver, "inbox");
  EXPECT_FALSE(m->drives()[1].disk_path.empty());

  // A machine file that names a drive's driver anew is followed.
  auto naming = [](const std::string& n0, const std::string& n1) {
    // These texts leave out reenumerate_ms, so the default of 100 ms applies and a switched
    // controller comes back without help.
    return "driver: {poll_threads: false}\ndrives:\n"
           "  - {name: n0, nqn: \"nqn.test:n0\", size: 256MiB, pci: \"0000:3b:00.0\", driver: " + n0 + "}\n"
           "  - {name: n1, nqn: \"nqn.test:n1\", size: 256MiB, pci: \"0000:3c:00.0\", driver: " + n1 + "}\n";
  };
  m.reset();
  m = boot_small(r, naming("product", "inbox").c_str());
  // Both entries now name a driver other than in the previous text, where n0 had the inbox default
  // and n1 was product, so the file is followed for both.
  EXPECT_EQ(m->drives()[0].driver, "product");
  EXPECT_EQ(m->drives()[1].driver, "inbox");
  ASSERT_EQ(switch_driver(m->drives()[1].port_path, true), 0u);  // a while of 100 ms: back on its own
  // The switch has to be complete before the machine is stopped, so the test waits until the
  // controller's path is listed again.
  EXPECT_TRUE(wait_for([&] { return listed(m->drives()[1].port_path); }));
  m.reset();
  m = boot_small(r, naming("inbox", "inbox").c_str());
  // For n0 the file changed from product to inbox, and the file wins. For n1 it says inbox as
  // before, so the product binding left by the switch above stays.
  EXPECT_EQ(m->drives()[0].driver, "inbox");
  EXPECT_EQ(m->drives()[1].driver, "product");
}

// A returned drive is a new device to Windows: it gets the driver its machine
// file names for arrival, and a self-encrypting drive powers up locked.
TEST(MachineTest, AReturnedDriveComesUnderItsArrivalDriverAndPoweredUp) {
  TempRoot r;
  auto m = boot_small(r, R"(
driver: {poll_threads: false}
drives:
  - {name: a, nqn: "nqn.test:a", size: 256MiB, pci: "0000:3b:00.0", driver: product}
  - {name: b, nqn: "nqn.test:b", size: 256MiB, pci: "0000:3c:00.0", driver: inbox, arrival_driver: product}
  - {name: c, nqn: "nqn.test:c", size: 256MiB, pci: "0000:3d:00.0", driver: product, arrival_driver: product,
     opal: {locked: true, admin1_password: secret}}
)");
  // Needs at least one driver interface, which the default driver section supplies; the listener
  // then receives disk events and driver events through the same handle.
  HANDLE h = open_path(interface_paths(kKovexInterfaceGuid)[0], FILE_FLAG_OVERLAPPED);
  EventListener events(h);
  for (const char* d : {"a", "b", "c"}) ASSERT_EQ(m->pull(d), "");
  // The responder stays reachable while the drive is out. Clearing the lock here means that the
  // locked state found at the end can only come from the power-up on return.
  m->opal("c")->set_global_range_locked(false, false);  // unlocked before it was pulled
  ASSERT_EQ(events.wait(3).size(), 3u);  // the removals, which may come after the pulls return
  events.clear();
  for (const char* d : {"a", "b", "c"}) ASSERT_EQ(m->reinsert(d), "");
  auto ev = events.wait(3);
  ASSERT_EQ(ev.size(), 3u);
  // The events follow the order of the returns. Drive a comes under the inbox driver and shows up
  // as a disk; b and c come under the product driver, which announces them by NQN.
  EXPECT_EQ(ev[0].type, DBT_DEVICEARRIVAL);
  EXPECT_EQ(record_path(ev[0]), m->drives()[0].disk_path);
  EXPECT_EQ(get<int32_t>(ev[1].record, 52), kEventAdded);
  EXPECT_EQ(get_str(ev[1].record, 56, 223), "nqn.test:b");
  EXPECT_EQ(get<int32_t>(ev[2].record, 52), kEventAdded);
  // Drive a was bound to product, but its entry has no arrival_driver, so the inbox default
  // applies when it returns.
  EXPECT_EQ(m->drives()[0].driver, "inbox");
  EXPECT_EQ(m->drives()[1].driver, "product");
  EXPECT_TRUE(m->drives()[2].sed_locked);
  EXPECT_TRUE(m->opal("c")->read_locked());
  EXPECT_TRUE(m->opal("c")->write_locked());
  CloseHandle(h);
  // The arrival's binding lasts too.
  m.reset();
  // Drive a's entry names product just as before, which does not count as a new choice, so the
  // inbox binding from the arrival is kept.
  m = boot_small(r, R"(
driver: {poll_threads: false}
drives:
  - {name: a, nqn: "nqn.test:a", size: 256MiB, pci: "0000:3b:00.0", driver: product}
)");
  EXPECT_EQ(m->drives()[0].driver, "inbox");
}

TEST(MachineTest, SwitchThatNeedsARebootOrHasNoTarget) {
  TempRoot r;
  auto m = boot_small(r, R"(
drives:
  - {name: a, nqn: "nqn.test:a", size: 256MiB, pci: "0000:3b:00.0", reboot_needed: true}
  - {name: b, nqn: "nqn.test:b", size: 256MiB, pci: "0000:3c:00.0", compatible_drivers: [inbox]}
)");
  auto drives = m->drives();
  bool reboot = false;
  // The install itself reports success and only the reboot flag says that it has not taken effect.
  // A caller that looked at the result alone would wrongly expect the controller under the product
  // driver.
  EXPECT_EQ(switch_driver(drives[0].port_path, true, &reboot), 0u);
  EXPECT_TRUE(reboot);
  EXPECT_EQ(m->drives()[0].driver, "inbox");
  EXPECT_FALSE(m->drives()[0].disk_path.empty());
  // No product driver among b's compatible drivers: nothing to install.
  EXPECT_EQ(switch_driver(drives[1].port_path, true), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(m->drives()[1].driver, "inbox");
}

TEST(MachineTest, ControllerWithoutSubnqnIsKnownByTheMadeUpNqn) {
  TempRoot r;
  auto m = boot_small(r, R"(
drives:
  - {name: old, nqn: "", version: 0, vendor_id: 0x1234, subsystem_vendor_id: 0xabcd, serial: S1, model: M1,
     size: 256MiB, pci: "0000:3b:00.0", driver: product}
)");
  // The made-up name joins the vendor and subsystem vendor ids in hexadecimal, the serial and the
  // model. The serial keeps its full 20-character field, hence 18 blanks after S1, while the
  // padding behind M1 is dropped.
  std::string nqn = "nqn.2014.08.org.nvmexpress:1234abcdS1" + std::string(18, ' ') + "M1";
  EXPECT_EQ(m->drives()[0].nqn, nqn);
  HANDLE h = open_path(interface_paths(kKovexInterfaceGuid)[0], FILE_FLAG_OVERLAPPED);
  Bytes q = query(nqn), out(384);
  EXPECT_EQ(kdrv_call(h, IOCTL_PCI_NVME_QUERY, q, &out), 0u);
  CloseHandle(h);
}

TEST(MachineTest, PullAndReturn) {
  TempRoot r;
  auto m = boot_small(r);
  HANDLE h = open_path(interface_paths(kKovexInterfaceGuid)[0], FILE_FLAG_OVERLAPPED);
  EventListener events(h);
  std::string disk = m->drives()[1].disk_path;
  // Opened before the pull and kept, to see what a program that still holds the disk gets once the
  // drive is gone.
  HANDLE d = open_path(disk);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  char vol[64];
  EXPECT_TRUE(GetVolumeNameForVolumeMountPointA("D:\\", vol, sizeof vol));
  // pull and reinsert return an empty string on success and a message otherwise, so the second
  // pull of the same drive below must return text.
  EXPECT_EQ(m->pull("n0"), "");
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("D:\\", vol, sizeof vol));  // the volume went with it
  EXPECT_NE(m->pull("n0"), "");
  Bytes len(8);
  DWORD n;
  EXPECT_FALSE(DeviceIoControl(d, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, len.data(), 8, &n, nullptr));
  // The old handle stays open, but its requests fail with the error for a device that is no longer
  // connected.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  CloseHandle(d);
  // The product-bound n1 goes with a driver event.
  EXPECT_EQ(m->pull("nqn.test:n1"), "");
  auto ev = events.wait(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, DBT_DEVICEREMOVECOMPLETE);
  // The product driver reports the loss of n1 with its own event, since there was no inbox disk to
  // remove.
  EXPECT_EQ(get<int32_t>(ev[1].record, 52), kEventRemoved);
  events.clear();
  EXPECT_EQ(m->reinsert("n0"), "");
  EXPECT_EQ(m->reinsert("n1"), "");
  // The last argument adds two blanks behind the NQN, so a receiver has to cope with a padded
  // name.
  EXPECT_EQ(m->raise_driver_event(kEventReset, "n1", 2), "");
  ev = events.wait(3);
  ASSERT_EQ(ev.size(), 3u);
  // 52 + code, the NQN, two blanks and the zero.
  EXPECT_EQ(ev[2].record.size(), 56u + 11 + 2 + 1);
  EXPECT_EQ(std::string(ev[2].record.begin() + 56, ev[2].record.end()), std::string("nqn.test:n1  ") + '\0');
  EXPECT_EQ(ev[0].type, DBT_DEVICEARRIVAL);
  EXPECT_EQ(record_path(ev[0]), disk);
  // The returned n1 is a new device to Windows: the inbox driver takes it
  // and shows its disk; the product driver has no instance of it.
  EXPECT_EQ(ev[1].type, DBT_DEVICEARRIVAL);
  EXPECT_EQ(record_path(ev[1]), m->drives()[2].disk_path);
  // n1 was under the product driver when it was pulled, but its arrival driver decides what it
  // gets on return.
  EXPECT_EQ(m->drives()[2].driver, "inbox");
  Bytes q = query("nqn.test:n1"), out(384);
  EXPECT_EQ(kdrv_call(h, IOCTL_PCI_NVME_QUERY, q, &out), static_cast<DWORD>(ERROR_NOT_FOUND));
  // The path from before the pull opens the returned disk, although the handle from that time had
  // to be closed.
  d = open_path(disk);
  EXPECT_TRUE(DeviceIoControl(d, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, len.data(), 8, &n, nullptr));
  CloseHandle(d);
  EXPECT_TRUE(GetVolumeNameForVolumeMountPointA("D:\\", vol, sizeof vol));
  CloseHandle(h);
}

// Identify Controller through a path, as the server's pass-through sends it.
uint16_t identify_vid(const std::string& path, std::string* nqn) {
  // Returns the PCI vendor id, or 0 if the path does not open or the request fails; nqn is written
  // only on success.
  HANDLE h = open_path(path);
  if (h == INVALID_HANDLE_VALUE) return 0;
  // One buffer serves as request and answer: 8 bytes of query header, 40 bytes of
  // protocol-specific data and the 4096-byte Identify page make 4144. The query type at byte 4
  // stays zero, which is the standard query.
  Bytes b(4144, 0);
  put<uint32_t>(b, 0, StorageAdapterProtocolSpecificProperty);
  put<uint32_t>(b, 8, ProtocolTypeNvme);
  put<uint32_t>(b, 12, NVMeDataTypeIdentify);
  put<uint32_t>(b, 16, NVME_IDENTIFY_CNS_CONTROLLER);
  // The data offset is counted from the start of the protocol-specific part at byte 8, so 40
  // places the page at byte 48 of the buffer.
  put<uint32_t>(b, 24, 40);
  put<uint32_t>(b, 28, 4096);
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, b.data(), 4144, b.data(), 4144, &n, nullptr);
  CloseHandle(h);
  if (!ok) return 0;
  *nqn = get_str(b, 48 + 768, 256);
  // The vendor id is the first field of the Identify Controller page, and the subsystem NQN read
  // above sits at byte 768 of it.
  return get<uint16_t>(b, 48);
}

TEST(MachineTest, PassThroughOnDiskAndControllerPaths) {
  TempRoot r;
  auto m = boot_small(r);
  DriveStatus n0 = m->drives()[1];
  std::string nqn;
  EXPECT_EQ(identify_vid(n0.disk_path, &nqn), 0x1dcb);
  EXPECT_EQ(nqn, "nqn.test:n0");
  EXPECT_EQ(identify_vid(n0.port_path, &nqn), 0x1dcb);
  // After the switch only the controller path is left, and it still answers.
  ASSERT_EQ(switch_driver(n0.port_path, true), 0u);
  // Ends the restart at once; until then the controller's path would not open either.
  m->complete_reenumerations();
  EXPECT_EQ(identify_vid(n0.disk_path, &nqn), 0);
  // Cleared so that the name left by the earlier call cannot satisfy the comparison below.
  nqn.clear();
  EXPECT_EQ(identify_vid(n0.port_path, &nqn), 0x1dcb);
  EXPECT_EQ(nqn, "nqn.test:n0");
  // The controller's location and NUMA node as the discovery reads them.
  std::string ctrl_node;
  // Looks up the device node that owns the controller's path, because properties and the installed
  // driver are read by instance id, not by interface path.
  for (const auto& nd : list_devnodes())
    for (const auto& i : nd.interfaces)
      if (i.path == n0.port_path) ctrl_node = nd.instance_id;
  auto loc = get_property(ctrl_node, DEVPKEY_Device_LocationInfo.fmtid, DEVPKEY_Device_LocationInfo.pid);
  ASSERT_TRUE(loc);
  // Windows writes the bus in decimal: 0x3b is 59.
  EXPECT_EQ(prop_as_string(*loc), "PCI bus 59, device 0, function 0");
  auto drv = installed_driver(ctrl_node);
  ASSERT_TRUE(drv);
  EXPECT_EQ(drv->description, "Kovex NVMe Controller");
}

TEST(MachineTest, BootFromEnvironment) {
  TempRoot r;
  std::string file = r.path + "/machine.yaml";
  {
    // The inner scope closes the file, so its text is on disk before the boot reads it.
    std::ofstream f(file);
    f << "drives: [{name: x, size: 1GiB, colour: blue}]\n";
  }
  ::setenv("KOVEX_ROOT", r.path.c_str(), 1);
  ::setenv("KOVEX_MACHINE", file.c_str(), 1);
  EXPECT_FALSE(boot_machine_from_env());
  {
    // Opening the stream again truncates the file, and the valid text replaces the rejected one
    // under the same path.
    std::ofstream f(file);
    f << kSmallMachine;
  }
  auto m = boot_machine_from_env();
  ASSERT_TRUE(m);
  EXPECT_EQ(m, current_machine());
  EXPECT_EQ(m->drives().size(), 3u);
  EXPECT_EQ(m->root(), r.path);
  // The test's own pointer is dropped first; otherwise it would keep the machine alive past the
  // shutdown.
  m.reset();
  shutdown_machine();
  EXPECT_FALSE(current_machine());
  ::unsetenv("KOVEX_MACHINE");
  ::unsetenv("KOVEX_ROOT");
}

TEST(MachineTest, VirtualDrivesArePresentedAsDisks) {
  TempRoot r;
  auto m = boot_small(r);
  HANDLE h = open_path(interface_paths(kKovexInterfaceGuid)[0], FILE_FLAG_OVERLAPPED);
  EventListener events(h);
  Bytes dg(16, 0);
  put<uint64_t>(dg, 0, 10000);
  put<uint32_t>(dg, 8, 2);
  // Drive-group and virtual-drive requests travel inside a miniport request, so the inner code and
  // its payload are wrapped in an envelope. The same buffer takes the answer.
  Bytes e = envelope(IOCTL_DG_CREATE, dg);
  ASSERT_EQ(kdrv_call(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, e, &e), 0u);
  Bytes vd(392, 0);
  put<uint64_t>(vd, vd::kBlockCount, 1000);
  put<uint32_t>(vd, vd::kDgId, 2);
  put<uint32_t>(vd, vd::kVdId, 1);
  put_str(vd, vd::kNqn, "nqn.2021-01.com.kovex:dg2vd1");
  // The drive group with id 2 was created first, and the virtual drive refers to it by that id.
  e = envelope(IOCTL_VD_CREATE, vd);
  ASSERT_EQ(kdrv_call(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, e, &e), 0u);
  auto ev = events.wait(1);
  ASSERT_EQ(ev.size(), 1u);
  std::string path = record_path(ev[0]);
  EXPECT_NE(path.find("scsi#disk&ven_kovex&prod_virtual_drive"), std::string::npos);
  auto vds = m->virtual_drives();
  ASSERT_EQ(vds.size(), 1u);
  EXPECT_EQ(vds[0].nbd_socket, r.path + "/run/nbd/dg2-vd1.sock");

  HANDLE d = open_path(path);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  Bytes len(8);
  DWORD n;
  ASSERT_TRUE(DeviceIoControl(d, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, len.data(), 8, &n, nullptr));
  // The block count is in units of 4096 bytes, so 1000 blocks make a disk of 4096000 bytes.
  EXPECT_EQ(get<uint64_t>(len, 0), 1000u * 4096);
  // Its identifier page names the VD by NQN behind 12 characters of T10 prefix.
  Bytes idq(1036, 0);
  put<uint32_t>(idq, 0, StorageDeviceIdProperty);
  ASSERT_TRUE(DeviceIoControl(d, IOCTL_STORAGE_QUERY_PROPERTY, idq.data(), 1036, idq.data(), 1036, &n, nullptr));
  // The descriptor starts with a 12-byte header whose last field counts the identifiers. The first
  // identifier follows at byte 12, with its type at +4, its length at +8 and its text at +16.
  ASSERT_EQ(get<uint32_t>(idq, 8), 1u);
  EXPECT_EQ(get<uint32_t>(idq, 12 + 4), 1u);
  std::string id(reinterpret_cast<char*>(idq.data() + 12 + 16), get<uint16_t>(idq, 12 + 8));
  // The prefix is "t10." with 4 characters plus the 8-character vendor field, and the NQN starts
  // right behind it.
  EXPECT_EQ(("t10." + id).substr(12), "nqn.2021-01.com.kovex:dg2vd1");
  // The disk's medium is the group's data path: with no kernel generation
  // serving the group (no group reset yet) its I/O fails at once.
  EXPECT_FALSE(DeviceIoControl(d, 0x0007C100u, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(m->vd_disk(2, 1)->state().layout_deletions, 0u);
  CloseHandle(d);

  events.clear();
  // A virtual drive is addressed by one 32-bit key, with the group in the upper half and the drive
  // in the lower: group 2, drive 1 is 0x00020001.
  Bytes key = u32((2u << 16) | 1);
  e = envelope(IOCTL_VD_DESTROY, key);
  ASSERT_EQ(kdrv_call(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, e, &e), 0u);
  ev = events.wait(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(record_path(ev[0]), path);
  EXPECT_TRUE(m->virtual_drives().empty());
  CloseHandle(h);
}

TEST(MachineTest, SystemFactsAndPciSpace) {
  TempRoot r;
  auto m = boot_small(r);
  PciConfigSpace& pci = m->driver().pci();
  uint64_t bridge = pci_address(0, 0x3a, 0, 0);
  ASSERT_TRUE(pci.present(bridge));
  uint32_t cap = 0;
  // Byte 0x34 of the configuration space points to the first capability; zero would mean that the
  // bridge has none.
  pci.read(bridge, 0x34, 1, &cap);
  ASSERT_NE(cap, 0u);
  uint32_t id = 0;
  pci.read(bridge, cap, 1, &id);
  EXPECT_EQ(id, 0x10u);  // PCI Express, with Slot Control at +0x18
  uint32_t slot_caps = 0;
  pci.read(bridge, cap + 0x14, 4, &slot_caps);
  // The physical slot number occupies bits 19 to 31 of the slot capabilities, so the shift leaves
  // just the number.
  EXPECT_EQ(slot_caps >> 19, 1u);
  uint32_t v = 0;
  // v starts at zero, so the 0xFF checked below was written by the read: an absent function
  // answers with all bits set, as on a real bus.
  pci.read(pci_address(0, 0xff, 0x1e, 3), 0x94, 1, &v);
  EXPECT_EQ(v, 0xFFu);  // no die-SKU function on this machine
  // C:\Windows is on the system disk's volume.
  char vol[64] = {};
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("C:\\", vol, sizeof vol));
  // rfind with position 0 is a prefix test: the name must begin with \\?\Volume{ and the
  // identifier behind it is left open.
  EXPECT_EQ(std::string(vol).rfind("\\\\?\\Volume{", 0), 0u);
}

TEST(MachineTest, ControlSocket) {
  TempRoot r;
  auto m = boot_small(r);
  std::string sock = r.path + "/run/kxsim.sock", err;
  auto list = control_call(sock, {{"cmd", "list"}}, &err);
  ASSERT_TRUE(list.is_object()) << err;
  EXPECT_TRUE(list["ok"].get<bool>());
  EXPECT_EQ(list["drives"].size(), 3u);
  EXPECT_EQ(list["system"]["maker"], "TestMaker");
  EXPECT_TRUE(control_call(sock, {{"cmd", "pull"}, {"drive", "n0"}}, &err)["ok"].get<bool>());
  EXPECT_FALSE(m->drives()[1].present);
  // The refusal is an ordinary answer with ok set to false; a null answer means that nobody
  // replied at all.
  auto again = control_call(sock, {{"cmd", "pull"}, {"drive", "n0"}}, &err);
  EXPECT_FALSE(again["ok"].get<bool>());
  EXPECT_TRUE(control_call(sock, {{"cmd", "return"}, {"drive", "n0"}}, &err)["ok"].get<bool>());
  EXPECT_TRUE(m->drives()[1].present);
  auto nbd = control_call(sock, {{"cmd", "nbd"}, {"dg", 0}, {"vd", 3}}, &err);
  EXPECT_EQ(nbd["socket"], r.path + "/run/nbd/dg0-vd3.sock");
  EXPECT_FALSE(control_call(sock, {{"cmd", "fly"}}, &err)["ok"].get<bool>());
  // I/O fault knobs: the next write of n0 fails; bad requests are refused.
  EXPECT_TRUE(control_call(sock, {{"cmd", "fault"}, {"drive", "n0"}, {"kind", "media"}, {"opcode", "write"}}, &err)["ok"]
                  .get<bool>());
  // One bad field at a time: an unknown kind, an unknown opcode, a count of zero, a negative delay
  // and an unknown drive.
  for (const auto& bad : {nlohmann::json{{"cmd", "fault"}, {"drive", "n0"}, {"kind", "fire"}},
                          nlohmann::json{{"cmd", "fault"}, {"drive", "n0"}, {"kind", "late"}, {"opcode", "trim"}},
                          nlohmann::json{{"cmd", "fault"}, {"drive", "n0"}, {"kind", "slow"}, {"count", 0}},
                          nlohmann::json{{"cmd", "fault"}, {"drive", "n0"}, {"kind", "late"}, {"ms", -5}},
                          nlohmann::json{{"cmd", "fault"}, {"drive", "nothing"}, {"kind", "media"}}})
    EXPECT_FALSE(control_call(sock, bad, &err)["ok"].get<bool>()) << bad.dump();
  EXPECT_TRUE(control_call(sock, {{"cmd", "fault"}, {"drive", "n0"}, {"kind", "clear"}}, &err)["ok"].get<bool>());
  m.reset();
  // Releasing the machine also ends its socket, so the call gives null and explains itself in err.
  EXPECT_TRUE(control_call(sock, {{"cmd", "list"}}, &err).is_null());
  EXPECT_NE(err.find("no simulated machine"), std::string::npos);
}

// One machine per root: a second boot while the first still answers on the
// control socket is refused and leaves the first one's socket alone; once the
// first is gone (its socket file left behind, as after a kill), a boot succeeds.
TEST(MachineTest, ASecondMachineOnALiveRootIsRefused) {
  TempRoot r;
  auto first = boot_small(r);
  ASSERT_TRUE(first);
  const std::string sock = r.path + "/run/kxsim.sock";
  ASSERT_TRUE(control_socket_answers(sock));
  std::string err;
  auto plan = parse_machine(kSmallMachine, &err);
  ASSERT_TRUE(plan) << err;
  // The refusal comes from the live socket, not from the plan, which boots unchanged further down
  // once the first machine is gone.
  EXPECT_FALSE(Machine::boot(*plan, r.path, &err));
  EXPECT_NE(err.find("another simulated machine is running on " + r.path), std::string::npos) << err;
  EXPECT_TRUE(control_call(sock, {{"cmd", "list"}}, &err)["ok"].get<bool>()) << err;
  first.reset();
  // A stale socket file that nobody answers does not count.
  { std::ofstream(sock) << ""; }
  // The path exists but is a plain empty file, so the check has to try for an answer and not
  // merely look for the file.
  EXPECT_FALSE(control_socket_answers(sock));
  auto second = Machine::boot(*plan, r.path, &err);
  EXPECT_TRUE(second) << err;
  EXPECT_TRUE(control_socket_answers(sock));
}

}  // namespace
}  // namespace kxsim

namespace kxsim {
namespace {

TEST(MachineGpuTest, TheGpuDeviceSeesTheDmaArena) {
  test::TempRoot r;
  std::string err;
  auto m = Machine::boot(default_machine(), r.path, &err);
  ASSERT_TRUE(m) << err;
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_STREQ(prop.name, "NVIDIA RTX 4000 Ada Generation");
  EXPECT_EQ(prop.major, 8);
  EXPECT_EQ(prop.minor, 9);
  EXPECT_EQ(prop.totalGlobalMem, 20ull << 30);
  // A preallocated block registered for the GPU is the same memory there.
  uint8_t* ipc = m->arena()->translate(m->arena()->prealloc_phys(0), 4096);
  // The host block has to be registered before a device pointer can be requested for it.
  ASSERT_EQ(cudaHostRegister(ipc, 4096, cudaHostRegisterMapped), cudaSuccess);
  void* dev = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&dev, ipc, 0), cudaSuccess);
  // Seven bytes cover the word and its closing zero. The write goes through the host pointer and
  // the read through the device pointer, so equality shows one memory and not a copy made at
  // registration.
  std::memcpy(ipc, "shared", 7);
  EXPECT_STREQ(static_cast<const char*>(dev), "shared");
  // Unregistered while the machine, which owns the arena, is still alive.
  EXPECT_EQ(cudaHostUnregister(ipc), cudaSuccess);
}

}  // namespace
}  // namespace kxsim
