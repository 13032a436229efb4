#pragma once
// Simulated disks as Windows presents them (inbox NVMe disks, SCSI/SATA
// disks, the product's virtual-drive disks) and the storage-port interface
// of an NVMe controller: the storage I/O controls the server sends, NVMe
// pass-through to the controller behind them, and reads and writes at byte
// offsets.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nvme/block_store.h"
#include "platform/nvme/nvme_controller.h"
#include "platform/win/sim_device.h"

namespace kxsim {

// One entry of a disk's device-identifier page.
struct DeviceIdEntry {
  uint32_t code_set = 2;  // 1 binary, 2 ASCII
  uint32_t type = 1;      // 1 T10, 2 EUI-64, 3 NAA, 8 SCSI name
  uint32_t association = 0;
  std::vector<uint8_t> bytes;
};

struct SimDiskConfig {
  std::string name;              // for listings
  uint32_t device_number = 0;    // IOCTL_STORAGE_GET_DEVICE_NUMBER
  uint64_t size = 0;             // bytes
  uint32_t block_size = 512;     // logical block length
  uint32_t bus_type = 0;         // BusTypeNvme, BusTypeScsi, ...
  bool rotational = false;
  // Device descriptor texts.
  std::string vendor, product, revision, serial;
  std::vector<DeviceIdEntry> device_ids;
  // Media: the controller's namespace when set, else `store`.
  std::shared_ptr<NvmeController> controller;
  std::shared_ptr<BlockStore> store;
};

struct SimDiskState {
  uint64_t attributes = 0;  // DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY
  uint32_t layout_deletions = 0;
  bool cache_info_set = false;
  bool write_cache_enabled = false;
  bool read_cache_enabled = false;
  uint32_t trims = 0;
};

class SimDisk : public Device {
 public:
  explicit SimDisk(SimDiskConfig cfg);
  IoResult ioctl(IoRequest& r) override;
  IoResult read(IoRequest& r) override;
  IoResult write(IoRequest& r) override;
  uint64_t size() const override { return cfg_.size; }
  DWORD sector_size() const override { return cfg_.block_size; }
  std::string describe() const override { return "disk " + cfg_.name; }

  const SimDiskConfig& config() const { return cfg_; }
  SimDiskState state() const;
  // A pulled disk fails every request with ERROR_DEVICE_NOT_CONNECTED.
  void set_removed(bool removed) { removed_ = removed; }
  bool removed() const { return removed_; }
  // Control codes served, in order.
  std::vector<DWORD> journal() const;

 private:
  IoResult query_property(IoRequest& r);
  bool media_read(uint64_t off, void* buf, size_t len);
  bool media_write(uint64_t off, const void* buf, size_t len);
  bool media_discard_all();

  SimDiskConfig cfg_;
  mutable std::mutex mu_;
  SimDiskState st_;
  std::vector<DWORD> journal_;
  std::atomic<bool> removed_{false};
};

// The storage-port interface of an NVMe controller (inbox or product
// driver): it opens and answers NVMe pass-through.
class ControllerPort : public Device {
 public:
  explicit ControllerPort(std::shared_ptr<NvmeController> c) : ctrl_(std::move(c)) {}
  IoResult ioctl(IoRequest& r) override;
  std::string describe() const override { return "controller " + ctrl_->config().subnqn; }
  const std::shared_ptr<NvmeController>& controller() const { return ctrl_; }

 private:
  std::shared_ptr<NvmeController> ctrl_;
};

// NVMe pass-through through IOCTL_STORAGE_QUERY_PROPERTY (property 49 or 50)
// and IOCTL_STORAGE_SET_PROPERTY. Other requests answer nullopt.
std::optional<IoResult> nvme_passthrough(NvmeController& c, IoRequest& r);

}  // namespace kxsim
