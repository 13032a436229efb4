#pragma once
// The RAID engine of module gpu_queue (included by gpu_queue.cu only).
//
// Workers. A worker is a warp that owns RAID commands, member queues and
// GPU-pool pages of its own, so that no two warps ever touch the same queue:
// - foreground worker w (secondary warp w, w < fg_workers) serves the drive-
//   group queues q = w + 1, w + 1 + fg_workers, ... up to cpunr of every
//   active group, and drives member queue w + 1 of every member;
// - the background worker (the last primary warp) runs the one background
//   pass of the generation on member queue queue_arg.
// Warps share only the stripe locks (an atomic word per lock) and the set of
// lost members (an atomic mask); a worker never waits for another inside a
// step: a command that cannot go on stays where it is until a later step.
//
// A RAID command is done window by window: a window is a run of rows of the
// layout (raid_layout.h). For each window the worker plans what each member
// reads and writes, takes the GPU-pool pages it needs (before any lock, so a
// lock holder never waits for pages), takes the stripe locks of its rows in
// ascending order, issues the member reads, computes (parity, reconstruction,
// comparison), issues the member writes, and releases everything. A read
// that fails loses its member and the window is planned again without it
// (nothing was written yet); a write that fails loses its member, and the
// command still succeeds while every row stays within the level's tolerance,
// since what was computed does not depend on the lost member. Data moves
// between the group command's kernel-pool pages (named by its PRPs, handed
// straight to the member commands) and the members; GPU-pool pages hold
// parity, reconstructed blocks and background copies.
//
// Trust. A member serves reads of a row only while it holds every block
// acknowledged for that row. The engine keeps its part of that rule from the
// slot, the page and what it saw in the generation:
// - A read of a row may use a member that is online, or rebuilding and
//   rebuilt past the row (readable()), and not lost in this generation
//   (failed_pd_mask: a command it failed or left unanswered, queues the host
//   did not set up, or a loss an earlier generation reported that the host
//   has not taken yet). While a RAID1 is resynchronised or initialised, rows
//   the pass has not reached are read from the member it copies from.
// - A write counts as holding a row only the members readable there: one
//   rebuilding short of the row takes the write, but no read reaches it and
//   its rebuild writes the row over. A row left with no such copy (mirrors),
//   or with more unreadable members than the level tolerates (parity), fails
//   the write.
// - A group command that changed data (write, write zeroes, deallocate) or
//   made it durable (flush) while members usable in the slot were lost in
//   this generation is done at once (locks and pages given back) but
//   answered only once the host says their loss is in the stored
//   configuration (IPCPage::loss_recorded); past the members' time-out it is
//   answered with an error instead. The background pass's position and end
//   move over such rows only on the same condition.
// - Each member command is timed by its own age (device time since it was
//   submitted): one answer a member never gives loses the member while it
//   answers the rest. What the commands of a member that stopped answering
//   named is given back only once the host has stopped it.
// - A member comes back only through a rebuild: the pass writes it row by
//   row, its readable part grows as the rows retire, and its end names it
//   rebuilt to the host. A resync, an initialisation or a check never reads
//   a rebuilding member past its position, never writes it there and names
//   no member rebuilt; what a check left for the host is dropped once its
//   group's slot no longer carries it, and only a check waits for the host
//   to take it.
//
// Memory. The engine keeps its state in the device variables the host does
// not interpret (sizes fixed by the image):
//   raid_cmd_pool   RAID commands, 512 per worker (worker w: w x 512 ...)
//   pjob_pool       the window of each RAID command (same index)
//   rcmd_lock_state per worker (128 KiB each): free lists, member commands,
//                   page and PRP-list free lists
//   parity_lock_hash  stripe locks: 65,536 words per group, lock of rows
//                   [16 k, 16 k + 16) at k mod 65,536
//   parity_pages    what all warps share: groups, shape, pools, background
//                   pass, the group whose check filled the host's list
//   failed_pd_mask  members lost in this generation (bit per kernel instance)
//   pd_inflight_mask[0]  of those, the ones that stopped answering: what
//                   their commands named stays held until the host has
//                   stopped the controller (IPCPage::fence_wanted/fenced);
//                   then the commands are given up and the queues not used
//                   again until the host resets them
//   rebuild_pd_sectnr  how far each rebuilding member is readable: rows
//                   done x 8 (RAID10: a row covers both halves)
#include "server/gpu/device/device_printf.h"
#include "server/gpu/device/raid_layout.h"
#include "server/gpu/device/raid_math.h"

namespace engine {

// ---- limits and numbers ----

inline constexpr uint32_t kWorkerCmds = 512;
inline constexpr uint32_t kMaxFgWorkers = 64;
inline constexpr uint32_t kBgWorker = 127;
inline constexpr uint32_t kMemberCmds = 1024;
inline constexpr uint32_t kMaxRunPages = 32;          // pages of a member command (every member takes 128 KiB)
inline constexpr uint32_t kListSlotsPerPage = 16;     // 256-byte PRP lists
inline constexpr uint32_t kListPages = 8;             // per worker: 128 lists
inline constexpr uint32_t kScratchPages = 3;
inline constexpr uint32_t kMinWorkerPages = 96;
inline constexpr uint32_t kMaxWorkerPages = 49152;
inline constexpr uint32_t kLockGranule = 16;
inline constexpr uint32_t kLockSlots = 65536;
inline constexpr uint32_t kDgQueueDepth = 1024;
inline constexpr uint32_t kDgFirstRecord = 2080;
inline constexpr uint64_t kMemberTimeoutNs = 8000000000ull;  // a member command unanswered this long: the member is lost
inline constexpr uint32_t kFetchPerStep = 32;
inline constexpr uint32_t kAreaWords = 32768;  // 128 KiB of rcmd_lock_state per worker

// NVMe.
inline constexpr uint8_t kOpFlush = 0x00, kOpWrite = 0x01, kOpRead = 0x02, kOpWriteZeroes = 0x08, kOpDsm = 0x09;
SIMT_FN uint16_t nvme_status(uint32_t sct, uint32_t sc, bool dnr) {
  return static_cast<uint16_t>((sc & 0xFF) | ((sct & 7) << 8) | (dnr ? 0x4000 : 0));
}
inline constexpr uint16_t kStInvalidOpcode = 0x4001;   // generic, DNR
inline constexpr uint16_t kStInvalidField = 0x4002;
inline constexpr uint16_t kStDataTransfer = 0x0004;
inline constexpr uint16_t kStInternal = 0x0006;
inline constexpr uint16_t kStPrpOffset = 0x4013;
inline constexpr uint16_t kStLbaRange = 0x4080;
inline constexpr uint16_t kStWriteFault = 0x0280;      // media errors
inline constexpr uint16_t kStReadError = 0x0281;

// RAID command states.
enum CmdState : uint8_t {
  kCmdFree = 0,
  kCmdNew,
  kCmdPlan,
  kCmdLock,
  kCmdRead,
  kCmdReadWait,
  kCmdCompute,
  kCmdWrite,
  kCmdWriteWait,
  kCmdWindowDone,
  kCmdFlush,
  kCmdFlushIssue,  // flushes still to issue
  kCmdFlushWait,
  kCmdHeld,  // done; its answer waits for the host's record of a member's loss
  kCmdDone,
};

// What a window does.
enum WindowKind : uint8_t {
  kWRead = 1,
  kWWrite,
  kWZero,     // write zeroes
  kWTrim,     // deallocate
  kWRebuild,
  kWSync,     // initialise or resynchronise: make parity and copies agree
  kWCheck,    // consistency check
  kWZeroInit,
};
// Internal opcodes of background RAID commands.
inline constexpr uint8_t kOpBgBase = 0x80;

enum RowFlag : uint8_t { kRowRecon = 1, kRowZero = 2, kRowSkip = 4, kRowMismatch = 16 };
enum JobFlag : uint8_t { kJobIoFailed = 1, kJobLocked = 2, kJobHasReads = 4, kJobHasWrites = 8 };
enum Phase : uint8_t { kPhaseRead = 1, kPhaseWrite = 2 };
enum EntryType : uint8_t { kNone = 0, kPage = 1, kZeroCmd = 2 };

inline constexpr uint8_t kNoPage = 0xFF;

// ---- per-worker memory ----

inline constexpr uint16_t kNoCmd = 0xFFFF;

struct MemberCmd {
  uint16_t cmd;   // the worker's RAID command
  uint8_t slot;   // member slot in the group
  uint8_t inst;   // kernel instance
  uint16_t list;  // PRP list slot, 0xFFFF: none
  uint8_t busy;
  uint8_t group;
  uint64_t since;       // device time of its submission
  uint16_t older, newer;  // its neighbours among the instance's outstanding commands, kNoCmd: none
};

struct WarpArea {
  uint32_t cmd_free_n, active_n, mcmd_free_n, page_free_n, list_free_n;
  uint32_t page_base, page_count;  // share of the GPU pool (global page indices)
  uint32_t poisoned;               // instances whose queue this worker has given up
  uint32_t fatal;                  // this worker raised the assertion: it does nothing more
  uint16_t mq_busy[32];            // member commands outstanding, per instance
  uint16_t mq_oldest[32];          // those in the order of submission: the oldest, ...
  uint16_t mq_newest[32];          // ... and the newest (kNoCmd: none)
  uint32_t mq_ring[32];            // member queue tail to ring, +1 (0: none)
  uint16_t cmd_free[kWorkerCmds];
  uint16_t active[kWorkerCmds];
  uint16_t mcmd_free[kMemberCmds];
  uint16_t list_free[kListPages * kListSlotsPerPage];
  MemberCmd mcmd[kMemberCmds];
  uint16_t page_free[kMaxWorkerPages];
};
static_assert(sizeof(WarpArea) <= kAreaWords * 4);

// ---- access ----

SIMT_FN Shared& sh() { return *reinterpret_cast<Shared*>(parity_pages); }
SIMT_FN GroupDesc& grp(uint32_t g) { return sh().group[g]; }
SIMT_FN WarpArea& area(uint32_t w) { return *reinterpret_cast<WarpArea*>(&rcmd_lock_state[w * kAreaWords]); }
SIMT_FN RaidCmd& cmd_at(uint32_t w, uint32_t i) { return raid_cmd_pool[w * kWorkerCmds + i]; }
SIMT_FN ParityJob& job_at(uint32_t w, uint32_t i) { return pjob_pool.jobs[w * kWorkerCmds + i].job; }
SIMT_FN NVMeQueuePair& mqp(uint32_t inst, uint32_t qid) { return nvme_qps[inst * kMemberQueues + qid - 1]; }
SIMT_FN NVMeQueuePair& dgqp(uint32_t g, uint32_t q) { return nvme_qps[kDgFirstRecord + g * kDGQueues + q - 1]; }

SIMT_FN uint32_t popc(uint32_t x) {
  uint32_t c = 0;
  for (; x; x &= x - 1) ++c;
  return c;
}
SIMT_FN uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }
SIMT_FN uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// GPU-pool page: bus address and device pointer.
SIMT_FN uint64_t gpu_phys(uint32_t page) {
  Shared& s = sh();
  for (uint32_t i = 0; i < s.gpu_nodes; ++i)
    if (page >= s.gpu[i].first && page < s.gpu[i].first + s.gpu[i].pages)
      return s.gpu[i].phys + uint64_t(page - s.gpu[i].first) * 4096;
  return 0;
}
SIMT_FN uint64_t* gpu_dev(uint32_t page) {
  Shared& s = sh();
  for (uint32_t i = 0; i < s.gpu_nodes; ++i)
    if (page >= s.gpu[i].first && page < s.gpu[i].first + s.gpu[i].pages)
      return simt::dptr<uint64_t>(s.gpu[i].dev + uint64_t(page - s.gpu[i].first) * 4096, raid::kWords);
  return nullptr;
}
// A kernel-pool bus address as the device reaches it; 0 outside the pool.
SIMT_FN uint64_t kern_dev(uint64_t phys) {
  Shared& s = sh();
  for (uint32_t i = 0; i < s.kern_nodes; ++i)
    if (phys >= s.kern[i].phys && phys - s.kern[i].phys < uint64_t(s.kern[i].pages) * 4096)
      return s.kern[i].dev + (phys - s.kern[i].phys);
  return 0;
}

// ---- the worker ----

struct Worker {
  uint32_t id;
  uint32_t qid;  // its member queue
  uint64_t now;
};

SIMT_FN WarpArea& A(const Worker& w) { return area(w.id); }
SIMT_FN uint32_t worker_page(const Worker& w, uint32_t off) { return A(w).page_base + off; }

// Members lost in this generation, by instance.
SIMT_FN uint32_t lost_instances() { return simt::warp_load(&failed_pd_mask); }
SIMT_FN uint32_t lost_slots(const GroupDesc& g, uint32_t lost_inst) {
  uint32_t m = 0;
  for (uint32_t s = 0; s < g.n; ++s)
    if (g.inst[s] < kMaxDriveInstances && ((lost_inst >> g.inst[s]) & 1u)) m |= 1u << s;
  return m;
}
// The member is gone for the rest of the generation: the host learns it from
// the drive condition (3 failed, 6 missing) and nothing else.
SIMT_FN void lose_member(uint32_t inst, uint32_t condition) {
  uint32_t old = simt::warp_atomic_or(&failed_pd_mask, 1u << inst);
  if (!((old >> inst) & 1u)) {
    simt::warp_store(&ipc->pd_state[inst], condition);
    simt::warp_fence_system();
  }
}

// Instances of the members in `slots`.
SIMT_FN uint32_t instances_of(const GroupDesc& g, uint32_t slots) {
  uint32_t m = 0;
  for (uint32_t s = 0; s < g.n; ++s)
    if (((slots >> s) & 1u) && g.inst[s] < kMaxDriveInstances) m |= 1u << g.inst[s];
  return m;
}
// The host says the loss of every member in `slots` is in the stored
// configuration (acquire: the commit came before the word).
SIMT_FN bool losses_on_record(const GroupDesc& g, uint32_t slots) {
  return (instances_of(g, slots) & ~simt::warp_load_acquire(&ipc->loss_recorded)) == 0;
}
// The members group `dg` runs without from its launch are on record (a hole
// the host could not record yet holds every write that goes on without it).
SIMT_FN bool holes_on_record(uint32_t dg) {
  return ((simt::warp_load_acquire(&ipc->holes_unrecorded) >> dg) & 1u) == 0;
}

// Members that stopped answering (a time-out), by instance.
SIMT_FN uint32_t unresponsive_instances() { return simt::warp_load_acquire(&pd_inflight_mask[0]); }
SIMT_FN void mark_unresponsive(uint32_t inst) { simt::warp_atomic_or(&pd_inflight_mask[0], 1u << inst); }

SIMT_FN bool writable(const GroupDesc& g, uint32_t lost, uint32_t s) {
  return ((g.inuse & ~lost) >> s) & 1u;
}
// Readable at member block mb: online, or rebuilt that far (a RAID10 rebuild
// does the block of both halves of a row at once).
SIMT_FN bool readable(const GroupDesc& g, uint32_t lost, uint32_t s, uint64_t mb) {
  if (!writable(g, lost, s)) return false;
  if ((g.online >> s) & 1u) return true;
  if (g.geo.level == raid::kRaid0) return true;  // nothing to rebuild from
  const uint64_t row = g.geo.level == raid::kRaid10 && mb >= g.geo.half ? mb - g.geo.half : mb;
  return row * 8 < simt::warp_load(&rebuild_pd_sectnr[g.inst[s]]);
}

// A mirror's copy is held for a write only by members readable there after
// it: a member rebuilding short of the row takes the write, but no read
// reaches it and the rebuild writes the row over. RAID1: one of `slots` is
// readable at rows up to r_last (the rebuilt part of a member is a prefix).
SIMT_FN bool raid1_held(const GroupDesc& g, uint32_t lost, uint32_t slots, uint64_t r_last) {
  for (uint32_t s = 0; s < g.n; ++s)
    if (((slots >> s) & 1u) && readable(g, lost, s, r_last)) return true;
  return false;
}
// RAID10: group block b keeps a copy on a member of `slots` readable there.
SIMT_FN bool raid10_held(const GroupDesc& g, uint32_t lost, uint32_t slots, uint64_t b) {
  const uint32_t n = g.n, k = static_cast<uint32_t>(b % n);
  const uint64_t r = b / n;
  return (((slots >> k) & 1u) && readable(g, lost, k, r)) ||
         (((slots >> (n - 1 - k)) & 1u) && readable(g, lost, n - 1 - k, g.geo.half + r));
}

// The member a RAID1 resync, initialisation or check copies from and
// compares with: the first one online; g.n when there is none.
SIMT_FN uint32_t sync_source(const GroupDesc& g, uint32_t lost) {
  const uint32_t have = g.online & ~lost;
  for (uint32_t s = 0; s < g.n; ++s)
    if ((have >> s) & 1u) return s;
  return g.n;
}

// ---- pages and PRP lists ----

SIMT_FN bool pages_alloc(const Worker& w, ParityJob& j, uint32_t n) {
  WarpArea& a = A(w);
  if (n > a.page_free_n || j.npages + n > 256) return false;
  for (uint32_t k = 0; k < n; ++k) j.pages[j.npages + k] = a.page_free[a.page_free_n - 1 - k];
  a.page_free_n -= n;
  j.npages = static_cast<uint16_t>(j.npages + n);
  return true;
}
SIMT_FN void pages_free(const Worker& w, ParityJob& j) {
  WarpArea& a = A(w);
  for (uint32_t k = 0; k < j.npages; ++k) a.page_free[a.page_free_n + k] = j.pages[k];
  a.page_free_n += j.npages;
  j.npages = 0;
}
SIMT_FN uint32_t list_page_off(uint32_t slot) { return slot / kListSlotsPerPage; }
SIMT_FN uint64_t list_phys(const Worker& w, uint32_t slot) {
  return gpu_phys(worker_page(w, list_page_off(slot))) + (slot % kListSlotsPerPage) * 256;
}
SIMT_FN uint64_t* list_dev(const Worker& w, uint32_t slot) {
  return gpu_dev(worker_page(w, list_page_off(slot))) + (slot % kListSlotsPerPage) * 32;
}
SIMT_FN uint64_t* scratch(const Worker& w, uint32_t k) { return gpu_dev(worker_page(w, kListPages + k)); }
SIMT_FN const uint64_t* zero_block() { return gpu_dev(sh().zero_page); }

// ---- stripe locks ----

SIMT_FN uint32_t lock_count(const ParityJob& j) {
  return static_cast<uint32_t>((j.r1 - 1) / kLockGranule - j.r0 / kLockGranule + 1);
}
// The k-th lock of the window in ascending word order.
SIMT_FN uint32_t lock_word(uint32_t g, const ParityJob& j, uint32_t k) {
  uint32_t first = static_cast<uint32_t>((j.r0 / kLockGranule) % kLockSlots);
  uint32_t n = j.lock_n;
  uint32_t idx;
  if (first + n <= kLockSlots) {
    idx = first + k;
  } else {
    uint32_t wrapped = first + n - kLockSlots;  // words [0, wrapped) come first
    idx = k < wrapped ? k : first + (k - wrapped);
  }
  return g * kLockSlots + idx;
}
SIMT_FN bool locks_take(const Worker& w, uint32_t g, uint32_t ci, ParityJob& j) {
  uint32_t tag = (w.id << 16) | (ci + 1);
  while (j.lock_done < j.lock_n) {
    uint32_t word = lock_word(g, j, j.lock_done);
    uint32_t old = 0;
    simt::watch(&parity_lock_hash[word]);
    if (simt::is_leader()) old = simt::atomic_cas(&parity_lock_hash[word], 0u, tag);
    old = simt::warp_uniform(old);
    if (old != 0) return false;
    j.lock_done = static_cast<uint16_t>(j.lock_done + 1);
  }
  simt::fence_device();
  return true;
}
SIMT_FN void locks_release(uint32_t g, ParityJob& j) {
  simt::warp_fence_system();
  for (uint32_t k = 0; k < j.lock_done; ++k) simt::warp_publish(&parity_lock_hash[lock_word(g, j, k)], 0u);
  j.lock_done = 0;
}

// ---- the group command's data pages ----

// Page idx (0-based) of the command's data: PRP1, PRP2, or the PRP list.
SIMT_FN uint64_t dg_page(RaidCmd& c, ParityJob& j, uint64_t idx) {
  if (idx == 0) return c.prp1;
  if (c.nblocks == 2) return c.prp2;
  uint64_t k = idx - 1, total = uint64_t(c.nblocks) - 1;
  uint64_t phys = c.prp2, first = 0, dev = 0;
  if (j.list_dev != 0 && k >= j.list_first) {
    dev = j.list_dev;
    first = j.list_first;
    phys = 0;
  }
  for (int hops = 0; hops < 64; ++hops) {
    if (dev == 0) {
      dev = kern_dev(phys);
      if (dev == 0 || (phys & 7)) return 0;
    }
    uint64_t entries = (4096 - (dev & 4095)) / 8;
    uint64_t remain = total - first;
    uint64_t data = remain <= entries ? remain : entries - 1;
    const uint64_t* list = simt::dptr<uint64_t>(dev, static_cast<size_t>(entries));
    if (k < first + data) {
      j.list_dev = dev;
      j.list_first = static_cast<uint32_t>(first);
      return simt::warp_load(&list[k - first]);
    }
    phys = simt::warp_load(&list[entries - 1]);
    first += data;
    dev = 0;
  }
  return 0;
}
// Every data page of a command is a kernel-pool page (checked before any
// member sees one of them).
SIMT_FN bool dg_pages_valid(RaidCmd& c, ParityJob& j) {
  for (uint64_t i = 0; i < c.nblocks; ++i) {
    uint64_t p = dg_page(c, j, i);
    if (p == 0 || (p & 4095) || kern_dev(p) == 0) return false;
  }
  return true;
}
SIMT_FN const uint64_t* dg_block(RaidCmd& c, ParityJob& j, uint64_t block) {
  uint64_t dev = kern_dev(dg_page(c, j, block - c.slba));
  return simt::dptr<uint64_t>(dev, raid::kWords);
}

// ---- member queues ----

SIMT_FN void worker_lose_check(const Worker& w);

// One member command; false when its queue, the member-command slots or the
// PRP lists are full (the caller tries again in a later step).
SIMT_FN bool mq_submit(const Worker& w, uint32_t g, uint32_t ci, uint32_t slot, uint8_t opcode, uint64_t mblock,
                       uint32_t nblocks, const uint64_t* pages, uint32_t npages, uint32_t cdw12_flags) {
  WarpArea& a = A(w);
  GroupDesc& G = grp(g);
  const uint32_t inst = G.inst[slot];
  RaidCmd& c = cmd_at(w.id, ci);
  if (!((G.inuse >> slot) & 1u) || inst >= kMaxDriveInstances) {  // a hole in the group: nothing to send to
    job_at(w.id, ci).flags |= kJobIoFailed;
    return true;
  }
  if (((a.poisoned | lost_instances()) >> inst) & 1u) {  // the member went in the meantime: as if it had failed
    job_at(w.id, ci).flags |= kJobIoFailed;
    return true;
  }
  NVMeQueuePair& q = mqp(inst, w.qid);
  const uint32_t depth = G.depth[slot];
  const uint32_t tail = q.sq_state0, head = q.sq_state1 & 0xFFFFu;
  if ((tail + 1) % depth == head || a.mcmd_free_n == 0) return false;
  uint32_t list = 0xFFFF;
  if (npages > 2) {
    if (a.list_free_n == 0) return false;
    list = a.list_free[--a.list_free_n];
    uint64_t* l = list_dev(w, list);
    SIMT_FOR_LANE_STRIDE(i, npages - 1) { l[i] = pages[i + 1]; }
    simt::sync_warp();
  }
  const uint32_t cid = a.mcmd_free[--a.mcmd_free_n];
  MemberCmd& m = a.mcmd[cid];
  m.cmd = static_cast<uint16_t>(ci);
  m.slot = static_cast<uint8_t>(slot);
  m.inst = static_cast<uint8_t>(inst);
  m.list = static_cast<uint16_t>(list);
  m.busy = 1;
  m.group = static_cast<uint8_t>(g);
  m.since = w.now;
  m.older = a.mq_newest[inst];
  m.newer = kNoCmd;
  if (m.older != kNoCmd)
    a.mcmd[m.older].newer = static_cast<uint16_t>(cid);
  else
    a.mq_oldest[inst] = static_cast<uint16_t>(cid);
  a.mq_newest[inst] = static_cast<uint16_t>(cid);
  const uint32_t shift = 12u - G.lba_shift[slot];
  const uint64_t lba = mblock << shift;
  uint64_t prp1 = npages ? pages[0] : 0, prp2 = 0;
  if (npages == 2) prp2 = pages[1];
  if (npages > 2) prp2 = list_phys(w, list);
  uint32_t dw[16] = {};
  dw[0] = opcode | (cid << 16);
  dw[1] = static_cast<uint32_t>(G.nsid[slot]);
  dw[6] = static_cast<uint32_t>(prp1);
  dw[7] = static_cast<uint32_t>(prp1 >> 32);
  dw[8] = static_cast<uint32_t>(prp2);
  dw[9] = static_cast<uint32_t>(prp2 >> 32);
  if (opcode != kOpFlush) {
    dw[10] = static_cast<uint32_t>(lba);
    dw[11] = static_cast<uint32_t>(lba >> 32);
    dw[12] = ((nblocks << shift) - 1) | cdw12_flags;
  }
  uint32_t* sqe = simt::dptr<uint32_t>(q.sq_dev + uint64_t(tail) * 64, 16);
  SIMT_FOR_LANE_STRIDE(i, 16) { simt::store_volatile(&sqe[i], dw[i]); }
  simt::sync_warp();
  q.sq_state0 = (tail + 1) % depth;
  a.mq_ring[inst] = q.sq_state0 + 1;
  a.mq_busy[inst] = static_cast<uint16_t>(a.mq_busy[inst] + 1);
  c.pending = static_cast<uint16_t>(c.pending + 1);
  return true;
}

// The submission doorbells of the member queues written to in this step.
SIMT_FN void mq_ring_all(const Worker& w) {
  WarpArea& a = A(w);
  bool any = false;
  for (uint32_t i = 0; i < 32; ++i) any = any || a.mq_ring[i] != 0;
  if (!any) return;
  f7();  // the entries (and PRP lists) before the doorbells
  for (uint32_t i = 0; i < 32; ++i) {
    if (a.mq_ring[i] == 0) continue;
    if (!((a.poisoned >> i) & 1u)) {
      NVMeQueuePair& q = mqp(i, w.qid);
      simt::warp_publish(simt::dptr<uint32_t>(q.sq_db_dev), a.mq_ring[i] - 1);
    }
    a.mq_ring[i] = 0;
  }
}

SIMT_FN void mcmd_finish(const Worker& w, uint32_t cid, uint16_t status) {
  WarpArea& a = A(w);
  MemberCmd& m = a.mcmd[cid];
  if (!m.busy) return;
  m.busy = 0;
  if (m.list != 0xFFFF) a.list_free[a.list_free_n++] = m.list;
  a.mcmd_free[a.mcmd_free_n++] = static_cast<uint16_t>(cid);
  a.mq_busy[m.inst] = static_cast<uint16_t>(a.mq_busy[m.inst] - 1);
  if (m.older != kNoCmd)
    a.mcmd[m.older].newer = m.newer;
  else
    a.mq_oldest[m.inst] = m.newer;
  if (m.newer != kNoCmd)
    a.mcmd[m.newer].older = m.older;
  else
    a.mq_newest[m.inst] = m.older;
  RaidCmd& c = cmd_at(w.id, m.cmd);
  c.pending = static_cast<uint16_t>(c.pending - 1);
  if (status != 0) {
    job_at(w.id, m.cmd).flags |= kJobIoFailed;
    if (status == kStDataTransfer || (status & 0x7FF) == 0x004)
      simt::warp_atomic_add(&ipc->dma_err_count[m.inst], 1u);
    lose_member(m.inst, kPDConditionFailed);
  }
}

// Completions of one member queue.
SIMT_FN bool mq_reap(const Worker& w, uint32_t inst, uint32_t depth) {
  NVMeQueuePair& q = mqp(inst, w.qid);
  uint32_t head = q.cq_state0;
  uint32_t phase = 1u ^ (q.cq_state1 & 1u);
  const uint32_t* cq = simt::dptr<uint32_t>(q.cq_dev, size_t(depth) * 4);
  simt::watch(cq);  // a controller signals the ring it posts to
  uint32_t got = 0;
  while (got < 256) {
    uint32_t dw3 = simt::warp_load_acquire(&cq[head * 4 + 3]);
    if (((dw3 >> 16) & 1u) != phase) break;
    uint32_t dw2 = simt::warp_load(&cq[head * 4 + 2]);
    q.sq_state1 = (q.sq_state1 & 0xFFFF0000u) | (dw2 & 0xFFFFu);
    head = (head + 1) % depth;
    if (head == 0) {
      phase ^= 1u;
      q.cq_state1 ^= 1u;
    }
    ++got;
    uint32_t cid = dw3 & 0xFFFFu;
    if (cid < kMemberCmds) mcmd_finish(w, cid, static_cast<uint16_t>((dw3 >> 17) & 0x7FFFu));
  }
  if (got) {
    q.cq_state0 = head;
    simt::warp_publish(simt::dptr<uint32_t>(q.cq_db_dev), head);
  }
  return got != 0;
}

// Members that stopped answering, once the host has stopped their
// controllers: this worker's commands on them are given up and their queues
// poisoned for the generation (the host resets the queues before the member
// is used again). Until then a late answer is taken as any other: the
// commands keep their pages and PRP lists, so the member's DMA can land
// nowhere else. A member lost by failed commands still answers: its queue is
// drained as usual and stays fit for use once the host takes the member back.
SIMT_FN void worker_lose_check(const Worker& w) {
  WarpArea& a = A(w);
  const uint32_t waiting = unresponsive_instances() & ~a.poisoned;
  if (!waiting) return;
  // Acquire: the host stopped the controller before it said so.
  const uint32_t fresh = simt::warp_load_acquire(&ipc->fenced) & waiting;
  if (!fresh) return;
  for (uint32_t cid = 0; cid < kMemberCmds; ++cid) {
    MemberCmd& m = a.mcmd[cid];
    if (m.busy && ((fresh >> m.inst) & 1u)) mcmd_finish(w, cid, kStInternal);
  }
  for (uint32_t i = 0; i < 32; ++i) {
    if (!((fresh >> i) & 1u)) continue;
    if (!((a.poisoned >> i) & 1u)) {
      a.poisoned |= 1u << i;
      NVMeQueuePair& q = mqp(i, w.qid);
      if (q.valid == 1) q.sq_state1 |= 0x80000000u;  // the next generation must not trust it
    }
    a.mq_busy[i] = 0;
    a.mq_oldest[i] = a.mq_newest[i] = kNoCmd;
  }
}

// Answers of every member queue with commands out, and the time-out: each
// command is timed by its own age, so one lost answer is found while the
// member answers everything else.
SIMT_FN bool mq_poll(const Worker& w) {
  WarpArea& a = A(w);
  bool progress = false;
  for (uint32_t g = 0; g < 4; ++g) {
    GroupDesc& G = grp(g);
    if (!G.active) continue;
    for (uint32_t s = 0; s < G.n; ++s) {
      if (!((G.inuse >> s) & 1u)) continue;
      uint32_t inst = G.inst[s];
      if (a.mq_busy[inst] == 0 || ((a.poisoned >> inst) & 1u)) continue;
      if (mq_reap(w, inst, G.depth[s])) progress = true;
      const uint16_t oldest = a.mq_oldest[inst];
      if (oldest != kNoCmd && w.now - a.mcmd[oldest].since > kMemberTimeoutNs &&
          !((unresponsive_instances() >> inst) & 1u)) {
        // No answer in time. A drive that has left reads all ones. The host
        // is asked to stop the controller before anything its commands
        // named is given back.
        uint32_t db = 0;
        if (simt::is_leader()) db = simt::load_acquire(simt::dptr<uint32_t>(mqp(inst, w.qid).cq_db_dev));
        db = simt::warp_uniform(db);
        // The condition first: a worker that sees the member unresponsive
        // gives its commands up as failed, which must not be the first word.
        lose_member(inst, db == 0xFFFFFFFFu ? kPDConditionMissing : kPDConditionFailed);
        mark_unresponsive(inst);
        simt::warp_atomic_or(&ipc->fence_wanted, 1u << inst);
        simt::warp_fence_system();
        progress = true;
      }
    }
  }
  worker_lose_check(w);
  return progress;
}

// ---- windows: what each member reads and writes ----

struct Entry {
  uint8_t type;
  uint64_t phys;
};

SIMT_FN uint32_t entry_index(const GroupDesc& G, uint32_t i, uint32_t s, uint32_t c) {
  return (i * G.n + s) * G.geo.copies + c;
}
SIMT_FN uint32_t mask_index(const GroupDesc& G, uint32_t i, uint32_t c) { return i * G.geo.copies + c; }
SIMT_FN uint64_t page_phys_of(const Worker& w, const ParityJob& j, uint32_t e) {
  return j.pmap[e] == kNoPage ? 0 : gpu_phys(worker_page(w, j.pages[j.pmap[e]]));
}
SIMT_FN uint64_t* page_dev_of(const Worker& w, const ParityJob& j, uint32_t e) {
  return j.pmap[e] == kNoPage ? nullptr : gpu_dev(worker_page(w, j.pages[j.pmap[e]]));
}

// Group block of data held by member s, copy c, at window row i; ~0 when the
// member holds parity there.
SIMT_FN uint64_t block_at(const GroupDesc& G, const ParityJob& j, uint32_t i, uint32_t s, uint32_t c) {
  uint64_t r = j.r0 + i;
  switch (G.geo.level) {
    case raid::kRaid1:
      return r;
    case raid::kRaid10:
      return r * G.n + (c ? G.n - 1 - s : s);
    default: {
      int k = raid::data_index(G.geo, r, s);
      return k < 0 ? ~0ull : r * G.geo.d + static_cast<uint64_t>(k);
    }
  }
}

SIMT_FN bool fg_kind(uint8_t k) { return k <= kWTrim; }

// The partner copy a mirrored background write takes its data from.
SIMT_FN uint32_t mirror_source_entry(const GroupDesc& G, const ParityJob& j, uint32_t i, uint32_t s, uint32_t c) {
  if (G.geo.level == raid::kRaid10) return entry_index(G, i, G.n - 1 - s, 1 - c);
  return entry_index(G, i, j.choice, 0);
}

SIMT_FN Entry entry(const Worker& w, RaidCmd& cmd, ParityJob& j, uint32_t s, uint32_t c, uint32_t i, uint8_t phase) {
  GroupDesc& G = grp(cmd.dg);
  const uint16_t level = G.geo.level;
  Entry none = {kNone, 0};
  const uint8_t kind = j.kind;
  const bool zero = kind == kWZero || kind == kWTrim || kind == kWZeroInit;
  // Foreground without per-row masks: RAID0, RAID1, RAID10 writes.
  const bool maskless = fg_kind(kind) && (level == raid::kRaid0 || level == raid::kRaid1 ||
                                          (level == raid::kRaid10 && kind != kWRead));
  if (maskless) {
    if (phase == kPhaseRead) {
      if (kind != kWRead) return none;
      if (level == raid::kRaid1 && s != j.choice) return none;
    } else if (kind == kWRead) {
      return none;
    }
    if (phase == kPhaseWrite && !((j.wslots >> s) & 1u)) return none;
    uint64_t b = block_at(G, j, i, s, c);
    if (b < j.b0 || b >= j.b1) return none;
    if (zero) return Entry{kZeroCmd, 0};
    return Entry{kPage, dg_page(cmd, j, b - cmd.slba)};
  }
  if (kind == kWZeroInit) return phase == kPhaseWrite && ((j.wslots >> s) & 1u) ? Entry{kZeroCmd, 0} : none;
  const uint32_t mi = mask_index(G, i, c);
  const uint32_t e = entry_index(G, i, s, c);
  if (phase == kPhaseRead) {
    if (!((j.rmask[mi] >> s) & 1u)) return none;
    if (j.pmap[e] != kNoPage) return Entry{kPage, page_phys_of(w, j, e)};
    uint64_t b = block_at(G, j, i, s, c);
    return Entry{kPage, dg_page(cmd, j, b - cmd.slba)};  // a read straight into the command's page
  }
  if (!((j.wmask[mi] >> s) & 1u)) return none;
  if (j.rowflag[i] & kRowZero) return Entry{kZeroCmd, 0};
  if (fg_kind(kind)) {
    uint64_t b = block_at(G, j, i, s, c);
    if (b != ~0ull && b >= j.b0 && b < j.b1) {
      if (kind == kWZero) return Entry{kPage, gpu_phys(sh().zero_page)};
      return Entry{kPage, dg_page(cmd, j, b - cmd.slba)};
    }
    return Entry{kPage, page_phys_of(w, j, e)};
  }
  if (kind == kWRebuild && level != raid::kRaid5 && level != raid::kRaid6)
    return Entry{kPage, page_phys_of(w, j, mirror_source_entry(G, j, i, s, c))};
  if ((kind == kWSync || kind == kWCheck) && level == raid::kRaid10)
    return Entry{kPage, page_phys_of(w, j, entry_index(G, i, G.n - 1 - s, 1 - c))};
  if ((kind == kWSync || kind == kWCheck) && level == raid::kRaid1)
    return Entry{kPage, page_phys_of(w, j, entry_index(G, i, j.choice, 0))};
  return Entry{kPage, page_phys_of(w, j, e)};
}

// Issues the window's member commands of one phase, as runs of consecutive
// member blocks (a read may bridge a gap of up to two blocks into the
// member's sink page, so that a member reads one run). False when it has to
// stop; it goes on from there next time.
SIMT_FN bool issue(const Worker& w, uint32_t ci, uint8_t phase) {
  RaidCmd& cmd = cmd_at(w.id, ci);
  ParityJob& j = job_at(w.id, ci);
  GroupDesc& G = grp(cmd.dg);
  const uint32_t nrows = static_cast<uint32_t>(j.r1 - j.r0);
  const bool fua = cmd.dgq != 0 && cmd.op == kOpWrite && (cmd.flags & 1u);
  for (uint32_t s = j.issue_member; s < G.n; ++s) {
    for (uint32_t c = j.issue_copy; c < G.geo.copies; ++c) {
      uint32_t i = j.issue_row;
      while (i < nrows) {
        Entry e = entry(w, cmd, j, s, c, i, phase);
        if (e.type == kNone) {
          ++i;
          continue;
        }
        uint64_t pages[kMaxRunPages];
        uint32_t np = 0;
        const uint64_t sink = gpu_phys(sh().sink_page + G.inst[s] % kMaxDriveInstances);
        if (e.type == kPage) pages[np++] = e.phys;
        const uint32_t zero_cap = (65536u >> (12u - G.lba_shift[s]));
        const uint32_t cap = e.type == kPage ? kMaxRunPages : zero_cap;
        uint32_t k = i + 1;
        while (k < nrows && k - i < cap) {
          Entry f = entry(w, cmd, j, s, c, k, phase);
          if (f.type == e.type) {
            if (f.type == kPage) pages[np++] = f.phys;
            ++k;
            continue;
          }
          if (phase == kPhaseRead && e.type == kPage && f.type == kNone && k + 1 < nrows) {
            uint32_t gap_end = k + 1;
            Entry g2 = entry(w, cmd, j, s, c, gap_end, phase);
            if (g2.type == kNone && gap_end + 1 < nrows) g2 = entry(w, cmd, j, s, c, ++gap_end, phase);
            if (g2.type == kPage && (gap_end - i) + 1 <= cap) {
              for (uint32_t x = k; x < gap_end; ++x) pages[np++] = sink;
              pages[np++] = g2.phys;
              k = gap_end + 1;
              continue;
            }
          }
          break;
        }
        uint8_t op = phase == kPhaseRead ? kOpRead : (e.type == kZeroCmd ? kOpWriteZeroes : kOpWrite);
        uint32_t flags = 0;
        if (op == kOpWrite && fua) flags |= 1u << 30;
        if (op == kOpWriteZeroes && j.kind == kWTrim) flags |= 1u << 25;  // deallocate as well
        uint64_t mb = raid::member_block(G.geo, j.r0 + i, c);
        if (!mq_submit(w, cmd.dg, ci, s, op, mb, k - i, pages, np, flags)) {
          j.issue_member = static_cast<uint8_t>(s);
          j.issue_copy = static_cast<uint8_t>(c);
          j.issue_row = static_cast<uint16_t>(i);
          return false;
        }
        i = k;
      }
      j.issue_row = 0;
    }
    j.issue_copy = 0;
  }
  j.issue_member = 0;
  j.issue_copy = 0;
  j.issue_row = 0;
  return true;
}

// ---- planning ----

enum PlanResult { kPlanOk, kPlanWait, kPlanFail };

SIMT_FN void job_reset(ParityJob& j) {
  j.npages = 0;
  j.lock_n = 0;
  j.lock_done = 0;
  j.flags = 0;
  j.phase = 0;
  j.issue_member = 0;
  j.issue_copy = 0;
  j.issue_row = 0;
  j.wslots = 0;
  j.choice = 0;
  j.list_dev = 0;
  j.list_first = 0;
}

SIMT_FN void job_clear_rows(const GroupDesc& G, ParityJob& j, uint32_t rows) {
  for (uint32_t m = 0; m < rows * G.geo.copies && m < 64; ++m) {
    j.rmask[m] = 0;
    j.wmask[m] = 0;
  }
  for (uint32_t i = 0; i < rows && i < 64; ++i) j.rowflag[i] = 0;
  for (uint32_t e = 0; e < rows * G.n * G.geo.copies && e < 512; ++e) j.pmap[e] = kNoPage;
}

// Rows a window of this group and kind may take.
SIMT_FN uint32_t window_rows(const GroupDesc& G, uint8_t kind) {
  const uint32_t n = G.n, copies = G.geo.copies;
  const uint32_t by_table = min32(64u / copies, 512u / (n * copies));
  if (kind == kWZeroInit) return 2048;
  switch (G.geo.level) {
    case raid::kRaid0:
      return 64;
    case raid::kRaid1:
      return fg_kind(kind) ? 256 : min32(64, 512u / n);
    case raid::kRaid10:
      if (kind == kWCheck) return by_table < 32u / n ? by_table : (32u / n ? 32u / n : 1);
      return fg_kind(kind) && kind != kWRead ? 64 : by_table;
    default:
      return kind == kWCheck ? min32(32, by_table) : by_table;
  }
}

// Assigns pages to the entries marked 0xFE; false when the worker has too few free.
SIMT_FN bool plan_pages(const Worker& w, const GroupDesc& G, ParityJob& j, uint32_t rows, uint32_t need) {
  if (!pages_alloc(w, j, need)) return false;
  uint32_t next = 0;
  for (uint32_t e = 0; e < rows * G.n * G.geo.copies; ++e)
    if (j.pmap[e] == 0xFE) j.pmap[e] = static_cast<uint8_t>(next++);
  return true;
}

// Plan of one row of a parity window. `need` grows by the pages it marks (0xFE).
// False: the row cannot be done (too many members unreadable): status set.
SIMT_FN bool plan_parity_row(const Worker& w, RaidCmd& cmd, ParityJob& j, uint32_t i, uint32_t lost,
                             uint32_t& need) {
  GroupDesc& G = grp(cmd.dg);
  const raid::Geometry& geo = G.geo;
  const uint64_t r = j.r0 + i;
  const uint32_t n = G.n, d = geo.d;
  const uint32_t P = raid::p_member(geo, r), Q = raid::q_member(geo, r);
  uint32_t par = 1u << P;
  if (geo.p == 2) par |= 1u << Q;
  uint32_t rd = 0, wr = 0, tmask = 0, dmask = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (readable(G, lost, s, r)) rd |= 1u << s;
    if (writable(G, lost, s)) wr |= 1u << s;
  }
  for (uint32_t k = 0; k < d; ++k) {
    uint32_t s = raid::data_member(geo, r, k);
    dmask |= 1u << s;
    uint64_t b = r * d + k;
    if (fg_kind(j.kind) && b >= j.b0 && b < j.b1) tmask |= 1u << s;
  }
  const uint32_t all = (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u);
  const uint32_t unreadable = all & ~rd;
  auto mark = [&](uint32_t s) {
    uint32_t e = entry_index(G, i, s, 0);
    if (j.pmap[e] == kNoPage) {
      j.pmap[e] = 0xFE;
      ++need;
    }
  };
  const uint8_t kind = j.kind;
  if (kind == kWRead) {
    uint32_t missing = tmask & ~rd;
    j.rmask[i] = tmask & rd;
    if (!missing) return true;
    if (popc(unreadable) > geo.p) {
      cmd.status = kStReadError;
      return false;
    }
    j.rowflag[i] |= kRowRecon;
    j.rmask[i] = rd;  // everything there is, to rebuild the missing blocks from
    for (uint32_t s = 0; s < n; ++s) {
      uint32_t b = 1u << s;
      if ((rd & b) && !(tmask & b)) mark(s);
      if (!(rd & b) && (dmask & b) && !(tmask & b)) mark(s);  // an untouched lost block, solved on the way
    }
    return true;
  }
  if (kind == kWWrite || kind == kWZero || kind == kWTrim) {
    const bool full = (tmask & dmask) == dmask;
    if (kind == kWTrim && !full) {
      j.rowflag[i] |= kRowSkip;  // a trim of part of a stripe is left alone
      return true;
    }
    // Members no read will take the row's content from after the write: the
    // lost, and those rebuilding short of it even if they take the write.
    uint32_t stale = all & ~rd;
    if (popc(stale) > geo.p) {
      cmd.status = kStWriteFault;
      return false;
    }
    if ((kind == kWZero || kind == kWTrim) && full) {
      j.rowflag[i] |= kRowZero;
      j.wmask[i] = all & wr;
      return true;
    }
    const uint32_t untouched = dmask & ~tmask;
    j.wmask[i] = (tmask | par) & wr;
    if (!full && (untouched & ~rd) == 0) {
      j.rmask[i] = untouched;  // reconstruct-write: the rest of the stripe
      for (uint32_t s = 0; s < n; ++s)
        if ((untouched >> s) & 1u) mark(s);
    } else if (!full) {
      if (popc(unreadable) > geo.p) {
        cmd.status = kStWriteFault;
        return false;
      }
      j.rowflag[i] |= kRowRecon;
      j.rmask[i] = rd;
      for (uint32_t s = 0; s < n; ++s) {
        uint32_t b = 1u << s;
        if ((rd & b) || ((untouched & b) && !(rd & b))) mark(s);
      }
    }
    for (uint32_t s = 0; s < n; ++s)
      if ((par >> s) & (wr >> s) & 1u) mark(s);
    return true;
  }
  if (kind == kWRebuild) {
    const uint32_t targets = sh().bg.targets & wr;
    if (popc((unreadable & ~targets) | targets) > geo.p) {
      cmd.status = kStReadError;
      return false;
    }
    j.rmask[i] = rd & ~targets;
    j.wmask[i] = targets;
    for (uint32_t s = 0; s < n; ++s)
      if (((rd & ~targets) >> s) & 1u || (targets >> s) & 1u) mark(s);
    for (uint32_t s = 0; s < n; ++s)  // lost others are solved into pages too
      if ((unreadable & ~targets) >> s & 1u) mark(s);
    return true;
  }
  // Resynchronise or check: read the whole stripe. A check also runs on a
  // RAID6 with one member down (partially degraded).
  const uint32_t allowed = kind == kWCheck && geo.p == 2 ? 1u : 0u;
  if (popc(unreadable) > allowed) {
    cmd.status = kStReadError;
    return false;
  }
  j.rmask[i] = rd;
  for (uint32_t s = 0; s < n; ++s)
    if ((rd >> s) & 1u) mark(s);
  for (uint32_t s = 0; s < n; ++s)
    if ((unreadable & dmask) >> s & 1u) mark(s);
  return true;
}

// The next window of a command from its cursor.
SIMT_FN PlanResult plan(const Worker& w, uint32_t ci) {
  RaidCmd& cmd = cmd_at(w.id, ci);
  ParityJob& j = job_at(w.id, ci);
  GroupDesc& G = grp(cmd.dg);
  const raid::Geometry& geo = G.geo;
  const uint32_t n = G.n;
  job_reset(j);
  const uint32_t lost_inst = lost_instances();
  const uint32_t lost = lost_slots(G, lost_inst);
  j.lost = lost;
  if (lost && geo.level != raid::kRaid0) j.skipped |= lost & G.inuse;  // RAID0 fails instead
  const uint8_t kind = j.kind;
  const bool fg = fg_kind(kind);
  const uint32_t wr = G.inuse & ~lost;
  const uint32_t rows_max = window_rows(G, kind);
  uint64_t rlast;  // one past the last row of the work
  if (fg) {
    uint64_t per_row = geo.level == raid::kRaid1 ? 1 : (geo.level == raid::kRaid10 ? n : geo.d);
    j.r0 = cmd.cursor / per_row;
    rlast = (cmd.end - 1) / per_row + 1;
    j.r1 = min64(rlast, j.r0 + rows_max);
    j.b0 = cmd.cursor;
    j.b1 = min64(cmd.end, j.r1 * per_row);
  } else {
    j.r0 = cmd.cursor;
    rlast = cmd.end;
    j.r1 = min64(rlast, j.r0 + rows_max);
    j.b0 = j.b1 = 0;
  }
  uint32_t rows = static_cast<uint32_t>(j.r1 - j.r0);
  uint32_t need = 0;

  if (fg && geo.level == raid::kRaid0) {
    uint32_t touched = 0;
    for (uint64_t b = j.b0; b < j.b1 && touched != (n == 32 ? ~0u : (1u << n) - 1u); ++b) touched |= 1u << (b % n);
    if (kind != kWTrim && (touched & ~wr)) {
      cmd.status = kind == kWRead ? kStReadError : kStWriteFault;
      return kPlanFail;
    }
    j.wslots = touched & wr;
    j.flags |= kind == kWRead ? kJobHasReads : kJobHasWrites;
  } else if (fg && geo.level == raid::kRaid1) {
    if (kind == kWRead) {
      bool found = false;
      // While the group is being made consistent (resync, initialisation)
      // the copies of rows the pass has not reached may differ: those are
      // read from the member the pass copies from, so that two reads never
      // disagree. Rows before the generation's start agree already.
      const uint64_t synced = G.sync_pos == ~0ull ? 0 : G.sync_pos / 8;
      if ((G.state == 7 || G.state == 8) && j.r1 > synced) {
        const uint32_t src = sync_source(G, lost);
        if (src < n) {
          j.choice = static_cast<uint8_t>(src);
          found = true;
        }
      }
      for (uint32_t t = 0; t < n && !found; ++t) {
        uint32_t s = static_cast<uint32_t>((j.r0 / 256 + w.id + t) % n);
        if (readable(G, lost, s, j.r1 - 1)) {
          j.choice = static_cast<uint8_t>(s);
          found = true;
        }
      }
      if (!found) {
        cmd.status = kStReadError;
        return kPlanFail;
      }
      j.flags |= kJobHasReads;
    } else {
      j.wslots = wr;
      if (kind != kWTrim && (!wr || ((lost | G.rebuilding) && !raid1_held(G, lost, wr, j.r1 - 1)))) {
        cmd.status = kStWriteFault;
        return kPlanFail;
      }
      j.flags |= kJobHasWrites | kJobLocked;
    }
  } else if (kind == kWZeroInit) {
    // Zeroes over every member, both copies: no pages, one command per run.
    j.wslots = wr;
    j.flags |= kJobHasWrites | kJobLocked;
  } else if (fg && geo.level == raid::kRaid10 && kind != kWRead) {
    const uint32_t all = n == 32 ? ~0u : (1u << n) - 1u;
    if (kind != kWTrim && (wr != all || G.rebuilding)) {
      for (uint64_t b = j.b0; b < j.b1; ++b) {
        if (!raid10_held(G, lost, wr, b)) {
          cmd.status = kStWriteFault;
          return kPlanFail;
        }
      }
    }
    j.wslots = wr;
    j.flags |= kJobHasWrites | kJobLocked;
  } else {
    // Per-row plans: RAID10 reads, parity levels, the background.
    job_clear_rows(G, j, rows);
    const uint32_t cap = min32(255, (A(w).page_count - kListPages - kScratchPages) / 2);
    uint32_t planned = 0;
    for (uint32_t i = 0; i < rows; ++i) {
      uint32_t before = need;
      const uint64_t r = j.r0 + i;
      bool ok = true;
      if (geo.level == raid::kRaid5 || geo.level == raid::kRaid6) {
        ok = plan_parity_row(w, cmd, j, i, lost, need);
      } else if (geo.level == raid::kRaid10 && kind == kWRead) {
        for (uint32_t k = 0; k < n && ok; ++k) {
          uint64_t b = r * n + k;
          if (b < j.b0 || b >= j.b1) continue;
          if (readable(G, lost, k, r)) {
            j.rmask[mask_index(G, i, 0)] |= 1u << k;
          } else if (readable(G, lost, n - 1 - k, geo.half + r)) {
            j.rmask[mask_index(G, i, 1)] |= 1u << (n - 1 - k);
          } else {
            cmd.status = kStReadError;
            ok = false;
          }
        }
      } else if (geo.level == raid::kRaid1 || geo.level == raid::kRaid10) {
        // Mirrors in the background.
        const uint32_t tg = sh().bg.targets & wr;
        if (kind == kWRebuild) {
          for (uint32_t t = 0; t < n && ok; ++t) {
            if (!((tg >> t) & 1u)) continue;
            for (uint32_t c = 0; c < geo.copies && ok; ++c) {
              uint32_t src = geo.level == raid::kRaid10 ? n - 1 - t : j.choice;
              uint32_t sc = geo.level == raid::kRaid10 ? 1 - c : 0;
              if (geo.level == raid::kRaid1 && i == 0) {
                bool found = false;
                for (uint32_t s = 0; s < n && !found; ++s)
                  if (!((tg >> s) & 1u) && readable(G, lost, s, j.r1 - 1)) {
                    j.choice = static_cast<uint8_t>(s);
                    found = true;
                  }
                if (!found) ok = false;
                src = j.choice;
              }
              if (!ok || !readable(G, lost, src, raid::member_block(geo, r, sc))) {
                ok = false;
                break;
              }
              j.rmask[mask_index(G, i, sc)] |= 1u << src;
              j.wmask[mask_index(G, i, c)] |= 1u << t;
              uint32_t e = entry_index(G, i, src, sc);
              if (j.pmap[e] == kNoPage) {
                j.pmap[e] = 0xFE;
                ++need;
              }
            }
          }
          if (!ok) cmd.status = kStReadError;
        } else {  // sync, check
          if (geo.level == raid::kRaid1) {
            if (i == 0) {
              const uint32_t src = sync_source(G, lost);
              if (src < n) {
                j.choice = static_cast<uint8_t>(src);
              } else {
                cmd.status = kStReadError;
                ok = false;
              }
            }
            for (uint32_t s = 0; s < n && ok; ++s) {
              if (!readable(G, lost, s, r)) continue;
              j.rmask[i] |= 1u << s;
              j.pmap[entry_index(G, i, s, 0)] = 0xFE;
              ++need;
            }
          } else {
            for (uint32_t k = 0; k < n; ++k) {
              uint32_t m = n - 1 - k;
              if (!readable(G, lost, k, r) || !readable(G, lost, m, geo.half + r)) continue;
              j.rmask[mask_index(G, i, 0)] |= 1u << k;
              j.rmask[mask_index(G, i, 1)] |= 1u << m;
              j.pmap[entry_index(G, i, k, 0)] = 0xFE;
              j.pmap[entry_index(G, i, m, 1)] = 0xFE;
              need += 2;
            }
          }
        }
      }
      if (!ok) {
        if (i == 0) return kPlanFail;
        // Stop before the row that cannot be done; it fails in a window of its own.
        cmd.status = 0;
        for (uint32_t e = entry_index(G, i, 0, 0); e < 512; ++e)
          if (j.pmap[e] == 0xFE) j.pmap[e] = kNoPage;
        need = before;
        break;
      }
      if (need > cap && i > 0) {  // this row goes to the next window
        for (uint32_t e = entry_index(G, i, 0, 0); e < 512; ++e)
          if (j.pmap[e] == 0xFE) j.pmap[e] = kNoPage;
        for (uint32_t c = 0; c < geo.copies; ++c) {
          j.rmask[mask_index(G, i, c)] = 0;
          j.wmask[mask_index(G, i, c)] = 0;
        }
        j.rowflag[i] = 0;
        need = before;
        break;
      }
      planned = i + 1;
    }
    if (planned == 0) {
      if (cmd.status == 0) cmd.status = kStInternal;
      return kPlanFail;
    }
    if (planned < rows) {
      j.r1 = j.r0 + planned;
      rows = planned;
      if (fg) {
        uint64_t per_row = geo.level == raid::kRaid10 ? n : geo.d;
        j.b1 = min64(cmd.end, j.r1 * per_row);
      }
    }
    for (uint32_t m = 0; m < rows * geo.copies; ++m) {
      if (j.rmask[m]) j.flags |= kJobHasReads;
      if (j.wmask[m]) j.flags |= kJobHasWrites;
    }
    if (kind == kWSync || kind == kWCheck) j.flags |= kJobHasWrites;  // decided by the comparison
    bool lock = !fg || kind != kWRead;
    for (uint32_t i = 0; i < rows && !lock; ++i) lock = (j.rowflag[i] & kRowRecon) != 0;
    if (lock && geo.level != raid::kRaid0) j.flags |= kJobLocked;
    if (need && !plan_pages(w, G, j, rows, need)) {
      pages_free(w, j);
      return kPlanWait;
    }
  }
  if (j.flags & kJobLocked) j.lock_n = static_cast<uint16_t>(lock_count(j));
  return kPlanOk;
}

// ---- compute ----

// Fills the blocks of row r that are missing (ptr null) into out[] from the
// others. RAID5: one; RAID6: up to two (data, P, Q in any mix).
SIMT_FN bool reconstruct(const Worker& w, const GroupDesc& G, uint64_t r, const uint64_t* const* ptr,
                         uint64_t* const* out) {
  const raid::Geometry& geo = G.geo;
  const uint32_t n = G.n, d = geo.d;
  const uint32_t P = raid::p_member(geo, r), Q = raid::q_member(geo, r);
  uint32_t miss_data[2] = {0, 0}, nmd = 0, nmiss = 0;
  bool miss_p = false, miss_q = false;
  for (uint32_t s = 0; s < n; ++s) {
    if (ptr[s]) continue;
    ++nmiss;
    if (s == P) {
      miss_p = true;
    } else if (geo.p == 2 && s == Q) {
      miss_q = true;
    } else if (nmd < 2) {
      miss_data[nmd++] = static_cast<uint32_t>(raid::data_index(geo, r, s));
    }
  }
  if (nmiss == 0) return true;
  if (nmiss > geo.p) return false;
  const uint64_t* src[32];
  uint64_t* sc0 = scratch(w, 0);
  uint64_t* sc1 = scratch(w, 1);
  auto out_of = [&](uint32_t s, uint64_t* fallback) { return out[s] ? out[s] : fallback; };
  if (geo.p == 1) {  // XOR of everything else
    uint32_t m = 0, lostm = 0;
    for (uint32_t s = 0; s < n; ++s) {
      if (ptr[s])
        src[m++] = ptr[s];
      else
        lostm = s;
    }
    raid::xor_gen(out_of(lostm, sc0), src, m);
    return true;
  }
  // RAID6: the data in index order, zeros for what is missing.
  for (uint32_t k = 0; k < d; ++k) {
    uint32_t s = raid::data_member(geo, r, k);
    src[k] = ptr[s] ? ptr[s] : zero_block();
  }
  const uint32_t sP = P, sQ = Q;
  if (nmd == 0) {
    raid::pq_gen(out_of(sP, sc0), out_of(sQ, sc1), src, d);
    return true;
  }
  if (nmd == 1) {
    uint32_t x = miss_data[0], sx = raid::data_member(geo, r, x);
    uint64_t* dx = out_of(sx, sc0);
    if (!miss_p) {
      const uint64_t* xs[32];
      uint32_t m = 0;
      xs[m++] = ptr[sP];
      for (uint32_t k = 0; k < d; ++k)
        if (k != x) xs[m++] = src[k];
      raid::xor_gen(dx, xs, m);
    } else {
      raid::recover_from_q(dx, sc1, ptr[sQ], src, d, x);
    }
    src[x] = dx;
    uint64_t* sc2 = scratch(w, 2);
    if (miss_p) raid::xor_gen(out_of(sP, sc1), src, d);
    if (miss_q) raid::pq_gen(sc2, out_of(sQ, sc1), src, d);
    return true;
  }
  uint32_t x = miss_data[0], y = miss_data[1];
  if (x > y) {
    uint32_t t = x;
    x = y;
    y = t;
  }
  uint32_t sx = raid::data_member(geo, r, x), sy = raid::data_member(geo, r, y);
  raid::recover_two(out_of(sx, sc0), out_of(sy, sc1), ptr[sP], ptr[sQ], src, d, x, y);
  return true;
}

SIMT_FN void add_event(ParityJob& j, uint64_t kind, uint64_t pos) {
  if (j.nevents < 32) j.events[j.nevents] = (kind << 56) | (pos & 0x00FFFFFFFFFFFFFFull);
  j.nevents = static_cast<uint16_t>(j.nevents + 1);
}

SIMT_FN void compute(const Worker& w, uint32_t ci) {
  RaidCmd& cmd = cmd_at(w.id, ci);
  ParityJob& j = job_at(w.id, ci);
  GroupDesc& G = grp(cmd.dg);
  const raid::Geometry& geo = G.geo;
  const uint32_t n = G.n, rows = static_cast<uint32_t>(j.r1 - j.r0);
  const uint8_t kind = j.kind;
  const bool parity = geo.level == raid::kRaid5 || geo.level == raid::kRaid6;
  // Zeroes need nothing computed; their windows are longer than the per-row
  // state of a job holds.
  if (kind == kWZeroInit) return;
  if (!parity) {
    if (kind != kWSync && kind != kWCheck) return;
    // Mirrors: compare the copies, and make them agree when asked.
    const bool fix = kind == kWSync || sh().bg.policy == 2;
    for (uint32_t i = 0; i < rows; ++i) {
      const uint64_t r = j.r0 + i;
      if (geo.level == raid::kRaid1) {
        const uint64_t* src = page_dev_of(w, j, entry_index(G, i, j.choice, 0));
        bool found = false;
        for (uint32_t s = 0; s < n; ++s) {
          if (s == j.choice || !((j.rmask[i] >> s) & 1u)) continue;
          if (raid::equal_blocks(src, page_dev_of(w, j, entry_index(G, i, s, 0)))) continue;
          found = true;
          if (fix) j.wmask[i] |= 1u << s;
        }
        if (found && kind == kWCheck) add_event(j, fix ? CCE_REPAIRED : CCE_FOUND_INCONSISTENT, r);
      } else {
        for (uint32_t k = 0; k < n; ++k) {
          uint32_t m = n - 1 - k;
          if (!((j.rmask[mask_index(G, i, 0)] >> k) & 1u)) continue;
          const uint64_t* a = page_dev_of(w, j, entry_index(G, i, k, 0));
          const uint64_t* b = page_dev_of(w, j, entry_index(G, i, m, 1));
          if (raid::equal_blocks(a, b)) continue;
          if (fix) j.wmask[mask_index(G, i, 1)] |= 1u << m;
          if (kind == kWCheck) add_event(j, fix ? CCE_REPAIRED : CCE_FOUND_INCONSISTENT, r * n + k);
        }
      }
    }
    return;
  }
  const uint64_t* ptr[32];
  uint64_t* out[32];
  for (uint32_t i = 0; i < rows; ++i) {
    const uint8_t f = j.rowflag[i];
    if (f & (kRowSkip | kRowZero)) continue;
    const uint64_t r = j.r0 + i;
    const uint32_t P = raid::p_member(geo, r), Q = raid::q_member(geo, r);
    // What the row holds now: read blocks (GPU pages or the command's pages).
    for (uint32_t s = 0; s < n; ++s) {
      uint32_t e = entry_index(G, i, s, 0);
      ptr[s] = nullptr;
      out[s] = page_dev_of(w, j, e);
      if (!((j.rmask[i] >> s) & 1u)) continue;
      if (j.pmap[e] != kNoPage) {
        ptr[s] = out[s];
      } else {
        uint64_t b = block_at(G, j, i, s, 0);
        ptr[s] = dg_block(cmd, j, b);
      }
    }
    if (kind == kWRead) {
      if (!(f & kRowRecon)) continue;
      for (uint32_t s = 0; s < n; ++s) {  // missing blocks the command asked for land in its pages
        if (ptr[s]) continue;
        uint64_t b = block_at(G, j, i, s, 0);
        if (b != ~0ull && b >= j.b0 && b < j.b1) out[s] = const_cast<uint64_t*>(dg_block(cmd, j, b));
      }
      reconstruct(w, G, r, ptr, out);
      continue;
    }
    if (kind == kWRebuild) {
      reconstruct(w, G, r, ptr, out);
      continue;
    }
    if (kind == kWWrite || kind == kWZero) {
      // The old content of lost untouched blocks, from the old stripe.
      if (f & kRowRecon) reconstruct(w, G, r, ptr, out);
      // The new stripe: written blocks from the command, the rest as read or solved.
      const uint64_t* data[32];
      for (uint32_t k = 0; k < geo.d; ++k) {
        uint32_t s = raid::data_member(geo, r, k);
        uint64_t b = r * geo.d + k;
        if (b >= j.b0 && b < j.b1)
          data[k] = kind == kWZero ? zero_block() : dg_block(cmd, j, b);
        else
          data[k] = ptr[s] ? ptr[s] : out[s];
      }
      const bool wp = (j.wmask[i] >> P) & 1u;
      uint64_t* pout = wp ? out[P] : scratch(w, 0);
      if (geo.p == 1) {
        if (wp) raid::xor_gen(pout, data, geo.d);
      } else {
        const bool wq = (j.wmask[i] >> Q) & 1u;
        if (wp || wq) raid::pq_gen(pout, wq ? out[Q] : scratch(w, 1), data, geo.d);
      }
      continue;
    }
    // Sync and check: recompute the parity of the data and compare.
    const bool fix = kind == kWSync || sh().bg.policy == 2;
    const uint64_t* data[32];
    const bool have_p = ptr[P] != nullptr, have_q = geo.p == 2 && ptr[Q] != nullptr;
    bool data_missing = false;
    for (uint32_t k = 0; k < geo.d; ++k) data_missing = data_missing || !ptr[raid::data_member(geo, r, k)];
    // A partially degraded RAID6 stripe (one member down): a missing data
    // block comes from P, and Q is what can still be checked.
    if (data_missing && !reconstruct(w, G, r, ptr, out)) continue;
    for (uint32_t k = 0; k < geo.d; ++k) {
      uint32_t s = raid::data_member(geo, r, k);
      data[k] = ptr[s] ? ptr[s] : out[s];
    }
    uint64_t* cp = scratch(w, 0);
    uint64_t* cq = scratch(w, 1);
    if (geo.p == 1)
      raid::xor_gen(cp, data, geo.d);
    else
      raid::pq_gen(cp, cq, data, geo.d);
    const bool bad_p = have_p && !data_missing && !raid::equal_blocks(cp, ptr[P]);
    const bool bad_q = have_q && !raid::equal_blocks(cq, ptr[Q]);
    if (!bad_p && !bad_q) continue;
    j.rowflag[i] |= kRowMismatch;
    if (fix) {
      if (bad_p) {
        raid::copy_block(out[P], cp);
        j.wmask[i] |= 1u << P;
      }
      if (bad_q) {
        raid::copy_block(out[Q], cq);
        j.wmask[i] |= 1u << Q;
      }
    }
    if (kind == kWCheck) add_event(j, fix ? CCE_REPAIRED : CCE_FOUND_INCONSISTENT, r);
  }
}

// After a write that lost members: does every row still hold its data?
SIMT_FN bool rows_intact(const Worker& w, uint32_t ci) {
  RaidCmd& cmd = cmd_at(w.id, ci);
  ParityJob& j = job_at(w.id, ci);
  GroupDesc& G = grp(cmd.dg);
  const raid::Geometry& geo = G.geo;
  const uint32_t lost = lost_slots(G, lost_instances());
  const uint32_t n = G.n;
  const uint32_t bad = (G.inuse & ~lost) ^ ((n == 32 ? ~0u : (1u << n) - 1u));
  switch (geo.level) {
    case raid::kRaid0:
      return (j.wslots & lost) == 0;
    case raid::kRaid1:
      return j.kind == kWTrim ? (j.wslots & ~lost) != 0 : raid1_held(G, lost, j.wslots, j.r1 - 1);
    case raid::kRaid10:
      for (uint64_t b = j.b0; b < j.b1; ++b) {
        if (j.kind == kWTrim) {
          const uint32_t k = static_cast<uint32_t>(b % n);
          if ((bad >> k) & (bad >> (n - 1 - k)) & 1u) return false;
        } else if (!raid10_held(G, lost, j.wslots, b)) {
          return false;
        }
      }
      return true;
    default:
      if (j.kind == kWRebuild) return true;  // the pass checks its own rows
      if (j.kind == kWZeroInit) return popc(bad) <= geo.p;  // zeroes on every writable member
      // A row stays whole while no more members than the level tolerates are
      // beyond reading there (written or not).
      for (uint32_t i = 0; i < j.r1 - j.r0; ++i) {
        if (j.rowflag[i] & kRowSkip) continue;
        uint64_t r = j.r0 + i;
        uint32_t stale = bad;
        for (uint32_t s = 0; s < n; ++s)
          if (!((bad >> s) & 1u) && !readable(G, lost, s, r)) stale |= 1u << s;
        if (popc(stale) > geo.p) return false;
      }
      return true;
  }
}


// ---- RAID commands ----

SIMT_FN uint32_t cmd_alloc(const Worker& w) {
  WarpArea& a = A(w);
  if (a.cmd_free_n == 0) return kWorkerCmds;
  uint32_t ci = a.cmd_free[--a.cmd_free_n];
  a.active[a.active_n++] = static_cast<uint16_t>(ci);
  simt::warp_atomic_add(&raid_pool_used, 1u);
  return ci;
}
SIMT_FN void cmd_free(const Worker& w, uint32_t slot_in_active) {
  WarpArea& a = A(w);
  uint32_t ci = a.active[slot_in_active];
  cmd_at(w.id, ci).state = kCmdFree;
  a.active[slot_in_active] = a.active[--a.active_n];
  a.cmd_free[a.cmd_free_n++] = static_cast<uint16_t>(ci);
  simt::warp_atomic_add(&raid_pool_used, ~0u);
}

SIMT_FN uint8_t window_kind_of(uint8_t op) {
  switch (op) {
    case kOpRead:
      return kWRead;
    case kOpWrite:
      return kWWrite;
    case kOpWriteZeroes:
      return kWZero;
    case kOpDsm:
      return kWTrim;
    default:
      return static_cast<uint8_t>(op - kOpBgBase);
  }
}

// Dataset Management: range `idx` of the list in the command's first page.
SIMT_FN bool dsm_range(RaidCmd& c, uint32_t idx, uint64_t* slba, uint32_t* nlb) {
  uint64_t dev = kern_dev(c.prp1);
  if (dev == 0 || (c.prp1 & 4095)) return false;
  const uint32_t* r = simt::dptr<uint32_t>(dev + uint64_t(idx) * 16, 4);
  *nlb = simt::warp_load(&r[1]);
  *slba = simt::warp_load(&r[2]) | uint64_t(simt::warp_load(&r[3])) << 32;
  return true;
}

// A fetched group command: checks, then its first range.
SIMT_FN void cmd_start(const Worker& w, uint32_t ci) {
  RaidCmd& c = cmd_at(w.id, ci);
  ParityJob& j = job_at(w.id, ci);
  GroupDesc& G = grp(c.dg);
  c.pending = 0;
  c.status = 0;
  j.list_dev = 0;
  j.npages = 0;
  j.lock_done = 0;
  j.nevents = 0;
  j.skipped = 0;
  j.kind = window_kind_of(c.op);
  if (!G.geo.valid) {
    c.status = kStInternal;
    c.state = kCmdDone;
    return;
  }
  switch (c.op) {
    case kOpFlush:
      c.state = kCmdFlush;
      return;
    case kOpRead:
    case kOpWrite:
      if ((c.prp1 & 4095) || (c.nblocks > 1 && c.nblocks != 2 && (c.prp2 & 7))) {
        c.status = kStPrpOffset;
        break;
      }
      if (!dg_pages_valid(c, j)) {
        c.status = kStDataTransfer;
        break;
      }
      [[fallthrough]];
    case kOpWriteZeroes:
      if (c.slba >= G.geo.blocks || c.nblocks > G.geo.blocks - c.slba) {
        c.status = kStLbaRange;
        break;
      }
      c.cursor = c.slba;
      c.end = c.slba + c.nblocks;
      c.state = kCmdPlan;
      return;
    case kOpDsm: {
      if (!(c.flags & 2u)) break;  // attributes other than deallocate: nothing to do
      for (uint32_t k = 0; k < c.nblocks && c.status == 0; ++k) {
        uint64_t slba = 0;
        uint32_t nlb = 0;
        if (!dsm_range(c, k, &slba, &nlb))
          c.status = kStDataTransfer;
        else if (slba > G.geo.blocks || nlb > G.geo.blocks - slba)
          c.status = kStLbaRange;
      }
      if (c.status) break;
      c.range = 0;
      c.cursor = c.end = 0;
      c.state = kCmdPlan;
      return;
    }
    default:
      c.status = kStInvalidOpcode;
      break;
  }
  c.state = kCmdDone;
}

// Every block of the group still has a whole copy on an online member (the
// members in `lost` gone as well).
SIMT_FN bool group_whole(const GroupDesc& G, uint32_t lost) {
  const uint32_t have = (G.geo.level == raid::kRaid0 ? G.inuse : G.online) & ~lost;
  uint32_t holes = 0;
  for (uint32_t s = 0; s < G.n; ++s)
    if (!((have >> s) & 1u)) ++holes;
  switch (G.geo.level) {
    case raid::kRaid1:
      return holes < G.n;
    case raid::kRaid10:
      for (uint32_t s = 0; s < G.n - 1 - s; ++s)
        if (!((have >> s) & 1u) && !((have >> (G.n - 1 - s)) & 1u)) return false;
      return true;
    case raid::kRaid5:
      return holes <= 1;
    case raid::kRaid6:
      return holes <= 2;
    default:
      return holes == 0;
  }
}

// The flush of a group: every member that holds data.
SIMT_FN bool flush_issue(const Worker& w, uint32_t ci) {
  RaidCmd& c = cmd_at(w.id, ci);
  ParityJob& j = job_at(w.id, ci);
  GroupDesc& G = grp(c.dg);
  const uint32_t lost = lost_slots(G, lost_instances());
  for (uint32_t s = j.issue_member; s < G.n; ++s) {
    if (!writable(G, lost, s)) continue;
    if (!mq_submit(w, c.dg, ci, s, kOpFlush, 0, 0, nullptr, 0, 0)) {
      j.issue_member = static_cast<uint8_t>(s);
      return false;
    }
  }
  j.issue_member = 0;
  return true;
}

SIMT_FN bool changes_data(uint8_t op) {
  return op == kOpWrite || op == kOpWriteZeroes || op == kOpDsm || op == kOpFlush;
}

// A group command is done. One that changed data (or made it durable) while
// members it would have written were lost in this generation, or while its
// group runs without members not yet on record, is answered only once their
// loss is on record: a crash before that would bring them
// back trusted without what it wrote.
SIMT_FN void cmd_finish(const Worker& w, uint32_t ci) {
  RaidCmd& c = cmd_at(w.id, ci);
  ParityJob& j = job_at(w.id, ci);
  c.state = kCmdDone;
  if ((j.skipped || !holes_on_record(c.dg)) && c.status == 0 && c.dgq != 0 && changes_data(c.op)) {
    j.held_since = w.now;
    c.state = kCmdHeld;
  }
}

SIMT_FN void window_release(const Worker& w, uint32_t ci) {
  RaidCmd& c = cmd_at(w.id, ci);
  ParityJob& j = job_at(w.id, ci);
  if (j.lock_done) locks_release(c.dg, j);
  pages_free(w, j);
}

// Moves a command on as far as it goes in this step. True when it did something.
SIMT_FN bool advance(const Worker& w, uint32_t ci) {
  RaidCmd& c = cmd_at(w.id, ci);
  ParityJob& j = job_at(w.id, ci);
  GroupDesc& G = grp(c.dg);
  bool progress = false;
  for (int guard = 0; guard < 24; ++guard) {
    switch (c.state) {
      case kCmdNew:
        cmd_start(w, ci);
        break;
      case kCmdPlan: {
        if (c.op == kOpDsm && c.cursor >= c.end) {
          // The next range of the list.
          if (c.range >= c.nblocks) {
            cmd_finish(w, ci);
            break;
          }
          uint64_t slba = 0;
          uint32_t nlb = 0;
          dsm_range(c, c.range++, &slba, &nlb);
          c.cursor = slba;
          c.end = slba + nlb;
          break;
        }
        if (c.cursor >= c.end) {
          cmd_finish(w, ci);
          break;
        }
        PlanResult pr = plan(w, ci);
        if (pr == kPlanWait) return progress;
        if (pr == kPlanFail) {
          window_release(w, ci);
          c.state = kCmdDone;
          break;
        }
        c.state = (j.flags & kJobLocked) ? kCmdLock : kCmdRead;
        break;
      }
      case kCmdLock:
        if (!locks_take(w, c.dg, ci, j)) return progress;
        c.state = kCmdRead;
        break;
      case kCmdRead:
        if (!(j.flags & kJobHasReads)) {
          c.state = kCmdCompute;
          break;
        }
        if (!issue(w, ci, kPhaseRead)) return true;
        c.state = kCmdReadWait;
        break;
      case kCmdReadWait:
        if (c.pending) return progress;
        if (j.flags & kJobIoFailed) {
          // A member went while reading: nothing is written yet, so the window starts over without it.
          window_release(w, ci);
          c.state = kCmdPlan;
          break;
        }
        c.state = kCmdCompute;
        break;
      case kCmdCompute:
        compute(w, ci);
        c.state = kCmdWrite;
        break;
      case kCmdWrite:
        if (!(j.flags & kJobHasWrites)) {
          c.state = kCmdWindowDone;
          break;
        }
        if (!issue(w, ci, kPhaseWrite)) return true;
        c.state = kCmdWriteWait;
        break;
      case kCmdWriteWait:
        if (c.pending) return progress;
        if (j.flags & kJobIoFailed) {
          j.skipped |= lost_slots(G, lost_instances()) & G.inuse;
          if (!rows_intact(w, ci)) c.status = c.op == kOpWrite || c.op == kOpWriteZeroes ? kStWriteFault : kStInternal;
        }
        c.state = kCmdWindowDone;
        break;
      case kCmdWindowDone:
        window_release(w, ci);
        if (c.dgq == 0 && j.r1 >= c.end) {  // a background command is done with its last window
          c.state = kCmdDone;
          break;
        }
        if (c.status) {
          c.state = kCmdDone;
          break;
        }
        c.cursor = c.dgq == 0 ? j.r1 : j.b1;
        c.state = kCmdPlan;
        break;
      case kCmdFlush:
        j.issue_member = 0;
        j.flags = 0;
        if (!flush_issue(w, ci)) {
          c.state = kCmdFlushIssue;
          return true;
        }
        c.state = kCmdFlushWait;
        break;
      case kCmdFlushIssue:
        if (!flush_issue(w, ci)) return progress;
        c.state = kCmdFlushWait;
        break;
      case kCmdFlushWait: {
        if (c.pending) return progress;
        // The data stays safe while the group is within its tolerance;
        // beyond it, what was written before is not all there to flush.
        const uint32_t lost = lost_slots(G, lost_instances());
        if (!group_whole(G, lost)) c.status = kStWriteFault;
        j.skipped = lost & G.inuse;  // durable without them
        cmd_finish(w, ci);
        break;
      }
      case kCmdHeld:
        if (!losses_on_record(G, j.skipped) || !holes_on_record(c.dg)) {
          if (w.now - j.held_since <= kMemberTimeoutNs) return progress;
          c.status = kStWriteFault;  // the host could not record the loss: not acknowledged
        }
        c.state = kCmdDone;
        break;
      default:
        return progress;
    }
    progress = true;
  }
  return progress;
}

// ---- drive-group queues ----

// The completion hook: on the product's hardware the driver is told here
// (an interrupt); on the CPU device the ring is signalled, which wakes the
// simulated driver's poller.
SIMT_FN void dg_completion_notice(uint32_t g, uint32_t q) { simt::signal(simt::dptr<uint32_t>(dgqp(g, q).cq_dev)); }

// Posts the answer of a group command; false while its completion queue is full.
SIMT_FN bool dg_post(const RaidCmd& c) {
  NVMeQueuePair& q = dgqp(c.dg, c.dgq);
  const uint32_t tail = q.cq_state0;
  const uint32_t phase = 1u ^ (q.cq_state1 & 1u);
  simt::watch(simt::dptr<uint32_t>(q.cq_db_dev));  // full: the driver's next head
  const uint32_t head = simt::warp_load_acquire(simt::dptr<uint32_t>(q.cq_db_dev));
  if ((tail + 1) % kDgQueueDepth == head % kDgQueueDepth) return false;
  uint32_t* e = simt::dptr<uint32_t>(q.cq_dev + uint64_t(tail) * 16, 4);
  if (simt::is_leader()) {
    simt::store_volatile(&e[0], 0u);
    simt::store_volatile(&e[1], 0u);
    simt::store_volatile(&e[2], (q.sq_state0 & 0xFFFFu) | (uint32_t(c.dgq) << 16));
  }
  if (simt::is_leader())  // the entry before its phase
    simt::store_release(&e[3], uint32_t(c.cid) | (phase << 16) | (uint32_t(c.status & 0x7FFF) << 17));
  simt::sync_warp();
  q.cq_state0 = (tail + 1) % kDgQueueDepth;
  if (q.cq_state0 == 0) q.cq_state1 ^= 1u;
  return true;
}

SIMT_FN bool dg_queue_usable(uint32_t g, uint32_t q) {
  const NVMeQueuePair& r = dgqp(g, q);
  return r.valid == 1 && r.qid == q;
}

// New commands of one group queue, as many as the worker can take.
SIMT_FN uint32_t dg_fetch(const Worker& w, uint32_t g, uint32_t q, uint32_t budget) {
  NVMeQueuePair& rec = dgqp(g, q);
  simt::watch(simt::dptr<uint32_t>(rec.sq_db_dev));
  const uint32_t tail = simt::warp_load_acquire(simt::dptr<uint32_t>(rec.sq_db_dev));
  if (tail >= kDgQueueDepth) return 0;  // not a tail: the write is ignored
  uint32_t head = rec.sq_state0, got = 0;
  while (head != tail && got < budget) {
    uint32_t ci = cmd_alloc(w);
    if (ci == kWorkerCmds) break;
    const uint32_t* sqe = simt::dptr<uint32_t>(rec.sq_dev + uint64_t(head) * 64, 16);
    RaidCmd& c = cmd_at(w.id, ci);
    const uint32_t dw0 = simt::warp_load(&sqe[0]);
    c.dg = static_cast<uint8_t>(g);
    c.dgq = static_cast<uint16_t>(q);
    c.op = static_cast<uint8_t>(dw0 & 0xFF);
    c.cid = static_cast<uint16_t>(dw0 >> 16);
    c.prp1 = simt::warp_load(&sqe[6]) | uint64_t(simt::warp_load(&sqe[7])) << 32;
    c.prp2 = simt::warp_load(&sqe[8]) | uint64_t(simt::warp_load(&sqe[9])) << 32;
    const uint32_t dw10 = simt::warp_load(&sqe[10]), dw11 = simt::warp_load(&sqe[11]);
    const uint32_t dw12 = simt::warp_load(&sqe[12]);
    c.flags = 0;
    if (c.op == kOpDsm) {
      c.nblocks = (dw10 & 0xFF) + 1;
      c.flags = (dw11 >> 2) & 1u ? 2u : 0u;  // deallocate
      c.slba = 0;
    } else {
      c.slba = dw10 | uint64_t(dw11) << 32;
      c.nblocks = (dw12 & 0xFFFF) + 1;
      if ((dw12 >> 30) & 1u) c.flags |= 1u;  // FUA
    }
    c.state = kCmdNew;
    head = (head + 1) % kDgQueueDepth;
    ++got;
  }
  rec.sq_state0 = head;
  return got;
}

// ---- the background pass ----

SIMT_FN uint64_t bg_pos_of_row(const BgState& b, uint64_t row) { return row * b.row_sectors; }

// The group's slot asks for a consistency check in this generation.
SIMT_FN bool check_published(const GroupDesc& G) {
  return G.active && G.cc_policy && (G.state == 2 || G.state == 4) && G.geo.level != raid::kRaid0 && G.geo.valid;
}

// What a check left in the host's list is that check's alone. A generation
// whose slots no longer carry it (the host ended it: stopped, aborted, its
// group degraded or deleted) drops it, so that no later check takes it for
// its own and no pass waits for the host to take it. Runs before the grids,
// while the host's check step cannot run (it waits for the launch).
SIMT_FN void cc_list_settle() {
  Shared& S = sh();
  IPCPage* page = ipc;
  if (simt::warp_load(&page->cc_event_pending) == 0) return;
  const int32_t g = S.cc_list_dg;
  if (g >= 0 && g < 4 && check_published(grp(static_cast<uint32_t>(g)))) return;
  simt::warp_store(&cc_event_nr, 0u);
  simt::warp_fence_system();  // the list is empty before the word says so
  simt::warp_store(&page->cc_event_pending, static_cast<uint16_t>(0));
  simt::warp_fence_system();
  S.cc_list_dg = -1;
}

// Which pass this generation runs, and from where (the host's positions).
SIMT_FN void bg_choose() {
  BgState& b = sh().bg;
  b.dg = -1;
  b.kind = kBgNone;
  const uint32_t order[4] = {kBgRebuild, kBgZero, kBgSync, kBgCheck};
  for (uint32_t o = 0; o < 4 && b.dg < 0; ++o) {
    for (uint32_t g = 0; g < 4 && b.dg < 0; ++g) {
      GroupDesc& G = grp(g);
      if (!G.active) continue;
      const uint16_t lv = G.geo.level;
      uint32_t kind = kBgNone;
      if (order[o] == kBgRebuild && G.state == 5 && G.rebuilding && lv != raid::kRaid0) kind = kBgRebuild;
      if (order[o] == kBgZero && G.state == 7 && G.zero_init) kind = kBgZero;
      if (order[o] == kBgSync && ((G.state == 7 && !G.zero_init) || G.state == 8)) kind = kBgSync;
      if (order[o] == kBgCheck && check_published(G)) kind = kBgCheck;
      if (kind == kBgNone || !G.geo.valid) continue;
      b.dg = static_cast<int32_t>(g);
      b.kind = kind;
    }
  }
  if (b.dg < 0) return;
  GroupDesc& G = grp(static_cast<uint32_t>(b.dg));
  const raid::Geometry& geo = G.geo;
  b.policy = G.cc_policy;
  b.targets = b.kind == kBgRebuild ? G.rebuilding : 0;
  uint64_t pos = G.sync_pos;
  if (b.kind == kBgRebuild) {
    pos = ~0ull;
    for (uint32_t s = 0; s < G.n; ++s) {
      if (!((G.rebuilding >> s) & 1u)) continue;
      uint64_t p = simt::warp_load(&ipc->rebuild_pos[G.inst[s]]);
      if (p == ~0ull) p = 0;
      pos = p < pos ? p : pos;
    }
  }
  if (pos == ~0ull) pos = 0;
  b.end_pos = b.kind == kBgRebuild ? raid::rebuild_end(G.mode, G.n, G.block_num)
                                   : raid::sync_end(G.mode, G.n, G.block_num, G.zero_init != 0);
  b.row_sectors = static_cast<uint32_t>(raid::row_sectors(geo.level, b.kind == kBgRebuild || b.kind == kBgZero));
  b.rows = geo.rows;
  uint64_t row = pos / b.row_sectors;
  if (pos >= b.end_pos) row = b.rows;
  b.next_row = b.done_row = row < b.rows ? row : b.rows;
  b.inflight = b.ring_head = b.ring_n = 0;
  b.finished = b.stopped = b.published = 0;
  b.skipped = 0;
  b.held_since = 0;
  b.bytes = 0;
  b.start_ns = 0;
  b.window_rows = window_rows(G, b.kind == kBgRebuild ? kWRebuild
                                    : b.kind == kBgZero  ? kWZeroInit
                                    : b.kind == kBgSync  ? kWSync
                                                         : kWCheck);
  // How far each member being rebuilt can be read from in this generation.
  for (uint32_t s = 0; s < G.n; ++s)
    if ((b.targets >> s) & 1u) simt::warp_store(&rebuild_pd_sectnr[G.inst[s]], b.done_row * 8);
}

SIMT_FN void bg_publish_start() {
  BgState& b = sh().bg;
  GroupDesc& G = grp(static_cast<uint32_t>(b.dg));
  IPCPage* page = ipc;
  simt::warp_store(&page->bg_end, b.end_pos);
  simt::warp_fence_system();
  uint32_t count = 0;
  for (uint32_t s = 0; s < G.n; ++s)
    if ((b.targets >> s) & 1u) simt::warp_store(&page->rebuild_inst[count++], G.inst[s]);
  simt::warp_store(&page->rebuild_count, static_cast<int32_t>(count));
  simt::warp_fence_system();
  simt::warp_store(&page->bg_pos, b.done_row >= b.rows ? b.end_pos : bg_pos_of_row(b, b.done_row));
  simt::warp_fence_system();
  simt::warp_store(&page->bg_dg_id, static_cast<int16_t>(b.dg));
  simt::warp_fence_system();
  b.published = 1;
}

SIMT_FN void cmd_free_id(const Worker& w, uint32_t ci) {
  WarpArea& a = A(w);
  for (uint32_t k = 0; k < a.active_n; ++k)
    if (a.active[k] == ci) {
      cmd_free(w, k);
      return;
    }
}

// The pass's windows retire in row order; what a consistency check found
// goes to the host's list first. While the generation drains nothing is
// reported and the position does not move (the next generation redoes it).
SIMT_FN bool bg_retire(const Worker& w, bool running) {
  BgState& b = sh().bg;
  IPCPage* page = ipc;
  bool progress = false;
  while (b.ring_n > 0) {
    uint32_t ci = b.ring[b.ring_head];
    RaidCmd& c = cmd_at(w.id, ci);
    ParityJob& j = job_at(w.id, ci);
    if (c.state != kCmdDone) break;
    if (!running) b.stopped = 1;
    if (c.status != 0) b.stopped = 1;  // a row that cannot be done: the pass goes no further
    if (!b.stopped && j.nevents) {
      if (simt::warp_load(&page->cc_event_pending) != 0) break;  // the host has not taken the last batch
      uint32_t n = j.nevents < 32 ? j.nevents : 32;
      if (b.policy == 1) n = 1;  // stop on error: the first inconsistency only
      uint32_t at = simt::warp_load(&cc_event_nr);
      if (at + n > 8192) n = at < 8192 ? 8192 - at : 0;
      for (uint32_t k = 0; k < n; ++k) simt::warp_store(&cc_event_list[at + k], j.events[k]);
      sh().cc_list_dg = b.dg;
      simt::warp_fence_system();
      simt::warp_atomic_add(&cc_event_nr, n);
      simt::warp_fence_system();
      simt::warp_store(&page->cc_event_pending, static_cast<uint16_t>(1));
      simt::warp_fence_system();
      if (b.policy == 1) b.stopped = 1;  // and the pass stays where it found it
    }
    if (!b.stopped) {
      b.skipped |= j.skipped;
      b.done_row = c.end;
      GroupDesc& G = grp(static_cast<uint32_t>(b.dg));
      for (uint32_t s = 0; s < G.n; ++s)
        if ((b.targets >> s) & 1u) simt::warp_store(&rebuild_pd_sectnr[G.inst[s]], b.done_row * 8);
    }
    b.ring_head = (b.ring_head + 1) % 8;
    --b.ring_n;
    --b.inflight;
    cmd_free_id(w, ci);
    progress = true;
  }
  return progress;
}

SIMT_FN uint8_t bg_window_kind(uint32_t kind) {
  switch (kind) {
    case kBgRebuild:
      return kWRebuild;
    case kBgZero:
      return kWZeroInit;
    case kBgSync:
      return kWSync;
    default:
      return kWCheck;
  }
}

// The pass's position and end say what it has written: while windows went
// on without members lost in this generation, neither moves until their loss
// is on record (or, if the host cannot record it, the pass stops there).
SIMT_FN bool bg_held(const Worker& w, BgState& b, const GroupDesc& G) {
  if (!b.skipped) return false;
  if (losses_on_record(G, b.skipped)) {
    b.held_since = 0;
    return false;
  }
  if (b.held_since == 0)
    b.held_since = w.now | 1;
  else if (w.now - b.held_since > kMemberTimeoutNs)
    b.stopped = 1;
  return true;
}

// One step of the pass: report, retire, start windows.
SIMT_FN bool bg_run(const Worker& w, bool running) {
  BgState& b = sh().bg;
  if (b.dg < 0) return false;
  IPCPage* page = ipc;
  bool progress = bg_retire(w, running);
  if (!running) return progress;
  GroupDesc& G = grp(static_cast<uint32_t>(b.dg));
  if (!b.published) {
    bg_publish_start();
    b.start_ns = w.now;
    progress = true;
  }
  if (b.finished) return progress;
  const bool held = bg_held(w, b, G);
  if (b.done_row >= b.rows && b.ring_n == 0) {
    if (held || b.stopped) return progress;
    // A check's end is written last, once the host has taken what it found.
    if (b.kind == kBgCheck && simt::warp_load(&page->cc_event_pending) != 0) return progress;
    for (uint32_t s = 0; s < G.n; ++s)
      if ((b.targets >> s) & 1u) simt::warp_store(&rebuild_pd_sectnr[G.inst[s]], static_cast<uint64_t>(~0ull));
    simt::warp_fence_system();
    simt::warp_store(&page->bg_pos, b.end_pos);
    simt::warp_fence_system();
    b.finished = 1;
    return true;
  }
  const uint64_t pos = bg_pos_of_row(b, b.done_row);
  if (!held && !b.stopped && simt::warp_load(&page->bg_pos) != pos) {
    simt::warp_store(&page->bg_pos, pos);
    progress = true;
  }
  if (b.stopped) return progress;
  const uint32_t speed = G.rebuild_speed ? G.rebuild_speed : 1;
  const uint32_t max_inflight = speed >= 16 ? 4 : (speed >= 4 ? 2 : 1);
  const uint64_t row_bytes = uint64_t(raid::kBlock) * G.geo.copies;
  while (b.next_row < b.rows && b.inflight < max_inflight && b.ring_n < 8) {
    // Pacing: speed x 64 MiB a second of each member (device time).
    const uint64_t elapsed_ms = (w.now - b.start_ns) / 1000000;
    const uint64_t allowed = (elapsed_ms + 1) * speed * (64ull << 20) / 1000 + row_bytes * b.window_rows;
    if (b.bytes > allowed) break;
    uint32_t ci = cmd_alloc(w);
    if (ci == kWorkerCmds) break;
    RaidCmd& c = cmd_at(w.id, ci);
    ParityJob& j = job_at(w.id, ci);
    c.dg = static_cast<uint8_t>(b.dg);
    c.dgq = 0;
    c.cid = 0;
    c.flags = 0;
    c.pending = 0;
    c.status = 0;
    c.op = static_cast<uint8_t>(kOpBgBase + bg_window_kind(b.kind));
    c.cursor = b.next_row;
    c.end = min64(b.rows, b.next_row + b.window_rows);
    c.slba = c.cursor;
    c.nblocks = static_cast<uint32_t>(c.end - c.cursor);
    c.state = kCmdPlan;
    j.kind = bg_window_kind(b.kind);
    j.nevents = 0;
    j.npages = 0;
    j.lock_done = 0;
    j.skipped = 0;
    b.ring[(b.ring_head + b.ring_n) % 8] = ci;
    ++b.ring_n;
    ++b.inflight;
    b.bytes += row_bytes * (c.end - c.cursor);
    b.next_row = c.end;
    progress = true;
  }
  return progress;
}

// ---- a worker's generation ----

SIMT_FN void worker_init(const Worker& w) {
  WarpArea& a = A(w);
  a.cmd_free_n = kWorkerCmds;
  for (uint32_t i = 0; i < kWorkerCmds; ++i) {
    a.cmd_free[i] = static_cast<uint16_t>(kWorkerCmds - 1 - i);
    cmd_at(w.id, i).state = kCmdFree;
  }
  a.active_n = 0;
  a.mcmd_free_n = kMemberCmds;
  for (uint32_t i = 0; i < kMemberCmds; ++i) {
    a.mcmd_free[i] = static_cast<uint16_t>(kMemberCmds - 1 - i);
    a.mcmd[i].busy = 0;
  }
  a.list_free_n = kListPages * kListSlotsPerPage;
  for (uint32_t i = 0; i < a.list_free_n; ++i) a.list_free[i] = static_cast<uint16_t>(a.list_free_n - 1 - i);
  a.page_base = sh().worker_page_base[w.id];
  a.page_count = sh().worker_page_count[w.id];
  a.page_free_n = 0;
  for (uint32_t o = a.page_count; o-- > kListPages + kScratchPages;) a.page_free[a.page_free_n++] = static_cast<uint16_t>(o);
  for (uint32_t i = 0; i < 32; ++i) {
    a.mq_busy[i] = 0;
    a.mq_oldest[i] = a.mq_newest[i] = kNoCmd;
    a.mq_ring[i] = 0;
  }
  a.poisoned = 0;
  a.fatal = 0;
  // The member queues this worker drives: set up by the host, and quiet.
  for (uint32_t g = 0; g < 4; ++g) {
    GroupDesc& G = grp(g);
    if (!G.active) continue;
    for (uint32_t s = 0; s < G.n; ++s) {
      if (!((G.inuse >> s) & 1u)) continue;
      const uint32_t inst = G.inst[s];
      NVMeQueuePair& q = mqp(inst, w.qid);
      if (q.valid != 1) {
        lose_member(inst, kPDConditionMissing);
        continue;
      }
      if (q.qid != w.qid) {
        GPU_FATAL(kAssertBadQueue, "qp record %u of PDInst %u names queue %u", inst * kMemberQueues + w.qid - 1,
                  inst, static_cast<uint32_t>(q.qid));
        a.fatal = 1;
        return;
      }
      if ((q.sq_state1 >> 31) || q.sq_state0 >= G.depth[s] || (q.sq_state1 & 0xFFFFu) != q.sq_state0 ||
          q.cq_state0 >= G.depth[s])
        lose_member(inst, kPDConditionFailed);  // left with commands in it: not usable until reset
    }
  }
}

// A foreground worker's step. `fetch` is false once the generation drains.
SIMT_FN bool fg_step(const Worker& w, bool fetch) {
  WarpArea& a = A(w);
  Shared& S = sh();
  if (a.fatal) return false;
  bool progress = mq_poll(w);
  if (fetch) {
    uint32_t budget = kFetchPerStep;
    for (uint32_t g = 0; g < 4 && budget; ++g) {
      if (!grp(g).active) continue;
      for (uint32_t q = w.id + 1; q <= S.cpunr && budget; q += S.fg_workers) {
        if (!dg_queue_usable(g, q)) {
          const NVMeQueuePair& r = dgqp(g, q);
          if (r.valid == 1) {
            GPU_FATAL(kAssertBadQueue, "qp record %u of DG%u names queue %u", kDgFirstRecord + g * kDGQueues + q - 1,
                      g, static_cast<uint32_t>(r.qid));
            a.fatal = 1;
            return false;
          }
          continue;
        }
        uint32_t got = dg_fetch(w, g, q, budget);
        budget -= got;
        progress = progress || got;
      }
    }
  }
  for (uint32_t k = 0; k < a.active_n;) {
    uint32_t ci = a.active[k];
    RaidCmd& c = cmd_at(w.id, ci);
    progress = advance(w, ci) || progress;
    if (c.state == kCmdDone && dg_post(c)) {
      dg_completion_notice(c.dg, c.dgq);
      cmd_free(w, k);
      progress = true;
      continue;
    }
    ++k;
  }
  mq_ring_all(w);
  return progress;
}

SIMT_FN bool bg_step(const Worker& w, bool running) {
  WarpArea& a = A(w);
  if (a.fatal) return false;
  bool progress = mq_poll(w);
  for (uint32_t k = 0; k < a.active_n; ++k) progress = advance(w, a.active[k]) || progress;
  mq_ring_all(w);
  progress = bg_run(w, running) || progress;
  mq_ring_all(w);
  return progress;
}

// Commands wait in a group queue that secondary warp sw would serve.
SIMT_FN bool commands_waiting(uint32_t sw, uint32_t workers) {
  Shared& S = sh();
  if (workers == 0) return false;
  for (uint32_t g = 0; g < 4; ++g) {
    if (!grp(g).active) continue;
    for (uint32_t q = sw + 1; q <= S.cpunr; q += workers) {
      if (!dg_queue_usable(g, q)) continue;
      const NVMeQueuePair& r = dgqp(g, q);
      simt::watch(simt::dptr<uint32_t>(r.sq_db_dev));
      if (simt::warp_load(simt::dptr<uint32_t>(r.sq_db_dev)) != r.sq_state0) return true;
    }
  }
  return false;
}

SIMT_FN bool worker_idle(const Worker& w) { return A(w).active_n == 0 || A(w).fatal; }
// The background pass has rows or its end still to do.
SIMT_FN bool bg_unfinished() { return sh().bg.dg >= 0 && !sh().bg.finished && !sh().bg.stopped; }

}  // namespace engine
