#include "platform/bus/mem_bus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace kxsim::bus {
namespace {

// Addresses hash onto lines; a line counts its notifies and holds its
// listeners. Two addresses on one line only share the counter (a waiter may
// look once more than needed), never a notify.
struct Entry {
  uintptr_t addr;
  Listener* listener;
  uint64_t cookie;
  bool once;
};

struct Served {
  uintptr_t addr;
  Server* server;
  uint64_t cookie;
};

struct alignas(64) Line {
  std::atomic<uint64_t> seq{0};
  std::atomic<uint32_t> listeners{0};  // listeners and servers
  std::mutex mu;
  std::vector<Entry> entries;
  std::vector<Served> servers;
};

constexpr size_t kLines = 1024;

Line& line(uintptr_t a) {
  // Never destroyed: threads of static objects may still notify at exit.
  static Line* lines = new Line[kLines];
  uint64_t h = (a >> 2) * 0x9e3779b97f4a7c15ull;
  return lines[h >> (64 - 10)];
}
static_assert(kLines == 1u << 10);

}  // namespace

void listen(const void* addr, Listener* l, uint64_t cookie, bool once) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  Line& L = line(a);
  std::lock_guard lk(L.mu);
  L.entries.push_back({a, l, cookie, once});
  L.listeners.fetch_add(1);  // seq_cst: ordered before the caller's second look at sequence()
}

void unlisten(const void* addr, Listener* l) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  Line& L = line(a);
  std::lock_guard lk(L.mu);
  auto gone = std::remove_if(L.entries.begin(), L.entries.end(),
                             [&](const Entry& e) { return e.addr == a && e.listener == l; });
  L.listeners.fetch_sub(static_cast<uint32_t>(L.entries.end() - gone));
  L.entries.erase(gone, L.entries.end());
}

void serve(const void* addr, Server* s, uint64_t cookie) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  Line& L = line(a);
  std::lock_guard lk(L.mu);
  L.servers.push_back({a, s, cookie});
  L.listeners.fetch_add(1);
}

void unserve(const void* addr, Server* s) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  Line& L = line(a);
  {
    std::lock_guard lk(L.mu);
    auto gone = std::remove_if(L.servers.begin(), L.servers.end(),
                               [&](const Served& e) { return e.addr == a && e.server == s; });
    L.listeners.fetch_sub(static_cast<uint32_t>(L.servers.end() - gone));
    L.servers.erase(gone, L.servers.end());
  }
  // A notify that found it before may still be in its serve().
  while (s->serving_.load() != 0) std::this_thread::yield();
}

void notify(const void* addr, bool busy) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  Line& L = line(a);
  L.seq.fetch_add(1);  // seq_cst, then the look at the listeners (see listen)
  if (L.listeners.load() == 0) return;
  // Servers of one address are few (one, as a rule): no allocation for them.
  constexpr size_t kFew = 4;
  Served few[kFew];
  std::vector<Served> more;
  size_t nserved = 0;
  {
    std::lock_guard lk(L.mu);
    size_t kept = 0;
    for (size_t i = 0; i < L.entries.size(); ++i) {
      Entry e = L.entries[i];
      if (e.addr == a) {
        e.listener->on_notify(e.cookie);
        if (e.once) continue;
      }
      L.entries[kept++] = e;
    }
    L.listeners.fetch_sub(static_cast<uint32_t>(L.entries.size() - kept));
    L.entries.resize(kept);
    for (const Served& e : L.servers) {
      if (e.addr != a) continue;
      e.server->serving_.fetch_add(1);  // under the line's lock: unserve waits for it
      if (nserved < kFew)
        few[nserved] = e;
      else
        more.push_back(e);
      ++nserved;
    }
  }
  for (size_t i = 0; i < nserved; ++i) {
    const Served& e = i < kFew ? few[i] : more[i - kFew];
    if (busy)
      e.server->serve_elsewhere(e.cookie);
    else
      e.server->serve(e.cookie);
    e.server->serving_.fetch_sub(1);
  }
}

uint64_t sequence(const void* addr) { return line(reinterpret_cast<uintptr_t>(addr)).seq.load(); }

bool spare_processor() {
  using namespace std::chrono;
  static std::atomic<int64_t> next{0};
  static std::atomic<bool> spare{true};
  const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  int64_t due = next.load(std::memory_order_relaxed);
  if (now < due || !next.compare_exchange_strong(due, now + 5)) return spare.load(std::memory_order_relaxed);
  // The fourth field of the load average: the tasks that can run right now
  // (this one among them), against the processors this process may use.
  static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  static const int cpus = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }();
  char buf[128];
  const ssize_t n = fd >= 0 ? ::pread(fd, buf, sizeof buf - 1, 0) : -1;
  if (n > 0) {
    buf[n] = 0;
    int field = 0;
    const char* p = buf;
    while (*p && field < 3)
      if (*p++ == ' ') ++field;
    spare.store(std::atoi(p) < cpus, std::memory_order_relaxed);
  }
  return spare.load(std::memory_order_relaxed);
}

Waker::~Waker() { unwatch_all(); }

void Waker::watch(const void* addr) {
  std::lock_guard lk(watch_mu_);
  if (std::find(watched_.begin(), watched_.end(), addr) != watched_.end()) return;
  watched_.push_back(addr);
  listen(addr, this, 0, false);
}

void Waker::unwatch_all() {
  std::lock_guard lk(watch_mu_);
  for (const void* a : watched_) unlisten(a, this);
  watched_.clear();
}

void Waker::wake() {
  epoch_.fetch_add(1);  // seq_cst, then the look at the sleepers (see wait)
  if (sleepers_.load() == 0) return;
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

bool Waker::wait(uint64_t seen, Clock::time_point until, Clock::time_point spin_until) {
  if (spin_until > Clock::now() && spare_processor()) {
    const Clock::time_point end = std::min(spin_until, until);
    while (epoch_.load(std::memory_order_acquire) == seen && Clock::now() < end) relax();
    if (epoch_.load() != seen) return true;
    if (Clock::now() >= until) return false;
  }
  sleepers_.fetch_add(1);
  std::unique_lock lk(mu_);
  bool woken = true;
  if (until == Clock::time_point::max())
    cv_.wait(lk, [&] { return epoch_.load() != seen; });
  else
    woken = cv_.wait_until(lk, until, [&] { return epoch_.load() != seen; });
  lk.unlock();
  sleepers_.fetch_sub(1);
  return woken;
}

}  // namespace kxsim::bus
