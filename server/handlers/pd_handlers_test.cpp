// Physical-drive creation, deletion, editing and replacement on the
// simulated machine through a real channel.
#include <gtest/gtest.h>

#include "server/handlers/handlers_test_util.h"
#include "server/drive/model_enums.h"
#include "server/os/discovery.h"
#include "server/gpu/queue_pairs.h"
#include "server/os/os_test_env.h"

using namespace handlers_test;
using Stub = kxapi::KovexAPI::Stub;

namespace {

// Inbox NVMe drives n0-n3 (n3 the smallest), a drive with a mounted volume,
// one that cannot be taken over, a SCSI disk and the system disk.
const char* kPdMachine = R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", serial: SN-N0, size: 512MiB, pci: "0000:3b:00.0"}
  - {name: n1, nqn: "nqn.test:n1", serial: SN-N1, size: 512MiB, pci: "0000:3c:00.0"}
  - {name: n2, nqn: "nqn.test:n2", serial: SN-N2, size: 512MiB, pci: "0000:3d:00.0"}
  - {name: n3, nqn: "nqn.test:n3", serial: SN-N3, size: 128MiB, pci: "0000:3e:00.0"}
  - {name: vol, nqn: "nqn.test:vol", serial: SN-V, size: 512MiB, pci: "0000:3f:00.0", volume: "D:\\"}
  - {name: stuck, nqn: "nqn.test:stuck", serial: SN-S, size: 512MiB, pci: "0000:40:00.0", compatible_drivers: [inbox]}
  - {name: s0, kind: scsi, vendor: SEAGATE, model: ST4000, serial: ZC1234, size: 1GiB, pci: "0000:5e:00.0"}
  - {name: sys, kind: sata, serial: SYSDISK0, size: 1GiB, system_disk: true}
)";

// Starts the simulated machine for each test and sends requests through the channel, while the
// checks read the service's model, configuration and counters directly.
class PdTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    start(kPdMachine);
  }
  // With no ids given, -1 is sent for each device, which leaves the choice to the server. The call
  // itself is expected to be OK even when devices are refused, because refusals are found in the
  // single results.
  kxapi::PhysicalDriveCreateReply create(const std::vector<std::string>& devs, std::vector<int> ids = {}) {
    kxapi::PhysicalDriveCreateRequest req;
    for (const auto& d : devs) req.add_nvme_devs(d);
    if (ids.empty()) ids.assign(devs.size(), -1);
    for (int id : ids) req.add_pd_ids(id);
    kxapi::PhysicalDriveCreateReply rep;
    auto st = call(&Stub::PhysicalDriveCreate, req, rep);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return rep;
  }
  grpc::Status edit(int id, const std::string& attr, const std::string& val) {
    kxapi::PhysicalDriveEditRequest req;
    req.set_pd_id(id);
    req.set_attr(attr);
    req.set_val(val);
    kxapi::PhysicalDriveEditReply rep;
    return call(&Stub::PhysicalDriveEdit, req, rep);
  }
  // Finds the path by asking each listed disk for its identity, as a test knows a drive by its
  // identity alone. The two listings are gathered in one set before the search; an empty string
  // means no disk matched.
  std::string disk_path_of(const std::string& identity) {
    PathSet paths;
    list_disk_paths(paths, false, true);
    list_disk_paths(paths, false, false);
    for (const auto& p : paths) {
      std::string id;
      uint32_t t = 0;
      if (get_disk_identity(p, id, &t) == 0 && id == identity) return p;
    }
    return "";
  }
  // A RAID1 group of `members`, active, of `blocks` 4 KiB blocks.
  std::shared_ptr<KovexDriveGroup> group(std::vector<std::shared_ptr<KovexPhysicalDrive>> members, uint64_t blocks) {
    // The group is put into the model by hand and not into the configuration, and it starts in the
    // optimal state without any kick. Tests that use it unbind the members and clear svc->dgs
    // themselves at the end.
    for (auto& m : members) m->bind_to_dg(0, 0);
    auto dg = std::make_shared<KovexDriveGroup>(0, kxapi::DGM_RAID1, blocks, members, svc->ipc_page, kernel, 0, 7,
                                                KOVEX_NO_POS, kxapi::RBS_HIGH);
    dg->state = kxapi::DGS_OPTIMAL;
    svc->dgs[0] = dg;
    return dg;
  }
};

// Names one drive in each of four ways: an NQN with trailing blanks, the path of an NVMe disk, the
// path of a SCSI disk and a fake name. All four must give the same kind of result.
TEST_F(PdTest, CreatesFromEachKindOfName) {
  const std::string n1_path = disk_path_of("nqn.test:n1");
  ASSERT_FALSE(n1_path.empty());
  kxapi::SCSIDriveListReply scsi;
  ASSERT_TRUE(call(&Stub::SCSIDriveList, kxapi::SCSIDriveListRequest(), scsi).ok());
  ASSERT_EQ(scsi.scsi_drives_size(), 1);
  // The handler trims the trailing blanks before it looks the name up, so reqname in the reply
  // comes back without them.
  auto rep = create({"nqn.test:n0 \t\r\n", n1_path, scsi.scsi_drives(0).dev_path(), "kovex.fake:f0"});
  ASSERT_EQ(rep.pds_size(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rep.pds(i).code(), 0) << i << " " << rep.pds(i).error_message();
    // Ids follow the request order because the handler's thread assigns them before it starts a
    // job; the order in which the jobs finish does not matter.
    EXPECT_EQ(rep.pds(i).pd_id(), i);
    EXPECT_NE(rep.pds(i).pd_uuid(), 0u);
    EXPECT_EQ(rep.pds(i).pd_uuid() & 0x3F, 0u);  // kind 0
  }
  EXPECT_EQ(rep.pds(0).reqname(), "nqn.test:n0");
  EXPECT_EQ(rep.pds(1).guid(), "nqn.test:n1");
  // For a device given by path, the guid is the identity read from the disk and not the path that
  // was sent.
  EXPECT_EQ(rep.pds(2).guid(), scsi.scsi_drives(0).wwid());
  EXPECT_EQ(svc->pds.size(), 4u);
  EXPECT_EQ(svc->pds.at("nqn.test:n0")->state, kxapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(events_of(10007), 4u);
  EXPECT_EQ(commits(), 4);  // one per created drive
  EXPECT_TRUE(svc->pds_to_arm.empty());  // a drive in no group has no GPU queues to set up
  auto saved = saved_config();
  EXPECT_EQ(saved.pd_map_v3_size(), 4);
  EXPECT_EQ(saved.pd_map_v3().at(0).guid(), "nqn.test:n0");
  // Entry 0 is an NVMe PCI drive, so the timeout its controller reports is used; entry 3 is a fake
  // drive, for which no controller is asked.
  EXPECT_EQ(saved.pd_map_v3().at(0).timeout_ms(), 8000u);  // the controller's own
  EXPECT_EQ(saved.pd_map_v3().at(3).timeout_ms(), 20000u);  // the default

  // Empty request: OK and no result.
  EXPECT_EQ(create({}).pds_size(), 0);
}

// The refused devices stand between accepted ones in a single request, so the test also shows that
// a refusal neither stops the loop nor shifts the results. The table below follows the request
// position by position.
TEST_F(PdTest, RefusalsOnePerDevice) {
  // This drive takes id 0, which the last entry of the request below asks for.
  ASSERT_EQ(create({"kovex.fake:f0"}).pds(0).code(), 0);
  // Looks for a system disk that also has a path on this machine, so the rootfs refusal is reached
  // through a device path.
  const std::string sys_path = [&] {
    for (const auto& id : get_system_disk_ids()) {
      auto p = disk_path_of(id);
      if (!p.empty()) return p;
    }
    return std::string();
  }();
  ASSERT_FALSE(sys_path.empty());
  const std::string blk_file = root_ + "/plain.img";
  { std::ofstream(blk_file) << "not a device"; }
  // The second name keeps its leading blank and fails the lookup, so it is not remembered as seen,
  // and the plain name four places later is still accepted.
  auto rep = create({"kovex.fake:f0", " nqn.test:n1", "nqn.test:nothing", "\\\\?\\scsi#disk&nothing", "nqn.test:n3",
                     "nqn.test:n1", sys_path, "nqn.test:vol", "kovex.blk:" + blk_file, "nqn.test:n2"},
                    {-1, -1, -1, -1, 40, -1, -1, -1, -1, 0});
  struct Want {
    // These are gRPC status numbers: 3 is INVALID_ARGUMENT, 5 NOT_FOUND, 6 ALREADY_EXISTS and 9
    // FAILED_PRECONDITION.
    int code;
    std::string text;
  } want[] = {
      {6, "Device kovex.fake:f0 has already been created"},
      {5, "Invalid GUID  nqn.test:n1"},  // leading blanks stay
      {5, "Invalid GUID nqn.test:nothing"},
      {5, "Invalid device path \\\\?\\scsi#disk&nothing"},
      {3, "Invalid PD id 40"},
      {0, ""},
      {9, " is used by rootfs."},
      {9, "Device nqn.test:vol is busy"},
      {5, "Invalid GUID kovex.blk:" + blk_file},
      {6, "PD0 already exists"},  // a wanted id in use is never written over
  };
  ASSERT_EQ(rep.pds_size(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rep.pds(i).code(), want[i].code) << i << " " << rep.pds(i).error_message();
    EXPECT_NE(rep.pds(i).error_message().find(want[i].text), std::string::npos)
        << i << " " << rep.pds(i).error_message();
    // The handler sets the id to -1 before its checks, and just a finished bring-up replaces it.
    if (want[i].code) EXPECT_EQ(rep.pds(i).pd_id(), -1);
  }
  // The fake drive made first and nqn.test:n1 are the two that exist.
  EXPECT_EQ(svc->pds.size(), 2u);
  EXPECT_EQ(config->rec().pd_map_v3().at(0).guid(), "kovex.fake:f0");

  // The same disk twice in one request: one drive, the later entry refused.
  rep = create({"nqn.test:n2", disk_path_of("nqn.test:n2")});
  // The refusal of n2 in the request before leaves no trace, since the set of seen identities
  // lives for one request. Here its name and its path lead to the same identity, and the first of
  // them wins.
  EXPECT_EQ(rep.pds(0).code(), 0);
  EXPECT_EQ(rep.pds(1).code(), 9);
  EXPECT_EQ(rep.pds(1).error_message(), "Device nqn.test:n2 is being created (duplicated operation).");

  // The wire flag `replace` does not skip the mounted-volume test.
  kxapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs("nqn.test:vol");
  req.set_replace(true);
  kxapi::PhysicalDriveCreateReply r2;
  ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, req, r2).ok());  // no pd_ids: the server chooses
  EXPECT_EQ(r2.pds(0).error_message(), "Device nqn.test:vol is busy");
}

// The drive passes the checks and gets a configuration entry before its job starts. The bring-up
// then fails on the job, which has to delete that entry again.
TEST_F(PdTest, ADriveThatCannotBeBroughtUpLeavesNoEntry) {
  auto rep = create({"nqn.test:stuck"});
  EXPECT_EQ(rep.pds(0).code(), 9);
  EXPECT_EQ(rep.pds(0).error_message(), "Failed to create PD with \"nqn.test:stuck\"");
  EXPECT_EQ(rep.pds(0).pd_id(), -1);
  EXPECT_EQ(config->rec().pd_map_v3_size(), 0);
  EXPECT_TRUE(svc->pds.empty());
}

TEST_F(PdTest, ThirtyThreeDrivesExceedTheLimit) {
  // A negative wanted id other than -1 is refused as the full table is, ids free or not.
  auto neg = create({"kovex.fake:x"}, {-2});
  EXPECT_EQ(neg.pds(0).code(), 8);
  EXPECT_EQ(neg.pds(0).error_message(), "Exceed max PD number: 32");
  EXPECT_TRUE(config->rec().pd_map_v3().empty());
  std::vector<std::string> devs;
  for (int i = 0; i < 33; ++i) devs.push_back("kovex.fake:f" + std::to_string(i));
  // The ids are handed out in request order, so the first 32 devices fill the table and exactly
  // the last one is refused, however the jobs are scheduled.
  auto rep = create(devs);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(rep.pds(i).code(), 0) << i;
  EXPECT_EQ(rep.pds(32).code(), 8);
  EXPECT_EQ(rep.pds(32).error_message(), "Exceed max PD number: 32");
  rep = create({"kovex.fake:x"}, {-2});
  EXPECT_EQ(rep.pds(0).code(), 8);
}

// The jobs finish in no fixed order, yet each writes to the result made for its own device.
// Distinct ids show that no two drives share an entry, and the saved configuration must hold the
// whole set after the last commit.
TEST_F(PdTest, SixteenDrivesAreMadeInParallelWithOneResultEach) {
  std::vector<std::string> devs;
  for (int i = 0; i < 16; ++i) devs.push_back("kovex.fake:p" + std::to_string(i));
  auto rep = create(devs);
  ASSERT_EQ(rep.pds_size(), 16);
  std::set<int> ids;
  for (const auto& r : rep.pds()) {
    EXPECT_EQ(r.code(), 0);
    ids.insert(r.pd_id());
  }
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(svc->pds.size(), 16u);
  EXPECT_EQ(saved_config().pd_map_v3_size(), 16);
}

// The first four values of a case are mdts, lba_shift, mpsmin and max_queue_entries. The first
// case would fail on the other three, but an unmeasured queue length ends the check at once. An
// mdts of 4 gives 1 << 4 = 16 pages and is refused, while 0 and 5 pass; 256 entries pass and 255
// do not; a shift of 13 gives 8192.
TEST(NvmeControllerCheck, FirstMatchWins) {
  struct Case {
    NvmeControllerLimits l;
    std::string want;
  } cases[] = {
      {{4, 13, 1, NVME_LIMITS_NOT_MEASURED, 0}, ""},
      {{4, 9, 0, 1024, 0}, "MDTS is too small: 16 pages"},
      {{0, 9, 0, 1024, 0}, ""},
      {{5, 12, 0, 256, 0}, ""},
      {{0, 9, 2, 1024, 0}, "MPSMIN is not supported: 2"},
      {{0, 9, 0, 255, 0}, "queue len is too small: 255"},
      {{0, 13, 0, 256, 0}, "LBA size is not supported: 8192"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_nvme_controller(c.l), c.want);
}

// The first string ends in C3 A9, which decodes to (0x03 << 6) | 0x29 = 0xE9. FF is no lead byte,
// and a lone C3 lacks its second byte. C0 80 decodes to 0, which needs one byte, and ED A0 80 to
// 0xD800, the first surrogate.
TEST(Utf8Check, WellFormedOnly) {
  EXPECT_TRUE(is_valid_utf8("nqn.2014-08.org:\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("bad\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
}

TEST_F(PdTest, BulkDeleteReportsRefusedIdsOneByOne) {
  auto rep = create({"kovex.fake:a", "kovex.fake:b", "kovex.fake:c"});
  auto member = svc->pds.at("kovex.fake:a");
  // Binding alone is enough for the refusal: the handler looks at the drive's own flag and dg_id,
  // so no group has to exist in the model.
  member->bind_to_dg(0, 0);
  // Makes the last drive a spare, so that its deletion must also take it out of the spare manager
  // and out of the saved spare list.
  svc->spare_manager.add_spare(svc->pds.at("kovex.fake:c"), {-1});
  const int commits_before = commits();
  kxapi::PhysicalDriveDeleteRequest req;
  // The ids cover a drive in use, one named twice, one that does not exist and a spare. The last
  // comes after the refusals to show that the loop goes on.
  for (uint32_t id : {0u, 1u, 1u, 9u, 2u}) req.add_pd_ids(id);
  kxapi::PhysicalDriveDeleteReply del;
  ASSERT_TRUE(call(&Stub::PhysicalDriveDelete, req, del).ok());
  // PD1, named twice, is deleted once and not reported.
  ASSERT_EQ(del.failed_pds_size(), 2);
  EXPECT_EQ(del.failed_pds(0).id(), 0u);
  EXPECT_EQ(del.failed_pds(0).code(), 9u);
  EXPECT_EQ(del.failed_pds(0).error_message(), "PD0 is still used by DG0");
  EXPECT_EQ(del.failed_pds(1).error_message(), "PD9 not in kovex config");
  EXPECT_EQ(svc->pds.size(), 1u);
  EXPECT_TRUE(svc->spare_manager.spares().empty());
  EXPECT_EQ(config->rec().DebugString().find("kovex.fake:c"), std::string::npos);
  // Two drives are deleted but the request commits once, unlike creation, which commits for each
  // drive.
  EXPECT_EQ(commits(), commits_before + 1);
  // The two events are for PD1 and PD2; a repeated id gives no second one.
  EXPECT_EQ(events_of(10008), 2u);
  // Every id refused: still OK, still one commit.
  req.clear_pd_ids();
  req.add_pd_ids(5);
  del.Clear();
  ASSERT_TRUE(call(&Stub::PhysicalDriveDelete, req, del).ok());
  EXPECT_EQ(del.failed_pds_size(), 1);
}

// A drive created and deleted before any kick, then two others made a
// group: the kick sets up the queues of the two members only, each once,
// and every member's queue records ring its own doorbells (the deleted
// drive's instance went to one of them).
TEST_F(PdTest, TheKickSetsUpEachMemberOfTheModelOnce) {
  kovex_os_test::LogCapture log;
  ASSERT_EQ(create({"nqn.test:n0"}).pds(0).code(), 0);
  // Read before the deletion, because the drive object is gone after it.
  const int32_t freed = svc->pds.at("nqn.test:n0")->kernel_id;
  kxapi::PhysicalDriveDeleteRequest del;
  del.add_pd_ids(0);
  kxapi::PhysicalDriveDeleteReply del_rep;
  ASSERT_TRUE(call(&Stub::PhysicalDriveDelete, del, del_rep).ok());
  ASSERT_EQ(del_rep.failed_pds_size(), 0);
  auto rep = create({"nqn.test:n1", "nqn.test:n2"});
  for (const auto& r : rep.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  bool reused = false;
  for (const auto& [guid, pd] : svc->pds) reused = reused || pd->kernel_id == freed;
  // Makes sure the case under test really arises: one of the new drives must have received the
  // instance that the deleted drive gave back.
  ASSERT_TRUE(reused);

  kxapi::DriveGroupCreateRequest req;
  // Id 0 became free with the deletion, so the two new drives hold ids 0 and 1. This group is made
  // by request, since the kick comes from the handler.
  req.add_pd_ids(0);
  req.add_pd_ids(1);
  req.set_mode(kxapi::DGM_RAID1);
  kxapi::DriveGroupCreateReply dg_rep;
  ASSERT_TRUE(call(&Stub::DriveGroupCreate, req, dg_rep).ok());
  EXPECT_EQ(kicks(), 1);
  // The total shows that nothing of the deleted drive was set up as well, and the two counts below
  // that neither member was done twice.
  EXPECT_EQ(log.count("Disabling PD"), 2u);
  EXPECT_EQ(log.count("Disabling PD0"), 1u);
  EXPECT_EQ(log.count("Disabling PD1"), 1u);
  EXPECT_EQ(log.count("mapping doorbell address"), 2u);
  EXPECT_TRUE(svc->pds_to_arm.empty());
  const NVMeQueuePair* qps = host_nvme_qps();
  for (const auto& [guid, pd] : svc->pds) {
    SCOPED_TRACE(guid);
    const uint64_t db = pd->get_doorbell().host;
    const uint32_t stride = static_cast<uint32_t>(pd->get_doorbell_stride());
    ASSERT_NE(db, 0u);
    // Queue 0 is the admin queue in NVMe, so the I/O queues count from 1 and queue q is found at
    // index q - 1 of its instance's records.
    for (uint32_t q = 1; q <= pd->nrq; ++q) {
      const NVMeQueuePair& r = qps[pd->kernel_id * KOVEX_PD_QP_COUNT + q - 1];
      // Submission and completion doorbells alternate: with a stride of 4 bytes, queue 1 rings at
      // offsets 8 and 12 from the base, and queue 2 at 16 and 20.
      ASSERT_EQ(r.sq_db_host, db + 2 * q * stride) << "queue " << q;
      ASSERT_EQ(r.cq_db_host, db + (2 * q + 1) * stride) << "queue " << q;
    }
  }
}

// The steps run in order on one drive, each starting from the state the one before left. Setting a
// marker that already holds is refused with 9, and the case of the value does not matter.
TEST_F(PdTest, Markers) {
  create({"kovex.fake:a"});
  struct Step {
    std::string val;
    int code;
    int state;
  } steps[] = {
      {"OFFLINE", 0, kxapi::PDS_OFFLINE},
      {"offline", 9, kxapi::PDS_OFFLINE},
      {"online", 0, kxapi::PDS_UNCONFIGURED_GOOD},
      {"bad", 0, kxapi::PDS_UNCONFIGURED_BAD},
      {"Bad", 9, kxapi::PDS_UNCONFIGURED_BAD},
      {"good", 0, kxapi::PDS_UNCONFIGURED_GOOD},
      {"sideways", 3, kxapi::PDS_UNCONFIGURED_GOOD},
  };
  auto pd = svc->pds.at("kovex.fake:a");
  for (const auto& s : steps) {
    auto st = edit(0, "marker", s.val);
    EXPECT_EQ(static_cast<int>(st.error_code()), s.code) << s.val << " " << st.error_message();
    EXPECT_EQ(pd->state, s.state) << s.val;
  }
  EXPECT_EQ(edit(0, "marker", "offline").error_code(), grpc::StatusCode::OK);
  EXPECT_EQ(edit(0, "marker", "offline").error_message(), "PD0 not in valid state: offline");
  // The attribute name is compared exactly, unlike the marker value.
  EXPECT_EQ(edit(0, "Marker", "online").error_message(), "Unknown attribute: Marker");
  EXPECT_EQ(edit(0, "marker", "x").error_message(), "Unknown marker");
  EXPECT_EQ(edit(7, "marker", "online").error_message(), "PD7 not found");
  EXPECT_EQ(kicks(), 0);  // a drive in no group
  // The last accepted marker was offline, and the refused edits after it must not have cleared the
  // flag that was saved with it.
  EXPECT_EQ(saved_config().pd_map_v3().at(0).flags() & kxapi::PDF_DISABLED, uint32_t{kxapi::PDF_DISABLED});
}

// Takes a member offline and back online through the handler, and checks the queues to unmap, the
// restart of the resync and one kick for each change.
TEST_F(PdTest, AMemberBackOnlineRestartsTheResyncAndRelaunches) {
  create({"kovex.fake:a", "kovex.fake:b"});
  auto a = svc->pds.at("kovex.fake:a");
  auto dg = group({a, svc->pds.at("kovex.fake:b")}, 1000);
  ASSERT_TRUE(edit(0, "marker", "offline").ok());
  EXPECT_EQ(kicks(), 1);
  EXPECT_EQ(svc->pds_to_unmap.size(), 1u);
  // The resync is put in place by hand, halfway through the 1000 blocks, so that a restart can be
  // told from a resync that just goes on.
  dg->state = kxapi::DGS_RESYNC;
  dg->sync_pos = 500;
  // Emptied so that entries from earlier steps cannot affect the check after the second kick.
  svc->pds_to_arm.clear();
  ASSERT_TRUE(edit(0, "marker", "online").ok());
  EXPECT_EQ(kicks(), 2);
  EXPECT_EQ(dg->sync_pos, 0u);
  // The generation took the member back: its queues were set up anew and
  // went to the GPU with it.
  EXPECT_TRUE(svc->pds_to_arm.empty());
  EXPECT_FALSE(engine->last_dirty.empty());
  EXPECT_TRUE(pd_is_in_use(a->state));
  for (auto& m : dg->members) m->unbind_from_dg();
  svc->dgs.clear();
}

TEST_F(PdTest, HotSpares) {
  create({"kovex.fake:a", "kovex.fake:b"});
  // Gives the model a DG0 for the spare to name; DG2 stays unknown.
  auto dg = group({svc->pds.at("kovex.fake:b")}, 1000);
  auto a = svc->pds.at("kovex.fake:a");
  ASSERT_TRUE(edit(0, "hotspare", "global").ok());
  EXPECT_EQ(a->state, kxapi::PDS_HOTSPARE);
  std::set<int> got;
  svc->spare_manager.get_spare_dgs("kovex.fake:a", got);
  // The value "global" is kept as the single id -1.
  EXPECT_EQ(got, (std::set<int>{-1}));
  ASSERT_TRUE(edit(0, "hotspare", "0, 2").ok());  // 2 does not exist: skipped
  got.clear();
  svc->spare_manager.get_spare_dgs("kovex.fake:a", got);
  // The new list replaces the global assignment; had it been added, -1 would still be in the set.
  EXPECT_EQ(got, (std::set<int>{0}));
  EXPECT_NE(saved_config().DebugString().find("kovex.fake:a"), std::string::npos);
  // The four fail in different ways: no digits, one bad token beside a good one, a number that
  // names no group, and a prefix without digits, which leaves the x unread.
  for (const char* bad : {"zero", "0,x", "2", "0x"}) {
    auto st = edit(0, "hotspare", bad);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << bad;
  }
  got.clear();
  svc->spare_manager.get_spare_dgs("kovex.fake:a", got);
  EXPECT_EQ(got, (std::set<int>{0}));  // refusals change nothing
  ASSERT_TRUE(edit(0, "hotspare", "none").ok());
  EXPECT_EQ(a->state, kxapi::PDS_UNCONFIGURED_GOOD);
  // A member of a group is online, and a spare can be made just of an unconfigured good drive or
  // of one that is a spare already.
  EXPECT_EQ(edit(1, "hotspare", "global").error_message(), "PD1 not in valid state: online");
  svc->pds.at("kovex.fake:b")->unbind_from_dg();
  svc->dgs.clear();
}

TEST_F(PdTest, Locating) {
  create({"kovex.fake:a"});
  auto a = svc->pds.at("kovex.fake:a");
  ASSERT_TRUE(edit(0, "locating", "start").ok());
  EXPECT_TRUE(a->flags & kxapi::PDF_LOCATING);
  EXPECT_TRUE(saved_config().pd_map_v3().at(0).flags() & kxapi::PDF_LOCATING);
  // The value is compared exactly. The refusal also returns before the LEDs are touched, which the
  // check of the last two LED calls relies on.
  EXPECT_EQ(edit(0, "locating", "Start").error_message(), "Unknown value: Start");
  ASSERT_TRUE(edit(0, "locating", "stop").ok());
  EXPECT_FALSE(a->flags & kxapi::PDF_LOCATING);
  ASSERT_GE(leds->calls.size(), 2u);
  // rfind with position 0 tests for a prefix. The call before the last must be the locate, with
  // none from the refused value in between.
  EXPECT_EQ(leds->calls[leds->calls.size() - 2].rfind("locate", 0), 0u);
  EXPECT_EQ(leds->calls.back().rfind("update", 0), 0u);
}

// Adds the replacement request to the fixture, so the tests can go through creation, marking and
// replacement on the same machine.
class ReplaceTest : public PdTest {
 protected:
  grpc::Status replace(int old_pd, const std::string& dev);
};

TEST_F(ReplaceTest, ANewDeviceThatIsADriveAlready) {
  create({"kovex.fake:a", "kovex.fake:b", "kovex.fake:c"});
  auto dg = group({svc->pds.at("kovex.fake:a"), svc->pds.at("kovex.fake:b")}, 1000);
  // The member is taken offline first because an online one may not be replaced, which would
  // otherwise hide the refusal looked for here.
  ASSERT_TRUE(edit(0, "marker", "offline").ok());
  // The new device is refused for being a drive of the model, although it belongs to no group.
  auto st = replace(0, "kovex.fake:c");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(st.error_message(), "New device kovex.fake:c has already created");
  // A fake drive replaces a fake member.
  ASSERT_TRUE(replace(0, "kovex.fake:d").ok());
  EXPECT_EQ(dg->members[0]->guid, "kovex.fake:d");
  for (auto& m : dg->members) m->unbind_from_dg();
  svc->dgs.clear();
}

grpc::Status ReplaceTest::replace(int old_pd, const std::string& dev) {
    kxapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(old_pd);
    req.set_new_dev_id(dev);
    kxapi::PhysicalDriveReplaceReply rep;
    return call(&Stub::PhysicalDriveReplace, req, rep);
}

// The group is built so that a wrong type, a device too small and a wrong state can each be met in
// turn. Once those are used up, the group state and then the service state are changed to reach
// the last refusals.
TEST_F(ReplaceTest, RefusalsInTheirOrder) {
  ASSERT_EQ(create({"nqn.test:n0", "nqn.test:n1", "kovex.fake:free"}).pds(1).code(), 0);
  auto n0 = svc->pds.at("nqn.test:n0");
  // 100000 blocks of 4 KiB are 800000 sectors of 512 bytes, the size a new device is measured
  // against below.
  auto dg = group({n0, svc->pds.at("nqn.test:n1")}, 100000);  // 400 MB a member
  const int commits_before = commits();
  EXPECT_EQ(replace(0, "nqn.test:nothing").error_message(), "Not found device guid nqn.test:nothing");
  EXPECT_EQ(replace(0, "nqn.test:vol").error_message(), "Device nqn.test:vol is busy");
  EXPECT_EQ(replace(9, "nqn.test:n2").error_message(), "PD9 not found");
  EXPECT_NE(replace(0, "kovex.fake:new").error_message().find(" not match PD0 type NVME_PCI"), std::string::npos);
  EXPECT_NE(replace(2, "kovex.fake:new").error_message().find("Cannot replace PD which is not in DG"),
            std::string::npos);
  // 128 MiB are 262144 sectors; less 131072 there remain 131072, which is under the 800000 needed.
  EXPECT_EQ(replace(0, "nqn.test:n3").error_message(),
            "nqn.test:n3 is too small (" + std::to_string((128ull << 20) / 512 - 131072) + " < 800000)");
  // This device has the right type and size, so what remains to refuse is PD0 itself, which is
  // still online.
  auto st = replace(0, "nqn.test:n2");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "PD0 not in FAILED|OFFLINE|MISSING state");
  // PD0 is still online here, so the new message shows that the group's state is tested before the
  // drive's.
  dg->state = kxapi::DGS_FAILED;
  EXPECT_EQ(replace(0, "nqn.test:n2").error_message(), "DG0 not active; Replacing PD of it does not make sense.");
  EXPECT_EQ(commits(), commits_before);  // nothing changed
  EXPECT_EQ(dg->members[0], n0);
  // The group is still failed, so this refusal must come ahead of that one. The flag is set back
  // before the clean-up.
  svc->ready = false;
  EXPECT_EQ(replace(0, "nqn.test:n2").error_message(), kNotActivatedText);
  svc->ready = true;
  for (auto& m : dg->members) m->unbind_from_dg();
  svc->dgs.clear();
}

// The new drive takes over the id and the unique id of the old one and its place in the group, and
// begins as a rebuild. The old guid must be gone from the model.
TEST_F(ReplaceTest, AnOfflineMemberIsReplacedUnderItsIdAndUniqueId) {
  create({"nqn.test:n0", "nqn.test:n1"});
  auto n0 = svc->pds.at("nqn.test:n0");
  const uint64_t uuid = n0->uuid;
  auto dg = group({n0, svc->pds.at("nqn.test:n1")}, 1000);
  ASSERT_TRUE(edit(0, "marker", "offline").ok());
  // The test gives up its own reference, so that it does not keep the old drive alive through the
  // replacement.
  n0.reset();
  ASSERT_TRUE(replace(0, "nqn.test:n2 ").ok());
  ASSERT_TRUE(svc->pds.count("nqn.test:n2"));
  EXPECT_FALSE(svc->pds.count("nqn.test:n0"));
  auto n2 = svc->pds.at("nqn.test:n2");
  EXPECT_EQ(n2->pd_id, 0u);
  EXPECT_EQ(n2->uuid, uuid);
  EXPECT_EQ(n2->state, kxapi::PDS_REBUILD);
  // The group and the map must share one object; two separate ones for the same drive would drift
  // apart.
  EXPECT_EQ(dg->members[0], n2);
  auto saved = saved_config();
  EXPECT_EQ(saved.pd_map_v3().at(0).guid(), "nqn.test:n2");
  EXPECT_EQ(saved.dg_map_size(), 0);  // the group of this test is not in the configuration
  EXPECT_EQ(events_of(10008), 1u);
  // Two events come from the creation at the start and the third from the replacement, which also
  // logs one deletion for the old drive.
  EXPECT_EQ(events_of(10007), 3u);
  for (auto& m : dg->members) m->unbind_from_dg();
  svc->dgs.clear();
}

// The new device passes the first checks but cannot be brought up, by which time the old drive has
// been let go. It has to come back with its id, unique id and place in the group.
TEST_F(ReplaceTest, AFailedReplacementBringsTheOldDriveBack) {
  create({"nqn.test:n0", "nqn.test:n1"});
  auto n0 = svc->pds.at("nqn.test:n0");
  const uint64_t uuid = n0->uuid;
  auto dg = group({n0, svc->pds.at("nqn.test:n1")}, 1000);
  ASSERT_TRUE(edit(0, "marker", "offline").ok());
  n0.reset();
  auto st = replace(0, "nqn.test:stuck");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "Failed to create PD with \"nqn.test:stuck\"");
  ASSERT_TRUE(svc->pds.count("nqn.test:n0"));
  // Looked up anew, as the test no longer holds the old drive and needs the one that is in the
  // model now.
  auto back = svc->pds.at("nqn.test:n0");
  EXPECT_EQ(back->pd_id, 0u);
  EXPECT_EQ(back->uuid, uuid);
  EXPECT_EQ(dg->members[0], back);
  EXPECT_EQ(back->dg_id, 0);
  EXPECT_EQ(config->rec().pd_map_v3().at(0).guid(), "nqn.test:n0");
  EXPECT_FALSE(svc->pds.count("nqn.test:stuck"));
  for (auto& m : dg->members) m->unbind_from_dg();
  svc->dgs.clear();
}

}  // namespace

namespace {

// The one member of a group, a test drive whose reset results the test sets.
class PdResetTest : public PdTest {
 protected:
  // The drive is built by hand, so the configuration, the model's map and the request id must be
  // made to agree: the name "test:r" is the key in both, and the entry must get id 0, the id that
  // edit() sends.
  void SetUp() override {
    PdTest::SetUp();
    auto rec = drive_test::pd_config(0, "test:r");
    ASSERT_EQ(config->add_physical_drive("test:r", kxapi::PDT_FAKE, 0, 0, 20000, 0, 0), 0);
    pd = std::make_shared<drive_test::TestDrive>(rec, svc->ipc_page);
    pd->refresh_state(PD_REFRESH_DERIVE);
    svc->pds["test:r"] = pd;
    dg = group({pd}, 1000);
  }
  // Undoes the group before the base class takes the service down, in the reverse order of SetUp.
  void TearDown() override {
    pd->unbind_from_dg();
    svc->dgs.clear();
    PdTest::TearDown();
  }
  std::shared_ptr<drive_test::TestDrive> pd;
  std::shared_ptr<KovexDriveGroup> dg;
};

TEST_F(PdResetTest, AMemberWhoseResetFailsIsNotLeftHalfInUse) {
  ASSERT_TRUE(edit(0, "marker", "offline").ok());
  // Taken while the drive is offline; these are the flags the failed return to use has to restore.
  const uint32_t flags = pd->flags;
  const int kicks_before = kicks(), commits_before = commits();
  // Sets the outcome of the next reset, so that the online marker is accepted and fails at the
  // reset.
  pd->reset_results = {-5};
  auto st = edit(0, "marker", "online");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Failed to reset PD0");
  EXPECT_EQ(pd->flags, flags);
  EXPECT_NE(pd->state, kxapi::PDS_ONLINE);  // offline, or missing when the model gave the device up
  EXPECT_NE(pd->state, kxapi::PDS_REBUILD);
  EXPECT_EQ(kicks(), kicks_before);
  // The failure path returns before the configuration is updated, so there is neither a commit nor
  // a kick, and the drive is not queued for new queues.
  EXPECT_EQ(commits(), commits_before);
  EXPECT_TRUE(svc->pds_to_arm.empty());
}

// A member the kernels failed (marked bad by their report, not by a request,
// so still mapped) whose reset fails when it is marked good: the model gives
// the device up, and its doorbell is queued to go back.
TEST_F(PdResetTest, AMemberTakenAwayByAFailedResetIsQueuedForUnmapping) {
  // A result of 3 is the one for which the handler would queue the unmapping. Called on the drive
  // directly, the marker leaves the queue empty, so the entry found at the end can come just from
  // the failed reset.
  ASSERT_EQ(pd->set_marker(kxapi::PDM_BAD), 3);
  ASSERT_TRUE(svc->pds_to_unmap.empty());
  pd->reset_results = {-5};
  EXPECT_EQ(edit(0, "marker", "good").error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(pd->state, kxapi::PDS_MISSING);
  EXPECT_EQ(svc->pds_to_unmap, std::vector<std::shared_ptr<KovexPhysicalDrive>>{pd});
}

}  // namespace
