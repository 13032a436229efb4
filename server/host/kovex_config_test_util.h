#pragma once
// For tests and benchmarks of the live configuration: a member drive backed
// by a file, and a fixture with a simulated machine root of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kovexapi.pb.h"
#include "platform/win/sim.h"
#include "server/base/process.h"
#include "server/drive/physical_drive.h"

// A member drive whose internal transfers go to a file, so that the drive
// model's own region writes run unchanged on top of it. Writes at `fail_at`
// fail with `fail_with` and mark the drive's internal-I/O failure, as a real
// one does.

class FileBackedDrive final : public KovexPhysicalDrive {
 public:
  FileBackedDrive(const kxapi::PhysicalDriveConfig& rec, std::string path, uint64_t usable, int32_t st)
      : KovexPhysicalDrive(nullptr, nullptr, nullptr, nullptr, nullptr, rec), path_(std::move(path)) {
    usable_sectors = usable;
    state = st;
  }
  ~FileBackedDrive() override {
    if (fd_ >= 0) ::close(fd_);
  }
  DMAAddr get_doorbell() override { return {}; }
  int get_doorbell_stride() override { return 4; }
  bool is_rotational() override { return rotational; }
  int dealloc() override { return 0; }
  int get_vwc(uint8_t* enabled) override { return 0; }
  int set_vwc(uint8_t enable) override { return 0; }
  int hot_plug() override { return 0; }
  int hot_remove() override { return 0; }
  void unmap_doorbell() override { ++unmaps; }
  int internal_io(KdrvInternalIoReq& req) override {
    if (req.op != KDRV_IO_WRITE) return -22;
    if (req.offset == fail_at) {
      io_error = 1;
      return fail_with;
    }
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const char* p = reinterpret_cast<const char*>(req.buf);
    for (uint64_t done = 0; done < req.len;) {
      ssize_t n = ::pwrite(fd_, p + done, req.len - done, static_cast<off_t>(req.offset + done));
      if (n <= 0) {
        io_error = 1;
        return -5;
      }
      done += static_cast<uint64_t>(n);
    }
    return 0;
  }

  bool rotational = false;
  std::atomic<int> unmaps{0};  // doorbell unmappings the GPU thread made
  uint64_t fail_at = ~0ull;  // byte offset whose write fails
  int fail_with = -5;

 private:
  std::string path_;
  int fd_ = -1;
};

namespace kovex_config_test {

// The host path of conf\kovex.conf under the current root.
inline std::string config_file_path() {
  return kxsim::map_path("C:\\Program Files\\Tessavolt\\conf\\kovex.conf");
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An empty simulated machine in a temporary root (the conf folder is not
// made), the process scope that singletons need, and the default logger's
// lines as "level text".
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovex-config-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    kxsim::reset();
    kxsim::set_root(root_);
    ::setenv("KOVEX_ROOT", root_.c_str(), 1);
    scope_ = std::make_unique<kovex::ProcessScope>();
    conf_ = config_file_path();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    sink_->set_pattern("%l %v");
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("kovex_server", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override {
    spdlog::set_default_logger(previous_);
    scope_.reset();  // releases the singletons
    kxsim::reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void make_conf_folder() { std::filesystem::create_directories(std::filesystem::path(conf_).parent_path()); }
  void write_conf(const std::string& bytes) {
    make_conf_folder();
    std::ofstream(conf_, std::ios::binary | std::ios::trunc) << bytes;
  }
  void write_conf(const kxapi::KovexConfig& rec) { write_conf(rec.SerializeAsString()); }
  std::string read_conf() { return read_bytes(conf_); }
  kxapi::KovexConfig read_rec() {
    kxapi::KovexConfig rec;
    EXPECT_TRUE(rec.ParseFromString(read_conf()));
    return rec;
  }
  size_t log_count(const std::string& text) {
    size_t n = 0;
    for (const auto& line : sink_->last_formatted())
      for (size_t p = line.find(text); p != std::string::npos; p = line.find(text, p + 1)) ++n;
    return n;
  }
  bool logged(const std::string& text) { return log_count(text) > 0; }

  std::string root_, conf_;
  std::unique_ptr<kovex::ProcessScope> scope_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kovex_config_test
