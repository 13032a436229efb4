#pragma once
// Lines a thread holds back. A failure that repeats every worker pass (a
// configuration that cannot be saved) is logged when it first happens and
// then at most once a minute, while the retry itself stays every pass: the
// retry runs with its lines held back. Every sink of the process logger is
// wrapped in a HoldBackSink, which drops what a thread logs meanwhile.
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>

namespace kovex::host {

// While one lives (with `hold` true) on a thread, that thread's lines are dropped.
class HeldBackLines {
 public:
  explicit HeldBackLines(bool hold = true);
  ~HeldBackLines();
  HeldBackLines(const HeldBackLines&) = delete;
  HeldBackLines& operator=(const HeldBackLines&) = delete;

 private:
  bool hold_;
};

// True while the calling thread holds its lines back.
bool lines_held_back();

// Passes each line on to `inner` (at inner's level) unless the thread that
// logs it holds its lines back.
class HoldBackSink final : public spdlog::sinks::sink {
 public:
  explicit HoldBackSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

 private:
  spdlog::sink_ptr inner_;
};

}  // namespace kovex::host
