// update mount_dependency over a host tree below the test's root: the mounts
// of the product's virtual drives get the tool's drop-in, those that left the
// table lose it, drop-ins of others stay, and systemd reloads.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ctl/tests/harness.h"

namespace kovexctl::testing {
namespace {

namespace fs = std::filesystem;

// Repeats the text that update.cpp keeps in its own unnamed namespace. The command compares whole
// files with it byte for byte, so the two must change together, or the drop-ins planted here stop
// counting as the tool's.
constexpr char kDropIn[] = "[Unit]\nBindsTo=kovex.service\nAfter=kovex.service\n";

// A missing file reads as an empty string, so an absent drop-in shows up as a failed comparison
// and not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MountDependency : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path r = r_.root().path();
    // The entries cover the ways to a drive name: a UUID link, a direct device with an
    // octal-escaped space, and a device-mapper volume. The /boot and tmpfs entries must be passed
    // over.
    r_.root().WriteFile("etc/fstab",
                        "# <device> <mount point> <type> <options> <dump> <pass>\n"
                        "UUID=ab-1 /data/vol1 xfs defaults 0 0\n"
                        "/dev/kvd1 /mnt/my\\040disk ext4 defaults 0 0\n"
                        "/dev/dm-3 /cache-vol ext4 defaults 0 0\n"
                        "/dev/sda1 /boot ext4 defaults 0 1\n"
                        "tmpfs /tmp tmpfs defaults 0 0\n");
    for (const char* dev : {"dev/kvd0", "dev/kvd1", "dev/dm-3", "dev/sda1"}) r_.root().WriteFile(dev, "");
    fs::create_directories(r / "dev/disk/by-uuid");
    // The link resolves from its own folder to dev/kvd0, which is how UUID=ab-1 leads to a virtual
    // drive.
    fs::create_symlink("../../kvd0", r / "dev/disk/by-uuid/ab-1");
    fs::create_directories(r / "sys/dev/block");
    // Gives device number 252:1 the name kvd2. The link's target is not created in this tree.
    fs::create_symlink("../../devices/virtual/block/kvd2", r / "sys/dev/block/252:1");
    // The table names 252:1 as a backend, so dm-3 leads to kvd2 and /cache-vol counts as a mount
    // on a virtual drive.
    Script("dmsetup", "echo '0 2048 stripecache 2 252:1 252:2 0'\n");
    // Arguments are appended, one line for each call, so a test can count the reloads. A file
    // named reload.fail beside the script makes it exit with 1.
    Script("systemctl", "echo \"$@\" >> \"$(dirname \"$0\")/systemctl.args\"\n[ -e \"$(dirname \"$0\")/reload.fail\" ] && exit 1\nexit 0\n");
    // The tool's drop-in of a mount that left the table, one of someone else
    // (one byte short), and a stale copy of a current one.
    r_.root().WriteFile("etc/systemd/system/old\\x2dmount.mount.d/override.conf", kDropIn);
    // sizeof counts the terminating null, so minus 2 cuts off just the final newline and leaves
    // all else equal.
    r_.root().WriteFile("etc/systemd/system/keep.mount.d/override.conf",
                        std::string(kDropIn, sizeof kDropIn - 2));
    r_.root().WriteFile("etc/systemd/system/data-vol1.mount.d/override.conf", kDropIn);
    // The path is captured by value because the lambda is kept in opt_ and outlives SetUp.
    opt_.setup = [r](Ctx& ctx) {
      ctx.settings.dmsetup = (r / "dmsetup").string();
      ctx.settings.systemctl = (r / "systemctl").string();
    };
  }
  void Script(const std::string& name, const std::string& body) {
    r_.root().WriteFile(name, "#!/bin/sh\n" + body);
    fs::permissions(r_.root().path() / name, fs::perms::owner_all);
  }
  fs::path units() { return r_.root().path() / "etc/systemd/system"; }
  Runner r_;
  RunOptions opt_;
};

TEST_F(MountDependency, BindsTheMountsOfVirtualDrivesToTheService) {
  RunResult res = r_.Run({"update", "mount_dependency"}, opt_);
  EXPECT_EQ(res.code, 0) << res.err;
  // The overall result comes first, then the mounts in table order, then the removals. /data/vol1
  // is reported as added although its drop-in already existed: the list holds the mounts that now
  // depend on the service, not just new ones.
  EXPECT_EQ(res.err,
            "Update mount dependency successfully.\n"
            "Update mount dependency Added mount point: /data/vol1 successfully.\n"
            "Update mount dependency Added mount point: /mnt/my disk successfully.\n"
            "Update mount dependency Added mount point: /cache-vol successfully.\n"
            "Update mount dependency Removed mount point: /old-mount successfully.\n");
  EXPECT_EQ(read(units() / "data-vol1.mount.d/override.conf"), kDropIn);
  // In unit names a slash becomes a dash, so a space and a real dash have to be written as \x20
  // and \x2d.
  EXPECT_EQ(read(units() / "mnt-my\\x20disk.mount.d/override.conf"), kDropIn);
  EXPECT_EQ(read(units() / "cache\\x2dvol.mount.d/override.conf"), kDropIn);
  EXPECT_EQ(fs::status(units() / "cache\\x2dvol.mount.d/override.conf").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_FALSE(fs::exists(units() / "old\\x2dmount.mount.d"));
  // This mount is not in the table either; only its differing content saves it.
  EXPECT_TRUE(fs::exists(units() / "keep.mount.d/override.conf"));
  EXPECT_FALSE(fs::exists(units() / "boot.mount.d"));
  EXPECT_EQ(read(r_.root().path() / "systemctl.args"), "daemon-reload\n");

  // A second run lists the same mounts again, but has nothing left to remove, and an empty list is
  // printed as null.
  res = r_.Run({"up", "mount_dependency", "--format", "json"}, opt_);
  EXPECT_EQ(res.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
            "        \"DependedMountPoints\": [\n            \"/data/vol1\",\n            \"/mnt/my disk\",\n"
            "            \"/cache-vol\"\n        ],\n        \"RemovedDependencies\": null\n    }\n}\n");
}

// A failed reload sets the exit code but does not undo the removals, which are still reported.
// /data/vol1 comes before /old-mount because the folders are handled in sorted order.
TEST_F(MountDependency, WithoutMountsOnVirtualDrivesOnlyRemovalsAndStillAReload) {
  r_.root().WriteFile("etc/fstab", "/dev/sda1 /boot ext4 defaults 0 1\n");
  Script("reload.fail", "");
  RunResult res = r_.Run({"update", "mount_dependency"}, opt_);
  EXPECT_EQ(res.code, 2);
  EXPECT_EQ(res.err,
            "Update mount dependency failed: exit status 1\n"
            "Update mount dependency Removed mount point: /data/vol1 successfully.\n"
            "Update mount dependency Removed mount point: /old-mount successfully.\n");
  EXPECT_EQ(read(r_.root().path() / "systemctl.args"), "daemon-reload\n");
  EXPECT_FALSE(fs::exists(units() / "data-vol1.mount.d"));
}

TEST_F(MountDependency, Refusals) {
  fs::remove(r_.root().path() / "etc/fstab");
  RunResult res = r_.Run({"update", "mount_dependency"}, opt_);
  EXPECT_EQ(res.code, 2);
  EXPECT_EQ(res.err, "Update mount dependency failed: open /etc/fstab: no such file or directory\n");
  // A table that opens but cannot be read is no empty table.
  fs::create_directories(r_.root().path() / "etc/fstab");
  res = r_.Run({"update", "mount_dependency"}, opt_);
  EXPECT_EQ(res.code, 2);
  EXPECT_EQ(res.err, "Update mount dependency failed: read /etc/fstab: is a directory\n");
  fs::remove(r_.root().path() / "etc/fstab");
  // The table is missing again at this point, yet the argument is what gets reported, with code 3:
  // arguments are checked before the table is read.
  res = r_.Run({"update", "mount_dependency", "x"}, opt_);
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')), "Update mount dependency failed: Requires no argument");
  // No refused call got as far as the reload.
  EXPECT_FALSE(fs::exists(r_.root().path() / "systemctl.args"));
  // One empty candidate gives the blank line, and :2 is the no-space directive.
  EXPECT_EQ(r_.RunRaw({"__completeNoDesc", "update", "mount_dependency", ""}).out, "\n:2\n");
}

}  // namespace
}  // namespace kovexctl::testing
