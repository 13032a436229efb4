// Drive groups and virtual drives on the simulated machine through a real
// channel: creation rules of every RAID level, queries with progress, bulk
// deletion, edits, virtual drives aligned to stripes and deleted last-first,
// and the stripe-cache checks in their order.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "platform/win/sim.h"
#include "server/handlers/handlers_test_util.h"

using namespace handlers_test;
using Stub = kxapi::KovexAPI::Stub;
using kovex_os_test::LogCapture;

namespace {

// Fixture for the drive-group and virtual-drive tests. Its helpers build a request, send it
// through the channel with call() and hand back the status, while the tests reach into svc to
// inspect or force state directly. Ids and values pass unchecked, so the same helpers drive the
// refusals.
class DgTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    start(kMachine);
  }
  // Fake drives f0..f(n-1) as PDs 0..n-1.
  void make_pds(int n) {
    kxapi::PhysicalDriveCreateRequest req;
    for (int i = 0; i < n; ++i) {
      req.add_nvme_devs("kovex.fake:f" + std::to_string(i));
      // The request leaves the id open with -1; the tests count on the drives then getting 0..n-1
      // in request order.
      req.add_pd_ids(-1);
    }
    kxapi::PhysicalDriveCreateReply rep;
    ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, req, rep).ok());
    // An OK status does not cover the single drives, which report their own codes. A failed ASSERT
    // leaves make_pds alone, and the calling test runs on.
    for (const auto& r : rep.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  }
  grpc::Status create_dg(std::vector<uint32_t> ids, kxapi::DriveGroupMode mode, kxapi::DriveGroupCreateReply& rep,
                         kxapi::DriveGroupInitType init = kxapi::DGIT_BACKGROUND) {
    kxapi::DriveGroupCreateRequest req;
    for (uint32_t id : ids) req.add_pd_ids(id);
    req.set_mode(mode);
    req.set_init_type(init);
    return call(&Stub::DriveGroupCreate, req, rep);
  }
  grpc::Status delete_dgs(std::vector<uint32_t> ids, kxapi::DriveGroupDeleteReply& rep) {
    kxapi::DriveGroupDeleteRequest req;
    for (uint32_t id : ids) req.add_dg_ids(id);
    return call(&Stub::DriveGroupDelete, req, rep);
  }
  grpc::Status edit_dg(int dg, const std::string& attr, const std::string& val) {
    kxapi::DriveGroupEditRequest req;
    req.set_dg_id(dg);
    req.set_attr(attr);
    req.set_val(val);
    kxapi::DriveGroupEditReply rep;
    return call(&Stub::DriveGroupEdit, req, rep);
  }
  grpc::Status create_vd(int dg, uint64_t size, kxapi::VirtualDriveCreateReply& rep, bool all = false) {
    kxapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg);
    req.set_size(size);
    req.set_all_size(all);
    return call(&Stub::VirtualDriveCreate, req, rep);
  }
  grpc::Status delete_vds(uint32_t dg, std::vector<uint32_t> ids, kxapi::VirtualDriveDeleteReply& rep,
                          bool force = false) {
    kxapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(dg);
    for (uint32_t id : ids) req.add_vd_ids(id);
    req.set_force(force);
    return call(&Stub::VirtualDriveDelete, req, rep);
  }
  // For "stripecache" the value is the device path of the drive to serve as cache, or "none".
  grpc::Status edit_vd(int dg, int vd, const std::string& attr, const std::string& value, bool force = false) {
    kxapi::VirtualDriveEditRequest req;
    req.set_dg_id(dg);
    req.set_vd_id(vd);
    req.set_attr(attr);
    req.set_value(value);
    req.set_force(force);
    kxapi::VirtualDriveEditReply rep;
    return call(&Stub::VirtualDriveEdit, req, rep);
  }
};

// Tries each RAID level with a count it takes and one it refuses, plus two modes that do not
// exist. Accepted cases delete their group again, so the next case starts with no groups and free
// drives; a deletion that failed would make later cases fail on drive state.
TEST_F(DgTest, MemberCountRulesOfEveryLevel) {
  make_pds(6);
  struct Case {
    kxapi::DriveGroupMode mode;
    int members;
    bool ok;
    std::string level;
  } cases[] = {
      {kxapi::DGM_RAID0, 1, true, "RAID0"},   {kxapi::DGM_RAID0, 0, false, "RAID0"},
      {kxapi::DGM_RAID1, 1, false, "RAID1"},  {kxapi::DGM_RAID1, 2, true, "RAID1"},
      {kxapi::DGM_RAID10, 3, false, "RAID10"}, {kxapi::DGM_RAID10, 4, true, "RAID10"},
      {kxapi::DGM_RAID5, 2, false, "RAID5"},  {kxapi::DGM_RAID5, 3, true, "RAID5"},
      {kxapi::DGM_RAID6, 3, false, "RAID6"},  {kxapi::DGM_RAID6, 4, true, "RAID6"},
      {static_cast<kxapi::DriveGroupMode>(0), 2, false, "UNKNOWN"},
      {static_cast<kxapi::DriveGroupMode>(6), 4, false, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < c.members; ++i) ids.push_back(static_cast<uint32_t>(i));
    kxapi::DriveGroupCreateReply rep;
    auto st = create_dg(ids, c.mode, rep);
    if (!c.ok) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << c.level << c.members;
      // The count is judged before the drive states, and the returned text has no "CreateDG: "
      // prefix, which goes to the log only.
      EXPECT_EQ(st.error_message(), "Invalid number of PDs for " + c.level + ": " + std::to_string(c.members));
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.level << " " << st.error_message();
    EXPECT_EQ(rep.dg_id(), 0);  // the lowest free id, again after each deletion
    EXPECT_NE(rep.dg_uuid(), 0u);
    auto dg = svc->dgs.at(0);
    EXPECT_EQ(dg->members.size(), static_cast<size_t>(c.members));
    for (const auto& m : dg->members) EXPECT_EQ(m->dg_id, 0);
    // The saved config is read back to show that the commit, and not just memory, holds the group.
    auto saved = saved_config();
    ASSERT_EQ(saved.dg_map_size(), 1) << c.level;
    EXPECT_EQ(saved.dg_map().at(0).mode(), c.mode);
    EXPECT_EQ(saved.dg_map().at(0).physical_drives_map_size(), c.members);
    // RAID0 needs no initialisation.
    EXPECT_EQ(saved.dg_map().at(0).sync_pos() == KOVEX_NO_POS, c.mode == kxapi::DGM_RAID0) << c.level;
    kxapi::DriveGroupDeleteReply del;
    ASSERT_TRUE(delete_dgs({0}, del).ok());
    EXPECT_EQ(del.failed_dgs_size(), 0);
    for (int i = 0; i < c.members; ++i) EXPECT_EQ(svc->pds.at("kovex.fake:f" + std::to_string(i))->dg_id, -1);
  }
  // Five of the twelve cases are accepted, and each leaves one creation and one deletion event;
  // the refused ones leave none.
  EXPECT_EQ(events_of(20009), 5u);
  EXPECT_EQ(events_of(20010), 5u);
  EXPECT_EQ(saved_config().dg_map_size(), 0);
}

// Exercises the checks of DriveGroupCreate, which run in this order: group limit, configured id,
// live drive, repeated id, member count, drive state. Requests with two faults show which check
// speaks first.
TEST_F(DgTest, CreationRefusals) {
  make_pds(8);
  svc->spare_manager.add_spare(svc->pds.at("kovex.fake:f7"), {-1});
  kxapi::DriveGroupCreateReply rep;
  auto st = create_dg({0, 9}, kxapi::DGM_RAID1, rep);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Failed to get PD9 guid");
  svc->pds.erase("kovex.fake:f6");  // configured, but no live drive
  EXPECT_EQ(create_dg({6, 9}, kxapi::DGM_RAID1, rep).error_message(), "PD6 not in physical_drives");
  // Two entries would satisfy RAID1's count, so only the check for repeats stands between this
  // request and a mirror on one drive.
  st = create_dg({0, 0}, kxapi::DGM_RAID1, rep);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "PD0 is named more than once");
  EXPECT_EQ(create_dg({0, 7}, kxapi::DGM_RAID1, rep).error_message(),
            "PD7 guid kovex.fake:f7 not in valid state: hotspare");
  EXPECT_TRUE(saved_config().dg_map().empty());
  // Four groups, then any request is refused first for the limit.
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(create_dg({i}, kxapi::DGM_RAID0, rep).ok());
  // One drive is too few for RAID1 and PD0 is in use, yet the limit answers first.
  EXPECT_EQ(create_dg({0}, kxapi::DGM_RAID1, rep).error_message(), "Only support four DGs currently");
  EXPECT_EQ(create_dg({5}, kxapi::DGM_RAID0, rep).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // A member of another group.
  kxapi::DriveGroupDeleteReply del;
  // Gets below the limit, so that the next request reaches the state check.
  ASSERT_TRUE(delete_dgs({3}, del).ok());
  EXPECT_EQ(create_dg({0, 4}, kxapi::DGM_RAID1, rep).error_message(),
            "PD0 guid kovex.fake:f0 not in valid state: online");
}

// Every refusal of a drive-group or virtual-drive request is logged once, at
// error level, prefixed with the operation's name.
TEST_F(DgTest, RefusalsAreLoggedAtErrorLevelWithTheOperationsName) {
  // One mirror with two virtual drives gives the later cases something to find, so that their
  // refusals come from the check meant and not from a missing group.
  make_pds(2);
  kxapi::DriveGroupCreateReply created;
  ASSERT_TRUE(create_dg({0, 1}, kxapi::DGM_RAID1, created).ok());
  kxapi::VirtualDriveCreateReply vr;
  ASSERT_TRUE(create_vd(0, 1 << 20, vr).ok());
  ASSERT_TRUE(create_vd(0, 1 << 20, vr).ok());
  // State, path and export mark are set by hand: the last case edits VD1 and names VD0 as cache,
  // and must get as far as the test for an exported candidate.
  svc->dgs.at(0)->state = kxapi::DGS_OPTIMAL;
  KovexVirtualDrive* exported = svc->dgs.at(0)->find_vd(0);
  exported->dev_path = "/dev/kvd0";
  exported->exported = 1;
  kxapi::DriveGroupCreateReply cr;
  kxapi::DriveGroupDeleteReply dr;
  kxapi::DriveGroupListReply lr;
  kxapi::DriveGroupDescribeReply gr;
  kxapi::VirtualDriveDeleteReply vdr;
  kxapi::VirtualDriveDescribeReply vdd;
  auto describe_vd = [&](int dg, int vd) {
    kxapi::VirtualDriveDescribeRequest req;
    req.set_dg_id(dg);
    req.set_vd_id(vd);
    return call(&Stub::VirtualDriveDescribe, req, vdd);
  };
  // line is the whole log text with its level and prefix; request triggers it. Bulk deletions are
  // included although they can return OK and put the refusal in the reply.
  struct Case {
    const char* line;
    std::function<grpc::Status()> request;
  } cases[] = {
      {"error: CreateDG: Failed to get PD7 guid", [&] { return create_dg({7}, kxapi::DGM_RAID0, cr); }},
      {"error: DriveGroupEdit: DG5 not found", [&] { return edit_dg(5, "locating", "start"); }},
      {"error: DriveGroupEdit: invalid speed value: fast", [&] { return edit_dg(0, "rebuild_speed", "Fast"); }},
      {"error: DriveGroupEdit: Unknown value: Start", [&] { return edit_dg(0, "locating", "Start"); }},
      {"error: DriveGroupEdit: Invalid value: off", [&] { return edit_dg(0, "rescue_mode", "off"); }},
      {"error: DriveGroupEdit: DG0 is not in failed state", [&] { return edit_dg(0, "rescue_mode", "on"); }},
      {"error: DriveGroupEdit: Unknown value: other", [&] { return edit_dg(0, "marker", "other"); }},
      {"error: DriveGroupEdit: Unknown attribute: colour", [&] { return edit_dg(0, "colour", "red"); }},
      {"error: ListDG: DG3 not found",
       [&] {
         kxapi::DriveGroupListRequest req;
         req.add_dg_ids(3);
         return call(&Stub::DriveGroupList, req, lr);
       }},
      {"error: DriveGroupDescribe: DG3 not found",
       [&] {
         kxapi::DriveGroupDescribeRequest req;
         req.set_dg_id(3);
         return call(&Stub::DriveGroupDescribe, req, gr);
       }},
      {"error: DeleteDG: DG3 not found", [&] { return delete_dgs({3}, dr); }},
      {"error: DeleteVD: DG3 not found", [&] { return delete_vds(3, {0}, vdr); }},
      {"error: DeleteVD: VD5 not found in DG0", [&] { return delete_vds(0, {5}, vdr); }},
      {"error: DeleteVD: Need to delete from last VD1", [&] { return delete_vds(0, {0}, vdr); }},
      {"error: VirtualDriveDescribe: DG3 not found", [&] { return describe_vd(3, 0); }},
      {"error: VirtualDriveDescribe: DG0/VD4 not found", [&] { return describe_vd(0, 4); }},
      {"error: EditVD: DG3 not found", [&] { return edit_vd(3, 0, "stripecache", "none"); }},
      {"error: EditVD: DG0/VD4 not found", [&] { return edit_vd(0, 4, "stripecache", "none"); }},
      {"error: EditVD: /dev/kvd0 can not configure stripe-cache that is already exported.",
       [&] { return edit_vd(0, 1, "stripecache", "/dev/kvd0"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture for each case keeps lines of earlier requests out of the count.
    LogCapture log;
    c.request();
    // Exactly one: zero would mean a silent refusal, two a refusal logged twice on its way out.
    // The status is dropped here, since this test is about the log.
    EXPECT_EQ(log.count(c.line), 1u);
  }
}

// Checks what fill_dg() and the queries report against the live group, then how a list request
// chooses its groups.
TEST_F(DgTest, QueriesCarryProgressAndCheckMarks) {
  make_pds(3);
  kxapi::DriveGroupCreateReply rep;
  ASSERT_TRUE(create_dg({0, 1, 2}, kxapi::DGM_RAID5, rep).ok());
  auto dg = svc->dgs.at(0);
  // These three lines stand in for the GPU and the manager: they feed rebuilding_dg_id, cc_running
  // and cc_error, which the reply must show. No check really runs on the group.
  svc->ipc_page->bg_dg_id = 0;
  svc->ipc_page->dg_active[0].cc_policy = kxapi::CCP_AUTO_FIX;
  cc->cc_errors.insert(0);
  kxapi::DriveGroupDescribeRequest req;
  req.set_dg_id(0);
  kxapi::DriveGroupDescribeReply d;
  ASSERT_TRUE(call(&Stub::DriveGroupDescribe, req, d).ok());
  const auto& info = d.drive_group();
  EXPECT_EQ(info.mode(), kxapi::DGM_RAID5);
  EXPECT_EQ(info.block_num(), dg->block_num);
  EXPECT_EQ(info.free_block_num(), dg->free_block_num);
  EXPECT_EQ(info.used_block_num() + info.free_block_num(), info.block_num());
  EXPECT_EQ(info.pd_ids_size(), 3);
  EXPECT_EQ(info.sync_cur_pos(), dg->sync_pos);
  EXPECT_EQ(info.sync_end_pos(), dg->get_sync_end_pos());
  EXPECT_EQ(info.rebuilding_dg_id(), 0);
  EXPECT_TRUE(info.cc_running());
  EXPECT_TRUE(info.cc_error());
  EXPECT_EQ(info.attrs().at("rebuild_speed"), "high");
  EXPECT_FALSE(info.is_rescue_mode_enabled());
  req.set_dg_id(2);
  EXPECT_EQ(call(&Stub::DriveGroupDescribe, req, d).error_message(), "DG2 not found");

  kxapi::DriveGroupListRequest lr;
  kxapi::DriveGroupListReply l;
  ASSERT_TRUE(call(&Stub::DriveGroupList, lr, l).ok());
  EXPECT_EQ(l.drive_groups_size(), 0);  // not all, no ids
  lr.add_dg_ids(0);
  lr.add_dg_ids(0);
  ASSERT_TRUE(call(&Stub::DriveGroupList, lr, l).ok());
  EXPECT_EQ(l.drive_groups_size(), 1);
  lr.add_dg_ids(9);
  l.Clear();
  EXPECT_EQ(call(&Stub::DriveGroupList, lr, l).error_message(), "DG9 not found");
  // The unknown id 9 is still in the request; with all set it no longer matters.
  lr.set_all(true);
  l.Clear();
  ASSERT_TRUE(call(&Stub::DriveGroupList, lr, l).ok());
  EXPECT_EQ(l.drive_groups_size(), 1);
  kxapi::DriveGroupListIDReply ids;
  ASSERT_TRUE(call(&Stub::DriveGroupListID, kxapi::DriveGroupListIDRequest(), ids).ok());
  ASSERT_EQ(ids.dg_ids_size(), 1);
  svc->ipc_page->dg_active[0].cc_policy = 0;
}

// Edits come before the deletion because DG1, which takes them, is gone afterwards. DG0 keeps its
// virtual drive throughout and serves as the group that cannot be deleted.
TEST_F(DgTest, BulkDeleteAndEdits) {
  make_pds(4);
  kxapi::DriveGroupCreateReply rep;
  ASSERT_TRUE(create_dg({0, 1}, kxapi::DGM_RAID1, rep).ok());
  ASSERT_TRUE(create_dg({2, 3}, kxapi::DGM_RAID1, rep).ok());
  kxapi::VirtualDriveCreateReply vr;
  ASSERT_TRUE(create_vd(0, 1 << 20, vr).ok()) ;

  // Edits first.
  EXPECT_EQ(edit_dg(1, "rebuild_speed", "HIGH").error_message(), "DriveGroupEdit: rebuild_speed is already high");
  EXPECT_EQ(edit_dg(1, "rebuild_speed", "Fast").error_message(), "DriveGroupEdit: invalid speed value: fast");
  ASSERT_TRUE(edit_dg(1, "rebuild_speed", "Low").ok());  // told to the GPU at once: the group initialises
  // Taken after the speed edit, whose own kick therefore stays out of the count below.
  const int kicks_before = kicks();
  EXPECT_EQ(svc->dgs.at(1)->rebuild_speed, static_cast<uint32_t>(kxapi::RBS_LOW));
  EXPECT_EQ(saved_config().dg_map().at(1).rebuild_speed(), kxapi::RBS_LOW);
  EXPECT_EQ(edit_dg(1, "locating", "Start").error_message(), "Unknown value: Start");
  ASSERT_TRUE(edit_dg(1, "locating", "start").ok());
  EXPECT_TRUE(svc->pds.at("kovex.fake:f2")->flags & kxapi::PDF_LOCATING);
  ASSERT_TRUE(edit_dg(1, "locating", "stop").ok());
  EXPECT_FALSE(svc->pds.at("kovex.fake:f3")->flags & kxapi::PDF_LOCATING);
  EXPECT_EQ(edit_dg(1, "rescue_mode", "off").error_message(), "Invalid value: off");
  EXPECT_EQ(edit_dg(1, "rescue_mode", "on").error_message(), "DG1 is not in failed state");
  EXPECT_EQ(edit_dg(1, "marker", "forced_online").error_message(), "DG1 is not in failed state");
  // Both rescue_mode and forced_online demand this flag, and the test sets it itself since nothing
  // here has failed.
  svc->dgs.at(1)->flags |= kxapi::DGF_INCONSISTENT;
  ASSERT_TRUE(edit_dg(1, "rescue_mode", "on").ok());
  // The group is still inconsistent, so this refusal comes from DGF_RESCUE. After forced_online
  // the same request would be refused as not in failed state.
  EXPECT_EQ(edit_dg(1, "rescue_mode", "on").error_message(), "DG1 is already in rescue mode");
  ASSERT_TRUE(edit_dg(1, "marker", "forced_online").ok());
  EXPECT_FALSE(svc->dgs.at(1)->flags & kxapi::DGF_INCONSISTENT);
  EXPECT_TRUE(svc->dgs.at(1)->flags & kxapi::DGF_RESCUE);
  // One kick for rescue_mode and one for forced_online; the two locating edits and the refusals
  // add none.
  EXPECT_EQ(kicks(), kicks_before + 2);
  EXPECT_EQ(edit_dg(1, "marker", "other").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(edit_dg(1, "colour", "red").error_message(), "Unknown attribute: colour");
  EXPECT_EQ(edit_dg(7, "locating", "start").error_message(), "DG7 not found");

  // Deletion: 7 unknown, 0 holds a VD, 1 goes; an id named twice is taken once.
  const int commits_before = commits();
  kxapi::DriveGroupDeleteReply del;
  ASSERT_TRUE(delete_dgs({7, 0, 1, 1}, del).ok());
  ASSERT_EQ(del.failed_dgs_size(), 2);
  // 5 is gRPC's NOT_FOUND and 9 below is FAILED_PRECONDITION, sent as plain numbers.
  EXPECT_EQ(del.failed_dgs(0).code(), 5u);
  EXPECT_EQ(del.failed_dgs(0).error_message(), "DG7 not found");
  EXPECT_EQ(del.failed_dgs(1).code(), 9u);
  EXPECT_EQ(del.failed_dgs(1).error_message(), "DG0 still has 1VD(s)");
  EXPECT_EQ(events_of(20010), 1u);
  EXPECT_EQ(svc->dgs.size(), 1u);
  EXPECT_EQ(commits(), commits_before + 1);
  EXPECT_EQ(svc->pds.at("kovex.fake:f2")->dg_id, -1);
  EXPECT_EQ(svc->pds.at("kovex.fake:f2")->state, kxapi::PDS_UNCONFIGURED_GOOD);
  // Every id refused: no commit, no kick; a refused id named again is one refusal.
  const int kicks2 = kicks();
  del.Clear();
  // DG0 still has its virtual drive and DG5 never existed, so doomed stays empty and the handler
  // returns before the commit.
  ASSERT_TRUE(delete_dgs({0, 5, 0}, del).ok());
  ASSERT_EQ(del.failed_dgs_size(), 2);
  EXPECT_EQ(del.failed_dgs(0).id(), 0u);
  EXPECT_EQ(del.failed_dgs(1).id(), 5u);
  EXPECT_EQ(commits(), commits_before + 1);
  EXPECT_EQ(kicks(), kicks2);
}

// DG0 is a RAID5 of three drives, so its stripe holds two data blocks of 4096 bytes; DG1, a RAID0
// of one drive, is there for the all_size requests. The test fills DG0 to its limit of eight
// drives and then empties it in two requests.
TEST_F(DgTest, VirtualDrivesAlignToStripesAndGoLastFirst) {
  make_pds(4);
  kxapi::DriveGroupCreateReply rep;
  ASSERT_TRUE(create_dg({0, 1, 2}, kxapi::DGM_RAID5, rep).ok());
  ASSERT_TRUE(create_dg({3}, kxapi::DGM_RAID0, rep).ok());
  auto dg = svc->dgs.at(0);
  const uint64_t free0 = dg->free_block_num;
  kxapi::VirtualDriveCreateReply vr;
  ASSERT_TRUE(create_vd(0, 5000, vr).ok());  // stripe of two data members: 8192 bytes
  EXPECT_EQ(vr.vd_id(), 0);
  EXPECT_NE(vr.vd_uuid(), 0u);
  // 5000 bytes round up to one stripe of 8192, which is 2 blocks of 4096.
  EXPECT_EQ(dg->find_vd(0)->block_num, 2u);
  ASSERT_TRUE(create_vd(0, 1 << 20, vr).ok());
  EXPECT_EQ(vr.vd_id(), 1);
  EXPECT_EQ(dg->find_vd(1)->block_offset, dg->find_vd(0)->block_offset + 2);  // begins where the first ends
  auto saved = saved_config();
  ASSERT_EQ(saved.dg_map().at(0).virtual_drives_map_size(), 2);
  const auto& vc = saved.dg_map().at(0).virtual_drives_map().at(1);
  // 1 MiB is 1048576 / 4096 = 256 blocks, already a whole number of two-block stripes.
  EXPECT_EQ(vc.block_num(), 256u);
  EXPECT_EQ(vc.nqn().rfind(KOVEX_VD_NQN_PREFIX, 0), 0u);
  EXPECT_EQ(events_of(30002), 2u);
  EXPECT_TRUE(svc->vd_write_back_pending.count(vd_key(0, 1)));

  // Refusals: sizes, the group, the limit.
  const uint64_t free_bytes = dg->free_block_num * 4096;
  // One byte past the free space is enough for a refusal, and the text gives the size asked for,
  // not one rounded up to stripes.
  auto st = create_vd(0, free_bytes + 1, vr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "DG0: No enough size, free = " + std::to_string(free_bytes) +
                                    ", need = " + std::to_string(free_bytes + 1));
  // Adding 8191 to round this size up would wrap to 8190 and look small; it has to be refused as
  // too large.
  EXPECT_EQ(create_vd(0, ~0ull, vr).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);  // no overflow
  // No size at all reads as no space, whatever the group has free.
  st = create_vd(0, 0, vr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "DG0: No enough size, free = 0");
  EXPECT_EQ(create_vd(5, 4096, vr).error_message(), "DG5 not found");
  // Six more drives, VD2 to VD7, bring the group to eight; the limit counts per group, since DG1
  // still takes one below.
  for (int i = 2; i < 8; ++i) ASSERT_TRUE(create_vd(0, 4096, vr).ok()) << i;
  EXPECT_EQ(create_vd(0, 4096, vr).error_message(), "DG0: Exceed max VD number 8");
  // all_size on the RAID0 group takes exactly the free blocks.
  ASSERT_TRUE(create_vd(1, 0, vr, true).ok());
  EXPECT_EQ(svc->dgs.at(1)->free_block_num, 0u);
  EXPECT_EQ(create_vd(1, 0, vr, true).error_message(), "DG1: No enough size, free = 0");

  // Deletion goes from the last one back; VD7, named twice, is deleted once.
  kxapi::VirtualDriveDeleteReply del;
  // VD0 is refused while higher ids remain; 7 and then 6 go, the second 7 is ignored and 9 is
  // unknown. Two deletions leave six drives with VD5 as the last.
  ASSERT_TRUE(delete_vds(0, {0, 7, 6, 7, 9}, del).ok());
  ASSERT_EQ(del.failed_vds_size(), 2);
  EXPECT_EQ(del.failed_vds(0).error_message(), "Need to delete from last VD7");
  EXPECT_EQ(del.failed_vds(1).error_message(), "VD9 not found in DG0");
  EXPECT_EQ(dg->vds.size(), 6u);
  EXPECT_EQ(dg->last_vd_id, 5);
  EXPECT_EQ(saved_config().dg_map().at(0).virtual_drives_map_size(), 6);
  EXPECT_EQ(events_of(30003), 2u);
  // A missing group fails the whole call, whereas a missing drive is listed in failed_vds.
  EXPECT_EQ(delete_vds(3, {0}, del).error_message(), "DG3 not found");
  const int kicks_before = kicks();
  del.Clear();
  // Listed from last to first, so that each id is the last one when its turn comes.
  ASSERT_TRUE(delete_vds(0, {5, 4, 3, 2, 1, 0}, del).ok());
  EXPECT_EQ(del.failed_vds_size(), 0);
  EXPECT_TRUE(dg->vds.empty());
  EXPECT_EQ(dg->free_block_num, free0);
  EXPECT_EQ(kicks(), kicks_before);  // virtual drives never relaunch the kernels
}

// The requests are arranged so that later ones get past the checks that stopped earlier ones,
// which shows the order. Paths, group states and export marks are set by hand to steer a request
// to the check it is meant for.
TEST_F(DgTest, StripeCacheChecksInOrder) {
  make_pds(2);
  kxapi::DriveGroupCreateReply rep;
  ASSERT_TRUE(create_dg({0}, kxapi::DGM_RAID0, rep).ok());
  ASSERT_TRUE(create_dg({1}, kxapi::DGM_RAID0, rep).ok());
  kxapi::VirtualDriveCreateReply vr;
  ASSERT_TRUE(create_vd(0, 1 << 20, vr).ok());
  ASSERT_TRUE(create_vd(1, 2ull << 30, vr).ok());
  svc->dgs.at(0)->state = kxapi::DGS_OPTIMAL;
  svc->dgs.at(1)->state = kxapi::DGS_OPTIMAL;
  KovexVirtualDrive* vd = svc->dgs.at(0)->find_vd(0);
  KovexVirtualDrive* other = svc->dgs.at(1)->find_vd(0);
  vd->dev_path = "/dev/kvd0";
  other->dev_path = "\\\\.\\PHYSICALDRIVE9";

  EXPECT_EQ(edit_vd(2, 0, "stripecache", "none").error_message(), "DG2 not found");
  EXPECT_EQ(edit_vd(0, 3, "stripecache", "none").error_message(), "DG0/VD3 not found");
  auto st = edit_vd(0, 0, "cache", "none");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Unknown VD attribute cache");
  st = edit_vd(0, 0, "stripecache", "none");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "No stripe cache configured");
  // The keyword is case-sensitive: None is taken for a device path, which no drive has.
  EXPECT_EQ(edit_vd(0, 0, "stripecache", "None").error_message(), "Failed to find the corresponding VD of None");
  EXPECT_EQ(edit_vd(0, 0, "stripecache", "/dev/kvd0").error_message(), "Cannot add self as the stripe cache");
  other->exported = 1;
  EXPECT_EQ(edit_vd(0, 0, "stripecache", other->dev_path).error_message(),
            other->dev_path + " can not configure stripe-cache that is already exported.");
  other->exported = 0;
  // The candidate cannot be opened on this machine: the size check is never passed.
  st = edit_vd(0, 0, "stripecache", other->dev_path);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message().rfind("Failed to open " + other->dev_path, 0), 0u) << st.error_message();
  // The same request as the one that failed to open, refused earlier now because the edited drive
  // itself is exported.
  vd->exported = 1;
  EXPECT_EQ(edit_vd(0, 0, "stripecache", other->dev_path).error_message(),
            "DG0/VD0 can not configure stripe-cache that is already exported.");
  vd->exported = 0;
  svc->dgs.at(0)->state = kxapi::DGS_FAILED;
  EXPECT_EQ(edit_vd(0, 0, "stripecache", other->dev_path).error_message(), "DG0/VD0 not in active state: failed");
  // No refusal may leave half a pair behind, neither in the map nor in the drive's own pointer.
  EXPECT_TRUE(svc->vd_caches.empty());
  EXPECT_EQ(vd->cache_vd, nullptr);
}

}  // namespace

namespace {

// A deletion has to leave the drive, its disk, its config entry and the event log as they were
// when the driver will not give it up, so that the deletion can be asked for again.
TEST_F(DgTest, AVirtualDriveTheDriverKeepsStaysConfigured) {
  make_pds(1);
  kxapi::DriveGroupCreateReply rep;
  ASSERT_TRUE(create_dg({0}, kxapi::DGM_RAID0, rep).ok());
  kxapi::VirtualDriveCreateReply vr;
  ASSERT_TRUE(create_vd(0, 1 << 20, vr).ok());
  KovexVirtualDrive* vd = svc->dgs.at(0)->find_vd(0);
  ASSERT_TRUE(vd);
  ASSERT_TRUE(vd->started) << "group state " << svc->dgs.at(0)->state;
  auto disk = m().vd_disk(0, 0);
  ASSERT_TRUE(disk);
  ASSERT_FALSE(disk->state().attributes & DISK_ATTRIBUTE_OFFLINE);
  kxsim::KdrvFault fault;
  // The fault makes the driver's destroy call fail. The test counts on it being used up by the
  // first deletion, as it is never withdrawn.
  fault.code = IOCTL_VD_DESTROY;
  m().driver().inject_fault(fault);
  // The call fails, and the disk the driver still presents is online again.
  kxapi::VirtualDriveDeleteReply del;
  // Forced, so that the busy check cannot answer first and the request reaches the driver.
  auto st = delete_vds(0, {0}, del, /*force=*/true);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Failed to stop DG0/VD0");
  EXPECT_FALSE(disk->state().attributes & DISK_ATTRIBUTE_OFFLINE);
  EXPECT_TRUE(svc->dgs.at(0)->find_vd(0));
  EXPECT_EQ(saved_config().dg_map().at(0).virtual_drives_map_size(), 1);
  EXPECT_EQ(events_of(30003), 0u);
  // Once the driver lets it go, it goes.
  del.Clear();
  ASSERT_TRUE(delete_vds(0, {0}, del).ok());
  EXPECT_EQ(del.failed_vds_size(), 0);
  EXPECT_EQ(events_of(30003), 1u);
  EXPECT_EQ(saved_config().dg_map().at(0).virtual_drives_map_size(), 0);
}

}  // namespace

namespace {

// "VD<n> is busy": a drive of a stripe-cache pair whose device-mapper target
// is open, or a plain drive whose disk holds a mounted volume, is kept unless
// the request forces it.
TEST_F(DgTest, ABusyVirtualDriveIsKeptUnlessForced) {
  // Three groups of one drive with one virtual drive each: the first is cached by the second, and
  // the third has no cache.
  make_pds(3);
  kxapi::DriveGroupCreateReply rep;
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(create_dg({i}, kxapi::DGM_RAID0, rep).ok());
  kxapi::VirtualDriveCreateReply vr;
  for (int dg : {0, 1, 2}) ASSERT_TRUE(create_vd(dg, 1 << 20, vr).ok());
  KovexVirtualDrive* cached = svc->dgs.at(0)->find_vd(0);
  KovexVirtualDrive* cache = svc->dgs.at(1)->find_vd(0);
  KovexVirtualDrive* plain = svc->dgs.at(2)->find_vd(0);
  for (auto* vd : {cached, cache, plain}) ASSERT_TRUE(vd->started);
  // The pair as the stripe-cache edit leaves it, its target set up.
  cached->cache_vd = cache;
  cache->cached_vd = cached;
  // The link is held four times, as a pointer in each drive and in two maps: cached_vds goes from
  // the cache's key to the cached drive, vd_caches the other way. They have to agree.
  svc->cached_vds[cache->key] = cached;
  svc->vd_caches[cached->key] = cache;
  cached->cache_mapped = 1;
  // The disk of the cached drive holds a volume too: the mounted-volume rule
  // is for plain drives, whose disk is the one the volume is on.
  auto disk_number = [](const std::string& path) {
    // The number is what follows the prefix: \\.\PHYSICALDRIVE3 gives 3, which is how a volume
    // extent below refers to its disk.
    const std::string prefix = "\\\\.\\PHYSICALDRIVE";
    EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
    return static_cast<DWORD>(std::stoul(path.substr(prefix.size())));
  };
  // This volume stays for the rest of the test, yet the cached drive goes unforced once its target
  // is not open: a pair is judged by the open count.
  kxsim::add_volume({"{00000000-0000-0000-0000-00000000000a}", {}, {{disk_number(cached->get_dev_path()), 0, 1 << 20}}, nullptr});

  // The open count of the target, as the device-mapper tool answers it.
  struct Answer {
    const char* what;
    kxsim::CommandResult result;
    bool busy;
  } const answers[] = {
      {"the tool is missing", {ERROR_FILE_NOT_FOUND, "", 0, {}}, true},
      {"open once", {0, "1\n", 0, {}}, true},
      {"no count", {0, "", 0, {}}, true},
      {"no number", {0, "open\n", 0, {}}, true},
      {"not open", {0, "0\n", 0, {}}, false},
  };
  kxapi::VirtualDriveDeleteReply del;
  // Only a plain 0 counts as not open. A missing tool, empty output and text that is no number
  // count as busy, so doubt keeps the drive.
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.what);
    // The last answer stays in force after the loop, so the not-open entry has to come last for
    // the deletion that follows.
    kxsim::set_command_result("dmsetup info", a.result);
    // Whatever the count, the cache itself is refused, with force too.
    del.Clear();
    ASSERT_TRUE(delete_vds(1, {0}, del, /*force=*/true).ok());
    ASSERT_EQ(del.failed_vds_size(), 1);
    EXPECT_EQ(del.failed_vds(0).error_message(), "DG1/VD0 is a cache VD for DG0/VD0");
    if (!a.busy) continue;
    del.Clear();
    ASSERT_TRUE(delete_vds(0, {0}, del).ok());
    ASSERT_EQ(del.failed_vds_size(), 1);
    EXPECT_EQ(del.failed_vds(0).code(), 9u);
    EXPECT_EQ(del.failed_vds(0).error_message(), "VD0 is busy");
    EXPECT_TRUE(svc->dgs.at(0)->find_vd(0));
  }
  // Not open: the cached drive goes, its cache detached.
  del.Clear();
  ASSERT_TRUE(delete_vds(0, {0}, del).ok());
  EXPECT_EQ(del.failed_vds_size(), 0);
  EXPECT_FALSE(svc->dgs.at(0)->find_vd(0));
  // Both sides of the link are cleared, or the cache would still be refused its own deletion
  // below.
  EXPECT_EQ(cache->cached_vd, nullptr);
  EXPECT_TRUE(svc->cached_vds.empty() && svc->vd_caches.empty());

  // A plain drive whose disk holds a mounted volume is busy; forced, it goes.
  kxsim::add_volume({"{00000000-0000-0000-0000-00000000000b}", {"E:\\"}, {{disk_number(plain->get_dev_path()), 0, 1 << 20}}, nullptr});
  del.Clear();
  ASSERT_TRUE(delete_vds(2, {0}, del).ok());
  ASSERT_EQ(del.failed_vds_size(), 1);
  EXPECT_EQ(del.failed_vds(0).error_message(), "VD0 is busy");
  EXPECT_TRUE(svc->dgs.at(2)->find_vd(0));
  del.Clear();
  ASSERT_TRUE(delete_vds(2, {0}, del, /*force=*/true).ok());
  EXPECT_EQ(del.failed_vds_size(), 0);
  EXPECT_FALSE(svc->dgs.at(2)->find_vd(0));
  // The former cache, a plain drive now, has no volume: it goes unforced.
  del.Clear();
  ASSERT_TRUE(delete_vds(1, {0}, del).ok());
  EXPECT_EQ(del.failed_vds_size(), 0);
  // One event for each of the three drives; the refusals added none.
  EXPECT_EQ(events_of(30003), 3u);
}

// Looks at how a virtual-drive list names a cache pair and how its two filters combine, then at
// the id list and the describe request.
TEST_F(DgTest, VirtualDriveQueries) {
  make_pds(2);
  kxapi::DriveGroupCreateReply rep;
  ASSERT_TRUE(create_dg({0}, kxapi::DGM_RAID0, rep).ok());
  ASSERT_TRUE(create_dg({1}, kxapi::DGM_RAID0, rep).ok());
  kxapi::VirtualDriveCreateReply vr;
  for (int dg : {0, 0, 1}) ASSERT_TRUE(create_vd(dg, 1 << 20, vr).ok());
  // The second drive of group 0 serves as the stripe cache of the one of group 1.
  KovexVirtualDrive* cache = svc->dgs.at(0)->find_vd(1);
  KovexVirtualDrive* cached = svc->dgs.at(1)->find_vd(0);
  // The pair is linked through the pointers alone, which is enough for the queries; the test sets
  // up neither the maps nor a target.
  cache->cached_vd = cached;
  cached->cache_vd = cache;

  kxapi::VirtualDriveListRequest req;
  kxapi::VirtualDriveListReply list;
  ASSERT_TRUE(call(&Stub::VirtualDriveList, req, list).ok());
  ASSERT_EQ(list.virtual_drives_size(), 3);
  EXPECT_EQ(list.virtual_drives(0).dg_id(), 0);
  EXPECT_EQ(list.virtual_drives(2).dg_id(), 1);
  EXPECT_EQ(list.virtual_drives(1).dev_path(), "= Stripe Cache =");
  EXPECT_EQ(list.virtual_drives(2).dev_path(), "");  // its cache device is not set up
  EXPECT_EQ(list.virtual_drives(0).dev_path(), svc->dgs.at(0)->find_vd(0)->get_dev_path());
  EXPECT_EQ(list.virtual_drives(0).block_num(), 256u);
  req.add_dg_ids(1);
  req.add_vd_ids(0);
  list.Clear();
  ASSERT_TRUE(call(&Stub::VirtualDriveList, req, list).ok());
  ASSERT_EQ(list.virtual_drives_size(), 1);
  EXPECT_EQ(list.virtual_drives(0).dg_id(), 1);
  req.clear_dg_ids();
  list.Clear();
  ASSERT_TRUE(call(&Stub::VirtualDriveList, req, list).ok());
  EXPECT_EQ(list.virtual_drives_size(), 2);  // VD 0 of every group
  // An unknown group gives an empty list here, not the NOT_FOUND of the drive-group list.
  req.add_dg_ids(7);
  list.Clear();
  ASSERT_TRUE(call(&Stub::VirtualDriveList, req, list).ok());
  EXPECT_EQ(list.virtual_drives_size(), 0);
  // all overrides the filters, which still name DG7 and VD0.
  req.set_all(true);
  list.Clear();
  ASSERT_TRUE(call(&Stub::VirtualDriveList, req, list).ok());
  EXPECT_EQ(list.virtual_drives_size(), 3);

  kxapi::VirtualDriveListIDRequest idr;
  kxapi::VirtualDriveListIDReply ids;
  // No group is set, so the field's default of 0 selects DG0 with its two drives.
  ASSERT_TRUE(call(&Stub::VirtualDriveListID, idr, ids).ok());
  EXPECT_EQ(ids.vd_ids_size(), 2);
  idr.set_dg_id(5);
  ids.Clear();
  ASSERT_TRUE(call(&Stub::VirtualDriveListID, idr, ids).ok());
  EXPECT_EQ(ids.vd_ids_size(), 0);

  kxapi::VirtualDriveDescribeRequest dr;
  dr.set_dg_id(0);
  dr.set_vd_id(0);
  kxapi::VirtualDriveDescribeReply d;
  ASSERT_TRUE(call(&Stub::VirtualDriveDescribe, dr, d).ok());
  EXPECT_EQ(d.virtual_drive().nqn().rfind(KOVEX_VD_NQN_PREFIX, 0), 0u);
  EXPECT_EQ(d.virtual_drive().model(), "SER0001");
  EXPECT_TRUE(d.virtual_drive().serial().empty());
  EXPECT_TRUE(d.virtual_drive().fw_rev().empty());
  dr.set_vd_id(4);
  EXPECT_EQ(call(&Stub::VirtualDriveDescribe, dr, d).error_message(), "DG0/VD4 not found");
  dr.set_dg_id(3);
  EXPECT_EQ(call(&Stub::VirtualDriveDescribe, dr, d).error_message(), "DG3 not found");
  // Unlinks by hand what was linked by hand, before the fixture is torn down.
  cache->cached_vd = nullptr;
  cached->cache_vd = nullptr;
}

}  // namespace
