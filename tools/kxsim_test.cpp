// Runs the kxsim tool against a machine booted in a temporary root.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "platform/machine/machine.h"
#include "platform/machine/machine_test_util.h"

namespace kxsim {
namespace {

// Runs the tool as a child process and checks its exit status and printed text, often against a
// Machine living in the test process. Each call to run() fills one ToolRun. Tests that boot a
// machine pass its temporary root through --root, so both processes work on the same machine and a
// change made by one can be checked from the other. The machine pointer must stay alive for as
// long as the tool is expected to find it.
struct ToolRun {
  int status;
  std::string out;
};

// The tool falls back on KOVEX_ROOT and KOVEX_MACHINE; the caller's values
// (make test exports a root of its own) must not choose its machine here.
ToolRun run(const std::string& args) {
  // The shell splits args into words, and 2>&1 folds error messages into out, so tests can search
  // both streams in one string.
  std::string cmd = "env -u KOVEX_ROOT -u KOVEX_MACHINE " + std::string(KXSIM_TOOL) + " " + args + " 2>&1";
  ToolRun r{-1, {}};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // Output has been read to its end by now, so the child can't block on a full pipe while pclose
  // waits for it.
  int st = ::pclose(p);
  // An abnormal end becomes -1, which no exit code (0 to 255) can equal.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(KxsimToolTest, ListsTheEmbeddedDefaultMachine) {
  ToolRun r = run("machine");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Machine: Tessavolt KX Simulated Server"), std::string::npos) << r.out;
  for (const char* name : {"nvme0", "nvme1", "nvme2", "nvme3", "sys0"}) EXPECT_NE(r.out.find(name), std::string::npos) << name;
  EXPECT_NE(r.out.find("(system disk)"), std::string::npos);
  EXPECT_NE(r.out.find("GPU: NVIDIA RTX 4000 Ada Generation"), std::string::npos);
  ToolRun y = run("machine --yaml");
  // Whole-string equality: an extra header or a warning on stderr would fail this too.
  EXPECT_EQ(y.out, default_machine_yaml());
}

TEST(KxsimToolTest, ListsPullsAndReturnsOnARunningMachine) {
  test::TempRoot root;
  std::string err;
  auto m = Machine::boot(default_machine(), root.path, &err);
  ASSERT_TRUE(m) << err;
  std::string at = "--root " + root.path + " ";

  ToolRun l = run(at + "list");
  ASSERT_EQ(l.status, 0) << l.out;
  EXPECT_NE(l.out.find("Driver: version 1.0.0-sim, 16 cpus"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("nqn.2024-01.com.tessavolt:sim-ssd-2"), std::string::npos);

  ToolRun p = run(at + "pull nvme2");
  EXPECT_EQ(p.status, 0) << p.out;
  // Index 3 is nvme2 in the default machine; the digit in the name is not the index.
  EXPECT_FALSE(m->drives()[3].present);
  ToolRun again = run(at + "pull nvme2");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("already pulled"), std::string::npos);
  ToolRun j = run(at + "--json list");
  auto doc = nlohmann::json::parse(j.out);
  // Without this flag, a listing that lacked nvme2 would skip the check in the loop and pass.
  bool seen = false;
  for (const auto& d : doc["drives"])
    if (d["name"] == "nvme2") {
      seen = true;
      EXPECT_FALSE(d["present"].get<bool>());
    }
  EXPECT_TRUE(seen);
  EXPECT_EQ(run(at + "return nvme2").status, 0);
  EXPECT_TRUE(m->drives()[3].present);

  EXPECT_EQ(run(at + "event reset nvme1 --pad 2").status, 0);
  ToolRun dev = run(at + "list --devices");
  EXPECT_NE(dev.out.find("ROOT\\KOVEXLABS\\0000  [Kovex Virtual NVMe Adapter]"), std::string::npos) << dev.out;
  EXPECT_NE(dev.out.find("{952826e2-f467-4f78-bb22-a3efc86c4a1d}"), std::string::npos);
  // An unknown event kind exits with 2, whereas a drive that doesn't exist, as with nvme9 below,
  // exits with 1.
  EXPECT_EQ(run(at + "event sideways nvme1").status, 2);
  ToolRun n = run(at + "nbd 1 2");
  EXPECT_EQ(n.out, root.path + "/run/nbd/dg1-vd2.sock (no such VD yet)\n");
  EXPECT_EQ(run(at + "pull nvme9").status, 1);
  // Ends the machine while its root directory still exists, so status 3 means no machine is
  // running there.
  m.reset();
  ToolRun gone = run(at + "list");
  EXPECT_EQ(gone.status, 3);
  EXPECT_NE(gone.out.find("no simulated machine"), std::string::npos);
}

TEST(KxsimToolTest, SelfEncryptingDriveKnobs) {
  test::TempRoot root;
  std::string err;
  // Only n0 has an opal section; n1 is the plain drive that the last check needs.
  auto plan = parse_machine(R"(
driver: {poll_threads: false}
drives:
  - {name: n0, size: 256MiB, driver: product, serial: S0, opal: {admin1_password: pw}}
  - {name: n1, size: 256MiB}
)", &err);
  ASSERT_TRUE(plan) << err;
  auto m = Machine::boot(*plan, root.path, &err);
  ASSERT_TRUE(m) << err;
  std::string at = "--root " + root.path + " ";
  auto opal = m->opal("n0");
  // Starts unlocked, so that the lock command below has a state to change.
  opal->set_global_range_locked(false, false);

  ToolRun l = run(at + "list");
  EXPECT_NE(l.out.find("SED"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("unlocked"), std::string::npos) << l.out;
  EXPECT_EQ(run(at + "opal lock n0").status, 0);
  EXPECT_TRUE(opal->read_locked() && opal->write_locked());
  ToolRun st = run(at + "opal state n0");
  EXPECT_EQ(st.out, "locking enabled, reads locked, writes locked, no session\n");

  EXPECT_EQ(run(at + "opal faults n0 --refuse-set --session-status 1 --fail-sends 2").status, 0);
  NvmeOpalFaults f = opal->faults();
  EXPECT_TRUE(f.refuse_set);
  EXPECT_EQ(f.session_status, std::optional<uint8_t>(1));
  EXPECT_EQ(f.fail_sends, 2);
  // Giving no flags resets the faults, which also sets up the check after the rejected command.
  EXPECT_EQ(run(at + "opal faults n0").status, 0);
  EXPECT_FALSE(opal->faults().refuse_set);
  // 300 exceeds the uint8_t limit of 255 and would wrap to 44. The valid --refuse-set beside it
  // must not take effect either.
  ToolRun bad = run(at + "opal faults n0 --session-status 300 --refuse-set");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("--session-status"), std::string::npos) << bad.out;
  EXPECT_FALSE(opal->faults().refuse_set);

  uint8_t d0[2048];
  // Puts a Discovery exchange in the journal, which --clear then prints before emptying.
  ASSERT_TRUE(opal->recv(1, 1, d0, sizeof d0));
  ToolRun j = run(at + "opal journal n0 --clear");
  EXPECT_EQ(j.status, 0);
  EXPECT_NE(j.out.find("CALL"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("Discovery"), std::string::npos) << j.out;
  EXPECT_TRUE(opal->journal().empty());
  ToolRun plain = run(at + "opal lock n1");
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.out.find("not a self-encrypting drive"), std::string::npos) << plain.out;
}

}  // namespace
}  // namespace kxsim
