// Module gpu_queue: the RAID engine's device variables and kernels.
//
// A generation: the host copies the pending drive-group slots to the active
// table, sets the current version, then launches f78 (snapshot of the active
// groups), f79 (the shape: workers, pool pages), f80 (per-generation resets)
// on stream 1, waits, and launches the two persistent grids:
// - gpu_k2, 4 blocks of 32 warps. Secondary warp w < fg_workers is a
//   foreground worker (raid_engine.h): it serves drive-group queues
//   w + 1, w + 1 + fg_workers, ... (up to cpunr) of every active group and
//   drives member queue w + 1 of every member; fg_workers is the smallest of
//   cpunr, queue argument - 1 and what the GPU pool can give pages to.
//   The other secondary warps idle.
// - gpu_nvme_main, P blocks of 6 warps. The last primary warp is the
//   background worker: the one background pass of the generation (rebuild,
//   initialisation, resynchronisation or consistency check) on member queue
//   queue argument. The other primary warps idle.
// Drive-group queues are NVMe I/O queues (64-byte entries, 16-byte
// completions with phase tags, 1024 entries); the kernel driver submits
// Read, Write, Flush (all members), Write Zeroes and Dataset Management
// (deallocate) with SLBA in group blocks of 4 KiB and data in kernel-pool
// pages named by PRPs. A command is answered only after all its member
// writes, data and parity, have completed.
// Every warp, idle or not, clears its heartbeat word in the page at least
// every 250 ms of device time. Both grids run until the request version in the
// page differs from the current one; then each warp stops taking work,
// finishes what it has in flight, saves its queue positions (in the
// queue-pair records) and leaves. Primary warps leave only after every
// secondary warp that started has left. After an assertion (GPU_FATAL) every
// warp stops issuing I/O and parks: it keeps its heartbeat and never leaves.
#include "server/gpu/device/device_printf.h"
#include "server/gpu/device/raid_engine.h"

// ---- the device variables ----

#define GPU_VAR(space, type, name, extent, size, host, init) space type name extent init;
#include "server/gpu/device/gpu_vars.def"
#undef GPU_VAR
#define GPU_VAR(space, type, name, extent, size, host, init) static_assert(sizeof(name) == size, #name);
#include "server/gpu/device/gpu_vars.def"
#undef GPU_VAR

namespace {

constexpr uint64_t kHeartbeatNs = 250000000;  // a quarter of the host's one-second expectation
// Between reads of the page's request version and assertion flag: host
// memory, so not on every step of every warp.
constexpr uint32_t kPollNs = 250000;

// What a warp is doing, in warp_sync_state (primary warp pw at pw, secondary
// warp sw at 128 + sw).
enum WarpPhase : uint32_t {
  kPhaseNone = 0,
  kPhaseRunning = 1,
  kPhaseDraining = 2,  // the version changed: no new work, finishing what is in flight
  kPhaseLeft = 3,
  kPhaseParked = 4,    // after an assertion
};
constexpr unsigned kSecondarySlotBase = 128;

// The dynamic shared memory of the grids: a block header and a scratch area
// per warp.
struct PrimaryShared {
  uint8_t header[32];
  uint8_t warp[kPrimaryWarpsPerBlock][3192];
};
struct SecondaryShared {
  uint8_t header[64];
  uint8_t warp[kSecondaryWarpsPerBlock][432];
};
#define GPU_KERNEL(name, module, blocks, threads, smem, regs, persistent) \
  [[maybe_unused]] constexpr size_t kSharedBytes_##name = smem;
#include "server/gpu/device/gpu_kernels.def"
#undef GPU_KERNEL
static_assert(sizeof(PrimaryShared) == kSharedBytes_gpu_nvme_main);
static_assert(sizeof(SecondaryShared) == kSharedBytes_gpu_k2);

// ---- GF(2^8) with generator 2 and polynomial 0x11D ----

SIMT_FN uint32_t gf_mul2(uint32_t x) {
  x <<= 1;
  return (x & 0x100u) ? x ^ 0x11Du : x;
}
SIMT_FN uint32_t gf_pow2(unsigned e) {
  uint32_t x = 1;
  for (unsigned k = 0; k < e; ++k) x = gf_mul2(x);
  return x;
}

// ---- set-up, once per process ----

struct F81 {
  struct State {};
  static SIMT_FN void init(State&) {}
  static SIMT_FN simt::Step step(State&) {
    if (simt::global_warp() != 0) return simt::Step::done;
    SIMT_FOR_LANE_STRIDE(i, 512) { glb_gf8pow2_tbl[i] = gf_pow2(static_cast<unsigned>(i % 255)); }
    SIMT_FOR_LANE_STRIDE(i, 255) { glb_gf8log2_tbl[gf_pow2(static_cast<unsigned>(i))] = static_cast<uint32_t>(i); }
    if (simt::is_leader()) {
      glb_gf8log2_tbl[0] = 0;
      raid_pool_used = 0;
      pjob_pool.head = pjob_pool.tail = pjob_pool.used = 0;
      engine::sh().ready = 0;
      engine::sh().cc_list_dg = -1;
    }
    simt::warp_fence_system();
    return simt::Step::done;
  }
};

// ---- generation start ----

// Warp 0 of f78 takes the generation's snapshot of the active slots.
struct F78 {
  struct State {};
  static SIMT_FN void init(State&, IPCPage*, int) {}
  static SIMT_FN simt::Step step(State&, IPCPage* page_arg, int cpunr) {
    if (simt::global_warp() != 0) return simt::Step::done;
    IPCPage* page = simt::dcheck(page_arg);  // a host address faults here
    simt::warp_store(&ipc, page);
    KHz = 1000000;  // the clock counts nanoseconds
    IPC_Poll_Interval = kPollNs;
    engine::Shared& S = engine::sh();
    S.ready = 0;
    if (cpunr < 0 || cpunr > static_cast<int>(kDGQueues)) {
      GPU_FATAL(kAssertBadShape, "f78: cpunr %d out of range 0..%u", cpunr, kDGQueues);
      return simt::Step::done;
    }
    g_active_dgq_nr = static_cast<uint32_t>(cpunr);
    S.cpunr = static_cast<uint32_t>(cpunr);
    uint32_t online = 0, rebuilding = 0, used = 0, active = 0, unusable = 0, reported = 0;
    for (unsigned g = 0; g < kMaxDGs; ++g) {
      const IPCDGSlot* slot = &page->dg_active[g];
      engine::GroupDesc& G = engine::grp(g);
      const unsigned count = simt::warp_load(&slot->member_count);
      G.active = 0;
      G.n = 0;
      g_online_pd_nr[g] = 0;
      g_last_online_pd[g] = -1;
      if (count == 0) continue;  // not part of this generation
      if (count > kDGMaxMembers) {
        GPU_FATAL(kAssertBadPage, "DG%u member count %u exceeds %u", g, count, kDGMaxMembers);
        return simt::Step::done;
      }
      G.mode = simt::warp_load(&slot->mode);
      G.state = simt::warp_load(&slot->state);
      G.cc_policy = simt::warp_load(&slot->cc_policy);
      G.zero_init = simt::warp_load(&slot->zero_init);
      G.rebuild_speed = simt::warp_load(&slot->rebuild_speed);
      G.block_num = simt::warp_load(&slot->block_num);
      G.sync_pos = simt::warp_load(&slot->sync_pos);
      G.n = static_cast<uint8_t>(count);
      // A mode the engine has no layout for (or too few members for it): the
      // group is part of the generation, and its commands fail.
      G.geo = raid::geometry(G.mode, count, G.block_num);
      G.inuse = G.online = G.rebuilding = 0;
      g_active_dgs[active++] = static_cast<int32_t>(g);
      unsigned n_online = 0;
      for (unsigned m = 0; m < count; ++m) {
        const IPCDGMember* mem = &slot->members[m];
        const unsigned inst = simt::warp_load(&mem->instance);
        const unsigned state = simt::warp_load(&mem->state);
        const unsigned lq = simt::warp_load(&mem->lba_qlen);
        const unsigned shift = lq >> 4, qlen = lq & 15u;
        G.lba_shift[m] = 12;
        G.depth[m] = 2;
        G.nsid[m] = 0;
        G.inst[m] = kNoInstance;
        // Only an online or rebuilding member is driven. Any other (failed,
        // missing: its instance is 255 once the driver has let it go) is a
        // hole in the group that the level's tolerance covers or not.
        if (state != 1 && state != 5) {
          if (inst < kMaxDriveInstances && !((used >> inst) & 1u)) {
            used |= 1u << inst;
            G.inst[m] = static_cast<uint8_t>(inst);
            rebuild_pd_sectnr[inst] = 0;
          }
          continue;
        }
        if (inst >= kMaxDriveInstances) continue;  // no drive to send anything to
        if ((used >> inst) & 1u) {
          GPU_FATAL(kAssertBadPage, "DG%u member %u has instance %u twice", g, m, inst);
          return simt::Step::done;
        }
        used |= 1u << inst;
        G.inst[m] = static_cast<uint8_t>(inst);
        rebuild_pd_sectnr[inst] = ~0ull;
        // A member an earlier generation lost, whose report the host has not
        // taken yet, stays lost: it missed writes.
        const uint32_t cond = simt::warp_load(&page->pd_state[inst]);
        if (cond == kPDConditionFailed || cond == kPDConditionMissing) reported |= 1u << inst;
        if ((shift != 9 && shift != 12) || qlen < 2) {
          // Blocks of no size the engine knows, or no room for a command: the
          // member cannot be driven; the group goes on without it.
          unusable |= 1u << inst;
          continue;
        }
        G.lba_shift[m] = static_cast<uint8_t>(shift);
        G.depth[m] = static_cast<uint16_t>(1u << (qlen < 9 ? qlen : 9));
        G.nsid[m] = simt::warp_load(&mem->nsid);
        g_phy_pdlbasft[inst] = static_cast<uint8_t>(shift);
        g_phy_nsid[inst] = static_cast<uint32_t>(G.nsid[m]);
        pd_inst_map[inst] = static_cast<uint8_t>(g);
        uint64_t readable_to = ~0ull;
        if (state == 1) {
          online |= 1u << inst;
          G.online |= 1u << m;
          G.inuse |= 1u << m;
          g_online_pd_list[g][n_online++] = static_cast<uint8_t>(m);
          g_last_online_pd[g] = static_cast<int32_t>(m);
        } else if (state == 5) {
          rebuilding |= 1u << inst;
          G.rebuilding |= 1u << m;
          G.inuse |= 1u << m;
          readable_to = simt::warp_load(&page->rebuild_pos[inst]);
          if (readable_to == ~0ull) readable_to = 0;
          // The host's position counts both halves of a RAID10 member.
          if (G.geo.level == raid::kRaid10) readable_to = readable_to / 16 * 8;
        }
        rebuild_pd_sectnr[inst] = readable_to;
      }
      g_online_pd_nr[g] = n_online;
      G.active = 1;
    }
    for (unsigned g = active; g < kMaxDGs; ++g) g_active_dgs[g] = -1;
    g_active_dg_nr = active;
    online_pd_mask = online;
    failed_pd_mask = unusable | reported;  // members lost during the generation
    for (unsigned i = 0; i < kMaxDriveInstances; ++i)
      if ((unusable >> i) & 1u) simt::warp_store(&page->pd_state[i], kPDConditionFailed);
    rebuilding_pd_mask = rebuilding;
    unsigned n_rebuilding = 0;
    for (unsigned i = 0; i < kMaxDriveInstances; ++i)
      if ((rebuilding >> i) & 1u) rebuilding_pd_list[n_rebuilding++] = static_cast<uint8_t>(i);
    rebuilding_pd_nr = n_rebuilding;
    simt::warp_fence_system();
    return simt::Step::done;
  }
};

// The shape of the generation: primary warps, member queues, the workers
// and their shares of the GPU pool (page 0 is the zero page, pages 1 to 32
// the sink pages of the drive instances: two drives never write one page).
struct F79 {
  struct State {};
  static SIMT_FN void init(State&, int, int) {}
  static SIMT_FN simt::Step step(State&, int queue_arg, int primary_blocks) {
    IPCPage* page = simt::dcheck(ipc);
    engine::Shared& S = engine::sh();
    const uint32_t page_blocks = simt::warp_load(&page->primary_blocks);
    if (primary_blocks < 0 || primary_blocks > static_cast<int>(kMaxPrimaryBlocks) ||
        page_blocks != static_cast<uint32_t>(primary_blocks)) {
      GPU_FATAL(kAssertBadShape, "f79: %d primary blocks, the page says %u", primary_blocks, page_blocks);
      return simt::Step::done;
    }
    if (queue_arg < 0 || queue_arg > static_cast<int>(kMemberQueues)) {
      GPU_FATAL(kAssertBadShape, "f79: queue argument %d out of range 0..%u", queue_arg, kMemberQueues);
      return simt::Step::done;
    }
    total_phyq_warps = static_cast<uint32_t>(primary_blocks) * kPrimaryWarpsPerBlock;
    const uint32_t mask = queue_arg >= 32 ? 0xffffffffu : (1u << queue_arg) - 1u;
    const uint32_t usable = online_pd_mask | rebuilding_pd_mask;
    for (unsigned i = 0; i < kMaxDriveInstances; ++i) g_phy_pdqmsk[i] = (usable >> i) & 1u ? mask : 0u;
    // The pools as the device reaches them.
    const uint32_t nodes = dma_pool.node_count < 128 ? dma_pool.node_count : 128;
    S.kern_nodes = S.gpu_nodes = 0;
    uint32_t gpu_pages = 0;
    for (uint32_t i = 0; i < nodes; ++i) {
      const uint32_t nn = dma_pool.node_ids[i] & 127u;
      if (addr_offs[0][nn] != -1 && dma_pool.kern_phys[nn]) {
        engine::PoolNode& k = S.kern[S.kern_nodes++];
        k.phys = dma_pool.kern_phys[nn];
        k.dev = dma_pool.kern_phys[nn] + static_cast<uint64_t>(addr_offs[0][nn]);
        k.pages = dma_pool.kern_pages;
        k.first = 0;
      }
      if (addr_offs[2][nn] != -1 && dma_pool.gpu_phys[nn]) {
        engine::PoolNode& p = S.gpu[S.gpu_nodes++];
        p.phys = dma_pool.gpu_phys[nn];
        p.dev = dma_pool.gpu_phys[nn] + static_cast<uint64_t>(addr_offs[2][nn]);
        p.pages = dma_pool.gpu_pages;
        p.first = gpu_pages;
        gpu_pages += dma_pool.gpu_pages;
      }
    }
    S.gpu_pages = gpu_pages;
    S.zero_page = 0;
    S.sink_page = 1;
    constexpr uint32_t kFixedPages = 1 + kMaxDriveInstances;
    S.queue_arg = static_cast<uint32_t>(queue_arg);
    S.bg_queue = static_cast<uint32_t>(queue_arg);
    S.fg_workers = 0;
    S.wanted_workers = 0;
    S.pool_short = 0;
    S.bg.dg = -1;
    S.worker_page_count[engine::kBgWorker] = 0;
    engine::cc_list_settle();
    if (g_active_dg_nr == 0) {
      S.ready = 1;
      simt::warp_fence_system();
      return simt::Step::done;
    }
    if (queue_arg < 2) {
      GPU_FATAL(kAssertBadShape, "f79: queue argument %d leaves no member queue for the background", queue_arg);
      return simt::Step::done;
    }
    const uint32_t spare = gpu_pages > kFixedPages ? gpu_pages - kFixedPages : 0;
    uint32_t bg = spare / 8 > engine::kMinWorkerPages ? spare / 8 : engine::kMinWorkerPages;
    if (bg > engine::kMaxWorkerPages) bg = engine::kMaxWorkerPages;
    uint32_t fg = S.cpunr < static_cast<uint32_t>(queue_arg) - 1 ? S.cpunr : static_cast<uint32_t>(queue_arg) - 1;
    if (fg > engine::kMaxFgWorkers) fg = engine::kMaxFgWorkers;
    const uint32_t by_pages = spare > bg ? (spare - bg) / engine::kMinWorkerPages : 0;
    // A pool too small for a worker: the generation runs without the data
    // path, and the first command or pass that needs it raises the assertion.
    S.pool_short = fg > by_pages ? 1u : 0u;
    S.wanted_workers = fg;
    if (fg > by_pages) fg = by_pages;
    S.fg_workers = fg;
    uint32_t each = fg ? (spare - bg) / fg : 0;
    if (each > engine::kMaxWorkerPages) each = engine::kMaxWorkerPages;
    for (uint32_t w = 0; w < fg; ++w) {
      S.worker_page_base[w] = kFixedPages + w * each;
      S.worker_page_count[w] = each;
    }
    S.worker_page_base[engine::kBgWorker] = kFixedPages + fg * each;
    S.worker_page_count[engine::kBgWorker] = spare >= bg ? bg : 0;
    engine::bg_choose();
    S.ready = 1;
    simt::warp_fence_system();
    return simt::Step::done;
  }
};

// Per-generation resets of the warps' bookkeeping.
struct F80 {
  struct State {};
  static SIMT_FN void init(State&) {}
  static SIMT_FN simt::Step step(State&) {
    const unsigned gw = simt::global_warp();
    if (gw == 0) {
      simt::warp_zero_words(warp_sync_state, 256);
      simt::warp_zero_words(stopped_warps, 8);
      simt::warp_zero_words(pd_inflight_mask, kMaxDriveInstances);
      simt::warp_zero_words(g_irq_inflight, kMaxDGs);
      if (simt::is_leader()) {
        stopping_warp_nr = 0;
        stopped_warp_nr = 0;
        rebuild_should_stop = 0;
      }
      if (engine::sh().gpu_pages > 0) {
        uint64_t* z = engine::gpu_dev(engine::sh().zero_page);
        SIMT_FOR_LANE_STRIDE(i, raid::kWords) { z[i] = 0; }
      }
      simt::warp_fence_system();
    }
    // The stripe locks of the generation's groups start free.
    for (unsigned g = 0; g < kMaxDGs; ++g) {
      if (!engine::grp(g).active) continue;
      const size_t per = engine::kLockSlots / 64;
      if (gw < 64) simt::warp_zero_words(&parity_lock_hash[g * engine::kLockSlots + gw * per], per);
    }
    return simt::Step::done;
  }
};

// ---- the persistent warps ----

// The part of every persistent warp that is not its work.
struct WarpLife {
  uint32_t slot = 0;              // in warp_sync_state
  uint32_t* heartbeat = nullptr;  // this warp's word in the page
  uint64_t version = 0;           // the generation's version
  uint64_t next_beat = 0;
  uint64_t next_poll = 0;
  WarpPhase phase = kPhaseNone;
  bool bad_launch = false;
};

SIMT_FN void set_phase(WarpLife& w, WarpPhase p) {
  w.phase = p;
  simt::warp_store(&warp_sync_state[w.slot], static_cast<uint32_t>(p));
}

SIMT_FN void start_life(WarpLife& w, IPCPage* page, uint32_t slot, uint32_t* heartbeat) {
  w.slot = slot;
  w.heartbeat = heartbeat;
  w.version = simt::warp_load(&page->cur_version);
  set_phase(w, w.bad_launch ? kPhaseParked : kPhaseRunning);
}

// Heartbeat, assertion flag, version. False once the warp is parked.
SIMT_FN bool keep_alive(WarpLife& w, IPCPage* page, uint64_t now) {
  if (now >= w.next_beat) {
    simt::warp_store(w.heartbeat, 0u);
    w.next_beat = now + kHeartbeatNs;
  }
  if (w.phase == kPhaseParked) return false;
  if (now < w.next_poll) return true;
  w.next_poll = now + IPC_Poll_Interval;
  if (simt::warp_load(&page->gpu_assert) != 0) {
    set_phase(w, kPhaseParked);
    return false;
  }
  if (w.phase == kPhaseRunning && simt::warp_load(&page->req_version) != w.version) set_phase(w, kPhaseDraining);
  return true;
}

// Nothing to do this step. On the CPU device the warp parks until a word it
// watched is stored to, the host looks at the grids' streams, or its next
// heartbeat; with work in flight, or while it drains, no longer than until
// its next look at the page (what it waits for may be time: pacing, a
// member's time-out, a word of the host's). Woken, it looks at the page first.
SIMT_FN simt::Step rest(WarpLife& w, bool in_flight) {
  uint64_t until = w.next_beat;
  if ((in_flight || w.phase == kPhaseDraining) && w.next_poll < until) until = w.next_poll;
  if (simt::park_until(until)) w.next_poll = 0;
  return simt::Step::idle;
}

SIMT_FN void leave(WarpLife& w) {
  set_phase(w, kPhaseLeft);
  simt::warp_atomic_or(&stopped_warps[w.slot / 32], 1u << (w.slot % 32));
  simt::warp_atomic_add(&stopped_warp_nr, 1u);
  simt::warp_fence_system();
}

// Primary warps: member queues and parity jobs; the last one the background pass.
struct PrimaryWarp {
  struct State {
    WarpLife life;
    uint32_t pw = 0;
    bool background = false;  // the background worker
    bool inited = false;
  };

  static SIMT_FN engine::Worker worker() {
    return engine::Worker{engine::kBgWorker, engine::sh().bg_queue, simt::clock_ns()};
  }
  static SIMT_FN bool engaged(const State& s) {
    return s.background && engine::sh().ready && g_active_dg_nr != 0 && engine::sh().bg_queue >= 1 &&
           engine::sh().worker_page_count[engine::kBgWorker] >= engine::kMinWorkerPages;
  }
  static SIMT_FN simt::Step work(State& s, bool may_start) {
    if (!engaged(s)) {
      if (s.background && may_start && !s.inited && engine::sh().ready && engine::sh().bg.dg >= 0) {
        GPU_FATAL(kAssertBadPool, "a GPU pool of %u pages is too small for the background pass of DG%d",
                  engine::sh().gpu_pages, engine::sh().bg.dg);
        s.inited = true;
      }
      return simt::Step::idle;
    }
    engine::Worker w = worker();
    if (!s.inited) {
      engine::worker_init(w);
      s.inited = true;
      return simt::Step::progress;
    }
    return engine::bg_step(w, may_start) ? simt::Step::progress : simt::Step::idle;
  }
  static SIMT_FN bool drained(const State& s) { return !engaged(s) || !s.inited || engine::worker_idle(worker()); }
  static SIMT_FN bool in_flight(const State& s) { return !drained(s) || (engaged(s) && engine::bg_unfinished()); }

  static SIMT_FN void init(State& s, int /*queue_arg*/) {
    IPCPage* page = simt::dcheck(ipc);
    const unsigned b = simt::block_index(), w = simt::warp_in_block();
    if (simt::grid_blocks() > kMaxPrimaryBlocks || simt::block_warps() != kPrimaryWarpsPerBlock) {
      s.life.bad_launch = true;
      GPU_FATAL(kAssertBadShape, "primary grid of %u blocks of %u warps", simt::grid_blocks(), simt::block_warps());
    }
    s.pw = s.life.bad_launch ? 0 : b * kPrimaryWarpsPerBlock + w;
    s.background = s.pw + 1 == simt::grid_blocks() * kPrimaryWarpsPerBlock;
    start_life(s.life, page, s.pw, &page->hb_primary[s.pw]);
  }

  static SIMT_FN simt::Step step(State& s, int queue_arg) {
    const simt::Step r = turn(s, queue_arg);
    return r == simt::Step::idle ? rest(s.life, in_flight(s)) : r;
  }

  static SIMT_FN simt::Step turn(State& s, int /*queue_arg*/) {
    IPCPage* page = ipc;
    if (!keep_alive(s.life, page, simt::clock_ns())) return simt::Step::idle;
    if (s.life.phase == kPhaseRunning) return work(s, true);
    // Draining: finish member I/O, and serve it while secondary warps still
    // complete the group commands they fetched.
    simt::Step r = work(s, false);
    if (!drained(s)) return r;
    simt::fence_system();  // between the look at the version and the count (see SecondaryWarp::init)
    if (simt::warp_load(&stopping_warp_nr) != 0) return r;
    leave(s.life);
    simt::warp_atomic_or_byte(&page->primary_block_flag[simt::block_index()],
                              static_cast<uint8_t>(1u << simt::warp_in_block()));
    return simt::Step::done;
  }
};

// Secondary warps: one drive-group queue of every active group each.
struct SecondaryWarp {
  struct State {
    WarpLife life;
    uint32_t sw = 0;
    bool serves = false;  // a foreground worker (sw < fg_workers)
    bool inited = false;
    bool short_of_pages = false;  // would serve, but the pool has no pages for it
  };

  static SIMT_FN engine::Worker worker(const State& s) {
    return engine::Worker{s.sw, s.sw + 1, simt::clock_ns()};
  }
  static SIMT_FN simt::Step work(State& s, bool may_fetch) {
    if (!s.serves) {
      if (may_fetch && s.short_of_pages && engine::commands_waiting(s.sw, engine::sh().wanted_workers)) {
        GPU_FATAL(kAssertBadPool, "a GPU pool of %u pages is too small to serve the drive-group queues",
                  engine::sh().gpu_pages);
        s.short_of_pages = false;
      }
      return simt::Step::idle;
    }
    engine::Worker w = worker(s);
    if (!s.inited) {
      engine::worker_init(w);
      s.inited = true;
      return simt::Step::progress;
    }
    return engine::fg_step(w, may_fetch) ? simt::Step::progress : simt::Step::idle;
  }
  static SIMT_FN bool drained(const State& s) { return !s.serves || !s.inited || engine::worker_idle(worker(s)); }

  static SIMT_FN void init(State& s, int cpunr) {
    IPCPage* page = simt::dcheck(ipc);
    if (simt::grid_blocks() != kSecondaryBlocks || simt::block_warps() != kSecondaryWarpsPerBlock ||
        cpunr < 0 || cpunr > static_cast<int>(kDGQueues)) {
      s.life.bad_launch = true;
      GPU_FATAL(kAssertBadShape, "secondary grid of %u blocks of %u warps, cpunr %d", simt::grid_blocks(),
                simt::block_warps(), cpunr);
    }
    s.sw = s.life.bad_launch ? 0 : simt::block_index() * kSecondaryWarpsPerBlock + simt::warp_in_block();
    s.serves = !s.life.bad_launch && engine::sh().ready && s.sw < engine::sh().fg_workers;
    s.short_of_pages = !s.life.bad_launch && engine::sh().ready && engine::sh().pool_short &&
                       s.sw >= engine::sh().fg_workers && s.sw < engine::sh().wanted_workers;
    // Counted before the first look at the version: a primary warp that saw
    // no secondary warp running cannot miss one that fetches afterwards.
    simt::warp_atomic_add(&stopping_warp_nr, 1u);
    simt::fence_system();
    start_life(s.life, page, kSecondarySlotBase + s.sw, &page->hb_secondary[s.sw]);
  }

  static SIMT_FN simt::Step step(State& s, int cpunr) {
    const simt::Step r = turn(s, cpunr);
    return r == simt::Step::idle ? rest(s.life, !drained(s)) : r;
  }

  static SIMT_FN simt::Step turn(State& s, int /*cpunr*/) {
    IPCPage* page = ipc;
    if (!keep_alive(s.life, page, simt::clock_ns())) return simt::Step::idle;
    if (s.life.phase == kPhaseRunning) return work(s, true);
    simt::Step r = work(s, false);
    if (!drained(s)) return r;
    leave(s.life);
    simt::warp_store(&page->secondary_warp_flag[s.sw], static_cast<uint8_t>(1));
    simt::warp_atomic_add(&stopping_warp_nr, ~0u);  // last: primary warps may leave now
    return simt::Step::done;
  }
};

}  // namespace

// ---- device printf and fatal errors ----

__device__ SIMT_NOINLINE int cuPrintf(const char* fmt, const gpu_printf::Arg* args, int nargs) {
  int written = 0;
  if (simt::is_leader()) {
    const uint64_t start = globalPrintfBuffer;
    if (start != 0 && printfBufferLength == gpu_printf::kBufferSize) {
      uint64_t claim = simt::atomic_add(&printfBufferPtr, static_cast<unsigned long long>(gpu_printf::kRecordSize));
      uint8_t record[gpu_printf::kRecordSize] = {};
      gpu_printf::encode(record, fmt, args, nargs, static_cast<uint16_t>(simt::block_index()),
                         static_cast<uint16_t>(simt::warp_first_thread()));
      auto* out = simt::dptr<uint64_t>(gpu_printf::slot_address(start, claim), gpu_printf::kRecordSize / 8);
      for (unsigned i = 0; i < gpu_printf::kRecordSize / 8; ++i) {
        uint64_t word = 0;
        for (unsigned b = 0; b < 8; ++b) word |= static_cast<uint64_t>(record[i * 8 + b]) << (8 * b);
        simt::store_volatile(&out[i], word);
      }
      written = 1;
    }
  }
  return simt::warp_uniform(written);
}

__device__ SIMT_NOINLINE void gpu_die(uint32_t code) {
  simt::warp_fence_system();  // the records before the flag
  IPCPage* page = ipc;
  if (page != nullptr && simt::is_leader()) simt::atomic_cas(&page->gpu_assert, 0u, code != 0 ? code : 1u);
  simt::warp_fence_system();
}

// ---- the kernels ----

__global__ void __maxnreg__(kMaxRegs_f81) f81() { simt::run_warp<F81>(); }
__global__ void __maxnreg__(kMaxRegs_f78) f78(IPCPage* ipc_page, int cpunr) { simt::run_warp<F78>(ipc_page, cpunr); }
__global__ void __maxnreg__(kMaxRegs_f79) f79(int queue_arg, int primary_blocks) {
  simt::run_warp<F79>(queue_arg, primary_blocks);
}
__global__ void __maxnreg__(kMaxRegs_f80) f80() { simt::run_warp<F80>(); }
__global__ void __maxnreg__(kMaxRegs_gpu_nvme_main) gpu_nvme_main(int queue_arg) {
  simt::run_warp<PrimaryWarp>(queue_arg);
}
__global__ void __maxnreg__(kMaxRegs_gpu_k2) gpu_k2(int cpunr) { simt::run_warp<SecondaryWarp>(cpunr); }
