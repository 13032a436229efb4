// The real kovexctl on a pseudo-terminal: the key prompt reads without echo
// and gives the terminal back as it found it (after Enter, Ctrl-C or a
// signal); the interactive create answers its menus as typed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ctl/tests/harness.h"

extern char** environ;

namespace kovexctl::testing {
namespace {

using namespace std::chrono_literals;

class Pty {
 public:
  Pty(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> args, envp;
    std::vector<std::string> a = argv;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    // The terminal side, held open to read its mode whatever the child does.
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return out_; }

  // Reads until `text` has been written since the last Expect.
  bool Expect(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text, mark_) == std::string::npos) {
      if (!ReadSome(end)) return false;
    }
    mark_ = out_.find(text, mark_) + text.size();
    return true;
  }
  void Send(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // The local modes of the terminal as the program sees them.
  tcflag_t LocalModes() {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t.c_lflag;
  }
  // Waits for a mode the program sets a moment after its prompt.
  bool WaitForModes(tcflag_t mask, tcflag_t want) {
    for (int i = 0; i < 500; ++i) {
      if ((LocalModes() & mask) == want) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Reads until the program ends (the terminal stays open on our side, so its
  // end shows only as the process's) and gives the wait status.
  int Finish() {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
      ReadSome(std::chrono::steady_clock::now() + 20ms);
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) ::waitpid(pid_, &status, 0);
    reaped_ = true;
    while (ReadSome(std::chrono::steady_clock::now() + 1ms)) {
    }
    return status;
  }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child has closed the terminal
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  bool reaped_ = false;
  std::string out_;
  size_t mark_ = 0;
};

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()); }
  std::unique_ptr<Pty> Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), KOVEXCTL_BIN);
    args.push_back("--daemon-port");
    args.push_back(std::to_string(server_.port()));
    return std::make_unique<Pty>(args, std::vector<std::string>{"KOVEX_ROOT=" + root_.path().string()});
  }
  TempRoot root_;
  FakeServerProcess server_{KOVEXCTL_FAKE_SERVER_BIN, root_, R"({
      "DriveGroupList": {"reply": {"drive_groups": [
        {"dg_id": 0, "mode": "DGM_RAID1", "block_num": "1000", "used_block_num": "1000"},
        {"dg_id": 1, "mode": "DGM_RAID5", "block_num": "2441406", "free_block_num": "2441406"}]}},
      "VirtualDriveCreate": {"reply": {"vd_id": 0}}})"};
};

TEST_F(Terminal, TheKeyIsReadWithoutEchoAndTheModeComesBack) {
  auto t = Ctl({"edit", "config", "sed", "nqn.2024-01.x"});
  const tcflag_t before = t->LocalModes();
  ASSERT_TRUE(before & ECHO);
  ASSERT_TRUE(t->Expect("Enter Key: ")) << t->output();
  ASSERT_TRUE(t->WaitForModes(ECHO | ICANON, 0)) << t->LocalModes();
  // Line feeds are ignored and backspace takes the last character back.
  t->Send("top sec\nX\x7fret\r");
  EXPECT_EQ(WEXITSTATUS(t->Finish()), 0) << t->output();
  EXPECT_EQ(t->output().find("sec"), std::string::npos) << t->output();
  // No line end follows the key.
  EXPECT_NE(t->output().find("Enter Key: Edit config successfully."), std::string::npos) << t->output();
  EXPECT_EQ(t->LocalModes(), before);
  EXPECT_NE(server_.RequestLog().find("\"range_key\":{\"0\":\"top secret\"}"), std::string::npos)
      << server_.RequestLog();
}

TEST_F(Terminal, CtrlCAndSignalsGiveTheTerminalBack) {
  auto t = Ctl({"edit", "config", "sed", "nqn.2024-01.x"});
  const tcflag_t before = t->LocalModes();
  ASSERT_TRUE(t->Expect("Enter Key: "));
  ASSERT_TRUE(t->WaitForModes(ECHO, 0));
  t->Send("abc\x03");
  EXPECT_EQ(WEXITSTATUS(t->Finish()), 3);
  EXPECT_NE(t->output().find("Edit config failed: Failed to read key"), std::string::npos) << t->output();
  EXPECT_EQ(t->LocalModes(), before);

  t = Ctl({"edit", "config", "sed", "nqn.2024-01.x"});
  ASSERT_TRUE(t->Expect("Enter Key: "));
  ASSERT_TRUE(t->WaitForModes(ECHO, 0));
  ::kill(t->pid(), SIGTERM);
  const int status = t->Finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(t->LocalModes(), before);
  EXPECT_EQ(server_.RequestLog().find("ConfigEdit"), std::string::npos);
}

TEST_F(Terminal, InteractiveCreateAsTyped) {
  auto t = Ctl({"icreate", "vd"});
  ASSERT_TRUE(t->Expect("? Select drive group:\r\n")) << t->output();
  ASSERT_TRUE(t->Expect("Enter a number (1-2) [1]: ")) << t->output();
  t->Send("2\r");
  ASSERT_TRUE(t->Expect("2\r\n"));  // typed answers echo as usual
  ASSERT_TRUE(t->Expect("? Virtual drive size (default: 9999998976): ")) << t->output();
  t->Send("\r");
  ASSERT_TRUE(t->Expect("? Create new virtual drive now? (y/N) ")) << t->output();
  t->Send("y\r");
  EXPECT_EQ(WEXITSTATUS(t->Finish()), 0) << t->output();
  EXPECT_NE(t->output().find("Icreate virtual drive VD0 in DG1 successfully."), std::string::npos) << t->output();
  EXPECT_NE(server_.RequestLog().find("VirtualDriveCreate {\"dg_id\":1,\"size\":\"9999998976\"}"),
            std::string::npos)
      << server_.RequestLog();
}

}  // namespace
}  // namespace kovexctl::testing
