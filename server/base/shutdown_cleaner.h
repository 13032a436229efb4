#pragma once
// ShutdownCleaner: whoever creates something that must be undone registers the
// undo at once; running the cleaner undoes everything, the newest first, so a
// start-up that fails half-way undoes exactly what exists.
#include <functional>
#include <list>
#include <mutex>

class ShutdownCleaner {
 public:
  using Callback = std::function<void()>;

  ShutdownCleaner() = default;
  ShutdownCleaner(const ShutdownCleaner&) = delete;
  ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;
  // Runs what is still registered, then frees the list.
  ~ShutdownCleaner();

  // Puts `cb` at the front of the list. Throws std::length_error("list too long")
  // when the list cannot grow; nothing is registered then.
  void add(Callback cb);

  // Calls every callback, the last registered first, then empties the list. The
  // lock is held meanwhile: a callback must not add to, run or clear this cleaner.
  // An empty callback throws std::bad_function_call; the callbacks after it are
  // not called and the list keeps every entry.
  void run();

  // Empties the list without calling anything.
  void clear();

  size_t size();

 private:
  std::mutex lock_;
  std::list<Callback> callbacks_;  // the most recently added first
};
