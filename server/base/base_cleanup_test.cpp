/*
 * Checks that clean-up callbacks run in reverse order of registration, that the two process-wide
 * pointers are valid only while their scope lasts, and that a group of threaded jobs yields one
 * combined result. Callbacks and jobs record what they did in locals captured by reference, so
 * those locals are declared before the cleaner, scope or group and outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/base/process.h"
#include "server/base/shutdown_cleaner.h"
#include "server/base/task_group.h"

namespace {

TEST(ShutdownCleaner, RunsLastRegisteredFirstAndEmpties) {
  std::string order;
  ShutdownCleaner c;
  c.add([&] { order += 'A'; });
  c.add([&] { order += 'B'; });
  c.add([&] { order += 'C'; });
  c.run();
  EXPECT_EQ(order, "CBA");
  EXPECT_EQ(c.size(), 0u);
  c.run();  // empty now: nothing more
  EXPECT_EQ(order, "CBA");
  // It takes new callbacks after a run.
  c.add([&] { order += 'D'; });
  c.run();
  EXPECT_EQ(order, "CBAD");
}

TEST(ShutdownCleaner, ClearDropsWithoutCalling) {
  int calls = 0;
  ShutdownCleaner c;
  c.add([&] { ++calls; });
  c.add([&] { ++calls; });
  c.clear();
  c.run();
  EXPECT_EQ(calls, 0);
}

TEST(ShutdownCleaner, DestructorRunsWhatIsLeft) {
  std::string order;
  {
    ShutdownCleaner c;
    c.add([&] { order += '1'; });
    c.add([&] { order += '2'; });
  }
  EXPECT_EQ(order, "21");
}

TEST(ShutdownCleaner, EmptyCallbackStopsTheRunAndKeepsTheList) {
  std::string order;
  ShutdownCleaner c;
  c.add([&] { order += 'A'; });
  c.add(ShutdownCleaner::Callback{});
  c.add([&] { order += 'C'; });
  // The run calls C, then the empty entry throws before A is reached. The list is emptied only
  // after the loop, so all three entries remain.
  EXPECT_THROW(c.run(), std::bad_function_call);
  EXPECT_EQ(order, "C");
  EXPECT_EQ(c.size(), 3u);
  // Without this the destructor would run the list again, append a second C and log the exception
  // it swallows.
  c.clear();  // the lock was released by the throw
}

TEST(ProcessScope, PublishesAndClearsTheGlobals) {
  std::vector<std::string> seen;
  {
    kovex::ProcessScope scope;
    ASSERT_NE(process_cleaner, nullptr);
    ASSERT_NE(singleton_lock, nullptr);
    { std::lock_guard g(*singleton_lock); std::lock_guard again(*singleton_lock); }  // recursive
    // Registered after the scope's own entry, so it runs before the one that nulls the globals.
    process_cleaner->add([&] {
      // A singleton's release still finds the globals in place.
      seen.push_back(process_cleaner && singleton_lock ? "live" : "gone");
    });
  }
  EXPECT_EQ(seen, std::vector<std::string>{"live"});
  EXPECT_EQ(process_cleaner, nullptr);
  EXPECT_EQ(singleton_lock, nullptr);
}

TEST(TaskGroup, WaitGivesTheLastNonzeroResult) {
  struct Case {
    std::vector<int> results;
    int expected;
  };
  // "Last" means the order of adding, not of finishing. A later zero does not reset the result:
  // {-5, 0} still gives -5.
  const Case cases[] = {
      {{0, -5, 0, -22}, -22},
      {{-5, 0}, -5},
      {{0, 0, 0}, 0},
      {{}, 0},
      {{-22, -5}, -5},
  };
  for (const auto& tc : cases) {
    TaskGroup g;
    for (int r : tc.results) g.add([r] { return r; });
    EXPECT_EQ(g.wait(), tc.expected);
  }
}

// Blocks each arriving job until `n` jobs are inside at the same time; gives up
// after a while so that a group running jobs one by one fails instead of hanging.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  int arrive() {
    std::unique_lock l(m_);
    ++inside_;
    cv_.notify_all();
    // The count never goes down, so a job that wakes late still finds the condition true.
    bool all = cv_.wait_for(l, std::chrono::seconds(20), [&] { return inside_ >= n_; });
    return all ? 0 : -1;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_;
  int inside_ = 0;
};

TEST(TaskGroup, JobsRunConcurrentlyFromTheirAdd) {
  Rendezvous meet(3);
  TaskGroup g;
  // Run one by one, the first two jobs would time out with -1 and only the third would see a count
  // of 3, so wait() would return -1.
  for (int i = 0; i < 3; ++i) g.add([&] { return meet.arrive(); });
  EXPECT_EQ(g.wait(), 0);
}

TEST(TaskGroup, SecondBatchDoesNotCountTheFirst) {
  TaskGroup g;
  g.add([] { return -5; });
  EXPECT_EQ(g.wait(), -5);
  g.add([] { return 0; });
  g.add([] { return 0; });
  EXPECT_EQ(g.wait(), 0);
}

TEST(TaskGroup, ThrowingJobIsRethrownAfterEveryJobEnded) {
  std::atomic<int> finished{0};
  TaskGroup g;
  g.add([&]() -> int {
    ++finished;
    throw std::runtime_error("job failed");
  });
  g.add([&] {
    ++finished;
    return -5;
  });
  // The exception takes precedence over the other job's -5, and it is rethrown only after both
  // threads are joined, which makes the count of 2 reliable.
  EXPECT_THROW(g.wait(), std::runtime_error);
  EXPECT_EQ(finished.load(), 2);
  // The group is empty and usable again.
  g.add([] { return 0; });
  EXPECT_EQ(g.wait(), 0);
}

TEST(TaskGroup, DestructorJoinsJobsNotWaitedFor) {
  std::atomic<bool> done{false};
  {
    TaskGroup g;
    g.add([&] {
      done = true;
      return 0;
    });
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
