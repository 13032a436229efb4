// Drive groups in memory: the state derivation with its events, the GPU slot,
// the group's queue pairs, construction from the stored record, sizes and
// positions, member changes and the end of a sync pass.
#include "server/drive/drive_group.h"

#include <gtest/gtest.h>

#include "server/drive/drive_test_util.h"
#include "server/drive/model_enums.h"
#include "server/os/os_test_env.h"

using namespace drive_test;
using kovex_os_test::LogCapture;

namespace {

// Builds small groups out of in-memory drives described by letter patterns, puts them through
// derivation, publication and member changes, and compares states, flags and raw page bytes with
// values worked out by hand. members_of makes the drives and group wraps them in a KovexDriveGroup
// with no kernel handle, so no driver is involved. A change to a member or a flag shows in the
// group's state only after update_state or publish_to_gpu, so the tests make their change first
// and then call one of them. The links installed with set_drive_model_links outlive a test's own
// objects, so the tests that install a FixedCC put empty links back at their end.
constexpr uint32_t INCONS = kxapi::DGF_INCONSISTENT, INIT = kxapi::DGF_INIT, RESYNC = kxapi::DGF_RESYNC,
                   DIRTY = kxapi::DGF_DIRTY, RESCUE = kxapi::DGF_RESCUE, ZERO = kxapi::DGF_ZERO_INIT,
                   SKIP = kxapi::DGF_SKIP_HEAD_STRIPE;

// Members from a pattern: O online, M missing, m missing with stale data
// (PDF_DEGRADED), R rebuilding, F failed.
std::vector<std::shared_ptr<KovexPhysicalDrive>> members_of(const std::string& pattern, IPCPage* ipc = nullptr) {
  std::vector<std::shared_ptr<KovexPhysicalDrive>> out;
  // Ids follow the position in the pattern, so "OOM" gives drives 0, 1 and 2; later checks by
  // pd_id or instance rely on this.
  int id = 0;
  for (char c : pattern) {
    auto d = test_drive(id++, ipc);
    // The binding comes first because the marks below describe a drive that is already a member.
    // The second argument makes an R drive start as rebuilding.
    d->bind_to_dg(0, c == 'R');
    if (c == 'M' || c == 'm') d->refresh_state(PD_REFRESH_MISSING);
    // M and m are both missing; this flag is the one difference, and it decides between an offline
    // group (data intact, drives absent) and a failed one.
    if (c == 'm') d->flags |= kxapi::PDF_DEGRADED;
    if (c == 'F') d->set_marker(kxapi::PDM_BAD);
    out.push_back(d);
  }
  return out;
}

// Only constructs the group: its state stays underived until the caller asks for it, and nothing
// is written to the page. Without an `ipc` the group can still derive its state but has no slot to
// fill.
std::unique_ptr<KovexDriveGroup> group(uint32_t mode, const std::string& pattern, uint32_t flags = 0,
                                       IPCPage* ipc = nullptr, uint64_t blocks = 1000, uint32_t dg_id = 0) {
  return std::make_unique<KovexDriveGroup>(dg_id, mode, blocks, members_of(pattern, ipc), ipc, nullptr, flags, 77,
                                           KOVEX_NO_POS, kxapi::RBS_NORMAL);
}

// Each row gets a fresh group and one derivation. RAID5 tolerates one lost member: "OOMM" loses
// two and is offline, and can recover when they return, while "OOmm" loses the same two with stale
// data and is failed for good. RAID10 counts per mirror pair: "MMOO" loses one copy in each pair
// and runs degraded, "MOOM" loses both copies of pair (0,3) and is offline, and "mOOM" is offline
// too because one copy of that pair is not stale.
TEST(DriveGroupState, DerivationTable) {
  struct Case {
    uint32_t mode;
    const char* members;
    uint32_t flags;
    uint32_t want;
    // Compared whole, so dropped bits count as well: INIT | ZERO on "OOm" must come back as INCONS
    // alone, whereas the merely offline "OOM" keeps its INIT.
    uint32_t want_flags;
  } cases[] = {
      // RAID5 of four.
      {kxapi::DGM_RAID5, "OOOO", 0, kxapi::DGS_OPTIMAL, 0},
      {kxapi::DGM_RAID5, "OOOM", 0, kxapi::DGS_DEGRADED, 0},
      {kxapi::DGM_RAID5, "OOOm", 0, kxapi::DGS_DEGRADED, 0},  // one stale member is tolerated
      {kxapi::DGM_RAID5, "OOMM", 0, kxapi::DGS_OFFLINE, 0},
      {kxapi::DGM_RAID5, "OOmm", 0, kxapi::DGS_FAILED, INCONS},
      {kxapi::DGM_RAID5, "OORO", 0, kxapi::DGS_RECOVERY, 0},
      {kxapi::DGM_RAID5, "FOOO", 0, kxapi::DGS_DEGRADED, 0},
      // RAID6 of five.
      {kxapi::DGM_RAID6, "OOOOM", 0, kxapi::DGS_PARTIALLY_DEGRADED, 0},
      {kxapi::DGM_RAID6, "OOOMM", 0, kxapi::DGS_DEGRADED, 0},
      {kxapi::DGM_RAID6, "OOMMM", 0, kxapi::DGS_OFFLINE, 0},
      {kxapi::DGM_RAID6, "OOmmm", 0, kxapi::DGS_FAILED, INCONS},
      {kxapi::DGM_RAID6, "OOOMR", 0, kxapi::DGS_RECOVERY, 0},
      {kxapi::DGM_RAID6, "OOORM", 0, kxapi::DGS_RECOVERY, 0},
      // RAID10 of four: pairs (0,3) and (1,2).
      {kxapi::DGM_RAID10, "OOOO", 0, kxapi::DGS_OPTIMAL, 0},
      {kxapi::DGM_RAID10, "MOOO", 0, kxapi::DGS_PARTIALLY_DEGRADED, 0},
      {kxapi::DGM_RAID10, "MMOO", 0, kxapi::DGS_DEGRADED, 0},
      {kxapi::DGM_RAID10, "MOOM", 0, kxapi::DGS_OFFLINE, 0},
      {kxapi::DGM_RAID10, "mOOm", 0, kxapi::DGS_FAILED, INCONS},
      {kxapi::DGM_RAID10, "mOOM", 0, kxapi::DGS_OFFLINE, 0},
      {kxapi::DGM_RAID10, "ROOO", 0, kxapi::DGS_RECOVERY, 0},
      {kxapi::DGM_RAID10, "OOOR", 0, kxapi::DGS_RECOVERY, 0},
      {kxapi::DGM_RAID10, "RMOO", 0, kxapi::DGS_RECOVERY, 0},
      {kxapi::DGM_RAID10, "OO", 0, kxapi::DGS_OPTIMAL, 0},
      // RAID1 of three and two.
      {kxapi::DGM_RAID1, "OOM", 0, kxapi::DGS_PARTIALLY_DEGRADED, 0},
      {kxapi::DGM_RAID1, "OMM", 0, kxapi::DGS_DEGRADED, 0},
      {kxapi::DGM_RAID1, "MMM", 0, kxapi::DGS_OFFLINE, 0},
      {kxapi::DGM_RAID1, "mmm", 0, kxapi::DGS_FAILED, INCONS},
      {kxapi::DGM_RAID1, "OR", 0, kxapi::DGS_RECOVERY, 0},
      // RAID0.
      {kxapi::DGM_RAID0, "OOO", 0, kxapi::DGS_OPTIMAL, 0},
      {kxapi::DGM_RAID0, "OOM", 0, kxapi::DGS_OFFLINE, 0},
      {kxapi::DGM_RAID0, "OOm", 0, kxapi::DGS_FAILED, INCONS},
      // Initialisation: anything lost makes the group offline, stale failed.
      {kxapi::DGM_RAID5, "OOO", INIT, kxapi::DGS_INIT, INIT},
      {kxapi::DGM_RAID5, "OOM", INIT, kxapi::DGS_OFFLINE, INIT},
      {kxapi::DGM_RAID5, "OOm", INIT | ZERO, kxapi::DGS_FAILED, INCONS},
      {kxapi::DGM_RAID1, "OM", INIT, kxapi::DGS_OFFLINE, INIT},
      {kxapi::DGM_RAID10, "OOOM", INIT, kxapi::DGS_OFFLINE, INIT},
      {kxapi::DGM_RAID10, "OOOm", INIT, kxapi::DGS_FAILED, INCONS},
      // Resync.
      {kxapi::DGM_RAID5, "OOO", RESYNC, kxapi::DGS_RESYNC, RESYNC},
      {kxapi::DGM_RAID5, "OOm", RESYNC, kxapi::DGS_FAILED, INCONS},
      {kxapi::DGM_RAID5, "OOM", RESYNC, kxapi::DGS_OFFLINE, RESYNC},
      {kxapi::DGM_RAID1, "OO", RESYNC, kxapi::DGS_RESYNC, RESYNC},
      {kxapi::DGM_RAID1, "OM", RESYNC, kxapi::DGS_DEGRADED, 0},  // one copy: nothing to resynchronise
      {kxapi::DGM_RAID1, "OOM", RESYNC, kxapi::DGS_RESYNC, RESYNC},
      {kxapi::DGM_RAID10, "OOOO", RESYNC, kxapi::DGS_RESYNC, RESYNC},
      {kxapi::DGM_RAID10, "MMOO", RESYNC, kxapi::DGS_DEGRADED, 0},
      // Rescue mode: offline shows as failed, anything else as rescue; it
      // never makes the group inconsistent for good.
      {kxapi::DGM_RAID5, "OOMM", RESCUE, kxapi::DGS_FAILED, RESCUE},
      {kxapi::DGM_RAID5, "OOO", RESCUE, kxapi::DGS_RESCUE, RESCUE},
      {kxapi::DGM_RAID5, "OOOm", RESCUE, kxapi::DGS_RESCUE, RESCUE},
      {kxapi::DGM_RAID0, "OR", RESCUE, kxapi::DGS_RESCUE, RESCUE},
      {kxapi::DGM_RAID0, "OM", RESCUE, kxapi::DGS_FAILED, RESCUE},
      {kxapi::DGM_RAID10, "mOOm", RESCUE, kxapi::DGS_FAILED, RESCUE},
      {kxapi::DGM_RAID10, "MOOO", RESCUE, kxapi::DGS_RESCUE, RESCUE},
      {kxapi::DGM_RAID1, "RMM", RESCUE, kxapi::DGS_RESCUE, RESCUE},
      {kxapi::DGM_RAID5, "OOO", RESCUE | RESYNC, kxapi::DGS_RESCUE, RESCUE | RESYNC},
      // A group marked inconsistent is failed whatever its members.
      {kxapi::DGM_RAID5, "OOO", INCONS, kxapi::DGS_FAILED, INCONS},
      {kxapi::DGM_RAID5, "OOO", INCONS | RESCUE, kxapi::DGS_RESCUE, INCONS | RESCUE},
      // A mode the handlers never make.
      {9, "OO", 0, kxapi::DGS_OFFLINE, 0},
  };
  for (const auto& c : cases) {
    auto dg = group(c.mode, c.members, c.flags);
    EXPECT_EQ(dg->update_state(), c.want)
        << raid_level_name(c.mode) << " " << c.members << " flags " << c.flags << ": " << dg_state_name(dg->state);
    // Must follow update_state, since the derivation itself rewrites the flags.
    EXPECT_EQ(dg->flags, c.want_flags) << raid_level_name(c.mode) << " " << c.members << " flags " << c.flags;
  }
}

TEST(DriveGroupState, RescueModeIsUndone) {
  auto dg = group(kxapi::DGM_RAID5, "OOMM", RESCUE);
  EXPECT_EQ(dg->update_state(), kxapi::DGS_FAILED);
  // Clearing the bit is enough to leave rescue mode, because the next derivation starts again from
  // the members and the remaining flags.
  dg->flags &= ~RESCUE;
  EXPECT_EQ(dg->update_state(), kxapi::DGS_OFFLINE);
  // Had the rescue derivation left this bit behind, the group would stay failed even after both
  // missing drives came back.
  EXPECT_EQ(dg->flags & INCONS, 0u);
}

TEST(DriveGroupState, EventsOnChange) {
  // Opened before the group is made, because a group keeps the event log that is open at its
  // construction.
  EventLogScope events;
  auto dg = group(kxapi::DGM_RAID5, "OOOO", 0, nullptr, 1000, 2);
  events.clear();  // the members' own state events
  dg->update_state();
  dg->update_state();  // no change, no event
  auto rows = events.events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, 20005);
  EXPECT_EQ(rows[0].second.at("dg_id"), "2");
  // The first derivation also counts as a change: a new group has no derived state, so its former
  // state reads "unknown".
  EXPECT_EQ(rows[0].second.at("st_old"), "unknown");
  dg->members[1]->refresh_state(PD_REFRESH_MISSING);
  // The drive has just recorded its own missing event; clearing here leaves only the group's event
  // in the rows below.
  events.clear();
  EXPECT_EQ(dg->update_state(), kxapi::DGS_DEGRADED);
  rows = events.events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, 20002);
  EXPECT_EQ(rows[0].second.at("st_old"), "optimal");
  // States not reached through a group above are checked on the mapping directly. Together with
  // 20005 for optimal and 20002 for degraded they fill 20000 to 20008 without a gap.
  struct {
    uint32_t state;
    int code;
  } codes[] = {{kxapi::DGS_FAILED, 20000}, {kxapi::DGS_OFFLINE, 20001}, {kxapi::DGS_RESCUE, 20003},
               {kxapi::DGS_PARTIALLY_DEGRADED, 20004}, {kxapi::DGS_RECOVERY, 20006}, {kxapi::DGS_INIT, 20007},
               {kxapi::DGS_RESYNC, 20008}};
  for (const auto& c : codes) EXPECT_EQ(dg_state_event_code(static_cast<int>(c.state)), c.code);
}

// Groups and drives record into the log they were made with: once the
// process's clean-up has let the process-wide log go, a late event is neither
// lost nor opens a log again.
TEST(DriveGroupState, LateEventsGoToTheLogTheGroupAndItsDrivesWereMadeWith) {
  EventLogScope events;
  auto dg = group(kxapi::DGM_RAID1, "OO", 0, nullptr, 1000, 2);
  // This reference keeps the log alive after release_instance and lets the test read it
  // afterwards.
  std::shared_ptr<KovexEventDB> kept = KovexEventDB::instance();
  ASSERT_TRUE(kept);
  events.clear();
  KovexEventDB::release_instance();
  TempDir elsewhere;
  // A log opened from now on would create its database in this empty directory, so the absence of
  // event.db shows that no one opened a new one.
  KovexEventDB::set_paths(elsewhere.path + "/event.db", elsewhere.path + "/none.json");

  dg->members[1]->refresh_state(PD_REFRESH_MISSING);
  dg->update_state();
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path + "/event.db"));
  std::vector<EventRecord> rows;
  ASSERT_EQ(kept->list_events(0, ~0ull, 0, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  // The drive's event precedes the group's because refresh_state records at once, while the group
  // notices the loss only in update_state. One copy of two left means degraded, hence 20002.
  EXPECT_EQ(rows[0].event_type, pd_state_event_code(kxapi::PDS_MISSING));
  EXPECT_EQ(rows[1].event_type, 20002);
}

// complete_sync starts the pass again from 0 while the mark is set, so an update in between
// consumes the request. The group stays in resync here, which shows that the clearing does not
// depend on the resync being dropped.
TEST(DriveGroupState, ResyncRestartMarkIsClearedByEveryUpdate) {
  auto dg = group(kxapi::DGM_RAID1, "OO", RESYNC);
  dg->sync_restart_pending = 1;
  dg->update_state();
  EXPECT_EQ(dg->sync_restart_pending, 0);
}

// A slot as the GPU reads it, built by hand from the slot's layout.
struct Slot {
  // A 32-byte head followed by 8-byte member entries; the 256 bytes after the head have room for
  // 32 of them.
  uint8_t b[288];
  // `fill` must equal the byte the page was preset with, so that bytes the test never sets stand
  // for "left untouched".
  explicit Slot(uint8_t fill) { std::memset(b, fill, sizeof(b)); }
  void u8(size_t at, uint8_t v) { b[at] = v; }
  void u16(size_t at, uint16_t v) { put<uint16_t>(b + at, v); }
  void u64(size_t at, uint64_t v) { put<uint64_t>(b + at, v); }
  // Entry `i` starts at 32 + 8 * i, so member 2 is at byte 48; `i` must stay below 32. `lba_qlen`
  // packs two values into one byte, the LBA shift in the high half and the queue length in the low
  // half: shift 12 and length 10 give 0xCA.
  void member(size_t i, uint8_t inst, uint8_t state, uint8_t type, uint8_t lba_qlen, int32_t nsid) {
    uint8_t* e = b + 32 + 8 * i;
    e[0] = inst;
    e[1] = state;
    e[2] = type;
    e[3] = lba_qlen;
    put<int32_t>(e + 4, nsid);
  }
};

// A consistency-check link under the test's control: publication asks it for the running check and
// gets whatever `check` holds, empty meaning none.
class FixedCC : public DriveModelCCLink {
 public:
  std::optional<RunningCCCheck> running_check() override { return check; }
  void clear_dg_cc_error(uint32_t dg) override { cleared.push_back(dg); }
  std::optional<RunningCCCheck> check;
  // Kept as a list rather than a set, so comparing it with a single id also proves that the error
  // was cleared just once.
  std::vector<uint32_t> cleared;
};

TEST(DriveGroupPublication, SlotBytesExactly) {
  Page page;
  // Preset before any drive exists, because the drives write their own state mirror into the same
  // page and the fill would wipe it.
  std::memset(page.bytes, 0xAA, sizeof(page.bytes));
  auto members = members_of("OOOO", page.ipc());
  auto* m0 = static_cast<TestDrive*>(members[0].get());
  auto* m1 = static_cast<TestDrive*>(members[1].get());
  auto* m2 = static_cast<TestDrive*>(members[2].get());
  m0->kernel_id = 17;
  m0->pd_type = kxapi::PDT_NVME_PCI;
  m0->lba_shift = 12;
  m0->qlen = 10;
  m0->nsid = 3;
  m1->host_memory_forced = 1;
  m1->kernel_id = 260;  // only the low 8 bits reach the slot
  m2->rotational = true;
  m2->pd_type = kxapi::PDT_SCSI;
  m2->nsid = -1;
  // Four drives were made but the group gets three, so the slot's member count must come from the
  // group's own list. m0 to m2 stay valid, since the vector still holds them.
  members.pop_back();
  KovexDriveGroup dg(1, kxapi::DGM_RAID5, 123456789, members, page.ipc(), nullptr, DIRTY, 5, 4096,
                     kxapi::RBS_LOW);
  // Derives the state before writing the slot, so no separate update_state call is needed for the
  // state word to be right.
  dg.publish_to_gpu();
  EXPECT_EQ(dg.state, kxapi::DGS_OPTIMAL);

  Slot want(0xAA);  // bytes 9-15 and the unused member entries stay as they were
  want.u16(0, kxapi::DGM_RAID5);
  want.u16(2, kxapi::DGS_OPTIMAL);
  want.u8(4, 3);
  // Byte 5 carries the mode of a running check and byte 7 the zero-initialisation mark. Both must
  // be written as 0 over the fill, or the GPU would take leftovers for an active pass.
  want.u8(5, 0);
  want.u8(6, 0);
  want.u8(7, 0);
  want.u8(8, kxapi::RBS_LOW);
  want.u64(16, 123456789);
  want.u64(24, 4096);
  want.member(0, 17, kxapi::PDS_ONLINE, kxapi::PDT_NVME_PCI, 0xCA, 3);
  // 260 cut to 8 bits is 4. Forced host memory sets 0x40 in the type byte, and a rotational drive
  // sets 0x80 in the next entry.
  want.member(1, 4, kxapi::PDS_ONLINE, kxapi::PDT_FAKE | 0x40, 0x99, 1);
  want.member(2, 2, kxapi::PDS_ONLINE, kxapi::PDT_SCSI | 0x80, 0x99, -1);
  // The pending table starts at 1152, which is 4 groups times 288 bytes, so group 1's slot begins
  // at 1440 and the table ends at 2304.
  const uint8_t* slot = page.bytes + 1152 + 288 * 1;
  for (size_t i = 0; i < 288; ++i) ASSERT_EQ(slot[i], want.b[i]) << "byte " << i;
  // Only the pending slot of this group was written (the drives' state
  // mirror lives elsewhere in the page).
  for (size_t i = 0; i < 1152 + 288; ++i) ASSERT_EQ(page.bytes[i], 0xAA) << i;
  for (size_t i = 1152 + 2 * 288; i < 2304; ++i) ASSERT_EQ(page.bytes[i], 0xAA) << i;
}

TEST(DriveGroupPublication, InactiveGroupsZeroInitAndChecks) {
  // Declared before the groups because they keep a raw pointer into it; destruction runs in
  // reverse order, so the page goes last.
  Page page;
  auto cc = std::make_shared<FixedCC>();
  set_drive_model_links({{}, {}, cc});
  auto dg0 = group(kxapi::DGM_RAID5, "OOO", 0, page.ipc(), 1000, 0);
  auto dg1 = group(kxapi::DGM_RAID1, "OO", 0, page.ipc(), 1000, 1);
  dg0->sync_pos = 111;
  dg1->sync_pos = 222;
  // The check names group 1 only. Group 0 must therefore publish its own position 111, while group
  // 1's slot shows the check's 12345 in place of its 222.
  cc->check = RunningCCCheck{1, kxapi::CCP_AUTO_FIX, 12345};
  dg0->publish_to_gpu();
  dg1->publish_to_gpu();
  uint8_t* s0 = page.bytes + 1152;
  uint8_t* s1 = page.bytes + 1152 + 288;
  EXPECT_EQ(s0[5], 0);
  EXPECT_EQ(get<uint64_t>(s0 + 24), 111u);
  EXPECT_EQ(s1[5], kxapi::CCP_AUTO_FIX);
  EXPECT_EQ(get<uint64_t>(s1 + 24), 12345u);
  // Not while the group is degraded.
  dg1->members[1]->refresh_state(PD_REFRESH_MISSING);
  dg1->publish_to_gpu();
  EXPECT_EQ(dg1->state, kxapi::DGS_DEGRADED);
  EXPECT_EQ(s1[5], 0);
  // The check's position only ever replaced the value in the slot; the group's own sync_pos was
  // kept and is published again.
  EXPECT_EQ(get<uint64_t>(s1 + 24), 222u);
  // The missing member is marked so that it is rebuilt when it returns.
  EXPECT_TRUE(dg1->members[1]->flags & kxapi::PDF_DEGRADED);
  EXPECT_EQ(dg1->members[1]->rebuild_pos, 0u);
  // Zero initialisation forces the high rebuild speed.
  dg0->flags |= INIT | ZERO;
  dg0->publish_to_gpu();
  EXPECT_EQ(s0[7], 1);
  // The group was made with RBS_NORMAL, so the slot's speed differs here from the one it was
  // given.
  EXPECT_EQ(s0[8], kxapi::RBS_HIGH);
  EXPECT_EQ(get<uint16_t>(s0 + 2), kxapi::DGS_INIT);
  // Offline: member count 0, the old state word left in the slot.
  dg0->flags &= ~(INIT | ZERO);
  dg0->members[0]->refresh_state(PD_REFRESH_MISSING);
  dg0->members[1]->refresh_state(PD_REFRESH_MISSING);
  // Changed so that the test can tell a slot still being written (999 arrives) from one skipped
  // altogether, since the state word stays old.
  dg0->block_num = 999;
  dg0->publish_to_gpu();
  EXPECT_EQ(dg0->state, kxapi::DGS_OFFLINE);
  EXPECT_EQ(s0[4], 0);
  EXPECT_EQ(get<uint16_t>(s0 + 2), kxapi::DGS_INIT);
  EXPECT_EQ(get<uint64_t>(s0 + 16), 999u);
  // Destroying clears the member count and the error mark.
  dg1->destroy();
  EXPECT_EQ(s1[4], 0);
  // Only destroy clears the error mark; the publications of both groups before it left the list
  // empty.
  EXPECT_EQ(cc->cleared, std::vector<uint32_t>{1});
  set_drive_model_links({});
}

TEST(DriveGroupPublication, GroupQueuePairs) {
  TestDMASpace dma;
  auto dg = group(kxapi::DGM_RAID5, "OOO", 0, nullptr, 1000, 2);
  // The index already present shows that init_dg_qps adds to the set instead of replacing it: 1 +
  // 128 = 129.
  std::set<int> dirty{5};
  init_dg_qps(*dg, dma, dirty);
  ASSERT_EQ(dirty.size(), 129u);
  dirty.erase(5);
  // 2080 + 128 * 2 = 2336 is the first record of group 2, and 128 records end at 2463.
  EXPECT_EQ(*dirty.begin(), 2336);
  EXPECT_EQ(*dirty.rbegin(), 2463);
  const DMAAddr page = dma.get_dg_dbl_page(2);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(page.host)[i], 0) << i;
  // First, middle and last queue. Queue numbers start at 1 while records start at the group's
  // base, hence the - 1: queue 64 has record 2399.
  for (uint32_t q : {1u, 64u, 128u}) {
    const uint8_t* r = dma.record(2336 + q - 1);
    EXPECT_EQ(get<uint16_t>(r + 96), q);
    EXPECT_EQ(get<uint64_t>(r + 0), dma.entry(dgq_sq_entry(2, q)).physical);
    EXPECT_EQ(get<uint64_t>(r + 32), dma.entry(dgq_cq_entry(2, q)).physical);
    // Each queue has a pair of 4-byte doorbells, submission then completion: queue 1 uses bytes 8
    // and 12, queue 128 bytes 1024 and 1028, all within the page. Bytes 0 to 7 belong to no queue
    // of the group.
    EXPECT_EQ(get<uint64_t>(r + 16), page.host + 8 * q);  // stride 4
    EXPECT_EQ(get<uint64_t>(r + 48), page.host + 8 * q + 4);
    EXPECT_EQ(dma.kinds.at(2336 + q - 1), QP_KIND_DG);
  }
  EXPECT_EQ(dma.kinds.size(), 128u);
  // The records on either side, the last of group 1 and the first of group 3, must keep their
  // fill.
  EXPECT_EQ(dma.record(2335)[99], 0xFF);
  EXPECT_EQ(dma.record(2464)[99], 0xFF);
}

// Every row starts from position 500. RAID5 stored as dirty was not closed cleanly, so its parity
// may not match: it gains RESYNC and starts at 0. RAID0 has no redundancy to repair and gains no
// RESYNC, though its position is reset too. An inconsistent group is not even marked dirty.
TEST(DriveGroupCreate, StoredFlagsAndSyncPosition) {
  struct Case {
    uint32_t mode;
    uint32_t flags;
    uint32_t init_type;
    bool rotational;
    uint32_t want_flags;
    uint64_t want_sync;
  } cases[] = {
      {kxapi::DGM_RAID5, 0, 0, false, DIRTY, 500},                       // new or cleanly closed
      {kxapi::DGM_RAID5, DIRTY, 0, false, DIRTY | RESYNC, 0},            // unclean stop
      {kxapi::DGM_RAID0, DIRTY, 0, false, DIRTY, 0},                     // nothing to resync
      {kxapi::DGM_RAID5, DIRTY | INIT, 0, false, DIRTY | INIT, 0},      // initialises from the start
      {kxapi::DGM_RAID5, INCONS, 0, false, INCONS, 500},                 // kept as it is
      {kxapi::DGM_RAID5, INIT, kxapi::DGIT_FOREGROUND, false, DIRTY | INIT | ZERO, 500},
      {kxapi::DGM_RAID5, INIT, kxapi::DGIT_BACKGROUND, true, DIRTY | INIT, 500},
      {kxapi::DGM_RAID5, INIT, kxapi::DGIT_DEFAULT, true, DIRTY | INIT | ZERO, 500},
      {kxapi::DGM_RAID5, INIT, kxapi::DGIT_DEFAULT, false, DIRTY | INIT, 500},
  };
  for (const auto& c : cases) {
    auto members = members_of("OOO");
    // Only one member of three is made rotational, which is enough to turn the default
    // initialisation into a zeroing one; an explicit background choice still wins over it.
    static_cast<TestDrive*>(members[1].get())->rotational = c.rotational;
    auto dg = create_dg(0, c.mode, 900, members, nullptr, nullptr, c.flags, 1, 500, c.init_type, kxapi::RBS_HIGH,
                        DgOrigin::created);
    EXPECT_EQ(dg->flags, c.want_flags) << c.mode << "/" << c.flags << "/" << c.init_type;
    EXPECT_EQ(dg->sync_pos, c.want_sync) << c.mode << "/" << c.flags << "/" << c.init_type;
    // These in-memory drives are not NVMe, so create_dg resets each of them, once and whatever the
    // flags.
    for (const auto& m : dg->members) EXPECT_EQ(static_cast<TestDrive*>(m.get())->resets, 1);
  }
}

TEST(DriveGroupCreate, DrivesWithoutZeroReadsAreNotDeallocated) {
  // The in-memory drives do not report that deallocated blocks read zero.
  auto members = members_of("OOO");
  LogCapture log;
  // A newly created group with default initialisation is the case where deallocation could replace
  // the pass. Since the drives do not promise zero reads, INIT must remain set and the ordinary
  // pass has to run.
  auto dg = create_dg(0, kxapi::DGM_RAID5, 900, members, nullptr, nullptr, INIT, 1, 0, kxapi::DGIT_DEFAULT,
                      kxapi::RBS_HIGH, DgOrigin::created);
  EXPECT_EQ(dg->flags, DIRTY | INIT);
  EXPECT_EQ(dg->sync_pos, 0u);
  for (const auto& m : members) EXPECT_EQ(static_cast<TestDrive*>(m.get())->deallocs, 0);
  EXPECT_TRUE(log.contains("not every member reads deallocated blocks as zeroes"));
}

TEST(DriveGroupCreate, HeadStripeAndFirstPublication) {
  Page page;
  auto dg = create_dg(3, kxapi::DGM_RAID5, 1000, members_of("OOO", page.ipc()), page.ipc(), nullptr, SKIP, 1,
                      KOVEX_NO_POS, 0, kxapi::RBS_HIGH);
  // The stripe kept back is one block per data member: RAID5 of three has two, leaving 1000 - 2 =
  // 998 free.
  EXPECT_EQ(dg->used_block_num, 2u);
  EXPECT_EQ(dg->free_block_num, 998u);
  EXPECT_EQ(dg->state, kxapi::DGS_OPTIMAL);
  // Member count in group 3's pending slot. Nothing here calls publish_to_gpu, so create_dg must
  // have done it.
  EXPECT_EQ(page.bytes[1152 + 3 * 288 + 4], 3);
  EXPECT_EQ(dg->last_vd_id, -1);
  EXPECT_EQ(dg->parity_count, 1u);
  // Made by the constructor alone, which shows that the head stripe is reserved there and not in
  // create_dg.
  auto r6 = group(kxapi::DGM_RAID6, "OOOO", SKIP);
  EXPECT_EQ(r6->used_block_num, 2u);
  EXPECT_EQ(r6->parity_count, 2u);
  auto r1 = group(kxapi::DGM_RAID1, "OO", SKIP);
  EXPECT_EQ(r1->used_block_num, 1u);
  auto r10 = group(kxapi::DGM_RAID10, "OOOO", SKIP);
  EXPECT_EQ(r10->used_block_num, 4u);
  // A stripe larger than the group cannot be kept back.
  auto tiny = group(kxapi::DGM_RAID0, "OOOO", SKIP, nullptr, 2);
  EXPECT_EQ(tiny->used_block_num, 0u);
  EXPECT_EQ(tiny->free_block_num, 2u);
}

TEST(DriveGroupSizes, PositionsAndAlignment) {
  // Not divisible by 2, 3 or 4, so the rows show that a partial stripe is dropped before the
  // conversion to sectors (8 per block): B / 4 = 250000 gives 2000000. For RAID10, 2 * B / 4 =
  // 500001 gives 4000008 sectors per member and half of that for the sync end.
  const uint64_t B = 1000003;
  struct Case {
    uint32_t mode;
    const char* members;
    int ddc;
    uint64_t rebuild_end, sync_end;
  } cases[] = {
      {kxapi::DGM_RAID0, "OOOO", 4, (B / 4) * 8, (B / 4) * 8},
      {kxapi::DGM_RAID1, "OO", 1, B * 8, B * 8},
      {kxapi::DGM_RAID10, "OOOO", 4, ((2 * B) / 4) * 8, ((2 * B) / 4) * 8 / 2},
      {kxapi::DGM_RAID5, "OOO", 2, (B / 2) * 8, (B / 2) * 8},
      {kxapi::DGM_RAID6, "OOOOO", 3, (B / 3) * 8, (B / 3) * 8},
      {9, "OO", -1, 0, 0},
  };
  for (const auto& c : cases) {
    auto dg = group(c.mode, c.members, 0, nullptr, B);
    EXPECT_EQ(dg->data_drive_count(), c.ddc) << c.mode;
    EXPECT_EQ(dg->get_rebuild_end_pos(), c.rebuild_end) << c.mode;
    EXPECT_EQ(dg->get_sync_end_pos(), c.sync_end) << c.mode;
  }
  auto r10 = group(kxapi::DGM_RAID10, "OOOO", ZERO, nullptr, B);
  // With zero initialisation the RAID10 halving no longer applies, so both positions are 4000008
  // sectors.
  EXPECT_EQ(r10->get_sync_end_pos(), r10->get_rebuild_end_pos());
  // Sizes that do not fit are refused rather than wrapped.
  auto huge = group(kxapi::DGM_RAID1, "OO", 0, nullptr, ~0ull / 4);
  EXPECT_EQ(huge->get_rebuild_end_pos(), 0u);
  auto empty = group(kxapi::DGM_RAID0, "", 0, nullptr, B);
  // RAID0 without members has no data drives; 0 comes back instead of a division by zero, and the
  // same holds for the alignment below.
  EXPECT_EQ(empty->get_rebuild_end_pos(), 0u);
  EXPECT_EQ(empty->align_vd_size(4096), 0u);

  auto r6 = group(kxapi::DGM_RAID6, "OOOO");
  LogCapture log;
  // RAID6 of four has two data members, so a stripe is 8192 bytes. One byte above 1 GiB takes a
  // whole further stripe: 1073750016 bytes, or 262146 blocks.
  EXPECT_EQ(r6->align_vd_size((1ull << 30) + 1), ((1ull << 30) + 8192) / 4096);
  EXPECT_TRUE(log.contains("info: Align VD size from 1073741825 bytes to 1073750016 bytes"));
  // Needed because the line from the first call would otherwise still be found; an exact multiple
  // must not log any alignment.
  log.clear();
  EXPECT_EQ(r6->align_vd_size(1ull << 30), (1ull << 30) / 4096);
  EXPECT_FALSE(log.contains("Align VD size"));
  // Rounding this up to a stripe would pass the end of 64 bits and wrap to a tiny size.
  EXPECT_EQ(r6->align_vd_size(~0ull - 10), 0u);
}

TEST(DriveGroupMembers, RemoveReplaceSwapAndFind) {
  auto dg = group(kxapi::DGM_RAID5, "OOO");
  // An own reference keeps the drive alive once the group lets it go.
  auto middle = dg->members[1];
  EXPECT_EQ(dg->remove_pd(middle), 1);
  EXPECT_EQ(dg->members.size(), 2u);
  EXPECT_EQ(middle->dg_id, -1);
  EXPECT_EQ(middle->state, kxapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(dg->remove_pd(middle), -2);
  // remove_pd closed the gap, so index 1 now holds the former last member. replace_pd inserts
  // there, which restores the old order, and the drive rebuilds from 0 although it was a member
  // before.
  dg->replace_pd(middle, 1);
  ASSERT_EQ(dg->members.size(), 3u);
  EXPECT_EQ(dg->members[1], middle);
  EXPECT_EQ(middle->state, kxapi::PDS_REBUILD);
  EXPECT_EQ(middle->rebuild_pos, 0u);
  EXPECT_EQ(static_cast<TestDrive*>(middle.get())->resets, 1);

  auto spare = test_drive(9);
  auto stranger = test_drive(10);
  EXPECT_EQ(dg->swap_pd(stranger, spare), -2);
  // An unknown old drive is refused before the new one is touched, so the spare can still be used
  // below.
  EXPECT_EQ(spare->dg_id, -1);
  // A replacement that cannot be reset is not taken (and is out of service).
  auto broken = test_drive(11);
  broken->reset_results = {-5};
  EXPECT_EQ(dg->swap_pd(dg->members[0], broken), -5);
  // The reset comes before the exchange, so its failure leaves the old member in its slot.
  EXPECT_EQ(dg->members[0]->pd_id, 0u);
  EXPECT_EQ(broken->dg_id, -1);
  EXPECT_EQ(broken->state, kxapi::PDS_MISSING);
  // Holds the outgoing drive so that its release can be checked after its slot has been taken
  // over.
  auto old = dg->members[0];
  EXPECT_EQ(dg->swap_pd(old, spare), 0);
  EXPECT_EQ(dg->members[0], spare);
  EXPECT_EQ(spare->state, kxapi::PDS_REBUILD);
  EXPECT_EQ(old->dg_id, -1);
  EXPECT_EQ(dg->find_pd_by_instance(9), spare);
  EXPECT_FALSE(dg->find_pd_by_instance(0));
}

TEST(DriveGroupOther, RebuildSpeedAndSyncCompletion) {
  Page page;
  auto dg = group(kxapi::DGM_RAID5, "OOO", 0, page.ipc());
  dg->update_state();
  EXPECT_FALSE(dg->set_rebuild_speed(kxapi::RBS_NORMAL));  // the current value
  EXPECT_FALSE(dg->set_rebuild_speed(kxapi::RBS_HIGH));    // optimal, no check: stored only
  EXPECT_EQ(dg->rebuild_speed, static_cast<uint32_t>(kxapi::RBS_HIGH));
  // Byte 5 of group 0's slot in the table at the start of the page, not in the pending table at
  // 1152; set_rebuild_speed looks there for a check in progress.
  page.bytes[5] = kxapi::CCP_STOP_ON_ERROR;  // a check runs on the GPU
  EXPECT_TRUE(dg->set_rebuild_speed(kxapi::RBS_LOW));
  page.bytes[5] = 0;
  // Set by hand with every member online: set_rebuild_speed goes by the stored state and derives
  // nothing, so this is enough to make the change matter to the GPU.
  dg->state = kxapi::DGS_RECOVERY;
  EXPECT_TRUE(dg->set_rebuild_speed(kxapi::RBS_NORMAL));

  auto cc = std::make_shared<FixedCC>();
  set_drive_model_links({{}, {}, cc});
  auto r5 = group(kxapi::DGM_RAID5, "OOR", INIT | RESYNC | ZERO | DIRTY);
  r5->sync_pos = 800;
  r5->members[2]->update_rebuild_progress(640);
  r5->complete_sync();
  EXPECT_EQ(r5->sync_pos, KOVEX_NO_POS);
  EXPECT_EQ(r5->flags, DIRTY);
  // The pass wrote what it could read: the rebuilding member is not made
  // whole by it, it rebuilds on from where it was.
  EXPECT_EQ(r5->members[2]->state, kxapi::PDS_REBUILD);
  EXPECT_EQ(r5->members[2]->rebuild_pos, 640u);
  // With the pass's flags gone, the rebuilding member decides the state again.
  EXPECT_EQ(r5->update_state(), kxapi::DGS_RECOVERY);
  EXPECT_EQ(cc->cleared, std::vector<uint32_t>{0});
  // A member came back during the resync: the pass starts again from 0.
  auto r1 = group(kxapi::DGM_RAID1, "OO", RESYNC | DIRTY);
  r1->sync_pos = 0;
  // No update_state may come between this and complete_sync, as it would clear the mark and the
  // pass would count as finished.
  r1->sync_restart_pending = 1;
  r1->complete_sync();
  EXPECT_EQ(r1->sync_pos, 0u);
  EXPECT_EQ(r1->flags, RESYNC | DIRTY);
  EXPECT_EQ(r1->update_state(), kxapi::DGS_RESYNC);
  set_drive_model_links({});
}

TEST(DriveGroupOther, VdSerial) {
  auto dg = std::make_unique<KovexDriveGroup>(0, kxapi::DGM_RAID5, 1000, std::vector<std::shared_ptr<KovexPhysicalDrive>>{},
                                              nullptr, nullptr, 0, 0, 0, 0);
  auto a = test_drive(0);
  a->guid = "A";
  auto b = test_drive(1);
  b->guid = "B";
  dg->members = {a, b};
  // The hashed text is the parts joined without separators: mode 4, guids A and B in slot order,
  // id 0 and size 1000.
  EXPECT_EQ(dg->make_vd_serial(0, 1000), "A5D41AABED46E245");  // FNV-1a of "4AB01000"
  EXPECT_EQ(dg->make_vd_serial(0, 1000).size(), 16u);
  EXPECT_NE(dg->make_vd_serial(1, 1000), dg->make_vd_serial(0, 1000));
}

TEST(DriveGroupOther, FlushWritesBackEnabledCaches) {
  auto dg = group(kxapi::DGM_RAID5, "OOOM");
  auto* a = static_cast<TestDrive*>(dg->members[0].get());
  auto* b = static_cast<TestDrive*>(dg->members[1].get());
  auto* missing = static_cast<TestDrive*>(dg->members[3].get());
  a->vwc = 1;
  // The missing drive has its cache enabled too, so only its state can be the reason that it gets
  // no flush.
  missing->vwc = 1;
  EXPECT_EQ(dg->flush_vwc(), 0);
  ASSERT_EQ(a->ios.size(), 1u);
  EXPECT_EQ(a->ios[0].op, KDRV_IO_FLUSH);
  EXPECT_EQ(a->ios[0].len, 4096u);
  EXPECT_TRUE(b->ios.empty());
  EXPECT_TRUE(missing->ios.empty());  // not in use
  b->vwc = 1;
  b->io_fail = -1;
  // One failing member is enough for -1, even though the other drive's flush succeeds.
  EXPECT_EQ(dg->flush_vwc(), -1);
}

}  // namespace
