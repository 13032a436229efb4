// Starts the built kovex_server in a temporary root, as an administrator or
// the service manager would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../host_test_support.h"
#include "platform/machine/control_socket.h"
#include "server/base/version.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class KovexServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kovex_proc_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    kxsim::reset();
    kxsim::set_root(root_.string());
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts the server with `args`; its standard output goes to out.txt.
  void spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_store{"KOVEX_ROOT=" + root_.string()};
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("KOVEX_ROOT=", 0) == 0 || kv.rfind("KOVEX_MACHINE=", 0) == 0 || kv.rfind("KXSIM_SERVICE=", 0) == 0)
        continue;
      env_store.push_back(kv);
    }
    for (auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store{KOVEX_SERVER_EXE};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (root_ / "out.txt").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits for the process; its exit status, or -1000 - signal.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  int run(const std::vector<std::string>& args) {
    spawn(args);
    return wait_exit();
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string out() { return read(root_ / "out.txt"); }
  fs::path logs() { return root_ / "Program Files" / "Tessavolt" / "logs"; }
  std::string server_log() { return read(logs() / "kovex_server.log"); }
  bool wait_for_log(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (server_log().find(text) != std::string::npos) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(KovexServerProcess, VersionPrintsOnlyTheVersionLine) {
  ASSERT_EQ(run({"-v"}), 0);
  std::string text = out();
  EXPECT_EQ(text, std::string(kovex_version_string()) + "\n");
  EXPECT_NE(server_log().find("========KovexServer startup!========"), std::string::npos);
  std::string banner = read(logs() / "kovex_server.stdout.log");
  EXPECT_EQ(banner.rfind("========[", 0), 0u) << banner;
  // The words are compared without regard to case; each run appends a banner.
  ASSERT_EQ(run({"-V"}), 0);
  EXPECT_EQ(out(), std::string(kovex_version_string()) + "\n");
  // The console sink writes into the same file, after the dated banner.
  std::string twice = read(logs() / "kovex_server.stdout.log");
  size_t first = twice.find("========["), second = twice.find("========[", first + 1);
  EXPECT_NE(second, std::string::npos) << twice;
  EXPECT_EQ(twice.find("========[", second + 1), std::string::npos) << twice;
  EXPECT_NE(twice.find("========KovexServer startup!========", first), std::string::npos) << twice;
}

TEST_F(KovexServerProcess, InstallTwiceThenUninstall) {
  ASSERT_EQ(run({"install"}), 0);
  EXPECT_NE(server_log().find("Service installed successfully"), std::string::npos);
  auto rec = kxsim::find_service("KovexServer");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->display_name, "KovexServer");
  EXPECT_NE(rec->binary_path.find("kovex_server"), std::string::npos);
  ASSERT_EQ(run({"INSTALL"}), 0);
  EXPECT_NE(server_log().find("CreateService failed: 1073"), std::string::npos);
  EXPECT_NE(server_log().find("Kovex service installed"), std::string::npos);
  ASSERT_EQ(run({"uninstall"}), 0);
  EXPECT_EQ(out(), "Service deleted successfully\n");
  EXPECT_FALSE(kxsim::find_service("KovexServer").has_value());
  ASSERT_EQ(run({"uninstall"}), 0);
  EXPECT_EQ(out(), "OpenService failed (1060)\n");
  EXPECT_NE(server_log().find("Kovex service uninstalled"), std::string::npos);
}

TEST_F(KovexServerProcess, NoWordOutsideAServiceStartFails) {
  for (auto args : {std::vector<std::string>{}, {"-p"}, {"bogus"}}) {
    fs::remove(root_ / "eventlog.jsonl");
    ASSERT_EQ(run(args), 0);
    EXPECT_NE(server_log().find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos);
    auto entries = kxsim::event_log_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "KovexServer");
    EXPECT_EQ(entries[0].event_id, 0xC0020001u);
    EXPECT_EQ(entries[0].strings,
              (std::vector<std::string>{"KovexServer", "StartServiceCtrlDispatcher failed with 1063"}));
  }
}

TEST_F(KovexServerProcess, DebugServesHealthAndStopsOnCtrlC) {
  spawn({"debug", "-p", "6000"});  // -p has no effect in console mode
  ASSERT_TRUE(wait_for_log("Server listening on 127.0.0.1:50056")) << server_log();
  EXPECT_EQ(host_test::health_status("127.0.0.1:50056"), 1);
  std::string services = host_test::reflection_list_reply("127.0.0.1:50056");
  EXPECT_NE(services.find("grpc.health.v1.Health"), std::string::npos);
  EXPECT_NE(services.find("grpc.reflection.v1alpha.ServerReflection"), std::string::npos);
  ::kill(pid_, SIGINT);
  EXPECT_EQ(wait_exit(), 0);
  std::string log = server_log();
  size_t banner = log.find("========KovexServer startup!========");
  size_t starting = log.find("Kovex Server starting v");
  size_t listening = log.find("Server listening on 127.0.0.1:50056");
  size_t down = log.find("Shutting down...");
  ASSERT_NE(down, std::string::npos) << log;
  EXPECT_LT(banner, starting);
  EXPECT_LT(starting, listening);
  EXPECT_LT(listening, down);
}

TEST_F(KovexServerProcess, ServiceStartedByTheManagerStopsOnItsControl) {
  ASSERT_EQ(run({"install"}), 0);
  // -p takes the leading digits of its value (and the word any case).
  spawn({"-P", "50056abc"}, {std::string(kxsim::kServiceStartEnv) + "=KovexServer"});
  ASSERT_TRUE(wait_for_log("Server listening on 127.0.0.1:50056")) << server_log();
  EXPECT_EQ(host_test::health_status("127.0.0.1:50056"), 1);
  std::string err;
  auto reply = kxsim::control_call((root_ / "run" / "kxsim.sock").string(), {{"cmd", "service"}, {"control", "stop"}},
                                   &err);
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_EQ(wait_exit(), 0);
  std::string log = server_log();
  EXPECT_NE(log.find("Service control: 1"), std::string::npos) << log;
  EXPECT_LT(log.find("Service control: 1"), log.find("Shutting down..."));
  EXPECT_EQ(log.find("ChangeServiceConfig2 failed"), std::string::npos) << log;
  EXPECT_EQ(kxsim::find_service("KovexServer")->preshutdown_timeout_ms, 120000u);
}

TEST_F(KovexServerProcess, DebugWithoutTheDriverInterfacesExitsWithTheirCode) {
  struct Case {
    const char* driver;
    const char* message;
  };
  const Case cases[] = {
      {"driver:\n  interfaces: []\n", "Failed to open kovex kernel interface"},
      {"driver:\n  interfaces:\n    - openable: false\n", "Failed to open kovex kernel interface"},
      {"driver:\n  virtual_nvme: false\n", "Failed to open kovex virtaul-nvme kernel interface"},
  };
  for (const auto& tc : cases) {
    fs::remove_all(logs());
    fs::path machine = root_ / "machine.yaml";
    std::ofstream(machine) << tc.driver;
    spawn({"debug"}, {"KOVEX_MACHINE=" + machine.string()});
    EXPECT_EQ(wait_exit(), 256 - 19) << tc.driver;  // -19 as an exit status
    EXPECT_NE(server_log().find(tc.message), std::string::npos) << server_log();
    EXPECT_EQ(server_log().find("Server listening"), std::string::npos);
  }
}

}  // namespace
