#pragma once
// Control API of the simulated machine's Windows side (namespace kxsim): the
// root folder and path map, the simulated clock, fault knobs, the process
// runner, the registry, WMI facts and the IPMI responder, volumes, the event
// log and console events. Tests and the machine assembler call these; the
// server never does. Device objects and the device tree are in
// sim_device.h, notifications in sim_notify.h, the service manager in
// sim_scm.h.
//
// Everything is thread-safe. reset() puts the whole seam back to its empty
// state (for tests; not while the server runs).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/win/win32.h"

namespace kxsim {

// ---- root folder and paths ---------------------------------------------------
// $KOVEX_ROOT, else /var/lib/kovex; set_root overrides it for this process.
std::string root();
void set_root(const std::string& dir);
// Host path of a Windows or fixed path: "C:\Program Files\x" and
// "C:/Program Files/x" -> <root>/Program Files/x; "C:\x" -> <root>/C/x (other
// drive letters likewise); "/etc/kovex/x" -> <root>/etc/kovex/x. A relative
// path stays relative. Backslashes become slashes.
std::string map_path(const std::string& path);
// UTF-8 <-> UTF-16.
std::u16string to_u16(const std::string& s);
std::string to_u8(const std::u16string& s);
std::string to_u8(const WCHAR* s);

// ---- simulated clock ---------------------------------------------------------
// Sleep, wait time-outs, GetTickCount and QueryPerformanceCounter run on it.
// With scale s, simulated time passes s times faster than real time.
void set_time_scale(double s);
double time_scale();
// Simulated time since the process started.
std::chrono::nanoseconds sim_now();
void sim_sleep(std::chrono::nanoseconds d);

// ---- fault knobs for seam calls ---------------------------------------------
// The next `count` calls of `function` (its Win32 name, e.g. "CreateFileW",
// "SetupDiGetClassDevsW", "RegOpenKeyExA", "CoCreateInstance",
// "ConnectServer", "ExecQuery", "RegisterDeviceNotificationW",
// "OpenSCManagerW", "QueryPerformanceCounter") fail with `error` (a Win32
// error, or an HRESULT for COM calls). With `match` set, only calls whose
// main argument (a path, a class or key name, a query) contains it count.
// count -1 fails every call until clear_faults.
void fail_next(const std::string& function, int count, uint32_t error, const std::string& match = "");
void clear_faults();
// Number of times each function has been called (every call, failed or not).
uint64_t call_count(const std::string& function);
// A gate for forcing an interleaving: while `function` is held its calls
// wait at their start; release_calls (or clear_faults) lets them go on.
// wait_for_held_call returns true once a call waits at the gate (real time).
void hold_calls(const std::string& function);
void release_calls(const std::string& function);
bool wait_for_held_call(const std::string& function, std::chrono::milliseconds limit);

// ---- process runner ------------------------------------------------------------
// What a command line does when CreateProcessA "starts" it. The longest
// registered prefix of the command line wins (compared without regard to
// case, after a leading "cmd.exe /c " or "cmd /c " is dropped).
struct CommandResult {
  DWORD launch_error = 0;  // nonzero: CreateProcessA fails with it
  std::string output;      // written to the standard-output handle
  DWORD exit_code = 0;
  std::chrono::milliseconds run_time{0};  // simulated time until the process ends
};
void set_command_result(const std::string& prefix, CommandResult r);
// Built-in rules: "diskperf" and "taskkill" exit with 0; "dmsetup" fails to
// launch with ERROR_FILE_NOT_FOUND; any other command fails to launch with
// ERROR_FILE_NOT_FOUND too, so an unexpected command shows up.
struct CommandRecord {
  std::string command_line;  // as given to CreateProcessA
  DWORD launch_error;
  DWORD exit_code;
};
std::vector<CommandRecord> command_journal();
// The same result lookup without a process, for callers that want it.
CommandResult run_command(const std::string& command_line);

// ---- registry ------------------------------------------------------------------
// Key paths like "HKLM\SYSTEM\CurrentControlSet\Control\GraphicsDrivers".
// The default machine has HwSchMode = 2 (DWORD) there.
void registry_set_dword(const std::string& key, const std::string& name, DWORD v);
void registry_set(const std::string& key, const std::string& name, DWORD type, std::vector<BYTE> data);
std::optional<DWORD> registry_get_dword(const std::string& key, const std::string& name);
void registry_delete_key(const std::string& key);

// ---- WMI -------------------------------------------------------------------------
// A property value: null, a text, an integer or a byte array.
using WmiValue = std::variant<std::monostate, std::string, int64_t, std::vector<uint8_t>>;
using WmiInstance = std::map<std::string, WmiValue>;
// Replaces the instances of a class of a namespace ("ROOT\CIMV2"); the
// namespace exists from then on. ROOT\CIMV2 and ROOT\WMI always exist.
void wmi_set_class(const std::string& ns, const std::string& cls, std::vector<WmiInstance> instances);
void wmi_remove_class(const std::string& ns, const std::string& cls);
// Convenience for ROOT\CIMV2: Win32_ComputerSystem.Manufacturer and Model,
// Win32_ComputerSystemProduct.Version, Win32_BIOS.SMBIOSBIOSVersion.
void wmi_set_system(const std::string& maker, const std::string& model, const std::string& product_version,
                    const std::string& bios_version);

// The BMC: a request of ROOT\WMI Microsoft_IPMI.RequestResponse. While no
// handler is set there is no Microsoft_IPMI instance (no BMC).
struct IpmiRequest {
  uint8_t netfn = 0, command = 0, lun = 0, responder = 0;
  std::vector<uint8_t> data;
};
struct IpmiResponse {
  HRESULT hr = 0;  // a failure makes ExecMethod fail with it
  uint8_t completion_code = 0;
  std::vector<uint8_t> data;  // without the completion code
};
void set_ipmi_handler(std::function<IpmiResponse(const IpmiRequest&)> fn);

// ---- volumes ---------------------------------------------------------------------
struct VolumeExtent {
  DWORD disk_number;
  uint64_t offset;
  uint64_t length;
};
struct VolumeInfo {
  std::string guid;                       // "{...}"; the name is "\\?\Volume{...}\"
  std::vector<std::string> mount_points;  // "C:\", ...
  std::vector<VolumeExtent> extents;
  // Storage requests the volume does not serve itself (identity, length) go
  // to this device, as they reach the disk below a volume on Windows.
  std::shared_ptr<class Device> disk;
};
// The volume serves IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS and the lock,
// unlock and dismount requests (journalled; see volume_journal).
void add_volume(const VolumeInfo& v);
void remove_volume(const std::string& guid);
// "lock", "unlock", "dismount" with the volume guid, in order.
std::vector<std::pair<std::string, std::string>> volume_journal();
// The next `n` lock requests on the volume fail with ERROR_ACCESS_DENIED.
void fail_volume_locks(const std::string& guid, int n);

// ---- event log ----------------------------------------------------------------------
struct EventLogEntry {
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD event_id = 0;
  std::vector<std::string> strings;
  std::string data_hex;
  int64_t time = 0;  // seconds since 1970
};
// Entries of <root>/eventlog.jsonl, oldest first.
std::vector<EventLogEntry> event_log_entries();

// ---- console ------------------------------------------------------------------------
// Raises a console control event (CTRL_C_EVENT ... CTRL_SHUTDOWN_EVENT) as
// the console would: the handlers run on a new thread. With wait, returns once
// they have run. Returns false when no handler is registered.
bool inject_console_event(DWORD type, bool wait = true);
// What ends the process after a close, logoff or shutdown event, or a Ctrl-C
// nobody handled; default std::_Exit(0xC000013A & 0xff). Tests replace it.
void set_console_terminate_action(std::function<void(DWORD type)> fn);

// ---- the whole seam ---------------------------------------------------------------
void reset();

}  // namespace kxsim
