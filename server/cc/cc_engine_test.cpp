// The scheduler step against the RAID engine itself (the kernels on the CPU
// device over simulated controllers): however a check ends, what it left in
// the GPU's list never holds up a later pass, and no later check reports it
// as its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

// The harness first: the server's headers define the driver's request codes
// as macros, which the harness names in the driver's own namespace.
#include "server/gpu/device/engine_harness.h"
#include "server/cc/cc_test_util.h"

namespace cc_test {
namespace {

namespace eh = engine_harness;

// The host's side of the engine's list for the step.
class EngineEventList final : public CCEventList {
 public:
  explicit EngineEventList(eh::Engine& e) : e_(e) {}
  int fetch_event_list(uint32_t* count, const uint64_t** items) override {
    held_ = e_.cc_events();
    *count = static_cast<uint32_t>(held_.size());
    *items = held_.data();
    return held_.empty() ? -kovex::KX_EIO : 0;
  }
  int clear_event_list(uint32_t) override {
    e_.clear_cc_events();
    return 0;
  }

 private:
  eh::Engine& e_;
  std::vector<uint64_t> held_;
};

enum class End { too_many, stopped, degraded, deleted };
enum class Next { rebuild, init, resync };
struct Case {
  End end;
  uint64_t code;  // the event that ends the check
  Next next;      // the pass that runs after it, on another group
  const char* name;
};

// DG0: a RAID5 of four with 300 rows of wrong parity, checked with repair;
// DG1: a healthy RAID1 of two, for the pass after the check and the next check.
class CCEngineTest : public CCTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    CCTest::SetUp();
    eh::Options o;
    o.root = dir_.path + "/engine";
    o.drives = 6;
    o.drive.bytes = 4ull << 20;
    e_ = std::make_unique<eh::Engine>(o);
    e_->boot();
    auto& g0 = e_->add_group(0, 4, {0, 1, 2, 3});
    auto& g1 = e_->add_group(1, 2, {4, 5});
    dgs_[0] = make_dg(0, kxapi::DGM_RAID5, 4, kxapi::DGS_OPTIMAL, nullptr, g0.block_num);
    dgs_[1] = make_dg(1, kxapi::DGM_RAID1, 2, kxapi::DGS_OPTIMAL, nullptr, g1.block_num);
    list_ = std::make_unique<EngineEventList>(*e_);
    // Wrong parity in rows 100 to 399 (row r keeps it on member 3 - r mod 4).
    std::vector<uint8_t> junk(4096, 0x5A);
    for (uint64_t r = 100; r < 400; ++r) {
      FILE* f = std::fopen(e_->drive(static_cast<int>(3 - r % 4)).file.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::fseek(f, static_cast<long>(r * 4096), SEEK_SET);
      ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), f), junk.size());
      std::fclose(f);
    }
    e_->launch();
  }
  void TearDown() override {
    list_.reset();
    e_.reset();
    CCTest::TearDown();
  }

  // One worker round: the step, and when it says so the commit and the kick
  // (the slots carry what the drive-group publication derives from the
  // manager: the running check's policy and position on its group).
  bool round() {
    const bool changed = tick_only();
    if (changed) kick();
    return changed;
  }
  bool tick_only() { return mgr().schedule_tick(dgs_, e_->page(), list_.get()); }
  void kick() {
    const auto check = mgr().running_check();
    for (uint32_t id : {0u, 1u}) {
      eh::Group& g = e_->group(id);
      auto it = dgs_.find(static_cast<int32_t>(id));
      const bool checkable = it != dgs_.end() && (it->second->state == kxapi::DGS_OPTIMAL ||
                                                  it->second->state == kxapi::DGS_PARTIALLY_DEGRADED);
      g.cc_policy = check && check->dg_id == id && checkable ? static_cast<uint8_t>(check->policy) : 0;
      if (g.cc_policy) g.sync_pos = check->cur_pos;
    }
    ASSERT_TRUE(e_->kick(true));
  }
  // Rounds, about as often as the worker makes them, until `done`.
  bool rounds_until(const std::function<bool()>& done) {
    return eh::wait_until([&] {
      round();
      return done();
    });
  }
  // Steps without the kick that would follow the one that ends the check,
  // until it has ended.
  bool steps_until_ended() {
    return eh::wait_until([&] {
      tick_only();
      return !mgr().cur_task().running();
    });
  }
  const kxapi::CCSubTask* sub(int i) const {
    return i < mgr_->cur_task().sub_tasks_size() ? &mgr_->cur_task().sub_tasks(i) : nullptr;
  }
  bool batch_waits() { return eh::peek(e_->page()->cc_event_pending) != 0; }

  std::unique_ptr<eh::Engine> e_;
  std::unique_ptr<EngineEventList> list_;
};

TEST_P(CCEngineTest, AnEndedCheckLeavesNothingForLaterPassesOrChecks) {
  const Case c = GetParam();
  ASSERT_EQ(mgr().start_manual_task({0}, kxapi::CCP_AUTO_FIX, dgs_), 0);
  kick();
  take_events();
  // The first batch is taken; the check then ends in one of its ways, and
  // before the kick that follows the end the kernels have left a batch.
  ASSERT_TRUE(rounds_until([&] { return sub(0)->nr_cc_errors() > 0; }));
  switch (c.end) {
    case End::too_many:
      ASSERT_TRUE(steps_until_ended());
      break;
    case End::stopped:
      ASSERT_TRUE(eh::wait_until([&] { return batch_waits(); }));
      ASSERT_EQ(mgr().stop_current_task(), 0);
      break;
    case End::degraded:
      dgs_[0]->state = kxapi::DGS_DEGRADED;
      ASSERT_TRUE(steps_until_ended());
      e_->group(0).state = kxapi::DGS_DEGRADED;
      break;
    case End::deleted:
      dgs_.erase(0);
      ASSERT_TRUE(steps_until_ended());
      e_->group(0).active = false;
      break;
  }
  ASSERT_TRUE(eh::wait_until([&] { return batch_waits(); }));
  kick();
  std::vector<int32_t> codes = take_codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), static_cast<int32_t>(c.code)), codes.end());

  // A pass of another kind on the other group runs to its end.
  eh::Group& g1 = e_->group(1);
  switch (c.next) {
    case Next::rebuild:
      e_->set_drive_state(5, 5, 0);
      g1.state = kxapi::DGS_RECOVERY;
      break;
    case Next::init:
      g1.state = kxapi::DGS_INIT;
      g1.sync_pos = 0;
      break;
    case Next::resync:
      g1.state = kxapi::DGS_RESYNC;
      g1.sync_pos = 0;
      break;
  }
  kick();
  IPCPage* p = e_->page();
  EXPECT_TRUE(eh::wait_until([&] {
    return eh::peek(p->bg_dg_id) == 1 && eh::peek(p->bg_pos) == eh::peek(p->bg_end);
  })) << "the pass after the check never reached its end";

  // The next check, of the healthy group, reports nothing but its start and end.
  e_->set_drive_state(5, 1);
  g1.state = kxapi::DGS_OPTIMAL;
  take_events();
  ASSERT_EQ(mgr().start_manual_task({1}, kxapi::CCP_AUTO_FIX, dgs_), 0);
  kick();
  ASSERT_TRUE(rounds_until([&] { return !mgr().cur_task().running(); }));
  EXPECT_EQ(take_codes(), (std::vector<int32_t>{static_cast<int32_t>(KOVEX_EV_CC_START),
                                               static_cast<int32_t>(KOVEX_EV_CC_COMPLETED)}));
  EXPECT_EQ(sub(0)->nr_cc_errors(), 0u);
  EXPECT_FALSE(mgr().has_dg_cc_error(1));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CCEngineTest,
    ::testing::Values(Case{End::too_many, KOVEX_EV_CC_ABORTED_INCONSIST, Next::rebuild, "TooManyThenRebuild"},
                      Case{End::stopped, KOVEX_EV_CC_ABORTED_MANUALLY, Next::init, "StoppedThenInit"},
                      Case{End::degraded, KOVEX_EV_CC_ABORTED_DG_INACTIVE, Next::resync, "DegradedThenResync"},
                      Case{End::deleted, KOVEX_EV_CC_ABORTED_DG_DELETION, Next::rebuild, "DeletedThenRebuild"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace cc_test
