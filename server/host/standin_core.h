#pragma once
// STAND-IN for KovexService until the server core lands in this directory: a
// core with no drives that is ready after init and always agrees to stop.
// Delete it, and its use in server/main.cpp, when KovexService arrives.
#include <mutex>

#include "server/host/service_core.h"

class StandinServiceCore final : public ServiceCore {
 public:
  int init(bool caller_holds_lock) override;
  bool prepare_shutdown() override { return true; }
  bool shutdown() override;
  void handle_disk_added(const std::string& path) override;
  void handle_disk_removed(const std::string& path) override;
  void handle_nvme_subsys_added(const std::string& identity) override;

 protected:
  std::mutex& core_mutex() override { return mutex_; }
  bool core_ready() override { return ready_; }
  bool handle_pd_added(const std::string& guid, bool from_driver_event) override;
  bool handle_pd_removed(const std::string& guid) override;
  void kick_gpu_thread(bool) override {}

 private:
  std::mutex mutex_;
  bool ready_ = false;
};
