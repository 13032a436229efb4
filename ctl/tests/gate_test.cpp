// The liveness gate: no server process, a closed or wrong port, a wrong or
// late handshake, and the status each outcome ends with.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ctl/tests/harness.h"

namespace kovexctl::testing {
namespace {

// A loopback port nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Gate : public ::testing::Test {
 protected:
  void ExpectNotRunning(const RunResult& res) {
    EXPECT_EQ(res.code, 9);
    EXPECT_EQ(res.err, "List physical drive failed: KOVEX service is not running\n");
  }
  Runner r_;
};

TEST_F(Gate, NoServerProcessIsNeverDialled) {
  // A dial would go to a closed port and wait out a long time-out there, so
  // a run far shorter than that time-out shows that none was made, however
  // slow the machine.
  RunOptions opt = NoServer();
  opt.port = closed_port();
  opt.setup = [](Ctx& ctx) { ctx.settings.dial_timeout = std::chrono::seconds(60); };
  const auto t0 = std::chrono::steady_clock::now();
  RunResult res = r_.Run({"list", "pd", "--format", "json"}, opt);
  ExpectNotRunning(res);
  EXPECT_EQ(res.out,
            "{\n    \"ErrorCode\": 9,\n    \"ErrorMessage\": \"KOVEX service is not running\",\n"
            "    \"Result\": null\n}\n");
  EXPECT_TRUE(r_.fake().Calls().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST_F(Gate, AnUnreadableProcessListSkipsTheProcessCheck) {
  r_.fake().SetReplyJson("PhysicalDriveList", "{}");
  RunResult res = r_.Run({"list", "pd"}, WithSetup([](Ctx& ctx) {
    ctx.settings.list_processes = [] { return std::optional<std::vector<std::string>>(); };
  }));
  EXPECT_EQ(res.code, 0) << res.err;
}

TEST_F(Gate, AServerOnAnotherPortIsNotRunning) {
  const int port = closed_port();
  RunResult res = r_.Run({"list", "pd"}, OnPort(port));
  ExpectNotRunning(res);
  EXPECT_TRUE(r_.fake().Calls().empty());
  r_.fake().SetReplyJson("PhysicalDriveList", "{}");
  EXPECT_EQ(r_.Run({"list", "pd"}).code, 0);  // with the right --daemon-port it works
}

TEST_F(Gate, TheHandshakeMustCombineTheSeed) {
  r_.fake().SetPing(FakeKovexApi::PingMode::Echo);
  ExpectNotRunning(r_.Run({"list", "pd"}));
  ASSERT_EQ(r_.fake().Calls().size(), 1u);
  EXPECT_EQ(r_.fake().Calls()[0].method, "Ping");
  EXPECT_NE(r_.fake().Calls()[0].request.find("\"seed\":"), std::string::npos);
  r_.fake().SetPing(FakeKovexApi::PingMode::Error);
  ExpectNotRunning(r_.Run({"list", "pd"}));
  r_.fake().SetPing(FakeKovexApi::PingMode::Handshake);
  r_.fake().SetDelay("Ping", std::chrono::milliseconds(300));
  ExpectNotRunning(r_.Run({"list", "pd"}, WithSetup([](Ctx& ctx) {
    ctx.settings.ping_deadline = std::chrono::milliseconds(50);
  })));
  r_.fake().ClearLog();
  r_.fake().SetDelay("Ping", std::chrono::milliseconds(0));
  r_.fake().SetReplyJson("PhysicalDriveList", "{}");
  EXPECT_EQ(r_.Run({"list", "pd"}).code, 0);
  const auto calls = r_.fake().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Ping");
  EXPECT_EQ(calls[1].method, "PhysicalDriveList");
}

TEST_F(Gate, EveryGatedFamilyChecks) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"create", "vd", "0"}, {"describe", "pd", "0"}, {"describe", "cc"}, {"list", "event"},
           {"icreate", "dg"}, {"delete", "pd", "0"}}) {
    RunResult res = r_.Run(args, NoServer());
    EXPECT_EQ(res.code, 9) << args[0];
    EXPECT_NE(res.err.find("failed: KOVEX service is not running"), std::string::npos);
  }
  // The argument checks come after the gate.
  RunResult res = r_.Run({"create", "vd"}, NoServer());
  EXPECT_EQ(res.err, "Create virtual drive failed: KOVEX service is not running\n");
}

}  // namespace
}  // namespace kovexctl::testing
