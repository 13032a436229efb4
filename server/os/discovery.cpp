/*
 * Turns stored NQNs and WWIDs into Windows device paths, and those into PCI addresses and NUMA
 * nodes, by listing device interfaces and asking the devices for their identity. The list
 * functions fill path sets, the finders walk such a set until the first match, and the address
 * lookups open the found path in a device-information list to read its properties. The NVMe
 * inventory joins these steps for one disk after another. Apart from the system-disk set, which a
 * mutex guards, no result is kept, so a repeated lookup by NQN or WWID enumerates again.
 */
#include "server/os/discovery.h"

#include <cstring>
#include <mutex>

#include "platform/win/winioctl.h"
#include "server/base/strings.h"
#include "server/os/device_bytes.h"
#include "server/os/nvme_identity.h"
#include "server/os/os_text.h"
#include "server/os/setupapi_util.h"
#include "spdlog/spdlog.h"

namespace {

constexpr std::u16string_view kKovexDriverDesc = u"Kovex NVMe Controller";
constexpr std::u16string_view kInboxInf = u"stornvme.inf";

// Owns one device-information list and destroys it on every return path. It must not be copied,
// because both copies would destroy the same handle.
struct DevInfoList {
  HDEVINFO h = no_devinfo();
  ~DevInfoList() { reset(); }
  void reset() {
    if (h != no_devinfo()) SetupDiDestroyDeviceInfoList(h);
    h = no_devinfo();
  }
};

// The location text of a device read and parsed into a PCI address.
int read_location(HDEVINFO devs, SP_DEVINFO_DATA* dev, PciAddress* address, bool parent) {
  // The parent flag changes only how a failed read is logged. An unreadable property gives -22;
  // otherwise the parser's result is passed on.
  std::u16string location;
  if (!read_string_property(devs, dev, &DEVPKEY_Device_LocationInfo, 512, &location)) {
    if (parent)
      spdlog::warn("Get parent device location info failed: {}", GetLastError());
    else
      spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
    return -22;
  }
  return parse_pci_location(location, address);
}

}  // namespace

// ---- inventory records ------------------------------------------------------------------

std::string OsNvmeSubsystem::first_address() const {
  // The map is ordered by controller name, so "first" means the smallest name, not the one found
  // first.
  return controllers.empty() ? std::string() : controllers.begin()->second.address;
}

// -1 stands both for no controllers and for a controller whose node is unknown.
int OsNvmeSubsystem::first_numa_node() const {
  return controllers.empty() ? -1 : controllers.begin()->second.numa_node;
}

bool OsNvmeSubsystem::has_no_pcie_ctrl() const {
  // A subsystem without controllers also gives true. The compare is case-sensitive.
  for (const auto& [name, c] : controllers)
    if (c.transport == "pcie") return false;
  return true;
}

// ---- enumerations ---------------------------------------------------------------------------

int list_disk_paths(PathSet& paths, bool product, bool nvme) {
  enum_interface_paths(
      GUID_DEVINTERFACE_DISK, false,
      [&](HDEVINFO devs, SP_DEVINFO_DATA* dev) {
        std::u16string name;
        // A disk whose friendly name cannot be read is left out whichever value `product` has.
        if (!read_string_property(devs, dev, &DEVPKEY_Device_FriendlyName, 8192, &name))
          return false;
        bool is_product = starts_with_nocase(to_string(name), "kovex");
        return is_product == product;
      },
      [&](const std::u16string& wpath) {
        std::string path = to_string(wpath);
        // Only these two spellings count as NVMe.
        bool is_nvme = path.find("ven_nvme") != std::string::npos ||
                       path.find("VEN_NVME") != std::string::npos;
        // A path with "Ven_Nvme" gives false here, so that disk lands in the non-NVMe list.
        if (is_nvme == nvme) paths.insert(path);
      });
  return 0;
}

// This takes in whatever is neither a product drive nor spelled as NVMe, SATA disks included.
int list_scsi_disk_paths(PathSet& paths) { return list_disk_paths(paths, false, false); }

int kovex_os_nvme_list(PathSet& paths, bool product) {
  enum_interface_paths(
      GUID_DEVINTERFACE_STORAGEPORT, true,
      [&](HDEVINFO devs, SP_DEVINFO_DATA* dev) {
        std::u16string desc, inf;
        // Both properties must be readable although only one is compared; a controller lacking
        // either is in neither list.
        if (!read_string_property(devs, dev, &DEVPKEY_Device_DriverDesc, 4096, &desc) ||
            !read_string_property(devs, dev, &DEVPKEY_Device_DriverInfPath, 4096, &inf))
          return false;
        return product ? equals_nocase(desc, kKovexDriverDesc) : equals_nocase(inf, kInboxInf);
      },
      [&](const std::u16string& path) { paths.insert(to_string(path)); });
  return 0;
}

// ---- lookups ------------------------------------------------------------------------------------

int find_nvme_devpath_by_nqn(std::string_view nqn_in, std::string& path, bool product) {
  std::string wanted(nqn_in);
  // Only the wanted NQN is trimmed, so a stored "nqn.test:n1  " finds a controller that reports
  // "nqn.test:n1".
  rtrim(wanted, " ");
  PathSet paths;
  if (int rc = kovex_os_nvme_list(paths, product)) {
    spdlog::error("kovex_os_nvme_list failed: {}", rc);
    return rc;
  }
  for (const auto& p : paths) {
    std::string nqn, model, serial, firmware, transport;
    uint64_t size = 0;
    if (int rc = kovex_os_nvme_get_info(p, nqn, model, serial, firmware, &size, transport)) {
      spdlog::debug("kovex_os_nvme_get_info failed: {}", rc);
      // One controller that does not answer must not hide the others from the search.
      continue;
    }
    // The output path is written only on a match, so the caller's value survives a failed search.
    if (nqn == wanted) {
      path = p;
      return 0;
    }
  }
  return -2;
}

int find_scsi_devpath_by_wwid(std::string_view wwid, std::string& path) {
  PathSet paths;
  list_scsi_disk_paths(paths);
  for (const auto& p : paths) {
    HANDLE h = open_device_path(p);
    if (!is_valid_handle(h)) continue;
    std::string disk_wwid;
    int rc = scsi_get_dev_wwid(h, disk_wwid);
    spdlog::info("scsi_get_dev_wwid: {}: {}", p, disk_wwid);
    // Closed before the compare, so neither the early return nor the next round leaves the handle
    // open.
    close_scoped_handle(h);
    if (rc == 0 && disk_wwid == wwid) {
      path = p;
      return 0;
    }
  }
  return -2;
}

namespace {
// The controller with that NQN, opened in a device-information list.
int open_controller(std::string_view nqn, bool product, const char* lookup_failure, DevInfoList* list,
                    SP_DEVINFO_DATA* dev) {
  std::string path;
  if (int rc = find_nvme_devpath_by_nqn(nqn, path, product)) {
    spdlog::error("{}Failed to get devpath of nqn {}", lookup_failure, nqn);
    return rc;
  }
  // The list handle is stored in the caller's DevInfoList, which keeps `dev` usable after this
  // returns and frees the list later.
  return open_interface_device(to_wstring(path), &list->h, dev, false);
}
}  // namespace

int get_bdf_by_nqn(std::string_view nqn, PciAddress* address, bool product) {
  DevInfoList list;
  SP_DEVINFO_DATA dev{};
  if (int rc = open_controller(nqn, product, "", &list, &dev)) return rc;
  return read_location(list.h, &dev, address, false);
}

// Works in two steps: the controller's node yields the instance ID of its parent, then that parent
// is opened in a fresh list and its own location is parsed.
int get_slot_bdf_by_nqn(std::string_view nqn, PciAddress* address, bool product) {
  DevInfoList list;
  SP_DEVINFO_DATA dev{};
  if (int rc = open_controller(nqn, product, "[get_slot_bdf_by_nqn]", &list, &dev)) return rc;
  std::u16string parent;
  if (!read_string_property(list.h, &dev, &DEVPKEY_Device_Parent, 512, &parent)) {
    spdlog::warn("SetupDiGetDeviceProperty failed: {}", GetLastError());
    return -22;
  }
  // The controller's list is destroyed before its handle is overwritten, which would otherwise
  // leak it. `dev` belongs to that list and is not used after this point.
  list.reset();
  list.h = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (list.h == no_devinfo()) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  SP_DEVINFO_DATA pdev{};
  // SetupAPI checks this size and rejects the structure when it is not set.
  pdev.cbSize = sizeof(pdev);
  if (!SetupDiOpenDeviceInfoW(list.h, parent.c_str(), nullptr, 0, &pdev)) {
    spdlog::error("SetupDiOpenDeviceInfoW failed: {}", GetLastError());
    return -2;
  }
  return read_location(list.h, &pdev, address, true);
}

// `node` is written on every path, with -1 on failure, and the return value is then the negated
// Windows error.
int get_numa_node(const std::string& path, int* node) {
  HANDLE h = open_device_path(path);
  if (!is_valid_handle(h)) {
    *node = -1;
    return -static_cast<int>(GetLastError());
  }
  USHORT n = 0;
  int rc = 0;
  if (GetNumaNodeNumberFromHandle(h, &n)) {
    *node = n;
  } else {
    *node = -1;
    // The error is read before the handle is closed, since closing may change it. A zero error
    // becomes ERROR_GEN_FAILURE (31), so a failed query returns -31 rather than 0.
    DWORD err = GetLastError();
    rc = -static_cast<int>(err != 0 ? err : ERROR_GEN_FAILURE);
  }
  close_scoped_handle(h);
  return rc;
}

int get_numa_node_by_nqn(std::string_view nqn, int* node) {
  std::string path;
  // The inbox driver's controllers are searched first and the product's only on a miss. When both
  // miss, `node` is left untouched.
  if (find_nvme_devpath_by_nqn(nqn, path, false) != 0 &&
      find_nvme_devpath_by_nqn(nqn, path, true) != 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return -2;
  }
  return get_numa_node(path, node);
}

// ---- the system disk ----------------------------------------------------------------------

namespace {
// Held for the whole lookup, so callers arriving together wait for the first one instead of
// repeating its work.
std::mutex system_disk_mutex;
std::set<std::string> system_disk_ids;  // filled once, then kept for the process
}  // namespace

std::set<std::string> get_system_disk_ids() {
  std::lock_guard<std::mutex> lock(system_disk_mutex);
  // An empty set means not found yet, so a lookup that failed is tried again on the next call.
  // Callers get a copy, made while the lock is held.
  if (!system_disk_ids.empty()) return system_disk_ids;
  char win[MAX_PATH] = {};
  if (GetWindowsDirectoryA(win, sizeof(win)) == 0) {
    spdlog::error("Failed to get Windows directory");
    return system_disk_ids;
  }
  spdlog::debug("win path: {}\n", win);
  char vol_path[MAX_PATH] = {};
  if (!GetVolumePathNameA(win, vol_path, sizeof(vol_path))) {
    spdlog::error("Failed to get windows volume path: {}", GetLastError());
    return system_disk_ids;
  }
  spdlog::debug("vol path: {}", vol_path);
  char vol_name[MAX_PATH] = {};
  if (!GetVolumeNameForVolumeMountPointA(vol_path, vol_name, sizeof(vol_name))) {
    spdlog::error("Failed to get windows volume name: {}", GetLastError());
    return system_disk_ids;
  }
  std::string volume = field_text(vol_name, sizeof(vol_name));
  // The volume name ends in a backslash, and with it Windows would open the root directory instead
  // of the volume.
  if (!volume.empty() && volume.back() == '\\') volume.pop_back();
  spdlog::debug("vol name: {}", volume);
  // Both probes run on the same volume and either may fail, so the set can hold an NQN, a WWID or
  // both.
  std::string nqn, model, serial, firmware, transport;
  uint64_t size = 0;
  if (kovex_os_nvme_get_info(volume, nqn, model, serial, firmware, &size, transport) == 0) {
    spdlog::debug("got nqn {}", nqn);
    system_disk_ids.insert(nqn);
  }
  std::string wwid;
  uint8_t flags = 0;
  model.clear();
  if (scsi_get_dev_info(volume, wwid, model, &size, &flags) == 0) {
    spdlog::debug("got wwid {}", wwid);
    system_disk_ids.insert(wwid);
  }
  return system_disk_ids;
}

// ---- virtual drives and block drives -----------------------------------------------------

int find_vd_physical_drive(std::string_view wwid, std::string& name) {
  PathSet paths;
  list_disk_paths(paths, true, false);
  int rc = -2;
  for (const auto& p : paths) {
    HANDLE h = open_device_path(p);
    if (!is_valid_handle(h)) continue;
    std::string disk_wwid;
    if (scsi_get_dev_wwid(h, disk_wwid) == 0 && wwid_equal(disk_wwid, wwid)) {
      STORAGE_DEVICE_NUMBER num{};
      DWORD returned = 0;
      if (DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &num, sizeof(num),
                          &returned, nullptr)) {
        // Device number 3 gives \\.\PHYSICALDRIVE3. If the number cannot be read the disk still
        // counts as found, under its interface path.
        name = "\\\\.\\PHYSICALDRIVE" + std::to_string(num.DeviceNumber);
      } else {
        spdlog::error("error: {}", GetLastError());
        name = p;
      }
      close_scoped_handle(h);
      rc = 0;
      break;
    }
    close_scoped_handle(h);
  }
  if (name.empty()) name = "N/A";
  return rc;
}

int get_pdo_name(KdrvBlkCreateReq& req) {
  std::string path = kdrv_field_text(req.path, sizeof(req.path));
  DevInfoList list;
  SP_DEVINFO_DATA dev{};
  if (int rc = open_interface_device(to_wstring(path), &list.h, &dev, false)) return rc;
  // Zeroed first because the copy below brings no terminator; the zeros behind the name provide
  // it.
  std::memset(req.pdo_name, 0, sizeof(req.pdo_name));
  std::u16string name;
  if (!read_string_property(list.h, &dev, &DEVPKEY_Device_PDOName, sizeof(req.pdo_name), &name)) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
    return -22;
  }
  // The driver reads a zero-terminated name of at most 255 code units.
  if (name.size() >= 256) {
    spdlog::error("PDO name of {} does not fit the request", path);
    return -22;
  }
  std::memcpy(req.pdo_name, name.data(), name.size() * sizeof(char16_t));
  return 0;
}

// ---- inventory ------------------------------------------------------------------------------

int list_os_nvme_subsystems(OsNvmeInventory& inv) {
  PathSet paths;
  if (int rc = list_disk_paths(paths, false, true)) {
    spdlog::error("Failed to list disks");
    return rc;
  }
  for (const auto& p : paths) {
    std::string nqn, model, serial, firmware, transport;
    uint64_t size = 0;
    if (kovex_os_nvme_get_info(p, nqn, model, serial, firmware, &size, transport) != 0) {
      spdlog::debug("Failed to identify nvme ctrl/ns: {}", p);
      continue;
    }
    PciAddress address = 0;
    // Only the inbox driver's controllers are searched, so a disk whose controller is not among
    // them is skipped here.
    if (get_bdf_by_nqn(nqn, &address, false) != 0) {
      spdlog::warn("Failed to get slot bdf: {}", nqn);
      continue;
    }
    int numa = -1;
    // The result is ignored because an unknown node is acceptable: `numa` then stays or becomes
    // -1.
    get_numa_node_by_nqn(nqn, &numa);
    OsNvmeController ctrl;
    ctrl.address = format_bdf(address);
    ctrl.transport = transport;
    ctrl.dev_path = p;
    ctrl.numa_node = numa;
    std::string wwid;
    uint8_t flags = 0;
    // Overwrites the model and size from the NVMe query with the disk's own; serial and firmware
    // keep the NVMe values.
    if (scsi_get_dev_info(p, wwid, model, &size, &flags) != 0) {
      spdlog::warn("Failed to get disk info: {}", p);
      continue;
    }
    OsNvmeNamespace ns;
    ns.wwid = wwid;
    ns.size = size;
    ns.dev_path = p;
    // The entry is created only after every required query has succeeded, so a skipped disk leaves
    // no half-filled subsystem.
    OsNvmeSubsystem& sub = inv.subsystems[nqn];
    sub.name.clear();
    sub.nqn = nqn;
    sub.model = model;
    sub.serial = serial;
    sub.firmware = firmware;
    // Both maps are replaced, not extended: a second disk with the same NQN takes over the entry,
    // while the WWID index below keeps both disks.
    sub.namespaces = {{1u, ns}};
    sub.controllers = {{ctrl.name, ctrl}};
    inv.namespaces_by_wwid[wwid] = OsNvmeNamespaceRef{nqn, 1};
  }
  return 0;
}
