// STAND-IN for KovexService; see standin_core.h.
#include "server/host/standin_core.h"

#include <spdlog/spdlog.h>

// There is nothing to load, so it only marks the core ready, under the mutex core_mutex hands out,
// and returns 0.
int StandinServiceCore::init(bool) {
  std::lock_guard g(mutex_);
  ready_ = true;
  return 0;
}

bool StandinServiceCore::shutdown() {
  std::lock_guard g(mutex_);
  ready_ = false;
  return true;
}

// Device events leave only a debug line; no drive is recorded.
void StandinServiceCore::handle_disk_added(const std::string& path) {
  spdlog::debug("{}: {}", "KovexService::handle_disk_added", path);
}
void StandinServiceCore::handle_disk_removed(const std::string& path) {
  spdlog::debug("{}: {}", "KovexService::handle_disk_removed", path);
}
void StandinServiceCore::handle_nvme_subsys_added(const std::string& identity) {
  spdlog::debug("{}: {}", "KovexService::handle_nvme_subsys_added", identity);
}
// False reports no change, so a caller that kicks the GPU thread on true does not.
bool StandinServiceCore::handle_pd_added(const std::string&, bool) { return false; }
bool StandinServiceCore::handle_pd_removed(const std::string&) { return false; }
