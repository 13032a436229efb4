// A disk that leaves Windows is matched to its drive by device path: the
// drive whose disk it is goes missing and the GPU learns of it; any other
// drive, and a disk no drive has, change nothing. A disk that arrives reaches
// the virtual drives only when it is one of the product's own disks.
#include "server/host/core_test_support.h"
#include "server/os/nvme_identity.h"

using namespace core_test;

namespace {

const char* kScsiDrives = R"(
system: {processors: 8}
driver: {poll_threads: false}
drives:
  - {name: s0, kind: scsi, vendor: SEAGATE, model: ST4000, serial: ZC0001, size: 1GiB, pci: "0000:5e:00.0"}
  - {name: s1, kind: scsi, vendor: SEAGATE, model: ST4000, serial: ZC0002, size: 1GiB, pci: "0000:5f:00.0"}
  - {name: s2, kind: scsi, vendor: SEAGATE, model: ST4000, serial: ZC0003, size: 1GiB, pci: "0000:60:00.0"}
gpu: {multiprocessors: 10}
)";

class DiskRemovedTest : public CoreTest {
 protected:
  std::string disk_path(const std::string& name) {
    for (const auto& d : machine_->drives())
      if (d.name == name) return d.disk_path;
    return {};
  }
  std::string wwid(const std::string& name) {
    std::string id, model;
    uint64_t size = 0;
    uint8_t flags = 0;
    EXPECT_EQ(scsi_get_dev_info(disk_path(name), id, model, &size, &flags), 0) << name;
    return id;
  }
  std::string vd_disk_path(uint32_t dg, uint32_t vd) {
    for (const auto& v : machine_->virtual_drives())
      if (v.dg == dg && v.vd == vd) return v.disk_path;
    return {};
  }
  // s0 and s1 a mirror, s2 a drive of no group.
  void mirror_and_a_drive(const std::string& w0, const std::string& w1, const std::string& w2) {
    add_pd(0, w0);
    add_pd(1, w1);
    add_dg(0, kxapi::DGM_RAID1, {0, 1});
    add_pd(2, w2);
    for (int id : {0, 1, 2}) (*config_->rec().mutable_pd_map_v3())[id].set_pd_type(kxapi::PDT_SCSI);
  }
};

TEST_F(DiskRemovedTest, TheDriveWhoseDiskLeftGoesMissing) {
  boot(kScsiDrives);
  const std::string w0 = wwid("s0"), w1 = wwid("s1"), w2 = wwid("s2");
  mirror_and_a_drive(w0, w1, w2);
  seed();
  KovexService& s = start();
  ASSERT_EQ(pd(w1).devpath, disk_path("s1"));
  ASSERT_EQ(s.dgs.at(0)->state, kxapi::DGS_OPTIMAL);
  const uint64_t kicks0 = req_version();

  s.handle_disk_removed("\\\\?\\scsi#disk&ven_none#nothing");
  s.handle_disk_removed(disk_path("s2"));  // a drive of no group: missing, nothing for the GPU
  EXPECT_EQ(pd(w2).state, kxapi::PDS_MISSING);
  EXPECT_EQ(req_version(), kicks0);

  s.handle_disk_removed(disk_path("s1"));
  EXPECT_EQ(pd(w1).state, kxapi::PDS_MISSING);
  EXPECT_EQ(pd(w0).state, kxapi::PDS_ONLINE);
  EXPECT_EQ(s.dgs.at(0)->state, kxapi::DGS_DEGRADED);
  EXPECT_EQ(req_version(), kicks0 + 1);
  EXPECT_EQ(logged("event thread: guid '" + w1 + "' (" + disk_path("s1") + ") got removed"), 1u);
}

TEST_F(DiskRemovedTest, OnlyTheProductsOwnDiskSetsARescueGroupsDisksReadOnly) {
  constexpr uint64_t kReadOnly = 2;  // the disk attribute set_disk_readonly sets
  boot(kScsiDrives);
  mirror_and_a_drive(wwid("s0"), wwid("s1"), wwid("s2"));
  add_vd(0, 0, 0, 1024);
  seed();
  KovexService& s = start();
  {
    std::lock_guard g(s.service_mutex);
    s.dgs.at(0)->flags |= kxapi::DGF_RESCUE;
  }
  auto vd_disk = machine_->vd_disk(0, 0);
  ASSERT_TRUE(vd_disk);
  ASSERT_FALSE(vd_disk_path(0, 0).empty());
  ASSERT_EQ(vd_disk->state().attributes & kReadOnly, 0u);

  // Disks that are not the product's: a drive of no group and a member's
  // disk (whose removal was missed). Both open as disks with a number.
  for (const char* name : {"s2", "s1"}) {
    ASSERT_FALSE(disk_path(name).empty()) << name;
    s.handle_disk_added(disk_path(name));
    EXPECT_EQ(vd_disk->state().attributes & kReadOnly, 0u) << "the arrival of " << name << "'s disk";
  }

  // The product's own disk does.
  s.handle_disk_added(vd_disk_path(0, 0));
  EXPECT_NE(vd_disk->state().attributes & kReadOnly, 0u);
}

}  // namespace
