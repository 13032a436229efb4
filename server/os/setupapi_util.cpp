/*
 * Wraps the SetupAPI sequences for finding devices and the paths of their interfaces.
 * enum_interface_paths drives a walk over one class: the caller's filter sees each device,
 * read_interface_path fetches the path, and the callback receives it. open_interface_device goes
 * the other way, from a known path to its device node. SetupAPI wants cbSize filled in before a
 * structure is passed, which is why each one is prepared just ahead of its call.
 */
#include "server/os/setupapi_util.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "server/os/os_text.h"
#include "spdlog/spdlog.h"

// The output is written only on success. A property longer than max_bytes makes the call fail and
// gives false, not a shortened text.
bool read_string_property(HDEVINFO devs, SP_DEVINFO_DATA* dev, const DEVPROPKEY* key,
                          size_t max_bytes, std::u16string* value) {
  // One spare code unit keeps the text terminated whatever the device wrote.
  std::vector<BYTE> buf(max_bytes + sizeof(char16_t), 0);
  DEVPROPTYPE type = 0;
  // The size passed is max_bytes, not the buffer's size, so the spare unit stays zero.
  if (!SetupDiGetDevicePropertyW(devs, dev, key, &type, buf.data(), static_cast<DWORD>(max_bytes),
                                 nullptr, 0))
    return false;
  if (type != DEVPROP_TYPE_STRING) return false;
  *value = std::u16string(reinterpret_cast<const char16_t*>(buf.data()));
  return true;
}

// After a failure past this first call the list is still valid and still has to be destroyed by
// the caller.
int open_interface_device(const std::u16string& path, HDEVINFO* devs, SP_DEVINFO_DATA* dev,
                          bool drop_interface) {
  *devs = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (*devs == no_devinfo()) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  SP_DEVICE_INTERFACE_DATA ifd{};
  ifd.cbSize = sizeof(ifd);
  if (!SetupDiOpenDeviceInterfaceW(*devs, path.c_str(), 0, &ifd)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    return -2;
  }
  dev->cbSize = sizeof(*dev);
  DWORD size = 0;
  // Asked without a buffer only to learn the device node: 122 is expected.
  if (!SetupDiGetDeviceInterfaceDetailW(*devs, &ifd, nullptr, 0, &size, dev)) {
    DWORD err = GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) {
      spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", err);
      return -22;
    }
  }
  // Only the interface entry leaves the list; dev was filled in by the detail call above and still
  // names its node.
  if (drop_interface) SetupDiDeleteDeviceInterfaceData(*devs, &ifd);
  return 0;
}

int read_interface_path(HDEVINFO devs, SP_DEVICE_INTERFACE_DATA* ifd, std::u16string* path) {
  DWORD size = 0;
  // The result is ignored because this call is expected to fail while reporting the size. If it
  // reports nothing, size stays 0 and the minimum allocation applies.
  SetupDiGetDeviceInterfaceDetailW(devs, ifd, nullptr, 0, &size, nullptr);
  // Room for the record header at least, and a spare zero code unit so the
  // path ends inside the buffer whatever size was reported.
  size_t alloc = std::max<size_t>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) + sizeof(char16_t);
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::calloc(1, alloc));
  if (detail == nullptr) return -12;
  // cbSize is the fixed size of the structure, not of the allocation; SetupAPI rejects other
  // values.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  int rc = 0;
  if (!SetupDiGetDeviceInterfaceDetailW(devs, ifd, detail, static_cast<DWORD>(alloc - sizeof(char16_t)),
                                        nullptr, nullptr))
    rc = -22;
  else
    *path = detail->DevicePath;
  // The path has already been copied into the caller's string, so the record can go.
  std::free(detail);
  return rc;
}

// One device's failure is logged and skipped, and the walk goes on with the next. Both callbacks
// run while the list is open, so the handles given to keep must not be used after this function
// returns.
void enum_interface_paths(const GUID& cls, bool skip_inactive,
                          const std::function<bool(HDEVINFO, SP_DEVINFO_DATA*)>& keep,
                          const std::function<void(const std::u16string&)>& found) {
  HDEVINFO devs = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (devs == no_devinfo()) return;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof(dev);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(devs, i, &dev); ++i) {
    if (!keep(devs, &dev)) continue;
    SP_DEVICE_INTERFACE_DATA ifd{};
    ifd.cbSize = sizeof(ifd);
    // Index 0 with the device given asks for that device's first interface of the class; further
    // ones are not looked at.
    if (!SetupDiEnumDeviceInterfaces(devs, &dev, &cls, 0, &ifd)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    if (skip_inactive && !(ifd.Flags & SPINT_ACTIVE)) {
      spdlog::debug("Skip inactive interface");
      continue;
    }
    std::u16string path;
    int rc = read_interface_path(devs, &ifd, &path);
    if (rc == -12)
      spdlog::error("Failed to alloc memory for detailed interface data");
    else if (rc < 0)
      spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
    else
      found(path);
  }
  SetupDiDestroyDeviceInfoList(devs);
}
