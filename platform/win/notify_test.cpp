// Device notifications: registration, byte-exact records, delivery to a
// service's control handler and to a window's message loop, in order, on the
// notification thread; console control events.
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/win/dbt.h"
#include "platform/win/setupapi.h"
#include "platform/win/sim_device.h"
#include "platform/win/sim_notify.h"
#include "platform/win/sim_scm.h"
#include "platform/win/test_fixture.h"
#include "platform/win/winuser.h"

namespace kxsim {
namespace {

// Checks simulated device notifications from registration to receipt: first the raw bytes of the
// two record kinds, then delivery to a service's control handler and to a window procedure. Both
// receivers copy what they get into static members under a mutex, and the tests compare those
// copies with records built by the same helper functions. Events are raised from the test thread
// and arrive on another one, so each delivery test calls flush_notifications before it reads the
// results. The last test covers console control events, which reach a plain callback through
// injection or SIGINT.
constexpr GUID kEventGuid = {0x9d2104ef, 0x8e64, 0x4b61, {0xb1, 0xbe, 0x8a, 0x0a, 0x7e, 0xd8, 0x52, 0x39}};
const std::string kNqn = "nqn.2014-08.org.nvmexpress:uuid:1234";

struct Driver : Device {};

TEST(Records, AreLaidOutByteForByte) {
  auto p = driver_event_payload(1, "nqn.x", 2, true);
  // Four little-endian bytes of code, the name, two spaces for the padding count of 2, then a
  // terminating zero: 4 + 5 + 2 + 1 = 12 bytes.
  EXPECT_EQ(p, (std::vector<uint8_t>{1, 0, 0, 0, 'n', 'q', 'n', '.', 'x', ' ', ' ', 0}));
  auto r = handle_record(reinterpret_cast<HANDLE>(0x1122334455667788ull), reinterpret_cast<HDEVNOTIFY>(0x99), kEventGuid,
                         -1, p);
  // The payload starts at offset 52, right after the 4-byte name offset at 48, so the whole record
  // is 52 + 12 = 64 bytes.
  ASSERT_EQ(r.size(), 52u + p.size());
  DWORD size, type;
  std::memcpy(&size, &r[0], 4);
  std::memcpy(&type, &r[4], 4);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(type, DBT_DEVTYP_HANDLE);
  EXPECT_EQ(r[16], 0x88);  // the handle at 16, little-endian
  EXPECT_EQ(r[23], 0x11);
  EXPECT_EQ(r[24], 0x99);
  EXPECT_EQ(std::memcmp(&r[32], &kEventGuid, 16), 0);
  EXPECT_EQ(r[32], 0xef);  // Data1 little-endian
  int32_t name_offset, code;
  std::memcpy(&name_offset, &r[48], 4);
  std::memcpy(&code, &r[52], 4);
  // An offset of -1 is expected although a name is present: the name travels inside the payload, 4
  // bytes in, at 52 + 4 = 56.
  EXPECT_EQ(name_offset, -1);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[56])), "nqn.x  ");

  auto i = interface_record(GUID_DEVINTERFACE_DISK, "\\\\?\\scsi#disk\xC3\xA9");
  // The path has 4 + 9 + 1 = 14 UTF-16 units, since the two UTF-8 bytes at its end become one
  // unit. With the terminator that gives 28 + 15 * 2 = 58 bytes.
  ASSERT_EQ(i.size(), 28u + (14 + 1) * 2);
  std::memcpy(&size, &i[0], 4);
  EXPECT_EQ(size, i.size());
  EXPECT_EQ(i[4], DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_EQ(std::memcmp(&i[12], &GUID_DEVINTERFACE_DISK, 16), 0);
  EXPECT_EQ(i[28], '\\');
  EXPECT_EQ(i[28 + 2 * 13], 0xE9);  // é as one UTF-16 unit
  EXPECT_EQ(i[i.size() - 2], 0);
}

// ---- service mode ------------------------------------------------------------------------------
struct Svc {
  // Written by the service's main before it reports SERVICE_RUNNING. The test may read it after
  // wait_for_state returns, because both sides go through the dispatcher's lock.
  static inline SERVICE_STATUS_HANDLE handle;
  static inline std::atomic<bool> stop{false};
  static inline std::mutex mu;
  static inline std::vector<std::pair<DWORD, std::vector<uint8_t>>> events;
  static inline std::thread::id handler_thread;
  static DWORD WINAPI handler(DWORD control, DWORD event, LPVOID data, LPVOID) {
    handler_thread = std::this_thread::get_id();
    if (control == SERVICE_CONTROL_DEVICEEVENT) {
      auto* hdr = static_cast<DEV_BROADCAST_HDR*>(data);
      auto* b = static_cast<uint8_t*>(data);
      // The buffer belongs to the sender, so the handler keeps a copy of dbch_size bytes instead
      // of the pointer.
      std::lock_guard lk(mu);
      events.emplace_back(event, std::vector<uint8_t>(b, b + hdr->dbch_size));
    }
    if (control == SERVICE_CONTROL_POWEREVENT) {
      std::lock_guard lk(mu);
      // Bit 16 keeps power events apart from device events in the one list: PBT_APMSUSPEND, 4, is
      // stored as 0x10004.
      events.emplace_back(0x10000 | event, std::vector<uint8_t>{});
    }
    if (control == SERVICE_CONTROL_STOP) stop = true;
    return NO_ERROR;
  }
  static void WINAPI main(DWORD, LPWSTR*) {
    handle = RegisterServiceCtrlHandlerExW(u"KovexServer", handler, nullptr);
    // The third value is the accepted-controls mask. It has to include stop and power events,
    // because enqueue refuses either one when its accept bit is missing.
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0x141, 0, 0, 0, 0};
    SetServiceStatus(handle, &s);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The dispatcher returns once main has ended and the state is SERVICE_STOPPED. Without this
    // report, the join at the end of the test would hang.
    s.dwCurrentState = SERVICE_STOPPED;
    SetServiceStatus(handle, &s);
  }
};

TEST_F(SimTest, ServiceGetsDiskAndDriverEventsThroughItsHandlerInOrder) {
  // The members are static and outlive a test run, so a leftover stop flag would end the service
  // at once.
  Svc::stop = false;
  Svc::events.clear();
  auto drv = std::make_shared<Driver>();
  register_device_path("\\\\?\\root#kovex#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}", drv);
  // Must come before the dispatcher starts, which looks up this name in its table and fails when
  // none was set.
  begin_service_start("KovexServer");
  std::thread dispatcher([] {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"KovexServer"), Svc::main}, {nullptr, nullptr}};
    StartServiceCtrlDispatcherW(table);
  });
  ASSERT_TRUE(wait_for_state(SERVICE_RUNNING, std::chrono::seconds(5)));
  HANDLE kh = CreateFileA("\\\\?\\root#kovex#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(kh, INVALID_HANDLE_VALUE);

  DEV_BROADCAST_DEVICEINTERFACE_W disk{};
  disk.dbcc_size = sizeof(disk);
  disk.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  disk.dbcc_classguid = GUID_DEVINTERFACE_DISK;
  HDEVNOTIFY n1 = RegisterDeviceNotificationW(Svc::handle, &disk, DEVICE_NOTIFY_SERVICE_HANDLE);
  ASSERT_TRUE(n1);
  DEV_BROADCAST_HANDLE hf{};
  hf.dbch_size = sizeof(hf);
  hf.dbch_devicetype = DBT_DEVTYP_HANDLE;
  hf.dbch_handle = kh;
  hf.dbch_eventguid = kEventGuid;
  HDEVNOTIFY n2 = RegisterDeviceNotificationW(Svc::handle, &hf, DEVICE_NOTIFY_SERVICE_HANDLE);
  ASSERT_TRUE(n2);

  const std::string path = "\\\\?\\scsi#disk&ven_nvme#1";
  notify_interface_event(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, path);
  // Reaches no recipient, so five events raised here give four entries in Svc::events.
  notify_interface_event(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_VOLUME, "\\\\?\\vol");  // nobody registered for it
  notify_custom_event(drv, kEventGuid, driver_event_payload(0, kNqn, 3));
  notify_interface_event(DBT_DEVICEREMOVECOMPLETE, GUID_DEVINTERFACE_DISK, path);
  notify_power_event(PBT_APMSUSPEND);
  // Waits for the notification thread. Without it the size check below could run before the
  // handler has seen every event.
  flush_notifications();

  // Held until the test ends. The stop control sent further down still gets through, because the
  // handler takes this lock just for device and power events.
  std::lock_guard lk(Svc::mu);
  ASSERT_EQ(Svc::events.size(), 4u);
  EXPECT_EQ(Svc::events[0].first, DBT_DEVICEARRIVAL);
  EXPECT_EQ(Svc::events[0].second, interface_record(GUID_DEVINTERFACE_DISK, path));
  EXPECT_EQ(Svc::events[1].first, DBT_CUSTOMEVENT);
  // The whole record is compared, including the registration handle n2 that the recipient uses to
  // tell its registrations apart.
  EXPECT_EQ(Svc::events[1].second, handle_record(kh, n2, kEventGuid, -1, driver_event_payload(0, kNqn, 3)));
  EXPECT_EQ(Svc::events[2].first, DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(Svc::events[3].first, 0x10000u | PBT_APMSUSPEND);
  EXPECT_EQ(notify_journal().size(), 3u);

  ASSERT_TRUE(UnregisterDeviceNotification(n2));
  // The first call used up the handle, so a second one has to fail.
  EXPECT_FALSE(UnregisterDeviceNotification(n2));
  Svc::events.clear();
  notify_custom_event(drv, kEventGuid, driver_event_payload(1, kNqn));
  flush_notifications();
  EXPECT_TRUE(Svc::events.empty());
  UnregisterDeviceNotification(n1);

  // Returns after the handler has set the stop flag. Main then reports SERVICE_STOPPED, which lets
  // the dispatcher return and the join finish.
  send_service_control(SERVICE_CONTROL_STOP);
  dispatcher.join();
  CloseHandle(kh);
}

TEST_F(SimTest, RegistrationChecksItsRecipientAndFilter) {
  DEV_BROADCAST_DEVICEINTERFACE_W disk{};
  disk.dbcc_size = sizeof(disk);
  disk.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  disk.dbcc_classguid = GUID_DEVINTERFACE_DISK;
  // The value is no status handle of a running service, so the call fails on its recipient before
  // the valid filter can matter.
  EXPECT_FALSE(RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(0x1234), &disk, DEVICE_NOTIFY_SERVICE_HANDLE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"T";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, u"T", nullptr, WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(w);
  DEV_BROADCAST_HANDLE hf{};
  hf.dbch_size = sizeof(hf);
  hf.dbch_devicetype = DBT_DEVTYP_HANDLE;
  hf.dbch_handle = reinterpret_cast<HANDLE>(0x4444);
  EXPECT_FALSE(RegisterDeviceNotificationW(w, &hf, DEVICE_NOTIFY_WINDOW_HANDLE));  // not an open device handle
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // 12 bytes end exactly where the class GUID begins, so a filter of this size cannot name an
  // interface class.
  disk.dbcc_size = 12;
  EXPECT_FALSE(RegisterDeviceNotificationW(w, &disk, DEVICE_NOTIFY_WINDOW_HANDLE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  disk.dbcc_size = sizeof(disk);
  // Makes one call fail. The same call succeeds directly afterwards, which shows that the filter
  // and window were valid and that the fault is used up.
  fail_next("RegisterDeviceNotificationW", 1, ERROR_NOT_ENOUGH_MEMORY, "interface");
  EXPECT_FALSE(RegisterDeviceNotificationW(w, &disk, DEVICE_NOTIFY_WINDOW_HANDLE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_TRUE(RegisterDeviceNotificationW(w, &disk, DEVICE_NOTIFY_WINDOW_HANDLE));
  DestroyWindow(w);
}

// ---- console mode: a hidden window on a thread of its own ----------------------------------------
struct Console {
  static inline std::mutex mu;
  static inline std::vector<std::pair<UINT, WPARAM>> got;
  static inline std::vector<uint8_t> last;
  static inline std::thread::id loop_thread;
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    // Runs for every message, so loop_thread has to be set before the window is created.
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    std::lock_guard lk(mu);
    if (msg == WM_DESTROY) PostQuitMessage(0);
    if (msg == WM_DEVICECHANGE || msg == WM_POWERBROADCAST) got.emplace_back(msg, wp);
    // A device-tree change carries no record and lp is null. The previous record then stays in
    // last, which the test relies on.
    if (msg == WM_DEVICECHANGE && lp) {
      auto* hdr = reinterpret_cast<DEV_BROADCAST_HDR*>(lp);
      last.assign(reinterpret_cast<uint8_t*>(lp), reinterpret_cast<uint8_t*>(lp) + hdr->dbch_size);
    }
    return msg == WM_DEVICECHANGE || msg == WM_POWERBROADCAST ? 0 : DefWindowProcW(h, msg, wp, lp);
  }
};

TEST_F(SimTest, ConsoleWindowGetsDeviceMessagesOnItsOwnThread) {
  Console::got.clear();
  std::atomic<HWND> window{nullptr};
  std::thread loop([&] {
    Console::loop_thread = std::this_thread::get_id();
    WNDCLASSW wc{};
    wc.lpfnWndProc = Console::proc;
    wc.lpszClassName = u"ConsoleRegisterDeviceEvents";
    ASSERT_TRUE(RegisterClassW(&wc));
    HWND w = CreateWindowExW(0, u"ConsoleRegisterDeviceEvents", nullptr, WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W disk{};
    disk.dbcc_size = sizeof(disk);
    disk.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    disk.dbcc_classguid = GUID_DEVINTERFACE_DISK;
    HDEVNOTIFY n = RegisterDeviceNotificationW(w, &disk, DEVICE_NOTIFY_WINDOW_HANDLE);
    EXPECT_TRUE(n);
    // Published after registration, because the test thread starts raising events as soon as it
    // sees a window.
    window = w;
    MSG m;
    // GetMessageW returns 0 for WM_QUIT and -1 on error; comparing with > 0 ends the loop in both
    // cases.
    while (GetMessageW(&m, w, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    UnregisterDeviceNotification(n);
  });
  while (!window) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  notify_interface_event(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, "\\\\?\\disk1");
  notify_devnodes_changed();
  notify_power_event(PBT_APMRESUMESUSPEND);
  flush_notifications();
  {
    // Scoped so that the lock is free again before the join, since proc locks it for every
    // message.
    std::lock_guard lk(Console::mu);
    ASSERT_EQ(Console::got.size(), 3u);
    EXPECT_EQ(Console::got[0], (std::pair<UINT, WPARAM>{WM_DEVICECHANGE, DBT_DEVICEARRIVAL}));
    EXPECT_EQ(Console::got[1], (std::pair<UINT, WPARAM>{WM_DEVICECHANGE, DBT_DEVNODES_CHANGED}));
    EXPECT_EQ(Console::got[2], (std::pair<UINT, WPARAM>{WM_POWERBROADCAST, PBT_APMRESUMESUSPEND}));
    // Still the arrival record, although two messages came later, as neither of them brought a
    // device record.
    EXPECT_EQ(Console::last, interface_record(GUID_DEVINTERFACE_DISK, "\\\\?\\disk1"));
  }
  ASSERT_TRUE(PostMessageW(window, WM_QUIT, 0, 0));  // how the run function ends the thread
  loop.join();
  // Valid after the join, because the loop thread unregisters on its way out.
  EXPECT_EQ(notification_registrations(), 0u);
}

std::atomic<int> g_ctrl_calls{0};
// CTRL_C_EVENT is 0, so a start value of 0 would look like a call that had already happened.
std::atomic<DWORD> g_ctrl_last{99};
std::thread::id g_ctrl_thread;
BOOL WINAPI ctrl_handler(DWORD type) {
  ++g_ctrl_calls;
  g_ctrl_last = type;
  g_ctrl_thread = std::this_thread::get_id();
  return TRUE;
}

TEST_F(SimTest, ConsoleEventsRunTheHandlerOnANewThread) {
  std::vector<DWORD> ended;
  // Records the event type instead of letting the close event end the test process.
  set_console_terminate_action([&](DWORD t) { ended.push_back(t); });
  EXPECT_FALSE(inject_console_event(CTRL_C_EVENT));  // no handler yet
  ASSERT_TRUE(SetConsoleCtrlHandler(ctrl_handler, TRUE));
  g_ctrl_calls = 0;
  ASSERT_TRUE(inject_console_event(CTRL_C_EVENT));
  EXPECT_EQ(g_ctrl_calls, 1);
  EXPECT_EQ(g_ctrl_last, CTRL_C_EVENT);
  EXPECT_NE(g_ctrl_thread, std::this_thread::get_id());
  // This also covers the first injection, which had no handler and did not run the action either.
  EXPECT_TRUE(ended.empty());  // handled: the process goes on
  ASSERT_TRUE(inject_console_event(CTRL_CLOSE_EVENT));
  EXPECT_EQ(ended, std::vector<DWORD>{CTRL_CLOSE_EVENT});  // closing the console ends the process anyway

  g_ctrl_calls = 0;
  // The handler runs on another thread some time after raise returns, hence the polling loop.
  raise(SIGINT);  // the console's Ctrl-C
  // Real time: bounded only so that a failure ends; a loaded machine may need seconds.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       g_ctrl_calls == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g_ctrl_calls, 1);
  EXPECT_EQ(g_ctrl_last, CTRL_C_EVENT);
  ASSERT_TRUE(SetConsoleCtrlHandler(ctrl_handler, FALSE));
  EXPECT_FALSE(SetConsoleCtrlHandler(ctrl_handler, FALSE));
}

}  // namespace
}  // namespace kxsim
