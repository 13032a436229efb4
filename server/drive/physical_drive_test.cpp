// The physical drive model: state derivation, markers, group membership,
// rebuild progress, the shared-page mirror, events, reset and disable, and
// the queue-pair set-up.
#include "server/drive/physical_drive.h"

#include <gtest/gtest.h>

#include "server/drive/drive_test_util.h"
#include "server/drive/model_enums.h"
#include "server/os/os_test_env.h"

using namespace drive_test;
using kovex_os_test::LogCapture;

namespace {

constexpr uint32_t USED = kxapi::PDF_USED, ERR = kxapi::PDF_ERROR, DIS = kxapi::PDF_DISABLED,
                   DEG = kxapi::PDF_DEGRADED, SPARE = kxapi::PDF_HOTSPARE;

// Two kinds are built because the record's flags are filtered by pd_type: the fake drive loses
// PDF_DBLFWD but keeps PDF_VWC_OFF, while the NVMe PCI drive at the end keeps PDF_DBLFWD. The
// state reads 0 because nothing has called refresh_state yet.
TEST(PhysicalDrive, ConstructionCopiesTheRecord) {
  auto cfg = pd_config(7, "kovex.fake:x", kxapi::PDT_FAKE, kxapi::PDF_DBLFWD | kxapi::PDF_VWC_OFF);
  cfg.set_dg_id(2);
  cfg.set_rebuild_pos(1234);
  cfg.set_sed_key("k");
  cfg.set_timeout_ms(3000);
  cfg.set_restricted_nr_sects(99);
  cfg.set_uuid(0xABCDEF);
  TestDrive d(cfg);
  EXPECT_EQ(d.pd_id, 7u);
  EXPECT_EQ(d.dg_id, 2);
  EXPECT_EQ(d.guid, "kovex.fake:x");
  EXPECT_EQ(d.flags, static_cast<uint32_t>(kxapi::PDF_VWC_OFF));  // doorbell forwarding is NVMe PCI only
  EXPECT_EQ(d.rebuild_pos, 1234u);
  EXPECT_EQ(d.sed_key, "k");
  EXPECT_EQ(d.timeout_ms, 3000u);
  EXPECT_EQ(d.restricted_nr_sects, 99u);
  EXPECT_EQ(d.uuid, 0xABCDEFu);
  EXPECT_EQ(d.state, 0);
  EXPECT_EQ(d.kernel_id, -1);
  EXPECT_EQ(d.serial, "N/A");
  EXPECT_EQ(d.led_slot, -1);
  EXPECT_EQ(d.slot_address, 0xFFFFFFFFull);
  TestDrive nvme(pd_config(1, "nqn.x", kxapi::PDT_NVME_PCI, kxapi::PDF_DBLFWD));
  EXPECT_EQ(nvme.flags, static_cast<uint32_t>(kxapi::PDF_DBLFWD));
}

// The rows fix the precedence of the derivation: disabled beats error, error beats hotspare and
// degraded, and degraded turns a used drive into a rebuilding one. Mode 0 cannot leave
// PDS_MISSING, so a returning drive needs mode 1.
TEST(PhysicalDrive, StateDerivationTable) {
  struct Case {
    uint32_t flags;
    int mode;
    int start_state;
    int want;
  } cases[] = {
      {0, 0, 0, kxapi::PDS_UNCONFIGURED_GOOD},
      {SPARE, 0, 0, kxapi::PDS_HOTSPARE},
      {ERR, 0, 0, kxapi::PDS_UNCONFIGURED_BAD},
      {ERR | SPARE, 0, 0, kxapi::PDS_UNCONFIGURED_BAD},
      {USED, 0, 0, kxapi::PDS_ONLINE},
      {USED | DEG, 0, 0, kxapi::PDS_REBUILD},
      {USED | ERR, 0, 0, kxapi::PDS_FAILED},
      {USED | ERR | DEG, 0, 0, kxapi::PDS_FAILED},
      {DIS | USED | ERR, 0, 0, kxapi::PDS_OFFLINE},  // disabled wins over everything
      {DIS, 0, 0, kxapi::PDS_OFFLINE},
      {USED, 0, kxapi::PDS_MISSING, kxapi::PDS_MISSING},  // missing is sticky
      {USED, 1, kxapi::PDS_MISSING, kxapi::PDS_ONLINE},   // until the drive comes back
      {USED, -1, kxapi::PDS_ONLINE, kxapi::PDS_MISSING},
      {0, 1, kxapi::PDS_ONLINE, kxapi::PDS_UNCONFIGURED_GOOD},
  };
  for (const auto& c : cases) {
    TestDrive d(pd_config(0, "g"));
    // Flags and state are written straight into the fields, so that a row can start from a state
    // such as PDS_MISSING without an earlier transition shaping it.
    d.flags = c.flags;
    d.state = c.start_state;
    d.refresh_state(c.mode);
    EXPECT_EQ(d.state, c.want) << "flags " << c.flags << " mode " << c.mode << " from " << c.start_state;
  }
}

TEST(PhysicalDrive, ChangeClassesEventsAndNotifications) {
  EventLogScope events;
  std::vector<std::vector<kxapiv2::ResourceType>> notified;
  // The callback holds a reference to the local `notified`, so the links must be replaced by empty
  // ones before this test's locals go away, which its last statement does.
  set_drive_model_links({[&](const std::vector<kxapiv2::ResourceType>& t) { notified.push_back(t); }, {}, {}});
  TestDrive d(pd_config(3, "g"));
  EXPECT_EQ(d.refresh_state(0), 1);  // unknown -> unconfigured good: neither in use
  EXPECT_EQ(d.bind_to_dg(1, 0), 2);  // comes into use
  EXPECT_EQ(d.state, kxapi::PDS_ONLINE);
  EXPECT_EQ(d.refresh_state(0), 0);  // no change: no event, still a notification
  EXPECT_EQ(d.set_marker(kxapi::PDM_BAD), 3);  // goes out of use
  EXPECT_EQ(d.state, kxapi::PDS_FAILED);
  // Four refreshes ran but one of them changed nothing: the LED follows changes of state (3),
  // while the notification goes out on each refresh (4).
  EXPECT_EQ(d.led_updates, 3);
  EXPECT_EQ(notified.size(), 4u);
  for (const auto& n : notified) EXPECT_EQ(n, std::vector<kxapiv2::ResourceType>{kxapiv2::KOVEX_PD});
  auto rows = events.events();
  // Row 0 is the first derivation, to unconfigured good. Rows 1 and 2 are the bind and the bad
  // marker, whose st_old is the state before the step.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].first, pd_state_event_code(kxapi::PDS_ONLINE));
  EXPECT_EQ(rows[1].second.at("pd_id"), "3");
  EXPECT_EQ(rows[1].second.at("st_old"), "unconfigured good");
  EXPECT_EQ(rows[2].second.at("st_old"), "online");
  // A state without an event code (hotspare) leaves no row; the event log
  // names it as an unknown type.
  d.set_marker(kxapi::PDM_GOOD);
  // After PDM_GOOD the drive is still a degraded member. Unbinding takes it back to unconfigured
  // good, and clearing the log afterwards leaves the hotspare step as the sole source of what is
  // counted below.
  d.unbind_from_dg();
  events.clear();
  d.flags |= kxapi::PDF_HOTSPARE;
  LogCapture log;
  EXPECT_EQ(d.refresh_state(0), 1);
  EXPECT_EQ(d.state, kxapi::PDS_HOTSPARE);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(log.count("error: Event type -1 not found. Event will NOT be logged."), 1u);
  set_drive_model_links({});
}

// PDM_BAD adds PDF_DEGRADED to a used drive but not to an unused one, and PDM_GOOD takes away just
// the error bit, so a member that failed comes back through PDS_REBUILD. PDM_OFFLINE leaves the
// degraded bit alone, so PDM_ONLINE leads straight back to PDS_ONLINE.
TEST(PhysicalDrive, MarkersTable) {
  struct Case {
    uint32_t flags;
    int marker;
    int result;  // -1 already so, -2 unknown, else >= 0
    uint32_t want_flags;
    int want_state;
  } cases[] = {
      {USED, kxapi::PDM_OFFLINE, 3, USED | DIS, kxapi::PDS_OFFLINE},
      {USED | DIS, kxapi::PDM_OFFLINE, -1, USED | DIS, kxapi::PDS_OFFLINE},
      {USED | DIS, kxapi::PDM_ONLINE, 2, USED, kxapi::PDS_ONLINE},
      {USED, kxapi::PDM_ONLINE, -1, USED, kxapi::PDS_ONLINE},
      {USED, kxapi::PDM_BAD, 3, USED | ERR | DEG, kxapi::PDS_FAILED},
      {0, kxapi::PDM_BAD, 1, ERR, kxapi::PDS_UNCONFIGURED_BAD},
      {USED | ERR, kxapi::PDM_BAD, -1, USED | ERR, kxapi::PDS_FAILED},
      {USED | ERR | DEG, kxapi::PDM_GOOD, 2, USED | DEG, kxapi::PDS_REBUILD},
      {USED, kxapi::PDM_GOOD, -1, USED, kxapi::PDS_ONLINE},
      {USED, 9, -2, USED, kxapi::PDS_ONLINE},
      {USED, kxapi::PDM_UNKNOWN, -2, USED, kxapi::PDS_ONLINE},
  };
  for (const auto& c : cases) {
    TestDrive d(pd_config(0, "g"));
    d.flags = c.flags;
    // 77 is a position no marker would set, which tells a position that was zeroed from one that
    // was left alone.
    d.rebuild_pos = 77;
    // The state has to match the flags before the marker is set, because results 1, 2 and 3
    // compare whether the drive was in use before and after.
    d.refresh_state(0);
    EXPECT_EQ(d.set_marker(c.marker), c.result) << c.flags << "/" << c.marker;
    EXPECT_EQ(d.flags, c.want_flags) << c.flags << "/" << c.marker;
    EXPECT_EQ(d.state, c.want_state) << c.flags << "/" << c.marker;
    // An accepted offline or bad marker restarts the position at 0, even on an unused drive. A
    // refused marker (-1 or -2) must leave 77 in place.
    const bool zeroed = c.result >= 0 && (c.marker == kxapi::PDM_OFFLINE || c.marker == kxapi::PDM_BAD);
    EXPECT_EQ(d.rebuild_pos, zeroed ? 0u : 77u);
  }
}

// io_error is sticky across going offline and is dropped when the drive comes back into use. Both
// ways back are tried: the online marker, and a return after having been missing.
TEST(PhysicalDrive, OnlineMarkerAndReturnClearTheInternalIoFailure) {
  TestDrive d(pd_config(0, "g"));
  d.bind_to_dg(0, 0);
  d.io_error = 1;
  d.set_marker(kxapi::PDM_OFFLINE);
  EXPECT_EQ(d.io_error, 1);  // still failed while offline
  d.set_marker(kxapi::PDM_ONLINE);
  EXPECT_EQ(d.io_error, 0);
  d.io_error = 1;
  d.refresh_state(PD_REFRESH_MISSING);
  d.refresh_state(PD_REFRESH_RETURNED);
  EXPECT_EQ(d.io_error, 0);
}

// The page is indexed by kernel_id, not by pd_id: state words are 4 bytes each from 2320 and
// rebuild positions 8 bytes each from 2448. For instance 5 that is byte 2340 and byte 2488,
// although the drive's pd_id is 2.
TEST(PhysicalDrive, SharedPageMirrorAndRebuild) {
  Page page;
  TestDrive d(pd_config(2, "g"), page.ipc());
  d.kernel_id = 5;
  d.bind_to_dg(0, 1);
  EXPECT_EQ(d.state, kxapi::PDS_REBUILD);
  EXPECT_EQ(get<uint32_t>(page.bytes + 2320 + 4 * 5), static_cast<uint32_t>(kxapi::PDS_REBUILD));
  EXPECT_EQ(get<uint64_t>(page.bytes + 2448 + 8 * 5), 0u);
  d.update_rebuild_progress(4096);
  EXPECT_EQ(d.rebuild_pos, 4096u);
  EXPECT_EQ(get<uint64_t>(page.bytes + 2448 + 8 * 5), 4096u);
  // Ending the rebuild clears the position to KOVEX_NO_POS in both the model and the page, so that
  // a finished drive does not look as if it had stopped at 4096.
  d.finish_rebuild();
  EXPECT_EQ(d.state, kxapi::PDS_ONLINE);
  EXPECT_EQ(d.rebuild_pos, KOVEX_NO_POS);
  EXPECT_EQ(get<uint64_t>(page.bytes + 2448 + 8 * 5), KOVEX_NO_POS);
  EXPECT_EQ(get<uint32_t>(page.bytes + 2320 + 4 * 5), static_cast<uint32_t>(kxapi::PDS_ONLINE));
  {
    LogCapture log;
    d.update_rebuild_progress(1);  // not rebuilding: logged only
    EXPECT_TRUE(log.contains("error: Update rebuild progress on PD state: online"));
    EXPECT_EQ(d.rebuild_pos, KOVEX_NO_POS);
  }
  // Without an instance the page is not touched.
  Page other;
  // kernel_id is still -1 here. Used as an index it would hit the entry before the table, so the
  // bind must leave the whole page at zero.
  TestDrive loose(pd_config(3, "h"), other.ipc());
  loose.bind_to_dg(0, 0);
  for (uint8_t b : other.bytes) ASSERT_EQ(b, 0);
}

// What the kernels report into the condition word (3 failed, 6 missing) is
// not overwritten by a refresh while the drive is still in use: only the
// drive's own state, once it is failed or gone, or out of use, replaces it.
TEST(PhysicalDrive, ARefreshKeepsAnUnreadReportOfTheKernels) {
  Page page;
  auto word = [&] { return get<uint32_t>(page.bytes + 2320 + 4 * 5); };
  auto report = [&](uint32_t v) { std::memcpy(page.bytes + 2320 + 4 * 5, &v, 4); };
  report(kPDConditionFailed);  // another drive's history at this instance
  TestDrive d(pd_config(2, "g"), page.ipc());
  d.kernel_id = 5;
  // This drive has not yet written to instance 5, so the 3 found there cannot be a report about it
  // and the first write replaces it. From then on a 3 or 6 that the drive did not write itself
  // counts as a report.
  d.bind_to_dg(0, 1);
  EXPECT_EQ(word(), static_cast<uint32_t>(kxapi::PDS_REBUILD));

  // The last rebuild window's target write failed; the end is taken first.
  report(kPDConditionFailed);
  // The model goes online while the word keeps the failure. If the refresh overwrote the word
  // here, the failed write would be lost before anyone had acted on it.
  d.finish_rebuild();
  EXPECT_EQ(d.state, kxapi::PDS_ONLINE);
  EXPECT_EQ(word(), kPDConditionFailed);
  d.refresh_state(PD_REFRESH_DERIVE);
  EXPECT_EQ(word(), kPDConditionFailed);
  // Taken: the drive is failed, and the word is its own from then on.
  d.set_marker(kxapi::PDM_BAD);
  EXPECT_EQ(word(), static_cast<uint32_t>(kxapi::PDS_FAILED));
  // The failed value in the word is now one the drive wrote itself, so the next state may replace
  // it, unlike the reported one above.
  d.set_marker(kxapi::PDM_GOOD);
  EXPECT_EQ(d.state, kxapi::PDS_REBUILD);
  EXPECT_EQ(word(), static_cast<uint32_t>(kxapi::PDS_REBUILD));

  // A removal report outlives a refresh in use, and is moot once the drive is out of use.
  report(kPDConditionMissing);
  d.update_rebuild_progress(64);
  d.refresh_state(PD_REFRESH_DERIVE);
  EXPECT_EQ(word(), kPDConditionMissing);
  EXPECT_EQ(get<uint64_t>(page.bytes + 2448 + 8 * 5), 64u);  // the position still goes through
  // Going offline takes the drive out of use, which ends the protection of the report: the word
  // changes from missing to offline.
  d.set_marker(kxapi::PDM_OFFLINE);
  EXPECT_EQ(word(), static_cast<uint32_t>(kxapi::PDS_OFFLINE));
}

// A member that is in use passes through mark_degraded_if_unused untouched. One that is missing
// gets PDF_DEGRADED and position 0, so when it returns it is rebuilt from the start instead of
// going straight online with stale data.
TEST(PhysicalDrive, MembershipAndDegradedMark) {
  TestDrive d(pd_config(0, "g"));
  d.bind_to_dg(3, 0);
  EXPECT_EQ(d.dg_id, 3);
  EXPECT_TRUE(d.mark_degraded_if_unused());
  EXPECT_FALSE(d.flags & DEG);
  d.refresh_state(PD_REFRESH_MISSING);
  d.rebuild_pos = 55;
  EXPECT_FALSE(d.mark_degraded_if_unused());
  EXPECT_TRUE(d.flags & DEG);
  EXPECT_EQ(d.rebuild_pos, 0u);
  EXPECT_EQ(d.state, kxapi::PDS_MISSING);  // unchanged until it is in use again
  d.refresh_state(PD_REFRESH_RETURNED);
  EXPECT_EQ(d.state, kxapi::PDS_REBUILD);
  // Unbinding must clear PDF_DEGRADED along with PDF_USED, or the drive would enter its next group
  // already marked for a rebuild.
  d.unbind_from_dg();
  EXPECT_EQ(d.dg_id, -1);
  EXPECT_EQ(d.flags & (USED | DEG), 0u);
  EXPECT_EQ(d.state, kxapi::PDS_UNCONFIGURED_GOOD);
}

// -16 (busy) is tried again up to three attempts in all, and another error ends the loop at once.
// A final failure hot-removes the drive, while success applies PDF_VWC_OFF again by calling
// set_vwc(0).
TEST(PhysicalDrive, ResetAndDisableRetryWhileBusy) {
  struct Case {
    std::deque<int> results;
    int want;
    size_t calls;
    bool removed;
  } cases[] = {
      {{-16, -16, 0}, 0, 3, false},
      {{0}, 0, 1, false},
      {{-16, -16, -16, 0}, -16, 3, true},
      {{-5}, -5, 1, true},
      {{-16, -5}, -5, 2, true},
  };
  for (bool disable : {false, true}) {
    for (const auto& c : cases) {
      TestDrive d(pd_config(0, "g", kxapi::PDT_FAKE, kxapi::PDF_VWC_OFF));
      d.refresh_state(0);
      auto& q = disable ? d.disable_results : d.reset_results;
      q = c.results;
      EXPECT_EQ(disable ? d.disable() : d.reset(), c.want);
      // The queue loses one result per attempt, so the difference is the number of calls. The row
      // with three busy results leaves its trailing 0 unread: 4 - 1 = 3.
      EXPECT_EQ(c.results.size() - q.size(), c.calls);
      EXPECT_EQ(d.hot_removes, c.removed ? 1 : 0);
      EXPECT_EQ(d.set_vwc_calls, c.removed ? std::vector<uint8_t>{} : std::vector<uint8_t>{0});
    }
  }
  // For a missing drive both calls report success without reaching the device, which the unread -5
  // in the queue proves.
  TestDrive missing(pd_config(0, "g"));
  missing.refresh_state(PD_REFRESH_MISSING);
  missing.reset_results = {-5};
  LogCapture log;
  EXPECT_EQ(missing.reset(), 0);
  EXPECT_EQ(missing.disable(), 0);
  EXPECT_EQ(missing.reset_results.size(), 1u);
  EXPECT_TRUE(log.contains("debug: Cannot reset missing PD"));
  EXPECT_TRUE(log.contains("debug: Cannot disable missing PD"));
}

// A flush moves no data, yet the request carries a length of 4096 with a null buffer and offset 0.
// An error of internal_io comes back unchanged.
TEST(PhysicalDrive, FlushRequest) {
  TestDrive d(pd_config(0, "g"));
  EXPECT_EQ(d.flush(), 0);
  ASSERT_EQ(d.ios.size(), 1u);
  EXPECT_EQ(d.ios[0].op, KDRV_IO_FLUSH);
  EXPECT_EQ(d.ios[0].buf, 0u);
  EXPECT_EQ(d.ios[0].offset, 0u);
  EXPECT_EQ(d.ios[0].len, 4096u);
  d.io_fail = -5;
  EXPECT_EQ(d.flush(), -5);
}

TEST(PhysicalDrive, LedTargetAndNumaNode) {
  TestDrive d(pd_config(0, "g"));
  d.slot_address = 0x3a0000;
  d.ctrl_address = 0x3b0000;
  d.devpath = "\\\\?\\x";
  d.bind_to_dg(0, 0);
  LedTarget t = d.get_led_target();
  EXPECT_EQ(t.slot_bdf, 0x3a0000u);
  EXPECT_EQ(t.device_bdf, 0x3b0000u);
  EXPECT_EQ(t.device_path, "\\\\?\\x");
  EXPECT_EQ(t.pd_state, kxapi::PDS_ONLINE);
  EXPECT_EQ(d.get_numa_node(), -1);  // not an NVMe PCI drive
}

TEST(PhysicalDrive, QueuePairRecordsOfADrive) {
  auto dma = std::make_shared<TestDMASpace>();
  TestDrive d(pd_config(0, "g"), nullptr, dma);
  d.kernel_id = 2;
  d.nrq = 3;
  d.doorbell = dma->get_dblfw_page(2);
  d.refresh_state(0);
  // The 7 stands for an index another drive added earlier: reset_qps must add to the set and not
  // replace it.
  std::set<int> dirty{7};
  d.reset_qps(dirty);
  EXPECT_EQ(dirty, (std::set<int>{7, 130, 131, 132}));
  // Queue ids start at 1, as queue 0 of an NVMe controller is the admin queue. With 65 entries per
  // instance, instance 2 starts at record 130, so queue 3 is record 132, with its doorbells at 24
  // and 28 bytes from the base.
  for (uint32_t q = 1; q <= 3; ++q) {
    const uint8_t* r = dma->record(2 * 65 + q - 1);
    EXPECT_EQ(get<uint16_t>(r + 96), q);
    EXPECT_EQ(get<uint64_t>(r + 0), dma->entry(sq_entry(2, q)).physical);
    EXPECT_EQ(get<uint64_t>(r + 32), dma->entry(cq_entry(2, q)).physical);
    EXPECT_EQ(get<uint64_t>(r + 16), d.doorbell.host + 8 * q);
    EXPECT_EQ(get<uint64_t>(r + 48), d.doorbell.host + 8 * q + 4);
    EXPECT_EQ(dma->kinds.at(2 * 65 + q - 1), QP_KIND_PD);
  }
  // A missing drive and one without queues set nothing up.
  d.nrq = 0;
  std::set<int> none;
  d.reset_qps(none);
  EXPECT_TRUE(none.empty());
  // The queue count is restored first, so that the missing state alone explains the empty set.
  d.nrq = 3;
  d.refresh_state(PD_REFRESH_MISSING);
  d.reset_qps(none);
  EXPECT_TRUE(none.empty());
}

// The page holds the temperature in Kelvin, low byte first: 0x0134 is 308, and 308 - 273 = 35.
// Only a reading of exactly 0 means unknown, so 200 K must give -73 and not the marker value.
TEST(PhysicalDrive, SmartTemperatureOfZeroKelvinIsUnknown) {
  uint8_t log[512] = {};
  EXPECT_EQ(smart_log_temperature(log), SMART_TEMPERATURE_UNKNOWN);
  log[1] = 0x34;
  log[2] = 0x01;  // 308 K
  EXPECT_EQ(smart_log_temperature(log), 35);
  log[1] = 200;
  log[2] = 0;  // 200 K: below freezing, still a reading
  EXPECT_EQ(smart_log_temperature(log), -73);
}

}  // namespace
