#pragma once
// The simulated machine's memory bus, as far as anyone waits on it.
//
// On the hardware a doorbell write reaches its controller at once and a GPU
// sees a completion the moment it lands, because both poll without pause.
// Here the same parties sleep instead, and whoever stores a word that someone
// may be waiting for (a doorbell, a completion ring, a lock) calls
// bus::notify(address) after the store; that wakes whoever listens at that
// address. The stores themselves stay ordinary memory accesses: the bus only
// carries the news of them, and a notify nobody listens for costs an atomic
// increment.
//
// A party may also serve an address: the work a store there asks for (a
// controller fetching the commands its doorbell announced, a driver taking
// the answers of its completion ring) is then done by the storing thread
// itself, as part of its notify, instead of by a thread that must be woken
// for it. On the hardware that work runs elsewhere in parallel; here a wake
// on a busy host costs more than the work.
//
// Addresses are host addresses of the machine's memory (the CPU device
// translates its own device addresses before it gets here); a listener hears
// exactly the address it listens at.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kxsim::bus {

// Who is told of a store. on_notify runs on the notifying thread while the
// bus holds a lock of its own: it may only wake someone, never block or call
// back into the bus.
class Listener {
 public:
  virtual void on_notify(uint64_t cookie) = 0;

 protected:
  ~Listener() = default;
};

// Who serves an address. serve runs on the notifying thread after the
// listeners were told, outside the bus's locks; it may take locks of its own
// (never waiting for one the notifier may hold: a try, and leave the work to
// whoever holds it) and notify.
class Server {
 public:
  virtual void serve(uint64_t cookie) = 0;
  // The same news from a notifier that has more of its own to do: a server
  // with a thread of its own may leave the work to it.
  virtual void serve_elsewhere(uint64_t cookie) { serve(cookie); }

 protected:
  ~Server() = default;

 private:
  friend void notify(const void*, bool);
  friend void unserve(const void*, Server*);
  std::atomic<uint32_t> serving_{0};  // serve() calls under way
};

// `s` serves every notify of `addr` until unserve.
void serve(const void* addr, Server* s, uint64_t cookie);
// Takes `s` away from `addr`; no serve() of it runs after it returns (so it
// must not be called from within serve()).
void unserve(const void* addr, Server* s);

// `l` hears every notify of `addr` until unlisten (once: only the first one).
void listen(const void* addr, Listener* l, uint64_t cookie, bool once);
// Takes every entry of `l` at `addr` away; no on_notify of them runs after it returns.
void unlisten(const void* addr, Listener* l);
// After a store to `addr` that someone may be waiting for. `busy`: the
// notifier has more to do (see Server::serve_elsewhere).
void notify(const void* addr, bool busy = false);
// How many notifies the address's part of the bus has carried. A waiter that
// must look at memory before it listens reads this first, looks, listens,
// and then reads it again: a change means it may have missed the store.
uint64_t sequence(const void* addr);

// Whether a processor of the host is idle at present (looked at every few
// milliseconds). A thread that expects work soon may stay awake watching for
// it instead of sleeping, a wake saved, but only then: on a busy host it
// would keep others from the processor.
bool spare_processor();
// One turn of such a watch: the processor is told the thread only waits.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
#endif
}

// A thread that sleeps until a store to one of the words it watches, or
// until wake() (a poller of a simulated controller or of a queue set).
class Waker final : public Listener {
 public:
  using Clock = std::chrono::steady_clock;
  Waker() = default;
  ~Waker();  // stops watching
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void watch(const void* addr);
  void unwatch_all();
  // Events so far: read before looking for work, then wait(seen).
  uint64_t epoch() const { return epoch_.load(); }
  void wake();
  // Until an event after `seen` (true) or until `until` (false); while a
  // processor is spare it first watches awake until `spin_until`.
  bool wait(uint64_t seen, Clock::time_point until = Clock::time_point::max(),
            Clock::time_point spin_until = Clock::time_point::min());
  // A thread is in wait().
  bool sleeping() const { return sleepers_.load() != 0; }

 private:
  void on_notify(uint64_t) override { wake(); }

  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex watch_mu_;
  std::vector<const void*> watched_;
};

}  // namespace kxsim::bus
