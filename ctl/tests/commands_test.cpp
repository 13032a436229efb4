// create, list and describe against the fake server: the request each sends,
// its text output (tables as golden files), its JSON envelope, its status.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ctl/mdutil/mdutil.h"
#include "ctl/tests/harness.h"
#include "kovexapi.pb.h"

namespace kovexctl::testing {
namespace {

// GoogleTest builds a new fixture for each test, so replies, delays and files set through r_ by
// one test are not carried over in r_ to the next. Within a test they persist: a canned reply
// answers every later run until it is replaced, and many tests rely on this by setting it once and
// running the command several times.
class Commands : public ::testing::Test {
 protected:
  // Event times are printed as local time and --start-time is read as local time, so the expected
  // strings and epochs hold in UTC only. The last argument of setenv overwrites a zone already set
  // on the machine, and tzset makes the C library take up the change.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The requests after the liveness check, "Method {json}" per line.
  std::string Requests() { return r_.Requests(); }
  // The argument list is taken by value, so the two words added here do not reach the caller's
  // copy. Adding them last keeps the positional arguments in front, as a user would type them.
  RunResult Json(std::vector<std::string> args) {
    args.push_back("--format");
    args.push_back("json");
    return r_.Run(args);
  }
  // Reading the requests through it also empties its log. That is why a bare Requests() call
  // appears in many tests: it drops what earlier runs sent, so that the next comparison sees the
  // following run alone.
  Runner r_;
};

// ---- create ----

TEST_F(Commands, CreatePhysicalDrivesExpandsPathsAndReportsEachDevice) {
  // Both device files must exist under the test root before the run, because a /dev path that is
  // not there is refused with status 9 and nothing is sent. The nqn.b argument needs no file.
  r_.root().WriteFile("dev/nvme0", "");
  r_.root().WriteFile("dev/nvme1", "");
  r_.fake().SetReplyJson("PhysicalDriveCreate", R"({"pds": [
      {"pd_id": 0, "guid": "nqn.a", "reqname": "/dev/nvme0"},
      {"pd_id": 1, "guid": "nqn.b", "reqname": "nqn.b"}]})");
  // The range 0-1 becomes two paths, so three devices are sent, with one -1 in pd_ids for each.
  // 100MiB is 100 * 1048576 = 104857600 bytes; it is quoted in the request because protobuf's JSON
  // form writes 64-bit integers as strings.
  RunResult res = r_.Run({"create", "pd", "/dev/nvme0-1", "nqn.b", "-f", "--size", "100MiB"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(Requests(),
            "PhysicalDriveCreate {\"nvme_devs\":[\"/dev/nvme0\",\"/dev/nvme1\",\"nqn.b\"],"
            "\"door_bell_forward\":true,\"pd_ids\":[-1,-1,-1],\"restricted_size\":\"104857600\"}\n");
  // PD0 was asked for by path, so its line shows the path and the guid. For PD1 the requested name
  // equals the guid, and it is printed once.
  EXPECT_EQ(res.err,
            "Create physical drive successfully.\n"
            "Create physical drive PD0 (/dev/nvme0: nqn.a) successfully.\n"
            "Create physical drive PD1 (nqn.b) successfully.\n");
  // Text results of create go to standard error, which leaves standard output empty.
  EXPECT_EQ(res.out, "");
}

TEST_F(Commands, CreatePhysicalDrivesPartialFailure) {
  r_.fake().SetReplyJson("PhysicalDriveCreate", R"({"pds": [
      {"pd_id": 2, "guid": "nqn.a", "reqname": "nqn.a"},
      {"pd_id": -1, "code": 6, "error_message": "already exists", "reqname": "nqn.b"}]})");
  RunResult res = r_.Run({"create", "pd", "nqn.a", "nqn.b"});
  // One failed device is enough for status 1001, even though PD2 was created. The code 6 of the
  // failed entry does not become the exit status.
  EXPECT_EQ(res.code, 1001);
  EXPECT_EQ(res.err,
            "Create physical drive failed: Failed to create some PD(s)\n"
            "Create physical drive PD2 (nqn.a) successfully.\n"
            "Create physical drive nqn.b failed: already exists\n");
  r_.fake().ClearLog();
  // The same reply in JSON mode: standard error keeps the summary line, and the lines for single
  // devices are gone from it. The golden file holds what is reported on standard output instead.
  res = Json({"create", "pd", "nqn.a", "nqn.b"});
  EXPECT_EQ(res.code, 1001);
  EXPECT_EQ(res.err, "Create physical drive failed: Failed to create some PD(s)\n");
  EXPECT_EQ(res.out, Golden("create_pd_partial.json", res.out));
}

TEST_F(Commands, CreatePhysicalDriveArgumentChecks) {
  // The first five cases are faults in the arguments and end with status 3. The last is well
  // formed but names a device that is not under the test root, which gives status 9. Prefixes are
  // case sensitive, so NQN.a is refused, and 100MB is not a valid size here although 100MiB is.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      {{"create", "pd"}, 3, "Create physical drive failed: Requires at least 1 argument(s)"},
      {{"create", "pd", "NQN.a"},
       3,
       "Create physical drive failed: Invalid prefix: NQN.a (Expects: [/dev/nvme /dev/sd nqn. "
       "uuid. \\\\?\\scsi#disk&ven_nvme])"},
      {{"create", "pd", "nqn.a", "-s", "100MB"}, 3, "Create physical drive failed: Size is not valid"},
      {{"create", "pd", "nqn.a", "-s", "lots"}, 3, "Create physical drive failed: Size is not valid"},
      {{"create", "pd", "/dev/nvme128"},
       3,
       "Create physical drive failed: Out of range: Min=0, Max=127, Input=128"},
      {{"create", "pd", "/dev/nvme0n1"},
       9,
       "Create physical drive failed: Device does not exist: /dev/nvme0n1"},
  };
  for (const auto& c : cases) {
    RunResult res = r_.Run(c.args);
    EXPECT_EQ(res.code, c.code) << c.args.back();
    // Only the first line is compared, since the usage text may follow it. If there is no newline,
    // find returns npos and substr yields the whole string, so a one-line message is compared as
    // well.
    EXPECT_EQ(res.err.substr(0, res.err.find('\n')), c.line);
    // Usage follows an invalid argument only.
    EXPECT_EQ(res.err.find("Usage:") != std::string::npos, c.code == 3) << c.line;
  }
  // The log has not been read since the test began, so this covers all the cases above: each was
  // refused before a create request went out.
  EXPECT_EQ(Requests(), "");
  RunResult res = Json({"create", "pd"});
  // A failure in JSON mode still prints an envelope, with Result as null rather than left out.
  EXPECT_EQ(res.out,
            "{\n    \"ErrorCode\": 3,\n    \"ErrorMessage\": \"Requires at least 1 argument(s)\",\n"
            "    \"Result\": null\n}\n");
}

TEST_F(Commands, CreatePhysicalDriveDotsOnlyForATerminalAndOnStandardError) {
  // The reply is held back for 150 ms so that the run lasts long enough to print at least two
  // progress dots. A shorter delay could end the call before they appear and fail the check on the
  // leading dots.
  r_.fake().SetDelay("PhysicalDriveCreate", std::chrono::milliseconds(150));
  r_.fake().SetReplyJson("PhysicalDriveCreate", R"({"pds": [{"pd_id": 0, "guid": "nqn.a", "reqname": "nqn.a"}]})");
  RunOptions tty;
  tty.tty = true;
  RunResult res = r_.Run({"create", "pd", "nqn.a"}, tty);
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.out, "");
  // rfind with position 0 can match at the very start only, so this asks whether the output begins
  // with two dots.
  ASSERT_EQ(res.err.rfind("..", 0), 0u) << res.err;
  // The row of dots is closed by a newline before the result line, so the message starts on a line
  // of its own.
  EXPECT_NE(res.err.find(".\nCreate physical drive successfully.\n"), std::string::npos);
  res = r_.Run({"create", "pd", "nqn.a", "--format", "json"}, tty);
  EXPECT_EQ(res.out.rfind("{\n", 0), 0u) << res.out;  // one envelope, nothing else
  res = r_.Run({"create", "pd", "nqn.a", "-q"}, tty);
  // With -q the first full stop in the output must be the one that ends the message. The word
  // "successfully" has 12 letters, so its full stop lies 12 characters after the start of the
  // match; a progress dot printed earlier would make the left side smaller.
  EXPECT_EQ(res.err.find('.'), res.err.find("successfully.") + 12);
  res = r_.Run({"create", "pd", "nqn.a"});  // not a terminal
  EXPECT_EQ(res.err.rfind("Create", 0), 0u);
}

TEST_F(Commands, CreateDriveGroup) {
  r_.fake().SetReplyJson("DriveGroupCreate", R"({"dg_id": 1, "dg_uuid": "77"})");
  // The ID arguments are merged into one list: 0-2 gives 0, 1, 2, then 5 is added, and the second
  // 2 is dropped as a duplicate. The result is [0,1,2,5].
  RunResult res = r_.Run({"create", "dg", "raid5", "0-2", "5", "2", "-b"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(Requests(),
            "DriveGroupCreate {\"pd_ids\":[0,1,2,5],\"mode\":\"DGM_RAID5\","
            "\"init_type\":\"DGIT_BACKGROUND\"}\n");
  EXPECT_EQ(res.err, "Create drive group successfully.\nCreate drive group DG1 successfully.\n");
  // No init flag is given, so init_type is absent from the request. The mode is accepted in all
  // capitals here and in all lower case above, while the mixed form Raid5 is refused below.
  res = Json({"create", "dg", "RAID0", "0", "1"});
  EXPECT_EQ(Requests(), "DriveGroupCreate {\"pd_ids\":[0,1],\"mode\":\"DGM_RAID0\"}\n");
  EXPECT_EQ(res.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
            "        \"DgId\": 1\n    }\n}\n");
  // The -z and -f flags each select an init type of their own, as -b did above. The requests are
  // searched for the enum name alone, since the rest of the message is checked already.
  res = r_.Run({"create", "dg", "RAID10", "0", "1", "-z"});
  EXPECT_NE(Requests().find("DGIT_FOREGROUND"), std::string::npos);
  res = r_.Run({"create", "dg", "RAID1", "0", "1", "-f"});
  EXPECT_NE(Requests().find("DGIT_FORCE_CLEAN"), std::string::npos);

  // The checks on one ID and on a range give different messages: 32 is reported as out of range,
  // while 0-40 is reported as an invalid range with the whole text as input. IDs run from 0 to 31
  // in both.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"create", "dg", "RAID5"}, "Create drive group failed: Requires at least 2 argument(s)"},
      {{"create", "dg", "Raid5", "0"}, "Create drive group failed: Unsupported DG mode Raid5"},
      {{"create", "dg", "RAID5", "0", "-b", "-z"},
       "Create drive group failed: Invalid init flag: -b -z -f are mutually exclusive"},
      {{"create", "dg", "RAID5", "32"},
       "Create drive group failed: Specified PD ID incorrect: Out of range: Min=0, Max=31, Input=32"},
      {{"create", "dg", "RAID5", "0-40"},
       "Create drive group failed: Specified PD ID incorrect: Invalid ID range: Min=0, Max=31, "
       "Input=0-40"},
  };
  for (const auto& c : cases) {
    res = r_.Run(c.args);
    EXPECT_EQ(res.code, 3);
    EXPECT_EQ(res.err.substr(0, res.err.find('\n')), c.line);
  }
  // The requests of the -f run were taken before the loop, so an empty log here means that none of
  // the refused cases reached the server.
  EXPECT_EQ(Requests(), "");
  // The server's own code becomes the exit status and its message is put after the prefix. The
  // comparison is on the whole of standard error, so it also shows that no usage text follows a
  // server error.
  r_.fake().SetError("DriveGroupCreate", 8, "no free drive group id");
  res = r_.Run({"create", "dg", "RAID0", "0"});
  EXPECT_EQ(res.code, 8);
  EXPECT_EQ(res.err, "Create drive group failed: no free drive group id\n");
}

TEST_F(Commands, CreateVirtualDrive) {
  r_.fake().SetReplyJson("VirtualDriveCreate", R"({"vd_id": 3})");
  // Without a size argument the drive takes all the space, sent as all_size. The group is not in
  // the request because 0 is the field's default, and protobuf's JSON form leaves defaults out.
  RunResult res = r_.Run({"create", "vd", "0"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(Requests(), "VirtualDriveCreate {\"all_size\":true}\n");
  EXPECT_EQ(res.err, "Create virtual drive successfully.\nCreate virtual drive DG0/VD3 successfully.\n");
  // 1.5T uses the decimal unit: 1.5 * 10^12 = 1500000000000 bytes. The canned reply carries vd_id
  // alone, so the DgId of 1 in the result comes from the command line and not from the server.
  res = Json({"create", "vd", "1", "1.5T", "-f"});
  EXPECT_EQ(Requests(),
            "VirtualDriveCreate {\"dg_id\":1,\"size\":\"1500000000000\",\"force_clean\":true}\n");
  EXPECT_EQ(res.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
            "        \"DgId\": 1,\n        \"VdId\": 3\n    }\n}\n");
  // A size of zero parses well but is refused with status 14 and without usage text, unlike a size
  // that cannot be read. The check is made before sending, as the empty log at the end of the test
  // shows.
  res = r_.Run({"create", "vd", "0", "0"});
  EXPECT_EQ(res.code, 14);
  EXPECT_EQ(res.err, "Create virtual drive failed: Can not create zero size VD\n");
  res = r_.Run({"create", "vd", "x"});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')),
            "Create virtual drive failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax");
  // The unknown unit is reported in lower case: 10Q is named as q.
  res = r_.Run({"create", "vd", "0", "10Q"});
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')),
            "Create virtual drive failed: Specified VD size in incorrect format: unhandled size name: q");
  EXPECT_EQ(Requests(), "");
}

// ---- list ----

const char* kNvmeDrives = R"({"nvme_drives": [
  {"nqn": "nqn.2024-01.com.tessavolt:sim-ssd-1   ", "model": "Sim SSD  ", "serial": "S1",
   "capacity": "1000204886016", "dev_path": "/dev/nvme1", "nsid": 1, "address": "0000:02:00.0",
   "numa_node": 1},
  {"nqn": "nqn.2024-01.com.tessavolt:sim-ssd-0", "model": "Sim SSD", "serial": "S0",
   "capacity": "512110190592", "dev_path": "/dev/nvme0", "nsid": 1, "address": "0000:01:00.0",
   "numa_node": -1},
  {"nqn": "nqn.bound", "dev_path": "/dev/nvme2", "binded": true}]})";

TEST_F(Commands, ListNvmeDrives) {
  // The reply puts nvme1 before nvme0, pads one name and one model with blanks, and has a bound
  // drive with most fields unset. The golden files thereby fix the row order and how padding and
  // absent values are shown.
  r_.fake().SetReplyJson("NVMeDriveList", kNvmeDrives);
  RunResult res = r_.Run({"ls", "nd"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(Requests(), "NVMeDriveList {}\n");
  EXPECT_EQ(res.err, "List nvme drive successfully.\n");
  EXPECT_EQ(res.out, Golden("list_nvme.txt", res.out));
  res = Json({"list", "nvme_drive", "-n", "1"});
  EXPECT_EQ(res.out, Golden("list_nvme_numa1.json", res.out));
  Requests();
  // An empty list is a success, not an error. Text mode adds a notice on standard error, and JSON
  // mode gives an empty array rather than null, so a script can loop over Result without a special
  // case.
  r_.fake().SetReplyJson("NVMeDriveList", "{}");
  res = r_.Run({"list", "nd"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.err, "List nvme drive successfully.\nNo NVMe drives can be listed\n");
  res = Json({"list", "nd"});
  EXPECT_NE(res.out.find("\"Result\": []"), std::string::npos);
  res = r_.Run({"list", "nd", "extra"});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')), "List nvme drive failed: Requires no argument");
}

const char* kPhysicalDrives = R"({"physical_drives": [
  {"slot_id": 2, "pd_id": 1, "dg_id": 0, "guid": "nqn.2024-01.com.tessavolt:sim-ssd-1",
   "model": "Sim SSD", "serial": "S1", "sector_num": "1953525168", "state": "PDS_REBUILD",
   "rebuild_cur_pos": "150", "rebuild_end_pos": "400", "rebuilding_dg_id": 0,
   "dg_state": "DGS_RECOVERY", "devpath": "/dev/nvme1", "numa_node": 1, "is_locating": true},
  {"slot_id": -1, "pd_id": 0, "dg_id": -1, "guid": "nqn.2024-01.com.tessavolt:sim-ssd-0",
   "model": "Sim SSD  ", "sector_num": "1000215216", "state": "PDS_UNCONFIGURED_GOOD",
   "devpath": "/dev/nvme0", "numa_node": -1}]})";

TEST_F(Commands, ListPhysicalDrives) {
  r_.fake().SetReplyJson("PhysicalDriveList", kPhysicalDrives);
  RunResult res = r_.Run({"list", "pd"});
  EXPECT_EQ(res.code, 0) << res.err;
  // Group 0 is a real group and also the protobuf default, so "no group chosen" is sent as -1
  // together with all.
  EXPECT_EQ(Requests(), "PhysicalDriveList {\"dg_id\":-1,\"all\":true}\n");
  EXPECT_EQ(res.out, Golden("list_pd.txt", res.out));
  res = Json({"list", "pd"});
  EXPECT_EQ(res.out, Golden("list_pd.json", res.out));
  Requests();

  // The request is empty because group 0 is the default and the node number is not sent. The
  // canned reply still holds both drives, so it is the client that drops sim-ssd-0, whose node is
  // -1. The percentage comes from the rebuild positions: 150 / 400 = 37.50%.
  res = r_.Run({"list", "pd", "--dg-id", "0", "-n", "1"});
  EXPECT_EQ(Requests(), "PhysicalDriveList {}\n");
  EXPECT_NE(res.out.find("REBUILD (37.50% in-progress)"), std::string::npos);
  EXPECT_EQ(res.out.find("sim-ssd-0"), std::string::npos);
  res = r_.Run({"list", "pd", "--free"});
  EXPECT_EQ(Requests(), "PhysicalDriveList {\"dg_id\":-1,\"free\":true}\n");
  // The fake returns both drives whatever is asked, so the missing sim-ssd-0 shows that the client
  // filters on is_locating itself.
  res = r_.Run({"list", "pd", "-l"});
  EXPECT_EQ(res.out.find("sim-ssd-0"), std::string::npos);
  EXPECT_NE(res.out.find("sim-ssd-1"), std::string::npos);

  // The two options contradict each other, since a free drive belongs to no group. The clash is
  // reported as an invalid argument with status 3.
  res = r_.Run({"list", "pd", "--free", "--dg-id", "0"});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')),
            "List physical drive failed: Cannot specify DG when listing free PDs");
  // Without an MD configuration there is no group 4; the server is not asked.
  Requests();
  res = r_.Run({"list", "pd", "--dg-id", "4"});
  EXPECT_EQ(res.code, 5);
  EXPECT_EQ(res.err, "List physical drive failed: DG4 not found\n");
  EXPECT_EQ(Requests(), "");
  // These bytes cannot be parsed as an MD configuration. A file that is absent counts as having no
  // MD groups, as in the runs above, but one that is present and unreadable fails the whole list.
  r_.root().WriteFile("etc/kovex/kovex_md.conf", "\xff\xff\xff");
  res = r_.Run({"list", "pd"});
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err, "List physical drive failed: Failed to load MD config\n");
  res = r_.Run({"list", "pd", "-l"});  // the MD configuration is not read
  EXPECT_EQ(res.code, 0);
}

const char* kDriveGroups = R"({"drive_groups": [
  {"dg_id": 1, "block_num": "1000", "free_block_num": "0", "used_block_num": "1000",
   "mode": "DGM_RAID1", "state": "DGS_RECOVERY", "vd_num": 1, "rebuilding_dg_id": 0},
  {"dg_id": 0, "block_num": "244190646", "free_block_num": "1000", "used_block_num": "244189646",
   "mode": "DGM_RAID5", "state": "DGS_INIT", "vd_num": 2, "sync_cur_pos": "12",
   "sync_end_pos": "100", "rebuilding_dg_id": 0},
  {"dg_id": 2, "block_num": "10", "mode": "DGM_RAID0", "state": "DGS_OPTIMAL", "cc_running": true,
   "rebuilding_dg_id": -1},
  {"dg_id": 3, "block_num": "10", "mode": "DGM_RAID6", "state": "DGS_DEGRADED", "cc_error": true,
   "rebuilding_dg_id": -1}]})";

TEST_F(Commands, ListDriveGroups) {
  // The reply is not in group order and covers recovery, initialisation, a running check and a
  // check error, one group each, so the golden files fix how each is displayed. Group 0 also has
  // sync positions, 12 of 100.
  r_.fake().SetReplyJson("DriveGroupList", kDriveGroups);
  RunResult res = r_.Run({"list", "dg"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(Requests(), "DriveGroupList {\"all\":true}\n");
  EXPECT_EQ(res.out, Golden("list_dg.txt", res.out));
  res = Json({"list", "dg"});
  EXPECT_EQ(res.out, Golden("list_dg.json", res.out));
  Requests();
  // Group 5 lies past the server's range of 0 to 3 and is left out of the request without an
  // error; 0 to 2 are still asked for.
  res = r_.Run({"list", "dg", "--dg-id", "0-2,5", "-d", "1"});
  EXPECT_EQ(Requests(), "DriveGroupList {\"dg_ids\":[0,1,2]}\n");
  // Only MD groups past 3: the server is not asked.
  res = r_.Run({"list", "dg", "--dg-id", "5"});
  EXPECT_EQ(Requests(), "");
  EXPECT_EQ(res.err, "List drive group successfully.\nNo DGs can be listed\n");
  // A range is held to a stricter rule than a single number: 5 alone gives an empty list, but 0-9
  // is refused because it runs past the highest known group, which is 3 when there is no MD
  // configuration.
  res = r_.Run({"list", "dg", "--dg-id", "0-9"});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')),
            "List drive group failed: Specified DG ID in incorrect format: Invalid ID range: Min=0, "
            "Max=3, Input=0-9");
  res = r_.Run({"list", "dg", "--dg-id", "x"});
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')),
            "List drive group failed: Specified DG ID in incorrect format: x");
}

const char* kVirtualDrives = R"({"virtual_drives": [
  {"dg_id": 1, "vd_id": 0, "block_num": "262144", "dev_path": "/dev/kvd1", "state": "DGS_OPTIMAL",
   "exported": true},
  {"dg_id": 0, "vd_id": 1, "block_num": "25", "dev_path": "/dev/kvd0-1", "state": "DGS_DEGRADED"},
  {"dg_id": 0, "vd_id": 0, "block_num": "2621440", "dev_path": "/dev/kvd0", "state": "DGS_INIT"}]})";

TEST_F(Commands, ListVirtualDrives) {
  // The drives arrive in the order 1/0, 0/1, 0/0, so the golden files also fix the order in which
  // rows are printed.
  r_.fake().SetReplyJson("VirtualDriveList", kVirtualDrives);
  RunResult res = r_.Run({"list", "vd"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(Requests(), "VirtualDriveList {\"all\":true}\n");
  EXPECT_EQ(res.out, Golden("list_vd.txt", res.out));
  res = Json({"list", "vd"});
  EXPECT_EQ(res.out, Golden("list_vd.json", res.out));
  Requests();
  res = r_.Run({"list", "vd", "--vd-id", "1"});
  EXPECT_EQ(Requests(), "VirtualDriveList {\"vd_ids\":[1]}\n");
  // The two options are sent as separate lists and are not paired up by the client. Each takes
  // ranges and commas, so 0-2,5 becomes 0, 1, 2, 5.
  res = r_.Run({"list", "vd", "--dg-id", "0", "--vd-id", "0-2,5"});
  EXPECT_EQ(Requests(), "VirtualDriveList {\"dg_ids\":[0],\"vd_ids\":[0,1,2,5]}\n");
  // Virtual drive IDs end at 7, so a range that reaches 8 is refused as a whole rather than cut
  // short.
  res = r_.Run({"list", "vd", "--vd-id", "0-8"});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')),
            "List virtual drive failed: Specified VD ID in incorrect format: Invalid ID range: Min=0, "
            "Max=7, Input=0-8");
}

// MD groups from the MD configuration, merged into the lists.
class FakeMd final : public MdSource {
 public:
  // Builds one mirrored group with ID 4, just past the server's 0 to 3, from drives 32 and 33,
  // just past its 0 to 31. The IDs must stay outside those ranges, as that is how a command tells
  // an MD object from a server one. The message is cleared first, so a reused one keeps no old
  // entries.
  Err LoadMDConfig(kxapi::MDConfig* out) override {
    out->Clear();
    auto& pd = (*out->mutable_pd_map())[32];
    pd.set_id(32);
    // The blanks around the guid are deliberate: the group's own map below and GetNvmeDevicePath
    // use the bare name, so a lookup by this value works only once it is trimmed.
    pd.set_guid(" nqn.md-a ");
    pd.set_dg_id(4);
    pd.set_model("MD SSD  ");
    pd.set_slot_id("7");
    pd.set_capacity(2000000000000ULL);
    // The second drive leaves model, slot and capacity unset, so the lists have to cope with
    // absent values too.
    auto& pd2 = (*out->mutable_pd_map())[33];
    pd2.set_id(33);
    pd2.set_guid("nqn.md-b");
    pd2.set_dg_id(4);
    auto& g = (*out->mutable_dg_map())[4];
    g.set_id(4);
    g.set_mode("RAID1");
    g.set_capacity(2000000000000ULL);
    (*g.mutable_pds())[32] = "nqn.md-a";
    (*g.mutable_pds())[33] = "nqn.md-b";
    auto& v = (*g.mutable_vds())[0];
    v.set_id(0);
    // This must match the string tested in GetMDInfoByUUID; otherwise the virtual drive has no
    // state to show.
    v.set_md_uuid("u-1");
    v.set_dg_id(4);
    v.set_capacity(1999000000000ULL);
    // An empty optional means success; an error is returned as a value.
    return std::nullopt;
  }
  // Refuses each change without running the callback, so a command that tried to write would get
  // an error.
  Err ChangeMDConfig(const std::function<Err(kxapi::MDConfig&)>&) override {
    return PlainErr("read-only");
  }
  // Reports an array at 25 percent of its rebuild, which list shows as REBUILD (25.00%). The
  // device paths used as keys are those that GetNvmeDevicePath returns, so a member drive can be
  // matched to its state by path.
  Parsed<MD> GetMDInfoByUUID(const std::string& uuid) override {
    if (uuid != "u-1") return Parsed<MD>::Fail("failed to get MD id");
    MD md;
    md.State = "REBUILD";
    md.SyncStatus = 25;
    md.DeviceState["/dev/nvme5n1"] = "in_sync";
    md.DeviceState["/dev/nvme6n1"] = "rebuild";
    return md;
  }
  // The return value is wrapped in std::string because the function returns a Parsed, which holds
  // either a value or an error. Names other than the two members fail, including one that still
  // has its blanks.
  Parsed<std::string> GetNvmeDevicePath(const std::string& nqn) override {
    if (nqn == "nqn.md-a") return std::string("/dev/nvme5n1");
    if (nqn == "nqn.md-b") return std::string("/dev/nvme6n1");
    return Parsed<std::string>::Fail("subnqn " + nqn + " not found");
  }
  // The argument is ignored: the configuration has a single array, so one fixed path will do.
  std::string ArrayDevicePath(const std::string&) override { return "/dev/md127"; }
};

TEST_F(Commands, ListsTakeInMdGroups) {
  RunOptions md;
  // The hook puts the fake into the context of each run that is given these options. Runs without
  // them keep the default source, which reads the file under the test root.
  md.setup = [](Ctx& ctx) { ctx.md = std::make_shared<FakeMd>(); };
  r_.fake().SetReplyJson("PhysicalDriveList", kPhysicalDrives);
  r_.fake().SetReplyJson("DriveGroupList", kDriveGroups);
  r_.fake().SetReplyJson("VirtualDriveList", kVirtualDrives);
  RunResult res = r_.Run({"list", "pd", "--format", "json"}, md);
  EXPECT_EQ(res.out, Golden("list_pd_md.json", res.out));
  Requests();
  // Only MD groups: the server is not asked.
  res = r_.Run({"list", "pd", "--dg-id", "4"}, md);
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(Requests(), "");
  EXPECT_EQ(res.out, Golden("list_pd_md4.txt", res.out));
  // One option is split between two sources: 0 to 2 go to the server and 4 is taken from the MD
  // configuration, then both are merged in the table.
  res = r_.Run({"list", "dg", "--dg-id", "0-2,4"}, md);
  EXPECT_EQ(Requests(), "DriveGroupList {\"dg_ids\":[0,1,2]}\n");
  EXPECT_EQ(res.out, Golden("list_dg_md.txt", res.out));
  // A range may reach the MD groups that exist.
  res = r_.Run({"list", "dg", "--dg-id", "3-4"}, md);
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(Requests(), "DriveGroupList {\"dg_ids\":[3]}\n");
  res = r_.Run({"list", "vd", "--dg-id", "4", "--format", "json"}, md);
  EXPECT_EQ(Requests(), "");
  EXPECT_NE(res.out.find("\"State\": \"REBUILD (25.00%)\""), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("\"DevPath\": \"/dev/md127\""), std::string::npos);
}

TEST_F(Commands, ListEvents) {
  // The message catalogue is found by numeric code and then by message version, and it must be in
  // place before the first run: without it the list fails, as the end of this test shows.
  r_.root().WriteFile("Program Files/Tessavolt/l10n/en-us.json", R"({
      "PD_FAILED": {"code": 1001, "severity": "error", "messages": {"1": "PD${pd_id} failed on ${host}"}},
      "DG_CREATED": {"code": 2001, "severity": "info", "messages": {"2": "DG created"}}})");
  // Each event takes a different path through the lookup: 7 finds its message, 5 has type 0 and
  // carries its text in detail, 2 has a known type but a version that is not in the catalogue, and
  // 9 has an unknown type and severity.
  r_.fake().SetReplyJson("EventList", R"({"event_list": [
      {"id": "7", "epoch": "1709618829", "severity": "EVS_ERROR", "message_version": "1",
       "event_type": "1001", "event_keys": {"pd_id": "3"}},
      {"id": "5", "epoch": "1709618829", "severity": "EVS_INFO", "event_type": "0",
       "event_keys": {"detail": "free text <&>"}},
      {"id": "2", "epoch": "1709618000", "severity": "EVS_FATAL", "message_version": "9",
       "event_type": "2001"},
      {"id": "9", "epoch": "1709619000", "severity": 35, "event_type": "4242"}]})");
  // The word Warning maps to EVS_WARN, and the two dates are sent as epoch seconds. They are five
  // days apart, and 1709683200 - 1709251200 = 432000 = 5 * 86400.
  RunResult res = r_.Run({"list", "ev", "-s", "Warning", "--start-time", "2024-03-01 00:00:00",
                          "--end-time", "2024-03-06 00:00:00"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(Requests(),
            "EventList {\"starttime\":\"1709251200\",\"endtime\":\"1709683200\",\"severity\":\"EVS_WARN\"}\n");
  // Events are printed oldest first, and 5 comes before 7 although both have the same epoch and
  // arrived the other way round. A placeholder without a key stays as written, as ${host} does,
  // and a failed lookup leaves the text empty. The INFO event appears although Warning was asked
  // for, so the client leaves that filter to the server.
  EXPECT_EQ(res.out,
            "[2024-03-05 05:53:20 +0000 UTC][FATAL] \n"
            "[2024-03-05 06:07:09 +0000 UTC][INFO] free text <&>\n"
            "[2024-03-05 06:07:09 +0000 UTC][ERROR] PD3 failed on ${host}\n"
            "[2024-03-05 06:10:00 +0000 UTC][UNKNOWN] \n");
  res = Json({"list", "event"});
  // Kept so that the file written below can be compared with the console output byte for byte.
  const std::string envelope = res.out;
  EXPECT_EQ(envelope, Golden("list_event.json", envelope));

  // Into a file: the envelope goes there, the result line stays on the console.
  const std::string file = (r_.root().path() / "events.json").string();
  res = Json({"list", "event", "-o", file});
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "List event successfully.\n");
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), envelope);

  // Severity names are case sensitive, and a time needs both date and clock. The last two cases
  // have the right shape but name days that do not exist: 2023 is not a leap year, and there is no
  // month 13.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"list", "event", "-s", "error"}, "List event failed: Unknown severity: error"},
      {{"list", "event", "--start-time", "2024-03-01"},
       "List event failed: Parsing datetime \"2024-03-01\" as \"yyyy-MM-dd hh:mm:ss\" failed"},
      {{"list", "event", "--end-time", "2023-02-29 00:00:00"},
       "List event failed: Parsing datetime \"2023-02-29 00:00:00\" as \"yyyy-MM-dd hh:mm:ss\" failed"},
      {{"list", "event", "--end-time", "2023-13-01 00:00:00"},
       "List event failed: Parsing datetime \"2023-13-01 00:00:00\" as \"yyyy-MM-dd hh:mm:ss\" failed"},
  };
  for (const auto& c : cases) {
    res = r_.Run(c.args);
    EXPECT_EQ(res.code, 3);
    EXPECT_EQ(res.err.substr(0, res.err.find('\n')), c.line);
  }
  // A file that cannot be opened gives status 2 without usage text, since the arguments themselves
  // were well formed.
  res = r_.Run({"list", "event", "-o", "/nonexistent/dir/x"});
  EXPECT_EQ(res.code, 2);
  EXPECT_EQ(res.err, "List event failed: open /nonexistent/dir/x: no such file or directory\n");

  // Without the catalogue the command fails even though the server answers. Two lines are
  // expected, one from the step that fetches the events and one from the command as a whole, and
  // both give the full path under the test root.
  std::filesystem::remove(r_.root().path() / "Program Files/Tessavolt/l10n/en-us.json");
  res = r_.Run({"list", "event"});
  EXPECT_EQ(res.code, 2);
  const std::string catalogue = (r_.root().path() / "Program Files/Tessavolt/l10n/en-us.json").string();
  EXPECT_EQ(res.err, "Get Event List failed: open " + catalogue + ": no such file or directory\n"
                     "List event failed: open " + catalogue + ": no such file or directory\n");
}

TEST_F(Commands, ListServerFailures) {
  // The server's code appears twice in JSON mode: as the exit status and as ErrorCode in the
  // envelope.
  r_.fake().SetError("PhysicalDriveList", 14, "service is not active");
  RunResult res = Json({"list", "pd"});
  EXPECT_EQ(res.code, 14);
  EXPECT_EQ(res.err, "List physical drive failed: service is not active\n");
  EXPECT_NE(res.out.find("\"ErrorCode\": 14"), std::string::npos);
  // The reply is held for 400 ms against a deadline of 100 ms, a gap wide enough for a slow
  // machine. The shorter deadline is set through the context for this run alone.
  r_.fake().SetDelay("DriveGroupList", std::chrono::milliseconds(400));
  res = r_.Run({"list", "dg"}, WithSetup([](Ctx& ctx) {
    ctx.settings.call_deadline = std::chrono::milliseconds(100);
  }));
  EXPECT_EQ(res.code, 4);  // the deadline passed
}

// ---- describe ----

TEST_F(Commands, DescribeDriveGroup) {
  r_.fake().SetReplyJson("DriveGroupDescribe", R"({"drive_group": {
      "dg_id": 0, "block_num": "366211", "free_block_num": "0", "used_block_num": "244",
      "mode": "DGM_RAID5", "state": "DGS_RESYNC", "pd_ids": [0, 1, 2], "vd_num": 1,
      "attrs": {"rebuild_speed": "normal", "a": "b"}, "sync_cur_pos": "1", "sync_end_pos": "4",
      "rebuilding_dg_id": 1, "is_readonly_mode_enabled": true}})");
  RunResult res = r_.Run({"desc", "dg", "0"});
  EXPECT_EQ(res.code, 0) << res.err;
  // Group 0 is the default value and is therefore not written, so an empty request still means
  // group 0.
  EXPECT_EQ(Requests(), "DriveGroupDescribe {}\n");
  EXPECT_EQ(res.out, Golden("describe_dg.txt", res.out));
  res = Json({"describe", "drive_group", "0"});
  EXPECT_EQ(res.out, Golden("describe_dg.json", res.out));
  Requests();
  // A negative number is taken as an ID, not as an option, and -1 is passed on to the server. The
  // upper end is checked by the client, where 8 is already out of range.
  res = r_.Run({"describe", "dg", "-1"});
  EXPECT_EQ(Requests(), "DriveGroupDescribe {\"dg_id\":-1}\n");
  res = r_.Run({"describe", "dg", "8"});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')),
            "Describe drive group failed: Specified DG ID incorrect format: parsing \"8\": value out of range");
  res = r_.Run({"describe", "dg"});
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')),
            "Describe drive group failed: Requires exactly 1 argument(s)");
  // Group 4 would be an MD group; without the MD file it does not exist.
  res = Json({"describe", "dg", "4"});
  EXPECT_EQ(res.code, 2);
  EXPECT_EQ(res.err, "Describe drive group DG4 failed: DG4 does not exist\n");
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(Requests(), "");
}

TEST_F(Commands, DescribeVirtualDrive) {
  r_.fake().SetReplyJson("VirtualDriveDescribe", R"({"virtual_drive": {
      "dg_id": 0, "vd_id": 1, "nqn": "nqn.2020-05.com.tessavolt:SER0001-x", "model": "SER0001",
      "block_num": "244", "dev_path": "/dev/kvd0-1", "state": "DGS_OPTIMAL"}})");
  RunResult res = r_.Run({"describe", "vd", "0", "1"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(Requests(), "VirtualDriveDescribe {\"vd_id\":1}\n");
  EXPECT_EQ(res.out, Golden("describe_vd.txt", res.out));
  // A drive without exported targets gives an empty array, not null.
  res = Json({"describe", "vd", "0", "1"});
  EXPECT_NE(res.out.find("\"Exported\": []"), std::string::npos);
  r_.fake().SetReplyJson("VirtualDriveDescribe", R"({"virtual_drive": {
      "dg_id": 0, "vd_id": 1, "block_num": "244", "state": "DGS_OPTIMAL", "exported_targets": [
        {"port_id": 1, "trans_type": "tcp", "addr_fam": "ipv4", "srvc_id": "4420",
         "iface_ip": {"ip": "10.0.0.1", "interface": "eth0"}}]}})");
  res = r_.Run({"describe", "vd", "0", "1"});
  EXPECT_EQ(res.out, Golden("describe_vd_exported.txt", res.out));
  res = Json({"describe", "vd", "0", "1"});
  EXPECT_EQ(res.out, Golden("describe_vd_exported.json", res.out));
  res = r_.Run({"describe", "vd", "0", "y"});
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')),
            "Describe virtual drive failed: Specified VD ID incorrect format: parsing \"y\": invalid syntax");
  // The missing group is reported with status 5 here, and JSON mode does print an envelope.
  // Describing the same group with the drive group command gives status 2 and no envelope, so the
  // two must not be treated alike.
  res = r_.Run({"describe", "vd", "4", "0"});
  EXPECT_EQ(res.code, 5);
  EXPECT_EQ(res.err, "Describe virtual drive failed: DG4 does not exist\n");
  res = Json({"describe", "vd", "4", "0"});
  EXPECT_NE(res.out.find("\"ErrorCode\": 5"), std::string::npos);
  RunOptions md;
  md.setup = [](Ctx& ctx) { ctx.md = std::make_shared<FakeMd>(); };
  res = r_.Run({"describe", "vd", "4", "0", "--format", "json"}, md);
  EXPECT_EQ(res.out, Golden("describe_vd_md.json", res.out));
  // Group 4 exists in the fake but holds drive 0 alone, so the message names the drive rather than
  // the group.
  res = r_.Run({"describe", "vd", "4", "3"}, md);
  EXPECT_EQ(res.err, "Describe virtual drive failed: VD3 does not exist\n");
}

TEST_F(Commands, DescribePhysicalDrive) {
  r_.fake().SetReplyJson("PhysicalDriveDescribe", R"({"physical_drive": {
      "slot_id": 3, "pd_id": 0, "dg_id": 0, "guid": "nqn.2024-01.com.tessavolt:sim-ssd-0",
      "model": "Sim SSD   ", "serial": "S0  ", "sector_num": "1000215216", "state": "PDS_ONLINE",
      "attrs": {"hotspare": "none", "locating": "stop"}, "devpath": "/dev/nvme0", "numa_node": 0,
      "smart_log": {"temperature": 36, "available_spare": 100, "spare_thresh": 10,
                    "data_units_read_low": "0", "data_units_read_high": "1",
                    "power_cycles_low": "12", "power_on_hours_low": "3400"}}})");
  RunResult res = r_.Run({"describe", "pd", "0"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(Requests(), "PhysicalDriveDescribe {}\n");
  EXPECT_EQ(res.out, Golden("describe_pd.txt", res.out));
  res = Json({"describe", "pd", "0"});
  EXPECT_EQ(res.out, Golden("describe_pd.json", res.out));
  Requests();
  // The ID is sent as a signed 32-bit number. 4294967295 is 2^32 - 1, with all 32 bits set, which
  // reads as -1.
  res = r_.Run({"describe", "pd", "4294967295"});
  EXPECT_EQ(Requests(), "PhysicalDriveDescribe {\"pd_id\":-1}\n");
  res = r_.Run({"describe", "pd", "-4294967296"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(Requests(), "PhysicalDriveDescribe {}\n");  // the low 32 bits: 0
  // 2^32 is one past the highest value accepted, so it is refused instead of being cut to 0 as its
  // negative counterpart was.
  res = r_.Run({"describe", "pd", "4294967296"});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.err.substr(0, res.err.find('\n')),
            "Describe physical drive failed: Specified PD ID incorrect format: parsing "
            "\"4294967296\": value out of range");
  // Drive 40 lies past the server's 0 to 31 and is looked for among the MD drives, where it is
  // missing. With the fake in place, 32 is found in the same way.
  res = r_.Run({"describe", "pd", "40"});
  EXPECT_EQ(res.code, 2);
  EXPECT_EQ(res.err, "Describe physical drive PD40 failed: PD40 does not exist\n");
  RunOptions md;
  md.setup = [](Ctx& ctx) { ctx.md = std::make_shared<FakeMd>(); };
  res = r_.Run({"describe", "pd", "32"}, md);
  EXPECT_EQ(res.out, Golden("describe_pd_md.txt", res.out));
}

TEST_F(Commands, DescribeConfig) {
  r_.fake().SetReplyJson("ConfigDescribe", R"({"led_conf": {
      "vendor": "Dell", "product": "R760", "init_all_led": true, "led_bdf": [66304, 66560],
      "led_domain": [1], "pwr_state": {"0": 0, "1": 1, "2": 511}, "attn_state": {"1": 8},
      "use_conf_addr": true, "use_conf_pattern": true,
      "pattern": {"0": {"pwr": "LS_ON"}, "3": {"pwr": "LS_BLINK", "attn": "LS_ON"}},
      "special_pattern": {"6": {"pattern_steps": [{"type": "LT_ATTN", "stat": "LS_ON", "ms": 250},
                                                  {"type": "LT_PWR", "ms": 125}]}}}})");
  // The extra word is ignored. The request is empty because the LED type is the enum's default,
  // while the sed type below is written out.
  RunResult res = r_.Run({"describe", "conf", "led", "extra"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(Requests(), "ConfigDescribe {}\n");
  EXPECT_EQ(res.out, "");
  // The text form of the LED configuration goes to standard error, so that is the stream compared
  // with the golden file; the JSON form goes to standard output.
  EXPECT_EQ(res.err, Golden("describe_config_led.txt", res.err));
  res = Json({"describe", "config", "led"});
  EXPECT_EQ(res.out, Golden("describe_config_led.json", res.out));
  Requests();

  r_.fake().SetReplyJson("ConfigDescribe", R"({"sed_reply": {"guids": ["nqn.a", "t10.b"]}})");
  res = r_.Run({"describe", "config", "sed"});
  EXPECT_EQ(Requests(), "ConfigDescribe {\"type\":\"CT_SED\"}\n");
  EXPECT_EQ(res.out, "Totally 2 SED keys.\nDevice GUIDs:\n    nqn.a\n    t10.b\n");
  res = Json({"describe", "config", "sed"});
  EXPECT_NE(res.out.find("\"guids\": [\n            \"nqn.a\""), std::string::npos) << res.out;
  // With no keys the count is still printed, but the heading for the guids is left out. JSON mode
  // gives an empty object rather than an empty list.
  r_.fake().SetReplyJson("ConfigDescribe", R"({"sed_reply": {}})");
  res = r_.Run({"describe", "config", "sed"});
  EXPECT_EQ(res.out, "Totally 0 SED keys.\n");
  res = Json({"describe", "config", "sed"});
  EXPECT_NE(res.out.find("\"Result\": {}"), std::string::npos);
  // The name must be in lower case. An unknown one gives status 5 and no usage text.
  res = r_.Run({"describe", "config", "LED"});
  EXPECT_EQ(res.code, 5);
  EXPECT_EQ(res.err, "Describe config failed: Unknown config: LED\n");
}

TEST_F(Commands, DescribeConsistencyCheck) {
  // The four sub-tasks stand for different stages: group 0 is a quarter done with 1 of 4, group 1
  // has an end but no start, group 2 has neither, and group 3 was aborted. The golden files fix
  // how each is worded.
  r_.fake().SetReplyJson("CCDescribe", R"({"schedule_mode": "CCS_DAILY",
      "schedule_base_epoch": "1709618829", "excluded_dgs": [1, 3], "cc_policy": "CCP_AUTO_FIX",
      "next_schedule_epoch": "1709705229", "cur_task": {"running": true, "started_epoch": "1709618829",
      "policy": "CCP_AUTO_FIX", "sub_tasks": [
        {"dg_id": 0, "cur_pos": "1", "end_pos": "4", "started_epoch": "5"},
        {"dg_id": 1, "end_epoch": "5"},
        {"dg_id": 2},
        {"dg_id": 3, "aborted": true, "started_epoch": "1709618829", "end_epoch": "1709618900"}]}})");
  RunResult res = r_.Run({"describe", "cc", "ignored"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(Requests(), "CCDescribe {}\n");
  EXPECT_EQ(res.out, Golden("describe_cc.txt", res.out));
  res = Json({"describe", "cc"});
  EXPECT_EQ(res.out, Golden("describe_cc.json", res.out));
  // An empty reply describes a check that was never set up: the mode falls back to off, the zero
  // epochs are printed as blanks, and no task section follows.
  r_.fake().SetReplyJson("CCDescribe", "{}");
  res = r_.Run({"describe", "cc"});
  EXPECT_EQ(res.out,
            "Schedule Mode:      off\nSchedule Base:      \nExcluded DGs:       []\n"
            "Policy:             \nNext Schedule:      \n");
  res = Json({"describe", "cc"});
  // Empty lists are null here, where the NVMe drive list gives an empty array and the text form
  // above prints [], so a reader of this envelope must accept null.
  EXPECT_NE(res.out.find("\"ExcludedDgs\": null"), std::string::npos);
  EXPECT_NE(res.out.find("\"SubTasks\": null"), std::string::npos);
}

}  // namespace
}  // namespace kovexctl::testing
