// restore config over the simulated machine of the root, which the tool boots
// as the root records it (the machine its server ran on): a machine file names
// the drives, their backing files hold what the server's metadata writer puts
// at the end of a member drive (written here byte by byte after the on-drive
// layout), and the restored file must decode to the configuration that was
// written. The drives are read only: their images keep their sizes and bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <google/protobuf/util/message_differencer.h>

#include "ctl/restore/machine.h"
#include "ctl/restore/metadata.h"
#include "ctl/tests/harness.h"
#include "kovexapi.pb.h"
#include "platform/machine/machine.h"
#include "platform/win/setupapi.h"
#include "platform/win/sim.h"
#include "platform/win/sim_device.h"
#include "platform/win/winioctl.h"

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
  }
  // The machine the root's server ran on, as its boot records it.
  void Machine(const std::string& yaml) {
    ASSERT_EQ(kxsim::record_machine(r_.root().path().string(), yaml), "");
  }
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
  // The drives as the next start of a machine on the root (the server's) finds them.
  std::vector<kxsim::DriveStatus> NextStart() {
    std::string err;
    auto plan = kxsim::recorded_machine(r_.root().path().string(), &err);
    EXPECT_TRUE(plan) << err;
    if (!plan) return {};
    auto m = kxsim::Machine::boot(*plan, r_.root().path().string(), &err, {.serve_control_socket = false});
    EXPECT_TRUE(m) << err;
    if (!m) return {};
    m->complete_reenumerations();
    return m->drives();
  }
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

  // The good disk's controller is on the product's driver: it moves, and --auto asks nothing.
  RunResult res = Restore_({"--auto"});
  EXPECT_EQ(res.code, 0) << res.err;
  const std::string conf_path = (conf_dir() / "kovex.conf").string();
  EXPECT_EQ(res.out.substr(0, res.out.find("The replaced file")),
            "Found the following configs:\n"
            "0: Device \\\\.\\PhysicalDrive1, UUID efcdab89-6745-2301-1032-547698badcfe, Epoch 7, Time 2024-03-05 "
            "06:07:09 +0000 UTC\n"
            "Automatically selected 0: Device \\\\.\\PhysicalDrive1, UUID efcdab89-6745-2301-1032-547698badcfe, "
            "Epoch 7, Time 2024-03-05 06:07:09 +0000 UTC\n"
            "Restore to " + conf_path + "\n");
  const uint32_t crc_read = crc(bad.config, bad.config.size());
  EXPECT_EQ(res.err,
            "Skip \\\\.\\PhysicalDrive0: no config found\n"
            "Skip \\\\.\\PhysicalDrive2: config CRC mismatch (" + std::to_string(crc_read) + " != " +
                std::to_string(crc_read ^ 1) + ")\n"
            "Skip \\\\.\\PhysicalDrive3: SeekFile() failed: An attempt was made to move the file pointer before "
            "the beginning of the file.\n"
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

// The controllers of the product's driver move without a question, and stay
// moved: the next start finds them on the inbox driver, their disks shown.
TEST_F(Restore, ControllersMoveWithoutAQuestionAndStayMoved) {
  Machine(kThreeDisks);
  Disk("sys0", 256 << 20);
  Disk("good", 256 << 20, metadata({sample_config().SerializeAsString()}));
  Disk("badcrc", 256 << 20);
  Disk("small", 32 << 20);
  RunResult res = Restore_({"-a"});  // no input at all
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.err.find('?'), std::string::npos) << res.err;
  EXPECT_NE(res.out.find("Automatically selected 0: Device \\\\.\\PhysicalDrive1"), std::string::npos) << res.out;
  auto drives = NextStart();
  ASSERT_EQ(drives.size(), 4u);
  EXPECT_EQ(drives[1].name, "good");
  EXPECT_EQ(drives[1].driver, "inbox");
  EXPECT_FALSE(drives[1].disk_path.empty());
}

// Drives that could not be read may hold the copy: finding none is then no success.
TEST_F(Restore, FindingNothingWhileSomeDrivesWereNotReadIsNoSuccess) {
  Machine(R"(drives:
  - {name: good, size: 256MiB, driver: product, reboot_needed: true}
  - {name: lone, size: 256MiB, driver: product, compatible_drivers: [product]}
  - {name: plain, size: 256MiB}
)");
  Disk("good", 256 << 20, metadata({sample_config().SerializeAsString()}));
  Disk("lone", 256 << 20);
  Disk("plain", 256 << 20);
  RunResult res = Restore_({"-a"});
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.out, "No kovex.conf found\n");
  EXPECT_EQ(res.err,
            "Skip \\\\.\\PhysicalDrive2: no config found\n"
            "Restore config failed: The drives of 2 NVMe controller(s) of the Kovex NVMe Controller driver could not "
            "be read\n");
  EXPECT_FALSE(fs::exists(conf_dir() / "kovex.conf"));
  // A failed install is told and passed over the same way.
  Machine(R"(drives:
  - {name: good, size: 256MiB, driver: product}
)");
  opt_.setup = [](Ctx&) { kxsim::fail_next("DiInstallDevice", 1, ERROR_ACCESS_DENIED); };
  res = Restore_({"-a"});
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.out, "DiInstallDevice() failed. errmsg=Access is denied.\nNo kovex.conf found\n");
  opt_.setup = nullptr;
  res = Restore_({"-a"});
  EXPECT_EQ(res.code, 0) << res.out << res.err;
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
  // The disk of "absent" cannot be opened, nor the disk interface of "hidden".
  Machine(R"(drives:
  - {name: shifted, size: 128MiB}
  - {name: empty, size: 128MiB, lba_formats: [9, 12], active_format: 1}
  - {name: big, size: 128MiB}
  - {name: badheader, size: 128MiB}
  - {name: undecodable, size: 128MiB}
  - {name: absent, size: 128MiB}
  - {name: zeros, size: 128MiB, backing: "null"}
  - {name: pulled, size: 128MiB, present: false}
  - {name: hidden, size: 128MiB, model: Hidden Disk}
)");
  Disk("shifted", 128 << 20, shifted);
  Disk("empty", 128 << 20, metadata(empty), 4096);
  Disk("big", 128 << 20, metadata(big));
  Disk("badheader", 128 << 20, metadata(bad_header));
  Disk("undecodable", 128 << 20, metadata({"\xff\xff\xff"}));
  for (const char* blank : {"absent", "pulled", "hidden"}) Disk(blank, 128 << 20);
  opt_.setup = [](Ctx&) {
    kxsim::fail_next("CreateFileW", 1, ERROR_ACCESS_DENIED, "PhysicalDrive5");
    kxsim::fail_next("CreateFileW", 1, ERROR_ACCESS_DENIED, "prod_hidden_disk");
  };
  RunResult res = Restore_({"-a"});
  kxsim::clear_faults();
  EXPECT_EQ(res.code, 0) << res.err;
  const std::string crc_good = std::to_string(crc(metadata(bad_header), 64) ^ 1);
  EXPECT_EQ(res.err.substr(0, res.err.find("Restore config kovex.conf")),
            "Skip \\\\.\\PhysicalDrive2: config size 2097153 exceeds the 2097152 bytes of its region\n"
            "Skip \\\\.\\PhysicalDrive3: header CRC mismatch (" + std::to_string(crc(metadata(bad_header), 64)) +
                " != " + crc_good + ")\n"
            "Skip \\\\.\\PhysicalDrive4: failed to decode config\n"
            "Skip \\\\.\\PhysicalDrive5: CreateFile() failed: Access is denied.\n"
            "Skip \\\\.\\PhysicalDrive6: no config found\n");
  // The disk whose interface could not be opened is left out of the list.
  EXPECT_EQ(res.out.rfind("CreateFile() failed, errmsg = Access is denied.\n", 0), 0u) << res.out;
  // The 4096-byte-block disk's empty copy is an entry with an empty time.
  EXPECT_NE(res.out.find("0: Device \\\\.\\PhysicalDrive0, UUID efcdab89-6745-2301-1032-547698badcfe, Epoch 7, Time "
                         "2024-03-05 06:07:09 +0000 UTC\n"
                         "1: Device \\\\.\\PhysicalDrive1, UUID efcdab89-6745-2301-1032-547698badcfe, Epoch 0, Time \n"),
            std::string::npos)
      << res.out;
}

// Disks that report what the simulated machine's never would, in the device
// tree of the seam (no machine is booted for them).
class OddDisk final : public kxsim::Device {
 public:
  OddDisk(uint32_t number, uint64_t blocks, uint32_t block_size)
      : number_(number), blocks_(blocks), block_size_(block_size) {}
  kxsim::IoResult ioctl(kxsim::IoRequest& r) override {
    if (r.code == IOCTL_STORAGE_GET_DEVICE_NUMBER && r.out_len >= sizeof(STORAGE_DEVICE_NUMBER)) {
      STORAGE_DEVICE_NUMBER n{7, number_, 0};
      std::memcpy(r.out, &n, sizeof n);
      return kxsim::IoResult::done(sizeof n);
    }
    if (r.code == IOCTL_STORAGE_READ_CAPACITY && r.out_len >= sizeof(STORAGE_READ_CAPACITY)) {
      STORAGE_READ_CAPACITY c{};
      c.Version = c.Size = sizeof c;
      c.BlockLength = block_size_;
      c.NumberOfBlocks.QuadPart = static_cast<LONGLONG>(blocks_);
      std::memcpy(r.out, &c, sizeof c);
      return kxsim::IoResult::done(sizeof c);
    }
    return kxsim::IoResult::fail(ERROR_INVALID_FUNCTION);
  }
  kxsim::IoResult read(kxsim::IoRequest& r) override {
    std::memset(r.out, 0, r.out_len);
    return kxsim::IoResult::done(r.out_len);
  }

 private:
  uint32_t number_;
  uint64_t blocks_;
  uint32_t block_size_;
};

TEST_F(Restore, WhatADiskReportsIsBoundedBeforeUse) {
  struct Odd {
    uint64_t blocks;
    uint32_t block_size;
  } odd[] = {{1 << 20, 0}, {1 << 20, 8192}, {(1ull << 52) + 16385, 4096}, {(256ull << 20) / 520, 520}};
  std::vector<std::string> nodes;
  for (uint32_t i = 0; i < 4; ++i) {
    auto dev = std::make_shared<OddDisk>(i, odd[i].blocks, odd[i].block_size);
    kxsim::DevNodeInfo n;
    n.instance_id = "SCSI\\DISK&VEN_ODD\\" + std::to_string(i);
    kxsim::add_devnode(n);
    kxsim::add_interface(n.instance_id, GUID_DEVINTERFACE_DISK, "\\\\?\\scsi#disk&ven_odd#" + std::to_string(i) +
                                                                  "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                         dev);
    kxsim::register_device_path("\\\\.\\PHYSICALDRIVE" + std::to_string(i), dev);
    nodes.push_back(n.instance_id);
  }
  RunOptions o = NoServer();
  o.setup = [](Ctx& ctx) { ctx.machine = std::make_shared<RestoreMachine>(); };
  RunResult res = r_.Run({"restore", "config", "-a"}, o);
  for (uint32_t i = 0; i < 4; ++i) {
    kxsim::remove_devnode(nodes[i]);
    kxsim::unregister_device_path("\\\\.\\PHYSICALDRIVE" + std::to_string(i));
  }
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.err,
            "Skip \\\\.\\PhysicalDrive0: the disk reports a block size of 0\n"
            "Skip \\\\.\\PhysicalDrive1: SeekFile() failed: An attempt was made to move the file pointer before the "
            "beginning of the file.\n"
            "Skip \\\\.\\PhysicalDrive2: the disk reports a size beyond 2^64 bytes\n"
            "Skip \\\\.\\PhysicalDrive3: no config found\n");
  EXPECT_EQ(res.out, "No kovex.conf found\n");
  EXPECT_EQ(CalculateMetaHeaderOffset(1000008, 512), 512ull * (1000008 - 131072));
  EXPECT_EQ(CalculateMetaHeaderOffset(1000007, 512), 512ull * (1000000 - 131072));
  EXPECT_EQ(CalculateMetaHeaderOffset(100000, 4096), 4096ull * (100000 - 16384));
  EXPECT_GE(CalculateMetaHeaderOffset(1000, 512), 1ull << 63);
}

TEST_F(Restore, RefusesWhileTheServerOrItsMachineRuns) {
  Machine(kThreeDisks);
  Disk("sys0", 256 << 20);
  Disk("good", 256 << 20, metadata({sample_config().SerializeAsString()}));
  Disk("badcrc", 256 << 20);
  Disk("small", 32 << 20);
  const std::string stop =
      "Restore config failed: Please stop the kovex service before restoring the config, and restart the kovex "
      "service after restored the config.\n";
  // A server of this root that answers; one that does not.
  RunOptions with_server;
  with_server.setup = opt_.setup;
  RunResult res = r_.Run({"restore", "config", "-a"}, with_server);
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err, stop);
  r_.fake().SetPing(FakeKovexApi::PingMode::Echo);
  res = r_.Run({"restore", "config", "-a"}, with_server);
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err, stop);
  // A server of another root: it stops the restore only when it answers on the port.
  with_server.setup = [](Ctx& ctx) {
    ctx.settings.list_server_roots = [](const std::string&) {
      return std::optional<std::vector<fs::path>>(std::vector<fs::path>{"/var/lib/kovex-elsewhere"});
    };
  };
  res = r_.Run({"restore", "config", "-a"}, with_server);
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.out.find("Automatically selected"), std::string::npos) << res.out << res.err;
  r_.fake().SetPing(FakeKovexApi::PingMode::Handshake);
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
  // A record that is no machine file is named with what is wrong in it.
  Machine("drives: [ {kind: nvme\n");
  res = Restore_({"-a"});
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err.rfind("Restore config failed: " + kxsim::machine_record_path(r_.root().path().string()) + ": ", 0),
            0u)
      << res.err;
}

TEST_F(Restore, AMissingConfFolderIsAnExportFailure) {
  Machine("drives:\n  - {name: a, size: 128MiB}\n");
  Disk("a", 128 << 20, metadata({sample_config().SerializeAsString()}));
  fs::remove_all(conf_dir());
  RunResult res = Restore_({"-a"});
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err.rfind("Restore config failed: Failed to export kovex config, err = open ", 0), 0u) << res.err;
}

// The sizes and the bytes of every drive image under the root.
std::map<std::string, std::pair<uint64_t, uint32_t>> Images(const fs::path& root) {
  std::map<std::string, std::pair<uint64_t, uint32_t>> out;
  if (!fs::exists(root / "sim/drives")) return out;
  for (const auto& e : fs::directory_iterator(root / "sim/drives")) {
    std::ifstream in(e.path(), std::ios::binary);
    uLong c = ::crc32(0, Z_NULL, 0);
    std::vector<char> buf(1 << 20);
    // What these tests write: the first MiB, and the metadata at the start
    // of the last 64 MiB.
    const uint64_t size = fs::file_size(e.path());
    for (uint64_t at : {uint64_t{0}, size > (64u << 20) ? size - (64u << 20) : 0}) {
      in.seekg(static_cast<std::streamoff>(at));
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      c = ::crc32(c, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(in.gcount()));
      in.clear();
    }
    out[e.path().filename().string()] = {size, static_cast<uint32_t>(c)};
  }
  return out;
}

// A root whose server never ran has no machine: the restore refuses it and
// makes no drive image (a mistyped KOVEX_ROOT must not grow a machine).
TEST_F(Restore, ARootWithoutAMachineIsRefused) {
  RunResult res = Restore_({"-a"});
  EXPECT_EQ(res.code, 9);
  const std::string root = r_.root().path().string();
  EXPECT_EQ(res.err, "Restore config failed: no simulated machine under " + root + " (" +
                         kxsim::machine_record_path(root) + " is missing)\n");
  EXPECT_EQ(res.out, "");
  EXPECT_FALSE(fs::exists(r_.root().path() / "sim/drives"));
  EXPECT_FALSE(fs::exists(conf_dir() / "kovex.conf"));
}

// The root's server ran four 16 GiB drives: the restore boots that machine,
// not the embedded default nor what KOVEX_MACHINE names now, and reads the
// copy without resizing or writing any drive.
TEST_F(Restore, TheMachineIsTheOneTheServerRanOnAndTheDrivesStayAsTheyAre) {
  std::string big = kxsim::default_machine_yaml();
  for (size_t at; (at = big.find("size: 8GiB")) != std::string::npos;) big.replace(at, 10, "size: 16GiB");
  Machine(big);
  const kxapi::KovexConfig original = sample_config();
  for (int i = 0; i < 4; ++i)
    Disk("nvme" + std::to_string(i), 16ull << 30, i == 2 ? metadata({original.SerializeAsString()}) : "");
  Disk("sys0", 64ull << 30);
  const auto before = Images(r_.root().path());
  ASSERT_EQ(before.size(), 5u);
  // A machine file of another machine in KOVEX_MACHINE changes nothing.
  r_.root().WriteFile("other.yaml", "drives:\n  - {name: nvme0, size: 8GiB}\n");
  RunOptions o = NoServer();
  o.setup = [this](Ctx& ctx) { ctx.settings.machine_file = (r_.root().path() / "other.yaml").string(); };
  RunResult res = r_.Run({"restore", "config", "-a"}, o);
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.out.find("Automatically selected 0: Device \\\\.\\PhysicalDrive3"), std::string::npos) << res.out;
  kxapi::KovexConfig restored;
  ASSERT_TRUE(restored.ParseFromString(Conf()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(restored, original));
  EXPECT_EQ(Images(r_.root().path()), before);
}

// A machine whose drives do not match the images is refused before anything
// is opened: an image of another size, or none at all, stays as it is.
TEST_F(Restore, AMachineWhoseDrivesDoNotMatchTheImagesIsRefused) {
  Machine("drives:\n  - {name: a, size: 256MiB}\n  - {name: b, size: 256MiB}\n");
  const std::string root = r_.root().path().string();
  struct Case {
    uint64_t a_size;
    bool b_made;
    std::string error;
  } cases[] = {
      {512 << 20, true,
       "drive a: its image " + root + "/sim/drives/a.img holds 536870912 bytes, the machine gives it 268435456"},
      {256 << 20, false, "drive b: no image " + root + "/sim/drives/b.img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(r_.root().path() / "sim/drives");
    Disk("a", c.a_size, metadata({sample_config().SerializeAsString()}));
    if (c.b_made) Disk("b", 256 << 20);
    const auto before = Images(r_.root().path());
    RunResult res = Restore_({"-a"});
    EXPECT_EQ(res.code, 9);
    EXPECT_EQ(res.err, "Restore config failed: " + c.error + "\n");
    EXPECT_EQ(Images(r_.root().path()), before);
    EXPECT_FALSE(fs::exists(conf_dir() / "kovex.conf"));
  }
}

// Copies that are there but none of which can be used restore nothing: that
// is a failure (9), not "nothing found".
TEST_F(Restore, CopiesFoundButNoneReadableIsAFailure) {
  Machine("drives:\n  - {name: a, size: 128MiB}\n  - {name: b, size: 128MiB}\n  - {name: c, size: 128MiB}\n");
  Copy bad_crc{sample_config().SerializeAsString()};
  bad_crc.break_config_crc = true;
  Copy bad_header{sample_config().SerializeAsString()};
  bad_header.break_header_crc = true;
  Disk("a", 128 << 20, metadata(bad_crc));
  Disk("b", 128 << 20, metadata({"\xff\xff\xff"}));  // does not decode
  Disk("c", 128 << 20, metadata(bad_header));
  RunResult res = Restore_({"-a"});
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.out, "No kovex.conf found\n");
  EXPECT_NE(res.err.find("Skip \\\\.\\PhysicalDrive1: failed to decode config\n"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("Restore config failed: 3 drive(s) hold a config copy, but none could be read\n"),
            std::string::npos)
      << res.err;
  EXPECT_FALSE(fs::exists(conf_dir() / "kovex.conf"));
}

// Every run keeps the file it replaces, owner-only, and only the newest five
// such backups stay; files of other names are left alone.
TEST_F(Restore, OnlyTheNewestBackupsAreKept) {
  Machine("drives:\n  - {name: a, size: 128MiB}\n");
  Disk("a", 128 << 20, metadata({sample_config().SerializeAsString()}));
  r_.root().WriteFile("Program Files/Tessavolt/conf/kovex.conf", "the first file");
  r_.root().WriteFile("Program Files/Tessavolt/conf/kovex.conf.notes.bak", "not a backup of ours");
  // An old backup from before, under a time long past, is the first to go.
  r_.root().WriteFile("Program Files/Tessavolt/conf/kovex.conf.20200101-000000.bak", "long ago");
  for (int run = 0; run < 7; ++run) {
    RunResult res = Restore_({"-a"});
    ASSERT_EQ(res.code, 0) << res.err;
  }
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(conf_dir())) {
    const std::string n = e.path().filename().string();
    if (n == "kovex.conf" || n == "kovex.conf.notes.bak") continue;
    backups.push_back(n);
    EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms(0600)) << n;
  }
  std::sort(backups.begin(), backups.end());
  EXPECT_EQ(backups.size(), 5u) << ::testing::PrintToString(backups);
  EXPECT_FALSE(fs::exists(conf_dir() / "kovex.conf.20200101-000000.bak"));
  EXPECT_TRUE(fs::exists(conf_dir() / "kovex.conf.notes.bak"));
  // The first file went with the oldest of this run's backups.
  for (const auto& b : backups) {
    std::ifstream in(conf_dir() / b, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text, "the first file") << b;
  }
}

}  // namespace
}  // namespace kovexctl::testing
