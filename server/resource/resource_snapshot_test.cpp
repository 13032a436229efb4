/*
 * Builds resource facts by hand, runs them through fill_managed_resources and checks the protobuf
 * snapshot that comes back. A test starts from an empty ManagedResourceFacts, fills in what it
 * needs with the small builders below, and reads results from the reply alone, so no service or
 * device takes part. Drives are keyed by guid and groups by number. Much of what is checked is the
 * step from a group number to that group's uuid, including numbers whose group no longer exists.
 * The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "server/resource/managed_resources.h"

namespace {

// The rebuild_end_pos expected unless the drive is rebuilding in a group that is present in
// facts.dgs. Being the largest 64-bit value, it cannot be confused with the small end positions
// used here.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// The guid is not set here because it is the key under which the result is stored in facts.pds. A
// dg_id of -1 stands for a drive in no group.
ManagedPdFacts pd(uint64_t uuid, int32_t pd_id, int32_t dg_id, kxapi::PhysicalDriveState state = kxapi::PDS_ONLINE) {
  ManagedPdFacts f;
  f.uuid = uuid;
  f.pd_id = pd_id;
  f.dg_id = dg_id;
  f.state = state;
  return f;
}

// The group's number is likewise absent: it is the key in facts.dgs.
ManagedDgFacts dg(uint64_t uuid, kxapi::DriveGroupState state = kxapi::DGS_OPTIMAL) {
  ManagedDgFacts f;
  f.uuid = uuid;
  f.state = state;
  // Neither zero nor all ones, so a rebuild end of 4096 on a drive can only have come from its
  // group.
  f.sync_end_pos = 4096;
  return f;
}

// Sets the group number but no uuid; the conversion is expected to add the uuid from facts.dgs.
// With the end fixed at 1000, a cur_pos of 1000 is a finished group and 400 one still under way.
kxapi::CCSubTask sub_task(uint32_t dg_id, uint64_t cur_pos) {
  kxapi::CCSubTask s;
  s.set_dg_id(dg_id);
  s.set_cur_pos(cur_pos);
  s.set_end_pos(1000);
  s.set_started_epoch(1700000000);
  s.set_nr_cc_errors(2);
  return s;
}

// Starts from a new message on each call, so whatever a test reads was written by that one
// conversion.
kxapiv2::ManagedResourcesInfo snapshot(const ManagedResourceFacts& facts) {
  kxapiv2::ManagedResourcesInfo reply;
  fill_managed_resources(facts, reply);
  return reply;
}

// Copying into vectors lets one EXPECT_EQ compare length, order and values together.
std::vector<uint64_t> u64s(const google::protobuf::RepeatedField<uint64_t>& r) { return {r.begin(), r.end()}; }
std::vector<uint32_t> u32s(const google::protobuf::RepeatedField<uint32_t>& r) { return {r.begin(), r.end()}; }

TEST(ManagedResources, DrivesWithoutGroups) {
  ManagedResourceFacts facts;
  // The higher guid goes in first, so the order expected below cannot be plain insertion order.
  facts.pds["guid-b"] = pd(0xB0, 1, -1, kxapi::PDS_UNCONFIGURED_GOOD);
  facts.pds["guid-a"] = pd(0xA0, 0, -1, kxapi::PDS_UNCONFIGURED_GOOD);
  auto r = snapshot(facts);
  EXPECT_EQ(r.dgs_size(), 0);
  EXPECT_EQ(r.vds_size(), 0);
  EXPECT_EQ(r.cxs_size(), 0);
  EXPECT_EQ(r.ets_size(), 0);
  EXPECT_EQ(r.rts_size(), 0);
  // ASSERT rather than EXPECT, because the indexed reads that follow would be out of range on a
  // shorter list.
  ASSERT_EQ(r.pds_size(), 2);
  // Ascending guid order, not drive-number order.
  EXPECT_EQ(r.pds(0).guid(), "guid-a");
  EXPECT_EQ(r.pds(1).guid(), "guid-b");
  for (const auto& p : r.pds()) {
    EXPECT_EQ(p.dg_uuid(), 0u);
    EXPECT_EQ(p.dg_id(), -1);
    EXPECT_EQ(p.dg_state(), kxapi::DGS_UNKNOWN);
    EXPECT_EQ(p.rebuild_end_pos(), kAllOnes);
    // No background pass: the negative number and no id, on every drive.
    EXPECT_EQ(p.rebuilding_dg_id(), -1);
    EXPECT_EQ(p.rebuilding_dg_uuid(), 0u);
    EXPECT_FALSE(p.is_global_hotspare());
    EXPECT_EQ(p.hotspares_size(), 0);
  }
}

TEST(ManagedResources, EveryPhysicalDriveField) {
  ManagedResourceFacts facts;
  facts.dgs[2] = dg(0x2222, kxapi::DGS_RECOVERY);
  // Replaces the builder's 4096, so the 777 expected as rebuild_end_pos shows that the value is
  // read from the drive's group; the drive facts set only the current position.
  facts.dgs[2].sync_end_pos = 777;
  ManagedPdFacts f = pd(0x1234, 5, 2, kxapi::PDS_REBUILD);
  f.slot_id = 7;
  f.type = kxapi::PDT_NVME_PCI;
  f.model = "Model X";
  // One past the largest 32-bit value: a conversion through 32 bits would give 0 here.
  f.sector_num = 1ull << 32;
  f.numa_node = 1;
  f.smart_percentage_used = 42;
  f.smart_critical_warning = 0x04;
  f.rebuild_cur_pos = 123;
  f.dev_path = "\\\\?\\nvme#5";
  f.locating = true;
  f.serial = "SN5";
  facts.pds["g5"] = f;
  facts.bg_dg_id = 2;
  auto r = snapshot(facts);
  ASSERT_EQ(r.pds_size(), 1);
  const auto& p = r.pds(0);
  EXPECT_EQ(p.uuid(), 0x1234u);
  EXPECT_EQ(p.pd_id(), 5);
  EXPECT_EQ(p.dg_uuid(), 0x2222u);
  EXPECT_EQ(p.dg_id(), 2);
  EXPECT_EQ(p.guid(), "g5");
  EXPECT_EQ(p.slot_id(), 7);
  EXPECT_EQ(p.state(), kxapi::PDS_REBUILD);
  EXPECT_EQ(p.type(), kxapi::PDT_NVME_PCI);
  EXPECT_EQ(p.model(), "Model X");
  EXPECT_EQ(p.sector_num(), 1ull << 32);
  EXPECT_EQ(p.numa_node(), 1);
  // The two health values change name on the way: smart_percentage_used becomes wearout and
  // smart_critical_warning becomes critical_warning.
  EXPECT_EQ(p.wearout(), 42);
  EXPECT_EQ(p.critical_warning(), 4);
  EXPECT_EQ(p.rebuild_cur_pos(), 123u);
  EXPECT_EQ(p.rebuild_end_pos(), 777u);
  EXPECT_EQ(p.rebuilding_dg_id(), 2);
  EXPECT_EQ(p.rebuilding_dg_uuid(), 0x2222u);
  EXPECT_EQ(p.dg_state(), kxapi::DGS_RECOVERY);
  EXPECT_EQ(p.dev_path(), "\\\\?\\nvme#5");
  EXPECT_TRUE(p.is_locating());
  EXPECT_EQ(p.serial(), "SN5");
  // Left at their defaults.
  EXPECT_EQ(p.vwc(), kxapi::EnableStatus(0));
  EXPECT_EQ(p.lba_shift(), 0);
  EXPECT_EQ(p.fw_version(), "");
  EXPECT_EQ(p.sed_state(), kxapiv2::SED_NOTSUP);
}

TEST(ManagedResources, RebuildEndAndBackgroundGroup) {
  // Two separate rules are covered. rebuild_end_pos depends on the drive's own state and group,
  // while the rebuilding_dg fields follow facts.bg_dg_id whatever the drive is doing. In the
  // fourth case an online drive in group 0 therefore reports background group 3, with uuid 0
  // because group 3 is not there, and still has no rebuild end.
  struct Case {
    const char* name;
    kxapi::PhysicalDriveState state;
    int32_t dg_id;
    // Signed 16 bits matter for the last case: 0xFFFF becomes -1 and stays -1 when widened to 32
    // bits, where an unsigned type would give 65535.
    int16_t bg_dg_id;
    uint64_t rebuild_end_pos;
    int32_t rebuilding_dg_id;
    uint64_t rebuilding_dg_uuid;
  };
  const Case cases[] = {
      {"rebuilding in an existing group", kxapi::PDS_REBUILD, 0, 0, 4096, 0, 0xD0},
      {"rebuilding, its group deleted", kxapi::PDS_REBUILD, 3, -1, kAllOnes, -1, 0},
      {"online member", kxapi::PDS_ONLINE, 0, -1, kAllOnes, -1, 0},
      {"the GPU names a group that is gone", kxapi::PDS_ONLINE, 0, 3, kAllOnes, 3, 0},
      {"the GPU's 0xFFFF", kxapi::PDS_ONLINE, 0, static_cast<int16_t>(0xFFFF), kAllOnes, -1, 0},
  };
  for (const auto& tc : cases) {
    ManagedResourceFacts facts;
    // Group 0 is the only one that exists, so the number 3 in the table always names a deleted
    // group.
    facts.dgs[0] = dg(0xD0, kxapi::DGS_RECOVERY);
    facts.pds["g"] = pd(1, 0, tc.dg_id, tc.state);
    facts.bg_dg_id = tc.bg_dg_id;
    auto r = snapshot(facts);
    ASSERT_EQ(r.pds_size(), 1) << tc.name;
    EXPECT_EQ(r.pds(0).rebuild_end_pos(), tc.rebuild_end_pos) << tc.name;
    EXPECT_EQ(r.pds(0).rebuilding_dg_id(), tc.rebuilding_dg_id) << tc.name;
    EXPECT_EQ(r.pds(0).rebuilding_dg_uuid(), tc.rebuilding_dg_uuid) << tc.name;
    EXPECT_EQ(r.pds(0).dg_id(), tc.dg_id) << tc.name;  // as stored, also for a missing group
    EXPECT_EQ(r.pds(0).dg_uuid(), tc.dg_id == 0 ? 0xD0u : 0u) << tc.name;
  }
}

TEST(ManagedResources, HotSpares) {
  // In spare_dgs, -1 means a spare for every group and wins over dedicated entries: {-1, 0, 1}
  // sets the global flag and leaves hotspares empty. Without -1, numbers are turned into uuids and
  // those with no group are dropped, so {0, 3} gives just 0xD0. The std::set sorts {1, 0}, hence
  // 0xD0 before 0xD1.
  struct Case {
    const char* name;
    std::set<int32_t> spare_dgs;
    bool global;
    std::vector<uint64_t> hotspares;
  };
  const Case cases[] = {
      {"no spare", {}, false, {}},
      {"spare for every group", {-1}, true, {}},
      {"dedicated to 0 and 3, group 3 gone", {0, 3}, false, {0xD0}},
      {"dedicated to 1 and 0", {1, 0}, false, {0xD0, 0xD1}},
      {"every group and dedicated", {-1, 0, 1}, true, {}},
  };
  for (const auto& tc : cases) {
    ManagedResourceFacts facts;
    facts.dgs[0] = dg(0xD0);
    facts.dgs[1] = dg(0xD1);
    facts.pds["g"] = pd(1, 0, -1, kxapi::PDS_HOTSPARE);
    facts.pds["g"].spare_dgs = tc.spare_dgs;
    auto r = snapshot(facts);
    EXPECT_EQ(r.pds(0).is_global_hotspare(), tc.global) << tc.name;
    EXPECT_EQ(u64s(r.pds(0).hotspares()), tc.hotspares) << tc.name;
  }
}

TEST(ManagedResources, DriveGroupsAndTheirVirtualDrives) {
  ManagedResourceFacts facts;
  ManagedDgFacts g1 = dg(0xD1, kxapi::DGS_INIT);
  g1.mode = kxapi::DGM_RAID5;
  g1.block_num = 3000;
  g1.free_block_num = 1000;
  g1.used_block_num = 2000;
  // Deliberately unsorted: the reply must keep the members in the order given, and sorting would
  // put 0xA0 first.
  g1.member_uuids = {0xA2, 0xA0, 0xA1};
  g1.rebuild_speed_name = "high";
  g1.sync_cur_pos = 10;
  g1.sync_end_pos = 20;
  g1.gpu_cc_policy = 2;
  g1.cc_error = true;
  // Stored ahead of number 0, as group 1 is stored ahead of group 0, so the ascending order
  // expected in the reply does not follow from the order of these statements. A virtual drive's
  // number is its key in vds.
  g1.vds[1] = {0xF1, 1, 500, "\\\\.\\PhysicalDrive3", kxapi::DGS_INIT};
  g1.vds[0] = {0xF0, 1, 1500, "\\\\.\\PhysicalDrive2", kxapi::DGS_INIT};
  facts.dgs[1] = g1;
  ManagedDgFacts g0 = dg(0xD0);
  // An ordinary string as far as the conversion goes; it must reach the attribute unchanged.
  g0.rebuild_speed_name = "(null)";
  g0.vds[0] = {0xE0, 0, 8, "", kxapi::DGS_OPTIMAL};
  facts.dgs[0] = g0;
  auto r = snapshot(facts);

  ASSERT_EQ(r.dgs_size(), 2);
  EXPECT_EQ(r.dgs(0).dg_id(), 0);
  EXPECT_FALSE(r.dgs(0).cc_running());
  EXPECT_EQ(r.dgs(0).attrs().at("rebuild_speed"), "(null)");
  const auto& d = r.dgs(1);
  EXPECT_EQ(d.uuid(), 0xD1u);
  EXPECT_EQ(d.dg_id(), 1);
  EXPECT_EQ(d.mode(), kxapi::DGM_RAID5);
  EXPECT_EQ(d.state(), kxapi::DGS_INIT);
  EXPECT_EQ(d.block_num(), 3000u);
  EXPECT_EQ(d.free_block_num(), 1000u);
  EXPECT_EQ(d.used_block_num(), 2000u);
  EXPECT_EQ(u64s(d.pd_uuids()), (std::vector<uint64_t>{0xA2, 0xA0, 0xA1}));
  EXPECT_EQ(d.vd_num(), 2);
  // Comparing the whole map also catches an extra or missing key. Only rebuild_speed is set by
  // this test; the other seven entries are expected even so.
  const std::map<std::string, std::string> attrs(d.attrs().begin(), d.attrs().end());
  EXPECT_EQ(attrs, (std::map<std::string, std::string>{{"rebuild_speed", "high"},
                                                       {"init_speed", "normal"},
                                                       {"cc_speed", "normal"},
                                                       {"resync_speed", "normal"},
                                                       {"copyback_speed", "normal"},
                                                       {"transform_speed", "normal"},
                                                       {"auto_failover", "DISABLE"},
                                                       {"spdk_bdev", "DISABLE"}}));
  EXPECT_EQ(d.sync_cur_pos(), 10u);
  EXPECT_EQ(d.sync_end_pos(), 20u);
  // facts.cc is untouched in this test, so this flag has to come from the group's own facts and
  // not from the current check task. Group 0, which leaves those facts at their defaults, reports
  // false.
  EXPECT_TRUE(d.cc_running());
  EXPECT_TRUE(d.cc_error());
  EXPECT_TRUE(d.cur_vwc());
  EXPECT_TRUE(d.saved_vwc());
  EXPECT_EQ(d.running_cx(), 0u);
  EXPECT_EQ(d.strip_shift(), 0u);
  EXPECT_FALSE(d.cur_pd_vwc());
  EXPECT_EQ(d.nqn(), "");

  // Group by group, each in virtual-drive number order.
  ASSERT_EQ(r.vds_size(), 3);
  std::vector<uint64_t> order;
  for (const auto& v : r.vds()) order.push_back(v.uuid());
  EXPECT_EQ(order, (std::vector<uint64_t>{0xE0, 0xF0, 0xF1}));
  // Index 2 is a position in the flat list across groups, not a drive number: it holds drive 1 of
  // group 1, after one drive of group 0 and drive 0 of group 1.
  const auto& v = r.vds(2);
  EXPECT_EQ(v.vd_id(), 1);
  EXPECT_EQ(v.dg_uuid(), 0xD1u);
  EXPECT_EQ(v.dg_id(), 1);
  EXPECT_EQ(v.block_num(), 500u);
  EXPECT_EQ(v.dev_path(), "\\\\.\\PhysicalDrive3");
  EXPECT_EQ(v.vd_state(), kxapi::DGS_INIT);
  EXPECT_EQ(v.cache_state(), kxapi::StripeCacheState(0));
}

TEST(ManagedResources, ConsistencyCheckIsAlwaysPresent) {
  // A new system: nothing at all, and still the one task entry under key 0.
  auto r = snapshot(ManagedResourceFacts{});
  ASSERT_TRUE(r.has_cc_info());
  ASSERT_EQ(r.cc_info().cur_tasks_size(), 1);
  const auto& t = r.cc_info().cur_tasks().at(0);
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.started_epoch(), 0);
  EXPECT_EQ(t.end_epoch(), 0);
  EXPECT_EQ(t.sub_tasks_size(), 0);
  // The task entry keeps the serialised message from being empty, even for a system with no
  // resources.
  EXPECT_GT(r.ByteSizeLong(), 0u);
}

TEST(ManagedResources, ConsistencyCheckSettingAndTask) {
  ManagedResourceFacts facts;
  facts.dgs[0] = dg(0xD0);
  facts.dgs[1] = dg(0xD1);
  // Number 2 is left out on purpose; the exclusion list and the sub-tasks below both refer to it.
  facts.dgs[3] = dg(0xD3);
  ManagedCcFacts& cc = facts.cc;
  cc.schedule_mode = kxapi::CCS_WEEKLY;
  cc.base_epoch = 1600000000;
  cc.policy = kxapi::CCP_AUTO_FIX;
  cc.next_schedule_epoch = 1700000000;
  cc.excluded_dgs = {2, 1};
  cc.cur_task.set_running(true);
  cc.cur_task.set_started_epoch(1700000000);
  // Differs from the policy in the setting, so the test would notice if one were reported in place
  // of the other.
  cc.cur_task.set_policy(kxapi::CCP_STOP_ON_ERROR);
  cc.cur_task.set_cur_idx(2);
  // The second of three checked groups was deleted.
  *cc.cur_task.add_sub_tasks() = sub_task(0, 1000);
  *cc.cur_task.add_sub_tasks() = sub_task(2, 1000);
  *cc.cur_task.add_sub_tasks() = sub_task(3, 400);
  cc.cur_task.mutable_sub_tasks(0)->set_end_epoch(1700000500);
  cc.cur_task.mutable_sub_tasks(0)->set_aborted(true);
  auto r = snapshot(facts);

  const auto& s = r.cc_info().setting();
  EXPECT_EQ(s.schedule_mode(), kxapi::CCS_WEEKLY);
  EXPECT_EQ(s.schedule_base_epoch(), 1600000000);
  EXPECT_EQ(s.cc_policy(), kxapi::CCP_AUTO_FIX);
  EXPECT_EQ(s.next_schedule_epoch(), 1700000000);
  // Not parallel: group 2 has a number but no id.
  EXPECT_EQ(u32s(s.excluded_dg_ids()), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(u64s(s.excluded_dg_uuids()), (std::vector<uint64_t>{0xD1}));

  ASSERT_EQ(r.cc_info().cur_tasks_size(), 1);
  const auto& t = r.cc_info().cur_tasks().at(0);
  EXPECT_TRUE(t.running());
  EXPECT_FALSE(t.manual());
  EXPECT_EQ(t.ctlr_id(), 0);
  EXPECT_EQ(t.started_epoch(), 1700000000);
  EXPECT_EQ(t.policy(), kxapi::CCP_STOP_ON_ERROR);
  // With group 2's sub-task dropped, the reply holds entries 0 and 1, so this index must not be
  // used to look into the reply's own sub_tasks.
  EXPECT_EQ(t.cur_idx(), 2);  // still the manager's index into its list of three
  ASSERT_EQ(t.sub_tasks_size(), 2);
  const auto& first = t.sub_tasks(0);
  EXPECT_EQ(first.dg_id(), 0u);
  EXPECT_EQ(first.dg_uuid(), 0xD0u);
  EXPECT_EQ(first.cur_pos(), 1000u);
  EXPECT_EQ(first.end_pos(), 1000u);
  EXPECT_EQ(first.started_epoch(), 1700000000);
  EXPECT_EQ(first.end_epoch(), 1700000500);
  EXPECT_TRUE(first.aborted());
  EXPECT_EQ(first.nr_cc_errors(), 2u);
  EXPECT_EQ(first.nr_ic_errors(), 0u);
  EXPECT_EQ(first.estimate_time(), 0u);
  // Third in the manager's list, second here: the later entries close up over the dropped one, and
  // the group number identifies them.
  EXPECT_EQ(t.sub_tasks(1).dg_id(), 3u);
  EXPECT_EQ(t.sub_tasks(1).dg_uuid(), 0xD3u);
  EXPECT_EQ(t.sub_tasks(1).cur_pos(), 400u);
}

}  // namespace
