#pragma once
// Test fixtures of the OS layer: a temporary root folder for the simulated
// machine's Windows side, and log capture to check the failure texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win/sim.h"
#include "platform/win/sim_device.h"
#include "spdlog/sinks/base_sink.h"
#include "spdlog/spdlog.h"

namespace kovex_os_test {

// Collects the default logger's lines (all levels) while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    old_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("os_test", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::vector<std::string> lines() const { return sink_->lines(); }
  bool contains(const std::string& text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  void clear() { sink_->clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string level(spdlog::level::to_string_view(msg.level).data(),
                        spdlog::level::to_string_view(msg.level).size());
      lines_.push_back(level + ": " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> old_;
};

// A fresh, empty seam rooted in a temporary folder for each test.
class SimRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = (std::filesystem::temp_directory_path() /
             ("kovex_os_" + std::to_string(rd()) + std::to_string(rd())))
                .string();
    std::filesystem::create_directories(root_);
    kxsim::reset();
    kxsim::set_root(root_);
  }
  void TearDown() override {
    kxsim::reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Host path of a file under the root.
  std::string host(const std::string& rel) const { return root_ + "/" + rel; }
  void put_host_file(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(host(rel)).parent_path());
    std::ofstream(host(rel), std::ios::binary) << content;
  }
  std::string host_file(const std::string& rel) const {
    std::ifstream in(host(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
};

// A simulated machine booted from a machine file's text in the test's root.
class MachineTest : public SimRootTest {
 protected:
  void boot(const std::string& yaml) {
    std::string err;
    auto plan = kxsim::parse_machine(yaml, &err);
    ASSERT_TRUE(plan) << err;
    // Time stands still on the clock of the tests above this layer (a drive's
    // query retries return at once), so a controller being re-enumerated
    // after a driver switch would never be back within them: the machine
    // brings it back at once, unless a test asks for the while.
    if (reenumerate_at_once_) plan->driver.reenumerate_ms = 0;
    kxsim::Machine::Options opts;
    opts.serve_control_socket = false;
    machine_ = kxsim::Machine::boot(*plan, root_, &err, opts);
    ASSERT_TRUE(machine_) << err;
  }
  void TearDown() override {
    machine_.reset();
    SimRootTest::TearDown();
  }
  kxsim::Machine& m() { return *machine_; }
  bool reenumerate_at_once_ = true;
  kxsim::DriveStatus drive(const std::string& name) {
    for (const auto& d : machine_->drives())
      if (d.name == name) return d;
    ADD_FAILURE() << "no drive " << name;
    return {};
  }

  std::shared_ptr<kxsim::Machine> machine_;
};

// Two inbox NVMe drives, one SCSI disk, one product-bound NVMe drive and the
// system disk.
inline const char* kTwoNvmeOneScsi = R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", serial: SN-N0, size: 256MiB, pci: "0000:3b:00.0", bridge: "0000:3a:00.0", slot: 1, numa: 1}
  - {name: n1, nqn: "nqn.test:n1", serial: SN-N1, size: 512MiB, pci: "0000:3c:00.0", bridge: "0000:3a:01.0", slot: 2, numa: 0}
  - {name: s0, kind: scsi, vendor: SEAGATE, model: ST4000, serial: ZC1234, size: 1GiB, pci: "0000:5e:00.0"}
  - {name: p0, nqn: "nqn.test:p0", serial: SN-P0, size: 256MiB, pci: "0000:3d:00.0", bridge: "0000:3a:02.0", driver: product}
  - {name: sys, kind: sata, size: 1GiB, system_disk: true}
)";

}  // namespace kovex_os_test
