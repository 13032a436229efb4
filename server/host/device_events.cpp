/*
 * Windows device broadcasts become calls on the running server core here. Registration directs
 * disk and driver events to the service or to the console window; HandleDeviceEvent then picks the
 * raw record apart and reaches the core through current_service, so an event that comes while no
 * core is set is dropped. In console mode the start function creates a thread that makes its
 * window, registers, signals readiness and pumps messages; the stop function posts WM_QUIT, upon
 * which the thread unregisters and ends. The two notification handles are shared between threads
 * under g_notify_mutex.
 */
#include "server/host/device_events.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>
#include <string>

#include "server/host/current_objects.h"
#include "server/os/nvme_identity.h"
#include "server/host/service_shell.h"

const GUID KOVEX_DEVICE_EVENT_GUID = {0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};
const GUID KOVEX_DISK_INTERFACE_GUID = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

HDEVNOTIFY disk_notification = nullptr;
HDEVNOTIFY driver_event_notification = nullptr;
HWND console_event_window = nullptr;
HANDLE console_event_thread = INVALID_HANDLE_VALUE;

namespace {

// The stop sequence (dispatcher thread), the run function's clean-up and the
// console thread may each unregister; this keeps every handle unregistered once.
std::mutex g_notify_mutex;

// Offsets of the handle broadcast record (x64 layout).
constexpr size_t kHandleEventCodeOffset = 52;
// The 4-byte event code at 52 ends here, so a record of exactly 56 bytes has a code and an empty
// NQN.
constexpr size_t kHandleNqnOffset = 56;
constexpr size_t kHandleGuidOffset = 32;

HANDLE g_ready_event = nullptr;  // set by the console thread once its window exists

}  // namespace

bool register_device_notifications(HANDLE kernel_handle) {
  HANDLE recipient;
  DWORD flags;
  if (service_status_handle) {
    recipient = reinterpret_cast<HANDLE>(service_status_handle.load());
    flags = DEVICE_NOTIFY_SERVICE_HANDLE;
  } else {
    recipient = reinterpret_cast<HANDLE>(console_event_window);
    flags = DEVICE_NOTIFY_WINDOW_HANDLE;
  }

  DEV_BROADCAST_DEVICEINTERFACE_W disk{};
  // 12 bytes of header, a 16-byte GUID and one UTF-16 unit make 30, which 4-byte alignment rounds
  // up to 32.
  disk.dbcc_size = 32;
  disk.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  disk.dbcc_reserved = 0;
  disk.dbcc_classguid = KOVEX_DISK_INTERFACE_GUID;
  HDEVNOTIFY disk_h = RegisterDeviceNotificationW(recipient, &disk, flags);
  if (!disk_h) {
    spdlog::error("Failed register disk device interface notify");
    return false;
  }

  DEV_BROADCAST_HANDLE drv{};
  drv.dbch_size = 56;
  drv.dbch_devicetype = DBT_DEVTYP_HANDLE;
  drv.dbch_reserved = 0;
  drv.dbch_handle = kernel_handle;
  drv.dbch_hdevnotify = nullptr;
  drv.dbch_eventguid = KOVEX_DEVICE_EVENT_GUID;
  drv.dbch_nameoffset = 0;
  HDEVNOTIFY drv_h = RegisterDeviceNotificationW(recipient, &drv, flags);
  if (!drv_h) {
    spdlog::error("Failed register device interface notify");
    // Nothing may stay registered: the caller fails without a clean-up step
    // for the notifications, and disk events must not outlive the service.
    UnregisterDeviceNotification(disk_h);
    return false;
  }

  // Both handles are published under one lock, so unregister_device_notifications sees both or
  // neither.
  std::lock_guard g(g_notify_mutex);
  disk_notification = disk_h;
  driver_event_notification = drv_h;
  return true;
}

void unregister_device_notifications() {
  std::lock_guard g(g_notify_mutex);
  if (driver_event_notification) {
    UnregisterDeviceNotification(driver_event_notification);
    driver_event_notification = nullptr;
  }
  if (disk_notification) {
    UnregisterDeviceNotification(disk_notification);
    disk_notification = nullptr;
  }
}

// Fields are copied out by offset, so the record need not be aligned. Its first 8 bytes, size and
// type, are read before any length check; the later reads are bounded by that size.
void HandleDeviceEvent(DWORD event_type, const void* record) {
  if (!record) return;
  const auto* bytes = static_cast<const uint8_t*>(record);
  DWORD size;
  DWORD type;
  std::memcpy(&size, bytes, 4);
  std::memcpy(&type, bytes + 4, 4);

  if (type == DBT_DEVTYP_HANDLE) {
    // The NQN ends at its zero or at the end of the record.
    std::string nqn;
    // At 56 or less the NQN stays empty, and the unsigned subtraction below cannot wrap. A size of
    // 60 allows at most 4 characters.
    if (size > kHandleNqnOffset) {
      const char* p = reinterpret_cast<const char*>(bytes + kHandleNqnOffset);
      nqn.assign(p, strnlen(p, size - kHandleNqnOffset));
    }
    spdlog::debug("HandleDeviceEvent: evType {} nqn {}", event_type, nqn);
    // From 56 bytes on, both the GUID (32 to 47) and the code (52 to 55) lie inside the record.
    if (event_type != DBT_CUSTOMEVENT || size < kHandleNqnOffset) return;
    GUID guid;
    std::memcpy(&guid, bytes + kHandleGuidOffset, sizeof guid);
    if (guid != KOVEX_DEVICE_EVENT_GUID) return;
    int32_t code;
    std::memcpy(&code, bytes + kHandleEventCodeOffset, 4);
    spdlog::info("KOVEX event {} nqn {}", code, nqn);
    // The handler runs under the shared lock of with(), so a slow one holds up the clear() that
    // precedes taking the core down.
    current_service.with([&](ServiceCore* svc) {
      if (svc) svc->handle_pd_event(code, nqn);
    });
    return;
  }

  if (type == DBT_DEVTYP_DEVICEINTERFACE) {
    // Each UTF-16 unit narrowed to its low byte, up to the terminator.
    std::string path;
    // The name follows 12 bytes of header and the 16-byte class GUID. With a size of 32 the loop
    // reads at most the units at 28 and 30; an odd last byte is ignored.
    constexpr size_t name_offset = 28;
    for (size_t off = name_offset; off + 2 <= size; off += 2) {
      uint16_t unit;
      std::memcpy(&unit, bytes + off, 2);
      if (unit == 0) break;
      path.push_back(static_cast<char>(unit & 0xFF));
    }
    spdlog::debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
    if (event_type == DBT_DEVICEREMOVECOMPLETE) {
      current_service.with([&](ServiceCore* svc) {
        if (svc) svc->handle_disk_removed(path);
      });
    } else if (event_type == DBT_DEVICEARRIVAL) {
      current_service.with([&](ServiceCore* svc) {
        if (!svc) return;
        std::string identity;
        uint32_t kind = 0;
        // The subsystem is announced before its disk, and just when the identity could be read;
        // the disk itself is announced either way.
        if (get_disk_identity(path, identity, &kind) >= 0)
          svc->handle_nvme_subsys_added(identity);
        svc->handle_disk_added(path);
      });
    }
  }
}

// Suspend and resume leave a debug line and change no state.
void HandlePowerEvent(DWORD event_type, const void* /*data*/) {
  if (event_type == PBT_APMSUSPEND) {
    spdlog::debug("HandlePowerEvent PBT_APMSUSPEND");
  } else if (event_type == PBT_APMRESUMESUSPEND) {
    spdlog::debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
  }
}

LRESULT console_device_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_POWERBROADCAST:
      HandlePowerEvent(static_cast<DWORD>(wp), reinterpret_cast<const void*>(lp));
      return 0;
    case WM_DEVICECHANGE:
      // Other codes are dropped here because they may come without a record, as
      // DBT_DEVNODES_CHANGED does.
      if (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE || wp == DBT_CUSTOMEVENT)
        HandleDeviceEvent(static_cast<DWORD>(wp), reinterpret_cast<const void*>(lp));
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

DWORD console_device_event_thread(LPVOID kernel_handle) {
  static const WCHAR kClass[] = u"ConsoleRegisterDeviceEvents";
  WNDCLASSW wc{};
  wc.lpfnWndProc = console_device_wnd_proc;
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);  // a class left from an earlier run is reused
  // Without WS_VISIBLE the window stays hidden. It is top-level, not message-only, since
  // message-only windows get no broadcasts such as WM_POWERBROADCAST.
  HWND hwnd = CreateWindowExW(0, kClass, nullptr, WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  // Must be set before the registration below, which takes its recipient from this variable in
  // console mode.
  console_event_window = hwnd;
  if (!hwnd) {
    spdlog::error("Failed to create the device-event window: {}", GetLastError());
    // Signalled on failure too, or start_console_device_thread would wait forever.
    if (g_ready_event) SetEvent(g_ready_event);
    return 0;
  }

  register_device_notifications(static_cast<HANDLE>(kernel_handle));  // a failure is only logged
  // Ready once the events reach the window: one raised before the
  // registration would reach nobody.
  if (g_ready_event) SetEvent(g_ready_event);

  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 on an error; a plain nonzero test would keep looping on
  // -1.
  while (GetMessageW(&msg, hwnd, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  unregister_device_notifications();
  return 0;
}

void start_console_device_thread(HANDLE kernel_handle) {
  g_ready_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  console_event_thread = CreateThread(nullptr, 0, console_device_event_thread, kernel_handle, 0, nullptr);
  if (!console_event_thread) {
    spdlog::error("Failed to start the device-event thread: {}", GetLastError());
    // CreateThread reports failure as null, but stop_console_device_thread tests for
    // INVALID_HANDLE_VALUE.
    console_event_thread = INVALID_HANDLE_VALUE;
  } else if (g_ready_event) {
    WaitForSingleObject(g_ready_event, INFINITE);
  }
  if (g_ready_event) CloseHandle(g_ready_event);
  g_ready_event = nullptr;
}

// Must not run on the console thread, which would wait for itself, nor with g_notify_mutex held,
// which that thread needs to unregister before it ends.
void stop_console_device_thread() {
  if (console_event_thread == INVALID_HANDLE_VALUE) return;
  // A window can be destroyed only by the thread that made it, so the loop is ended by a message
  // instead. With no window the thread returns by itself.
  if (console_event_window) PostMessageW(console_event_window, WM_QUIT, 0, 0);
  WaitForSingleObject(console_event_thread, INFINITE);
  CloseHandle(console_event_thread);
  console_event_thread = INVALID_HANDLE_VALUE;
  console_event_window = nullptr;
}
