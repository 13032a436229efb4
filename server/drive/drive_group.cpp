/*
 * Models a RAID group: its members, its space for virtual drives, its sync progress and the state
 * it shows to the GPU. create_dg settles the flags and start position, resets members and
 * publishes the new group. From then on the member states and the group flags are the inputs:
 * derive_state turns them into one group state, update_state stores it and records changes, and
 * publish_to_gpu writes the result to the pending slot of the shared page. Methods that change
 * members, flags or positions do not publish, so their effect reaches the slot at the next
 * publish_to_gpu.
 */
#include "server/drive/drive_group.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "server/base/errors.h"
#include "server/base/task_group.h"
#include "server/drive/model_enums.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/drive/other_drives.h"
#include "server/events/event_catalogue.h"
#include "server/events/event_db.h"
#include "server/os/kdrv.h"
#include "server/os/device_bytes.h"
#include "server/os/os_files.h"

namespace {

// Also the number of lost members that derive_state tolerates in the parity modes.
uint32_t parity_of(uint32_t mode) {
  if (mode == kxapi::DGM_RAID6) return 2;
  if (mode == kxapi::DGM_RAID5) return 1;
  return 0;
}

bool is_online(const std::shared_ptr<KovexPhysicalDrive>& pd) { return pd->state == kxapi::PDS_ONLINE; }
bool is_rebuilding(const std::shared_ptr<KovexPhysicalDrive>& pd) { return pd->state == kxapi::PDS_REBUILD; }
// In derive_state this flag separates FAILED from OFFLINE when too many members are down: stale
// data fails the group for good, while members that are merely away may return.
bool is_stale(const std::shared_ptr<KovexPhysicalDrive>& pd) { return pd->flags & kxapi::PDF_DEGRADED; }

// Deallocated blocks of the drive are known to read back as zeroes.
bool dealloc_reads_zero(const KovexPhysicalDrive& pd) {
  // Drives of other kinds fall through to false, so one such member keeps create_dg from replacing
  // the initialisation by deallocation.
  if (auto* nvme = dynamic_cast<const NVMePCIDrive*>(&pd)) return nvme->caps & NVME_CAP_DEALLOC_ZEROES;
  if (auto* fabric = dynamic_cast<const NVMeFabricDrive*>(&pd)) return fabric->caps & NVME_CAP_DEALLOC_ZEROES;
  return false;
}

// Runs one job per member and gathers TaskGroup's result; a job that cannot be
// started counts as a failure of its own.
template <typename Job>
int for_each_member(const std::vector<std::shared_ptr<KovexPhysicalDrive>>& members, Job job) {
  TaskGroup tg;
  int rc = 0;
  for (const auto& m : members) {
    try {
      // The job captures its own copy of the shared pointer, so the drive lives until its job has
      // finished with it.
      tg.add([m, job] { return job(m); });
    } catch (const std::exception& e) {
      spdlog::error("PD{}: cannot start a member job: {}", m->pd_id, e.what());
      rc = -kovex::KX_ENOMEM;
    }
  }
  const int waited = tg.wait();
  // A failure reported by wait() takes precedence; the start failure shows only when wait() gives
  // 0.
  return waited != 0 ? waited : rc;
}

bool mul_ok(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

}  // namespace

void KovexDriveGroup::record_dg_event(uint64_t code, uint32_t dg_id, const std::string* st_old) const {
  // Without an opened event log the group works on and its events are dropped.
  if (!event_db) return;
  EventKeys keys{{"dg_id", std::to_string(dg_id)}};
  if (st_old) keys["st_old"] = *st_old;
  event_db->add_event(code, keys);
}

// ---- construction ---------------------------------------------------------------------

KovexDriveGroup::KovexDriveGroup(uint32_t dg_id_, uint32_t mode_, uint64_t block_num_,
                                 std::vector<std::shared_ptr<KovexPhysicalDrive>> members_, IPCPage* ipc_,
                                 std::shared_ptr<KovexHandle> kernel_, uint32_t flags_, uint64_t uuid_,
                                 uint64_t sync_pos_, uint32_t rebuild_speed_)
    : dg_id(dg_id_),
      mode(mode_),
      parity_count(parity_of(mode_)),
      block_num(block_num_),
      free_block_num(block_num_),
      used_block_num(0),
      members(std::move(members_)),
      ipc(ipc_),
      kernel(std::move(kernel_)),
      flags(flags_),
      rebuild_speed(rebuild_speed_),
      sync_pos(sync_pos_),
      uuid(uuid_),
      event_db(KovexEventDB::opened()) {
  // One member that is forced to host memory marks the whole group.
  for (const auto& m : members) {
    if (m->host_memory_forced) host_memory_forced = 1;
  }
  // Sets one stripe aside at creation by counting it as used. A 32-member RAID6 group has 30 data
  // drives, so with 1048576 blocks 30 become used and 1048546 stay free. If the stripe does not
  // fit, both counters stay as they were.
  if (flags & kxapi::DGF_SKIP_HEAD_STRIPE) {
    const int ddc = data_drive_count();
    if (ddc > 0 && static_cast<uint64_t>(ddc) <= free_block_num) {
      used_block_num += static_cast<uint64_t>(ddc);
      free_block_num -= static_cast<uint64_t>(ddc);
    } else {
      spdlog::error("DG{}: cannot keep a head stripe of {} blocks in {} blocks", dg_id, ddc, block_num);
    }
  }
}

KovexDriveGroup::~KovexDriveGroup() {
  // Explicit order: the virtual drives go while the group still holds the kernel handle and its
  // members.
  vds.clear();
  kernel.reset();
  members.clear();
}

std::unique_ptr<KovexDriveGroup> create_dg(uint32_t dg_id, uint32_t mode, uint64_t block_num,
                                           std::vector<std::shared_ptr<KovexPhysicalDrive>> members, IPCPage* ipc,
                                           std::shared_ptr<KovexHandle> kernel, uint32_t flags, uint64_t uuid,
                                           uint64_t sync_pos, uint32_t init_type, uint32_t rebuild_speed,
                                           DgOrigin origin) {
  spdlog::info("DG{}: Create DG{} start", dg_id, dg_id);
  if (flags & kxapi::DGF_INCONSISTENT) {
    // Kept as stored: a failed group stays failed.
  } else if (!(flags & kxapi::DGF_DIRTY)) {
    // The flag stays set while the group is in use, so finding it already set on entry leads to
    // the branch below. Here the stored sync position is kept and the pass can go on from it.
    flags |= kxapi::DGF_DIRTY;
  } else {
    // Not closed cleanly: the copies may differ anywhere.
    sync_pos = 0;
    // RAID0 has no second copy or parity to bring in line, and a group still initialising starts
    // again from 0 anyway.
    if (!(flags & kxapi::DGF_INIT) && mode != kxapi::DGM_RAID0) flags |= kxapi::DGF_RESYNC;
  }

  bool rotational = false;
  for (const auto& m : members) rotational = rotational || m->is_rotational();

  if (flags & kxapi::DGF_INIT) {
    // Any progress, an explicit initialisation type or a rotational member rules the shortcut out.
    if (sync_pos == 0 && init_type == kxapi::DGIT_DEFAULT && !rotational) {
      // Deallocation replaces the initialisation only for a new group (no
      // virtual drive can hold data yet) whose members all read deallocated
      // blocks back as zeroes.
      bool zeroes = !members.empty();
      for (const auto& m : members) zeroes = zeroes && dealloc_reads_zero(*m);
      if (origin != DgOrigin::created) {
        spdlog::debug("DG{}: restored group is initialised, not deallocated", dg_id);
      } else if (!zeroes) {
        spdlog::info("DG{}: not every member reads deallocated blocks as zeroes; initialising", dg_id);
      } else {
        // A member that is not online counts as a failure, so a single one sends the whole group
        // back to normal initialisation.
        const int rc = for_each_member(members, [](const std::shared_ptr<KovexPhysicalDrive>& m) {
          return m->state == kxapi::PDS_ONLINE ? m->dealloc() : -kovex::KX_ENOENT;
        });
        if (rc == 0) {
          // The same end state that complete_sync leaves: no position and no initialisation flags.
          sync_pos = KOVEX_NO_POS;
          flags &= ~static_cast<uint32_t>(kxapi::DGF_INIT | kxapi::DGF_ZERO_INIT);
          spdlog::info("DG{}: members deallocated; no initialisation needed", dg_id);
        } else {
          spdlog::info("DG{}: member deallocation failed ({}); initialising", dg_id, rc);
        }
      }
    }
    // DGF_INIT is tested again because a successful deallocation has just cleared it.
    if ((flags & kxapi::DGF_INIT) &&
        (init_type == kxapi::DGIT_FOREGROUND || (init_type == kxapi::DGIT_DEFAULT && rotational)))
      flags |= kxapi::DGF_ZERO_INIT;
  }

  // Must come before the members are moved into the group. NVMe PCI members are passed over, and
  // the result is not used, so a failing reset does not stop the group from being built.
  for_each_member(members, [](const std::shared_ptr<KovexPhysicalDrive>& m) {
    return m->pd_type == kxapi::PDT_NVME_PCI ? 0 : m->reset();
  });

  spdlog::info("DG{}: Create DG{} end", dg_id, dg_id);
  auto dg = std::make_unique<KovexDriveGroup>(dg_id, mode, block_num, std::move(members), ipc, std::move(kernel),
                                              flags, uuid, sync_pos, rebuild_speed);
  // Derives the first state and fills the pending slot before the caller gets the group.
  dg->publish_to_gpu();
  return dg;
}

// ---- the kernel driver's side --------------------------------------------------------------

int KovexDriveGroup::start(const std::shared_ptr<DriveDMASpace>&) {
  spdlog::info("DG{}: Start DG{} start", dg_id, dg_id);
  KdrvDgCreateReq req{};
  req.blocks = block_num;
  req.dg_id = dg_id;
  const int rc = kdrv_dg_create(kernel, req);
  if (rc != 0) {
    spdlog::error("DG{}: Can not create DG in kernel module: {}", dg_id, rc);
    return rc;
  }
  uint64_t bytes = 0;
  // The byte count is for the log only and saturates: from 2^52 blocks on, the product no longer
  // fits 64 bits.
  if (!mul_ok(block_num, 4096, &bytes)) bytes = std::numeric_limits<uint64_t>::max();
  spdlog::info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id, dg_id, raid_level_name(mode), bytes);
  return 0;
}

int KovexDriveGroup::stop() {
  spdlog::info("DG{}: Stop DG{} start", dg_id, dg_id);
  const int rc = kdrv_dg_destroy(kernel, dg_id);
  if (rc != 0) {
    spdlog::error("DG{}: Can not destroy DG in kernel module", dg_id);
    return rc;
  }
  spdlog::info("DG{}: Stop DG{} end", dg_id, dg_id);
  return 0;
}

int KovexDriveGroup::reset() {
  spdlog::info("DG{}: Reset DG{} start", dg_id, dg_id);
  const int rc = kdrv_dg_reset(kernel, dg_id);
  // Only negative codes are failures here and a positive one ends as 0, unlike start and stop,
  // which pass on any nonzero code.
  if (rc < 0) {
    spdlog::error("DG{}: Can not reset DG in kernel module", dg_id);
    return rc;
  }
  spdlog::info("DG{}: Reset DG{} end", dg_id, dg_id);
  return 0;
}

void KovexDriveGroup::destroy() {
  spdlog::info("DG{}: Delete DG{} start", dg_id, dg_id);
  // Covers the model's side alone; the kernel driver's group is taken down by stop().
  if (!vds.empty()) {
    // The handlers delete every VD first; a group with data stays intact.
    spdlog::error("DG{}: Deleting DG which contains VD", dg_id);
    return;
  }
  for (const auto& m : members) m->unbind_from_dg();
  members.clear();
  // A member count of 0 is also how publish_to_gpu marks a group that is not active.
  if (ipc && dg_id < KOVEX_MAX_DGS) ipc->dg_pending[dg_id].member_count = 0;
  if (auto cc = drive_model_links().cc) cc->clear_dg_cc_error(dg_id);
  spdlog::info("DG{}: Delete DG{} end", dg_id, dg_id);
}

// ---- members ---------------------------------------------------------------------------------

int KovexDriveGroup::remove_pd(const std::shared_ptr<KovexPhysicalDrive>& pd) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i]->guid == pd->guid) {
      pd->unbind_from_dg();
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
      // The index can be handed to replace_pd to put another drive in the same place. The place
      // matters: derive_state pairs RAID10 members by position.
      return static_cast<int>(i);
    }
  }
  return -kovex::KX_ENOENT;
}

void KovexDriveGroup::replace_pd(std::shared_ptr<KovexPhysicalDrive> pd, int index) {
  pd->bind_to_dg(static_cast<int>(dg_id), 1);
  pd->reset();
  // A negative index or one past the end appends.
  const size_t at = index < 0 ? members.size() : std::min(static_cast<size_t>(index), members.size());
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(at), std::move(pd));
}

int KovexDriveGroup::swap_pd(const std::shared_ptr<KovexPhysicalDrive>& old_pd,
                             std::shared_ptr<KovexPhysicalDrive> new_pd) {
  auto it = std::find_if(members.begin(), members.end(),
                         [&](const std::shared_ptr<KovexPhysicalDrive>& m) { return m->guid == old_pd->guid; });
  if (it == members.end()) return -kovex::KX_ENOENT;
  // The new drive is bound and reset while the old one is still a member, so a failed reset leaves
  // the group's membership as it was.
  new_pd->bind_to_dg(static_cast<int>(dg_id), 1);
  const int rc = new_pd->reset();
  if (rc != 0) {
    new_pd->unbind_from_dg();
    return rc;
  }
  // Must precede the assignment: `old_pd` is a reference and may be the very slot that is
  // overwritten, after which it would name the new drive.
  old_pd->unbind_from_dg();
  *it = std::move(new_pd);
  return 0;
}

std::shared_ptr<KovexPhysicalDrive> KovexDriveGroup::find_pd_by_instance(int32_t instance) const {
  for (const auto& m : members) {
    if (m->kernel_id == instance) return m;
  }
  return nullptr;
}

// ---- sizes and positions ----------------------------------------------------------------------

int KovexDriveGroup::data_drive_count() const {
  // The result can be zero or negative: an empty RAID5 group and a one-member RAID6 group both
  // give -1, as does an unknown mode. Callers therefore test for a positive count before using it
  // as a stripe width.
  const int n = static_cast<int>(members.size());
  switch (mode) {
    case kxapi::DGM_RAID0:
    case kxapi::DGM_RAID10:
      // RAID10 counts all its members, as RAID0 does, so the stripe in align_vd_size is n blocks
      // wide in both.
      return n;
    case kxapi::DGM_RAID1:
      return 1;
    case kxapi::DGM_RAID5:
      return n - 1;
    case kxapi::DGM_RAID6:
      return n - 2;
    default:
      return -1;
  }
}

uint64_t KovexDriveGroup::align_vd_size(uint64_t bytes) const {
  const int ddc = data_drive_count();
  if (ddc <= 0) {
    spdlog::error("DG{}: no data members to lay out a VD on (mode {}, {} members)", dg_id, mode, members.size());
    return 0;
  }
  // Rounds up to whole stripes of 4096-byte blocks and returns blocks. With 8 RAID6 members the
  // stripe is 6 * 4096 = 24576 bytes; 100000 bytes leave a remainder of 1696, grow by 22880 to
  // 122880 and give 30 blocks. A result of 0 means an error or a request for 0 bytes.
  const uint64_t stripe = static_cast<uint64_t>(ddc) * 4096;
  const uint64_t rem = bytes % stripe;
  if (rem != 0) {
    const uint64_t add = stripe - rem;
    // Compared before adding, because the unsigned sum would wrap round to a small size.
    if (bytes > std::numeric_limits<uint64_t>::max() - add) {
      spdlog::error("Cannot align VD size of {} bytes", bytes);
      return 0;
    }
    spdlog::info("Align VD size from {} bytes to {} bytes", bytes, bytes + add);
    bytes += add;
  }
  return bytes / 4096;
}

uint64_t KovexDriveGroup::get_rebuild_end_pos() const {
  // Works out how far one member is used, first in 4096-byte blocks and then in units of an eighth
  // of that. Ten RAID6 members sharing 1048576 blocks hold 1048576 / 8 = 131072 blocks each, so
  // the end is 1048576. Too few members for the mode give 0.
  const uint64_t n = members.size();
  uint64_t per_member = 0;
  switch (mode) {
    case kxapi::DGM_RAID0:
      per_member = n ? block_num / n : 0;
      break;
    case kxapi::DGM_RAID1:
      per_member = block_num;
      break;
    case kxapi::DGM_RAID10: {
      // Every block is stored twice, so the members share double the size: 1000 blocks on 4
      // members make 500 each and an end position of 4000.
      uint64_t twice = 0;
      if (!mul_ok(block_num, 2, &twice)) {
        spdlog::error("DG{}: size {} blocks out of range", dg_id, block_num);
        return 0;
      }
      per_member = n ? twice / n : 0;
      break;
    }
    case kxapi::DGM_RAID5:
      per_member = n > 1 ? block_num / (n - 1) : 0;
      break;
    case kxapi::DGM_RAID6:
      per_member = n > 2 ? block_num / (n - 2) : 0;
      break;
    default:
      spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
      return 0;
  }
  uint64_t sectors = 0;
  if (!mul_ok(per_member, 8, &sectors)) {
    spdlog::error("DG{}: size {} blocks out of range", dg_id, block_num);
    return 0;
  }
  return sectors;
}

uint64_t KovexDriveGroup::get_sync_end_pos() const {
  const uint64_t end = get_rebuild_end_pos();
  // A RAID10 pass covers half the rebuild range unless it zeroes the members: an end of 4000
  // becomes 2000. The other modes use the full range.
  if (mode == kxapi::DGM_RAID10 && !(flags & kxapi::DGF_ZERO_INIT)) return end / 2;
  return end;
}

// ---- virtual drives ----------------------------------------------------------------------------

KovexVirtualDrive* KovexDriveGroup::find_vd(int vd_id) {
  auto it = vds.find(vd_id);
  return it == vds.end() ? nullptr : &it->second;
}

KovexVirtualDrive* KovexDriveGroup::find_vd_by_block(uint64_t block) {
  // Relies on offsets rising with the VD id. Going from the highest id down, a block past the
  // current VD's end lies in a gap or after the last VD, so the search can stop. With VDs at 0-99
  // and 200-299, block 150 passes over the second and stops with null at the first.
  for (auto it = vds.rbegin(); it != vds.rend(); ++it) {
    KovexVirtualDrive& vd = it->second;
    if (block >= vd.block_offset + vd.block_num) return nullptr;
    if (block >= vd.block_offset) return &vd;
  }
  return nullptr;
}

int KovexDriveGroup::delete_vd(int vd_id) {
  spdlog::info("DG{}: Delete VD{} start", dg_id, vd_id);
  auto it = vds.find(vd_id);
  if (it == vds.end()) {
    spdlog::error("DG{}: Can not remove nonexistent VD{}", dg_id, vd_id);
    return -1;
  }
  // Capped at the used count so that the unsigned subtraction below cannot wrap.
  const uint64_t n = std::min(it->second.block_num, used_block_num);
  free_block_num += n;
  used_block_num -= n;
  last_vd_id -= 1;
  vds.erase(it);
  spdlog::info("DG{}: Delete VD{} end, DG free = {} bytes", dg_id, vd_id, free_block_num * 4096);
  return 0;
}

int KovexDriveGroup::stop_vd(int vd_id) {
  KovexVirtualDrive* vd = find_vd(vd_id);
  if (!vd) {
    spdlog::error("DG{}: Can not stop nonexistent VD{}", dg_id, vd_id);
    return -1;
  }
  return vd->stop();
}

int KovexDriveGroup::is_vd_busy(int vd_id) {
  KovexVirtualDrive* vd = find_vd(vd_id);
  if (!vd) {
    spdlog::error("DG{}: Can not check nonexistent VD{}", dg_id, vd_id);
    // Nonzero as well, so a caller that tests only for nonzero takes an unknown VD for a busy one.
    return -1;
  }
  return vd->check_open();
}

std::string KovexDriveGroup::make_vd_serial(int vd_id, uint64_t n) const {
  // The serial is a 64-bit FNV-1a hash of the mode, the member guids in order, the VD id and `n`,
  // printed as 16 hex digits. The same inputs give the same serial, but a changed or reordered
  // member gives another, so it cannot be recomputed after a swap.
  std::string text = std::to_string(mode);
  for (const auto& m : members) text += m->guid;
  text += std::to_string(vd_id);
  text += std::to_string(n);
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("{:016X}", hash);
}

// ---- other operations ----------------------------------------------------------------------------

int KovexDriveGroup::flush_vwc() {
  std::vector<std::shared_ptr<KovexPhysicalDrive>> targets;
  for (const auto& m : members) {
    if (!pd_is_in_use(m->state)) continue;
    // Starts at 0 and the call's result is not looked at, so a drive that fails without writing a
    // value counts as having no write cache enabled.
    uint8_t on = 0;
    m->get_vwc(&on);
    if (on != 1) {
      spdlog::debug("DG{}: PD{} vwc not enabled; skip flush", dg_id, m->pd_id);
      continue;
    }
    spdlog::info("DG{}: flush vwc-on PD{}", dg_id, m->pd_id);
    targets.push_back(m);
  }
  const int rc = for_each_member(targets, [](const std::shared_ptr<KovexPhysicalDrive>& m) {
    KdrvInternalIoReq req{};
    req.op = KDRV_IO_FLUSH;
    req.len = 4096;
    return m->internal_io(req);
  });
  // Any member's failure becomes -1; the original code is not passed on.
  return rc != 0 ? -1 : 0;
}

bool KovexDriveGroup::set_rebuild_speed(uint32_t speed) {
  if (speed == rebuild_speed) return false;
  rebuild_speed = speed;
  // True means the new speed concerns work now under way: a rebuild, an initialisation, a resync
  // or, below, a check. The speed is stored in either case, and nothing is published here.
  if (state == kxapi::DGS_RECOVERY || state == kxapi::DGS_INIT || state == kxapi::DGS_RESYNC) return true;
  // Reads the active slot, whereas publish_to_gpu writes the pending one, so this reflects what is
  // in force and not what was last prepared.
  if (ipc && dg_id < KOVEX_MAX_DGS && ipc->dg_active[dg_id].cc_policy != 0) return true;
  return false;
}

void KovexDriveGroup::complete_sync() {
  // Returning here keeps the position and the INIT and RESYNC flags, so the group still counts as
  // unsynchronised. update_state clears the marker.
  if (sync_restart_pending) {
    // A member came back while the resync ran: the pass starts again from 0
    // rather than ending with that member never synchronised.
    spdlog::info("DG{}: sync pass restarts from {}", dg_id, sync_pos);
    return;
  }
  sync_pos = KOVEX_NO_POS;
  // The stored state still shows the old pass until update_state runs again.
  flags &= ~static_cast<uint32_t>(kxapi::DGF_INIT | kxapi::DGF_RESYNC | kxapi::DGF_ZERO_INIT);
  // A rebuilding member keeps its position: the pass wrote the members it
  // could read, not this one, which only its rebuild brings up to the end
  // (the group goes on to recover it).
  if (auto cc = drive_model_links().cc) cc->clear_dg_cc_error(dg_id);
}

int KovexDriveGroup::set_readonly(bool on) {
  // The flag changes first and stays changed even if a disk refuses; the loop goes on to the
  // remaining VDs and the last failure is returned.
  if (on)
    flags |= kxapi::DGF_READONLY;
  else
    flags &= ~static_cast<uint32_t>(kxapi::DGF_READONLY);
  int result = 0;
  for (auto& [id, vd] : vds) {
    const std::string path = vd.get_dev_path();
    if (path.empty() || path == "N/A") continue;
    const int rc = set_disk_readonly(path, on);
    if (rc != 0) {
      spdlog::warn("Failed to set readonly {} of DG{}/VD{}", on, dg_id, id);
      result = rc;
    }
  }
  return result;
}

// ---- state and publication ---------------------------------------------------------------------

uint32_t KovexDriveGroup::derive_state(uint32_t& f) const {
  // `f` is both input and output: failing a group or dropping a needless resync changes the flags.
  // The mode's rules judge the members first, then rescue, initialisation and resync adjust the
  // result in that order.
  const bool rescue = f & kxapi::DGF_RESCUE;
  const bool init = f & kxapi::DGF_INIT;
  const bool resync = f & kxapi::DGF_RESYNC;
  const size_t n = members.size();
  uint32_t st = kxapi::DGS_OPTIMAL;
  bool redundant = false;

  // A group marked inconsistent fails without a look at its members, and its flags stay untouched.
  // Only rescue mode gets past this.
  if ((f & kxapi::DGF_INCONSISTENT) && !rescue) {
    st = kxapi::DGS_FAILED;
  } else {
    bool stopped = false;
    bool partial = false;
    // A member that is not online is lost unless rescue mode lets a
    // rebuilding member count while the group is not offline.
    auto lost = [&](const std::shared_ptr<KovexPhysicalDrive>& m) {
      return !(rescue && is_rebuilding(m) && st != kxapi::DGS_OFFLINE);
    };
    switch (mode) {
      case kxapi::DGM_RAID0:
        // Without redundancy one member that is not online takes the group down. A stale one makes
        // it FAILED and ends the scan; otherwise the scan goes on, as a later member may be stale.
        for (const auto& m : members) {
          if (is_online(m)) continue;
          if (rescue) {
            if (!is_rebuilding(m)) st = kxapi::DGS_OFFLINE;
          } else if (is_stale(m)) {
            st = kxapi::DGS_FAILED;
            stopped = true;
            break;
          } else {
            st = kxapi::DGS_OFFLINE;
          }
        }
        break;
      case kxapi::DGM_RAID1: {
        // `present` counts online and rebuilding copies, `online` only the former. Two present
        // copies make the group redundant, and two online ones also allow the partial state. With
        // three members of which one is offline, the loop ends at DEGRADED and the last step makes
        // it PARTIALLY_DEGRADED; with two members it stays DEGRADED.
        size_t present = 0, online = 0, lost_n = 0, degraded = 0;
        for (const auto& m : members) {
          if (is_online(m)) {
            ++present;
            ++online;
            if (present >= 2) redundant = true;
            if (online >= 2) partial = redundant = true;
            continue;
          }
          if (is_rebuilding(m)) {
            ++present;
            if (present >= 2) redundant = true;
          }
          if (!rescue && is_stale(m)) {
            ++degraded;
            if (init) {
              st = kxapi::DGS_FAILED;
              stopped = true;
              break;
            }
          }
          if (lost(m)) {
            ++lost_n;
            if (init) {
              st = kxapi::DGS_OFFLINE;
              // The scan goes on because a later stale member still has to turn OFFLINE into
              // FAILED.
              continue;
            }
          }
          if (degraded == n) {
            st = kxapi::DGS_FAILED;
            stopped = true;
            break;
          }
          if (lost_n == n) {
            st = kxapi::DGS_OFFLINE;
            stopped = true;
            break;
          }
          // RECOVERY sticks: once a rebuilding member has been seen, a further lost one does not
          // bring the state back to DEGRADED. The parity modes follow the same rule.
          st = (is_rebuilding(m) || st == kxapi::DGS_RECOVERY) ? kxapi::DGS_RECOVERY : kxapi::DGS_DEGRADED;
        }
        if (!stopped && st == kxapi::DGS_DEGRADED && partial) st = kxapi::DGS_PARTIALLY_DEGRADED;
        break;
      }
      case kxapi::DGM_RAID5:
      case kxapi::DGM_RAID6: {
        const size_t p = parity_count;
        size_t not_online = 0, lost_n = 0, degraded = 0;
        partial = true;
        for (const auto& m : members) {
          if (is_online(m)) continue;
          ++not_online;
          if (!rescue && is_stale(m)) {
            ++degraded;
            // Unfinished parity cannot stand in for a member, so during an initialisation or
            // resync a single loss is already too many.
            if (init || resync) {
              st = kxapi::DGS_FAILED;
              stopped = true;
              break;
            }
          }
          if (lost(m)) {
            ++lost_n;
            if (init || resync) {
              st = kxapi::DGS_OFFLINE;
              continue;
            }
          }
          // Partial means that some parity is still left over. RAID6 with one member down is
          // PARTIALLY_DEGRADED and with two DEGRADED; RAID5 goes straight to DEGRADED with its
          // first.
          if (not_online >= p) partial = false;
          if (degraded > p) {
            st = kxapi::DGS_FAILED;
            stopped = true;
            break;
          }
          // Rebuilding members count as lost too outside rescue mode. In RAID6 a third one takes
          // the group OFFLINE, or FAILED by the test above if all three are stale.
          if (lost_n > p) {
            st = kxapi::DGS_OFFLINE;
            stopped = true;
            break;
          }
          st = (is_rebuilding(m) || st == kxapi::DGS_RECOVERY) ? kxapi::DGS_RECOVERY : kxapi::DGS_DEGRADED;
        }
        if (!stopped && st == kxapi::DGS_DEGRADED && partial) st = kxapi::DGS_PARTIALLY_DEGRADED;
        break;
      }
      case kxapi::DGM_RAID10: {
        // One online copy with the other not online.
        auto one_copy = [&](bool other_rebuilding) {
          if (other_rebuilding || st == kxapi::DGS_RECOVERY) {
            st = kxapi::DGS_RECOVERY;
            redundant = true;
          } else {
            st = kxapi::DGS_DEGRADED;
          }
        };
        for (size_t i = 0; i < n / 2 && !stopped; ++i) {
          // Mirrors are paired from the outside in: six members give 0-5, 1-4 and 2-3. This `f`
          // hides the flags parameter, so code in the loop has to use `init`, `resync` and
          // `rescue` read at the top.
          const auto& f = members[i];
          const auto& b = members[n - 1 - i];
          bool both_down = false;
          if (init) {
            if (is_stale(f) || is_stale(b)) {
              st = kxapi::DGS_FAILED;
              stopped = true;
              break;
            }
            // Once OFFLINE, the remaining pairs cannot improve the state and are visited only to
            // find stale members.
            if (st == kxapi::DGS_OFFLINE || !is_online(f) || !is_online(b)) {
              st = kxapi::DGS_OFFLINE;
              continue;
            }
          }
          if (is_online(f) && is_online(b)) {
            partial = redundant = true;
          } else if (is_online(f)) {
            one_copy(is_rebuilding(b));
          } else if (rescue && !is_rebuilding(f)) {
            if (is_online(b))
              one_copy(false);
            else if (is_rebuilding(b))
              both_down = true;
            else
              st = kxapi::DGS_OFFLINE;
          } else if (!is_online(b)) {
            // Neither copy is online. A rebuilding one does not help, as it has no complete
            // partner to be rebuilt from.
            both_down = true;
          } else if (is_rebuilding(f)) {
            st = kxapi::DGS_RECOVERY;
            redundant = true;
          } else {
            one_copy(false);
          }
          if (both_down) {
            // One lost pair decides for the whole group, whatever the others look like. It is
            // FAILED only if both copies are stale; if one is not, the group may come back with
            // it.
            st = (is_stale(f) && is_stale(b)) ? kxapi::DGS_FAILED : kxapi::DGS_OFFLINE;
            stopped = true;
          }
        }
        if (!stopped && st == kxapi::DGS_DEGRADED && partial) st = kxapi::DGS_PARTIALLY_DEGRADED;
        break;
      }
      default:
        spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
        // Nothing the GPU could run: shown offline.
        st = kxapi::DGS_OFFLINE;
        break;
    }

    // Rescue mode ends in FAILED or RESCUE and nothing else, so neither the initialisation nor the
    // resync step below applies to it.
    if (rescue) st = (st == kxapi::DGS_OFFLINE) ? kxapi::DGS_FAILED : kxapi::DGS_RESCUE;
    if (init && st == kxapi::DGS_OPTIMAL) st = kxapi::DGS_INIT;
    if (resync && st != kxapi::DGS_FAILED && st != kxapi::DGS_OFFLINE && st != kxapi::DGS_RESCUE) {
      if (mode == kxapi::DGM_RAID5 || mode == kxapi::DGM_RAID6) {
        // Parity being resynchronised cannot replace a member, so anything short of OPTIMAL fails.
        // That includes INIT, which the line above may have set; create_dg does not add RESYNC
        // while DGF_INIT is set.
        st = (st == kxapi::DGS_OPTIMAL) ? kxapi::DGS_RESYNC : kxapi::DGS_FAILED;
      } else if (redundant) {
        // Takes the place of RECOVERY as well: with two copies present the resync goes first and
        // the rebuild shows again once complete_sync has cleared the flag.
        st = kxapi::DGS_RESYNC;
      } else if (st == kxapi::DGS_DEGRADED) {
        // A single copy has nothing to resynchronise.
        f &= ~static_cast<uint32_t>(kxapi::DGF_RESYNC);
      } else {
        spdlog::error("Unexpected DG{} state: {}", dg_id, st);
      }
    }
    // Stale data makes the group inconsistent for good. Rescue mode only
    // shows an offline group as failed: leaving it gives the derived state back.
    if (st == kxapi::DGS_FAILED && !rescue) {
      f &= ~static_cast<uint32_t>(kxapi::DGF_INIT | kxapi::DGF_RESYNC | kxapi::DGF_ZERO_INIT);
      // Later calls then stop at the first test and return FAILED, even if all members are back
      // online.
      f |= kxapi::DGF_INCONSISTENT;
    }
  }

  return st;
}

uint32_t KovexDriveGroup::update_state() {
  // Each derivation drops the restart request, so a complete_sync that follows ends the pass
  // normally.
  sync_restart_pending = 0;
  // Passes the group's own flags, so changes made by derive_state persist.
  const uint32_t st = derive_state(flags);
  if (st != state) {
    // A state without a catalogue code (-1) is named by the event log as an
    // unknown type and not recorded.
    const std::string old_name = dg_state_name(static_cast<int>(state));
    record_dg_event(static_cast<uint64_t>(dg_state_event_code(static_cast<int>(st))), dg_id, &old_name);
    state = st;
  }
  return state;
}

void KovexDriveGroup::mark_members_out_of_use() {
  // Works on a copy: the group's flags and state stay as they are and no event is recorded.
  uint32_t f = flags;
  if (!dg_state_is_active(static_cast<int>(derive_state(f)))) return;
  for (const auto& m : members) m->mark_degraded_if_unused();
}

void KovexDriveGroup::publish_to_gpu() {
  std::shared_ptr<DriveModelCCLink> cc = drive_model_links().cc;
  if (!ipc || dg_id >= KOVEX_MAX_DGS) {
    // A group without a slot still keeps its state and events up to date.
    update_state();
    return;
  }
  IPCDGSlot& slot = ipc->dg_pending[dg_id];
  slot.mode = static_cast<uint16_t>(mode);
  slot.block_num = block_num;

  if (!dg_state_is_active(static_cast<int>(update_state()))) {
    // Only the mode and size have been refreshed at this point; the other fields keep their
    // earlier values, and the zero count tells that they do not apply.
    slot.member_count = 0;
    return;
  }
  size_t count = members.size();
  if (count > KOVEX_MAX_DG_MEMBERS) {
    spdlog::error("DG{}: {} members exceed the {} of a GPU slot", dg_id, count, KOVEX_MAX_DG_MEMBERS);
    // Also keeps the loop below within the slot's member array.
    count = KOVEX_MAX_DG_MEMBERS;
  }
  // Read after update_state, which may have cleared the flag together with the initialisation.
  const bool zero_init = flags & kxapi::DGF_ZERO_INIT;
  slot.member_count = static_cast<uint8_t>(count);
  slot.state = static_cast<uint16_t>(state);
  slot.sync_pos = sync_pos;
  slot.zero_init = zero_init ? 1 : 0;
  slot.reserved6 = 0;

  std::optional<RunningCCCheck> check = cc ? cc->running_check() : std::nullopt;
  if (check && check->dg_id == dg_id && (state == kxapi::DGS_OPTIMAL || state == kxapi::DGS_PARTIALLY_DEGRADED)) {
    slot.cc_policy = static_cast<uint8_t>(check->policy);
    // While a check of this group runs, the slot carries the check's position in place of the sync
    // position. In any other state the check is not shown and the sync position written above
    // stands.
    slot.sync_pos = check->cur_pos;
  } else {
    slot.cc_policy = 0;
  }
  // Zeroing runs at high speed whatever the group is set to; the configured speed itself is not
  // changed.
  slot.rebuild_speed = zero_init ? static_cast<uint8_t>(kxapi::RBS_HIGH) : static_cast<uint8_t>(rebuild_speed);

  for (size_t i = 0; i < count; ++i) {
    const auto& m = members[i];
    IPCDGMember& e = slot.members[i];
    // The two marks are added to the type in the same byte, so drive type values must stay clear
    // of those bits.
    uint8_t type = static_cast<uint8_t>(m->pd_type);
    if (m->host_memory_forced) type |= kMemberHostQueues;
    if (m->is_rotational()) type |= kMemberRotational;
    // Cut to 8 bits: ids that differ by 256 would look the same in the slot.
    e.instance = static_cast<uint8_t>(m->kernel_id);
    e.state = static_cast<uint8_t>(m->state);
    e.drive_type = type;
    // Two 4-bit values share the byte, the block shift in the upper half. A shift of 12 and a qlen
    // of 9 give 0xC9; larger values lose their upper bits.
    e.lba_qlen = static_cast<uint8_t>(((m->lba_shift & 0xF) << 4) | (m->qlen & 0xF));
    e.nsid = m->get_nsid();
    m->mark_degraded_if_unused();
  }
}

void init_dg_qps(KovexDriveGroup& dg, DriveDMASpace& dma, std::set<int>& dirty) {
  if (dg.dg_id >= KOVEX_MAX_DGS) {
    spdlog::error("DG{}: no queue pairs for this id", dg.dg_id);
    return;
  }
  const DMAAddr page = dma.get_dg_dbl_page(dg.dg_id);
  // The page is cleared before any queue pair is set up on it, so that no old doorbell value is
  // taken up. Without a host mapping it is left as it is.
  if (page.host) std::memset(reinterpret_cast<void*>(page.host), 0, 4096);
  for (uint32_t q = 1; q <= KOVEX_DG_QP_COUNT; ++q) {
    // Queue ids start at 1 but indexes at 0, hence q - 1. Each group owns a run of
    // KOVEX_DG_QP_COUNT indexes after the base, so group 2 starts at the base plus twice that
    // count, and runs do not overlap.
    const uint32_t index = KOVEX_DG_QP_BASE + KOVEX_DG_QP_COUNT * dg.dg_id + (q - 1);
    dma.init_qp(index, static_cast<uint16_t>(q), 4, page, dma.get_dgq_sq_mem(dg.dg_id, q),
                dma.get_dgq_cq_mem(dg.dg_id, q), QP_KIND_DG);
    // Indexes are added to what the caller has already gathered; applying them is left to the
    // caller.
    dirty.insert(static_cast<int>(index));
  }
}
