/*
 * Answers a storage driver's control requests inside the process. ioctl() applies injected faults,
 * hands the request to dispatch() and journals the outcome; dispatch() decodes the raw bytes and
 * works on tables of controllers, instances, drive groups and virtual drives guarded by mu_. A
 * controller is registered first and gets its instance id from its first NVMe query; later
 * requests name that id. Virtual drives need their group to exist. Calls that may block or come
 * back into the driver run after mu_ is released, and device events travel through a queue with
 * its own mutex and thread.
 */
#include "platform/kdrv/sim_kdrv.h"

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/kdrv/kdrv_abi.h"

namespace kxsim {
namespace {

using namespace kxsim::kdrv;
using namespace kxsim::kdrv_err;

// Copies through memcpy because request fields may sit at unaligned offsets. It checks no bounds,
// so the caller must have compared the buffer length first.
template <typename T>
T get(const uint8_t* p, uint32_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}
template <typename T>
void put(uint8_t* p, uint32_t off, T v) {
  std::memcpy(p + off, &v, sizeof v);
}

// Zero-terminated text of at most `max` bytes.
std::string ztext(const uint8_t* p, size_t max) {
  // Stops at `max` when no zero is found, so a field filled to its full width is read whole
  // without touching the byte after it.
  size_t n = 0;
  while (n < max && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Fixed-width text with trailing blanks and zeros removed.
std::string field_text(const uint8_t* p, size_t width) {
  std::string s = ztext(p, width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Pads with blanks and writes no terminator; longer text is cut to `width`. field_text() undoes
// the padding on the way in.
void put_text(uint8_t* dst, size_t width, const std::string& s) {
  std::memset(dst, ' ', width);
  std::memcpy(dst, s.data(), std::min(width, s.size()));
}

KdrvReply fail(uint32_t e) { return KdrvReply{e, 0, false, {}}; }
KdrvReply ok(uint32_t bytes = 0) { return KdrvReply{kOk, bytes, false, {}}; }

// The codes accepted inside a service envelope. Sent bare, they match no case in dispatch() and
// fail as invalid functions.
bool is_envelope_inner(uint32_t code) {
  return code == IOCTL_DG_CREATE || code == IOCTL_DG_DESTROY || code == IOCTL_VD_CREATE ||
         code == IOCTL_VD_DESTROY || code == IOCTL_VD_RESUME || code == IOCTL_DG_RESET;
}

}  // namespace

SimKdrv::SimKdrv(std::shared_ptr<DmaArena> arena, Options opts)
    : arena_(std::move(arena)), opts_(std::move(opts)), kern_pool_(std::make_shared<KernPagePool>(arena_)) {
  // The pool size bounds the scan over inst_ in alloc_id_locked(), so it must not exceed the
  // table.
  opts_.instance_pool = std::min<uint32_t>(opts_.instance_pool, kMaxInstances);
  ev_thread_ = std::thread([this] { event_loop(); });
}

// Tears down in dependency order. The event thread is joined first, so no sink call is running
// during the rest; events still queued are dropped. Exports go before the queues that carry their
// requests, and the instances' pollers stop last.
SimKdrv::~SimKdrv() {
  {
    std::lock_guard lk(ev_mu_);
    ev_stop_ = true;
  }
  ev_cv_.notify_all();
  if (ev_thread_.joinable()) ev_thread_.join();
  // Moved out under the lock and ended without it, so mu_ is not held while connections and queues
  // wind down.
  std::map<uint32_t, std::shared_ptr<NbdExport>> exports;
  std::array<std::shared_ptr<DgQueues>, 4> queues;
  {
    std::lock_guard lk(mu_);
    exports.swap(exports_);
    queues.swap(dg_queues_);
  }
  exports.clear();
  for (auto& q : queues)
    if (q) q->shutdown();
  for (auto& in : inst_)
    if (in.ctrl) in.ctrl->stop_poller();
}

void SimKdrv::set_hooks(Hooks hooks) {
  std::lock_guard lk(mu_);
  hooks_ = std::move(hooks);
}

// ---------------------------------------------------------------------------
// Set-up and knobs

void SimKdrv::add_controller(const KdrvControllerSpec& plan) {
  std::lock_guard lk(mu_);
  Ctrl c;
  c.plan = plan;
  c.nqn = plan.ctrl->config().identity_nqn();
  // Later Opal requests call the responder without a null check, so an entry must have one from
  // the start.
  if (!c.plan.opal) c.plan.opal = make_no_locking_responder();
  // A zero address means the slot has no register window, and the controller then runs without
  // attached registers. The length falls back to 8192 when the arena knows no region there.
  if (uint64_t bar = arena_->bar0_phys(plan.bar0_slot)) {
    const ArenaRegion* r = arena_->find(bar, 1);
    plan.ctrl->attach_registers(arena_->host(bar), r ? r->len : 8192);
  }
  ctrls_[c.nqn] = std::move(c);
}

// Unbinding gives the instance id back to the pool at once. Binding allocates nothing: the id is
// handed out by the next NVMe query.
void SimKdrv::set_product_bound(const std::string& nqn, bool bound) {
  std::lock_guard lk(mu_);
  auto it = ctrls_.find(nqn);
  if (it == ctrls_.end()) return;
  it->second.plan.product_bound = bound;
  if (!bound && it->second.kernel_id >= 0) release_instance_locked(static_cast<uint32_t>(it->second.kernel_id));
}

bool SimKdrv::product_bound(const std::string& nqn) const {
  std::lock_guard lk(mu_);
  auto it = ctrls_.find(nqn);
  return it != ctrls_.end() && it->second.plan.product_bound;
}

std::shared_ptr<NvmeController> SimKdrv::controller(const std::string& nqn) const {
  std::lock_guard lk(mu_);
  auto it = ctrls_.find(nqn);
  return it == ctrls_.end() ? nullptr : it->second.plan.ctrl;
}

// Returns -1 both for an unknown name and for a controller that holds no instance at present.
int32_t SimKdrv::kernel_id(const std::string& nqn) const {
  std::lock_guard lk(mu_);
  auto it = ctrls_.find(nqn);
  return it == ctrls_.end() ? -1 : it->second.kernel_id;
}

std::vector<std::string> SimKdrv::controller_nqns() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> v;
  for (auto& [n, c] : ctrls_) v.push_back(n);
  return v;
}

void SimKdrv::inject_fault(const KdrvFault& f) {
  std::lock_guard lk(mu_);
  faults_.push_back(f);
}

// Also drops the request delays and the injected mapping failure, not just the fault list.
void SimKdrv::clear_faults() {
  std::lock_guard lk(mu_);
  faults_.clear();
  delays_.clear();
  fail_map_entry_ = -1;
}

// The next `n` successful queries of this controller report a capacity of 0, as a drive still
// starting would; each of them counts it down by one.
void SimKdrv::set_coming_up(const std::string& nqn, int n) {
  std::lock_guard lk(mu_);
  auto it = ctrls_.find(nqn);
  if (it != ctrls_.end()) it->second.coming_up = n;
}

// Nothing sleeps here: ioctl() puts the delay into the reply and leaves the waiting to its caller.
// For an enveloped request the key is the inner code.
void SimKdrv::set_request_delay(uint32_t code, std::chrono::microseconds d) {
  std::lock_guard lk(mu_);
  delays_[code] = d;
}

// Shrinking the pool affects new allocations alone; ids above the new limit stay valid until they
// are released.
void SimKdrv::set_instance_pool(uint32_t n) {
  std::lock_guard lk(mu_);
  opts_.instance_pool = std::min<uint32_t>(n, kMaxInstances);
}

// Makes mapping requests for this preallocated entry's physical address fail; a negative entry
// turns that off.
void SimKdrv::fail_map_at_block(int entry) {
  std::lock_guard lk(mu_);
  fail_map_entry_ = entry;
}

void SimKdrv::set_cpu_count(uint32_t n) {
  std::lock_guard lk(mu_);
  opts_.cpu_count = n;
}

void SimKdrv::set_opal_responder(const std::string& nqn, std::shared_ptr<OpalResponder> r) {
  std::lock_guard lk(mu_);
  auto it = ctrls_.find(nqn);
  if (it != ctrls_.end()) it->second.plan.opal = r ? std::move(r) : make_no_locking_responder();
}

uint32_t SimKdrv::cpu_count() const {
  std::lock_guard lk(mu_);
  return opts_.cpu_count;
}

void SimKdrv::raise_event(int32_t code, const std::string& nqn, size_t blank_pad) {
  queue_event(code, nqn, blank_pad);
}

// Takes a drive away. The removed flag is set before the instance is released because
// release_instance_locked() reads it to decide whether the poller keeps running. The event is
// queued after mu_ is dropped, and just for a drive bound to the product.
void SimKdrv::pull(const std::string& nqn) {
  bool bound = false;
  {
    std::lock_guard lk(mu_);
    auto it = ctrls_.find(nqn);
    if (it == ctrls_.end()) return;
    it->second.plan.ctrl->set_removed(true);
    bound = it->second.plan.product_bound;
    if (it->second.kernel_id >= 0) release_instance_locked(static_cast<uint32_t>(it->second.kernel_id));
    // What the driver kept for the device goes with it: a returning drive
    // is a new device, whose forced kernel memory the server sets again.
    forcekmem_.erase(nqn);
  }
  if (bound) queue_event(kEventRemoved, nqn);
}

// Brings the drive back without an instance: its kernel id stays -1 until a query allocates a new
// one.
void SimKdrv::reinsert(const std::string& nqn) {
  bool bound = false;
  {
    std::lock_guard lk(mu_);
    auto it = ctrls_.find(nqn);
    if (it == ctrls_.end()) return;
    it->second.plan.ctrl->set_removed(false);
    bound = it->second.plan.product_bound;
  }
  if (bound) queue_event(kEventAdded, nqn);
}

// ---------------------------------------------------------------------------
// Events: delivered in order on a thread of their own, never inside a request.

void SimKdrv::queue_event(int32_t code, const std::string& nqn, size_t blank_pad) {
  {
    std::lock_guard lk(ev_mu_);
    events_.push_back({code, nqn, blank_pad});
  }
  // Wakes all waiters because drain_events() sleeps on the same condition variable as the event
  // thread, and waking a single one could pick the wrong one.
  ev_cv_.notify_all();
}

// Takes one event at a time and calls the sink with neither mutex held, so the sink may send
// requests or queue further events.
void SimKdrv::event_loop() {
  std::unique_lock lk(ev_mu_);
  for (;;) {
    ev_cv_.wait(lk, [&] { return ev_stop_ || !events_.empty(); });
    // Stopping wins over pending events, which are then not delivered.
    if (ev_stop_) return;
    auto ev = events_.front();
    events_.pop_front();
    // Marks the gap in which the queue may be empty although the last event is still being
    // delivered; drain_events() relies on it.
    ev_busy_ = true;
    lk.unlock();
    std::function<void(int32_t, const std::string&, size_t)> sink;
    {
      std::lock_guard g(mu_);
      // Read afresh for each event, so a hook set later applies from the next event on. With no
      // hook the event is consumed silently.
      sink = hooks_.device_event;
    }
    if (sink) sink(ev.code, ev.nqn, ev.blank_pad);
    lk.lock();
    ev_busy_ = false;
    ev_cv_.notify_all();
  }
}

// Waits until the queue is empty and the last sink call has returned, or until shutdown. The sink
// itself must not call this: the busy flag is cleared after it returns, so it would wait for
// itself.
void SimKdrv::drain_events() {
  std::unique_lock lk(ev_mu_);
  ev_cv_.wait(lk, [&] { return ev_stop_ || (events_.empty() && !ev_busy_); });
}

// ---------------------------------------------------------------------------
// State queries

std::vector<KdrvJournalEntry> SimKdrv::journal() const {
  std::lock_guard lk(mu_);
  return {journal_.begin(), journal_.end()};
}

void SimKdrv::clear_journal() {
  std::lock_guard lk(mu_);
  journal_.clear();
}

KdrvInstance SimKdrv::instance(uint32_t id) const {
  std::lock_guard lk(mu_);
  // Hands out a copy, so the caller sees a snapshot; an id out of range gives a default instance.
  return id < kMaxInstances ? inst_[id] : KdrvInstance{};
}

std::optional<KdrvDg> SimKdrv::dg(uint32_t id) const {
  std::lock_guard lk(mu_);
  return id < kMaxDgs ? dgs_[id] : std::nullopt;
}

std::optional<KdrvVd> SimKdrv::vd(uint32_t key) const {
  std::lock_guard lk(mu_);
  // The key holds the group in the upper 16 bits and the drive in the lower: 0x00020005 is drive 5
  // of group 2.
  uint32_t g = key >> 16, v = key & 0xFFFF;
  if (g >= kMaxDgs || !dgs_[g]) return std::nullopt;
  auto it = dgs_[g]->vds.find(v);
  if (it == dgs_[g]->vds.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<DgQueues> SimKdrv::dg_queues(uint32_t dg) const {
  std::lock_guard lk(mu_);
  return dg < kMaxDgs ? dg_queues_[dg] : nullptr;
}

std::shared_ptr<VdVolume> SimKdrv::volume(uint32_t key) const {
  std::lock_guard lk(mu_);
  uint32_t g = key >> 16, v = key & 0xFFFF;
  if (g >= kMaxDgs || !dgs_[g]) return nullptr;
  auto it = dgs_[g]->vds.find(v);
  return it == dgs_[g]->vds.end() ? nullptr : it->second.store;
}

// An empty directory turns exports off. Group 2, drive 5 gives "dg2-vd5.sock" below it. It takes
// no lock, as VD create calls it while holding mu_.
std::string SimKdrv::nbd_socket(uint32_t dg, uint32_t vd) const {
  if (opts_.nbd_dir.empty()) return "";
  return opts_.nbd_dir + "/dg" + std::to_string(dg) + "-vd" + std::to_string(vd) + ".sock";
}

bool SimKdrv::forcekmem(const std::string& nqn) const {
  std::lock_guard lk(mu_);
  return forcekmem_.count(nqn) != 0;
}

// An empty result means no id was ever set, which differs from any stored value, negative ones
// included.
std::optional<int32_t> SimKdrv::pd_dg_id(const std::string& nqn) const {
  std::lock_guard lk(mu_);
  auto it = pd_dg_.find(nqn);
  if (it == pd_dg_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Instances and queues

int32_t SimKdrv::alloc_id_locked() {
  // Finds the lowest free slot but does not claim it: the caller must set the kind before
  // releasing mu_, or the same id is given out twice. Returns -1 when the pool is used up.
  for (uint32_t i = 0; i < opts_.instance_pool; ++i)
    if (inst_[i].kind == InstanceKind::Free) return static_cast<int32_t>(i);
  return -1;
}

// Returns a slot of any kind to the pool; mu_ must be held. The controller object is detached from
// its page and queues before the slot is cleared, since others may still share it.
void SimKdrv::release_instance_locked(uint32_t id) {
  if (id >= kMaxInstances) return;
  KdrvInstance& in = inst_[id];
  // A PCI instance is also referenced from its controller entry. Resetting that id makes the next
  // query allocate anew instead of reporting a slot that may belong to someone else.
  if (in.kind == InstanceKind::Pci) {
    auto it = ctrls_.find(in.nqn);
    if (it != ctrls_.end()) it->second.kernel_id = -1;
  }
  if (in.ctrl) {
    // A drive that has left keeps its poller: it holds the register window
    // at all ones against what is still written there.
    if (!in.ctrl->removed()) in.ctrl->stop_poller();
    in.ctrl->clear_forwarding_page();
    in.ctrl->delete_io_queues();
  }
  in = KdrvInstance{};
}

// Gives the controller queues in the preallocated pages that belong to instance `id`. Queue
// numbers start at 1 because NVMe reserves 0 for the admin queue; a count above the per-instance
// limit is cut, and 0 yields an empty list.
void SimKdrv::create_queues_locked(uint32_t id, NvmeController& c, uint32_t nq, uint32_t qlen_exp) {
  using namespace prealloc;
  // With 64-byte submission and 16-byte completion entries, exponent 9 means 512 entries and just
  // fills both areas; 10 would need twice the space, so it is capped.
  uint32_t depth = 1u << std::min<uint32_t>(qlen_exp, 9);  // 32 KiB of SQ, 8 KiB of CQ per queue
  std::vector<NvmeIoQueue> qs;
  for (uint32_t q = 1; q <= std::min(nq, kQueuesPerInstance); ++q)
    qs.push_back({static_cast<uint16_t>(q), arena_->prealloc_phys(pd_sq(id, q)), arena_->prealloc_phys(pd_cq(id, q)),
                  depth});
  c.create_io_queues(arena_.get(), qs);
  if (opts_.start_pollers) c.start_poller();
}

// ---------------------------------------------------------------------------
// Requests

KdrvReply SimKdrv::ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) {
  const auto* ip = static_cast<const uint8_t*>(in);
  auto* op = static_cast<uint8_t*>(out);
  // A null pointer counts as length 0, so the length checks further on cover it too.
  if (!ip) in_len = 0;
  if (!op) out_len = 0;
  uint32_t inner = 0;
  if (code == IOCTL_MINIPORT_PROCESS_SERVICE_IRP && in_len >= 4) inner = get<uint32_t>(ip, 0);

  KdrvReply r;
  bool injected = false;
  std::chrono::microseconds delay{0};
  {
    std::lock_guard lk(mu_);
    // The first matching fault in order of injection wins. It matches the outer code or, for an
    // envelope, the inner one.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->code != code && !(inner && it->code == inner)) continue;
      // An injected fault replaces the request: dispatch() is skipped, so no driver state changes.
      r = KdrvReply{it->error, 0, it->pending, {}};
      injected = true;
      // A positive count is used up match by match and the fault is erased at 0. A count that
      // starts at 0 or below stays until clear_faults().
      if (it->count > 0 && --it->count == 0) faults_.erase(it);
      break;
    }
    // Unlike a fault, a delay is looked up by one code: the inner one when there is one. It
    // applies to injected failures as well.
    if (auto d = delays_.find(inner ? inner : code); d != delays_.end()) delay = d->second;
  }
  if (!injected) r = dispatch(code, ip, in_len, op, out_len);
  r.delay = delay;
  {
    std::lock_guard lk(mu_);
    // Recorded after the outcome is known, failures included, with a copy of the input. The oldest
    // entry is dropped beyond 4096.
    journal_.push_back({code, inner, std::vector<uint8_t>(ip, ip + in_len), out_len, r.error});
    if (journal_.size() > 4096) journal_.pop_front();
  }
  return r;
}

// Works in two stages. The first switch handles requests whose handlers do their own locking or
// use the configuration space; what is left runs in the second switch with mu_ held throughout.
// Moving a case from the first to the second would lock mu_ twice where its handler takes it.
KdrvReply SimKdrv::dispatch(uint32_t code, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len) {
  using namespace prealloc;
  auto need = [&](uint32_t in_min, uint32_t out_min) { return in_len >= in_min && out_len >= out_min; };

  switch (code) {
    case IOCTL_PCI_INTERNAL_IO:
      return internal_io(in, in_len, out, out_len);

    case IOCTL_MINIPORT_PROCESS_SERVICE_IRP: {
      if (!need(kEnvelopeOverhead, 0)) return fail(kInvalidParameter);
      uint32_t inner = get<uint32_t>(in, 0);
      uint32_t len = get<uint32_t>(in, 4);
      if (!is_envelope_inner(inner)) return fail(kInvalidFunction);
      // Added in 64 bits so a length near 2^32 cannot wrap past the check. The payload has to fit
      // the output buffer as well as the input.
      if (uint64_t(len) + kEnvelopeOverhead > in_len || uint64_t(len) + kEnvelopeOverhead > out_len)
        return fail(kInvalidParameter);
      return envelope(inner, in + 8, len);
    }

    case IOCTL_BLK_CREATE:
      return blk_create(in, in_len, out, out_len);

    case IOCTL_PCI_CONFIG_READ: {
      if (!need(kPciConfigReqSize, 4)) return fail(kInvalidParameter);
      uint32_t v = 0;
      // An absent function is not an error here: it reads as all ones. Failure means a bad width
      // or range.
      if (!pci_.read(get<uint64_t>(in, 0), get<uint32_t>(in, 8), get<uint32_t>(in, 16), &v))
        return fail(kInvalidParameter);
      put<uint32_t>(out, 0, v);
      return ok(4);
    }
    case IOCTL_PCI_CONFIG_WRITE: {
      if (!need(kPciConfigReqSize, 0)) return fail(kInvalidParameter);
      uint64_t addr = get<uint64_t>(in, 0);
      uint32_t off = get<uint32_t>(in, 8), width = get<uint32_t>(in, 16);
      // Checked first so an absent function is reported as not found; a write that then fails has
      // a bad width or range.
      if (!pci_.present(addr)) return fail(kNotFound);
      if (!pci_.write(addr, off, width, get<uint32_t>(in, 12))) return fail(kInvalidParameter);
      return ok();
    }
    default:
      break;
  }

  {
    std::lock_guard lk(mu_);
    switch (code) {
      case IOCTL_GET_DMA_POOL: {
        if (!need(0, kDmaPoolSize)) return fail(kInvalidParameter);
        // Cleared first so the entries of nodes without a pool read 0.
        std::memset(out, 0, kDmaPoolSize);
        const ArenaLayout& L = arena_->layout();
        put<uint32_t>(out, pool::kNodeCount, static_cast<uint32_t>(L.pool_nodes.size()));
        put<uint32_t>(out, pool::kKernPagesBeforeTable, L.kern_pages_per_node);
        put<uint32_t>(out, pool::kGpuPagesBeforeTable, L.gpu_pages_per_node);
        put<uint32_t>(out, pool::kKernPagesPerNode, L.kern_pages_per_node);
        put<uint32_t>(out, pool::kGpuPagesPerNode, L.gpu_pages_per_node);
        for (size_t i = 0; i < L.pool_nodes.size(); ++i) {
          uint8_t n = L.pool_nodes[i];
          // The node list is packed in order, while the address tables are indexed by node number:
          // with pool nodes 0 and 2 the list holds 0, 2 and the addresses lie at byte offsets 0
          // and 16 of each table.
          out[pool::kNodeNumbers + i] = n;
          put<uint64_t>(out, pool::kKernNodePhys + 8 * n, arena_->kern_node_phys(n));
          put<uint64_t>(out, pool::kGpuNodePhys + 8 * n, arena_->gpu_node_phys(n));
          put<uint64_t>(out, pool::kKernTablePhys + 8 * n, arena_->kern_table_phys(n));
          put<uint64_t>(out, pool::kGpuTablePhys + 8 * n, arena_->gpu_table_phys(n));
        }
        return ok(kDmaPoolSize);
      }
      case IOCTL_MAP_ADDR: {
        if (!need(kAddrMapReqSize, kAddrMapReqSize)) return fail(kInvalidParameter);
        uint64_t phys = get<uint64_t>(in, 0), len = get<uint64_t>(in, 16);
        if (fail_map_entry_ >= 0 && phys == arena_->prealloc_phys(static_cast<uint32_t>(fail_map_entry_)))
          return fail(kNoSystemResources);
        uint8_t* h = arena_->map(phys, len);
        if (!h) return fail(kInvalidParameter);
        // memmove, because input and output may be the same buffer. The request is echoed and the
        // host address put at offset 8, which gives the triple that unmap takes: physical address,
        // host address, length.
        std::memmove(out, in, kAddrMapReqSize);
        put<uint64_t>(out, 8, reinterpret_cast<uint64_t>(h));
        return ok(kAddrMapReqSize);
      }
      case IOCTL_UNMAP_ADDR: {
        if (!need(kAddrMapReqSize, 0)) return fail(kInvalidParameter);
        if (!arena_->unmap(get<uint64_t>(in, 0), get<uint64_t>(in, 8), get<uint64_t>(in, 16))) return fail(kNotFound);
        return ok();
      }
      case IOCTL_GET_PREALLOC_MEM: {
        if (!need(0, kPreallocTableSize)) return fail(kInvalidParameter);
        std::memset(out, 0, kPreallocTableSize);
        // Entries past the used ones stay 0 from the clearing above.
        for (uint32_t e = 0; e < kUsedEntries; ++e) put<uint64_t>(out, 8 * e, arena_->prealloc_phys(e));
        return ok(kPreallocTableSize);
      }
      case IOCTL_PCI_NVME_QUERY: {
        if (!need(kNvmeQueryReqSize, kNvmeQueryReqSize)) return fail(kInvalidParameter);
        std::string nqn = ztext(in + query::kNqn, query::kNqnLen);
        auto it = ctrls_.find(nqn);
        // A controller not bound to the product is indistinguishable from an unknown one.
        if (it == ctrls_.end() || !it->second.plan.product_bound) return fail(kNotFound);
        Ctrl& c = it->second;
        NvmeController& nc = *c.plan.ctrl;
        if (nc.removed()) return fail(kDeviceNotConnected);
        // The first query claims an instance and creates the queues; repeated queries report the
        // same id and leave the queues alone. An exhausted pool fails the query before anything
        // has changed.
        if (c.kernel_id < 0) {
          int32_t id = alloc_id_locked();
          if (id < 0) return fail(kNoSystemResources);
          c.kernel_id = id;
          KdrvInstance& ins = inst_[id];
          ins = KdrvInstance{};
          ins.kind = InstanceKind::Pci;
          ins.nqn = nqn;
          ins.ctrl = c.plan.ctrl;
          // A negative queue count becomes 0 here, as the conversion to unsigned would turn it
          // into a huge one. The reply below still reports the negative number.
          create_queues_locked(static_cast<uint32_t>(id), nc, static_cast<uint32_t>(std::max(0, nc.config().io_queues)),
                               nc.config().qlen_exp);
        }
        const NvmeControllerConfig& cfg = nc.config();
        std::memmove(out, in, kNvmeQueryReqSize);
        put<uint64_t>(out, query::kBar0Phys, arena_->bar0_phys(c.plan.bar0_slot));
        uint64_t cap = nc.driver_capacity_sectors();
        // Just the reported capacity is held at 0; the instance and its queues already exist.
        if (c.coming_up > 0) {
          --c.coming_up;
          cap = 0;
        }
        put<uint64_t>(out, query::kCapacity, cap);
        put<uint32_t>(out, query::kKernelId, static_cast<uint32_t>(c.kernel_id));
        put<int32_t>(out, query::kIoQueues, std::min<int32_t>(cfg.io_queues, kMaxIoQueues));
        put<uint16_t>(out, query::kDoorbellStride, static_cast<uint16_t>(nc.doorbell_stride()));
        put<uint16_t>(out, query::kForcedDblfwd, (c.plan.force_dblfwd || forcekmem_.count(nqn)) ? 1 : 0);
        put<uint16_t>(out, query::kQueueLenExp, cfg.qlen_exp);
        put<uint16_t>(out, query::kMdtsPages, static_cast<uint16_t>(std::min<uint32_t>(cfg.mdts_pages, 0xFFFF)));
        put<uint16_t>(out, query::kLbaShift, static_cast<uint16_t>(nc.lba_shift()));
        put<uint16_t>(out, query::kMpsmin, cfg.mpsmin);
        put_text(out + query::kModel, 40, cfg.model);
        put_text(out + query::kSerial, 20, cfg.serial);
        put<uint32_t>(out, query::kTimeoutMs, cfg.timeout_ms);
        put<uint32_t>(out, query::kNsid, cfg.nsid);
        return ok(kNvmeQueryReqSize);
      }
      case IOCTL_PCI_NVME_DEALLOC: {
        if (!need(4, 0)) return fail(kInvalidParameter);
        uint32_t id = get<uint32_t>(in, 0);
        if (id >= kMaxInstances || inst_[id].kind != InstanceKind::Pci) return fail(kNotFound);
        // Failure is reported as a disconnected device, the same code that a query of a removed
        // drive returns.
        if (!inst_[id].ctrl->deallocate_all()) return fail(kDeviceNotConnected);
        return ok();
      }
      case IOCTL_PCI_NVME_RESET:
      case IOCTL_BLK_RESET: {
        if (!need(kResetReqSize, 0)) return fail(kInvalidParameter);
        uint32_t dg = get<uint32_t>(in, 0), id = get<uint32_t>(in, 4);
        // The request code fixes the kind of instance it may touch, so a PCI reset of a block
        // instance is reported as not found.
        InstanceKind want = code == IOCTL_PCI_NVME_RESET ? InstanceKind::Pci : InstanceKind::Blk;
        if (id >= kMaxInstances || inst_[id].kind != want) return fail(kNotFound);
        KdrvInstance& ins = inst_[id];
        if (ins.ctrl->removed()) return fail(kDeviceNotConnected);
        const auto& cfg = ins.ctrl->config();
        // Rebuilds the queues under the same id, which also revives an instance disabled earlier.
        // The group number is taken over as sent; forwarding settings are left as they were.
        create_queues_locked(id, *ins.ctrl, static_cast<uint32_t>(std::max(0, cfg.io_queues)), cfg.qlen_exp);
        ins.dg = dg;
        ins.disabled = false;
        ++ins.resets;
        return ok();
      }
      case IOCTL_ALLOC_ID: {
        if (!need(0, 4)) return fail(kInvalidParameter);
        int32_t id = alloc_id_locked();
        if (id < 0) return fail(kNoSystemResources);
        inst_[id] = KdrvInstance{};
        // Reserves a number from the same pool as real drives but has no controller behind it, so
        // the requests that need one reject it by kind.
        inst_[id].kind = InstanceKind::FakeId;
        put<uint32_t>(out, 0, static_cast<uint32_t>(id));
        return ok(4);
      }
      case IOCTL_FREE_ID: {
        if (!need(4, 0)) return fail(kInvalidParameter);
        uint32_t id = get<uint32_t>(in, 0);
        // Frees reserved numbers alone. Block instances go through their own destroy request, and
        // PCI instances are released by unbinding or pulling the drive.
        if (id >= kMaxInstances || inst_[id].kind != InstanceKind::FakeId) return fail(kNotFound);
        inst_[id] = KdrvInstance{};
        return ok();
      }
      case IOCTL_BLK_DESTROY: {
        if (!need(4, 0)) return fail(kInvalidParameter);
        uint32_t id = get<uint32_t>(in, 0);
        if (id >= kMaxInstances || inst_[id].kind != InstanceKind::Blk) return fail(kNotFound);
        release_instance_locked(id);
        return ok();
      }
      case IOCTL_GET_CPU_NR:
        if (!need(0, 4)) return fail(kInvalidParameter);
        put<uint32_t>(out, 0, opts_.cpu_count);
        return ok(4);
      case IOCTL_DBLFW_SETUP: {
        if (!need(kDblfwSetupReqSize, 0)) return fail(kInvalidParameter);
        uint32_t id = get<uint32_t>(in, 0), qc = get<uint32_t>(in, 4), dg = get<uint32_t>(in, 8);
        if (id >= kMaxInstances || (inst_[id].kind != InstanceKind::Pci && inst_[id].kind != InstanceKind::Blk))
          return fail(kNotFound);
        if (dg >= kMaxDgs || qc == 0 || qc > kMaxIoQueues) return fail(kInvalidParameter);
        KdrvInstance& ins = inst_[id];
        // Each instance has its own forwarding page, at a fixed entry offset by its id. The queue
        // count was checked above, so 0 does not get here.
        ins.ctrl->set_forwarding_page(arena_->host(arena_->prealloc_phys(kDblfwFirst + id)), qc);
        ins.dblfw_on = true;
        ins.dblfw_queues = qc;
        ins.dblfw_dg = dg;
        return ok();
      }
      case IOCTL_DBLFW_CLEAR: {
        if (!need(4, 0)) return fail(kInvalidParameter);
        uint32_t id = get<uint32_t>(in, 0);
        if (id >= kMaxInstances || inst_[id].kind != InstanceKind::Pci) return fail(kNotFound);
        inst_[id].ctrl->clear_forwarding_page();
        inst_[id].dblfw_on = false;
        inst_[id].dblfw_queues = 0;
        return ok();
      }
      case IOCTL_GET_VERSION: {
        if (!need(0, kVersionSize)) return fail(kInvalidParameter);
        std::memset(out, 0, kVersionSize);
        // Copies at most size - 1 bytes, so the cleared last byte still ends a long version text.
        std::memcpy(out, opts_.version.data(), std::min<size_t>(opts_.version.size(), kVersionSize - 1));
        return ok(kVersionSize);
      }
      case IOCTL_FORCEKMEM_SET: {
        if (!need(kForcekmemSize, 0)) return fail(kInvalidParameter);
        std::string nqn = ztext(in, kForcekmemSize);
        if (nqn.empty()) return fail(kInvalidParameter);
        // The name need not belong to a known controller. It takes effect in later queries, which
        // report forced forwarding for it, and pull() removes it.
        forcekmem_.insert(nqn);
        return ok();
      }
      case IOCTL_OPAL_SEND: {
        if (!need(12, 0)) return fail(kInvalidParameter);
        uint32_t id = get<uint32_t>(in, 0), n = get<uint32_t>(in, 8);
        // The payload follows a 12-byte header; the 64-bit sum keeps a large `n` from wrapping
        // past the check.
        if (uint64_t(n) + 12 > in_len) return fail(kInvalidParameter);
        if (id >= kMaxInstances || inst_[id].kind != InstanceKind::Pci) return fail(kNotFound);
        // The instance names a registered controller, whose responder is kept non-null, so the
        // call needs no check. It runs with mu_ held and must not come back into the driver.
        auto opal = ctrls_[inst_[id].nqn].plan.opal;
        if (!opal->send(in[4], get<uint16_t>(in, 6), std::vector<uint8_t>(in + 12, in + 12 + n)))
          return fail(kIoDevice);
        return ok();
      }
      case IOCTL_OPAL_RECV: {
        if (!need(kOpalRecvReqSize, 1)) return fail(kInvalidParameter);
        uint32_t id = get<uint32_t>(in, 0);
        if (id >= kMaxInstances || inst_[id].kind != InstanceKind::Pci) return fail(kNotFound);
        auto opal = ctrls_[inst_[id].nqn].plan.opal;
        uint8_t proto = in[4];
        uint16_t comid = get<uint16_t>(in, 6);
        // The responder gets the whole output buffer, and success reports its full length rather
        // than the size of the answer inside it.
        if (!opal->recv(proto, comid, out, out_len)) return fail(kIoDevice);
        return ok(out_len);
      }
      case IOCTL_PD_SET_DG_ID: {
        if (!need(kPdSetDgIdReqSize, 0)) return fail(kInvalidParameter);
        // The last value for a name wins, and the name is not checked against the known
        // controllers.
        pd_dg_[ztext(in, 224)] = get<int32_t>(in, 224);
        return ok();
      }
      case IOCTL_PCI_NVME_CTRLER_DISABLE: {
        if (!need(4, 0)) return fail(kInvalidParameter);
        uint32_t id = get<uint32_t>(in, 0);
        if (id >= kMaxInstances || inst_[id].kind != InstanceKind::Pci) return fail(kNotFound);
        // The id and the controller stay assigned; a later reset creates the queues again and
        // clears the flag.
        inst_[id].disabled = true;
        inst_[id].ctrl->delete_io_queues();
        return ok();
      }
      default:
        return fail(kInvalidFunction);
    }
  }
}

// Turns a block disk named by its device object into an instance: the machine's hook finds the
// backing store, and a controller engine of the driver's own is put on top of it.
KdrvReply SimKdrv::blk_create(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len) {
  using namespace prealloc;
  if (in_len < kBlkCreateReqSize || out_len < kBlkCreateReqSize) return fail(kInvalidParameter);
  std::string pdo;
  for (uint32_t i = 0; i < blk::kPdoNameUnits; ++i) {
    // Narrows UTF-16 to ASCII up to the first zero or the field's end. A unit of 0x80 or above
    // becomes '?', so such a name is looked up in that altered form.
    char16_t u = get<char16_t>(in, blk::kPdoName + 2 * i);
    if (!u) break;
    pdo.push_back(static_cast<char>(u < 0x80 ? u : '?'));
  }
  uint32_t qc = get<uint32_t>(in, blk::kQueueCount);
  // Zero or too large a count is not an error but means the maximum.
  if (qc == 0 || qc > kMaxIoQueues) qc = kMaxIoQueues;
  // The machine is asked without the driver's lock: it calls into the driver
  // with its own lock held.
  std::function<std::optional<KdrvBlockDisk>(const std::string&)> finder;
  {
    std::lock_guard lk(mu_);
    finder = hooks_.find_disk_by_pdo;
  }
  std::optional<KdrvBlockDisk> disk;
  if (finder) disk = finder(pdo);
  if (!disk || !disk->store) return fail(kNotFound);
  // The driver runs a block drive's queues itself; the GPU reaches them
  // through the drive's forwarding page.
  NvmeControllerConfig cfg;
  cfg.subnqn = "kovex.blk:" + pdo;
  cfg.ns_bytes = disk->store->size();
  cfg.reserved_tail = 0;
  // The exponent 9 stands for 512-byte blocks.
  cfg.lba_formats = {9};
  cfg.io_queues = static_cast<int32_t>(qc);
  cfg.qlen_exp = 9;
  cfg.vwc_present = false;
  auto engine = std::make_shared<NvmeController>(cfg, disk->store);
  // Taken after the lookup and the engine are done. If no id is free, the engine is dropped on
  // return and the tables are unchanged.
  std::lock_guard lk(mu_);
  int32_t id = alloc_id_locked();
  if (id < 0) return fail(kNoSystemResources);
  KdrvInstance& ins = inst_[id];
  ins = KdrvInstance{};
  ins.kind = InstanceKind::Blk;
  ins.pdo_name = pdo;
  ins.ctrl = engine;
  create_queues_locked(static_cast<uint32_t>(id), *engine, qc, 9);
  // Forwarding is on from the start, so a block instance needs no separate set-up request before
  // its queues can be reached.
  engine->set_forwarding_page(arena_->host(arena_->prealloc_phys(kDblfwFirst + id)), qc);
  ins.dblfw_on = true;
  ins.dblfw_queues = qc;
  std::memmove(out, in, kBlkCreateReqSize);
  put<uint32_t>(out, blk::kKernelId, static_cast<uint32_t>(id));
  return ok(kBlkCreateReqSize);
}

// Runs in two phases: the tables change under mu_, then `after` does the slow or re-entrant part
// without it. A case that returns early leaves `after` unrun. What `after` needs is captured by
// value, since the tables may change as soon as the lock is gone.
KdrvReply SimKdrv::envelope(uint32_t inner, const uint8_t* p, uint32_t len) {
  std::function<void()> after;
  KdrvReply r = ok();
  {
    std::lock_guard lk(mu_);
    switch (inner) {
      case IOCTL_DG_CREATE: {
        if (len < kDgCreateReqSize) return fail(kInvalidParameter);
        uint64_t blocks = get<uint64_t>(p, 0);
        uint32_t g = get<uint32_t>(p, 8);
        if (g >= kMaxDgs || blocks == 0) return fail(kInvalidParameter);
        if (dgs_[g]) return fail(kAlreadyExists);
        dgs_[g] = KdrvDg{blocks, 0, {}};
        // Queues still left in the slot are shut down before new ones take over the group's
        // number.
        if (dg_queues_[g]) dg_queues_[g]->shutdown();
        DgQueues::Options qo;
        // One queue per CPU, at least one even for a count of 0 and at most what the group's
        // preallocated area holds.
        qo.queues = std::min<uint32_t>(std::max<uint32_t>(opts_.cpu_count, 1), prealloc::kQueuesPerDg);
        qo.timeout = opts_.io_timeout;
        dg_queues_[g] = std::make_shared<DgQueues>(arena_, kern_pool_, g, qo);
        break;
      }
      case IOCTL_DG_DESTROY: {
        if (len < 4) return fail(kInvalidParameter);
        uint32_t g = get<uint32_t>(p, 0);
        if (g >= kMaxDgs || !dgs_[g]) return fail(kNotFound);
        std::vector<KdrvVd> gone;
        std::vector<std::shared_ptr<NbdExport>> exports;
        for (auto& [id, v] : dgs_[g]->vds) {
          gone.push_back(v);
          // The exports are taken out of the table here, so nobody finds them while they are being
          // stopped below.
          if (auto e = exports_.find(v.key); e != exports_.end()) {
            exports.push_back(std::move(e->second));
            exports_.erase(e);
          }
        }
        dgs_[g].reset();
        auto queues = std::move(dg_queues_[g]);
        auto hook = hooks_.vd_destroyed;
        // Exports stop while the queues can still answer their requests, then the queues shut
        // down, and the hook hears of each drive last.
        after = [hook, gone, exports, queues] {
          for (auto& e : exports) e->stop();
          if (queues) queues->shutdown();
          if (hook)
            for (auto& v : gone) hook(v);
        };
        break;
      }
      case IOCTL_VD_CREATE: {
        if (len < kVdCreateReqSize) return fail(kInvalidParameter);
        KdrvVd v;
        v.block_offset = get<uint64_t>(p, vd::kBlockOffset);
        v.block_count = get<uint64_t>(p, vd::kBlockCount);
        v.dg = get<uint32_t>(p, vd::kDgId);
        v.vd = get<uint32_t>(p, vd::kVdId);
        if (v.dg >= kMaxDgs || v.vd > 0xFFFF) return fail(kInvalidParameter);
        if (!dgs_[v.dg]) return fail(kNotFound);
        KdrvDg& g = *dgs_[v.dg];
        // Compares with the remaining space instead of adding: in a group of 100 blocks, offset 90
        // leaves 10, so a count of 20 is refused, and no large value can wrap.
        if (v.block_count == 0 || v.block_offset > g.blocks || v.block_count > g.blocks - v.block_offset)
          return fail(kInvalidParameter);
        // Checked before anything is stored, so a duplicate leaves the existing drive as it was.
        if (g.vds.count(v.vd)) return fail(kAlreadyExists);
        v.key = (v.dg << 16) | v.vd;
        v.healthy = get<uint32_t>(p, vd::kHealthy);
        v.queue_depth = get<uint32_t>(p, vd::kQueueDepth);
        v.raid56_word = get<uint32_t>(p, vd::kRaid56Word);
        v.nqn = ztext(p + vd::kNqn, vd::kNqnLen);
        if (v.nqn.empty()) return fail(kInvalidParameter);
        v.model = field_text(p + vd::kModel, 40);
        v.serial = field_text(p + vd::kSerial, 20);
        v.firmware = field_text(p + vd::kFirmware, 8);
        std::memcpy(v.nguid.data(), p + vd::kNguid, 16);
        std::memcpy(v.eui64.data(), p + vd::kEui64, 8);
        v.qd_order = p[vd::kQdOrder];
        v.redundant = p[vd::kRedundant];
        v.host_queues = p[vd::kHostQueues];
        // Keeps the raw request bytes beside the decoded fields.
        v.request.assign(p, p + kVdCreateReqSize);
        auto queues = dg_queues_[v.dg];
        if (queues) v.store = std::make_shared<VdVolume>(queues, v.block_offset, v.block_count);
        g.vds[v.vd] = v;
        auto hook = hooks_.vd_created;
        std::string sock = nbd_socket(v.dg, v.vd);
        after = [this, hook, v, queues, sock] {
          // The GPU runs the group's fresh queues by now (the kick precedes the VD).
          if (queues) queues->arm();
          if (!sock.empty() && v.store) {
            char name[32];
            std::snprintf(name, sizeof name, "dg%u-vd%u", v.dg, v.vd);
            std::string err;
            // If the export cannot start, the drive simply has none; the request still succeeds
            // and the hook is still called.
            auto e = NbdExport::start(sock, name, v.store, &err);
            // The outer lock is gone by now, so exports_ needs its own. It is released before the
            // hook runs.
            std::lock_guard lk(mu_);
            if (e) exports_[v.key] = std::move(e);
          }
          if (hook) hook(v);
        };
        break;
      }
      case IOCTL_VD_DESTROY: {
        if (len < 4) return fail(kInvalidParameter);
        uint32_t key = get<uint32_t>(p, 0);
        uint32_t g = key >> 16, id = key & 0xFFFF;
        if (g >= kMaxDgs || !dgs_[g] || !dgs_[g]->vds.count(id)) return fail(kNotFound);
        // Copied before the erase, because the entry is still needed for closing and for the hook.
        KdrvVd v = dgs_[g]->vds[id];
        dgs_[g]->vds.erase(id);
        std::shared_ptr<NbdExport> e;
        if (auto it = exports_.find(key); it != exports_.end()) {
          e = std::move(it->second);
          exports_.erase(it);
        }
        auto hook = hooks_.vd_destroyed;
        // The export stops first so that it sends nothing more, then the volume closes, then the
        // hook is told.
        after = [hook, v, e] {
          if (e) e->stop();
          // Whatever of it no generation will take (its group left service
          // and was reset, or it comes after this) is answered now.
          if (v.store) v.store->close();
          if (hook) hook(v);
        };
        break;
      }
      case IOCTL_VD_RESUME: {
        if (len < 8) return fail(kInvalidParameter);
        // One word carries both values: the low 32 bits are the key and bit 32 the health flag, so
        // 0x100020005 resumes drive 5 of group 2 as healthy.
        uint64_t w = get<uint64_t>(p, 0);
        uint32_t key = static_cast<uint32_t>(w);
        uint32_t g = key >> 16, id = key & 0xFFFF;
        if (g >= kMaxDgs || !dgs_[g] || !dgs_[g]->vds.count(id)) return fail(kNotFound);
        auto& v = dgs_[g]->vds[id];
        v.resumed = true;
        v.resume_healthy = (w >> 32) & 1;
        // Resuming a single drive arms the queues of its whole group.
        if (auto queues = dg_queues_[g]) after = [queues] { queues->arm(); };
        break;
      }
      case IOCTL_DG_RESET: {
        if (len < 4) return fail(kInvalidParameter);
        uint32_t g = get<uint32_t>(p, 0);
        if (g >= kMaxDgs || !dgs_[g]) return fail(kNotFound);
        ++dgs_[g]->resets;
        // Fresh queues follow: what the GPU has not fetched waits for them.
        if (auto queues = dg_queues_[g]) after = [queues] { queues->quiesce(); };
        break;
      }
      default:
        return fail(kInvalidFunction);
    }
  }
  if (after) after();
  return r;
}

// Reads, writes or flushes an instance's namespace directly, without going through its queues.
// Offsets and lengths are in bytes.
KdrvReply SimKdrv::internal_io(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len) {
  if (in_len < kInternalIoHdrSize) return fail(kInvalidParameter);
  uint32_t id = get<uint32_t>(in, iio::kKernelId);
  uint32_t opn = get<uint32_t>(in, iio::kOp);
  uint64_t off = get<uint64_t>(in, iio::kOffset);
  uint32_t len = static_cast<uint32_t>(get<uint64_t>(in, iio::kLength));
  std::shared_ptr<NvmeController> c;
  {
    std::lock_guard lk(mu_);
    if (id >= kMaxInstances || (inst_[id].kind != InstanceKind::Pci && inst_[id].kind != InstanceKind::Blk))
      return fail(kNotFound);
    // The shared pointer keeps the controller alive once mu_ is released, so a long transfer does
    // not block other requests, even if the instance is released meanwhile.
    c = inst_[id].ctrl;
  }
  if (c->removed()) return fail(kDeviceNotConnected);
  switch (opn) {
    case iio::kOpRead:
      if (out_len < len) return fail(kInvalidParameter);
      // Testing the offset first keeps the subtraction from going below zero.
      if (off > c->ns_bytes() || len > c->ns_bytes() - off) return fail(kInvalidParameter);
      if (!c->read_bytes(off, out, len)) return fail(kIoDevice);
      return ok(len);
    case iio::kOpWrite:
      // The data to write follows the header in the same buffer, so the input has to hold both.
      if (uint64_t(in_len) < uint64_t(kInternalIoHdrSize) + len) return fail(kInvalidParameter);
      if (off > c->ns_bytes() || len > c->ns_bytes() - off) return fail(kInvalidParameter);
      if (!c->write_bytes(off, in + kInternalIoHdrSize, len)) return fail(kIoDevice);
      return ok();
    // A flush covers the whole controller; offset and length are ignored.
    case iio::kOpFlush:
      if (!c->flush()) return fail(kIoDevice);
      return ok();
    default:
      return fail(kInvalidParameter);
  }
}

}  // namespace kxsim
