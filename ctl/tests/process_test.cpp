// The real kovexctl executable against the fake server run as a process
// named kovex_server: the process scan, the exit status a shell sees, the log
// record, and completion in a real bash.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ctl/tests/harness.h"

namespace kovexctl::testing {
namespace {

namespace fs = std::filesystem;

class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()); }
  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), KOVEXCTL_BIN);
    args.push_back("--daemon-port");
    args.push_back(std::to_string(server_.port()));
    return RunProcess(args, {"KOVEX_ROOT=" + root_.path().string()});
  }

  TempRoot root_;
  FakeServerProcess server_{KOVEXCTL_FAKE_SERVER_BIN, root_, R"({
      "PhysicalDriveCreate": {"reply": {"pds": [
        {"pd_id": 0, "guid": "nqn.a", "reqname": "nqn.a"},
        {"pd_id": -1, "code": 6, "error_message": "exists", "reqname": "nqn.b"}]}},
      "PhysicalDriveListID": {"reply": {"pd_ids": [0, 1, 2]}},
      "PhysicalDriveList": {"reply": {"physical_drives": [
        {"pd_id": 0, "dg_id": -1, "slot_id": -1, "guid": "nqn.a", "sector_num": "2048",
         "state": "PDS_UNCONFIGURED_GOOD", "numa_node": -1}]}}})"};
};

TEST_F(ServerProcess, TheScanFindsTheServerAndTheShellSeesTheLowByte) {
  RunResult res = Ctl({"list", "pd"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.out.find("│     0 │ N/A   │"), std::string::npos) << res.out;
  res = Ctl({"create", "pd", "nqn.a", "nqn.b"});
  // Status 1001 reaches a POSIX shell as 1001 mod 256.
  EXPECT_EQ(res.code, 1001 % 256);
  EXPECT_EQ(res.err,
            "Create physical drive failed: Failed to create some PD(s)\n"
            "Create physical drive PD0 (nqn.a) successfully.\n"
            "Create physical drive nqn.b failed: exists\n");
  const std::string requests = server_.RequestLog();
  EXPECT_NE(requests.find("PhysicalDriveList {\"dg_id\":-1,\"all\":true}\n"), std::string::npos);
  EXPECT_NE(requests.find("PhysicalDriveCreate {\"nvme_devs\":[\"nqn.a\",\"nqn.b\"]"),
            std::string::npos);

  // One record per run, each with its own process number.
  const std::string log = root_.ReadLog();
  const std::regex rec(R"(\] \[INFO\] kovexctl\[(\d+)\] \S*kovexctl (list pd|create pd nqn.a nqn.b) --daemon-port \d+)");
  std::set<std::string> pids;
  int records = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), rec), end; it != end; ++it) {
    pids.insert((*it)[1].str());
    ++records;
  }
  EXPECT_EQ(records, 2) << log;
  EXPECT_EQ(pids.size(), 2u);
}

TEST_F(ServerProcess, BashCompletesTheCommandLine) {
  // complete -p shows the binding; calling the function as bash would gives
  // the candidates of `kovexctl list <TAB>` and of a live argument.
  const fs::path bin_dir = fs::path(KOVEXCTL_BIN).parent_path();
  const std::string script = R"SH(
set -e
source <(kovexctl completion bash)
complete -p kovexctl
complete_line() {
  COMP_WORDS=("$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
  __kovexctl_complete kovexctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  echo "[${COMPREPLY[*]}]"
}
complete_line kovexctl list ""
complete_line kovexctl list ph
complete_line kovexctl l
complete_line kovexctl create dg --daemon-port "$PORT" RAID5 0 ""
)SH";
  RunResult res = RunProcess({"bash", "--norc", "--noprofile", "-c", script},
                             {"PATH=" + bin_dir.string() + ":/usr/bin:/bin",
                              "KOVEX_ROOT=" + root_.path().string(),
                              "PORT=" + std::to_string(server_.port())});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out,
            "complete -F __kovexctl_complete kovexctl\n"
            "[drive_group event nvme_drive physical_drive virtual_drive]\n"
            "[physical_drive]\n"
            "[list]\n"
            "[2 1]\n");
}

}  // namespace
}  // namespace kovexctl::testing
