/*
 * Checks the log against real files in a fresh temporary folder per test: the form of the records,
 * the filtering by level, and a rotation with its pruning of old backups. An ostringstream stands
 * in for standard error, so both console lines and file errors can be read back.
 */
#include "ctl/kxlog/kxlog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace kovexctl::kxlog {
namespace {

namespace fs = std::filesystem;

class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kovexctl-log-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, not a literal.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n != "kovexctl.log") out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(LogFolder, RecordsAndLevels) {
  std::ostringstream console;
  Logs logs(dir_ / "kovexctl.log", &console, 4312);
  logs.FileInfof("kovexctl list {}", "pd");
  // Dropped, as the file level is still info; the pattern below has no place for it.
  logs.file().debug("not at info");
  logs.SetFileLevel(Level::Debug);
  logs.file().debug("now");
  logs.console().info("hello");
  logs.console().debug("hidden");
  // Read while `logs` is still alive and unflushed, which works because each record is written at
  // once.
  std::ifstream in(dir_ / "kovexctl.log");
  std::stringstream s;
  s << in.rdbuf();
  const std::regex rec(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] kovexctl\[4312\] kovexctl list pd
\[[^\]]+\] \[DEBUG\] kovexctl\[4312\] now
)");
  EXPECT_TRUE(std::regex_match(s.str(), rec)) << s.str();
  EXPECT_EQ(console.str(), "\x1b[32m[INFO]\x1b[0m hello\n");
}

TEST_F(LogFolder, RotationKeepsSevenBackups) {
  EXPECT_TRUE(std::regex_match(BackupName(std::chrono::system_clock::time_point(
                                   std::chrono::milliseconds(1709618829123LL))),
                               std::regex(R"(kovexctl-2024-03-05T06-07-09\.123\.log)")));
  // Eight old backups; the next rotation leaves the newest seven.
  for (int i = 0; i < 8; ++i) {
    // Days 01 to 08. The rotation adds a ninth backup, so 01 and 02 go and 03 becomes the oldest.
    std::ofstream(dir_ / ("kovexctl-2020-01-0" + std::to_string(i + 1) + "T00-00-00.000.log")) << i;
  }
  {
    std::ofstream f(dir_ / "kovexctl.log");
  }
  // Leaves room for ten bytes, less than the record needs. The sink learns this size when it opens
  // the file at the first record.
  fs::resize_file(dir_ / "kovexctl.log", kMaxFileBytes - 10);  // sparse: no real 100 MiB
  std::ostringstream console;
  Logs logs(dir_ / "kovexctl.log", &console, 1);
  logs.FileInfof("a record that crosses the limit");
  EXPECT_EQ(console.str(), "");
  EXPECT_LT(fs::file_size(dir_ / "kovexctl.log"), 200u);
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 7u);
  EXPECT_EQ(backups.front(), "kovexctl-2020-01-03T00-00-00.000.log");
  EXPECT_TRUE(std::regex_match(backups.back(), std::regex(R"(kovexctl-\d{4}-.*\.\d{3}\.log)")));
  // The full file was renamed as it stood, without the new record.
  EXPECT_EQ(fs::file_size(dir_ / backups.back()), kMaxFileBytes - 10);
}

}  // namespace
}  // namespace kovexctl::kxlog
