/*
 * Serves a simulated machine over a Unix stream socket and holds the client side of the same line
 * protocol. start() binds the socket and runs serve() on a thread that takes one connection at a
 * time; handle() answers its lines through Machine::control until the client closes. Both sides
 * share read_line and write_all, with a newline ending each message. The destructor wakes the
 * thread through a pipe and joins it before it closes the descriptors.
 */
#include "platform/machine/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/machine/machine.h"

namespace kxsim {
namespace {

bool make_address(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with the 108-byte sun_path of Linux, 107
  // characters are the longest that fit.
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
    // process.
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one line (without its end); false at the end of the stream.
bool read_line(int fd, std::string* buf, std::string* line) {
  for (;;) {
    auto nl = buf->find('\n');
    if (nl != std::string::npos) {
      *line = buf->substr(0, nl);
      // Bytes past the newline stay in buf for the next call, so the caller must pass the same
      // buffer for the whole connection.
      buf->erase(0, nl + 1);
      return true;
    }
    if (buf->size() > (1u << 20)) return false;  // no request is this long
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace

ControlServer::~ControlServer() {
  if (wake_[1] >= 0) {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
  // Joined before the descriptors are closed, or serve() could poll a number that has been reused.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool ControlServer::start() {
  sockaddr_un a;
  if (!make_address(path_, &a)) {
    spdlog::error("kxsim: control socket path too long: {}", path_);
    return false;
  }
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    spdlog::error("kxsim: cannot serve {}: {}", path_, std::strerror(errno));
    return false;
  }
  // Only the owner drives the machine.
  ::chmod(path_.c_str(), 0600);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void ControlServer::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // While this client is served, further ones wait in the listen backlog.
    handle(fd);
    ::close(fd);
  }
}

void ControlServer::handle(int fd) {
  std::string buf, line;
  while (read_line(fd, &buf, &line)) {
    nlohmann::json reply;
    // Exceptions are off: a malformed line gives a discarded value and an error reply, and the
    // connection stays open.
    auto req = nlohmann::json::parse(line, nullptr, false);
    if (req.is_discarded())
      reply = {{"ok", false}, {"error", "not a JSON request"}};
    else
      reply = m_.control(req);
    // dump() without indentation puts no newline in the text, since JSON escapes those inside
    // strings, so one reply is one line.
    if (!write_all(fd, reply.dump() + "\n")) return;
  }
}

bool control_socket_answers(const std::string& socket_path) {
  sockaddr_un a;
  if (!make_address(socket_path, &a)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return answers;
}

nlohmann::json control_call(const std::string& socket_path, const nlohmann::json& request, std::string* error) {
  sockaddr_un a;
  if (!make_address(socket_path, &a)) {
    if (error) *error = "socket path too long: " + socket_path;
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is read before close(), which may change it.
    if (error) *error = "no simulated machine at " + socket_path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  std::string buf, line;
  nlohmann::json reply;
  if (!write_all(fd, request.dump() + "\n") || !read_line(fd, &buf, &line)) {
    if (error) *error = "the simulated machine closed the connection";
  } else {
    reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_discarded()) {
      if (error) *error = "bad reply from the simulated machine";
      reply = nullptr;
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace kxsim
