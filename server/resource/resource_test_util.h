#pragma once
// Test helpers of the resource-change API: a stream writer that records what
// is written (and can refuse or hold a write), and a bounded real-time wait.
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kovexapiv2.pb.h"

namespace resource_test {

// The process makes its logger before any other thread, as the server does:
// spdlog's registry is built inside a library ThreadSanitizer cannot see into.
class LoggerFirst final : public ::testing::Environment {
 public:
  void SetUp() override { spdlog::default_logger(); }
};
inline ::testing::Environment* const logger_first = ::testing::AddGlobalTestEnvironment(new LoggerFirst);

using Types = std::vector<int>;

inline Types types_of(const kxapiv2::ResourceChangeInfo& m) { return Types(m.types().begin(), m.types().end()); }

class FakeWriter final : public grpc::ServerWriterInterface<kxapiv2::ResourceChangeInfo> {
 public:
  void SendInitialMetadata() override {}
  bool Write(const kxapiv2::ResourceChangeInfo& msg, grpc::WriteOptions) override {
    std::unique_lock l(m_);
    ++writes_in_progress_;
    cv_.notify_all();
    cv_.wait(l, [this] { return !hold_; });
    --writes_in_progress_;
    if (refuse_) return false;
    written_.push_back(types_of(msg));
    return true;
  }

  // Later writes wait until release().
  void hold() {
    std::lock_guard g(m_);
    hold_ = true;
  }
  void release() {
    std::lock_guard g(m_);
    hold_ = false;
    cv_.notify_all();
  }
  // Until a held write has begun.
  void wait_write_begun() {
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return writes_in_progress_ > 0; });
  }
  void refuse() {
    std::lock_guard g(m_);
    refuse_ = true;
  }
  std::vector<Types> written() {
    std::lock_guard g(m_);
    return written_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool refuse_ = false;
  int writes_in_progress_ = 0;
  std::vector<Types> written_;
};

// Polls `done` in real time for at most `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Makes the default logger write "<level> <text>" lines, debug included, into
// a buffer for as long as it lives.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines equal to `line`; read only once the threads that log are done.
  long count(const std::string& line) {
    std::istringstream in(out_.str());
    long n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace resource_test
