// The scheduler step of each worker round and the GPU's consistency-check
// items.
#include <spdlog/spdlog.h>

#include <string>

#include "kovexapiv2.pb.h"
#include "server/base/clock.h"
#include "server/base/errors.h"
#include "server/cc/cc_manager.h"
#include "server/drive/model_enums.h"
#include "server/events/event_db.h"
#include "server/gpu/gpu_device.h"
#include "server/gpu/ipc.h"
#include "server/resource/resource_update_notifier.h"

namespace {

// The GPU engine's event list, for one step.
class GpuCCEventList final : public CCEventList {
 public:
  explicit GpuCCEventList(GPUDevice& gpu) : gpu_(gpu) {}
  int fetch_event_list(uint32_t* count, const uint64_t** items) override {
    return gpu_.fetch_event_list(count, items);
  }
  int clear_event_list(uint32_t count) override { return gpu_.clear_event_list(count); }

 private:
  GPUDevice& gpu_;
};

bool is_checkable(uint32_t state) { return state == kxapi::DGS_OPTIMAL || state == kxapi::DGS_PARTIALLY_DEGRADED; }

constexpr uint64_t kPosMask = (uint64_t{1} << 56) - 1;
// A row is one 4 KiB block of every member: 8 sectors of the pass's position.
constexpr uint64_t kSectorsPerRow = 8;

}  // namespace

CCItemEvent decode_cc_item(KovexDriveGroup& dg, uint64_t item) {
  const bool found = (item >> 56) == kxapi::CCE_FOUND_INCONSISTENT;
  const uint64_t pos = item & kPosMask;
  CCItemEvent ev;
  ev.keys["dg_id"] = std::to_string(dg.dg_id);
  uint64_t first = pos;
  const KovexVirtualDrive* vd = nullptr;
  if (dg.mode == kxapi::DGM_RAID5 || dg.mode == kxapi::DGM_RAID6) {
    // A stripe number: its data blocks are first .. first + n - 1.
    const int ddc = dg.data_drive_count();
    const uint64_t n = ddc > 0 ? static_cast<uint64_t>(ddc) : 1;
    first = pos * n;
    ev.row_pos = pos * kSectorsPerRow;
    const uint64_t last = first + n - 1;
    ev.keys["dg_offset"] = std::to_string(first) + "~" + std::to_string(last);
    vd = dg.find_vd_by_block(first);
    if (vd) {
      ev.keys["vd_offset"] =
          std::to_string(first - vd->block_offset) + "~" + std::to_string(last - vd->block_offset);
    }
  } else {
    // A group block: RAID1 keeps one per row, RAID10 one per member of the row.
    const uint64_t per_row = dg.mode == kxapi::DGM_RAID10 && !dg.members.empty() ? dg.members.size() : 1;
    ev.row_pos = pos / per_row * kSectorsPerRow;
    ev.keys["dg_offset"] = std::to_string(pos);
    vd = dg.find_vd_by_block(pos);
    if (vd) ev.keys["vd_offset"] = std::to_string(pos - vd->block_offset);
  }
  if (vd) {
    ev.keys["vd_id"] = std::to_string(vd->vd_id);
    ev.code = found ? KOVEX_EV_VD_INCONSIST_FOUND : KOVEX_EV_VD_INCONSIST_FIXED;
  } else {
    ev.code = found ? KOVEX_EV_DG_INCONSIST_FOUND : KOVEX_EV_DG_INCONSIST_FIXED;
  }
  return ev;
}

bool CCManager::process_gpu_cc_events(const DriveGroupMap& dgs, IPCPage* ipc,
                                      const std::shared_ptr<GPUDevice>& gpu) {
  if (!gpu) return process_gpu_cc_events(dgs, ipc, static_cast<CCEventList*>(nullptr));
  GpuCCEventList events(*gpu);
  return process_gpu_cc_events(dgs, ipc, &events);
}

bool CCManager::process_gpu_cc_events(const DriveGroupMap& dgs, IPCPage* ipc, CCEventList* gpu) {
  kxapi::CCSubTask* sub = current_sub_task();
  if (!sub || !ipc) return false;
  const int16_t bg_dg_id = ipc_load(ipc->bg_dg_id);
  if (bg_dg_id < 0 || static_cast<uint32_t>(bg_dg_id) != sub->dg_id()) return false;
  if (ipc_load(ipc->cc_event_pending) == 0) return false;
  auto it = dgs.find(bg_dg_id);
  // Without its group the items cannot be read; the step ends the sub-task.
  if (it == dgs.end() || !it->second) return false;
  KovexDriveGroup& dg = *it->second;
  const uint32_t prev = sub->nr_cc_errors();

  uint32_t count = 0;
  const uint64_t* items = nullptr;
  const int rc = gpu ? gpu->fetch_event_list(&count, &items) : -kovex::KX_ENODEV;
  if (rc != 0 || count == 0 || count > KOVEX_CC_EVENT_LIST_MAX || !items) {
    spdlog::error("DG{}: Failed to fetch event list", bg_dg_id);
    return false;
  }

  uint64_t last_row_pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    CCItemEvent ev = decode_cc_item(dg, items[i]);
    last_row_pos = ev.row_pos;
    if ((items[i] >> 56) == kxapi::CCE_FOUND_INCONSISTENT) {
      ++unrepaired_;
      if (unrepaired_ranges_.size() < KOVEX_CC_MAX_ERRORS) unrepaired_ranges_.push_back(ev.keys["dg_offset"]);
    }
    record_event(ev.code, ev.keys);
  }
  // The group holds an inconsistency from the moment one is left unrepaired.
  if (unrepaired_ > 0) set_dg_cc_error(sub->dg_id());
  const uint64_t total = uint64_t{prev} + count;
  sub->set_nr_cc_errors(total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total));

  bool ended = false;
  if ((items[count - 1] >> 56) == kxapi::CCE_FOUND_INCONSISTENT) {
    finish_cc_sub_task(true, *sub, KOVEX_EV_CC_ABORTED_STOP_ON_ERROR);
    ended = true;
  } else if (sub->nr_cc_errors() > KOVEX_CC_MAX_ERRORS) {
    finish_cc_sub_task(true, *sub, KOVEX_EV_CC_ABORTED_INCONSIST);
    ended = true;
  }
  if (ended) {
    // The pass stopped at the last item's row: that is where the task shows it
    // ended, not the last progress a step happened to see.
    if (last_row_pos > sub->cur_pos()) sub->set_cur_pos(last_row_pos);
    set_dg_cc_error(sub->dg_id());
    advance_task(dgs);
  }
  // The list is emptied before the word is cleared, so the kernels never see
  // the word clear over items already taken.
  gpu->clear_event_list(count);
  ipc_store<uint16_t>(ipc->cc_event_pending, 0);
  return ended;
}

bool CCManager::schedule_tick(const DriveGroupMap& dgs, IPCPage* ipc, const std::shared_ptr<GPUDevice>& gpu) {
  if (!gpu) return schedule_tick(dgs, ipc, static_cast<CCEventList*>(nullptr));
  GpuCCEventList events(*gpu);
  return schedule_tick(dgs, ipc, &events);
}

bool CCManager::schedule_tick(const DriveGroupMap& dgs, IPCPage* ipc, CCEventList* gpu) {
  if (cur_task_.running()) {
    if (process_gpu_cc_events(dgs, ipc, gpu)) return true;
    kxapi::CCSubTask* sub = current_sub_task();
    if (!sub) return false;
    auto it = dgs.find(static_cast<int32_t>(sub->dg_id()));
    if (it == dgs.end() || !it->second) {
      finish_cc_sub_task(true, *sub, KOVEX_EV_CC_ABORTED_DG_DELETION);
      advance_task(dgs);
      return true;
    }
    const KovexDriveGroup& dg = *it->second;
    if (!is_checkable(dg.state)) {
      abort_inactive(*sub, dg);
      advance_task(dgs);
      return true;
    }
    if (!ipc) return false;
    const int16_t bg_dg_id = ipc_load(ipc->bg_dg_id);
    if (bg_dg_id < 0 || static_cast<uint32_t>(bg_dg_id) != sub->dg_id()) return false;
    const uint64_t pos = ipc_load(ipc->bg_pos);
    const uint64_t end = ipc_load(ipc->bg_end);
    sub->set_cur_pos(pos);
    spdlog::debug("DG{}: CC progress {}/{}", bg_dg_id, pos, end);
    if (end != pos) {
      if (notifier_) notifier_->Notify({kxapiv2::KOVEX_CC});
      return false;
    }
    finish_cc_sub_task(false, *sub, KOVEX_EV_CC_COMPLETED);
    if (unrepaired_ > 0) {
      // The pass reached its end but left inconsistencies behind: the group
      // keeps its mark and the log says where.
      set_dg_cc_error(sub->dg_id());
      EventKeys keys{{"dg_id", std::to_string(sub->dg_id())}};
      std::string ranges;
      for (const auto& r : unrepaired_ranges_) ranges += (ranges.empty() ? "" : ", ") + r;
      keys["dg_inters"] = ranges.empty() ? "not recorded since the restart" : ranges;
      record_event(KOVEX_EV_CC_INCONSIST_FOUND, keys);
    } else {
      clear_dg_cc_error(sub->dg_id());
    }
    advance_task(dgs);
    return true;
  }

  const int64_t now = kovex::epoch_seconds();
  if (!schedule_matches(now) || dgs.empty()) return false;
  Selection sel;
  sel.skip_unchanged_inactive = schedule_mode_ == kxapi::CCS_CONTINUOUSLY;
  if (!start_task(sel, policy_, dgs)) return false;
  last_scheduled_start_ = now;
  return true;
}
