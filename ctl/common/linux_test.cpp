// The Linux path helpers: the file system table, device names behind table
// entries, and systemd's path escaping both ways.
#include <gtest/gtest.h>

#include "ctl/cli/context.h"
#include "ctl/common/linux.h"
#include "ctl/tests/harness.h"

namespace kovexctl::testing {
namespace {

namespace fs = std::filesystem;

TEST(SystemdPaths, EscapingBothWays) {
  struct Case {
    std::string path, unit;
  } cases[] = {
      {"/", "-"},
      {"/data/vol1", "data-vol1"},
      {"/data/vol-1", "data-vol\\x2d1"},
      {"/mnt/my disk", "mnt-my\\x20disk"},
      {"/srv/.hidden/a.b", "srv-.hidden-a.b"},
      {"/.dot", "\\x2edot"},
      {"/var/lib/k_v:x", "var-lib-k_v:x"},
      {"/caf\xc3\xa9", "caf\\xc3\\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemdEscapePath(c.path), c.unit) << c.path;
    EXPECT_EQ(SystemdUnescapePath(c.unit), c.path) << c.unit;
  }
  // Slashes at the ends and repeated ones do not count.
  EXPECT_EQ(SystemdEscapePath("//data//vol1/"), "data-vol1");
}

TEST(Fstab, EntriesAndTheirDevices) {
  auto entries = ParseFstab(
      "# device mount type\n\n  UUID=ab-1  /data  xfs defaults 0 0\n/dev/kvd1 /mnt/my\\040disk ext4 rw\n"
      "  # indented comment\nonlyone\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].device, "UUID=ab-1");
  EXPECT_EQ(entries[0].mount_point, "/data");
  EXPECT_EQ(entries[1].mount_point, "/mnt/my disk");

  TempRoot root;
  Settings s;
  s.root = root.path();
  root.WriteFile("dev/kvd0", "");
  fs::create_directories(root.path() / "dev/disk/by-uuid");
  fs::create_symlink("../../kvd0", root.path() / "dev/disk/by-uuid/ab-1");
  // An absolute link target means the root's own /dev.
  fs::create_symlink("/dev/kvd0", root.path() / "dev/disk/by-uuid/ab-2");
  EXPECT_EQ(*GetFSTABDevName(s, "UUID=ab-1"), "kvd0");
  EXPECT_EQ(*GetFSTABDevName(s, "UUID=ab-2"), "kvd0");
  EXPECT_EQ(*GetFSTABDevName(s, "/dev/kvd0"), "kvd0");
  EXPECT_FALSE(GetFSTABDevName(s, "UUID=none"));
  EXPECT_FALSE(GetFSTABDevName(s, "tmpfs"));
  EXPECT_FALSE(GetFSTABDevName(s, "LABEL=x"));
}

TEST(Fstab, TheDeviceBehindAStripeCache) {
  TempRoot root;
  Settings s;
  s.root = root.path();
  s.dmsetup = (root.path() / "dmsetup").string();
  root.WriteFile("dmsetup",
                 "#!/bin/sh\ncase \"$2\" in\n*/dm-3) echo '0 2048 stripecache 2 252:1 252:2 0';;\n"
                 "*/dm-4) echo '0 2048 linear 252:1 0';;\n*) exit 1;;\nesac\n");
  fs::permissions(root.path() / "dmsetup", fs::perms::owner_all);
  fs::create_directories(root.path() / "sys/dev/block");
  fs::create_symlink("../../devices/virtual/block/kvd2", root.path() / "sys/dev/block/252:1");
  EXPECT_EQ(GetStripecacheBackendDev(s, "dm-3"), "kvd2");
  EXPECT_EQ(GetStripecacheBackendDev(s, "dm-4"), "dm-4");
  EXPECT_EQ(GetStripecacheBackendDev(s, "dm-9"), "dm-9");
}

}  // namespace
}  // namespace kovexctl::testing
