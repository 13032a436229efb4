/*
 * Serves one disk volume to network block device clients over a Unix stream socket. An acceptor
 * thread polls the listening socket and a wake descriptor, and gives each client a Conn with its
 * own reader thread, which negotiates options in serve and then turns requests into volume
 * commands. Completions come back through callbacks into Conn::post, which either sends the answer
 * at once or queues it for that client's writer thread. Conn::mu guards the queue, the in-flight
 * count and the end flags, while the export's own mutex guards the client list. Request data stays
 * in pool pages, and each path has to give these back exactly once.
 */
#include "platform/kdrv/nbd_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "platform/nvme/nvme_defs.h"

namespace kxsim {
namespace {

// The protocol's numbers (big-endian on the wire).
constexpr uint64_t kNbdMagic = 0x4e42444d41474943ull;       // "NBDMAGIC"
constexpr uint64_t kOptMagic = 0x49484156454F5054ull;       // "IHAVEOPT"
constexpr uint64_t kOptReplyMagic = 0x0003e889045565a9ull;
constexpr uint32_t kRequestMagic = 0x25609513;
constexpr uint32_t kSimpleReplyMagic = 0x67446698;

constexpr uint16_t kFlagFixedNewstyle = 1, kFlagNoZeroes = 2;
constexpr uint32_t kClientFixedNewstyle = 1, kClientNoZeroes = 2;

constexpr uint32_t kOptExportName = 1, kOptAbort = 2, kOptList = 3, kOptInfo = 6, kOptGo = 7;
constexpr uint32_t kRepAck = 1, kRepServer = 2, kRepInfo = 3;
constexpr uint32_t kRepErrUnsup = 0x80000001, kRepErrInvalid = 0x80000003, kRepErrUnknown = 0x80000006,
                   kRepErrTooBig = 0x80000009;
constexpr uint16_t kInfoExport = 0, kInfoName = 1, kInfoBlockSize = 3;

constexpr uint16_t kTxHasFlags = 1, kTxSendFlush = 4, kTxSendFua = 8, kTxSendTrim = 32, kTxSendWriteZeroes = 64,
                   kTxCanMultiConn = 256;
// The bits add up to 365. Each one is a promise to clients that the command branches in serve have
// to keep, so a bit and its branch change together.
constexpr uint16_t kTxFlags = kTxHasFlags | kTxSendFlush | kTxSendFua | kTxSendTrim | kTxSendWriteZeroes | kTxCanMultiConn;

// A type that is not listed here falls through to the EINVAL answer at the end of the request
// loop.
constexpr uint16_t kCmdRead = 0, kCmdWrite = 1, kCmdDisc = 2, kCmdFlush = 3, kCmdTrim = 4, kCmdWriteZeroes = 6;
// NO_HOLE needs nothing: zeroes are always written, whether a hole results is the medium's.
constexpr uint16_t kCmdFlagFua = 1, kCmdFlagFastZero = 16;

// These go onto the wire as they are, so they are fixed numbers and not the host's errno macros.
constexpr uint32_t kEIO = 5, kENOMEM = 12, kEINVAL = 22, kENOSPC = 28, kENOTSUP = 95;

// Bounds the buffer that an option's client-supplied length can make the handshake allocate.
constexpr uint32_t kMaxOption = 64 * 1024;
constexpr size_t kPage = 4096;

// Works byte by byte, so neither the alignment of p nor the host's byte order matters.
uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
// The casts come before the shifts because a byte promotes to int, and a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Returns false both on an error and when the peer closes early, so callers treat the two alike.
// The loop is needed because even with MSG_WAITALL a signal can cut a receive short.
bool read_full(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Moves past `done` bytes of a vector transfer: the entries fully moved are
// skipped, the next one is trimmed.
void consume(std::vector<iovec>& iov, size_t& first, size_t done) {
  // With entries of 16 and 4096 bytes and done = 20, entry 0 is used up, entry 1 moves on by 4 and
  // keeps 4092, and first becomes 1.
  while (done > 0 && first < iov.size()) {
    size_t k = std::min(done, iov[first].iov_len);
    iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + k;
    iov[first].iov_len -= k;
    done -= k;
    if (iov[first].iov_len == 0) ++first;
  }
}

// Takes the vector by value because consume edits its entries. These must not be empty: a receive
// into no space returns 0, which counts here as the end of the stream.
bool readv_full(int fd, std::vector<iovec> iov) {
  size_t first = 0;
  while (first < iov.size()) {
    msghdr m{};
    m.msg_iov = iov.data() + first;
    m.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t r = ::recvmsg(fd, &m, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    consume(iov, first, static_cast<size_t>(r));
  }
  return true;
}

enum class Sent { all, full, failed };
// Sends `iov` from entry `first` on, counting the bytes in *sent. Without
// `wait` it stops where the socket is full (full).
Sent send_iov(int fd, std::vector<iovec>& iov, size_t first, bool wait, size_t* sent) {
  while (first < iov.size()) {
    // Empty entries are stepped over first, since a send of nothing returns 0 and would be taken
    // for a failure below.
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr m{};
    m.msg_iov = iov.data() + first;
    m.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    // MSG_NOSIGNAL turns a client that has gone away into an error return; otherwise SIGPIPE would
    // by default end the whole process.
    ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::full;
    if (r <= 0) return Sent::failed;
    if (sent) *sent += static_cast<size_t>(r);
    consume(iov, first, static_cast<size_t>(r));
  }
  return Sent::all;
}

bool writev_full(int fd, std::vector<iovec> iov) { return send_iov(fd, iov, 0, true, nullptr) == Sent::all; }

bool write_full(int fd, const std::vector<uint8_t>& b) {
  return writev_full(fd, {iovec{const_cast<uint8_t*>(b.data()), b.size()}});
}

// Discards n bytes of a request the server refuses.
bool skip(int fd, uint64_t n) {
  // A large refused payload is read in pieces of at most 64 KiB, so its length does not decide how
  // much memory is used.
  std::vector<uint8_t> sink(std::min<uint64_t>(n, 1 << 16));
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, sink.size()));
    if (!read_full(fd, sink.data(), k)) return false;
    n -= k;
  }
  return true;
}

// Every nonzero completion status becomes the same I/O error for the client.
uint32_t errno_of(uint16_t status) { return status == 0 ? 0 : kEIO; }

}  // namespace

// One client. The reader thread takes requests off the socket and starts
// them. An answer goes out on the thread that finishes it when no other is
// being sent, it is small and the socket takes it at once (a wake of the
// writer saved; that thread, the one that took the group's answers, must not
// wait on a client); otherwise answers queue up for the writer thread in the
// order they finish.
struct NbdExport::Conn {
  // Closed by accept_loop or stop, and only after both threads are joined, so the number cannot be
  // reused while one of them still uses it.
  int fd = -1;
  std::shared_ptr<VdVolume> vol;
  std::shared_ptr<KernPagePool> pool;
  std::thread reader, writer;

  struct Reply {
    uint64_t handle = 0;
    uint32_t error = 0;
    std::vector<uint64_t> pages;  // read data in kernel-pool pages ...
    size_t skip = 0, len = 0;     // ... from byte `skip` of the first, `len` bytes
    std::vector<uint8_t> data;    // or here
    size_t sent = 0;              // bytes of it on the socket already
  };
  // Guards all the fields below it. It is not held during a send; the sending flag keeps other
  // threads off the socket then.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Reply> replies;
  // Requests started whose answer is neither sent nor queued yet. The writer may not end normally
  // while this is above zero.
  uint64_t inflight = 0;
  bool sending = false;       // an answer is being written (by the writer or by post)
  bool reading_done = false;  // no more requests will be started
  bool dead = false;          // the socket is gone: answers are dropped

  static constexpr size_t kInlineReply = 64 * 1024;

  // Takes over the reply and its pages. Each call needs one earlier started(), because every path
  // through here takes one off the unsigned count.
  void post(Reply r) {
    std::unique_lock lk(mu);
    if (dead) {
      --inflight;
      pool->free(r.pages);
      cv.notify_all();
      return;
    }
    // A reply may go out directly only if nothing is being sent or waiting, or its bytes would
    // land inside or ahead of another answer.
    if (sending || !replies.empty() || r.len + r.data.size() > kInlineReply) {
      --inflight;
      replies.push_back(std::move(r));
      cv.notify_all();
      return;
    }
    // Set before the lock is dropped: completions that arrive meanwhile queue up, and the writer's
    // wait does not pass until it is cleared.
    sending = true;
    lk.unlock();
    const Sent how = send(r, false);
    lk.lock();
    sending = false;
    --inflight;  // counted off once sent or queued: the writer ends only after
    // send has already freed this reply's pages, so only the queued replies are left to drop.
    if (how == Sent::failed) fail_locked();
    if (how == Sent::full) replies.push_front(std::move(r));  // the rest goes first, from the writer
    cv.notify_all();
  }
  // Writes (the rest of) one answer and then gives its pages back. Without
  // `wait` it stops where the socket is full, and the answer keeps its pages.
  Sent send(Reply& r, bool wait) {
    std::vector<uint8_t> h;
    put32(h, kSimpleReplyMagic);
    put32(h, r.error);
    put64(h, r.handle);
    std::vector<iovec> iov{{h.data(), h.size()}};
    // An error answer is the 16-byte header alone; the client expects no data after it.
    if (r.error == 0) {
      if (!r.data.empty()) iov.push_back({r.data.data(), r.data.size()});
      size_t left = r.len, first = r.skip;
      // For skip = 904 and len = 5000 the first page gives 4096 - 904 = 3192 bytes and the second
      // the remaining 1808.
      for (size_t i = 0; i < r.pages.size() && left > 0; ++i) {
        size_t k = std::min(kPage - first, left);
        iov.push_back({pool->host(r.pages[i]) + first, k});
        left -= k;
        first = 0;
      }
    }
    size_t at = 0;
    // The header and vector are rebuilt on each call, then moved past what went out before. With
    // sent = 20, the 16 header bytes and 4 data bytes are not sent again.
    consume(iov, at, r.sent);
    const Sent how = send_iov(fd, iov, at, wait, &r.sent);
    if (how == Sent::full) return how;
    pool->free(r.pages);
    r.pages.clear();
    return how;
  }
  // The socket failed: what waits is dropped and the connection ends.
  void fail_locked() {
    // The caller holds mu. The shutdown below also makes the reader's blocked receive return, so
    // that serve can finish.
    dead = true;
    for (auto& x : replies) pool->free(x.pages);
    replies.clear();
    ::shutdown(fd, SHUT_RDWR);
  }
  // Must come before the command is submitted: its completion may run at once on another thread,
  // and post would then count below zero.
  void started() {
    std::lock_guard lk(mu);
    ++inflight;
  }
};

std::unique_ptr<NbdExport> NbdExport::start(const std::string& socket_path, const std::string& name,
                                            std::shared_ptr<VdVolume> volume, std::string* error) {
  namespace fs = std::filesystem;
  auto fail = [&](const std::string& why) -> std::unique_ptr<NbdExport> {
    if (error) *error = why;
    spdlog::error("kxsim nbd {}: {}", socket_path, why);
    return nullptr;
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating zero has to fit too, so a path exactly as long as the field is refused.
  if (socket_path.size() >= sizeof sa.sun_path) return fail("socket path too long");
  std::error_code ec;
  fs::path dir = fs::path(socket_path).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  // A socket file left at this path would make bind fail with an address-in-use error.
  fs::remove(socket_path, ec);
  std::memcpy(sa.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // The export is the disk's data: only its owner may connect.
  mode_t old = ::umask(0177);
  // The file is created under the mask set above, which leaves it mode 0600 at most.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    std::string why = std::string("bind/listen: ") + std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  std::unique_ptr<NbdExport> e(new NbdExport());
  e->path_ = socket_path;
  e->name_ = name;
  e->vol_ = std::move(volume);
  e->listen_fd_ = fd;
  e->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because accept_loop reads the fields filled in above without a lock.
  e->acceptor_ = std::thread([p = e.get()] { p->accept_loop(); });
  return e;
}

NbdExport::~NbdExport() { stop(); }

size_t NbdExport::connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void NbdExport::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  // Joined before the list is taken: after this no client can be added, and each reader thread has
  // been assigned.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  // All sockets are shut down before any join, so blocked readers and writers wind down side by
  // side.
  for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : conns) {
    if (c->reader.joinable()) c->reader.join();
    {
      std::lock_guard lk(c->mu);
      // Commands may still be running on the volume. Their callbacks hold the Conn alive, and with
      // dead set post just frees their pages and never touches the socket.
      c->dead = true;
      c->reading_done = true;
      for (auto& r : c->replies) c->pool->free(r.pages);
      c->replies.clear();
    }
    c->cv.notify_all();
    if (c->writer.joinable()) c->writer.join();
    ::close(c->fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void NbdExport::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || stopping_ || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->vol = vol_;
    c->pool = vol_->queues()->pool();
    std::vector<std::shared_ptr<Conn>> ended;
    {
      // Lock order is the export's mutex first, then a connection's.
      std::lock_guard lk(mu_);
      // Connections that have ended are dropped here.
      std::erase_if(conns_, [&](const std::shared_ptr<Conn>& x) {
        std::lock_guard g(x->mu);
        // Both flags are needed: after a failed send the reader may still be running, and after
        // the last request answers may still be going out.
        if (!x->dead || !x->reading_done) return false;
        ended.push_back(x);
        return true;
      });
      conns_.push_back(c);
    }
    // Joined outside the export's mutex, so connections() does not wait for these threads.
    for (auto& x : ended) {
      if (x->reader.joinable()) x->reader.join();
      if (x->writer.joinable()) x->writer.join();
      ::close(x->fd);
    }
    // The thread uses this, which is why stop joins every reader before the export goes away.
    c->reader = std::thread([this, c] { serve(c); });
  }
}

// Runs on the reader thread: option negotiation first, then requests until the client disconnects,
// the stream breaks or a header is malformed.
void NbdExport::serve(const std::shared_ptr<Conn>& c) {
  const int fd = c->fd;
  const uint64_t size = vol_->size();
  auto end_connection = [&] {
    std::lock_guard lk(c->mu);
    c->reading_done = true;
    c->cv.notify_all();
  };

  // ---- handshake ----
  bool no_zeroes = false;
  bool in_transmission = false;
  {
    std::vector<uint8_t> hello;
    put64(hello, kNbdMagic);
    put64(hello, kOptMagic);
    put16(hello, kFlagFixedNewstyle | kFlagNoZeroes);
    uint8_t cf[4];
    if (!write_full(fd, hello) || !read_full(fd, cf, 4)) {
      // No writer exists yet to set dead, so the handshake's exits set both flags themselves;
      // without that accept_loop would not drop the connection.
      std::lock_guard lk(c->mu);
      c->dead = true;
      c->reading_done = true;
      return;
    }
    uint32_t client = be32(cf);
    no_zeroes = client & kClientNoZeroes;
    if (client & ~(kClientFixedNewstyle | kClientNoZeroes)) {  // flags we do not know: the client must not go on
      std::lock_guard lk(c->mu);
      c->dead = true;
      c->reading_done = true;
      return;
    }
    auto reply = [&](uint32_t opt, uint32_t type, const std::vector<uint8_t>& data) {
      std::vector<uint8_t> b;
      put64(b, kOptReplyMagic);
      put32(b, opt);
      put32(b, type);
      put32(b, static_cast<uint32_t>(data.size()));
      b.insert(b.end(), data.begin(), data.end());
      return write_full(fd, b);
    };
    // An empty name asks for the default export, which is the one served here.
    auto known = [&](const std::string& n) { return n.empty() || n == name_; };
    auto export_info = [&] {
      std::vector<uint8_t> d;
      put16(d, kInfoExport);
      put64(d, size);
      put16(d, kTxFlags);
      return d;
    };
    for (;;) {
      uint8_t h[16];
      if (!read_full(fd, h, 16) || be64(h) != kOptMagic) break;
      uint32_t opt = be32(h + 8), len = be32(h + 12);
      if (len > kMaxOption) {
        // The refused data is still read off, or the next option header would be looked for in the
        // middle of it.
        if (!skip(fd, len) || !reply(opt, kRepErrTooBig, {})) break;
        continue;
      }
      std::vector<uint8_t> data(len);
      if (len && !read_full(fd, data.data(), len)) break;
      if (opt == kOptExportName) {
        std::string n(data.begin(), data.end());
        if (!known(n)) break;  // no error reply exists for this option: the connection ends
        std::vector<uint8_t> b;
        put64(b, size);
        put16(b, kTxFlags);
        // The answer is 8 + 2 = 10 bytes, or 134 with the padding, which is left out only if the
        // client agreed to that.
        if (!no_zeroes) b.resize(b.size() + 124, 0);
        in_transmission = write_full(fd, b);
        break;
      }
      if (opt == kOptAbort) {
        reply(opt, kRepAck, {});
        break;
      }
      if (opt == kOptList) {
        if (len != 0) {
          if (!reply(opt, kRepErrInvalid, {})) break;
          continue;
        }
        std::vector<uint8_t> d;
        put32(d, static_cast<uint32_t>(name_.size()));
        d.insert(d.end(), name_.begin(), name_.end());
        if (!reply(opt, kRepServer, d) || !reply(opt, kRepAck, {})) break;
        continue;
      }
      if (opt == kOptInfo || opt == kOptGo) {
        // u32 name length, name, u16 count, count x u16 requests
        bool ok = len >= 6;
        uint32_t nlen = ok ? be32(data.data()) : 0;
        // Summed in 64 bits so that a name length near 2^32 cannot wrap past the check. A 4-byte
        // name with one request needs 4 + 6 + 2 = 12 bytes, and the length must match exactly.
        ok = ok && uint64_t(nlen) + 6 <= len;
        uint16_t nreq = ok ? be16(data.data() + 4 + nlen) : 0;
        ok = ok && uint64_t(nlen) + 6 + 2ull * nreq == len;
        if (!ok) {
          if (!reply(opt, kRepErrInvalid, {})) break;
          continue;
        }
        std::string n(data.begin() + 4, data.begin() + 4 + nlen);
        if (!known(n)) {
          if (!reply(opt, kRepErrUnknown, {})) break;
          continue;
        }
        bool sent = reply(opt, kRepInfo, export_info());
        for (uint16_t i = 0; sent && i < nreq; ++i) {
          uint16_t t = be16(data.data() + 6 + nlen + 2 * i);
          std::vector<uint8_t> d;
          put16(d, t);
          if (t == kInfoName) {
            d.insert(d.end(), name_.begin(), name_.end());
          } else if (t == kInfoBlockSize) {
            put32(d, 1);         // any alignment is served (partial blocks are merged)
            put32(d, 4096);      // the group block
            put32(d, kMaxPayload);
          } else {
            // Information requests not known here are passed over without an error; the export's
            // size and flags have been sent already.
            continue;
          }
          sent = reply(opt, kRepInfo, d);
        }
        if (!sent || !reply(opt, kRepAck, {})) break;
        // The info option leaves the client negotiating, while the go option starts transmission
        // after the same replies.
        if (opt == kOptGo) {
          in_transmission = true;
          break;
        }
        continue;
      }
      // STARTTLS, structured replies, meta contexts, extended headers: simple replies only.
      if (!reply(opt, kRepErrUnsup, {})) break;
    }
  }
  if (!in_transmission) {
    std::lock_guard lk(c->mu);
    c->dead = true;
    c->reading_done = true;
    return;
  }

  // ---- transmission ----
  c->writer = std::thread([c] {
    std::unique_lock lk(c->mu);
    for (;;) {
      c->cv.wait(lk, [&] {
        // Queued answers go out before the connection ends, and the writer stays while started
        // requests still owe one. It also waits out a direct send by post.
        return !c->sending && (!c->replies.empty() || (c->reading_done && c->inflight == 0) || c->dead);
      });
      if (c->replies.empty()) {
        // With nothing queued the wait ended because all requests are answered or the socket
        // failed. Setting dead lets accept_loop collect the connection.
        c->dead = true;
        ::shutdown(c->fd, SHUT_RDWR);
        return;
      }
      Conn::Reply r = std::move(c->replies.front());
      c->replies.pop_front();
      c->sending = true;
      lk.unlock();
      bool ok = c->send(r, true) == Sent::all;
      lk.lock();
      c->sending = false;
      if (!ok) {
        c->fail_locked();
        return;
      }
      c->cv.notify_all();  // a post that waits for the writer to be done
    }
  });

  // For requests answered on this thread. It counts them as started too, so post handles them like
  // volume completions.
  auto answer = [&](uint64_t handle, uint32_t err) {
    c->started();
    Conn::Reply r;
    r.handle = handle;
    r.error = err;
    c->post(std::move(r));
  };
  const auto timeout = vol_->queues()->timeout();
  for (;;) {
    uint8_t h[28];
    // The header is magic 4, flags 2, type 2, handle 8, offset 8 and length 4 bytes: 28 in all.
    // After a wrong magic the next request cannot be located, so the connection ends.
    if (!read_full(fd, h, 28) || be32(h) != kRequestMagic) break;
    uint16_t flags = be16(h + 4), type = be16(h + 6);
    uint64_t handle = be64(h + 8), off = be64(h + 16);
    uint32_t len = be32(h + 24);
    // Compares with size - off because off + len could wrap. With size 8192, off 4096 and len
    // 8192, only 4096 bytes are left and the request is out of range.
    bool in_range = off <= size && len <= size - off;
    // Gets no answer of its own; requests already started are still answered by the writer before
    // it ends.
    if (type == kCmdDisc) break;
    if (type == kCmdWrite) {
      if (len > kMaxPayload) {
        // A write's payload follows its header, so it has to be drained before the refusal or the
        // next header would be misread.
        if (!skip(fd, len)) break;
        answer(handle, kEINVAL);
        continue;
      }
      if (!in_range) {
        if (!skip(fd, len)) break;
        answer(handle, kENOSPC);
        continue;
      }
      bool fua = flags & kCmdFlagFua;
      // Whole blocks go from the socket straight into pool pages. Offset 8192 with length 8192 is
      // block 2 and two pages.
      if (off % kPage == 0 && len % kPage == 0 && len > 0) {
        std::vector<uint64_t> pages;
        if (!c->pool->alloc(len / kPage, &pages, timeout)) {
          if (!skip(fd, len)) break;
          answer(handle, kENOMEM);
          continue;
        }
        std::vector<iovec> iov;
        for (uint64_t p : pages) iov.push_back({c->pool->host(p), kPage});
        // The request is not started yet, so the pages are freed here and no answer is owed.
        if (!readv_full(fd, iov)) {
          c->pool->free(pages);
          break;
        }
        c->started();
        // The callback keeps its own copy of the page list, and the pages must stay allocated
        // until it runs, since the command uses them.
        vol_->submit_rw(true, off / kPage, pages, fua, [c, handle, pages](uint16_t st) {
          c->pool->free(pages);
          Conn::Reply r;
          r.handle = handle;
          r.error = errno_of(st);
          c->post(std::move(r));
        });
        continue;
      }
      // A write that covers blocks in part: read, merge and write them here.
      std::vector<uint8_t> data(len);
      if (len && !read_full(fd, data.data(), len)) break;
      // Runs on the reader thread, so later requests of this client wait for it. The sync comes
      // only after a write that succeeded.
      bool ok = len == 0 || (vol_->write(off, data.data(), len) && (!fua || vol_->sync()));
      answer(handle, ok ? 0 : kEIO);
      continue;
    }
    if (type == kCmdRead) {
      if (len > kMaxPayload || !in_range) {
        answer(handle, kEINVAL);
        continue;
      }
      if (len == 0) {
        answer(handle, 0);
        continue;
      }
      // Offset 5000 with length 5000 ends at byte 9999, so blocks 1 to 2 are read and the data
      // begins 904 bytes into the first. A zero length was answered above, as it would make last
      // wrong.
      uint64_t first = off / kPage, last = (off + len - 1) / kPage;
      std::vector<uint64_t> pages;
      if (!c->pool->alloc(last - first + 1, &pages, timeout)) {
        answer(handle, kENOMEM);
        continue;
      }
      c->started();
      size_t skip_bytes = off % kPage;
      vol_->submit_rw(false, first, pages, false, [c, handle, pages, skip_bytes, len](uint16_t st) {
        Conn::Reply r;
        r.handle = handle;
        r.error = errno_of(st);
        if (st == 0) {
          // The pages now belong to the reply and are freed once it is sent or dropped, not here.
          r.pages = pages;
          r.skip = skip_bytes;
          r.len = len;
        } else {
          c->pool->free(pages);
        }
        c->post(std::move(r));
      });
      continue;
    }
    if (type == kCmdFlush) {
      c->started();
      vol_->submit_simple(nvme::kOpFlush, 0, 0, [c, handle](uint16_t st) {
        Conn::Reply r;
        r.handle = handle;
        r.error = errno_of(st);
        c->post(std::move(r));
      });
      continue;
    }
    if (type == kCmdTrim || type == kCmdWriteZeroes) {
      if (!in_range) {
        answer(handle, kENOSPC);
        continue;
      }
      if (type == kCmdWriteZeroes && (flags & kCmdFlagFastZero)) {
        // Zeroing is never faster here than writing: the client writes instead.
        answer(handle, kENOTSUP);
        continue;
      }
      // Rounds inward to whole blocks. Offset 1000 with length 10000 gives lo = 1 and hi = 2, so a
      // trim touches block 1 alone and leaves the partly covered blocks as they are.
      uint64_t lo = (off + kPage - 1) / kPage, hi = (off + len) / kPage;
      bool whole = off % kPage == 0 && (off + len) % kPage == 0;
      if (type == kCmdTrim || whole) {
        if (lo >= hi) {  // a trim of less than a block changes nothing
          answer(handle, 0);
          continue;
        }
        // Trims and zeroes of whole blocks: one command per 65,536 blocks.
        struct Join {
          // Parts not completed yet; the one that takes this to zero answers for the whole
          // request.
          std::atomic<uint64_t> left;
          std::atomic<uint16_t> status{0};
        };
        auto j = std::make_shared<Join>();
        // Rounds up: 65,537 blocks make 2 parts, one of 65,536 blocks and one of a single block.
        uint64_t parts = (hi - lo + 65535) / 65536;
        // Set in full before the first submit, or an early completion could see zero left and
        // answer too soon.
        j->left = parts;
        // Counted once for all parts, because only one answer is posted.
        c->started();
        bool fua = (flags & kCmdFlagFua) && type == kCmdWriteZeroes;
        auto vol = vol_;
        for (uint64_t b = lo; b < hi; b += 65536) {
          uint64_t n = std::min<uint64_t>(65536, hi - b);
          uint8_t op = type == kCmdTrim ? nvme::kOpDatasetMgmt : nvme::kOpWriteZeroes;
          vol_->submit_simple(op, b, n, [c, handle, j, fua, vol](uint16_t st) {
            uint16_t zero = 0;
            // Succeeds only while the status is still 0, so the first error is kept and later ones
            // do not replace it.
            if (st) j->status.compare_exchange_strong(zero, st);
            // fetch_sub returns the value before the subtraction, so 1 marks the last part.
            if (j->left.fetch_sub(1) != 1) return;
            uint16_t final_st = j->status.load();
            // The flush is submitted only after every part has completed, so that it covers them
            // all. If a part failed, it is left out and the error is answered.
            if (final_st == 0 && fua) {
              vol->submit_simple(nvme::kOpFlush, 0, 0, [c, handle](uint16_t fs) {
                Conn::Reply r;
                r.handle = handle;
                r.error = errno_of(fs);
                c->post(std::move(r));
              });
              return;
            }
            Conn::Reply r;
            r.handle = handle;
            r.error = errno_of(final_st);
            c->post(std::move(r));
          });
        }
        continue;
      }
      // Zeroes have to cover the exact bytes asked for, so a range with a partial block cannot be
      // rounded like a trim and is handled here on the reader thread.
      bool ok = vol_->write_zeroes(off, len) && (!(flags & kCmdFlagFua) || vol_->sync());
      answer(handle, ok ? 0 : kEIO);
      continue;
    }
    answer(handle, kEINVAL);
  }
  // The writer is not joined here: it may still be sending, and accept_loop or stop joins it
  // later.
  end_connection();
}

}  // namespace kxsim
