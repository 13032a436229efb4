// STAND-IN for server/os; see os_standin.h.
#include "server/host/os_standin.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <thread>

#include "platform/win/setupapi.h"
#include "platform/win/shlobj.h"
#include "server/base/errors.h"
#include "server/base/strings.h"

namespace host_os_standin {
namespace {

// {952826E2-F467-4F78-BB22-A3EFC86C4A1D}: interface class of the product's kernel driver.
constexpr GUID kKovexInterfaceGuid = {0x952826E2, 0xF467, 0x4F78, {0xBB, 0x22, 0xA3, 0xEF, 0xC8, 0x6C, 0x4A, 0x1D}};

// The result has no trailing backslash, so each path function below starts its suffix with one.
// Nothing is cached: every call asks the shell again.
std::string install_dir() {
  char buf[MAX_PATH] = {};
  // FALSE asks for the path without creating the folder. If the lookup fails, the fixed path keeps
  // the callers supplied with a full path.
  if (!SHGetSpecialFolderPathA(nullptr, buf, CSIDL_PROGRAM_FILES, FALSE)) return "C:\\Program Files\\Tessavolt";
  return std::string(buf) + "\\Tessavolt";
}

// Device paths of the present interfaces of class `cls`.
std::vector<std::string> interface_paths(const GUID& cls, std::vector<std::string>* instance_ids = nullptr) {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE) || !set) return paths;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &iface)) break;
    if (!(iface.Flags & SPINT_ACTIVE)) continue;
    DWORD need = 0;
    // Sizing call: with no buffer it only reports in `need` how many bytes the variable-length
    // path takes, so its return value is not tested.
    SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &need, nullptr);
    if (need == 0) continue;
    std::vector<char> buf(need);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
    // cbSize takes the size of the fixed structure, not of the whole buffer; the API rejects other
    // values. The real length goes in `need`.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, need, nullptr, &dev)) continue;
    paths.emplace_back(detail->DevicePath);
    if (instance_ids) {
      char id[512] = {};
      // An id is appended even when this lookup fails, so instance_ids stays index for index with
      // paths.
      SetupDiGetDeviceInstanceIdA(set, &dev, id, sizeof id, nullptr);
      instance_ids->emplace_back(id);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

}  // namespace

KovexHandle::~KovexHandle() {
  // CreateFileA reports failure as INVALID_HANDLE_VALUE rather than null, so both count as no
  // handle. Copying is deleted, so no second object closes the same handle.
  if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
}

std::string get_log_dir() { return install_dir() + "\\logs\\"; }
std::string get_log_path() { return install_dir() + "\\logs\\kovex_server.log"; }
std::string get_stdout_log_path() { return install_dir() + "\\logs\\kovex_server.stdout.log"; }
std::string get_server_config_path() { return install_dir() + "\\conf\\kovexserver.conf"; }
std::string get_config_path() { return install_dir() + "\\conf\\kovex.conf"; }

std::string host_path(const std::string& machine_path) {
  const char* env = std::getenv("KOVEX_ROOT");
  // A variable that is set but empty counts as unset.
  std::string root = env && *env ? env : "/var/lib/kovex";
  std::string p = machine_path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.size() >= 2 && p[1] == ':') {
    std::string rest = p.substr(2);
    const std::string pf = "/Program Files";
    // Program Files loses its drive letter: C:\Program Files\a becomes <root>/Program Files/a.
    if (rest.compare(0, pf.size(), pf) == 0) return root + rest;
    // Other folders keep the letter as a directory: D:\data\a becomes <root>/D/data/a.
    return root + "/" + std::string(1, p[0]) + rest;
  }
  if (!p.empty() && p[0] == '/') return root + p;
  // A relative path gets no root, only forward slashes.
  return p;
}

// `out` is untouched when the open fails, but holds the bytes read so far when a later read fails.
int read_file(const std::string& path, std::string& out, bool trim) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved before logging, which may overwrite the thread's last error.
    DWORD err = GetLastError();
    spdlog::debug("Failed to open file {}: {}", path, err);
    // A missing folder (3) is folded into the missing-file code; other errors are just negated, so
    // access denied (5) gives -5.
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? -kovex::KX_ENOENT
                                                                       : -static_cast<int>(err);
  }
  out.clear();
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return -static_cast<int>(err);
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  if (trim) rtrim(out, " \t\r\n");
  return 0;
}

// Returns the first interface that opens, or null when none does. The handle is overlapped, so I/O
// on it needs an OVERLAPPED structure.
std::shared_ptr<KovexHandle> open_kovex_kernel_interface() {
  for (const std::string& path : interface_paths(kKovexInterfaceGuid)) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::make_shared<KovexHandle>(h);
  }
  return nullptr;
}

std::shared_ptr<KovexHandle> open_virtual_nvme_interface() {
  std::vector<std::string> ids;
  std::vector<std::string> paths = interface_paths(GUID_DEVINTERFACE_STORAGEPORT, &ids);
  for (size_t i = 0; i < paths.size(); ++i) {
    // Storage ports of other vendors share this class, so the instance id picks the right ones
    // before anything is opened.
    if (ids[i].find("KOVEXLABS") == std::string::npos && ids[i].find("kovexlabs") == std::string::npos) continue;
    // Without FILE_FLAG_OVERLAPPED, I/O on this handle is synchronous, unlike on the kernel
    // interface's.
    HANDLE h = CreateFileA(paths[i].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::make_shared<KovexHandle>(h);
  }
  return nullptr;
}

int kdrv_get_version(const KovexHandle&, std::string&) { return -kovex::KX_EIO; }

// hardware_concurrency may return 0 when the count is unknown, and that 0 is passed on.
int kdrv_get_cpu_nr(const KovexHandle&) { return static_cast<int>(std::thread::hardware_concurrency()); }

void release_unconfigured_controllers(const std::vector<std::string>& guids) {
  spdlog::debug("release_unconfigured_controllers: {} configured drives", guids.size());
}

int get_disk_identity(const std::string&, std::string&, int&) { return -kovex::KX_EIO; }

}  // namespace host_os_standin
