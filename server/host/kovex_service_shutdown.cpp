// The end of the service's active life: whether a stop may proceed, and the
// shutdown in an order that keeps the GPU and the kernel driver consistent.
#include <spdlog/spdlog.h>

#include "server/base/task_group.h"
#include "server/host/kovex_service.h"
#include "server/os/os_files.h"

namespace {

// After a GPU assertion the GPU's state is kept for analysis and the process
// must be ended without an orderly stop.
bool refused_after_gpu_assertion(const IPCPage& page) {
  if (!gpu_asserted(page)) return false;
  spdlog::warn("GPU Asserted: Force shutdown required.");
  return true;
}

}  // namespace

bool KovexService::prepare_shutdown() {
  std::lock_guard g(service_mutex);
  if (!ready) return true;
  if (refused_after_gpu_assertion(*ipc_page)) return false;
  for (auto& [dg_id, dg] : dgs) {
    for (auto& [vd_id, vd] : dg->vds) {
      if (dg->is_vd_busy(vd_id) < 0) {
        spdlog::warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
        return false;
      }
    }
  }
  return true;
}

bool KovexService::shutdown() {
  std::unique_lock lock(service_mutex);
  if (!ready) return true;
  if (refused_after_gpu_assertion(*ipc_page)) return false;

  // The volumes' Windows disks go offline while the data path still runs.
  for (auto& [dg_id, dg] : dgs)
    for (auto& [vd_id, vd] : dg->vds) set_disk_offline(vd.get_dev_path(), true);

  // The worker's current pass may be waiting for the mutex.
  worker_running = false;
  lock.unlock();
  if (worker_thread.joinable()) worker_thread.join();
  lock.lock();

  for (auto& [key, user] : cached_vds) {
    if (user->remove_stripe_cache(false, nullptr) < 0)
      spdlog::warn("Failed to remove cache of DG{}/VD{}", user->dg_id, user->vd_id);
  }

  if (kick_gpu_thread(true) != 0) {
    // The GPU thread did not answer: it may still run, so nothing it uses may go.
    spdlog::error("GPU thread did not stop; the service stays as it is");
    return false;
  }
  if (gpu_thread.joinable()) gpu_thread.join();
  // What the last generation reported is taken now that it has drained:
  // the commit below must not record a member it lost as clean.
  check_gpu_reported_pds();

  // A group counts as cleanly stopped only when its members' caches were
  // flushed as the last generation ended and the driver stopped its VDs and
  // the group itself; any other keeps DGF_DIRTY and is checked at the next start.
  std::set<int32_t> stopped_cleanly;
  for (auto& [dg_id, dg] : dgs) {
    bool clean = vwc_flush_failed.count(dg_id) == 0;
    for (auto& [vd_id, vd] : dg->vds)
      if (dg->stop_vd(vd_id) != 0) clean = false;
    if (dg->stop() != 0) clean = false;
    if (clean) stopped_cleanly.insert(dg_id);
  }
  for (auto& [dg_id, dg] : dgs) {
    if (!(dg->flags & kxapi::DGF_INCONSISTENT) && stopped_cleanly.count(dg_id)) dg->flags &= ~kxapi::DGF_DIRTY;
    config->update_drive_group(*dg);
  }
  if (cc_manager) cc_manager->save_task();
  commit_config();

  dgs.clear();
  // Each drive's destructor (its SMART thread, its kernel-side objects) runs
  // on a thread of its own.
  {
    TaskGroup tasks;
    while (!pds.empty()) {
      auto node = pds.extract(pds.begin());
      std::shared_ptr<KovexPhysicalDrive> pd = std::move(node.mapped());
      tasks.add([pd = std::move(pd)]() mutable {
        pd.reset();
        return 0;
      });
    }
    tasks.wait();
  }
  ready = false;
  cleaner->run();
  return true;
}
