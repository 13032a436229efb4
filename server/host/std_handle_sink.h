#pragma once
// A console sink bound to the process's standard output handle, taken when
// the sink is made (after the start-up redirection into the stdout log).
// Automatic colour picks none for that handle, a file, so none is written.
#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "platform/win/win32.h"

namespace kovex::host {

class StdHandleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StdHandleSink() : handle_(GetStdHandle(STD_OUTPUT_HANDLE)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (handle_ == INVALID_HANDLE_VALUE || handle_ == nullptr) return;  // console output is lost
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    DWORD written = 0;
    WriteFile(handle_, formatted.data(), static_cast<DWORD>(formatted.size()), &written, nullptr);
  }
  void flush_() override {}

 private:
  HANDLE handle_;
};

}  // namespace kovex::host
