// The drive inventory and the physical-drive queries through a real channel.
#include <gtest/gtest.h>

#include "server/handlers/handlers_test_util.h"

using namespace handlers_test;
using Stub = kxapi::KovexAPI::Stub;

namespace {

// Starts the service on the kMachine setup before each test. The base SetUp must run first, and
// the tests then alter the live model through svc directly.
class QueryTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    start(kMachine);
  }
};

// Checks the order and contents of the NVMe listing, that the path listing starts with the same
// drive, and that a drive leaves the offer once it is in the live map.
TEST_F(QueryTest, NvmeListsOfferFreeInboxDrivesInNqnOrder) {
  kxapi::NVMeDriveListReply nv;
  ASSERT_TRUE(call(&Stub::NVMeDriveList, kxapi::NVMeDriveListRequest(), nv).ok());
  ASSERT_EQ(nv.nvme_drives_size(), 2);
  EXPECT_EQ(nv.nvme_drives(0).nqn(), "nqn.test:n0");
  EXPECT_EQ(nv.nvme_drives(1).nqn(), "nqn.test:n1");
  const auto& d = nv.nvme_drives(0);
  EXPECT_EQ(d.serial().rfind("SN-N0", 0), 0u);  // as the controller pads it
  // 256 << 20 is 268435456, so the capacity is given in bytes and not in sectors.
  EXPECT_EQ(d.capacity(), 256ull << 20);
  EXPECT_EQ(d.nsid(), 1);
  EXPECT_EQ(d.address(), "0000:3b:00.0");
  EXPECT_EQ(d.numa_node(), 1);
  EXPECT_FALSE(d.binded());
  EXPECT_FALSE(d.dev_path().empty());

  kxapi::NVMeDriveListPathReply paths;
  ASSERT_TRUE(call(&Stub::NVMeDriveListPath, kxapi::NVMeDriveListPathRequest(), paths).ok());
  ASSERT_EQ(paths.nvme_paths_size(), 2);
  EXPECT_EQ(paths.nvme_paths(0), d.dev_path());

  // A drive that already is a PD is no longer offered.
  auto pd = std::make_shared<drive_test::TestDrive>(drive_test::pd_config(3, "nqn.test:n0"));
  // Put straight into the live map under its NQN, without a configuration record, so the map entry
  // alone must be enough to withdraw the drive.
  svc->pds["nqn.test:n0"] = pd;
  nv.Clear();
  ASSERT_TRUE(call(&Stub::NVMeDriveList, kxapi::NVMeDriveListRequest(), nv).ok());
  ASSERT_EQ(nv.nvme_drives_size(), 1);
  EXPECT_EQ(nv.nvme_drives(0).nqn(), "nqn.test:n1");
}

// Unlike the NVMe listing, a SCSI disk that becomes a drive stays in the list and only its binded
// flag changes.
TEST_F(QueryTest, ScsiListMarksDisksThatAreDrives) {
  kxapi::SCSIDriveListReply sc;
  ASSERT_TRUE(call(&Stub::SCSIDriveList, kxapi::SCSIDriveListRequest(), sc).ok());
  ASSERT_EQ(sc.scsi_drives_size(), 1);  // the system disk is left out
  const std::string wwid = sc.scsi_drives(0).wwid();
  EXPECT_FALSE(wwid.empty());
  EXPECT_EQ(sc.scsi_drives(0).capacity(), 1ull << 30);
  EXPECT_FALSE(sc.scsi_drives(0).binded());
  // The key must be the very wwid the listing returned, as that is what ties the disk to the
  // drive.
  svc->pds[wwid] = std::make_shared<drive_test::TestDrive>(drive_test::pd_config(4, wwid));
  sc.Clear();
  ASSERT_TRUE(call(&Stub::SCSIDriveList, kxapi::SCSIDriveListRequest(), sc).ok());
  ASSERT_EQ(sc.scsi_drives_size(), 1);
  EXPECT_TRUE(sc.scsi_drives(0).binded());
}

// Uses one free drive, PD0, and one member of DG0, PD1, so that each selector gives a different
// set of ids.
TEST_F(QueryTest, DriveListsSelectByGroupAndFreedom) {
  auto a = add_pd(0, "nqn.test:p0");
  auto b = add_pd(1, "nqn.test:p1");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->state, kxapi::PDS_UNCONFIGURED_GOOD);
  auto dg = std::make_shared<KovexDriveGroup>(0, kxapi::DGM_RAID0, 1000, std::vector<std::shared_ptr<KovexPhysicalDrive>>{b},
                                              svc->ipc_page, kernel, 0, 99, KOVEX_NO_POS, kxapi::RBS_HIGH);
  // The listing selects by the drive's own dg_id, so the drive has to be bound as well as named in
  // the group's member list.
  b->bind_to_dg(0, 0);
  dg->state = kxapi::DGS_OPTIMAL;
  svc->dgs[0] = dg;
  // No group 2 exists here. The value comes from the shared page, and the free drive is expected
  // to report it too.
  svc->ipc_page->bg_dg_id = 2;

  kxapi::PhysicalDriveListRequest req;
  kxapi::PhysicalDriveListReply rep;
  // With all and free left unset the group is the only selector, so an unknown one must give
  // NOT_FOUND.
  req.set_dg_id(7);
  auto st = call(&Stub::PhysicalDriveList, req, rep);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "DG7 not found");

  // Group 5 doesn't exist, yet all makes the request valid. Group 0 with free gives both drives,
  // because PD0 is free and PD1 is in DG0; group 0 alone gives only PD1.
  struct Case {
    int dg;
    bool all, free;
    std::vector<uint32_t> ids;
  } cases[] = {{-1, true, false, {0, 1}}, {5, true, false, {0, 1}}, {-1, false, true, {0}},
               {0, false, true, {0, 1}},  {0, false, false, {1}}};
  for (const auto& c : cases) {
    req.set_dg_id(c.dg);
    req.set_all(c.all);
    req.set_free(c.free);
    rep.Clear();
    ASSERT_TRUE(call(&Stub::PhysicalDriveList, req, rep).ok());
    std::vector<uint32_t> ids;
    for (const auto& p : rep.physical_drives()) ids.push_back(p.pd_id());
    EXPECT_EQ(ids, c.ids) << c.dg << c.all << c.free;
  }
  req.set_all(true);
  rep.Clear();
  ASSERT_TRUE(call(&Stub::PhysicalDriveList, req, rep).ok());
  // Index 0 is PD0 and index 1 is PD1, the order the table above has already checked. PD0 has no
  // group, so it shows the fallback values.
  const auto& free_pd = rep.physical_drives(0);
  EXPECT_EQ(free_pd.dg_state(), 0);
  EXPECT_EQ(free_pd.sync_cur_pos(), KOVEX_NO_POS);
  EXPECT_EQ(free_pd.sync_end_pos(), KOVEX_NO_POS);
  EXPECT_EQ(free_pd.rebuild_end_pos(), KOVEX_NO_POS);
  EXPECT_EQ(free_pd.rebuilding_dg_id(), 2);
  EXPECT_EQ(free_pd.serial(), "SN-P0");
  const auto& member = rep.physical_drives(1);
  EXPECT_EQ(member.dg_id(), 0);
  EXPECT_EQ(member.dg_state(), kxapi::DGS_OPTIMAL);
  EXPECT_EQ(member.state(), kxapi::PDS_ONLINE);
  EXPECT_EQ(member.rebuild_end_pos(), dg->get_rebuild_end_pos());

  kxapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(call(&Stub::PhysicalDriveListID, kxapi::PhysicalDriveListIDRequest(), ids).ok());
  ASSERT_EQ(ids.pd_ids_size(), 2);
  // Takes the group apart by hand, so that neither the binding nor the map entry is left for the
  // fixture's teardown.
  b->unbind_from_dg();
  svc->dgs.clear();
}

// Sets single bytes in the drive's log page and reads them back through the reply, which pins the
// byte offsets and field numbers used by the handler.
TEST_F(QueryTest, DescribeCarriesAttributesAndSmartValues) {
  auto a = add_pd(0, "nqn.test:p0");
  ASSERT_TRUE(a);
  auto dg1 = std::make_shared<KovexDriveGroup>(1, kxapi::DGM_RAID1, 0, std::vector<std::shared_ptr<KovexPhysicalDrive>>{},
                                               nullptr, nullptr, 0, 1, KOVEX_NO_POS, kxapi::RBS_HIGH);
  svc->dgs[1] = dg1;
  // -1 stands for any group and 1 for DG1. The reply lists them in ascending order, hence "global,
  // 1" below.
  svc->spare_manager.add_spare(a, {-1, 1});
  a->flags |= kxapi::PDF_LOCATING;
  a->smart.smart_log[0] = 0x04;
  a->smart.smart_log[5] = 17;
  a->smart.smart_log[32] = 9;    // data units read, low half
  a->smart.smart_log[48] = 5;    // data units written, low half
  // Byte 191 is the last of the twenty 8-byte halves, bytes 184-191. Being its top byte, a 1 there
  // is worth 1 << 56, which would show a wrong offset or byte order.
  a->smart.smart_log[191] = 1;   // error log entries, high half's top byte
  a->smart.smart_log[216] = 3;
  // Set on the snapshot itself, since the reply takes the temperature from there and not from the
  // log bytes.
  a->smart.temperature = 41;

  kxapi::PhysicalDriveDescribeRequest req;
  req.set_pd_id(0);
  kxapi::PhysicalDriveDescribeReply rep;
  ASSERT_TRUE(call(&Stub::PhysicalDriveDescribe, req, rep).ok());
  const auto& info = rep.physical_drive();
  EXPECT_EQ(info.guid(), "nqn.test:p0");
  // The test never sets this state itself; it follows from making the drive a spare.
  EXPECT_EQ(info.state(), kxapi::PDS_HOTSPARE);
  EXPECT_EQ(info.attrs().at("hotspare"), "global, 1");
  EXPECT_EQ(info.attrs().at("locating"), "true");
  EXPECT_EQ(info.attrs().size(), 2u);
  EXPECT_EQ(info.smart_log().critical_warning(), 4u);
  EXPECT_EQ(info.smart_log().percent_used(), 17u);
  EXPECT_EQ(info.smart_log().temperature(), 41u);
  EXPECT_EQ(info.smart_log().data_units_read_low(), 9u);
  EXPECT_EQ(info.smart_log().data_units_written_low(), 5u);
  EXPECT_EQ(info.smart_log().number_of_error_log_entries_high(), 1ull << 56);
  EXPECT_EQ(info.smart_log().thermal_temperature_1_transition_count(), 3u);

  // The attribute must remain in the reply after the drive stops being a spare, as at() would
  // throw on a missing key.
  svc->spare_manager.remove_pd("nqn.test:p0");
  rep.Clear();
  ASSERT_TRUE(call(&Stub::PhysicalDriveDescribe, req, rep).ok());
  EXPECT_EQ(rep.physical_drive().attrs().at("hotspare"), "");

  // Configured without a live drive, and not configured at all.
  svc->pds.clear();
  // PD0 gets past the configuration lookup and fails at the live map, while PD9 fails at the
  // lookup; both must give the same text.
  for (int id : {0, 9}) {
    req.set_pd_id(id);
    auto st = call(&Stub::PhysicalDriveDescribe, req, rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "PD" + std::to_string(id) + " not found");
  }
  svc->dgs.clear();
}

// all has to be set: without it the default dg_id 0 would be looked up among no groups and
// answered with NOT_FOUND.
TEST_F(QueryTest, EmptyModelGivesEmptyLists) {
  kxapi::PhysicalDriveListRequest req;
  req.set_all(true);
  kxapi::PhysicalDriveListReply rep;
  ASSERT_TRUE(call(&Stub::PhysicalDriveList, req, rep).ok());
  EXPECT_EQ(rep.physical_drives_size(), 0);
  // The id listing takes no selector, so having no drives is a plain success with no ids.
  kxapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(call(&Stub::PhysicalDriveListID, kxapi::PhysicalDriveListIDRequest(), ids).ok());
  EXPECT_EQ(ids.pd_ids_size(), 0);
}

}  // namespace
