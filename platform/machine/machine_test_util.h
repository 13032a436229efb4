/*
 * Lets a test build a machine in a throwaway directory, talk to its driver and observe the device
 * events that follow. EventListener pumps window messages on its own thread: proc copies each
 * broadcast record into events_ under mu_, and the test thread collects the copies through wait().
 * Its constructor returns after both registrations have been attempted, so a test creates it
 * before causing the events it wants to see. For driver requests, open_path supplies a handle and
 * kdrv_call turns an overlapped request into a blocking one.
 */
#pragma once
// Test helpers: a temporary root, a small machine file, a listener for
// device events (as the server's console mode receives them) and requests on
// the driver's interface through the seam.
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kdrv/kdrv_device.h"
#include "platform/machine/machine.h"
#include "platform/win/dbt.h"
#include "platform/win/setupapi.h"
#include "platform/win/sim.h"
#include "platform/win/sim_notify.h"
#include "platform/win/winuser.h"

namespace kxsim::test {

struct TempRoot {
  std::string path;
  TempRoot() {
    char tmpl[] = "/tmp/kxsim-m-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a string literal.
    path = ::mkdtemp(tmpl);
  }
  ~TempRoot() {
    std::error_code ec;
    // The error_code overload reports failure through ec, so a file that cannot be removed does
    // not throw out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

// This is a raw literal, so both backslashes of the volume reach the parser, where a double-quoted
// YAML string reads them as one.
inline const char* kSmallMachine = R"(
system: {processors: 8, maker: TestMaker, model: TestModel, bios: B2}
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", size: 256MiB, pci: "0000:3b:00.0", bridge: "0000:3a:00.0", slot: 1, numa: 1, volume: "D:\\"}
  - {name: n1, nqn: "nqn.test:n1", size: 256MiB, pci: "0000:3c:00.0", driver: product}
  - {name: s0, kind: sata, size: 1GiB, system_disk: true}
)";

struct Event {
  WPARAM type;
  std::vector<uint8_t> record;
};

// A hidden window on a thread of its own registered for disk-interface
// events and for the driver's handle events.
class EventListener {
 public:
  explicit EventListener(HANDLE kernel) {
    // proc is a static callback and finds its object through this pointer, so it is set before the
    // thread starts. One listener can exist at a time.
    instance() = this;
    thread_ = std::thread([this, kernel] { run(kernel); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
  }
  ~EventListener() {
    // GetMessageW returns 0 for WM_QUIT, which ends the loop in run(). The join comes before the
    // pointer is cleared because proc dereferences it until the loop stops.
    PostMessageW(hwnd_, WM_QUIT, 0, 0);
    thread_.join();
    instance() = nullptr;
  }
  // Waits until `n` events have arrived (or a few seconds have passed).
  std::vector<Event> wait(size_t n) {
    // The flush runs before mu_ is taken, since proc needs that mutex to record an event. The
    // result holds everything since the last clear(), so it may have more than `n` entries, or
    // fewer after the timeout.
    flush_notifications();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return events_.size() >= n; });
    return events_;
  }
  void clear() {
    flush_notifications();
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  static EventListener*& instance() {
    static EventListener* p = nullptr;
    return p;
  }
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    // Some device changes carry no record and have a zero lp; these go to the default handler and
    // are not counted as events.
    if (msg == WM_DEVICECHANGE && lp) {
      auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lp);
      auto* p = reinterpret_cast<const uint8_t*>(lp);
      EventListener* self = instance();
      std::lock_guard lk(self->mu_);
      // The record belongs to the sender and is good for this call alone, so it is copied whole.
      // dbch_size covers the header and the variable part behind it.
      self->events_.push_back({wp, std::vector<uint8_t>(p, p + hdr->dbch_size)});
      self->cv_.notify_all();
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }
  // The window is created here and not in the constructor because a window's messages go to the
  // queue of the thread that created it.
  void run(HANDLE kernel) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = u"KxsimTestEvents";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, u"KxsimTestEvents", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W f{};
    // Three 4-byte fields, a 16-byte GUID and one 2-byte character make 30, padded to 32.
    f.dbcc_size = 32;
    f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    f.dbcc_classguid = GUID_DEVINTERFACE_DISK;
    disk_reg_ = RegisterDeviceNotificationW(hwnd_, &f, DEVICE_NOTIFY_WINDOW_HANDLE);
    DEV_BROADCAST_HANDLE hf{};
    // With 8-byte handles, the fields up to the one-byte data array end at 53, padded to 56.
    hf.dbch_size = 56;
    hf.dbch_devicetype = DBT_DEVTYP_HANDLE;
    hf.dbch_handle = kernel;
    hf.dbch_eventguid = kKovexDeviceEventGuid;
    handle_reg_ = RegisterDeviceNotificationW(hwnd_, &hf, DEVICE_NOTIFY_WINDOW_HANDLE);
    {
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    UnregisterDeviceNotification(handle_reg_);
    UnregisterDeviceNotification(disk_reg_);
    DestroyWindow(hwnd_);
  }

  std::thread thread_;
  HWND hwnd_ = nullptr;
  HDEVNOTIFY disk_reg_ = nullptr, handle_reg_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<Event> events_;
};

// The interface paths of a class, as SetupAPI lists them.
inline std::vector<std::string> interface_paths(const GUID& cls) {
  std::vector<std::string> out;
  for (const auto& n : list_devnodes())
    for (const auto& i : n.interfaces)
      if (std::memcmp(&i.cls, &cls, sizeof cls) == 0 && n.present) out.push_back(i.path);
  return out;
}

// Polls `pred` until it holds, for up to `limit`.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the clock, so it runs at least once even with a zero limit.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline HANDLE open_path(const std::string& p, DWORD flags = 0) {
  return CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     flags, nullptr);
}

// One driver request the way the server sends it (overlapped, own event).
inline DWORD kdrv_call(HANDLE h, DWORD code, std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD n = 0, err = 0;
  void* op = out ? out->data() : nullptr;
  DWORD ol = out ? static_cast<DWORD>(out->size()) : 0;
  if (!DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()), op, ol, &n, &ov)) {
    err = GetLastError();
    // A pending request is waited for here, because ov and both buffers must outlive it. The error
    // is read before CloseHandle can overwrite it.
    if (err == ERROR_IO_PENDING) err = GetOverlappedResult(h, &ov, &n, TRUE) ? 0 : GetLastError();
  }
  CloseHandle(ov.hEvent);
  return err;
}

}  // namespace kxsim::test
