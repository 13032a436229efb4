// PCI configuration space through the kernel driver: reads, writes,
// capability walks (hostile chains included), address texts and the
// processor-die check.
#include "server/os/pci_config.h"

#include <gtest/gtest.h>

#include "server/os/kdrv.h"
#include "server/os/os_test_env.h"

using kovex_os_test::LogCapture;
using kovex_os_test::MachineTest;

namespace {

// Checks both directions of the address text, including the cases that must be rejected.
TEST(PciAddressText, FormatAndParse) {
  EXPECT_EQ(format_bdf(0, 0xFF, 0x1E, 3), "0000:ff:1e.3");
  EXPECT_EQ(format_bdf(make_pci_address(0x1A, 0x3b, 0, 1)), "001a:3b:00.1");
  // The segment field has 17 bits, so 0x10000 survives packing and needs a fifth digit.
  EXPECT_EQ(format_bdf(make_pci_address(0x10000, 0, 0, 0)), "10000:00:00.0");
  struct Case {
    std::string text;
    int rc;
    std::string bdf;
  } cases[] = {
      {"PCI bus 3, device 0, function 0", 0, "0000:03:00.0"},
      {"PCI Segment 2 bus 5, device 1, function 7", 0, "0002:05:01.7"},
      {"PCI bus 255, device 31, function 7", 0, "0000:ff:1f.7"},
      {"PCI bus 300, device 0, function 0", 0, "0000:2c:00.0"},  // cut to 8 bits
      {"", -22, ""},
      {"ACPI(_SB_)#ACPI(PCI0)", -22, ""},
      {"PCI bus 3", -22, ""},
      {"pci bus 3, device 0, function 0", -22, ""},  // case-sensitive
      {"PCI bus 3, device 0, function 0 ", -22, ""},
  };
  for (const auto& c : cases) {
    // A recognisable starting value shows whether a rejected text has changed the output.
    PciAddress a = 0xDEAD;
    EXPECT_EQ(parse_pci_location(c.text, &a), c.rc) << c.text;
    if (c.rc == 0)
      EXPECT_EQ(format_bdf(a), c.bdf) << c.text;
    else
      EXPECT_EQ(a, 0xDEADu) << c.text;  // not silently 0000:00:00.0
  }
  // The UTF-16 overload goes through the conversion first; bus 59 is 0x3b.
  PciAddress a = 0;
  EXPECT_EQ(parse_pci_location(std::u16string(u"PCI bus 59, device 0, function 0"), &a), 0);
  EXPECT_EQ(format_bdf(a), "0000:3b:00.0");
}

// Boots a simulated machine with an NVMe drive behind a bridge at 0000:3a:00.0 and a plain
// function at 0000:10:00.0, to which tests add capabilities. Each test gets an open driver handle,
// and the driver's journal shows which registers were really read.
class PciTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    boot(R"(
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", size: 256MiB, pci: "0000:3b:00.0", bridge: "0000:3a:00.0", slot: 5}
  - {name: sys, kind: sata, size: 64MiB, system_disk: true}
pci:
  - {address: "0000:10:00.0", vendor: 0x8086, device: 0x1234}
)");
    h_ = open_kovex_kernel_interface();
    ASSERT_TRUE(h_);
  }
  // The handle is released before the base class tears down, so the fixture does not hold it past
  // that point.
  void TearDown() override {
    h_.reset();
    MachineTest::TearDown();
  }
  kxsim::PciConfigSpace& space() { return m().driver().pci(); }
  // Configuration reads the driver saw since the last clear.
  std::vector<uint32_t> read_offsets() {
    std::vector<uint32_t> offs;
    for (const auto& e : m().driver().journal()) {
      if (e.code != IOCTL_PCI_CONFIG_READ) continue;
      uint32_t off;
      // The offset follows the 8-byte address in KdrvPciConfigReq. It is copied out with memcpy
      // because the journal holds raw bytes with no promise of alignment.
      std::memcpy(&off, e.input.data() + 8, 4);
      offs.push_back(off);
    }
    return offs;
  }
  std::shared_ptr<KovexHandle> h_;
  const PciAddress plain_ = make_pci_address(0, 0x10, 0, 0);
};

// Covers the three widths on a present function, on an absent one, and the values the driver
// receives for writes.
TEST_F(PciTest, ReadsAndWrites) {
  PciConfigAccessor bridge(make_pci_address(0, 0x3a, 0, 0), h_);
  EXPECT_EQ(bridge.read16(0), 0x8086);
  EXPECT_EQ(bridge.read32(0), 0x20308086u);
  // Registers are little-endian, so byte 1 is the high half of vendor id 0x8086.
  EXPECT_EQ(bridge.read8(1), 0x80);
  // Nothing in the boot configuration sits at bus 0x77, so the driver refuses the request and each
  // width reads as all ones.
  PciConfigAccessor absent(make_pci_address(0, 0x77, 0, 0), h_);
  EXPECT_EQ(absent.read8(0), 0xFF);
  EXPECT_EQ(absent.read16(0), 0xFFFF);
  EXPECT_EQ(absent.read32(0), 0xFFFFFFFFu);

  PciConfigAccessor dev(plain_, h_);
  space().clear_writes();
  EXPECT_EQ(dev.write16(0x40, 0x1BEEF), 0);  // the low 16 bits are sent
  EXPECT_EQ(dev.write8(0x44, -1), 0);        // signed forms forward
  auto w = space().writes();
  // An assertion rather than an expectation, since the lines below index both entries.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].value, 0xBEEFu);
  EXPECT_EQ(w[0].width, 2u);
  EXPECT_EQ(w[1].value, 0xFFu);
  EXPECT_EQ(dev.read16(0x40), 0xBEEF);
  LogCapture log;
  EXPECT_EQ(absent.write32(0x40, 1), -5);
  EXPECT_TRUE(log.contains("debug: Failed to write pci config of 0000:77:00.0, error = "));
}

// A null handle must behave like a failing device: all ones for reads, -2 for writes, -1 from both
// walks, with a warning naming the operation.
TEST_F(PciTest, WithoutAHandle) {
  LogCapture log;
  PciConfigAccessor none(plain_, nullptr);
  EXPECT_EQ(none.read32(0), 0xFFFFFFFFu);
  EXPECT_EQ(none.read8(0), 0xFF);
  EXPECT_TRUE(log.contains("warning: __pci_config_read: Failed to get kovex handle"));
  EXPECT_EQ(none.write8(0, 1), -2);
  EXPECT_TRUE(log.contains("warning: __pci_config_write: Failed to get kovex handle"));
  EXPECT_EQ(none.find_capability(0x10), -1);
  EXPECT_EQ(none.find_ext_capability(1), -1);
}

// Three chained capabilities are found at the offsets the simulator reports, which covers the
// first, middle and last entry; id 0x11 walks the whole chain and fails.
TEST_F(PciTest, StandardCapabilityWalk) {
  int pm = space().add_capability(plain_, 0x01, {0, 0, 0, 0, 0, 0});
  int msi = space().add_capability(plain_, 0x05, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  int exp = space().add_capability(plain_, 0x10, std::vector<uint8_t>(0x3A, 0));
  PciConfigAccessor dev(plain_, h_);
  EXPECT_EQ(dev.find_capability(0x01), pm);
  EXPECT_EQ(dev.find_capability(0x05), msi);
  EXPECT_EQ(dev.find_capability(0x10), exp);
  EXPECT_EQ(dev.find_capability(0x11), -1);
  // The bridge of the machine carries its PCI Express slot capability.
  PciConfigAccessor bridge(make_pci_address(0, 0x3a, 0, 0), h_);
  int cap = bridge.find_capability(0x10);
  // Stops here when the walk failed, because a cap of -1 would make the next read use a
  // meaningless offset.
  ASSERT_GT(cap, 0);
  // The slot capabilities register is 0x14 past the PCI Express capability, with the slot number
  // in bits 19-31. The expected 5 is the slot given in the boot text.
  EXPECT_EQ(bridge.read32(cap + 0x14) >> 19, 5u);  // physical slot number
}

// A chain that loops must end with -1 instead of hanging, and the journal proves how soon it ends.
TEST_F(PciTest, LoopedStandardChainEnds) {
  space().add_capability(plain_, 0x01, {0, 0, 0, 0, 0, 0});  // at 0x40
  space().add_capability(plain_, 0x05, {0, 0, 0, 0, 0, 0});  // at 0x48
  // 0x48 points back to 0x40.
  space().poke(plain_, 0x49, {0x40});
  PciConfigAccessor dev(plain_, h_);
  // Cleared after the set-up so that only reads made by the walk are counted.
  m().driver().clear_journal();
  EXPECT_EQ(dev.find_capability(0x10), -1);
  // status, pointer, then two reads per entry: 0x40, 0x48, and 0x40 again.
  auto offs = read_offsets();
  EXPECT_EQ(offs.size(), 2u + 6u);
  // A pointer into itself, and an unaligned one that lands on it.
  space().poke(plain_, 0x41, {0x43});
  EXPECT_EQ(dev.find_capability(0x10), -1);
}

// Links 0 to 3 all mean the end of the list; the journal must show the status and pointer reads
// and nothing after them.
TEST_F(PciTest, CapabilityPointerBelowFourReadsNoEntry) {
  PciConfigAccessor dev(plain_, h_);
  for (uint8_t ptr : {0, 1, 2, 3}) {
    // Status bit 4 has to be set, otherwise the walk would stop before reading the pointer under
    // test.
    space().poke(plain_, 0x06, {0x10, 0});
    space().poke(plain_, 0x34, {ptr});
    m().driver().clear_journal();
    EXPECT_EQ(dev.find_capability(0x10), -1) << int(ptr);
    EXPECT_EQ(read_offsets(), (std::vector<uint32_t>{0x06, 0x34})) << int(ptr);
  }
  // Without the capabilities bit in the status register nothing is walked.
  space().poke(plain_, 0x06, {0x00, 0});
  space().poke(plain_, 0x34, {0x40});
  m().driver().clear_journal();
  EXPECT_EQ(dev.find_capability(0x10), -1);
  EXPECT_EQ(read_offsets(), (std::vector<uint32_t>{0x06}));
  // An entry whose id reads 0xFF ends the walk.
  space().poke(plain_, 0x06, {0x10, 0});
  // The link 0x50 looks usable, but an id of 0xFF must stop the walk before it is followed.
  space().poke(plain_, 0x40, {0xFF, 0x50});
  EXPECT_EQ(dev.find_capability(0x10), -1);
}

// Goes from a function without PCI Express, through a good chain of two entries, to a looped chain
// and to headers that mean there is nothing there.
TEST_F(PciTest, ExtendedCapabilityWalk) {
  PciConfigAccessor dev(plain_, h_);
  m().driver().clear_journal();
  EXPECT_EQ(dev.find_ext_capability(0x0001), -1);  // not PCI Express
  for (uint32_t off : read_offsets()) EXPECT_LT(off, 0x100u) << "read the extended space";

  // Without this capability the walk would return -1 before touching offset 0x100, whatever was
  // added there.
  space().add_capability(plain_, 0x10, std::vector<uint8_t>(0x3A, 0));
  int aer = space().add_ext_capability(plain_, 0x0001, 1, std::vector<uint8_t>(0x44, 0));
  int dsn = space().add_ext_capability(plain_, 0x0003, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(aer, 0x100);
  EXPECT_EQ(dev.find_ext_capability(0x0001), aer);
  EXPECT_EQ(dev.find_ext_capability(0x0003), dsn);
  EXPECT_EQ(dev.find_ext_capability(0x000B), -1);

  // The last header points back to the first: the walk ends.
  uint32_t hdr = dev.read32(dsn);
  // The low 20 bits, id and version, are kept and only the next offset is replaced. The walk then
  // goes 0x100, dsn, 0x100 and stops at the repeat.
  hdr = (hdr & 0x000FFFFF) | (0x100u << 20);
  space().poke(plain_, dsn, {uint8_t(hdr), uint8_t(hdr >> 8), uint8_t(hdr >> 16), uint8_t(hdr >> 24)});
  EXPECT_EQ(dev.find_ext_capability(0x000B), -1);
  // A header of all ones at 0x100: no extended space.
  space().poke(plain_, 0x100, {0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(dev.find_ext_capability(0x0001), -1);
  // An all-zero header also ends the walk at its first entry.
  space().poke(plain_, 0x100, {0, 0, 0, 0});
  EXPECT_EQ(dev.find_ext_capability(0x0001), -1);
}

// Does not boot in SetUp, because each case needs a machine with its own die byte.
class DieSkuTest : public MachineTest {};

// Checks the two known values, a near miss (0xC1) and a machine with no value configured.
TEST_F(DieSkuTest, ByteAt0x94) {
  struct Case {
    const char* sku_line;
    const char* sku;
  } cases[] = {{"cpu_die_sku: 0xC0", "xcc"}, {"cpu_die_sku: 0x40", "mcc"},
               {"cpu_die_sku: 0xC1", "none"}, {"", "none"}};
  for (const auto& c : cases) {
    // The previous case's machine goes away before the next one is booted.
    machine_.reset();
    // For the first case this gives "system: {processors: 4, cpu_die_sku: 0xC0}"; an empty
    // sku_line leaves the key out entirely.
    boot(std::string("system: {processors: 4") + (*c.sku_line ? std::string(", ") + c.sku_line : "") +
         "}\ndriver: {poll_threads: false}\ndrives:\n  - {name: sys, kind: sata, size: 64MiB, "
         "system_disk: true}\n");
    auto h = open_kovex_kernel_interface();
    ASSERT_TRUE(h);
    // A starting text that is no valid answer shows that the call writes the result, "none"
    // included.
    std::string sku = "unset";
    EXPECT_EQ(get_cpu_die_sku(h, sku), 0);
    EXPECT_EQ(sku, c.sku) << c.sku_line;
  }
}

}  // namespace
