// The simulated BMC: machine-file keys, the Dell storage commands, unknown
// commands, fault knobs, and the bays' LED view of the control socket.
#include "platform/machine/bmc.h"

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/machine/machine_test_util.h"

namespace kxsim {
namespace {

// The `bmc` text is appended last as a top-level key, so an empty string gives a machine without a
// BMC. n1 is at function 1 of its device, which makes the lookups below depend on the function
// number too.
std::string machine_with(const std::string& bmc) {
  return std::string(R"(
system: {maker: "Dell Inc.", model: PowerEdge R750}
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", size: 256MiB, backing: "null", pci: "0000:3b:00.0", bridge: "0000:3a:00.0", slot: 5}
  - {name: n1, nqn: "nqn.test:n1", size: 256MiB, backing: "null", pci: "0000:3c:00.1", bridge: "0000:3a:01.0", slot: 6}
  - {name: s0, kind: sata, size: 64MiB, backing: "null", system_disk: true}
)") + bmc;
}

class BmcTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    // The machine goes first: its destructor still removes device nodes and clears the
    // process-wide hooks.
    machine_.reset();
    reset();
  }
  // Returns an empty string on success, otherwise the error text of the parse or of the boot, so a
  // test compares a single string.
  std::string boot(const std::string& yaml) {
    std::string err;
    auto plan = parse_machine(yaml, &err);
    if (!plan) return err;
    Machine::Options o;
    o.serve_control_socket = false;
    machine_ = Machine::boot(*plan, root_.path, &err, o);
    return machine_ ? "" : err;
  }
  IpmiResponse send(uint8_t netfn, uint8_t cmd, std::vector<uint8_t> data) {
    IpmiRequest r;
    r.netfn = netfn;
    r.command = cmd;
    r.responder = 0x20;
    r.data = std::move(data);
    return machine_->bmc()->handle(r);
  }
  test::TempRoot root_;
  std::shared_ptr<Machine> machine_;
};

TEST_F(BmcTest, MachineFileKeys) {
  EXPECT_EQ(boot(machine_with("")), "");
  EXPECT_EQ(machine_->bmc(), nullptr);
  // Assigning over a live machine would build the new one first and then run the old destructor,
  // which clears the install hook and the IPMI handler the new one has just set.
  machine_.reset();
  struct Case {
    const char* bmc;
    const char* error;
  } cases[] = {
      {"bmc: {server_type: 0x100}\n", "bmc.server_type: a number from 0 to 255 is expected"},
      {"bmc: {bay: -1}\n", "bmc.bay: a number from 0 to 254 is expected"},
      {"bmc: {accept: [0x2e]}\n", "bmc.accept[0]: a [netfn, command] pair is expected"},
      {"bmc: {accept: 1}\n", "bmc.accept: a list of [netfn, command] pairs is expected"},
      {"bmc: {fan: 1}\n", "bmc: unknown key fan"},
  };
  for (const auto& c : cases) EXPECT_EQ(boot(machine_with(c.bmc)), c.error) << c.bmc;
  EXPECT_EQ(boot(machine_with("bmc: {}\n")), "");
  EXPECT_NE(machine_->bmc(), nullptr);
}

TEST_F(BmcTest, DellStorageCommands) {
  ASSERT_EQ(boot(machine_with("bmc: {server_type: 0x31, bay: 2}\n")), "");
  // Byte 1 is the parameter asked for; the reply carries the machine file's server type at offset
  // 10.
  auto info = send(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00});
  EXPECT_EQ(info.completion_code, 0);
  ASSERT_GT(info.data.size(), 10u);
  EXPECT_EQ(info.data[10], 0x31);
  EXPECT_EQ(send(0x06, 0x59, {0x00, 0xC0, 0x02, 0x00}).completion_code, Bmc::kParameterNotSupported);

  // n1 at 3c:00.1: bay 2, slot 6.
  auto map = send(0x30, 0xD5, {0x01, 0x37, 0x06, 0, 0, 0, 0x3c, 0x01});
  EXPECT_EQ(map.completion_code, 0);
  ASSERT_GT(map.data.size(), 8u);
  EXPECT_EQ(map.data[7], 2);
  EXPECT_EQ(map.data[8], 6);
  // Byte 6 of the request is the bus and byte 7 is device << 3 | function, so n1 at 3c:00.1 is 3c
  // 01. No drive is at 3c:00.0, and the bay comes back as 0xFF.
  auto unknown = send(0x30, 0xD5, {0x01, 0x37, 0x06, 0, 0, 0, 0x3c, 0x00});
  EXPECT_EQ(unknown.data[7], 0xFF);
  EXPECT_EQ(send(0x30, 0xD5, {0x01, 0x17, 0x06, 0, 0, 0, 0x3c, 0x01}).completion_code, Bmc::kInvalidField);

  // Bytes 8 and 9 name the bay and slot, here 2 and 6. Bytes 10 and 11 hold the drive-state bits,
  // low byte first: 0A 00 reads back as 0x0A.
  std::vector<uint8_t> set = {0x00, 0x34, 0x0E, 0, 0, 0, 0x0E, 0, 2, 6, 0x0A, 0x00};
  set.resize(20, 0);
  EXPECT_EQ(send(0x30, 0xD5, set).completion_code, 0);
  EXPECT_EQ(machine_->bmc()->drive_state("n1"), 0x0A);
  EXPECT_EQ(machine_->bmc()->drive_state(2, 6), 0x0A);
  set[9] = 7;  // no drive there
  EXPECT_EQ(send(0x30, 0xD5, set).completion_code, Bmc::kOutOfRange);

  EXPECT_EQ(send(0x2E, 0x10, {0x01}).completion_code, Bmc::kInvalidCommand);
  machine_->bmc()->accept_command(0x2E, 0x10);
  EXPECT_EQ(send(0x2E, 0x10, {0x01}).completion_code, 0);
  // Refused commands are journaled as well, so all nine sends count.
  EXPECT_EQ(machine_->bmc()->journal().size(), 9u);
}

TEST_F(BmcTest, NotADellBmcAndFaultKnobs) {
  ASSERT_EQ(boot(machine_with("bmc: {}\n")), "");
  EXPECT_EQ(send(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}).completion_code, Bmc::kParameterNotSupported);
  EXPECT_EQ(send(0x30, 0xD5, {0x01, 0x37, 0x06, 0, 0, 0, 0x3b, 0x00}).completion_code, Bmc::kInvalidCommand);
  machine_->bmc()->fail_next(2, static_cast<HRESULT>(0x80041004u));
  EXPECT_EQ(send(0x06, 0x59, {}).hr, static_cast<HRESULT>(0x80041004u));
  EXPECT_EQ(send(0x06, 0x59, {}).hr, static_cast<HRESULT>(0x80041004u));
  EXPECT_EQ(send(0x06, 0x59, {}).hr, 0);
  machine_->bmc()->refuse_next(1, 0xC3);
  auto r = send(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00});
  EXPECT_EQ(r.completion_code, 0xC3);
  EXPECT_TRUE(r.data.empty());
  auto j = machine_->bmc()->journal();
  // Two requests refused, two failed in WMI (entries 2 and 3), one answered once the failures ran
  // out, and one refused with 0xC3 (entry 5).
  ASSERT_EQ(j.size(), 6u);
  EXPECT_TRUE(j[2].transport_failed);
  EXPECT_EQ(j[5].completion_code, 0xC3);
  machine_->bmc()->clear_journal();
  EXPECT_TRUE(machine_->bmc()->journal().empty());
}

TEST_F(BmcTest, LedViewOfTheBays) {
  ASSERT_EQ(boot(machine_with("bmc: {server_type: 0x21}\n")), "");
  PciConfigSpace& pci = machine_->driver().pci();
  uint64_t bridge = pci_address(0, 0x3a, 0, 0);
  // Slot Control of n0's bay: attention on, power blink.
  uint32_t cap = pci.add_capability(bridge, 0x05, {0, 0});  // another capability after the PCIe one
  ASSERT_GT(cap, 0u);
  uint32_t ctl = 0;
  uint32_t pcie = 0x40;
  // 0x3C0 covers two indicator fields of two bits: 6-7 for attention, 8-9 for power. 0x40 sets
  // attention to 1 (on), 0x200 sets power to 2 (blink), and the other bits are kept.
  pci.read(bridge, pcie + 0x18, 2, &ctl);
  pci.write(bridge, pcie + 0x18, 2, (ctl & ~0x3C0u) | 0x40 | 0x200);
  nlohmann::json v = machine_->control({{"cmd", "leds"}});
  ASSERT_TRUE(v["ok"].get<bool>());
  ASSERT_EQ(v["bays"].size(), 2u);
  EXPECT_EQ(v["bays"][0]["drive"], "n0");
  EXPECT_EQ(v["bays"][0]["slot"], 5);
  EXPECT_EQ(v["bays"][0]["attention"], "on");
  EXPECT_EQ(v["bays"][0]["power"], "blink");
  EXPECT_EQ(v["bays"][1]["power"], "off");
  // No drive state was set on this bay, so the key is left out.
  EXPECT_FALSE(v["bays"][0].contains("bmc_drive_state"));
}

}  // namespace
}  // namespace kxsim
