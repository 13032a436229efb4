// The manager's record, settings, manual start and stop, error marks, the
// process-wide instance and what a drive group's publication sees of it.
#include <gtest/gtest.h>

#include "server/base/process.h"
#include "server/cc/cc_test_util.h"

namespace cc_test {
namespace {

using Codes = std::vector<int32_t>;

// ---- the stored record --------------------------------------------------------------------------

TEST_F(CCTest, ConstructionTakesTheStoredRecord) {
  // The record is filled before the first mgr() call: the manager keeps its own copies of these
  // settings and takes them when it is built, so a field set later would not show up in its
  // getters.
  record_->set_schedule_mode(kxapi::CCS_WEEKLY);
  record_->set_base_epoch(1700000000);
  record_->set_policy(kxapi::CCP_NONE);
  // Ids arrive unsorted and with 3 twice; the manager holds them in a std::set, so they read back
  // as {1, 3}.
  for (uint32_t id : {3u, 1u, 3u}) record_->add_excluded_dgs(id);
  kxapi::CCTask* t = record_->mutable_cur_task();
  t->set_running(true);
  t->set_policy(kxapi::CCP_AUTO_FIX);
  // cur_idx counts from 0, so 1 picks the second sub-task: group 2, whose position is set to 4242
  // below.
  t->set_cur_idx(1);
  for (uint32_t id : {0u, 2u}) t->add_sub_tasks()->set_dg_id(id);
  t->mutable_sub_tasks(1)->set_cur_pos(4242);

  EXPECT_EQ(mgr().schedule_mode(), kxapi::CCS_WEEKLY);
  EXPECT_EQ(mgr().base_epoch(), 1700000000u);
  // A stored policy of none reads back as stop-on-error, in the record too.
  EXPECT_EQ(mgr().policy(), kxapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(record_->policy(), kxapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(mgr().excluded_dgs(), (std::set<uint32_t>{1, 3}));
  // The stored task continues where it was.
  auto check = mgr().running_check();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->dg_id, 2u);
  // The policy comes from the stored task, not from the manager's setting, which has become
  // stop-on-error by now.
  EXPECT_EQ(check->policy, static_cast<uint32_t>(kxapi::CCP_AUTO_FIX));
  EXPECT_EQ(check->cur_pos, 4242u);
}

TEST_F(CCTest, AStoredRunningTaskWithoutItsSubTaskIsEnded) {
  kxapi::CCTask* t = record_->mutable_cur_task();
  t->set_running(true);
  // With one sub-task the only valid index is 0, so 2 points past the end and there is no group to
  // go on with.
  t->set_cur_idx(2);
  t->add_sub_tasks()->set_dg_id(0);
  EXPECT_FALSE(mgr().running_check());
  EXPECT_FALSE(mgr().cur_task().running());
  EXPECT_FALSE(record_->cur_task().running());
  // The end is written through to the record at construction, so the stored copy no longer claims
  // a running task either.
  EXPECT_EQ(record_->cur_task().end_epoch(), now());
  // No schedule is set, so with the stale task ended the tick has nothing to follow or start, and
  // nothing to commit.
  EXPECT_FALSE(tick());
}

TEST_F(CCTest, SettersMirrorIntoTheRecord) {
  mgr().set_schedule_mode(kxapi::CCS_MONTHLY, 1234);
  mgr().set_policy(kxapi::CCP_AUTO_FIX);
  // An id planted directly in the record proves that the setter replaces the stored list: 9 is
  // absent from the result below.
  record_->add_excluded_dgs(9);
  mgr().set_excluded_dgs({3, 0, 2});
  EXPECT_EQ(record_->schedule_mode(), kxapi::CCS_MONTHLY);
  EXPECT_EQ(record_->base_epoch(), 1234u);
  EXPECT_EQ(record_->policy(), kxapi::CCP_AUTO_FIX);
  // The set is walked in ascending order, so {3, 0, 2} is stored as 0, 2, 3.
  EXPECT_EQ(std::vector<uint32_t>(record_->excluded_dgs().begin(), record_->excluded_dgs().end()),
            (std::vector<uint32_t>{0, 2, 3}));
  mgr().set_excluded_dgs({});
  EXPECT_EQ(record_->excluded_dgs_size(), 0);
}

TEST_F(CCTest, ErrorMarks) {
  EXPECT_FALSE(mgr().has_dg_cc_error(2));
  // Asking for a mark must not create one. A lookup through the map's operator[] would insert an
  // entry and fail here.
  EXPECT_TRUE(record_->dg_cc_error().empty());
  // Clearing a group that was never marked still writes an entry, holding false. A present entry
  // therefore does not mean an error; its value has to be read.
  mgr().clear_dg_cc_error(2);
  ASSERT_EQ(record_->dg_cc_error().count(2), 1u);
  EXPECT_FALSE(record_->dg_cc_error().at(2));
  mgr().set_dg_cc_error(1);
  EXPECT_TRUE(mgr().has_dg_cc_error(1));
  EXPECT_TRUE(record_->dg_cc_error().at(1));
  mgr().clear_dg_cc_error(1);
  EXPECT_FALSE(mgr().has_dg_cc_error(1));
}

// ---- manual start and stop --------------------------------------------------------------------------

class CCManualTest : public CCTest {
 protected:
  void SetUp() override {
    CCTest::SetUp();
    // RAID0 has no redundant data to compare, so group 0 must stay out of each task, while groups
    // 1 to 3 qualify.
    dgs_[0] = make_dg(0, kxapi::DGM_RAID0, 2);
    dgs_[1] = make_dg(1, kxapi::DGM_RAID1, 2);
    dgs_[2] = make_dg(2, kxapi::DGM_RAID5, 3);
    dgs_[3] = make_dg(3, kxapi::DGM_RAID10, 4);
  }
  std::vector<uint32_t> sub_task_ids() const {
    std::vector<uint32_t> ids;
    // Reads mgr_ directly, so a test must have made the manager through mgr() before it calls
    // this.
    for (const auto& s : mgr_->cur_task().sub_tasks()) ids.push_back(s.dg_id());
    return ids;
  }
};

TEST_F(CCManualTest, StartWithoutAListTakesEveryRedundantGroupNotExcluded) {
  mgr().set_excluded_dgs({2});
  ASSERT_EQ(mgr().start_manual_task({}, kxapi::CCP_NONE, dgs_), 0);
  // Of the four groups, 0 drops out as RAID0 and 2 as excluded.
  EXPECT_EQ(sub_task_ids(), (std::vector<uint32_t>{1, 3}));
  const kxapi::CCTask& t = mgr().cur_task();
  EXPECT_TRUE(t.running());
  EXPECT_EQ(t.policy(), kxapi::CCP_STOP_ON_ERROR);  // the manager's, for none
  EXPECT_EQ(t.cur_idx(), 0u);
  EXPECT_EQ(t.started_epoch(), now());
  EXPECT_EQ(t.end_epoch(), 0);
  EXPECT_EQ(t.sub_tasks(0).started_epoch(), now());
  EXPECT_EQ(t.sub_tasks(0).end_pos(), dgs_[1]->get_sync_end_pos());
  // A sub-task gets its start time when its turn comes, so the waiting group 3 still has 0.
  EXPECT_EQ(t.sub_tasks(1).started_epoch(), 0);
  // Comparing the serialized bytes covers all fields at once: the start has copied the whole task
  // into the record, ready for the caller's commit.
  EXPECT_EQ(record_->cur_task().SerializeAsString(), t.SerializeAsString());
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, KOVEX_EV_CC_START);
  EXPECT_EQ(events[0].second, (EventKeys{{"dg_id", "1"}}));
}

TEST_F(CCManualTest, StartWithAListIgnoresExclusionsAndUnknownIds) {
  mgr().set_excluded_dgs({1, 2, 3});
  // Exclusions count only when no list is given. Of {0, 3, 2, 7}, 0 is RAID0 and 7 does not exist;
  // 2 and 3 are taken although excluded, in ascending order because the request is a set.
  ASSERT_EQ(mgr().start_manual_task({0, 3, 2, 7}, kxapi::CCP_AUTO_FIX, dgs_), 0);
  EXPECT_EQ(sub_task_ids(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(mgr().cur_task().policy(), kxapi::CCP_AUTO_FIX);
}

TEST_F(CCManualTest, StartRefusals) {
  // Only RAID0 and unknown ids.
  EXPECT_EQ(mgr().start_manual_task({0, 5}, kxapi::CCP_NONE, dgs_), -kovex::KX_ENOENT);
  // No list and every redundant group excluded.
  mgr().set_excluded_dgs({1, 2, 3});
  EXPECT_EQ(mgr().start_manual_task({}, kxapi::CCP_NONE, dgs_), -kovex::KX_ENOENT);
  EXPECT_EQ(mgr().start_manual_task({}, kxapi::CCP_NONE, DriveGroupMap{}), -kovex::KX_ENOENT);
  EXPECT_TRUE(take_events().empty());
  EXPECT_FALSE(mgr().cur_task().running());

  // A running task is left untouched by another start.
  ASSERT_EQ(mgr().start_manual_task({1, 2}, kxapi::CCP_NONE, dgs_), 0);
  // Drops the start event of group 1, so that the final check for no events concerns the refused
  // start alone.
  take_events();
  const std::string running = mgr().cur_task().SerializeAsString();
  EXPECT_EQ(mgr().start_manual_task({3}, kxapi::CCP_AUTO_FIX, dgs_), -kovex::KX_EBUSY);
  EXPECT_EQ(mgr().cur_task().SerializeAsString(), running);
  EXPECT_EQ(record_->cur_task().SerializeAsString(), running);
  EXPECT_TRUE(take_events().empty());
}

// A start that finds no group leaves the last task in the manager without
// its sub-tasks; its other fields and the stored copy stay as they were.
TEST_F(CCManualTest, ARefusedStartLeavesTheLastTaskWithoutItsSubTasks) {
  ASSERT_EQ(mgr().start_manual_task({1}, kxapi::CCP_NONE, dgs_), 0);
  // A position equal to the end, 5 of 5, means the pass over group 1 is complete. The tick then
  // ends the only sub-task and the task with it.
  page_.pass(1, 5, 5);
  ASSERT_TRUE(tick());
  kxapi::CCTask last = mgr().cur_task();
  const std::string stored = record_->cur_task().SerializeAsString();
  ASSERT_EQ(last.sub_tasks_size(), 1);
  EXPECT_EQ(mgr().start_manual_task({0}, kxapi::CCP_NONE, dgs_), -kovex::KX_ENOENT);
  // The snapshot gets the one change that is expected, so the byte comparison proves that the
  // other fields survived.
  last.clear_sub_tasks();
  EXPECT_EQ(mgr().cur_task().SerializeAsString(), last.SerializeAsString());
  EXPECT_FALSE(mgr().cur_task().running());
  EXPECT_EQ(record_->cur_task().SerializeAsString(), stored);
}

// The manager records into the log it was made with: once the process's
// clean-up has let the process-wide log go, a late event is neither lost nor
// opens a log again.
TEST_F(CCManualTest, LateEventsGoToTheLogTheManagerWasMadeWith) {
  // The manager has to exist before the log is released, because it takes the log that is open at
  // its construction.
  mgr();
  // This reference allows the old log to be read after the process-wide one has been let go.
  std::shared_ptr<KovexEventDB> kept = KovexEventDB::instance();
  ASSERT_TRUE(kept);
  KovexEventDB::release_instance();
  TempDir elsewhere;
  // The new paths lie in a fresh directory. If recording the event opened a log again, event.db
  // would appear there.
  KovexEventDB::set_paths(elsewhere.path + "/event.db", elsewhere.path + "/none.json");
  ASSERT_EQ(mgr().start_manual_task({1}, kxapi::CCP_NONE, dgs_), 0);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path + "/event.db"));
  std::vector<EventRecord> rows;
  ASSERT_EQ(kept->list_events(0, ~0ull, 0, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, static_cast<int32_t>(KOVEX_EV_CC_START));
}

TEST_F(CCManualTest, StopRules) {
  EXPECT_EQ(mgr().stop_current_task(), -kovex::KX_ENOENT);
  // Groups 1, 2 and 3 get sub-tasks but only group 1 has begun, so the stop must record nothing
  // for the other two.
  ASSERT_EQ(mgr().start_manual_task({}, kxapi::CCP_NONE, dgs_), 0);
  take_events();
  // Moves the clock off the start time, so that end_epoch can be told apart from started_epoch.
  advance(30);
  ASSERT_EQ(mgr().stop_current_task(), 0);
  // Exactly one abort, for the group in progress.
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, KOVEX_EV_CC_ABORTED_MANUALLY);
  EXPECT_EQ(events[0].second, (EventKeys{{"dg_id", "1"}}));
  const kxapi::CCTask& t = mgr().cur_task();
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.sub_tasks_size(), 0);
  EXPECT_EQ(t.end_epoch(), now());
  EXPECT_EQ(record_->cur_task().SerializeAsString(), t.SerializeAsString());
  EXPECT_FALSE(mgr().running_check());
  // Stopped and finished tasks cannot be stopped.
  EXPECT_EQ(mgr().stop_current_task(), -kovex::KX_ENOENT);
  ASSERT_EQ(mgr().start_manual_task({1}, kxapi::CCP_NONE, dgs_), 0);
  page_.pass(1, 5, 5);
  ASSERT_TRUE(tick());
  // A finished task keeps its sub-tasks, unlike a stopped one; the stop is refused because the
  // task is no longer running.
  EXPECT_EQ(mgr().stop_current_task(), -kovex::KX_ENOENT);
}

TEST_F(CCManualTest, ProgressReachesTheRecordWithTheNextCopy) {
  ASSERT_EQ(mgr().start_manual_task({1, 2}, kxapi::CCP_NONE, dgs_), 0);
  page_.pass(1, 300, 1000);
  // Progress alone returns false, so a moving position does not ask for a commit in each round. It
  // reaches the record with the next copy of the task.
  EXPECT_FALSE(tick());
  EXPECT_EQ(mgr().cur_task().sub_tasks(0).cur_pos(), 300u);
  EXPECT_EQ(record_->cur_task().sub_tasks(0).cur_pos(), 0u);
  mgr().save_task();
  EXPECT_EQ(record_->cur_task().sub_tasks(0).cur_pos(), 300u);

  // A manager made again from the record resumes there.
  mgr_.reset();
  auto check = mgr().running_check();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->dg_id, 1u);
  EXPECT_EQ(check->cur_pos, 300u);
}

// ---- the process-wide instance ------------------------------------------------------------------------

TEST(CCInstance, CreatedOnceFromTheSourceAndReleasedByTheProcessCleanUp) {
  // Declared outside the block so that it can be checked after the scope has ended, without
  // keeping the manager alive itself.
  std::weak_ptr<CCManager> weak;
  {
    kovex::ProcessScope scope;
    CCManager::set_config_source(nullptr);
    // A failed creation is not remembered: the same call succeeds below once a source is
    // installed.
    EXPECT_FALSE(CCManager::instance());

    auto record = std::make_shared<kxapi::CCConfig>();
    record->set_policy(kxapi::CCP_NONE);
    int asked = 0;
    CCManager::set_config_source([&] {
      ++asked;
      return record;
    });
    auto a = CCManager::instance();
    auto b = CCManager::instance();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    // The second instance() call returned the existing manager without asking the source again.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(record->policy(), kxapi::CCP_STOP_ON_ERROR);
    weak = a;
    // The source captures locals of this block by reference, so it must be removed before they go
    // out of scope.
    CCManager::set_config_source(nullptr);
  }
  EXPECT_TRUE(weak.expired());
}

// ---- what the storage model's publication sees --------------------------------------------------------

TEST_F(CCManualTest, PublicationCarriesTheRunningCheckOnItsGroupOnly) {
  ASSERT_EQ(mgr().start_manual_task({1, 2}, kxapi::CCP_AUTO_FIX, dgs_), 0);
  page_.pass(1, 640, 1000);
  tick();
  auto check = mgr().running_check();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->dg_id, 1u);
  EXPECT_EQ(check->policy, static_cast<uint32_t>(kxapi::CCP_AUTO_FIX));
  EXPECT_EQ(check->cur_pos, 640u);
  // The tick that sees group 1 reach its end also moves on to group 2, which starts at position 0.
  page_.pass(1, 1000, 1000);
  ASSERT_TRUE(tick());
  check = mgr().running_check();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->dg_id, 2u);
  EXPECT_EQ(check->cur_pos, 0u);
  mgr().stop_current_task();
  EXPECT_FALSE(mgr().running_check());
}

// The slot a drive group publishes carries the policy and position of the
// check on that group only, and nothing once the task is stopped.
TEST_F(CCTest, PublishedSlotsCarryTheCheck) {
  auto m = std::make_shared<CCManager>(record_);
  DriveModelLinks links;
  // The groups find the manager through these links when they publish, so this test installs its
  // own manager there.
  links.cc = m;
  set_drive_model_links(links);
  dgs_[1] = make_dg(1, kxapi::DGM_RAID1, 2, kxapi::DGS_OPTIMAL, &page_.ipc);
  dgs_[2] = make_dg(2, kxapi::DGM_RAID5, 3, kxapi::DGS_OPTIMAL, &page_.ipc);
  // A distinct value shows which position is published: the checked group 1 carries that of the
  // check, while group 2 keeps its own 77.
  dgs_[2]->sync_pos = 77;
  // The slots change only when the groups publish, so each step below publishes before it looks at
  // them.
  auto publish = [&] {
    for (auto& [id, dg] : dgs_) dg->publish_to_gpu();
  };
  ASSERT_EQ(m->start_manual_task({}, kxapi::CCP_AUTO_FIX, dgs_), 0);
  publish();
  EXPECT_EQ(page_.ipc.dg_pending[1].cc_policy, kxapi::CCP_AUTO_FIX);
  EXPECT_EQ(page_.ipc.dg_pending[1].sync_pos, 0u);
  EXPECT_EQ(page_.ipc.dg_pending[2].cc_policy, 0);
  EXPECT_EQ(page_.ipc.dg_pending[2].sync_pos, 77u);

  page_.pass(1, 512, 2048);
  EXPECT_FALSE(m->schedule_tick(dgs_, &page_.ipc, events_.get()));
  publish();
  EXPECT_EQ(page_.ipc.dg_pending[1].sync_pos, 512u);

  ASSERT_EQ(m->stop_current_task(), 0);
  publish();
  EXPECT_EQ(page_.ipc.dg_pending[1].cc_policy, 0);
  EXPECT_EQ(page_.ipc.dg_pending[2].cc_policy, 0);
  // Takes this test's manager out of the links again, so that groups in later tests do not publish
  // its state.
  set_drive_model_links({});
}

}  // namespace
}  // namespace cc_test
