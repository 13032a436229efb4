/*
 * Moves storage controllers from one driver to another and reads the disks that then appear, all
 * through Windows calls. FindAndUnbindDriver yields the instance ids of the moved controllers,
 * WaitForDisksOf takes those ids and polls until their disks show up, and EnumPhysicalDrives then
 * gives paths for OpenDisk. An open handle goes through the size, seek and read functions and ends
 * in CloseDisk. Failures travel through the thread's last error, which has to be turned into text
 * before another Windows call can replace it.
 */
#include "ctl/restore/windowslib.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ctl/cli/context.h"
#include "platform/win/setupapi.h"
#include "platform/win/win32.h"
#include "platform/win/winioctl.h"

namespace kovexctl::windowslib {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool iequal(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Reads the thread's last error, so it belongs directly after the call that failed.
std::string last_error_text() { return ErrorText(GetLastError()); }

// The first conversion only measures. With -1 as input length the count includes the terminating
// null, which is why the end is trimmed afterwards.
std::string narrow(const WCHAR* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::u16string widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 0) return {};
  std::u16string w(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  while (!w.empty() && w.back() == u'\0') w.pop_back();
  return w;
}

// A string property of a device of the set; empty optional with the last error set.
std::optional<std::string> string_property(HDEVINFO set, SP_DEVINFO_DATA* dev, const DEVPROPKEY& key) {
  // Most descriptions fit in 512 bytes, or 256 UTF-16 units. If not, the first call leaves the
  // needed byte count in need and the second uses it.
  std::vector<BYTE> buf(512);
  DEVPROPTYPE type = 0;
  DWORD need = 0;
  if (!SetupDiGetDevicePropertyW(set, dev, &key, &type, buf.data(), static_cast<DWORD>(buf.size()), &need, 0)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buf.resize(need);
    if (!SetupDiGetDevicePropertyW(set, dev, &key, &type, buf.data(), need, &need, 0)) return std::nullopt;
  }
  if (type != DEVPROP_TYPE_STRING) {
    // The call itself succeeded, so an error is set by hand; otherwise the caller would print an
    // unrelated one.
    SetLastError(ERROR_INVALID_DATA);
    return std::nullopt;
  }
  return narrow(reinterpret_cast<const WCHAR*>(buf.data()));
}

std::string instance_id(HDEVINFO set, SP_DEVINFO_DATA* dev) {
  WCHAR id[512];
  DWORD need = 0;
  // The size argument counts characters, not bytes. A failure gives an empty id.
  if (!SetupDiGetDeviceInstanceIdW(set, dev, id, 512, &need)) return {};
  return narrow(id);
}

// Installs the driver on the device; tells whether Windows needs a reboot to finish.
Parsed<bool> DiInstallDevice(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* drv, DWORD flags) {
  BOOL reboot = FALSE;
  // The leading :: selects the Windows function rather than this wrapper. In the result, success
  // and the reboot answer are separate: a Parsed that holds false means installed with no reboot
  // needed.
  if (!::DiInstallDevice(nullptr, set, dev, drv, flags, &reboot)) return Parsed<bool>::Fail(last_error_text());
  return reboot != FALSE;
}

// The outcome for one controller. Only moved means the new driver is at work already; the caller
// counts the other two together.
enum class Unbound { moved, reboot_first, left };

// Step 2.3: the first compatible driver whose description is not the keyword.
Unbound UnbindDriverByDevice(Ctx& ctx, HDEVINFO set, SP_DEVINFO_DATA* dev, const std::string& keyword) {
  // The compatible list has to be built before it can be enumerated, and it is destroyed at the
  // end on each path that built it.
  if (!SetupDiBuildDriverInfoList(set, dev, SPDIT_COMPATDRIVER)) {
    ctx.out() << "SetupDiBuildDriverInfoList() failed, err=" << last_error_text() << "\n";
    return Unbound::left;
  }
  Unbound result = Unbound::left;
  for (DWORD i = 0;; ++i) {
    SP_DRVINFO_DATA_W drv{};
    // SetupAPI checks cbSize to learn the structure's version, so it must be set before the call.
    drv.cbSize = sizeof drv;
    if (!SetupDiEnumDriverInfoW(set, dev, SPDIT_COMPATDRIVER, i, &drv)) break;
    if (iequal(narrow(drv.Description), keyword)) continue;
    auto reboot = DiInstallDevice(set, dev, &drv, DIIDFLAG_SHOWSEARCHUI);
    if (!reboot) {
      ctx.out() << "DiInstallDevice() failed. errmsg=" << reboot.error() << "\n";
    } else {
      result = *reboot ? Unbound::reboot_first : Unbound::moved;
    }
    // Only the first driver with another description is tried. If its installation fails, the
    // controller stays left and later candidates are not touched.
    break;
  }
  SetupDiDestroyDriverInfoList(set, dev, SPDIT_COMPATDRIVER);
  return result;
}

// Step 3.2: "\\.\PhysicalDrive<n>" of an open disk.
Parsed<std::string> QueryPhysicalDriveByHandle(HANDLE h) {
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  // The number comes from the device itself, because an interface path does not contain it.
  if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned, nullptr))
    return Parsed<std::string>::Fail(last_error_text());
  return fmt::format("\\\\.\\PhysicalDrive{}", number.DeviceNumber);
}

Parsed<std::string> QueryPhysicalDriveByName(Ctx& ctx, const std::u16string& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The text is taken before printing, since output may change the last error.
    const std::string err = last_error_text();
    ctx.out() << "CreateFile() failed, errmsg = " << err << "\n";
    return Parsed<std::string>::Fail(err);
  }
  auto name = QueryPhysicalDriveByHandle(h);
  // The handle can go now: name holds its own text, including that of a failure.
  CloseHandle(h);
  return name;
}

}  // namespace

std::string ErrorText(uint32_t error) {
  char buf[512];
  // System messages may contain inserts such as %1. No arguments are passed here, so inserts must
  // be ignored.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buf,
                                 sizeof buf, nullptr);
  if (n == 0) return fmt::format("winapi error #{}", error);
  // The count n leaves out the terminating null. System messages end in a line break, which is
  // trimmed so the text fits inside a line.
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Goes through the present storage ports and keeps going after a failure on one device. If the
// device set cannot be opened, the outcome is empty, with nothing moved and nothing left.
UnbindOutcome FindAndUnbindDriver(Ctx& ctx, const std::string& keyword) {
  UnbindOutcome out;
  HDEVINFO set = SetupDiGetClassDevsExW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, nullptr, nullptr);
  if (set == reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE)) {
    ctx.out() << "SetupDiGetClassDevsEx() failed, err=" << last_error_text() << "\n";
    return out;
  }
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    if (!SetupDiEnumDeviceInfo(set, i, &dev)) {
      const std::string err = last_error_text();
      // Enumeration also ends by failing, so the message for the end of the list is recognised by
      // its wording and not printed.
      if (lower(err).find("no more") == std::string::npos) ctx.out() << "SetupDiEnumDeviceInfo() failed. err=" << err << "\n";
      break;
    }
    auto desc = string_property(set, &dev, DEVPKEY_Device_DriverDesc);
    if (!desc) {
      ctx.out() << "SetupDiGetDeviceProperty() failed. err=" << last_error_text() << "\n";
      // A device whose description cannot be read is counted neither as moved nor as left, since
      // its driver is unknown.
      continue;
    }
    if (!iequal(*desc, keyword)) continue;
    if (UnbindDriverByDevice(ctx, set, &dev, keyword) == Unbound::moved)
      out.moved.push_back(instance_id(set, &dev));
    else
      ++out.left;
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

size_t WaitForDisksOf(const std::vector<std::string>& controllers, std::chrono::milliseconds limit) {
  auto missing = [&] {
    // Rebuilt on each poll. A disk's parent property is the instance id of its controller, so a
    // controller is back once its id is among these. Both sides are lowered because the case of
    // ids can differ.
    std::set<std::string> parents;
    HDEVINFO set = SetupDiGetClassDevsExW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, nullptr, nullptr);
    // Without a device set no parents are known, so every controller counts as missing and the
    // next poll tries again.
    if (set != reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE)) {
      for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        if (!SetupDiEnumDeviceInfo(set, i, &dev)) break;
        if (auto parent = string_property(set, &dev, DEVPKEY_Device_Parent)) parents.insert(lower(*parent));
      }
      SetupDiDestroyDeviceInfoList(set);
    }
    return static_cast<size_t>(std::count_if(controllers.begin(), controllers.end(),
                                             [&](const std::string& c) { return !parents.count(lower(c)); }));
  };
  const auto end = std::chrono::steady_clock::now() + limit;
  // The first check comes before the clock is consulted, so a limit of zero still gives a true
  // count, and an empty list returns at once.
  size_t left = missing();
  while (left > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = missing();
  }
  return left;
}

Parsed<std::vector<std::string>> EnumPhysicalDrives(Ctx& ctx) {
  using R = Parsed<std::vector<std::string>>;
  std::u16string list;
  // Size and content come from two calls, and the list may grow between them; the loop then asks
  // for the size again.
  for (;;) {
    ULONG len = 0;
    CONFIGRET cr = CM_Get_Device_Interface_List_SizeW(&len, &GUID_DEVINTERFACE_DISK, nullptr,
                                                      CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr != CR_SUCCESS) return R::Fail(fmt::format("CM_Get_Device_Interface_List_Size failed: {}", cr));
    list.assign(len, u'\0');
    cr = CM_Get_Device_Interface_ListW(&GUID_DEVINTERFACE_DISK, nullptr, list.data(), len,
                                       CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr == CR_BUFFER_SMALL) continue;  // a disk came meanwhile
    if (cr != CR_SUCCESS) return R::Fail(fmt::format("CM_Get_Device_Interface_List failed: {}", cr));
    break;
  }
  std::vector<std::string> disks;
  // The list holds null-terminated strings with one more null at the end. For "A", "B" the starts
  // are 0 and 2, and the null at 4 stops the loop. An empty list stops at once.
  for (size_t at = 0; at < list.size() && list[at] != u'\0';) {
    const size_t end = list.find(u'\0', at);
    auto name = QueryPhysicalDriveByName(ctx, list.substr(at, end - at));
    // A disk that cannot be queried is left out and the rest are still returned.
    if (name) disks.push_back(*name);
    at = end + 1;
  }
  return disks;
}

// The caller owns the handle and gives it back through CloseDisk.
Parsed<Handle> OpenDisk(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Parsed<Handle>::Fail(last_error_text());
  return h;
}

void CloseDisk(Handle h) {
  // Null and the invalid handle are both ignored, so a failed open needs no special case.
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

Err QueryDiskSizeByHandle(Ctx& ctx, Handle h, uint64_t* blocks, uint32_t* block_size) {
  STORAGE_READ_CAPACITY cap{};
  // The structure serves as input and output, and Version carries its size.
  cap.Version = sizeof cap;
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_READ_CAPACITY, &cap, sizeof cap, &cap, sizeof cap, &returned, nullptr)) {
    const std::string err = last_error_text();
    ctx.out() << "IOCTL_STORAGE_READ_CAPACITY failed. errmsg=" << err << "\n";
    return PlainErr(err);
  }
  *blocks = static_cast<uint64_t>(cap.NumberOfBlocks.QuadPart);
  *block_size = cap.BlockLength;
  return std::nullopt;
}

Err SeekFile(Handle h, uint64_t offset) {
  // The offset travels as two 32-bit halves: 0x120000010 becomes high 1 and low 0x20000010.
  LONG high = static_cast<LONG>(offset >> 32);
  const DWORD low = SetFilePointer(h, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
  // The failure value is also a valid low half, as for offset 0x1FFFFFFFF, so only the last error
  // tells the two apart.
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return PlainErr(last_error_text());
  return std::nullopt;
}

Err ReadDisk(Handle h, void* buf, size_t len, size_t* got) {
  DWORD n = 0;
  *got = 0;
  // The length is passed as a 32-bit count, so one request must stay below 4 GiB. On a raw disk,
  // Windows also wants position and length in whole sectors.
  if (!ReadFile(h, buf, static_cast<DWORD>(len), &n, nullptr)) return PlainErr(last_error_text());
  *got = n;
  return std::nullopt;
}

}  // namespace kovexctl::windowslib
