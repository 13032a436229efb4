#pragma once
// Fixtures of the LED tests: a simulated machine with four NVMe bays behind
// their root ports (and a BMC), the kernel handle, the led_conf folder in
// the test's root, and a clock that lets the lighter thread take one tick
// at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/bmc.h"
#include "server/base/clock.h"
#include "server/led/led.h"
#include "server/os/os_test_env.h"

namespace led_test {

using kovex_os_test::LogCapture;

// A clock for the lighter thread. It runs free (each sleep returns after a
// real millisecond) until hold(); from then on each sleep blocks until
// tick() lets it go, or until run_free() again. Time moves on by the sleep.
// A held clock must run free again before the manager is destroyed.
class StepClock : public kovex::Clock {
 public:
  steady_time steady_now() override {
    std::lock_guard lk(mu_);
    return steady_time(std::chrono::duration_cast<steady_time::duration>(now_));
  }
  system_time system_now() override {
    std::lock_guard lk(mu_);
    return system_time(std::chrono::duration_cast<system_time::duration>(now_));
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lk(mu_);
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return free_ || permits_ > 0; });
    if (!free_) --permits_;
    now_ += d;
    if (free_) {
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // keeps a free run from spinning
    }
  }
  // Waits (in real time, at most 10 s) until `n` sleeps have begun in all.
  bool wait_sleeps(uint64_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return sleeps_ >= n; });
  }
  uint64_t sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  // Lets one sleeper go and waits until it has done its next tick.
  bool tick() {
    uint64_t n;
    {
      std::lock_guard lk(mu_);
      ++permits_;
      n = sleeps_ + 1;
      cv_.notify_all();
    }
    return wait_sleeps(n);
  }
  void run_free() {
    std::lock_guard lk(mu_);
    free_ = true;
    cv_.notify_all();
  }
  void hold() {
    std::lock_guard lk(mu_);
    free_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds now_{0};
  uint64_t sleeps_ = 0;
  uint64_t permits_ = 0;
  bool free_ = true;
};

// The four bays of the default simulated machine.
inline constexpr PciAddress kBay1 = make_pci_address(0, 0x3a, 0, 0);
inline constexpr PciAddress kBay2 = make_pci_address(0, 0x3a, 1, 0);
inline constexpr PciAddress kBay3 = make_pci_address(0, 0x85, 0, 0);
inline constexpr PciAddress kBay4 = make_pci_address(0, 0x85, 1, 0);
inline constexpr PciAddress kCtrl1 = make_pci_address(0, 0x3b, 0, 0);
inline constexpr PciAddress kCtrl2 = make_pci_address(0, 0x3c, 0, 0);

inline std::string machine_yaml(const std::string& maker = "Tessavolt", const std::string& model = "KX Simulated Server",
                                const std::string& bmc = "{server_type: 0x21, bay: 0, accept: [[0x2e, 0x10]]}") {
  return "system: {maker: \"" + maker + "\", model: \"" + model + R"("}
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", size: 256MiB, backing: "null", pci: "0000:3b:00.0", bridge: "0000:3a:00.0", slot: 1}
  - {name: n1, nqn: "nqn.test:n1", size: 256MiB, backing: "null", pci: "0000:3c:00.0", bridge: "0000:3a:01.0", slot: 2}
  - {name: n2, nqn: "nqn.test:n2", size: 256MiB, backing: "null", pci: "0000:86:00.0", bridge: "0000:85:00.0", slot: 3}
  - {name: n3, nqn: "nqn.test:n3", size: 256MiB, backing: "null", pci: "0000:87:00.0", bridge: "0000:85:01.0", slot: 4}
  - {name: sys, kind: sata, size: 64MiB, backing: "null", system_disk: true}
)" + (bmc.empty() ? std::string() : "bmc: " + bmc + "\n");
}

class LedTest : public kovex_os_test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    kovex::reset_dell_server_type();
  }
  void TearDown() override {
    kovex::Clock::set(nullptr);
    kovex::set_led_cpu_brand_reader(nullptr);
    handle_.reset();
    MachineTest::TearDown();
  }
  void boot_machine(const std::string& yaml) {
    boot(yaml);
    handle_ = open_kovex_kernel_interface();
    ASSERT_TRUE(handle_);
  }
  kxsim::PciConfigSpace& pci() { return m().driver().pci(); }
  kxsim::Bmc& bmc() { return *m().bmc(); }
  uint32_t cfg(PciAddress a, uint32_t off, uint32_t width = 1) {
    uint32_t v = 0;
    pci().read(a, off, width, &v);
    return v;
  }
  // Offset of the PCI Express capability of a bay's port.
  uint32_t pcie_cap(PciAddress a) { return static_cast<uint32_t>(PciConfigAccessor(a, handle_).find_capability(0x10)); }
  uint32_t slot_ctl(PciAddress a) { return cfg(a, pcie_cap(a) + 0x18, 2); }
  // "pwr/attn" of a bay's Slot Control, e.g. "off/on".
  std::string indicators(PciAddress a) {
    static const char* names[] = {"res", "on", "blink", "off"};
    uint32_t c = slot_ctl(a);
    return std::string(names[(c >> 8) & 3]) + "/" + names[(c >> 6) & 3];
  }
  std::vector<kxsim::PciWrite> writes_to(PciAddress a) {
    std::vector<kxsim::PciWrite> out;
    for (const auto& w : pci().writes())
      if (w.addr == a) out.push_back(w);
    return out;
  }

  // led_conf under the install folder of the test's root.
  std::string conf_dir() const { return root_ + "/Program Files/Tessavolt/led_conf"; }
  void put_conf(const std::string& rel, const std::string& text) const {
    put_host_file("Program Files/Tessavolt/led_conf/" + rel, text);
  }
  void install_shipped_conf() const {
    std::filesystem::create_directories(conf_dir());
    std::filesystem::copy(KOVEX_LED_CONF_DIR, conf_dir(), std::filesystem::copy_options::recursive);
  }

  std::shared_ptr<KovexHandle> handle_;
};

inline LedTarget target(PciAddress slot, PciAddress ctrl, int32_t state, const std::string& path = "") {
  LedTarget t;
  t.slot_bdf = slot;
  t.device_bdf = ctrl;
  t.device_path = path;
  t.pd_state = state;
  return t;
}

// A configuration of the four bays (slots 1-4) with the Slot Control
// encodings and a 2 Hz locate.
inline kxapi::LedConfig four_bay_config() {
  kxapi::LedConfig c;
  c.set_vendor("Tessavolt");
  c.set_slot_id_offset(1);
  for (PciAddress a : {kBay1, kBay2, kBay3, kBay4}) {
    c.add_led_bdf(static_cast<uint32_t>(a & 0xFFFFFF));
    c.add_led_domain(0);
  }
  auto* steps = (*c.mutable_special_pattern())[kxapi::LP_LOCATE].mutable_pattern_steps();
  auto* on = steps->Add();
  on->set_type(kxapi::LT_PWR);
  on->set_stat(kxapi::LS_ON);
  on->set_ms(250);
  auto* off = steps->Add();
  off->set_type(kxapi::LT_PWR);
  off->set_stat(kxapi::LS_OFF);
  off->set_ms(250);
  c.set_reset_pattern_before_set("no");
  return c;
}

}  // namespace led_test
