// CCManager: construction, the process-wide instance, settings, tasks and the
// per-group error marks.
#include "server/cc/cc_manager.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <utility>

#include "server/base/clock.h"
#include "server/base/errors.h"
#include "server/base/process.h"
#include "server/drive/model_enums.h"
#include "server/events/event_db.h"
#include "server/resource/resource_update_notifier.h"

namespace {

// Guarded by singleton_lock.
CCManager::ConfigSource& config_source() {
  // Built on first use, so it can be set from code that runs during static initialization.
  static CCManager::ConfigSource source;
  return source;
}
std::shared_ptr<CCManager>& process_instance() {
  static std::shared_ptr<CCManager> manager;
  return manager;
}


EventKeys dg_keys(uint32_t dg_id) { return {{"dg_id", std::to_string(dg_id)}}; }

// The states in which advance_task lets a group's check run; it ends the sub-task of a group in
// any other state.
bool is_checkable(uint32_t state) { return state == kxapi::DGS_OPTIMAL || state == kxapi::DGS_PARTIALLY_DEGRADED; }

}  // namespace

// ---- the instance ------------------------------------------------------------------------------

void CCManager::set_config_source(ConfigSource source) {
  // Without the lock, instance() refuses to create a manager, so the source can be stored
  // directly.
  if (singleton_lock) {
    std::lock_guard g(*singleton_lock);
    config_source() = std::move(source);
  } else {
    config_source() = std::move(source);
  }
}

std::shared_ptr<CCManager> CCManager::instance() {
  if (!singleton_lock || !process_cleaner) {
    spdlog::error("CCManager: no process scope to create the manager in");
    return nullptr;
  }
  std::lock_guard g(*singleton_lock);
  auto& manager = process_instance();
  if (manager) return manager;
  // The source is called with the lock held. A null record is not remembered: the next call asks
  // the source again.
  std::shared_ptr<kxapi::CCConfig> record = config_source() ? config_source()() : nullptr;
  if (!record) {
    spdlog::error("CCManager: no configuration record to create the manager from");
    return nullptr;
  }
  manager = std::make_shared<CCManager>(std::move(record));
  // The pointer is moved out under the lock but dropped after the inner block, so the manager's
  // destructor does not run with the lock held. Callers that still hold the manager keep it alive.
  process_cleaner->add([] {
    std::shared_ptr<CCManager> last;
    {
      std::lock_guard g2(*singleton_lock);
      last = std::move(process_instance());
    }
  });
  return manager;
}

// ---- construction ------------------------------------------------------------------------------

CCManager::CCManager(std::shared_ptr<kxapi::CCConfig> record)
    : cc_conf_(std::move(record)),
      notifier_(ResourceUpdateNotifier::GetInstance()),
      event_db_(KovexEventDB::opened()) {
  // A null record is replaced by an empty one, so the other methods can use cc_conf_ without
  // testing it.
  if (!cc_conf_) cc_conf_ = std::make_shared<kxapi::CCConfig>();
  schedule_mode_ = cc_conf_->schedule_mode();
  base_epoch_ = cc_conf_->base_epoch();
  policy_ = cc_conf_->policy();
  cur_task_ = cc_conf_->cur_task();
  // A stored policy of none becomes stop-on-error, in the record too, because start_manual_task
  // falls back on policy_ when its caller names none.
  if (policy_ == kxapi::CCP_NONE) {
    policy_ = kxapi::CCP_STOP_ON_ERROR;
    cc_conf_->set_policy(policy_);
  }
  excluded_dgs_.insert(cc_conf_->excluded_dgs().begin(), cc_conf_->excluded_dgs().end());

  // For example, index 2 with two sub-tasks: the valid indexes are 0 and 1.
  if (cur_task_.running() && cur_task_.cur_idx() >= static_cast<uint32_t>(cur_task_.sub_tasks_size())) {
    // A record that names no sub-task in progress cannot be resumed.
    spdlog::error("CC task stored as running at sub-task {} of {}; ended", cur_task_.cur_idx(),
                  cur_task_.sub_tasks_size());
    cur_task_.set_running(false);
    cur_task_.set_end_epoch(kovex::epoch_seconds());
    copy_task_to_conf();
  }
  // A check resumed after a restart: its earlier unrepaired items are not
  // known one by one, but a group that is marked and has reported items may
  // have had some, so its completion keeps the mark.
  if (const kxapi::CCSubTask* sub = current_sub_task(); sub && sub->nr_cc_errors() > 0 && has_dg_cc_error(sub->dg_id())) {
    unrepaired_ = 1;
  }
  // The stored task does not say whether it was started by hand or by the schedule, so either kind
  // counts here.
  last_scheduled_start_ = cur_task_.started_epoch();
  spdlog::debug("CCManager initialized");
}

// ---- settings ----------------------------------------------------------------------------------

void CCManager::set_schedule_mode(kxapi::CCScheduleMode mode, uint64_t base_epoch) {
  schedule_mode_ = mode;
  base_epoch_ = base_epoch;
  cc_conf_->set_schedule_mode(mode);
  cc_conf_->set_base_epoch(base_epoch);
}

// A running task keeps the policy it started with, since start_task stores that in the task
// itself.
void CCManager::set_policy(kxapi::CCPolicy policy) {
  policy_ = policy;
  cc_conf_->set_policy(policy);
}

void CCManager::set_excluded_dgs(const std::set<uint32_t>& dg_ids) {
  excluded_dgs_ = dg_ids;
  cc_conf_->clear_excluded_dgs();
  for (uint32_t id : excluded_dgs_) cc_conf_->add_excluded_dgs(id);
}

// ---- error marks -------------------------------------------------------------------------------

bool CCManager::has_dg_cc_error(uint32_t dg_id) const {
  // A missing entry and one set to false both mean no mark, which is why clear_dg_cc_error can
  // write false instead of erasing.
  auto it = cc_conf_->dg_cc_error().find(dg_id);
  return it != cc_conf_->dg_cc_error().end() && it->second;
}

void CCManager::set_dg_cc_error(uint32_t dg_id) { (*cc_conf_->mutable_dg_cc_error())[dg_id] = true; }

void CCManager::clear_dg_cc_error(uint32_t dg_id) { (*cc_conf_->mutable_dg_cc_error())[dg_id] = false; }

// ---- tasks -------------------------------------------------------------------------------------

void CCManager::copy_task_to_conf() { *cc_conf_->mutable_cur_task() = cur_task_; }

void CCManager::save_task() { copy_task_to_conf(); }

// Null unless a task is running and its index names a sub-task. The pointer leads into cur_task_,
// so it must not be kept across a call that starts or stops a task, as both clear the sub-tasks.
kxapi::CCSubTask* CCManager::current_sub_task() {
  if (!cur_task_.running() || cur_task_.cur_idx() >= static_cast<uint32_t>(cur_task_.sub_tasks_size())) {
    return nullptr;
  }
  return cur_task_.mutable_sub_tasks(static_cast<int>(cur_task_.cur_idx()));
}

std::optional<RunningCCCheck> CCManager::running_check() {
  const kxapi::CCSubTask* sub = current_sub_task();
  if (!sub) return std::nullopt;
  RunningCCCheck check;
  check.dg_id = sub->dg_id();
  check.policy = static_cast<uint32_t>(cur_task_.policy());
  check.cur_pos = sub->cur_pos();
  return check;
}

// Closes one sub-task and records the event. It leaves the running flag and the index alone;
// moving on is up to the caller. Without keys the event carries just the group's id.
void CCManager::finish_cc_sub_task(bool aborted, kxapi::CCSubTask& sub, uint64_t code,
                                   const std::optional<EventKeys>& keys) {
  sub.set_end_epoch(kovex::epoch_seconds());
  sub.set_aborted(aborted);
  record_event(code, keys ? *keys : dg_keys(sub.dg_id()));
}

void CCManager::begin_sub_task(kxapi::CCSubTask& sub) {
  sub.set_started_epoch(kovex::epoch_seconds());
  // The unrepaired items belong to the sub-task in progress; left standing, they would be charged
  // to the next group.
  unrepaired_ = 0;
  unrepaired_ranges_.clear();
  record_event(KOVEX_EV_CC_START, dg_keys(sub.dg_id()));
}

void CCManager::abort_inactive(kxapi::CCSubTask& sub, const KovexDriveGroup& dg) {
  EventKeys keys = dg_keys(sub.dg_id());
  keys["dg_st"] = dg_state_name(static_cast<int>(dg.state));
  finish_cc_sub_task(true, sub, KOVEX_EV_CC_ABORTED_DG_INACTIVE, keys);
  // The uuid is kept with the state so that a new group that reuses the id is not taken for the
  // old one.
  inactive_skips_[sub.dg_id()] = InactiveMark{dg.uuid, dg.state};
}

bool CCManager::start_task(const Selection& sel, kxapi::CCPolicy policy, const DriveGroupMap& dgs) {
  // Every start drops the last task's sub-tasks, also one that then finds no
  // group: the last task keeps its other fields, and the stored copy changes
  // only when a task starts.
  cur_task_.clear_sub_tasks();
  std::vector<kxapi::CCSubTask> subs;
  for (const auto& [id, dg] : dgs) {
    // A negative id would turn into a huge unsigned one, -1 into 4294967295.
    if (!dg || id < 0) continue;
    const uint32_t dg_id = static_cast<uint32_t>(id);
    if (dg->mode == kxapi::DGM_RAID0) {
      spdlog::debug("DG{}: CC cannot run on RAID0", dg_id);
      continue;
    }
    // Groups named by hand are checked even if excluded. A manual start that names none follows
    // the exclusion list, as a scheduled one does.
    if (sel.manual && !sel.requested.empty()) {
      if (!sel.requested.count(dg_id)) {
        spdlog::debug("DG{}: not included in manual CC", dg_id);
        continue;
      }
    } else if (excluded_dgs_.count(dg_id)) {
      spdlog::debug("DG{}: excluded from CC", dg_id);
      continue;
    }
    // A group passed over as inactive stays marked while its uuid and state are the same. With the
    // skip asked for, it is left out; otherwise it is taken and the mark stays. Once either has
    // changed, the mark is erased and the group is taken again.
    if (auto it = inactive_skips_.find(dg_id); it != inactive_skips_.end()) {
      if (it->second.uuid == dg->uuid && it->second.state == dg->state) {
        if (sel.skip_unchanged_inactive) {
          spdlog::debug("DG{}: skipped by CC until its state changes", dg_id);
          continue;
        }
      } else {
        inactive_skips_.erase(it);
      }
    }
    kxapi::CCSubTask sub;
    sub.set_dg_id(dg_id);
    sub.set_cur_pos(0);
    sub.set_end_pos(dg->get_sync_end_pos());
    subs.push_back(std::move(sub));
  }
  // The new sub-tasks were gathered aside, so the last task's other fields are still intact at
  // this point.
  if (subs.empty()) return false;

  spdlog::info("Scheduling new CC task");
  const int64_t now = kovex::epoch_seconds();
  cur_task_.Clear();
  for (auto& sub : subs) *cur_task_.add_sub_tasks() = std::move(sub);
  cur_task_.set_running(true);
  cur_task_.set_started_epoch(now);
  cur_task_.set_end_epoch(0);
  cur_task_.set_policy(policy);
  cur_task_.set_cur_idx(0);
  // Comes before the copy, so that the record already holds the first sub-task's start time; a
  // stop or restart tells by it which sub-tasks had begun.
  begin_sub_task(*cur_task_.mutable_sub_tasks(0));
  copy_task_to_conf();
  return true;
}

int CCManager::start_manual_task(const std::set<uint32_t>& dg_ids, kxapi::CCPolicy policy,
                                 const DriveGroupMap& dgs) {
  // Tested first, because start_task clears the sub-tasks even when it then starts nothing.
  if (cur_task_.running()) return -kovex::KX_EBUSY;
  if (policy == kxapi::CCP_NONE) policy = policy_;
  Selection sel;
  sel.manual = true;
  sel.requested = dg_ids;
  if (!start_task(sel, policy, dgs)) return -kovex::KX_ENOENT;
  return 0;
}

int CCManager::stop_current_task() {
  if (!cur_task_.running()) return -kovex::KX_ENOENT;
  cur_task_.set_running(false);
  for (auto& sub : *cur_task_.mutable_sub_tasks()) {
    // Picks sub-tasks that have begun but not ended. With one done, one in progress and one
    // waiting, only the second gets the abort event: the first has an end time and the third no
    // start time.
    if (sub.started_epoch() > 0 && sub.end_epoch() == 0) {
      finish_cc_sub_task(true, sub, KOVEX_EV_CC_ABORTED_MANUALLY);
    }
  }
  // Only after the loop, which still needs them for the events.
  cur_task_.clear_sub_tasks();
  cur_task_.set_end_epoch(kovex::epoch_seconds());
  copy_task_to_conf();
  return 0;
}

// Moves on to the next group that can be checked, or ends the task. The caller must have finished
// the current sub-task first, since the search starts one past it and does not touch it.
void CCManager::advance_task(const DriveGroupMap& dgs) {
  const int count = cur_task_.sub_tasks_size();
  for (int i = static_cast<int>(cur_task_.cur_idx()) + 1; i < count; ++i) {
    kxapi::CCSubTask& sub = *cur_task_.mutable_sub_tasks(i);
    // Begun before the group is looked up, so a group that is gone or inactive still gets a start
    // event ahead of its abort event.
    begin_sub_task(sub);
    auto it = dgs.find(static_cast<int32_t>(sub.dg_id()));
    if (it == dgs.end() || !it->second) {
      finish_cc_sub_task(true, sub, KOVEX_EV_CC_ABORTED_DG_DELETION);
      continue;
    }
    if (is_checkable(it->second->state)) {
      cur_task_.set_running(true);
      // The index moves only to a group that can run. If sub-task 1 was deleted and 2 is healthy,
      // it goes from 0 straight to 2.
      cur_task_.set_cur_idx(static_cast<uint32_t>(i));
      copy_task_to_conf();
      return;
    }
    abort_inactive(sub, *it->second);
  }
  // No group is left. Unlike after a stop, the sub-tasks stay in the task with their results, and
  // current_sub_task gives null because the task is not running.
  cur_task_.set_running(false);
  cur_task_.set_end_epoch(kovex::epoch_seconds());
  copy_task_to_conf();
  spdlog::info("CC task finished");
}
