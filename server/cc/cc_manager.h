#pragma once
// CCManager: the process-wide owner of everything the host knows about
// consistency checks (CC) of redundant drive groups: the schedule (mode, base
// time, policy, excluded groups), the one current task with a sub-task per
// group, and the per-group error marks. The comparison itself runs in the GPU
// kernels; the manager tells them which group to check through the group's
// published slot (running_check, read by the storage model) and follows them
// through the shared page (schedule_tick).
//
// Everything is mirrored into the persisted record kxapi::CCConfig (cc_conf of
// the live configuration), so settings and a running task survive a restart.
// The manager never writes the configuration itself: whoever changes something
// commits afterwards.
//
// No lock of its own: every caller holds the service mutex.
//
// The server core wires it up: set_config_source (cc_conf of the live
// configuration), instance() at start-up, the instance as the storage model's
// DriveModelLinks::cc, schedule_tick in every worker pass (commit and kick
// the GPU thread when it returns true), save_task before the last commit.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kovexapi.pb.h"
#include "server/drive/drive_group.h"
#include "server/drive/drive_links.h"
#include "server/events/event_catalogue.h"
#include "server/events/event_db.h"
#include "server/gpu/device/ipc_page.h"

class GPUDevice;
class ResourceUpdateNotifier;

// Event codes the consistency check records.
inline constexpr uint64_t KOVEX_EV_CC_ABORTED_MANUALLY = 20011;
inline constexpr uint64_t KOVEX_EV_CC_ABORTED_DG_DELETION = 20012;
inline constexpr uint64_t KOVEX_EV_CC_ABORTED_DG_INACTIVE = 20014;
inline constexpr uint64_t KOVEX_EV_CC_INCONSIST_FOUND = 20020;  // summary of unrepaired ranges
inline constexpr uint64_t KOVEX_EV_CC_ABORTED_STOP_ON_ERROR = 20021;
inline constexpr uint64_t KOVEX_EV_CC_ABORTED_INCONSIST = 20022;
inline constexpr uint64_t KOVEX_EV_CC_START = 20027;
inline constexpr uint64_t KOVEX_EV_DG_INCONSIST_FIXED = 20028;
inline constexpr uint64_t KOVEX_EV_DG_INCONSIST_FOUND = 20029;
inline constexpr uint64_t KOVEX_EV_CC_COMPLETED = 20030;
inline constexpr uint64_t KOVEX_EV_VD_INCONSIST_FIXED = 30006;
inline constexpr uint64_t KOVEX_EV_VD_INCONSIST_FOUND = 30007;

// A group's check is aborted once it has reported more items than this.
inline constexpr uint32_t KOVEX_CC_MAX_ERRORS = 64;
// Capacity of the GPU's consistency-check event list.
inline constexpr uint32_t KOVEX_CC_EVENT_LIST_MAX = 8192;

// One item of the GPU's event list: kind in bits 56-63 (kxapi::CCEvent; only
// CCE_FOUND_INCONSISTENT means not repaired), position in bits 0-55 (a group
// block for RAID1/10, a stripe number for RAID5/6).
inline constexpr uint64_t cc_event_item(uint32_t kind, uint64_t pos) {
  return (uint64_t{kind} << 56) | (pos & ((uint64_t{1} << 56) - 1));
}

// The GPU's consistency-check event list as the manager reads it: GPUDevice's
// two operations of the same names (schedule_tick adapts a GPUDevice itself),
// or any other source of items.
class CCEventList {
 public:
  virtual ~CCEventList() = default;
  // 0 with the device's item count and the items (valid until the next
  // fetch); negative on failure, -5 also when the list is empty.
  virtual int fetch_event_list(uint32_t* count, const uint64_t** items) = 0;
  // Zeroes `count` items and the device's count; 0 or negative.
  virtual int clear_event_list(uint32_t count) = 0;
};

// The event keys of one item of a group's event list, its code, and the pass
// position of the item's row (in 512-byte member sectors, as the pass counts).
struct CCItemEvent {
  uint64_t code = 0;
  EventKeys keys;
  uint64_t row_pos = 0;
};
CCItemEvent decode_cc_item(KovexDriveGroup& dg, uint64_t item);

class CCManager final : public DriveModelCCLink {
 public:
  // Where instance() finds the stored record when it first creates the
  // manager: the server core installs a source handing out cc_conf of the
  // live configuration (created there when absent), kept alive with it.
  using ConfigSource = std::function<std::shared_ptr<kxapi::CCConfig>()>;
  static void set_config_source(ConfigSource source);

  // The process-wide manager, created on first use under singleton_lock and
  // released by process_cleaner; empty when it cannot be created (no source,
  // no record, or no process scope).
  static std::shared_ptr<CCManager> instance();

  // A manager over `record`, which it keeps alive and changes in place.
  explicit CCManager(std::shared_ptr<kxapi::CCConfig> record);
  CCManager(const CCManager&) = delete;
  CCManager& operator=(const CCManager&) = delete;

  // ---- settings (no checks of the values; the caller commits) -----------------------
  void set_schedule_mode(kxapi::CCScheduleMode mode, uint64_t base_epoch);
  void set_policy(kxapi::CCPolicy policy);
  void set_excluded_dgs(const std::set<uint32_t>& dg_ids);

  kxapi::CCScheduleMode schedule_mode() const { return schedule_mode_; }
  uint64_t base_epoch() const { return base_epoch_; }
  kxapi::CCPolicy policy() const { return policy_; }
  const std::set<uint32_t>& excluded_dgs() const { return excluded_dgs_; }
  // The running task, or the last one.
  const kxapi::CCTask& cur_task() const { return cur_task_; }
  const kxapi::CCConfig& cc_conf() const { return *cc_conf_; }

  // Seconds since 1970 of the next scheduled start, on a whole local hour;
  // 0 for CCS_OFF and CCS_CONTINUOUSLY, base_epoch while it lies ahead, -1
  // for an unknown mode.
  int64_t next_schedule_epoch() const;

  // ---- tasks (the caller commits after 0) ----------------------------------------------
  // 0 started; -16 a task is running; -2 no group qualifies (requested ids or,
  // with none, every group not excluded; never RAID0). CCP_NONE takes the
  // manager's policy. A start refused for want of a group leaves the last
  // task without its sub-tasks (the stored copy as it was).
  int start_manual_task(const std::set<uint32_t>& dg_ids, kxapi::CCPolicy policy, const DriveGroupMap& dgs);
  // 0 stopped (the group in progress records 20011, the sub-tasks are
  // dropped); -2 when no task runs.
  int stop_current_task();
  // Copies the task, with its latest progress, into cc_conf (at shutdown).
  void save_task();

  // ---- per-group error marks (in cc_conf only) ----------------------------------------
  bool has_dg_cc_error(uint32_t dg_id) const;
  void set_dg_cc_error(uint32_t dg_id);
  void clear_dg_cc_error(uint32_t dg_id) override;

  // Ends one sub-task: end_epoch now, `aborted`, then the event `code` with
  // `keys`, or with {dg_id} when none are given.
  void finish_cc_sub_task(bool aborted, kxapi::CCSubTask& sub, uint64_t code,
                          const std::optional<EventKeys>& keys = std::nullopt);

  // ---- the scheduler step of each worker round ----------------------------------------
  // While a task runs: takes in the GPU's items, follows the GPU's pass over
  // the group in progress, ends the sub-task when the pass completes or must
  // be aborted and moves on. While none runs: starts one when the schedule
  // says so. True when the configuration must be committed (and the GPU
  // thread kicked, so the published slots carry the change). The device is
  // held for the step; without one a pending list cannot be fetched.
  bool schedule_tick(const DriveGroupMap& dgs, IPCPage* ipc, const std::shared_ptr<GPUDevice>& gpu);
  bool schedule_tick(const DriveGroupMap& dgs, IPCPage* ipc, CCEventList* events);
  // The GPU's pending items for the group in progress; true when they ended
  // its sub-task.
  bool process_gpu_cc_events(const DriveGroupMap& dgs, IPCPage* ipc, const std::shared_ptr<GPUDevice>& gpu);
  bool process_gpu_cc_events(const DriveGroupMap& dgs, IPCPage* ipc, CCEventList* events);
  // After the sub-task at cur_idx ended: the next one whose group can be
  // checked, or the task's end.
  void advance_task(const DriveGroupMap& dgs);

  // ---- the storage model's view (DriveModelCCLink) -----------------------------------
  // The group, policy and position of the sub-task in progress.
  std::optional<RunningCCCheck> running_check() override;

 private:
  // Which groups a new task takes.
  struct Selection {
    bool manual = false;
    std::set<uint32_t> requested;  // manual only; empty: every group not excluded
    bool skip_unchanged_inactive = false;
  };
  // Builds a task from `sel` and starts it; false (the last task without its
  // sub-tasks) when no group qualifies.
  bool start_task(const Selection& sel, kxapi::CCPolicy policy, const DriveGroupMap& dgs);
  bool schedule_matches(int64_t now) const;
  // A sub-task's turn begins: 20027, and the in-memory tally is reset.
  void begin_sub_task(kxapi::CCSubTask& sub);
  // Ends the sub-task in progress because of its group's state.
  void abort_inactive(kxapi::CCSubTask& sub, const KovexDriveGroup& dg);
  void copy_task_to_conf();
  kxapi::CCSubTask* current_sub_task();

  std::shared_ptr<kxapi::CCConfig> cc_conf_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;  // the process-wide one, taken at construction
  std::shared_ptr<KovexEventDB> event_db_;            // the one open at construction
  // Records one event; a failed record does not change the task.
  void record_event(uint64_t code, const EventKeys& keys) const {
    if (event_db_) event_db_->add_event(code, keys);
  }
  kxapi::CCScheduleMode schedule_mode_ = kxapi::CCS_OFF;
  uint64_t base_epoch_ = 0;
  kxapi::CCPolicy policy_ = kxapi::CCP_STOP_ON_ERROR;
  std::set<uint32_t> excluded_dgs_;
  kxapi::CCTask cur_task_;

  // Unrepaired items of the sub-task in progress, kept apart from its total
  // so that a pass which reached its end still reports them.
  uint32_t unrepaired_ = 0;
  std::vector<std::string> unrepaired_ranges_;
  // When the last scheduled task started; one start per matching local minute.
  int64_t last_scheduled_start_ = 0;
  // Groups whose check was aborted for their state, with that state (and the
  // group's uuid): continuous mode leaves them out until the state changes.
  struct InactiveMark {
    uint64_t uuid = 0;
    uint32_t state = 0;
  };
  std::map<uint32_t, InactiveMark> inactive_skips_;
};
