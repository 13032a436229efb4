#pragma once
// The control socket of a running simulated machine ($KOVEX_ROOT/run/kxsim.sock):
// one JSON request per line, one JSON reply per line.
#include <atomic>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace kxsim {

class Machine;

class ControlServer {
 public:
  ControlServer(Machine& m, std::string path) : m_(m), path_(std::move(path)) {}
  ~ControlServer();
  bool start();
  const std::string& path() const { return path_; }

 private:
  void serve();
  void handle(int fd);

  Machine& m_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// True when a machine serves `socket_path`: a connection to it is accepted.
// A socket file left by a machine that ended accepts none.
bool control_socket_answers(const std::string& socket_path);

// One request to the machine at `socket_path`; on a transport failure
// returns a null value and sets `error`.
nlohmann::json control_call(const std::string& socket_path, const nlohmann::json& request, std::string* error);

}  // namespace kxsim
