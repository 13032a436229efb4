// The MD mode over a host tree below a temporary root: arrays from sysfs and
// mdadm, NVMe devices by qualified name, group states by RAID level, and the
// locked, whole-file change of the MD configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ctl/cli/context.h"
#include "ctl/mdutil/mdutil.h"
#include "ctl/tests/harness.h"

namespace kovexctl::testing {
namespace {

namespace fs = std::filesystem;

// Lays out a small host below a temporary root: one raid1 of two members, md127, whose second
// member is being rebuilt, and four block devices with NQNs, of which two are plain NVMe
// namespaces. Tests rewrite or remove single files; the source reads the tree again at each call,
// so such a change shows at once.
class MdHost : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.root = root_.path();
    // The script answers in place of mdadm: it logs its arguments, fails once a file mdadm.fail
    // lies beside it, and otherwise prints the key=value lines plus one line of noise. Root and
    // program must be set before the source is built, which takes its paths then.
    s_.mdadm = (root_.path() / "mdadm").string();
    // mdadm tells the array's identity, and what it was asked.
    Write("mdadm",
          "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/mdadm.args\"\n"
          "[ -e \"$(dirname \"$0\")/mdadm.fail\" ] && exit 1\n"
          "printf 'MD_LEVEL=raid1\\nMD_DEVICES=2\\nMD_METADATA=1.2\\nMD_UUID=u-1\\nMD_NAME=host:0\\nnoise\\n'\n");
    fs::permissions(root_.path() / "mdadm", fs::perms::owner_all);
    Write("sys/block/nvme0n1/device/subsysnqn", "nqn.md-a\n");
    Write("sys/block/nvme1n1/device/subsysnqn", "nqn.md-b\n");
    Write("sys/block/nvme1c1n1/device/subsysnqn", "nqn.md-c\n");
    Write("sys/block/sda/device/subsysnqn", "nqn.md-d\n");
    Link("dev/disk/by-id/md-uuid-u-1", "../../md127");
    const std::string md = "sys/devices/virtual/block/md127/";
    Write(md + "size", "2048\n");
    Write(md + "md/array_state", "clean\n");
    Write(md + "md/degraded", "1\n");
    Write(md + "md/sync_completed", "1024 / 4096\n");
    // The rdN links are relative to their folder, so rd0/state leads to dev-nvme0n1p1/state,
    // written below.
    Link(md + "md/rd0", "dev-nvme0n1p1");
    Link(md + "md/rd1", "dev-nvme1n1p1");
    Write(md + "md/dev-nvme0n1p1/state", "in_sync\n");
    Write(md + "md/dev-nvme0n1p1/recovery_start", "none\n");
    Write(md + "md/dev-nvme1n1p1/state", "in_sync\n");
    // A position where the first member has none: this alone makes the second a rebuilding one.
    Write(md + "md/dev-nvme1n1p1/recovery_start", "1024\n");
    src_ = NewSystemMdSource(s_);
  }
  void Write(const std::string& rel, const std::string& text) { root_.WriteFile(rel, text); }
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories((root_.path() / rel).parent_path());
    fs::create_symlink(target, root_.path() / rel);
  }
  TempRoot root_;
  Settings s_;
  std::shared_ptr<MdSource> src_;
};

TEST_F(MdHost, AnArrayFromSysfsAndMdadm) {
  auto md = src_->GetMDInfoByUUID("u-1");
  ASSERT_TRUE(md) << md.error();
  EXPECT_EQ(md->Level, "raid1");
  EXPECT_EQ(md->NrDevices, 2);
  EXPECT_EQ(md->UUID, "u-1");
  EXPECT_EQ(md->Name, "host:0");
  EXPECT_EQ(md->Metadata, "1.2");
  EXPECT_EQ(md->Devices.at(0), "/dev/nvme0n1p1");
  EXPECT_EQ(md->Devices.at(1), "/dev/nvme1n1p1");
  // In sync, but a recovery position: it is being rebuilt.
  EXPECT_EQ(md->DeviceState.at("/dev/nvme0n1"), "in_sync");
  EXPECT_EQ(md->DeviceState.at("/dev/nvme1n1"), "rebuild");
  EXPECT_EQ(md->State, "REBUILD");
  EXPECT_DOUBLE_EQ(md->SyncStatus, 25.0);
  EXPECT_EQ(md->SyncPos, 1024u);
  EXPECT_EQ(md->Capacity, 2048u * 512);
  EXPECT_EQ(ArrayStateText(*src_, "u-1"), "REBUILD (25.00%)");
  EXPECT_EQ(src_->ArrayDevicePath("u-1"), "/dev/md127");
  // mdadm is asked about the array's device below the root.
  std::ifstream args(root_.path() / "mdadm.args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "--misc --query --detail -Y " + (root_.path() / "dev/md127").string());
}

TEST_F(MdHost, ArrayStates) {
  const std::string md = "sys/devices/virtual/block/md127/md/";
  // Each row overwrites the three attributes the state is derived from; the members stay as the
  // fixture made them. The first row has a missing member too, and shows that inactive is decided
  // before the count.
  struct Case {
    std::string array_state, degraded, sync, state;
  } cases[] = {
      {"inactive", "1", "none", "OFFLINE"},
      {"clean", "0", "none", "OPTIMAL"},
      {"clean", "", "none", "OPTIMAL"},  // a RAID0 has no degraded count
      {"clean", "1", "none", "DEGRADED"},
      // The count of missing members: two missing is not optimal.
      {"clean", "2", "none", "DEGRADED"},
      {"clean", "1", "delayed", "REBUILD (pending)"},
  };
  for (const auto& c : cases) {
    Write(md + "array_state", c.array_state);
    Write(md + "degraded", c.degraded);
    Write(md + "sync_completed", c.sync);
    auto info = src_->GetMDInfoByUUID("u-1");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->State, c.state) << c.array_state << " " << c.degraded << " " << c.sync;
  }
}

TEST_F(MdHost, FailuresOfTheLookups) {
  EXPECT_EQ(src_->GetMDInfoByUUID("u-2").error(), "failed to get MD id");
  EXPECT_EQ(src_->GetMDInfoByUUID("../by-uuid/x").error(), "failed to get MD id");
  EXPECT_EQ(src_->ArrayDevicePath("u-2"), "");
  // The order lets each failure hide the one before: the size is read last, so its error appears
  // while mdadm still works; once mdadm fails, the missing size is never reached.
  fs::remove(root_.path() / "sys/devices/virtual/block/md127/size");
  EXPECT_EQ(src_->GetMDInfoByUUID("u-1").error(), "failed to get MD size");
  Write("mdadm.fail", "");
  EXPECT_EQ(src_->GetMDInfoByUUID("u-1").error(), "failed to get MD info");
  EXPECT_EQ(ArrayStateText(*src_, "u-1"), "OFFLINE");
}

TEST_F(MdHost, NvmeDevicesByQualifiedName) {
  // The fixture gives nqn.md-c and nqn.md-d a subsysnqn file too, so the lookups below fail on the
  // device name alone.
  EXPECT_EQ(*src_->GetNvmeDevicePath("nqn.md-b"), "/dev/nvme1n1");
  // Only namespace devices count: not a controller path, not a SCSI disk.
  EXPECT_EQ(src_->GetNvmeDevicePath("nqn.md-c").error(), "subnqn nqn.md-c not found");
  EXPECT_EQ(src_->GetNvmeDevicePath("nqn.md-d").error(), "subnqn nqn.md-d not found");
}

TEST_F(MdHost, TheStatesOfAGroupFromItsArray) {
  kxapi::MDDriveGroup g;
  g.set_mode("raid1");
  (*g.mutable_pds())[32] = " nqn.md-a\n";
  (*g.mutable_pds())[33] = "nqn.md-b";
  (*g.mutable_vds())[0].set_md_uuid("u-1");
  // GetPDState compares the name as given; the padded entry of drive 32 is trimmed by GetDGState.
  EXPECT_EQ(GetPDState(*src_, g, "nqn.md-a"), "ONLINE");
  EXPECT_EQ(GetPDState(*src_, g, "nqn.md-b"), "REBUILD");
  EXPECT_EQ(GetPDState(*src_, g, "nqn.md-x"), "MISSING");
  // One ONLINE and one REBUILD member: neither counts as down, so the rebuild decides.
  EXPECT_EQ(GetDGState(*src_, g), "REBUILD");
}

TEST(MdHelpers, KeyValuesAndPartitions) {
  // Four lines give three entries: noise has no =, B keeps its second = in the value, and =v is
  // stored under the empty key.
  auto kv = mdutil::parseKeyValuePair("A=1\nB=x=y\nnoise\n=v\n");
  EXPECT_EQ(kv.at("A"), "1");
  EXPECT_EQ(kv.at("B"), "x=y");
  EXPECT_EQ(kv.at(""), "v");
  EXPECT_EQ(kv.size(), 3u);
  EXPECT_EQ(mdutil::trimPartitionSuffix("/dev/nvme0n1p2"), "/dev/nvme0n1");
  EXPECT_EQ(mdutil::trimPartitionSuffix("nvme3n1p1"), "nvme3n1");
  EXPECT_EQ(mdutil::trimPartitionSuffix("/dev/sda1"), "/dev/sda1");
}

// Member states by qualified name, for the group rules.
class StatesMd final : public MdSource {
 public:
  explicit StatesMd(std::map<std::string, std::string> states) : states_(std::move(states)) {}
  Err LoadMDConfig(kxapi::MDConfig* out) override {
    out->Clear();
    return std::nullopt;
  }
  Err ChangeMDConfig(const std::function<Err(kxapi::MDConfig&)>&) override { return PlainErr("read-only"); }
  // Ignores the UUID: one array holds all the members. Its keys must have the form
  // GetNvmeDevicePath returns, /dev/ and the NQN, or GetPDState would find no member and report
  // OFFLINE.
  Parsed<MD> GetMDInfoByUUID(const std::string&) override {
    MD md;
    for (const auto& [nqn, st] : states_) md.DeviceState["/dev/" + nqn] = st;
    return md;
  }
  Parsed<std::string> GetNvmeDevicePath(const std::string& nqn) override { return "/dev/" + nqn; }
  std::string ArrayDevicePath(const std::string&) override { return {}; }

 private:
  std::map<std::string, std::string> states_;
};

TEST(MdGroups, TheStateTakesTheRaidLevelIntoAccount) {
  // The rows probe the limits of the levels: raid6 with two members down is DEGRADED and with
  // three FAILED, and raid10 of four likewise survives two. A spare counts as down, since only
  // ONLINE and REBUILD do not. With all members down the result is OFFLINE, even for raid0.
  struct Case {
    std::string mode;
    std::vector<std::string> members;  // sysfs states
    std::string state;
  } cases[] = {
      {"raid1", {"in_sync", "faulty"}, "DEGRADED"},
      {"raid1", {"faulty", "faulty"}, "OFFLINE"},
      {"raid1", {"rebuild", "faulty"}, "REBUILD"},
      {"raid1", {"in_sync", "in_sync"}, "OPTIMAL"},
      {"raid0", {"in_sync", "faulty"}, "FAILED"},
      {"RAID0", {"in_sync", "in_sync"}, "OPTIMAL"},
      {"raid0", {"faulty", "faulty"}, "OFFLINE"},
      {"raid5", {"in_sync", "faulty", "in_sync"}, "DEGRADED"},
      {"raid5", {"in_sync", "faulty", "spare"}, "FAILED"},
      {"raid6", {"in_sync", "faulty", "faulty", "in_sync"}, "DEGRADED"},
      {"raid6", {"in_sync", "faulty", "faulty", "faulty", "in_sync"}, "FAILED"},
      {"raid10", {"in_sync", "faulty", "faulty", "in_sync"}, "DEGRADED"},
      {"raid10", {"in_sync", "faulty", "faulty", "faulty"}, "FAILED"},
      // A level the tool does not know: failed only when every member is.
      {"weird", {"in_sync", "faulty", "faulty"}, "DEGRADED"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> states;
    kxapi::MDDriveGroup g;
    g.set_mode(c.mode);
    (*g.mutable_vds())[0].set_md_uuid("u");
    for (size_t i = 0; i < c.members.size(); ++i) {
      const std::string nqn = "nqn.m" + std::to_string(i);
      states[nqn] = c.members[i];
      (*g.mutable_pds())[static_cast<int32_t>(32 + i)] = nqn;
    }
    StatesMd md(states);
    EXPECT_EQ(GetDGState(md, g), c.state) << c.mode << " " << ::testing::PrintToString(c.members);
  }
}

TEST_F(MdHost, ChangesAreLockedAndReplaceTheFileWhole) {
  kxapi::MDConfig cfg;
  (*cfg.mutable_dg_map())[4].set_id(4);
  (*(*cfg.mutable_dg_map())[4].mutable_pds())[32] = "nqn.md-a";
  (*cfg.mutable_pd_map())[32].set_id(32);
  // An Err that holds something is a failure, so ASSERT_FALSE asks for success. Saving directly
  // takes no lock, which the absent var/lock folder shows.
  ASSERT_FALSE(SaveMDConfig(s_.md_config(), cfg));
  EXPECT_FALSE(fs::exists(root_.path() / "var/lock"));

  // While a change runs, nobody else gets the lock (whose folder it makes).
  bool held_elsewhere = false;
  Err e = src_->ChangeMDConfig([&](kxapi::MDConfig& c) -> Err {
    // flock belongs to the open file, not to the process, so this second open meets the lock of
    // ChangeMDConfig although both run in one thread. LOCK_NB is essential: a blocking call would
    // wait for itself forever. Without O_CREAT the open also shows that the lock file is already
    // there.
    const int fd = ::open(s_.md_lock().c_str(), O_RDWR | O_CLOEXEC);
    held_elsewhere = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    (*c.mutable_dg_map())[5].set_id(5);
    return std::nullopt;
  });
  EXPECT_FALSE(e);
  EXPECT_TRUE(held_elsewhere);
  kxapi::MDConfig back;
  ASSERT_FALSE(src_->LoadMDConfig(&back));
  EXPECT_TRUE(back.dg_map().contains(5));
  // No temporary file stays behind; the file has the mode of the MD file.
  for (const auto& entry : fs::directory_iterator(s_.md_config().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "kovex_md.conf");
  }
  EXPECT_EQ(fs::status(s_.md_config()).permissions() & fs::perms::all, fs::perms(0644));

  // A refused change saves nothing; an unreadable file is a load failure.
  EXPECT_EQ(DeleteDG(*src_, 7)->message, "DG7 not found");
  EXPECT_EQ(*DeleteDG(*src_, 7)->code, 5u);
  // LoadMDConfig clears `back` first, so it can be reused here without earlier content showing
  // through.
  ASSERT_FALSE(src_->LoadMDConfig(&back));
  EXPECT_TRUE(back.dg_map().contains(4));
  EXPECT_FALSE(DeleteDG(*src_, 4));
  ASSERT_FALSE(src_->LoadMDConfig(&back));
  // Group 4 lists drive 32, so the drive must leave pd_map together with it.
  EXPECT_FALSE(back.dg_map().contains(4));
  EXPECT_FALSE(back.pd_map().contains(32));
  // Overwrites the file with bytes that do not parse as an MDConfig; the load fails before the
  // edit runs, so the answer is code 9, not the code 5 of a missing group.
  Write("etc/kovex/kovex_md.conf", "\xff\xff\xff");
  Err bad = DeleteDG(*src_, 5);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad->code, 9u);
  EXPECT_EQ(bad->message, "Failed to load MD config");
}

}  // namespace
}  // namespace kovexctl::testing
