// kxconf on what the server writes: the configuration file and the copies on
// member drives, whole, restricted, damaged and absent.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/host/kovex_config.h"
#include "server/host/kovex_config_test_util.h"

namespace {

namespace fs = std::filesystem;

// What one run of the tool left behind: its exit code, or -1 if it did not exit normally, and
// stdout and stderr together.
struct ToolRun {
  int status;
  std::string out;
};

ToolRun kxconf(const std::string& args) {
  // The command goes through the shell, so a caller has to quote arguments with blanks. Merging
  // stderr into stdout lets the tests look for error messages in the same string.
  std::string cmd = std::string(KXCONF_TOOL) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // Called after the output has been read to its end, so the tool cannot block on a full pipe or
  // lose its reader. The result is a wait status and has to be unpacked to get the exit code.
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Fills a configuration whose values each show up in the tool's output, and offers one helper to
// put it on a drive image and one to check the printed text. Tests save once and then run the tool
// as a separate process.
class KxconfTest : public kovex_config_test::ConfigTest {
 protected:
  static constexpr uint64_t kDriveBytes = 96ull << 20;
  // Follows the rule the tool applies by default: 96 MiB less the 64 MiB tail is 32 MiB, or 65536
  // sectors. The result is already a multiple of 4 KiB, so no rounding is needed.
  static constexpr uint64_t kUsable = (kDriveBytes - (64ull << 20)) / 512;

  void SetUp() override {
    ConfigTest::SetUp();
    make_conf_folder();

    cfg_->set_config_ver(4);
    // The save raises the epoch by one, which is why expect_config looks for 42. A test that saved
    // twice would no longer match.
    cfg_->set_config_epoch(41);
    // Packed as 1, 02, 0005 and 0055 in hex, which prints as 1.2.5-85.
    cfg_->set_kovex_ver(0x10200050055ull);
    // Every byte of the two halves is different, so a wrong byte order would show. The text starts
    // with the lowest byte of the low half: ef cd ab 89, and so on.
    cfg_->set_uuid_low(0x0123456789abcdefull);
    cfg_->set_uuid_high(0xfedcba9876543210ull);
    cfg_.add_physical_drive("nqn.test:a", kxapi::PDT_NVME_PCI, kxapi::PDF_USED, 0, 20000, 0, 0);
    cfg_.add_physical_drive("nqn.test:b", kxapi::PDT_NVME_PCI, kxapi::PDF_USED, 1, 20000, 0, 0);
    auto& dg = (*cfg_->mutable_dg_map())[0];
    dg.set_mode(kxapi::DGM_RAID1);
    dg.set_block_num(1000);
    dg.set_flags(kxapi::DGF_SKIP_HEAD_STRIPE | kxapi::DGF_DIRTY);
    // All ones, the value the tool prints as "none".
    dg.set_sync_pos(~0ull);
    (*dg.mutable_physical_drives_map())[0] = "nqn.test:a";
    (*dg.mutable_physical_drives_map())[1] = "nqn.test:b";
    auto& vd = (*dg.mutable_virtual_drives_map())[0];
    vd.set_block_num(500);
    vd.set_block_offset(1);
    vd.set_nqn("nqn.2020-05.com.tessavolt:SER0001ABCDEF0123456789");
    // Needs to be set, since 0 would be printed as a cache on DG0/VD0.
    vd.set_cache_dg_vd_id(-1);
    (*cfg_->mutable_hotspares())[-1].add_pd_guids("nqn.test:spare");
    cfg_.set_sed_key("nqn.test:a", 0, "secret-opal-key");
  }
  // Saves with one online drive whose backing file is `path`.
  void save_to_drive(const std::string& path, uint64_t usable) {
    // Creates the file empty, because resize_file needs an existing one. Growing it to 96 MiB
    // leaves a range that reads as zeros, so no old header can be found there.
    std::ofstream(path).close();
    fs::resize_file(path, kDriveBytes);
    PhysicalDriveMap pds;
    pds["nqn.test:a"] = std::make_shared<FileBackedDrive>(cfg_->pd_map_v3().at(0), path, usable, kxapi::PDS_ONLINE);
    ASSERT_EQ(cfg_.save(&pds), 0);
  }
  // Holds for output from the file and from a drive alike, as both end in the same listing. It
  // expects the values of SetUp after exactly one save.
  void expect_config(const std::string& out) {
    EXPECT_NE(out.find("epoch: 42"), std::string::npos) << out;
    EXPECT_NE(out.find("id: efcdab89-6745-2301-1032-547698badcfe"), std::string::npos) << out;
    EXPECT_NE(out.find("server version: 1.2.5-85"), std::string::npos) << out;
    EXPECT_NE(out.find("Physical drives: 2"), std::string::npos) << out;
    EXPECT_NE(out.find("PD1 nqn.test:b"), std::string::npos) << out;
    EXPECT_NE(out.find("Drive groups: 1"), std::string::npos) << out;
    // 0x10008 is 0x8 plus 0x10000. The names appear in the enum's order, not in the order SetUp
    // combines them.
    EXPECT_NE(out.find("DG0 DGM_RAID1, 1000 blocks, flags 0x10008 (DGF_DIRTY|DGF_SKIP_HEAD_STRIPE)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("member 1: nqn.test:b"), std::string::npos) << out;
    EXPECT_NE(out.find("VD0 500 blocks at 1"), std::string::npos) << out;
    EXPECT_NE(out.find("global: nqn.test:spare"), std::string::npos) << out;
    EXPECT_NE(out.find("Self-encrypting-drive keys: 1 for 1 drives (not shown)"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret-opal-key"), std::string::npos);
    // The scrambled form must stay out of the output as well, not just the plain key.
    EXPECT_EQ(out.find(KovexConfig::scramble_sed_key("secret-opal-key", "nqn.test:a")), std::string::npos);
  }

  KovexConfig cfg_;
};

TEST_F(KxconfTest, PrintsTheConfigurationFile) {
  ASSERT_EQ(cfg_.save(), 0);
  // The single quotes keep a path with blanks together as one shell argument.
  ToolRun r = kxconf("'" + conf_ + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  expect_config(r.out);
}

TEST_F(KxconfTest, PrintsTheCopyAtTheEndOfADrive) {
  const std::string img = root_ + "/nvme0.img";
  save_to_drive(img, kUsable);
  ToolRun r = kxconf("--drive " + img);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Drive copy at byte " + std::to_string(kUsable * 512)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("header version 1"), std::string::npos) << r.out;
  // There is no colon after "id" in the drive header's line, so this matches the header's identity
  // and not the "id:" line of the configuration.
  EXPECT_NE(r.out.find("id efcdab89-6745-2301-1032-547698badcfe"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("header CRC ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CRC ok"), std::string::npos) << r.out;
  expect_config(r.out);
}

TEST_F(KxconfTest, RestrictedDriveIsFoundByItsSizeOrByScanning) {
  const std::string img = root_ + "/restricted.img";
  const uint64_t usable = 40960;  // 20 MiB
  save_to_drive(img, usable);
  // Without a hint the tool looks at 32 MiB, while the area starts at 20 MiB. It finds no magic
  // there and gives up with 2.
  EXPECT_EQ(kxconf("--drive " + img).status, 2);
  ToolRun by_size = kxconf("--drive --usable-sectors " + std::to_string(usable) + " " + img);
  EXPECT_EQ(by_size.status, 0) << by_size.out;
  expect_config(by_size.out);
  ToolRun scanned = kxconf("--drive --scan " + img);
  EXPECT_EQ(scanned.status, 0) << scanned.out;
  // 40960 sectors are byte 20971520. The scan has to arrive at the same position without being
  // told the size.
  EXPECT_NE(scanned.out.find("Drive copy at byte " + std::to_string(usable * 512)), std::string::npos);
}

TEST_F(KxconfTest, DamageIsReported) {
  const std::string img = root_ + "/damaged.img";
  save_to_drive(img, kUsable);
  // One letter of a guid in the copy changed: it still parses, but the CRC
  // no longer matches.
  {
    std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
    std::string copy(4096, '\0');
    // The copy begins 4096 bytes behind the start of the area, after the header region.
    f.seekg(static_cast<std::streamoff>(kUsable * 512 + 4096));
    f.read(copy.data(), copy.size());
    size_t at = copy.find("nqn.test:b");
    ASSERT_NE(at, std::string::npos);
    // "nqn.test:" has nine characters, so offset 9 is the final letter. Replacing one letter by
    // another keeps the lengths in the protobuf encoding right, and the damage is left for the CRC
    // to find.
    f.seekp(static_cast<std::streamoff>(kUsable * 512 + 4096 + at + 9));
    f.put('c');
  }
  ToolRun r = kxconf("--drive " + img);
  // 1 and not 2: the damaged copy is still printed, including the altered guid, and the exit code
  // tells that it did not match.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("CRC MISMATCH"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nqn.test:c"), std::string::npos) << r.out;

  // Byte 4096 lies in the usable part, far ahead of the metadata area, so there is no magic to
  // find.
  ToolRun none = kxconf("--drive --offset 4096 " + img);
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.out.find("no metadata header at byte 4096"), std::string::npos) << none.out;

  // Bytes that do not decode as a protobuf message, so the tool fails at parsing and not at
  // opening the file.
  std::ofstream(root_ + "/garbage.conf") << "\xff\xff\xff\xff garbage";
  ToolRun bad = kxconf(root_ + "/garbage.conf");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("is not a valid configuration file"), std::string::npos) << bad.out;
  EXPECT_EQ(kxconf(root_ + "/missing.conf").status, 2);
}

}  // namespace
