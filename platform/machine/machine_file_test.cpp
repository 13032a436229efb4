/*
 * Parses machine-file text held in memory and compares the resulting structs, or the error
 * message, with what the text says. The inputs are the embedded default, one file with many keys
 * spelled out, a table of malformed texts, an opal block and a list of sizes. Successful parses
 * are asserted with the error string attached, so a rejected text prints its reason before a field
 * is dereferenced. The tests share no state and boot no machine.
 */
#include "platform/machine/machine_file.h"

#include <gtest/gtest.h>

namespace kxsim {
namespace {

// The boot test in machine_test.cpp counts on the same drives, five in all with the system disk
// first, and its GPU test on the same compute capability 8.9. A change to the embedded text has to
// be carried to both.
TEST(MachineFileTest, DefaultMachine) {
  std::string err;
  auto m = parse_machine(default_machine_yaml(), &err);
  ASSERT_TRUE(m) << err;
  EXPECT_EQ(m->processors, 16u);
  EXPECT_EQ(m->maker, "Tessavolt");
  size_t nvme = 0, system = 0;
  for (const auto& d : m->drives) {
    if (d.kind == DriveKind::Nvme) {
      ++nvme;
      EXPECT_EQ(d.driver, DriverBinding::Inbox);
      EXPECT_FALSE(d.nqn.empty());
      EXPECT_FALSE(d.bridge.empty());
    }
    if (d.system_disk) ++system;
  }
  EXPECT_EQ(nvme, 4u);
  EXPECT_EQ(system, 1u);
  ASSERT_TRUE(m->gpu);
  EXPECT_EQ(m->gpu->major, 8);
  EXPECT_EQ(m->gpu->minor, 9);
}

// The limits, the binding, the path case and the NUMA node get values other than the struct
// defaults, so a key that the parser dropped would show up as its default.
TEST(MachineFileTest, FullDrive) {
  const char* yaml = R"(
system: {processors: 192, maker: M, model: X, bios: B1, cpu_die_sku: 0xC0}
driver: {cpus: 200, instance_pool: 4, interfaces: [{active: false}, {openable: false}], virtual_nvme: false}
drives:
  - name: d0
    nqn: nqn.test:d0
    size: 2GiB
    lba_formats: [9, 12]
    active_format: 1
    limits: {mdts_pages: 31, mpsmin: 1, qlen_exp: 7, io_queues: 3, timeout_ms: 0, dstrd: 1}
    driver: product
    compatible_drivers: [inbox]
    reboot_needed: true
    path_case: mixed
    numa: -1
    backing: "null"
    smart: {temperature_c: 70, critical_warning: 2}
  - name: s0
    kind: scsi
    size: 1GiB
    device_ids:
      - {type: t10, text: "SEAGATE ST1000"}
      - {type: naa, hex: "5000c500a1b2c3d4"}
pci:
  - {address: "0000:ff:1e.3", vendor: 0x8086, bytes: {0x94: "c0"}}
)";
  std::string err;
  auto m = parse_machine(yaml, &err);
  ASSERT_TRUE(m) << err;
  EXPECT_EQ(m->processors, 192u);
  EXPECT_EQ(*m->driver.cpus, 200u);
  EXPECT_EQ(m->driver.interfaces.size(), 2u);
  EXPECT_FALSE(m->driver.interfaces[0].active);
  EXPECT_FALSE(m->driver.interfaces[1].openable);
  const DriveSpec& d = m->drives[0];
  EXPECT_EQ(d.limits.mdts_pages, 31u);
  EXPECT_EQ(d.limits.io_queues, 3);
  EXPECT_EQ(d.active_format, 1);
  EXPECT_EQ(d.driver, DriverBinding::Product);
  // The list of compatible drivers replaces the defaults, where both are offered. Naming only
  // inbox clears the product entry, although the drive itself is bound to the product driver.
  EXPECT_TRUE(d.offer_inbox_driver);
  EXPECT_FALSE(d.offer_product_driver);
  EXPECT_EQ(d.path_case, PathCase::Mixed);
  EXPECT_EQ(d.numa, -1);
  // The file gives Celsius and the struct keeps whole kelvins: 70 + 273 = 343.
  EXPECT_EQ(d.temperature_k, 343);
  EXPECT_EQ(m->drives[1].device_ids.size(), 2u);
  EXPECT_EQ(m->drives[1].device_ids[1].type, 3u);
  // Sixteen hexadecimal digits make eight bytes.
  EXPECT_EQ(m->drives[1].device_ids[1].bytes.size(), 8u);
  ASSERT_EQ(m->pci.size(), 1u);
  EXPECT_EQ(m->pci[0].bytes[0].first, 0x94u);
  EXPECT_FALSE(m->gpu);
}

// Each case pairs a bad text with the part of the message that must appear. The path in it points
// at the faulty entry by index, so the second of two drives called a is reported as
// drives[1].name. Text that is not valid YAML has no entry to name and gets the prefix "machine
// file:" instead.
TEST(MachineFileTest, ErrorsNameTheEntry) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"drives: [{name: a, size: 1GiB, colour: red}]", "drives[0]: unknown key 'colour'"},
      {"drives: [{name: a, size: lots}]", "drives[0].size: not a size"},
      {"drives: [{name: a, size: 1000}]", "drives[0].size: must be a nonzero multiple"},
      {"drives: [{name: a, pci: 'bus 3'}]", "drives[0].pci: not a PCI address"},
      {"drives: [{name: a}, {name: a}]", "drives[1].name: repeated"},
      {"drives: [{name: a, backing: ../../etc/passwd}]", "drives[0].backing: must be a path inside"},
      {"drives: [{name: a, kind: tape}]", "drives[0].kind: nvme, scsi or sata"},
      {"system: {processors: 0}", "system.processors: must be at least 1"},
      {"system: [1, 2", "machine file:"},
      {"drives: [{name: a, opal: {locked: maybe}}]", "drives[0].opal.locked: expected true or false"},
      {"drives: [{name: a, opal: {colour: red}}]", "drives[0].opal: unknown key 'colour'"},
      {"drives: [{name: a, opal: {features: [tper, lasers]}}]", "drives[0].opal.features: tper, locking"},
      {"drives: [{name: a, opal: {sscs: [opal3]}}]", "drives[0].opal.sscs[0]: enterprise, opal1, opal2 or pyrite"},
      {"drives: [{name: a, opal: {sscs: [{code: 0x0203, base_comid: 1}]}}]", "drives[0].opal.sscs[0].base_comid"},
      {"drives: [{name: a, opal: {admin1_password: x, admin1_pin: '00'}}]", "drives[0].opal: admin1_password or"},
      {"drives: [{name: a, opal: {admin1_pin: '0g'}}]", "drives[0].opal.admin1_pin: not hexadecimal"},
      {"drives: [{name: a, opal: {first_session: 0}}]", "drives[0].opal.first_session: 0 names no session"},
      {"drives: [{name: a, kind: sata, opal: {}}]", "drives[0].opal: only NVMe drives"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(parse_machine(c.yaml, &err)) << c.yaml;
    // A substring search leaves the rest of the message free to change; only the entry's path and
    // the start of the explanation are fixed.
    EXPECT_NE(err.find(c.want), std::string::npos) << c.yaml << " -> " << err;
  }
}

TEST(MachineFileTest, OpalBlock) {
  const char* yaml = R"(
drives:
  - name: plain
  - name: sed
    serial: SERIAL-A
    opal:
      features: [tper, locking, datastore]
      sscs: [opal1, {code: 0x0203, base_comid: 0x1000, num_comids: 2}]
      locked: true
      write_locked: false
      admin1_password: kovex-test-key
      first_session: 0x20
  - name: pin
    opal: {admin1_pin: "00 01 02", locking_enabled: false}
)";
  std::string err;
  auto m = parse_machine(yaml, &err);
  ASSERT_TRUE(m) << err;
  EXPECT_FALSE(m->drives[0].opal);
  ASSERT_TRUE(m->drives[1].opal);
  const NvmeOpalConfig& c = *m->drives[1].opal;
  // The features list switches on what it names; geometry and single_user, which it leaves out,
  // stay off.
  EXPECT_TRUE(c.tper && c.locking && c.datastore);
  EXPECT_FALSE(c.geometry || c.single_user);
  ASSERT_EQ(c.sscs.size(), 2u);
  // A bare name such as opal1 stands for its feature code, while the map form spells out the code
  // and its ComID range.
  EXPECT_EQ(c.sscs[0].code, 0x0200);
  EXPECT_EQ(c.sscs[1].code, 0x0203);
  EXPECT_EQ(c.sscs[1].base_comid, 0x1000);
  EXPECT_EQ(c.sscs[1].num_comids, 2);
  EXPECT_TRUE(c.locking_enabled);
  // The general key locked sets both directions and write_locked then overrides one of them, so
  // this drive starts readable by nobody but not write-locked.
  EXPECT_TRUE(c.read_locked);
  EXPECT_FALSE(c.write_locked);
  EXPECT_EQ(c.first_tper_session, 0x20u);
  // The PIN a common tool sets for the password on a drive with this serial.
  EXPECT_EQ(c.admin1_pin, opal_pin_from_password("kovex-test-key", "SERIAL-A"));
  ASSERT_EQ(c.admin1_pin.size(), 32u);
  ASSERT_TRUE(m->drives[2].opal);
  // Blanks between the hexadecimal pairs are skipped, and the PIN keeps its given length of three
  // bytes; it is not padded to 32.
  EXPECT_EQ(m->drives[2].opal->admin1_pin, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_FALSE(m->drives[2].opal->locking_enabled);
  EXPECT_EQ(m->drives[2].opal->sscs.size(), 1u);  // Opal 2.0 unless told otherwise
}

// Suffixes with an i, and the bare G, count in powers of 1024, while GB counts in powers of 1000.
// So 1.5G is 1.5 * 2^30 = 3 * 2^29 bytes.
TEST(MachineFileTest, Sizes) {
  EXPECT_EQ(parse_size("512"), 512u);
  EXPECT_EQ(parse_size("8GiB"), 8ull << 30);
  EXPECT_EQ(parse_size("64 MiB"), 64ull << 20);
  EXPECT_EQ(parse_size("1.5G"), 3ull << 29);
  EXPECT_EQ(parse_size("1GB"), 1000000000u);
  EXPECT_FALSE(parse_size("GiB"));
  // A fraction is accepted only where it comes out as whole bytes, which 1.3 bytes does not.
  EXPECT_FALSE(parse_size("1.3B"));
  EXPECT_FALSE(parse_size("12 parsecs"));
}

}  // namespace
}  // namespace kxsim
