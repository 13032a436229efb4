// Resident memory of an idle `kovex_server debug` on the default machine
// (the CPU device stands in for the GPU), with an empty configuration and
// with a restored RAID5 group, against the 256 MiB the server may hold idle.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../process_tests/seed_machine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr double kBudgetMiB = 256;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Starts the server in `root`, waits until it serves and has been idle for two
// seconds, and returns its resident memory in KiB (-1 when it did not come up).
long idle_resident_kib(const fs::path& root) {
  std::vector<std::string> env{"KOVEX_ROOT=" + root.string()};
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("KOVEX_ROOT=", 0) != 0 && kv.rfind("KOVEX_MACHINE=", 0) != 0) env.push_back(kv);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = KOVEX_SERVER_EXE, word = "debug";
  char* argv[] = {exe.data(), word.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) != 0) return -1;
  const fs::path log = root / "Program Files" / "Tessavolt" / "logs" / "kovex_server.log";
  long kib = -1;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120); std::chrono::steady_clock::now() < end;) {
    if (read(log).find("Server listening on") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      kib = resident_kib(pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return kib;
}

void run(benchmark::State& state, bool seeded) {
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("kovex_membench_" + std::to_string(rd()));
  fs::create_directories(root);
  if (seeded) {
    const std::string err = kovex_seed::seed_default_machine(root.string());
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      fs::remove_all(root);
      return;
    }
  }
  long kib = -1;
  for (auto _ : state) kib = idle_resident_kib(root);
  fs::remove_all(root);
  if (kib < 0) {
    state.SkipWithError("the server did not come up");
    return;
  }
  state.counters["resident_mib"] = kib / 1024.0;
  state.counters["of_budget"] = kib / 1024.0 / kBudgetMiB;
}

void BM_IdleServerEmptyConfiguration(benchmark::State& state) { run(state, false); }
void BM_IdleServerRestoredGroup(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_IdleServerEmptyConfiguration)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleServerRestoredGroup)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
