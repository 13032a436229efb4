// The warp scheduler of the CPU device: host threads take turns stepping every
// warp of every running grid, round-robin. A warp whose step found nothing to
// do and said what it waits for is parked until then; threads with no warp
// to step sleep until one is woken. Sweeps over warps that said nothing back
// off when none of them made progress.
#include <algorithm>
#include <cstdio>

#include "platform/cuda/sim_internal.h"

namespace kxsim {
namespace cudasim {

namespace {
thread_local WarpContext* t_current = nullptr;
// Stores a warp signalled during its step: notified once the step is over.
// Whoever is notified may do the work then and there on this thread (a
// controller runs the commands, the driver takes the answers): by then the
// warp is free to be stepped on by another thread meanwhile.
thread_local std::vector<const void*> t_signals;

void notify_signals() {
  // All but the last are notified as busy: this thread has the rest to tell
  // (one controller runs its commands here, the others on their own). No
  // step runs within a notify, so the list does not grow meanwhile.
  for (size_t i = 0; i < t_signals.size(); ++i) bus::notify(t_signals[i], i + 1 < t_signals.size());
  t_signals.clear();
}
// The scheduler whose clock device code reads; set while a device exists.
std::atomic<Scheduler*> g_clock_source{nullptr};

uint64_t mix(uint64_t x) {  // splitmix64: seeds the sweep order
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
}  // namespace

WarpSlot::~WarpSlot() {
  stop_listening();  // first: no notify reaches the slot after this
  if (ctx.state && ctx.destroy_state) ctx.destroy_state(ctx.state);
}

void WarpSlot::on_notify(uint64_t token) { scheduler->wake(*this, token); }

void WarpSlot::stop_listening() {
  for (const void* a : listening) bus::unlisten(a, this);
  listening.clear();
}

namespace {
// A thread wakes this much after the earliest parked warp's time, so that
// warps whose times lie close together are stepped in one go.
constexpr int64_t kTimerSlackNs = 500000;
}  // namespace

Scheduler::Scheduler(Device* device, const CudaSimConfig& config)
    : device_(device), config_(config), parking_(config.mode == CudaSchedMode::parallel),
      epoch_(std::chrono::steady_clock::now()), rng_(mix(config.seed)) {
  config_.time_scale /= kSanitizerSlowdown;
  if (config_.backoff_min_us == 0) config_.backoff_min_us = 1;
  if (config_.backoff_max_us < config_.backoff_min_us) config_.backoff_max_us = config_.backoff_min_us;
  unsigned n = config_.mode == CudaSchedMode::deterministic ? 1 : std::max(1u, config_.threads);
  g_clock_source.store(this);
  in_step_ = std::make_unique<InStep[]>(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back(&Scheduler::thread_main, this, i);
}

Scheduler::~Scheduler() {
  abort_all();
  stop_ = true;
  kick(true);
  for (auto& t : threads_) t.join();
  Scheduler* self = this;
  g_clock_source.compare_exchange_strong(self, nullptr);
}

uint64_t Scheduler::clock_ns() const {
  if (config_.mode == CudaSchedMode::deterministic) return virtual_ns_.load(std::memory_order_relaxed);
  auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_);
  return static_cast<uint64_t>(static_cast<double>(real.count()) * config_.time_scale);
}

int64_t Scheduler::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Scheduler::real_time_of(uint64_t device_ns) const {
  const double real = static_cast<double>(device_ns) / config_.time_scale;
  const int64_t base = std::chrono::duration_cast<std::chrono::nanoseconds>(epoch_.time_since_epoch()).count();
  if (real >= static_cast<double>(INT64_MAX - base)) return INT64_MAX;
  return base + static_cast<int64_t>(real);
}

void Scheduler::kick(bool all) {
  events_.fetch_add(1);  // seq_cst, then the look at the sleepers (see sleep)
  if (sleepers_.load() == 0) return;
  { std::lock_guard lock(sleep_mutex_); }
  if (all)
    sleep_cv_.notify_all();
  else
    sleep_cv_.notify_one();
}

void Scheduler::sleep(uint64_t seen, int64_t until, int64_t spin_until) {
  // One thread at a time first watches for work a little while: right after
  // activity the next is likely to follow soon, and a thread that is awake
  // takes it without being woken.
  unsigned none = kNoSpinner;
  if (spin_until > now_ns() && bus::spare_processor() && spinner_.compare_exchange_strong(none, 1)) {
    while (events_.load(std::memory_order_acquire) == seen && !stop_.load(std::memory_order_relaxed) &&
           now_ns() < std::min(spin_until, until))
      bus::relax();
    spinner_.store(kNoSpinner);
    if (events_.load() != seen || now_ns() >= until) return;
  }
  sleepers_.fetch_add(1);
  std::unique_lock lock(sleep_mutex_);
  auto woken = [&] { return events_.load() != seen || stop_.load(); };
  if (until == INT64_MAX) {
    sleep_cv_.wait(lock, woken);
  } else {
    const std::chrono::steady_clock::time_point t{std::chrono::nanoseconds(until)};
    sleep_cv_.wait_until(lock, t, woken);
  }
  lock.unlock();
  sleepers_.fetch_sub(1);
}

void Scheduler::add_grid(const std::shared_ptr<Grid>& grid) {
  std::vector<std::shared_ptr<WarpSlot>> slots;
  slots.reserve(static_cast<size_t>(grid->blocks) * grid->warps_per_block);
  for (unsigned b = 0; b < grid->blocks; ++b) {
    for (unsigned w = 0; w < grid->warps_per_block; ++w) {
      auto s = std::make_shared<WarpSlot>();
      s->scheduler = this;
      s->grid = grid;
      s->ctx.grid_id = grid->id;
      s->ctx.block = b;
      s->ctx.warp = w;
      s->ctx.grid_blocks = grid->blocks;
      s->ctx.block_threads = grid->block_threads;
      s->ctx.lanes = std::min(32u, grid->block_threads - 32 * w);
      s->ctx.dyn_smem = grid->smem.empty() ? nullptr : grid->smem[b].get();
      s->ctx.dyn_smem_bytes = grid->dyn_smem;
      s->ctx.may_park = parking_;
      slots.push_back(std::move(s));
    }
  }
  grid->warps_left.store(static_cast<unsigned>(slots.size()));
  {
    std::lock_guard lock(mutex_);
    warps_.insert(warps_.end(), slots.begin(), slots.end());
    ++version_;
  }
  kick(true);
}

void Scheduler::poke(const Grid* grid) {
  std::lock_guard lock(mutex_);
  for (auto& w : warps_)
    if (w->grid.get() == grid && w->parked.load()) wake(*w, w->park_token.load());
}

void Scheduler::observe_steps() {
  std::lock_guard lock(mutex_);
  for (auto& w : warps_) (void)w->busy.load(std::memory_order_acquire);
}

void Scheduler::wake(WarpSlot& w, uint64_t token) {
  if (w.park_token.load() != token || !w.parked.exchange(false)) return;
  kick(false);
}

std::vector<std::shared_ptr<Op>> Scheduler::abort_all() {
  std::vector<std::shared_ptr<Op>> ops;
  std::vector<std::shared_ptr<WarpSlot>> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : warps_) {
      if (!w->grid->aborted.exchange(true))
        if (auto op = w->grid->op.lock()) ops.push_back(std::move(op));
    }
    gone.swap(warps_);
    ++version_;
  }
  kick(true);
  // Steps already under way finish; no new one starts on an aborted grid.
  for (size_t t = 0; t < threads_.size(); ++t)
    while (in_step_[t].busy.load()) std::this_thread::yield();
  return ops;
}

void Scheduler::hold(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
    holding_.store(held);  // seq_cst: ordered before the look at in_step_
    ++version_;
  }
  kick(true);
  // A sweep under way takes no further step; the one in progress ends first.
  // (From inside a step there is nothing to wait for but that step itself.)
  if (held && !t_current)
    for (size_t t = 0; t < threads_.size(); ++t)
      while (in_step_[t].busy.load()) std::this_thread::yield();
}

void Scheduler::trace(bool on) {
  std::lock_guard lock(trace_mutex_);
  tracing_.store(on);
}

std::vector<CudaStepRecord> Scheduler::take_trace() {
  std::lock_guard lock(trace_mutex_);
  return std::exchange(trace_, {});
}

CudaSchedStats Scheduler::stats() {
  CudaSchedStats s;
  s.steps = steps_.load();
  s.sweeps = sweeps_.load();
  s.idle_sweeps = idle_sweeps_.load();
  std::lock_guard lock(mutex_);
  for (auto& w : warps_) {
    s.running_warps += w->done.load() ? 0 : 1;
    s.parked_warps += w->parked.load() ? 1 : 0;
  }
  return s;
}

void Scheduler::refresh(std::vector<std::shared_ptr<WarpSlot>>& snapshot, uint64_t& seen) {
  if (seen != version_) {
    snapshot = warps_;
    seen = version_;
  }
}

void Scheduler::expire(const std::vector<std::shared_ptr<WarpSlot>>& snapshot) {
  const int64_t now = now_ns();
  for (const auto& w : snapshot)
    if (w->parked.load(std::memory_order_relaxed) && w->deadline.load(std::memory_order_relaxed) <= now)
      wake(*w, w->park_token.load());
}

int64_t Scheduler::next_deadline(const std::vector<std::shared_ptr<WarpSlot>>& snapshot) const {
  int64_t t = INT64_MAX;
  for (const auto& w : snapshot)
    if (w->parked.load(std::memory_order_relaxed)) t = std::min(t, w->deadline.load(std::memory_order_relaxed));
  return t == INT64_MAX ? t : t + kTimerSlackNs;
}

void Scheduler::thread_main(unsigned index) {
  std::vector<std::shared_ptr<WarpSlot>> snapshot;
  uint64_t seen = ~0ull;
  unsigned backoff = config_.backoff_min_us;
  int64_t active_at = 0;  // when this thread last stepped a warp that made progress
  const int64_t spin_ns = parking_ ? int64_t{config_.spin_us} * 1000 : 0;
  for (;;) {
    const uint64_t events = events_.load();
    bool runnable;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      runnable = !held_ && !warps_.empty();
      if (runnable) refresh(snapshot, seen);
    }
    if (!runnable) {
      sleep(events, INT64_MAX);
      continue;
    }
    if (parking_) expire(snapshot);
    uint64_t epoch = progress_epoch_.load();
    uint64_t steps = 0;
    SweepResult r = sweep(snapshot, index, steps);
    steps_.fetch_add(steps, std::memory_order_relaxed);
    sweeps_.fetch_add(1, std::memory_order_relaxed);
    if (r.progress) progress_epoch_.fetch_add(1);
    if (r.progress || progress_epoch_.load() != epoch) {
      backoff = config_.backoff_min_us;
      if (r.progress) active_at = now_ns();
      continue;
    }
    idle_sweeps_.fetch_add(1, std::memory_order_relaxed);
    if (config_.mode == CudaSchedMode::deterministic)
      virtual_ns_.fetch_add(config_.idle_sweep_ns, std::memory_order_relaxed);
    if (r.polled > 0 || !parking_) {
      // Warps that look again each sweep: back off between sweeps.
      sleep(events, now_ns() + int64_t{backoff} * 1000);
      backoff = std::min(backoff * 2, config_.backoff_max_us);
      continue;
    }
    // Every warp is parked or another thread's: until one is woken or the
    // earliest parked warp's time comes.
    sleep(events, next_deadline(snapshot), spin_ns ? active_at + spin_ns : 0);
  }
}

Scheduler::SweepResult Scheduler::sweep(std::vector<std::shared_ptr<WarpSlot>>& snapshot, unsigned thread,
                                        uint64_t& steps) {
  const size_t n = snapshot.size();
  SweepResult r;
  if (n == 0) return r;
  if (config_.mode == CudaSchedMode::deterministic) {
    // A fresh seeded order every sweep (Fisher-Yates over our own generator,
    // so the order does not depend on the standard library).
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    for (size_t i = n - 1; i > 0; --i) {
      rng_ = mix(rng_);
      std::swap(order[i], order[rng_ % (i + 1)]);
    }
    for (size_t i : order) r.progress |= step(*snapshot[i], thread, steps, r.polled);
  } else {
    // The threads share one cursor, taking a few warps at a time.
    constexpr size_t kChunk = 8;
    for (size_t k = 0; k < n; k += kChunk) {
      size_t first = cursor_.fetch_add(kChunk, std::memory_order_relaxed);
      for (size_t j = 0; j < kChunk; ++j) r.progress |= step(*snapshot[(first + j) % n], thread, steps, r.polled);
    }
  }
  return r;
}

void Scheduler::park(WarpSlot& w) {
  WarpContext& c = w.ctx;
  w.stop_listening();
  const uint64_t token = w.park_token.fetch_add(1) + 1;
  int64_t until = c.park_until_ns == kNoParkTime ? INT64_MAX : real_time_of(c.park_until_ns);
  if (c.watch_overflow) until = std::min(until, now_ns() + kTimerSlackNs);  // watched more than it can say
  w.deadline.store(until);
  w.parked.store(true);
  for (unsigned i = 0; i < c.watch_count; ++i) {
    bus::listen(c.watches[i].addr, &w, token, true);
    w.listening.push_back(c.watches[i].addr);
  }
  // A store between the warp's look and its listening: it is not parked after all.
  for (unsigned i = 0; i < c.watch_count; ++i)
    if (bus::sequence(c.watches[i].addr) != c.watches[i].seq) return wake(w, token);
}

bool Scheduler::step(WarpSlot& w, unsigned thread, uint64_t& steps, unsigned& polled) {
  if (w.done.load(std::memory_order_acquire) || w.parked.load()) return false;
  if (w.busy.exchange(true, std::memory_order_acquire)) return false;
  std::atomic<bool>& in_step = in_step_[thread].busy;
  in_step.store(true);  // seq_cst: ordered before the look at `aborted` and `holding_`
  bool made = false;
  bool grid_finished = false;
  bool parked = false;
  int fault_error = 0;
  std::string fault_what;
  if (!w.grid->aborted.load() && !holding_.load() && !w.done.load(std::memory_order_relaxed) && !w.parked.load()) {
    t_current = &w.ctx;
    w.ctx.result = WarpStep::done;
    w.ctx.watch_count = 0;
    w.ctx.watch_overflow = false;
    w.ctx.park_until_ns = kNoParkTime;
    try {
      w.grid->call();
    } catch (const DeviceFault& f) {
      fault_error = f.error();
      fault_what = f.what();
    } catch (const std::exception& e) {
      fault_error = cudaErrorLaunchFailure;
      fault_what = e.what();
    }
    t_current = nullptr;
    ++steps;
    if (config_.mode == CudaSchedMode::deterministic)
      virtual_ns_.fetch_add(config_.step_ns, std::memory_order_relaxed);
    if (tracing_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(trace_mutex_);
      trace_.push_back({w.ctx.grid_id, w.ctx.block, w.ctx.warp, w.ctx.result});
    }
    made = fault_error == 0 && w.ctx.result != WarpStep::idle;
    if (fault_error == 0 && w.ctx.result == WarpStep::idle) {
      if (parking_ && (w.ctx.watch_count > 0 || w.ctx.park_until_ns != kNoParkTime)) {
        park(w);
        parked = true;
      } else {
        ++polled;
      }
    }
    if (fault_error == 0 && w.ctx.result == WarpStep::done) {
      if (w.ctx.state && w.ctx.destroy_state) w.ctx.destroy_state(w.ctx.state);
      w.ctx.state = nullptr;
      w.done.store(true, std::memory_order_release);
      grid_finished = w.grid->warps_left.fetch_sub(1) == 1;
    }
  }
  in_step.store(false);
  w.busy.store(false, std::memory_order_release);
  if (!t_signals.empty()) notify_signals();
  // Woken while it was being parked: a thread that looked for it meanwhile
  // found it busy, so tell the threads again.
  if (parked && !w.parked.load()) kick(false);
  if (fault_error == 0 && !grid_finished) return made;

  std::shared_ptr<Grid> grid = w.grid;
  if (fault_error != 0) {
    char where[96];
    std::snprintf(where, sizeof where, " (kernel %s, block %u, warp %u)", grid->kernel->name.c_str(),
                  w.ctx.block, w.ctx.warp);
    device_->fault(fault_error, fault_what + where);
    return true;
  }
  if (grid_finished && !grid->aborted.load()) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(warps_, [&](const std::shared_ptr<WarpSlot>& s) { return s->grid == grid; });
      ++version_;
    }
    kick(true);
    if (auto op = grid->op.lock()) device_->grid_done(op);
  }
  return made;
}

}  // namespace cudasim

WarpContext* cuda_current_warp() { return cudasim::t_current; }

void cuda_watch(const void* device_addr) {
  WarpContext* c = cudasim::t_current;
  if (!c || !c->may_park) return;
  const void* host = cudasim::host_address(device_addr);
  for (unsigned i = 0; i < c->watch_count; ++i)
    if (c->watches[i].addr == host) return;
  if (c->watch_count == kMaxWarpWatches) {
    c->watch_overflow = true;
    return;
  }
  c->watches[c->watch_count++] = {host, bus::sequence(host)};
}

void cuda_signal(const void* device_addr) {
  const void* host = cudasim::host_address(device_addr);
  if (cudasim::t_current) {
    if (std::find(cudasim::t_signals.begin(), cudasim::t_signals.end(), host) == cudasim::t_signals.end())
      cudasim::t_signals.push_back(host);
    return;
  }
  bus::notify(host);
}

bool cuda_park_until(uint64_t device_ns) {
  WarpContext* c = cudasim::t_current;
  if (!c || !c->may_park) return false;
  c->park_until_ns = std::min(c->park_until_ns, device_ns);
  return true;
}

uint64_t cuda_device_clock_ns() {
  if (auto* s = cudasim::g_clock_source.load()) return s->clock_ns();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace kxsim
