/*
 * Sends read, write and maintenance commands through NVMe-style queue pairs in shared memory and
 * offers a byte-addressed volume on top. A volume call takes pages from the kernel pool, builds a
 * command and submits it; the command goes into a ring, or into a held list when it cannot go out
 * yet. Answers are collected from the completion rings by bus callbacks or the poller thread and
 * then handed to each command's callback. The first quiesce must come before arm: until then
 * commands are refused, and between quiesce and arm they are held. One mutex guards the held list
 * and the state flags, and each queue has its own for its ring and slots.
 */
#include "platform/kdrv/dg_io.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/kdrv/kdrv_abi.h"
#include "platform/nvme/nvme_defs.h"

namespace kxsim {
namespace {

using namespace kxsim::kdrv;

constexpr uint32_t kDgQueueDepth = 1024;  // 64 KiB of 64-byte entries, 16 KiB of 16-byte completions
constexpr size_t kPage = 4096;
// One list page holds 512 page addresses of 8 bytes.
constexpr size_t kListEntries = kPage / 8;

inline void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Acquire order: once a completion's phase bit reads as new, the rest of that entry may be read.
uint32_t load_acquire(const volatile uint32_t* p) {
  return __atomic_load_n(const_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
}
// Release order: whoever reads the new doorbell value also sees the queue entries written before
// it.
void store_release(volatile uint32_t* p, uint32_t v) { __atomic_store_n(const_cast<uint32_t*>(p), v, __ATOMIC_RELEASE); }

}  // namespace

// ---------------------------------------------------------------------------
// Kernel pool

KernPagePool::KernPagePool(std::shared_ptr<DmaArena> arena) : arena_(std::move(arena)) {
  const ArenaLayout& L = arena_->layout();
  for (uint8_t n : L.pool_nodes) {
    uint64_t base = arena_->kern_node_phys(n);
    if (!base) continue;
    // Pushed from the highest page down, because alloc takes from the back: the lowest pages of
    // the last node go out first. Pages handed out together may come in descending order, so users
    // address each one separately.
    for (uint32_t i = L.kern_pages_per_node; i-- > 0;) free_.push_back(base + uint64_t(i) * kPage);
  }
  total_ = free_.size();
}

// All or nothing: either n pages are handed over or none. A wait of zero just tries once. The
// pages keep whatever they last held.
bool KernPagePool::alloc(size_t n, std::vector<uint64_t>* pages, std::chrono::milliseconds wait) {
  pages->clear();
  if (n == 0) return true;
  // More than the pool ever had could not be met by waiting, so it fails at once.
  if (n > total_) return false;
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, wait, [&] { return free_.size() >= n; })) return false;
  pages->assign(free_.end() - static_cast<ptrdiff_t>(n), free_.end());
  free_.resize(free_.size() - n);
  return true;
}

void KernPagePool::free(const std::vector<uint64_t>& pages) {
  if (pages.empty()) return;
  {
    std::lock_guard lk(mu_);
    free_.insert(free_.end(), pages.begin(), pages.end());
  }
  // Waiters may want different counts; waking just one could pick a thread whose request is still
  // too large while another could go on.
  cv_.notify_all();
}

void KernPagePool::free_one(uint64_t page) {
  {
    std::lock_guard lk(mu_);
    free_.push_back(page);
  }
  cv_.notify_all();
}

size_t KernPagePool::available() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

// ---------------------------------------------------------------------------
// Group queues

DgQueues::DgQueues(std::shared_ptr<DmaArena> arena, std::shared_ptr<KernPagePool> pool, uint32_t dg, Options opts)
    : arena_(std::move(arena)), pool_(std::move(pool)), dg_(dg), opts_(opts) {
  opts_.queues = std::clamp<uint32_t>(opts_.queues, 1, prealloc::kQueuesPerDg);
  uint8_t* doorbells = arena_->host(arena_->prealloc_phys(prealloc::kDgDoorbellFirst + dg));
  // Queue ids start at 1, as NVMe reserves 0 for the admin queue.
  for (uint32_t q = 1; q <= opts_.queues; ++q) {
    auto Q = std::make_unique<Queue>();
    Q->qid = static_cast<uint16_t>(q);
    Q->sq = arena_->host(arena_->prealloc_phys(prealloc::dg_sq(dg, q)));
    Q->cq = arena_->host(arena_->prealloc_phys(prealloc::dg_cq(dg, q)));
    // Each queue has 8 bytes of doorbells, submission tail first and completion head after it:
    // queue 3 uses offsets 24 and 28.
    Q->sq_db = reinterpret_cast<volatile uint32_t*>(doorbells + 8u * q);
    Q->cq_db = reinterpret_cast<volatile uint32_t*>(doorbells + 8u * q + 4);
    Q->slots.resize(kDgQueueDepth);
    for (uint32_t c = kDgQueueDepth; c-- > 0;) Q->free_cids.push_back(static_cast<uint16_t>(c));
    served_.push_back(Q->cq);
    queues_.push_back(std::move(Q));
  }
  // The bus callbacks and the poller walk queues_, so both start only once the list is complete.
  for (const void* cq : served_) bus::serve(cq, this, 0);
  poller_ = std::thread([this] { poll_loop(); });
}

DgQueues::~DgQueues() { shutdown(); }

bool DgQueues::armed() const {
  std::lock_guard lk(mu_);
  return armed_;
}

uint64_t DgQueues::outstanding() const { return outstanding_.load(); }

// Each command gets one answer through its done callback, which may run on this thread before
// submit returns if the command is refused. It is counted first, because finish counts it off even
// on those paths.
void DgQueues::submit(std::shared_ptr<DgCommand> cmd) {
  outstanding_.fetch_add(1);
  // The first page goes into the entry itself and the list takes 512 more, so 513 pages is the
  // limit.
  if (cmd->pages.size() > 1 + kListEntries) {  // one PRP list page at most (the volume cuts at 1 MiB)
    std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>> done{{std::move(cmd), kDgStatusInternal}};
    finish(done);
    return;
  }
  bool not_ready = false;
  {
    std::lock_guard lk(mu_);
    if (stop_ || (cmd->owner && std::find(closed_.begin(), closed_.end(), cmd->owner) != closed_.end())) {
      std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>> done{{std::move(cmd), kDgStatusAborted}};
      finish(done);
      return;
    }
    not_ready = !set_up_;
    // While older commands are held, new ones queue up behind them instead of overtaking.
    if (!not_ready && (!armed_ || !held_.empty())) {
      held_.push_back(std::move(cmd));
      wake_.wake();
      return;
    }
  }
  if (not_ready) {
    std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>> done{{std::move(cmd), kDgStatusNotReady}};
    finish(done);
    return;
  }
  // The queue of the processor the submitter runs on, as a driver with a
  // queue per processor submits (a stream of commands from one thread stays
  // on one queue, and its answers come back together); a full queue passes
  // the command on.
  size_t n = queues_.size();
  size_t first = submit_queue() % n;
  for (size_t i = 0; i < n; ++i) {
    Queue& q = *queues_[(first + i) % n];
    std::lock_guard lk(q.mu);
    if (submit_locked(q, cmd)) return;
  }
  // Every ring was full or no list page was free; the poller retries once answers make room.
  std::lock_guard lk(mu_);
  held_.push_back(std::move(cmd));
  wake_.wake();
}

// Callers reduce the result modulo the number of queues: processor 9 with 4 queues gives index 1.
// If the processor cannot be told, a counter spreads the commands instead.
size_t DgQueues::submit_queue() {
  const int cpu = sched_getcpu();
  return cpu >= 0 ? static_cast<size_t>(cpu) : next_queue_.fetch_add(1);
}

// The caller holds q.mu. On false nothing has changed, so the same command can be tried on another
// queue or held.
bool DgQueues::submit_locked(Queue& q, const std::shared_ptr<DgCommand>& cmd) {
  // One entry stays unused, since head equal to tail means empty: a ring of 1024 carries at most
  // 1023 commands. At tail 1023 the next index is 0, which is refused while the head is still
  // there.
  uint32_t next = (q.sq_tail + 1) % kDgQueueDepth;
  if (next == q.sq_head || q.free_cids.empty()) return false;
  uint64_t list = 0;
  if (cmd->pages.size() > 2) {
    // The pool has what a list page needs unless bounce buffers took it all;
    // the command then waits in the held list.
    std::vector<uint64_t> one;
    // No waiting here: q.mu is held, and reap needs it to give list pages back.
    if (!pool_->alloc(1, &one, std::chrono::milliseconds(0))) return false;
    list = one[0];
    uint8_t* lp = pool_->host(list);
    for (size_t i = 1; i < cmd->pages.size(); ++i) wr64(lp + 8 * (i - 1), cmd->pages[i]);
  }
  uint16_t cid = q.free_cids.back();
  q.free_cids.pop_back();
  // The slot keeps the command alive and remembers its list page until reap or a reset takes them
  // out.
  q.slots[cid] = Slot{cmd, list};
  ++q.busy;
  uint8_t* e = q.sq + size_t(q.sq_tail) * 64;
  std::memset(e, 0, 64);
  // The command id sits in the upper half: opcode 2 with id 5 gives 0x00050002.
  wr32(e + 0, uint32_t(cmd->opcode) | (uint32_t(cid) << 16));
  wr32(e + 4, 1);  // namespace 1
  uint64_t prp1 = cmd->pages.empty() ? 0 : cmd->pages[0];
  // With two pages the second address goes in directly; with more it is the address of the list.
  // With one page or none, list is still 0.
  uint64_t prp2 = cmd->pages.size() == 2 ? cmd->pages[1] : list;
  wr64(e + 24, prp1);
  wr64(e + 32, prp2);
  if (cmd->opcode == nvme::kOpDatasetMgmt) {
    wr32(e + 40, cmd->cdw10);
    wr32(e + 44, cmd->cdw11);
  } else if (cmd->opcode != nvme::kOpFlush) {
    wr64(e + 40, cmd->slba);
    // The block count is sent less one, so 8 blocks go out as 7. Bit 30 asks for forced unit
    // access.
    wr32(e + 48, (cmd->blocks - 1) | (cmd->fua ? 1u << 30 : 0u));
  }
  q.sq_tail = next;
  // The entry must be complete before the tail moves, since the new tail hands it to the other
  // side.
  store_release(q.sq_db, q.sq_tail);
  bus::notify(const_cast<uint32_t*>(q.sq_db));
  return true;
}

// The caller holds q.mu. Answers are only collected in done; their callbacks run later through
// finish, after the lock is released.
size_t DgQueues::reap(Queue& q, std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>>& done) {
  size_t n = 0;
  for (;;) {
    uint8_t* e = q.cq + size_t(q.cq_head) * 16;
    uint32_t dw3 = load_acquire(reinterpret_cast<volatile uint32_t*>(e + 12));
    // An entry is new when its phase bit equals the expected phase. The expectation flips at each
    // wrap, so entries left from the previous pass are not taken twice.
    if (((dw3 >> 16) & 1) != q.phase) break;
    uint32_t dw2 = rd32(e + 8);
    uint16_t cid = static_cast<uint16_t>(dw3 & 0xFFFF);
    // The shift drops the id and the phase bit. In phase 1, 0x00010005 is command 5 with status 0,
    // success, and 0x00030005 is the same command with status 1.
    uint16_t status = static_cast<uint16_t>(dw3 >> 17);
    // The completion tells how far the submission ring was read; submit_locked uses this to see
    // free entries.
    q.sq_head = (dw2 & 0xFFFF) % kDgQueueDepth;
    q.cq_head = (q.cq_head + 1) % kDgQueueDepth;
    if (q.cq_head == 0) q.phase ^= 1;
    ++n;
    if (cid >= q.slots.size() || !q.slots[cid].cmd) {
      spdlog::error("kxsim DG{} queue {}: completion for unknown command {}", dg_, q.qid, cid);
      continue;
    }
    Slot s = std::move(q.slots[cid]);
    q.slots[cid] = Slot{};
    q.free_cids.push_back(cid);
    --q.busy;
    if (s.list_page) pool_->free_one(s.list_page);
    done.emplace_back(std::move(s.cmd), status);
  }
  if (n) {
    // The head is published once for the whole batch.
    store_release(q.cq_db, q.cq_head);
    bus::notify(const_cast<uint32_t*>(q.cq_db));  // room again, for a GPU that found the ring full
  }
  return n;
}

void DgQueues::finish(std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>>& done) {
  for (auto& [cmd, status] : done) {
    // Counted off before the caller hears of it: a caller that has its
    // answer never sees its own command outstanding.
    outstanding_.fetch_sub(1);
    if (cmd->done) cmd->done(status);
  }
  done.clear();
}

// Both sides start at index 0, and phase 1 is what an NVMe controller writes on its first pass.
// Only the indexes are set here: the completion entries must read as phase 0 before polling
// starts.
void DgQueues::reset_queue_locked(Queue& q) {
  q.sq_tail = q.sq_head = q.cq_head = 0;
  q.phase = 1;
}

// Ends a generation of the rings. Commands already answered are finished; the others go back to
// the held list rather than failing, and go out again after arm. One that was carried out but not
// yet answered may thus run twice.
void DgQueues::quiesce() {
  std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>> done;
  std::deque<std::shared_ptr<DgCommand>> again;
  {
    std::lock_guard lk(mu_);
    armed_ = false;
    // From now on submit holds commands instead of refusing them.
    set_up_ = true;
  }
  for (auto& qp : queues_) {
    Queue& q = *qp;
    std::lock_guard lk(q.mu);
    reap(q, done);  // what the last generation answered
    // Collected in order of command id, which need not be the order of submission.
    for (auto& s : q.slots) {
      if (!s.cmd) continue;
      if (s.list_page) pool_->free_one(s.list_page);
      again.push_back(std::move(s.cmd));
      s = Slot{};
    }
    q.free_cids.clear();
    for (uint32_t c = kDgQueueDepth; c-- > 0;) q.free_cids.push_back(static_cast<uint16_t>(c));
    q.busy = 0;
    reset_queue_locked(q);
  }
  {
    std::lock_guard lk(mu_);
    // Walking backwards while pushing to the front keeps the order: a, b ahead of a held c gives
    // a, b, c.
    for (auto it = again.rbegin(); it != again.rend(); ++it) held_.push_front(std::move(*it));
  }
  finish(done);
}

void DgQueues::arm() {
  {
    std::lock_guard lk(mu_);
    if (armed_ || stop_ || !set_up_) return;
    armed_ = true;
  }
  for (auto& qp : queues_) {
    std::lock_guard lk(qp->mu);
    // A submit may get in as soon as armed_ is set. A queue with commands in flight must keep its
    // indexes, or their entries would be overwritten.
    if (qp->busy == 0) reset_queue_locked(*qp);
  }
  wake_.wake();  // the poller submits what was held
}

// May be called again, as the destructor does. It joins the poller, so it must not run in a
// callback on that thread.
void DgQueues::shutdown() {
  {
    std::lock_guard lk(mu_);
    if (stop_ && !poller_.joinable()) return;
    stop_ = true;
    armed_ = false;
  }
  // Callbacks and poller are stopped before the slots are emptied.
  for (const void* cq : served_) bus::unserve(cq, this);
  wake_.wake();
  if (poller_.joinable()) poller_.join();
  std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>> done;
  for (auto& qp : queues_) {
    std::lock_guard lk(qp->mu);
    // Answers already in the ring keep their real status; whatever remains is aborted.
    reap(*qp, done);
    for (auto& s : qp->slots) {
      if (!s.cmd) continue;
      if (s.list_page) pool_->free_one(s.list_page);
      done.emplace_back(std::move(s.cmd), kDgStatusAborted);
      s = Slot{};
    }
  }
  {
    std::lock_guard lk(mu_);
    for (auto& c : held_) done.emplace_back(std::move(c), kDgStatusAborted);
    held_.clear();
  }
  finish(done);
}

// Aborts the owner's held commands and makes submit refuse new ones. Commands already in a ring
// run on to their answers.
void DgQueues::close(uint64_t owner) {
  std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>> done;
  {
    std::lock_guard lk(mu_);
    if (std::find(closed_.begin(), closed_.end(), owner) == closed_.end()) closed_.push_back(owner);
    for (auto it = held_.begin(); it != held_.end();) {
      if ((*it)->owner != owner) {
        ++it;
        continue;
      }
      done.emplace_back(std::move(*it), kDgStatusAborted);
      it = held_.erase(it);
    }
  }
  finish(done);
}

// Every ring is registered with the same token, so the callback cannot tell which one was notified
// and take_answers looks at them all.
void DgQueues::serve(uint64_t) {
  {
    std::lock_guard lk(mu_);
    if (!armed_) return;  // a ring of a generation being reset: quiesce takes what it holds
  }
  take_answers(false);
}

// One thread reaps at a time. A notifier sets again_ before trying the lock: if B fails to get it
// while A is reaping, A finds the flag after unlocking and goes round again, so B's answers are
// not left behind.
size_t DgQueues::take_answers(bool wait) {
  std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>> done;
  size_t got = 0;
  again_.store(true);
  for (;;) {
    std::unique_lock lk(reap_mu_, std::defer_lock);
    if (wait)
      lk.lock();
    else if (!lk.try_lock())
      return got;  // the reaper looks again before it stops
    // (An exchange: it reads the notifier's flag, and so sees its answers.)
    again_.exchange(false);
    for (auto& qp : queues_) {
      std::lock_guard ql(qp->mu);
      if (qp->busy) got += reap(*qp, done);
    }
    // Released before the callbacks run and before again_ is tested. With the test under the lock,
    // a notifier could fail to get the lock just after it, and nobody would look for its answers.
    lk.unlock();
    finish(done);
    if (!again_.load()) break;
  }
  if (got) {
    std::lock_guard lk(mu_);
    if (armed_ && !held_.empty()) wake_.wake();  // held commands go out as space frees
  }
  return got;
}

void DgQueues::poll_loop() {
  for (;;) {
    // Taken before the state is looked at, so that a wake arriving in between is not slept
    // through.
    const uint64_t seen = wake_.epoch();
    bool look;
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      look = armed_ && outstanding_.load() != 0;
    }
    size_t got = 0;
    if (look) {
      // Answers notified while the queues were not armed were left for here.
      got += take_answers(true);
      // Held commands go out as space frees.
      for (;;) {
        std::shared_ptr<DgCommand> c;
        {
          std::lock_guard lk(mu_);
          if (!armed_ || held_.empty()) break;
          c = std::move(held_.front());
          held_.pop_front();
        }
        bool sent = false;
        size_t n = queues_.size(), first = submit_queue() % n;
        for (size_t i = 0; i < n && !sent; ++i) {
          Queue& q = *queues_[(first + i) % n];
          std::lock_guard lk(q.mu);
          sent = submit_locked(q, c);
        }
        if (!sent) {
          std::lock_guard lk(mu_);
          // Back to the front, where it came from, so that it keeps its turn.
          held_.push_front(std::move(c));
          break;
        }
        ++got;
      }
    }
    // Something moved, so look again before sleeping.
    if (got) continue;
    // Until a command is held, the queues are armed or they end.
    wake_.wait(seen);
  }
}

// Submits and blocks until the answer or the timeout. After kDgStatusTimedOut the pages belong to
// the callback and the caller must not free them; with any other status they are still the
// caller's.
uint16_t DgQueues::execute(const std::shared_ptr<DgCommand>& cmd) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    uint16_t status = 0;
    bool abandoned = false;
    std::vector<uint64_t> release;  // pages to free when an abandoned command is answered
    std::shared_ptr<KernPagePool> pool;
  };
  // Shared with the callback, which may run long after this call has given up.
  auto w = std::make_shared<Wait>();
  w->pool = pool_;
  auto user = std::move(cmd->done);
  cmd->done = [w, user](uint16_t st) {
    std::lock_guard lk(w->mu);
    w->done = true;
    w->status = st;
    // A late answer only returns the pages; the caller's own callback is not told, as the caller
    // already has its timeout.
    if (w->abandoned) {
      w->pool->free(w->release);
      return;
    }
    if (user) user(st);
    w->cv.notify_all();
  };
  submit(cmd);
  std::unique_lock lk(w->mu);
  if (w->cv.wait_for(lk, opts_.timeout, [&] { return w->done; })) return w->status;
  // Given up: the GPU may still move data through the pages, so they are
  // freed only when the command is answered.
  w->abandoned = true;
  w->release = cmd->pages;
  spdlog::error("kxsim DG{}: command {:#x} at block {} not answered in {} ms", dg_, cmd->opcode, cmd->slba,
                opts_.timeout.count());
  return kDgStatusTimedOut;
}

// ---------------------------------------------------------------------------
// Virtual drive

namespace {
// Starts at 1 because submit takes owner 0 to mean no owner.
std::atomic<uint64_t> g_next_volume{1};
}  // namespace

VdVolume::VdVolume(std::shared_ptr<DgQueues> q, uint64_t block_offset, uint64_t blocks)
    : q_(std::move(q)), id_(g_next_volume.fetch_add(1)), offset_(block_offset), blocks_(blocks) {}

uint16_t VdVolume::run(uint8_t opcode, uint64_t block, uint64_t count) {
  auto cmd = std::make_shared<DgCommand>();
  cmd->opcode = opcode;
  cmd->owner = id_;
  if (opcode == nvme::kOpDatasetMgmt) {
    // One range, deallocate; the range list travels in a page of its own.
    if (!q_->pool()->alloc(1, &cmd->pages, q_->timeout())) return kDgStatusInternal;
    uint8_t* p = q_->pool()->host(cmd->pages[0]);
    std::memset(p, 0, kPage);
    // A range entry holds the length in blocks at byte 4 and the first block at byte 8. The number
    // of ranges is sent less one, so cdw10 = 0 means one; bit 2 of cdw11 asks for deallocation.
    wr32(p + 4, static_cast<uint32_t>(count));
    wr64(p + 8, offset_ + block);
    cmd->cdw10 = 0;
    cmd->cdw11 = 1u << 2;
  } else {
    cmd->slba = offset_ + block;
    cmd->blocks = static_cast<uint32_t>(count);
  }
  uint16_t st = q_->execute(cmd);
  if (st != kDgStatusTimedOut) q_->pool()->free(cmd->pages);
  return st;
}

// Works in chunks of at most kMaxCommandBlocks through bounce pages. If a chunk fails, the earlier
// ones have already taken effect.
bool VdVolume::rw(bool write, uint64_t off, uint8_t* buf, size_t len) {
  // Written as a subtraction so that off + len cannot overflow.
  if (off > size() || len > size() - off) return false;
  while (len > 0) {
    uint64_t block = off / kPage;
    size_t head = off % kPage;
    // For off 5000 and len 5000: block 1, head 904, and (904 + 5000 + 4095) / 4096 = 2 blocks,
    // with all 5000 bytes in this chunk.
    size_t blocks = std::min<size_t>((head + len + kPage - 1) / kPage, kMaxCommandBlocks);
    size_t n = std::min(len, blocks * kPage - head);
    auto cmd = std::make_shared<DgCommand>();
    cmd->owner = id_;
    if (!q_->pool()->alloc(blocks, &cmd->pages, q_->timeout())) {
      spdlog::error("kxsim DG{}: no kernel-pool pages for {} blocks", q_->dg(), blocks);
      return false;
    }
    auto page_at = [&](size_t i) { return q_->pool()->host(cmd->pages[i]); };
    bool partial = head != 0 || (head + n) % kPage != 0;
    if (write && partial) {
      // The blocks the write covers only in part are read first.
      auto rd = std::make_shared<DgCommand>();
      rd->opcode = nvme::kOpRead;
      rd->owner = id_;
      rd->slba = offset_ + block;
      rd->blocks = static_cast<uint32_t>(blocks);
      // Read into the same pages, so the new bytes are laid over the old contents and whole blocks
      // go back.
      rd->pages = cmd->pages;
      uint16_t st = q_->execute(rd);
      if (st != 0) {
        if (st != kDgStatusTimedOut) q_->pool()->free(cmd->pages);
        return false;
      }
    }
    if (write) {
      size_t done = 0;
      for (size_t i = 0; done < n; ++i) {
        size_t from = i == 0 ? head : 0;
        // In the example of 5000 bytes at head 904, page 0 takes 3192 bytes and page 1 the
        // remaining 1808.
        size_t k = std::min(kPage - from, n - done);
        std::memcpy(page_at(i) + from, buf + done, k);
        done += k;
      }
    }
    cmd->opcode = write ? nvme::kOpWrite : nvme::kOpRead;
    cmd->slba = offset_ + block;
    cmd->blocks = static_cast<uint32_t>(blocks);
    uint16_t st = q_->execute(cmd);
    if (st != 0) {
      if (st != kDgStatusTimedOut) q_->pool()->free(cmd->pages);
      return false;
    }
    if (!write) {
      size_t done = 0;
      for (size_t i = 0; done < n; ++i) {
        size_t from = i == 0 ? head : 0;
        size_t k = std::min(kPage - from, n - done);
        std::memcpy(buf + done, page_at(i) + from, k);
        done += k;
      }
    }
    q_->pool()->free(cmd->pages);
    off += n;
    buf += n;
    len -= n;
  }
  return true;
}

bool VdVolume::read(uint64_t off, void* buf, size_t len) { return rw(false, off, static_cast<uint8_t*>(buf), len); }

bool VdVolume::write(uint64_t off, const void* buf, size_t len) {
  bool partial = off % kPage != 0 || len % kPage != 0;
  if (!partial) return rw(true, off, const_cast<uint8_t*>(static_cast<const uint8_t*>(buf)), len);
  // A partial write reads a block, changes it and writes it back. Two of them on one block could
  // otherwise both read the old contents and lose one change.
  std::lock_guard lk(rmw_mu_);
  return rw(true, off, const_cast<uint8_t*>(static_cast<const uint8_t*>(buf)), len);
}

bool VdVolume::discard(uint64_t off, uint64_t len) {
  if (off > size() || len > size() - off) return false;
  // Only whole blocks are given back; the rest stays as it is.
  uint64_t first = (off + kPage - 1) / kPage, end = (off + len) / kPage;
  while (first < end) {
    uint64_t n = std::min<uint64_t>(end - first, 1u << 20);
    if (run(nvme::kOpDatasetMgmt, first, n) != 0) return false;
    first += n;
  }
  return true;
}

bool VdVolume::write_zeroes(uint64_t off, uint64_t len) {
  if (off > size() || len > size() - off) return false;
  // Unlike discard, the edges count too: 10000 bytes at 1000 become 3096 zero bytes written, block
  // 1 zeroed by command, and 2808 zero bytes written.
  uint64_t first = (off + kPage - 1) / kPage, end = (off + len) / kPage;
  if (first >= end) {
    std::vector<uint8_t> z(len, 0);
    return write(off, z.data(), len);
  }
  if (off % kPage) {
    std::vector<uint8_t> z(first * kPage - off, 0);
    if (!write(off, z.data(), z.size())) return false;
  }
  if ((off + len) % kPage) {
    std::vector<uint8_t> z((off + len) - end * kPage, 0);
    if (!write(end * kPage, z.data(), z.size())) return false;
  }
  while (first < end) {
    uint64_t n = std::min<uint64_t>(end - first, 65536);  // NLB is 16 bits
    if (run(nvme::kOpWriteZeroes, first, n) != 0) return false;
    first += n;
  }
  return true;
}

bool VdVolume::sync() { return run(nvme::kOpFlush, 0, 0) == 0; }

// Splits the pages, one per block, into commands and calls done once, after the last part is
// answered. The pages stay the caller's and must remain valid until then.
void VdVolume::submit_rw(bool write, uint64_t block, const std::vector<uint64_t>& pages, bool fua,
                         std::function<void(uint16_t)> done) {
  struct Join {
    std::atomic<size_t> left;
    std::atomic<uint16_t> status{0};
    std::function<void(uint16_t)> done;
  };
  size_t parts = (pages.size() + kMaxCommandBlocks - 1) / kMaxCommandBlocks;
  if (parts == 0) {
    done(0);
    return;
  }
  auto j = std::make_shared<Join>();
  // Set to the full count before the first submit, since a part may be answered at once and must
  // not be taken for the last.
  j->left = parts;
  j->done = std::move(done);
  for (size_t i = 0; i < pages.size(); i += kMaxCommandBlocks) {
    auto cmd = std::make_shared<DgCommand>();
    size_t n = std::min<size_t>(kMaxCommandBlocks, pages.size() - i);
    cmd->opcode = write ? nvme::kOpWrite : nvme::kOpRead;
    cmd->owner = id_;
    cmd->slba = offset_ + block + i;
    cmd->blocks = static_cast<uint32_t>(n);
    cmd->fua = fua;
    cmd->pages.assign(pages.begin() + static_cast<ptrdiff_t>(i), pages.begin() + static_cast<ptrdiff_t>(i + n));
    cmd->done = [j](uint16_t st) {
      uint16_t zero = 0;
      // The first failure is kept; later ones do not replace it.
      if (st) j->status.compare_exchange_strong(zero, st);
      if (j->left.fetch_sub(1) == 1) j->done(j->status.load());
    };
    q_->submit(std::move(cmd));
  }
}

// The counterpart of run that does not wait for the answer, though allocating the range page may
// block up to the timeout.
void VdVolume::submit_simple(uint8_t opcode, uint64_t block, uint64_t count, std::function<void(uint16_t)> done) {
  auto cmd = std::make_shared<DgCommand>();
  cmd->opcode = opcode;
  cmd->owner = id_;
  auto pool = q_->pool();
  if (opcode == nvme::kOpDatasetMgmt) {
    if (!pool->alloc(1, &cmd->pages, q_->timeout())) {
      done(kDgStatusInternal);
      return;
    }
    uint8_t* p = pool->host(cmd->pages[0]);
    std::memset(p, 0, kPage);
    wr32(p + 4, static_cast<uint32_t>(count));
    wr64(p + 8, offset_ + block);
    cmd->cdw11 = 1u << 2;
  } else {
    cmd->slba = offset_ + block;
    cmd->blocks = static_cast<uint32_t>(count);
  }
  // The callback gets its own copy of the list; holding cmd instead would make the command own
  // itself and never be freed.
  std::vector<uint64_t> pages = cmd->pages;
  cmd->done = [pool, pages, done = std::move(done)](uint16_t st) {
    pool->free(pages);
    done(st);
  };
  q_->submit(std::move(cmd));
}

}  // namespace kxsim
