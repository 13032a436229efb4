#pragma once
// The member-drive kinds besides NVMe PCI controllers. SCSIDrive (a disk of
// Windows' storage stack, known by its WWID), NVMeFabricDrive (an NVMe
// namespace whose subsystem has no PCI controller) and BlockDeviceDrive (a
// block device named by path) are registered with the kernel driver as block
// drives; the driver does their I/O and the GPU reaches them through
// doorbell-forwarding pages. FakeDrive has no device at all (tests of the data
// path).
#include <cstdint>
#include <memory>

#include "server/drive/physical_drive.h"

// Queue count, queue length exponent and LBA shift of every block kind.
inline constexpr uint32_t BLK_DRIVE_QUEUES = 65;
inline constexpr uint32_t BLK_DRIVE_QLEN = 9;
inline constexpr uint32_t BLK_DRIVE_LBA_SHIFT = 9;
// Devices of this size or less are refused.
inline constexpr uint64_t BLK_DRIVE_MIN_BYTES = 134217727ull;
// The tail kept for the on-drive metadata.
inline constexpr uint64_t BLK_DRIVE_META_BYTES = 64ull << 20;
// Usable sectors of a fake drive without restriction (1 TiB).
inline constexpr uint64_t FAKE_DRIVE_SECTORS = 1ull << 31;

// Sectors a block kind may give a drive group: (bytes - 64 MiB) / 512,
// limited by `restricted` when that is nonzero, rounded down to 8.
uint64_t blk_usable_sectors(uint64_t bytes, uint64_t restricted);

// What the three block kinds share: the driver registration and the transfers.
class KovexBlockDrive : public KovexPhysicalDrive {
 public:
  using KovexPhysicalDrive::KovexPhysicalDrive;
  ~KovexBlockDrive() override;

  DMAAddr get_doorbell() override;
  int get_doorbell_stride() override { return 4; }
  int reset_device() override;
  int internal_io(KdrvInternalIoReq& req) override;
  int hot_remove() override;

  // Registers devpath with the driver (blk_req); 0 or the driver's error.
  int register_blk();
  // The geometry of a drive not yet (or no longer) brought up.
  void clear_geometry();
  // The end of every block kind's initialisation: the size check, the
  // registration and the geometry; 0, -22, or the driver's error when
  // `driver_error` is set (else -22).
  int bring_up(uint64_t size, int mode, bool driver_error);
  // Lets the kernel-driver instance go (a hot plug of a drive that is
  // present registers it anew, a hot remove for good).
  void release_blk();

  KdrvBlkCreateReq blk_req{};
};

class SCSIDrive : public KovexBlockDrive {
 public:
  using KovexBlockDrive::KovexBlockDrive;
  ~SCSIDrive() override;
  bool is_rotational() override { return rotational != 0; }
  void update_led() override;
  int dealloc() override { return -KX_E_NOT_SUPPORTED; }
  int get_vwc(uint8_t* enabled) override;
  int set_vwc(uint8_t enable) override { return 0; }
  int hot_plug() override;

  uint8_t rotational = 0;
};

class BlockDeviceDrive : public KovexBlockDrive {
 public:
  using KovexBlockDrive::KovexBlockDrive;
  ~BlockDeviceDrive() override;
  bool is_rotational() override { return rotational != 0; }
  int dealloc() override { return -KX_E_NOT_SUPPORTED; }
  int get_vwc(uint8_t* enabled) override { return -KX_E_NOT_SUPPORTED; }
  int set_vwc(uint8_t enable) override { return -KX_E_NOT_SUPPORTED; }
  int hot_plug() override;

  uint8_t rotational = 0;
};

class NVMeFabricDrive : public KovexBlockDrive {
 public:
  using KovexBlockDrive::KovexBlockDrive;
  ~NVMeFabricDrive() override;
  bool is_rotational() override { return false; }
  int dealloc() override;
  int get_vwc(uint8_t* enabled) override;
  int set_vwc(uint8_t enable) override;
  int hot_plug() override;

  uint64_t caps = 0;
  uint32_t ns_id = 0;
};

class FakeDrive : public KovexPhysicalDrive {
 public:
  // Takes an instance id from the driver and sizes the drive.
  FakeDrive(std::shared_ptr<KovexHandle> kernel, std::shared_ptr<DriveDMASpace> dma_space,
            std::shared_ptr<DriveGPUDevice> gpu, std::shared_ptr<DriveLedManager> led_manager,
            IPCPage* ipc, const kxapi::PhysicalDriveConfig& config);
  ~FakeDrive() override;

  DMAAddr get_doorbell() override;
  int get_doorbell_stride() override { return 4; }
  bool is_rotational() override { return false; }
  int dealloc() override;
  int get_vwc(uint8_t* enabled) override;
  int set_vwc(uint8_t enable) override { return -KX_E_NOT_SUPPORTED; }
  int internal_io(KdrvInternalIoReq& req) override { return -KX_E_NOT_SUPPORTED; }
  int hot_plug() override { return -KX_E_NOT_SUPPORTED; }
  int hot_remove() override { return -KX_E_NOT_SUPPORTED; }
};

// The kinds' initialisations: mode 0 at creation, 1 at hot plug. 0 or a
// negative error; a failure leaves the drive PDS_MISSING.
int init_scsi_drive(SCSIDrive& drive, int mode);
int init_fabric_drive(NVMeFabricDrive& drive, int mode);
int init_generic_blk_drive(BlockDeviceDrive& drive, int mode);
