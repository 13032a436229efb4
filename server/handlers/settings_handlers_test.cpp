// Settings, events and consistency-check requests through a real channel:
// main paths, refusals with their codes, and the commit where one is made.
#include <gtest/gtest.h>

#include "server/handlers/handlers_test_util.h"

using namespace handlers_test;
using Stub = kxapi::KovexAPI::Stub;
using kovex_os_test::LogCapture;

namespace {

// Sends settings, event and consistency-check requests to a running server and compares the reply
// with what the server holds afterwards: the record in memory, the saved configuration, and the
// LED and consistency-check managers of the fixture. SetUp starts the server anew for each test,
// so the commit and kick counts can be checked as absolute numbers. A refused request is followed
// by checks that the counts and the stored values have not moved. The small helpers wrap the three
// settings calls, and edit and remove drop the reply because only the status matters there.
class SettingsTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    start(kMachine);
  }
  grpc::Status edit(const kxapi::ConfigEditRequest& req) {
    kxapi::ConfigEditReply r;
    return call(&Stub::ConfigEdit, req, r);
  }
  grpc::Status describe(kxapi::ConfigType type, kxapi::ConfigDescribeReply& r) {
    kxapi::ConfigDescribeRequest req;
    req.set_type(type);
    return call(&Stub::ConfigDescribe, req, r);
  }
  grpc::Status remove(const kxapi::ConfigDeleteRequest& req) {
    kxapi::ConfigDeleteReply r;
    return call(&Stub::ConfigDelete, req, r);
  }
  // Builds an edit with a single key. Indexing the protobuf map creates the drive's entry, so a
  // test can add further drives to the returned request in the same way before it sends it.
  kxapi::ConfigEditRequest sed_edit(const std::string& guid, uint32_t range, const std::string& key) {
    kxapi::ConfigEditRequest req;
    req.set_type(kxapi::CT_SED);
    (*(*req.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] = key;
    return req;
  }
};

TEST_F(SettingsTest, LedConfigurationIsAppliedStoredShownAndDeleted) {
  kxapi::ConfigEditRequest req;
  req.set_type(kxapi::CT_LED);
  req.mutable_led_conf()->set_vendor("Tessavolt");
  // One address goes with one domain: the two lists must have the same length, and an address
  // alone is refused in the table of unsound configurations below.
  req.mutable_led_conf()->add_led_bdf(0x3a0200);
  req.mutable_led_conf()->add_led_domain(0);
  ASSERT_TRUE(edit(req).ok());
  // The manager must have been given the configuration exactly once, in addition to the record and
  // the saved copy checked next.
  ASSERT_EQ(leds->applied.size(), 1u);
  EXPECT_EQ(leds->applied[0].vendor(), "Tessavolt");
  EXPECT_EQ(commits(), 1);
  // Read from the saved configuration, so this fails if the edit changed only the record in
  // memory.
  EXPECT_EQ(saved_config().led_conf().vendor(), "Tessavolt");

  kxapi::ConfigDescribeReply shown;
  ASSERT_TRUE(describe(kxapi::CT_LED, shown).ok());
  EXPECT_EQ(shown.led_conf().vendor(), "Tessavolt");

  kxapi::ConfigDeleteRequest del;
  del.set_type(kxapi::CT_LED);
  ASSERT_TRUE(remove(del).ok());
  EXPECT_FALSE(config->rec().has_led_conf());
  // One commit for the edit and one for the delete; the describe between them adds none.
  EXPECT_EQ(commits(), 2);
  auto st = describe(kxapi::CT_LED, shown);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "LED config does not exist");
  // Deleting again succeeds as well.
  EXPECT_TRUE(remove(del).ok());
}

TEST_F(SettingsTest, AnEmptyLedRecordIsStoredAndShown) {
  kxapi::ConfigEditRequest req;
  req.set_type(kxapi::CT_LED);
  // Only the type is set. The handler falls back to the default LED message, finds it valid and
  // stores it.
  ASSERT_TRUE(edit(req).ok());
  kxapi::ConfigDescribeReply shown;
  ASSERT_TRUE(describe(kxapi::CT_LED, shown).ok());
  // Presence and content are checked apart: the LED part has to be there, yet serialize to zero
  // bytes. A handler that took an empty record for a missing one would answer NOT_FOUND instead.
  EXPECT_TRUE(shown.has_led_conf());
  EXPECT_EQ(shown.led_conf().ByteSizeLong(), 0u);
}

TEST_F(SettingsTest, UnsoundLedConfigurationsAreRefusedUntouched) {
  // Each case starts from an empty configuration, which is valid by itself, so what make() adds is
  // the reason for the refusal.
  struct Case {
    const char* what;
    std::function<void(kxapi::LedConfig&)> make;
  } cases[] = {
      {"lists of different lengths", [](kxapi::LedConfig& c) { c.add_led_bdf(1); }},
      {"a pattern with no whole slot",
       [](kxapi::LedConfig& c) {
         auto& steps = (*c.mutable_special_pattern())[kxapi::LP_LOCATE];
         auto* s = steps.add_pattern_steps();
         s->set_type(kxapi::LT_ATTN);
         s->set_stat(kxapi::LS_ON);
         // A step of 100 ms is too short to fill one slot, so the pattern would have nothing to
         // show.
         s->set_ms(100);
       }},
      {"a pattern longer than a cycle",
       [](kxapi::LedConfig& c) {
         auto& steps = (*c.mutable_special_pattern())[kxapi::LP_LOCATE];
         auto* s = steps.add_pattern_steps();
         s->set_type(kxapi::LT_ATTN);
         s->set_stat(kxapi::LS_ON);
         // 9 * 125 gives a single step of 1125 ms, which is refused as longer than the cycle.
         s->set_ms(9 * 125);
       }},
      {"a state outside its field",
       [](kxapi::LedConfig& c) {
         // Both maps get a value for off, on and blink, which leaves the wrong bit as the fault.
         // The power map's 0x40 overlaps the attention values 0x40 and 0xC0 (0x80 + 0x40), while
         // its 3 and 1 overlap none of them.
         c.set_use_conf_addr(true);
         (*c.mutable_pwr_state())[kxapi::LS_OFF] = 3;
         (*c.mutable_pwr_state())[kxapi::LS_ON] = 1;
         (*c.mutable_pwr_state())[kxapi::LS_BLINK] = 0x40;  // an attention bit
         (*c.mutable_attn_state())[kxapi::LS_OFF] = 0xC0;
         (*c.mutable_attn_state())[kxapi::LS_ON] = 0x40;
         (*c.mutable_attn_state())[kxapi::LS_BLINK] = 0x80;
       }},
  };
  // All cases run against the same server, so one configuration that slipped through would show in
  // the checks after the loop.
  for (const auto& c : cases) {
    kxapi::ConfigEditRequest req;
    req.set_type(kxapi::CT_LED);
    c.make(*req.mutable_led_conf());
    auto st = edit(req);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.what;
    // The text comes from the validator; the test asks only that the client is told something.
    EXPECT_FALSE(st.error_message().empty()) << c.what;
  }
  // Neither the manager nor the record was touched, which holds because validation comes before
  // both are set.
  EXPECT_TRUE(leds->applied.empty());
  EXPECT_FALSE(config->rec().has_led_conf());
  EXPECT_EQ(commits(), 0);
}

TEST_F(SettingsTest, UnknownTypesAreRefusedWithoutACommit) {
  kxapi::ConfigEditRequest req;
  // CT_KOVEX is a declared type with the value 2, but none of the three handlers serves it.
  req.set_type(kxapi::CT_KOVEX);
  auto st = edit(req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Unknown config type: 2");
  kxapi::ConfigDescribeReply r;
  // The bare number 7 survives the channel and comes back in the text, so a client can see which
  // type was turned down.
  EXPECT_EQ(describe(static_cast<kxapi::ConfigType>(7), r).error_message(), "Unknown config type: 7");
  kxapi::ConfigDeleteRequest del;
  del.set_type(kxapi::CT_KOVEX);
  EXPECT_EQ(remove(del).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(commits(), 0);
}

TEST_F(SettingsTest, SedKeysAreStoredByRangeAndNeverShownOrLogged) {
  // The capture has to exist before the first edit, or lines logged by the edits would be missed.
  LogCapture log;
  ASSERT_TRUE(edit(sed_edit("nqn.test:p0", 0, "secret-zero")).ok());
  ASSERT_TRUE(edit(sed_edit("nqn.test:p0", 1, "secret-one")).ok());
  ASSERT_TRUE(edit(sed_edit("nqn.test:p0", 1, "secret-one-b")).ok());  // replaces range 1 only
  ASSERT_TRUE(edit(sed_edit("nqn.test:p1", 0, "secret-p1")).ok());
  EXPECT_EQ(config->get_sed_key("nqn.test:p0", 0), "secret-zero");
  EXPECT_EQ(config->get_sed_key("nqn.test:p0", 1), "secret-one-b");

  kxapi::ConfigDescribeReply r;
  ASSERT_TRUE(describe(kxapi::CT_SED, r).ok());
  // Three keys are stored, but p0 holds two of them under ranges 0 and 1 and is listed once.
  ASSERT_EQ(r.sed_reply().guids_size(), 2);
  EXPECT_EQ(r.sed_reply().guids(0), "nqn.test:p0");
  EXPECT_EQ(r.sed_reply().guids(1), "nqn.test:p1");
  // The whole serialized reply is searched, so a key in any field would be found. Each key stored
  // above contains the word "secret" and no guid does.
  EXPECT_EQ(r.SerializeAsString().find("secret"), std::string::npos);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

  // An empty key map still commits; an entry without a guid stores nothing.
  const int before = commits();
  // Without a SED part both loops of the handler run over an empty map, and control still reaches
  // the commit.
  kxapi::ConfigEditRequest empty;
  empty.set_type(kxapi::CT_SED);
  EXPECT_TRUE(edit(empty).ok());
  EXPECT_EQ(commits(), before + 1);
  // The guid is empty but a key is present, so the check refuses the request and the commit count
  // stays at before + 1.
  EXPECT_EQ(edit(sed_edit("", 0, "x")).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(commits(), before + 1);
}

// A password whose stored form would not be text the configuration can hold
// (common for non-ASCII passwords) refuses the whole request, naming the
// drive: no key of it is stored, none is dropped silently.
TEST_F(SettingsTest, AKeyThatCannotBeStoredRefusesTheWholeRequest) {
  // The two escaped bytes are the UTF-8 form of one letter. The second escape ends before the s,
  // which is not a hex digit.
  const std::string bad = "p\xC3\xA4sswort";  // "pässwort"
  // The precondition of the test: if this key could be stored, the refusal below would have no
  // cause.
  ASSERT_FALSE(KovexConfig::can_store_sed_key("nqn.test:p1", bad));
  ASSERT_TRUE(edit(sed_edit("nqn.test:p0", 0, "kept")).ok());
  const int before = commits();
  // The request mixes a replacement for p0, the bad key for p1 and a good key for p2. The map may
  // yield them in any order, so p0 or p2 can come before p1; checking all entries before storing
  // is what keeps the result the same in each order.
  kxapi::ConfigEditRequest req = sed_edit("nqn.test:p1", 0, bad);
  (*(*req.mutable_sed_conf()->mutable_key_map())["nqn.test:p0"].mutable_range_key())[0] = "replacement";
  (*(*req.mutable_sed_conf()->mutable_key_map())["nqn.test:p2"].mutable_range_key())[0] = "fine";
  const grpc::Status st = edit(req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "The SED key for nqn.test:p1 cannot be stored; choose another password");
  // Had the handler stored while it was checking, this could read "replacement".
  EXPECT_EQ(config->get_sed_key("nqn.test:p0", 0), "kept");
  EXPECT_FALSE(config->has_sed_key("nqn.test:p1", 0));
  EXPECT_FALSE(config->has_sed_key("nqn.test:p2", 0));
  EXPECT_EQ(commits(), before);
}

TEST_F(SettingsTest, SedDeletionWorksOnRangeZeroOrEverything) {
  ASSERT_TRUE(edit(sed_edit("nqn.test:p0", 0, "k0")).ok());
  ASSERT_TRUE(edit(sed_edit("nqn.test:p0", 3, "k3")).ok());
  // p1 gets a key for range 3 only, so the later delete, which looks at range 0, finds nothing for
  // it.
  ASSERT_TRUE(edit(sed_edit("nqn.test:p1", 3, "k3")).ok());

  kxapi::ConfigDeleteRequest del;
  del.set_type(kxapi::CT_SED);
  del.mutable_sed_req()->set_guid("nqn.test:p0");
  del.mutable_sed_req()->set_range(3);  // not consulted: range 0 goes
  ASSERT_TRUE(remove(del).ok());
  EXPECT_FALSE(config->has_sed_key("nqn.test:p0", 0));
  EXPECT_TRUE(config->has_sed_key("nqn.test:p0", 3));

  const int before = commits();
  del.mutable_sed_req()->set_guid("nqn.test:p1");
  // Refused although p1 does have a key, because the lookup is for range 0. The refusal comes
  // before the commit.
  auto st = remove(del);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "nqn.test:p1 not found in SED key map");
  EXPECT_EQ(commits(), before);

  del.mutable_sed_req()->set_flags(1);
  // With flags at 1 the guid is not looked up, so an unknown drive does not stop the wipe.
  del.mutable_sed_req()->set_guid("nqn.unknown");
  ASSERT_TRUE(remove(del).ok());
  EXPECT_EQ(config->rec().sed_conf().key_map_size(), 0);
  kxapi::ConfigDescribeReply r;
  ASSERT_TRUE(describe(kxapi::CT_SED, r).ok());
  // The handler creates the SED reply only when it adds a guid. With an empty map it adds none, so
  // the answer is OK with no value set at all.
  EXPECT_EQ(r.value_case(), kxapi::ConfigDescribeReply::VALUE_NOT_SET);
}

TEST_F(SettingsTest, EventsAreListedByRangeAndSeverityAndPurged) {
  auto db = svc->event_db;
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "1"}}), 0);  // info
  ASSERT_EQ(db->add_event(20010, {{"dg_id", "2"}}), 0);  // info
  std::vector<EventRecord> all;
  // ~0ull is the largest 64-bit value, so the window from 0 has no practical upper end.
  ASSERT_EQ(db->list_events(0, ~0ull, 0, all), 0);
  ASSERT_EQ(all.size(), 2u);
  // The request's window starts at the first event's own time, and the 10 added below leaves room
  // for the second event to carry a later one.
  const uint64_t t = all[0].epoch;

  kxapi::EventListRequest req;
  req.set_starttime(t);
  req.set_endtime(t + 10);
  kxapi::EventListReply rep;
  ASSERT_TRUE(call(&Stub::EventList, req, rep).ok());
  ASSERT_EQ(rep.event_list_size(), 2);
  EXPECT_EQ(rep.event_list(0).event_type(), 10007u);
  EXPECT_EQ(rep.event_list(0).event_keys().at("pd_id"), "1");
  EXPECT_EQ(rep.event_list(0).severity(), kxapi::EVS_INFO);

  // Both events are of severity info, so the same window filtered for warnings is empty.
  req.set_severity(kxapi::EVS_WARN);
  rep.Clear();
  ASSERT_TRUE(call(&Stub::EventList, req, rep).ok());
  EXPECT_EQ(rep.event_list_size(), 0);

  req.set_severity(kxapi::EVS_ALL);
  // The start t + 5 lies after the end t. That is answered as an empty list with OK, not as an
  // error.
  req.set_starttime(t + 5);
  req.set_endtime(t);  // start after end
  ASSERT_TRUE(call(&Stub::EventList, req, rep).ok());
  EXPECT_EQ(rep.event_list_size(), 0);

  kxapi::EventDeleteRequest del;
  // One of the two events goes, so one is left; the request with 0 entries below then removes
  // whatever remains.
  del.set_entries(1);
  kxapi::Void v;
  ASSERT_TRUE(call(&Stub::EventDelete, del, v).ok());
  EXPECT_EQ(db->count_events(), 1);
  del.set_entries(0);
  ASSERT_TRUE(call(&Stub::EventDelete, del, v).ok());
  EXPECT_EQ(db->count_events(), 0);
  // Events are kept apart from the configuration, so purging them commits nothing.
  EXPECT_EQ(commits(), 0);
}

TEST_F(SettingsTest, EventRequestsWithoutAnEventLog) {
  // Takes the event log away from the running service: listing and purging then fail, each with
  // its own text.
  svc->event_db.reset();
  kxapi::EventListReply el;
  auto st = call(&Stub::EventList, kxapi::EventListRequest(), el);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Failed to retrieve events from Event DB");
  kxapi::Void v;
  st = call(&Stub::EventDelete, kxapi::EventDeleteRequest(), v);
  EXPECT_EQ(st.error_message(), "Failed to purge events from Event DB");
  // The catalogue is still served, also while the service is not ready: the
  // one the event log would open with.
  svc->ready = false;
  kxapi::EventJsonReply ej;
  ASSERT_TRUE(call(&Stub::EventJson, kxapi::EventJsonRequest(), ej).ok());
  EXPECT_EQ(ej.eventjson_map_size(), 74);
  EXPECT_EQ(ej.eventjson_map().at("tv.raid.pd.created").code(), 10007u);
  // The file is written while the server runs, and the next request already serves it. It replaces
  // the catalogue instead of adding to it: 74 entries become 1.
  std::ofstream(root_ + "/none.json") << R"({"tv.raid.only": {"code": 5, "severity": "fatal", "messages": {"3": "t"}}})";
  ej.Clear();
  ASSERT_TRUE(call(&Stub::EventJson, kxapi::EventJsonRequest(), ej).ok());
  ASSERT_EQ(ej.eventjson_map_size(), 1);
  EXPECT_EQ(ej.eventjson_map().at("tv.raid.only").severity(), "fatal");
}

TEST_F(SettingsTest, EventCatalogueIsServedWhole) {
  kxapi::EventJsonReply ej;
  ASSERT_TRUE(call(&Stub::EventJson, kxapi::EventJsonRequest(), ej).ok());
  // Comparing with the size of the event log's own catalogue shows that no entry is dropped on the
  // way to the client.
  EXPECT_EQ(ej.eventjson_map_size(), static_cast<int>(svc->event_db->catalogue_by_key().size()));
  ASSERT_TRUE(ej.eventjson_map().count("tv.raid.pd.created"));
  EXPECT_EQ(ej.eventjson_map().at("tv.raid.pd.created").code(), 10007u);
}

TEST_F(SettingsTest, ConsistencyCheckSettings) {
  kxapi::Void v;
  kxapi::CCSetScheduleModeRequest mode;
  mode.set_mode(kxapi::CCS_WEEKLY);
  mode.set_base_epoch(1700000000);
  ASSERT_TRUE(call(&Stub::CCSetScheduleMode, mode, v).ok());
  EXPECT_EQ(cc->mode, static_cast<uint32_t>(kxapi::CCS_WEEKLY));
  EXPECT_EQ(cc->base, 1700000000u);

  kxapi::CCSetExcludedDGsRequest ex;
  // The repeated 3 collapses, because the ids end up in a set: 3, 1, 3 becomes {1, 3}.
  for (uint32_t id : {3u, 1u, 3u}) ex.add_dg_ids(id);
  ASSERT_TRUE(call(&Stub::CCSetExcludedDGs, ex, v).ok());
  EXPECT_EQ(cc->excluded, (std::set<uint32_t>{1, 3}));

  kxapi::CCSetPolicyRequest pol;
  pol.set_policy(kxapi::CCP_AUTO_FIX);
  ASSERT_TRUE(call(&Stub::CCSetPolicy, pol, v).ok());
  EXPECT_EQ(cc->pol, static_cast<uint32_t>(kxapi::CCP_AUTO_FIX));
  for (int bad : {6, -1, 12345}) {
    mode.set_mode(static_cast<kxapi::CCScheduleMode>(bad));
    // A base time of 1 goes along with each bad mode, so the check of cc->base after the loop
    // would expose a handler that stored the base before refusing the mode.
    mode.set_base_epoch(1);
    auto st = call(&Stub::CCSetScheduleMode, mode, v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << bad;
    EXPECT_EQ(st.error_message(), "Invalid CC schedule mode: " + std::to_string(bad));
  }
  EXPECT_EQ(cc->mode, static_cast<uint32_t>(kxapi::CCS_WEEKLY));
  EXPECT_EQ(cc->base, 1700000000u);
  // One commit each for the mode, the excluded groups and the policy; the three refused modes add
  // none, and none of these settings causes a kick.
  EXPECT_EQ(commits(), 3);
  EXPECT_EQ(kicks(), 0);

  // 0 is refused as a standing policy, whereas a manual start is accepted with its policy left
  // unset, as the next test shows.
  for (int bad : {0, 3, -1}) {
    pol.set_policy(static_cast<kxapi::CCPolicy>(bad));
    auto st = call(&Stub::CCSetPolicy, pol, v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << bad;
  }
  EXPECT_EQ(cc->pol, static_cast<uint32_t>(kxapi::CCP_AUTO_FIX));
  EXPECT_EQ(commits(), 3);

  kxapi::CCDescribeReply d;
  cc->next_epoch = 1700600000;
  cc->task.set_running(true);
  // The task names groups 0 and 2, but only group 0 is put into the service below, so 2 stands for
  // a group deleted since the task began.
  cc->task.add_sub_tasks()->set_dg_id(0);
  cc->task.add_sub_tasks()->set_dg_id(2);
  cc->task.mutable_sub_tasks(1)->set_dg_uuid(77);
  // 4242 is the id the reply must show for group 0, whose sub-task has none of its own.
  auto dg = std::make_shared<KovexDriveGroup>(0, kxapi::DGM_RAID1, 0, std::vector<std::shared_ptr<KovexPhysicalDrive>>{},
                                              nullptr, nullptr, 0, 4242, KOVEX_NO_POS, kxapi::RBS_HIGH);
  svc->dgs[0] = dg;
  ASSERT_TRUE(call(&Stub::CCDescribe, v, d).ok());
  EXPECT_EQ(d.schedule_mode(), kxapi::CCS_WEEKLY);
  EXPECT_EQ(d.schedule_base_epoch(), 1700000000);
  ASSERT_EQ(d.excluded_dgs_size(), 2);
  // The set yields its ids in ascending order, whatever order they were sent in.
  EXPECT_EQ(d.excluded_dgs(0), 1u);
  EXPECT_EQ(d.excluded_dgs(1), 3u);
  EXPECT_EQ(d.cc_policy(), kxapi::CCP_AUTO_FIX);
  EXPECT_EQ(d.next_schedule_epoch(), 1700600000);
  ASSERT_EQ(d.cur_task().sub_tasks_size(), 2);
  EXPECT_EQ(d.cur_task().sub_tasks(0).dg_uuid(), 4242u);  // the live group's id
  EXPECT_EQ(d.cur_task().sub_tasks(1).dg_uuid(), 77u);    // a deleted group keeps the task's
  EXPECT_EQ(cc->task.sub_tasks(0).dg_uuid(), 0u);         // the manager's task is not changed
  svc->dgs.clear();
}

TEST_F(SettingsTest, ConsistencyCheckTasks) {
  kxapi::Void v;
  kxapi::CCStartManualTaskRequest start_req;
  start_req.add_dg_ids(2);
  start_req.add_dg_ids(1);
  ASSERT_TRUE(call(&Stub::CCStartManualTask, start_req, v).ok());
  EXPECT_EQ(cc->started_with, (std::set<uint32_t>{1, 2}));
  // No policy was set in the request, and the manager receives CCP_NONE.
  EXPECT_EQ(cc->started_policy, static_cast<uint32_t>(kxapi::CCP_NONE));
  EXPECT_EQ(commits(), 1);
  EXPECT_EQ(kicks(), 1);

  // The manager's result decides the answer: -16 becomes ALREADY_EXISTS and -2 becomes NOT_FOUND,
  // each with its own text.
  cc->start_result = -16;
  auto st = call(&Stub::CCStartManualTask, start_req, v);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(st.error_message(), "Failed to start manual CC: Another CC task is running.");
  cc->start_result = -2;
  st = call(&Stub::CCStartManualTask, start_req, v);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Failed to start manual CC: No suitable DGs for CC.");
  // Back to success, so that the policy 9 is the only thing left that can cause the refusal.
  cc->start_result = 0;
  start_req.set_policy(static_cast<kxapi::CCPolicy>(9));
  EXPECT_EQ(call(&Stub::CCStartManualTask, start_req, v).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Still the counts of the first start: the three failed ones neither committed nor kicked.
  EXPECT_EQ(commits(), 1);
  EXPECT_EQ(kicks(), 1);

  // A stop that finds a task commits and kicks once, which brings both counts to 2; the failed
  // stop below leaves them there.
  ASSERT_TRUE(call(&Stub::CCStopCurrentTask, v, v).ok());
  EXPECT_EQ(kicks(), 2);
  cc->stop_result = -2;
  st = call(&Stub::CCStopCurrentTask, v, v);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Failed to stop current CC: No running CC task.");
  EXPECT_EQ(commits(), 2);
  EXPECT_EQ(kicks(), 2);
}

}  // namespace
