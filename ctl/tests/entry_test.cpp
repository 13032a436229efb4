// The entry of the tool: the command tree, help and unknown commands, flag
// errors, the port check, version, completion and the log record of a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <unistd.h>

#include "ctl/tests/harness.h"
#include "kovexapi.pb.h"

namespace kovexctl::testing {
namespace {

// When there is no newline, find gives npos and substr then returns the whole string, so a message
// without a line end can still be compared.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// GoogleTest builds a new fixture, and with it a new Runner, for each test. Run puts --daemon-port
// and the fake's port after the given words, as the log test at the end shows, while RunRaw suits
// the tests that give the port themselves or need none.
class Entry : public ::testing::Test {
 protected:
  Runner r_;
};

TEST_F(Entry, HelpAndFamiliesWithoutASubcommand) {
  RunResult res = r_.RunRaw({});
  EXPECT_EQ(res.code, 0);
  // rfind with position 0 can match nowhere but at the start, so this is a prefix test that
  // doesn't scan the rest of the output.
  EXPECT_EQ(res.out.rfind("Welcome to Tessavolt Management Tool\n", 0), 0u);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"help"}, {"list", "pd", "-h"}, {"help", "list", "pd"}}) {
    res = r_.RunRaw(args);
    EXPECT_EQ(res.code, 0) << args[0];
    EXPECT_NE(res.out.find("Usage:"), std::string::npos) << args[0];
  }
  // Help asked for through the aliases "ls" and "pd" shows the full command names, so aliases are
  // resolved before the usage line is built.
  EXPECT_NE(r_.RunRaw({"help", "ls", "pd"}).out.find("kovexctl list physical_drive [flags]"),
            std::string::npos);
  // A family alone prints its help without contacting the server or logging.
  const std::string log = r_.root().ReadLog();
  res = r_.Run({"list"});
  EXPECT_EQ(res.code, 0);
  EXPECT_NE(res.out.find("Available Commands:\n  drive_group"), std::string::npos);
  EXPECT_TRUE(r_.fake().Calls().empty());
  // The log is compared with the copy taken just before the run, so the check holds whatever the
  // earlier help runs may have written.
  EXPECT_EQ(r_.root().ReadLog(), log);
}

// An unknown word ends with status 3, its message on standard output and the usage on standard
// error. The usage belongs to the deepest command that was recognised: "list xyz" shows that of
// list, "bogus" that of the root. Names are case-sensitive, so "List" is unknown, and a flag
// placed before the first command is itself taken for the unknown word. After "list", though,
// "--format json" is skipped as a flag with its value, and "disks" is the word reported.
TEST_F(Entry, UnknownCommandsExitNonZeroWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
    std::string usage;
  } cases[] = {
      {{"bogus"}, "bogus", "  kovexctl [command]"},
      {{"--format", "json", "list", "pd"}, "--format", "  kovexctl [command]"},
      {{"List"}, "List", "  kovexctl [command]"},
      {{"list", "xyz"}, "xyz", "  kovexctl list [command]"},
      {{"list", "--format", "json", "disks"}, "disks", "  kovexctl list [command]"},
      {{"help", "bogus"}, "bogus", "  kovexctl [command]"},
  };
  for (const auto& c : cases) {
    RunResult res = r_.RunRaw(c.args);
    EXPECT_EQ(res.code, 3) << c.word;
    EXPECT_EQ(res.out, "Unknown command " + c.word + "\n");
    EXPECT_NE(res.err.find(c.usage), std::string::npos) << res.err;
  }
  EXPECT_TRUE(r_.fake().Calls().empty());
}

TEST_F(Entry, AliasesOnBothLevelsAndGlobalFlagsAnywhereAfterTheCommand) {
  // An empty JSON object decodes to a reply with default fields, which is enough for the command
  // to succeed with no drives to show.
  r_.fake().SetReplyJson("PhysicalDriveList", "{}");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ls", "pd"}, {"l", "physical_drive"}, {"list", "--format", "json", "pd"}}) {
    RunResult res = r_.Run(args);
    EXPECT_EQ(res.code, 0) << args[0] << " " << res.err;
    // The result line goes to standard error, which leaves standard output to the data or the JSON
    // envelope.
    EXPECT_NE(res.err.find("List physical drive successfully."), std::string::npos);
  }
  RunResult res = r_.Run({"list", "--format", "json", "pd"});
  EXPECT_EQ(res.out.rfind("{\n    \"ErrorCode\": 0", 0), 0u) << res.out;
}

TEST_F(Entry, FlagErrorsReportTheParserMessageThenTheUsage) {
  RunResult res = r_.Run({"list", "pd", "--numa-node", "x"});
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(first_line(res.err),
            "List physical drive failed: invalid argument \"x\" for \"-n, --numa-node\" flag");
  EXPECT_NE(res.err.find("Usage:\n  kovexctl list physical_drive [flags]"), std::string::npos);
  // With --format json the parser error goes into an envelope on standard output, even though the
  // bad flag comes before --format on the line. The number is too large for 32 bits.
  res = r_.Run({"list", "pd", "-n", "99999999999", "--format", "json"});
  EXPECT_EQ(res.out,
            "{\n    \"ErrorCode\": 2,\n    \"ErrorMessage\": \"invalid argument \\\"99999999999\\\" for "
            "\\\"-n, --numa-node\\\" flag\",\n    \"Result\": null\n}\n");
  // The two codes differ on purpose here: the envelope says 2 while the status is 3.
  EXPECT_EQ(res.code, 3);
  // A flag of the root keeps the integer parser's detail.
  res = r_.RunRaw({"list", "pd", "--daemon-port", "port"});
  EXPECT_EQ(first_line(res.err),
            "List physical drive failed: invalid argument \"port\" for \"--daemon-port\" flag: "
            "parsing \"port\": invalid syntax");
  res = r_.Run({"list", "pd", "--bogus"});
  EXPECT_EQ(first_line(res.err), "List physical drive failed: unknown flag: --bogus");
  EXPECT_EQ(res.code, 3);
  res = r_.Run({"list", "pd", "-x"});
  EXPECT_EQ(first_line(res.err), "List physical drive failed: unknown shorthand flag: 'x' in -x");
  // RunRaw keeps --format the last word. Run would put --daemon-port after it, and the flag would
  // no longer be at the end without a value.
  res = r_.RunRaw({"list", "pd", "--format"});
  EXPECT_EQ(first_line(res.err), "List physical drive failed: flag needs an argument: --format");
  // A boolean flag takes only the values its parser reads as booleans.
  for (const std::string arg : {"--free=yes", "-f=on", "--free="}) {
    res = r_.Run({"list", "pd", arg});
    EXPECT_EQ(res.code, 3) << arg;
    // The expected message quotes what follows the equals sign: "-f=on" gives "on" and "--free="
    // gives an empty string. The flag is named in both its forms whichever one was typed.
    const std::string value = arg.substr(arg.find('=') + 1);
    EXPECT_EQ(first_line(res.err), "List physical drive failed: invalid argument \"" + value +
                                       "\" for \"-f, --free\" flag: parsing \"" + value + "\": invalid syntax")
        << arg;
    EXPECT_NE(res.err.find("Usage:\n  kovexctl list physical_drive [flags]"), std::string::npos) << arg;
  }
  EXPECT_TRUE(r_.fake().Calls().empty());
  r_.fake().SetReplyJson("PhysicalDriveList", "{}");
  for (const std::string arg : {"--free=T", "--free=False", "-f=1"}) {
    res = r_.Run({"list", "pd", arg});
    EXPECT_EQ(res.code, 0) << arg << " " << res.err;
  }
  // A false --free turns into a request for all drives, the same as leaving the flag out would ask
  // for, while T and 1 both send free. The false field itself is missing because the JSON printer
  // drops default values.
  EXPECT_EQ(r_.Requests(), "PhysicalDriveList {\"dg_id\":-1,\"free\":true}\n"
                           "PhysicalDriveList {\"dg_id\":-1,\"all\":true}\n"
                           "PhysicalDriveList {\"dg_id\":-1,\"free\":true}\n");
}

// 0 and 65536 are the nearest values outside 1 to 65535. The port is checked ahead of the
// command's own work, so even version and completion, which can do without a server, end with
// status 1.
TEST_F(Entry, APortOutsideTheRangeEndsEveryCommand) {
  for (const char* port : {"0", "65536", "-1"}) {
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"list", "pd"}, {"version"}, {"completion", "bash"}, {"restore", "config"}}) {
      // The list is a constant reference into the loop's table, so a copy is extended with the
      // flag and the port.
      auto args = cmd;
      args.push_back("--daemon-port");
      args.push_back(port);
      RunResult res = r_.RunRaw(args);
      EXPECT_EQ(res.code, 1) << cmd[0] << " " << port;
      EXPECT_NE(res.err.find(" failed: Invalid KOVEX daemon port\n"), std::string::npos) << res.err;
      EXPECT_EQ(res.out, "");
    }
  }
  RunResult res = r_.RunRaw({"list", "pd", "--daemon-port=0", "--format", "json"});
  EXPECT_EQ(res.out, "");  // the port line comes before any envelope
}

TEST_F(Entry, Completion) {
  RunResult res = r_.Run({"completion", "bash"});
  EXPECT_EQ(res.code, 0);
  EXPECT_NE(res.out.find("complete -F __kovexctl_complete kovexctl"), std::string::npos);
  EXPECT_NE(r_.Run({"completion", "zsh"}).out.find("compdef _kovexctl kovexctl"), std::string::npos);
  EXPECT_NE(r_.Run({"completion", "fish"}).out.find("complete -c kovexctl"), std::string::npos);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"completion", "tcsh"}, {"completion"}, {"completion", "bash", "zsh"}}) {
    // A wrong shell name, no shell or two shells end with status 2 and print nothing on either
    // stream, unlike other argument errors.
    res = r_.Run(args);
    EXPECT_EQ(res.code, 2);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
  }
  EXPECT_NE(r_.RunRaw({"completion", "-h"}).out.find("yourprogram completion fish | source"),
            std::string::npos);
}

TEST_F(Entry, CompletionRequests) {
  // The last word is the one being completed, so an empty string asks for every candidate. The
  // answer has one candidate per line and ends with a line of a colon and a number.
  RunResult res = r_.RunRaw({"__completeNoDesc", "list", ""});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.out, "drive_group\nevent\nnvme_drive\nphysical_drive\nvirtual_drive\n:4\n");
  // __complete adds a tab and a description to each name; __completeNoDesc gives the bare names.
  res = r_.RunRaw({"__complete", "de"});
  EXPECT_EQ(res.out, "delete\tDelete KOVEX component\ndescribe\tShow details of a RAID component\n:4\n");
  // The prefix matches a flag of the command and one of the root, so both sets are searched.
  res = r_.RunRaw({"__completeNoDesc", "list", "pd", "--f"});
  EXPECT_EQ(res.out, "--free\n--format\n:4\n");
  res = r_.RunRaw({"__completeNoDesc", "list", "event", "-o", ""});
  EXPECT_EQ(res.out, ":0\n");  // file names
  // Live candidates from the server named on the line.
  r_.fake().SetReplyJson("PhysicalDriveListID", R"({"pd_ids": [0, 1, 2]})");
  r_.fake().SetReplyJson("DriveGroupListID", R"({"dg_ids": [0]})");
  const std::string port = std::to_string(r_.fake().port());
  // The port stands before the last word, because a flag at the end would itself become the word
  // to complete.
  res = r_.RunRaw({"__completeNoDesc", "create", "dg", "--daemon-port", port, ""});
  EXPECT_EQ(res.out, "RAID0\nRAID1\nRAID10\nRAID5\nRAID6\n:4\n");
  // Drive 0 is already on the line, so it is left out of the candidates; with 0 and 1 given, the
  // next request offers just 2.
  res = r_.RunRaw({"__completeNoDesc", "create", "dg", "RAID5", "0", "--daemon-port", port, ""});
  EXPECT_EQ(res.out, "2\n1\n:4\n");
  res = r_.RunRaw({"__completeNoDesc", "create", "dg", "RAID5", "0", "1", "--daemon-port", port, ""});
  EXPECT_EQ(res.out, "2\n:2\n");
  // The first argument of "create vd" is a drive group, so the candidate comes from
  // DriveGroupListID and not from the drive IDs.
  res = r_.RunRaw({"__completeNoDesc", "create", "vd", "--daemon-port", port, ""});
  EXPECT_EQ(res.out, "0\n:4\n");
  // With the server down nothing is offered.
  res = r_.RunRaw({"__completeNoDesc", "create", "dg", "RAID5", ""},
                  NoServer());
  EXPECT_EQ(res.out, ":2\n");
  // Completion requests leave no log record, or each press of the completion key would add one.
  EXPECT_EQ(r_.root().ReadLog(), "");
}

TEST_F(Entry, Version) {
  kxapi::VersionReply v;
  v.set_server_version("1.2.5-85");
  v.set_kmod_version("3.1.0");
  v.set_product_line("Kovex");
  r_.fake().SetReply("Version", v);
  RunResult res = r_.Run({"version"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.err, "Kovexctl version successfully.\n");
  EXPECT_EQ(res.out, Golden("version.txt", res.out));
  res = r_.Run({"version", "--format", "json"});
  EXPECT_EQ(res.out, Golden("version.json", res.out));

  // The server is down: its program tells its version.
  r_.root().WriteFile("Program Files/Tessavolt/bin/kovex_server", "#!/bin/sh\necho \"Kovex 1.2.5-85\"\necho warn >&2\n");
  // The tool runs this script as a program, so it needs the execute permission that a plain
  // written file lacks.
  std::filesystem::permissions(r_.root().path() / "Program Files/Tessavolt/bin/kovex_server",
                               std::filesystem::perms::owner_all);
  res = r_.Run({"version"}, NoServer());
  EXPECT_EQ(res.code, 0) << res.err;
  // The script writes "warn" to its standard error, yet it appears under the version: both of its
  // streams are captured as one text.
  EXPECT_NE(res.out.find("kovex_server version:         Kovex 1.2.5-85\nwarn\n\n"), std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("kovex kernel driver version:  \n"), std::string::npos);
  r_.root().WriteFile("Program Files/Tessavolt/bin/kovex_server", "#!/bin/sh\nexit 3\n");
  res = r_.Run({"version"}, NoServer());
  // The script's status 3 appears in the message alone; the tool ends with its own status 2.
  EXPECT_EQ(res.code, 2);
  EXPECT_EQ(res.err, "Kovexctl version failed: exit status 3\n");
  // With the program gone it can't even be started, which is a different failure from a program
  // that runs and returns an error.
  std::filesystem::remove(r_.root().path() / "Program Files/Tessavolt/bin/kovex_server");
  res = r_.Run({"version", "--format", "json"}, NoServer());
  EXPECT_EQ(res.code, 2);
  EXPECT_NE(res.err.find("Kovexctl version failed: fork/exec "), std::string::npos);
  EXPECT_NE(res.out.find("\"ErrorCode\": 2"), std::string::npos);
}

// The arguments are well formed ("bad" is a valid marker value), so the missing server is the one
// thing left to stop these commands. A name the tree did not know would give status 3 instead of
// 9.
TEST_F(Entry, EveryFamilyOfTheTreeIsServed) {
  // Aliases and flags of every family reach a command that runs (or its gate).
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"del", "vd", "0", "1", "--force"}, {"icreate", "pd", "-n", "1"}, {"edit", "pd", "0", "marker", "bad"},
           {"rep", "pd", "0", "nqn.x"}, {"set", "cc", "policy", "auto_fix"},
           {"start", "cc", "manual_task", "-p", "auto_fix"}, {"stop", "cc", "current_task"},
           {"up", "mount_dependency"}, {"delete", "event", "-e", "5"}}) {
    RunResult res = r_.Run(args, NoServer());
    EXPECT_EQ(res.code, 9) << args[0];
    EXPECT_NE(res.err.find("failed: KOVEX service is not running"), std::string::npos) << res.err;
  }
}

// Format names are case-sensitive. When both the format and the server are wrong, the server's
// error is reported, which fixes the order of the two checks.
TEST_F(Entry, TheFormatIsCheckedOnceTheServerAnswers) {
  RunResult res = r_.Run({"list", "pd", "--format", "JSON"});
  EXPECT_EQ(res.code, 9);
  EXPECT_EQ(res.err, "List physical drive failed: output format 'JSON' not supported\n");
  EXPECT_EQ(res.out, "");
  res = r_.Run({"list", "pd", "--format", "JSON"}, NoServer());
  EXPECT_EQ(res.err, "List physical drive failed: KOVEX service is not running\n");
}

TEST_F(Entry, EachRunLeavesOneLogRecord) {
  r_.fake().SetReplyJson("PhysicalDriveList", "{}");
  r_.Run({"list", "pd"});
  r_.Run({"version"}, NoServer());
  r_.RunRaw({"bogus"});
  const std::string log = r_.root().ReadLog();
  // Group 1 captures the process ID and group 2 the command line.
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] kovexctl\[(\d+)\] (.*))");
  std::vector<std::string> lines;
  std::stringstream ss(log);
  for (std::string l; std::getline(ss, l);) {
    std::smatch m;
    // ASSERT ends the test at a bad line, since the groups read below hold nothing useful after a
    // failed match.
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // The logged ID is that of the test itself, so the Runner runs the tool inside this process.
    EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
    lines.push_back(m[2].str());
  }
  const std::string port = std::to_string(r_.fake().port());
  // Three runs leave two records, because the unknown command is not logged. Words are logged as
  // typed, "pd" and not "physical_drive".
  EXPECT_EQ(lines, (std::vector<std::string>{"kovexctl list pd --daemon-port " + port,
                                             "kovexctl version --daemon-port " + port}));
}

// A log that can't be opened is reported on standard error, but the command goes on and its status
// stays 0.
TEST_F(Entry, AMissingLogFolderCostsOnlyTheRecord) {
  std::filesystem::remove_all(r_.root().logs());
  r_.fake().SetReplyJson("PhysicalDriveList", "{}");
  RunResult res = r_.Run({"list", "pd", "--verbosity"});
  EXPECT_EQ(res.code, 0);
  EXPECT_NE(res.err.find(" write error: open "), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("kovexctl.log: no such file or directory\n"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("List physical drive successfully."), std::string::npos);
}

}  // namespace
}  // namespace kovexctl::testing
