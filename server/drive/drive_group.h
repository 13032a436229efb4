#pragma once
// KovexDriveGroup: one drive group (DG), a RAID set of member drives with a
// mode, a capacity in 4 KiB blocks, its virtual drives, a derived state, its
// DriveGroupFlag bits, an initialisation/resync position and a rebuild speed.
// Its state is never set: each publication to the GPU derives it from the
// mode, the members and the flags, records an event on change and writes the
// group's slot of the pending table in the IPCPage.
//
// Every operation runs under the service mutex on the caller's thread; member
// resets, deallocations and cache flushes fan out one TaskGroup job per member.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/drive/drive_links.h"
#include "server/drive/physical_drive.h"
#include "server/drive/virtual_drive.h"
#include "server/os/kovex_handle.h"

inline constexpr uint32_t KOVEX_MAX_DGS = kMaxDGs;                // DG ids 0-3
inline constexpr uint32_t KOVEX_MAX_DG_MEMBERS = kDGMaxMembers;   // members of a DG's GPU slot
inline constexpr uint32_t KOVEX_MAX_VDS = 8;          // VD ids 0-7 per DG

// Where create_dg is called from: a group restored from the stored
// configuration is never deallocated, whatever its flags say (it may hold data
// and virtual drives); only a group that DriveGroupCreate makes is.
enum class DgOrigin { restored, created };

class KovexDriveGroup {
 public:
  KovexDriveGroup(uint32_t dg_id, uint32_t mode, uint64_t block_num,
                  std::vector<std::shared_ptr<KovexPhysicalDrive>> members, IPCPage* ipc,
                  std::shared_ptr<KovexHandle> kernel, uint32_t flags, uint64_t uuid, uint64_t sync_pos,
                  uint32_t rebuild_speed);
  ~KovexDriveGroup();
  KovexDriveGroup(const KovexDriveGroup&) = delete;
  KovexDriveGroup& operator=(const KovexDriveGroup&) = delete;

  // ---- the kernel driver's side ------------------------------------------------
  // Creates the group in the driver; 0 or the request's error. The DMA space
  // is not needed by this driver's request (kept for the callers that pass it).
  int start(const std::shared_ptr<DriveDMASpace>& dma = nullptr);
  int stop();
  int reset();
  // Releases the members and clears the pending GPU slot (no VDs may remain).
  void destroy();

  // ---- members -------------------------------------------------------------------
  void replace_pd(std::shared_ptr<KovexPhysicalDrive> pd, int index);
  // The former member index, or -2.
  int remove_pd(const std::shared_ptr<KovexPhysicalDrive>& pd);
  // 0; -2 when `old_pd` is no member; or the new drive's reset error.
  int swap_pd(const std::shared_ptr<KovexPhysicalDrive>& old_pd, std::shared_ptr<KovexPhysicalDrive> new_pd);
  std::shared_ptr<KovexPhysicalDrive> find_pd_by_instance(int32_t instance) const;

  // ---- sizes and positions --------------------------------------------------------
  // Data members per stripe; -1 for an unknown mode.
  int data_drive_count() const;
  // Bytes rounded up to a whole stripe, in 4 KiB blocks; 0 when the size
  // cannot be represented (logged).
  uint64_t align_vd_size(uint64_t bytes) const;
  // Per-member data size in 512-byte sectors.
  uint64_t get_rebuild_end_pos() const;
  // End of initialisation, resync and consistency-check passes, in sectors.
  uint64_t get_sync_end_pos() const;

  // ---- virtual drives ---------------------------------------------------------------
  KovexVirtualDrive* find_vd(int vd_id);
  KovexVirtualDrive* find_vd_by_block(uint64_t block);
  int delete_vd(int vd_id);
  int stop_vd(int vd_id);
  int is_vd_busy(int vd_id);
  // 16 upper-case hex digits of the FNV-1a hash of mode, member guids, id and size.
  std::string make_vd_serial(int vd_id, uint64_t block_num) const;

  // ---- other operations ---------------------------------------------------------------
  // 0, or -1 when any member's flush failed.
  int flush_vwc();
  // True when the value changed and the GPU must be told.
  bool set_rebuild_speed(uint32_t speed);
  // The end of an initialisation or resync: the pass's flags and position go;
  // members keep their trust (a rebuilding one its position).
  void complete_sync();
  // Sets or clears DGF_READONLY together with the read-only attribute of the
  // group's VD disks; 0, or the last failing disk's error.
  int set_readonly(bool on);

  // ---- state and publication --------------------------------------------------------
  // Derives the state (recording an event on change) and returns it.
  uint32_t update_state();
  // As a publication marks them, but now and with nothing published: when
  // the group runs on, its members out of use hold nothing from now on
  // (PDF_DEGRADED, position 0). The group's state and flags stay as they
  // are until its next publication.
  void mark_members_out_of_use();
  // update_state, then the group's slot of IPCPage::dg_pending.
  void publish_to_gpu();

  // ---- fields ------------------------------------------------------------------------
  uint32_t dg_id = 0;
  uint32_t mode = 0;           // kxapi::DriveGroupMode
  uint32_t parity_count = 0;   // 2 RAID6, 1 RAID5, else 0
  uint64_t block_num = 0;      // capacity in 4 KiB blocks
  uint64_t free_block_num = 0;
  uint64_t used_block_num = 0;
  int32_t last_vd_id = -1;
  uint32_t state = 0;          // kxapi::DriveGroupState
  std::vector<std::shared_ptr<KovexPhysicalDrive>> members;  // member-slot order
  std::map<int, KovexVirtualDrive> vds;
  IPCPage* ipc = nullptr;
  std::shared_ptr<KovexHandle> kernel;
  uint32_t flags = 0;          // kxapi::DriveGroupFlag bits
  uint32_t rebuild_speed = 0;  // kxapi::RebuildSpeed
  uint64_t sync_pos = KOVEX_NO_POS;
  uint8_t sync_restart_pending = 0;
  uint8_t host_memory_forced = 0;
  uint64_t uuid = 0;
  // The event log open when the group was made (none: it records nothing).
  std::shared_ptr<KovexEventDB> event_db;

 private:
  // The state the mode, the members and the flags `f` give; `f` as the
  // derivation changes them (a resync dropped, the group made inconsistent).
  uint32_t derive_state(uint32_t& f) const;
  // Records event `code` of group `dg_id`, with the former state when given.
  void record_dg_event(uint64_t code, uint32_t dg_id, const std::string* st_old) const;
};

// Builds a group from its stored record (flags and sync position adjusted,
// members deallocated when a new group may skip its initialisation, non-NVMe
// members reset) and publishes it to the GPU.
std::unique_ptr<KovexDriveGroup> create_dg(uint32_t dg_id, uint32_t mode, uint64_t block_num,
                                           std::vector<std::shared_ptr<KovexPhysicalDrive>> members,
                                           IPCPage* ipc, std::shared_ptr<KovexHandle> kernel, uint32_t flags,
                                           uint64_t uuid, uint64_t sync_pos, uint32_t init_type,
                                           uint32_t rebuild_speed, DgOrigin origin = DgOrigin::restored);

// Sets up the group's 128 queue-pair records (2080 + 128 x dg_id onwards) and
// adds their indices to `dirty`.
void init_dg_qps(KovexDriveGroup& dg, DriveDMASpace& dma, std::set<int>& dirty);

// The service's drive groups by id.
using DriveGroupMap = std::map<int32_t, std::shared_ptr<KovexDriveGroup>>;
