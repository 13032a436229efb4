#pragma once
// The simulated machine, assembled in-process from a machine file: the
// kernel driver with its DMA arena, NVMe controllers, disks and volumes in
// the device tree, PCI configuration space, WMI facts, the GPU facts and
// the control socket. This is the C++ control API that tests use; the
// shell tool reaches the same through $KOVEX_ROOT/run/kxsim.sock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/kdrv/kdrv_device.h"
#include "platform/kdrv/sim_kdrv.h"
#include "platform/machine/machine_file.h"
#include "platform/nvme/sim_disk.h"

namespace kxsim {

class ControlServer;
class Bmc;

struct DriveStatus {
  std::string name;
  std::string kind;    // "nvme", "scsi", "sata"
  std::string nqn;
  std::string model;
  std::string serial;
  uint64_t size = 0;
  std::string pci;
  int32_t numa = 0;
  std::string driver;  // "inbox" or "product" (NVMe)
  bool present = true;
  bool system_disk = false;
  int32_t kernel_id = -1;
  bool sed = false;         // a self-encrypting drive (an Opal block in the machine file)
  bool sed_locked = false;  // its global range refuses reads or writes
  std::string disk_path;  // "" while Windows shows no disk for it
  int64_t disk_number = -1;
  std::string port_path;  // NVMe: the controller's storage-port interface
};

struct VdStatus {
  uint32_t dg = 0;
  uint32_t vd = 0;
  uint64_t blocks = 0;
  std::string nqn;
  std::string disk_path;
  uint32_t disk_number = 0;
  std::string nbd_socket;
};

class Machine {
 public:
  struct Options {
    bool serve_control_socket = true;
    // The drives' backing files must already exist with the sizes the
    // machine file gives: none is created or resized (a machine booted to
    // read the drives of a root, not to run on it).
    bool keep_images = false;
  };
  // Builds every device the machine file describes under `root`; empty on failure (`error` says why).
  static std::shared_ptr<Machine> boot(const MachineSpec& plan, const std::string& root, std::string* error,
                                       Options opts);
  static std::shared_ptr<Machine> boot(const MachineSpec& plan, const std::string& root, std::string* error) {
    return boot(plan, root, error, Options{});
  }
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const MachineSpec& plan() const { return spec_; }
  const std::string& root() const { return root_; }
  SimKdrv& driver() { return *kdrv_; }
  const std::shared_ptr<SimKdrv>& driver_ptr() const { return kdrv_; }
  const std::shared_ptr<DmaArena>& arena() const { return arena_; }
  // The BMC answering IPMI through WMI; null when the machine file has none.
  const std::shared_ptr<Bmc>& bmc() const { return bmc_; }
  // A drive by name, NQN or PCI address.
  std::shared_ptr<NvmeController> controller(const std::string& drive) const;
  std::shared_ptr<SimDisk> disk(const std::string& drive) const;
  // The Opal responder of a self-encrypting drive (journal, faults, locking
  // state); null for any other drive.
  std::shared_ptr<NvmeOpalResponder> opal(const std::string& drive) const;
  std::shared_ptr<SimDisk> vd_disk(uint32_t dg, uint32_t vd) const;
  std::vector<DriveStatus> drives() const;
  std::vector<VdStatus> virtual_drives() const;

  // Each returns "" on success, else what went wrong.
  // Pull: the drive is gone (surprise removal: I/O fails, removal events).
  std::string pull(const std::string& drive);
  // Return: it comes back as a new device, under the driver its machine file
  // names for arrival (the inbox one unless it says otherwise), and a
  // self-encrypting drive powered up in its power-on locking state. Arrival
  // events follow: a disk for the inbox driver, the product driver's own
  // event for a product-bound one (which must be queried again).
  std::string reinsert(const std::string& drive);
  // A custom driver event (0 added, 1 removed, 2 reset, 3 error) for an NVMe drive.
  // `blank_pad` blanks follow the NQN in the record.
  std::string raise_driver_event(int32_t code, const std::string& drive, size_t blank_pad = 0);
  // Driver switches (DiInstallDevice on a controller): the controller is
  // absent for the machine file's driver.reenumerate_ms while Windows starts
  // it again under its new driver, then reappears (its disk for the inbox
  // driver, the product driver's "added" event). The binding lasts: it is
  // kept under the root (sim/drivers.json) and the next start of a machine
  // there finds each controller where the last one left it (unless the
  // machine file has since named another driver for it).
  // Knobs: DiInstallDevice on this controller fails with `error` (0:
  // succeeds); after a switch to the product driver the first `queries`
  // queries answer capacity 0.
  std::string set_install_error(const std::string& drive, DWORD error);
  std::string set_bind_coming_up(const std::string& drive, int queries);
  // Every NVMe controller frozen (or thawed) at one instant: a host crash,
  // after which nothing the host sends lands on a drive (see
  // NvmeController::set_frozen).
  void freeze_drives(bool frozen);
  // Brings every controller still being re-enumerated back now; returns how many.
  size_t complete_reenumerations();
  // A self-encrypting drive locks its global range again and drops its
  // sessions, as after a power cycle.
  std::string opal_lock(const std::string& drive);
  std::string nbd_socket_path(uint32_t dg, uint32_t vd) const;
  // Where a second mapping of the DMA arena comes from (the CPU device).
  struct ArenaRegion {
    void* host;
    size_t len;
    int fd;
    long offset;
  };
  ArenaRegion arena_region() const;

  // Everything the shell tool lists.
  nlohmann::json describe() const;
  // One control request as the socket carries it: {"cmd": ...} -> reply.
  nlohmann::json control(const nlohmann::json& request);

 private:
  struct Drive;
  Machine() = default;
  bool build(std::string* error);
  Drive* find(const std::string& key) const;
  std::string with_nvme(const std::string& drive, const std::function<void(Drive&)>& fn);
  void add_controller_nodes(Drive& d);
  void show_disk(Drive& d, bool notify);
  void hide_disk(Drive& d, bool notify);
  DWORD install_hook(const std::string& instance_id, const DriverInfo& drv, bool* reboot);
  void bring_up_locked(Drive& d);
  void schedule_reappearance(const std::string& drive, uint64_t generation);
  void reappearance_loop();
  void load_driver_state();
  void save_driver_state_locked() const;
  void on_vd_created(const KdrvVd& v);
  void on_vd_destroyed(const KdrvVd& v);
  void on_driver_event(int32_t code, const std::string& nqn, size_t blank_pad);
  std::optional<KdrvBlockDisk> find_disk_by_pdo(const std::string& pdo);
  DriveStatus status_locked(const Drive& d) const;
  nlohmann::json opal_control(const nlohmann::json& request);
  std::string find_name(const std::string& drive) const;

  MachineSpec spec_;
  std::string root_;
  std::shared_ptr<DmaArena> arena_;
  std::shared_ptr<SimKdrv> kdrv_;
  std::vector<std::shared_ptr<KdrvInterfaceDevice>> kdrv_devices_;
  std::vector<std::string> kdrv_nodes_;
  std::shared_ptr<VirtualNvmeDevice> vnvme_;
  std::string vnvme_node_;

  mutable std::recursive_mutex mu_;
  std::vector<std::unique_ptr<Drive>> drives_;
  std::vector<std::string> bridge_nodes_;
  struct Vd {
    KdrvVd info;
    std::shared_ptr<SimDisk> disk;
    std::string node, path;
    uint32_t number;
  };
  std::map<uint32_t, Vd> vds_;  // by key
  uint32_t next_disk_number_ = 0;
  uint32_t next_pdo_ = 0x30;
  bool arena_registered_ = false;
  std::unique_ptr<ControlServer> control_;
  std::shared_ptr<Bmc> bmc_;
  // Controllers on their way back after a driver switch.
  struct Reappearance {
    std::chrono::steady_clock::time_point at;
    std::string drive;
    uint64_t generation;
  };
  std::mutex re_mu_;  // taken after mu_, never before it
  std::condition_variable re_cv_;
  std::vector<Reappearance> re_queue_;
  bool re_stop_ = false;
  std::thread re_thread_;
  // Bindings found in the state file at start (drive -> {planned, driver}).
  std::map<std::string, std::pair<std::string, std::string>> saved_bindings_;
};

// The machine a root's server runs on is recorded under the root, as the
// text of its machine file (sim/machine.yaml), each time the process's
// machine boots there; the offline tools boot that one, not another.
std::string machine_record_path(const std::string& root);
// "" on success, else what went wrong. Replaces the record whole.
std::string record_machine(const std::string& root, const std::string& yaml_text);
// The recorded machine; nullopt with `error` set when the root has none
// (`absent` true) or its record does not parse.
std::optional<MachineSpec> recorded_machine(const std::string& root, std::string* error, bool* absent = nullptr);

// The process's machine, booted once from KOVEX_ROOT and KOVEX_MACHINE (the
// embedded default when unset), and recorded under the root. The server
// calls this as it starts to serve; empty when the machine file is bad or
// another machine runs on the root (logged; `in_use` then tells the latter).
std::shared_ptr<Machine> boot_machine_from_env(bool* in_use = nullptr);
std::shared_ptr<Machine> current_machine();
// Tears the process's machine down (tests).
void shutdown_machine();

}  // namespace kxsim
