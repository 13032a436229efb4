// The worker thread: one pass about every second for the whole active life of
// the service. Under service_mutex it follows what the GPU reported through
// the shared page, replaces failed members by hot spares, runs the
// consistency-check scheduler, polls SMART data, kicks the GPU thread when any
// of that changed the model and keeps the event log short; after the pass,
// without the mutex, it makes the report of a GPU assertion.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "server/base/clock.h"
#include "server/drive/member_trust.h"
#include "server/drive/model_enums.h"
#include "server/host/kovex_service.h"

namespace {
// A busy service mutex delays the checks by at most this long.
constexpr auto kChecksMaxDelay = std::chrono::seconds(3);
// Passes between two SMART polls and between two looks at the event log's length.
constexpr uint64_t kSmartPollPasses = 32;
constexpr uint64_t kEventTrimPasses = 8;
constexpr int kEventLogKeep = 1000;
}  // namespace

void KovexService::worker_thread_main() {
  spdlog::info("worker thread: started");
  gpu->select_device();
  last_checks_ = kovex::Clock::get().steady_now();
  while (worker_running.load()) {
    worker_pass();
    if (links_.worker_sleep)
      links_.worker_sleep();
    else
      kovex::Clock::get().sleep_for(std::chrono::seconds(1));
    pass_count.fetch_add(1);
  }
}

void KovexService::worker_pass() {
  {
    std::unique_lock lock(service_mutex, std::try_to_lock);
    if (!lock.owns_lock() && kovex::Clock::get().steady_now() - last_checks_ > kChecksMaxDelay) lock.lock();
    if (lock.owns_lock()) {
      last_checks_ = kovex::Clock::get().steady_now();
      run_checks();
    }
  }
  handle_gpu_assertion();
}

void KovexService::run_checks() {
  const bool retry = save_pending_;
  const uint64_t commits_before = commit_attempts_;
  // The kernels' reports first: nothing this pass publishes may put a member
  // they lost back into use. Each check commits each change it makes.
  const bool a = check_gpu_reported_pds();
  const bool b = check_background_progress();
  const bool c = replace_failed_pds_with_spares();
  const bool d = run_cc_schedule();
  const bool e = poll_pd_smart();
  bool kick = a || b || c || d || e;
  if (retry && commit_attempts_ == commits_before) {
    // A save that failed, here or in a request, is made again in each pass
    // until it succeeds; the drives it takes offline leave with a kick.
    bool offlined = false;
    commit_config_impl(&offlined, false);
    kick = kick || offlined;
  }
  if (save_pending_ && !retry)
    spdlog::error("worker thread: the configuration could not be saved; trying again in the next pass");
  else if (!save_pending_ && retry)
    spdlog::info("worker thread: the configuration is saved again");
  if (kick) kick_gpu_thread(false);
  if (pass_count.load() % kEventTrimPasses == 0 && event_db && event_db->count_events() > kEventLogKeep)
    event_db->purge_events(0, -1);
}

bool KovexService::check_gpu_reported_pds() { return take_gpu_reports(~0u, true); }

bool KovexService::take_gpu_reports(uint32_t instances, bool commit) {
  if (!ipc_page) return false;
  bool changed = false;
  for (auto& [guid, pd] : pds) {
    if (pd->kernel_id < 0 || pd->kernel_id >= static_cast<int32_t>(kMaxDriveInstances) ||
        !((instances >> pd->kernel_id) & 1u))
      continue;
    const uint32_t report = kernel_report(*pd);
    if (report == 0) continue;
    const int32_t inst = pd->kernel_id;
    spdlog::warn("DG{}/PD{}(Inst:{}) {} reported by GPU", pd->dg_id, pd->pd_id, inst,
                 report == kPDConditionFailed ? "failed" : "missing");
    int rc = 0;
    if (!take_kernel_report(*pd, group_of(*pd), report, &rc)) {
      if (rc < 0) spdlog::warn("PD{}(Inst:{}): hot-remove failed: {}", pd->pd_id, inst, rc);
      continue;
    }
    if (report == kPDConditionMissing) {
      spdlog::info("PD{}(Inst:{}): hot-removed", pd->pd_id, inst);
      queue_unmap(pd);
    }
    config->update_physical_drive(*pd);
    if (commit) commit_config();
    changed = true;
  }
  return changed;
}

bool KovexService::check_background_progress() {
  if (!ipc_page) return false;
  const int16_t g = ipc_load(ipc_page->bg_dg_id);
  if (g < 0) return false;
  auto it = dgs.find(g);
  if (it == dgs.end()) return false;
  KovexDriveGroup& dg = *it->second;
  const uint64_t pos = ipc_load(ipc_page->bg_pos);
  const uint64_t end = ipc_load(ipc_page->bg_end);

  if (dg.state == kxapi::DGS_INIT || dg.state == kxapi::DGS_RESYNC) {
    spdlog::debug("DG{}: {} {}/{}", g, dg.state == kxapi::DGS_RESYNC ? "resync" : "init", pos, end);
    if (!dg.sync_restart_pending) dg.sync_pos = pos;
    if (notifier) notifier->Notify({kxapiv2::KOVEX_DG});
    if (pos != end) return false;
    dg.complete_sync();
    dg.publish_to_gpu();
    config->update_drive_group(dg);
    commit_config();
    return true;
  }

  if (dg.state == kxapi::DGS_RECOVERY) {
    std::vector<std::shared_ptr<KovexPhysicalDrive>> rebuilt;
    const int32_t count = std::clamp(ipc_load(ipc_page->rebuild_count), 0, static_cast<int32_t>(kMaxDriveInstances));
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t inst = ipc_load(ipc_page->rebuild_inst[i]);
      std::shared_ptr<KovexPhysicalDrive> pd = dg.find_pd_by_instance(inst);
      if (!pd) {
        spdlog::error("PDInst{}: failed to get rebuild pd", inst);
        continue;
      }
      spdlog::debug("PD{}: rebuild {}/{}", pd->pd_id, pos, end);
      if (pos != end)
        pd->update_rebuild_progress(pos);
      else if (rebuild_completes(*pd))
        pd->finish_rebuild();
      else
        spdlog::debug("PD{}: rebuild ended with the member lost", pd->pd_id);
      rebuilt.push_back(pd);
    }
    if (notifier) notifier->Notify({kxapiv2::KOVEX_PD, kxapiv2::KOVEX_DG});
    if (pos != end) return false;
    dg.publish_to_gpu();
    for (const auto& pd : rebuilt) config->update_physical_drive(*pd);
    commit_config();
    return true;
  }
  return false;
}

bool KovexService::run_cc_schedule() {
  if (!cc_manager || !cc_manager->schedule_tick(dgs, ipc_page, gpu)) return false;
  commit_config();
  return true;
}

bool KovexService::poll_pd_smart() {
  if (pass_count.load() % kSmartPollPasses != 0) return false;
  bool removed = false;
  for (auto& [guid, pd] : pds) {
    if (!pd->update_smart()) continue;
    removed = true;
    if (pd->dg_id >= 0) queue_unmap(pd);
  }
  return removed;
}
