// Opening the kernel driver's interface and the virtual NVMe device, and the
// request transport on the shared overlapped handle.
#include "server/os/kovex_handle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "platform/kdrv/kdrv_device.h"
#include "platform/win/setupapi.h"
#include "server/os/kdrv.h"
#include "server/os/os_test_env.h"

using kovex_os_test::LogCapture;
using kovex_os_test::MachineTest;
using kovex_os_test::SimRootTest;

namespace {

// Builds the machine description in one static string, so the returned pointer is good until the
// next call overwrites it. Both arguments are pasted in as text: "[{}]" with "false" describes a
// driver with one default interface and no virtual NVMe device.
const char* kMachineWithInterfaces(const char* interfaces, const char* virtual_nvme = "true") {
  static std::string text;
  text = std::string("driver: {poll_threads: false, virtual_nvme: ") + virtual_nvme +
         ", interfaces: " + interfaces + "}\n" +
         "drives:\n  - {name: sys, kind: sata, size: 64MiB, system_disk: true}\n";
  return text.c_str();
}

std::string opened_path(const std::shared_ptr<KovexHandle>& h) {
  kxsim::OpenInfo info;
  EXPECT_TRUE(kxsim::device_of_handle(h->get(), &info));
  return info.path;
}

class KernelInterfaceTest : public MachineTest {};

TEST_F(KernelInterfaceTest, FirstPathThatOpensInOrderIsUsed) {
  // Both interfaces are active, so both enter the path set; 0001 sorts first, its open fails, and
  // the loop moves on to 0002.
  boot(kMachineWithInterfaces("[{openable: false}, {openable: true}]"));
  LogCapture log;
  auto h = open_kovex_kernel_interface();
  ASSERT_TRUE(h);
  EXPECT_EQ(opened_path(h), "\\\\?\\root#system#0002#{952826e2-f467-4f78-bb22-a3efc86c4a1d}");
  // The refused path is logged too, because logging happens during enumeration, before any open is
  // tried.
  EXPECT_TRUE(log.contains("found path: \\\\?\\root#system#0001#"));
  EXPECT_TRUE(log.contains("found path: \\\\?\\root#system#0002#"));
  std::string version;
  EXPECT_EQ(kdrv_get_version(h, version), 0);
  EXPECT_EQ(version, "1.0.0-sim");
}

TEST_F(KernelInterfaceTest, InactiveInterfaceIsNeverOpened) {
  boot(kMachineWithInterfaces("[{active: false}, {active: true}]"));
  LogCapture log;
  auto h = open_kovex_kernel_interface();
  ASSERT_TRUE(h);
  EXPECT_EQ(opened_path(h), "\\\\?\\root#system#0002#{952826e2-f467-4f78-bb22-a3efc86c4a1d}");
  EXPECT_TRUE(log.contains("debug: Skip inactive interface"));
  // The inactive path never reached the collecting callback, so it was not merely tried and
  // refused.
  EXPECT_FALSE(log.contains("found path: \\\\?\\root#system#0001#"));
}

TEST_F(KernelInterfaceTest, NoneThatOpensGivesEmpty) {
  boot(kMachineWithInterfaces("[{openable: false}, {active: false}]"));
  LogCapture log;
  EXPECT_FALSE(open_kovex_kernel_interface());
  EXPECT_TRUE(log.contains("error: Failed to CreateFile: "));
  EXPECT_FALSE(log.contains("error: Failed to CreateFile: 0"));
}

TEST_F(KernelInterfaceTest, VirtualNvmeLaterMatchWinsInAnyCase) {
  // This machine already has a virtual NVMe device, which is the first match; without it the test
  // could not tell the last match from a sole one.
  boot(kMachineWithInterfaces("[{}]"));
  // A second adapter with the matching id in other letter case, later in
  // enumeration order.
  kxsim::DevNodeInfo n;
  n.instance_id = "ROOT\\KOVEXLABS\\0001";
  n.props[{DEVPKEY_Device_MatchingDeviceId.fmtid, DEVPKEY_Device_MatchingDeviceId.pid}] =
      kxsim::prop_string("root\\KovexLabs\\virtual-nvme");
  kxsim::add_devnode(n);
  const std::string second = "\\\\?\\root#kovexlabs#0001#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  kxsim::add_interface(n.instance_id, GUID_DEVINTERFACE_STORAGEPORT, second,
                       std::make_shared<kxsim::VirtualNvmeDevice>());
  // A storage port whose id only looks similar is not taken.
  kxsim::DevNodeInfo other;
  other.instance_id = "ROOT\\OTHER\\0000";
  // Added last and longer by one letter: a prefix comparison would accept it and, as the later
  // match, return its path instead of the second one.
  other.props[{DEVPKEY_Device_MatchingDeviceId.fmtid, DEVPKEY_Device_MatchingDeviceId.pid}] =
      kxsim::prop_string("ROOT\\KOVEXLABS\\VIRTUAL-NVMEX");
  kxsim::add_devnode(other);
  kxsim::add_interface(other.instance_id, GUID_DEVINTERFACE_STORAGEPORT,
                       "\\\\?\\root#other#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}",
                       std::make_shared<kxsim::VirtualNvmeDevice>());
  auto v = open_virtual_nvme_interface();
  ASSERT_TRUE(v);
  EXPECT_EQ(opened_path(v), second);
}

TEST_F(KernelInterfaceTest, NoVirtualNvme) {
  boot(kMachineWithInterfaces("[{}]", "false"));
  LogCapture log;
  EXPECT_FALSE(open_virtual_nvme_interface());
  // No device matched, so the path in the message is empty and nothing stands between the
  // parentheses and the colon.
  EXPECT_TRUE(log.contains("error: Failed to CreateFile() : "));
}

TEST_F(KernelInterfaceTest, DeviceHandleAndScopedClose) {
  boot(kMachineWithInterfaces("[{}]"));
  LogCapture log;
  EXPECT_FALSE(open_device_handle("\\\\.\\PHYSICALDRIVE9"));
  // 2 is ERROR_FILE_NOT_FOUND: the machine has one drive, numbered 0.
  EXPECT_TRUE(log.contains("Failed to CreateFile() \\\\.\\PHYSICALDRIVE9: 2"));
  auto d = open_device_handle("\\\\.\\PHYSICALDRIVE0");
  ASSERT_TRUE(d);
  EXPECT_TRUE(is_valid_handle(d));
  // Keeps the raw value so that the closing can be observed after the owner is gone.
  HANDLE raw = d->get();
  EXPECT_TRUE(kxsim::device_of_handle(raw));
  d.reset();  // the last holder closes it
  EXPECT_FALSE(kxsim::device_of_handle(raw));

  HANDLE h = CreateFileA("\\\\.\\PHYSICALDRIVE0", GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  close_scoped_handle(h);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  close_scoped_handle(h);  // closing again does nothing
  EXPECT_FALSE(is_valid_handle(nullptr));
  EXPECT_FALSE(is_valid_handle(INVALID_HANDLE_VALUE));
}

// ---- the transport --------------------------------------------------------------------

TEST_F(KernelInterfaceTest, ImmediatePendingAndFailedRequests) {
  boot(kMachineWithInterfaces("[{}]"));
  auto h = open_kovex_kernel_interface();
  ASSERT_TRUE(h);
  char ver[64];
  // 77 is a marker: finding 0 afterwards shows that kdrv_ioctl clears the error value on success
  // as well.
  DWORD returned = 0, error = 77;
  LogCapture log;
  EXPECT_TRUE(kdrv_ioctl(h->get(), IOCTL_GET_VERSION, nullptr, 0, ver, sizeof ver, &returned, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(returned, 64u);
  EXPECT_TRUE(log.lines().empty());

  // Pending, then the driver fails it: 0 with the error in the error value.
  // Held back a little, so that it is still in flight when the call returns.
  m().driver().set_request_delay(IOCTL_GET_VERSION, std::chrono::milliseconds(20));
  m().driver().inject_fault({IOCTL_GET_VERSION, 1, ERROR_IO_DEVICE, true});
  EXPECT_FALSE(kdrv_ioctl(h->get(), IOCTL_GET_VERSION, nullptr, 0, ver, sizeof ver, &returned, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_TRUE(log.lines().empty());
  std::string text = "unchanged";
  // Armed again because the fault above was used up by one request.
  m().driver().inject_fault({IOCTL_GET_VERSION, 1, ERROR_IO_DEVICE, true});
  EXPECT_EQ(kdrv_get_version(h, text), -5);
  EXPECT_EQ(text, "unchanged");
  // 1117 is ERROR_IO_DEVICE. The transport logs nothing for a request that fails after pending, so
  // this line comes from kdrv_get_version.
  EXPECT_TRUE(log.contains("error = 1117"));

  // Refused at once: logged here, the error value stays 0.
  log.clear();
  m().driver().set_request_delay(IOCTL_GET_VERSION, std::chrono::milliseconds(0));
  m().driver().inject_fault({IOCTL_GET_VERSION, 1, ERROR_GEN_FAILURE, false});
  EXPECT_FALSE(kdrv_ioctl(h->get(), IOCTL_GET_VERSION, nullptr, 0, ver, sizeof ver, &returned, &error));
  EXPECT_EQ(error, 0u);
  // The bracket holds the request code in decimal, and 31 is ERROR_GEN_FAILURE.
  EXPECT_TRUE(log.contains("error: [271456]DeviceIoControl failed, error31"));
  // The handle stays usable.
  EXPECT_EQ(kdrv_get_version(h, text), 0);
  EXPECT_EQ(text, "1.0.0-sim");
}

// Holds every request until `want` are in flight at once, so the test only
// passes when requests on the one handle overlap.
class GatheringDevice : public kxsim::Device {
 public:
  explicit GatheringDevice(size_t want) : want_(want) {}
  kxsim::IoResult ioctl(kxsim::IoRequest& r) override {
    auto c = r.pend();
    std::vector<std::shared_ptr<kxsim::IoCompletion>> ready;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(c);
      max_ = std::max(max_, held_.size());
      // One caller meets the threshold: with want 8, seven calls only add to the list, and the
      // eighth takes all eight out and leaves it empty for another round.
      if (held_.size() == want_) ready.swap(held_);
    }
    // Completed outside the lock, so a thread woken here can enter the device again without
    // meeting a mutex still held.
    for (auto& x : ready) x->complete(0, 0);
    // Pending is the answer even for the call that has just completed its own request; kdrv_ioctl
    // then finds the result ready when it waits.
    return kxsim::IoResult::pending();
  }
  // Fails whatever is still held (the transport serialised the requests).
  void release() {
    std::vector<std::shared_ptr<kxsim::IoCompletion>> rest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // After a full gathering the list is already empty, and the loop below has nothing to fail.
      rest.swap(held_);
    }
    for (auto& x : rest) x->complete(ERROR_TIMEOUT, 0);
  }
  size_t max_in_flight() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_;
  }

 private:
  std::mutex mu_;
  size_t want_;
  size_t max_ = 0;
  std::vector<std::shared_ptr<kxsim::IoCompletion>> held_;
};

TEST_F(SimRootTest, RequestsFromManyThreadsAreInFlightTogether) {
  constexpr int kThreads = 8;
  auto dev = std::make_shared<GatheringDevice>(kThreads);
  kxsim::register_device_path("\\\\.\\KovexGather", dev);
  // Opened overlapped, as kdrv_ioctl requires; a synchronous handle runs its requests one after
  // another, and the device would never gather eight.
  HANDLE raw = CreateFileA("\\\\.\\KovexGather", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  auto h = std::make_shared<KovexWinHandle>(raw);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      uint32_t v = 0;
      DWORD returned, error;
      if (kdrv_ioctl(h->get(), IOCTL_DBLFW_CLEAR, &v, 4, nullptr, 0, &returned, &error)) ++ok;
    });
  // A serialising transport would leave all but one request waiting forever.
  std::thread watchdog([&] {
    // Gives up after 500 rounds of 10 ms, about 5 seconds, and ends early once all eight requests
    // have succeeded.
    for (int i = 0; i < 500 && ok.load() < kThreads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dev->release();
  });
  // The workers can be joined first because the watchdog is already running and frees any that are
  // stuck.
  for (auto& t : threads) t.join();
  watchdog.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(dev->max_in_flight(), static_cast<size_t>(kThreads));
}

TEST(BindLock, IsOneRecursiveLockForTheProcess) {
  CRITICAL_SECTION* a = &bind_lock();
  EXPECT_EQ(a, &bind_lock());
  EnterCriticalSection(a);
  // The same thread enters twice, which would hang on a non-recursive lock. Each entry needs its
  // own leave.
  EnterCriticalSection(&bind_lock());
  LeaveCriticalSection(&bind_lock());
  LeaveCriticalSection(a);
}

}  // namespace
