/*
 * Opens Windows device paths into owning handle objects and carries driver requests over them. Two
 * openers first search the installed devices for a path, one by interface class and one by
 * matching id, while the third takes its path from the caller; a failed open is logged and gives
 * an empty pointer. The way a handle was opened decides its use: kdrv_ioctl needs the overlapped
 * kind that open_kovex_kernel_interface returns, and the other two openers give synchronous
 * handles. A handle closes with its last shared holder.
 */
#include "server/os/kovex_handle.h"

#include <set>
#include <string>

#include "platform/win/setupapi.h"
#include "server/os/setupapi_util.h"
#include "server/os/device_bytes.h"
#include "server/os/os_text.h"
#include "spdlog/spdlog.h"

const GUID GUID_DEVINTERFACE_KOVEX = {
    0x952826E2, 0xF467, 0x4F78, {0xBB, 0x22, 0xA3, 0xEF, 0xC8, 0x6C, 0x4A, 0x1D}};

namespace {
constexpr const char16_t* kVirtualNvmeId = u"ROOT\\KOVEXLABS\\VIRTUAL-NVME";
}  // namespace

KovexWinHandle::~KovexWinHandle() {
  if (is_valid_handle(handle_)) CloseHandle(handle_);
}

bool is_valid_handle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The pointer itself must not be empty, since it is dereferenced before the handle is tested.
bool is_valid_handle(std::shared_ptr<KovexHandle> h) { return is_valid_handle(h->get()); }

void close_scoped_handle(HANDLE& h) {
  if (is_valid_handle(h)) CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

std::shared_ptr<KovexHandle> open_kovex_kernel_interface() {
  // Ordered by UTF-16 code units, duplicates dropped.
  std::set<std::u16string> paths;
  // This pass only collects paths; opening waits until the set is complete, so candidates are
  // tried in path order and not in enumeration order.
  enum_interface_paths(
      GUID_DEVINTERFACE_KOVEX, true, [](HDEVINFO, SP_DEVINFO_DATA*) { return true; },
      [&](const std::u16string& path) {
        spdlog::debug("found path: {}", to_string(path));
        paths.insert(path);
      });
  for (const auto& path : paths) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (is_valid_handle(h)) return std::make_shared<KovexWinHandle>(h);
  }
  spdlog::error("Failed to CreateFile: {}", GetLastError());
  return {};
}

std::shared_ptr<KovexHandle> open_virtual_nvme_interface() {
  const GUID& cls = GUID_DEVINTERFACE_STORAGEPORT;
  HDEVINFO devs =
      SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  std::u16string path;
  if (devs != no_devinfo()) {
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof(dev);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devs, i, &dev); ++i) {
      std::u16string id;
      if (!read_string_property(devs, &dev, &DEVPKEY_Device_MatchingDeviceId, 520, &id) ||
          !equals_nocase(id, kVirtualNvmeId))
        continue;
      SP_DEVICE_INTERFACE_DATA ifd{};
      ifd.cbSize = sizeof(ifd);
      // Only index 0 is asked for, so a device with several storage-port interfaces is represented
      // by its first.
      if (!SetupDiEnumDeviceInterfaces(devs, &dev, &cls, 0, &ifd)) {
        spdlog::error("Failed to  SetupDiEnumDeviceInterfaces(): {}", GetLastError());
        continue;
      }
      if (!(ifd.Flags & SPINT_ACTIVE)) {
        spdlog::debug("Skip inactive interface");
        continue;
      }
      std::u16string found;
      // A failed read leaves path alone: with matches A then B, where B's path cannot be read, A
      // is the one opened.
      int rc = read_interface_path(devs, &ifd, &found);
      if (rc == -12)
        spdlog::error("Failed to alloc memory for devIfDetailData");
      else if (rc < 0)
        spdlog::debug("Failed to SetupDiGetDeviceInterfaceDetail(): {}", GetLastError());
      else
        path = found;  // the last matching device wins
    }
    SetupDiDestroyDeviceInfoList(devs);
  }
  // With no match the path is still empty, so this open fails and takes the same logged exit.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!is_valid_handle(h)) {
    spdlog::error("Failed to CreateFile() {}: {}", to_string(path), GetLastError());
    return {};
  }
  return std::make_shared<KovexWinHandle>(h);
}

std::shared_ptr<KovexHandle> open_device_handle(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!is_valid_handle(h)) {
    spdlog::error("Failed to CreateFile() {}: {}", path, GetLastError());
    return {};
  }
  return std::make_shared<KovexWinHandle>(h);
}

BOOL kdrv_ioctl(HANDLE h, DWORD code, void* in, DWORD in_len, void* out, DWORD out_len,
                DWORD* returned, DWORD* error) {
  OVERLAPPED ov{};
  *error = 0;
  ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    // Without an event of its own the request could not be told from others
    // in flight on the shared handle.
    *error = GetLastError();
    spdlog::error("[{}]CreateEvent failed, error{}", code, *error);
    return FALSE;
  }
  BOOL ok = DeviceIoControl(h, code, in, in_len, out, out_len, returned, &ov);
  if (!ok) {
    // Fetched at once, before another call can replace it. ERROR_IO_PENDING means the request was
    // accepted and is still running.
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
      DWORD transferred = 0;
      // Blocks until the driver is done, because ov lives in this stack frame and the driver may
      // still be filling the caller's buffer; returning earlier would let it write into memory no
      // longer in use.
      ok = GetOverlappedResult(h, &ov, &transferred, TRUE);
      if (!ok) *error = GetLastError();
    } else {
      spdlog::error("[{}]DeviceIoControl failed, error{}", code, err);
    }
  }
  CloseHandle(ov.hEvent);
  return ok;
}

namespace {
// Made when the process starts, before its entry runs, and deleted at exit.
struct BindLock {
  CRITICAL_SECTION cs;
  BindLock() { InitializeCriticalSection(&cs); }
  ~BindLock() { DeleteCriticalSection(&cs); }
};
BindLock g_bind_lock;
}  // namespace

CRITICAL_SECTION& bind_lock() { return g_bind_lock.cs; }
