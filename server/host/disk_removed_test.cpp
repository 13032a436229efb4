// A disk that leaves Windows is matched to its drive by device path: the
// drive whose disk it is goes missing and the GPU learns of it; any other
// drive, and a disk no drive has, change nothing.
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
};

TEST_F(DiskRemovedTest, TheDriveWhoseDiskLeftGoesMissing) {
  boot(kScsiDrives);
  const std::string w0 = wwid("s0"), w1 = wwid("s1"), w2 = wwid("s2");
  add_pd(0, w0);
  add_pd(1, w1);
  add_dg(0, kxapi::DGM_RAID1, {0, 1});
  add_pd(2, w2);
  for (int id : {0, 1, 2}) (*config_->rec().mutable_pd_map_v3())[id].set_pd_type(kxapi::PDT_SCSI);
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

}  // namespace
