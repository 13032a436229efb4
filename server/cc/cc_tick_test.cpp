// The scheduler step while a task runs: the GPU's items, its progress, the
// abort rules and the walk over the groups.
#include <gtest/gtest.h>

#include "server/cc/cc_test_util.h"
#include "server/resource/resource_update_notifier.h"

namespace cc_test {
namespace {

using Codes = std::vector<int32_t>;
// The decoder and the step single out only this kind in an item's top byte; both other kinds below
// end up with the FIXED codes, and so does a kind neither of them knows.
constexpr uint32_t kFound = kxapi::CCE_FOUND_INCONSISTENT;
constexpr uint32_t kRepaired = kxapi::CCE_REPAIRED;
constexpr uint32_t kResynced = kxapi::CCE_FORCE_RESYNCED;

// ---- decoding one item --------------------------------------------------------------------------

TEST(CCItemDecoding, Table) {
  struct Row {
    const char* name;
    uint32_t mode;
    int members;
    int64_t vd_offset;  // first block of VD 3 of 1000 blocks, or -1 for none
    uint64_t item;
    uint64_t code;
    EventKeys keys;
  };
  // The VD at 4096 with 1000 blocks covers 4096 to 5095, so block 5000 is its block 904, while
  // 4095 and 5096 sit just outside and get the DG codes. A RAID6 of 6 has 4 data blocks a stripe,
  // so stripe 10 is 40 to 43, or 20 to 23 in a VD at 20. A stripe is looked up by its first block
  // alone: stripe 9 of a RAID5 of 4 starts at 27, before the VD at 30.
  const Row rows[] = {
      {"RAID1 found in a VD", kxapi::DGM_RAID1, 2, 4096, cc_event_item(kFound, 5000), KOVEX_EV_VD_INCONSIST_FOUND,
       {{"dg_id", "4"}, {"dg_offset", "5000"}, {"vd_id", "3"}, {"vd_offset", "904"}}},
      {"RAID1 repaired in a VD", kxapi::DGM_RAID1, 2, 4096, cc_event_item(kRepaired, 5000),
       KOVEX_EV_VD_INCONSIST_FIXED, {{"dg_id", "4"}, {"dg_offset", "5000"}, {"vd_id", "3"}, {"vd_offset", "904"}}},
      {"RAID1 beyond every VD", kxapi::DGM_RAID1, 2, 4096, cc_event_item(kFound, 5096), KOVEX_EV_DG_INCONSIST_FOUND,
       {{"dg_id", "4"}, {"dg_offset", "5096"}}},
      {"RAID1 before the VD", kxapi::DGM_RAID1, 2, 4096, cc_event_item(kResynced, 4095),
       KOVEX_EV_DG_INCONSIST_FIXED, {{"dg_id", "4"}, {"dg_offset", "4095"}}},
      {"RAID10 block", kxapi::DGM_RAID10, 4, 0, cc_event_item(kRepaired, 12), KOVEX_EV_VD_INCONSIST_FIXED,
       {{"dg_id", "4"}, {"dg_offset", "12"}, {"vd_id", "3"}, {"vd_offset", "12"}}},
      {"RAID6 of 6: stripe 10 in a VD at 20", kxapi::DGM_RAID6, 6, 20, cc_event_item(kFound, 10),
       KOVEX_EV_VD_INCONSIST_FOUND, {{"dg_id", "4"}, {"dg_offset", "40~43"}, {"vd_id", "3"}, {"vd_offset", "20~23"}}},
      {"RAID6 of 6: no VD", kxapi::DGM_RAID6, 6, -1, cc_event_item(kRepaired, 10), KOVEX_EV_DG_INCONSIST_FIXED,
       {{"dg_id", "4"}, {"dg_offset", "40~43"}}},
      {"RAID5 of 3: stripe 7", kxapi::DGM_RAID5, 3, 0, cc_event_item(kFound, 7), KOVEX_EV_VD_INCONSIST_FOUND,
       {{"dg_id", "4"}, {"dg_offset", "14~15"}, {"vd_id", "3"}, {"vd_offset", "14~15"}}},
      {"RAID5 of 4: the stripe before the VD", kxapi::DGM_RAID5, 4, 30, cc_event_item(kFound, 9),
       KOVEX_EV_DG_INCONSIST_FOUND, {{"dg_id", "4"}, {"dg_offset", "27~29"}}},
      {"RAID5: an unknown kind counts as repaired", kxapi::DGM_RAID5, 3, -1, cc_event_item(0x7F, 1),
       KOVEX_EV_DG_INCONSIST_FIXED, {{"dg_id", "4"}, {"dg_offset", "2~3"}}},
      {"position: the low 56 bits", kxapi::DGM_RAID1, 2, -1, cc_event_item(kFound, 0x00FFFFFFFFFFFFFFull),
       KOVEX_EV_DG_INCONSIST_FOUND, {{"dg_id", "4"}, {"dg_offset", "72057594037927935"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto dg = make_dg(4, r.mode, r.members);
    // Without a VD the lookup finds nothing, so the keys carry no vd_id or vd_offset and the code
    // is one of the group's.
    if (r.vd_offset >= 0) add_vd(*dg, 3, static_cast<uint64_t>(r.vd_offset), 1000);
    CCItemEvent ev = decode_cc_item(*dg, r.item);
    EXPECT_EQ(ev.code, r.code);
    EXPECT_EQ(ev.keys, r.keys);
  }
}

// Where the pass stands at an item's row, in member sectors (8 a row).
TEST(CCItemDecoding, RowPositions) {
  struct Row {
    const char* name;
    uint32_t mode;
    int members;
    uint64_t pos;
    uint64_t row_pos;
  };
  // A stripe number is already a row, so 1200 becomes 1200 * 8 = 9600. A RAID10 of 4 holds four
  // group blocks in a row, so 12 and 13 both divide down to row 3, at 24; RAID1 has one block a
  // row and needs no division.
  const Row rows[] = {
      {"RAID5 of 4: stripe 1200", kxapi::DGM_RAID5, 4, 1200, 9600},
      {"RAID6 of 6: stripe 10", kxapi::DGM_RAID6, 6, 10, 80},
      {"RAID1: block 5000 is row 5000", kxapi::DGM_RAID1, 2, 5000, 40000},
      {"RAID10 of 4: block 13 is row 3", kxapi::DGM_RAID10, 4, 13, 24},
      {"RAID10 of 4: block 12 is row 3", kxapi::DGM_RAID10, 4, 12, 24},
      {"row 0", kxapi::DGM_RAID5, 3, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto dg = make_dg(4, r.mode, r.members);
    EXPECT_EQ(decode_cc_item(*dg, cc_event_item(kFound, r.pos)).row_pos, r.row_pos);
  }
}

// ---- a running task -------------------------------------------------------------------------------

class CCRunTest : public CCTest {
 protected:
  // Group 0 has two data drives, so stripe s covers blocks 2s and 2s + 1, and its VD reaches far
  // enough that the stripes raised below get VD codes. Group 1 has no VD. The base set-up comes
  // first because it installs the clock and the event log that the manager, made on first use,
  // relies on.
  void SetUp() override {
    CCTest::SetUp();
    dgs_[0] = make_dg(0, kxapi::DGM_RAID5, 3);
    add_vd(*dgs_[0], 0, 0, 1 << 16);
    dgs_[1] = make_dg(1, kxapi::DGM_RAID1, 2);
  }
  // The events of the start are dropped, so a test compares only what its own steps record.
  void start(kxapi::CCPolicy policy = kxapi::CCP_STOP_ON_ERROR) {
    ASSERT_EQ(mgr().start_manual_task({}, policy, dgs_), 0);
    take_events();
  }
  // This reads mgr_ itself, not mgr(), so a manager must exist already: call it after start() or a
  // tick. The index counts within the current task, so after a new start it refers to that task's
  // groups.
  const kxapi::CCSubTask& sub(int i) const { return mgr_->cur_task().sub_tasks(i); }
  uint32_t cur_idx() const { return mgr_->cur_task().cur_idx(); }
  // Consecutive positions, all of the repaired kind, so a batch can raise the error count without
  // the abort for an unrepaired last item.
  static std::vector<uint64_t> repaired(int n, uint64_t from = 0) {
    std::vector<uint64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(cc_event_item(kRepaired, from + static_cast<uint64_t>(i)));
    return v;
  }
};

TEST_F(CCRunTest, WaitsUntilTheGpuTakesTheCheckUp) {
  start();
  // Comparing the serialized task catches a change in any of its fields, not just the position.
  const std::string task = mgr().cur_task().SerializeAsString();
  raise({cc_event_item(kFound, 1)});
  // No pass at all, a pass over the task's next group, and one over a group not in the map: none
  // is group 0, so the step returns before it fetches items or takes over the position.
  for (int16_t other : {-1, 1, 3}) {
    page_.pass(other, 50, 100);
    EXPECT_FALSE(tick());
  }
  EXPECT_EQ(mgr().cur_task().SerializeAsString(), task);
  EXPECT_EQ(events_->fetches, 0);
  EXPECT_EQ(page_.ipc.cc_event_pending, 1);
  EXPECT_TRUE(take_events().empty());
}

// Each call is kept as an entry of its own, so a test can count the notifications as well as look
// at their types.
struct Notes final : ResourceUpdateListener {
  void OnResourceUpdate(std::span<const kxapiv2::ResourceType> types) override {
    notes.emplace_back(types.begin(), types.end());
  }
  std::vector<std::vector<kxapiv2::ResourceType>> notes;
};

TEST_F(CCRunTest, ProgressIsFollowedAndNotified) {
  Notes listener;
  auto notifier = ResourceUpdateNotifier::GetInstance();
  notifier->AddListener(&listener);
  auto& notes = listener.notes;
  start();
  // Every position is short of the end at 1000, so the step stores it, notifies and reports no
  // change of task state.
  for (uint64_t pos : {10u, 250u, 900u}) {
    page_.pass(0, pos, 1000);
    EXPECT_FALSE(tick());
    EXPECT_EQ(sub(0).cur_pos(), pos);
  }
  // One notification for each of the three steps; the listener was there before the start, which
  // added none.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], std::vector<kxapiv2::ResourceType>{kxapiv2::KOVEX_CC});
  // Progress is not a change of task state: the record keeps the start.
  EXPECT_EQ(record_->cur_task().sub_tasks(0).cur_pos(), 0u);
  notifier->RemoveListener(&listener);
}

TEST_F(CCRunTest, ItemsAreRecordedCountedAndTaken) {
  start();
  page_.pass(0, 10, 1000);
  // The unrepaired item sits in the middle on purpose: as the last one it would abort the check.
  // Stripe 3 of group 0 is blocks 6 to 7.
  raise({cc_event_item(kRepaired, 3), cc_event_item(kFound, 4), cc_event_item(kResynced, 5)});
  EXPECT_FALSE(tick());
  EXPECT_EQ(sub(0).nr_cc_errors(), 3u);
  EXPECT_EQ(events_->cleared, std::vector<uint32_t>{3});
  EXPECT_EQ(page_.ipc.cc_event_pending, 0);
  auto events = take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, KOVEX_EV_VD_INCONSIST_FIXED);
  EXPECT_EQ(events[0].second.at("dg_offset"), "6~7");
  EXPECT_EQ(events[1].first, KOVEX_EV_VD_INCONSIST_FOUND);
  EXPECT_EQ(events[2].first, KOVEX_EV_VD_INCONSIST_FIXED);
  // The unrepaired item marks the group at once.
  EXPECT_TRUE(mgr().has_dg_cc_error(0));
  EXPECT_TRUE(mgr().cur_task().running());
  EXPECT_EQ(cur_idx(), 0u);
}

TEST_F(CCRunTest, AFailedFetchLeavesTheListAndTheWord) {
  start();
  page_.pass(0, 10, 1000);
  // The scripted list answers an empty fetch with an error, so this is the first failed fetch and
  // the return code set below gives the second.
  raise({});  // the word is up but the list is empty
  EXPECT_FALSE(tick());
  events_->list = {cc_event_item(kRepaired, 1)};
  events_->fetch_result = -kovex::KX_EIO;
  EXPECT_FALSE(tick());
  // The step with no GPU comes later and never reaches the scripted list, so it would not be
  // counted here.
  EXPECT_EQ(events_->fetches, 2);
  EXPECT_TRUE(events_->cleared.empty());
  EXPECT_EQ(page_.ipc.cc_event_pending, 1);
  EXPECT_EQ(sub(0).nr_cc_errors(), 0u);
  // No GPU to fetch from is a failed fetch too.
  EXPECT_FALSE(mgr().schedule_tick(dgs_, &page_.ipc, std::shared_ptr<GPUDevice>()));
  events_->fetch_result = 0;
  // The word stayed up through the failures, so the waiting item is fetched, counted once and only
  // then cleared.
  EXPECT_FALSE(tick());
  EXPECT_EQ(sub(0).nr_cc_errors(), 1u);
  EXPECT_EQ(page_.ipc.cc_event_pending, 0);
}

TEST_F(CCRunTest, AbortWhenTheLastItemOfABatchIsUnrepaired) {
  start();
  page_.pass(0, 10, 1000);
  // The last item decides: the check stops under this policy when the batch ends on an unrepaired
  // one. The repaired item before it is still recorded and counted.
  raise({cc_event_item(kRepaired, 1), cc_event_item(kFound, 2)});
  EXPECT_TRUE(tick());
  EXPECT_TRUE(sub(0).aborted());
  EXPECT_EQ(sub(0).end_epoch(), now());
  EXPECT_EQ(sub(0).nr_cc_errors(), 2u);
  EXPECT_TRUE(mgr().has_dg_cc_error(0));
  EXPECT_EQ(take_codes(), (Codes{KOVEX_EV_VD_INCONSIST_FIXED, KOVEX_EV_VD_INCONSIST_FOUND,
                                 KOVEX_EV_CC_ABORTED_STOP_ON_ERROR, KOVEX_EV_CC_START}));
  // The next group is under way; the list was taken all the same.
  EXPECT_EQ(cur_idx(), 1u);
  EXPECT_EQ(events_->cleared, std::vector<uint32_t>{2});
  EXPECT_EQ(page_.ipc.cc_event_pending, 0);
  // A change of sub-task is written to the record within the same step, unlike plain progress,
  // which stays in the manager.
  EXPECT_EQ(record_->cur_task().SerializeAsString(), mgr().cur_task().SerializeAsString());
}

// The GPU stops on the stripe it found before a step saw much progress: the
// task shows the pass ended there, and a later position is never moved back.
TEST_F(CCRunTest, AnAbortRecordsWhereThePassStopped) {
  // Stripe 40 stands at 40 * 8 = 320, so a pass last seen at 0 or 100 is moved up to 320, and one
  // seen at 900 keeps 900.
  for (uint64_t seen : {0u, 100u, 900u}) {
    SCOPED_TRACE(seen);
    start();
    page_.pass(0, seen, 1000);
    // For 0 no earlier step is taken. The step that aborts returns before it reads the page's
    // position, so the sub-task still stands at 0 when the items arrive.
    if (seen) EXPECT_FALSE(tick());
    raise({cc_event_item(kRepaired, 20), cc_event_item(kFound, 40)});  // stripe 40 is at 320
    EXPECT_TRUE(tick());
    EXPECT_TRUE(sub(0).aborted());
    EXPECT_EQ(sub(0).cur_pos(), std::max<uint64_t>(seen, 320));
    // The record must be written after the position is corrected, or it would keep the last
    // progress seen.
    EXPECT_EQ(record_->cur_task().sub_tasks(0).cur_pos(), sub(0).cur_pos());
    // The abort only moved the task on to group 1; it has to be stopped before the next round can
    // start a new one.
    ASSERT_EQ(mgr().stop_current_task(), 0);
    take_events();
  }
}

TEST_F(CCRunTest, EarlierUnrepairedItemsAloneDoNotAbort) {
  start();
  page_.pass(0, 10, 1000);
  // Same kinds as in the abort test but in the other order: an unrepaired item followed by a
  // repaired one leaves the pass running.
  raise({cc_event_item(kFound, 1), cc_event_item(kRepaired, 2)});
  EXPECT_FALSE(tick());
  EXPECT_FALSE(sub(0).aborted());
  EXPECT_EQ(sub(0).end_epoch(), 0);
}

TEST_F(CCRunTest, SixtyFiveItemsAbortEvenWhenAllWereRepaired) {
  start(kxapi::CCP_AUTO_FIX);
  page_.pass(0, 10, 1000);
  // 40 and 24 make 64, which is still allowed because the limit must be exceeded; the single item
  // after them makes 65 and aborts. The count adds up over batches and includes repaired items.
  raise(repaired(40));
  EXPECT_FALSE(tick());
  raise(repaired(24, 40));
  EXPECT_FALSE(tick());  // 64
  EXPECT_EQ(sub(0).nr_cc_errors(), 64u);
  // Nothing was left unrepaired, so the group has no mark yet. The abort sets it later regardless,
  // since the rest of the group was not checked.
  EXPECT_FALSE(mgr().has_dg_cc_error(0));
  take_events();
  raise(repaired(1, 64));
  EXPECT_TRUE(tick());  // 65
  EXPECT_TRUE(sub(0).aborted());
  EXPECT_EQ(sub(0).nr_cc_errors(), 65u);
  EXPECT_TRUE(mgr().has_dg_cc_error(0));
  EXPECT_EQ(take_codes(), (Codes{KOVEX_EV_VD_INCONSIST_FIXED, KOVEX_EV_CC_ABORTED_INCONSIST, KOVEX_EV_CC_START}));
}

TEST_F(CCRunTest, ABatchPastTheLimitAbortsOnce) {
  start(kxapi::CCP_AUTO_FIX);
  page_.pass(0, 10, 1000);
  // Both abort rules apply here, 70 items being past the limit and the last one unrepaired, but
  // the last item is tested first and the second rule is its else branch. That gives 70 item
  // events, one abort and the start of group 1: 72.
  auto items = repaired(70);
  items.back() = cc_event_item(kFound, 69);
  raise(items);
  EXPECT_TRUE(tick());
  auto codes = take_codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), KOVEX_EV_CC_ABORTED_STOP_ON_ERROR), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), KOVEX_EV_CC_ABORTED_INCONSIST), 0);
  EXPECT_EQ(codes.size(), 72u);
}

TEST_F(CCRunTest, CompletionClearsTheMarkAndMovesOn) {
  // The mark has to outlive the start and the repaired items and go only when the pass reaches its
  // end with nothing unrepaired.
  mgr().set_dg_cc_error(0);  // from an earlier check
  start();
  page_.pass(0, 10, 1000);
  raise(repaired(3));
  EXPECT_FALSE(tick());
  take_events();
  // A position equal to the end is what the step takes as completion.
  page_.pass(0, 1000, 1000);
  advance(60);
  EXPECT_TRUE(tick());
  EXPECT_FALSE(sub(0).aborted());
  EXPECT_EQ(sub(0).end_epoch(), now());
  EXPECT_EQ(sub(0).cur_pos(), 1000u);
  EXPECT_FALSE(mgr().has_dg_cc_error(0));
  // Clearing leaves the group's entry in the record, although has_dg_cc_error now answers false.
  ASSERT_TRUE(record_->dg_cc_error().count(0));
  EXPECT_EQ(take_codes(), (Codes{KOVEX_EV_CC_COMPLETED, KOVEX_EV_CC_START}));
  EXPECT_EQ(cur_idx(), 1u);
  EXPECT_EQ(sub(1).started_epoch(), now());

  page_.pass(0, 1000, 1000);  // the old pass is no news for group 1
  EXPECT_FALSE(tick());
  // Group 1 is the last sub-task, so its completion ends the task as well and no start event
  // follows.
  page_.pass(1, 4, 4);
  EXPECT_TRUE(tick());
  EXPECT_FALSE(mgr().cur_task().running());
  EXPECT_EQ(mgr().cur_task().end_epoch(), now());
  EXPECT_EQ(take_codes(), Codes{KOVEX_EV_CC_COMPLETED});
  EXPECT_EQ(record_->cur_task().SerializeAsString(), mgr().cur_task().SerializeAsString());
  EXPECT_FALSE(mgr().running_check());
}

// Mended: a pass that reaches its end after unrepaired items is not a clean
// completion; the group keeps its mark and the log names the ranges.
TEST_F(CCRunTest, CompletionAfterUnrepairedItemsKeepsTheMark) {
  start();
  page_.pass(0, 10, 1000);
  // Each batch ends on a repaired item, so neither aborts, and the unrepaired ones add up until
  // the pass completes.
  raise({cc_event_item(kFound, 5), cc_event_item(kRepaired, 6)});
  EXPECT_FALSE(tick());
  raise({cc_event_item(kFound, 9), cc_event_item(kRepaired, 10)});
  EXPECT_FALSE(tick());
  take_events();
  page_.pass(0, 1000, 1000);
  EXPECT_TRUE(tick());
  EXPECT_FALSE(sub(0).aborted());
  EXPECT_TRUE(mgr().has_dg_cc_error(0));
  auto events = take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, KOVEX_EV_CC_COMPLETED);
  EXPECT_EQ(events[1].first, KOVEX_EV_CC_INCONSIST_FOUND);
  // Only the unrepaired stripes are named: 5 is blocks 10 to 11 and 9 is 18 to 19. The repaired
  // stripes 6 and 10 are left out.
  EXPECT_EQ(events[1].second, (EventKeys{{"dg_id", "0"}, {"dg_inters", "10~11, 18~19"}}));
  EXPECT_EQ(events[2].first, KOVEX_EV_CC_START);

  // The next group's clean pass is not affected by the first one's items.
  page_.pass(1, 4, 4);
  // The count of unrepaired items must start again with each sub-task, or this clean pass would
  // mark group 1.
  EXPECT_TRUE(tick());
  EXPECT_FALSE(mgr().has_dg_cc_error(1));
  EXPECT_EQ(take_codes(), Codes{KOVEX_EV_CC_COMPLETED});
}

// After a restart in the middle of such a check the items are not known one
// by one, but the group's mark survives its completion.
TEST_F(CCRunTest, CompletionAfterARestartKeepsAnEarlierMark) {
  start();
  page_.pass(0, 10, 1000);
  raise({cc_event_item(kFound, 5), cc_event_item(kRepaired, 6)});
  EXPECT_FALSE(tick());
  // Steps that only count items do not write the record, so it is saved by hand before the manager
  // goes. The next tick makes a new manager over the same record.
  mgr().save_task();
  mgr_.reset();
  take_events();
  page_.pass(0, 1000, 1000);
  EXPECT_TRUE(tick());
  EXPECT_TRUE(mgr().has_dg_cc_error(0));
  auto events = take_events();
  ASSERT_GE(events.size(), 2u);
  // The ranges were lost with the old manager, yet the event still follows the completion at index
  // 0, so the new one must have taken the unrepaired state from the mark.
  EXPECT_EQ(events[1].first, KOVEX_EV_CC_INCONSIST_FOUND);
}

// ---- the walk over the groups ---------------------------------------------------------------------

TEST_F(CCRunTest, WalkSkipsGroupsThatCannotBeCheckedOrAreGone) {
  dgs_[1]->state = kxapi::DGS_DEGRADED;
  dgs_[2] = make_dg(2, kxapi::DGM_RAID0, 2);
  dgs_[3] = make_dg(3, kxapi::DGM_RAID6, 5);
  ASSERT_EQ(mgr().start_manual_task({}, kxapi::CCP_NONE, dgs_), 0);
  // RAID0 is left out when the task is built, but a degraded group is taken in: its state is
  // judged when its turn comes.
  ASSERT_EQ(mgr().cur_task().sub_tasks_size(), 3);  // 0, 1, 3
  dgs_[4] = make_dg(4, kxapi::DGM_RAID1, 2);
  take_events();

  page_.pass(0, 8, 8);
  // One step does it all: it completes group 0, walks past group 1 and starts group 3.
  EXPECT_TRUE(tick());
  // Group 1 is degraded when its turn comes: started and aborted at once.
  auto events = take_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, KOVEX_EV_CC_COMPLETED);
  EXPECT_EQ(events[1], (std::pair<int32_t, EventKeys>{KOVEX_EV_CC_START, {{"dg_id", "1"}}}));
  EXPECT_EQ(events[2],
            (std::pair<int32_t, EventKeys>{KOVEX_EV_CC_ABORTED_DG_INACTIVE, {{"dg_id", "1"}, {"dg_st", "degraded"}}}));
  EXPECT_EQ(events[3], (std::pair<int32_t, EventKeys>{KOVEX_EV_CC_START, {{"dg_id", "3"}}}));
  EXPECT_EQ(cur_idx(), 2u);
  EXPECT_TRUE(sub(1).aborted());
  EXPECT_GT(sub(1).started_epoch(), 0);

  // Group 3 is deleted under the check.
  dgs_.erase(3);
  // The page still reports a pass over the deleted group, but the step looks the group up before
  // it reads any progress, so the sub-task is aborted. It was the last one, which ends the task.
  page_.pass(3, 100, 200);
  EXPECT_TRUE(tick());
  EXPECT_EQ(take_codes(), Codes{KOVEX_EV_CC_ABORTED_DG_DELETION});
  EXPECT_FALSE(mgr().cur_task().running());
  EXPECT_TRUE(sub(2).aborted());
  EXPECT_FALSE(tick());  // group 4 came too late for this task
}

TEST_F(CCRunTest, WalkPastAGroupDeletedBeforeItsTurn) {
  dgs_[2] = make_dg(2, kxapi::DGM_RAID5, 3);
  start();
  dgs_.erase(1);
  page_.pass(0, 8, 8);
  EXPECT_TRUE(tick());
  // The deleted group still gets a start event before its abort, so the log shows a pair for each
  // group the walk passes.
  EXPECT_EQ(take_codes(), (Codes{KOVEX_EV_CC_COMPLETED, KOVEX_EV_CC_START, KOVEX_EV_CC_ABORTED_DG_DELETION,
                                 KOVEX_EV_CC_START}));
  EXPECT_EQ(cur_idx(), 2u);
  EXPECT_EQ(mgr().running_check()->dg_id, 2u);
}

TEST_F(CCRunTest, AGroupLeavingTheCheckableStatesLosesItsCheck) {
  start();
  page_.pass(0, 100, 1000);
  EXPECT_FALSE(tick());
  dgs_[0]->state = kxapi::DGS_PARTIALLY_DEGRADED;  // still checkable
  EXPECT_FALSE(tick());
  // The state is tested before the page is read, so the check ends although the page still shows a
  // pass over group 0, and the position stays at the 100 seen earlier.
  dgs_[0]->state = kxapi::DGS_RECOVERY;
  EXPECT_TRUE(tick());
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<int32_t, EventKeys>{KOVEX_EV_CC_ABORTED_DG_INACTIVE,
                                                      {{"dg_id", "0"}, {"dg_st", "recovery"}}}));
  EXPECT_EQ(cur_idx(), 1u);
  EXPECT_EQ(sub(0).cur_pos(), 100u);
}

// Mended: in continuous mode a group that cannot be checked is reported once
// and then left out until its state changes.
TEST_F(CCRunTest, ContinuousModeSkipsAnUncheckableGroupUntilItsStateChanges) {
  dgs_.erase(0);
  dgs_[1]->state = kxapi::DGS_DEGRADED;
  mgr().set_schedule_mode(kxapi::CCS_CONTINUOUSLY, 0);
  // The first step only starts the task; the second finds the group uncheckable and aborts it,
  // which also ends the task.
  EXPECT_TRUE(tick());
  EXPECT_TRUE(tick());
  EXPECT_EQ(take_codes(), (Codes{KOVEX_EV_CC_START, KOVEX_EV_CC_ABORTED_DG_INACTIVE}));
  // The schedule asks for a start each time, but the selection leaves out a group whose unfit
  // state has not changed, so there is nothing to start.
  for (int i = 0; i < 30; ++i) {
    advance(1);
    EXPECT_FALSE(tick());
  }
  EXPECT_TRUE(take_events().empty());

  // Rebuilding: tried once more, reported once more.
  dgs_[1]->state = kxapi::DGS_RECOVERY;
  EXPECT_TRUE(tick());
  EXPECT_TRUE(tick());
  // The new state has now been reported as well, so the group is left out again.
  EXPECT_FALSE(tick());
  EXPECT_EQ(take_codes(), (Codes{KOVEX_EV_CC_START, KOVEX_EV_CC_ABORTED_DG_INACTIVE}));

  // Healthy again: checked.
  dgs_[1]->state = kxapi::DGS_OPTIMAL;
  EXPECT_TRUE(tick());
  page_.pass(1, 10, 10);
  EXPECT_TRUE(tick());
  EXPECT_EQ(take_codes(), (Codes{KOVEX_EV_CC_START, KOVEX_EV_CC_COMPLETED}));

  // A manual start still takes the group whatever happened before.
  dgs_[1]->state = kxapi::DGS_DEGRADED;
  page_.pass(-1, 0, 0);
  mgr().set_schedule_mode(kxapi::CCS_OFF, 0);
  ASSERT_EQ(mgr().start_manual_task({}, kxapi::CCP_NONE, dgs_), 0);
  EXPECT_TRUE(tick());
  // Starting again in the same state works too: the skip belongs to the selection that the
  // continuous schedule makes, not to a manual start.
  ASSERT_EQ(mgr().start_manual_task({}, kxapi::CCP_NONE, dgs_), 0);
}

TEST_F(CCRunTest, ContinuousModeKeepsCheckingTheHealthyGroups) {
  dgs_[1]->state = kxapi::DGS_DEGRADED;
  mgr().set_schedule_mode(kxapi::CCS_CONTINUOUSLY, 0);
  EXPECT_TRUE(tick());
  page_.pass(0, 10, 10);
  EXPECT_TRUE(tick());  // 0 completes, 1 is started and aborted
  page_.pass(-1, 0, 0);
  take_events();
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(tick());
    // The degraded group was reported in the first task, so later ones hold group 0 alone and
    // their events are a plain start and completion.
    ASSERT_EQ(mgr().cur_task().sub_tasks_size(), 1);
    EXPECT_EQ(sub(0).dg_id(), 0u);
    page_.pass(0, 10, 10);
    EXPECT_TRUE(tick());
    page_.pass(-1, 0, 0);
    EXPECT_EQ(take_codes(), (Codes{KOVEX_EV_CC_START, KOVEX_EV_CC_COMPLETED}));
  }
}

}  // namespace
}  // namespace cc_test
