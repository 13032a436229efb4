// KovexLedManager on the simulated machine: applying configurations, each
// drive state's pattern on the bay, NPEM bays, special patterns played by
// the lighter thread over time, the Dell BMC path, and destruction.
#include "server/led/led_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/base/process.h"
#include "server/led/led_test_util.h"

using namespace led_test;

namespace {

class LedManagerTest : public LedTest {
 protected:
  void SetUp() override {
    LedTest::SetUp();
    clock_ = std::make_shared<StepClock>();
    kovex::Clock::set(clock_);
  }
  void boot_default() { boot_machine(machine_yaml()); }
  std::shared_ptr<StepClock> clock_;
};

TEST_F(LedManagerTest, ConstructionTouchesNothing) {
  boot_default();
  pci().clear_writes();
  m().driver().clear_journal();
  {
    KovexLedManager led(handle_);
    EXPECT_FALSE(led.is_configured());
    EXPECT_FALSE(led.lighter_running());
    int32_t slot = 7;
    EXPECT_EQ(led.get_led_slot(kBay1, &slot), -2);
    EXPECT_EQ(slot, -1);
  }
  EXPECT_TRUE(m().driver().journal().empty());
  LogCapture log;
  KovexLedManager without(nullptr);
  EXPECT_TRUE(log.contains("error: kovex handle is NULL."));
}

TEST_F(LedManagerTest, ConfiguredBaysAreProbedWithTheirSlotNumbers) {
  boot_default();
  kxapi::LedConfig c = four_bay_config();
  c.clear_special_pattern();
  c.set_slot_id_offset(10);
  // Entry 2 lies in a segment beyond 0xFFFF: skipped, the later slots keep their numbers.
  c.set_led_domain(2, 0x10000);
  for (int i = 0; i < 36; ++i) {
    c.add_led_bdf(static_cast<uint32_t>(0x900000 + i));
    c.add_led_domain(0);
  }
  KovexLedManager led(handle_);
  led.set_led_config(c);
  EXPECT_TRUE(led.is_configured());
  EXPECT_EQ(led.bay_count(), 32);
  int32_t slot = 0;
  EXPECT_EQ(led.get_led_slot(kBay1, &slot), 0);
  EXPECT_EQ(slot, 10);
  EXPECT_EQ(led.get_led_slot(kBay3, &slot), -2);
  EXPECT_EQ(led.get_led_slot(kBay4, &slot), 0);
  EXPECT_EQ(slot, 13);
  EXPECT_EQ(led.get_led_slot(0x900000 + 27, &slot), 0);  // the 32nd entry
  EXPECT_EQ(led.get_led_slot(0x900000 + 28, &slot), -2);
  // A bay with indicators is drivable; a listed function without a port is not.
  auto r1 = led.led_reg_info(kBay1);
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->supported);
  EXPECT_TRUE(r1->indicators_loaded);
  EXPECT_EQ(r1->pwr_addr, pcie_cap(kBay1) + 0x19);
  EXPECT_EQ(r1->attn_mask, 0xC0u);
  EXPECT_FALSE(led.led_reg_info(0x900000)->supported);

  // A drive's bay that no configuration lists is registered without a slot.
  LogCapture log;
  led.probe_led_bdf(kBay3, -1);
  EXPECT_EQ(led.get_led_slot(kBay3, &slot), 0);
  EXPECT_EQ(slot, -1);
  led.update_pd_led(target(kBay3, make_pci_address(0, 0x86, 0, 0), kxapi::PDS_FAILED));
  EXPECT_TRUE(log.contains("info: Set slot N/A LED (0000:85:00.0) to pattern failure"));
  EXPECT_EQ(indicators(kBay3), "off/on");
}

TEST_F(LedManagerTest, EachDriveStateShowsItsPattern) {
  boot_default();
  struct Case {
    int32_t state;
    const char* builtin;     // without a configuration
    const char* configured;  // with the shipped product file's pattern table
  } cases[] = {
      {kxapi::PDS_ONLINE, "off/off", "off/off"},          {kxapi::PDS_FAILED, "off/on", "off/on"},
      {kxapi::PDS_UNCONFIGURED_BAD, "off/on", "off/on"},  {kxapi::PDS_REBUILD, "on/on", "on/on"},
      {kxapi::PDS_HOTSPARE, "blink/off", "blink/off"},    {kxapi::PDS_MISSING, "off/off", "off/blink"},
      {kxapi::PDS_UNCONFIGURED_GOOD, "off/off", "off/off"}, {kxapi::PDS_OFFLINE, "off/off", "off/off"},
  };
  KovexLedManager led(handle_);
  led.probe_led_bdf(kBay2, -1);
  for (const auto& c : cases) {
    led.update_pd_led(target(kBay2, kCtrl2, c.state));
    EXPECT_EQ(indicators(kBay2), c.builtin) << c.state;
  }
  install_shipped_conf();
  kxapi::LedConfig conf;
  ASSERT_EQ(led.read_led_config(conf), 0);
  led.set_led_config(conf);
  for (const auto& c : cases) {
    led.update_pd_led(target(kBay2, kCtrl2, c.state));
    EXPECT_EQ(indicators(kBay2), c.configured) << c.state;
  }
  // Only the indicator fields change: the slot's other controls stay. With
  // every hot-plug enable set, normal's attention off makes the low byte read
  // 0xFF, which counts as a failed read: the attention indicator keeps off.
  const uint32_t cap = pcie_cap(kBay2);
  pci().poke(kBay2, cap + 0x18, {0x3F, 0x04});  // every enable, power controller off
  LogCapture log;
  led.update_pd_led(target(kBay2, kCtrl2, kxapi::PDS_REBUILD));
  EXPECT_EQ(slot_ctl(kBay2), 0x000005FFu);
  EXPECT_EQ(log.count("error: Read PCI configure space error(byte): " + std::to_string(cap + 0x18)), 1u);
}

TEST_F(LedManagerTest, EveryRequestFirstSetsTheResetPattern) {
  boot_default();
  KovexLedManager led(handle_);
  kxapi::LedConfig c = four_bay_config();
  c.clear_special_pattern();
  led.set_led_config(c);
  const uint32_t cap = pcie_cap(kBay1);
  struct Case {
    const char* reset;
    std::vector<uint32_t> writes;  // bytes written to Slot Control of bay 1, in order
  } cases[] = {
      {"no", {0x03, 0xC0, 0x03, 0x40}},      // normal first (off/off), then failure
      {"Locate", {0x01, 0xC0, 0x03, 0x40}},  // locate first (on/off)
      {"", {0x03, 0x40}},                    // nothing first
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.reset);
    c.set_reset_pattern_before_set(cs.reset);
    led.set_led_config(c);
    pci().poke(kBay1, cap + 0x18, {0x00, 0x00});
    pci().clear_writes();
    led.update_pd_led(target(kBay1, kCtrl1, kxapi::PDS_FAILED));
    std::vector<uint32_t> got;
    for (const auto& w : writes_to(kBay1)) got.push_back(w.value);
    EXPECT_EQ(got, cs.writes);
  }
  // Every request rewrites every recorded bay.
  led.probe_led_bdf(kBay2, -1);
  pci().clear_writes();
  led.update_pd_led(target(kBay2, kCtrl2, kxapi::PDS_ONLINE));
  EXPECT_EQ(writes_to(kBay1).size(), 2u);
}

TEST_F(LedManagerTest, NpemBaysTakeTheNpemControlValue) {
  boot_default();
  const int npem = pci().add_ext_capability(kBay2, 0x29, 1, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_GT(npem, 0);
  const uint32_t ctl = static_cast<uint32_t>(npem) + 8;
  KovexLedManager led(handle_);
  kxapi::LedConfig c = four_bay_config();
  const kxapi::LedPatternSteps locate = c.special_pattern().at(kxapi::LP_LOCATE);
  (*c.mutable_special_pattern())[kxapi::LP_HOTSPARE] = locate;
  led.set_led_config(c);
  auto reg = led.led_reg_info(kBay2);
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->npem);
  EXPECT_EQ(reg->npem_ctrl_addr, ctl);
  EXPECT_EQ(cfg(kBay2, ctl), 0x05u);  // normal at probe
  struct Case {
    int32_t state;
    uint32_t value;
  } cases[] = {{kxapi::PDS_HOTSPARE, 0x81}, {kxapi::PDS_FAILED, 0x11}, {kxapi::PDS_REBUILD, 0x21},
               {kxapi::PDS_MISSING, 0x01}, {kxapi::PDS_ONLINE, 0x05}};
  const uint32_t slot_before = slot_ctl(kBay2);
  for (const auto& cs : cases) {
    led.update_pd_led(target(kBay2, kCtrl2, cs.state));
    EXPECT_EQ(cfg(kBay2, ctl), cs.value) << cs.state;
  }
  led.locate_pd_led(target(kBay2, kCtrl2, kxapi::PDS_ONLINE));
  EXPECT_EQ(cfg(kBay2, ctl), 0x09u);
  // The special hot-spare pattern plays no part on an NPEM bay; Slot Control is untouched.
  led.update_pd_led(target(kBay2, kCtrl2, kxapi::PDS_HOTSPARE));
  EXPECT_TRUE(led.active_special_patterns().empty());
  EXPECT_EQ(slot_ctl(kBay2), slot_before);
}

TEST_F(LedManagerTest, SpecialPatternPlaysItsSlotsOverTime) {
  boot_default();
  LogCapture log;
  auto led = std::make_unique<KovexLedManager>(handle_);
  clock_->hold();
  led->set_led_config(four_bay_config());
  EXPECT_TRUE(led->lighter_running());
  ASSERT_TRUE(clock_->wait_sleeps(1));  // first tick done: nothing was running yet
  EXPECT_TRUE(log.contains("info: LED lighter thread: started"));
  EXPECT_TRUE(log.contains("debug: locate-2: PWR->OFF"));
  led->locate_pd_led(target(kBay1, kCtrl1, kxapi::PDS_ONLINE));
  EXPECT_EQ(led->active_special_patterns(), (std::map<PciAddress, kxapi::LedPattern>{{kBay1, kxapi::LP_LOCATE}}));
  // One shared slot counter: tick k plays slot k mod 8 of on, on, off, off, ...
  std::string seen;
  for (int k = 1; k <= 10; ++k) {
    ASSERT_TRUE(clock_->tick());
    seen += indicators(kBay1) + (k < 10 ? " " : "");
  }
  EXPECT_EQ(seen,
            "on/off off/off off/off on/off on/off off/off off/off on/off on/off off/off");
  EXPECT_EQ(clock_->steady_now().time_since_epoch(), std::chrono::milliseconds(125 * 10));

  // Another pattern stops the special one; the lighter writes the bay no more.
  led->update_pd_led(target(kBay1, kCtrl1, kxapi::PDS_FAILED));
  EXPECT_TRUE(led->active_special_patterns().empty());
  pci().clear_writes();
  ASSERT_TRUE(clock_->tick());
  ASSERT_TRUE(clock_->tick());
  EXPECT_TRUE(writes_to(kBay1).empty());
  EXPECT_EQ(indicators(kBay1), "off/on");

  // Destruction stops the thread and leaves the bay normal.
  led->locate_pd_led(target(kBay1, kCtrl1, kxapi::PDS_ONLINE));
  ASSERT_TRUE(clock_->tick());
  clock_->run_free();
  led.reset();
  EXPECT_EQ(indicators(kBay1), "off/off");
}

TEST_F(LedManagerTest, PatternsWithoutAWholeSlotAreDropped) {
  boot_default();
  LogCapture log;  // outlives the lighter thread, which logs too
  KovexLedManager led(handle_);
  kxapi::LedConfig c = four_bay_config();
  auto& rebuild = (*c.mutable_special_pattern())[kxapi::LP_REBUILD];
  auto* s = rebuild.add_pattern_steps();
  s->set_type(kxapi::LT_ATTN);
  s->set_stat(kxapi::LS_ON);
  s->set_ms(0);
  auto& failure = (*c.mutable_special_pattern())[kxapi::LP_FAILURE];
  s = failure.add_pattern_steps();
  s->set_type(kxapi::LT_ATTN);
  s->set_stat(kxapi::LS_BLINK);
  s->set_ms(5000);  // 40 slots: cut to one cycle
  led.set_led_config(c);
  EXPECT_TRUE(log.contains("warning: LED config: special pattern rebuild has no step of 125 ms or more"));
  EXPECT_TRUE(log.contains("warning: LED config: special pattern rebuild dropped"));
  EXPECT_TRUE(log.contains("warning: LED config: special pattern failure lasts 40 slots"));
  EXPECT_TRUE(led.special_slots(kxapi::LP_REBUILD).empty());
  EXPECT_EQ(led.special_slots(kxapi::LP_FAILURE).size(), 8u);
  // Rebuild shows its steady states.
  led.update_pd_led(target(kBay1, kCtrl1, kxapi::PDS_REBUILD));
  EXPECT_EQ(indicators(kBay1), "on/on");
}

TEST_F(LedManagerTest, NewConfigurationWhileTheLighterRuns) {
  boot_default();
  KovexLedManager led(handle_);
  led.set_led_config(four_bay_config());
  for (PciAddress b : {kBay1, kBay2, kBay3, kBay4}) led.probe_led_bdf(b, -1);
  std::atomic<bool> stop{false};
  std::thread requests([&] {
    const LedTarget targets[] = {target(kBay1, kCtrl1, kxapi::PDS_ONLINE), target(kBay2, kCtrl2, kxapi::PDS_ONLINE),
                                 target(kBay3, kCtrl1, kxapi::PDS_REBUILD)};
    for (int i = 0; !stop; ++i) {
      const LedTarget& t = targets[i % 3];
      if (i % 2)
        led.locate_pd_led(t);
      else
        led.update_pd_led(t);
      int32_t slot;
      led.get_led_slot(t.slot_bdf, &slot);
    }
  });
  for (int i = 0; i < 20; ++i) {
    kxapi::LedConfig c = four_bay_config();
    auto* step = (*c.mutable_special_pattern())[kxapi::LP_LOCATE].mutable_pattern_steps(0);
    step->set_ms(125 * static_cast<uint32_t>(1 + i % 4));
    if (i % 5 == 4) c.clear_special_pattern();
    led.set_led_config(c);
    EXPECT_TRUE(led.lighter_running());
  }
  stop = true;
  requests.join();
  // The last locate table (from the 19th): 375 ms on, 250 ms off, repeated.
  EXPECT_EQ(led.special_slots(kxapi::LP_LOCATE).size(), 8u);
  EXPECT_EQ(led.special_slots(kxapi::LP_LOCATE)[0].state, kxapi::LS_ON);
}

TEST_F(LedManagerTest, ClearedConfigurationKeepsTheLeds) {
  boot_default();
  KovexLedManager led(handle_);
  kxapi::LedConfig c = four_bay_config();
  c.clear_special_pattern();
  c.set_init_all_led(true);
  pci().poke(kBay4, pcie_cap(kBay4) + 0x18, {0x40, 0x01});  // on/on before
  led.set_led_config(c);
  EXPECT_EQ(indicators(kBay4), "off/off");  // init_all_led
  led.update_pd_led(target(kBay4, kCtrl1, kxapi::PDS_FAILED));
  LogCapture log;
  led.clear_led_config();
  EXPECT_TRUE(log.contains("info: LED config cleared"));
  EXPECT_FALSE(led.is_configured());
  EXPECT_EQ(indicators(kBay4), "off/on");
  led.update_pd_led(target(kBay4, kCtrl1, kxapi::PDS_REBUILD));
  EXPECT_EQ(indicators(kBay4), "on/on");
}

TEST_F(LedManagerTest, DrivesWithoutASlotDriveNoLed) {
  boot_default();
  KovexLedManager led(handle_);
  led.probe_led_bdf(kBay1, -1);
  led.update_pd_led(target(kBay1, kCtrl1, kxapi::PDS_FAILED));
  pci().clear_writes();
  LogCapture log;
  led.update_pd_led(target(0xFFFFFFFFull, ~0ull, kxapi::PDS_FAILED, "\\\\?\\scsi#disk&ven_ata#1"));
  EXPECT_TRUE(log.contains("info: Set slot N/A LED (\\\\?\\scsi#disk&ven_ata#1) to pattern failure"));
  // Only the recorded slot bay was written again.
  for (const auto& w : pci().writes()) EXPECT_EQ(w.addr, kBay1);
  led.remove_pd_led(target(0xFFFFFFFFull, ~0ull, kxapi::PDS_FAILED, "\\\\?\\scsi#disk&ven_ata#1"));
  // A bay the manager never probed is refused with a warning.
  led.update_pd_led(target(kBay4, kCtrl1, kxapi::PDS_FAILED));
  EXPECT_TRUE(log.contains("warning: BDF (0000:85:01.0) not found in map, skip update led state with failure"));
  // A port without indicators is probed as not drivable.
  pci().poke(kBay3, pcie_cap(kBay3) + 0x14, {0x00});
  led.probe_led_bdf(kBay3, 3);
  led.update_pd_led(target(kBay3, kCtrl1, kxapi::PDS_FAILED));
  EXPECT_TRUE(log.contains("warning: BDF (0000:85:00.0) led is not supported, skip update led state with failure"));
  // remove_pd_led returns a slot bay to normal.
  led.remove_pd_led(target(kBay1, kCtrl1, kxapi::PDS_FAILED));
  EXPECT_EQ(indicators(kBay1), "off/off");
}

TEST_F(LedManagerTest, DestructionLeavesEveryBayNormal) {
  boot_default();
  install_shipped_conf();
  auto led = std::make_unique<KovexLedManager>(handle_);
  kxapi::LedConfig c;
  ASSERT_EQ(led->read_led_config(c), 0);
  clock_->hold();
  led->set_led_config(c);
  ASSERT_TRUE(clock_->wait_sleeps(1));
  led->update_pd_led(target(kBay1, kCtrl1, kxapi::PDS_FAILED));
  led->locate_pd_led(target(kBay2, kCtrl2, kxapi::PDS_ONLINE));
  led->update_pd_led(target(kBay3, kCtrl1, kxapi::PDS_REBUILD));
  led->update_pd_led(target(kBay4, kCtrl1, kxapi::PDS_MISSING));
  ASSERT_TRUE(clock_->tick());
  EXPECT_EQ(indicators(kBay1), "off/on");
  EXPECT_EQ(indicators(kBay3), "on/on");
  EXPECT_EQ(indicators(kBay4), "off/blink");
  clock_->run_free();
  led.reset();
  for (PciAddress b : {kBay1, kBay2, kBay3, kBay4}) EXPECT_EQ(indicators(b), "off/off") << format_bdf(b);
}

TEST_F(LedManagerTest, EnableCommandResult) {
  boot_default();
  KovexLedManager led(handle_);
  kxapi::LedConfig c = four_bay_config();
  c.clear_special_pattern();
  struct Case {
    const char* cmd;
    const char* log;
  } cases[] = {
      {"ipmitool raw 0x2e 0x10 0x01", "info: LED config enabled"},
      {"ipmitool raw 0x2e 0x11 0x01", "error: Failed to enable LED. Command: ipmitool raw 0x2e 0x11 0x01"},
      {"ipmitool raw 0x2e zz", "error: Failed to enable LED. Command: ipmitool raw 0x2e zz"},
  };
  for (const auto& cs : cases) {
    LogCapture log;
    c.set_enabled_cmd(cs.cmd);
    led.set_led_config(c);
    EXPECT_TRUE(log.contains(cs.log)) << cs.cmd;
  }
  bmc().clear_journal();
  for (const char* none : {"", "null"}) {
    c.set_enabled_cmd(none);
    led.set_led_config(c);
  }
  EXPECT_TRUE(bmc().journal().empty());
}

TEST_F(LedManagerTest, DellPatternsGoToTheBmcOnly) {
  boot_machine(machine_yaml("Dell Inc.", "PowerEdge R750"));
  auto owner = std::make_unique<KovexLedManager>(handle_);
  KovexLedManager& led = *owner;
  kxapi::LedConfig c = four_bay_config();
  c.set_vendor("Dell Inc.");
  c.clear_special_pattern();
  led.set_led_config(c);
  pci().clear_writes();
  for (PciAddress b : {kBay1, kBay2}) led.probe_led_bdf(b, -1);
  EXPECT_TRUE(led.led_reg_info(kBay1)->supported);

  led.locate_pd_led(target(kBay2, kCtrl2, kxapi::PDS_ONLINE));
  EXPECT_EQ(bmc().drive_state("n1"), 0x0A);
  EXPECT_EQ(bmc().drive_state("n0"), std::nullopt);
  led.update_pd_led(target(kBay1, kCtrl1, kxapi::PDS_FAILED));
  EXPECT_EQ(bmc().drive_state("n0"), 0x22);
  EXPECT_EQ(bmc().drive_state("n1"), 0x0A);  // only the named drive is sent
  led.update_pd_led(target(kBay1, kCtrl1, kxapi::PDS_HOTSPARE));
  EXPECT_EQ(bmc().drive_state("n0"), 0x06);
  led.update_pd_led(target(kBay1, kCtrl1, kxapi::PDS_REBUILD));
  EXPECT_EQ(bmc().drive_state("n0"), 0x12);
  EXPECT_TRUE(pci().writes().empty());

  // A drive without a controller address reaches no bay through the BMC.
  bmc().clear_journal();
  led.update_pd_led(target(kBay1, ~0ull, kxapi::PDS_FAILED, "\\\\?\\scsi#x"));
  EXPECT_TRUE(bmc().journal().empty());

  led.remove_pd_led(target(kBay2, kCtrl2, kxapi::PDS_ONLINE));
  EXPECT_EQ(bmc().drive_state("n1"), 0x02);
  // Destruction sets normal on the probed bays only: nothing goes to the BMC.
  EXPECT_EQ(bmc().drive_state("n0"), 0x12);
  bmc().clear_journal();
  owner.reset();
  EXPECT_EQ(bmc().drive_state("n0"), 0x12);
  EXPECT_TRUE(bmc().journal().empty());
}

TEST_F(LedManagerTest, ProcessWideInstance) {
  boot_default();
  std::weak_ptr<KovexLedManager> seen;
  {
    kovex::ProcessScope scope;
    auto a = KovexLedManager::instance(handle_);
    auto b = KovexLedManager::instance(nullptr);
    EXPECT_EQ(a, b);
    seen = a;
    a->probe_led_bdf(kBay1, 1);
    a->update_pd_led(target(kBay1, kCtrl1, kxapi::PDS_FAILED));
    EXPECT_EQ(indicators(kBay1), "off/on");
  }
  // The process cleaner dropped it: the bay is normal again.
  EXPECT_TRUE(seen.expired());
  EXPECT_EQ(indicators(kBay1), "off/off");
}

}  // namespace
