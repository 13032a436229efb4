/*
 * Feeds device-change records to the event code and compares the calls a fake core journals with
 * those expected. The fixture publishes the core through the global current_service, and a driver
 * event that changes the drives journals the drive, then a restart kick. The earlier tests hand a
 * built record straight to the handler; the later ones go through the window procedure and then
 * the console thread, which registers for notifications when started and has none left once
 * stopped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_test_support.h"
#include "server/host/device_events.h"

namespace {

using host_test::FakeCore;
using host_test::Journal;

class DeviceEvents : public host_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    core_ = std::make_unique<FakeCore>(journal_);
    core_->init(false);
    // Cleared after init, so a test compares only the lines its own events cause.
    journal_.clear();
    current_service.set(core_.get());
  }
  void TearDown() override {
    // The global pointer goes before the core it points to, so no event can reach a destroyed
    // core.
    current_service.clear();
    core_.reset();
    HostTest::TearDown();
  }
  void driver_event(DWORD ev_type, const GUID& guid, int32_t code, const std::string& nqn, size_t blanks = 0) {
    auto rec = kxsim::handle_record(nullptr, nullptr, guid, 0, kxsim::driver_event_payload(code, nqn, blanks));
    HandleDeviceEvent(ev_type, rec.data());
  }
  Journal journal_;
  std::unique_ptr<FakeCore> core_;
};

TEST_F(DeviceEvents, DriverEventCodes) {
  struct Case {
    int32_t code;
    std::vector<std::string> expected;
  };
  // Codes 0 and 1 reach the core and kick; the others, 7 being one without a handler line checked
  // here, must leave the journal empty. The payloads are built with three blanks, yet the NQN is
  // expected without them.
  const Case cases[] = {
      {0, {"pd_added nqn.2021-01.io.test:a driver", "kick restart"}},
      {1, {"pd_removed nqn.2021-01.io.test:a", "kick restart"}},
      {2, {}},
      {3, {}},
      {7, {}},
  };
  for (const auto& tc : cases) {
    host_test::LogCapture log;
    journal_.clear();
    driver_event(DBT_CUSTOMEVENT, KOVEX_DEVICE_EVENT_GUID, tc.code, "nqn.2021-01.io.test:a", 3);
    EXPECT_EQ(journal_.lines(), tc.expected) << "code " << tc.code;
    EXPECT_TRUE(log.contains("info KOVEX event " + std::to_string(tc.code) + " nqn nqn.2021-01.io.test:a"));
  }
  // Codes 2 and 3 journal nothing, so the debug line is the only sign that their handlers ran.
  host_test::LogCapture log;
  driver_event(DBT_CUSTOMEVENT, KOVEX_DEVICE_EVENT_GUID, 2, "n");
  EXPECT_TRUE(log.contains("debug KovexService::handle_pd_reset"));
  driver_event(DBT_CUSTOMEVENT, KOVEX_DEVICE_EVENT_GUID, 3, "n");
  EXPECT_TRUE(log.contains("debug KovexService::handle_pd_error"));
}

// The handler is still called, but the kick depends on its reporting a change.
TEST_F(DeviceEvents, NoChangeMeansNoKick) {
  core_->pd_changes = false;
  driver_event(DBT_CUSTOMEVENT, KOVEX_DEVICE_EVENT_GUID, 0, "nqn.x");
  EXPECT_EQ(journal_.lines(), std::vector<std::string>{"pd_added nqn.x driver"});
}

TEST_F(DeviceEvents, IgnoredWhileNotReadyOrWithoutService) {
  core_->ready = false;
  driver_event(DBT_CUSTOMEVENT, KOVEX_DEVICE_EVENT_GUID, 0, "nqn.x");
  EXPECT_TRUE(journal_.lines().empty());
  // Readiness is restored while the service is gone, so each of the two conditions is tested
  // alone.
  current_service.clear();
  core_->ready = true;
  driver_event(DBT_CUSTOMEVENT, KOVEX_DEVICE_EVENT_GUID, 0, "nqn.x");
  EXPECT_TRUE(journal_.lines().empty());
}

TEST_F(DeviceEvents, OtherHandleEventsAreOnlyLogged) {
  host_test::LogCapture log;
  GUID other = KOVEX_DEVICE_EVENT_GUID;
  // One flipped bit makes a foreign GUID. The payload still carries code 0, so a handler that
  // skipped the GUID comparison would journal pd_added.
  other.Data1 ^= 1;
  driver_event(DBT_CUSTOMEVENT, other, 0, "nqn.x");
  // A query-remove of the driver handle: no payload, so an empty NQN.
  auto rec = kxsim::handle_record(nullptr, nullptr, GUID{}, -1, {});
  HandleDeviceEvent(DBT_DEVICEQUERYREMOVE, rec.data());
  EXPECT_TRUE(journal_.lines().empty());
  // 32769 is 0x8001, DBT_DEVICEQUERYREMOVE. The newline in the expected text pins the NQN as
  // empty; without it, a line with an NQN would match too.
  EXPECT_TRUE(log.contains("debug HandleDeviceEvent: evType 32769 nqn \n"));
}

// With the terminator left out, only the size in the record tells where the NQN ends.
TEST_F(DeviceEvents, NqnEndsAtTheRecordWithoutTerminator) {
  auto rec = kxsim::handle_record(nullptr, nullptr, KOVEX_DEVICE_EVENT_GUID, 0,
                                  kxsim::driver_event_payload(1, "nqn.unterminated", 0, false));
  HandleDeviceEvent(DBT_CUSTOMEVENT, rec.data());
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"pd_removed nqn.unterminated", "kick restart"}));
}

TEST_F(DeviceEvents, DiskEvents) {
  const std::string path = "\\\\?\\scsi#disk&ven_nvme&prod_x#4&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  auto arrival = kxsim::interface_record(KOVEX_DISK_INTERFACE_GUID, path);
  HandleDeviceEvent(DBT_DEVICEARRIVAL, arrival.data());
  HandleDeviceEvent(DBT_DEVICEREMOVECOMPLETE, arrival.data());
  // A query-remove only asks whether the disk may go, so it adds no line to the two expected
  // below.
  HandleDeviceEvent(DBT_DEVICEQUERYREMOVE, arrival.data());
  // The identity of the disk cannot be read here: it still goes to handle_disk_added.
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"disk_added " + path, "disk_removed " + path}));
}

TEST_F(DeviceEvents, DevicePathUnitsAreCutToTheirLowByte) {
  // The name follows 28 fixed bytes: size, type and a reserved field of 4 bytes each, then the
  // 16-byte class GUID.
  std::vector<uint8_t> rec(28, 0);
  const char16_t name[] = u"\\\\?\\a\u0142b";  // U+0142 -> 0x42 'B'
  for (char16_t c : name) {
    // Low byte first, as Windows stores UTF-16: U+0142 goes in as 42 01. The loop also copies the
    // terminator of the literal.
    rec.push_back(static_cast<uint8_t>(c & 0xFF));
    rec.push_back(static_cast<uint8_t>(c >> 8));
  }
  // Taken once the name is appended, so that the size covers the whole record.
  DWORD size = static_cast<DWORD>(rec.size()), type = DBT_DEVTYP_DEVICEINTERFACE;
  std::memcpy(rec.data(), &size, 4);
  std::memcpy(rec.data() + 4, &type, 4);
  HandleDeviceEvent(DBT_DEVICEREMOVECOMPLETE, rec.data());
  EXPECT_EQ(journal_.lines(), std::vector<std::string>{"disk_removed \\\\?\\aBb"});
}

TEST_F(DeviceEvents, WindowProcedureRoutesOnlyTheThreeDeviceChanges) {
  auto rec = kxsim::interface_record(KOVEX_DISK_INTERFACE_GUID, "\\\\?\\disk1");
  auto lp = reinterpret_cast<LPARAM>(rec.data());
  EXPECT_EQ(console_device_wnd_proc(nullptr, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, lp), 0);
  // The result 0 is not BROADCAST_QUERY_DENY, so the removal is not refused.
  EXPECT_EQ(console_device_wnd_proc(nullptr, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, lp), 0);
  EXPECT_TRUE(journal_.lines().empty());
  // The same record now gives a line, which shows that the event type, not the record, kept the
  // journal empty before.
  EXPECT_EQ(console_device_wnd_proc(nullptr, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, lp), 0);
  EXPECT_EQ(journal_.lines(), std::vector<std::string>{"disk_removed \\\\?\\disk1"});
  host_test::LogCapture log;
  EXPECT_EQ(console_device_wnd_proc(nullptr, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), 0);
  EXPECT_EQ(console_device_wnd_proc(nullptr, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0), 0);
  EXPECT_TRUE(log.contains("debug HandlePowerEvent PBT_APMSUSPEND"));
  EXPECT_TRUE(log.contains("debug HandlePowerEvent PBT_APMRESUMESUSPEND"));
}

TEST_F(DeviceEvents, ConsoleThreadDeliversDriverEventsUntilStopped) {
  HANDLE kernel = host_test::open_fake_kernel_device();
  start_console_device_thread(kernel);
  // Read right after the start call, so that call must not return before the thread has made its
  // window.
  ASSERT_NE(console_event_window, nullptr);
  kxsim::notify_custom_event(host_test::fake_kernel_device(), KOVEX_DEVICE_EVENT_GUID,
                             kxsim::driver_event_payload(0, "nqn.console", 2));
  // Delivery runs on another thread; the journal may be read only after this flush.
  kxsim::flush_notifications();
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"pd_added nqn.console driver", "kick restart"}));
  // Stopped before the kernel handle is closed, because the driver notification is registered on
  // that handle.
  stop_console_device_thread();
  EXPECT_EQ(console_event_thread, INVALID_HANDLE_VALUE);
  EXPECT_EQ(disk_notification, nullptr);
  EXPECT_EQ(driver_event_notification, nullptr);
  EXPECT_EQ(kxsim::notification_registrations(), 0u);
  stop_console_device_thread();  // a second stop finds no thread
  CloseHandle(kernel);
}

TEST_F(DeviceEvents, FailedDriverRegistrationLeavesNothingRegistered) {
  HANDLE kernel = host_test::open_fake_kernel_device();
  // The disk registration succeeds, the one on the driver handle fails.
  kxsim::fail_next("RegisterDeviceNotificationW", 1, ERROR_INVALID_HANDLE, "handle");
  host_test::LogCapture log;
  start_console_device_thread(kernel);
  kxsim::flush_notifications();
  stop_console_device_thread();  // the thread had registered, or failed to, before its loop
  EXPECT_TRUE(log.contains("error Failed register device interface notify"));
  EXPECT_FALSE(log.contains("error Failed register disk device interface notify"));
  // One call for the disks and one for the driver handle: the failed one is not retried.
  EXPECT_EQ(kxsim::call_count("RegisterDeviceNotificationW"), 2u);
  // The disk registration that succeeded must be given back as well.
  EXPECT_EQ(kxsim::notification_registrations(), 0u);
  EXPECT_EQ(disk_notification, nullptr);
  EXPECT_EQ(driver_event_notification, nullptr);
  CloseHandle(kernel);
}

}  // namespace
