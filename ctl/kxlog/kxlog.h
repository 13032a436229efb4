// The tool's own log: one record per run with the whole command line, in the
// rotating file kovexctl.log of the product's logs folder, and a console
// output on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace kovexctl::kxlog {

// The levels of the log records, with their numbers.
enum class Level : int { Debug = -1, Info = 0, Warn = 1, Error = 2, Fatal = 5 };

inline constexpr uint64_t kMaxFileBytes = 100ULL * 1024 * 1024;
inline constexpr int kMaxBackups = 7;

// "[INFO]", "[DEBUG]", ...
std::string LevelText(spdlog::level::level_enum lvl);

// The name of a backup made at `when` (UTC): kovexctl-2024-03-05T06-07-09.123.log.
std::string BackupName(std::chrono::system_clock::time_point when);

class RotatingFileSink;
class ConsoleSink;

class Logs {
 public:
  // `console` is standard error; `file` the log file (opened at its first
  // record; its folder is not created).
  Logs(std::filesystem::path file, std::ostream* console, long pid);
  ~Logs();

  void SetConsoleLevel(Level lvl);
  void SetFileLevel(Level lvl);

  spdlog::logger& console() { return *console_log_; }
  spdlog::logger& file() { return *file_log_; }
  spdlog::logger& combo() { return *combo_log_; }

  // One info record, to the file only.
  template <typename... A>
  void FileInfof(fmt::format_string<A...> f, A&&... a) {
    file_log_->info(fmt::format(f, std::forward<A>(a)...));
  }

  // Flushes the three loggers.
  void Free();

 private:
  std::shared_ptr<RotatingFileSink> file_sink_;
  std::shared_ptr<ConsoleSink> console_sink_;
  std::shared_ptr<spdlog::logger> console_log_, file_log_, combo_log_;
};

}  // namespace kovexctl::kxlog
