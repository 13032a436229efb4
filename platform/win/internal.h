#pragma once
// Private to platform/win: the handle table, waitable objects, fault checks
// and helpers shared by the seam's source files. Nothing outside this
// directory includes it.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/win/sim.h"
#include "platform/win/sim_device.h"
#include "platform/win/win32.h"

namespace kxsim::detail {

// Anything a HANDLE (or HWND, SC_HANDLE, HKEY, ...) can stand for.
struct Object {
  virtual ~Object() = default;
  // Waitable objects: guarded by wait_mutex().
  virtual bool signalled() const { return false; }
  virtual void consume() {}  // an auto-reset event resets when a wait is satisfied
  // Called by CloseHandle before the handle goes.
  virtual void on_close() {}
  bool inheritable = false;
};

HANDLE add_handle(std::shared_ptr<Object> obj);
std::shared_ptr<Object> lookup(const void* h);
template <class T>
std::shared_ptr<T> lookup_as(const void* h) {
  return std::dynamic_pointer_cast<T>(lookup(h));
}
bool remove_handle(const void* h);
void clear_handles();

// One mutex and condition for every waitable object: simple, and waits
// across several objects come for free.
std::mutex& wait_mutex();
void notify_waiters();  // call with wait_mutex held or not, after a state change
// Waits on the global condition until pred() (called with the mutex held) is
// true or the simulated time-out passes. Returns pred()'s last value.
bool wait_until(std::unique_lock<std::mutex>& lk, DWORD ms, const std::function<bool()>& pred);
// Real-time length of a simulated duration.
std::chrono::nanoseconds to_real(std::chrono::nanoseconds sim);

struct Event : Object {
  bool manual = false;
  bool state = false;
  bool signalled() const override { return state; }
  void consume() override {
    if (!manual) state = false;
  }
};
// A one-shot "done" object: threads, processes.
struct Completion : Object {
  bool done = false;
  DWORD exit_code = STILL_ACTIVE;
  bool signalled() const override { return done; }
  void finish(DWORD code);
};
// GetExitCodeThread / GetExitCodeProcess.
BOOL exit_code_of(const std::shared_ptr<Completion>& c, LPDWORD code);

// Fault knob check: counts the call; true (with *err) when it must fail.
bool fault(const char* fn, const std::string& arg, uint32_t* err);
// fault() that also sets the last error.
bool failing(const char* fn, const std::string& arg = "");

std::string lower(std::string s);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(const std::string& s, const std::string& prefix);
std::string u8_of(const WCHAR* s);
// Copies a text with its terminator into a caller's buffer of `size` units;
// false when it does not fit.
bool copy_out(const std::string& s, char* buf, size_t size);
bool copy_out(const std::u16string& s, WCHAR* buf, size_t size);

// Device tree hooks used by the file layer.
struct DevicePathInfo {
  std::shared_ptr<Device> dev;
  DWORD open_error = 0;  // nonzero: CreateFile fails with it
  std::string instance_id;  // of the node when the path is an interface
  bool found = false;
};
DevicePathInfo resolve_device_path(const std::string& path);
std::optional<PropValue> node_property(const std::string& instance_id, const GUID& fmtid, ULONG pid);
std::string node_of_device(const std::shared_ptr<Device>& dev);
// Faults of one device, applied by the file layer before the device sees a request.
// Returns true when the request is taken over by a fault (result in *res).
struct FaultAction {
  IoFault::Mode mode;
  DWORD error;
  std::chrono::milliseconds delay;
};
bool take_io_fault(const std::shared_ptr<Device>& dev, IoKind kind, DWORD code, FaultAction* act);

// Snapshots of the device tree for SetupAPI (copied out under the tree's lock).
struct NodeSnapshot {
  std::string id;
  GUID setup_class;
  bool present;
  std::vector<std::tuple<std::string, GUID, bool>> ifaces;  // path, class, active
  std::vector<DriverInfo> drivers;
};
std::vector<NodeSnapshot> snapshot_nodes();
std::optional<NodeSnapshot> snapshot_node(const std::string& id);
// DiInstallDevice's work through the install hook; returns a Win32 error.
DWORD install_driver(const std::string& id, const DriverInfo& d, bool* reboot);

// Resets of the other parts, called by kxsim::reset().
void reset_devices();
void reset_files();
void reset_notify();
void reset_windows();
void reset_scm();
void reset_registry();
void reset_wmi();
void reset_console();

}  // namespace kxsim::detail
