#pragma once
// Simulated device objects and the device tree behind CreateFile,
// DeviceIoControl, ReadFile/WriteFile, SetupAPI and DiInstallDevice.
//
// A simulated device (a disk, a controller, the kernel driver's interface, a
// volume) derives from kxsim::Device and overrides what it serves:
//
//   class MyDisk : public kxsim::Device {
//     kxsim::IoResult ioctl(kxsim::IoRequest& r) override {
//       if (r.code == IOCTL_DISK_GET_LENGTH_INFO) {
//         if (r.out_len < 8) return kxsim::IoResult::fail(ERROR_INSUFFICIENT_BUFFER);
//         put_u64(r.out, size_); return kxsim::IoResult::done(8);
//       }
//       return kxsim::IoResult::fail(ERROR_INVALID_FUNCTION);
//     }
//   };
//
// It becomes reachable by a path (kxsim::register_device_path, for example
// "\\.\PHYSICALDRIVE3") or as a device interface of a device node
// (kxsim::add_interface), which SetupAPI then lists.
//
// Buffers follow METHOD_BUFFERED semantics: `in` holds in_len bytes and `out`
// has room for out_len bytes; they may be the same buffer (the server passes
// one buffer as both), so read the input before writing the output. The byte
// count of a completed request is what the caller gets in lpBytesReturned.
//
// A request completes at once (IoResult::done / fail), or the device keeps it:
// it calls r.pend(), keeps the returned IoCompletion and returns
// IoResult::pending(); later, on any thread, it calls complete(). Until then
// the caller's buffers stay valid (overlapped callers must not free them; a
// synchronous caller waits inside the call). After CancelIo the request is
// completed with ERROR_OPERATION_ABORTED and the completion's buffers are no
// longer the device's: use IoCompletion::out() only while !finished().
//
// Fault knobs (kxsim::device_faults) apply to every device before it sees a
// request: fail the next N requests (optionally of one control code) with an
// error, answer them pending and fail them later, or delay them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/win32.h"

namespace kxsim {

class Device;

enum class IoKind { ioctl, read, write };

// Outcome of one request as the device returns it.
struct IoResult {
  bool is_pending = false;
  DWORD error = 0;  // Win32 error; 0 is success
  DWORD bytes = 0;  // bytes returned (ioctl) or transferred (read/write)
  static IoResult done(DWORD bytes = 0) { return {false, 0, bytes}; }
  static IoResult fail(DWORD error, DWORD bytes = 0) { return {false, error, bytes}; }
  static IoResult pending() { return {true, 0, 0}; }
};

// A request the device keeps and completes later. Thread-safe.
class IoCompletion {
 public:
  virtual ~IoCompletion() = default;
  // Completes the request; returns false when it was already finished (for
  // example cancelled), in which case nothing is written.
  virtual bool complete(DWORD error, DWORD bytes) = 0;
  // Copies `n` bytes (cut to out_len) into the caller's output buffer and
  // completes with success and that byte count; a cancellation cannot come
  // in between. Returns false when the request was already finished.
  virtual bool complete_with(const void* data, size_t n) = 0;
  virtual bool finished() const = 0;
  virtual bool cancelled() const = 0;
  // The request's buffers; valid only while !finished().
  virtual void* out() const = 0;
  virtual DWORD out_len() const = 0;
  virtual const void* in() const = 0;
  virtual DWORD in_len() const = 0;
  // Called once (on the cancelling thread) when the request is cancelled.
  virtual void on_cancel(std::function<void()> fn) = 0;
};

// What the device learns about the handle a request came through.
struct OpenInfo {
  std::string path;  // as opened (UTF-8), e.g. "\\?\pci#ven_..."
  DWORD access = 0;
  DWORD share = 0;
  DWORD flags = 0;    // FILE_FLAG_OVERLAPPED etc.
  uint64_t id = 0;    // unique per open handle
  void* context = nullptr;  // the device's own per-handle state, set in open()
};

struct IoRequest {
  IoKind kind = IoKind::ioctl;
  DWORD code = 0;  // control code (ioctl)
  const void* in = nullptr;
  DWORD in_len = 0;
  void* out = nullptr;  // ioctl output, or the read buffer
  DWORD out_len = 0;
  uint64_t offset = 0;  // read/write: byte offset on the device
  bool overlapped = false;
  OpenInfo* file = nullptr;
  // Keeps the request for later completion (see the header comment).
  std::shared_ptr<IoCompletion> pend();
  // Set by the framework; not for devices.
  std::function<std::shared_ptr<IoCompletion>()> pend_fn;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  virtual ~Device() = default;
  // CreateFile on one of the device's paths: 0 to accept, or a Win32 error
  // (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ...). May set f.context.
  virtual DWORD open(OpenInfo& f) { return 0; }
  // CloseHandle of a handle that open() accepted.
  virtual void close(OpenInfo& f) {}
  virtual IoResult ioctl(IoRequest& r) { return IoResult::fail(ERROR_INVALID_FUNCTION); }
  // For write requests `in`/`in_len` hold the data; for reads `out`/`out_len`.
  virtual IoResult read(IoRequest& r) { return IoResult::fail(ERROR_INVALID_FUNCTION); }
  virtual IoResult write(IoRequest& r) { return IoResult::fail(ERROR_INVALID_FUNCTION); }
  // Length in bytes, for SetFilePointer(FILE_END) and GetFileSizeEx.
  virtual uint64_t size() const { return 0; }
  // A raw disk's sector size: its reads and writes must start and end on a
  // sector (ERROR_INVALID_PARAMETER otherwise), as they must on Windows.
  // 0 for devices that take any transfer.
  virtual DWORD sector_size() const { return 0; }
  // Name for journals and kxsim listings.
  virtual std::string describe() const { return "device"; }
};

// ---- paths --------------------------------------------------------------------
// Makes CreateFile on `path` (compared without regard to case) reach `dev`.
void register_device_path(const std::string& path, std::shared_ptr<Device> dev);
void unregister_device_path(const std::string& path);
// The device a path names (device paths and interface paths), or null.
std::shared_ptr<Device> find_device(const std::string& path);
// True for paths that name devices rather than files: "\\.\..." and "\\?\...".
bool is_device_path(const std::string& path);
// The device and per-open info behind an open handle (null when not a device).
std::shared_ptr<Device> device_of_handle(HANDLE h, OpenInfo* info = nullptr);

// ---- fault knobs for device requests ----------------------------------------
struct IoFault {
  enum class Mode { fail_now, pend_then_fail, pend_then_pass, delay };
  Mode mode = Mode::fail_now;
  IoKind kind = IoKind::ioctl;
  DWORD code = 0;        // 0: any control code
  int count = 1;         // requests affected; -1: until cleared
  DWORD error = ERROR_IO_DEVICE;
  std::chrono::milliseconds delay{0};  // pend_then_*: time until completion; delay: before serving
};
// Adds a fault to the device's list (the first matching fault wins).
void add_io_fault(const std::shared_ptr<Device>& dev, IoFault f);
void clear_io_faults(const std::shared_ptr<Device>& dev);

// ---- device tree --------------------------------------------------------------
// A typed property value as SetupDiGetDevicePropertyW returns it.
struct PropValue {
  ULONG type = 0;  // DEVPROP_TYPE_*
  std::vector<BYTE> bytes;
};
PropValue prop_string(const std::string& utf8);               // DEVPROP_TYPE_STRING, UTF-16 with terminator
PropValue prop_string_list(const std::vector<std::string>&);  // DEVPROP_TYPE_STRING_LIST
PropValue prop_u32(uint32_t v);                               // DEVPROP_TYPE_UINT32
PropValue prop_bool(bool v);                                  // DEVPROP_TYPE_BOOLEAN
PropValue prop_guid(const GUID& g);                           // DEVPROP_TYPE_GUID
std::string prop_as_string(const PropValue& v);               // "" when not a string

// A driver package that can be installed on a device node.
struct DriverInfo {
  std::string description;   // e.g. "Standard NVM Express Controller"
  std::string inf_path;      // e.g. "C:\Windows\INF\stornvme.inf"
  std::string manufacturer;
  std::string provider;
  std::string section;
  std::vector<std::string> hardware_ids;
  uint64_t version = 0;
};

struct DevNodeInfo {
  std::string instance_id;  // e.g. "PCI\VEN_144D&DEV_A80A\4&1A2B3C&0&0000"
  std::string parent;       // instance id of the parent node, "" for a root device
  GUID setup_class{};       // device setup class (not an interface class)
  bool present = true;
  std::map<std::pair<GUID, ULONG>, PropValue> props;  // extra properties
  std::vector<DriverInfo> compatible_drivers;
  std::optional<DriverInfo> driver;  // installed driver: sets DriverDesc and DriverInfPath
};

// Adds a node (replacing one with the same instance id). DEVPKEY_Device_InstanceId
// and DEVPKEY_Device_Parent are kept by the tree itself.
void add_devnode(const DevNodeInfo& info);
// Removes the node with its interfaces (and their paths).
void remove_devnode(const std::string& instance_id);
bool has_devnode(const std::string& instance_id);
void set_devnode_present(const std::string& instance_id, bool present);
void set_property(const std::string& instance_id, const GUID& fmtid, ULONG pid, PropValue v);
void remove_property(const std::string& instance_id, const GUID& fmtid, ULONG pid);
std::optional<PropValue> get_property(const std::string& instance_id, const GUID& fmtid, ULONG pid);
void set_compatible_drivers(const std::string& instance_id, std::vector<DriverInfo> drivers);
// The installed driver (nullopt when none).
std::optional<DriverInfo> installed_driver(const std::string& instance_id);
// Sets the installed driver without running the install hook.
void set_installed_driver(const std::string& instance_id, const DriverInfo& d);

// Adds a device interface of class `cls` to the node, reachable by `path`
// (an interface path such as "\\?\pci#ven_144d&dev_a80a#...#{2accfe60-...}").
// `dev` serves CreateFile on the path; null makes the path unopenable
// (CreateFile fails with ERROR_FILE_NOT_FOUND).
void add_interface(const std::string& instance_id, const GUID& cls, const std::string& path,
                   std::shared_ptr<Device> dev, bool active = true);
void remove_interface(const std::string& path);
void set_interface_active(const std::string& path, bool active);
// CreateFile on the path fails with `error` (0 makes it openable again).
void set_interface_open_error(const std::string& path, DWORD error);

struct InterfaceView {
  std::string path;
  GUID cls;
  bool active;
  std::string instance_id;
};
struct DevNodeView {
  std::string instance_id;
  std::string parent;
  bool present;
  std::string driver_desc;  // "" when no driver is installed
  std::vector<InterfaceView> interfaces;
};
// A snapshot of the tree, in insertion order.
std::vector<DevNodeView> list_devnodes();

// DiInstallDevice on a node calls the hook with the node's instance id and
// the chosen driver before the node's driver changes. Returning 0 lets the
// install go on: the tree then records the driver as installed (DriverDesc,
// DriverInfPath). A Win32 error fails DiInstallDevice with it. Set
// *needs_reboot for a switch that Windows finishes only after a reboot (the
// tree then keeps the old driver). The hook runs without any tree lock held,
// so it may add and remove nodes, interfaces and paths (the driver side
// removes the inbox disk and adds the product's interfaces here).
using InstallHook = std::function<DWORD(const std::string& instance_id, const DriverInfo& driver,
                                        bool* needs_reboot)>;
void set_install_hook(InstallHook hook);

struct InstallRecord {
  std::string instance_id;
  std::string driver;  // description
  DWORD result;
};
std::vector<InstallRecord> install_journal();

}  // namespace kxsim
