#pragma once
// For the tests and benchmarks that start kovex_server: a configuration as a
// previous run would have left it on the default machine in `root` — drive
// group 0, RAID5 over nvme0-nvme2 with one virtual drive, nvme3 a hot spare
// of any group — in the configuration file and in every drive's copy.
#include <filesystem>
#include <memory>
#include <string>

#include "kovexapi.pb.h"
#include "platform/machine/machine.h"
#include "platform/win/sim.h"
#include "server/base/version.h"
#include "server/drive/drive_factory.h"
#include "server/host/kovex_config.h"
#include "server/os/kovex_handle.h"

namespace kovex_seed {

inline constexpr uint64_t kSeedVdBlocks = 16384;  // 64 MiB

// "" on success, else what failed. The machine is booted in this process for
// the time it takes and gone afterwards.
inline std::string seed_default_machine(const std::string& root) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(root) / "Program Files" / "Tessavolt" / "conf");
  fs::create_directories(fs::path(root) / "Program Files" / "Tessavolt" / "logs");
  kxsim::set_root(root);
  std::string err;
  auto machine = kxsim::Machine::boot(kxsim::default_machine(), root, &err, {.serve_control_socket = false});
  if (!machine) return "machine: " + err;
  auto kernel = open_kovex_kernel_interface();
  if (!kernel) return "no kernel interface";

  KovexConfig config;
  auto& rec = config.rec();
  rec.set_config_ver(KOVEX_CONFIG_VERSION);
  rec.set_kovex_ver(static_cast<uint64_t>(parse_running_version()));
  rec.set_uuid_low(0x0123456789ABCDEFull);
  rec.set_uuid_high(0x0FEDCBA987654321ull);
  kxapi::DriveGroupConfig& dg = (*rec.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(kxapi::DGM_RAID5);
  dg.set_block_num(262144);  // 1 GiB
  dg.set_sync_pos(~0ull);
  dg.set_rebuild_speed(kxapi::RBS_HIGH);
  dg.set_uuid(0x2000);
  int n = 0;
  for (const auto& d : machine->drives()) {
    if (d.kind != "nvme") continue;
    const int id = n++;
    kxapi::PhysicalDriveConfig& pd = (*rec.mutable_pd_map_v3())[id];
    pd.set_pd_id(id);
    pd.set_guid(d.nqn);
    pd.set_pd_type(kxapi::PDT_NVME_PCI);
    pd.set_rebuild_pos(~0ull);
    pd.set_timeout_ms(20000);
    pd.set_uuid(0x1000 + id);
    if (id < 3) {
      pd.set_dg_id(0);
      pd.set_flags(kxapi::PDF_USED);
      (*dg.mutable_physical_drives_map())[id] = d.nqn;
    } else {
      pd.set_dg_id(-1);
      (*rec.mutable_hotspares())[-1].add_pd_guids(d.nqn);
    }
  }
  if (n < 4) return "the default machine has fewer than four NVMe drives";
  kxapi::VirtualDriveConfig& vd = (*dg.mutable_virtual_drives_map())[0];
  vd.set_dg_id(0);
  vd.set_vd_id(0);
  vd.set_model(KOVEX_VD_MODEL);
  vd.set_serial("00000000000ABC00");
  vd.set_nqn(std::string(KOVEX_VD_NQN_PREFIX) + KOVEX_VD_MODEL + vd.serial());
  vd.set_fw_rev(KOVEX_VD_FW_REV);
  vd.set_block_offset(0);
  vd.set_block_num(kSeedVdBlocks);
  vd.set_cache_dg_vd_id(-1);
  vd.set_uuid(0x3000);

  PhysicalDriveMap pds;
  for (const auto& [id, r] : rec.pd_map_v3()) {
    auto pd = create_physical_drive(kernel, nullptr, nullptr, nullptr, nullptr, r);
    if (!pd) return "drive " + r.guid();
    pds.emplace(pd->guid, pd);
  }
  if (config.save(&pds) != 0) return "save";
  pds.clear();
  kernel.reset();
  machine.reset();
  return {};
}

}  // namespace kovex_seed
