/*
 * Checks how publications travel from Notify through the registered listeners to the message a
 * reactor writes in WriteChanges. Expected messages are lists of numbers, where 0 is KOVEX_PD, 1
 * KOVEX_DG, 2 KOVEX_VD and 8 KOVEX_CC. Races are played out in a fixed order by stopping a thread
 * at a known point, either in a listener's gate or in a held write, and the last test lets threads
 * run freely instead. Listeners are handed over as bare pointers, so each test removes them or
 * lets the notifier go first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "resource_test_util.h"
#include "server/base/process.h"
#include "server/resource/resource_update_notifier.h"

namespace {

using kxapiv2::KOVEX_CC;
using kxapiv2::KOVEX_DG;
using kxapiv2::KOVEX_PD;
using kxapiv2::KOVEX_VD;
using resource_test::FakeWriter;
using resource_test::Types;
using Messages = std::vector<Types>;

// Counts its deliveries; a gate can hold a delivery until it is opened.
class CountingListener final : public ResourceUpdateListener {
 public:
  // Counts before it waits at the gate, so wait_calls can see a delivery that has begun but is
  // still held. The wait gives up m_, which lets open_gate and the getters run meanwhile.
  void OnResourceUpdate(std::span<const kxapiv2::ResourceType> types) override {
    std::unique_lock l(m_);
    ++calls_;
    last_size_ = types.size();
    cv_.notify_all();
    cv_.wait(l, [this] { return !closed_; });
  }
  // Needs no wake-up: closing can't release a waiter, it only holds deliveries that reach the gate
  // afterwards.
  void close_gate() {
    std::lock_guard g(m_);
    closed_ = true;
  }
  void open_gate() {
    std::lock_guard g(m_);
    closed_ = false;
    cv_.notify_all();
  }
  // Returns once `n` deliveries in total have begun, finished or not. It has no timeout.
  void wait_calls(int n) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  size_t last_size() {
    std::lock_guard g(m_);
    return last_size_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  size_t last_size_ = 0;
  bool closed_ = false;
};

using Publication = std::vector<kxapiv2::ResourceType>;

// Two publications, {PD} and {DG, PD}, must become the single message {0, 1}: repeats merge and
// the order of publishing is lost. The last two cases differ in that one never calls Notify and
// the other calls it with no kinds; neither may produce a message.
TEST(ResourceUpdateReactor, CoalescesKindsIntoOneAscendingMessage) {
  struct Case {
    const char* name;
    std::vector<Publication> published;
    Messages written;
  };
  const Case cases[] = {
      {"a kind published again with another", {{KOVEX_PD}, {KOVEX_DG, KOVEX_PD}}, {{0, 1}}},
      {"published out of order", {{KOVEX_CC, KOVEX_PD}}, {{0, 8}}},
      {"a commit", {{KOVEX_PD, KOVEX_DG, KOVEX_VD, KOVEX_CC}}, {{0, 1, 2, 8}}},
      {"the same kind many times", {{KOVEX_VD}, {KOVEX_VD}, {KOVEX_VD}}, {{2}}},
      {"nothing published", {}, {}},
      {"an empty list", {{}}, {}},
  };
  for (const auto& tc : cases) {
    auto notifier = std::make_shared<ResourceUpdateNotifier>();
    FakeWriter writer;
    ResourceUpdateReactor reactor(&writer, notifier);
    for (const auto& p : tc.published) notifier->Notify(p);
    // True means the stream may go on, also when there was nothing to write.
    EXPECT_TRUE(reactor.WriteChanges()) << tc.name;
    EXPECT_EQ(writer.written(), tc.written) << tc.name;
    // What was written is gone: the next round writes nothing.
    EXPECT_TRUE(reactor.WriteChanges()) << tc.name;
    EXPECT_EQ(writer.written(), tc.written) << tc.name;
  }
}

TEST(ResourceUpdateNotifier, EmptyListReachesEveryListenerAndAddsNothing) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  CountingListener counting;
  notifier->AddListener(&counting);
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  notifier->Notify({KOVEX_DG});
  notifier->Notify(std::span<const kxapiv2::ResourceType>());
  EXPECT_EQ(counting.calls(), 2);
  // The size shows that the second delivery really carried the empty list. The reactor's message
  // below is still {1}, so an empty publication doesn't clear what is pending either.
  EXPECT_EQ(counting.last_size(), 0u);
  EXPECT_TRUE(reactor.WriteChanges());
  EXPECT_EQ(writer.written(), (Messages{{1}}));
  notifier->RemoveListener(&counting);
}

TEST(ResourceUpdateNotifier, ListenerIsRegisteredOnceAndHearsNothingAfterRemoval) {
  resource_test::LogCapture log;
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  CountingListener counting;
  notifier->AddListener(&counting);
  notifier->AddListener(&counting);
  // The repeated add leaves one registration, so one Notify counts once and one removal is enough.
  EXPECT_EQ(notifier->listener_count(), 1u);
  notifier->Notify({KOVEX_PD});
  EXPECT_EQ(counting.calls(), 1);
  notifier->RemoveListener(&counting);
  EXPECT_EQ(notifier->listener_count(), 0u);
  notifier->Notify({KOVEX_PD});
  EXPECT_EQ(counting.calls(), 1);
  // The line is logged for each AddListener call, even the one that registered nothing new, hence
  // 2 against 1 removal.
  EXPECT_EQ(log.count("debug [ResourceUpdateNotifier] Listener added."), 2);
  EXPECT_EQ(log.count("debug [ResourceUpdateNotifier] Listener removed."), 1);
}

TEST(ResourceUpdateNotifier, DestructorDropsTheListenersLeft) {
  resource_test::LogCapture log;
  // Declared outside the inner block so that they outlive the notifier. Once it is gone, only the
  // log can show that both were dropped.
  CountingListener a, b;
  {
    ResourceUpdateNotifier notifier;
    notifier.AddListener(&a);
    notifier.AddListener(&b);
  }
  EXPECT_EQ(log.count("debug [ResourceUpdateNotifier] Listener removed."), 2);
}

TEST(ResourceUpdateReactor, ChangesBeforeItRegisteredDoNotReachIt) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  notifier->Notify({KOVEX_PD, KOVEX_DG});
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  EXPECT_TRUE(reactor.WriteChanges());
  EXPECT_TRUE(writer.written().empty());
  notifier->Notify({KOVEX_VD});
  EXPECT_TRUE(reactor.WriteChanges());
  EXPECT_EQ(writer.written(), (Messages{{2}}));
}

TEST(ResourceUpdateReactor, TwoStreamsEachReceiveAndARefusedWriteSparesTheOther) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter gone, open;
  gone.refuse();
  ResourceUpdateReactor r1(&gone, notifier), r2(&open, notifier);
  notifier->Notify({KOVEX_DG, KOVEX_PD});
  // Each reactor has its own pending kinds, so the round that fails here takes nothing from r2.
  EXPECT_FALSE(r1.WriteChanges());
  EXPECT_TRUE(r2.WriteChanges());
  notifier->Notify({KOVEX_CC});
  EXPECT_TRUE(r2.WriteChanges());
  EXPECT_EQ(open.written(), (Messages{{0, 1}, {8}}));
  EXPECT_TRUE(gone.written().empty());
}

TEST(ResourceUpdateReactor, ChangeDuringAWriteGoesToTheNextWrite) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  notifier->Notify({KOVEX_PD});
  writer.hold();
  auto first = std::async(std::launch::async, [&] { return reactor.WriteChanges(); });
  // Makes sure the first round has already taken KOVEX_PD. Without this wait KOVEX_DG could be
  // published early and join the same message.
  writer.wait_write_begun();
  // The write is held: publishing neither waits for it nor joins it.
  auto publish = std::async(std::launch::async, [&] { notifier->Notify({KOVEX_DG}); });
  // A Notify that waited for the write would time out here; the check doesn't abort the test, so
  // the release below still lets both threads finish.
  EXPECT_EQ(publish.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  writer.release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(reactor.WriteChanges());
  EXPECT_EQ(writer.written(), (Messages{{0}, {1}}));
}

TEST(ResourceUpdateReactor, UnknownKindThrowsAndWritesNothing) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  // Notify accepts the value 9; the check comes only in WriteChanges. The valid kind beside it
  // shows that a round is all or nothing, as no message with 0 goes out.
  notifier->Notify({KOVEX_PD, static_cast<kxapiv2::ResourceType>(9)});
  try {
    reactor.WriteChanges();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown ResourceType.");
  }
  EXPECT_TRUE(writer.written().empty());
  // The values taken are dropped with the failed round.
  EXPECT_TRUE(reactor.WriteChanges());
  EXPECT_TRUE(writer.written().empty());
}

TEST(ResourceUpdateReactor, EndingWhileANotifyDeliversWaitsForItAndHearsNothingAfter) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  CountingListener gate;
  notifier->AddListener(&gate);
  FakeWriter writer;
  auto reactor = std::make_unique<ResourceUpdateReactor>(&writer, notifier);
  gate.close_gate();
  auto publish = std::async(std::launch::async, [&] { notifier->Notify({KOVEX_PD}); });
  // The publisher is now inside a delivery, held at the gate. Otherwise the reset could run before
  // Notify began and would have nothing to wait for.
  gate.wait_calls(1);
  auto end = std::async(std::launch::async, [&] { reactor.reset(); });
  // Unregistering waits for the delivery in progress.
  EXPECT_EQ(end.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before both get() calls: the publisher waits for the gate and the reset waits for
  // the publisher.
  gate.open_gate();
  publish.get();
  end.get();
  EXPECT_EQ(notifier->listener_count(), 1u);
  notifier->Notify({KOVEX_DG});
  EXPECT_EQ(gate.calls(), 2);
  notifier->RemoveListener(&gate);
}

TEST(ResourceUpdateNotifier, GetInstanceIsProcessWideUntilTheCleanUp) {
  std::shared_ptr<ResourceUpdateNotifier> kept;
  {
    kovex::ProcessScope scope;
    kept = ResourceUpdateNotifier::GetInstance();
    EXPECT_EQ(ResourceUpdateNotifier::GetInstance(), kept);
    EXPECT_EQ(kept.use_count(), 2);  // the slot and this test
  }
  // The clean-up let go of the slot; the holder's reference still works.
  EXPECT_EQ(kept.use_count(), 1);
  kept->Notify({KOVEX_PD});
  kovex::ProcessScope scope;
  // `kept` holds the old object alive, so its address can't be reused and a different pointer
  // proves a new instance.
  EXPECT_NE(ResourceUpdateNotifier::GetInstance(), kept);
}

// Publishers, streams that come and go, and their rounds, all at once.
TEST(ResourceUpdateNotifier, ConcurrentPublishingSubscribingAndEnding) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  std::atomic<bool> stop{false};
  std::atomic<long> bad_messages{0}, messages{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      std::mt19937 rng(p);
      // Not in ascending order, so a sorted message must be the reactor's doing. A coin toss per
      // kind also yields an empty publication now and then.
      const kxapiv2::ResourceType kinds[] = {KOVEX_CC, KOVEX_VD, KOVEX_PD, KOVEX_DG};
      while (!stop) {
        Publication pub;
        for (auto k : kinds) {
          if (rng() % 2) pub.push_back(k);
        }
        notifier->Notify(pub);
      }
    });
  }
  std::vector<std::thread> streams;
  for (int s = 0; s < 4; ++s) {
    streams.emplace_back([&] {
      // At least 200 rounds, and on until some message went out (a loaded
      // machine may not have run a publisher yet).
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (int round = 0; round < 200 || (messages == 0 && std::chrono::steady_clock::now() < give_up); ++round) {
        FakeWriter writer;
        // Built anew in each round, so registering and unregistering keep racing with the
        // publishers. Declared after the writer, it is destroyed before it.
        ResourceUpdateReactor reactor(&writer, notifier);
        for (int i = 0; i < 5; ++i) reactor.WriteChanges();
        for (const Types& t : writer.written()) {
          ++messages;
          // is_sorted alone would accept a repeated kind such as {0, 0, 1}; adjacent_find catches
          // it.
          if (t.empty() || !std::is_sorted(t.begin(), t.end()) ||
              std::adjacent_find(t.begin(), t.end()) != t.end()) {
            ++bad_messages;
          }
        }
      }
    });
  }
  // The streams are joined before `stop` is set, because they may still be waiting for a first
  // message and need running publishers.
  for (auto& t : streams) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(notifier->listener_count(), 0u);
  EXPECT_GT(messages.load(), 0);
  EXPECT_EQ(bad_messages.load(), 0);
}

}  // namespace
