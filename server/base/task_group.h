#pragma once
// TaskGroup: runs integer-returning jobs, each on a thread of its own started
// as soon as the job is added, and gathers one result when all are done. It is
// how the server talks to many drives at once.
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

class TaskGroup {
 public:
  using Job = std::function<int()>;

  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Jobs not waited for are joined here, so no thread outlives the group.
  ~TaskGroup();

  // Starts `job` on a new thread; it is running when add returns. Throws
  // std::length_error("list too long") when the list cannot grow, and
  // std::system_error (resource unavailable) when no thread can be started.
  void add(Job job);

  // Waits for every job in the order added and joins its thread. Returns the
  // last nonzero job result in that order, or 0. Afterwards the group is empty
  // and takes a new batch. A job that threw: every job is still waited for and
  // joined, then the first such exception is rethrown.
  // A job must not add to or wait on its own group.
  int wait();

 private:
  struct Entry {
    std::future<int> result;
    std::thread thread;
  };
  std::mutex lock_;
  std::list<Entry> jobs_;  // in the order added
};
