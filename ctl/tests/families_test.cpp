// delete, edit, replace and the consistency-check commands against the fake
// server: the requests each sends, its result lines, its envelope, its status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ctl/tests/harness.h"
#include "kovexapi.pb.h"

namespace kovexctl::testing {
namespace {

namespace fs = std::filesystem;

// Gives the whole text when it has no newline.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

class Families : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected epochs are midnights and hours in UTC, so the zone is fixed before each test;
    // tzset makes the C library read the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The arguments are taken by value so that the format flag can be added without changing the
  // caller's list.
  RunResult Json(std::vector<std::string> args, const RunOptions& opt = {}) {
    args.push_back("--format");
    args.push_back("json");
    return r_.Run(args, opt);
  }
  // Each case: the command line, its status and its first result line; no request is sent.
  struct Refused {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  // Usage must appear exactly when the status is 3, so a case with status 9, 5 or 2 also proves
  // that no usage was printed. The last check covers every request since Requests() was last
  // called, which is why tests call it and drop the result before they come here.
  void ExpectRefused(const std::vector<Refused>& cases) {
    for (const auto& c : cases) {
      RunResult res = r_.Run(c.args);
      EXPECT_EQ(res.code, c.code) << c.line;
      EXPECT_EQ(first_line(res.err), c.line);
      EXPECT_EQ(res.err.find("Usage:") != std::string::npos, c.code == 3) << c.line;
    }
    EXPECT_EQ(r_.Requests(), "");
  }
  fs::path md_file() { return r_.root().path() / "etc/kovex/kovex_md.conf"; }
  // The MD file holds the serialized message itself, so tests write and read it without going
  // through the tool.
  void WriteMd(const kxapi::MDConfig& md) { r_.root().WriteFile("etc/kovex/kovex_md.conf", md.SerializeAsString()); }
  // A missing file reads as no bytes, which parse as an empty config, so a test should also look
  // for an entry that must have stayed.
  kxapi::MDConfig ReadMd() {
    std::ifstream in(md_file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    kxapi::MDConfig md;
    EXPECT_TRUE(md.ParseFromString(s.str()));
    return md;
  }
  Runner r_;
};

// An MD group 4 of drives 32 and 33, and a drive 34 of no group.
kxapi::MDConfig md_group4() {
  kxapi::MDConfig md;
  // Drive 34 gets group -1, meaning no group. It is there to show what a deletion must leave
  // alone.
  for (uint32_t id : {32u, 33u, 34u}) {
    auto& pd = (*md.mutable_pd_map())[id];
    pd.set_id(static_cast<int32_t>(id));
    pd.set_guid("nqn.md-" + std::to_string(id));
    pd.set_dg_id(id == 34 ? -1 : 4);
    // The table and the partition map are filled so that a drive kept in the file can be checked
    // for lost fields.
    pd.set_part_table("\x01\x02");
    (*pd.mutable_md_part_map())["p1"] = 7;
  }
  // The map key and the id field both say 4, and the group lists its drives by the same GUIDs that
  // they carry.
  auto& g = (*md.mutable_dg_map())[4];
  g.set_id(4);
  g.set_mode("raid1");
  (*g.mutable_pds())[32] = "nqn.md-32";
  (*g.mutable_pds())[33] = "nqn.md-33";
  return md;
}

// ---- delete ----

TEST_F(Families, DeleteDriveGroupsOfTheServerAndOfTheMdFile) {
  WriteMd(md_group4());
  r_.fake().SetReplyJson("DriveGroupDelete", R"({"failed_dgs": [{"id": 1, "code": 9, "error_message": "DG1 has VDs"}]})");
  // The arguments are split by where a group lives: 0 to 2 go to the server in one request and 4
  // is removed from the MD file.
  RunResult res = r_.Run({"delete", "dg", "0-2", "4"});
  // A partial failure gives 1001. The server lists just the groups that failed, so the others in
  // the request count as deleted.
  EXPECT_EQ(res.code, 1001);
  EXPECT_EQ(r_.Requests(), "DriveGroupDelete {\"dg_ids\":[0,1,2]}\n");
  // The summary comes first, then the successes from both sources, and the failures last, though
  // DG1 was given before DG2.
  EXPECT_EQ(res.err,
            "Delete drive group failed: Failed to delete some DGs.\n"
            "Delete drive group DG0 successfully.\n"
            "Delete drive group DG2 successfully.\n"
            "Delete drive group DG4 successfully.\n"
            "Delete drive group DG1 failed: DG1 has VDs\n");
  // The group and its drives left the file; the other drive stays whole.
  kxapi::MDConfig md = ReadMd();
  EXPECT_FALSE(md.dg_map().contains(4));
  EXPECT_FALSE(md.pd_map().contains(32));
  EXPECT_FALSE(md.pd_map().contains(33));
  ASSERT_TRUE(md.pd_map().contains(34));
  EXPECT_EQ(md.pd_map().at(34).part_table(), "\x01\x02");
  EXPECT_EQ(md.pd_map().at(34).md_part_map().at("p1"), 7u);
  // Rewriting the file must leave it readable by others and writable by its owner alone.
  EXPECT_EQ(fs::status(md_file()).permissions() & fs::perms::all, fs::perms(0644));

  // Group 4 is gone now: its line says so and the status is the partial one.
  r_.fake().SetReplyJson("DriveGroupDelete", "{}");
  // Server group 0 succeeds while group 4 is no longer in the file, so the failure entry with code
  // 5 is made by the tool and not by the server.
  res = Json({"delete", "dg", "0", "4"});
  EXPECT_EQ(res.code, 1001);
  EXPECT_EQ(res.out,
            "{\n    \"ErrorCode\": 1001,\n    \"ErrorMessage\": \"Failed to delete some DGs.\",\n"
            "    \"Result\": {\n        \"SuccessfulDgIds\": [\n            0\n        ],\n"
            "        \"FailedDgIds\": [\n            {\n                \"Id\": 4,\n"
            "                \"ErrorCode\": 5,\n                \"ErrorMessage\": \"DG4 not found\"\n"
            "            }\n        ]\n    }\n}\n");
  // Drops the requests logged so far.
  r_.Requests();
  res = Json({"delete", "dg", "3"});
  EXPECT_EQ(res.code, 0);
  // With no failures the list is empty and not null, unlike the one of "edit pd".
  EXPECT_NE(res.out.find("\"FailedDgIds\": []"), std::string::npos) << res.out;
}

TEST_F(Families, DeleteDriveGroupLeavesTheMdFileAloneWhenTheServerRefuses) {
  WriteMd(md_group4());
  // The server is asked before the file is touched. If the order were turned round, a refusal
  // would leave group 4 deleted while the command reports failure.
  r_.fake().SetError("DriveGroupDelete", 14, "not ready");
  RunResult res = r_.Run({"delete", "dg", "0", "4"});
  EXPECT_EQ(res.code, 14);
  EXPECT_EQ(res.err, "Delete drive group failed: not ready\n");
  EXPECT_TRUE(ReadMd().dg_map().contains(4));
  r_.Requests();
  // Only MD groups: the server is not asked.
  res = r_.Run({"delete", "dg", "4"});
  // The scripted error is still in force, so success here also shows that the server was not
  // called.
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(r_.Requests(), "");
  EXPECT_FALSE(ReadMd().dg_map().contains(4));
}

TEST_F(Families, DeleteDriveGroupRanges) {
  ExpectRefused({
      {{"delete", "dg"}, 3, "Delete drive group failed: Requires at least 1 argument(s)"},
      {{"delete", "dg", "0-2", "5"}, 3, "Delete drive group failed: Specified DG ID incorrect: Out of range: Min=0, Max=4, Input=5"},
      {{"delete", "dg", "x"}, 3, "Delete drive group failed: Specified DG ID incorrect: parsing \"x\": invalid syntax"},
  });
  // The bounds are fixed: an MD file holding higher IDs does not raise them.
  kxapi::MDConfig md;
  (*md.mutable_dg_map())[6].set_id(6);
  (*md.mutable_pd_map())[40].set_id(40);
  // Group 6 and drive 40 do exist in this file, yet both are refused, because the limits 4 and 33
  // don't come from its contents.
  WriteMd(md);
  ExpectRefused({
      {{"delete", "dg", "6"}, 3, "Delete drive group failed: Specified DG ID incorrect: Out of range: Min=0, Max=4, Input=6"},
      {{"delete", "pd", "40"}, 3,
       "Delete physical drive failed: Specified PD ID in incorrect format: Out of range: Min=0, Max=33, Input=40"},
  });
  EXPECT_TRUE(ReadMd().dg_map().contains(6));
}

TEST_F(Families, DeletePhysicalDrives) {
  r_.fake().SetReplyJson("PhysicalDriveDelete", R"({"failed_pds": [{"id": 1, "code": 9, "error_message": "PD1 is in DG0"}]})");
  // Drive 2 is named twice, in the range and alone, and is sent once: "0-2", "5", "2" becomes 0,
  // 1, 2, 5.
  RunResult res = r_.Run({"delete", "pd", "0-2", "5", "2"});
  EXPECT_EQ(res.code, 1001);
  EXPECT_EQ(r_.Requests(), "PhysicalDriveDelete {\"pd_ids\":[0,1,2,5]}\n");
  EXPECT_EQ(res.err,
            "Delete physical drive failed: Failed to delete some PDs.\n"
            "Delete physical drive PD0 successfully.\n"
            "Delete physical drive PD2 successfully.\n"
            "Delete physical drive PD5 successfully.\n"
            "Delete physical drive PD1 failed: PD1 is in DG0\n");
  // The range 30-33 is within bounds, but 32 and 33 are imported drives, so the whole command is
  // refused and nothing is sent for 30 and 31. The message names just the drives at fault. Drive
  // 34 is beyond the maximum, an argument error with status 3.
  ExpectRefused({
      {{"delete", "pd", "30-33"}, 9,
       "Delete physical drive failed: Cannot delete imported bootable PD: 32,33, please delete the DG directly."},
      {{"delete", "pd", "34"}, 3, "Delete physical drive failed: Specified PD ID in incorrect format: Out of range: Min=0, Max=33, Input=34"},
  });
}

TEST_F(Families, DeleteVirtualDrivesHighestFirst) {
  r_.fake().SetReplyJson("VirtualDriveDelete", "{}");
  // The first number is the group and the rest are its virtual drives, so this deletes 1, 5 and 3
  // of group 0.
  RunResult res = Json({"delete", "vd", "0", "1", "5", "3", "-f"});
  EXPECT_EQ(res.code, 0) << res.err;
  // The IDs are sorted downwards before sending. The group is missing from the logged JSON because
  // 0 is the field's default value, and the printer leaves defaults out.
  EXPECT_EQ(r_.Requests(), "VirtualDriveDelete {\"vd_ids\":[5,3,1],\"force\":true}\n");
  EXPECT_EQ(res.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n        \"DgId\": 0,\n"
            "        \"SuccessfulVdIds\": [\n            5,\n            3,\n            1\n        ],\n"
            "        \"FailedVdIds\": []\n    }\n}\n");
  r_.fake().SetReplyJson("VirtualDriveDelete", R"({"failed_vds": [{"id": 2, "code": 9, "error_message": "not the last"}]})");
  // Group 1 with "1-2" means VD1 and VD2, so the first "1" is not counted among the drives.
  res = r_.Run({"delete", "vd", "1", "1-2"});
  EXPECT_EQ(res.code, 1001);
  EXPECT_EQ(res.err,
            "Delete virtual drive failed: Failed to delete some VDs.\n"
            "Delete virtual drive DG1/VD1 successfully.\n"
            "Delete virtual drive DG1/VD2 failed: not the last\n");
  r_.Requests();
  // Group 4 is a valid number but an imported group, so it gives status 9 without usage; 8 fails
  // in the number parser and gives status 3.
  ExpectRefused({
      {{"delete", "vd", "0"}, 3, "Delete virtual drive failed: Requires at least 2 argument(s)"},
      {{"delete", "vd", "4", "0"}, 9, "Delete virtual drive failed: Cannot delete imported VD(s). Please delete the DG directly."},
      {{"delete", "vd", "8", "0"}, 3,
       "Delete virtual drive failed: Specified DG ID incorrect format: parsing \"8\": value out of range"},
      {{"delete", "vd", "0", "1a"}, 3, "Delete virtual drive failed: Specified VD ID in incorrect format: 1a"},
  });
}

TEST_F(Families, DeleteKeysAndTheLedConfiguration) {
  RunOptions word;
  // The word ends with a carriage return and a newline to show that both are removed before it is
  // compared.
  word.stdin_text = "VOZYKUKOIYTLAITP\r\n";
  RunResult res = Json({"delete", "config", "sed", "all"}, word);
  EXPECT_EQ(res.code, 0) << res.err;
  // Deleting all keys sends flags and no GUID, while deleting one key sends its GUID and no flags.
  EXPECT_EQ(r_.Requests(), "ConfigDelete {\"type\":\"CT_SED\",\"sed_req\":{\"flags\":1}}\n");
  // The question goes with the result line; standard output holds the envelope alone.
  EXPECT_EQ(res.err,
            "Do you really want to delete all SED key?\nRepeat VOZYKUKOIYTLAITP to continue: "
            "Delete config successfully.\n");
  EXPECT_EQ(res.out.rfind("{\n", 0), 0u);

  // The word must match in case as well; the lower-case form ends with status 3.
  word.stdin_text = "vozykukoiytlaitp\n";
  res = r_.Run({"delete", "config", "sed", "all"}, word);
  EXPECT_EQ(res.code, 3);
  EXPECT_NE(res.err.find("Delete config failed: Input text does not match VOZYKUKOIYTLAITP\n"), std::string::npos);

  EXPECT_EQ(r_.Run({"delete", "config", "sed", "nqn.2024-01.x"}).code, 0);
  EXPECT_EQ(r_.Run({"delete", "conf", "led"}).code, 0);
  // Two requests for three runs: the failed confirmation sent nothing. The LED request prints as
  // an empty object because its fields hold their default values.
  EXPECT_EQ(r_.Requests(),
            "ConfigDelete {\"type\":\"CT_SED\",\"sed_req\":{\"guid\":\"nqn.2024-01.x\"}}\n"
            "ConfigDelete {}\n");
  r_.fake().SetError("ConfigDelete", 5, "no key for nqn.y");
  res = r_.Run({"delete", "config", "sed", "nqn.y"});
  EXPECT_EQ(res.code, 5);
  EXPECT_EQ(res.err, "Delete config failed: no key for nqn.y\n");
  r_.Requests();
  // The GUID check is case-sensitive, so "NQN.x" is refused where "nqn.y" above went to the
  // server.
  ExpectRefused({
      {{"delete", "config"}, 3, "Delete config failed: Requires at least 1 argument(s)"},
      {{"delete", "config", "led", "x"}, 3, "Delete config failed: Requires exactly 1 argument(s)"},
      {{"delete", "config", "sed"}, 3, "Delete config failed: Requires exactly 2 argument(s)"},
      {{"delete", "config", "sed", "NQN.x"}, 3, "Delete config failed: Invalid GUID: NQN.x"},
      {{"delete", "config", "kovex"}, 3, "Delete config failed: Config not found: kovex"},
  });
}

TEST_F(Families, DeleteEventsByDateOrCount) {
  EXPECT_EQ(r_.Run({"delete", "event", "-e", "1000"}).code, 0);
  // A date without a count sends entries as -1, which keeps it apart from a count of 0, sent by
  // the next command and left out of the JSON as a default.
  EXPECT_EQ(r_.Run({"delete", "ev", "-d", "2022/05/20"}).code, 0);
  EXPECT_EQ(r_.Run({"delete", "event", "-e", "0"}).code, 0);
  EXPECT_EQ(r_.Run({"delete", "event", "--date", "2024/2/29", "--entries", "10"}).code, 0);
  // 2022/05/20 becomes 1653004800 and 2024/2/29 becomes 1709164800, both midnight UTC. The epochs
  // are in quotes because protobuf's JSON form writes 64-bit integers as strings.
  EXPECT_EQ(r_.Requests(),
            "EventDelete {\"entries\":1000}\n"
            "EventDelete {\"epoch\":\"1653004800\",\"entries\":-1}\n"
            "EventDelete {}\n"
            "EventDelete {\"epoch\":\"1709164800\",\"entries\":10}\n");
  // Dates are checked as the consistency-check commands check them.
  ExpectRefused({
      {{"delete", "event", "-d", "2022/13/01"}, 3, "Delete event failed: Invalid month: 13"},
      {{"delete", "event", "-d", "2023/02/29"}, 3, "Delete event failed: Invalid date: 2023/02/29"},
      {{"delete", "event", "-d", "2022/05/0"}, 3, "Delete event failed: Invalid day: 0"},
      {{"delete", "event", "-d", "20x2/05/01"}, 3, "Delete event failed: Invalid year: 20x2"},
      {{"delete", "event", "-d", "2022-05-20"}, 3, "Delete event failed: Failed to parse date: 2022-05-20"},
      {{"delete", "event", "-e", "-2"}, 3, "Delete event failed: Argument 'max_entries' cannot be negative"},
      {{"delete", "event"}, 3, "Delete event failed: Requires at least 1 argument(s)"},
  });
}

TEST_F(Families, DeleteCompletesLiveIds) {
  r_.fake().SetReplyJson("DriveGroupListID", R"({"dg_ids": [0, 1]})");
  r_.fake().SetReplyJson("VirtualDriveListID", R"({"vd_ids": [0, 3]})");
  const std::string port = std::to_string(r_.fake().port());
  // Builds a completion request around the given words. The port goes in before the last one,
  // since the last is the word being completed: "dg", "0", "" becomes __completeNoDesc delete dg 0
  // --daemon-port P "". The list must hold at least one word, or end() - 1 would be out of range.
  auto complete = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"__completeNoDesc", "delete"});
    words.insert(words.end() - 1, {"--daemon-port", port});
    return r_.RunRaw(words).out;
  };
  // Group 0 is already on the line, so group 1 is the one left to offer.
  EXPECT_EQ(complete({"dg", "0", ""}), "1\n:2\n");
  EXPECT_EQ(complete({"vd", ""}), "0\n1\n:4\n");
  // Once a group is given, the candidates are the virtual drives the server lists for it.
  EXPECT_EQ(complete({"vd", "1", ""}), "0\n3\n:4\n");
  // Group 2 is not among the live groups 0 and 1, so nothing is offered, although the fake would
  // list drives for any group.
  EXPECT_EQ(complete({"vd", "2", ""}), ":2\n");
  EXPECT_NE(r_.Requests().find("VirtualDriveListID {\"dg_id\":1}"), std::string::npos);
}

// ---- edit ----

TEST_F(Families, EditPhysicalDrivesOneRequestEach) {
  // The comma after 1 keeps the text from matching drives 10 to 19, and drive 0 can't match
  // because its ID is left out of the JSON.
  r_.fake().SetErrorWhen("PhysicalDriveEdit", "\"pd_id\":1,", 9, "PD1 is rebuilding");
  RunResult res = r_.Run({"edit", "pd", "0-2", "marker", "offline"});
  EXPECT_EQ(res.code, 1001);
  // The live groups are asked for once per command, even when the attribute is not hotspare. The
  // refusal of drive 1 does not stop the loop: drive 2 still gets its request.
  EXPECT_EQ(r_.Requests(),
            "DriveGroupListID {}\n"
            "PhysicalDriveEdit {\"attr\":\"marker\",\"val\":\"offline\"}\n"
            "PhysicalDriveEdit {\"pd_id\":1,\"attr\":\"marker\",\"val\":\"offline\"}\n"
            "PhysicalDriveEdit {\"pd_id\":2,\"attr\":\"marker\",\"val\":\"offline\"}\n");
  EXPECT_EQ(res.err,
            "Edit physical drive failed: Failed to edit some PDs.\n"
            "Edit physical drive PD0 successfully.\n"
            "Edit physical drive PD2 successfully.\n"
            "Edit physical drive PD1 failed: PD1 is rebuilding\n");
  // Repeated IDs are kept here, unlike in the delete commands, so "0,0" sends two edits and lists
  // drive 0 twice in the result.
  res = Json({"edit", "pd", "0,0", "locating", "start"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(r_.Requests(),
            "DriveGroupListID {}\n"
            "PhysicalDriveEdit {\"attr\":\"locating\",\"val\":\"start\"}\n"
            "PhysicalDriveEdit {\"attr\":\"locating\",\"val\":\"start\"}\n");
  // The list of failures is null when there are none, where the delete commands give an empty
  // list.
  EXPECT_EQ(res.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
            "        \"SuccessfulPdIds\": [\n            0,\n            0\n        ],\n"
            "        \"FailedPdIds\": null\n    }\n}\n");
}

TEST_F(Families, EditHotSpareTakesLiveGroups) {
  r_.fake().SetReplyJson("DriveGroupListID", R"({"dg_ids": [0, 1, 2]})");
  // The range and the single number are expanded and joined into one value, so the drive gets one
  // request with "0,1,2".
  EXPECT_EQ(r_.Run({"edit", "pd", "3", "hotspare", "0-1", "2"}).code, 0);
  // A word after "global" is accepted and left out of the request.
  EXPECT_EQ(r_.Run({"edit", "pd", "3", "hotspare", "global", "extra"}).code, 0);
  EXPECT_EQ(r_.Requests(),
            "DriveGroupListID {}\n"
            "PhysicalDriveEdit {\"pd_id\":3,\"attr\":\"hotspare\",\"val\":\"0,1,2\"}\n"
            "DriveGroupListID {}\n"
            "PhysicalDriveEdit {\"pd_id\":3,\"attr\":\"hotspare\",\"val\":\"global\"}\n");
  // With groups 0 and 1 alive, 3 is refused, and the message lists the values that would have been
  // accepted, live groups included.
  r_.fake().SetReplyJson("DriveGroupListID", R"({"dg_ids": [0, 1]})");
  RunResult res = r_.Run({"edit", "pd", "0", "hotspare", "0-1", "3"});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(first_line(res.err),
            "Edit physical drive failed: Invalid hotspare value: 3 (Expects: [none global 0 1])");
  res = r_.Run({"edit", "pd", "0", "marker", "dead"});
  EXPECT_EQ(first_line(res.err),
            "Edit physical drive failed: Invalid marker value: dead (Expects: [offline online bad good])");
  // The whole range is refused when one end is too high. The limit for edit is 31, so the imported
  // drives 32 and 33, which delete knows, are outside it.
  res = r_.Run({"edit", "pd", "0-32", "marker", "bad"});
  EXPECT_EQ(first_line(res.err),
            "Edit physical drive failed: Specified PD ID incorrect format: Invalid ID range: Min=0, Max=31, Input=0-32");
  res = r_.Run({"edit", "pd", "0", "marker"});
  EXPECT_EQ(first_line(res.err), "Edit physical drive failed: Requires at least 3 argument(s)");
  // The log can't be expected to be empty, as the live groups may be asked for before the values
  // are checked; what matters is that no edit was sent.
  EXPECT_EQ(r_.Requests().find("PhysicalDriveEdit"), std::string::npos);
}

TEST_F(Families, EditDriveGroup) {
  // One group is edited per command, so there is a single result line without an ID. Group 0 is
  // left out of the logged request as a default.
  RunResult res = r_.Run({"edit", "dg", "0", "rebuild_speed", "high"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.err, "Edit drive group successfully.\n");
  EXPECT_EQ(r_.Requests(), "DriveGroupEdit {\"attr\":\"rebuild_speed\",\"val\":\"high\"}\n");
  r_.fake().SetError("DriveGroupEdit", 5, "DG2 not found");
  // The server's code becomes both the status and the error of the envelope.
  res = Json({"edit", "dg", "2", "locating", "start"});
  EXPECT_EQ(res.code, 5);
  EXPECT_NE(res.out.find("\"ErrorMessage\": \"DG2 not found\""), std::string::npos);
  r_.Requests();
  ExpectRefused({
      {{"edit", "dg", "0", "rescue_mode", "off"}, 3, "Edit drive group failed: Invalid rescue_mode value: off (Expects: [on])"},
      {{"edit", "dg", "0", "speed", "high"}, 3,
       "Edit drive group failed: Unknown attribute: speed (Expects: [locating marker rebuild_speed rescue_mode])"},
      {{"edit", "dg", "x", "locating", "start"}, 3,
       "Edit drive group failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax"},
      {{"edit", "dg", "0", "locating"}, 3, "Edit drive group failed: Requires exactly 3 argument(s)"},
  });
  // The help lists each attribute with its values underneath, lined up by spaces, so a change in
  // the padding breaks this check.
  const std::string help = r_.RunRaw({"edit", "dg", "-h"}).out;
  EXPECT_NE(help.find("<Attribute> <Value>:\n  locating: start\n            stop\n"), std::string::npos) << help;
}

TEST_F(Families, EditKeysFromAFile) {
  r_.root().WriteFile("keys.txt", "nqn.a , key one \r\n\n  t10.b,k2\nnqn.a,second key\n");
  const std::string file = (r_.root().path() / "keys.txt").string();
  RunResult res = r_.Run({"edit", "config", "sed", "file", file});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.err, "Edit config successfully.\n");
  // Blanks around the GUID, the comma and the line's ends go; those inside a
  // key stay; a later line for a GUID wins.
  const std::string req = r_.Requests();
  // The order of a protobuf map in the JSON is not fixed, so the start is checked first and each
  // entry is then looked for on its own.
  EXPECT_EQ(req.rfind("ConfigEdit {\"type\":\"CT_SED\",\"sed_conf\":{\"key_map\":{", 0), 0u) << req;
  EXPECT_NE(req.find("\"nqn.a\":{\"range_key\":{\"0\":\"second key\"}}"), std::string::npos) << req;
  EXPECT_NE(req.find("\"t10.b\":{\"range_key\":{\"0\":\"k2\"}}"), std::string::npos) << req;
  // The first key for nqn.a must have been replaced, not sent along with the second one.
  EXPECT_EQ(req.find("key one"), std::string::npos);

  // A bad line names the file and its number, never its text; nothing is sent.
  r_.root().WriteFile("bad.txt", "nqn.a,secret-1\n\nnqn.b,secret,2\n");
  const std::string bad = (r_.root().path() / "bad.txt").string();
  res = r_.Run({"edit", "config", "sed", "file", bad});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(first_line(res.err), "Edit config failed: Invalid format in line 3: " + bad);
  EXPECT_EQ(res.err.find("secret"), std::string::npos);
  // The log is searched too, since a key shown in an error could also end up there.
  EXPECT_EQ(r_.root().ReadLog().find("secret"), std::string::npos);
  // The fields are swapped, so the key stands where the GUID should be. The message must therefore
  // not quote the GUID it rejects.
  r_.root().WriteFile("bad.txt", "secret-key,nqn.a\n");
  res = r_.Run({"edit", "config", "sed", "file", bad});
  EXPECT_EQ(first_line(res.err), "Edit config failed: Invalid GUID in line 1: " + bad);
  res = r_.Run({"edit", "config", "sed", "file", bad + ".none"});
  EXPECT_EQ(first_line(res.err),
            "Edit config failed: open " + bad + ".none: no such file or directory: " + bad + ".none");
  EXPECT_EQ(r_.Requests(), "");
}

TEST_F(Families, EditConfigArguments) {
  // The status depends on the kind of error: 3 for a wrong number of arguments, 5 for an unknown
  // config and 9 for a bad GUID, with usage for the first alone. In the last case the prompt has
  // no line end, so the error follows it on the same line.
  ExpectRefused({
      {{"edit", "config", "led", "led.yaml"}, 5, "Edit config failed: Unknown config:  led"},
      {{"edit", "config", "sed"}, 3, "Edit config failed: Requires at least 2 argument(s)"},
      {{"edit", "config", "sed", "file"}, 3, "Edit config failed: Requires exactly 3 argument(s)"},
      {{"edit", "config", "sed", "nqn.a", "x"}, 3, "Edit config failed: Requires exactly 2 argument(s)"},
      {{"edit", "config", "sed", "disk0"}, 9, "Edit config failed: Invalid GUID: disk0"},
      // Standard input is no console here.
      {{"edit", "config", "sed", "nqn.a"}, 3, "Enter Key: Edit config failed: Failed to read key"},
  });
}

// ---- replace ----

TEST_F(Families, ReplacePhysicalDrive) {
  RunResult res = r_.Run({"replace", "pd", "0", "/dev/nvme1"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.err, "Replace physical drive successfully.\n");
  // Drive 99 is passed on for the server to judge, as this command has no upper limit of its own
  // like the 33 of delete.
  EXPECT_EQ(r_.Run({"rep", "pd", "99", "nqn.2024-01.com.tessavolt:sim-ssd-3"}).code, 0);
  EXPECT_EQ(r_.Requests(),
            "PhysicalDriveReplace {\"new_dev_id\":\"/dev/nvme1\"}\n"
            "PhysicalDriveReplace {\"old_pd\":99,\"new_dev_id\":\"nqn.2024-01.com.tessavolt:sim-ssd-3\"}\n");
  r_.fake().SetError("PhysicalDriveReplace", 9, "PD0 is not failed");
  res = Json({"replace", "pd", "0", "kovex.blk:7"});
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err, "Replace physical drive failed: PD0 is not failed\n");
  EXPECT_NE(res.out.find("\"ErrorCode\": 9"), std::string::npos);
  r_.Requests();
  // The new drive must start with one of the listed prefixes, in lower case. 2147483648 is one
  // more than the largest signed 32-bit number, so the old drive's ID fails while it is parsed.
  ExpectRefused({
      {{"replace", "pd", "0", "NQN.x"}, 3,
       "Replace physical drive failed: Invalid prefix: NQN.x (Expects: [/dev/nvme /dev/sd kovex.blk: t10. naa. nqn. "
       "uuid. eui.])"},
      {{"replace", "pd", "0", "\\\\.\\PhysicalDrive1"}, 3,
       "Replace physical drive failed: Invalid prefix: \\\\.\\PhysicalDrive1 (Expects: [/dev/nvme /dev/sd kovex.blk: "
       "t10. naa. nqn. uuid. eui.])"},
      {{"replace", "pd", "2147483648", "nqn.x"}, 3,
       "Replace physical drive failed: Specified incorrect PD ID format: parsing \"2147483648\": value out of range"},
      {{"replace", "pd", "0"}, 3, "Replace physical drive failed: Requires exactly 2 argument(s)"},
  });
}

// ---- consistency check ----

TEST_F(Families, SetScheduleMode) {
  // The leap day is accepted for 2024, and the same date in 2023 is refused below.
  EXPECT_EQ(r_.Run({"set", "cc", "schedule_mode", "daily", "2024/02/29", "0"}).code, 0);
  EXPECT_EQ(r_.Run({"set", "cc", "schedule_mode", "weekly", "2022/5/1", "13"}).code, 0);
  EXPECT_EQ(r_.Run({"set", "consistency_check", "schedule_mode", "off"}).code, 0);
  // The hour is added to midnight UTC of the date: 2022/5/1 is 1651363200, and 13 hours of 3600
  // seconds make it 1651410000. Mode off is the default value, so its request prints as empty.
  EXPECT_EQ(r_.Requests(),
            "CCSetScheduleMode {\"mode\":\"CCS_DAILY\",\"base_epoch\":\"1709164800\"}\n"
            "CCSetScheduleMode {\"mode\":\"CCS_WEEKLY\",\"base_epoch\":\"1651410000\"}\n"
            "CCSetScheduleMode {}\n");
  const std::string p = "Set consistency check failed: ";
  // The fourth case has two errors, a day that February lacks and hour 24, and the hour is
  // reported, so the calendar check comes after the hour check. The number of arguments depends on
  // the mode: off takes none after it, while hourly needs a date and an hour.
  ExpectRefused({
      {{"set", "cc", "schedule_mode", "daily", "2023/02/29", "0"}, 3, p + "Invalid date: 2023/02/29"},
      {{"set", "cc", "schedule_mode", "daily", "2023/04/31", "0"}, 3, p + "Invalid date: 2023/04/31"},
      {{"set", "cc", "schedule_mode", "weekly", "2022/5/1", "24"}, 3, p + "Invalid hour: 24"},
      {{"set", "cc", "schedule_mode", "weekly", "2023/02/30", "24"}, 3, p + "Invalid hour: 24"},
      {{"set", "cc", "schedule_mode", "monthly", "2022/13/1", "0"}, 3, p + "Invalid month: 13"},
      {{"set", "cc", "schedule_mode", "monthly", "2022/12/32", "0"}, 3, p + "Invalid day: 32"},
      {{"set", "cc", "schedule_mode", "monthly", "y/12/1", "0"}, 3, p + "Invalid year: y"},
      {{"set", "cc", "schedule_mode", "daily", "2022-05-01", "0"}, 3, p + "Failed to parse date: 2022-05-01"},
      {{"set", "cc", "schedule_mode", "off", "2022/1/1"}, 3, p + "Need exactly 2 arguments"},
      {{"set", "cc", "schedule_mode", "hourly", "2022/1/1"}, 3, p + "Need exactly 4 arguments"},
      {{"set", "cc", "schedule_mode", "yearly"}, 3, p + "Unknown schedule_mode value: yearly"},
      {{"set", "cc", "schedule_mode"}, 3, p + "Requires at least 2 argument(s)"},
      {{"set", "cc", "speed", "1"}, 3, p + "Unknown consistency check config: speed"},
  });
}

TEST_F(Families, SetPolicyAndExcludedGroups) {
  EXPECT_EQ(r_.Run({"set", "cc", "policy", "auto_fix"}).code, 0);
  EXPECT_EQ(r_.Run({"set", "cc", "excluded_dgs", "none"}).code, 0);
  // The range and the repeated 1 are merged into 0 and 1. "none" instead clears the list by
  // sending no IDs.
  EXPECT_EQ(r_.Run({"set", "cc", "excluded_dgs", "0-1", "1"}).code, 0);
  EXPECT_EQ(r_.Requests(),
            "CCSetPolicy {\"policy\":\"CCP_AUTO_FIX\"}\n"
            "CCSetExcludedDGs {}\n"
            "CCSetExcludedDGs {\"dg_ids\":[0,1]}\n");
  const std::string p = "Set consistency check failed: ";
  // Errors in excluded_dgs have status 2, so they come without usage, while a bad policy has
  // status 3. "none" counts as a keyword only when it stands alone; with another word after it, it
  // is parsed as a number and fails. Group 4 is outside the range of the check.
  ExpectRefused({
      {{"set", "cc", "policy", "Auto_Fix"}, 3, p + "Unknown consistency check policy: Auto_Fix"},
      {{"set", "cc", "policy", "auto_fix", "x"}, 3, p + "Need exactly 2 arguments"},
      {{"set", "cc", "excluded_dgs", "none", "1"}, 2, p + "parsing \"none\": invalid syntax"},
      {{"set", "cc", "excluded_dgs", "4"}, 2, p + "Out of range: Min=0, Max=3, Input=4"},
  });
  r_.fake().SetError("CCSetPolicy", 14, "not ready");
  RunResult res = Json({"set", "cc", "policy", "stop_on_error"});
  EXPECT_EQ(res.code, 14);
  // When the server refuses, the envelope carries its code and message, and the result is null.
  EXPECT_EQ(res.out, "{\n    \"ErrorCode\": 14,\n    \"ErrorMessage\": \"not ready\",\n    \"Result\": null\n}\n");
}

TEST_F(Families, StartAndStopTheCheck) {
  // Without groups or a policy the request carries neither, which leaves both at their defaults
  // for the server.
  EXPECT_EQ(r_.Run({"start", "cc", "manual_task"}).code, 0);
  // The option stands between the task and the groups, so its value must not be taken for a group
  // number.
  EXPECT_EQ(r_.Run({"start", "cc", "manual_task", "-p", "auto_fix", "2", "3"}).code, 0);
  RunResult res = r_.Run({"stop", "cc", "current_task"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.err, "Stop consistency check successfully.\n");
  EXPECT_EQ(r_.Requests(),
            "CCStartManualTask {}\n"
            "CCStartManualTask {\"dg_ids\":[2,3],\"policy\":\"CCP_AUTO_FIX\"}\n"
            "CCStopCurrentTask {}\n");
  // The two commands use different task names: manual_task can be started but not stopped, and
  // current_task is the one that stop takes.
  ExpectRefused({
      {{"start", "cc"}, 3, "Start consistency check failed: Requires at least 1 argument(s)"},
      {{"start", "cc", "task"}, 3, "Start consistency check failed: only manual_task supported"},
      {{"start", "cc", "manual_task", "5"}, 3, "Start consistency check failed: Invalid DG IDs: Out of range: Min=0, Max=3, Input=5"},
      {{"start", "cc", "manual_task", "-p", "Auto_Fix"}, 3, "Start consistency check failed: Unknown consistency check policy: Auto_Fix"},
      {{"stop", "cc", "manual_task"}, 3,
       "Stop consistency check failed: Unknown task: manual_task (only current_task can be stopped)"},
      {{"stop", "cc"}, 3, "Stop consistency check failed: Requires exactly 1 argument(s)"},
  });
  // These candidates are fixed words, so no port is given and no server is needed.
  EXPECT_EQ(r_.RunRaw({"__completeNoDesc", "set", "cc", "p"}).out, "policy\n:4\n");
  EXPECT_EQ(r_.RunRaw({"__completeNoDesc", "start", "cc", ""}).out, "manual_task\n:4\n");
}

}  // namespace
}  // namespace kovexctl::testing
