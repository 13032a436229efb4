// Hot spares take the place of failed members without an administrator; the
// group then rebuilds onto the new member once the worker has kicked the GPU.
// Each replacement is committed at once, before that kick.
#include <spdlog/spdlog.h>

#include <set>
#include <string>

#include "server/drive/model_enums.h"
#include "server/host/kovex_service.h"

bool KovexService::replace_failed_pds_with_spares() {
  bool replaced = false;
  for (auto& [dg_id, dg] : dgs) {
    if (dg->state != kxapi::DGS_DEGRADED && dg->state != kxapi::DGS_PARTIALLY_DEGRADED &&
        dg->state != kxapi::DGS_RECOVERY)
      continue;
    std::set<std::string> candidates;  // ascending guid
    if (spare_manager.find_spares(dg_id, dg->get_rebuild_end_pos(), candidates) != 0) continue;
    // swap_pd changes the member list: walk a copy of it.
    const std::vector<std::shared_ptr<KovexPhysicalDrive>> members = dg->members;
    for (const auto& failed : members) {
      if (candidates.empty()) break;
      if (!failed || pd_is_in_use(failed->state)) continue;
      auto spare_it = pds.find(*candidates.begin());
      if (spare_it == pds.end()) {
        candidates.erase(candidates.begin());
        continue;
      }
      std::shared_ptr<KovexPhysicalDrive> spare = spare_it->second;
      spdlog::info("DG{}: replace failed PD{} with PD{}", dg_id, failed->pd_id, spare->pd_id);
      if (dg->swap_pd(failed, spare) < 0) {
        spdlog::error("Failed to replace PD {} with PD{}", failed->pd_id, spare->pd_id);
        continue;
      }
      pds_to_arm.insert(spare);
      queue_unmap(failed);
      spare_manager.remove_pd(spare->guid);
      spare_manager.save_to_config(config->rec());
      config->update_physical_drive(*failed);
      config->update_drive_group(*dg);
      commit_config();
      candidates.erase(spare->guid);
      replaced = true;
    }
  }
  return replaced;
}
