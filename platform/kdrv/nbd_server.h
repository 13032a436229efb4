#pragma once
// A virtual drive as an NBD export on a UNIX socket: the newstyle handshake
// with fixed newstyle option haggling (EXPORT_NAME, INFO, GO, LIST, ABORT;
// the others answered unsupported), then simple replies to read, write
// (FUA), flush, trim, write-zeroes and disconnect. Requests of a connection
// run concurrently: data moves between the socket and kernel-pool pages,
// which become commands on the drive group's queues.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kdrv/dg_io.h"

namespace kxsim {

class NbdExport {
 public:
  // Listens at `socket_path` (its folder is made, readable by the owner only;
  // a stale socket there is replaced). Empty with `error` set on failure.
  static std::unique_ptr<NbdExport> start(const std::string& socket_path, const std::string& name,
                                          std::shared_ptr<VdVolume> volume, std::string* error);
  ~NbdExport();
  NbdExport(const NbdExport&) = delete;
  NbdExport& operator=(const NbdExport&) = delete;

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  size_t connections() const;
  // Closes the listener and every connection; what is in flight is answered
  // (or dropped with the connection). The socket file is removed.
  void stop();

  static constexpr uint32_t kMaxPayload = 32u << 20;

 private:
  struct Conn;
  NbdExport() = default;
  void accept_loop();
  void serve(const std::shared_ptr<Conn>& c);

  std::string path_;
  std::string name_;
  std::shared_ptr<VdVolume> vol_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace kxsim
