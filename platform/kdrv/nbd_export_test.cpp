// Virtual drives on the group queues: the NBD export's handshake and
// requests, the group reset and re-arm, time-outs, the export's life.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <random>
#include <set>

#include "platform/kdrv/dg_test_server.h"
#include "platform/kdrv/kdrv_abi.h"
#include "platform/kdrv/kdrv_test_util.h"
#include "platform/kdrv/sim_kdrv.h"

namespace kxsim {
namespace {

using namespace kxsim::kdrv;
using namespace kxsim::test;
namespace fs = std::filesystem;

constexpr uint64_t kBlocks = 2048;  // 8 MiB

// A minimal NBD client over a UNIX socket (big-endian fields).
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }

  void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  Bytes recv(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return Bytes(got ? b.begin() : b.begin(), b.begin() + static_cast<ptrdiff_t>(got));
      got += static_cast<size_t>(r);
    }
    return b;
  }
  bool closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  static void be(Bytes& b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  static uint64_t rbe(const Bytes& b, size_t off, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[off + i];
    return v;
  }

  // Server greeting; the client's flags.
  uint16_t greet(uint32_t flags) {
    Bytes h = recv(18);
    EXPECT_EQ(rbe(h, 0, 8), 0x4e42444d41474943ull);
    EXPECT_EQ(rbe(h, 8, 8), 0x49484156454F5054ull);
    Bytes f;
    be(f, flags, 4);
    send(f);
    return static_cast<uint16_t>(rbe(h, 16, 2));
  }
  void option(uint32_t opt, const Bytes& data) {
    Bytes b;
    be(b, 0x49484156454F5054ull, 8);
    be(b, opt, 4);
    be(b, data.size(), 4);
    b.insert(b.end(), data.begin(), data.end());
    send(b);
  }
  struct Reply {
    uint32_t opt, type;
    Bytes data;
  };
  Reply reply() {
    Bytes h = recv(20);
    if (h.size() < 20) return {0, 0, {}};
    EXPECT_EQ(rbe(h, 0, 8), 0x0003e889045565a9ull);
    Reply r{static_cast<uint32_t>(rbe(h, 8, 4)), static_cast<uint32_t>(rbe(h, 12, 4)), {}};
    r.data = recv(rbe(h, 16, 4));
    return r;
  }
  // GO with a name; the export's size and flags.
  bool go(const std::string& name, uint64_t* size, uint16_t* flags, std::vector<uint16_t> infos = {}) {
    Bytes d;
    be(d, name.size(), 4);
    d.insert(d.end(), name.begin(), name.end());
    be(d, infos.size(), 2);
    for (uint16_t i : infos) be(d, i, 2);
    option(7, d);
    for (;;) {
      Reply r = reply();
      if (r.type == 1) return true;
      if (r.type != 3) return false;
      if (rbe(r.data, 0, 2) == 0) {
        *size = rbe(r.data, 2, 8);
        *flags = static_cast<uint16_t>(rbe(r.data, 10, 2));
      }
      infos_.push_back(r.data);
    }
  }
  void request(uint16_t type, uint64_t handle, uint64_t off, uint32_t len, const Bytes& payload = {},
               uint16_t flags = 0) {
    Bytes b;
    be(b, 0x25609513, 4);
    be(b, flags, 2);
    be(b, type, 2);
    be(b, handle, 8);
    be(b, off, 8);
    be(b, len, 4);
    b.insert(b.end(), payload.begin(), payload.end());
    send(b);
  }
  // A simple reply: its error and handle.
  std::pair<uint32_t, uint64_t> answer() {
    Bytes h = recv(16);
    if (h.size() < 16) return {~0u, 0};
    EXPECT_EQ(rbe(h, 0, 4), 0x67446698u);
    return {static_cast<uint32_t>(rbe(h, 4, 4)), rbe(h, 8, 8)};
  }
  std::vector<Bytes> infos_;

 private:
  int fd_ = -1;
  bool ok_ = false;
};

Bytes fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

class NbdExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovex-nbd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ArenaLayout L;
    L.kern_pages_per_node = 1024;
    arena_ = DmaArena::create(L);
    SimKdrv::Options o;
    o.cpu_count = 4;
    o.nbd_dir = root_ + "/run/nbd";
    o.io_timeout = std::chrono::milliseconds(800);
    drv_ = std::make_unique<SimKdrv>(arena_, o);
    server_ = std::make_unique<GroupServer>(arena_, 1, 4, kBlocks);
    Bytes dg(kDgCreateReqSize, 0);
    put<uint64_t>(dg, 0, kBlocks);
    put<uint32_t>(dg, 8, 1);
    call(IOCTL_DG_CREATE, dg);
    call(IOCTL_DG_RESET, u32(1));
    server_->reset();
    server_->start();
    create_vd(0, 0, kBlocks);
  }
  void TearDown() override {
    server_->stop();
    drv_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void call(uint32_t inner, const Bytes& payload) {
    Bytes e = envelope(inner, payload);
    Bytes out(e.size(), 0);
    ASSERT_EQ(drv_->ioctl(IOCTL_MINIPORT_PROCESS_SERVICE_IRP, e.data(), static_cast<uint32_t>(e.size()), out.data(),
                          static_cast<uint32_t>(out.size()))
                  .error,
              0u);
  }
  void create_vd(uint32_t vd, uint64_t off, uint64_t blocks) {
    Bytes v(kVdCreateReqSize, 0);
    put<uint64_t>(v, vd::kBlockOffset, off);
    put<uint64_t>(v, vd::kBlockCount, blocks);
    put<uint32_t>(v, vd::kDgId, 1);
    put<uint32_t>(v, vd::kVdId, vd);
    put_str(v, vd::kNqn, "nqn.test:vd" + std::to_string(vd));
    call(IOCTL_VD_CREATE, v);
  }
  std::string sock(uint32_t vd = 0) { return drv_->nbd_socket(1, vd); }
  // Connected, negotiated with GO.
  std::unique_ptr<Client> session() {
    auto c = std::make_unique<Client>(sock());
    EXPECT_TRUE(c->ok());
    c->greet(3);
    uint64_t size = 0;
    uint16_t flags = 0;
    EXPECT_TRUE(c->go("", &size, &flags));
    EXPECT_EQ(size, kBlocks * 4096);
    return c;
  }

  std::string root_;
  std::shared_ptr<DmaArena> arena_;
  std::unique_ptr<SimKdrv> drv_;
  std::unique_ptr<GroupServer> server_;
};

TEST_F(NbdExportTest, HaggledOptionsAnswerAsTheProtocolSays) {
  Client c(sock());
  ASSERT_TRUE(c.ok());
  uint16_t hs = c.greet(3);
  EXPECT_EQ(hs & 3, 3);  // fixed newstyle, no zeroes
  c.option(3, {});       // LIST
  auto r = c.reply();
  EXPECT_EQ(r.type, 2u);
  EXPECT_EQ(std::string(r.data.begin() + 4, r.data.end()), "dg1-vd0");
  EXPECT_EQ(c.reply().type, 1u);
  c.option(8, {});  // structured replies: not offered
  EXPECT_EQ(c.reply().type, 0x80000001u);
  c.option(5, {});  // STARTTLS
  EXPECT_EQ(c.reply().type, 0x80000001u);
  Bytes bad;
  Client::be(bad, 4, 4);
  bad.insert(bad.end(), {'n', 'o', 'p', 'e'});
  Client::be(bad, 0, 2);
  c.option(6, bad);  // INFO of an export there is not
  EXPECT_EQ(c.reply().type, 0x80000006u);
  c.option(6, {0, 0});  // malformed
  EXPECT_EQ(c.reply().type, 0x80000003u);
  uint64_t size = 0;
  uint16_t flags = 0;
  ASSERT_TRUE(c.go("dg1-vd0", &size, &flags, {3}));
  EXPECT_EQ(size, kBlocks * 4096);
  for (uint16_t f : {1, 4, 8, 32, 64}) EXPECT_TRUE(flags & f) << f;
  ASSERT_EQ(c.infos_.size(), 2u);
  EXPECT_EQ(Client::rbe(c.infos_[1], 6, 4), 4096u);  // preferred block size
}

TEST_F(NbdExportTest, ExportNameWithoutNoZeroesPadsTheReply) {
  Client c(sock());
  c.greet(1);
  c.option(1, {});
  Bytes r = c.recv(8 + 2 + 124);
  ASSERT_EQ(r.size(), 134u);
  EXPECT_EQ(Client::rbe(r, 0, 8), kBlocks * 4096);
  for (size_t i = 10; i < r.size(); ++i) ASSERT_EQ(r[i], 0) << i;
  c.request(3, 1, 0, 0);  // and it is in transmission: a flush
  EXPECT_EQ(c.answer(), std::make_pair(0u, uint64_t{1}));
}

TEST_F(NbdExportTest, RequestsReachTheGroupAndAnswerWithTheirHandles) {
  auto c = session();
  Bytes a = fill(8192, 1), b = fill(100, 7);
  // Pipelined: two writes and a flush before any answer is read.
  c->request(1, 10, 4096, 8192, a);
  c->request(1, 11, 5000, 100, b);  // inside block 1: read, merged, written
  c->request(3, 12, 0, 0);
  std::set<uint64_t> handles;
  for (int i = 0; i < 3; ++i) {
    auto [err, h] = c->answer();
    EXPECT_EQ(err, 0u) << h;
    handles.insert(h);
  }
  EXPECT_EQ(handles, (std::set<uint64_t>{10, 11, 12}));
  EXPECT_GE(server_->flushes(), 1u);
  std::memcpy(a.data() + (5000 - 4096), b.data(), b.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), server_->disk().begin() + 4096));
  c->request(0, 13, 4096, 8192);
  EXPECT_EQ(c->answer(), std::make_pair(0u, uint64_t{13}));
  EXPECT_EQ(c->recv(8192), a);
  c->request(0, 14, 4999, 102);  // unaligned read
  EXPECT_EQ(c->answer(), std::make_pair(0u, uint64_t{14}));
  EXPECT_EQ(c->recv(102), Bytes(a.begin() + 903, a.begin() + 1005));
  c->request(6, 15, 4096, 4096);  // write zeroes
  EXPECT_EQ(c->answer().first, 0u);
  EXPECT_EQ(Bytes(server_->disk().begin() + 4096, server_->disk().begin() + 8192), Bytes(4096, 0));
  c->request(4, 16, 8192, 4096 + 10);  // trim: the whole block goes, the tail stays
  EXPECT_EQ(c->answer().first, 0u);
  EXPECT_EQ(server_->disk()[8192], 0xDD);
  EXPECT_EQ(server_->disk()[12288], 0);
  // Beyond the end, unknown commands, too long.
  c->request(1, 17, kBlocks * 4096, 4096, Bytes(4096, 1));
  EXPECT_EQ(c->answer(), std::make_pair(28u, uint64_t{17}));
  c->request(0, 18, kBlocks * 4096 - 4096, 8192);
  EXPECT_EQ(c->answer(), std::make_pair(22u, uint64_t{18}));
  c->request(9, 19, 0, 0);
  EXPECT_EQ(c->answer(), std::make_pair(22u, uint64_t{19}));
  c->request(6, 20, 0, 4096, {}, 16);  // fast zero: refused so the client writes
  EXPECT_EQ(c->answer(), std::make_pair(95u, uint64_t{20}));
  c->request(2, 21, 0, 0);  // disconnect
  EXPECT_TRUE(c->closed());
}

TEST_F(NbdExportTest, BadMagicEndsTheConnectionAndOthersGoOn) {
  auto c = session();
  auto d = session();
  Bytes junk(28, 0xAB);
  c->send(junk);
  EXPECT_TRUE(c->closed());
  d->request(3, 5, 0, 0);
  EXPECT_EQ(d->answer(), std::make_pair(0u, uint64_t{5}));
}

TEST_F(NbdExportTest, SocketIsForItsOwnerAndGoesWithTheVirtualDrive) {
  struct stat st {};
  ASSERT_EQ(::stat(sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat(fs::path(sock()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  auto c = session();
  Bytes v(8, 0);
  put<uint32_t>(v, 0, (1u << 16) | 0);
  call(IOCTL_VD_DESTROY, v);
  EXPECT_FALSE(fs::exists(sock()));
  EXPECT_TRUE(c->closed());
}

// Commands the GPU has not fetched when the group is reset wait for the
// fresh queues and are answered once, after the next virtual-drive start.
TEST_F(NbdExportTest, GroupResetHoldsUnfetchedCommandsUntilTheQueuesAreArmedAgain) {
  auto vol = drv_->volume(1 << 16);
  ASSERT_TRUE(vol);
  server_->stop();
  Bytes a = fill(4096 * 3, 4);
  std::atomic<bool> done{false};
  std::thread w([&] {
    EXPECT_TRUE(vol->write(0, a.data(), a.size()));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  uint64_t before = server_->commands();
  call(IOCTL_DG_RESET, u32(1));  // the next generation makes the group active again
  server_->reset();
  server_->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);  // held until the virtual drive is resumed
  Bytes r(8, 0);
  put<uint64_t>(r, 0, (1ull << 16) | (1ull << 32));
  call(IOCTL_VD_RESUME, r);
  w.join();
  EXPECT_EQ(server_->commands(), before + 1);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), server_->disk().begin()));
}

// A group that leaves service is reset once no generation serves it: what
// the GPU had not fetched is held. Destroying a virtual drive then answers
// its commands at once (not after the time-out), leaves those of the other
// drive for the group's return, and fails whatever its old volume submits
// later, even to a group that is served again.
TEST_F(NbdExportTest, ADestroyedVirtualDriveAnswersWhatNoGenerationWillTake) {
  create_vd(1, 0, kBlocks);
  auto v0 = drv_->volume(1 << 16), v1 = drv_->volume((1 << 16) | 1);
  ASSERT_TRUE(v0 && v1);
  std::memset(server_->disk().data(), 0xAB, server_->disk().size());
  server_->stop();  // the generation that served the group has ended
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    int status = -1;
    void set(uint16_t st) {
      std::lock_guard g(mu);
      status = st;
      cv.notify_all();
    }
    int get() {
      std::lock_guard g(mu);
      return status;
    }
  };
  auto give = [](VdVolume& v, uint8_t op, uint64_t block) {
    auto a = std::make_shared<Answer>();
    v.submit_simple(op, block, 8, [a](uint16_t st) { a->set(st); });
    return a;
  };
  auto zero0 = give(*v0, nvme::kOpWriteZeroes, 16), flush0 = give(*v0, nvme::kOpFlush, 0);
  auto zero1 = give(*v1, nvme::kOpWriteZeroes, 0);
  call(IOCTL_DG_RESET, u32(1));  // it left service
  for (auto* a : {&zero0, &flush0, &zero1}) EXPECT_EQ((*a)->get(), -1);
  call(IOCTL_VD_DESTROY, u32(1u << 16));
  EXPECT_EQ(zero0->get(), kDgStatusAborted);
  EXPECT_EQ(flush0->get(), kDgStatusAborted);
  EXPECT_EQ(zero1->get(), -1);  // its drive is still there: it waits for the group
  // The group comes back; the other drive's command is served.
  server_->reset();
  server_->start();
  Bytes r(8, 0);
  put<uint64_t>(r, 0, ((1ull << 16) | 1) | (1ull << 32));
  call(IOCTL_VD_RESUME, r);
  {
    std::unique_lock l(zero1->mu);
    ASSERT_TRUE(zero1->cv.wait_for(l, std::chrono::seconds(30), [&] { return zero1->status >= 0; }));
    EXPECT_EQ(zero1->status, 0);
  }
  // The destroyed drive's volume reaches nothing any more.
  auto late = give(*v0, nvme::kOpWriteZeroes, 32);
  EXPECT_EQ(late->get(), kDgStatusAborted);
  EXPECT_EQ(server_->commands(), 1u);
  const auto& d = server_->disk();
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[16 * 4096], 0xAB);
  EXPECT_EQ(d[32 * 4096], 0xAB);
}

TEST_F(NbdExportTest, UnansweredCommandTimesOutAndItsPagesComeBackWithTheAnswer) {
  auto vol = drv_->volume(1 << 16);
  auto pool = drv_->kern_pool();
  server_->stop();
  const size_t free_before = pool->available();
  Bytes a(4096 * 4);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(vol->read(0, a.data(), a.size()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(750));
  EXPECT_LT(pool->available(), free_before);  // the GPU may still use them
  server_->start();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && pool->available() != free_before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pool->available() == free_before;
  }());
}

// The answers of a completion ring are taken when the GPU notifies it (its
// interrupt), by the notifying thread itself: an answer posted without the
// notify is not looked for, and once the notify returns its caller was told.
TEST_F(NbdExportTest, AnAnswerIsTakenByTheThreadThatNotifiesItsRing) {
  auto vol = drv_->volume(1 << 16);
  ASSERT_TRUE(vol);
  auto q = drv_->dg_queues(1);
  server_->stop();
  server_->set_quiet(true);
  const uint64_t before = server_->commands();
  auto cmd = std::make_shared<DgCommand>();
  cmd->opcode = nvme::kOpFlush;
  struct Told {
    std::mutex mu;
    std::optional<std::thread::id> on;
  };
  auto told = std::make_shared<Told>();  // the callback may outlive a failed test
  cmd->done = [told](uint16_t st) {
    EXPECT_EQ(st, 0u);
    std::lock_guard lk(told->mu);
    told->on = std::this_thread::get_id();
  };
  q->submit(cmd);
  server_->start();
  for (int i = 0; i < 500 && server_->commands() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(server_->commands(), before + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    std::lock_guard lk(told->mu);
    EXPECT_FALSE(told->on);
  }
  EXPECT_EQ(q->outstanding(), 1u);
  for (uint32_t r = 1; r <= 4; ++r) bus::notify(server_->ring(r));
  EXPECT_EQ(q->outstanding(), 0u);
  std::lock_guard lk(told->mu);
  EXPECT_EQ(told->on, std::this_thread::get_id());
}

// A client that does not read its answers holds up nobody else: the thread
// that takes the group's answers only gives the socket what it takes at once,
// the writer thread waits on the client for the rest, and the client gets
// every answer whole once it reads.
TEST_F(NbdExportTest, AClientThatDoesNotReadHoldsUpNoOtherUserOfTheGroup) {
  auto vol = drv_->volume(1 << 16);
  ASSERT_TRUE(vol);
  Bytes a = fill(64 * 1024, 5);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(vol->write(uint64_t(i) * a.size(), a.data(), a.size()));
  auto c = session();
  constexpr int kReads = 32;  // 2 MiB of answers: far more than the socket holds
  for (int i = 0; i < kReads; ++i) c->request(0, 100 + i, uint64_t(i % 8) * a.size(), uint32_t(a.size()));
  // Every read has been answered by the group, none read by the client yet.
  for (int i = 0; i < 2000 && server_->commands() < uint64_t(8 + kReads); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(server_->commands(), uint64_t(8 + kReads));
  Bytes b(4096);
  ASSERT_TRUE(vol->read(0, b.data(), b.size()));  // within the queues' time-out
  EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));
  std::set<uint64_t> handles;
  for (int i = 0; i < kReads; ++i) {
    auto [err, h] = c->answer();
    ASSERT_EQ(err, 0u);
    handles.insert(h);
    ASSERT_EQ(c->recv(a.size()), a) << h;
  }
  EXPECT_EQ(handles.size(), size_t(kReads));
  EXPECT_EQ(*handles.begin(), 100u);
  EXPECT_EQ(*handles.rbegin(), uint64_t(100 + kReads - 1));
}

// The driver submits on the queue of the processor it runs on: a stream of
// commands from one thread goes to one queue.
TEST_F(NbdExportTest, CommandsGoToTheQueueOfTheSubmittingProcessor) {
  auto vol = drv_->volume(1 << 16);
  ASSERT_TRUE(vol);
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  std::thread w([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    Bytes a = fill(4096, 3);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(vol->write(4096 * i, a.data(), a.size()));
  });
  w.join();
  const uint32_t q = static_cast<uint32_t>(cpu) % 4 + 1;
  EXPECT_EQ(server_->commands_on(q), 8u);
}

}  // namespace
}  // namespace kxsim
