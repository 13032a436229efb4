// STAND-IN; see core_standins.h.
#include "server/host/core_standins.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "server/base/process.h"

// Keeps consistency-check settings and group error marks directly in the live configuration
// record, holding no copy; changes stay in memory, as nothing here saves them.
std::shared_ptr<StandinCCManager> StandinCCManager::instance() {
  static std::shared_ptr<StandinCCManager> manager;
  std::lock_guard g(*singleton_lock);
  if (!manager) {
    auto config = KovexConfig::instance();
    // The static stays empty here, so a later call tries again.
    if (!config) return nullptr;
    manager = std::make_shared<StandinCCManager>(std::move(config));
    // Dropping the static reference at cleanup makes the next call build a manager over the
    // configuration current then.
    if (process_cleaner) process_cleaner->add([] { manager.reset(); });
  }
  return manager;
}

StandinCCManager::StandinCCManager(std::shared_ptr<KovexConfig> config) : config_(std::move(config)) {
  kxapi::CCConfig* cc = config_->rec().mutable_cc_conf();
  if (cc->policy() == kxapi::CCP_NONE) cc->set_policy(kxapi::CCP_STOP_ON_ERROR);
  spdlog::info("CCManager initialized");
}

void StandinCCManager::clear_dg_cc_error(uint32_t dg_id) {
  (*config_->rec().mutable_cc_conf()->mutable_dg_cc_error())[dg_id] = false;
}

bool StandinCCManager::has_dg_cc_error(uint32_t dg_id) const {
  const auto& m = config_->rec().cc_conf().dg_cc_error();
  // A group with no entry reads as no error, the same as one cleared to false.
  auto it = m.find(dg_id);
  return it != m.end() && it->second;
}
