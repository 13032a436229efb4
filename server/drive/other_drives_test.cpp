// SCSI, NVMe-namespace, block-device and fake drives on the simulated machine,
// the factory from persisted records, and identifier resolution.
#include "server/drive/other_drives.h"

#include <gtest/gtest.h>

#include "server/drive/drive_factory.h"
#include "server/drive/drive_test_util.h"
#include "server/drive/metadata.h"
#include "server/os/nvme_identity.h"
#include "server/os/os_files.h"
#include "server/os/os_test_env.h"

using namespace drive_test;
using kovex_os_test::LogCapture;

namespace {

// The sizes sit around the lower limit of the block kinds. s128 has 134217728 bytes, one more than
// BLK_DRIVE_MIN_BYTES, and is accepted; ssmall is one 512-byte sector below that and is refused.
// s4k gives the tests a disk of 4096-byte sectors, and p0 is the member driven as an NVMe PCI
// controller.
const char* kDiskMachine = R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: false}
drives:
  - {name: s0, kind: scsi, vendor: SEAGATE, model: ST1000, serial: ZA1, size: 1GiB, pci: "0000:5e:00.0"}
  - {name: s128, kind: scsi, serial: ZA2, size: 128MiB, pci: "0000:5e:00.1"}
  - {name: ssmall, kind: scsi, serial: ZA3, size: 134217216, pci: "0000:5e:00.2"}
  - {name: n0, nqn: "nqn.test:n0", size: 512MiB, pci: "0000:3b:00.0"}
  - {name: sys, kind: sata, size: 1GiB, system_disk: true}
  - {name: s4k, kind: scsi, serial: ZA4, size: 256MiB, pci: "0000:5e:00.3", lba_formats: [12], active_format: 0}
  - {name: p0, nqn: "nqn.test:p0", size: 512MiB, pci: "0000:3d:00.0", driver: product}
)";

// A configuration record whose encoding is exactly `size` bytes long.
kxapi::KovexConfig record_of_size(size_t size, uint64_t epoch) {
  kxapi::KovexConfig rec;
  rec.set_config_ver(4);
  rec.set_config_epoch(epoch);
  rec.set_uuid_low(1);
  rec.set_uuid_high(2);
  // Where a longer length field skips a size, a second text makes it up.
  for (const char* other : {"", "v", "vv"}) {
    rec.mutable_led_conf()->set_vendor(other);
    rec.mutable_led_conf()->clear_product();
    const size_t base = rec.ByteSizeLong();
    // The search starts 16 bytes short of the target, because the product field adds its tag and
    // length bytes to the text. One more character usually adds one byte, but going from 127 to
    // 128 characters also widens the length field, so the total jumps past a size; the next vendor
    // text shifts the whole series.
    for (size_t n = size > base + 16 ? size - base - 16 : 0; n <= size; ++n) {
      rec.mutable_led_conf()->set_product(std::string(n, 'p'));
      if (rec.ByteSizeLong() == size) return rec;
      // The encoding only grows with n, so once it is too long no later n can match.
      if (rec.ByteSizeLong() > size) break;
    }
  }
  // A function that returns a value cannot use the fatal assertions, so this records the failure
  // and still hands back the last trial record. Callers that depend on the exact length check it
  // themselves.
  ADD_FAILURE() << "no record of " << size << " bytes";
  return rec;
}

// Boots the machine above anew for each test and builds drives through the factory, from the same
// kind of record that a configuration holds. No GPU is given to the drives.
class OtherDrivesTest : public DriveMachineTest {
 protected:
  // MachineTest::SetUp is called by name so that this file's machine is the one booted, whatever
  // the direct base class would set up.
  void SetUp() override {
    MachineTest::SetUp();
    boot_drives(kDiskMachine);
  }
  // The default pd_id of 2 is what the expected "PD2" log texts rest on, and a restriction of 0
  // means none. The result is null only for a type the factory does not build; a device that
  // cannot be brought up still yields a drive, in PDS_MISSING.
  std::shared_ptr<KovexPhysicalDrive> make(int type, const std::string& guid, uint32_t timeout_ms = 20000,
                                           uint64_t restricted = 0, int pd_id = 2) {
    auto cfg = pd_config(pd_id, guid, type);
    cfg.set_timeout_ms(timeout_ms);
    cfg.set_restricted_nr_sects(restricted);
    return create_physical_drive(kernel_, dma_, nullptr, leds_, page_.ipc(), cfg);
  }
  // Asks the simulated Windows for the identifier of a disk, so the tests use as guid what
  // discovery would report and do not build it themselves.
  std::string wwid(const std::string& name) {
    std::string id, model;
    uint64_t size = 0;
    uint8_t flags = 0;
    EXPECT_EQ(scsi_get_dev_info(drive(name).disk_path, id, model, &size, &flags), 0);
    return id;
  }
};

TEST_F(OtherDrivesTest, ScsiDriveFromItsRecord) {
  const std::string id = wwid("s0");
  ASSERT_FALSE(id.empty());
  LogCapture log;
  auto pd = make(kxapi::PDT_SCSI, id);
  auto* scsi = dynamic_cast<SCSIDrive*>(pd.get());
  ASSERT_TRUE(scsi);
  EXPECT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->devpath, drive("s0").disk_path);
  EXPECT_EQ(pd->usable_sectors, 1966080u);  // (1 GiB - 64 MiB) / 512
  EXPECT_EQ(pd->nrq, 65u);
  EXPECT_EQ(pd->qlen, 9u);
  EXPECT_EQ(pd->lba_shift, 9u);
  ASSERT_GE(pd->kernel_id, 0);
  EXPECT_EQ(m().driver().instance(static_cast<uint32_t>(pd->kernel_id)).kind, kxsim::InstanceKind::Blk);
  EXPECT_TRUE(log.contains("info: PD2 created: guid " + id + " state unconfigured good nrq 65 qlen 9"));
  // The forwarding page of its instance; stride 4.
  EXPECT_EQ(pd->get_doorbell().physical, m().arena()->prealloc_phys(dblfw_entry(pd->kernel_id)));
  EXPECT_EQ(pd->get_doorbell_stride(), 4);
  // -129 is -KX_E_NOT_SUPPORTED, which the SCSI kind answers to every dealloc.
  EXPECT_EQ(pd->dealloc(), -129);
  // Starts at 7 so that the 0 expected below must have been written by get_vwc and cannot be left
  // over.
  uint8_t on = 7;
  EXPECT_EQ(pd->get_vwc(&on), 0);
  EXPECT_EQ(on, 0);
  // The SCSI kind accepts the call and does nothing, unlike the block device kind, which refuses
  // it.
  EXPECT_EQ(pd->set_vwc(0), 0);
  EXPECT_EQ(pd->get_nsid(), 1);
  EXPECT_EQ(pd->flush(), -1);  // the block kinds know only reads and writes
  // Its metadata area lands on the disk's last 64 MiB.
  pd->bind_to_dg(0, 0);
  KovexMetaHeader h = make_meta_header(1, 2, "x", 3);
  ASSERT_EQ(pd->write_metadata_region(KOVEX_META_HEADER, &h, sizeof(h)), 0);
  KovexMetaHeader back{};
  ASSERT_EQ(pd->read_metadata_region(KOVEX_META_HEADER, &back, sizeof(back)), 0);
  EXPECT_EQ(std::memcmp(&h, &back, sizeof(h)), 0);
  // Reads the disk directly, not through the drive object, so it proves the place and not just
  // that write and read agree. The offset is 1006632960, which is sector 1966080, the first one
  // after the usable sectors. The comparison below stops at the first zero byte after the magic
  // text.
  std::vector<char> raw(4096);
  ASSERT_EQ(dev_rw(drive("s0").disk_path, raw.data(), (1ull << 30) - (64ull << 20), raw.size(), true), 0);
  EXPECT_EQ(std::string(raw.data()), "KovexLabs Magic");
  EXPECT_EQ(pd->check_metadata(0, 2, 1), -22);  // "x" is no configuration
  // The failed check only reports: the drive keeps the state that binding gave it.
  EXPECT_EQ(pd->state, kxapi::PDS_ONLINE);
}

// A configuration copy of any length is written to and read back from every
// member kind that carries one: around the 4 KiB boundary and past it, on
// disks of 512- and 4096-byte sectors, and the bring-up check of a restart
// finds it whole. The copy after a longer one holds only its own bytes.
TEST_F(OtherDrivesTest, ConfigurationCopiesOfAnyLengthOnEveryMemberKind) {
  // The second link answers true for hold_pd_handle alone; the call at the end of the test puts
  // empty links back for whatever runs next.
  set_drive_model_links({{}, [](const std::string& k) { return k == "hold_pd_handle"; }, {}});
  OsNvmeInventory inv;
  ASSERT_EQ(list_os_nvme_subsystems(inv), 0);
  // The form of the guid follows the type: a WWID for SCSI disks and namespaces, a prefixed path
  // for a block device, and the subsystem's NQN for a PCI controller.
  struct Kind {
    const char* what;
    int type;
    std::string guid;
  } kinds[] = {
      {"scsi", kxapi::PDT_SCSI, wwid("s0")},
      {"scsi of 4096-byte sectors", kxapi::PDT_SCSI, wwid("s4k")},
      {"block device", kxapi::PDT_GENERIC_BLK, "kovex.blk:" + drive("s128").disk_path},
      {"nvme namespace", kxapi::PDT_NVME_FABRIC, inv.subsystems.at("nqn.test:n0").namespaces.begin()->second.wwid},
      {"nvme pci", kxapi::PDT_NVME_PCI, "nqn.test:p0"},
  };
  // The sizes lie on both sides of one and of two 4 KiB pages, and 70000 needs many. Several are
  // no multiple of a sector, so the transfer has to cope with a partial last sector of 512 or 4096
  // bytes.
  const size_t sizes[] = {100, 4095, 4096, 4097, 4214, 8191, 8192, 8193, 70000};
  // One capture for the whole test, made before any drive's SMART worker
  // logs: swapping the process logger under a thread that logs frees the
  // logger it is using.
  LogCapture log;
  // Each drive goes out of scope at the end of its round, so the next kind can use PD id 2 again.
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    auto pd = make(k.type, k.guid);
    ASSERT_TRUE(pd);
    // A non-null pointer is not enough, since a failed bring-up also returns a drive object.
    ASSERT_NE(pd->state, kxapi::PDS_MISSING);
    pd->bind_to_dg(0, 0);
    // Counts up before each record, so the nine sizes carry epochs 11 to 19 and the last short
    // copy 20. A copy left over from an earlier round would not carry the epoch that
    // check_metadata is asked for.
    uint64_t epoch = 10;
    for (size_t size : sizes) {
      SCOPED_TRACE(size);
      const std::string bytes = record_of_size(size, ++epoch).SerializeAsString();
      ASSERT_EQ(bytes.size(), size);
      // The header is made from the very bytes stored after it, so the two must be written as a
      // pair before check_metadata can succeed.
      const KovexMetaHeader h = make_meta_header(1, 2, bytes, 3);
      ASSERT_EQ(pd->write_metadata_region(KOVEX_META_HEADER, &h, sizeof(h)), 0);
      ASSERT_EQ(pd->write_metadata_region(KOVEX_META_CONFIG, bytes.data(), bytes.size()), 0);
      std::string back(size, '\0');
      ASSERT_EQ(pd->read_metadata_region(KOVEX_META_CONFIG, back.data(), back.size()), 0);
      EXPECT_EQ(back, bytes);
      EXPECT_EQ(pd->check_metadata(epoch, 2, 1), 0) << ::testing::PrintToString(log.lines());
      EXPECT_EQ(pd->state, kxapi::PDS_ONLINE);
    }
    // The short copy that follows the long one: the header names its length.
    const std::string shorter = record_of_size(4214, ++epoch).SerializeAsString();
    const KovexMetaHeader h = make_meta_header(1, 2, shorter, 4);
    ASSERT_EQ(pd->write_metadata_region(KOVEX_META_HEADER, &h, sizeof(h)), 0);
    ASSERT_EQ(pd->write_metadata_region(KOVEX_META_CONFIG, shorter.data(), shorter.size()), 0);
    EXPECT_EQ(pd->check_metadata(epoch, 2, 1), 0);
  }
  set_drive_model_links({});
}

TEST_F(OtherDrivesTest, SizeLimitsOfBlockKinds) {
  auto ok = make(kxapi::PDT_SCSI, wwid("s128"));
  EXPECT_EQ(ok->state, kxapi::PDS_UNCONFIGURED_GOOD);
  // (134217728 - 67108864) / 512: half of the smallest accepted disk goes to the metadata tail.
  EXPECT_EQ(ok->usable_sectors, 131072u);
  LogCapture log;
  auto small = make(kxapi::PDT_SCSI, wwid("ssmall"));
  EXPECT_EQ(small->state, kxapi::PDS_MISSING);
  // The refused disk holds no driver instance.
  EXPECT_EQ(small->kernel_id, -1);
  EXPECT_TRUE(log.contains("error: PD2 size too small: 134217216"));
  auto limited = make(kxapi::PDT_SCSI, wwid("s0"), 20000, 1000003);
  // 1000003 is rounded down to a multiple of 8, which gives 1000000.
  EXPECT_EQ(limited->usable_sectors, 1000000u);
  EXPECT_EQ(blk_usable_sectors(1ull << 30, 0), 1966080u);
  EXPECT_EQ(blk_usable_sectors(1ull << 30, 3000000), 1966080u);  // a limit above the size is no limit
  // A device as large as the metadata tail leaves no usable sector; the function itself does not
  // apply the minimum size.
  EXPECT_EQ(blk_usable_sectors(64ull << 20, 0), 0u);
}

TEST_F(OtherDrivesTest, ScsiHotRemoveAndPlug) {
  auto pd = make(kxapi::PDT_SCSI, wwid("s0"));
  pd->bind_to_dg(1, 0);
  // Saved first, because hot_remove sets kernel_id back to -1 and the test still has to look up
  // the old instance.
  const uint32_t kid = static_cast<uint32_t>(pd->kernel_id);
  EXPECT_EQ(pd->hot_remove(), 0);
  EXPECT_EQ(pd->state, kxapi::PDS_MISSING);
  EXPECT_EQ(pd->kernel_id, -1);
  EXPECT_EQ(m().driver().instance(kid).kind, kxsim::InstanceKind::Free);
  // Removing a drive that is already missing is an error of its own and not a silent success.
  EXPECT_EQ(pd->hot_remove(), -103);
  EXPECT_EQ(pd->hot_plug(), 0);
  // The binding to the group outlives the removal, so the drive returns as online and not as
  // unconfigured good.
  EXPECT_EQ(pd->state, kxapi::PDS_ONLINE);
  EXPECT_GE(pd->kernel_id, 0);
  const int32_t again = pd->kernel_id;
  // This resets the shared pointer, not the drive: the last reference goes, and the destructor has
  // to give the instance back and clear the LED.
  pd.reset();
  EXPECT_EQ(m().driver().instance(static_cast<uint32_t>(again)).kind, kxsim::InstanceKind::Free);
  ASSERT_FALSE(leds_->calls.empty());
  EXPECT_EQ(leds_->calls.back().substr(0, 6), "remove");
}

// A hot plug of a block-kind drive that is present runs its initialisation
// again; the drive keeps one registration with the driver.
TEST_F(OtherDrivesTest, AHotPlugOfAPresentDriveInitialisesItAgain) {
  OsNvmeInventory inv;
  ASSERT_EQ(list_os_nvme_subsystems(inv), 0);
  const std::string ns_wwid = inv.subsystems.at("nqn.test:n0").namespaces.begin()->second.wwid;
  struct Case {
    int type;
    std::string guid;
  } cases[] = {
      {kxapi::PDT_SCSI, wwid("s0")},
      {kxapi::PDT_GENERIC_BLK, "kovex.blk:" + drive("s0").disk_path},
      {kxapi::PDT_NVME_FABRIC, ns_wwid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guid);
    auto pd = make(c.type, c.guid);
    pd->bind_to_dg(1, 0);
    ASSERT_GE(pd->kernel_id, 0);
    // Kept to find out what became of the earlier registration, since the hot plug may change
    // kernel_id.
    const uint32_t first = static_cast<uint32_t>(pd->kernel_id);
    LogCapture log;
    EXPECT_EQ(pd->hot_plug(), 0);
    EXPECT_TRUE(log.contains("info: PD2 hot_plugged: guid " + c.guid));
    EXPECT_EQ(pd->state, kxapi::PDS_ONLINE);
    ASSERT_GE(pd->kernel_id, 0);
    const uint32_t again = static_cast<uint32_t>(pd->kernel_id);
    EXPECT_NE(m().driver().instance(again).kind, kxsim::InstanceKind::Free);
    // The driver may hand out the same number again. Only when it differs must the old instance be
    // free; otherwise it is the one in use.
    if (again != first) EXPECT_EQ(m().driver().instance(first).kind, kxsim::InstanceKind::Free);
  }
}

TEST_F(OtherDrivesTest, GenericBlockDevice) {
  const std::string path = drive("s0").disk_path;
  LogCapture log;
  auto pd = make(kxapi::PDT_GENERIC_BLK, "kovex.blk:" + path);
  ASSERT_TRUE(dynamic_cast<BlockDeviceDrive*>(pd.get()));
  EXPECT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->devpath, path);
  // The model is a fixed text of this kind, not the ST1000 that the disk itself carries.
  EXPECT_EQ(pd->model, "KOVEX_Generic_Blk");
  EXPECT_EQ(pd->usable_sectors, 1966080u);
  EXPECT_TRUE(log.contains("info: PD2 created: guid kovex.blk:" + path +
                           " state unconfigured good nrq 65 qlen 9 sects 1966080"));
  uint8_t on = 0;
  EXPECT_EQ(pd->get_vwc(&on), -129);
  EXPECT_EQ(pd->set_vwc(0), -129);
  EXPECT_EQ(pd->dealloc(), -129);
}

// Each failed attempt is followed by a sleep of one second, and the timeout is looked at after it.
// With 2500 ms, attempts fall at 0, 1 and 2 seconds; three failures end at 3 seconds with the
// drive missing, while after two failures the third attempt succeeds at 2 seconds.
TEST_F(OtherDrivesTest, GenericBlockDeviceSizeAttempts) {
  const std::string path = drive("s0").disk_path;
  struct Case {
    uint32_t timeout_ms;
    int failures;
    int want_state;
    std::chrono::seconds slept;
  } cases[] = {
      {0, 1, kxapi::PDS_MISSING, std::chrono::seconds(1)},  // asked once
      {2500, 3, kxapi::PDS_MISSING, std::chrono::seconds(3)},
      {2500, 2, kxapi::PDS_UNCONFIGURED_GOOD, std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    // Failures that an earlier case left unused must not count in this one.
    kxsim::clear_faults();
    kxsim::fail_next("CreateFileA", c.failures, ERROR_FILE_NOT_FOUND, path);
    const auto t0 = clock_->steady_now();
    auto pd = make(kxapi::PDT_GENERIC_BLK, "kovex.blk:" + path, c.timeout_ms);
    EXPECT_EQ(pd->state, c.want_state) << c.timeout_ms << "/" << c.failures;
    // The sleeps run on the fixture's clock, so the elapsed time can be compared exactly.
    EXPECT_EQ(clock_->steady_now() - t0, c.slept) << c.timeout_ms << "/" << c.failures;
  }
}

TEST_F(OtherDrivesTest, BlockDevicePathMustNameADeviceOtherThanTheSystemDisk) {
  // The image file is created so that its path is refused for its form and not because nothing is
  // there.
  const std::string file = root_ + "/C/data/blk.img";
  std::filesystem::create_directories(root_ + "/C/data");
  std::ofstream(file) << std::string(1 << 20, 'x');
  struct Case {
    std::string path;
    const char* log;
  } cases[] = {
      {"C:\\data\\blk.img", "error: Block device path C:\\data\\blk.img does not name a device"},
      {"/tmp/blk.img", "error: Block device path /tmp/blk.img does not name a device"},
      {drive("sys").disk_path, "is the system disk"},
      {"\\\\?\\no#such#disk", "cannot be identified"},
  };
  // Every path is tried twice, once by building a drive and once by resolving the identifier, as
  // both must refuse it.
  for (const auto& c : cases) {
    LogCapture log;
    auto pd = make(kxapi::PDT_GENERIC_BLK, "kovex.blk:" + c.path);
    EXPECT_EQ(pd->state, kxapi::PDS_MISSING) << c.path;
    EXPECT_EQ(pd->kernel_id, -1);
    EXPECT_TRUE(log.contains(c.log)) << c.path;
    std::string dev;
    int type = 0;
    EXPECT_EQ(resolve_wwid("kovex.blk:" + c.path, dev, type), -22) << c.path;
  }
  // The counterpart: the same prefix with an ordinary disk resolves, so the refusals above depend
  // on the path and not on the prefix.
  std::string dev;
  int type = 0;
  EXPECT_EQ(resolve_wwid("kovex.blk:" + drive("s0").disk_path, dev, type), 0);
  EXPECT_EQ(type, kxapi::PDT_GENERIC_BLK);
  EXPECT_EQ(dev, drive("s0").disk_path);
}

TEST_F(OtherDrivesTest, NvmeNamespaceThroughWindows) {
  OsNvmeInventory inv;
  ASSERT_EQ(list_os_nvme_subsystems(inv), 0);
  ASSERT_EQ(inv.subsystems.count("nqn.test:n0"), 1u);
  const std::string ns_wwid = inv.subsystems.at("nqn.test:n0").namespaces.begin()->second.wwid;
  auto pd = make(kxapi::PDT_NVME_FABRIC, ns_wwid);
  auto* fabric = dynamic_cast<NVMeFabricDrive*>(pd.get());
  ASSERT_TRUE(fabric);
  EXPECT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD);
  // The namespace number is found during initialisation; the record carries only the WWID.
  EXPECT_EQ(fabric->ns_id, 1u);
  EXPECT_EQ(pd->usable_sectors, ((512ull << 20) - (64ull << 20)) / 512);
  EXPECT_TRUE(fabric->caps & 0x20);
  EXPECT_FALSE(pd->is_rotational());
  uint8_t on = 0;
  EXPECT_EQ(pd->get_vwc(&on), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(pd->set_vwc(0), 0);
  // The flag remembers the choice, and reset() and disable() consult it to switch the cache off
  // again afterwards.
  EXPECT_TRUE(pd->flags & kxapi::PDF_VWC_OFF);
  pd->bind_to_dg(0, 0);
  EXPECT_EQ(pd->dealloc(), 0);
  // A namespace that is not there: missing, and still no error.
  auto absent = make(kxapi::PDT_NVME_FABRIC, "eui.0000000000000000");
  EXPECT_EQ(absent->state, kxapi::PDS_MISSING);
  EXPECT_EQ(absent->dealloc(), 0);
  EXPECT_EQ(absent->hot_remove(), -103);
}

TEST_F(OtherDrivesTest, FakeDrive) {
  // The PD id 9 shows up in the device path below, and the text after the prefix of the guid plays
  // no part in it.
  auto pd = make(kxapi::PDT_FAKE, "kovex.fake:any", 20000, 0, 9);
  ASSERT_TRUE(dynamic_cast<FakeDrive*>(pd.get()));
  EXPECT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->devpath, "kovexdev:fake9");
  EXPECT_EQ(pd->model, "KOVEX_Fake_PD");
  EXPECT_EQ(pd->usable_sectors, 1ull << 31);
  ASSERT_GE(pd->kernel_id, 0);
  const uint32_t kid = static_cast<uint32_t>(pd->kernel_id);
  // The instance is only a reserved number of its own kind, not a block registration.
  EXPECT_EQ(m().driver().instance(kid).kind, kxsim::InstanceKind::FakeId);
  EXPECT_EQ(pd->dealloc(), 0);
  EXPECT_EQ(pd->set_vwc(0), -129);
  KdrvInternalIoReq req{};
  EXPECT_EQ(pd->internal_io(req), -129);
  EXPECT_EQ(pd->hot_plug(), -129);
  EXPECT_EQ(pd->hot_remove(), -129);
  auto limited = make(kxapi::PDT_FAKE, "kovex.fake:b", 20000, 1000003);
  EXPECT_EQ(limited->usable_sectors, 1000000u);
  pd.reset();
  EXPECT_EQ(m().driver().instance(kid).kind, kxsim::InstanceKind::Free);
  // No instance left: the fake drive is missing.
  m().driver().inject_fault({IOCTL_ALLOC_ID, 1});
  // The refused id does not make the factory fail: it returns a drive object that is missing.
  auto none = make(kxapi::PDT_FAKE, "kovex.fake:c");
  EXPECT_EQ(none->state, kxapi::PDS_MISSING);
}

// A type the factory does not build gives a null pointer. This includes PDT_NVME_FABRIC_NS,
// although resolve_wwid does recognise its identifiers.
TEST_F(OtherDrivesTest, FactoryBuildsNothingForOtherTypes) {
  EXPECT_FALSE(make(kxapi::PDT_NVME_FABRIC_NS, "kovex.nvmeof:x"));
  EXPECT_FALSE(make(kxapi::PDT_UNKNOWN, "x"));
  EXPECT_FALSE(make(17, "x"));
}

// Runs without a simulated machine: the inventory is built by hand and passed in, so resolution
// depends on nothing but this table.
TEST(ResolveWwid, Table) {
  OsNvmeInventory inv;
  OsNvmeSubsystem pci;
  pci.nqn = "nqn.a";
  // The controller's transport decides the drive type: "pcie" makes its namespaces PDT_NVME_PCI,
  // while "tcp" below makes them PDT_NVME_FABRIC.
  pci.controllers["c"].transport = "pcie";
  pci.namespaces[2].dev_path = "\\\\?\\ns2";
  pci.namespaces[2].nsid = 2;
  pci.namespaces[1].dev_path = "\\\\?\\ns1";
  inv.subsystems["nqn.a"] = pci;
  OsNvmeSubsystem fabric;
  fabric.nqn = "nqn.f";
  fabric.controllers["c"].transport = "tcp";
  fabric.namespaces[1].dev_path = "\\\\?\\fab";
  inv.subsystems["nqn.f"] = fabric;
  // A known subsystem without a namespace has no device path to offer, so it answers -2 just like
  // an unknown one.
  OsNvmeSubsystem empty;
  empty.nqn = "nqn.e";
  inv.subsystems["nqn.e"] = empty;
  // Each WWID leads to a subsystem and a namespace number. eui.1 therefore yields ns2, while the
  // NQN of the same subsystem yields ns1.
  inv.namespaces_by_wwid["eui.1"] = {"nqn.a", 2};
  inv.namespaces_by_wwid["eui.2"] = {"nqn.f", 1};
  inv.namespaces_by_wwid["kovex.blk"] = {"nqn.a", 1};
  struct Case {
    const char* id;
    int rc, type;
    const char* path;
  } cases[] = {
      {"kovex.nvmeof:t1", 0, kxapi::PDT_NVME_FABRIC_NS, ""},
      {"kovex.fake:", 0, kxapi::PDT_FAKE, "kovexdev:fake"},
      {"kovex.fake:whatever", 0, kxapi::PDT_FAKE, "kovexdev:fake"},
      {"nqn.a", 0, kxapi::PDT_NVME_PCI, "\\\\?\\ns1"},  // its lowest namespace
      {"nqn.f", 0, kxapi::PDT_NVME_FABRIC, "\\\\?\\fab"},
      {"nqn.e", -2, 0, ""},
      {"nqn.missing", -2, 0, ""},
      {"eui.1", 0, kxapi::PDT_NVME_PCI, "\\\\?\\ns2"},
      {"eui.2", 0, kxapi::PDT_NVME_FABRIC, "\\\\?\\fab"},
      {"eui.3", -2, 0, ""},
      {"kovex.blk", 0, kxapi::PDT_NVME_PCI, "\\\\?\\ns1"},  // no colon: a WWID like any other
  };
  for (const auto& c : cases) {
    std::string path;
    int type = 0;
    EXPECT_EQ(resolve_wwid(c.id, path, type, &inv), c.rc) << c.id;
    // After an error the outputs are not compared, so the type 0 and the empty path in those rows
    // mean nothing.
    if (c.rc == 0) {
      EXPECT_EQ(type, c.type) << c.id;
      EXPECT_EQ(path, c.path) << c.id;
    }
  }
}

}  // namespace
