#pragma once
// Files, install-folder paths, raw device I/O, disk offline and read-only
// changes, command execution, the GPU scheduling registry value, sleeping
// and the self-encrypting-drive wrappers. Nothing here keeps state.
//
// The file functions answer minus the Windows error where a Windows call
// failed; the others errno-style values.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/win32.h"
#include "server/os/kovex_handle.h"

// ---- install-folder paths ("C:\Program Files" + tail) --------------------------
std::string get_config_path();          // \Tessavolt\conf\kovex.conf
std::string get_server_config_path();   // \Tessavolt\conf\kovexserver.conf
std::string get_event_db_path();        // \Tessavolt\conf\event.db
std::string get_log_dir();              // \Tessavolt\logs\  (trailing backslash)
std::string get_log_path();             // \Tessavolt\logs\kovex_server.log
std::string get_stdout_log_path();      // \Tessavolt\logs\kovex_server.stdout.log
std::string get_led_conf_dir();         // \Tessavolt\led_conf\  (trailing backslash)
std::string get_led_vendor_path();      // \Tessavolt\led_conf\vendor.yaml

// ---- whole files -------------------------------------------------------------------
// The output is emptied and filled only when the file opens; with `trim`,
// trailing blanks, tabs, CR and LF are dropped.
int read_file(const std::string& path, std::string& out, bool trim);
// Replaces the file as a whole: a temporary file in the same folder is
// written, flushed and renamed over it, so a failure leaves the old content.
// With `owner_only` the file is created readable by its owner only (files
// that hold keys), from the first byte on.
int write_file(const std::string& path, std::string_view data, bool owner_only = false);
// Zero bytes [offset, offset + len) of a file or device, in 4096-byte pieces.
int write_zeros(const std::string& path, uint64_t offset, uint64_t len);

// ---- devices -------------------------------------------------------------------------
// 0; -13 when the path cannot be opened; the size query's negative result.
int get_dev_size(const std::string& path, uint64_t* size);
// The same; this form does not learn whether the device is rotational and
// leaves `rotational` as the caller set it.
int get_dev_size(const std::string& path, uint64_t* size, bool* rotational);
// Reads or writes `len` bytes at a byte offset. 0; -13 open failure; -5
// positioning failure, failed or short transfer, or a length of 4 GiB or
// more. Any offset and length: the device sees whole 4096-byte blocks only
// (disks refuse anything else), and a write reads the partial blocks at its
// ends first, so it changes only the requested bytes.
int dev_rw(const std::string& path, void* buf, uint64_t offset, uint64_t len, bool read);
// Begins with the four characters \\?\ .
bool is_device_path(std::string_view path);

// Open volumes with an extent on the disk; the caller closes them.
std::vector<HANDLE> open_disk_volumes(HANDLE disk);
void lock_and_dismount_volume(HANDLE volume);
// IOCTL_DISK_SET_DISK_ATTRIBUTES, not persistent: attributes = mask when
// `set`, else 0. Masks: 1 offline, 2 read-only.
inline constexpr uint64_t DISK_ATTR_OFFLINE = 1;
inline constexpr uint64_t DISK_ATTR_READ_ONLY = 2;
bool set_disk_attributes(HANDLE disk, uint64_t mask, bool set);

// True when a mounted volume has an extent on the disk, and also when the
// disk cannot be opened or numbered (a disk that cannot be checked is not
// offered as free).
bool disk_has_volumes(const std::string& path);
// The disk numbers of all mounted volumes, gathered once per request.
struct DiskVolumeCache {
  bool filled = false;
  std::set<uint32_t> disk_numbers;
};
// The same with the volume walk shared by the calls of one request; every
// drive kind names a disk path, so `kind` does not change the answer.
bool disk_has_volumes(const std::string& path, uint32_t kind, DiskVolumeCache& cache);

// 0; -11 when the disk cannot be opened; -5 when an attribute change failed
// (the rest of the sequence still runs).
int set_disk_offline(const std::string& path, bool offline);
int set_disk_readonly(const std::string& path, bool read_only);

// ---- commands, registry, time ----------------------------------------------------------
// Runs a command line hidden and collects its standard output. 0; -40 when
// the pipe or the process cannot be created. The exit code is not looked at.
int os_exec(const std::string& cmdline, std::string& out);
// Makes HKLM\SYSTEM\CurrentControlSet\Control\GraphicsDrivers HwSchMode 2;
// `changed` tells that it was written (a restart is then due).
void ensure_hw_sched_mode(bool* changed);
void sleep_sec(unsigned seconds);
void sleep_ms(unsigned ms);

// ---- self-encrypting drives ---------------------------------------------------------------
// The TCG Opal stack lives above this layer; it hands its device object in
// through this interface when it starts.
class SedDevice {
 public:
  virtual ~SedDevice() = default;
  virtual int discovery0() = 0;                                 // 0 on success
  virtual bool is_locked() = 0;                                 // after discovery0
  virtual int unlock_global_range(const std::string& password) = 0;
  virtual int last_tcg_status() = 0;
};
using SedDeviceFactory = std::function<std::unique_ptr<SedDevice>(
    std::shared_ptr<KovexHandle> handle, uint32_t kernel_id, int retries)>;
// Installs the factory (an empty one removes it).
void set_sed_device_factory(SedDeviceFactory factory);

// 0 and whether the drive is locked; -13 when discovery fails; -130 when this
// build has no self-encrypting-drive support (no factory installed).
int sed_is_locked(const std::shared_ptr<KovexHandle>& handle, uint32_t kernel_id, bool* locked);
// 0 (also for a drive that is not locked); -13; -130 as above.
int sed_unlock(const std::shared_ptr<KovexHandle>& handle, uint32_t kernel_id,
               const std::string& password);
