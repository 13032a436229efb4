#pragma once
// The two process-wide objects everything else relies on: the process's
// clean-up list and the recursive lock under which every process-wide
// singleton is created. Both are made first by the process entry and cleared
// last. A singleton getter looks like:
//
//   std::lock_guard g(*singleton_lock);
//   if (!instance) {
//     instance = std::make_shared<X>();
//     process_cleaner->add([] { instance.reset(); });
//   }
#include <mutex>

#include "server/base/shutdown_cleaner.h"

// Null before the process entry made them and after its clean-up.
extern ShutdownCleaner* process_cleaner;
extern std::recursive_mutex* singleton_lock;

namespace kovex {

// Owns the process clean-up list and the singleton lock for its lifetime and
// publishes them in the globals above; its destructor runs the list (the last
// registered first), whose oldest entry clears the globals. The process entry
// makes one; so does a test that creates singletons.
class ProcessScope {
 public:
  ProcessScope();
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

  // Runs the clean-up list now; the globals are null afterwards.
  void end();

 private:
  std::recursive_mutex lock_;
  ShutdownCleaner* cleaner_ = nullptr;
};

}  // namespace kovex
