#pragma once
// STAND-IN for the consistency-check manager (server/cc), which is not on
// main yet. Delete it when CCManager lands and give default_service_links()
// an adapter over CCManager::instance instead.
//
// It keeps the stored settings (a policy of none becomes stop-on-error, as
// the manager does when it is made), the groups' error marks and the stored
// task, and never starts or follows a check.
#include <memory>
#include <optional>

#include "server/host/core_links.h"
#include "server/host/kovex_config.h"

class StandinCCManager final : public CoreCCManager {
 public:
  // The process-wide manager over the live configuration's cc_conf, made on
  // first use under singleton_lock; empty without a configuration.
  static std::shared_ptr<StandinCCManager> instance();
  explicit StandinCCManager(std::shared_ptr<KovexConfig> config);

  std::optional<RunningCCCheck> running_check() override { return std::nullopt; }
  void clear_dg_cc_error(uint32_t dg_id) override;
  bool schedule_tick(const DriveGroupMap&, IPCPage*, const std::shared_ptr<GPUDevice>&) override { return false; }
  void save_task() override {}
  bool has_dg_cc_error(uint32_t dg_id) const override;
  int64_t next_schedule_epoch() const override { return 0; }

 private:
  std::shared_ptr<KovexConfig> config_;
};
