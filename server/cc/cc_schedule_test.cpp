// The schedule in local time: the next scheduled start as a table over time
// zones with and without daylight saving, and when the scheduler starts a task.
#include <gtest/gtest.h>

#include "server/cc/cc_test_util.h"

namespace cc_test {
namespace {

// Wall-clock fields with the full year and months and days from 1. They name no zone; the function
// that converts them decides that.
struct LocalTime {
  int y, mo, d, h, mi;
};

// One question to next_schedule_epoch: the mode, base and current time to set up in zone tz, and
// the answer expected.
struct NextCase {
  const char* name;
  const char* tz;
  kxapi::CCScheduleMode mode;
  LocalTime base;
  LocalTime now;
  // The expected result: a local time, or (utc) a UTC time, or a fixed value.
  enum { kLocal, kUtc, kValue } kind;
  // Read as local or UTC time according to kind; kValue rows leave it empty and use value instead.
  LocalTime expect;
  int64_t value = 0;
};

// The result depends on the zone in force at the call, so a row may be converted only after its
// zone has been set.
int64_t local(const LocalTime& t) { return local_epoch(t.y, t.mo, t.d, t.h, t.mi); }
int64_t utc(const LocalTime& t) { return utc_epoch(t.y, t.mo, t.d, t.h, t.mi); }

constexpr const char* kBerlin = "Europe/Berlin";
constexpr const char* kNewYork = "America/New_York";
constexpr const char* kKolkata = "Asia/Kolkata";

// Weekly example: the base is a Wednesday (3), asked on Friday the 17th (5); d is 2, so 7 - 2 = 5
// days are added, giving the 22nd. On Monday the 13th d is -2, which gives the 15th. Monthly
// example: asked on 31 January after the base hour, the search begins with February; its 31st
// spills into March and is rejected, so 31 March is the answer. Hourly example: 01:30 plus an hour
// gives 02:00, which Berlin skips on 31 March; the answer is 03:00 summer time, 01:00 UTC.
const NextCase kNextCases[] = {
    {"off", kBerlin, kxapi::CCS_OFF, {2024, 5, 1, 10, 0}, {2024, 5, 15, 12, 0}, NextCase::kValue, {}, 0},
    {"continuously", kBerlin, kxapi::CCS_CONTINUOUSLY, {2024, 5, 1, 10, 0}, {2024, 5, 15, 12, 0}, NextCase::kValue, {}, 0},
    {"unknown mode", kBerlin, static_cast<kxapi::CCScheduleMode>(9), {2024, 5, 1, 10, 0}, {2024, 5, 15, 12, 0},
     NextCase::kValue, {}, -1},
    // A base ahead of now is the answer itself, minutes included.
    {"base ahead", kBerlin, kxapi::CCS_DAILY, {2024, 6, 1, 10, 37}, {2024, 5, 15, 12, 0}, NextCase::kLocal,
     {2024, 6, 1, 10, 37}},
    {"hourly: next whole hour", kBerlin, kxapi::CCS_HOURLY, {2024, 5, 1, 10, 30}, {2024, 5, 15, 12, 10},
     NextCase::kLocal, {2024, 5, 15, 13, 0}},
    {"hourly: across midnight", kBerlin, kxapi::CCS_HOURLY, {2024, 5, 1, 10, 0}, {2024, 5, 31, 23, 59},
     NextCase::kLocal, {2024, 6, 1, 0, 0}},
    {"daily at the base hour: next day", kBerlin, kxapi::CCS_DAILY, {2024, 5, 1, 10, 0}, {2024, 5, 15, 10, 0},
     NextCase::kLocal, {2024, 5, 16, 10, 0}},
    {"daily before the base hour: same day", kBerlin, kxapi::CCS_DAILY, {2024, 5, 1, 10, 0}, {2024, 5, 15, 9, 59},
     NextCase::kLocal, {2024, 5, 15, 10, 0}},
    {"daily: across the month's end", kBerlin, kxapi::CCS_DAILY, {2024, 5, 1, 10, 0}, {2024, 5, 31, 22, 0},
     NextCase::kLocal, {2024, 6, 1, 10, 0}},
    {"weekly (Wed) asked on Friday", kBerlin, kxapi::CCS_WEEKLY, {2024, 5, 1, 8, 0}, {2024, 5, 17, 12, 0},
     NextCase::kLocal, {2024, 5, 22, 8, 0}},
    {"weekly (Wed) asked on Monday", kBerlin, kxapi::CCS_WEEKLY, {2024, 5, 1, 8, 0}, {2024, 5, 13, 12, 0},
     NextCase::kLocal, {2024, 5, 15, 8, 0}},
    {"weekly (Wed) asked on Wednesday after", kBerlin, kxapi::CCS_WEEKLY, {2024, 5, 1, 8, 0}, {2024, 5, 15, 9, 0},
     NextCase::kLocal, {2024, 5, 22, 8, 0}},
    {"weekly (Wed) asked on Wednesday before", kBerlin, kxapi::CCS_WEEKLY, {2024, 5, 1, 8, 0}, {2024, 5, 15, 7, 59},
     NextCase::kLocal, {2024, 5, 15, 8, 0}},
    {"monthly (31st) asked on 30 April", kBerlin, kxapi::CCS_MONTHLY, {2024, 1, 31, 10, 0}, {2024, 4, 30, 12, 0},
     NextCase::kLocal, {2024, 5, 31, 10, 0}},
    {"monthly (31st) asked on 31 Jan after", kBerlin, kxapi::CCS_MONTHLY, {2024, 1, 31, 10, 0}, {2024, 1, 31, 11, 0},
     NextCase::kLocal, {2024, 3, 31, 10, 0}},
    {"monthly (31st) asked on 31 Dec after", kBerlin, kxapi::CCS_MONTHLY, {2024, 1, 31, 10, 0}, {2024, 12, 31, 11, 0},
     NextCase::kLocal, {2025, 1, 31, 10, 0}},
    {"monthly (29th) in a common year", kBerlin, kxapi::CCS_MONTHLY, {2024, 1, 29, 10, 0}, {2025, 1, 30, 12, 0},
     NextCase::kLocal, {2025, 3, 29, 10, 0}},
    {"monthly (15th) asked on the 10th", kBerlin, kxapi::CCS_MONTHLY, {2024, 1, 15, 6, 0}, {2024, 5, 10, 12, 0},
     NextCase::kLocal, {2024, 5, 15, 6, 0}},
    // Daylight saving: the offset of the answer is the one in force at the
    // answer, not the one of the time asked.
    {"daily into summer time", kBerlin, kxapi::CCS_DAILY, {2024, 1, 10, 10, 0}, {2024, 3, 30, 12, 0},
     NextCase::kUtc, {2024, 3, 31, 8, 0}},
    {"daily into winter time", kBerlin, kxapi::CCS_DAILY, {2024, 7, 1, 10, 0}, {2024, 10, 26, 12, 0},
     NextCase::kUtc, {2024, 10, 27, 9, 0}},
    {"weekly into summer time", kBerlin, kxapi::CCS_WEEKLY, {2024, 3, 3, 4, 0}, {2024, 3, 30, 12, 0},
     NextCase::kUtc, {2024, 3, 31, 2, 0}},
    {"monthly into winter time", kBerlin, kxapi::CCS_MONTHLY, {2024, 8, 2, 3, 0}, {2024, 10, 20, 12, 0},
     NextCase::kUtc, {2024, 11, 2, 2, 0}},
    {"hourly over the missing hour", kBerlin, kxapi::CCS_HOURLY, {2024, 1, 1, 0, 0}, {2024, 3, 31, 1, 30},
     NextCase::kUtc, {2024, 3, 31, 1, 0}},
    {"daily across the New York change", kNewYork, kxapi::CCS_DAILY, {2024, 1, 5, 9, 0}, {2024, 3, 9, 20, 0},
     NextCase::kUtc, {2024, 3, 10, 13, 0}},
    {"monthly across the New York change", kNewYork, kxapi::CCS_MONTHLY, {2024, 2, 5, 9, 0}, {2024, 3, 6, 12, 0},
     NextCase::kUtc, {2024, 4, 5, 13, 0}},
    {"daily in New York winter", kNewYork, kxapi::CCS_DAILY, {2024, 7, 5, 9, 0}, {2024, 12, 9, 20, 0},
     NextCase::kUtc, {2024, 12, 10, 14, 0}},
    // Local whole hours, where the zone's offset is not whole.
    {"hourly at +05:30", kKolkata, kxapi::CCS_HOURLY, {2024, 1, 1, 0, 0}, {2024, 5, 15, 10, 10}, NextCase::kUtc,
     {2024, 5, 15, 5, 30}},
};

TEST(CCNextScheduleEpoch, Table) {
  for (const NextCase& c : kNextCases) {
    SCOPED_TRACE(c.name);
    // Puts the row's name into a failure message, which would otherwise show two bare epoch
    // numbers.
    ScopedTimeZone tz(c.tz);
    // The zone is set before the clock is built, because local(c.now) converts with the zone in
    // force.
    auto clock = std::make_shared<kovex::ManualClock>(kovex::Clock::system_time(std::chrono::seconds(local(c.now))));
    kovex::Clock::set(clock);
    // A fresh manager on an empty record for each row, so that no setting or task carries over
    // from the row before.
    CCManager m(std::make_shared<kxapi::CCConfig>());
    m.set_schedule_mode(c.mode, static_cast<uint64_t>(local(c.base)));
    int64_t want = c.value;
    if (c.kind == NextCase::kLocal) want = local(c.expect);
    // UTC rows pin the exact instant. A local expectation goes through a local conversion itself
    // and could share an error of one hour with the code under test.
    if (c.kind == NextCase::kUtc) want = utc(c.expect);
    EXPECT_EQ(m.next_schedule_epoch(), want);
    // Takes the row's manual clock out again, so that it does not stay in force after the row.
    kovex::Clock::set(nullptr);
  }
}

// ---- when the scheduler starts a task ---------------------------------------------------------

class CCScheduleStart : public CCTest {
 protected:
  void SetUp() override {
    CCTest::SetUp();
    // At least one redundant group is needed: without it no task could start and the rows
    // expecting a start would fail.
    dgs_[0] = make_dg(0, kxapi::DGM_RAID1, 2);
  }
  // Whether a tick at the local time starts a task; a started task is stopped
  // again and its events dropped.
  bool starts_at(const LocalTime& t) {
    set_now(local(t));
    // No task runs at this point, so true can only mean that one was started; the next line
    // confirms it.
    const bool started = tick();
    EXPECT_EQ(started, mgr().cur_task().running());
    // A task left running would make the next tick follow it instead of looking at the schedule.
    if (started) mgr().stop_current_task();
    take_events();
    return started;
  }
};

// The modes compare more and more fields with the base: hourly the minute, daily also the hour,
// weekly also the weekday and monthly, in place of the weekday, the day of the month.
TEST_F(CCScheduleStart, MatchingTimesByMode) {
  struct Row {
    kxapi::CCScheduleMode mode;
    LocalTime now;
    bool starts;
  };
  // Base: Wednesday 2024-05-01 10:30 local.
  const Row rows[] = {
      {kxapi::CCS_OFF, {2024, 5, 1, 10, 30}, false},
      {kxapi::CCS_HOURLY, {2024, 5, 1, 10, 30}, true},
      {kxapi::CCS_HOURLY, {2024, 5, 3, 17, 30}, true},
      {kxapi::CCS_HOURLY, {2024, 5, 3, 17, 29}, false},
      {kxapi::CCS_HOURLY, {2024, 5, 3, 17, 31}, false},
      {kxapi::CCS_DAILY, {2024, 5, 3, 10, 30}, true},
      {kxapi::CCS_DAILY, {2024, 5, 3, 11, 30}, false},
      {kxapi::CCS_WEEKLY, {2024, 5, 8, 10, 30}, true},
      {kxapi::CCS_WEEKLY, {2024, 5, 9, 10, 30}, false},
      {kxapi::CCS_MONTHLY, {2024, 6, 1, 10, 30}, true},
      {kxapi::CCS_MONTHLY, {2024, 6, 2, 10, 30}, false},
      {kxapi::CCS_MONTHLY, {2024, 6, 1, 11, 30}, false},
      {static_cast<kxapi::CCScheduleMode>(7), {2024, 6, 1, 10, 30}, false},
      // A base in summer time matches 10:30 on the wall clock in winter.
      {kxapi::CCS_DAILY, {2024, 12, 3, 10, 30}, true},
      {kxapi::CCS_DAILY, {2024, 12, 3, 9, 30}, false},
  };
  // One manager serves all rows and remembers its last scheduled start, so a row that should start
  // must not fall into the same local minute as the start before it.
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " at " << r.now.mo << "-" << r.now.d << " "
                                    << r.now.h << ":" << r.now.mi);
    // This base fixes what has to match: minute 30, hour 10, Wednesday, day 1. 8 May is a
    // Wednesday and starts the weekly mode; 9 May is not.
    mgr().set_schedule_mode(r.mode, static_cast<uint64_t>(local({2024, 5, 1, 10, 30})));
    EXPECT_EQ(starts_at(r.now), r.starts);
  }
}

TEST_F(CCScheduleStart, NothingBeforeTheBaseTime) {
  // Each mode gets a day of its own. With a shared day, a start by one mode would use up the
  // minute that the next one is meant to start in.
  int day = 20;
  for (auto mode : {kxapi::CCS_CONTINUOUSLY, kxapi::CCS_HOURLY, kxapi::CCS_DAILY, kxapi::CCS_WEEKLY}) {
    mgr().set_schedule_mode(mode, static_cast<uint64_t>(local({2024, 5, day, 10, 30})));
    // Seven days earlier the minute, hour and weekday all match, so for the modes that compare
    // them only the base time holds the start back.
    EXPECT_FALSE(starts_at({2024, 5, day - 7, 10, 30})) << mode;
    EXPECT_FALSE(starts_at({2024, 5, day, 10, 29})) << mode;
    // The base time itself is included: a start is refused only while now is less than the base.
    EXPECT_TRUE(starts_at({2024, 5, day, 10, 30})) << mode;
    ++day;
  }
}

TEST_F(CCScheduleStart, StartedTaskCarriesTheManagersPolicyAndSelection) {
  dgs_[1] = make_dg(1, kxapi::DGM_RAID5, 3);
  dgs_[2] = make_dg(2, kxapi::DGM_RAID0, 2);
  dgs_[3] = make_dg(3, kxapi::DGM_RAID6, 4);
  mgr().set_policy(kxapi::CCP_AUTO_FIX);
  // Group 1 is excluded and group 2 is RAID0, which leaves groups 0 and 3.
  mgr().set_excluded_dgs({1});
  mgr().set_schedule_mode(kxapi::CCS_DAILY, static_cast<uint64_t>(local({2024, 5, 1, 10, 30})));
  // Seconds are not compared, so a worker round that comes 15 seconds into the matching minute
  // still starts the task.
  set_now(local({2024, 5, 2, 10, 30}) + 15);
  ASSERT_TRUE(tick());
  const kxapi::CCTask& t = mgr().cur_task();
  EXPECT_EQ(t.policy(), kxapi::CCP_AUTO_FIX);
  ASSERT_EQ(t.sub_tasks_size(), 2);
  EXPECT_EQ(t.sub_tasks(0).dg_id(), 0u);
  EXPECT_EQ(t.sub_tasks(1).dg_id(), 3u);
  // The end position is filled in when the task is built, also for a group whose turn has not come
  // yet.
  EXPECT_EQ(t.sub_tasks(1).end_pos(), dgs_[3]->get_sync_end_pos());
  EXPECT_EQ(t.started_epoch(), now());
  EXPECT_EQ(t.sub_tasks(0).started_epoch(), now());
  EXPECT_EQ(t.sub_tasks(1).started_epoch(), 0);
  EXPECT_EQ(record_->cur_task().SerializeAsString(), t.SerializeAsString());
  // One start event although two groups are in the task: the second one is recorded when group 3
  // has its turn.
  EXPECT_EQ(take_codes(), std::vector<int32_t>{KOVEX_EV_CC_START});
}

// Mended: a task that ends within its matching minute is not started again in
// that minute; the next matching time starts one.
TEST_F(CCScheduleStart, OneTaskPerMatchingTime) {
  mgr().set_schedule_mode(kxapi::CCS_HOURLY, static_cast<uint64_t>(local({2024, 5, 1, 10, 30})));
  set_now(local({2024, 5, 2, 11, 30}));
  ASSERT_TRUE(tick());
  // The GPU completes the whole group within seconds.
  advance(5);
  // Position and end are equal, so the next tick ends the task at 11:30:05, well within its
  // starting minute.
  page_.pass(0, 100, 100);
  ASSERT_TRUE(tick());
  ASSERT_FALSE(mgr().cur_task().running());
  // -1 is no group's id, so the page no longer shows the finished pass during the ticks that
  // follow.
  page_.pass(-1, 0, 0);
  // Runs from 11:30:06 to 11:30:55. The minute matches the base throughout, so only the remembered
  // last start keeps a second task from starting.
  for (int s = 0; s < 50; ++s) {
    advance(1);
    EXPECT_FALSE(tick()) << "second " << s;
  }
  EXPECT_FALSE(mgr().cur_task().running());
  // 12:30:02 is a different local minute, so the remembered start no longer holds the task back.
  set_now(local({2024, 5, 2, 12, 30}) + 2);
  EXPECT_TRUE(tick());
}

// A restart within the minute of the last start does not start it again.
TEST_F(CCScheduleStart, OneTaskPerMatchingTimeAcrossARestart) {
  mgr().set_schedule_mode(kxapi::CCS_DAILY, static_cast<uint64_t>(local({2024, 5, 1, 10, 30})));
  set_now(local({2024, 5, 2, 10, 30}));
  ASSERT_TRUE(tick());
  page_.pass(0, 7, 7);
  ASSERT_TRUE(tick());
  // The manager's memory of its last start goes with it, so the new one can learn of that start
  // only from the record.
  mgr().save_task();
  mgr_.reset();
  // 10:30:20 is still the matching minute, so the schedule alone would allow a start.
  advance(20);
  EXPECT_FALSE(tick());
}

// When the clocks go back, the repeated wall-clock minute is the same
// matching time.
TEST_F(CCScheduleStart, TheRepeatedHourOfWinterTimeStartsNoSecondTask) {
  // The base is at 02:30 because that wall-clock time occurs twice on 27 October 2024, when the
  // clocks go back.
  mgr().set_schedule_mode(kxapi::CCS_DAILY, static_cast<uint64_t>(local({2024, 5, 1, 2, 30})));
  set_now(utc_epoch(2024, 10, 27, 0, 30));  // 02:30 summer time
  ASSERT_TRUE(tick());
  page_.pass(0, 9, 9);
  ASSERT_TRUE(tick());
  page_.pass(-1, 0, 0);
  // One hour after the first start, yet year, day, hour and minute read the same.
  // same_local_minute compares these fields and not elapsed seconds, so this counts as already
  // started.
  set_now(utc_epoch(2024, 10, 27, 1, 30));  // 02:30 winter time
  EXPECT_FALSE(tick());
  // The hour and minute match again but the day of the year differs, so a new task may start.
  set_now(utc_epoch(2024, 10, 28, 1, 30));  // 02:30 the next day
  EXPECT_TRUE(tick());
}

TEST_F(CCScheduleStart, ContinuousModeStartsAgainInTheNextRound) {
  // A base of 0 has long passed, and continuous mode matches before the check for one start per
  // minute is reached. The clock therefore need not move between the two tasks.
  mgr().set_schedule_mode(kxapi::CCS_CONTINUOUSLY, 0);
  ASSERT_TRUE(tick());
  page_.pass(0, 9, 9);
  // This tick ends the task and returns true for the commit, but does not start the next one; that
  // is left to the following round.
  ASSERT_TRUE(tick());
  EXPECT_FALSE(mgr().cur_task().running());
  page_.pass(-1, 0, 0);
  EXPECT_TRUE(tick());
  EXPECT_TRUE(mgr().cur_task().running());
}

TEST_F(CCScheduleStart, NoGroupToCheckStartsNothingAndLeavesTheLastTaskWithoutItsSubTasks) {
  mgr().set_schedule_mode(kxapi::CCS_CONTINUOUSLY, 0);
  ASSERT_TRUE(tick());
  page_.pass(0, 9, 9);
  ASSERT_TRUE(tick());
  kxapi::CCTask last = mgr().cur_task();
  // Makes sure there is a sub-task to lose, since otherwise the comparison after clear_sub_tasks
  // would prove nothing.
  ASSERT_EQ(last.sub_tasks_size(), 1);
  const std::string stored = record_->cur_task().SerializeAsString();
  // The schedule still matches, but group 0 is now excluded and group 1 is RAID0, so the start
  // finds no group.
  mgr().set_excluded_dgs({0});
  dgs_[1] = make_dg(1, kxapi::DGM_RAID0, 2);
  // Although the manager's copy loses its sub-tasks here, the tick returns false: the record is
  // unchanged and there is nothing to commit.
  EXPECT_FALSE(tick());
  // A second round begins with the sub-tasks already gone and has to end just as quietly.
  EXPECT_FALSE(tick());
  last.clear_sub_tasks();
  EXPECT_EQ(mgr().cur_task().SerializeAsString(), last.SerializeAsString());
  EXPECT_EQ(record_->cur_task().SerializeAsString(), stored);
  // With no group at all the scheduler does not even try.
  dgs_.clear();
  EXPECT_FALSE(tick());
  EXPECT_EQ(mgr().cur_task().SerializeAsString(), last.SerializeAsString());
}

}  // namespace
}  // namespace cc_test
