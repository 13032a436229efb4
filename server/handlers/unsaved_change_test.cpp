// Every request that changes the configuration, while the configuration file
// cannot be written: the request answers 13 with the text that says so, its
// change stays in the running model, and the next successful commit saves it.
// A drive copy that cannot be written is no unsaved change: the file is.
#include <gtest/gtest.h>

#include <functional>

#include "server/drive/model_enums.h"
#include "server/handlers/handler_util.h"
#include "server/handlers/handlers_test_util.h"

using namespace handlers_test;
using Stub = kxapi::KovexAPI::Stub;

namespace {

// Makes saving fail by putting a folder where the configuration file belongs, sends a request,
// then clears the way and commits again. The first test takes a table of requests through that
// cycle on one server, so each step works on what the earlier ones left: drives, a group, virtual
// drives, then their removal and the settings. Each step's check runs against the running record
// and again against the saved one. The second test lets the file be written but breaks the copy on
// a drive, and expects success. The helpers build one request each and return only its status.
class UnsavedChangeTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    start(kMachine);
  }
  // This must be the very path the server saves to; with another one the folder would block
  // nothing and the requests would succeed.
  std::filesystem::path conf() const { return std::filesystem::path(root_) / "Program Files/Tessavolt/conf/kovex.conf"; }
  // A folder where the file should be: every save fails at its rename.
  void block_saves() {
    // The file has to go first, since a folder cannot be created over it. The inner folder keeps
    // the outer one from being empty, so it cannot simply be replaced by a rename.
    std::filesystem::remove(conf());
    std::filesystem::create_directories(conf() / "blocked");
  }
  // The blocking folder has a child, so a plain remove() would fail; remove_all() takes both.
  void allow_saves() { std::filesystem::remove_all(conf()); }

  // The caller names the request and reply types, because the reply type appears in no argument;
  // the stub method's type is deduced. The reply itself is dropped.
  template <class Req, class Rep, class Fn>
  grpc::Status send(Fn fn, const Req& req) {
    Rep rep;
    return call(fn, req, rep);
  }
  grpc::Status create_pds(std::vector<std::string> devs) {
    kxapi::PhysicalDriveCreateRequest req;
    for (const auto& d : devs) {
      req.add_nvme_devs(d);
      // Each device is sent with the id -1, not a chosen one. The steps below address the three
      // created drives as 0, 1 and 2.
      req.add_pd_ids(-1);
    }
    return send<kxapi::PhysicalDriveCreateRequest, kxapi::PhysicalDriveCreateReply>(&Stub::PhysicalDriveCreate, req);
  }
  grpc::Status edit_pd(int id, const std::string& attr, const std::string& val) {
    kxapi::PhysicalDriveEditRequest req;
    req.set_pd_id(id);
    req.set_attr(attr);
    req.set_val(val);
    return send<kxapi::PhysicalDriveEditRequest, kxapi::PhysicalDriveEditReply>(&Stub::PhysicalDriveEdit, req);
  }
  grpc::Status edit_dg(int dg, const std::string& attr, const std::string& val) {
    kxapi::DriveGroupEditRequest req;
    req.set_dg_id(dg);
    req.set_attr(attr);
    req.set_val(val);
    return send<kxapi::DriveGroupEditRequest, kxapi::DriveGroupEditReply>(&Stub::DriveGroupEdit, req);
  }
  grpc::Status create_vd(int dg) {
    kxapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg);
    req.set_size(1 << 20);
    return send<kxapi::VirtualDriveCreateRequest, kxapi::VirtualDriveCreateReply>(&Stub::VirtualDriveCreate, req);
  }
  uint32_t pd_flags(const kxapi::KovexConfig& rec, int id) {
    // A drive that is not in the record reads as having no flags, so a check for a set flag fails
    // on it instead of at() failing on the missing key.
    return rec.pd_map_v3().count(id) ? rec.pd_map_v3().at(id).flags() : 0;
  }
};

TEST_F(UnsavedChangeTest, EveryChangingRequestSaysTheChangeIsNotSaved) {
  // One step of the sequence. before may be null when the earlier steps already left what the
  // request needs; holds must be false until the request took effect, or it proves nothing.
  struct Case {
    const char* what;
    std::function<void()> before;  // set-up, while saves still work
    std::function<grpc::Status()> request;
    // The change, in a configuration record (the running one, then the saved one).
    std::function<bool(const kxapi::KovexConfig&)> holds;
  };
  // Captured by reference in the stop step, so it has to live as long as the table.
  const kxapi::Void none;
  // The order is part of the test: moving or dropping a step changes what the later ones find.
  // Drive 2 is made a spare, released again before the group is created from 0 and 1, and deleted
  // near the end.
  const Case cases[] = {
      {"create pd", nullptr, [&] { return create_pds({"kovex.fake:f0", "kovex.fake:f1", "kovex.fake:f2"}); },
       [](const kxapi::KovexConfig& r) { return r.pd_map_v3_size() == 3; }},
      {"pd locating", nullptr, [&] { return edit_pd(2, "locating", "start"); },
       [&](const kxapi::KovexConfig& r) { return (pd_flags(r, 2) & kxapi::PDF_LOCATING) != 0; }},
      {"pd hot spare", nullptr, [&] { return edit_pd(2, "hotspare", "global"); },
       [](const kxapi::KovexConfig& r) {
         // Global hot spares are listed under the key -1. The count comes first because at() needs
         // an existing key.
         return r.hotspares().count(-1) && r.hotspares().at(-1).pd_guids_size() == 1;
       }},
      {"create dg",
       [&] { ASSERT_TRUE(edit_pd(2, "hotspare", "none").ok()); },
       [&] {
         kxapi::DriveGroupCreateRequest req;
         req.add_pd_ids(0);
         req.add_pd_ids(1);
         req.set_mode(kxapi::DGM_RAID1);
         return send<kxapi::DriveGroupCreateRequest, kxapi::DriveGroupCreateReply>(&Stub::DriveGroupCreate, req);
       },
       [](const kxapi::KovexConfig& r) { return r.dg_map_size() == 1; }},
      {"dg rebuild speed", nullptr, [&] { return edit_dg(0, "rebuild_speed", "low"); },
       [](const kxapi::KovexConfig& r) { return r.dg_map().at(0).rebuild_speed() == kxapi::RBS_LOW; }},
      {"dg locating", nullptr, [&] { return edit_dg(0, "locating", "start"); },
       [&](const kxapi::KovexConfig& r) { return (pd_flags(r, 1) & kxapi::PDF_LOCATING) != 0; }},
      {"pd marker", nullptr, [&] { return edit_pd(0, "marker", "offline"); },
       [&](const kxapi::KovexConfig& r) { return (pd_flags(r, 0) & kxapi::PDF_DISABLED) != 0; }},
      {"replace pd",
       [&] {
         // A degraded group, as the member's offline marker left it.
         std::lock_guard g(svc->service_mutex);
         // Set by hand, as the marker step changed the drive's flag and the replacement needs a
         // group in this state. The guard ends with this function, before the request is sent.
         svc->dgs.at(0)->state = kxapi::DGS_DEGRADED;
       },
       [&] {
         kxapi::PhysicalDriveReplaceRequest req;
         // The group keeps its member number 0 and only the device behind it changes, so the check
         // looks for the new guid under the same id.
         req.set_old_pd(0);
         req.set_new_dev_id("kovex.fake:f3");
         return send<kxapi::PhysicalDriveReplaceRequest, kxapi::PhysicalDriveReplaceReply>(&Stub::PhysicalDriveReplace,
                                                                                          req);
       },
       [](const kxapi::KovexConfig& r) { return r.pd_map_v3().at(0).guid() == "kovex.fake:f3"; }},
      {"create vd", nullptr, [&] { return create_vd(0); },
       [](const kxapi::KovexConfig& r) { return r.dg_map().at(0).virtual_drives_map_size() == 1; }},
      {"vd stripe cache removed",
       [&] {
         // Two virtual drives, the second the first's cache, linked as the
         // start-up links them.
         ASSERT_TRUE(create_vd(0).ok());
         // The step before made virtual drive 0 and the call above made 1, so both lookups find
         // something. The mutex is taken only after that request has returned.
         KovexVirtualDrive* vd = svc->dgs.at(0)->find_vd(0);
         KovexVirtualDrive* cache = svc->dgs.at(0)->find_vd(1);
         std::lock_guard g(svc->service_mutex);
         // The link is kept in four places: a pointer in each of the two drives and an entry in
         // each of the service's two maps. All four are set so that the removal meets a consistent
         // pair.
         vd->cache_vd = cache;
         cache->cached_vd = vd;
         svc->cached_vds[cache->key] = vd;
         svc->vd_caches[vd->key] = cache;
         // The linked drive is put on record and saved while saves still work, so the -1 expected
         // after the request is a change made by it.
         config->update_virtual_drive(*vd);
         ASSERT_EQ(svc->commit_config(), 0);
       },
       [&] {
         kxapi::VirtualDriveEditRequest req;
         req.set_dg_id(0);
         req.set_vd_id(0);
         req.set_attr("stripecache");
         req.set_value("none");
         req.set_force(true);
         return send<kxapi::VirtualDriveEditRequest, kxapi::VirtualDriveEditReply>(&Stub::VirtualDriveEdit, req);
       },
       [](const kxapi::KovexConfig& r) { return r.dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id() == -1; }},
      {"delete vds", nullptr,
       [&] {
         kxapi::VirtualDriveDeleteRequest req;
         req.set_dg_id(0);
         // The former cache and the drive it served are deleted in one request, and the check
         // wants the group to have no virtual drive left.
         req.add_vd_ids(1);
         req.add_vd_ids(0);
         req.set_force(true);
         return send<kxapi::VirtualDriveDeleteRequest, kxapi::VirtualDriveDeleteReply>(&Stub::VirtualDriveDelete, req);
       },
       [](const kxapi::KovexConfig& r) { return r.dg_map().at(0).virtual_drives_map_size() == 0; }},
      {"dg rescue mode", [&] { svc->dgs.at(0)->flags |= kxapi::DGF_INCONSISTENT; },
       [&] { return edit_dg(0, "rescue_mode", "on"); },
       [](const kxapi::KovexConfig& r) { return (r.dg_map().at(0).flags() & kxapi::DGF_RESCUE) != 0; }},
      {"dg marker", nullptr, [&] { return edit_dg(0, "marker", "forced_online"); },
       [](const kxapi::KovexConfig& r) { return (r.dg_map().at(0).flags() & kxapi::DGF_INCONSISTENT) == 0; }},
      {"delete dg", nullptr,
       [&] {
         kxapi::DriveGroupDeleteRequest req;
         // The group has no virtual drives any more, since the earlier step deleted both.
         req.add_dg_ids(0);
         return send<kxapi::DriveGroupDeleteRequest, kxapi::DriveGroupDeleteReply>(&Stub::DriveGroupDelete, req);
       },
       [](const kxapi::KovexConfig& r) { return r.dg_map_size() == 0; }},
      {"delete pd", nullptr,
       [&] {
         kxapi::PhysicalDriveDeleteRequest req;
         // Drive 2 is neither a spare nor a group member at this point, so nothing else refers to
         // it.
         req.add_pd_ids(2);
         return send<kxapi::PhysicalDriveDeleteRequest, kxapi::PhysicalDriveDeleteReply>(&Stub::PhysicalDriveDelete,
                                                                                        req);
       },
       [](const kxapi::KovexConfig& r) { return r.pd_map_v3().count(2) == 0; }},
      {"led configuration",
       nullptr,
       [&] {
         kxapi::ConfigEditRequest req;
         req.set_type(kxapi::CT_LED);
         // Touching the field creates an empty LED part. That is a valid configuration, and the
         // check asks only for its presence.
         req.mutable_led_conf();
         return send<kxapi::ConfigEditRequest, kxapi::ConfigEditReply>(&Stub::ConfigEdit, req);
       },
       [](const kxapi::KovexConfig& r) { return r.has_led_conf(); }},
      {"sed key", nullptr,
       [&] {
         kxapi::ConfigEditRequest req;
         req.set_type(kxapi::CT_SED);
         (*(*req.mutable_sed_conf()->mutable_key_map())["kovex.fake:f1"].mutable_range_key())[0] = "secret";
         return send<kxapi::ConfigEditRequest, kxapi::ConfigEditReply>(&Stub::ConfigEdit, req);
       },
       [](const kxapi::KovexConfig& r) { return r.sed_conf().key_map().count("kovex.fake:f1") == 1; }},
      {"sed keys deleted", nullptr,
       [&] {
         kxapi::ConfigDeleteRequest req;
         req.set_type(kxapi::CT_SED);
         // The value 1 clears the whole key map, so no guid is needed.
         req.mutable_sed_req()->set_flags(1);
         return send<kxapi::ConfigDeleteRequest, kxapi::ConfigDeleteReply>(&Stub::ConfigDelete, req);
       },
       [](const kxapi::KovexConfig& r) { return r.sed_conf().key_map().empty(); }},
      {"led configuration deleted", nullptr,
       [&] {
         kxapi::ConfigDeleteRequest req;
         req.set_type(kxapi::CT_LED);
         return send<kxapi::ConfigDeleteRequest, kxapi::ConfigDeleteReply>(&Stub::ConfigDelete, req);
       },
       [](const kxapi::KovexConfig& r) { return !r.has_led_conf(); }},
      // The consistency-check manager here is a stand-in: the change is in it.
      {"cc schedule mode", nullptr,
       [&] {
         kxapi::CCSetScheduleModeRequest req;
         req.set_mode(kxapi::CCS_WEEKLY);
         return send<kxapi::CCSetScheduleModeRequest, kxapi::Void>(&Stub::CCSetScheduleMode, req);
       },
       [&](const kxapi::KovexConfig&) { return cc->mode == kxapi::CCS_WEEKLY; }},
      {"cc policy", nullptr,
       [&] {
         kxapi::CCSetPolicyRequest req;
         req.set_policy(kxapi::CCP_AUTO_FIX);
         return send<kxapi::CCSetPolicyRequest, kxapi::Void>(&Stub::CCSetPolicy, req);
       },
       [&](const kxapi::KovexConfig&) { return cc->pol == kxapi::CCP_AUTO_FIX; }},
      {"cc excluded groups", nullptr,
       [&] {
         kxapi::CCSetExcludedDGsRequest req;
         req.add_dg_ids(3);
         return send<kxapi::CCSetExcludedDGsRequest, kxapi::Void>(&Stub::CCSetExcludedDGs, req);
       },
       [&](const kxapi::KovexConfig&) { return cc->excluded == std::set<uint32_t>{3}; }},
      {"cc manual start", nullptr,
       [&] {
         kxapi::CCStartManualTaskRequest req;
         // The group was deleted steps ago; what is checked is that the id reaches the manager.
         req.add_dg_ids(1);
         return send<kxapi::CCStartManualTaskRequest, kxapi::Void>(&Stub::CCStartManualTask, req);
       },
       [&](const kxapi::KovexConfig&) { return cc->started_with == std::set<uint32_t>{1}; }},
      {"cc stop", nullptr,
       [&] { return send<kxapi::Void, kxapi::Void>(&Stub::CCStopCurrentTask, none); },
       [](const kxapi::KovexConfig&) { return true; }},
  };
  // For each step: prepare, block, send, check the running record, unblock, commit, check the
  // saved record. The path is free again at the end of each round, so the next preparation can
  // commit.
  for (const auto& c : cases) {
    // Names the step in a failure. Since the steps build on each other, the first one reported is
    // the one to look at.
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    // Only after the preparation, whose own requests and commits have to succeed.
    block_saves();
    const grpc::Status st = c.request();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    // The whole text is compared, so it must match the handlers' constant with nothing added for
    // the single request.
    EXPECT_EQ(st.error_message(), kNotSavedText);
    {
      // Taken after the request has returned: ConfigEdit and the other settings handlers lock this
      // same mutex, so holding it during the call would block them.
      std::lock_guard g(svc->service_mutex);
      EXPECT_TRUE(c.holds(config->rec()));  // in effect
      allow_saves();
      // No request is repeated here. The commit writes the record as it stands, which works only
      // if the failed save did not roll the change back.
      EXPECT_EQ(svc->commit_config(), 0);
    }
    EXPECT_TRUE(c.holds(saved_config()));  // the next commit saved it
  }
}

// The file is written but a member's copy is not: the request answers as it
// would have, the member whose internal I/O failed goes offline, and that
// loss is in the saved file before the answer (not only at the next commit).
TEST_F(UnsavedChangeTest, AFailedDriveCopyIsNoUnsavedChange) {
  auto p0 = add_pd(0, "nqn.test:p0");
  ASSERT_TRUE(p0);
  {
    std::lock_guard g(svc->service_mutex);
    // A good commit before the fault is set, so the failure below belongs to the commit made by
    // the request.
    ASSERT_EQ(svc->commit_config(), 0);
  }
  // The precondition: the test needs a drive that carries a metadata copy, otherwise there would
  // be no write to fail.
  ASSERT_TRUE(pd_state_has_metadata(p0->state));
  // Started after the first commit, so the lines found below come from the request.
  kovex_os_test::LogCapture log;
  m().driver().inject_fault({IOCTL_PCI_INTERNAL_IO, 1});  // the next copy's header
  kxapi::ConfigEditRequest req;
  // The key is for p1, a drive that was never added; keys are stored by guid without asking
  // whether such a drive exists. It also keeps the change apart from the drive that fails.
  req.set_type(kxapi::CT_SED);
  (*(*req.mutable_sed_conf()->mutable_key_map())["nqn.test:p1"].mutable_range_key())[0] = "secret";
  const grpc::Status st = send<kxapi::ConfigEditRequest, kxapi::ConfigEditReply>(&Stub::ConfigEdit, req);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(log.contains("Failed to write meta header to PD0 "));
  EXPECT_TRUE(log.contains("Failed to internal IO to PD0; mark offline"));
  // Read straight after the answer with no further commit, so both the key and the lost drive must
  // have been written by the request itself.
  const kxapi::KovexConfig saved = saved_config();
  EXPECT_EQ(saved.sed_conf().key_map().count("nqn.test:p1"), 1u);  // the change
  EXPECT_NE(pd_flags(saved, 0) & kxapi::PDF_DISABLED, 0u);          // and the loss, on record
  std::lock_guard g(svc->service_mutex);
  EXPECT_EQ(p0->state, kxapi::PDS_OFFLINE);
  // Equal epochs show that the running record has not moved past the file: marking the drive
  // offline left nothing waiting for a later commit.
  EXPECT_EQ(config->rec().config_epoch(), saved.config_epoch());
}

}  // namespace
