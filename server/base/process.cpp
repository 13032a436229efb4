#include "server/base/process.h"

ShutdownCleaner* process_cleaner = nullptr;
std::recursive_mutex* singleton_lock = nullptr;

namespace kovex {

ProcessScope::ProcessScope() {
  cleaner_ = new ShutdownCleaner();
  process_cleaner = cleaner_;
  singleton_lock = &lock_;
  // Runs last: nothing may reach the globals once the list is gone.
  cleaner_->add([] {
    process_cleaner = nullptr;
    singleton_lock = nullptr;
  });
}

ProcessScope::~ProcessScope() { end(); }

void ProcessScope::end() {
  delete cleaner_;
  cleaner_ = nullptr;
}

}  // namespace kovex
