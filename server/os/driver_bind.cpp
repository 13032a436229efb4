/*
 * Switches an NVMe controller between the Windows inbox driver and the product driver by
 * installing one of the compatible drivers that SetupAPI lists for its device. Bind and unbind
 * find the controller's path, then go through switch_locked, which holds bind_lock around the
 * preparing commands, set_device_driver and the closing command. set_device_driver reads the
 * present driver's description and calls install_target_driver only when a change is needed. The
 * start-up pass calls set_device_driver directly, without the lock or the commands.
 */
#include "server/os/driver_bind.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "server/os/device_bytes.h"
#include "server/os/discovery.h"
#include "server/os/kovex_handle.h"
#include "server/os/os_files.h"
#include "server/os/os_text.h"
#include "server/os/setupapi_util.h"
#include "spdlog/spdlog.h"

namespace {

constexpr std::u16string_view kKovexDriverDesc = u"Kovex NVMe Controller";
constexpr std::u16string_view kInboxInfPath = u"C:\\Windows\\INF\\stornvme.inf";

// Walks the compatible drivers for the target and installs it. 0, -2 when
// none is the target, -22 on a failed query or installation.
int install_target_driver(HDEVINFO devs, SP_DEVINFO_DATA* dev, bool bind) {
  if (!SetupDiBuildDriverInfoList(devs, dev, SPDIT_COMPATDRIVER)) {
    spdlog::error("SetupDiBuildDriverInfoList failed: {}", GetLastError());
    return -22;
  }
  // A match sets 0 or -22 and a failed detail query sets -22, so -2 after the loop means the list
  // ended without a target.
  int rc = -2;
  for (DWORD i = 0;; ++i) {
    SP_DRVINFO_DATA_W drv{};
    drv.cbSize = sizeof(drv);
    if (!SetupDiEnumDriverInfoW(devs, dev, SPDIT_COMPATDRIVER, i, &drv)) break;
    DWORD size = 0;
    // Asked without a buffer, the call fails but reports the size needed, so its result is
    // ignored.
    SetupDiGetDriverInfoDetailW(devs, dev, &drv, nullptr, 0, &size);
    // Even if size stayed 0, the fixed structure fits. The extra char16_t, zeroed by calloc and
    // left out of the length passed below, keeps a terminator behind the text.
    size_t alloc = std::max<size_t>(size, sizeof(SP_DRVINFO_DETAIL_DATA_W)) + sizeof(char16_t);
    auto* detail = static_cast<SP_DRVINFO_DETAIL_DATA_W*>(std::calloc(1, alloc));
    if (detail == nullptr) {
      spdlog::error("SetupDiGetDriverInfoDetail failed: {}", ERROR_NOT_ENOUGH_MEMORY);
      rc = -22;
      break;
    }
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    if (!SetupDiGetDriverInfoDetailW(devs, dev, &drv, detail, static_cast<DWORD>(alloc - sizeof(char16_t)),
                                     nullptr)) {
      spdlog::error("SetupDiGetDriverInfoDetail failed: {}", GetLastError());
      std::free(detail);
      rc = -22;
      break;
    }
    std::u16string desc(drv.Description);
    std::u16string inf(detail->InfFileName);
    std::free(detail);
    spdlog::debug("Compat Driver: {}", to_string(desc));
    // A bind goes by the driver's description, an unbind by its INF path. Binding a controller on
    // the inbox driver therefore steps over "Standard NVM Express Controller" and goes on to the
    // next entry.
    bool target = bind ? equals_nocase(desc, kKovexDriverDesc) : equals_nocase(inf, kInboxInfPath);
    if (!target) continue;
    spdlog::debug("Set driver to {}", to_string(desc));
    BOOL reboot = FALSE;
    if (!DiInstallDevice(nullptr, devs, dev, &drv, 0, &reboot)) {
      spdlog::error("DiInstallDevice failed: {}", GetLastError());
      rc = -22;
    } else {
      if (reboot) spdlog::info("Please reboot to finish!!!\n");
      rc = 0;
    }
    break;
  }
  SetupDiDestroyDriverInfoList(devs, dev, SPDIT_COMPATDRIVER);
  if (rc == -2)
    spdlog::error("No compatible driver to {} the controller", bind ? "bind" : "unbind");
  return rc;
}

// Runs a fixed command line through the command interpreter, hidden, and
// waits for it; output and exit status are of no interest.
void run_quiet(const char* line) {
  std::string out;
  // The lines use redirections such as ">nul 2>&1", which only a command interpreter understands.
  os_exec(std::string("cmd.exe /c ") + line, out);
}

// Step 4 of a bind or unbind: the switch between its surrounding commands,
// all under bind_lock.
int switch_locked(const std::string& path, bool bind) {
  // The lock covers the commands too: otherwise one switch's closing "diskperf -Y" could turn the
  // counters on in the middle of another. The closing command also runs after a failed switch.
  EnterCriticalSection(&bind_lock());
  for (const char* cmd : kBindPreCommands) run_quiet(cmd);
  int rc = set_device_driver(to_wstring(path), bind);
  run_quiet(kBindPostCommand);
  LeaveCriticalSection(&bind_lock());
  return rc;
}

int unbind_path(std::string_view nqn, const std::string& path) {
  int rc = switch_locked(path, false);
  if (rc == 0)
    spdlog::debug("unbind {} done", nqn);
  else
    spdlog::error("unbind {} failed", nqn);
  return rc;
}

}  // namespace

int set_device_driver(const std::u16string& path, bool bind) {
  HDEVINFO devs = no_devinfo();
  SP_DEVINFO_DATA dev{};
  int rc = open_interface_device(path, &devs, &dev, true);
  if (devs == no_devinfo()) return rc;  // no list: nothing more to say
  if (rc == 0) {
    std::u16string desc;
    if (!read_string_property(devs, &dev, &DEVPKEY_Device_DriverDesc, 8192, &desc)) {
      spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
      rc = -22;
    } else {
      // Any description but the product's counts as not bound, so an unbind of a controller on
      // some third driver changes nothing and returns 0.
      bool bound = equals_nocase(desc, kKovexDriverDesc);
      spdlog::debug("Current driver '{}'; kovex_binded={}, {}", to_string(desc), bound,
                    bind ? "bind to kovex" : "unbind from kovex");
      if (bind == bound)
        spdlog::debug("Driver already binded");
      else
        rc = install_target_driver(devs, &dev, bind);
    }
  }
  spdlog::debug(rc == 0 ? "Setting driver done" : "Setting driver failed");
  SetupDiDestroyDeviceInfoList(devs);
  return rc;
}

int bind_to_kovex(std::string_view nqn) {
  spdlog::debug("bind {}", nqn);
  std::string path;
  int rc = find_nvme_devpath_by_nqn(nqn, path, false);
  if (rc != 0) {
    // A bound controller is missing from the first lookup, so a second one tells "already bound"
    // from "unknown". The error returned is still the first lookup's.
    std::string bound;
    if (find_nvme_devpath_by_nqn(nqn, bound, true) == 0) {
      spdlog::debug("nqn {} binded to kovex", nqn);
      return 0;
    }
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  rc = switch_locked(path, true);
  if (rc == 0)
    spdlog::debug("bind {} done", nqn);
  else
    spdlog::error("bind {} failed", nqn);
  return rc;
}

int unbind_devpath(std::string_view nqn, const std::string& path) {
  spdlog::debug("unbind {}", nqn);
  return unbind_path(nqn, path);
}

int unbind_from_kovex(std::string_view nqn) {
  spdlog::debug("unbind {}", nqn);
  std::string path;
  if (find_nvme_devpath_by_nqn(nqn, path, true) != 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return -2;
  }
  return unbind_path(nqn, path);
}

int release_unconfigured_controllers(const std::vector<std::string>& configured) {
  std::set<std::string> keep;
  for (const auto& id : configured) {
    std::string path;
    if (find_nvme_devpath_by_nqn(id, path, true) == 0) keep.insert(path);
  }
  PathSet bound;
  if (int rc = kovex_os_nvme_list(bound, true)) return rc;
  // With p0 and p1 configured and p0, p1 and p2 bound, only p2 is switched. Results are ignored,
  // so one controller that cannot be switched does not keep the others from being released.
  for (const auto& path : bound)
    if (!keep.count(path)) set_device_driver(to_wstring(path), false);
  return 0;
}
