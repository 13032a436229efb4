/*
 * Keeps three tables in step: drives by guid, group ids by guid, and guids by group id. Loading
 * and adding fill them, removal by drive or by group takes entries out, and PDF_HOTSPARE is set or
 * cleared on the drive as it enters or leaves the first table. The search for candidates looks at
 * each drive's current state and size, so a spare that goes missing stays assigned but is not
 * offered.
 */
#include "server/drive/hotspare_manager.h"

#include <spdlog/spdlog.h>

#include "server/base/errors.h"
#include "server/drive/model_enums.h"

namespace {
void set_spare_flag(KovexPhysicalDrive& pd, bool on) {
  if (on)
    pd.flags |= kxapi::PDF_HOTSPARE;
  else
    pd.flags &= ~static_cast<uint32_t>(kxapi::PDF_HOTSPARE);
  // The state has to follow the flag at once, because find_spares selects on PDS_HOTSPARE and not
  // on the flag.
  pd.refresh_state(PD_REFRESH_DERIVE);
}
}  // namespace

void HotspareManager::load_from_config(const kxapi::KovexConfig& config, const PhysicalDriveMap& pd_map) {
  // The protocol-buffer map has no order of its own: walk it by DG id.
  const std::map<int32_t, kxapi::HotsparePDs> by_dg(config.hotspares().begin(), config.hotspares().end());
  for (const auto& [dg, list] : by_dg) {
    // Indexing creates the entry even if no guid below is accepted, so a group with an empty list
    // survives a load and a save.
    dg_spares[dg];
    for (const std::string& guid : list.pd_guids()) {
      spdlog::debug("hotpare for dg {}: {}", dg, guid);
      auto pd = pd_map.find(guid);
      if (pd == pd_map.end() || !pd->second) continue;
      dg_spares[dg].insert(guid);
      spare_dgs[guid].insert(dg);
      spare_pds[guid] = pd->second;
    }
  }
  // Runs after the walk so that a drive listed under several groups is refreshed once.
  for (auto& [guid, pd] : spare_pds) set_spare_flag(*pd, true);
}

void HotspareManager::save_to_config(kxapi::KovexConfig& config) const {
  auto* map = config.mutable_hotspares();
  map->clear();
  for (const auto& [dg, guids] : dg_spares) {
    kxapi::HotsparePDs& entry = (*map)[dg];
    for (const std::string& guid : guids) entry.add_pd_guids(guid);
  }
}

void HotspareManager::add_spare(const std::shared_ptr<KovexPhysicalDrive>& pd, const std::set<int>& dg_ids) {
  const std::string& guid = pd->guid;
  std::set<int>& dgs = spare_dgs[guid];
  for (int dg : dg_ids) {
    dgs.insert(dg);
    dg_spares[dg].insert(guid);
  }
  // The lookup above made an entry for a new guid. It must go again, or get_spare_dgs would return
  // 0 with an empty set. An existing spare has groups already, so a call without groups leaves its
  // assignments as they are.
  if (dgs.empty()) {
    // No group to serve: the drive does not become a spare.
    spare_dgs.erase(guid);
    return;
  }
  spare_pds.emplace(guid, pd);
  set_spare_flag(*pd, true);
}

void HotspareManager::remove_pd(const std::string& guid) {
  auto pd = spare_pds.find(guid);
  if (pd == spare_pds.end()) return;
  auto dgs = spare_dgs.find(guid);
  if (dgs != spare_dgs.end()) {
    for (int dg : dgs->second) {
      auto set = dg_spares.find(dg);
      // The group's entry stays even when its set becomes empty; find_spares then turns to
      // HOTSPARE_ANY_DG.
      if (set != dg_spares.end()) set->second.erase(guid);
    }
    spare_dgs.erase(dgs);
  }
  set_spare_flag(*pd->second, false);
  spare_pds.erase(pd);
}

void HotspareManager::remove_dg(int dg_id) {
  auto set = dg_spares.find(dg_id);
  if (set == dg_spares.end()) return;
  for (const std::string& guid : set->second) {
    auto dgs = spare_dgs.find(guid);
    if (dgs == spare_dgs.end()) continue;
    dgs->second.erase(dg_id);
    // A drive stops being a spare only with its last group. With groups {0, 1}, removing 0 leaves
    // {1} and the flag; removing 1 as well clears the flag and drops the drive.
    if (dgs->second.empty()) {
      auto pd = spare_pds.find(guid);
      if (pd != spare_pds.end()) {
        set_spare_flag(*pd->second, false);
        spare_pds.erase(pd);
      }
      spare_dgs.erase(dgs);
    }
  }
  // Erased last, since the loop above walks the set this entry owns.
  dg_spares.erase(set);
}

int HotspareManager::get_spare_dgs(const std::string& guid, std::set<int>& out) const {
  auto it = spare_dgs.find(guid);
  if (it == spare_dgs.end()) return -kovex::KX_ENOENT;
  out = it->second;
  return 0;
}

int HotspareManager::find_spares(int dg_id, uint64_t required, std::set<std::string>& out) const {
  const std::set<std::string>* chosen = nullptr;
  auto own = dg_spares.find(dg_id);
  if (own != dg_spares.end() && !own->second.empty()) {
    chosen = &own->second;
  } else {
    auto any = dg_spares.find(HOTSPARE_ANY_DG);
    if (any != dg_spares.end()) chosen = &any->second;
  }
  if (!chosen) return -kovex::KX_ENOENT;
  // Reached only once a set is chosen: with neither an own set nor an any-group entry, the
  // caller's old content stays in place.
  out.clear();
  for (const std::string& guid : *chosen) {
    auto pd = spare_pds.find(guid);
    if (pd == spare_pds.end()) continue;
    const KovexPhysicalDrive& d = *pd->second;
    spdlog::debug("hotspare {}: state {} sects {} required {}", guid, pd_state_name(d.state), d.usable_sectors,
                  required);
    if (d.state == kxapi::PDS_HOTSPARE && d.usable_sectors >= required) out.insert(guid);
  }
  return out.empty() ? -kovex::KX_ENOENT : 0;
}
