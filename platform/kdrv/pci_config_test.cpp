/*
 * Tests the configuration space through its public calls: a small chain walker follows what the
 * helpers laid out, and further checks cover absent functions, range limits, the write journal and
 * the address text in both directions.
 */
#include "platform/kdrv/pci_config.h"

#include <gtest/gtest.h>

namespace kxsim {
namespace {

// Walks a chain the way the server's accessor does, with visited marks.
int find_cap(const PciConfigSpace& s, uint64_t a, uint8_t want) {
  uint32_t v = 0;
  s.read(a, 0x34, 1, &v);
  // Offsets 0 to 3 count as no chain; the two low pointer bits are masked off below.
  if (v <= 3) return -1;
  bool seen[256] = {};
  for (uint32_t off = v & 0xFC; off > 3; ) {
    uint32_t id = 0, next = 0;
    s.read(a, off, 1, &id);
    s.read(a, off + 1, 1, &next);
    // A revisited offset means a loop, and id 0xFF is what an absent function reads as.
    if (seen[off] || id == 0xFF) return -1;
    seen[off] = true;
    if (id == want) return static_cast<int>(off);
    off = next & 0xFC;
  }
  return -1;
}

TEST(PciConfigTest, CapabilityChainsAndAbsentFunctions) {
  PciConfigSpace s;
  uint64_t a = pci_address(0, 0x3a, 0, 0);
  s.add_function(a, 0x8086, 0x2030, 0x060400);
  // This one takes 8 bytes at 0x40, so the slot capability lands at 0x48. The extended pair starts
  // at 0x100, and 4 + 0x44 bytes put the second at 0x148.
  int pm = s.add_capability(a, 0x01, {0x03, 0x00, 0x00, 0x00, 0x00, 0x00});
  int exp = s.add_pcie_slot_capability(a, 7);
  int aer = s.add_ext_capability(a, 0x0001, 2, std::vector<uint8_t>(0x44, 0));
  int dsn = s.add_ext_capability(a, 0x0003, 1, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(find_cap(s, a, 0x01), pm);
  EXPECT_EQ(find_cap(s, a, 0x10), exp);
  EXPECT_EQ(find_cap(s, a, 0x05), -1);
  uint32_t hdr = 0;
  s.read(a, 0x100, 4, &hdr);
  EXPECT_EQ(aer, 0x100);
  EXPECT_EQ(hdr & 0xFFFF, 1u);
  EXPECT_EQ(int(hdr >> 20), dsn);
  uint32_t status = 0;
  s.read(a, 6, 2, &status);
  EXPECT_TRUE(status & 0x10);
  uint32_t type = 0;
  s.read(a, 0x0E, 1, &type);
  EXPECT_EQ(type, 1u);  // a bridge's header
  uint32_t slot_ctl = 0;
  s.read(a, exp + 0x18, 2, &slot_ctl);
  EXPECT_EQ(slot_ctl, (0x3u << 6) | (0x3u << 8));  // indicators off
  // The value works out to 0xC0: bits 6-7 stay set and bits 8-9 become 0.
  EXPECT_TRUE(s.write(a, exp + 0x18, 2, 0x01C0 & ~0x0300));
  s.read(a, exp + 0x18, 2, &slot_ctl);
  EXPECT_EQ(slot_ctl, 0xC0u);

  // A chain looped back on itself ends the walk.
  s.poke(a, exp + 1, {static_cast<uint8_t>(pm)});
  // The walk goes 0x40, 0x48, then 0x40 again, where the visited mark stops it.
  EXPECT_EQ(find_cap(s, a, 0x05), -1);

  uint32_t v = 0;
  EXPECT_TRUE(s.read(pci_address(0, 9, 0, 0), 0, 4, &v));
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_FALSE(s.write(pci_address(0, 9, 0, 0), 0, 4, 0));
  EXPECT_FALSE(s.read(a, 4095, 2, &v));
  // The refused write and the poke leave no journal entry.
  EXPECT_EQ(s.writes().size(), 1u);
}

TEST(PciConfigTest, AddressText) {
  EXPECT_EQ(format_pci_address(pci_address(0, 0xff, 0x1e, 3)), "0000:ff:1e.3");
  EXPECT_EQ(format_pci_address(pci_address(0x10, 0x3b, 0, 0)), "0010:3b:00.0");
  uint64_t a;
  ASSERT_TRUE(parse_pci_address("0000:3b:00.0", &a));
  EXPECT_EQ(a, pci_address(0, 0x3b, 0, 0));
  ASSERT_TRUE(parse_pci_address("86:00.1", &a));
  EXPECT_EQ(a, pci_address(0, 0x86, 0, 1));
  EXPECT_FALSE(parse_pci_address("0000:3b:20.0", &a));  // device above 31
  EXPECT_FALSE(parse_pci_address("bus 3", &a));
}

}  // namespace
}  // namespace kxsim
