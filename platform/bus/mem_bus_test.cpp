#include "platform/bus/mem_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kxsim::bus {
namespace {

struct Heard final : Listener {
  std::vector<uint64_t> cookies;
  void on_notify(uint64_t cookie) override { cookies.push_back(cookie); }
};

TEST(MemBus, ListenersHearTheirOwnAddressOnly) {
  alignas(64) uint32_t words[64] = {};
  Heard always, once, other;
  listen(&words[0], &always, 1, false);
  listen(&words[0], &once, 2, true);
  listen(&words[1], &other, 3, false);
  notify(&words[0]);
  notify(&words[0]);
  notify(&words[2]);  // nobody listens there
  EXPECT_EQ(always.cookies, (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(once.cookies, (std::vector<uint64_t>{2}));  // gone after its first notify
  EXPECT_TRUE(other.cookies.empty());
  unlisten(&words[0], &always);
  unlisten(&words[1], &other);
  notify(&words[0]);
  notify(&words[1]);
  EXPECT_EQ(always.cookies.size(), 2u);
  EXPECT_TRUE(other.cookies.empty());
}

// A waiter looks at memory, then listens: a store (and its notify) in between
// shows in the sequence, so the waiter does not sleep through it.
TEST(MemBus, TheSequenceShowsANotifyBetweenALookAndTheListening) {
  uint32_t doorbell = 0;
  const uint64_t before = sequence(&doorbell);
  EXPECT_EQ(sequence(&doorbell), before);
  __atomic_store_n(&doorbell, 5u, __ATOMIC_RELEASE);
  notify(&doorbell);
  Heard late;
  listen(&doorbell, &late, 0, true);
  EXPECT_NE(sequence(&doorbell), before);
  EXPECT_TRUE(late.cookies.empty());  // the notify came before it listened
  unlisten(&doorbell, &late);
}

TEST(MemBus, AWakerSleepsUntilAWatchedWordIsNotified) {
  uint32_t watched = 0, unwatched = 0;
  Waker w;
  w.watch(&watched);
  // An event after the look at the epoch is never slept through.
  uint64_t seen = w.epoch();
  notify(&watched);
  EXPECT_TRUE(w.wait(seen, Waker::Clock::now() + std::chrono::seconds(30)));
  // A word it does not watch leaves it asleep; the time ends the wait.
  seen = w.epoch();
  notify(&unwatched);
  EXPECT_FALSE(w.wait(seen, Waker::Clock::now() + std::chrono::milliseconds(20)));
  // Another thread's store wakes a sleeper that waits without a time.
  seen = w.epoch();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    w.wait(seen);
    woke = true;
  });
  __atomic_store_n(&watched, 1u, __ATOMIC_RELEASE);
  notify(&watched);
  sleeper.join();
  EXPECT_TRUE(woke);
  // Once it stops watching, the word is nobody's.
  w.unwatch_all();
  seen = w.epoch();
  notify(&watched);
  EXPECT_EQ(w.epoch(), seen);
}

// A server does the work of a notify on the notifying thread, after the
// listeners heard it, and only at the address it serves; unserve waits for
// a serve that is under way, so the server can go after it.
TEST(MemBus, AServerWorksOnTheNotifyingThreadUntilItIsTakenAway) {
  alignas(64) uint32_t words[2] = {};
  struct Worker final : Server {
    Heard* heard = nullptr;
    std::vector<std::thread::id> on;
    std::vector<size_t> listeners_before;
    std::promise<void> entered;
    std::shared_future<void> gate;
    bool hold = false;
    void serve(uint64_t cookie) override {
      on.push_back(std::this_thread::get_id());
      listeners_before.push_back(heard->cookies.size());
      EXPECT_EQ(cookie, 7u);
      if (hold) {
        entered.set_value();
        gate.wait();
      }
    }
  } worker;
  Heard heard;
  worker.heard = &heard;
  listen(&words[0], &heard, 1, false);
  serve(&words[0], &worker, 7);
  notify(&words[0]);
  notify(&words[1]);
  ASSERT_EQ(worker.on.size(), 1u);
  EXPECT_EQ(worker.on[0], std::this_thread::get_id());
  EXPECT_EQ(worker.listeners_before[0], 1u);  // the listener first

  // Taken away while a notify is in its serve: unserve returns only after it.
  std::promise<void> open;
  worker.gate = open.get_future().share();
  worker.hold = true;
  std::thread notifier([&] { notify(&words[0]); });
  worker.entered.get_future().wait();
  std::atomic<bool> gone{false};
  std::thread taker([&] {
    unserve(&words[0], &worker);
    gone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(gone);
  open.set_value();
  notifier.join();
  taker.join();
  EXPECT_TRUE(gone);
  worker.hold = false;
  notify(&words[0]);
  EXPECT_EQ(worker.on.size(), 2u);  // no serve after unserve
  EXPECT_EQ(heard.cookies.size(), 3u);
  unlisten(&words[0], &heard);
}

}  // namespace
}  // namespace kxsim::bus
