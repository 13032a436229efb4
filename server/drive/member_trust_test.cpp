// Member trust: the events of the table in member_trust.h, run through the
// drive model's own operations, the kernels' reports and how they are taken,
// and which losses a saved configuration puts on record.
#include "server/drive/member_trust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "server/drive/drive_group.h"
#include "server/drive/drive_test_util.h"
#include "server/drive/model_enums.h"
#include "server/drive/physical_drive.h"

using namespace drive_test;

namespace {

constexpr uint32_t USED = kxapi::PDF_USED, ERR = kxapi::PDF_ERROR, DIS = kxapi::PDF_DISABLED,
                   DEG = kxapi::PDF_DEGRADED;

// One event, as the drive model makes it.
enum class Ev { removal, arrival, bad, good, offline, online, publication, rebuild_end, leave_group, swap_in };

void apply(KovexDriveGroup& g, TestDrive& d, Ev e) {
  switch (e) {
    case Ev::removal: remove_member(d, &g); break;
    case Ev::arrival: d.refresh_state(PD_REFRESH_RETURNED); break;  // what every kind's hot_plug ends with
    case Ev::bad: d.set_marker(kxapi::PDM_BAD); break;
    case Ev::good: d.set_marker(kxapi::PDM_GOOD); break;
    case Ev::offline: d.set_marker(kxapi::PDM_OFFLINE); break;
    case Ev::online: d.set_marker(kxapi::PDM_ONLINE); break;
    case Ev::publication: g.publish_to_gpu(); break;
    case Ev::rebuild_end: d.finish_rebuild(); break;
    case Ev::leave_group: d.unbind_from_dg(); break;
    case Ev::swap_in: d.bind_to_dg(0, 1); break;
  }
}

// Every way back into use goes through a position: a member that was away
// while its group ran on, marked bad, or out of use at a publication comes
// back to be rebuilt from 0, and only a rebuild's end makes it online again.
// The last members of a group that cannot run without them miss nothing.
TEST(MemberTrust, EveryEventLeadsWhereTheTableSays) {
  enum Start { online, rebuilding_at_64, missing_at_start, spare };
  struct Case {
    const char* name;
    uint32_t mode;
    Start start;
    std::vector<Ev> events;
    int32_t state;
    uint32_t flags;
    uint64_t pos;
  } cases[] = {
      {"away and back, nothing published between", kxapi::DGM_RAID1, online, {Ev::removal, Ev::arrival},
       kxapi::PDS_REBUILD, USED | DEG, 0},
      {"a rebuilding member away and back", kxapi::DGM_RAID1, rebuilding_at_64, {Ev::removal, Ev::arrival},
       kxapi::PDS_REBUILD, USED | DEG, 0},
      {"removal alone", kxapi::DGM_RAID5, online, {Ev::removal}, kxapi::PDS_MISSING, USED | DEG, 0},
      {"a member its group cannot run without, away and back", kxapi::DGM_RAID0, online, {Ev::removal, Ev::arrival}, kxapi::PDS_ONLINE,
       USED, KOVEX_NO_POS},
      {"offline, published, back", kxapi::DGM_RAID1, online, {Ev::offline, Ev::publication, Ev::online},
       kxapi::PDS_REBUILD, USED | DEG, 0},
      {"bad and good again", kxapi::DGM_RAID1, online, {Ev::bad, Ev::good}, kxapi::PDS_REBUILD, USED | DEG, 0},
      {"a rebuilding member marked bad", kxapi::DGM_RAID1, rebuilding_at_64, {Ev::bad}, kxapi::PDS_FAILED,
       USED | ERR | DEG, 0},
      {"failed, away and back", kxapi::DGM_RAID1, online, {Ev::bad, Ev::removal, Ev::arrival}, kxapi::PDS_FAILED,
       USED | ERR | DEG, 0},
      {"offline, away and back", kxapi::DGM_RAID1, online, {Ev::offline, Ev::removal, Ev::arrival},
       kxapi::PDS_OFFLINE, USED | DIS, 0},
      {"missing at start, published, back", kxapi::DGM_RAID1, missing_at_start, {Ev::publication, Ev::arrival},
       kxapi::PDS_REBUILD, USED | DEG, 0},
      {"a rebuild's end", kxapi::DGM_RAID1, rebuilding_at_64, {Ev::rebuild_end}, kxapi::PDS_ONLINE, USED,
       KOVEX_NO_POS},
      {"a spare swapped in", kxapi::DGM_RAID1, spare, {Ev::swap_in}, kxapi::PDS_REBUILD, USED | DEG, 0},
      {"a member out of its group", kxapi::DGM_RAID1, online, {Ev::leave_group}, kxapi::PDS_UNCONFIGURED_GOOD, 0,
       0},
      {"no member: away and back", kxapi::DGM_RAID1, spare, {Ev::removal, Ev::arrival},
       kxapi::PDS_UNCONFIGURED_GOOD, 0, KOVEX_NO_POS},
  };
  for (const auto& c : cases) {
    // The drive under test first, beside online members enough for the level.
    Page page;
    auto d = test_drive(0, page.ipc());
    if (c.start == missing_at_start) d->refresh_state(PD_REFRESH_MISSING);
    if (c.start != spare) d->bind_to_dg(0, c.start == rebuilding_at_64);
    if (c.start == rebuilding_at_64) d->update_rebuild_progress(64);
    std::vector<std::shared_ptr<KovexPhysicalDrive>> members{d};
    for (int i = 1; i < (c.mode == kxapi::DGM_RAID5 ? 3 : 2); ++i) {
      auto other = test_drive(i, page.ipc());
      other->bind_to_dg(0, 0);
      members.push_back(other);
    }
    KovexDriveGroup g(0, c.mode, 1000, members, page.ipc(), nullptr, 0, 1, KOVEX_NO_POS, kxapi::RBS_NORMAL);
    g.update_state();
    for (Ev e : c.events) apply(g, *d, e);
    EXPECT_EQ(d->state, c.state) << c.name << ": " << pd_state_name(d->state);
    EXPECT_EQ(d->flags, c.flags) << c.name;
    EXPECT_EQ(d->rebuild_pos, c.pos) << c.name;
  }
}

// The kernels' report is a 3 or a 6 in the word of a member in use; taking
// it fails or removes the member, and a rebuild's end does not complete a
// member the kernels have reported.
TEST(MemberTrust, TheKernelsReportsAndHowTheyAreTaken) {
  Page page;
  auto write_word = [&](uint32_t inst, uint32_t v) { std::memcpy(page.bytes + 2320 + 4 * inst, &v, 4); };
  auto d = test_drive(3, page.ipc());
  EXPECT_EQ(kernel_report(*d), 0u);  // no member
  d->bind_to_dg(0, 1);
  EXPECT_EQ(kernel_report(*d), 0u);
  EXPECT_TRUE(rebuild_completes(*d));
  write_word(3, kPDConditionFailed);
  EXPECT_EQ(kernel_report(*d), kPDConditionFailed);
  EXPECT_FALSE(rebuild_completes(*d));
  int rc = 1;
  EXPECT_TRUE(take_kernel_report(*d, nullptr, kPDConditionFailed, &rc));
  EXPECT_EQ(d->state, kxapi::PDS_FAILED);
  EXPECT_EQ(kernel_report(*d), 0u);  // its own word now, out of use
  EXPECT_FALSE(take_kernel_report(*d, nullptr, kPDConditionFailed, &rc));  // already failed: nothing changes

  // Gone while its mirror runs on: missing, and holding nothing from now on.
  auto e = test_drive(4, page.ipc());
  auto f = test_drive(6, page.ipc());
  e->bind_to_dg(0, 0);
  f->bind_to_dg(0, 0);
  KovexDriveGroup g(0, kxapi::DGM_RAID1, 1000, {e, f}, page.ipc(), nullptr, 0, 1, KOVEX_NO_POS, kxapi::RBS_NORMAL);
  write_word(4, kPDConditionMissing);
  EXPECT_EQ(kernel_report(*e), kPDConditionMissing);
  EXPECT_TRUE(take_kernel_report(*e, &g, kPDConditionMissing, &rc));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(e->state, kxapi::PDS_MISSING);
  EXPECT_EQ(e->hot_removes, 1);
  EXPECT_NE(e->flags & DEG, 0u);
  EXPECT_EQ(e->rebuild_pos, 0u);
}

// A kernels' report that lands between a refresh's look at the word and its
// store is not overwritten.
TEST(MemberTrust, AReportBetweenTheLookAndTheStoreIsKept) {
  Page page;
  auto d = test_drive(5, page.ipc());
  d->bind_to_dg(0, 0);
  KovexPhysicalDrive::set_condition_probe([](uint32_t& word) {
    std::atomic_ref<uint32_t>(word).store(kPDConditionFailed, std::memory_order_relaxed);
  });
  d->refresh_state(PD_REFRESH_DERIVE);
  KovexPhysicalDrive::set_condition_probe(nullptr);
  EXPECT_EQ(get<uint32_t>(page.bytes + 2320 + 4 * 5), kPDConditionFailed);
  EXPECT_EQ(kernel_report(*d), kPDConditionFailed);
}

// Which members of the running groups a saved configuration holds as holding
// nothing acknowledged: their loss is on record.
TEST(MemberTrust, TheLossesASavedConfigurationPutsOnRecord) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint64_t pos;
    int32_t dg_id;
    bool recorded;
  } cases[] = {
      {"online", USED, KOVEX_NO_POS, 0, false},
      {"failed", USED | ERR | DEG, 0, 0, true},
      {"offline", USED | DIS | DEG, 0, 0, true},
      {"away or rebuilding from 0", USED | DEG, 0, 0, true},
      {"rebuilding with a position: trusted below it", USED | DEG, 64, 0, false},
      {"no longer the group's", 0, 0, -1, true},
  };
  for (const auto& c : cases) {
    Page page;
    IPCDGSlot& slot = page.ipc()->dg_active[0];
    slot.member_count = 2;
    slot.members[0].instance = 7;
    slot.members[1].instance = 9;
    kxapi::KovexConfig saved;
    auto& dg = (*saved.mutable_dg_map())[0];
    (*dg.mutable_physical_drives_map())[0] = "a";
    (*dg.mutable_physical_drives_map())[1] = "b";
    auto& a = (*saved.mutable_pd_map_v3())[0];
    a.set_guid("a");
    a.set_dg_id(0);
    a.set_flags(USED);
    auto& b = (*saved.mutable_pd_map_v3())[1];
    b.set_guid("b");
    b.set_dg_id(c.dg_id);
    b.set_flags(c.flags);
    b.set_rebuild_pos(c.pos);
    EXPECT_EQ(loss_on_record(*page.ipc(), saved), c.recorded ? 1u << 9 : 0u) << c.name;
    // A group the file no longer has: none of its members is trusted.
    saved.mutable_dg_map()->erase(0);
    EXPECT_EQ(loss_on_record(*page.ipc(), saved), (1u << 7) | (1u << 9)) << c.name;
  }
}

}  // namespace
