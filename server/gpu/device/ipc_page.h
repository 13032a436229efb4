#pragma once
// The 4 KiB page shared by the server, the kernel driver and the GPU kernels,
// and the drive-group slots in it. Little-endian; the host writes through its
// host address, the kernels through the device address given to f78. The host
// side includes this header too: the layout is checked below.
#include <cstddef>
#include <cstdint>

// A member of a drive group as the GPU sees it.
struct IPCDGMember {
  uint8_t instance;    // kernel instance id of the drive (0-31)
  uint8_t state;       // PhysicalDriveState: 1 online, 5 rebuilding, others unusable
  uint8_t drive_type;  // PhysicalDriveType; 0x40 queues in host memory; 0x80 rotational
  uint8_t lba_qlen;    // LBA shift in bits 4-7, queue-length exponent in bits 0-3
  int32_t nsid;
};
static_assert(sizeof(IPCDGMember) == 8);

inline constexpr uint8_t kMemberHostQueues = 0x40;
inline constexpr uint8_t kMemberRotational = 0x80;
inline constexpr unsigned kDGMaxMembers = 32;

struct IPCDGSlot {
  uint16_t mode;          // DriveGroupMode
  uint16_t state;         // DriveGroupState, written only when active
  uint8_t member_count;   // 0: the GPU ignores the group
  uint8_t cc_policy;      // CCPolicy of a running consistency check, else 0
  uint8_t reserved6;
  uint8_t zero_init;      // 1: initialise by zero-filling
  uint8_t rebuild_speed;  // RebuildSpeed
  uint8_t reserved9[7];
  uint64_t block_num;  // capacity in 4 KiB blocks
  uint64_t sync_pos;   // where the background pass starts or resumes
  IPCDGMember members[kDGMaxMembers];
};
static_assert(sizeof(IPCDGSlot) == 288);
static_assert(offsetof(IPCDGSlot, member_count) == 4);
static_assert(offsetof(IPCDGSlot, cc_policy) == 5);
static_assert(offsetof(IPCDGSlot, zero_init) == 7);
static_assert(offsetof(IPCDGSlot, rebuild_speed) == 8);
static_assert(offsetof(IPCDGSlot, block_num) == 16);
static_assert(offsetof(IPCDGSlot, sync_pos) == 24);
static_assert(offsetof(IPCDGSlot, members) == 32);

inline constexpr unsigned kMaxDGs = 4;
inline constexpr unsigned kMaxDriveInstances = 32;
// The instance of a member the driver holds no drive for (its id -1, low 8 bits).
inline constexpr uint8_t kNoInstance = 0xFF;
inline constexpr unsigned kMaxPrimaryBlocks = 18;
inline constexpr unsigned kPrimaryWarpsPerBlock = 6;
inline constexpr unsigned kSecondaryBlocks = 4;
inline constexpr unsigned kSecondaryWarpsPerBlock = 32;
inline constexpr unsigned kMaxPrimaryWarps = kMaxPrimaryBlocks * kPrimaryWarpsPerBlock;      // 108
inline constexpr unsigned kSecondaryWarps = kSecondaryBlocks * kSecondaryWarpsPerBlock;       // 128

// Values of IPCPage::gpu_assert: why the device code stopped.
enum GpuAssertCode : uint32_t {
  kAssertBadPage = 1,   // a field of the shared page out of its range
  kAssertBadShape = 2,  // a kernel launched with another shape or argument than the contract's
  kAssertBadQueue = 3,  // a queue-pair record set up for another queue than its place says
  kAssertBadPool = 4,   // the DMA pools cannot carry the engine
};

// Drive conditions the kernels write when they lose a drive.
inline constexpr uint32_t kPDConditionFailed = 3;
inline constexpr uint32_t kPDConditionMissing = 6;

struct IPCPage {
  IPCDGSlot dg_active[kMaxDGs];   // the GPU thread's copy of the pending slots, per generation
  IPCDGSlot dg_pending[kMaxDGs];  // written by the drive-group code
  uint64_t req_version;           // raised by every kick of the GPU thread
  uint64_t cur_version;           // the version the running generation was launched for
  uint32_t pd_state[kMaxDriveInstances];    // drive condition per instance; kernels write 3 or 6
  uint64_t rebuild_pos[kMaxDriveInstances]; // rebuild position per instance, -1 when none
  uint8_t rebuild_inst[kMaxDriveInstances]; // instances being rebuilt, rebuild_count of them
  uint64_t bg_pos;      // background-task position
  uint64_t bg_end;      // background-task end
  int16_t bg_dg_id;     // drive group of the background task, -1 none
  uint16_t cc_event_pending;  // nonzero: consistency-check events wait in cc_event_list
  int32_t rebuild_count;
  uint32_t hb_primary[kMaxPrimaryWarps];  // block b, warp w at b * 6 + w; seconds, cleared by the warp
  uint32_t hb_secondary[kSecondaryWarps]; // block b, warp w at b * 32 + w
  uint8_t primary_block_flag[kMaxPrimaryBlocks];  // 0 at launch; bit w: warp w has left the generation
  uint8_t secondary_warp_flag[kSecondaryWarps];   // 0 at launch; 1: the warp has left the generation
  uint8_t unused3850[2];
  uint32_t primary_blocks;                  // P of the running generation
  uint32_t dma_err_count[kMaxDriveInstances];
  uint32_t gpu_assert;       // nonzero once the device code hit a fatal error
  uint8_t assert_reported;   // set by the worker thread after the diagnostic report
  uint8_t unused3989[3];
  // A member that stopped answering: the kernels set its bit in fence_wanted
  // and keep what its given-up commands named (pages, PRP lists) until the
  // host has stopped its controller and set the bit in fenced. Both 0 at each
  // launch.
  uint32_t fence_wanted;
  uint32_t fenced;
  // Members whose loss is on record: the host sets a member's bit once a
  // commit whose configuration file holds the member lost (failed, missing or
  // to be rebuilt) has succeeded. A write answered while a member it needed
  // is lost depends on that loss: the kernels hold its answer until the bit
  // is set. Set at each launch from what the file holds; a commit whose file
  // trusts a member again (a rebuild position saved) lowers its bit first.
  uint32_t loss_recorded;
  // Groups that run without a member whose loss the configuration file does
  // not hold yet (a hole in the slot: the commit that records it failed):
  // the kernels hold the answer of every write of such a group as they do
  // for a member lost in the generation. Set at each launch; the host clears
  // a group's bit once a commit has put its holes on record.
  uint32_t holes_unrecorded;
  uint8_t unused4008[88];
};
static_assert(sizeof(IPCPage) == 4096);
static_assert(offsetof(IPCPage, dg_active) == 0);
static_assert(offsetof(IPCPage, dg_pending) == 1152);
static_assert(offsetof(IPCPage, req_version) == 2304);
static_assert(offsetof(IPCPage, cur_version) == 2312);
static_assert(offsetof(IPCPage, pd_state) == 2320);
static_assert(offsetof(IPCPage, rebuild_pos) == 2448);
static_assert(offsetof(IPCPage, rebuild_inst) == 2704);
static_assert(offsetof(IPCPage, bg_pos) == 2736);
static_assert(offsetof(IPCPage, bg_end) == 2744);
static_assert(offsetof(IPCPage, bg_dg_id) == 2752);
static_assert(offsetof(IPCPage, cc_event_pending) == 2754);
static_assert(offsetof(IPCPage, rebuild_count) == 2756);
static_assert(offsetof(IPCPage, hb_primary) == 2760);
static_assert(offsetof(IPCPage, hb_secondary) == 3192);
static_assert(offsetof(IPCPage, primary_block_flag) == 3704);
static_assert(offsetof(IPCPage, secondary_warp_flag) == 3722);
static_assert(offsetof(IPCPage, primary_blocks) == 3852);
static_assert(offsetof(IPCPage, dma_err_count) == 3856);
static_assert(offsetof(IPCPage, gpu_assert) == 3984);
static_assert(offsetof(IPCPage, assert_reported) == 3988);
static_assert(offsetof(IPCPage, fence_wanted) == 3992);
static_assert(offsetof(IPCPage, fenced) == 3996);
static_assert(offsetof(IPCPage, loss_recorded) == 4000);
static_assert(offsetof(IPCPage, holes_unrecorded) == 4004);
