// restore config over simulated disks: a machine file names the drives, their
// backing files hold what the server's metadata writer puts at the end of a
// member drive (written here byte by byte after the on-drive layout), and the
// restored file must decode to the configuration that was written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <google/protobuf/util/message_differencer.h>

#include "ctl/restore/disks.h"
#include "ctl/restore/metadata.h"
#include "ctl/tests/harness.h"
#include "kovexapi.pb.h"

namespace kovexctl::testing {
namespace {

namespace fs = std::filesystem;

void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t crc(const std::string& s, size_t len) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(len)));
}

// The metadata the server writes: the 4096-byte header, then the copy.
struct Copy {
  std::string config;  // the record's bytes
  uint64_t timestamp = 1709618829;
  uint64_t uuid_low = 0x0123456789abcdefULL;
  uint64_t uuid_high = 0xfedcba9876543210ULL;
  bool break_header_crc = false;
  bool break_config_crc = false;
  int64_t size_override = -1;
};
std::string metadata(const Copy& c) {
  std::string b(4096, '\0');
  std::memcpy(b.data(), "KovexLabs Magic", 16);  // with its zero byte
  put64(b, 24, 1);
  put64(b, 32, c.timestamp);
  put64(b, 40, c.uuid_low);
  put64(b, 48, c.uuid_high);
  const uint32_t size = c.size_override >= 0 ? static_cast<uint32_t>(c.size_override) : static_cast<uint32_t>(c.config.size());
  put32(b, 56, size);
  put32(b, 60, crc(c.config, c.config.size()) ^ (c.break_config_crc ? 1u : 0u));
  put32(b, 64, crc(b, 64) ^ (c.break_header_crc ? 1u : 0u));
  return b + c.config;
}

kxapi::KovexConfig sample_config() {
  kxapi::KovexConfig cfg;
  cfg.set_uuid_low(0x0123456789abcdefULL);
  cfg.set_uuid_high(0xfedcba9876543210ULL);
  cfg.set_config_epoch(7);
  cfg.set_config_ver(4);
  cfg.set_kovex_ver((1ull << 40) | (2ull << 32) | (5ull << 16) | 85);
  for (int i = 0; i < 3; ++i) {
    auto& pd = (*cfg.mutable_pd_map_v3())[i];
    pd.set_pd_id(i);
    pd.set_dg_id(0);
    pd.set_guid("nqn.2024-01.com.tessavolt:sim-ssd-" + std::to_string(i));
    pd.set_pd_type(kxapi::PDT_NVME_PCI);
    pd.set_rebuild_pos(~0ull);
    pd.set_uuid(1000 + i);
  }
  auto& dg = (*cfg.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(kxapi::DGM_RAID5);
  dg.set_block_num(3932160);
  for (int i = 0; i < 3; ++i) (*dg.mutable_physical_drives_map())[i] = "nqn.2024-01.com.tessavolt:sim-ssd-" + std::to_string(i);
  auto& vd = (*dg.mutable_virtual_drives_map())[0];
  vd.set_dg_id(0);
  vd.set_vd_id(0);
  vd.set_block_num(1048576);
  vd.set_nqn("nqn.2024-01.com.tessavolt:vd-0-0");
  vd.set_cache_dg_vd_id(-1);
  (*(*cfg.mutable_sed_conf()->mutable_key_map())["nqn.sed"].mutable_range_key())[0] = "scrambled";
  cfg.mutable_cc_conf()->set_schedule_mode(kxapi::CCS_DAILY);
  cfg.mutable_led_conf()->set_vendor("Tessavolt");
  return cfg;
}

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    fs::create_directories(conf_dir());
    opt_ = NoServer();
    const std::string machine = (r_.root().path() / "machine.yaml").string();
    opt_.setup = [machine](Ctx& ctx) { ctx.settings.machine_file = machine; };
  }
  void Machine(const std::string& yaml) { r_.root().WriteFile("machine.yaml", yaml); }
  // A sparse backing file of `size` bytes holding `meta` where the header lies.
  void Disk(const std::string& name, uint64_t size, const std::string& meta = {}, uint32_t block = 512) {
    const fs::path p = r_.root().path() / "sim/drives" / (name + ".img");
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (!meta.empty()) {
      const uint64_t blocks = size / block;
      const uint64_t at = block * ((blocks & ~uint64_t(4096 / block - 1)) - (64ull << 20) / block);
      ASSERT_EQ(::pwrite(fd, meta.data(), meta.size(), static_cast<off_t>(at)), static_cast<ssize_t>(meta.size()));
    }
    ::close(fd);
  }
  RunResult Restore_(std::vector<std::string> args, const std::string& input = {}) {
    RunOptions o = opt_;
    o.stdin_text = input;
    args.insert(args.begin(), {"restore", "config"});
    return r_.Run(args, o);
  }
  fs::path conf_dir() { return r_.root().path() / "Program Files/Tessavolt/conf"; }
  std::string Conf() {
    std::ifstream in(conf_dir() / "kovex.conf", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Runner r_;
  RunOptions opt_;
};

constexpr char kThreeDisks[] = R"(drives:
  - {name: sys0, kind: sata, size: 256MiB, system_disk: true}
  - {name: good, nqn: nqn.good, size: 256MiB, pci: "0000:3b:00.0", driver: product}
  - {name: badcrc, size: 256MiB}
  - {name: small, size: 32MiB}
)";

TEST_F(Restore, TheGoodCopyOfThreeDisksBecomesTheConfigurationFile) {
  const kxapi::KovexConfig original = sample_config();
  Machine(kThreeDisks);
  Disk("sys0", 256 << 20);
  Disk("good", 256 << 20, metadata({original.SerializeAsString()}));
  Copy bad{original.SerializeAsString()};
  bad.break_config_crc = true;
  Disk("badcrc", 256 << 20, metadata(bad));
  Disk("small", 32 << 20);
  r_.root().WriteFile("Program Files/Tessavolt/conf/kovex.conf", "the old file");

  // The good disk's controller is on the product's driver: it moves once agreed.
  RunResult res = Restore_({"--auto"}, "y\n");
  EXPECT_EQ(res.code, 0) << res.err;
  const std::string conf_path = (conf_dir() / "kovex.conf").string();
  EXPECT_EQ(res.out.substr(0, res.out.find("The replaced file")),
            "These NVMe controllers are held by the Kovex NVMe Controller driver:\n"
            "  good at 0000:3b:00.0\n"
            "Found the following configs:\n"
            "0: Device \\\\.\\PhysicalDrive1, UUID efcdab89-6745-2301-1032-547698badcfe, Epoch 7, Time 2024-03-05 "
            "06:07:09 +0000 UTC\n"
            "Automatically selected 0: Device \\\\.\\PhysicalDrive1, UUID efcdab89-6745-2301-1032-547698badcfe, "
            "Epoch 7, Time 2024-03-05 06:07:09 +0000 UTC\n"
            "Restore to " + conf_path + "\n");
  const uint32_t crc_read = crc(bad.config, bad.config.size());
  EXPECT_EQ(res.err,
            "? Move 1 controller(s) to another driver so that their drives can be read? They are not moved back. (y/N) "
            "Skip \\\\.\\PhysicalDrive0: no config found\n"
            "Skip \\\\.\\PhysicalDrive2: config CRC mismatch (" + std::to_string(crc_read) + " != " +
                std::to_string(crc_read ^ 1) + ")\n"
            "Skip \\\\.\\PhysicalDrive3: SeekFile() failed: an attempt was made to move the file pointer before "
            "the beginning of the file\n"
            "Restore config kovex.conf successfully.\n");

  kxapi::KovexConfig restored;
  ASSERT_TRUE(restored.ParseFromString(Conf()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(restored, original));
  EXPECT_EQ(fs::status(conf_dir() / "kovex.conf").permissions() & fs::perms::all, fs::perms(0600));
  // The replaced file is kept; no temporary file stays.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(conf_dir())) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  const std::string backup = names[0] == "kovex.conf" ? names[1] : names[0];
  EXPECT_EQ(backup.rfind("kovex.conf.", 0), 0u);
  EXPECT_NE(res.out.find("The replaced file is kept as " + (conf_dir() / backup).string() + "\n"), std::string::npos);
  std::ifstream old(conf_dir() / backup);
  std::string old_text;
  std::getline(old, old_text);
  EXPECT_EQ(old_text, "the old file");
}

// The copy a metadata writer puts on a member drive, kept as a fixture:
// header and copy of sample_config() written at 1709618829. A test beside the
// server's writer is to make the same bytes with it.
TEST_F(Restore, TheWritersFixtureRestoresItsConfiguration) {
  const std::string fixture = Golden("metadata_good.bin", metadata({sample_config().SerializeAsString()}));
  ASSERT_GT(fixture.size(), 4096u);
  Machine("drives:\n  - {name: a, size: 128MiB}\n");
  Disk("a", 128 << 20, fixture);
  RunResult res = Restore_({"-a"});
  EXPECT_EQ(res.code, 0) << res.err;
  kxapi::KovexConfig restored;
  ASSERT_TRUE(restored.ParseFromString(Conf()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(restored, sample_config()));
  // The header as the layout has it.
  const KovexMetaHeader h = DecodeMetaHeader(reinterpret_cast<const uint8_t*>(fixture.data()));
  EXPECT_TRUE(HasMetaMagic(h));
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.Timestamp, 1709618829u);
  EXPECT_EQ(h.UuidLow, 0x0123456789abcdefULL);
  EXPECT_EQ(h.UuidHigh, 0xfedcba9876543210ULL);
  EXPECT_EQ(h.KovexConfSize, fixture.size() - 4096);
  EXPECT_EQ(h.HeaderCrc, MetaCrc32(fixture.data(), 64));
}

TEST_F(Restore, ControllersStayWhenTheAdministratorSaysNo) {
  Machine(kThreeDisks);
  Disk("sys0", 256 << 20);
  Disk("good", 256 << 20, metadata({sample_config().SerializeAsString()}));
  Disk("badcrc", 256 << 20);
  Disk("small", 32 << 20);
  RunResult res = Restore_({"-a"}, "\n");
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.out.find("The controllers stay on the Kovex NVMe Controller driver; their drives are not read.\n"
                         "No kovex.conf found\n"),
            std::string::npos)
      << res.out;
  EXPECT_EQ(res.err.find("PhysicalDrive1"), std::string::npos);  // not even listed
  EXPECT_FALSE(fs::exists(conf_dir() / "kovex.conf"));
  // A controller that needs a restart first is not read either.
  Machine(R"(drives:
  - {name: good, size: 256MiB, driver: product, reboot_needed: true}
  - {name: lone, size: 256MiB, driver: product, compatible_drivers: [product]}
)");
  res = Restore_({"-a"}, "y\n");
  EXPECT_EQ(res.code, 0);
  EXPECT_NE(res.out.find("good: the new driver takes over after a restart; its drive is not read now.\n"
                         "lone: no other compatible driver; its drive is not read.\n"
                         "No kovex.conf found\n"),
            std::string::npos)
      << res.out;
}

TEST_F(Restore, ChoosingAmongCopies) {
  kxapi::KovexConfig older = sample_config(), newer = sample_config();
  older.set_config_epoch(5);
  newer.set_config_epoch(6);
  Machine("drives:\n  - {name: a, size: 128MiB}\n  - {name: b, size: 128MiB}\n  - {name: c, size: 128MiB}\n");
  Copy a{older.SerializeAsString()}, b{newer.SerializeAsString()}, c{newer.SerializeAsString()};
  a.timestamp = 100;
  b.timestamp = 200;
  c.timestamp = 200;  // a tie: the first listed wins
  Disk("a", 128 << 20, metadata(a));
  Disk("b", 128 << 20, metadata(b));
  Disk("c", 128 << 20, metadata(c));
  RunResult res = Restore_({"--auto"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.out.find("Automatically selected 1: Device \\\\.\\PhysicalDrive1"), std::string::npos) << res.out;
  kxapi::KovexConfig got;
  ASSERT_TRUE(got.ParseFromString(Conf()));
  EXPECT_EQ(got.config_epoch(), 6u);

  // By hand: the selection is read as an integer literal of 10 bits.
  res = Restore_({}, "0x0 and more\ny\n");
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.out.find("Please select one config to restore (0-2): Restore to "), std::string::npos);
  EXPECT_NE(res.out.find(" (y/N)?: "), std::string::npos);
  ASSERT_TRUE(got.ParseFromString(Conf()));
  EXPECT_EQ(got.config_epoch(), 5u);
  struct Case {
    std::string input;
    int code;
    std::string line;
  } cases[] = {
      {"abc\n", 9, "Restore config failed: Invalid selection: 0"},
      {"\n", 9, "Restore config failed: Invalid selection: 0"},
      {"-1\n", 9, "Restore config failed: Invalid selection: -1"},
      {"600\n", 9, "Restore config failed: Invalid selection: 511"},
      {"-0x300\n", 9, "Restore config failed: Invalid selection: -512"},
      {"3\n", 9, "Restore config failed: Invalid selection: 3"},
      {"010\n", 9, "Restore config failed: Invalid selection: 8"},
      {"1__0\n", 9, "Restore config failed: Invalid selection: 0"},
      {"0b1_0\n", 0, "Restore config kovex.conf successfully."},
      {"1\n\n", 1, "Restore config failed: operation canceled"},
      {"1\nN\n", 1, "Restore config failed: operation canceled"},
      {"1\nyes\n", 9, "Restore config failed: Unknown answer: yes"},
      {"1\n y\n", 9, "Restore config failed: Unknown answer:  y"},
      {"1\nY \n", 9, "Restore config failed: Unknown answer: Y "},
  };
  for (const auto& c : cases) {
    res = Restore_({}, c.input + (c.code == 0 ? "Y\n" : ""));
    EXPECT_EQ(res.code, c.code) << c.input;
    EXPECT_EQ(res.err, c.line + "\n") << c.input;
  }
}

TEST_F(Restore, LooserReadingRulesAndBoundedSizes) {
  std::string shifted = metadata({sample_config().SerializeAsString()});
  // The magic elsewhere in its 16 bytes and a version other than 1 still pass.
  std::memcpy(shifted.data(), "xKovexLabs Magic", 16);
  put64(shifted, 24, 9);
  put32(shifted, 64, crc(shifted, 64));
  Copy empty{""};
  empty.timestamp = 0;
  Copy big{"x"};
  big.size_override = (2 << 20) + 1;
  Copy bad_header{"x"};
  bad_header.break_header_crc = true;
  Machine(R"(drives:
  - {name: shifted, size: 128MiB}
  - {name: empty, size: 128MiB, lba_formats: [9, 12], active_format: 1}
  - {name: big, size: 128MiB}
  - {name: badheader, size: 128MiB}
  - {name: undecodable, size: 128MiB}
  - {name: absent, size: 128MiB}
  - {name: zeros, size: 128MiB, backing: "null"}
  - {name: pulled, size: 128MiB, present: false}
)");
  Disk("shifted", 128 << 20, shifted);
  Disk("empty", 128 << 20, metadata(empty), 4096);
  Disk("big", 128 << 20, metadata(big));
  Disk("badheader", 128 << 20, metadata(bad_header));
  Disk("undecodable", 128 << 20, metadata({"\xff\xff\xff"}));
  RunResult res = Restore_({"-a"});
  EXPECT_EQ(res.code, 0) << res.err;
  const std::string crc_good = std::to_string(crc(metadata(bad_header), 64) ^ 1);
  EXPECT_EQ(res.err.substr(0, res.err.find("Restore config kovex.conf")),
            "Skip \\\\.\\PhysicalDrive2: config size 2097153 exceeds the 2097152 bytes of its region\n"
            "Skip \\\\.\\PhysicalDrive3: header CRC mismatch (" + std::to_string(crc(metadata(bad_header), 64)) +
                " != " + crc_good + ")\n"
            "Skip \\\\.\\PhysicalDrive4: failed to decode config\n"
            "Skip \\\\.\\PhysicalDrive5: CreateFile() failed: " + (r_.root().path() / "sim/drives/absent.img").string() +
                ": no such file or directory\n"
            "Skip \\\\.\\PhysicalDrive6: no config found\n");
  // The 4096-byte-block disk's empty copy is an entry with an empty time.
  EXPECT_NE(res.out.find("0: Device \\\\.\\PhysicalDrive0, UUID efcdab89-6745-2301-1032-547698badcfe, Epoch 7, Time "
                         "2024-03-05 06:07:09 +0000 UTC\n"
                         "1: Device \\\\.\\PhysicalDrive1, UUID efcdab89-6745-2301-1032-547698badcfe, Epoch 0, Time \n"),
            std::string::npos)
      << res.out;
}

// A machine whose disks report what the simulated machine never would.
class OddDisks final : public RestorePlatform {
 public:
  struct Odd {
    uint64_t blocks;
    uint32_t block_size;
  };
  explicit OddDisks(std::vector<Odd> disks) : disks_(std::move(disks)) {}
  bool ServiceStopped() override { return true; }
  Parsed<std::vector<StorageController>> FindControllers(const std::string&) override {
    return std::vector<StorageController>{};
  }
  Err UnbindDriverByDevice(const StorageController&, const std::string&, bool*, bool*) override { return std::nullopt; }
  Parsed<std::vector<std::string>> EnumPhysicalDrives() override {
    std::vector<std::string> out;
    for (size_t i = 0; i < disks_.size(); ++i) out.push_back("disk" + std::to_string(i));
    return out;
  }
  Parsed<std::unique_ptr<DiskHandle>> OpenDisk(const std::string& path) override {
    struct Handle final : DiskHandle {
      Odd d;
      explicit Handle(Odd x) : d(x) {}
      Err QueryDiskSize(uint64_t* b, uint32_t* s) override {
        *b = d.blocks;
        *s = d.block_size;
        return std::nullopt;
      }
      Err Seek(uint64_t off) override {
        return off >= (1ull << 63) ? PlainErr("negative seek") : std::nullopt;
      }
      Err Read(void* buf, size_t len, size_t* got) override {
        std::memset(buf, 0, len);
        *got = len;
        return std::nullopt;
      }
    };
    return std::unique_ptr<DiskHandle>(new Handle(disks_.at(std::stoul(path.substr(4)))));
  }

 private:
  std::vector<Odd> disks_;
};

TEST_F(Restore, WhatADiskReportsIsBoundedBeforeUse) {
  RunOptions o = NoServer();
  o.setup = [](Ctx& ctx) {
    ctx.disks = std::make_shared<OddDisks>(std::vector<OddDisks::Odd>{
        {1 << 20, 0}, {1 << 20, 8192}, {(1ull << 52) + 16385, 4096}, {(256ull << 20) / 520, 520}});
  };
  RunResult res = r_.Run({"restore", "config", "-a"}, o);
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.err,
            "Skip disk0: the disk reports a block size of 0\n"
            "Skip disk1: SeekFile() failed: negative seek\n"
            "Skip disk2: the disk reports a size beyond 2^64 bytes\n"
            "Skip disk3: no config found\n");
  EXPECT_EQ(res.out, "No kovex.conf found\n");
  EXPECT_EQ(CalculateMetaHeaderOffset(1000008, 512), 512ull * (1000008 - 131072));
  EXPECT_EQ(CalculateMetaHeaderOffset(1000007, 512), 512ull * (1000000 - 131072));
  EXPECT_EQ(CalculateMetaHeaderOffset(100000, 4096), 4096ull * (100000 - 16384));
  EXPECT_GE(CalculateMetaHeaderOffset(1000, 512), 1ull << 63);
}

TEST_F(Restore, RefusesWhileTheServerOrItsMachineRuns) {
  Machine(kThreeDisks);
  const std::string stop =
      "Restore config failed: Please stop the kovex service before restoring the config, and restart the kovex "
      "service after restored the config.\n";
  // A server that answers; one that exists but does not answer.
  RunOptions with_server;
  with_server.setup = opt_.setup;
  RunResult res = r_.Run({"restore", "config", "-a"}, with_server);
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err, stop);
  r_.fake().SetPing(FakeKovexApi::PingMode::Echo);
  res = r_.Run({"restore", "config", "-a"}, with_server);
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err, stop);
  // The simulated machine answers on its control socket.
  const fs::path sock = r_.root().path() / "run/kxsim.sock";
  fs::create_directories(sock.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  res = Restore_({"-a"}, "y\n");
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err, stop);
  EXPECT_EQ(res.out, "");  // nothing asked, nothing moved
  ::close(fd);
  // A socket left behind by a machine that is gone does not count.
  res = Restore_({"-a"}, "\n");
  EXPECT_EQ(res.code, 0) << res.err;

  res = Restore_({"now"});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')), "Restore config failed: Requires no argument");
  opt_.setup = [this](Ctx& ctx) { ctx.settings.machine_file = (r_.root().path() / "none.yaml").string(); };
  res = Restore_({"-a"});
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err, "Restore config failed: Failed to enumerate devices\n");
}

TEST_F(Restore, AMissingConfFolderIsAnExportFailure) {
  Machine("drives:\n  - {name: a, size: 128MiB}\n");
  Disk("a", 128 << 20, metadata({sample_config().SerializeAsString()}));
  fs::remove_all(conf_dir());
  RunResult res = Restore_({"-a"});
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err.rfind("Restore config failed: Failed to export kovex config, err = open ", 0), 0u) << res.err;
}

TEST_F(Restore, TheDefaultMachineIsTheEmbeddedOne) {
  RunOptions o = NoServer();  // no machine file named
  RunResult res = r_.Run({"restore", "config", "-a"}, o);
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, "No kovex.conf found\n");
  // Its system disk first, then its four NVMe drives, none written yet.
  EXPECT_NE(res.err.find("Skip \\\\.\\PhysicalDrive0: CreateFile() failed: "), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("sim/drives/sys0.img"), std::string::npos);
  EXPECT_NE(res.err.find("Skip \\\\.\\PhysicalDrive4: CreateFile() failed: "), std::string::npos);
  EXPECT_NE(res.err.find("sim/drives/nvme3.img"), std::string::npos);
}

}  // namespace
}  // namespace kovexctl::testing
