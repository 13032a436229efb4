// NVMe pass-through and drive identities over the simulated machine's disks
// and controller ports: inbox NVMe disks, SCSI disks with T10, NAA and EUI
// identifiers, and the product's own virtual-drive disks.
#include "server/os/nvme_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "server/os/discovery.h"
#include "server/os/kdrv.h"
#include "server/os/os_test_env.h"

using kovex_os_test::LogCapture;
using kovex_os_test::MachineTest;

namespace {

// The drives differ in the one point each test needs. n4k has 4 KiB blocks active, nver0 carries
// an nqn but version 0, and naa lists its NAA identifier last, so being listed first cannot be
// what selects it. Likewise name puts an NAA identifier ahead of the iqn the test expects. The
// eui64 bytes 41 to 48 hex are the ASCII letters ABCDEFGH.
const char* kIdentityMachine = R"(
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0   ", model: "Model N0", serial: SN-N0, firmware: FW01, size: 256MiB,
     pci: "0000:3b:00.0", oacs: 8, oncs: 0x0D, dlfeat: 1, vwc: 1, smart: {temperature_c: 41}}
  - {name: n4k, nqn: "nqn.test:n4k", size: 256MiB, lba_formats: [9, 12], active_format: 1, pci: "0000:3c:00.0",
     path_case: upper}
  - {name: nver0, nqn: "nqn.ignored", version: 0, vendor_id: 0x1234, subsystem_vendor_id: 0xabcd,
     serial: VSER, model: "Made Up Model", size: 256MiB, pci: "0000:3d:00.0", path_case: mixed}
  - {name: naa, kind: scsi, vendor: SEAGATE, model: ST4000, serial: ZC1, size: 64MiB, device_ids: [
       {type: t10, text: "SEAGATE ST4000  ZC1"}, {type: eui64, hex: "4142434445464748"},
       {type: naa, hex: "5000c500aabbccdd"}]}
  - {name: eui, kind: scsi, size: 64MiB, device_ids: [
       {type: eui64, hex: "4142434445464748"}, {type: t10, text: "VENDOR  PRODUCT"}]}
  - {name: name, kind: scsi, size: 64MiB, device_ids: [
       {type: naa, hex: "5000c500aabbccdd"}, {type: scsi_name, text: "iqn.2001-04.com.example:disk"}]}
  - {name: noid, kind: scsi, size: 64MiB, device_ids: [{type: t10, text: "PORT ONLY", association: 1}]}
  - {name: sys, kind: sata, size: 64MiB, system_disk: true}
)";

// Each test boots its own machine, so faults, cache settings and pulled drives do not leak from
// one test into the next.
class IdentityTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    boot(kIdentityMachine);
  }
  // The path is looked up on each call, so a test that pulls a drive takes its disk path
  // beforehand.
  std::string disk(const std::string& name) { return drive(name).disk_path; }
  std::string port(const std::string& name) { return drive(name).port_path; }
};

TEST_F(IdentityTest, NvmeDiskIdentityAndInfo) {
  std::string id;
  uint32_t type = 0;
  ASSERT_EQ(get_disk_identity(disk("n0"), id, &type), 0);
  EXPECT_EQ(id, "nqn.test:n0");  // trailing blanks of SUBNQN dropped
  EXPECT_EQ(type, OS_PDT_NVME_PCI);

  std::string nqn, model, serial, fw, transport;
  uint64_t size = 0;
  // The limits start nonzero, so the zeros expected below prove that the call wrote them.
  NvmeCtrlLimits limits{1, 2, 3, 4, 5};
  // The controller's own port answers the same pass-through.
  ASSERT_EQ(kovex_os_nvme_get_info(port("n0"), nqn, model, serial, fw, &size, transport, &limits), 0);
  EXPECT_EQ(nqn, "nqn.test:n0");
  // The texts keep their full fixed width, blanks included: 8 + 32 = 40 characters for the model,
  // 5 + 15 = 20 for the serial and 4 + 4 = 8 for the firmware. Only the NQN is trimmed.
  EXPECT_EQ(model, "Model N0" + std::string(32, ' '));
  EXPECT_EQ(serial, "SN-N0" + std::string(15, ' '));
  EXPECT_EQ(fw, "FW01    ");
  EXPECT_EQ(size, 256ull << 20);
  EXPECT_EQ(transport, "pcie");
  EXPECT_EQ(limits.max_queue_entries, NVME_LIMITS_NOT_MEASURED);
  EXPECT_EQ(limits.mdts, 0u);
  EXPECT_EQ(limits.timeout_ms, 0u);

  // 4 KiB blocks: NSZE counts them.
  ASSERT_EQ(kovex_os_nvme_get_info(disk("n4k"), nqn, model, serial, fw, &size, transport), 0);
  // The namespace holds 65536 blocks of 4096 bytes. Counting them as 512-byte blocks would give 32
  // MiB, so this catches a size that ignores the active format.
  EXPECT_EQ(size, 256ull << 20);
  // An upper-case vendor part is NVMe too.
  ASSERT_EQ(get_disk_identity(disk("n4k"), id, &type), 0);
  EXPECT_EQ(id, "nqn.test:n4k");
}

TEST_F(IdentityTest, MadeUpNqnWhenVersionIsZero) {
  std::string id;
  uint32_t type = 0;
  // The mixed-case vendor part still passes the identity's prefix test.
  ASSERT_NE(disk("nver0").find("Ven_Nvme"), std::string::npos);
  ASSERT_EQ(get_disk_identity(disk("nver0"), id, &type), 0);
  EXPECT_EQ(type, OS_PDT_NVME_PCI);
  // After the prefix come the two vendor ids in hex (1234, abcd), the serial padded to 20
  // characters and the model without its trailing blanks. The configured nqn.ignored must not
  // appear.
  EXPECT_EQ(id, "nqn.2014.08.org.nvmexpress:1234abcdVSER                Made Up Model");
}

TEST_F(IdentityTest, ScsiIdentities) {
  struct Case {
    const char* drive;
    // NAA bytes are expected as upper-case hex, while the EUI-64 bytes come out as characters, not
    // as hex. The iqn is taken over without a prefix.
    std::string wwid;
  } cases[] = {
      {"naa", "naa.5000C500AABBCCDD"},
      {"eui", "eui.ABCDEFGH"},
      {"name", "iqn.2001-04.com.example:disk"},
  };
  for (const auto& c : cases) {
    std::string id;
    uint32_t type = 0;
    ASSERT_EQ(get_disk_identity(disk(c.drive), id, &type), 0) << c.drive;
    EXPECT_EQ(type, OS_PDT_SCSI) << c.drive;
    EXPECT_EQ(id, c.wwid) << c.drive;
  }
  std::string wwid, model;
  uint64_t size = 0;
  // Starting from 7 shows that the call really stores 0.
  uint8_t flags = 7;
  ASSERT_EQ(scsi_get_dev_info(disk("naa"), wwid, model, &size, &flags), 0);
  EXPECT_EQ(model, "ST4000");
  EXPECT_EQ(size, 64ull << 20);
  EXPECT_EQ(flags, 0);
}

TEST_F(IdentityTest, DiskWithoutUsableIdentifierStillSucceeds) {
  LogCapture log;
  std::string wwid, model;
  uint64_t size = 0;
  uint8_t flags = 0;
  // The only identifier has association 1, and the lookup of the WWID ends in -2. That is logged
  // as a warning while the call itself still returns 0 and fills in the size.
  ASSERT_EQ(scsi_get_dev_info(disk("noid"), wwid, model, &size, &flags), 0);
  EXPECT_EQ(wwid, "");
  EXPECT_TRUE(log.contains("warning: Faid to get WWID of " + disk("noid") + ": -2"));
  EXPECT_EQ(size, 64ull << 20);
}

TEST_F(IdentityTest, ProductVirtualDriveDisk) {
  auto h = open_kovex_kernel_interface();
  ASSERT_TRUE(h);
  ASSERT_EQ(kdrv_dg_create(h, KdrvDgCreateReq{10000, 0, 0}), 0);
  KdrvVdCreateReq vd{};
  vd.block_count = 1000;
  const std::string nqn = "nqn.2021-01.com.kovex:dg0vd2";
  vd.vd_id = 2;
  ASSERT_TRUE(kdrv_set_text(vd.nqn, sizeof vd.nqn, nqn, true));
  ASSERT_EQ(kdrv_vd_create(h, vd), 0);
  auto vds = m().virtual_drives();
  ASSERT_EQ(vds.size(), 1u);
  std::string path = vds[0].disk_path;
  ASSERT_NE(path.find("ven_kovex"), std::string::npos);

  // Both outputs start with marker values, so the checks below show that a refused disk leaves
  // them untouched.
  std::string id = "kept";
  uint32_t type = 99;
  EXPECT_EQ(get_disk_identity(path, id, &type), -22);
  EXPECT_EQ(id, "kept");
  EXPECT_EQ(type, 99u);

  HANDLE d = open_device_path(path);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  std::string wwid;
  // The SCSI query accepts the disk that get_disk_identity refuses. Its answer is the vendor
  // padded to 8 characters (KOVEX and three blanks) followed by the NQN, and wwid_equal has to
  // match that form against the bare NQN.
  ASSERT_EQ(scsi_get_dev_wwid(d, wwid), 0);
  CloseHandle(d);
  EXPECT_EQ(wwid, "t10.KOVEX   " + nqn);
  EXPECT_TRUE(wwid_equal(wwid, nqn));
  std::string name;
  ASSERT_EQ(find_vd_physical_drive(nqn, name), 0);
  EXPECT_EQ(name, "\\\\.\\PHYSICALDRIVE" + std::to_string(vds[0].disk_number));
  // Cleared so that the N/A below can only come from the failed search, which returns -2 and still
  // writes the name.
  name.clear();
  EXPECT_EQ(find_vd_physical_drive("nqn.none", name), -2);
  EXPECT_EQ(name, "N/A");
}

TEST_F(IdentityTest, CapabilitiesSmartAndWriteCache) {
  uint64_t caps = 0;
  ASSERT_EQ(nvme_get_caps(disk("n0"), &caps), 0);
  // OACS bit 3; ONCS 0x0D: compare, write zeroes, DSM; DLFEAT 1; VWC present.
  EXPECT_EQ(caps, NVME_CAP_NS_MGMT | NVME_CAP_DSM | NVME_CAP_WRITE_ZEROES | NVME_CAP_COMPARE |
                      NVME_CAP_DEALLOC_ZEROES | NVME_CAP_VWC);

  uint8_t log[512];
  std::memset(log, 0xEE, sizeof log);
  ASSERT_EQ(nvme_get_smart_log(port("n0"), log), 0);
  // Bytes 1 and 2 hold the temperature in kelvin, low byte first: 41 + 273 = 314, that is 0x3A
  // then 0x01. The 0xEE fill would show up here if the log were not copied.
  EXPECT_EQ(log[1] | (log[2] << 8), 41 + 273);

  bool on = false;
  ASSERT_EQ(nvme_get_vwc(disk("n0"), &on), 0);
  EXPECT_TRUE(on);
  // The cache is turned off through the disk path and on again through the port path, with a read
  // back after each, so both routes are tested for reading and writing.
  ASSERT_EQ(nvme_set_vwc(disk("n0"), false), 0);
  ASSERT_EQ(nvme_get_vwc(disk("n0"), &on), 0);
  EXPECT_FALSE(on);
  ASSERT_EQ(nvme_set_vwc(port("n0"), true), 0);
  ASSERT_EQ(nvme_get_vwc(port("n0"), &on), 0);
  EXPECT_TRUE(on);

  EXPECT_EQ(nvme_dealloc_all(disk("n0")), 0);
}

TEST_F(IdentityTest, PassThroughFailures) {
  auto ctrl = m().controller("n0");
  struct Case {
    const char* what;
    // The faults are filled in by position, so a change to the order of the fields in
    // PassthroughFaults silently changes what each row tests.
    kxsim::PassthroughFaults f;
    const char* text;
  } cases[] = {
      {"identify fails", {false, false, false, true, false, {}},
       "Identify Controller: DeviceIoControl failed: 1117"},
      {"zero vendor", {true, false, false, false, false, {}}, "Get Identify Controller Data not valid."},
      {"zero namespaces", {false, true, false, false, false, {}}, "Get Identify Controller Data not valid."},
      {"bad header", {false, false, true, false, false, {}},
       "Get Identify Controller Data - data descriptor header not valid."},
  };
  for (const auto& c : cases) {
    ctrl->set_passthrough_faults(c.f);
    LogCapture log;
    // The preset NQN and size must survive each failure: outputs are not to be touched before the
    // answer has passed its checks.
    std::string nqn = "kept", model, serial, fw, transport;
    uint64_t size = 5;
    EXPECT_EQ(kovex_os_nvme_get_info(disk("n0"), nqn, model, serial, fw, &size, transport), -22) << c.what;
    EXPECT_EQ(nqn, "kept") << c.what;
    EXPECT_EQ(size, 5u) << c.what;
    EXPECT_TRUE(log.contains(c.text)) << c.what;
  }

  // A namespace answer whose data offset and length are wrong: the texts are
  // set, the size is not, and the capability word keeps the controller bits.
  kxsim::PassthroughFaults f;
  f.bad_data_offset = true;
  // The last row of the table left its fault active. It is cleared before the disk is opened, and
  // the new fault is set only afterwards, so that it hits the queries alone.
  ctrl->set_passthrough_faults({});
  HANDLE d = open_device_path(disk("n0"));
  uint8_t id[4096];
  ctrl->set_passthrough_faults(f);
  LogCapture log;
  EXPECT_EQ(nvme_identify_ns(d, 1, id), -22);
  EXPECT_TRUE(log.contains("Get Identify Namespace Data - ProtocolData Offset/Length not valid."));
  uint32_t value = 0;
  EXPECT_EQ(nvme_get_feature(d, 6, 0, &value), -22);
  EXPECT_TRUE(log.contains("ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and offset."));

  f = {};
  f.bad_header = true;
  ctrl->set_passthrough_faults(f);
  uint8_t smart[512];
  // The fill byte must still be there after the failed call, which proves that nothing was copied
  // from a rejected answer.
  std::memset(smart, 0xEE, sizeof smart);
  EXPECT_EQ(nvme_get_smart_data(d, smart), -22);
  EXPECT_EQ(smart[0], 0xEE);
  EXPECT_EQ(nvme_set_feature(d, 6, 1), -22);
  EXPECT_TRUE(log.contains("nvme_set_featulre: Data descriptor header not valid."));
  ctrl->set_passthrough_faults({});
  CloseHandle(d);

  // A path that does not open: minus the Windows error.
  log.clear();
  bool on;
  EXPECT_EQ(nvme_get_vwc("\\\\?\\scsi#disk&ven_nvme&prod_gone#1#{x}", &on), -2);
  EXPECT_TRUE(log.contains("Failed to CreateFile \\\\?\\scsi#disk&ven_nvme&prod_gone#1#{x}: 2"));
}

TEST_F(IdentityTest, PulledDriveFailsItsQueries) {
  // Taken while the drive is still present, so the query runs against a path that was valid a
  // moment ago. Only the sign of the result is checked, since the exact error is not part of what
  // is promised here.
  std::string path = disk("n0");
  ASSERT_EQ(m().pull("n0"), "");
  std::string id;
  uint32_t type;
  EXPECT_LT(get_disk_identity(path, id, &type), 0);
  uint8_t log[512];
  EXPECT_LT(nvme_get_smart_log(port("n0"), log), 0);
}

}  // namespace
