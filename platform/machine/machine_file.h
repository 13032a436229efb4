#pragma once
// The machine file: a YAML description of the simulated machine (processors,
// system maker and model, the kernel driver, drives with their identity,
// size, backing file, PCI location, NUMA node and driver binding, the GPU
// and the BMC). An embedded default serves when KOVEX_MACHINE is unset.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "platform/nvme/opal_responder.h"
#include "platform/nvme/sim_disk.h"

namespace kxsim {

enum class DriveKind { Nvme, Scsi, Sata };
enum class DriverBinding { Inbox, Product };
// How the vendor part of an inbox NVMe disk path is spelled: "ven_nvme",
// "VEN_NVME" or "Ven_Nvme" (the last is not recognised as NVMe).
enum class PathCase { Lower, Upper, Mixed };

struct DriveLimits {
  uint32_t mdts_pages = 256;
  uint16_t mpsmin = 0;
  uint16_t qlen_exp = 10;
  int32_t io_queues = 65;
  uint32_t timeout_ms = 8000;
  uint8_t dstrd = 0;
};

struct DriveSpec {
  std::string name;  // short name for listings and the shell tool: "nvme0"
  DriveKind kind = DriveKind::Nvme;
  // NVMe identity.
  std::string nqn;
  uint16_t vendor_id = 0x1dcb;
  uint16_t subsystem_vendor_id = 0x1dcb;
  uint32_t version = 0x00010400;
  uint16_t oacs = 0;
  uint16_t oncs = 0x000C;
  uint8_t dlfeat = 1;
  std::vector<uint8_t> lba_formats{9, 12};
  uint8_t active_format = 0;
  uint32_t nsid = 1;
  bool vwc_present = true;
  uint32_t vwc_feature = 1;
  bool write_cache = false;  // emulate the volatile cache (flushes matter)
  DriveLimits limits;
  bool force_dblfwd = false;
  // Common identity.
  std::string vendor = "NVMe";  // SCSI/SATA: vendor id of the descriptor
  std::string model = "Kovex Sim NVMe SSD";
  std::string serial;
  std::string firmware = "1.0";
  std::vector<DeviceIdEntry> device_ids;  // empty: derived from the identity
  uint64_t size = 8ull << 30;             // namespace / disk bytes
  uint64_t reserved_tail = 64ull << 20;   // NVMe: hidden from the driver's capacity
  // Backing store: a sparse file under the root folder ("" = default
  // "sim/drives/<name>.img"), or "null" for a medium that keeps nothing.
  std::string backing;
  // Location.
  std::string pci;     // "0000:3b:00.0"
  std::string bridge;  // the slot's bridge, "0000:3a:00.0"; "" = none
  uint16_t slot = 0;   // physical slot number in the bridge's slot capability
  int32_t numa = 0;    // -1: Windows cannot tell
  // Driver binding (NVMe): at the machine's first start (later starts find it
  // where the last one left it), and when a pulled drive is returned (a new
  // device gets the inbox driver).
  DriverBinding driver = DriverBinding::Inbox;
  DriverBinding arrival_driver = DriverBinding::Inbox;
  bool offer_inbox_driver = true;    // compatible-driver list entries
  bool offer_product_driver = true;
  bool reboot_needed = false;        // DiInstallDevice reports a reboot
  PathCase path_case = PathCase::Lower;
  bool system_disk = false;          // holds C:\Windows (its volume is C:\)
  std::string volume;                // a mounted volume on the disk ("D:\"); "" = none
  bool rotational = false;           // SCSI/SATA: reports itself as a hard disk
  // SMART.
  uint16_t temperature_k = 308;
  uint8_t critical_warning = 0;
  uint8_t available_spare = 100;
  uint8_t spare_threshold = 10;
  uint8_t percentage_used = 0;
  bool present = true;  // false: starts pulled
  // NVMe: a self-encrypting drive (the Opal responder's features, its locking
  // state at power-on and the Admin1 C_PIN); absent: no Locking feature.
  std::optional<NvmeOpalConfig> opal;
};

struct GpuSpec {
  std::string name = "NVIDIA RTX 4000 Ada Generation";
  std::string uuid = "GPU-5a1e0000-0000-4000-8000-000000000001";
  std::string pci = "0000:65:00.0";
  uint64_t memory = 20ull << 30;
  int multiprocessors = 48;
  int major = 8;
  int minor = 9;
  int numa = 0;
};

struct DriverSpec {
  std::string version = "1.0.0-sim";
  std::optional<uint32_t> cpus;  // IOCTL_GET_CPU_NR; default: the processor count
  uint32_t instance_pool = 32;
  struct Interface {
    bool active = true;
    bool openable = true;
  };
  std::vector<Interface> interfaces{Interface{}};
  bool virtual_nvme = true;  // the root-enumerated adapter exists
  std::vector<uint8_t> pool_nodes{0};
  uint32_t kern_pages = 8192;  // 32 MiB a node: room for the data path of every drive-group queue
  uint32_t gpu_pages = 8192;
  bool poll_threads = true;  // controllers poll their queues on threads of their own
  // How long (simulated time) a controller is absent after its driver was
  // switched, while Windows restarts it under the new one.
  uint32_t reenumerate_ms = 100;
};

struct PciFunctionSpec {
  std::string address;
  uint16_t vendor = 0x8086;
  uint16_t device = 0;
  uint32_t class_code = 0;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> bytes;  // offset, raw bytes
};

struct MachineSpec {
  uint32_t processors = 16;
  std::string maker = "Tessavolt";
  std::string model = "KX Simulated Server";
  std::string product_version = "1.0";
  std::string bios = "1.0.0";
  std::string cpu_brand = "Simulated CPU @ 3.00GHz";
  std::optional<uint8_t> cpu_die_sku;  // byte 0x94 of 0000:ff:1e.3 (absent: no such function)
  DriverSpec driver;
  std::vector<DriveSpec> drives;
  std::optional<GpuSpec> gpu;
  std::vector<PciFunctionSpec> pci;
  YAML::Node bmc;  // kept as written; the BMC stand-in reads it
};

// Parses a machine file's text. On error returns nullopt and sets `error`
// to a message naming the entry.
std::optional<MachineSpec> parse_machine(const std::string& yaml_text, std::string* error);
// `text`, when given, receives the file's text.
std::optional<MachineSpec> load_machine_file(const std::string& path, std::string* error, std::string* text = nullptr);
// The embedded default machine file's text and its parsed form.
const std::string& default_machine_yaml();
MachineSpec default_machine();
// Sizes like "8GiB", "64 MiB", "512", "1.5GB"; nullopt when malformed.
std::optional<uint64_t> parse_size(const std::string& text);
std::string drive_kind_name(DriveKind k);

}  // namespace kxsim
