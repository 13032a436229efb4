/*
 * Simulates an NVMe drive in host memory: it fills identify, log and register contents and runs
 * I/O commands from submission rings against a block store. A command goes from doorbell to
 * poll_locked, execute_locked and a transfer or media routine; its result is posted to the
 * completion ring, or waits in pending_ when it is late or finds no room. Doorbells are handled by
 * the notifying thread through serve or by the poller thread, both running the same code under
 * mu_. Methods ending in _locked expect the caller to hold that mutex. A removed or frozen drive
 * fetches nothing.
 */
#include "platform/nvme/nvme_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/nvme/nvme_defs.h"

namespace kxsim {
namespace {

using namespace kxsim::nvme;

// The helpers copy through memcpy because fields may lie at any alignment. Bytes are taken in host
// order, which matches NVMe's little-endian layout on a little-endian host.
inline uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void wr16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Blank-padded text field as identify data carries it.
void put_text(uint8_t* dst, size_t width, const std::string& s) {
  // Blanks go in first and the text over them, without a terminator: "AB" in a 20-byte field
  // becomes AB and 18 blanks, and longer text is cut at the width.
  std::memset(dst, ' ', width);
  std::memcpy(dst, s.data(), std::min(width, s.size()));
}

// Acquire makes the queue entries the host wrote before ringing the doorbell visible once the new
// value is seen.
uint32_t load_acquire(volatile uint32_t* p) {
  return __atomic_load_n(const_cast<uint32_t*>(p), __ATOMIC_ACQUIRE);
}
// Release orders all earlier writes before this one; the completion entry's phase bit depends on
// it.
void store_release(volatile uint32_t* p, uint32_t v) {
  __atomic_store_n(const_cast<uint32_t*>(p), v, __ATOMIC_RELEASE);
}

// Commands that move more data than this are left to the poller by a
// notifier (see serve).
constexpr size_t kServedBytes = 64 * 1024;
// After large transfers the next are likely to follow soon: the poller
// watches awake this long first (while a processor is spare).
constexpr int64_t kPollerSpinNs = 100'000;

// Rounds down: 32 and 33 both give 5. Zero and one both give 0.
uint8_t floor_log2(uint32_t v) {
  uint8_t r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}

}  // namespace

// The low four bits of FLBAS pick the format, so 0x11 selects entry 1. An index past the table or
// a stored shift of zero falls back to 9, that is 512-byte blocks.
uint32_t NvmeControllerConfig::lba_shift() const {
  size_t idx = flbas & 0x0F;
  uint32_t s = idx < lba_formats.size() ? lba_formats[idx] : 9;
  return s == 0 ? 9 : s;
}

// Uses the configured name when it is not blank and the version is nonzero, and otherwise builds
// one from the ids, serial and model.
std::string NvmeControllerConfig::identity_nqn() const {
  auto rtrim = [](std::string t) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  // The name ends at the first NUL or at 256 bytes; without a NUL, find gives npos and the minimum
  // picks 256.
  std::string n = rtrim(subnqn.substr(0, std::min<size_t>(subnqn.find('\0'), 256)));
  if (!n.empty() && version != 0) return n;
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x%04x", vid, ssvid);
  // Pads or cuts to a fixed width so that the model starts at the same position however short the
  // serial is.
  auto field = [](const std::string& t, size_t w) {
    std::string f = t.substr(0, w);
    f.resize(w, ' ');
    return f;
  };
  // With vid 0x1234 and ssvid 0xABCD the id part reads 1234abcd, followed by 20 characters of
  // serial and 40 of model.
  std::string made = std::string("nqn.2014.08.org.nvmexpress:") + ids + field(serial, 20) + field(model, 40);
  return rtrim(made.substr(0, std::min(made.find('\0'), made.size())));
}

// The later members read cfg_, not config, which has been moved from by then; this needs cfg_ to
// be declared ahead of them in the class.
NvmeController::NvmeController(NvmeControllerConfig config, std::shared_ptr<BlockStore> store)
    : cfg_(std::move(config)), lba_shift_(cfg_.lba_shift()), store_(std::move(store)),
      vwc_value_(cfg_.vwc_present ? (cfg_.vwc_feature & 1) : 0) {}

// The poller thread works on this object, so it must be joined before any member is destroyed.
NvmeController::~NvmeController() { stop_poller(); }

// Counted in 512-byte sectors whatever the LBA format. 1 MiB with a 64 KiB tail gives 1920; a tail
// as large as the namespace gives 0 instead of wrapping.
uint64_t NvmeController::driver_capacity_sectors() const {
  uint64_t bytes = cfg_.ns_bytes > cfg_.reserved_tail ? cfg_.ns_bytes - cfg_.reserved_tail : 0;
  return bytes / 512;
}

// ---------------------------------------------------------------------------
// Admin side

void NvmeController::identify_controller(uint8_t out[4096]) const {
  std::lock_guard lk(mu_);
  std::memset(out, 0, 4096);
  wr16(out + kIdVid, pt_faults_.vid_zero ? 0 : cfg_.vid);
  wr16(out + kIdSsvid, cfg_.ssvid);
  put_text(out + kIdSn, 20, cfg_.serial);
  put_text(out + kIdMn, 40, cfg_.model);
  put_text(out + kIdFr, 8, cfg_.firmware);
  // The field is a power of two in pages: 32 pages give 5. Zero means no limit, which agrees with
  // execute_locked, where mdts_pages of 0 skips the length check.
  out[kIdMdts] = cfg_.mdts_pages ? floor_log2(cfg_.mdts_pages) : 0;
  wr16(out + kIdCntlid, 1);
  wr32(out + kIdVer, cfg_.version);
  wr16(out + kIdOacs, cfg_.oacs);
  // Low nibble is the required and high nibble the largest entry size as a power of two: 2^6 = 64
  // bytes for submissions, 2^4 = 16 for completions.
  out[kIdSqes] = 0x66;
  out[kIdCqes] = 0x44;
  wr32(out + kIdNn, pt_faults_.nn_zero ? 0 : cfg_.nn);
  wr16(out + kIdOncs, cfg_.oncs);
  out[kIdVwc] = cfg_.vwc_present ? 1 : 0;
  std::memcpy(out + kIdSubnqn, cfg_.subnqn.data(), std::min<size_t>(256, cfg_.subnqn.size()));
}

void NvmeController::identify_namespace(uint32_t nsid, uint8_t out[4096]) const {
  std::memset(out, 0, 4096);
  if (nsid != cfg_.nsid) return;  // inactive namespace: all zero
  // The shift drops a trailing partial block. Size, capacity and use are all reported as this one
  // number, so the namespace never looks thinly filled.
  uint64_t blocks = cfg_.ns_bytes >> lba_shift_;
  wr64(out + kNsNsze, blocks);
  wr64(out + kNsNcap, blocks);
  wr64(out + kNsNuse, blocks);
  size_t nf = std::min<size_t>(cfg_.lba_formats.size(), 16);
  // The format count is zero-based: three formats are reported as 2.
  out[kNsNlbaf] = nf ? static_cast<uint8_t>(nf - 1) : 0;
  out[kNsFlbas] = cfg_.flbas;
  out[kNsDlfeat] = cfg_.dlfeat;
  // Each format descriptor takes four bytes and the block-size shift is its third; metadata size
  // and relative performance stay zero.
  for (size_t i = 0; i < nf; ++i) out[kNsLbaf0 + 4 * i + 2] = cfg_.lba_formats[i];
}

void NvmeController::smart_log(uint8_t out[512]) const {
  std::lock_guard lk(mu_);
  std::memset(out, 0, 512);
  out[0] = cfg_.critical_warning;
  wr16(out + 1, cfg_.temperature_k);
  out[3] = cfg_.available_spare;
  out[4] = cfg_.spare_threshold;
  out[5] = cfg_.percentage_used;
  // Data units are thousands of 512-byte units.
  wr64(out + 32, stats_.bytes_read / 512000);
  // The log's counters are 16 bytes wide. Only the low 8 are written here, and the memset has left
  // the upper halves zero.
  wr64(out + 48, stats_.bytes_written / 512000);
  wr64(out + 64, stats_.reads);
  wr64(out + 80, stats_.writes);
}

// On false, *value is left untouched, so the caller must not read it.
bool NvmeController::get_feature(uint8_t fid, uint32_t, uint32_t* value) const {
  std::lock_guard lk(mu_);
  switch (fid) {
    case kFeatVolatileWriteCache:
      if (!cfg_.vwc_present) return false;
      *value = vwc_value_;
      return true;
    case kFeatNumQueues: {
      // Both halves hold a zero-based count, submission queues low and completion queues high: 8
      // queues give 0x00070007.
      uint32_t n = cfg_.io_queues > 0 ? static_cast<uint32_t>(cfg_.io_queues) - 1 : 0;
      *value = n | (n << 16);
      return true;
    }
    default:
      return false;
  }
}

bool NvmeController::set_feature(uint8_t fid, uint32_t value) {
  std::lock_guard lk(mu_);
  // The write cache is the one feature that can be set; the queue count can be read but is refused
  // here.
  if (fid != kFeatVolatileWriteCache || !cfg_.vwc_present) return false;
  uint32_t v = value & 1;
  // This must come before the flag changes hands: once the cache is off, new writes go straight to
  // the medium, and older cached blocks must already be there.
  if (vwc_value_ && !v) destage_locked();  // disabling the cache writes it out
  vwc_value_ = v;
  return true;
}

void NvmeController::set_temperature(uint16_t kelvin) {
  std::lock_guard lk(mu_);
  cfg_.temperature_k = kelvin;
}
void NvmeController::set_critical_warning(uint8_t bits) {
  std::lock_guard lk(mu_);
  cfg_.critical_warning = bits;
}
void NvmeController::set_available_spare(uint8_t pct) {
  std::lock_guard lk(mu_);
  cfg_.available_spare = pct;
}
void NvmeController::set_percentage_used(uint8_t pct) {
  std::lock_guard lk(mu_);
  cfg_.percentage_used = pct;
}

PassthroughFaults NvmeController::passthrough_faults() const {
  std::lock_guard lk(mu_);
  return pt_faults_;
}

void NvmeController::set_passthrough_faults(const PassthroughFaults& f) {
  std::lock_guard lk(mu_);
  pt_faults_ = f;
  // The epoch moves on every change, so a waiting log request is released even when the new
  // settings contain a hang as well.
  ++hang_epoch_;
  hang_cv_.notify_all();
}

// Blocks the caller for the configured hang time, or until the settings change. The wait gives up
// mu_, so I/O and the call that ends the hang can proceed.
void NvmeController::wait_smart_hang() {
  std::unique_lock lk(mu_);
  auto hang = pt_faults_.smart_hang;
  if (hang.count() <= 0) return;
  // Comparing epochs, not the hang value, filters spurious wakeups and still notices a hang that
  // was cleared and set again before this thread ran.
  uint64_t epoch = hang_epoch_;
  hang_cv_.wait_for(lk, hang, [&] { return hang_epoch_ != epoch; });
}

void NvmeController::clear_smart_hang() {
  std::lock_guard lk(mu_);
  pt_faults_.smart_hang = std::chrono::milliseconds(0);
  ++hang_epoch_;
  hang_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Registers and queues

void NvmeController::attach_registers(uint8_t* bar0, size_t len) {
  std::lock_guard lk(mu_);
  // Only the pointer is kept, so the window must stay mapped for as long as the controller may
  // poll or rewrite it.
  bar0_ = bar0;
  bar0_len_ = len;
  write_registers_locked();
}

// A device that has left reads all ones. Writes to its window still land in
// this memory (a real bus drops them), so a removed controller sets the ones
// again on every poll. Whoever reads the ones sees all the drive did before
// it left (the stores release what its transfers wrote).
void NvmeController::fill_ones_locked() {
  auto* w = reinterpret_cast<uint32_t*>(bar0_);
  for (size_t i = 0; i < bar0_len_ / 4; ++i) __atomic_store_n(&w[i], ~0u, __ATOMIC_RELEASE);
}

void NvmeController::write_registers_locked() {
  if (!bar0_) return;
  if (removed_) {
    fill_ones_locked();
    return;
  }
  // Clears only the part below the doorbells; queue tails and heads already written there survive
  // a register rewrite.
  std::memset(bar0_, 0, std::min<size_t>(bar0_len_, kDoorbellBase));
  watch_doorbells_locked();
  // MQES is zero-based: an exponent of 10 gives 1023. Clamping the exponent to 16 keeps the shift
  // defined, and the result fits the 16-bit field.
  uint64_t mqes = std::min<uint64_t>((1ull << std::min<uint16_t>(cfg_.qlen_exp, 16)) - 1, 0xFFFF);
  // The timeout field counts units of 500 ms, rounded up and capped at 255: 7500 ms gives 15 and
  // 7501 ms gives 16.
  uint64_t to = std::min<uint64_t>((cfg_.timeout_ms + 499) / 500, 0xFF);
  // Besides the configured fields, bit 16 asks for physically contiguous queues, bit 37 announces
  // the NVM command set, and the 4 at bit 52 allows pages up to 2^(12+4) = 64 KiB.
  uint64_t cap = mqes | (1ull << 16) | (to << 24) | (uint64_t(cfg_.dstrd & 0xF) << 32) | (1ull << 37) |
                 (uint64_t(cfg_.mpsmin & 0xF) << 48) | (uint64_t(4) << 52);
  wr64(bar0_ + kRegCap, cap);
  wr32(bar0_ + kRegVs, cfg_.version);
  // The controller presents itself as already enabled, with 64-byte submission and 16-byte
  // completion entries, and the next line reports it ready.
  wr32(bar0_ + kRegCc, 1u | (6u << 16) | (4u << 20));
  wr32(bar0_ + kRegCsts, 1u);
}

// A forwarding page takes precedence over the register window and ignores its stride: each queue
// has 8 bytes there, so queue 3's tail is at 24 and its head at 28. Null means no doorbell exists
// for this queue, and callers have to check.
volatile uint32_t* NvmeController::sq_doorbell(uint16_t qid) const {
  if (fwd_page_ && qid <= fwd_queues_) return reinterpret_cast<volatile uint32_t*>(fwd_page_ + 8u * qid);
  if (!bar0_) return nullptr;
  size_t off = kDoorbellBase + size_t(2) * qid * doorbell_stride();
  if (off + 4 > bar0_len_) return nullptr;
  return reinterpret_cast<volatile uint32_t*>(bar0_ + off);
}

volatile uint32_t* NvmeController::cq_doorbell(uint16_t qid) const {
  if (fwd_page_ && qid <= fwd_queues_) return reinterpret_cast<volatile uint32_t*>(fwd_page_ + 8u * qid + 4);
  if (!bar0_) return nullptr;
  // Submission and completion doorbells alternate: with a stride of 4 bytes, queue 3 has its tail
  // at base + 24 and its head at base + 28.
  size_t off = kDoorbellBase + (size_t(2) * qid + 1) * doorbell_stride();
  if (off + 4 > bar0_len_) return nullptr;
  return reinterpret_cast<volatile uint32_t*>(bar0_ + off);
}

// Replaces the whole set of queues. A queue that is invalid or whose rings do not translate is
// left out while the others are still created, so compare io_queue_count with the request.
void NvmeController::create_io_queues(PhysMemory* mem, const std::vector<NvmeIoQueue>& queues) {
  std::lock_guard lk(mu_);
  mem_ = mem;
  queues_.clear();
  // Held completions name their queue by id, so leftovers could otherwise be posted into a new
  // queue with the same id.
  pending_.clear();
  for (const auto& s : queues) {
    // Queue 0 is the admin queue, and a ring keeps one slot empty, so a depth below 2 could never
    // hold an entry.
    if (s.qid == 0 || s.depth < 2) continue;
    Queue q;
    q.setup = s;
    q.sq = mem ? mem->translate(s.sq_phys, size_t(s.depth) * kSqEntrySize) : nullptr;
    q.cq = mem ? mem->translate(s.cq_phys, size_t(s.depth) * kCqEntrySize) : nullptr;
    if (!q.sq || !q.cq) {
      spdlog::error("kxsim nvme {}: queue {} memory is not DMA memory", cfg_.subnqn, s.qid);
      continue;
    }
    queues_[s.qid] = q;
    // A tail left over from an earlier queue would look like newly submitted commands.
    if (auto* d = sq_doorbell(s.qid)) store_release(d, 0);
    if (auto* d = cq_doorbell(s.qid)) store_release(d, 0);
  }
  watch_doorbells_locked();
}

void NvmeController::delete_io_queues() {
  std::lock_guard lk(mu_);
  queues_.clear();
  pending_.clear();
  watch_doorbells_locked();
}

void NvmeController::watch_doorbells_locked() {
  // All old registrations go before new ones are made, because the doorbell addresses move when a
  // forwarding page is set or cleared.
  for (const void* a : served_) bus::unserve(a, this);
  served_.clear();
  auto watch = [&](uint16_t qid) {
    if (!serving_on_) return;
    if (auto* d = sq_doorbell(qid)) {
      bus::serve(const_cast<uint32_t*>(d), this, kSqDoorbell);
      served_.push_back(const_cast<uint32_t*>(d));
    }
    if (auto* d = cq_doorbell(qid)) {
      bus::serve(const_cast<uint32_t*>(d), this, kCqDoorbell);
      served_.push_back(const_cast<uint32_t*>(d));
    }
  };
  if (removed_) {
    // Gone: a write to any doorbell of the window must be undone (all ones again).
    for (int32_t qid = 1; qid <= cfg_.io_queues; ++qid) watch(static_cast<uint16_t>(qid));
  } else {
    for (auto& [qid, q] : queues_) watch(qid);
  }
  doorbells_.wake();  // the poller looks at the new doorbells once
}

// Commands run on the calling thread for a completion head, a removed drive or a busy host;
// otherwise the doorbell only wakes the poller.
void NvmeController::serve_elsewhere(uint64_t cookie) {
  // The poller runs alongside the notifier only where a processor is spare;
  // on a busy host its wake would cost more than the commands.
  if (cookie == kCqDoorbell || removed_.load() || !bus::spare_processor()) return serve(cookie);
  doorbells_.wake();
}

void NvmeController::serve(uint64_t cookie) {
  // A completion head matters only to completions held for room.
  if (cookie == kCqDoorbell && !holding_.load() && !removed_.load()) return;
  // Set before trying the lock: if the attempt fails because another thread is processing, that
  // thread finds the flag and polls again. Set afterwards, the doorbell could be lost between its
  // last look and this store.
  again_.store(true);
  for (;;) {
    // The notifier never blocks on mu_; it either does the work or leaves it to someone else.
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) {
      // Whoever processes the queues now looks again before it stops; any
      // other holder (an admin command) leaves the doorbell to the poller.
      if (!processing_.load()) doorbells_.wake();
      return;
    }
    bool large = false;
    poll_locked(&large);
    // Read while the lock is still held, since pending_ may change as soon as it is released.
    const bool timed = !pending_.empty();
    lk.unlock();
    // A held completion's time is the poller's, and so are large transfers:
    // they would keep the notifier (a GPU warp) from its other work, where
    // the hardware moves the data alongside.
    if (timed || large) doorbells_.wake();
    // A doorbell that arrived during the pass set the flag and left, so its commands are this
    // thread's to fetch.
    if (!again_.load()) return;
  }
}

size_t NvmeController::io_queue_count() const {
  std::lock_guard lk(mu_);
  return queues_.size();
}

void NvmeController::set_forwarding_page(uint8_t* page, uint32_t queues) {
  std::lock_guard lk(mu_);
  fwd_page_ = page;
  // At 8 bytes a queue, the pair of queue 511 ends at byte 4096, the end of a 4 KiB page.
  fwd_queues_ = std::min<uint32_t>(queues, 511);
  // The new doorbells start from where the queues stand.
  for (auto& [qid, q] : queues_) {
    if (qid > fwd_queues_) continue;
    // Writing the current heads makes the queues look empty at the new place; another value would
    // be taken for submitted commands or freed slots.
    store_release(sq_doorbell(qid), q.sq_head);
    store_release(cq_doorbell(qid), q.cq_head);
  }
  watch_doorbells_locked();
}

void NvmeController::clear_forwarding_page() {
  std::lock_guard lk(mu_);
  fwd_page_ = nullptr;
  fwd_queues_ = 0;
  // The window of a removed drive has to keep reading ones, so no heads are stored into it.
  if (!removed_) {
    for (auto& [qid, q] : queues_) {
      if (auto* d = sq_doorbell(qid)) store_release(d, q.sq_head);
      if (auto* d = cq_doorbell(qid)) store_release(d, q.cq_head);
    }
  }
  watch_doorbells_locked();
}

bool NvmeController::forwarding() const {
  std::lock_guard lk(mu_);
  return fwd_page_ != nullptr;
}

bool NvmeController::post_completion_locked(Queue& q, const Completion& c) {
  // One slot stays free to tell full from empty: with depth 4, tail 3 and head 0, next is 0 and
  // the ring counts as full with three entries in it. Nothing has been written at that point, so
  // the caller can keep the completion and retry.
  uint32_t next = (q.cq_tail + 1) % q.setup.depth;
  if (next == q.cq_head) return false;  // full: the host has not caught up
  uint8_t* e = q.cq + size_t(q.cq_tail) * kCqEntrySize;
  wr32(e + 0, c.dw0);
  wr32(e + 4, 0);
  wr32(e + 8, uint32_t(c.sq_head) | (uint32_t(q.setup.qid) << 16));
  // Command id in bits 0 to 15, phase in bit 16, status from bit 17 up.
  uint32_t dw3 = uint32_t(c.cid) | (uint32_t(q.phase & 1) << 16) | (uint32_t(c.status) << 17);
  // The phase bit tells the host the entry is new, so this word goes last and with release;
  // earlier, the host could read a half-written entry.
  store_release(reinterpret_cast<volatile uint32_t*>(e + 12), dw3);
  bus::notify(q.cq);
  q.cq_tail = next;
  // The phase flips at each wrap, so entries of the previous lap are not mistaken for new ones.
  if (q.cq_tail == 0) q.phase ^= 1;
  return true;
}

std::chrono::steady_clock::time_point NvmeController::next_due_locked() const {
  // A completion that fell due after the last look is posted at once (its
  // time is past); one that waits for room waits for the host's head.
  if (pending_.empty() || waiting_room_ || frozen_) return std::chrono::steady_clock::time_point::max();
  // The front alone decides: completions leave in order, so one behind it cannot go earlier even
  // if it is due.
  return pending_.front().due;
}

// Repeats while a notifier that could not get the lock has left its flag. The lock is dropped
// between rounds so that other callers get a turn.
size_t NvmeController::poll_once() {
  size_t fetched = 0;
  do {
    std::lock_guard lk(mu_);
    fetched += poll_locked();
  } while (again_.load());
  return fetched;
}

size_t NvmeController::poll_locked(bool* left_large) {
  // Doorbells notified from here on are looked at once more (see serve).
  // (An exchange: it reads the serving thread's flag, and so sees its doorbell.)
  processing_.store(true);
  again_.exchange(false);
  // Clears processing_ on every way out, while the caller still holds mu_.
  struct Done {
    std::atomic<bool>& f;
    ~Done() { f.store(false); }
  } done{processing_};
  if (removed_ && bar0_) fill_ones_locked();
  if (removed_ || frozen_ || queues_.empty()) return 0;
  size_t fetched = 0;
  // One time stamp serves the whole pass, so a command without added latency has c.due equal to
  // now and can be posted at once.
  auto now = std::chrono::steady_clock::now();
  // Held completions go before new commands are fetched: this refreshes the ring heads, makes room
  // and keeps the order.
  post_held_locked(now);
  for (auto& [qid, q] : queues_) {
    auto* d = sq_doorbell(qid);
    if (!d) continue;
    uint32_t tail = load_acquire(d);
    if (tail >= q.setup.depth) continue;  // a bad doorbell write is ignored
    // Works up to the tail read above; entries submitted later come with a new doorbell write.
    while (q.sq_head != tail) {
      uint8_t sqe[kSqEntrySize];
      // Works from a private copy, so the command cannot change under execution and can be kept
      // for later.
      std::memcpy(sqe, q.sq + size_t(q.sq_head) * kSqEntrySize, kSqEntrySize);
      // Checked before the head moves, so the large command stays in the ring and the poller
      // fetches it as if it had never been looked at.
      if (left_large && data_bytes(sqe) > kServedBytes) {
        *left_large = true;  // this queue's rest, in order, is the poller's
        break;
      }
      q.sq_head = (q.sq_head + 1) % q.setup.depth;
      ++fetched;
      std::optional<NvmeFault> hit;
      uint16_t status = execute_locked(q, sqe, &hit);
      if (status != 0) ++stats_.errors;
      // The command is used up and its slot freed, but the host gets no answer and has to run into
      // its own timeout.
      if (hit && hit->kind == NvmeFaultKind::NoCompletion) continue;
      // The command id is the upper half of the first word. The head is the one after this
      // command, which tells the host how many submission slots are free again.
      Completion c{qid, static_cast<uint16_t>(rd32(sqe) >> 16), static_cast<uint16_t>(q.sq_head), status, 0, now};
      if (hit && hit->kind == NvmeFaultKind::Latency) c.due = now + hit->latency;
      if (hit && hit->kind == NvmeFaultKind::CompleteAfter) {
        c.due = now + hit->latency;
        // Keeps the whole entry: execute_locked has done no work for it yet, and post_held_locked
        // runs it when the time has come.
        c.deferred.assign(sqe, sqe + kSqEntrySize);
      }
      // Anything already held makes every later completion queue up behind it, on other queues
      // too, so one delayed command holds back the ones after it.
      bool held = !pending_.empty();
      if (held || c.due > now) {
        pending_.push_back(c);
      } else if (!post_completion_locked(q, c)) {
        waiting_room_ = true;
        pending_.push_back(c);
      }
    }
  }
  if (pending_.empty()) {
    // From here on serve skips completion-head writes, which matter only while something waits for
    // room.
    holding_.store(false);
  } else if (!holding_.exchange(true)) {
    // A completion head written before this store may have been passed over
    // by its notifier (nothing was held then): the heads once more.
    post_held_locked(now);
  }
  return fetched;
}

void NvmeController::post_held_locked(std::chrono::steady_clock::time_point now) {
  waiting_room_ = false;
  for (auto& [qid, q] : queues_) {
    if (auto* d = cq_doorbell(qid)) {
      uint32_t h = load_acquire(d);
      // A head outside the ring is ignored and the last good one stays in force.
      if (h < q.setup.depth) q.cq_head = h;
    }
  }
  // Completions held back (latency, or a full completion queue) go first,
  // in order.
  while (!pending_.empty()) {
    auto& c = pending_.front();
    if (c.due > now) break;
    auto it = queues_.find(c.qid);
    if (it == queues_.end()) {
      // The queue was deleted or replaced, so there is nowhere left to post this one.
      pending_.pop_front();
      continue;
    }
    if (!c.deferred.empty()) {  // its work was put off until now
      std::optional<NvmeFault> none;
      // The deferred flag keeps the command from being counted twice or hitting a fault rule
      // again, which could put it off forever.
      c.status = execute_locked(it->second, c.deferred.data(), &none, true);
      if (c.status != 0) ++stats_.errors;
      // Cleared before posting: if the ring is full, the next attempt must only post and not run
      // the command a second time.
      c.deferred.clear();
    }
    if (!post_completion_locked(it->second, c)) {
      waiting_room_ = true;
      break;
    }
    pending_.pop_front();
  }
}

void NvmeController::start_poller() {
  // Starting a running poller changes nothing.
  if (poller_.joinable()) return;
  poller_stop_ = false;
  {
    std::lock_guard lk(mu_);
    // The flag must be set first, since watch_doorbells_locked registers nothing while it is off.
    serving_on_ = true;
    watch_doorbells_locked();
  }
  poller_ = std::thread([this] {
    auto active_at = std::chrono::steady_clock::now();
    for (;;) {
      // The epoch before the stop flag: a stop that comes between the two
      // has moved the epoch past `seen`, so the wait below cannot miss it.
      const uint64_t seen = doorbells_.epoch();
      if (poller_stop_.load()) break;
      if (poll_once() > 0) {
        active_at = std::chrono::steady_clock::now();
        // Goes round again without waiting as long as commands keep coming, and each such round
        // also renews the spin period.
        continue;
      }
      std::chrono::steady_clock::time_point due;
      {
        std::lock_guard lk(mu_);
        due = next_due_locked();
      }
      doorbells_.wait(seen, due, active_at + std::chrono::nanoseconds(kPollerSpinNs));
    }
  });
}

void NvmeController::stop_poller() {
  {
    std::lock_guard lk(mu_);
    serving_on_ = false;
    // Unregisters the doorbells first, so no new notifications are requested while the thread is
    // being stopped.
    watch_doorbells_locked();
  }
  // The flag goes before the wake, so the awakened thread finds it set. The join below runs
  // without mu_, which the poller needs to finish its round.
  poller_stop_ = true;
  doorbells_.wake();
  if (poller_.joinable()) poller_.join();
}

// ---------------------------------------------------------------------------
// Commands

const NvmeFault* NvmeController::match_fault_locked(uint16_t qid, uint8_t opcode, uint64_t slba, uint64_t nlb) {
  // The first matching rule wins, so the order in which faults were added matters.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // A queue id of 0 or an opcode of 0xFF in a rule matches everything.
    if (it->qid && it->qid != qid) continue;
    if (it->opcode != 0xFF && it->opcode != opcode) continue;
    // The range is inclusive: slba 8 with 8 blocks ends at 15. Commands without a range come in as
    // block 0, so only rules covering block 0 hit them.
    uint64_t last = nlb ? slba + nlb - 1 : slba;
    if (last < it->lba_first || slba > it->lba_last) continue;
    // Points into faults_ and is good only until that vector changes; the caller copies the rule
    // before erasing it.
    return &*it;
  }
  return nullptr;
}

uint16_t NvmeController::transfer_locked(uint64_t prp1, uint64_t prp2, uint64_t off, size_t len, bool to_host,
                                         bool fua) {
  // Collect the host segments the PRPs name, merging those that touch.
  struct Seg {
    uint8_t* p;
    size_t n;
  };
  std::vector<Seg> segs;
  auto add = [&](uint64_t phys, size_t n) -> bool {
    uint8_t* h = mem_ ? mem_->translate(phys, n) : nullptr;
    if (!h) return false;
    // Host addresses are compared, not physical ones, so neighbouring pages become one segment and
    // the medium gets fewer pieces.
    if (!segs.empty() && segs.back().p + segs.back().n == h)
      segs.back().n += n;
    else
      segs.push_back({h, n});
    return true;
  };
  const uint16_t xfer_err = make_status(kSctGeneric, kScDataTransferError);
  // The first entry may start inside a page and covers only the rest of it: with 4 KiB pages, an
  // offset of 0x200 and 8192 bytes, it takes 3584 and leaves 4608.
  size_t first = std::min<size_t>(len, kPageSize - (prp1 & (kPageSize - 1)));
  if (!add(prp1, first)) return xfer_err;
  size_t left = len - first;
  // If the rest fits one page, the second entry is the data page itself; otherwise it points to a
  // list. The 4608 bytes from above need a list.
  if (left > 0 && left <= kPageSize) {
    if (prp2 & (kPageSize - 1)) return make_status(kSctGeneric, kScPrpOffsetInvalid, true);
    if (!add(prp2, left)) return xfer_err;
    left = 0;
  }
  uint64_t list = prp2;
  while (left > 0) {
    if (list & 7) return make_status(kSctGeneric, kScPrpOffsetInvalid, true);
    // A list may start inside a page and runs to its end: at offset 0xFF0 it has 2 entries.
    size_t entries = (kPageSize - (list & (kPageSize - 1))) / 8;
    const uint8_t* lp = mem_ ? mem_->translate(list, entries * 8) : nullptr;
    if (!lp) return xfer_err;
    for (size_t i = 0; i < entries && left > 0; ++i) {
      uint64_t e = rd64(lp + 8 * i);
      // The last entry of a list page is a link only if more than one page of data remains; with
      // one page or less it is an ordinary data page.
      if (i == entries - 1 && left > kPageSize) {  // chains to the next list page
        list = e;
        break;
      }
      if (e & (kPageSize - 1)) return make_status(kSctGeneric, kScPrpOffsetInvalid, true);
      size_t n = std::min<size_t>(left, kPageSize);
      if (!add(e, n)) return xfer_err;
      left -= n;
    }
  }
  const uint16_t media_err = make_status(kSctMedia, to_host ? kScMediaUnrecoveredRead : kScMediaWriteFault);
  if (removed_) return media_err;
  // Without cached blocks in the way the medium takes the whole command in one go.
  if (wcache_.empty() && (to_host || fua || !cache_active_locked())) {
    // Reads need just an empty cache to take this path, while writes must also bypass the cache,
    // or the blocks would never be held as unflushed.
    std::vector<iovec> iov;
    iov.reserve(segs.size());
    for (const auto& s : segs) iov.push_back({s.p, s.n});
    bool ok = to_host ? store_->readv(off, iov.data(), static_cast<int>(iov.size()))
                      : store_->writev(off, iov.data(), static_cast<int>(iov.size()));
    return ok ? 0 : media_err;
  }
  // With the cache in play each segment goes through the media routines, which overlay cached
  // blocks on reads and decide for each write whether to cache it.
  for (const auto& s : segs) {
    bool ok = to_host ? media_read_locked(off, s.p, s.n) : media_write_locked(off, s.p, s.n, fua);
    if (!ok) return media_err;
    off += s.n;
  }
  return 0;
}

uint16_t NvmeController::dsm_locked(const uint8_t* sqe, uint64_t prp1, uint64_t prp2) {
  // Zero-based count of 16-byte ranges: 0 means one and 255 means 256, or 4096 bytes, so the list
  // spans two pages at most.
  uint32_t nr = (rd32(sqe + 40) & 0xFF) + 1;
  bool deallocate = rd32(sqe + 44) & (1u << 2);
  std::vector<uint8_t> ranges(size_t(nr) * 16);
  // The range list travels host-to-controller: read it from the PRPs.
  size_t len = ranges.size();
  size_t first = std::min<size_t>(len, kPageSize - (prp1 & (kPageSize - 1)));
  uint8_t* h1 = mem_ ? mem_->translate(prp1, first) : nullptr;
  if (!h1) return make_status(kSctGeneric, kScDataTransferError);
  std::memcpy(ranges.data(), h1, first);
  if (len > first) {
    uint8_t* h2 = mem_ ? mem_->translate(prp2, len - first) : nullptr;
    if (!h2) return make_status(kSctGeneric, kScDataTransferError);
    std::memcpy(ranges.data() + first, h2, len - first);
  }
  uint64_t blocks = ns_blocks();
  // All ranges are checked before any is discarded, so a bad entry late in the list leaves the
  // data unchanged.
  for (uint32_t i = 0; i < nr; ++i) {
    uint32_t nlb = rd32(ranges.data() + 16 * i + 4);
    uint64_t slba = rd64(ranges.data() + 16 * i + 8);
    if (slba > blocks || nlb > blocks - slba) return make_status(kSctGeneric, kScLbaOutOfRange, true);
  }
  // The other attributes are only hints, so without the deallocate bit a valid list simply
  // succeeds.
  if (!deallocate) return 0;
  for (uint32_t i = 0; i < nr; ++i) {
    uint32_t nlb = rd32(ranges.data() + 16 * i + 4);
    uint64_t slba = rd64(ranges.data() + 16 * i + 8);
    if (!nlb) continue;
    // A cached block left here would hide the zeros on the next read and overwrite them at the
    // next destage.
    invalidate_cache_locked(slba, nlb);
    if (!store_->discard(slba << lba_shift_, uint64_t(nlb) << lba_shift_))
      return make_status(kSctGeneric, kScInternalError);
  }
  return 0;
}

size_t NvmeController::data_bytes(const uint8_t* sqe) const {
  const uint8_t opcode = sqe[0];
  if (opcode != kOpRead && opcode != kOpWrite && opcode != kOpWriteZeroes) return 0;
  // The block count is zero-based: 127 with 512-byte blocks is exactly 64 KiB and is still served
  // by the notifier, while 128 goes to the poller.
  return size_t((rd32(sqe + 48) & 0xFFFF) + 1) << lba_shift_;
}

// Decodes one entry, checks it, applies a matching fault and then does the work, returning the
// NVMe status with 0 for success. When a rule matches, *hit receives a copy so poll_locked can
// delay or suppress the completion.
uint16_t NvmeController::execute_locked(Queue& q, const uint8_t* sqe, std::optional<NvmeFault>* hit, bool deferred) {
  if (!deferred) ++stats_.commands;
  uint8_t opcode = sqe[0];
  uint32_t nsid = rd32(sqe + 4);
  uint64_t prp1 = rd64(sqe + 24);
  uint64_t prp2 = rd64(sqe + 32);
  uint64_t slba = rd64(sqe + 40);
  uint32_t cdw12 = rd32(sqe + 48);
  uint64_t nlb = (cdw12 & 0xFFFF) + 1ull;
  bool ranged = opcode == kOpRead || opcode == kOpWrite || opcode == kOpWriteZeroes;

  if (opcode != kOpFlush && opcode != kOpRead && opcode != kOpWrite && opcode != kOpWriteZeroes &&
      opcode != kOpDatasetMgmt)
    return make_status(kSctGeneric, kScInvalidOpcode, true);
  // A flush may also name all namespaces with 0xFFFFFFFF.
  if (nsid != cfg_.nsid && !(opcode == kOpFlush && nsid == 0xFFFFFFFF))
    return make_status(kSctGeneric, kScInvalidNamespace, true);

  const NvmeFault* f = deferred ? nullptr : match_fault_locked(q.setup.qid, opcode, ranged ? slba : 0, ranged ? nlb : 0);
  if (f) {
    *hit = *f;
    auto it = faults_.begin() + (f - faults_.data());
    // A rule with a positive count expires after that many hits; one that starts at zero never
    // does.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    switch ((*hit)->kind) {
      case NvmeFaultKind::MediaError:
        return opcode == kOpRead ? make_status(kSctMedia, kScMediaUnrecoveredRead)
                                 : make_status(kSctMedia, kScMediaWriteFault);
      case NvmeFaultKind::TransferError:
        return make_status(kSctGeneric, kScDataTransferError);
      case NvmeFaultKind::NoCompletion:
      case NvmeFaultKind::CompleteAfter:  // runs later, from the held completions
        // For a deferred command this status is provisional and gets replaced when
        // post_held_locked runs it.
        return 0;
      case NvmeFaultKind::Latency:
        break;  // runs normally, completes late
    }
  }

  uint64_t blocks = ns_blocks();
  // Subtracting avoids overflow in slba + nlb: with 1000 blocks, a start of 996 and 8 blocks, only
  // 4 are left and the command is refused.
  if (ranged && (slba >= blocks || nlb > blocks - slba)) return make_status(kSctGeneric, kScLbaOutOfRange, true);
  switch (opcode) {
    case kOpFlush:
      ++stats_.flushes;
      // Cached blocks must reach the store before it is synced. If writing them fails, the sync is
      // skipped and the flush reports an error.
      return destage_locked() && store_->sync() ? 0 : make_status(kSctGeneric, kScInternalError);
    case kOpRead:
    case kOpWrite: {
      size_t len = size_t(nlb) << lba_shift_;
      if (cfg_.mdts_pages && len > size_t(cfg_.mdts_pages) * kPageSize)
        return make_status(kSctGeneric, kScInvalidField, true);
      // FUA (CDW12 bit 30): the write reaches the medium before it completes.
      uint16_t st = transfer_locked(prp1, prp2, slba << lba_shift_, len, opcode == kOpRead, (cdw12 >> 30) & 1);
      // Only successful transfers count as reads and writes; failures appear in the error count
      // kept by the callers.
      if (st == 0) {
        if (opcode == kOpRead) {
          ++stats_.reads;
          stats_.bytes_read += len;
        } else {
          ++stats_.writes;
          stats_.bytes_written += len;
        }
      }
      return st;
    }
    case kOpWriteZeroes:
      ++stats_.write_zeroes;
      // Older cached data must go, or it would reappear over the zeros.
      invalidate_cache_locked(slba, nlb);
      return store_->discard(slba << lba_shift_, nlb << lba_shift_) ? 0 : make_status(kSctGeneric, kScInternalError);
    case kOpDatasetMgmt:
      ++stats_.dsm;
      return dsm_locked(sqe, prp1, prp2);
  }
  return make_status(kSctGeneric, kScInvalidOpcode, true);
}

// ---------------------------------------------------------------------------
// Media and the volatile write cache

bool NvmeController::cache_active_locked() const {
  return cfg_.emulate_write_cache && cfg_.vwc_present && vwc_value_;
}

bool NvmeController::media_read_locked(uint64_t off, uint8_t* dst, size_t len) {
  if (removed_ || frozen_) return false;
  // Reads the whole range from the store and then lays the newer cached blocks over it.
  if (!store_->read(off, dst, len)) return false;
  if (wcache_.empty()) return true;
  uint64_t bs = 1ull << lba_shift_;
  for (auto it = wcache_.lower_bound(off >> lba_shift_); it != wcache_.end(); ++it) {
    uint64_t boff = it->first << lba_shift_;
    if (boff >= off + len) break;
    // Copies just the overlap. With 512-byte blocks, offset 256 and length 512, block 0 supplies
    // bytes 256 to 511 and block 1 supplies 512 to 767.
    uint64_t from = std::max(boff, off), to = std::min(boff + bs, off + len);
    std::memcpy(dst + (from - off), it->second.data() + (from - boff), to - from);
  }
  return true;
}

bool NvmeController::media_write_locked(uint64_t off, const uint8_t* src, size_t len, bool fua) {
  if (removed_ || frozen_) return false;
  uint64_t bs = 1ull << lba_shift_;
  // The cache holds whole blocks, so a piece that does not start and end on block borders goes
  // straight to the store, as does a forced write.
  if (fua || !cache_active_locked() || (off & (bs - 1)) || (len & (bs - 1))) {
    invalidate_cache_locked(off >> lba_shift_, (len + bs - 1) >> lba_shift_);
    return store_->write(off, src, len);
  }
  for (size_t done = 0; done < len; done += bs) {
    // Creates the block or replaces the cached one, so a block written repeatedly takes up space
    // once.
    auto& blk = wcache_[(off + done) >> lba_shift_];
    blk.assign(src + done, src + done + bs);
  }
  // Bound the cache: a full cache writes itself out.
  if ((wcache_.size() << lba_shift_) > (64ull << 20)) return destage_locked();
  return true;
}

bool NvmeController::destage_locked() {
  // One failed write does not keep the remaining blocks from being written; the result tells
  // whether all of them got through.
  bool ok = true;
  for (auto& [lba, blk] : wcache_)
    if (!store_->write(lba << lba_shift_, blk.data(), blk.size())) ok = false;
  wcache_.clear();
  return ok;
}

void NvmeController::invalidate_cache_locked(uint64_t first_lba, uint64_t count) {
  if (wcache_.empty()) return;
  // Removes the half-open range from first_lba up to, but not including, first_lba + count.
  wcache_.erase(wcache_.lower_bound(first_lba), wcache_.lower_bound(first_lba + count));
}

bool NvmeController::read_bytes(uint64_t off, void* buf, size_t len) {
  std::lock_guard lk(mu_);
  // Comparing against what is left after off avoids overflow for very large lengths. Reaching the
  // exact end is allowed.
  if (off > cfg_.ns_bytes || len > cfg_.ns_bytes - off) return false;
  return media_read_locked(off, static_cast<uint8_t*>(buf), len);
}

bool NvmeController::write_bytes(uint64_t off, const void* buf, size_t len) {
  std::lock_guard lk(mu_);
  if (off > cfg_.ns_bytes || len > cfg_.ns_bytes - off) return false;
  if (removed_ || frozen_) return false;
  uint64_t bs = 1ull << lba_shift_;
  // Counts every block touched: with 512-byte blocks, offset 256 and length 512, (256 + 512 + 511)
  // >> 9 gives 2.
  invalidate_cache_locked(off >> lba_shift_, ((off & (bs - 1)) + len + bs - 1) >> lba_shift_);
  return store_->write(off, buf, len);
}

bool NvmeController::flush() {
  std::lock_guard lk(mu_);
  if (removed_ || frozen_) return false;
  return destage_locked() && store_->sync();
}

bool NvmeController::deallocate_all() {
  std::lock_guard lk(mu_);
  if (removed_ || frozen_) return false;
  // The cache must be emptied as well, since its blocks would otherwise show through the zeroed
  // medium.
  wcache_.clear();
  return store_->discard(0, cfg_.ns_bytes);
}

void NvmeController::drop_write_cache() {
  std::lock_guard lk(mu_);
  // Cached writes vanish without reaching the store, so reads then return what the medium last
  // held.
  wcache_.clear();
}

void NvmeController::add_io_fault(const NvmeFault& f) {
  std::lock_guard lk(mu_);
  faults_.push_back(f);
}

void NvmeController::clear_io_faults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

void NvmeController::set_removed(bool removed) {
  std::lock_guard lk(mu_);
  // Set before anything else, because write_registers_locked and watch_doorbells_locked act
  // according to it.
  removed_ = removed;
  if (removed) {
    queues_.clear();
    pending_.clear();
    wcache_.clear();  // what was not flushed is lost with the drive
  }
  if (bar0_) {
    if (removed)
      fill_ones_locked();
    else {
      // Clears the doorbells too, which write_registers_locked leaves alone; they would otherwise
      // still hold the ones of the removed drive.
      std::memset(bar0_, 0, bar0_len_);
      write_registers_locked();
    }
  }
  watch_doorbells_locked();
}

void NvmeController::set_frozen(bool frozen) {
  std::lock_guard lk(mu_);  // a command under way lands whole, before the instant
  frozen_ = frozen;
  // Doorbells rung while frozen were passed over, so the poller has to look at the queues again.
  if (!frozen) doorbells_.wake();
}

NvmeStats NvmeController::stats() const {
  std::lock_guard lk(mu_);
  NvmeStats s = stats_;
  // Taken from the cache at the moment of the call, not counted along with the other statistics.
  s.unflushed_blocks = wcache_.size();
  return s;
}

}  // namespace kxsim
