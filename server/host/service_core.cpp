/*
 * Turns a kernel-driver event code into the matching hot-plug or hot-remove handler, run under the
 * service mutex.
 */
#include "server/host/service_core.h"

#include <spdlog/spdlog.h>

#include "server/base/strings.h"

void ServiceCore::handle_pd_event(int32_t code, std::string nqn) {
  rtrim(nqn, " ");
  std::lock_guard g(core_mutex());
  // Readiness is checked after locking, so it cannot change under that mutex before the handler
  // runs.
  if (!core_ready()) return;
  bool changed = false;
  switch (code) {
    case KOVEX_PD_EVENT_ADDED:
      changed = handle_pd_added(nqn, true);
      break;
    case KOVEX_PD_EVENT_REMOVED:
      changed = handle_pd_removed(nqn);
      break;
    case KOVEX_PD_EVENT_RESET:
      spdlog::debug("{}", "KovexService::handle_pd_reset");
      break;
    case KOVEX_PD_EVENT_ERROR:
      spdlog::debug("{}", "KovexService::handle_pd_error");
      break;
    default:
      break;
  }
  if (changed) kick_gpu_thread(false);
}
