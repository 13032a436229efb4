#pragma once
// STAND-IN for the OS and kernel-driver layer (server/os), which is not in the
// tree yet: the few operations the host calls, with that layer's names and
// contracts, in a namespace of their own so that both can link side by side.
// Replace every use by the server/os call and delete this file and its .cpp
// once that layer lands.
#include <memory>
#include <string>
#include <vector>

#include "platform/win/win32.h"

namespace host_os_standin {

// The open kernel-driver interface.
class KovexHandle {
 public:
  explicit KovexHandle(HANDLE h) : h_(h) {}
  ~KovexHandle();
  KovexHandle(const KovexHandle&) = delete;
  KovexHandle& operator=(const KovexHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// "C:\Program Files\Tessavolt\..." paths of the install folder.
std::string get_log_dir();  // with a trailing backslash
std::string get_log_path();
std::string get_stdout_log_path();
std::string get_server_config_path();
std::string get_config_path();

// Where a library that opens files itself (the logger) finds a path of the
// machine: the path map of the simulated machine.
std::string host_path(const std::string& machine_path);

// 0, or minus the system error (-2 when the file does not exist).
int read_file(const std::string& path, std::string& out, bool trim);

std::shared_ptr<KovexHandle> open_kovex_kernel_interface();
std::shared_ptr<KovexHandle> open_virtual_nvme_interface();
int kdrv_get_version(const KovexHandle& h, std::string& version);
int kdrv_get_cpu_nr(const KovexHandle& h);
void release_unconfigured_controllers(const std::vector<std::string>& guids);
int get_disk_identity(const std::string& path, std::string& identity, int& kind);

}  // namespace host_os_standin
