#pragma once
// NVMePCIDrive: an NVMe controller on the PCI bus that the product's kernel
// driver takes over (PDT_NVME_PCI). The drive binds the controller to the
// driver, takes its geometry and limits from the driver's query, hands the GPU
// either the controller's own doorbells (mapped for the GPU) or the driver's
// doorbell-forwarding page, unlocks a self-encrypting drive, and runs a SMART
// worker that reads the health log every 32 seconds and shows a read that hangs.
#include <chrono>
#include <cstdint>
#include <memory>

#include "server/drive/physical_drive.h"

class NVMePCIDrive : public KovexPhysicalDrive {
 public:
  // Binds, queries and initialises the drive; the object always exists, its
  // state tells whether it is usable.
  NVMePCIDrive(std::shared_ptr<KovexHandle> kernel, std::shared_ptr<DriveDMASpace> dma_space,
               std::shared_ptr<DriveGPUDevice> gpu, std::shared_ptr<DriveLedManager> led_manager,
               IPCPage* ipc, const kxapi::PhysicalDriveConfig& config);
  ~NVMePCIDrive() override;

  DMAAddr get_doorbell() override;
  int get_doorbell_stride() override;
  bool is_rotational() override { return false; }
  void map_doorbell() override;
  void unmap_doorbell() override;
  void update_led() override;
  int reset_device() override;
  int dealloc() override;
  int disable_device() override;
  bool update_smart() override;
  int get_vwc(uint8_t* enabled) override;
  int set_vwc(uint8_t enable) override;
  int get_nsid() override { return nsid; }
  int internal_io(KdrvInternalIoReq& req) override;
  int hot_plug() override;
  int hot_remove() override;

  // Mode 0 at creation, 1 when a missing drive comes back. 0 or a negative error.
  int init_drive(int mode);
  // 0, or the failing call's error (a build without self-encrypting support
  // counts as success).
  int unlock_sed();
  void pause_smart();
  void resume_smart();
  // The SMART worker's reads so far, started and finished (answered or
  // failed), for a caller that must know rather than wait: reads run on the
  // worker's own time.
  uint64_t smart_reads_started();
  uint64_t smart_reads_done();

  // Pause between the SMART worker's wake-ups (1 s); a read is started on
  // every 32nd. Tests shorten it.
  static void set_smart_tick(std::chrono::milliseconds tick);
  // How long a destructor waits for a SMART worker stuck in a read before it
  // leaves the worker to end on its own (2 s).
  static void set_smart_stop_wait(std::chrono::milliseconds wait);

  // ---- fields ----------------------------------------------------------------------
  int32_t nsid = -1;
  KdrvNvmeQueryReq query{};  // the driver's last answer; zero after a failed initialisation
  DMAAddr doorbell_map{};    // the controller's doorbell page mapped for the GPU
  uint64_t caps = 0;         // NVME_CAP_* of nvme_get_caps
  std::shared_ptr<KovexHandle> pd_handle;  // held open with the option "hold_pd_handle"

 private:
  struct SmartWorker;
  void start_smart_worker();
  void stop_smart_worker();
  void init_failed();

  // Shared with the worker thread, which may outlive the drive when a read hangs.
  std::shared_ptr<SmartWorker> smart_;
};
