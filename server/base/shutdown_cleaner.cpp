#include "server/base/shutdown_cleaner.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>

ShutdownCleaner::~ShutdownCleaner() {
  try {
    run();
  } catch (const std::exception& e) {
    // A destructor cannot pass the failure on; the remaining entries are dropped.
    spdlog::error("ShutdownCleaner: clean-up callback failed: {}", e.what());
  }
}

void ShutdownCleaner::add(Callback cb) {
  std::lock_guard g(lock_);
  if (callbacks_.size() >= callbacks_.max_size()) throw std::length_error("list too long");
  callbacks_.push_front(std::move(cb));
}

void ShutdownCleaner::run() {
  std::lock_guard g(lock_);
  for (auto& cb : callbacks_) cb();  // an empty one throws std::bad_function_call
  callbacks_.clear();
}

void ShutdownCleaner::clear() {
  std::lock_guard g(lock_);
  callbacks_.clear();
}

size_t ShutdownCleaner::size() {
  std::lock_guard g(lock_);
  return callbacks_.size();
}
