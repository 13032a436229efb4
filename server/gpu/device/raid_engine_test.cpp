// The RAID data path on the CPU device against simulated controllers: every
// level through a virtual drive on the group's queues, checked against a
// reference model, and the member files checked against the layout derived
// here independently of the device code.
#include "server/gpu/device/engine_test_util.h"

namespace {

using namespace engine_test;

struct Level {
  unsigned mode;
  unsigned members;
  const char* name;
};

class EveryLevel : public RaidEngine, public ::testing::WithParamInterface<Level> {};

// Random writes, reads, zeroes and trims of every size and alignment,
// single-threaded and then from four threads on their own quarters.
TEST_P(EveryLevel, RandomIoMatchesTheModelAndTheMembersHoldTheLayout) {
  const Level lv = GetParam();
  Options o;
  o.drives = lv.members;
  o.drive.bytes = 8ull << 20;
  // Real time: a flush reaches the backing files, which takes what it takes
  // on a loaded machine (scaled, it could outlast the members' time-out).
  o.time_scale = 1;
  Engine& e = boot(o);
  auto& g = e.add_group(0, static_cast<uint16_t>(lv.mode), [&] {
    std::vector<int> v;
    for (unsigned i = 0; i < lv.members; ++i) v.push_back(static_cast<int>(i));
    return v;
  }());
  e.launch();
  const uint64_t blocks = Layout{lv.mode, lv.members, g.block_num}.rows() * (lv.mode == 2 ? 1 : Layout{lv.mode, lv.members, g.block_num}.d());
  auto vol = e.add_vd(0, 0, 0, blocks);
  ASSERT_TRUE(vol);
  Model m(blocks);
  std::mt19937_64 rng(lv.mode * 100 + lv.members);
  auto one_op = [&](std::mt19937_64& r, uint64_t lo, uint64_t hi, Model& model, kxsim::VdVolume& v) {
    uint64_t nb = 1 + r() % std::min<uint64_t>(96, hi - lo);
    uint64_t b0 = lo + r() % (hi - lo - nb + 1);
    switch (r() % 10) {
      case 0: {  // bytes that start and end inside blocks
        uint64_t off = b0 * 4096 + r() % 4096;
        size_t len = 1 + r() % (nb * 4096 - (off - b0 * 4096));
        auto data = pattern(r, len);
        ASSERT_TRUE(v.write(off, data.data(), len));
        model.write(off, data.data(), len);
        break;
      }
      case 1:
        ASSERT_TRUE(v.write_zeroes(b0 * 4096, nb * 4096));
        model.zero(b0, nb);
        break;
      case 2:
        ASSERT_TRUE(v.discard(b0 * 4096, nb * 4096));
        model.trim(b0, nb);
        break;
      case 3:
      case 4:
      case 5: {
        auto bad = model.diff(v, b0, nb);
        ASSERT_TRUE(bad.empty()) << "first bad block " << bad[0];
        break;
      }
      default: {
        auto data = pattern(r, nb * 4096);
        ASSERT_TRUE(v.write(b0 * 4096, data.data(), data.size()));
        model.write(b0 * 4096, data.data(), data.size());
      }
    }
  };
  for (int i = 0; i < 250; ++i) {
    one_op(rng, 0, blocks, m, *vol);
    if (HasFatalFailure()) return;
  }
  std::vector<std::thread> th;
  std::atomic<bool> failed{false};
  for (unsigned t = 0; t < 4; ++t)
    th.emplace_back([&, t] {
      std::mt19937_64 r(t + 7);
      uint64_t lo = blocks / 4 * t, hi = blocks / 4 * (t + 1);
      for (int i = 0; i < 60 && !failed; ++i) {
        uint64_t nb = 1 + r() % 48;
        uint64_t b0 = lo + r() % (hi - lo - nb);
        auto data = pattern(r, nb * 4096);
        if (!vol->write(b0 * 4096, data.data(), data.size())) failed = true;
        std::memcpy(m.bytes.data() + b0 * 4096, data.data(), data.size());
        for (uint64_t b = b0; b < b0 + nb; ++b) m.defined[b] = true;
        std::vector<uint8_t> back(data.size());
        if (!vol->read(b0 * 4096, back.data(), back.size()) || back != data) failed = true;
      }
    });
  for (auto& t : th) t.join();
  ASSERT_FALSE(failed);
  auto bad = m.diff(*vol, 0, blocks);
  ASSERT_TRUE(bad.empty()) << "first bad block " << bad[0];
  ASSERT_TRUE(vol->sync());
  ASSERT_TRUE(e.kick(false));
  verify_members(e, g, &m);
}

INSTANTIATE_TEST_SUITE_P(Levels, EveryLevel,
                         ::testing::Values(Level{1, 4, "Raid0"}, Level{2, 3, "Raid1"}, Level{3, 4, "Raid10"},
                                           Level{4, 4, "Raid5"}, Level{4, 3, "Raid5of3"}, Level{5, 5, "Raid6"},
                                           Level{5, 4, "Raid6of4"}),
                         [](const ::testing::TestParamInfo<Level>& i) { return std::string(i.param.name); });

// Several threads write into the same stripes at once, through different
// group queues and so from different warps: single blocks of their own in
// shared stripes (on a mirror, the same blocks), while member reads answer a
// little late so that read-modify-writes overlap. Every block reads back as
// last written, and parity and copies agree.
TEST_P(EveryLevel, ConcurrentWritesToOneStripeFromSeveralWarps) {
  const Level lv = GetParam();
  Engine& e = boot(small_drives(lv.members));
  auto [st, m] = filled_group(e, lv.mode, lv.members, 61);
  if (HasFatalFailure()) return;
  answer_late(e, 0, 0x02, std::chrono::milliseconds(2));
  Layout L{lv.mode, lv.members, st.g->block_num};
  const bool mirror = lv.mode == 2 || lv.mode == 3;
  const uint64_t per_row = lv.mode == 2 ? 1 : L.d();
  if (!mirror) {
    OwnBlockWriters w;
    w.start(*st.vol, m, 4 * per_row, 3, lv.mode, 40);  // four stripes
    w.wait();
    EXPECT_EQ(w.failed, 0);
  } else {
    // The same four blocks from every thread: which write is last is not
    // known, only that every copy holds it.
    std::vector<std::thread> th;
    std::atomic<int> failed{0};
    for (unsigned t = 0; t < 3; ++t)
      th.emplace_back([&, t] {
        std::mt19937_64 r(t + 3);
        for (int k = 0; k < 40; ++k) {
          auto data = pattern(r, 4096);
          if (!st.vol->write((r() % 4) * 4096, data.data(), data.size())) ++failed;
        }
      });
    for (auto& t : th) t.join();
    EXPECT_EQ(failed, 0);
    for (uint64_t b = 0; b < 4; ++b) m.defined[b] = false;
  }
  auto bad = m.diff(*st.vol, 0, st.blocks);
  ASSERT_TRUE(bad.empty()) << "first bad block " << bad[0];
  ASSERT_TRUE(e.fenced().empty()) << "a member timed out: its copy misses writes the others hold";
  ASSERT_TRUE(e.kick(false));
  verify_members(e, *st.g, &m);
}

struct Loss {
  unsigned mode, members;
  std::vector<std::vector<unsigned>> sets;  // member sets the level tolerates losing
  const char* name;
};

class Tolerance : public RaidEngine, public ::testing::WithParamInterface<Loss> {};

// Every set of members the level tolerates, failed or missing, published
// with their instance or with none (the driver let the drive go): everything
// reads back, a write goes on, and what is left keeps parity.
TEST_P(Tolerance, ReadsAndWritesAfterLosingMembersItTolerates) {
  const Loss lv = GetParam();
  Options o;
  o.drives = lv.members;
  o.drive.bytes = 4ull << 20;
  // Real time: its flushes reach the backing files, which on a loaded host
  // can take longer than the members' time-out on a scaled clock.
  o.time_scale = 1;
  Engine& e = boot(o);
  VdSetup st = level_setup(e, lv.mode, lv.members);
  Model m(st.blocks);
  fill(*st.vol, m, 5);
  if (HasFatalFailure()) return;
  for (size_t k = 0; k < lv.sets.size(); ++k) {
    ASSERT_TRUE(e.kick(false));
    for (unsigned d = 0; d < lv.members; ++d) e.set_drive_state(static_cast<int>(d), 1);
    const uint8_t down = k % 2 ? 6 : 3;
    const bool released = k % 4 >= 2;
    for (unsigned d : lv.sets[k]) e.set_drive_state(static_cast<int>(d), down, ~0ull, released);
    st.g->state = 3;  // degraded
    e.launch();
    EXPECT_EQ(engine_harness::peek(e.page()->gpu_assert), 0u) << "set " << k;
    auto bad = m.diff(*st.vol, 0, st.blocks);
    ASSERT_TRUE(bad.empty()) << "set " << k << ": first bad block " << bad[0];
    // A write while the members are down, read back at once.
    std::mt19937_64 r(k);
    uint64_t b0 = r() % (st.blocks - 40);
    auto data = pattern(r, 37 * 4096);
    ASSERT_TRUE(st.vol->write(b0 * 4096 + 512, data.data(), data.size()));
    m.write(b0 * 4096 + 512, data.data(), data.size());
    bad = m.diff(*st.vol, b0, 39);
    ASSERT_TRUE(bad.empty()) << "set " << k << ": first bad block after the write " << bad[0];
    EXPECT_TRUE(st.vol->sync()) << "set " << k;
    // The members that missed the write get it again once they are back
    // (the host would rebuild them instead).
    ASSERT_TRUE(e.kick(false));
    for (unsigned d = 0; d < lv.members; ++d) e.set_drive_state(static_cast<int>(d), 1);
    st.g->state = 2;
    e.launch();
    ASSERT_TRUE(st.vol->write(b0 * 4096 + 512, data.data(), data.size()));
  }
  ASSERT_TRUE(e.kick(false));
  verify_members(e, *st.g, &m);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, Tolerance,
    ::testing::Values(Loss{2, 3, {{0, 1}, {1, 2}, {0, 2}}, "Raid1"},
                      Loss{3, 4, {{0}, {3}, {0, 1}, {2, 3}, {1}, {0, 2}}, "Raid10"},
                      Loss{4, 4, {{0}, {1}, {2}, {3}}, "Raid5"},
                      Loss{5, 5, {{0, 1}, {1, 3}, {2, 4}, {3, 4}, {0, 2}, {4}}, "Raid6"}),
    [](const ::testing::TestParamInfo<Loss>& i) { return std::string(i.param.name); });

TEST_F(RaidEngine, Raid0BeyondToleranceFailsItsCommandsWithAnError) {
  Options o;
  o.drives = 2;
  o.drive.bytes = 4ull << 20;
  o.time_scale = 1;  // real time: member 0's flushes reach its file (see Tolerance)
  Engine& e = boot(o);
  VdSetup st = level_setup(e, 1, 2);
  std::vector<uint8_t> data(8 * 4096, 1);
  ASSERT_TRUE(st.vol->write(0, data.data(), data.size()));
  // Failed, missing, missing with no instance, and online with no instance
  // (a page no host should write): the member is a hole, never an assertion.
  struct Down {
    uint8_t state;
    bool released;
  };
  for (Down d : {Down{3, false}, Down{6, false}, Down{6, true}, Down{3, true}, Down{1, true}}) {
    SCOPED_TRACE(testing::Message() << "state " << int(d.state) << (d.released ? ", instance 255" : ""));
    ASSERT_TRUE(e.kick(false));
    e.set_drive_state(1, d.state, ~0ull, d.released);
    e.launch();
    EXPECT_FALSE(st.vol->read(0, data.data(), data.size()));
    EXPECT_FALSE(st.vol->write(0, data.data(), data.size()));
    EXPECT_FALSE(st.vol->sync());  // what was written there is gone: nothing to make durable
    EXPECT_TRUE(st.vol->read(0, data.data(), 4096));  // block 0 is on member 0
    EXPECT_EQ(engine_harness::peek(e.page()->gpu_assert), 0u);
  }
}

// A member pulled while writes run: it is reported missing, the writes go
// on degraded, and every write that was answered reads back.
TEST_F(RaidEngine, MemberPulledMidWriteLosesNoAcknowledgedBlock) {
  for (unsigned mode : {4u, 5u, 3u}) {
    SCOPED_TRACE(mode);
    Options o;
    o.drives = mode == 5 ? 5 : 4;
    o.drive.bytes = 4ull << 20;
    o.root = root_ + "/m" + std::to_string(mode);
    auto e = std::make_unique<Engine>(o);
    e->boot();
    VdSetup st = level_setup(*e, mode, o.drives);
    Model m(st.blocks);
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::atomic<int> acked{0}, refused{0};
    std::vector<std::thread> th;
    for (unsigned t = 0; t < 3; ++t)
      th.emplace_back([&, t] {
        std::mt19937_64 r(t + 11);
        uint64_t lo = st.blocks / 3 * t, hi = st.blocks / 3 * (t + 1);
        while (!stop) {
          uint64_t nb = 1 + r() % 24, b0 = lo + r() % (hi - lo - nb);
          auto data = pattern(r, nb * 4096);
          if (st.vol->write(b0 * 4096, data.data(), data.size())) {
            std::lock_guard lk(mu);
            m.write(b0 * 4096, data.data(), data.size());
            ++acked;
          } else {
            ++refused;
          }
        }
      });
    auto join = [&] {
      stop = true;
      for (auto& t : th)
        if (t.joinable()) t.join();
    };
    engine_harness::wait_until([&] { return acked > 40; });
    const uint32_t before = e->reported_state(1);
    e->kdrv().pull(e->drive(1).nqn);
    const bool reported = engine_harness::wait_until([&] { return e->reported_state(1) == 6; });
    if (!reported) join();
    ASSERT_TRUE(reported) << "condition " << e->reported_state(1) << ", assertion "
                          << engine_harness::peek(e->page()->gpu_assert) << ", " << acked << " writes answered; before " << before;
    int at_pull = acked;
    engine_harness::wait_until([&] { return acked > at_pull + 40; });
    join();
    EXPECT_EQ(refused, 0);
    auto bad = m.diff(*st.vol, 0, st.blocks);
    ASSERT_TRUE(bad.empty()) << "first bad block " << bad[0];
    EXPECT_EQ(e->reported_state(0), 1u);
  }
}

// Kicks while I/O runs: every command is answered once, none is lost, and
// the data is right; the queue positions carry over between generations.
TEST_F(RaidEngine, KickWithIoInFlightLosesAndDuplicatesNothing) {
  Options o;
  o.drives = 4;
  o.drive.bytes = 4ull << 20;
  Engine& e = boot(o);
  VdSetup st = level_setup(e, 4, 4);
  Model m(st.blocks);
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> th;
  for (unsigned t = 0; t < 4; ++t)
    th.emplace_back([&, t] {
      std::mt19937_64 r(t + 21);
      uint64_t lo = st.blocks / 4 * t, hi = st.blocks / 4 * (t + 1);
      while (!stop) {
        uint64_t nb = 1 + r() % 32, b0 = lo + r() % (hi - lo - nb);
        auto data = pattern(r, nb * 4096);
        std::vector<uint8_t> back(data.size());
        bool ok = st.vol->write(b0 * 4096, data.data(), data.size()) &&
                  st.vol->read(b0 * 4096, back.data(), back.size()) && back == data;
        {
          std::lock_guard lk(mu);
          m.write(b0 * 4096, data.data(), data.size());
        }
        (ok ? done : failed)++;
      }
    });
  for (int k = 0; k < 8; ++k) {
    int before = done;
    engine_harness::wait_until([&] { return done > before + 10; });
    ASSERT_TRUE(e.kick(true)) << k;
  }
  stop = true;
  for (auto& t : th) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(done, 80);
  auto bad = m.diff(*st.vol, 0, st.blocks);
  ASSERT_TRUE(bad.empty()) << "first bad block " << bad[0];
  EXPECT_EQ(e.kdrv().dg_queues(0)->outstanding(), 0u);
  ASSERT_TRUE(e.kick(false));
  verify_members(e, *st.g, &m);
}

struct Pass {
  unsigned mode, members;
  const char* name;
};
class Background : public RaidEngine, public ::testing::WithParamInterface<Pass> {
 protected:
  Engine& boot_level() {
    Options o;
    o.drives = GetParam().members;
    o.drive.bytes = 4ull << 20;
    return boot(o);
  }
  engine_harness::Group& make_group(Engine& e) {
    std::vector<int> v;
    for (unsigned i = 0; i < GetParam().members; ++i) v.push_back(static_cast<int>(i));
    return e.add_group(0, static_cast<uint16_t>(GetParam().mode), v);
  }
  uint64_t vd_blocks(const engine_harness::Group& g) {
    Layout L{GetParam().mode, GetParam().members, g.block_num};
    return L.rows() * (GetParam().mode == 2 ? 1 : L.d());
  }
};

// Initialisation by zeroes and in the background, each to its end: the
// group is consistent after it, and the end is the host's formula.
TEST_P(Background, InitialisationByZeroesAndInTheBackgroundReachesTheEnd) {
  for (int zero = 1; zero >= 0; --zero) {
    SCOPED_TRACE(zero);
    eng_.reset();
    Engine& e = boot_level();
    auto& g = make_group(e);
    scribble(e, g, 3);
    g.state = 7;
    g.zero_init = static_cast<uint8_t>(zero);
    g.sync_pos = 0;
    e.launch();
    ASSERT_TRUE(pass_completes(e, 0));
    EXPECT_EQ(e.page()->bg_end, raid::sync_end(g.mode, static_cast<uint32_t>(g.members.size()), g.block_num, zero));
    EXPECT_EQ(e.page()->rebuild_count, 0);
    ASSERT_TRUE(e.kick(false));
    Model m(vd_blocks(g));
    verify_members(e, g, zero ? &m : nullptr);
  }
}

// A replaced member rebuilt from the others while reads go on; on RAID6 two
// at once. Every stripe is right afterwards.
TEST_P(Background, RebuildOfReplacedMembersToCompletion) {
  Engine& e = boot_level();
  auto& g = make_group(e);
  e.launch();
  auto vol = e.add_vd(0, 0, 0, vd_blocks(g));
  Model m(vd_blocks(g));
  fill(*vol, m, 9);
  ASSERT_TRUE(e.kick(false));
  std::vector<int> targets = {1};
  if (g.mode == 5) targets = {0, 3};
  if (g.mode == 3) targets = {0, 2};  // one of each pair
  for (int t : targets) {
    e.blank_drive(t);
    e.reset_drive(t);
    e.set_drive_state(t, 5, 0);
  }
  g.state = 5;
  e.launch();
  std::atomic<bool> stop{false}, bad_read{false};
  std::thread reader([&] {
    std::mt19937_64 r(4);
    while (!stop) {
      uint64_t nb = 1 + r() % 16, b0 = r() % (m.blocks() - nb);
      if (!m.diff(*vol, b0, nb).empty()) bad_read = true;
    }
  });
  bool done = pass_completes(e, 0);
  stop = true;
  reader.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(bad_read);
  IPCPage* p = e.page();
  EXPECT_EQ(p->bg_end, raid::rebuild_end(g.mode, static_cast<uint32_t>(g.members.size()), g.block_num));
  ASSERT_EQ(p->rebuild_count, static_cast<int32_t>(targets.size()));
  for (size_t k = 0; k < targets.size(); ++k) EXPECT_EQ(p->rebuild_inst[k], e.drive(targets[k]).inst);
  ASSERT_TRUE(e.kick(false));
  verify_members(e, g, &m);
}

// After a dirty stop the parity (or the copies) may not match the data:
// the resynchronisation makes them agree and keeps the data.
TEST_P(Background, ResyncAfterADirtyStop) {
  Engine& e = boot_level();
  auto& g = make_group(e);
  e.launch();
  auto vol = e.add_vd(0, 0, 0, vd_blocks(g));
  Model m(vd_blocks(g));
  fill(*vol, m, 13);
  ASSERT_TRUE(e.kick(false));
  // Half-done writes: parity rows (or second copies) that never got their update.
  const unsigned n = static_cast<unsigned>(g.members.size());
  Layout L{g.mode, n, g.block_num};
  std::mt19937_64 r(2);
  for (uint64_t row : {uint64_t{1}, L.rows() / 2, L.rows() - 1}) {
    unsigned member = g.mode >= 4 ? L.pmember(row) : (g.mode == 3 ? n - 1 : 1);
    uint64_t mb = g.mode == 3 ? L.half() + row : row;
    write_file(e.drive(g.members[member]).file, mb * 4096, pattern(r, 4096));
  }
  g.state = 8;
  g.sync_pos = 0;
  e.launch();
  ASSERT_TRUE(pass_completes(e, 0));
  ASSERT_TRUE(e.kick(false));
  verify_members(e, g, &m);
}

// A planted corrupt stripe: stop-on-error reports it (the right stripe or
// block) and stops there; auto-fix reports it repaired and mends the file.
TEST_P(Background, ConsistencyCheckFindsAndRepairsAPlantedCorruptStripe) {
  Engine& e = boot_level();
  auto& g = make_group(e);
  e.launch();
  auto vol = e.add_vd(0, 0, 0, vd_blocks(g));
  Model m(vd_blocks(g));
  fill(*vol, m, 17);
  ASSERT_TRUE(e.kick(false));
  const unsigned n = static_cast<unsigned>(g.members.size());
  Layout L{g.mode, n, g.block_num};
  const uint64_t row = L.rows() * 2 / 3;
  std::mt19937_64 r(3);
  uint64_t want;  // the position the event carries
  if (g.mode >= 4) {
    write_file(e.drive(g.members[L.pmember(row)]).file, row * 4096, pattern(r, 4096));
    want = row;
  } else if (g.mode == 2) {
    write_file(e.drive(g.members[2]).file, row * 4096, pattern(r, 4096));
    want = row;
  } else {  // the second copy of data block 1 of the row
    write_file(e.drive(g.members[n - 2]).file, (L.half() + row) * 4096, pattern(r, 4096));
    want = row * n + 1;
  }
  for (uint8_t policy : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(int(policy));
    g.cc_policy = policy;
    g.sync_pos = 8;  // the check resumes where the manager says
    e.launch();
    ASSERT_TRUE(engine_harness::wait_until([&] { return e.page()->cc_event_pending != 0; }));
    auto items = e.take_cc_events();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0] >> 56, policy == 1 ? 1u : 3u);
    EXPECT_EQ(items[0] & ((1ull << 56) - 1), want);
    if (policy == 1) {
      // Stopped: the position stays before the stripe and the pass does not end.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_LE(e.page()->bg_pos, row * 8);
      EXPECT_NE(e.page()->bg_pos, e.page()->bg_end);
      EXPECT_EQ(e.page()->cc_event_pending, 0);
    } else {
      ASSERT_TRUE(pass_completes(e, 0));
      EXPECT_EQ(e.page()->bg_end, raid::sync_end(g.mode, n, g.block_num, false));
    }
    ASSERT_TRUE(e.kick(false));
  }
  verify_members(e, g, &m);
}

// Foreground writes while each background pass runs (its member commands
// answer late, so that its windows hold their rows a while): what the
// writes left reads back, the members hold the layout and agree with their
// parity or copies afterwards, and a check on a consistent group finds nothing.
TEST_P(Background, ForegroundWritesRaceEachPass) {
  enum Kind { kInit, kResync, kRebuild, kCheck };
  const char* names[] = {"initialisation", "resync", "rebuild", "check"};
  for (int kind : {kInit, kResync, kRebuild, kCheck}) {
    SCOPED_TRACE(names[kind]);
    eng_.reset();
    Engine& e = boot_level();
    auto& g = make_group(e);
    g.rebuild_speed = 1;  // one window at a time
    const uint64_t blocks = vd_blocks(g);
    Model m(blocks);
    std::shared_ptr<kxsim::VdVolume> vol;
    // The background worker drives member queue `queue argument`, the
    // foreground workers the ones below it.
    const uint16_t bg_queue = static_cast<uint16_t>(e.drive(0).nrq);
    if (kind == kInit) {
      scribble(e, g, 7);
      m.defined.assign(blocks, false);  // what the drives held is not data
      g.state = 7;
      g.sync_pos = 0;
      answer_late(e, bg_queue, 0xFF, std::chrono::milliseconds(15));
      e.launch();
      vol = e.add_vd(0, 0, 0, blocks);
    } else {
      e.launch();
      vol = e.add_vd(0, 0, 0, blocks);
      fill(*vol, m, 51);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(e.kick(false));
      if (kind == kResync) {
        g.state = 8;
        g.sync_pos = 0;
      } else if (kind == kRebuild) {
        e.blank_drive(1);
        e.reset_drive(1);
        e.set_drive_state(1, 5, 0);
        g.state = 5;
      } else {
        g.cc_policy = 2;  // repair what it finds
        g.sync_pos = 0;
      }
      answer_late(e, bg_queue, 0xFF, std::chrono::milliseconds(15));
      e.launch();
    }
    OwnBlockWriters w;
    w.start(*vol, m, blocks, 3, static_cast<uint64_t>(kind));
    const bool done = pass_completes(e, 0);
    w.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(w.failed, 0);
    EXPECT_GT(w.done, 10);  // the writes overlapped the pass
    if (kind == kCheck) {
      EXPECT_TRUE(e.take_cc_events().empty());
    }
    auto bad = m.diff(*vol, 0, blocks);
    ASSERT_TRUE(bad.empty()) << "first bad block " << bad[0];
    ASSERT_TRUE(e.kick(false));
    verify_members(e, g, &m);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Background,
                         ::testing::Values(Pass{2, 3, "Raid1"}, Pass{3, 4, "Raid10"}, Pass{4, 4, "Raid5"},
                                           Pass{5, 5, "Raid6"}),
                         [](const ::testing::TestParamInfo<Pass>& i) { return std::string(i.param.name); });

// RAID6 with one member missing, published with no instance as the host
// does once the driver has let the drive go, and one replaced: the pass
// rebuilds the replaced one from what is left, reads stay right meanwhile,
// and afterwards every stripe is whole again (the missing member's file
// still holds what it held).
TEST_F(RaidEngine, Raid6RebuildsAMemberWhileAnotherIsMissing) {
  Options o;
  o.drives = 5;
  o.drive.bytes = 4ull << 20;
  Engine& e = boot(o);
  VdSetup st = level_setup(e, 5, 5);
  Model m(st.blocks);
  fill(*st.vol, m, 23);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e.kick(false));
  e.set_drive_state(1, 6, ~0ull, true);
  e.blank_drive(3);
  e.reset_drive(3);
  e.set_drive_state(3, 5, 0);
  st.g->state = 5;
  e.launch();
  auto bad = m.diff(*st.vol, 0, st.blocks);
  ASSERT_TRUE(bad.empty()) << "first bad block while rebuilding " << bad[0];
  ASSERT_TRUE(pass_completes(e, 0));
  IPCPage* p = e.page();
  EXPECT_EQ(p->gpu_assert, 0u);
  EXPECT_EQ(p->bg_end, raid::rebuild_end(5, 5, st.g->block_num));
  ASSERT_EQ(p->rebuild_count, 1);
  EXPECT_EQ(p->rebuild_inst[0], e.drive(3).inst);
  ASSERT_TRUE(e.kick(false));
  verify_members(e, *st.g, &m);
}

// A RAID10 rebuild resumed where the host left it, three quarters through:
// its position goes on from there on the scale of its end (a row does both
// halves of the member), never back to half of it; reads meanwhile take the
// rebuilt rows of the member and nothing past them; every copy agrees at the end.
TEST_F(RaidEngine, Raid10RebuildResumesAndReportsOnTheScaleOfItsEnd) {
  Engine& e = boot(small_drives(4));
  auto [st, m] = filled_group(e, 3, 4, 31);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e.kick(false));
  Layout L{3, 4, st.g->block_num};
  const uint64_t H = L.half(), resume = H * 3 / 4;
  const uint64_t end = raid::rebuild_end(3, 4, st.g->block_num);
  // Member 1 lost what lies past the resume row, in both halves.
  std::mt19937_64 r(8);
  write_file(e.drive(1).file, resume * 4096, pattern(r, (H - resume) * 4096));
  write_file(e.drive(1).file, (H + resume) * 4096, pattern(r, (H - resume) * 4096));
  e.reset_drive(1);
  e.set_drive_state(1, 5, resume * 16);
  st.g->state = 5;
  IPCPage* p = e.page();
  e.launch();
  std::atomic<bool> stop{false}, bad_read{false};
  std::thread reader([&] {
    std::mt19937_64 rr(5);
    const uint64_t lo = resume * 4;  // the rows past the resume point
    while (!stop) {
      uint64_t b0 = lo + rr() % (st.blocks - lo - 4);
      if (!m.diff(*st.vol, b0, 4).empty()) bad_read = true;
    }
  });
  uint64_t lowest = ~0ull, highest = 0;
  const bool done = engine_harness::wait_until([&] {
    if (engine_harness::peek(p->bg_dg_id) != 0) return false;
    const uint64_t pos = engine_harness::peek(p->bg_pos);
    lowest = std::min(lowest, pos);
    highest = std::max(highest, pos);
    return pos == engine_harness::peek(p->bg_end);
  });
  stop = true;
  reader.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(p->bg_end, end);
  EXPECT_GE(lowest, resume * 16) << "the pass went back";
  EXPECT_EQ(highest, end);
  EXPECT_FALSE(bad_read);
  ASSERT_TRUE(e.kick(false));
  verify_members(e, *st.g, &m);
}

// A member read that is answered only long after the member's time-out: the
// read is served from the others, and the controller is stopped before the
// page the given-up command named goes back to the driver; the next command
// gets that page (the driver's pool hands out the page freed last) and must
// find in it what it read, not the late answer, which never lands.
TEST_F(RaidEngine, ALateAnswerOfAGivenUpMemberLandsNowhere) {
  Options o = small_drives(3);
  o.time_scale = 4;  // the members' 8 s time-out takes 2 s
  o.time_scale *= kxsim::kSanitizerSlowdown;  // the faults below are timed in wall time
  Engine& e = boot(o);
  auto [st, m] = filled_group(e, 4, 3, 41);
  if (HasFatalFailure()) return;
  // RAID5 of 3: group block 1 is on member 1 at member block 0, group block
  // 3 on member 0 at member block 1 (LBAs of 512 bytes).
  using kxsim::NvmeFault;
  using kxsim::NvmeFaultKind;
  const auto t0 = std::chrono::steady_clock::now();
  e.drive(1).ctrl->add_io_fault(NvmeFault{NvmeFaultKind::CompleteAfter, 0, 0x02, 0, 7, 1, std::chrono::seconds(3)});
  // The second read takes its data at once and answers late, so that it owns
  // the page when the first one's late answer would come.
  e.drive(0).ctrl->add_io_fault(NvmeFault{NvmeFaultKind::Latency, 0, 0x02, 8, 15, 1, std::chrono::milliseconds(1600)});
  const uint64_t before = e.drive(1).ctrl->stats().reads;
  EXPECT_TRUE(m.diff(*st.vol, 1, 1).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(m.diff(*st.vol, 3, 1).empty()) << "the given-up read landed in the next command's page";
  std::this_thread::sleep_for(std::chrono::seconds(3) - (std::chrono::steady_clock::now() - t0) +
                              std::chrono::milliseconds(200));
  EXPECT_EQ(e.drive(1).ctrl->stats().reads, before);  // the late read never ran
  EXPECT_EQ(e.fenced(), std::set<int32_t>{e.drive(1).inst});
  EXPECT_EQ(e.reported_state(1), kPDConditionFailed);
  auto bad = m.diff(*st.vol, 0, st.blocks);
  ASSERT_TRUE(bad.empty()) << "first bad block " << bad[0];
}

// One answer a busy member never gives: each member command is timed by its
// own age, not by the member's other answers, which keep coming on the same
// queue. The member is lost after its time-out and the group command is
// answered from the others while the member is still answering.
TEST_F(RaidEngine, AnAnswerNeverGivenIsTimedOutWhileTheMemberAnswersOthers) {
  Options o = small_drives(4);
  o.cpunr = 1;  // one group queue, so one worker and one queue per member carry every command
  Engine& e = boot(o);
  auto [st, m] = filled_group(e, 4, 4, 71);
  if (HasFatalFailure()) return;
  auto on1 = blocks_on(*st.g, 1, st.blocks);
  ASSERT_GT(on1.size(), 8u);
  const auto [stuck, at] = on1[0];
  e.drive(1).ctrl->add_io_fault({kxsim::NvmeFaultKind::NoCompletion, 0, 0x02, at * 8, at * 8 + 7, 1, {}});
  // Reads of other blocks of member 1 until the one read is answered, for
  // three time-outs at most.
  std::atomic<bool> answered{false}, ran_out{false};
  std::atomic<int> others{0};
  std::thread load([&] {
    const uint64_t limit = kxsim::cuda_device_clock_ns() + 3 * 8'000'000'000ull;
    for (size_t k = 1; !answered; k = k % (on1.size() - 1) + 1) {
      if (kxsim::cuda_device_clock_ns() > limit) {
        ran_out = true;
        break;
      }
      if (m.diff(*st.vol, on1[k].first, 1).empty()) ++others;
    }
  });
  const bool right = m.diff(*st.vol, stuck, 1).empty();
  const bool load_over = ran_out;
  answered = true;
  load.join();
  EXPECT_TRUE(right);
  EXPECT_FALSE(load_over) << "answered only once the member had nothing else to answer";
  EXPECT_GT(others, 0);
  EXPECT_EQ(e.reported_state(1), kPDConditionFailed);
  EXPECT_EQ(e.fenced(), std::set<int32_t>{e.drive(1).inst});
}

// A fault the device code cannot go on from (a queue-pair record set up for
// another queue than its place): its log line, the flag, the pools to dump;
// every warp stops issuing I/O and parks with its heartbeat, and a kick does
// not hang on it.
TEST_F(RaidEngine, InjectedAssertionGivesTheLineAndTheDumpAndEveryWarpParks) {
  Options o;
  o.drives = 4;
  o.drive.bytes = 4ull << 20;
  o.io_timeout = std::chrono::milliseconds(300);
  Engine& e = boot(o);
  VdSetup st = level_setup(e, 4, 4);
  std::vector<uint8_t> data(16 * 4096, 9);
  ASSERT_TRUE(st.vol->write(0, data.data(), data.size()));
  ASSERT_TRUE(e.kick(false));
  const unsigned rec = dg_qp_index(0, 1);
  e.host_qp(rec).qid = 7;
  e.mark_dirty(rec);
  e.launch();
  IPCPage* p = e.page();
  ASSERT_TRUE(engine_harness::wait_until([&] { return engine_harness::peek(p->gpu_assert) != 0; }));
  EXPECT_EQ(p->gpu_assert, static_cast<uint32_t>(kAssertBadQueue));
  EXPECT_EQ(e.printf_lines(), std::vector<std::string>{"qp record 2080 of DG0 names queue 7"});
  // The dump: the pool counter and both pools read while the grids stay.
  EXPECT_EQ(e.read_var<uint32_t>(kovex::GpuVar::raid_pool_used), 0u);
  std::vector<uint8_t> pool(4096);
  e.read_var_bytes(kovex::GpuVar::raid_cmd_pool, pool.data(), pool.size());
  e.read_var_bytes(kovex::GpuVar::pjob_pool, pool.data(), pool.size(), 8);
  // No member command after the assertion; heartbeats still answered.
  std::vector<uint64_t> before;
  for (int d = 0; d < 4; ++d) before.push_back(e.drive(d).ctrl->stats().commands);
  EXPECT_FALSE(st.vol->write(0, data.data(), data.size()));
  for (int d = 0; d < 4; ++d) EXPECT_EQ(e.drive(d).ctrl->stats().commands, before[d]);
  for (auto& h : p->hb_secondary) engine_harness::poke(h, 77u);
  EXPECT_TRUE(engine_harness::wait_until([&] {
    for (auto& h : p->hb_secondary)
      if (engine_harness::peek(h) != 0) return false;
    return true;
  }));
  EXPECT_FALSE(e.kick(false, std::chrono::milliseconds(300)));  // the generation stays parked
}

TEST_F(RaidEngine, Raid0WritesAndReadsThroughTheGroupQueues) {
  Engine& e = boot();
  auto& g = e.add_group(0, 1, {0, 1, 2, 3});
  e.launch();
  auto vol = e.add_vd(0, 0, 0, 1024);
  ASSERT_TRUE(vol);
  std::vector<uint8_t> data(64 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_TRUE(vol->write(8 * 4096, data.data(), data.size()));
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(vol->read(8 * 4096, back.data(), back.size()));
  EXPECT_EQ(back, data);
  ASSERT_TRUE(e.kick(false));
  Layout L{g.mode, 4, g.block_num};
  for (uint64_t b = 8; b < 72; ++b) {
    Place p = L.copies(b)[0];
    auto blk = read_file(e.drive(p.member).file, p.block * 4096, 4096);
    ASSERT_TRUE(std::equal(blk.begin(), blk.end(), data.begin() + (b - 8) * 4096)) << b;
  }
}

}  // namespace
