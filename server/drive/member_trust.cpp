/*
 * Decides, from drive flags, the shared page's condition words and a saved configuration, which
 * members still hold their group's data. On the live side, kernel_report picks up a word the
 * kernels wrote, take_kernel_report acts on it, and rebuild_completes holds back while one is
 * unread. On the saved side, record_holds_nothing judges one stored record, and a shared walk over
 * the active slots turns those verdicts into a mask of instances or groups.
 */
#include "server/drive/member_trust.h"

#include <algorithm>

#include "server/drive/drive_group.h"
#include "server/drive/model_enums.h"
#include "server/drive/physical_drive.h"
#include "server/gpu/ipc.h"

// The order of the tests is the rule: USED+ERROR+DEGRADED gives FAILED, not REBUILD, and DISABLED
// beats both.
int32_t derive_pd_state(uint32_t flags) {
  if (flags & kxapi::PDF_DISABLED) return kxapi::PDS_OFFLINE;
  if (flags & kxapi::PDF_USED) {
    if (flags & kxapi::PDF_ERROR) return kxapi::PDS_FAILED;
    if (flags & kxapi::PDF_DEGRADED) return kxapi::PDS_REBUILD;
    return kxapi::PDS_ONLINE;
  }
  if (flags & kxapi::PDF_ERROR) return kxapi::PDS_UNCONFIGURED_BAD;
  if (flags & kxapi::PDF_HOTSPARE) return kxapi::PDS_HOTSPARE;
  return kxapi::PDS_UNCONFIGURED_GOOD;
}

int remove_member(KovexPhysicalDrive& pd, KovexDriveGroup* group) {
  // Read first, because a successful hot_remove leaves the drive MISSING and the answer would then
  // be lost.
  const bool was_in_use = pd_is_in_use(pd.state);
  const int rc = pd.hot_remove();
  if (rc >= 0 && was_in_use && group) group->mark_members_out_of_use();
  return rc;
}

uint32_t kernel_report(const KovexPhysicalDrive& pd) {
  if (!pd.ipc || pd.dg_id < 0 || !pd_is_in_use(pd.state)) return 0;
  if (pd.kernel_id < 0 || pd.kernel_id >= static_cast<int32_t>(kMaxDriveInstances)) return 0;
  const uint32_t word = ipc_load(pd.ipc->pd_state[pd.kernel_id]);
  return word == kPDConditionFailed || word == kPDConditionMissing ? word : 0;
}

bool take_kernel_report(KovexPhysicalDrive& pd, KovexDriveGroup* group, uint32_t report, int* hot_remove_rc) {
  *hot_remove_rc = 0;
  if (report == kPDConditionFailed) {
    // Zero or less means the marker changed nothing, as for a member already failed, so there is
    // nothing to publish.
    if (pd.set_marker(kxapi::PDM_BAD) <= 0) return false;
    if (group) group->publish_to_gpu();
    return true;
  }
  if (report == kPDConditionMissing) {
    *hot_remove_rc = remove_member(pd, group);
    return *hot_remove_rc >= 0;
  }
  return false;
}

bool rebuild_completes(const KovexPhysicalDrive& pd) {
  return pd.state == kxapi::PDS_REBUILD && kernel_report(pd) == 0;
}

bool record_holds_nothing(const kxapi::PhysicalDriveConfig& rec, int32_t dg_id) {
  const uint32_t f = rec.flags();
  if (!(f & kxapi::PDF_USED) || rec.dg_id() != dg_id) return true;
  if (f & (kxapi::PDF_ERROR | kxapi::PDF_DISABLED)) return true;
  // USED+DEGRADED at position 64 still vouches for the rows below 64, so only position 0 counts.
  return (f & kxapi::PDF_DEGRADED) && rec.rebuild_pos() == 0;
}

namespace {
// Each member of the groups running in `page`'s active slots: f(group, its
// slot entry, whether `saved` holds it as holding nothing acknowledged).
template <class F>
void for_each_running_member(const IPCPage& page, const kxapi::KovexConfig& saved, F f) {
  for (uint32_t g = 0; g < kMaxDGs; ++g) {
    const IPCDGSlot& slot = page.dg_active[g];
    const uint32_t n = std::min<uint32_t>(ipc_load(slot.member_count), kDGMaxMembers);
    if (n == 0) continue;
    const auto dg = saved.dg_map().find(static_cast<int32_t>(g));
    for (uint32_t m = 0; m < n; ++m) {
      // Stays null when the file lacks the group, the member index or a drive with that guid; such
      // a member counts as holding nothing.
      const kxapi::PhysicalDriveConfig* rec = nullptr;
      if (dg != saved.dg_map().end()) {
        const auto guid = dg->second.physical_drives_map().find(static_cast<int32_t>(m));
        if (guid != dg->second.physical_drives_map().end())
          for (const auto& [id, pd] : saved.pd_map_v3())
            if (pd.guid() == guid->second) rec = &pd;
      }
      f(g, slot.members[m], !rec || record_holds_nothing(*rec, static_cast<int32_t>(g)));
    }
  }
}
}  // namespace

uint32_t loss_on_record(const IPCPage& page, const kxapi::KovexConfig& saved) {
  uint32_t bits = 0;
  for_each_running_member(page, saved, [&](uint32_t, const IPCDGMember& e, bool holds_nothing) {
    const uint32_t inst = ipc_load(e.instance);
    // Instances 7 and 9 both holding nothing give 0x280; an out-of-range instance gets no bit.
    if (inst < kMaxDriveInstances && holds_nothing) bits |= 1u << inst;
  });
  return bits;
}

uint32_t holes_off_record(const IPCPage& page, const kxapi::KovexConfig* saved) {
  uint32_t groups = 0;
  auto hole = [](const IPCDGMember& e) {
    const uint8_t st = ipc_load(e.state);
    return st != kxapi::PDS_ONLINE && st != kxapi::PDS_REBUILD;
  };
  if (!saved) {
    for (uint32_t g = 0; g < kMaxDGs; ++g) {
      const IPCDGSlot& slot = page.dg_active[g];
      const uint32_t n = std::min<uint32_t>(ipc_load(slot.member_count), kDGMaxMembers);
      for (uint32_t m = 0; m < n; ++m)
        if (hole(slot.members[m])) groups |= 1u << g;
    }
    return groups;
  }
  for_each_running_member(page, *saved, [&](uint32_t g, const IPCDGMember& e, bool holds_nothing) {
    // A hole the file already records as holding nothing adds no bit; one it still trusts does.
    if (hole(e) && !holds_nothing) groups |= 1u << g;
  });
  return groups;
}
