// The warp scheduler of the CPU device: host threads take turns stepping every
// warp of every running grid, round-robin, and back off after a sweep in
// which no warp made progress.
#include <algorithm>
#include <cstdio>

#include "platform/cuda/sim_internal.h"

namespace kxsim {
namespace cudasim {

namespace {
thread_local WarpContext* t_current = nullptr;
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
  if (ctx.state && ctx.destroy_state) ctx.destroy_state(ctx.state);
}

Scheduler::Scheduler(Device* device, const CudaSimConfig& config)
    : device_(device), config_(config), epoch_(std::chrono::steady_clock::now()), rng_(mix(config.seed)) {
  if (config_.backoff_min_us == 0) config_.backoff_min_us = 1;
  if (config_.backoff_max_us < config_.backoff_min_us) config_.backoff_max_us = config_.backoff_min_us;
  unsigned n = config_.mode == CudaSchedMode::deterministic ? 1 : std::max(1u, config_.threads);
  g_clock_source.store(this);
  in_step_ = std::make_unique<InStep[]>(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back(&Scheduler::thread_main, this, i);
}

Scheduler::~Scheduler() {
  abort_all();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  Scheduler* self = this;
  g_clock_source.compare_exchange_strong(self, nullptr);
}

uint64_t Scheduler::clock_ns() const {
  if (config_.mode == CudaSchedMode::deterministic) return virtual_ns_.load(std::memory_order_relaxed);
  auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_);
  return static_cast<uint64_t>(static_cast<double>(real.count()) * config_.time_scale);
}

void Scheduler::add_grid(const std::shared_ptr<Grid>& grid) {
  std::vector<std::shared_ptr<WarpSlot>> slots;
  slots.reserve(static_cast<size_t>(grid->blocks) * grid->warps_per_block);
  for (unsigned b = 0; b < grid->blocks; ++b) {
    for (unsigned w = 0; w < grid->warps_per_block; ++w) {
      auto s = std::make_shared<WarpSlot>();
      s->grid = grid;
      s->ctx.grid_id = grid->id;
      s->ctx.block = b;
      s->ctx.warp = w;
      s->ctx.grid_blocks = grid->blocks;
      s->ctx.block_threads = grid->block_threads;
      s->ctx.lanes = std::min(32u, grid->block_threads - 32 * w);
      s->ctx.dyn_smem = grid->smem.empty() ? nullptr : grid->smem[b].get();
      s->ctx.dyn_smem_bytes = grid->dyn_smem;
      slots.push_back(std::move(s));
    }
  }
  grid->warps_left.store(static_cast<unsigned>(slots.size()));
  {
    std::lock_guard lock(mutex_);
    warps_.insert(warps_.end(), slots.begin(), slots.end());
    ++version_;
  }
  wake_.notify_all();
}

std::vector<std::shared_ptr<Op>> Scheduler::abort_all() {
  std::vector<std::shared_ptr<Op>> ops;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : warps_) {
      if (!w->grid->aborted.exchange(true))
        if (auto op = w->grid->op.lock()) ops.push_back(std::move(op));
    }
    warps_.clear();
    ++version_;
  }
  wake_.notify_all();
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
  wake_.notify_all();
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
  for (auto& w : warps_) s.running_warps += w->done.load() ? 0 : 1;
  return s;
}

void Scheduler::refresh(std::vector<std::shared_ptr<WarpSlot>>& snapshot, uint64_t& seen) {
  if (seen != version_) {
    snapshot = warps_;
    seen = version_;
  }
}

void Scheduler::thread_main(unsigned index) {
  std::vector<std::shared_ptr<WarpSlot>> snapshot;
  uint64_t seen = ~0ull;
  unsigned backoff = config_.backoff_min_us;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || (!held_ && !warps_.empty()); });
      if (stop_) return;
      refresh(snapshot, seen);
    }
    uint64_t epoch = progress_epoch_.load();
    uint64_t steps = 0;
    bool progress = sweep(snapshot, index, steps);
    steps_.fetch_add(steps, std::memory_order_relaxed);
    sweeps_.fetch_add(1, std::memory_order_relaxed);
    if (progress) progress_epoch_.fetch_add(1);
    if (progress || progress_epoch_.load() != epoch) {
      backoff = config_.backoff_min_us;
      continue;
    }
    idle_sweeps_.fetch_add(1, std::memory_order_relaxed);
    if (config_.mode == CudaSchedMode::deterministic)
      virtual_ns_.fetch_add(config_.idle_sweep_ns, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::microseconds(backoff), [&] { return stop_ || version_ != seen; });
    backoff = std::min(backoff * 2, config_.backoff_max_us);
  }
}

bool Scheduler::sweep(std::vector<std::shared_ptr<WarpSlot>>& snapshot, unsigned thread, uint64_t& steps) {
  const size_t n = snapshot.size();
  bool progress = false;
  if (n == 0) return false;
  if (config_.mode == CudaSchedMode::deterministic) {
    // A fresh seeded order every sweep (Fisher-Yates over our own generator,
    // so the order does not depend on the standard library).
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    for (size_t i = n - 1; i > 0; --i) {
      rng_ = mix(rng_);
      std::swap(order[i], order[rng_ % (i + 1)]);
    }
    for (size_t i : order) progress |= step(*snapshot[i], thread, steps);
  } else {
    // The threads share one cursor, taking a few warps at a time.
    constexpr size_t kChunk = 8;
    for (size_t k = 0; k < n; k += kChunk) {
      size_t first = cursor_.fetch_add(kChunk, std::memory_order_relaxed);
      for (size_t j = 0; j < kChunk; ++j) progress |= step(*snapshot[(first + j) % n], thread, steps);
    }
  }
  return progress;
}

bool Scheduler::step(WarpSlot& w, unsigned thread, uint64_t& steps) {
  if (w.done.load(std::memory_order_acquire)) return false;
  if (w.busy.exchange(true, std::memory_order_acquire)) return false;
  std::atomic<bool>& in_step = in_step_[thread].busy;
  in_step.store(true);  // seq_cst: ordered before the look at `aborted` and `holding_`
  bool made = false;
  bool grid_finished = false;
  int fault_error = 0;
  std::string fault_what;
  if (!w.grid->aborted.load() && !holding_.load() && !w.done.load(std::memory_order_relaxed)) {
    t_current = &w.ctx;
    w.ctx.result = WarpStep::done;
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
    if (fault_error == 0 && w.ctx.result == WarpStep::done) {
      if (w.ctx.state && w.ctx.destroy_state) w.ctx.destroy_state(w.ctx.state);
      w.ctx.state = nullptr;
      w.done.store(true, std::memory_order_release);
      grid_finished = w.grid->warps_left.fetch_sub(1) == 1;
    }
  }
  in_step.store(false);
  w.busy.store(false, std::memory_order_release);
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
    if (auto op = grid->op.lock()) device_->grid_done(op);
  }
  return made;
}

}  // namespace cudasim

WarpContext* cuda_current_warp() { return cudasim::t_current; }

uint64_t cuda_device_clock_ns() {
  if (auto* s = cudasim::g_clock_source.load()) return s->clock_ns();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace kxsim
