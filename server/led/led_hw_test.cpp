// The hardware paths of the bay LEDs against the simulated machine: masked
// read-modify-write of Slot Control and NPEM registers, the IPMI enable
// command and the Dell drive-state commands answered by the simulated BMC.
#include "server/led/led_hw.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/kdrv/kdrv_abi.h"
#include "platform/win/wbem.h"
#include "server/led/led_test_util.h"

using namespace led_test;

namespace {

class LedHw : public LedTest {
 protected:
  void SetUp() override {
    LedTest::SetUp();
    boot_machine(machine_yaml());
  }
};

TEST_F(LedHw, ReadModifyWriteChangesOnlyTheMaskedBits) {
  // An NPEM capability on bay 2's port: capable, control byte at +8.
  const int npem = pci().add_ext_capability(kBay2, 0x29, 1, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_GT(npem, 0);
  const uint32_t low = pcie_cap(kBay1) + 0x18, high = low + 1, npem_ctl = static_cast<uint32_t>(npem) + 8;
  const PciAddress kAbsent = make_pci_address(0, 0x3a, 7, 0);
  struct Case {
    const char* what;
    PciAddress bay;
    uint32_t off;
    uint32_t before;
    uint32_t mask;
    uint32_t value;
    uint32_t width;
    int rc;
    bool written;
    uint32_t after;
  } cases[] = {
      {"attention on keeps the enable bits", kBay1, low, 0x03, 0xC0, 0x40, 1, 0, true, 0x43},
      {"attention blink", kBay1, low, 0x3F, 0xC0, 0x80, 1, 0, true, 0xBF},
      {"attention value with stray bits", kBay1, low, 0x00, 0xC0, 0x41, 1, 0, true, 0x40},
      {"power on keeps the slot's power controller as it is", kBay1, high, 0x04, 0x03, 0x01, 1, 0, true, 0x05},
      {"power value with stray bits cannot switch the slot off", kBay1, high, 0x00, 0x03, 0x07, 1, 0, true, 0x03},
      {"a Slot Control byte that reads 0xFF is a failed read: nothing written", kBay1, low, 0xFF, 0xC0, 0x40, 1, -5,
       false, 0xFF},
      {"an NPEM control byte that reads 0xFF is a failed read: nothing written", kBay2, npem_ctl, 0xFF, 0xFF, 0x81, 1,
       -5, false, 0xFF},
      {"a word that reads 0xFFFF is a failed read", kBay1, low, 0xFFFF, 0x00C0, 0x0040, 2, -5, false, 0xFFFF},
      {"Slot Control as a word", kBay1, low, 0x03C0, 0x00C0, 0x0040, 2, 0, true, 0x0340},
      {"NPEM hot spare", kBay2, npem_ctl, 0x00, 0xFF, 0x81, 1, 0, true, 0x81},
      {"a function that reads all ones is absent: nothing written", kAbsent, 0x58, 0xFF, 0xFF, 0x05, 1, -5, false, 0xFF},
      {"a full mask writes without reading", kBay1, low, 0xFFFF, 0xFFFFFFFF, 0x03C0, 2, 0, true, 0x03C0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(c.width);
    for (uint32_t i = 0; i < c.width; ++i) bytes[i] = static_cast<uint8_t>(c.before >> (8 * i));
    pci().poke(c.bay, c.off, bytes);
    pci().clear_writes();
    EXPECT_EQ(pci_config_rmw(handle_, c.bay, c.off, c.mask, c.value, c.width), c.rc);
    EXPECT_EQ(cfg(c.bay, c.off, c.width), c.after);
    auto w = pci().writes();
    ASSERT_EQ(w.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(w[0].off, c.off);
      EXPECT_EQ(w[0].width, c.width);
      EXPECT_EQ(w[0].value, c.after);
    }
  }
}

TEST_F(LedHw, ReadModifyWriteFailuresAreLogged) {
  LogCapture log;
  const uint32_t low = pcie_cap(kBay1) + 0x18;
  EXPECT_EQ(pci_config_rmw(handle_, kBay1, low, 0xC0, 0x40, 3), -22);
  EXPECT_TRUE(log.contains("error: Not a supported width: 3"));
  // A function that is not there reads all ones.
  EXPECT_EQ(pci_config_rmw(handle_, make_pci_address(0, 0x3a, 7, 0), low, 0xC0, 0x40, 4), -5);
  EXPECT_TRUE(log.contains("error: Read PCI configure space error(long): " + std::to_string(low)));

  pci().poke(kBay1, low, {0x00});
  m().driver().inject_fault({IOCTL_PCI_CONFIG_WRITE, 1});
  EXPECT_EQ(pci_config_rmw(handle_, kBay1, low, 0xC0, 0x40, 1), -5);
  EXPECT_TRUE(log.contains("error: Write PCI configure space error(byte): " + std::to_string(low)));
  EXPECT_EQ(cfg(kBay1, low), 0x00u);

  // Without a handle every access fails; nothing is written.
  pci().clear_writes();
  EXPECT_EQ(pci_config_rmw(nullptr, kBay1, low, 0xC0, 0x40, 1), -5);
  EXPECT_TRUE(pci().writes().empty());
}

TEST_F(LedHw, EnableCommandSendsEveryRawCommand) {
  struct Case {
    std::string cmd;
    int rc;
    std::vector<std::vector<uint8_t>> sent;  // netfn, command, data...
  } cases[] = {
      {"ipmitool raw 0x2e 0x10 0x01 && ipmitool raw 0x2e 0x10 0x02", 0, {{0x2E, 0x10, 0x01}, {0x2E, 0x10, 0x02}}},
      {"46 16 1", 0, {{0x2E, 0x10, 0x01}}},
      {"ipmitool  raw   0x2E 0x10 0x1ff &&&& raw 0x2e 0x10", 0, {{0x2E, 0x10, 0xFF}, {0x2E, 0x10}}},
      // Refused by the BMC (invalid command): still every command is sent, and it is a failure.
      {"ipmitool raw 0x30 0x99 && ipmitool raw 0x2e 0x10 0x03", -5, {{0x30, 0x99}, {0x2E, 0x10, 0x03}}},
      {"ipmitool raw 0x2e zz", -22, {}},
      {"ipmitool raw 0x2e", -22, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    bmc().clear_journal();
    EXPECT_EQ(run_ipmi_enable_cmd(c.cmd), c.rc);
    auto j = bmc().journal();
    ASSERT_EQ(j.size(), c.sent.size());
    for (size_t i = 0; i < j.size(); ++i) {
      std::vector<uint8_t> got{j[i].netfn, j[i].command};
      got.insert(got.end(), j[i].data.begin(), j[i].data.end());
      EXPECT_EQ(got, c.sent[i]);
    }
  }
  EXPECT_EQ(check_ipmi_enable_cmd("ipmitool raw 0x2e zz"), "\"zz\" is not a number");
  EXPECT_EQ(check_ipmi_enable_cmd("ipmitool raw 0x2e 0x10 0x01"), "");

  // A request that fails in WMI is a failure too.
  bmc().fail_next(1, WBEM_E_PROVIDER_FAILURE);
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_ipmi_enable_cmd("ipmitool raw 0x2e 0x10 0x01"), -5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ipmi_cmdraw_ms: RequestResponse error 80041004 WBEM_E_PROVIDER_FAILURE\n");
}

TEST_F(LedHw, RawRequestReturnsTheBytesAfterTheCompletionCode) {
  uint8_t resp[20] = {};
  int len = sizeof resp;
  uint8_t ccode = 0xAA;
  const uint8_t data[] = {0x00, 0xDD, 0x02, 0x00};
  ASSERT_EQ(ipmi_cmdraw_ms(0x59, 0x06, 0, 0x20, data, 4, resp, &len, &ccode), 0);
  ipmi_release_ms();
  EXPECT_EQ(ccode, 0);
  EXPECT_EQ(len, 17);
  EXPECT_EQ(resp[0], 0x11);
  EXPECT_EQ(resp[10], 0x21);
  // The caller's capacity cuts the answer.
  len = 4;
  ASSERT_EQ(ipmi_cmdraw_ms(0x59, 0x06, 0, 0x20, data, 4, resp, &len, &ccode), 0);
  ipmi_release_ms();
  EXPECT_EQ(len, 4);
  // Response data that cannot be read: the length is still reported and the
  // buffer stays as it was.
  std::memset(resp, 0x5A, sizeof resp);
  len = sizeof resp;
  // ("ResponseDataSize" contains "ResponseData": a rule with no error lets
  // that read pass and the next rule fails the data itself.)
  kxsim::fail_next("Get", 1, 0, "ResponseDataSize");
  kxsim::fail_next("Get", 1, static_cast<uint32_t>(WBEM_E_FAILED), "ResponseData");
  ASSERT_EQ(ipmi_cmdraw_ms(0x59, 0x06, 0, 0x20, data, 4, resp, &len, &ccode), 0);
  ipmi_release_ms();
  EXPECT_EQ(len, 17);
  for (uint8_t b : resp) EXPECT_EQ(b, 0x5A);
}

using LedNoBmc = LedTest;

TEST_F(LedNoBmc, EveryRequestFails) {
  boot_machine(machine_yaml("Tessavolt", "KX Simulated Server", ""));
  EXPECT_EQ(m().bmc(), nullptr);
  EXPECT_EQ(run_ipmi_enable_cmd("ipmitool raw 0x2e 0x10 0x01"), -5);
  LogCapture log;
  EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x0A), 0);  // failures are logged only
  EXPECT_TRUE(log.contains("debug: Unable to issue IPMI command GetSystemInfo"));
}

class DellBmc : public LedHw {
 protected:
  // The journal as (netfn, command, first data bytes) texts.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : bmc().journal()) {
      std::string s = fmt::format("{:02x}/{:02x}", r.netfn, r.command);
      for (size_t i = 0; i < r.data.size() && i < 12; ++i) s += fmt::format(" {:02x}", r.data[i]);
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(DellBmc, DriveStateGoesToTheBayOfTheController) {
  ASSERT_EQ(dell_set_drive_state(0x3c, 0, 0, 0x0A), 0);
  // Server type 0x21: drive map 0x17, drive state 0x14; n1 sits in bay 0, slot 2.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "06/59 00 dd 02 00",
                            "30/d5 01 17 06 00 00 00 3c 00",
                            "30/d5 00 14 0e 00 00 00 0e 00 00 02 0a 00",
                        }));
  EXPECT_EQ(bmc().journal().back().data.size(), 20u);
  EXPECT_EQ(bmc().drive_state("n1"), 0x0A);
  EXPECT_EQ(bmc().drive_state("n0"), std::nullopt);

  // The server type is kept: two requests from now on.
  bmc().clear_journal();
  ASSERT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x22), 0);
  EXPECT_EQ(bmc().journal().size(), 2u);
  EXPECT_EQ(bmc().drive_state("n0"), 0x22);
}

TEST_F(DellBmc, GenerationsPickTheirSubCommands) {
  struct Case {
    uint8_t type;
    uint8_t map, set;
  } cases[] = {{0x10, 0x07, 0x04}, {0x21, 0x17, 0x14}, {0x31, 0x37, 0x34}, {0x51, 0x37, 0x34}};
  for (const auto& c : cases) {
    kovex::reset_dell_server_type();
    bmc().set_server_type(c.type);
    bmc().clear_journal();
    EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x02), 0) << int(c.type);
    auto j = bmc().journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[1].data[1], c.map);
    EXPECT_EQ(j[2].data[1], c.set);
  }
}

// The bay and slot come from the drive-map answer's bytes 7 and 8: the
// request's own failure or the BMC's 0xFF markers stop the call; what else
// the answer says is not consulted.
TEST_F(DellBmc, TheDriveMapAnswerDecidesByItsResultCompletionCodeAndMarkers) {
  LogCapture log;
  // A controller the BMC does not know: bay and slot 0xFF.
  EXPECT_EQ(dell_set_drive_state(0x99, 0, 0, 0x0A), 0);
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_TRUE(log.contains("error: Unable to determine the bay and slot of device 99:00.0"));

  // The map request fails in WMI: nothing is set.
  bmc().clear_journal();
  bmc().fail_next(1, WBEM_E_FAILED);
  testing::internal::CaptureStdout();
  EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x0A), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(bmc().drive_state("n0"), std::nullopt);

  // A refused map answer carries no bytes: no drive state is set, least of
  // all on the bay 0, slot 0 its zeroed buffer would name.
  bmc().clear_journal();
  bmc().refuse_next(1, 0xC9);
  EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x0A), 0);
  EXPECT_EQ(bmc().journal().size(), 1u);
  EXPECT_EQ(bmc().drive_state("n0"), std::nullopt);
  EXPECT_TRUE(log.contains("error: Unable to determine the bay and slot of device 3b:00.0"));
  EXPECT_TRUE(log.contains("debug: Send IPMI raw command failed. rc = 0, ccode = 201"));
}

TEST_F(DellBmc, UnknownServerTypeIsAskedAgain) {
  LogCapture log;
  bmc().fail_next(1, WBEM_E_FAILED);
  testing::internal::CaptureStdout();
  EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x0A), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.contains("debug: Unable to issue IPMI command GetSystemInfo"));
  EXPECT_EQ(bmc().journal().size(), 1u);

  bmc().set_server_type(0x99);
  EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x0A), 0);
  EXPECT_TRUE(log.contains("debug: Unable to determine Dell Server type"));
  EXPECT_TRUE(log.contains("debug: Send IPMI raw command failed. rc = -1, ccode = 0"));

  bmc().set_server_type(0x21);
  EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x0A), 0);
  auto j = bmc().journal();
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[3].command, 0xD5);  // asked again, then the map request
  EXPECT_EQ(bmc().drive_state("n0"), 0x0A);
}

}  // namespace
