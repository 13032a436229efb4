// Device objects: synchronous and pending requests, overlapped completion,
// cancellation and the per-device fault knobs; SetupAPI over the device tree;
// the driver switch through DiInstallDevice; volumes.
#include <cstring>
#include <thread>

#include "platform/win/setupapi.h"
#include "platform/win/sim_device.h"
#include "platform/win/test_fixture.h"
#include "platform/win/winioctl.h"

namespace kxsim {
namespace {

// Exercises the simulated Win32 device layer through test fixtures. TestDevice stands behind a
// registered device path: it echoes one request code, parks another until a test takes the pended
// request and completes it from outside, and serves reads and writes from a small memory disk.
// Devices opens handles on it for synchronous, overlapped, cancelled and fault-injected requests;
// Tree adds a root, a controller and a disk node for the SetupAPI and driver tests. A parked
// request must be issued before take() can return it, so a test on a synchronous handle needs a
// second thread to complete it.
constexpr DWORD kEcho = 0x42400, kHold = 0x42404;

// Echoes kEcho at once; keeps kHold requests until the test completes them.
struct TestDevice : Device {
  // Guards held alone: ioctl() appends from the requesting thread while take() removes, sometimes
  // from another thread.
  std::mutex mu;
  std::vector<std::shared_ptr<IoCompletion>> held;
  std::vector<uint8_t> disk = std::vector<uint8_t>(8192, 0);
  IoResult ioctl(IoRequest& r) override {
    if (r.code == kEcho) {
      // The input is copied aside before anything is written, because a caller may pass one buffer
      // for both directions and memcpy between overlapping ranges is undefined.
      std::vector<uint8_t> in(static_cast<const uint8_t*>(r.in), static_cast<const uint8_t*>(r.in) + r.in_len);
      // Checked before the copy, so a refused request leaves the output as it was: 5 bytes in with
      // room for 2 ends here.
      if (r.out_len < in.size()) return IoResult::fail(ERROR_INSUFFICIENT_BUFFER);
      std::memcpy(r.out, in.data(), in.size());
      return IoResult::done(static_cast<DWORD>(in.size()));
    }
    if (r.code == kHold) {
      std::lock_guard lk(mu);
      // pend() hands out the completion token that outlives this call. Returning pending() without
      // it would leave issue() nothing to track, and it then fails the request with
      // ERROR_GEN_FAILURE.
      held.push_back(r.pend());
      return IoResult::pending();
    }
    return IoResult::fail(ERROR_INVALID_FUNCTION);
  }
  IoResult read(IoRequest& r) override {
    // The end of the transfer must lie within the disk. With 8192 bytes, 4 bytes at offset 8188
    // still fit, while 4 bytes at 8192 give 8196 and fail.
    if (r.offset + r.out_len > disk.size()) return IoResult::fail(ERROR_SECTOR_NOT_FOUND_);
    std::memcpy(r.out, disk.data() + r.offset, r.out_len);
    return IoResult::done(r.out_len);
  }
  IoResult write(IoRequest& r) override {
    if (r.offset + r.in_len > disk.size()) return IoResult::fail(ERROR_SECTOR_NOT_FOUND_);
    std::memcpy(disk.data() + r.offset, r.in, r.in_len);
    return IoResult::done(r.in_len);
  }
  uint64_t size() const override { return disk.size(); }
  // Returns the oldest parked request, or null after 1000 tries with a sleep of 1 ms between them.
  // The polling lets a test call it before the other thread has issued its request; the lock is
  // dropped before each sleep so that ioctl() can append meanwhile.
  std::shared_ptr<IoCompletion> take() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (!held.empty()) {
          auto c = held.front();
          held.erase(held.begin());
          return c;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  }
  static constexpr DWORD ERROR_SECTOR_NOT_FOUND_ = 27;
};

// Registers one fresh TestDevice per test and keeps a pointer to it, so a test can act both as the
// caller, through open(), and as the hardware, through dev.
class Devices : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    dev = std::make_shared<TestDevice>();
    register_device_path("\\\\.\\PHYSICALDRIVE3", dev);
  }
  HANDLE open(DWORD flags = 0) {
    return CreateFileA("\\\\.\\PhysicalDrive3", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
  }
  std::shared_ptr<TestDevice> dev;
};

TEST_F(Devices, SynchronousRequestReturnsBytesAndErrors) {
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);  // device paths compare without regard to case
  char buf[16] = "hello";
  char out[16] = {};
  DWORD n = 0;
  // Only 5 bytes go in, without the terminator; out was zero-filled, which is what lets
  // EXPECT_STREQ read it as a string.
  ASSERT_TRUE(DeviceIoControl(h, kEcho, buf, 5, out, sizeof(out), &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_STREQ(out, "hello");
  // One buffer as both input and output, as the server sends its envelopes.
  ASSERT_TRUE(DeviceIoControl(h, kEcho, buf, 5, buf, sizeof(buf), &n, nullptr));
  EXPECT_STREQ(buf, "hello");
  EXPECT_FALSE(DeviceIoControl(h, kEcho, buf, 5, out, 2, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // 0x1234 is neither of the two codes the device knows, so it reaches the last return of
  // TestDevice::ioctl().
  EXPECT_FALSE(DeviceIoControl(h, 0x1234, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(h);
}

// Traces the handle position: the seek sets 4096 and the 4-byte write moves it to 4100. The read
// with an OVERLAPPED uses its own offset 4098, finds "cd" and leaves the position alone. The seek
// to the end gives 8192, from where a further 4 bytes no longer fit.
TEST_F(Devices, ReadWriteAtPositionAndOffset) {
  HANDLE h = open();
  DWORD n;
  ASSERT_TRUE(SetFilePointer(h, 4096, nullptr, FILE_BEGIN) == 4096);
  ASSERT_TRUE(WriteFile(h, "abcd", 4, &n, nullptr));
  char buf[4];
  OVERLAPPED ov{};
  ov.Offset = 4098;
  ASSERT_TRUE(ReadFile(h, buf, 2, &n, &ov));
  EXPECT_EQ(std::string(buf, 2), "cd");
  LARGE_INTEGER end{}, pos{};
  ASSERT_TRUE(SetFilePointerEx(h, end, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 8192);
  EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
  CloseHandle(h);
}

// The kernel-driver request path: overlapped handle, own event, pending,
// then GetOverlappedResult with wait.
struct Overlapped {
  OVERLAPPED ov{};
  // An auto-reset event, not signalled at first: one successful wait on it clears it again.
  Overlapped() { ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr); }
  ~Overlapped() { CloseHandle(ov.hEvent); }
};

// Plays both sides of an overlapped request: the call reports pending, a query without waiting
// reports incomplete, and a second thread then completes the request while this one waits in
// GetOverlappedResult.
TEST_F(Devices, OverlappedRequestPendsThenCompletes) {
  HANDLE h = open(FILE_FLAG_OVERLAPPED);
  Overlapped o;
  char out[8] = {};
  DWORD n = 77;
  EXPECT_FALSE(DeviceIoControl(h, kHold, nullptr, 0, out, sizeof(out), &n, &o.ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(GetOverlappedResult(h, &o.ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  auto c = dev->take();
  ASSERT_TRUE(c);
  // The token is captured by value, so the thread holds its own reference to the request.
  std::thread done([c] { c->complete_with("done", 4); });
  ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, TRUE));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(out, 4), "done");
  // The auto-reset event is still set here because GetOverlappedResult waits on the status inside
  // the OVERLAPPED and does not consume the event.
  EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 0), WAIT_OBJECT_0);
  done.join();
  EXPECT_FALSE(c->complete(0, 0));  // a second completion does nothing
  CloseHandle(h);
}

TEST_F(Devices, OverlappedRequestPendsThenFails) {
  HANDLE h = open(FILE_FLAG_OVERLAPPED);
  Overlapped o;
  DWORD n;
  EXPECT_FALSE(DeviceIoControl(h, kHold, nullptr, 0, nullptr, 0, &n, &o.ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  dev->take()->complete(ERROR_NO_MORE_ITEMS, 0);  // 259 must not read as still pending
  EXPECT_FALSE(GetOverlappedResult(h, &o.ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  CloseHandle(h);
}

TEST_F(Devices, SynchronousHandleWaitsForAHeldRequest) {
  HANDLE h = open();
  // Must run before the request is issued: the call below blocks until somebody completes it, and
  // take() keeps polling until the request shows up.
  std::thread t([this] { dev->take()->complete_with("xy", 2); });
  char out[4];
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, kHold, nullptr, 0, out, sizeof(out), &n, nullptr));
  EXPECT_EQ(n, 2u);
  t.join();
  CloseHandle(h);
}

// CancelIo picks requests by the thread that issued them, so the request and the cancel are made
// on the same thread here.
TEST_F(Devices, CancelIoAbortsHeldRequests) {
  HANDLE h = open(FILE_FLAG_OVERLAPPED);
  Overlapped o;
  char out[8];
  DWORD n;
  EXPECT_FALSE(DeviceIoControl(h, kHold, nullptr, 0, out, sizeof(out), &n, &o.ov));
  auto c = dev->take();
  bool told = false;
  // Capturing a local by reference works because CancelIo runs the callback on this thread before
  // it returns; told can be read right after without a lock.
  c->on_cancel([&] { told = true; });
  ASSERT_TRUE(CancelIo(h));
  EXPECT_TRUE(told);
  EXPECT_FALSE(GetOverlappedResult(h, &o.ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_TRUE(c->cancelled());
  EXPECT_FALSE(c->complete_with("late", 4));  // the buffer is no longer the device's
  CloseHandle(h);
}

TEST_F(Devices, FaultKnobsFailPendAndDelayRequests) {
  HANDLE h = open(FILE_FLAG_OVERLAPPED);
  char in[2] = "a", out[2];
  DWORD n;
  // Fails the next two kEcho requests at once. The count is used up by the loop, so the third
  // request reaches the device.
  add_io_fault(dev, {IoFault::Mode::fail_now, IoKind::ioctl, kEcho, 2, ERROR_IO_DEVICE, {}});
  for (int i = 0; i < 2; ++i) {
    // Each request gets its own OVERLAPPED and event, so no status from the request before it can
    // satisfy a check.
    Overlapped o;
    EXPECT_FALSE(DeviceIoControl(h, kEcho, in, 1, out, 2, &n, &o.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  }
  {
    Overlapped o;
    EXPECT_TRUE(DeviceIoControl(h, kEcho, in, 1, out, 2, &n, &o.ov));  // the third passes
  }
  // The code 0 given here also catches kEcho requests. The call itself reports pending, and the
  // error appears about 5 ms later through GetOverlappedResult.
  add_io_fault(dev, {IoFault::Mode::pend_then_fail, IoKind::ioctl, 0, 1, ERROR_GEN_FAILURE, std::chrono::milliseconds(5)});
  {
    Overlapped o;
    EXPECT_FALSE(DeviceIoControl(h, kEcho, in, 1, out, 2, &n, &o.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(GetOverlappedResult(h, &o.ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  }
  add_io_fault(dev, {IoFault::Mode::pend_then_pass, IoKind::ioctl, 0, 1, 0, std::chrono::milliseconds(5)});
  {
    Overlapped o;
    // out already holds 'a' from the request that passed earlier. Clearing it makes the last check
    // prove that the delayed request wrote the byte.
    out[0] = 0;
    EXPECT_FALSE(DeviceIoControl(h, kEcho, in, 1, out, 2, &n, &o.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(GetOverlappedResult(h, &o.ov, &n, TRUE));
    EXPECT_EQ(out[0], 'a');
  }
  CloseHandle(h);
}

// ---- device tree and SetupAPI -------------------------------------------------------------
constexpr GUID kKdrvClass = {0x952826e2, 0xf467, 0x4f78, {0xbb, 0x22, 0xa3, 0xef, 0xc8, 0x6c, 0x4a, 0x1d}};
const char* kCtrl = "PCI\\VEN_144D&DEV_A80A\\4&1A2B3C&0&0000";
// Follows from kCtrl: the backslashes of the instance id become '#', the letters are lower case,
// and the interface class GUID is appended.
const char* kPortPath = "\\\\?\\pci#ven_144d&dev_a80a#4&1a2b3c&0&0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
const char* kDiskPath = "\\\\?\\scsi#disk&ven_nvme&prod_samsung#5&1&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// Both drivers carry the same hardware id, so both turn up as compatible with the controller and
// switch_driver() has to choose by description.
DriverInfo inbox() { return {"Standard NVM Express Controller", "C:\\Windows\\INF\\stornvme.inf", "Microsoft", "Microsoft", "", {"PCI\\CC_010802"}, 1}; }
DriverInfo product() { return {"Kovex NVMe Controller", "C:\\Windows\\INF\\oem7.inf", "Kovex", "Kovex", "", {"PCI\\CC_010802"}, 2}; }

class Tree : public Devices {
 protected:
  // Builds the tree from the top down: root, controller, disk. The controller starts on the inbox
  // driver with both drivers available, and the storage port and disk interfaces both lead to the
  // same TestDevice.
  void SetUp() override {
    Devices::SetUp();
    DevNodeInfo root{"PCI\\VEN_8086&DEV_2030\\3&0", "", {}, true, {}, {}, {}};
    add_devnode(root);
    DevNodeInfo c{kCtrl, "PCI\\VEN_8086&DEV_2030\\3&0", {}, true, {}, {inbox(), product()}, inbox()};
    c.props[{kDevpkeyDeviceFmtid, 15}] = prop_string("PCI bus 59, device 0, function 0");
    // The NUMA property that GetNumaNodeNumberFromHandle() reads back as node 1.
    c.props[{kDevpkeyNumaFmtid, 3}] = prop_u32(1);
    add_devnode(c);
    add_interface(kCtrl, GUID_DEVINTERFACE_STORAGEPORT, kPortPath, dev);
    add_devnode({"SCSI\\DISK&VEN_NVME\\5&1", kCtrl, {}, true, {}, {}, {}});
    add_interface("SCSI\\DISK&VEN_NVME\\5&1", GUID_DEVINTERFACE_DISK, kDiskPath, dev);
  }
  // Lists the storage port paths as a client would: walk the devices, take the interface of each,
  // ask for the size, then fetch the detail. With only_active, interfaces without SPINT_ACTIVE are
  // left out.
  std::vector<std::string> storage_ports(bool only_active = false) {
    std::vector<std::string> out;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE));
    SP_DEVINFO_DATA dev{sizeof(dev)};
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
      SP_DEVICE_INTERFACE_DATA ifd{sizeof(ifd)};
      // A node without a storage port interface is passed over and does not end the walk.
      if (!SetupDiEnumDeviceInterfaces(set, &dev, &GUID_DEVINTERFACE_STORAGEPORT, 0, &ifd)) continue;
      if (only_active && !(ifd.Flags & SPINT_ACTIVE)) continue;
      DWORD need = 0;
      EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &ifd, nullptr, 0, &need, nullptr));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      std::vector<uint8_t> buf(need);
      auto* d = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
      // cbSize is the fixed size of the structure, not the size of the buffer, which is larger by
      // the rest of the path.
      d->cbSize = sizeof(*d);
      EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &ifd, d, need, nullptr, nullptr));
      out.push_back(to_u8(d->DevicePath));
    }
    // Tells a walk that reached the end from one that broke off. It must come before the destroy
    // call, which could change the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(set);
    return out;
  }
  // On failure returns the error number in angle brackets, such as "<1168>", so that one string
  // comparison can check either a value or an error.
  std::string string_prop(HDEVINFO set, SP_DEVINFO_DATA* dev, const DEVPROPKEY& key) {
    DEVPROPTYPE type;
    BYTE buf[8192];
    if (!SetupDiGetDevicePropertyW(set, dev, &key, &type, buf, sizeof(buf), nullptr, 0)) return "<" + std::to_string(GetLastError()) + ">";
    EXPECT_EQ(type, DEVPROP_TYPE_STRING);
    return to_u8(reinterpret_cast<WCHAR*>(buf));
  }
};

TEST_F(Tree, EnumeratesInterfacesWithDetailAndProperties) {
  EXPECT_EQ(storage_ports(), std::vector<std::string>{kPortPath});
  set_interface_active(kPortPath, false);
  EXPECT_TRUE(storage_ports(true).empty());
  set_interface_active(kPortPath, true);

  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVICE_INTERFACE_DATA ifd{sizeof(ifd)};
  ASSERT_TRUE(SetupDiOpenDeviceInterfaceA(set, kPortPath, 0, &ifd));
  SP_DEVINFO_DATA dev{sizeof(dev)};
  // The size query fails with 122 and still names the device node.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &ifd, nullptr, 0, nullptr, &dev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Only the interface entry is dropped from the set; dev stays valid for the property queries
  // that follow.
  SetupDiDeleteDeviceInterfaceData(set, &ifd);
  EXPECT_EQ(string_prop(set, &dev, DEVPKEY_Device_DriverDesc), "Standard NVM Express Controller");
  EXPECT_EQ(string_prop(set, &dev, DEVPKEY_Device_DriverInfPath), "stornvme.inf");
  EXPECT_EQ(string_prop(set, &dev, DEVPKEY_Device_LocationInfo), "PCI bus 59, device 0, function 0");
  EXPECT_EQ(string_prop(set, &dev, DEVPKEY_Device_Parent), "PCI\\VEN_8086&DEV_2030\\3&0");
  EXPECT_EQ(string_prop(set, &dev, DEVPKEY_Device_FriendlyName), "<1168>");  // ERROR_NOT_FOUND
  DEVPROPTYPE type;
  DWORD need = 0;
  BYTE small[4];
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &dev, &DEVPKEY_Device_DriverDesc, &type, small, 4, &need, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The size is in bytes of UTF-16 with the terminator: 31 characters and one null make 32 units,
  // or 64 bytes.
  EXPECT_EQ(need, (std::strlen("Standard NVM Express Controller") + 1) * 2);
  EXPECT_FALSE(SetupDiOpenDeviceInterfaceA(set, "\\\\?\\nothing", 0, &ifd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVICE_INTERFACE));
  // A cbSize that does not match the structure is refused before the index is looked at; the set
  // is otherwise in order.
  SP_DEVINFO_DATA bad{sizeof(bad) - 4};
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &bad));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  SetupDiDestroyDeviceInfoList(set);

  HANDLE h = CreateFileA(kPortPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // Starts at a value the tree does not contain, so the check cannot pass on an untouched
  // variable.
  USHORT node = 9;
  EXPECT_TRUE(GetNumaNodeNumberFromHandle(h, &node));
  EXPECT_EQ(node, 1);
  CloseHandle(h);
  set_interface_open_error(kPortPath, ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateFileA(kPortPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Instance ids name one node whatever their case: a second add replaces the
// node, a removal in another case removes it, and it can come back.
TEST_F(Tree, NodesAreOneByIdInAnyCase) {
  const std::string lower_ctrl = "pci\\ven_144d&dev_a80a\\4&1a2b3c&0&0000";
  DevNodeInfo again{lower_ctrl, "PCI\\VEN_8086&DEV_2030\\3&0", {}, true, {}, {inbox(), product()}, inbox()};
  again.props[{kDevpkeyDeviceFmtid, 15}] = prop_string("PCI bus 60, device 0, function 0");
  add_devnode(again);
  auto location = get_property(kCtrl, kDevpkeyDeviceFmtid, 15);
  ASSERT_TRUE(location);
  EXPECT_EQ(prop_as_string(*location), "PCI bus 60, device 0, function 0");
  EXPECT_TRUE(storage_ports().empty());  // the replaced node has no interface yet
  add_interface(kCtrl, GUID_DEVINTERFACE_STORAGEPORT, kPortPath, dev);
  EXPECT_EQ(storage_ports(), std::vector<std::string>{kPortPath});  // one node, not two

  remove_devnode(lower_ctrl);
  EXPECT_FALSE(has_devnode(kCtrl));
  EXPECT_FALSE(get_property(kCtrl, kDevpkeyDeviceFmtid, 15));
  EXPECT_TRUE(storage_ports().empty());
  add_devnode({kCtrl, "PCI\\VEN_8086&DEV_2030\\3&0", {}, true, {}, {}, {}});
  EXPECT_TRUE(has_devnode(lower_ctrl));
}

// The driver switch as the server makes it: find the target among the
// compatible drivers, install it; the hook carries out the effects.
static DWORD switch_driver(const char* path, const std::string& want_desc, BOOL* reboot) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVICE_INTERFACE_DATA ifd{sizeof(ifd)};
  if (!SetupDiOpenDeviceInterfaceA(set, path, 0, &ifd)) return GetLastError();
  SP_DEVINFO_DATA dev{sizeof(dev)};
  // The result is ignored on purpose: the size query fails with ERROR_INSUFFICIENT_BUFFER but
  // still fills in dev, which is all that is needed.
  SetupDiGetDeviceInterfaceDetailW(set, &ifd, nullptr, 0, nullptr, &dev);
  EXPECT_TRUE(SetupDiBuildDriverInfoList(set, &dev, SPDIT_COMPATDRIVER));
  // Remains the answer when no compatible driver has the wanted description.
  DWORD err = ERROR_NOT_FOUND;
  SP_DRVINFO_DATA_W drv{sizeof(drv)};
  for (DWORD i = 0; SetupDiEnumDriverInfoW(set, &dev, SPDIT_COMPATDRIVER, i, &drv); ++i) {
    DWORD need = 0;
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set, &dev, &drv, nullptr, 0, &need));
    std::vector<uint8_t> buf(need);
    auto* d = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(buf.data());
    d->cbSize = sizeof(*d);
    EXPECT_TRUE(SetupDiGetDriverInfoDetailW(set, &dev, &drv, d, need, nullptr));
    EXPECT_EQ(to_u8(d->HardwareID), "PCI\\CC_010802");
    if (to_u8(d->DrvDescription) != want_desc) continue;
    err = DiInstallDevice(nullptr, set, &dev, &drv, 0, reboot) ? 0 : GetLastError();
    break;
  }
  SetupDiDestroyDriverInfoList(set, &dev, SPDIT_COMPATDRIVER);
  SetupDiDestroyDeviceInfoList(set);
  return err;
}

TEST_F(Tree, DriverSwitchRunsTheInstallHookAndRecordsTheDriver) {
  const std::string product_path = "\\\\?\\root#kovex#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";
  // The hook stands for what the installation does to the tree. Choosing the product driver
  // removes the disk node and adds an interface under the product's class, which the checks below
  // then look for.
  set_install_hook([&](const std::string& id, const DriverInfo& d, bool* reboot) -> DWORD {
    if (d.description == "Kovex NVMe Controller") {  // the inbox disk goes, the product takes the controller
      remove_devnode("SCSI\\DISK&VEN_NVME\\5&1");
      add_interface(id, kKdrvClass, product_path, dev);
    }
    return 0;
  });
  // Preset to TRUE so that the later EXPECT_FALSE shows that DiInstallDevice wrote it.
  BOOL reboot = TRUE;
  ASSERT_EQ(switch_driver(kPortPath, "Kovex NVMe Controller", &reboot), 0u);
  EXPECT_FALSE(reboot);
  EXPECT_EQ(installed_driver(kCtrl)->description, "Kovex NVMe Controller");
  // The property holds the file name alone, while the driver was described with the full path of
  // its INF file.
  EXPECT_EQ(prop_as_string(*get_property(kCtrl, kDevpkeyDriverFmtid, 5)), "oem7.inf");
  EXPECT_FALSE(has_devnode("SCSI\\DISK&VEN_NVME\\5&1"));
  EXPECT_EQ(CreateFileA(kDiskPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  HANDLE h = CreateFileA(product_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  // This hook asks for a reboot, in which case the recorded driver stays the one installed before.
  set_install_hook([](const std::string&, const DriverInfo&, bool* reboot) -> DWORD {
    *reboot = true;
    return 0;
  });
  ASSERT_EQ(switch_driver(kPortPath, "Standard NVM Express Controller", &reboot), 0u);
  EXPECT_TRUE(reboot);
  EXPECT_EQ(installed_driver(kCtrl)->description, "Kovex NVMe Controller");  // only after the reboot

  fail_next("DiInstallDevice", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(switch_driver(kPortPath, "Standard NVM Express Controller", &reboot), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  auto j = install_journal();
  // Two successful switches were recorded; the third call, failed by fail_next(), left no entry.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].driver, "Kovex NVMe Controller");
}

TEST_F(Tree, InterfaceListOfTheConfigurationManager) {
  ULONG len = 0;
  ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&len, &GUID_DEVINTERFACE_DISK, nullptr, 0), CR_SUCCESS);
  std::u16string buf(len, u'\0');
  ASSERT_EQ(CM_Get_Device_Interface_ListW(&GUID_DEVINTERFACE_DISK, nullptr, buf.data(), len, 0), CR_SUCCESS);
  EXPECT_EQ(to_u8(buf.c_str()), kDiskPath);
  // The list ends with an extra null: the path's own terminator and the one that closes the list
  // account for the 2.
  EXPECT_EQ(buf.size(), std::strlen(kDiskPath) + 2);
}

// ---- volumes -------------------------------------------------------------------------------
TEST_F(Devices, VolumesListExtentsAndLock) {
  // One volume, mounted as C:, with a single extent on disk 3 that starts at 1048576 and is 4096
  // bytes long.
  add_volume({"{11111111-2222-3333-4444-555555555555}", {"C:\\"}, {{3, 1048576, 4096}}, dev});
  char name[1024];
  HANDLE f = FindFirstVolumeA(name, sizeof(name));
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(name, "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\");
  EXPECT_FALSE(FindNextVolumeA(f, name, sizeof(name)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  FindVolumeClose(f);

  char win[MAX_PATH], mount[MAX_PATH], vol[MAX_PATH];
  ASSERT_GT(GetWindowsDirectoryA(win, MAX_PATH), 0u);
  ASSERT_TRUE(GetVolumePathNameA(win, mount, MAX_PATH));
  EXPECT_STREQ(mount, "C:\\");
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointA(mount, vol, MAX_PATH));
  EXPECT_STREQ(vol, name);
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);

  std::string path(name);
  // The volume name ends in a backslash, but the device path is registered without it.
  path.pop_back();
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BYTE buf[1024];
  DWORD n;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf, sizeof(buf), &n, nullptr));
  auto* ext = reinterpret_cast<VOLUME_DISK_EXTENTS*>(buf);
  EXPECT_EQ(ext->NumberOfDiskExtents, 1u);
  EXPECT_EQ(ext->Extents[0].DiskNumber, 3u);
  EXPECT_EQ(ext->Extents[0].StartingOffset.QuadPart, 1048576);
  // The next two lock requests fail and the third succeeds. Failed attempts are journaled too, so
  // three locks and one dismount make the 4 entries checked below.
  fail_volume_locks("{11111111-2222-3333-4444-555555555555}", 2);
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(volume_journal().size(), 4u);
  // Other requests reach the disk below the volume.
  char in[3] = "ok", out[3] = {};
  EXPECT_TRUE(DeviceIoControl(h, kEcho, in, 2, out, 3, &n, nullptr));
  EXPECT_STREQ(out, "ok");
  CloseHandle(h);
}

}  // namespace
}  // namespace kxsim
