#pragma once
// KovexPhysicalDrive: the in-memory model of one member drive (PD). It holds
// the drive's identity, its kernel-driver instance, its geometry as the GPU
// kernels see it, its PhysicalDriveFlag bits and its derived state, which it
// mirrors into the IPCPage under its kernel_id. The five kinds are in
// nvme_pci_drive.h and other_drives.h; drive_factory.h builds them.
//
// Every operation runs with the service mutex held by the caller; the model
// has no lock of its own (the SMART worker of an NVMe PCI drive has one).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kovexapi.pb.h"
#include "server/drive/drive_links.h"
#include "server/os/kdrv.h"
#include "server/os/kovex_handle.h"

class KovexEventDB;

// ---- limits and values of the model -----------------------------------------------
inline constexpr uint32_t KOVEX_MAX_PDS = 32;            // PD ids 0-31
inline constexpr uint32_t KOVEX_PD_QP_COUNT = kMemberQueues;        // queue-pair entries per drive instance
inline constexpr uint32_t KOVEX_DG_QP_BASE = kMemberQueueRecords;   // first drive-group queue-pair entry
inline constexpr uint32_t KOVEX_DG_QP_COUNT = kDGQueues;            // queue-pair entries per drive group
inline constexpr uint32_t KOVEX_QP_TABLE_SIZE = kNVMeQueuePairs;    // records of the queue-pair table
inline constexpr uint64_t KOVEX_NO_POS = ~0ull;          // no rebuild / sync position
inline constexpr uint64_t KOVEX_NO_PCI_ADDRESS = 0xFFFFFFFFull;  // slot_address until known

// The program's own failure values (negated where returned).
inline constexpr int KX_E_NOT_SUPPORTED = 129;  // not supported by this drive kind
inline constexpr int KX_E_NO_FEATURE = 130;     // a feature this drive or build lacks
inline constexpr int KX_E_TOO_LARGE = 132;      // longer than the region or the drive

// Modes of refresh_state.
inline constexpr int PD_REFRESH_MISSING = -1;  // force PDS_MISSING
inline constexpr int PD_REFRESH_DERIVE = 0;
inline constexpr int PD_REFRESH_RETURNED = 1;  // clear missing, then derive

// Temperature of a SMART snapshot whose drive reported 0 K (unknown).
inline constexpr int16_t SMART_TEMPERATURE_UNKNOWN = INT16_MIN;

// The 516-byte SMART snapshot: the NVMe SMART / health log page (log page 2),
// a valid mark, one spare byte and the composite temperature in degrees
// Celsius (SMART_TEMPERATURE_UNKNOWN when the drive reports 0 K).
struct SmartSnapshot {
  uint8_t smart_log[512] = {};
  uint8_t smart_valid = 0;
  uint8_t spare = 0;
  int16_t temperature = 0;
};
static_assert(sizeof(SmartSnapshot) == 516);

// Degrees Celsius of a SMART log page (bytes 1-2, Kelvin), or
// SMART_TEMPERATURE_UNKNOWN when the page says 0 K.
int16_t smart_log_temperature(const uint8_t* log);

// The metadata regions at the end of every member drive.
inline constexpr int KOVEX_META_HEADER = 0;  // 4096 bytes at offset 0
inline constexpr int KOVEX_META_CONFIG = 1;  // up to 2 MiB at offset 4096

class KovexPhysicalDrive {
 public:
  // Copies pd_id, dg_id, guid, flags, rebuild_pos, pd_type, sed_key,
  // timeout_ms, restricted_nr_sects and uuid from the record; PDF_DBLFWD
  // stays only for PDT_NVME_PCI. The state is 0 until the kind initialises.
  KovexPhysicalDrive(std::shared_ptr<KovexHandle> kernel, std::shared_ptr<DriveDMASpace> dma_space,
                     std::shared_ptr<DriveGPUDevice> gpu, std::shared_ptr<DriveLedManager> led_manager,
                     IPCPage* ipc, const kxapi::PhysicalDriveConfig& config);
  KovexPhysicalDrive(const KovexPhysicalDrive&) = delete;
  KovexPhysicalDrive& operator=(const KovexPhysicalDrive&) = delete;

  // ---- the virtual operations, in the order of their slots ----------------------
  // The doorbell registers handed to the GPU.
  virtual DMAAddr get_doorbell() = 0;
  // Bytes between doorbells.
  virtual int get_doorbell_stride() = 0;
  virtual bool is_rotational() = 0;
  virtual void map_doorbell() {}
  virtual void unmap_doorbell() {}
  virtual void update_led() {}
  virtual int reset_device() { return 0; }
  // Sets up the drive's queue-pair records and adds their indices to `dirty`.
  virtual void reset_qps(std::set<int>& dirty);
  // Deallocates (trims) the whole drive.
  virtual int dealloc() = 0;
  virtual int disable_device() { return 0; }
  // True when the drive was found dead (and has been removed).
  virtual bool update_smart() { return false; }
  virtual int get_vwc(uint8_t* enabled) = 0;
  virtual int set_vwc(uint8_t enable) = 0;
  // The namespace id the GPU uses.
  virtual int get_nsid() { return 1; }
  // One transfer: op KDRV_IO_READ / WRITE / FLUSH, `buf` the buffer's address
  // in this process, byte offset and length.
  virtual int internal_io(KdrvInternalIoReq& req) = 0;
  virtual int hot_plug() = 0;
  virtual int hot_remove() = 0;
  virtual ~KovexPhysicalDrive();

  // ---- state (what changes it follows the table of member_trust.h) -----------------
  // Mode PD_REFRESH_*. Returns 0 when the state did not change, else 1 (in use
  // before and after, or neither), 2 (came into use) or 3 (went out of use).
  int refresh_state(int mode);
  // kxapi::PhysicalDriveMarker. refresh_state's result; -1 when the marker is
  // already in force; -2 for an unknown marker.
  int set_marker(int marker);
  int bind_to_dg(int dg, uint8_t rebuild);
  int unbind_from_dg();
  int finish_rebuild();
  void update_rebuild_progress(uint64_t pos);
  // Called for every member while its group is published: a drive not in use
  // gets PDF_DEGRADED and rebuild position 0. Returns pd_is_in_use.
  bool mark_degraded_if_unused();
  int reset();
  int disable();
  // A flush request through internal_io.
  int flush();
  LedTarget get_led_target() const;
  // Tests: `probe` runs inside every write of a condition word, between the
  // look at the word and the store (as the kernels may write it then).
  static void set_condition_probe(std::function<void(uint32_t&)> probe);
  // NUMA node of an NVMe PCI drive whose state carries metadata, else -1.
  int get_numa_node() const;

  // ---- the metadata area: usable_sectors x 512 onwards ---------------------------
  // False for a legacy drive (PDF_NO_METADATA) and for a fake drive: their
  // regions are neither read, written nor checked.
  bool has_metadata_area() const;
  // 0; -1 without a metadata area; -132 too large; or the transfer's error.
  int read_metadata_region(int region, void* buf, uint64_t len);
  // 0 (also without a metadata area, nothing written); -132; or the transfer's error.
  int write_metadata_region(int region, const void* buf, uint64_t len);
  // `offset` counts from the start of the drive. 0; -132; or the transfer's error.
  int write_reserved(const void* buf, uint64_t offset, uint64_t len);
  // Zeroes the header and the first 28 KiB of the copy; 0 or the transfer's error.
  int wipe_metadata();
  // Compares the on-drive copy with the running configuration; 0 when it is
  // valid and current, -22 otherwise (a drive whose metadata is unreadable,
  // foreign or belongs to another configuration is also taken offline).
  int check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low);

  // ---- fields (read by the server core and the handlers under the service mutex) ----
  std::shared_ptr<KovexHandle> kernel;
  std::shared_ptr<DriveDMASpace> dma_space;
  std::shared_ptr<DriveGPUDevice> gpu;
  std::shared_ptr<DriveLedManager> led_manager;
  // The event log open when the drive was made (none: it records nothing).
  std::shared_ptr<KovexEventDB> event_db;
  IPCPage* ipc = nullptr;
  int32_t pd_type = 0;          // kxapi::PhysicalDriveType
  std::string guid;             // NQN of an NVMe drive, WWID or prefixed identifier otherwise
  std::string devpath;          // Windows device path; empty until found
  int32_t led_slot = -1;
  int32_t dg_id = -1;
  uint32_t pd_id = 0;
  int32_t kernel_id = -1;       // instance in the kernel driver; -1 while it holds none
  uint64_t slot_address = KOVEX_NO_PCI_ADDRESS;
  std::string model;
  std::string serial = "N/A";
  uint64_t usable_sectors = 0;  // the metadata area starts at byte usable_sectors x 512
  uint32_t nrq = 0;             // I/O queues the GPU may use
  uint32_t qlen = 0;            // queue length exponent, 0-15
  uint32_t lba_shift = 0;       // 9 or 12
  uint32_t flags = 0;           // kxapi::PhysicalDriveFlag bits
  int32_t state = 0;            // kxapi::PhysicalDriveState, derived by refresh_state
  uint64_t rebuild_pos = KOVEX_NO_POS;
  std::string sed_key;
  uint32_t timeout_ms = 0;
  uint64_t uuid = 0;
  uint8_t dblfwd = 0;           // doorbell forwarding on
  uint8_t host_memory_forced = 0;
  uint64_t restricted_nr_sects = 0;  // 0: no limit
  uint8_t io_error = 0;         // an internal transfer failed since the drive came into use
  uint64_t ctrl_address = ~0ull;
  SmartSnapshot smart;

 protected:
  // The drive's entries of the IPCPage (nothing without an instance).
  void write_ipc_state();
  void write_ipc_rebuild_pos(uint64_t pos);
  void mark_offline_for_metadata();
  // The volatile write cache of an NVMe drive reached through Windows
  // (capability flags NVME_CAP_*): reported off and not supported without one.
  int nvme_vwc_get(uint64_t caps, uint8_t* enabled);
  int nvme_vwc_set(uint64_t caps, uint8_t enable);

 private:
  // The condition word this drive last wrote, and where: a 3 or 6 found
  // there instead is the kernels' report, not yet acted on.
  int32_t ipc_written_inst_ = -1;
  uint32_t ipc_written_state_ = 0;
};

// The service's drives by guid (ascending identity order).
using PhysicalDriveMap = std::map<std::string, std::shared_ptr<KovexPhysicalDrive>>;
