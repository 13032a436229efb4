#pragma once
// Record types behind the device variables (gpu_vars.def). The host reads
// some of them whole (the diagnostic dump) but interprets none of them but
// the pool description. No type here has constructors: device memory has none.
#include <cstddef>
#include <cstdint>

#include "server/gpu/device/raid_layout.h"

// The kernel driver's description of its DMA pools, copied whole to dma_pool.
struct DmaPoolDesc {
  uint32_t node_count;       // pool nodes in use (at most 128)
  uint32_t kern_table_pages; // kernel pool: pages before each node's page-address table
  uint32_t gpu_table_pages;  // GPU pool: the same
  uint32_t kern_pages;       // kernel pool: 4 KiB pages per node
  uint32_t gpu_pages;        // GPU pool: pages per node
  uint8_t driver20[16];
  uint8_t node_ids[128];     // node number of the i-th node in use
  uint8_t driver164[4];
  uint64_t kern_phys[128];       // by node number
  uint64_t gpu_phys[128];
  uint64_t kern_table_phys[128];
  uint64_t gpu_table_phys[128];
};
static_assert(sizeof(DmaPoolDesc) == 4264);
static_assert(offsetof(DmaPoolDesc, node_ids) == 36);
static_assert(offsetof(DmaPoolDesc, kern_phys) == 168);
static_assert(offsetof(DmaPoolDesc, gpu_table_phys) == 3240);

// A RAID command in flight: a drive-group command fetched from its queue, or
// one window of the background pass. Each engine worker (a warp that serves
// drive-group queues, or the background warp) owns 512 of them.
struct RaidCmd {
  uint8_t dg;        // drive group
  uint8_t op;        // the NVMe opcode of a group command, or a background operation
  uint16_t cid;      // command id in its drive-group queue
  uint16_t dgq;      // drive-group queue id (0: background)
  uint8_t state;     // where the command stands (engine states)
  uint8_t flags;
  uint16_t pending;  // member commands outstanding
  uint16_t status;   // NVMe status field of the answer
  uint32_t nblocks;  // blocks (Dataset Management: ranges)
  uint32_t range;    // Dataset Management: the range being done
  uint64_t slba;     // first group block (background: first row)
  uint64_t prp1;
  uint64_t prp2;
  uint64_t cursor;   // next group block to do (background: row)
  uint64_t end;      // one past the last block of the range being done
};
static_assert(sizeof(RaidCmd) == 64);
inline constexpr unsigned kRaidCmds = 65792;  // 128 workers x 512, and spares

// The window of a RAID command: rows [r0, r1) of the layout it works on at
// a time, with what it reads and writes per member and where the blocks stay.
// Entry (row i, member m, copy c) is at (i x n + m) x copies + c.
struct ParityJob {
  uint64_t r0, r1;      // rows
  uint64_t b0, b1;      // the command's group blocks inside the window
  uint64_t list_dev;    // the group command's PRP list page last looked at ...
  uint32_t list_first;  // ... and the index of the first data page it names
  uint32_t lost;        // members lost when the window was planned (bit per member)
  uint32_t wslots;      // members written (mirrors and RAID0)
  uint32_t skipped;     // members the command went on without, lost in this generation (all its windows)
  uint16_t npages;      // GPU-pool pages held (pages[])
  uint16_t lock_n;      // stripe locks the window needs ...
  uint16_t lock_done;   // ... and holds
  uint16_t nevents;     // consistency-check items found
  uint8_t phase;        // the pass its member commands belong to (read 1, write 2)
  uint8_t kind;         // what the window does
  uint8_t flags;
  uint8_t choice;       // RAID1: the member reads come from
  uint8_t issue_member, issue_copy;
  uint16_t issue_row;   // where issuing stopped
  uint32_t rmask[64];   // per row (RAID10: per row and copy): members read
  uint32_t wmask[64];   // members written
  uint8_t pmap[512];    // entry -> index into pages[], 0xFF: none
  uint16_t pages[256];  // the worker's GPU-pool pages (offsets in its share)
  uint8_t rowflag[64];
  uint64_t events[32];  // consistency-check items, as the host's list takes them
  uint64_t held_since;  // device time its answer began to wait for the host's record of a loss
};
static_assert(sizeof(ParityJob) <= 2080);
struct ParityJobSlot {
  union {
    ParityJob job;
    uint8_t raw[2080];
  };
};
static_assert(sizeof(ParityJobSlot) == 2080);

struct ParityJobPool {
  uint64_t head;
  uint64_t tail;
  uint64_t used;
  ParityJobSlot jobs[65536];  // job i belongs to RAID command i
};
static_assert(sizeof(ParityJobPool) == 136314904);

// What every warp of a generation shares: the groups, the engine's shape,
// the pool pages, the background pass.
namespace engine {

struct GroupDesc {
  raid::Geometry geo;
  uint16_t mode;
  uint16_t state;
  uint8_t n;
  uint8_t cc_policy;
  uint8_t zero_init;
  uint8_t rebuild_speed;
  uint8_t active;
  uint8_t pad[3];
  uint32_t inuse;       // members online or rebuilding (bit per member)
  uint32_t online;
  uint32_t rebuilding;
  uint64_t block_num;
  uint64_t sync_pos;
  uint8_t inst[32];     // kernel instance of each member
  uint8_t lba_shift[32];
  uint16_t depth[32];   // entries of its member queues
  int32_t nsid[32];
};

struct PoolNode {
  uint64_t phys;
  uint64_t dev;
  uint32_t first;  // index of its first page among all pages of the pool
  uint32_t pages;
};

// The background pass (one at a time over all groups).
enum BgKind : uint32_t { kBgNone = 0, kBgRebuild = 1, kBgZero = 2, kBgSync = 3, kBgCheck = 4 };

struct BgState {
  int32_t dg;           // -1: none
  uint32_t kind;
  uint32_t policy;      // consistency check: 1 stop on error, 2 repair
  uint32_t targets;     // rebuild: members being rebuilt (bit per member)
  uint64_t rows;        // rows of the pass
  uint64_t next_row;    // first row no window has taken
  uint64_t done_row;    // every row below is complete
  uint64_t end_pos;     // the host's end position (sectors)
  uint64_t start_ns;    // pacing
  uint64_t bytes;       // member bytes the pass has started
  uint32_t window_rows;
  uint32_t inflight;
  uint32_t ring[8];     // windows in row order (RAID command index)
  uint32_t ring_head;
  uint32_t ring_n;
  uint32_t finished;    // bg_pos = bg_end written
  uint32_t stopped;     // the pass goes no further in this generation
  uint32_t published;
  uint32_t row_sectors;  // positions on the host's scale: a row is this many sectors
  uint32_t skipped;      // members its retired windows went on without (bit per member)
  uint64_t held_since;   // device time its position began to wait for the record of their loss; 0: none
};

struct Shared {
  GroupDesc group[4];
  uint32_t fg_workers;  // warps serving drive-group queues (secondary warps 0 .. fg_workers - 1)
  uint32_t queue_arg;   // member queues 1 .. queue_arg exist on every member
  uint32_t bg_queue;    // the background warp's member queue
  uint32_t cpunr;       // drive-group queues 1 .. cpunr
  uint32_t kern_nodes;
  uint32_t gpu_nodes;
  uint32_t gpu_pages;   // pages of the GPU pool
  uint32_t ready;       // f79 has shaped the generation
  uint32_t zero_page;   // all zeros, never written
  uint32_t sink_page;   // reads nobody looks at land here: the first of one page per drive instance
  uint32_t pool_short;  // the pool has fewer pages than the workers that should serve
  uint32_t wanted_workers;
  int32_t cc_list_dg;   // the group whose check filled the host's list (cc_event_list); -1: none
  PoolNode kern[128];
  PoolNode gpu[128];
  uint32_t worker_page_base[128];
  uint32_t worker_page_count[128];
  BgState bg;
};
static_assert(sizeof(Shared) <= 32768, "engine::Shared lives in parity_pages");

}  // namespace engine

// Not used by the engine (its background pass keeps its windows among the
// RAID commands); kept at the size the image has always had.
struct RebuildJob {
  uint32_t word[12];
};
struct RebuildJobPool {
  uint32_t head;
  uint32_t tail;
  uint32_t used;
  uint32_t pending;
  uint32_t lock;
  RebuildJob jobs[4096];
};
static_assert(sizeof(RebuildJobPool) == 196628);
