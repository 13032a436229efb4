// The engine's side of member trust: a member serves reads of a row only
// while it holds every block acknowledged there, only such members count for
// a write, a write that went on without a lost member is answered once the
// host has that loss on record, and a member's commands are timed one by one
// and given up only once the host has stopped it.
#include <functional>
#include <future>

#include "server/gpu/device/engine_test_util.h"

namespace {

using namespace engine_test;
using engine_harness::HostAnswer;
using engine_harness::peek;
using engine_harness::wait_until;
using std::chrono::milliseconds;

// How long an answer that must not come yet is waited for (wall time).
constexpr milliseconds kNotYet{300};

struct Lv {
  unsigned mode, members;
  const char* name;
};
std::string lv_name(const ::testing::TestParamInfo<Lv>& i) { return i.param.name; }

class MemberTrust : public RaidEngine {};
class LevelTrust : public RaidEngine, public ::testing::WithParamInterface<Lv> {};

// A kick that comes before the host has taken the kernels' report: the
// member is published online again and answers again, but it missed the
// writes of the generation that lost it, so no read of the next generation
// takes anything from it.
TEST_P(LevelTrust, AReportNotYetTakenKeepsTheMemberOutOfReads) {
  const Lv lv = GetParam();
  Options o = small_drives(lv.members);
  o.cpunr = 1;  // one worker: a mirror's reads take turns by window alone
  Engine& e = boot(o);
  auto [st, m] = filled_group(e, lv.mode, lv.members, 81);
  if (HasFatalFailure()) return;
  e.drive(1).ctrl->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, ~0ull, -1, {}});
  fill(*st.vol, m, 82);  // the others hold it, member 1 the old content
  if (HasFatalFailure()) return;
  ASSERT_EQ(e.reported_state(1), kPDConditionFailed);
  ASSERT_TRUE(e.kick(false));
  e.drive(1).ctrl->clear_io_faults();
  e.launch();
  auto bad = m.diff(*st.vol, 0, st.blocks);
  ASSERT_TRUE(bad.empty()) << "first stale block " << bad[0];
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelTrust,
                         ::testing::Values(Lv{2, 2, "Raid1of2"}, Lv{2, 3, "Raid1of3"}, Lv{3, 4, "Raid10"},
                                           Lv{4, 4, "Raid5"}, Lv{5, 5, "Raid6"}),
                         lv_name);

// A member that stopped answering is given up only once the host has
// stopped its controller: until then its commands keep what they named (the
// group command's page), so the group command is not answered.
TEST_F(MemberTrust, AGivenUpMemberKeepsWhatItsCommandsNamedUntilTheHostStopsIt) {
  Engine& e = boot(small_drives(3));
  auto [st, m] = filled_group(e, 4, 3, 41);
  if (HasFatalFailure()) return;
  e.set_fencing(HostAnswer::held);
  const auto [b, at] = blocks_on(*st.g, 1, st.blocks).at(0);
  e.drive(1).ctrl->add_io_fault({kxsim::NvmeFaultKind::NoCompletion, 0, 0x02, at * 8, at * 8 + 7, 1, {}});
  auto read = std::async(std::launch::async, [&, b = b] { return m.diff(*st.vol, b, 1).empty(); });
  const uint32_t bit = 1u << e.drive(1).inst;
  ASSERT_TRUE(wait_until([&] { return (peek(e.page()->fence_wanted) & bit) != 0; }));
  EXPECT_EQ(read.wait_for(kNotYet), std::future_status::timeout) << "answered before the controller was stopped";
  EXPECT_TRUE(e.fenced().empty());
  e.release_fences();
  EXPECT_TRUE(read.get());
  EXPECT_EQ(e.fenced(), std::set<int32_t>{e.drive(1).inst});
  EXPECT_EQ(e.reported_state(1), kPDConditionFailed);
}

// ---- answers that wait for the host's record of a loss ----

class Answers : public RaidEngine, public ::testing::WithParamInterface<Lv> {
 protected:
  // A group over drives of 4 MiB with a volume, filled.
  Filled& setup(double time_scale) {
    Options o = small_drives(GetParam().members);
    o.time_scale = time_scale;
    Engine& e = boot(o);
    f_ = std::make_unique<Filled>(filled_group(e, GetParam().mode, GetParam().members, 91));
    return *f_;
  }
  Layout layout() const { return Layout{GetParam().mode, GetParam().members, f_->st.g->block_num}; }
  uint64_t per_row() const { return GetParam().mode == 2 ? 1 : layout().d(); }
  // Two rows from block 0 (member 1 holds a block of them at every level).
  uint64_t span() const { return 2 * per_row(); }

  // Every kind of command that changes data, or makes it durable: a write
  // over the first rows; once it reads back, `between`, then at once write
  // zeroes over the same rows, a deallocate of whole rows further on and a
  // flush. The model takes them in that order.
  struct Ops {
    std::future<bool> write, zeroes, trim, flush;
    std::vector<std::future<bool>*> all() { return {&write, &zeroes, &trim, &flush}; }
  };
  Ops start_ops(uint64_t seed, const std::function<void()>& between = [] {}) {
    kxsim::VdVolume& v = *f_->st.vol;
    Model& m = f_->m;
    std::mt19937_64 r(seed);
    auto data = std::make_shared<std::vector<uint8_t>>(pattern(r, span() * 4096));
    const uint64_t t0 = 64 * per_row(), tn = 4 * per_row(), len = span() * 4096;
    m.write(0, data->data(), data->size());
    m.zero(0, span());
    m.trim(t0, tn);
    Ops ops;
    ops.write = std::async(std::launch::async, [&v, data] { return v.write(0, data->data(), data->size()); });
    EXPECT_TRUE(wait_until([&] { return reads_as(*data); })) << "the write never reached the members";
    between();
    ops.zeroes = std::async(std::launch::async, [&v, len] { return v.write_zeroes(0, len); });
    ops.trim = std::async(std::launch::async, [&v, t0, tn] { return v.discard(t0 * 4096, tn * 4096); });
    ops.flush = std::async(std::launch::async, [&v] { return v.sync(); });
    return ops;
  }
  // The first rows read as `want`.
  bool reads_as(const std::vector<uint8_t>& want) {
    std::vector<uint8_t> got(want.size());
    return f_->st.vol->read(0, got.data(), got.size()) && got == want;
  }
  bool member1_reported() { return eng_->reported_state(1) == kPDConditionFailed; }

  std::unique_ptr<Filled> f_;
};

// Member 1 fails the writes it is sent: the commands go on without it and
// are done, but none is answered before the host says the loss is on record;
// meanwhile their stripe locks are free (the zeroes over the write's rows
// are done and read back). Then every one is answered with success.
TEST_P(Answers, AWriteThatLostAMemberWaitsForTheRecordOfTheLoss) {
  Filled& f = setup(1);  // real time: the commands wait for the test, well within the members' time-out
  if (HasFatalFailure()) return;
  Engine& e = *eng_;
  e.set_loss_record(HostAnswer::held);
  e.drive(1).ctrl->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, ~0ull, -1, {}});
  Ops ops = start_ops(1, [&] { ASSERT_TRUE(wait_until([&] { return member1_reported(); })); });
  ASSERT_TRUE(wait_until([&] { return reads_as(std::vector<uint8_t>(span() * 4096, 0)); }))
      << "the write still holds its rows";
  for (auto* op : ops.all()) EXPECT_EQ(op->wait_for(kNotYet), std::future_status::timeout);
  EXPECT_FALSE(e.loss_on_record(1));
  e.record_losses();
  for (auto* op : ops.all()) EXPECT_TRUE(op->get());
  auto bad = f.m.diff(*f.st.vol, 0, f.st.blocks);
  ASSERT_TRUE(bad.empty()) << "first bad block " << bad[0];
}

// A host that cannot record the loss: each command that went on without the
// member is answered with an error once the members' time-out has passed.
// Commands that skipped nobody wait for nothing: before the loss, and once
// the host has published the member failed (a hole in the group, not a
// member lost in the generation).
TEST_P(Answers, WithoutTheRecordTheAnswerIsAnErrorAfterTheTimeOut) {
  Filled& f = setup(20);
  if (HasFatalFailure()) return;
  Engine& e = *eng_;
  e.set_loss_record(HostAnswer::never);
  {
    Ops ops = start_ops(2);
    for (auto* op : ops.all()) EXPECT_TRUE(op->get()) << "nothing lost";
  }
  e.drive(1).ctrl->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, ~0ull, -1, {}});
  {
    Ops ops = start_ops(3, [&] { ASSERT_TRUE(wait_until([&] { return member1_reported(); })); });
    EXPECT_FALSE(ops.write.get());
    EXPECT_FALSE(ops.zeroes.get());
    EXPECT_FALSE(ops.trim.get());
    EXPECT_FALSE(ops.flush.get());
    EXPECT_EQ(e.reported_state(1), kPDConditionFailed);
    EXPECT_FALSE(e.loss_on_record(1));
  }
  ASSERT_TRUE(e.kick(false));
  e.set_drive_state(1, 3);
  e.launch();
  {
    Ops ops = start_ops(4);
    for (auto* op : ops.all()) EXPECT_TRUE(op->get()) << "member 1 is a hole now";
  }
  auto bad = f.m.diff(*f.st.vol, 0, f.st.blocks);
  ASSERT_TRUE(bad.empty()) << "first bad block " << bad[0];
}

INSTANTIATE_TEST_SUITE_P(Levels, Answers,
                         ::testing::Values(Lv{2, 2, "Raid1"}, Lv{3, 4, "Raid10"}, Lv{4, 4, "Raid5"},
                                           Lv{5, 5, "Raid6"}),
                         lv_name);

// A rebuild whose target fails its writes goes on over the others, but its
// position and its end (which the host would take as the member rebuilt
// that far) stay where they were until the target's loss is on record.
TEST_F(MemberTrust, APassReportsWhatItDidWithoutAMemberOnlyOnceTheLossIsOnRecord) {
  Options o = small_drives(4);
  o.time_scale = 1;  // real time: the position waits for the test, well within the members' time-out
  Engine& e = boot(o);
  auto [st, m] = filled_group(e, 4, 4, 93);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e.kick(false));
  e.blank_drive(1);
  e.reset_drive(1);
  e.set_drive_state(1, 5, 0);
  st.g->state = 5;
  e.set_loss_record(HostAnswer::held);
  e.drive(1).ctrl->add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x01, 0, ~0ull, -1, {}});
  e.launch();
  IPCPage* p = e.page();
  ASSERT_TRUE(wait_until([&] { return e.reported_state(1) == kPDConditionFailed; }));
  std::this_thread::sleep_for(kNotYet);
  EXPECT_EQ(peek(p->bg_dg_id), 0);
  EXPECT_EQ(peek(p->bg_pos), 0u) << "the position moved past rows the lost target never got";
  EXPECT_NE(peek(p->bg_pos), peek(p->bg_end));
  e.record_losses();
  EXPECT_TRUE(pass_completes(e, 0));
}

// ---- members rebuilding ----

// A small RAID1 on drives `first` and `first + 1` (DG0) whose rebuild takes
// the background pass of every generation (one pass at a time, rebuilds
// first, the lowest group first): a group under test keeps the positions it
// is published with.
engine_harness::Group& hold_the_pass(Engine& e, int first) {
  auto& h = e.add_group(0, 2, {first, first + 1});
  h.state = 5;
  e.set_drive_state(first + 1, 5, 0);
  return h;
}
// Drives of 4 MiB for a group of `members`, and two of 2 MiB after them.
Options with_pass_holder(unsigned members) {
  Options o;
  o.drives = members + 2;
  o.drive.bytes = 4ull << 20;
  o.per_drive.assign(members, o.drive);
  o.per_drive.resize(members + 2, o.drive);
  o.per_drive[members].bytes = o.per_drive[members + 1].bytes = 2ull << 20;
  o.cpunr = 1;  // one worker: a mirror's reads take turns by window alone
  return o;
}
// DG1 over the first `members` drives with a volume over all of it, filled.
Filled group_under_test(Engine& e, unsigned mode, unsigned members, uint64_t seed) {
  std::vector<int> v;
  for (unsigned i = 0; i < members; ++i) v.push_back(static_cast<int>(i));
  auto& g = e.add_group(1, static_cast<uint16_t>(mode), v);
  Layout L{mode, members, g.block_num};
  const uint64_t blocks = L.rows() * (mode == 2 ? 1 : L.d());
  e.launch();
  Filled f{{&g, e.add_vd(1, 0, 0, blocks), blocks}, Model(blocks)};
  fill(*f.st.vol, f.m, seed);
  return f;
}
// Junk over what member `slot` holds from row p on (both halves on RAID10).
void lose_rows_from(Engine& e, const engine_harness::Group& g, unsigned slot, uint64_t p, uint64_t seed) {
  Layout L{g.mode, static_cast<unsigned>(g.members.size()), g.block_num};
  std::mt19937_64 r(seed);
  const uint64_t end = g.mode == 3 ? L.half() : L.rows();
  write_file(e.drive(g.members[slot]).file, p * 4096, pattern(r, (end - p) * 4096));
  if (g.mode == 3) write_file(e.drive(g.members[slot]).file, (L.half() + p) * 4096, pattern(r, (end - p) * 4096));
}
// The host's rebuild position of a member rebuilt up to row p.
uint64_t rebuild_pos_of_row(unsigned mode, uint64_t p) { return p * (mode == 3 ? 16 : 8); }

struct Rebuilding {
  unsigned mode, members;
  unsigned target;               // rebuilding, rebuilt up to half its rows
  std::vector<unsigned> failed;  // with these, the level has no other home for rows past the target's position
  const char* name;
};
class RebuildingMember : public RaidEngine, public ::testing::WithParamInterface<Rebuilding> {};

// A member rebuilt up to row p: every read past p is served by the others
// (its junk there never reaches a reader), and a write counts it as holding
// a row only below p. With the others gone, a write below p is answered and
// reads back; one at p, which only the rebuilding member took, is an error.
TEST_P(RebuildingMember, ServesAndHoldsOnlyRowsBelowItsPosition) {
  const Rebuilding t = GetParam();
  Engine& e = boot(with_pass_holder(t.members));
  hold_the_pass(e, static_cast<int>(t.members));
  auto [st, m] = group_under_test(e, t.mode, t.members, 95);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e.kick(false));
  Layout L{t.mode, t.members, st.g->block_num};
  const uint64_t rows = t.mode == 3 ? L.half() : L.rows();
  const uint64_t p = rows / 2;
  lose_rows_from(e, *st.g, t.target, p, 7);
  e.set_drive_state(static_cast<int>(t.target), 5, rebuild_pos_of_row(t.mode, p));
  st.g->state = 5;
  e.launch();
  auto bad = m.diff(*st.vol, 0, st.blocks);
  ASSERT_TRUE(bad.empty()) << "first block read from past the position: " << bad[0];

  ASSERT_TRUE(e.kick(false));
  for (unsigned s : t.failed) e.set_drive_state(static_cast<int>(s), 3);
  e.launch();
  // What a write of row r covers: RAID1 the row, RAID10 the block whose
  // other copy is on the target's failed pair, RAID5/6 the whole row (so
  // that it reads nothing and the target takes its block).
  const uint64_t count = t.mode == 2 || t.mode == 3 ? 1 : L.d();
  auto first_block = [&](uint64_t r) { return t.mode == 3 ? r * t.members + (t.members - 1 - t.target) : r * count; };
  std::mt19937_64 rng(9);
  auto below = pattern(rng, count * 4096), at = pattern(rng, count * 4096);
  EXPECT_TRUE(st.vol->write(first_block(p - 1) * 4096, below.data(), below.size()));
  m.write(first_block(p - 1) * 4096, below.data(), below.size());
  EXPECT_TRUE(m.diff(*st.vol, first_block(p - 1), count).empty());
  EXPECT_FALSE(st.vol->write(first_block(p) * 4096, at.data(), at.size())) << "answered while no readable member holds it";
}

INSTANTIATE_TEST_SUITE_P(
    Levels, RebuildingMember,
    ::testing::Values(Rebuilding{2, 2, 1, {0}, "Raid1of2"}, Rebuilding{2, 3, 1, {0, 2}, "Raid1of3"},
                      Rebuilding{3, 4, 3, {0}, "Raid10"}, Rebuilding{4, 4, 1, {0}, "Raid5"},
                      Rebuilding{5, 5, 1, {0, 2}, "Raid6"}),
    [](const ::testing::TestParamInfo<Rebuilding>& i) { return std::string(i.param.name); });

class MirrorResync : public RaidEngine, public ::testing::WithParamInterface<unsigned> {};

// A RAID1 resync not yet past row p (its pass held behind another group's
// rebuild): the copies of the rows ahead differ, and every read of them
// comes from the member the pass copies from (the first online), so that no
// two reads of a row disagree.
TEST_P(MirrorResync, ReadsAheadOfThePassComeFromTheMemberItCopiesFrom) {
  const unsigned n = GetParam();
  Engine& e = boot(with_pass_holder(n));
  hold_the_pass(e, static_cast<int>(n));
  auto [st, m] = group_under_test(e, 2, n, 97);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e.kick(false));
  const uint64_t p = st.blocks / 2;
  for (unsigned s = 1; s < n; ++s) lose_rows_from(e, *st.g, s, p, 11 + s);
  st.g->state = 8;
  st.g->sync_pos = p * 8;
  e.launch();
  auto bad = m.diff(*st.vol, 0, st.blocks);
  ASSERT_TRUE(bad.empty()) << "first block read from a copy the pass has not made: " << bad[0];
}

INSTANTIATE_TEST_SUITE_P(Members, MirrorResync, ::testing::Values(2u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return "Raid1of" + std::to_string(i.param); });

struct ResyncCase {
  unsigned mode, members, target;
  uint16_t state;  // 8 resync, 7 initialisation
  const char* name;
};
class ResyncWithRebuild : public RaidEngine, public ::testing::WithParamInterface<ResyncCase> {};

// A resync (or an initialisation in the background) of a mirror with a
// member rebuilt up to row p: the pass makes the copies agree wherever they
// are readable (below p on that member too), but never reads the member
// past p (its reads there fail the member), never writes it there, and names
// no member rebuilt; reads afterwards still take nothing from it past p.
TEST_P(ResyncWithRebuild, LeavesTheMemberPastItsPositionUnreadAndUncounted) {
  const ResyncCase t = GetParam();
  Engine& e = boot(small_drives(t.members));
  auto [st, m] = filled_group(e, t.mode, t.members, 99);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e.kick(false));
  Layout L{t.mode, t.members, st.g->block_num};
  const bool r10 = t.mode == 3;
  const uint64_t rows = r10 ? L.half() : L.rows(), p = rows / 2;
  lose_rows_from(e, *st.g, t.target, p, 13);
  const std::string tfile = e.drive(static_cast<int>(t.target)).file;
  const auto junk = read_file(tfile, p * 4096, (rows - p) * 4096);
  // Copies that disagree where the target is readable: its row 1 (RAID10:
  // the second copy it keeps there, which the pass writes from the first).
  std::mt19937_64 r(5);
  const uint64_t planted = r10 ? L.half() + 1 : 1;
  write_file(tfile, planted * 4096, pattern(r, 4096));
  // Any read of the target past p fails it.
  auto& ctrl = *e.drive(static_cast<int>(t.target)).ctrl;
  ctrl.add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x02, p * 8, r10 ? rows * 8 - 1 : ~0ull, -1, {}});
  if (r10) ctrl.add_io_fault({kxsim::NvmeFaultKind::MediaError, 0, 0x02, (rows + p) * 8, ~0ull, -1, {}});
  e.set_drive_state(static_cast<int>(t.target), 5, rebuild_pos_of_row(t.mode, p));
  st.g->state = t.state;
  st.g->sync_pos = 0;
  e.launch();
  ASSERT_TRUE(pass_completes(e, 0));
  EXPECT_EQ(e.reported_state(static_cast<int>(t.target)), 5u) << "the target was read past its position";
  EXPECT_EQ(peek(e.page()->rebuild_count), 0);
  EXPECT_EQ(read_file(tfile, p * 4096, (rows - p) * 4096), junk) << "the target was written past its position";
  const int partner = r10 ? static_cast<int>(t.members - 1 - t.target) : 0;
  EXPECT_EQ(read_file(tfile, planted * 4096, 4096), read_file(e.drive(partner).file, 4096, 4096))
      << "the copies below the position were not made to agree";
  auto bad = m.diff(*st.vol, 0, st.blocks);
  ASSERT_TRUE(bad.empty()) << "first bad block " << bad[0];
}

INSTANTIATE_TEST_SUITE_P(Levels, ResyncWithRebuild,
                         ::testing::Values(ResyncCase{2, 2, 1, 8, "Raid1of2"}, ResyncCase{2, 3, 1, 8, "Raid1of3"},
                                           ResyncCase{3, 4, 1, 8, "Raid10"}, ResyncCase{2, 3, 1, 7, "InitRaid1of3"},
                                           ResyncCase{3, 4, 1, 7, "InitRaid10"}),
                         [](const ::testing::TestParamInfo<ResyncCase>& i) { return std::string(i.param.name); });

}  // namespace
