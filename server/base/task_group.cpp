/*
 * Runs each job on its own thread and passes its result or exception back through a promise.
 * wait() and the destructor hold the lock while joining, so a job must not call into its own
 * group.
 */
#include "server/base/task_group.h"

#include <exception>
#include <stdexcept>

TaskGroup::~TaskGroup() {
  std::lock_guard g(lock_);
  for (auto& e : jobs_) {
    if (e.thread.joinable()) e.thread.join();
  }
}

void TaskGroup::add(Job job) {
  std::lock_guard g(lock_);
  if (jobs_.size() >= jobs_.max_size()) throw std::length_error("list too long");
  std::promise<int> promise;
  Entry entry;
  entry.result = promise.get_future();
  entry.thread = std::thread([job = std::move(job), promise = std::move(promise)]() mutable {
    try {
      promise.set_value(job());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  jobs_.push_back(std::move(entry));
}

int TaskGroup::wait() {
  std::lock_guard g(lock_);
  int last_nonzero = 0;
  std::exception_ptr first_error;
  for (auto& e : jobs_) {
    try {
      int r = e.result.get();
      if (r != 0) last_nonzero = r;
    } catch (...) {
      // Keeps the first error in order of adding and carries on, so every thread is joined before
      // the rethrow.
      if (!first_error) first_error = std::current_exception();
    }
    e.thread.join();
  }
  jobs_.clear();
  if (first_error) std::rethrow_exception(first_error);
  return last_nonzero;
}
