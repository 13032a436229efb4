// Runs kovexctl in the test process against a fake server and captures what
// it prints, its exit status and its log file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "ctl/cli/context.h"
#include "ctl/tests/fake_kovex_api.h"

namespace kovexctl::testing {

struct RunResult {
  int code = 0;
  std::string out;
  std::string err;
};

// A temporary root folder with the install folder's logs/ and l10n/.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path logs() const;
  std::string ReadLog() const;
  void WriteFile(const std::filesystem::path& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct RunOptions {
  bool tty = false;                  // standard output is a terminal
  bool server_process = true;        // the process scan finds kovex_server
  std::optional<int> port;           // --daemon-port added unless the test names it
  std::string stdin_text;
  std::function<void(Ctx&)> setup;   // last changes to the run's context
};

inline RunOptions NoServer() {
  RunOptions o;
  o.server_process = false;
  return o;
}
inline RunOptions WithSetup(std::function<void(Ctx&)> f) {
  RunOptions o;
  o.setup = std::move(f);
  return o;
}
inline RunOptions OnPort(int port) {
  RunOptions o;
  o.port = port;
  return o;
}

class Runner {
 public:
  Runner();
  FakeKovexApi& fake() { return *fake_; }
  TempRoot& root() { return root_; }
  // kovexctl <args> --daemon-port <fake's port>
  RunResult Run(const std::vector<std::string>& args, const RunOptions& opt = {});
  // Without adding --daemon-port.
  RunResult RunRaw(const std::vector<std::string>& args, const RunOptions& opt = {});
  // The requests since the last call, liveness checks left out: "Method {json}"
  // per line.
  std::string Requests();

 private:
  TempRoot root_;
  std::unique_ptr<FakeKovexApi> fake_;
};

// The text of a golden file in ctl/testdata; with KOVEXCTL_UPDATE_GOLDEN set
// the file is written from `actual` instead.
std::string Golden(const std::string& name, const std::string& actual);

// The fake server as a process of its own, named kovex_server, answering
// from a script (FakeKovexApi::LoadScript) and logging every request.
class FakeServerProcess {
 public:
  FakeServerProcess(const std::string& program, const TempRoot& root, const std::string& script_json);
  ~FakeServerProcess();
  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string RequestLog() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// Runs a program and collects its output and status.
RunResult RunProcess(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra_env = {});

}  // namespace kovexctl::testing
