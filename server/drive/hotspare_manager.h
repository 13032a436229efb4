#pragma once
// HotspareManager: which physical drives stand ready to replace a failed
// member, for which drive groups (-1: any group). Loaded from the `hotspares`
// map of the stored configuration at start-up and written back by the caller,
// who then commits the configuration. Runs under the service mutex; no lock of
// its own.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kovexapi.pb.h"
#include "server/drive/physical_drive.h"

inline constexpr int HOTSPARE_ANY_DG = -1;

class HotspareManager {
 public:
  // Fills the tables from `config.hotspares`; guids that `pd_map` does not
  // hold are skipped. Each spare gets PDF_HOTSPARE and its state refreshed.
  void load_from_config(const kxapi::KovexConfig& config, const PhysicalDriveMap& pd_map);
  // Rewrites `config.hotspares` from the tables (DG ids and guids ascending).
  void save_to_config(kxapi::KovexConfig& config) const;
  // Makes `pd` a spare of `dg_ids` ({-1} for any group), extending an
  // existing spare's set.
  void add_spare(const std::shared_ptr<KovexPhysicalDrive>& pd, const std::set<int>& dg_ids);
  void remove_pd(const std::string& guid);
  void remove_dg(int dg_id);
  // 0, or -2 when the guid is no spare (`out` untouched).
  int get_spare_dgs(const std::string& guid, std::set<int>& out) const;
  // Spares in state PDS_HOTSPARE with at least `required` usable sectors, from
  // the group's own set when it is not empty, else from the spares of any
  // group. 0 with at least one candidate, -2 with none.
  int find_spares(int dg_id, uint64_t required, std::set<std::string>& out) const;

  const std::map<std::string, std::shared_ptr<KovexPhysicalDrive>>& spares() const { return spare_pds; }

 private:
  std::map<std::string, std::shared_ptr<KovexPhysicalDrive>> spare_pds;
  std::map<std::string, std::set<int>> spare_dgs;
  std::map<int, std::set<std::string>> dg_spares;
};
