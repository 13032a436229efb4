// SetupAPI over the simulated device tree.
#include <cstring>

#include "platform/win/internal.h"
#include "platform/win/setupapi.h"


using namespace kxsim;
using namespace kxsim::detail;

namespace {

// Implements the device set calls over snapshots of the simulated device tree. A set is an object
// behind a handle that keeps devices and interfaces in vectors, and the caller's structures hold a
// one-based index into them in Reserved, so entries are appended but never erased. Open and
// enumerate calls add entries; later calls resolve the index under the set's mutex. Paired A and W
// functions share one helper each. Driver enumeration, detail and installation need
// SetupDiBuildDriverInfoList first, while the CM_ functions skip sets and read the tree directly.
struct DevEntry {
  std::string id;
  GUID setup_class{};
  // True between building and destroying the driver list; while false, enumeration reports no more
  // items.
  bool built = false;
  std::vector<DriverInfo> drivers;
};
struct IfaceEntry {
  std::string path;
  GUID cls;
  size_t dev;  // index in devs
  // A deleted entry stays in its slot, because erasing it would shift the indexes that callers
  // hold for later entries.
  bool deleted = false;
};
struct DevInfoSet : Object {
  // Guards both vectors. References into them are valid only while it is held, since an append may
  // move the elements.
  std::mutex mu;
  std::vector<DevEntry> devs;
  std::vector<IfaceEntry> ifaces;
  // Returns the existing index when the id is already present, ignoring case, so a device appears
  // once per set. The caller holds mu, except in get_class_devs, where no other thread can reach
  // the new set yet.
  size_t add_dev(const std::string& id, const GUID& setup_class) {
    for (size_t i = 0; i < devs.size(); ++i)
      if (iequals(devs[i].id, id)) return i;
    devs.push_back({id, setup_class, false, {}});
    return devs.size() - 1;
  }
};

// The returned shared pointer keeps the set alive for the whole call, even if another thread
// destroys the handle meanwhile.
std::shared_ptr<DevInfoSet> set_of(HDEVINFO h) {
  auto s = lookup_as<DevInfoSet>(h);
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}
// A null structure counts as success, because callers may leave this output out. A wrong cbSize
// fails before anything is written.
bool fill_devinfo(PSP_DEVINFO_DATA d, const DevEntry& e, size_t index) {
  if (!d) return true;
  if (d->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return false;
  }
  d->ClassGuid = e.setup_class;
  // The number is a position in this set plus one, so the same device can have different numbers
  // in different sets.
  d->DevInst = static_cast<DWORD>(index + 1);
  d->Reserved = index + 1;
  return true;
}
// The set's entry a SP_DEVINFO_DATA names (null with the last error set).
DevEntry* entry_of(DevInfoSet& s, PSP_DEVINFO_DATA d) {
  // The two failures differ: a null pointer is an invalid parameter, a wrong cbSize an invalid
  // user buffer.
  if (!d || d->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(d ? ERROR_INVALID_USER_BUFFER : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // With three devices, 1 to 3 are valid. A zeroed structure that was never filled has 0 and is
  // refused.
  if (d->Reserved == 0 || d->Reserved > s.devs.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Points into the vector, so the caller must hold the set's mutex and add no device while using
  // it.
  return &s.devs[d->Reserved - 1];
}
// Unlike fill_devinfo, null is an error here; open_interface therefore tests its optional output
// before calling.
bool fill_iface(PSP_DEVICE_INTERFACE_DATA d, const GUID& cls, bool active, size_t index) {
  if (!d || d->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(d ? ERROR_INVALID_USER_BUFFER : ERROR_INVALID_PARAMETER);
    return false;
  }
  d->InterfaceClassGuid = cls;
  d->Flags = active ? SPINT_ACTIVE : 0;
  d->Reserved = index + 1;
  return true;
}

// Failure is INVALID_HANDLE_VALUE rather than null, so callers must compare against that value.
HDEVINFO get_class_devs(const GUID* cls, DWORD flags, const char* fn) {
  if (failing(fn)) return reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE);
  bool by_iface = flags & DIGCF_DEVICEINTERFACE;
  bool all = flags & DIGCF_ALLCLASSES;
  // The class is dereferenced below unless all classes were asked for, so null is allowed only in
  // that case.
  if (!cls && !all) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE);
  }
  auto set = std::make_shared<DevInfoSet>();
  for (auto& n : snapshot_nodes()) {
    if ((flags & DIGCF_PRESENT) && !n.present) continue;
    // With DIGCF_ALLCLASSES every node that passes the presence filter is taken and the class is
    // not looked at.
    bool take = all;
    // The flag decides what the GUID means: an interface class that any of the node's interfaces
    // may match, or otherwise the node's setup class.
    if (!take && by_iface)
      for (auto& [path, c, active] : n.ifaces)
        if (c == *cls) take = true;
    if (!take && !by_iface) take = n.setup_class == *cls;
    // Only the device is stored. Interface entries are added later, when they are enumerated or
    // opened.
    if (take) set->add_dev(n.id, n.setup_class);
  }
  return reinterpret_cast<HDEVINFO>(add_handle(set));
}

// Copies as much as fits and always terminates. cap counts characters including the terminator and
// must be at least 1, as cap - 1 would wrap at 0. With cap 4, "abcdef" becomes "abc" and a null.
template <class CharT>
void put_text(CharT* dst, size_t cap, const std::string& s) {
  if constexpr (sizeof(CharT) == 1) {
    size_t n = std::min(cap - 1, s.size());
    std::memcpy(dst, s.data(), n);
    dst[n] = 0;
  } else {
    // Measure after conversion, since the UTF-16 length can differ from the number of UTF-8 bytes.
    auto w = to_u16(s);
    size_t n = std::min(cap - 1, w.size());
    std::memcpy(dst, w.data(), n * sizeof(WCHAR));
    dst[n] = 0;
  }
}

// Serves both the size query and the real read. The usual sequence is a call with no buffer, which
// fails with ERROR_INSUFFICIENT_BUFFER but gives the size, then a second call with a buffer that
// large.
template <class Detail, class CharT>
BOOL interface_detail(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA iface, Detail* detail, DWORD size, PDWORD required,
                      PSP_DEVINFO_DATA dev, const char* fn) {
  auto s = set_of(h);
  if (!s) return FALSE;
  if (!iface || iface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Copies are taken under the lock so that the rest of the function can run without it.
  std::string path;
  DevEntry entry;
  size_t dev_index;
  {
    std::lock_guard lk(s->mu);
    if (iface->Reserved == 0 || iface->Reserved > s->ifaces.size() || s->ifaces[iface->Reserved - 1].deleted) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto& e = s->ifaces[iface->Reserved - 1];
    path = e.path;
    dev_index = e.dev;
    entry = s->devs[e.dev];
  }
  if (failing(fn, path)) return FALSE;
  size_t units = sizeof(CharT) == 1 ? path.size() + 1 : to_u16(path).size() + 1;
  // Bytes for the fixed part plus the path and its terminator. A path of 10 ASCII characters needs
  // 4 + 11 * 2 = 26 bytes in the wide form and 4 + 11 = 15 in the narrow one.
  DWORD need = static_cast<DWORD>(offsetof(Detail, DevicePath) + units * sizeof(CharT));
  // Stored before the buffer checks, so a call that fails on them still learns the size.
  if (required) *required = need;
  // cbSize must be the size of the declared structure, not of the larger buffer allocated for the
  // path.
  if (detail && detail->cbSize != sizeof(Detail)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (!detail && size) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Comes before the size check, so a size query also receives the device data although it returns
  // FALSE.
  if (!fill_devinfo(dev, entry, dev_index)) return FALSE;
  if (!detail || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  put_text(detail->DevicePath, units, path);
  return TRUE;
}

// Searches the whole tree for the path, ignoring case, and adds both the interface and its owning
// device to the set. Neither presence nor the active state is a condition; the latter is only
// reported in Flags.
BOOL open_interface(HDEVINFO h, const std::string& path, PSP_DEVICE_INTERFACE_DATA data, const char* fn) {
  auto s = set_of(h);
  if (!s || failing(fn, path)) return FALSE;
  for (auto& n : snapshot_nodes())
    for (auto& [p, cls, active] : n.ifaces)
      if (iequals(p, path)) {
        std::lock_guard lk(s->mu);
        size_t d = s->add_dev(n.id, n.setup_class);
        // Appended even if the path was opened before, so each open has its own entry and deleting
        // one leaves the others usable.
        s->ifaces.push_back({p, cls, d, false});
        if (data && !fill_iface(data, cls, active, s->ifaces.size() - 1)) return FALSE;
        return TRUE;
      }
  SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
  return FALSE;
}

// Adds the device to the set, or finds it there, and reports its position. Opening the same id
// twice therefore gives the same index, and data may be null when only the addition matters.
BOOL open_devinfo(HDEVINFO h, const std::string& id, PSP_DEVINFO_DATA data, const char* fn) {
  auto s = set_of(h);
  if (!s || failing(fn, id)) return FALSE;
  auto n = snapshot_node(id);
  if (!n) {
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return FALSE;
  }
  std::lock_guard lk(s->mu);
  size_t d = s->add_dev(n->id, n->setup_class);
  return fill_devinfo(data, s->devs[d], d);
}

// Reads one entry of the list that SetupDiBuildDriverInfoList copied into the device; it does not
// go back to the tree.
template <class Drv>
BOOL enum_driver(HDEVINFO h, PSP_DEVINFO_DATA dev, DWORD type, DWORD index, Drv* drv, const char* fn) {
  auto s = set_of(h);
  if (!s || failing(fn)) return FALSE;
  std::lock_guard lk(s->mu);
  DevEntry* e = entry_of(*s, dev);
  if (!e) return FALSE;
  // Two sizes are accepted: the full structure, and a shorter form that ends before DriverDate.
  if (!drv || (drv->cbSize != sizeof(Drv) && drv->cbSize != offsetof(Drv, DriverDate))) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (!e->built || index >= e->drivers.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  auto& d = e->drivers[index];
  // The type is echoed from the caller and does not filter the list.
  drv->DriverType = type;
  // This index is how driver_detail and DiInstallDevice find the driver again.
  drv->Reserved = index + 1;
  put_text(drv->Description, LINE_LEN, d.description);
  put_text(drv->MfgName, LINE_LEN, d.manufacturer);
  put_text(drv->ProviderName, LINE_LEN, d.provider);
  // The short form has no room for these fields, so writing them would run past the caller's
  // structure.
  if (drv->cbSize == sizeof(Drv)) {
    drv->DriverDate = {0, 0};
    drv->DriverVersion = d.version;
  }
  return TRUE;
}

// Finds the driver through the index that enum_driver left in Reserved, then fills the fixed
// fields and the hardware id list. The size checks are split so that a buffer too small for the
// ids can still receive the fixed part.
template <class Detail, class Drv, class CharT>
BOOL driver_detail(HDEVINFO h, PSP_DEVINFO_DATA dev, Drv* drv, Detail* detail, DWORD size, PDWORD required,
                   const char* fn) {
  auto s = set_of(h);
  if (!s || failing(fn)) return FALSE;
  DriverInfo d;
  {
    std::lock_guard lk(s->mu);
    DevEntry* e = entry_of(*s, dev);
    if (!e) return FALSE;
    // Destroying the list empties it, so a structure kept from before fails this range check.
    if (!drv || drv->Reserved == 0 || drv->Reserved > e->drivers.size()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    d = e->drivers[drv->Reserved - 1];
  }
  // Builds a list in which each id ends with a null and one more null closes the whole. "A" and
  // "BC" give A, 0, B, C, 0, 0, which is 6 characters; no ids give a single null.
  std::basic_string<CharT> ids;
  for (auto& id : d.hardware_ids) {
    if constexpr (sizeof(CharT) == 1) ids += id;
    else ids += to_u16(id);
    ids.push_back(0);
  }
  ids.push_back(0);
  DWORD need = static_cast<DWORD>(offsetof(Detail, HardwareID) + ids.size() * sizeof(CharT));
  if (required) *required = need;
  // No buffer with size 0 is a plain size query; no buffer with a nonzero size is a contradiction
  // and gets a different error.
  if (!detail) {
    SetLastError(size ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The whole fixed structure must fit, because the fields below are written before the full size
  // is compared.
  if (detail->cbSize != sizeof(Detail) || size < sizeof(Detail)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  detail->InfDate = {0, 0};
  detail->CompatIDsOffset = 0;
  detail->CompatIDsLength = 0;
  detail->Reserved = 0;
  put_text(detail->SectionName, LINE_LEN, d.section);
  put_text(detail->InfFileName, MAX_PATH, d.inf_path);
  put_text(detail->DrvDescription, LINE_LEN, d.description);
  // On this failure the section, file name and description are already filled in; only HardwareID
  // is left untouched.
  if (size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->HardwareID, ids.data(), ids.size() * sizeof(CharT));
  return TRUE;
}

// Copies the id out under the lock, then measures and writes it without the lock.
template <class CharT>
BOOL instance_id(HDEVINFO h, PSP_DEVINFO_DATA dev, CharT* buf, DWORD size, PDWORD required) {
  auto s = set_of(h);
  if (!s) return FALSE;
  std::string id;
  {
    std::lock_guard lk(s->mu);
    DevEntry* e = entry_of(*s, dev);
    if (!e) return FALSE;
    id = e->id;
  }
  size_t units = sizeof(CharT) == 1 ? id.size() + 1 : to_u16(id).size() + 1;
  // Counts characters including the terminator, not bytes as the detail functions do. An ASCII id
  // of 10 characters gives 11 in both forms.
  if (required) *required = static_cast<DWORD>(units);
  if (!buf || size < units) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  put_text(buf, units, id);
  return TRUE;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* cls, PCWSTR, HWND, DWORD flags) {
  return get_class_devs(cls, flags, "SetupDiGetClassDevsW");
}
HDEVINFO SetupDiGetClassDevsA(const GUID* cls, PCSTR, HWND, DWORD flags) {
  return get_class_devs(cls, flags, "SetupDiGetClassDevsA");
}
HDEVINFO SetupDiGetClassDevsExW(const GUID* cls, PCWSTR, HWND, DWORD flags, HDEVINFO, PCWSTR, PVOID) {
  return get_class_devs(cls, flags, "SetupDiGetClassDevsExW");
}
// The set starts empty; the two open helpers, for interfaces and for devices, fill it.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, HWND) {
  if (failing("SetupDiCreateDeviceInfoList")) return reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE);
  return reinterpret_cast<HDEVINFO>(add_handle(std::make_shared<DevInfoSet>()));
}
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  // The typed lookup refuses handles to other kinds of object, so they are not removed here.
  if (!lookup_as<DevInfoSet>(set)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  remove_handle(set);
  return TRUE;
}
BOOL SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA data) {
  auto s = set_of(h);
  if (!s || failing("SetupDiEnumDeviceInfo")) return FALSE;
  std::lock_guard lk(s->mu);
  // Tested before data, so a loop that runs past the end gets ERROR_NO_MORE_ITEMS even with a null
  // structure.
  if (index >= s->devs.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return fill_devinfo(data, s->devs[index], index);
}
// Numbers the matching interfaces across the chosen devices, in set order, and returns the one at
// index. Each success appends a fresh entry, so repeating an index gives a new Reserved value for
// the same interface.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA dev, const GUID* cls, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
  auto s = set_of(h);
  if (!s || failing("SetupDiEnumDeviceInterfaces")) return FALSE;
  if (!cls) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Holds positions rather than references, which stay valid after the lock is released because
  // devices are never removed from a set.
  std::vector<size_t> devs;
  {
    std::lock_guard lk(s->mu);
    if (dev) {
      if (!entry_of(*s, dev)) return FALSE;
      devs.push_back(dev->Reserved - 1);
    } else {
      for (size_t i = 0; i < s->devs.size(); ++i) devs.push_back(i);
    }
  }
  // Counts matches over all chosen devices. If the first has two and the second has one, index 2
  // passes over 0 and 1 and lands on the second device's interface.
  DWORD seen = 0;
  for (size_t d : devs) {
    std::string id;
    {
      std::lock_guard lk(s->mu);
      id = s->devs[d].id;
    }
    auto n = snapshot_node(id);
    // A device that has left the tree since it was added is passed over and uses up no index.
    if (!n) continue;
    for (auto& [path, c, active] : n->ifaces) {
      if (c != *cls) continue;
      if (seen++ != index) continue;
      std::lock_guard lk(s->mu);
      s->ifaces.push_back({path, c, d, false});
      return fill_iface(data, c, active, s->ifaces.size() - 1);
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA dev) {
  return interface_detail<SP_DEVICE_INTERFACE_DETAIL_DATA_W, WCHAR>(set, iface, detail, size, required, dev,
                                                                    "SetupDiGetDeviceInterfaceDetailW");
}
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA dev) {
  return interface_detail<SP_DEVICE_INTERFACE_DETAIL_DATA_A, char>(set, iface, detail, size, required, dev,
                                                                   "SetupDiGetDeviceInterfaceDetailA");
}
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, PCWSTR path, DWORD, PSP_DEVICE_INTERFACE_DATA data) {
  return open_interface(set, u8_of(path), data, "SetupDiOpenDeviceInterfaceW");
}
BOOL SetupDiOpenDeviceInterfaceA(HDEVINFO set, PCSTR path, DWORD, PSP_DEVICE_INTERFACE_DATA data) {
  // A std::string cannot be built from a null pointer, so null becomes an empty path.
  return open_interface(set, path ? path : "", data, "SetupDiOpenDeviceInterfaceA");
}
BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data) {
  auto s = set_of(h);
  if (!s) return FALSE;
  std::lock_guard lk(s->mu);
  if (!data || data->Reserved == 0 || data->Reserved > s->ifaces.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Later detail calls on this entry fail with an invalid parameter. Deleting it again succeeds,
  // and the tree itself is not changed.
  s->ifaces[data->Reserved - 1].deleted = true;
  return TRUE;
}
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, PCWSTR id, HWND, DWORD, PSP_DEVINFO_DATA data) {
  return open_devinfo(set, u8_of(id), data, "SetupDiOpenDeviceInfoW");
}
BOOL SetupDiOpenDeviceInfoA(HDEVINFO set, PCSTR id, HWND, DWORD, PSP_DEVINFO_DATA data) {
  return open_devinfo(set, id ? id : "", data, "SetupDiOpenDeviceInfoA");
}
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA dev, PWSTR buf, DWORD size, PDWORD required) {
  return instance_id(set, dev, buf, size, required);
}
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA dev, PSTR buf, DWORD size, PDWORD required) {
  return instance_id(set, dev, buf, size, required);
}
// Reads the value from the tree at call time, using the set only to find the device id.
BOOL SetupDiGetDevicePropertyW(HDEVINFO h, PSP_DEVINFO_DATA dev, const DEVPROPKEY* key, DEVPROPTYPE* type, PBYTE buf,
                               DWORD size, PDWORD required, DWORD flags) {
  auto s = set_of(h);
  if (!s) return FALSE;
  if (!key || !type) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags) {
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  std::string id;
  {
    std::lock_guard lk(s->mu);
    DevEntry* e = entry_of(*s, dev);
    if (!e) return FALSE;
    id = e->id;
  }
  if (failing("SetupDiGetDevicePropertyW", id)) return FALSE;
  auto v = get_property(id, key->fmtid, key->pid);
  if (!v) {
    // Separates a device that no longer exists from one that merely lacks the property; only the
    // latter reports the empty type.
    if (!has_devnode(id)) {
      SetLastError(ERROR_NO_SUCH_DEVINST);
      return FALSE;
    }
    *type = DEVPROP_TYPE_EMPTY;
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  *type = v->type;
  // The type and the size are stored before the buffer check, so a first call without a buffer can
  // be used to learn both.
  if (required) *required = static_cast<DWORD>(v->bytes.size());
  if (!buf || size < v->bytes.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buf, v->bytes.data(), v->bytes.size());
  return TRUE;
}
// Copies the node's current drivers into the set's entry. Later changes in the tree do not show
// until the list is built again.
BOOL SetupDiBuildDriverInfoList(HDEVINFO h, PSP_DEVINFO_DATA dev, DWORD type) {
  auto s = set_of(h);
  if (!s || failing("SetupDiBuildDriverInfoList")) return FALSE;
  if (type != SPDIT_COMPATDRIVER && type != SPDIT_CLASSDRIVER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lk(s->mu);
  DevEntry* e = entry_of(*s, dev);
  if (!e) return FALSE;
  auto n = snapshot_node(e->id);
  if (!n) {
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return FALSE;
  }
  // Replaces any earlier list, so an index obtained before a rebuild now refers to the new one.
  e->drivers = n->drivers;
  e->built = true;
  return TRUE;
}
BOOL SetupDiDestroyDriverInfoList(HDEVINFO h, PSP_DEVINFO_DATA dev, DWORD type) {
  auto s = set_of(h);
  if (!s) return FALSE;
  std::lock_guard lk(s->mu);
  DevEntry* e = entry_of(*s, dev);
  if (!e) return FALSE;
  // Emptying the list also makes indexes from earlier enumeration fail the range checks in the
  // detail and install calls.
  e->drivers.clear();
  e->built = false;
  return TRUE;
}
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, PSP_DEVINFO_DATA dev, DWORD type, DWORD index, PSP_DRVINFO_DATA_W drv) {
  return enum_driver(set, dev, type, index, drv, "SetupDiEnumDriverInfoW");
}
BOOL SetupDiEnumDriverInfoA(HDEVINFO set, PSP_DEVINFO_DATA dev, DWORD type, DWORD index, PSP_DRVINFO_DATA_A drv) {
  return enum_driver(set, dev, type, index, drv, "SetupDiEnumDriverInfoA");
}
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, PSP_DEVINFO_DATA dev, PSP_DRVINFO_DATA_W drv,
                                 PSP_DRVINFO_DETAIL_DATA_W detail, DWORD size, PDWORD required) {
  return driver_detail<SP_DRVINFO_DETAIL_DATA_W, SP_DRVINFO_DATA_W, WCHAR>(set, dev, drv, detail, size, required,
                                                                           "SetupDiGetDriverInfoDetailW");
}
BOOL SetupDiGetDriverInfoDetailA(HDEVINFO set, PSP_DEVINFO_DATA dev, PSP_DRVINFO_DATA_A drv,
                                 PSP_DRVINFO_DETAIL_DATA_A detail, DWORD size, PDWORD required) {
  return driver_detail<SP_DRVINFO_DETAIL_DATA_A, SP_DRVINFO_DATA_A, char>(set, dev, drv, detail, size, required,
                                                                          "SetupDiGetDriverInfoDetailA");
}
// Installs a driver chosen from the built list. The id and the driver are copied under the lock,
// so install_driver runs without holding it.
BOOL DiInstallDevice(HWND, HDEVINFO h, PSP_DEVINFO_DATA dev, PSP_DRVINFO_DATA_W drv, DWORD flags, PBOOL needs_reboot) {
  auto s = set_of(h);
  if (!s) return FALSE;
  std::string id;
  DriverInfo d;
  {
    std::lock_guard lk(s->mu);
    DevEntry* e = entry_of(*s, dev);
    if (!e) return FALSE;
    // An unbuilt or destroyed list is empty, so every index fails here and counts as no driver
    // selected.
    if (!drv || drv->Reserved == 0 || drv->Reserved > e->drivers.size()) {
      SetLastError(ERROR_NO_DRIVER_SELECTED);
      return FALSE;
    }
    id = e->id;
    d = e->drivers[drv->Reserved - 1];
  }
  if (failing("DiInstallDevice", id)) return FALSE;
  bool reboot = false;
  // A nonzero return is the error code itself and becomes the last error. The reboot output is
  // then left unwritten.
  if (DWORD err = install_driver(id, d, &reboot)) {
    SetLastError(err);
    return FALSE;
  }
  if (needs_reboot) *needs_reboot = reboot ? TRUE : FALSE;
  return TRUE;
}

// Joins the active interfaces of present devices, each ended by a null, and closes with one more.
// Two paths of 10 characters give 11 + 11 + 1 = 23 characters, and no match gives a single null.
static std::u16string interface_list(const GUID* cls, PWSTR device_id) {
  std::u16string out;
  // Empty means no device filter, so a null device id and an empty one both list every present
  // device.
  std::string only = device_id ? u8_of(device_id) : "";
  for (auto& n : snapshot_nodes()) {
    if (!n.present || (!only.empty() && !iequals(only, n.id))) continue;
    for (auto& [path, c, active] : n.ifaces)
      if (c == *cls && active) out += to_u16(path) + u'\0';
  }
  out += u'\0';
  return out;
}
// Gives the length in characters, including the closing null, so callers multiply by the character
// size when allocating bytes.
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG len, const GUID* cls, PWSTR device_id, ULONG flags) {
  if (!len || !cls) return CR_INVALID_POINTER;
  *len = static_cast<ULONG>(interface_list(cls, device_id).size());
  return CR_SUCCESS;
}
CONFIGRET CM_Get_Device_Interface_ListW(const GUID* cls, PWSTR device_id, PWSTR buf, ULONG len, ULONG flags) {
  if (!buf || !cls) return CR_INVALID_POINTER;
  // Built afresh rather than remembered from the size call. If interfaces appeared in between, the
  // list may no longer fit, and the caller should ask for the size again.
  auto list = interface_list(cls, device_id);
  // Nothing is written when the buffer is too small, so the caller never sees a partial list.
  if (len < list.size()) return CR_BUFFER_SMALL;
  std::memcpy(buf, list.data(), list.size() * sizeof(WCHAR));
  return CR_SUCCESS;
}
