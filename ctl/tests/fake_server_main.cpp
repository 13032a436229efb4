// The fake KovexAPI server as a process of its own, named kovex_server, for
// the tests that run the real kovexctl executable:
//   kovex_server --port-file F [--script S] [--log L]
// It writes its port to F once it listens and serves until it is killed.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ctl/tests/fake_kovex_api.h"

int main(int argc, char** argv) {
  std::string port_file, script, log;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--port-file") port_file = argv[i + 1];
    if (k == "--script") script = argv[i + 1];
    if (k == "--log") log = argv[i + 1];
  }
  if (argc == 2 && std::string(argv[1]) == "-v") {
    std::cout << "fake kovex_server\n";
    return 0;
  }
  kovexctl::testing::FakeKovexApi api;
  if (!script.empty()) {
    std::ifstream in(script);
    std::stringstream buf;
    buf << in.rdbuf();
    api.LoadScript(buf.str());
  }
  if (!log.empty()) api.LogToFile(log);
  {
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << api.port() << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
