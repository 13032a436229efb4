#include "platform/machine/machine_file.h"

#include <gtest/gtest.h>

namespace kxsim {
namespace {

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
  EXPECT_TRUE(d.offer_inbox_driver);
  EXPECT_FALSE(d.offer_product_driver);
  EXPECT_EQ(d.path_case, PathCase::Mixed);
  EXPECT_EQ(d.numa, -1);
  EXPECT_EQ(d.temperature_k, 343);
  EXPECT_EQ(m->drives[1].device_ids.size(), 2u);
  EXPECT_EQ(m->drives[1].device_ids[1].type, 3u);
  EXPECT_EQ(m->drives[1].device_ids[1].bytes.size(), 8u);
  ASSERT_EQ(m->pci.size(), 1u);
  EXPECT_EQ(m->pci[0].bytes[0].first, 0x94u);
  EXPECT_FALSE(m->gpu);
}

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
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(parse_machine(c.yaml, &err)) << c.yaml;
    EXPECT_NE(err.find(c.want), std::string::npos) << c.yaml << " -> " << err;
  }
}

TEST(MachineFileTest, Sizes) {
  EXPECT_EQ(parse_size("512"), 512u);
  EXPECT_EQ(parse_size("8GiB"), 8ull << 30);
  EXPECT_EQ(parse_size("64 MiB"), 64ull << 20);
  EXPECT_EQ(parse_size("1.5G"), 3ull << 29);
  EXPECT_EQ(parse_size("1GB"), 1000000000u);
  EXPECT_FALSE(parse_size("GiB"));
  EXPECT_FALSE(parse_size("1.3B"));
  EXPECT_FALSE(parse_size("12 parsecs"));
}

}  // namespace
}  // namespace kxsim
