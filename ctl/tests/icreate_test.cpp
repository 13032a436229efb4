// icreate against the fake server, answering its prompts on standard input:
// the menus' options, the requests, the result lines, and no envelope.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ctl/tests/harness.h"

namespace kovexctl::testing {
namespace {

// Four drives that each show a different case. The bound nqn.c is not offered, so nqn.d becomes
// option 3; node -1 is shown as N/A, and the spaces after the first model are trimmed. Capacities
// use binary units: 1610612736 / 2^30 = 1.5 GiB, while 1000 is below 1024 and stays in bytes.
const char* kNvme = R"({"nvme_drives": [
  {"nqn": "nqn.a", "model": "Sim SSD  ", "capacity": "8589934592", "dev_path": "/dev/nvme0", "numa_node": 0},
  {"nqn": "nqn.b", "model": "Sim SSD", "capacity": "1610612736", "dev_path": "/dev/nvme1", "numa_node": -1},
  {"nqn": "nqn.c", "model": "Sim SSD", "capacity": "1000", "dev_path": "/dev/nvme2", "numa_node": 0, "binded": true},
  {"nqn": "nqn.d", "model": "Sim SSD", "capacity": "1000", "dev_path": "/dev/nvme3", "numa_node": 1}]})";

// GoogleTest builds a new fixture for each test, so replies and logged requests carry over between
// the runs of one test but not between tests.
class ICreate : public ::testing::Test {
 protected:
  // The whole input is supplied before the run starts, one line per prompt. When the lines run
  // out, the next prompt meets the end of input.
  RunResult Answer(const std::vector<std::string>& args, const std::string& input) {
    RunOptions o;
    o.stdin_text = input;
    return r_.Run(args, o);
  }
  Runner r_;
};

TEST_F(ICreate, PhysicalDrivesFromTheFreeNvmeDrives) {
  r_.fake().SetReplyJson("NVMeDriveList", kNvme);
  // One drive is created and the other refused, so the run has a partial failure to report.
  r_.fake().SetReplyJson("PhysicalDriveCreate", R"({"pds": [
      {"pd_id": 0, "guid": "nqn.a"}, {"pd_id": -1, "guid": "nqn.d", "code": 6, "error_message": "already exists"}]})");
  // Choose 1 and 3, unchoose 3, choose 3 again, then confirm.
  RunResult res = Answer({"icreate", "pd", "-f", "--format", "json"}, "1,3\n3\n3\n\ny\n");
  // The status is the one for a partial failure, not the refused drive's own code 6.
  EXPECT_EQ(res.code, 1001);
  EXPECT_EQ(res.out, "");  // never an envelope
  EXPECT_NE(res.err.find("? Choose one or more NVMe devices:\n"
                         "  [ ]  1) NUMA:0, Device Path:/dev/nvme0, NQN/WWID:nqn.a, Model:Sim SSD, Capacity:8.0 GiB\n"
                         "  [ ]  2) NUMA:N/A, Device Path:/dev/nvme1, NQN/WWID:nqn.b, Model:Sim SSD, Capacity:1.5 GiB\n"
                         "  [ ]  3) NUMA:1, Device Path:/dev/nvme3, NQN/WWID:nqn.d, Model:Sim SSD, Capacity:1000 B\n"),
            std::string::npos)
      << res.err;
  EXPECT_NE(res.err.find("? Create new physical drive now? (y/N) "), std::string::npos);
  // Entering 3 three times leaves it chosen, so both drives are sent, with one -1 in pd_ids for
  // each.
  EXPECT_EQ(r_.Requests(),
            "NVMeDriveList {}\n"
            "PhysicalDriveCreate {\"nvme_devs\":[\"nqn.a\",\"nqn.d\"],\"door_bell_forward\":true,\"pd_ids\":[-1,-1]}\n");
  // The prompts do not contain "Icreate", so the text from its first occurrence on is just the
  // result lines.
  const std::string lines = res.err.substr(res.err.find("Icreate"));
  EXPECT_EQ(lines,
            "Icreate physical drive PD0 (nqn.a) successfully.\n"
            "Icreate physical drive nqn.d failed: already exists\n"
            "Icreate physical drive failed: Failed to create some PDs\n");
}

TEST_F(ICreate, PhysicalDrivesCanceledOrNoneAvailable) {
  r_.fake().SetReplyJson("NVMeDriveList", kNvme);
  // Nothing chosen: no question follows.
  RunResult res = Answer({"icreate", "pd"}, "\n");
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(res.err.find("now?"), std::string::npos);
  EXPECT_NE(res.err.find("Icreate physical drive failed: operation canceled\n"), std::string::npos);
  // Enter at the question answers no.
  res = Answer({"icreate", "pd"}, "2\n\n\n");
  EXPECT_EQ(res.code, 1);
  EXPECT_NE(res.err.find("Icreate physical drive failed: operation canceled\n"), std::string::npos);
  // Both canceled runs fetched the list and sent no create request.
  EXPECT_EQ(r_.Requests(), "NVMeDriveList {}\nNVMeDriveList {}\n");
  // The NUMA filter leaves nothing.
  res = Answer({"icreate", "pd", "-n", "2"}, "");
  EXPECT_EQ(res.code, 1);
  // The drives are on nodes 0, -1 and 1, so node 2 matches none. The error is the entire output:
  // no menu was shown and no input was needed.
  EXPECT_EQ(res.err, "Icreate physical drive failed: No available NVMe drives\n");
  // The end of input at a menu is a prompt error.
  res = Answer({"icreate", "pd"}, "");
  // Running out of input ends with 2, unlike the 1 of a cancellation.
  EXPECT_EQ(res.code, 2);
  EXPECT_NE(res.err.find("Icreate physical drive failed: EOF\n"), std::string::npos);
  r_.fake().SetError("NVMeDriveList", 14, "not ready");
  res = Answer({"icreate", "pd"}, "");
  // The server's error code becomes the exit status.
  EXPECT_EQ(res.code, 14);
  EXPECT_EQ(res.err, "Icreate physical drive failed: not ready\n");
}

TEST_F(ICreate, MultipleChoicePagesTwelveOptions) {
  std::string drives = R"({"nvme_drives": [)";
  for (int i = 0; i < 14; ++i) {
    // Doubled braces are fmt's escape for literal ones. Names count from 0 and options from 1, so
    // option 13 is nqn.12.
    drives += (i ? "," : "") + fmt::format(R"({{"nqn": "nqn.{}", "dev_path": "/dev/nvme{}", "numa_node": 0}})", i, i);
  }
  r_.fake().SetReplyJson("NVMeDriveList", drives + "]}");
  r_.fake().SetReplyJson("PhysicalDriveCreate", R"({"pds": [{"pd_id": 0, "guid": "nqn.12"}]})");
  // Go to the next page, choose 13, enter something invalid, finish the menu and confirm. The
  // invalid line prints a hint and leaves the choice as it was.
  RunResult res = Answer({"icreate", "pd"}, "n\n13\nbogus\n\ny\n");
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.err.find("  (page 1 of 2: n next page, p previous page)\n"), std::string::npos);
  // The first page ends with option 12; option 13 shows on the second.
  const std::string first_page = res.err.substr(0, res.err.find("  (page 1 of 2"));
  EXPECT_NE(first_page.find("  [ ] 12) "), std::string::npos);
  EXPECT_EQ(first_page.find(" 13) "), std::string::npos);
  EXPECT_NE(res.err.find("  [ ] 13) "), std::string::npos);
  EXPECT_NE(res.err.find("  (page 2 of 2: n next page, p previous page)\n"), std::string::npos);
  // The menu is drawn again after a choice, now with the option marked.
  EXPECT_NE(res.err.find("  [x] 13) "), std::string::npos);
  EXPECT_NE(res.err.find("Please enter option numbers from 1 to 14.\n"), std::string::npos);
  EXPECT_NE(r_.Requests().find("PhysicalDriveCreate {\"nvme_devs\":[\"nqn.12\"]"), std::string::npos);
}

TEST_F(ICreate, DriveGroup) {
  r_.fake().SetReplyJson("PhysicalDriveList", R"({"physical_drives": [
      {"pd_id": 0, "guid": "nqn.a", "model": "Sim SSD ", "sector_num": "16777216"},
      {"pd_id": 3, "guid": "nqn.b", "model": "Sim SSD", "sector_num": "2048"}]})");
  r_.fake().SetReplyJson("DriveGroupCreate", R"({"dg_id": 2})");
  // Mode 4 is RAID5, 1-2 chooses a range, the empty line ends the menu, and "yes" is accepted as
  // well as "y".
  RunResult res = Answer({"icreate", "dg"}, "4\n1-2\n\nyes\n");
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.err.find("? Drive group RAID mode:\n   1) RAID0\n   2) RAID1\n   3) RAID10\n   4) RAID5\n   5) RAID6\n"
                         "Enter a number (1-5) [1]: "),
            std::string::npos)
      << res.err;
  // Sizes here are decimal, from 512-byte sectors: 16777216 x 512 = 8589934592 bytes, shown as 8.6
  // GB, where the NVMe menu shows the same size as 8.0 GiB.
  EXPECT_NE(res.err.find("  [ ]  1) PD ID:0, NQN/WWID:nqn.a, Model:Sim SSD, Capacity:8.6 GB\n"
                         "  [ ]  2) PD ID:3, NQN/WWID:nqn.b, Model:Sim SSD, Capacity:1.0 MB\n"),
            std::string::npos)
      << res.err;
  // The request carries drive IDs, not option numbers: option 2 is sent as 3.
  EXPECT_EQ(r_.Requests(),
            "PhysicalDriveList {\"dg_id\":-1,\"free\":true}\n"
            "DriveGroupCreate {\"pd_ids\":[0,3],\"mode\":\"DGM_RAID5\"}\n");
  // The input is not echoed, so the result follows the question on the same line.
  EXPECT_NE(res.err.find("? Create new drive group now? (y/N) Icreate drive group DG2 successfully.\n"),
            std::string::npos);
  // The default mode, a wrong number asked again, and no at the question.
  res = Answer({"icreate", "dg"}, "9\n\n1\n\nn\n");
  EXPECT_EQ(res.code, 1);
  EXPECT_NE(res.err.find("Please enter a number from 1 to 5.\n"), std::string::npos);
  EXPECT_NE(res.err.find("Icreate drive group failed: operation canceled\n"), std::string::npos);
  // Nothing chosen is confirmed and sent as it is: the server refuses it.
  r_.Requests();
  r_.fake().SetError("DriveGroupCreate", 3, "No PD specified");
  res = Answer({"icreate", "dg"}, "1\n\ny\n");
  EXPECT_EQ(res.code, 3);
  EXPECT_NE(res.err.find("? Create new drive group now? (y/N) Icreate drive group failed: No PD specified\n"),
            std::string::npos)
      << res.err;
  // With nothing chosen, pd_ids is left out of the request instead of being sent as an empty list.
  EXPECT_EQ(r_.Requests(), "PhysicalDriveList {\"dg_id\":-1,\"free\":true}\nDriveGroupCreate {\"mode\":\"DGM_RAID0\"}\n");
  // The same empty choice, but Enter at the question means no, so the create request is not sent.
  res = Answer({"icreate", "dg"}, "1\n\n\n");
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(r_.Requests(), "PhysicalDriveList {\"dg_id\":-1,\"free\":true}\n");
  // No free drive: the menu has no options.
  r_.fake().SetReplyJson("PhysicalDriveList", "{}");
  // The one line of input takes the default mode; the drive menu then fails before reading
  // anything.
  res = Answer({"icreate", "dg"}, "\n");
  EXPECT_EQ(res.code, 2);
  // The message appears twice, once by itself and once in the command's failure line.
  EXPECT_NE(res.err.find("please provide options to select from\n"
                         "Icreate drive group failed: please provide options to select from\n"),
            std::string::npos);
  r_.fake().SetError("PhysicalDriveList", 14, "not ready");
  res = Answer({"icreate", "dg"}, "\n");
  EXPECT_EQ(res.code, 14);
  // A failed listing is reported under its own name first and then as the failure of icreate.
  EXPECT_NE(res.err.find("List physical drive failed: not ready\nIcreate drive group failed: not ready\n"),
            std::string::npos);
}

TEST_F(ICreate, VirtualDrive) {
  // Group 0 is full, yet it is still offered. Group 1 leaves out vd_num and used_block_num, which
  // are shown as 0 and 0 B. Its free size is 2441406 blocks x 4096 = 9999998976 bytes, the default
  // size below.
  r_.fake().SetReplyJson("DriveGroupList", R"({"drive_groups": [
      {"dg_id": 0, "mode": "DGM_RAID1", "vd_num": 1, "block_num": "1000", "free_block_num": "0", "used_block_num": "1000"},
      {"dg_id": 1, "mode": "DGM_RAID5", "block_num": "2441406", "free_block_num": "2441406"}]})");
  r_.fake().SetReplyJson("VirtualDriveCreate", R"({"vd_id": 0})");
  // The default size is the free size itself, sent as a size.
  RunResult res = Answer({"icreate", "vd"}, "2\n\ny\n");
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.err.find("   2) DG ID: 1, Mode: DGM_RAID5, VD Num: 0, Capacity: 10 GB, Free: 10 GB, Used: 0 B\n"),
            std::string::npos)
      << res.err;
  // The choice is echoed without a line end.
  EXPECT_NE(res.err.find("{DG ID: 1, Mode: DGM_RAID5, VD Num: 0, Capacity: 10 GB, Free: 10 GB, Used: 0 B 1}"
                         "? Virtual drive size (default: 9999998976): "),
            std::string::npos);
  EXPECT_NE(res.err.find("Icreate virtual drive VD0 in DG1 successfully.\n"), std::string::npos);
  // Spaces around the size are ignored and T is decimal, giving 2 x 10^12 bytes. That is more than
  // the 10 GB free, but it is sent all the same.
  res = Answer({"icreate", "vd"}, "2\n 2T \ny\n");
  EXPECT_EQ(r_.Requests(),
            "DriveGroupList {\"all\":true}\nVirtualDriveCreate {\"dg_id\":1,\"size\":\"9999998976\"}\n"
            "DriveGroupList {\"all\":true}\nVirtualDriveCreate {\"dg_id\":1,\"size\":\"2000000000000\"}\n");

  // A size of 0 is refused before the question, so the input needs no answer to it. From here on
  // the failure line names the chosen group.
  res = Answer({"icreate", "vd"}, "2\n0\n");
  EXPECT_EQ(res.code, 2);
  EXPECT_NE(res.err.find("Icreate virtual drive in DG1 failed: VD size MUST greater than 0\n"), std::string::npos);
  res = Answer({"icreate", "vd"}, "1\n5 parsecs\n");
  EXPECT_EQ(res.code, 2);
  EXPECT_NE(res.err.find("Icreate virtual drive in DG0 failed: unhandled size name: parsecs\n"), std::string::npos);
  r_.fake().SetError("VirtualDriveCreate", 8, "no free space");
  // Group 0 has no free blocks, but the request still goes out and the refusal comes from the
  // server, whose code 8 is the exit status.
  res = Answer({"icreate", "vd"}, "1\n1G\ny\n");
  EXPECT_EQ(res.code, 8);
  EXPECT_NE(res.err.find("Icreate virtual drive in DG0 failed: no free space\n"), std::string::npos);
  // No group to choose: a syntax failure, with the usage.
  r_.fake().SetReplyJson("DriveGroupList", "{}");
  res = Answer({"icreate", "vd"}, "");
  // An empty group menu ends with 3 and the usage, while the empty drive menu of icreate dg ends
  // with 2.
  EXPECT_EQ(res.code, 3);
  EXPECT_NE(res.err.find("Icreate virtual drive failed: please provide options to select from\nUsage:"),
            std::string::npos);
}

}  // namespace
}  // namespace kovexctl::testing
