/*
 * Sends log records to a size-rotated file and to a coloured console stream, through spdlog
 * loggers that share two sinks. A record passes its logger, then the level of the sink, and the
 * accepting sink builds the line itself, so spdlog patterns play no part. The combined logger
 * holds both sinks, so a level set on one sink applies there too. The file sink opens, writes and
 * rotates on demand, and reports a lost record on the console stream instead of failing the
 * caller.
 */
#include "ctl/kxlog/kxlog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "ctl/common/text.h"

namespace kovexctl::kxlog {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string LevelText(spdlog::level::level_enum lvl) {
  switch (lvl) {
    case spdlog::level::debug: return "[DEBUG]";
    case spdlog::level::info: return "[INFO]";
    case spdlog::level::warn: return "[WARN]";
    case spdlog::level::err: return "[ERROR]";
    case spdlog::level::critical: return "[FATAL]";
    case spdlog::level::trace: return "[TRACE]";
    default: return "[UNKNOWN]";
  }
}

namespace {

// ANSI foreground codes, so info gives ESC[32m, green. Red (31) is the default and thus covers
// trace as well as error and critical.
int colour_of(spdlog::level::level_enum lvl) {
  switch (lvl) {
    case spdlog::level::debug: return 35;
    case spdlog::level::info: return 32;
    case spdlog::level::warn: return 33;
    default: return 31;
  }
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Fatal: return spdlog::level::critical;
  }
  // Reached only by a number cast to Level that has no enumerator, such as 3.
  return spdlog::level::info;
}

std::tm local_tm(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

int millis_of(Clock::time_point t) {
  // Keeps the last three digits of the millisecond count: 1709618829123 gives 123.
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
}

// [2024-03-05 14:07:09.123]
std::string file_time(Clock::time_point t) {
  const std::tm tm = local_tm(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:03d}]", buf, millis_of(t));
}

// The time of a lost record, in the long form: 2024-03-05 14:07:09.123456789 +0800 CST.
std::string long_time(Clock::time_point t) {
  const std::tm tm = local_tm(t);
  char date[64], zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
      1000000000;
  return fmt::format("{}.{:09d} {}", date, ns, zone);
}

}  // namespace

// Fixed-width fields from year down to millisecond make text order equal time order, which prune()
// sorts by. UTC keeps that order when local clocks change. A change of format must also go into
// the pattern in prune(), or backups stop being recognised.
std::string BackupName(Clock::time_point when) {
  const std::time_t secs = Clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return fmt::format("kovexctl-{}.{:03d}.log", buf, millis_of(when));
}

// Size-rotated file: a record that would take the file past the limit moves
// it to a backup named by the UTC time, and at most kMaxBackups stay.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(fs::path path, std::ostream* errors) : path_(std::move(path)), errors_(errors) {}
  ~RotatingFileSink() override { close_file(); }

 protected:
  // base_sink calls this with its mutex held, so the private methods below share fd_ and size_
  // without a lock of their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto when = msg.time;
    std::string line = file_time(when) + " " + LevelText(msg.level) + " " +
                       std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                       std::string(msg.payload.data(), msg.payload.size()) + "\n";
    std::string error = write(line);
    if (!error.empty() && errors_) {
      *errors_ << long_time(when) << " write error: " << error << "\n";
      errors_->flush();
    }
  }
  // Nothing to do: write() hands its bytes straight to the kernel and keeps no buffer.
  void flush_() override {}

 private:
  // Returns an empty string on success, else the error text. Call it only while fd_ is -1, or the
  // old descriptor leaks.
  std::string open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return fmt::format("open {}: {}", path_.string(), ErrnoText(errno));
    struct stat st {};
    // An existing file counts with its present length, so the limit spans several runs of the
    // tool.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return {};
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The backup stays in the same folder, so the rename never crosses file systems. If it fails,
  // fd_ is left at -1: this record is lost, and the next one reopens the old file and tries to
  // rotate again.
  std::string rotate() {
    close_file();
    const fs::path backup = path_.parent_path() / BackupName(Clock::now());
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return fmt::format("can't rename log file: {}", ErrnoText(errno));
    }
    prune();
    return open();
  }

  // Only names that match the whole pattern are counted or removed, so other files in the folder
  // stay. A failed removal is ignored; the file is a candidate again at the next rotation.
  void prune() {
    static const std::regex name_re(
        R"(^kovexctl-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log$)");
    std::vector<std::string> backups;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path_.parent_path(), ec)) {
      const std::string n = e.path().filename().string();
      if (std::regex_match(n, name_re)) backups.push_back(n);
    }
    // The names sort by their time; the newest stay.
    std::sort(backups.begin(), backups.end(), std::greater<>());
    // Sorted newest first, indexes 0 to 6 stay; with nine backups, 7 and 8 are removed.
    for (size_t i = kMaxBackups; i < backups.size(); ++i) {
      fs::remove(path_.parent_path() / backups[i], ec);
    }
  }

  // Every record reaches the file at once: the process may end anywhere.
  std::string write(const std::string& line) {
    if (fd_ < 0) {
      std::string err = open();
      if (!err.empty()) return err;
    }
    // A record that fills the file exactly still fits: 104857590 + 10 bytes stays, one more byte
    // rotates. A single record longer than the limit is written whole into the fresh file.
    if (size_ + line.size() > kMaxFileBytes) {
      std::string err = rotate();
      if (!err.empty()) return err;
    }
    size_t done = 0;
    // write() may take only part of the line or be interrupted by a signal, so the loop goes on
    // from `done`.
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fmt::format("write {}: {}", path_.string(), ErrnoText(errno));
      }
      done += static_cast<size_t>(n);
    }
    size_ += line.size();
    return {};
  }

  fs::path path_;
  // Not owned; the stream must outlive the sink. Null drops the error reports.
  std::ostream* errors_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleSink(std::ostream* out) : out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!out_) return;
    *out_ << "\x1b[" << colour_of(msg.level) << "m" << LevelText(msg.level) << "\x1b[0m "
          << std::string_view(msg.payload.data(), msg.payload.size()) << "\n";
  }
  void flush_() override {
    if (out_) out_->flush();
  }

 private:
  std::ostream* out_;
};

Logs::Logs(fs::path file, std::ostream* console, long pid)
    : file_sink_(std::make_shared<RotatingFileSink>(std::move(file), console)),
      console_sink_(std::make_shared<ConsoleSink>(console)) {
  const std::string name = fmt::format("kovexctl[{}]", pid);
  console_log_ = std::make_shared<spdlog::logger>("", console_sink_);
  file_log_ = std::make_shared<spdlog::logger>(name, file_sink_);
  combo_log_ = std::make_shared<spdlog::logger>(
      name, spdlog::sinks_init_list{console_sink_, file_sink_});
  for (auto* l : {console_log_.get(), file_log_.get(), combo_log_.get()}) {
    // A new spdlog logger starts at info and would drop debug records ahead of the sinks, leaving
    // SetFileLevel(Level::Debug) without effect.
    l->set_level(spdlog::level::trace);  // the outputs decide
  }
  // Sinks start at trace, so debug records would pass without these two calls.
  SetConsoleLevel(Level::Info);
  SetFileLevel(Level::Info);
}

Logs::~Logs() { Free(); }

void Logs::SetConsoleLevel(Level lvl) { console_sink_->set_level(to_spdlog(lvl)); }
void Logs::SetFileLevel(Level lvl) { file_sink_->set_level(to_spdlog(lvl)); }

// Flushing ends nothing: the loggers stay usable, and the destructor's second call after an
// explicit one does no harm.
void Logs::Free() {
  console_log_->flush();
  file_log_->flush();
  combo_log_->flush();
}

}  // namespace kovexctl::kxlog
