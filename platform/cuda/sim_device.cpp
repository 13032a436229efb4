// The CPU device: streams and their work, device memory bookkeeping, sticky
// errors, and the process-wide current device.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>

#include "platform/cuda/sim_internal.h"

namespace kxsim {
namespace cudasim {

// Runs the host side of the simulated device. Each piece of work becomes an op with a device-wide
// sequence number at the back of its stream's queue; pump starts queue heads that may run, and
// complete removes a finished op, wakes waiters and lets blocked work start on the next pass.
// Copies run on whichever thread is pumping, while grids go to the scheduler and return through
// grid_done. Queues and the sticky error are guarded by the device mutex, which functions taking a
// lock argument expect to be held. The first sticky error stops all starts until the process-wide
// device is replaced.
Device::Device(const CudaDeviceSpec& s, const CudaSimConfig& c, uint64_t gen)
    : desc(s), config(c), generation(gen) {
  legacy.legacy = true;
  scheduler_ = std::make_unique<Scheduler>(this, config);
}

Device::~Device() {
  {
    // Held only for the flag: grid_done takes the same mutex, so keeping it while the scheduler's
    // threads are joined could deadlock.
    std::lock_guard lock(mutex);
    closing_ = true;  // a grid finishing now starts nothing more
  }
  scheduler_->abort_all();
  scheduler_.reset();  // joins the threads
  // Memory is unmapped only after the threads are joined, since a warp's step may still be
  // touching it. An aliased registration has no mapping of its own, so there is only its range to
  // remove.
  for (auto& [host, r] : registrations) {
    ranges().remove(r.device);
    if (r.map_base) munmap(r.map_base, r.map_len);
  }
  for (auto& [p, size] : allocations) {
    ranges().remove(p);
    munmap(reinterpret_cast<void*>(p), size);
  }
  for (Stream* s : streams) delete s;
}

bool Device::persistent_active() const {
  auto has = [](const Stream& s) {
    return std::any_of(s.ops.begin(), s.ops.end(), [](const std::shared_ptr<Op>& op) {
      return op->kind == Op::Kind::kernel && op->persistent && op->state != Op::State::done;
    });
  };
  if (has(legacy)) return true;
  return std::any_of(streams.begin(), streams.end(), [&](const Stream* s) { return has(*s); });
}

Stream* Device::stream(cudaStream_t s) {
  if (s == nullptr) return &legacy;
  auto* p = reinterpret_cast<Stream*>(s);
  // The handle is looked up before it is dereferenced, so an unknown pointer is never read.
  if (!streams.count(p) || p->destroyed) return nullptr;
  return p;
}

// Looking at queue heads is enough because each queue is in ascending sequence order. With legacy
// op 5 waiting, a stream whose head is 3 holds it back and one whose head is 7 does not; op 7 in
// turn waits for op 5.
bool Device::ready(const Op& op, const Stream* s) const {
  // Legacy default stream: its work waits for everything issued before it on
  // the other streams, and theirs for everything issued before on it.
  if (s->legacy) {
    return std::none_of(streams.begin(), streams.end(), [&](const Stream* t) {
      return !t->ops.empty() && t->ops.front()->seq < op.seq;
    });
  }
  return legacy.ops.empty() || legacy.ops.front()->seq > op.seq;
}

// Numbering and queueing happen under one lock, which keeps every queue sorted by seq. The pump
// may run copies on the calling thread, so the returned op can already be done.
std::shared_ptr<Op> Device::enqueue(Stream* s, std::shared_ptr<Op> op, std::unique_lock<std::mutex>& lock) {
  op->seq = next_seq++;
  op->stream = s;
  s->ops.push_back(op);
  pump(lock);
  return op;
}

void Device::pump(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    // Checked on every pass, because the lock is dropped during a copy and an error or shutdown
    // may arrive meanwhile.
    if (sticky_ != cudaSuccess || closing_) return;
    Stream* found = nullptr;
    auto startable = [&](Stream* s) {
      return !s->ops.empty() && s->ops.front()->state == Op::State::queued && ready(*s->ops.front(), s);
    };
    if (startable(&legacy)) found = &legacy;
    for (auto it = streams.begin(); !found && it != streams.end(); ++it)
      if (startable(*it)) found = *it;
    if (!found) return;
    // A reference of its own: complete erases the queue's one, and may delete the stream too, so
    // `found` is not used after it.
    std::shared_ptr<Op> op = found->ops.front();
    switch (op->kind) {
      case Op::Kind::marker:
        complete(found, op, cudaSuccess);
        break;
      case Op::Kind::copy:
        // Marked running before the lock is released, so that another thread pumping during the
        // copy does not start it again. The op stays at the head and still blocks what follows it.
        op->state = Op::State::running;
        lock.unlock();
        scheduler_->observe_steps();
        copy_memory(op->dst, op->src, op->n);
        lock.lock();
        complete(found, op, cudaSuccess);
        break;
      case Op::Kind::kernel:
        op->state = Op::State::running;
        scheduler_->add_grid(op->grid);
        break;
    }
  }
}

void Device::complete(Stream* s, const std::shared_ptr<Op>& op, cudaError_t error) {
  if (op->state == Op::State::done) return;
  op->state = Op::State::done;
  op->error = error;
  auto it = std::find(s->ops.begin(), s->ops.end(), op);
  if (it != s->ops.end()) s->ops.erase(it);
  // A destroyed stream lives until its last op leaves; `s` is invalid from here on.
  if (s->destroyed && s->ops.empty()) {
    streams.erase(s);
    delete s;
  }
  changed.notify_all();
}

void Device::wait_op(const std::shared_ptr<Op>& op, std::unique_lock<std::mutex>& lock) {
  // A sticky error also ends the wait, possibly while a copy is still running, so returning does
  // not by itself mean that the op is done.
  changed.wait(lock, [&] { return op->state == Op::State::done || sticky_ != cudaSuccess; });
}

bool Device::stream_idle(Stream* s) const { return s->ops.empty(); }

void Device::poke(Stream* s) {
  for (const auto& op : s->ops)
    if (op->kind == Op::Kind::kernel && op->persistent && op->state == Op::State::running)
      scheduler_->poke(op->grid.get());
}

bool Device::all_idle() const {
  return legacy.ops.empty() &&
         std::all_of(streams.begin(), streams.end(), [](const Stream* s) { return s->ops.empty(); });
}

bool Device::is_pinned(uintptr_t p, size_t n) const {
  // Steps back to the last registration starting at or below p. The whole range must fit in that
  // one: with 0x1000 bytes at 0x1000, p = 0x1f00 passes for n = 0x100 but not for 0x101.
  auto it = registrations.upper_bound(p);
  if (it == registrations.begin()) return false;
  --it;
  return p >= it->second.host && p + n <= it->second.host + it->second.size;
}

void Device::grid_done(const std::shared_ptr<Op>& op) {
  std::unique_lock lock(mutex);
  // set_sticky may already have dropped this op and deleted its stream, so this test must come
  // before op->stream is used.
  if (op->state == Op::State::done) return;
  complete(op->stream, op, cudaSuccess);
  pump(lock);
}

void Device::fault(int error, const std::string& what) {
  std::fprintf(stderr, "CPU device: %s\n", what.c_str());
  std::unique_lock lock(mutex);
  set_sticky(static_cast<cudaError_t>(error), lock);
}

void Device::set_sticky(cudaError_t error, std::unique_lock<std::mutex>& lock) {
  // The first error wins; later ones change nothing.
  if (sticky_ != cudaSuccess) return;
  sticky_ = error;
  scheduler_->abort_all();
  // Queued work is dropped and grids are gone; a copy that is under way
  // finishes and removes itself.
  auto drop = [&](Stream* s) {
    for (auto it = s->ops.begin(); it != s->ops.end();) {
      if ((*it)->kind == Op::Kind::copy && (*it)->state == Op::State::running) {
        ++it;
        continue;
      }
      (*it)->state = Op::State::done;
      (*it)->error = error;
      it = s->ops.erase(it);
    }
  };
  drop(&legacy);
  for (auto it = streams.begin(); it != streams.end();) {
    Stream* s = *it;
    drop(s);
    if (s->destroyed && s->ops.empty()) {
      it = streams.erase(it);
      delete s;
    } else {
      ++it;
    }
  }
  (void)lock;
  changed.notify_all();
}

int Device::take_knob(CudaCall c) {
  calls[static_cast<int>(c)].fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(knob_mutex);
  Knob& k = knobs[static_cast<int>(c)];
  // With skip 1 and count 2, the first call passes, the next two return the error, and later ones
  // pass again.
  if (k.count == 0) return 0;
  if (k.skip > 0) {
    --k.skip;
    return 0;
  }
  --k.count;
  return k.error;
}

// For example, 65 registers round up to 72 per thread and 2,304 per warp; 28 such warps fit,
// giving 896 threads. With 64 registers, 32 warps fit and give the full 1,024.
int max_threads_for_regs(int regs) {
  // Registers are allocated per warp in units of 256, 65,536 per block.
  int per_thread = std::max(1, (regs + 7) / 8 * 8);
  int per_warp = (per_thread * 32 + 255) / 256 * 256;
  int warps = 65536 / per_warp;
  return std::min(1024, warps * 32);
}

namespace {
std::mutex g_mutex;
std::shared_ptr<Device> g_device;
uint64_t g_generation = 0;
CudaDeviceSpec g_desc;
CudaSimConfig g_config;

struct LastError {
  uint64_t generation = 0;
  cudaError_t error = cudaSuccess;
};
thread_local LastError t_last_error;
}  // namespace

// The returned reference keeps a device alive for its caller even if it is replaced meanwhile.
std::shared_ptr<Device> device() {
  std::lock_guard lock(g_mutex);
  if (!g_device) g_device = std::make_shared<Device>(g_desc, g_config, ++g_generation);
  return g_device;
}

void replace_device(const CudaDeviceSpec& desc, const CudaSimConfig& config) {
  std::shared_ptr<Device> old;
  {
    std::lock_guard lock(g_mutex);
    old = std::move(g_device);
    g_desc = desc;
    g_config = config;
  }
  // Destroyed outside g_mutex, since this may join threads, and before the symbols are restored,
  // so that its warps no longer write to them.
  old.reset();
  restore_symbols();
  std::lock_guard lock(g_mutex);
  // Another thread may have called device() since the first lock was released; its device already
  // has the new settings and is kept.
  if (!g_device) g_device = std::make_shared<Device>(g_desc, g_config, ++g_generation);
}

void set_last_error(const Device& d, cudaError_t e) {
  t_last_error.generation = d.generation;
  t_last_error.error = e;
}

cudaError_t take_last_error(const Device& d) {
  // Another thread's last error cannot be cleared when the device is replaced, so one left from an
  // earlier generation reads as success. Generations start at 1, so a thread's initial 0 matches
  // no device.
  if (t_last_error.generation != d.generation) return cudaSuccess;
  return std::exchange(t_last_error.error, cudaSuccess);
}

}  // namespace cudasim

using namespace cudasim;

void cuda_configure(const CudaDeviceSpec& desc, const CudaSimConfig& config) { replace_device(desc, config); }

CudaDeviceSpec cuda_device_spec() { return device()->desc; }
CudaSimConfig cuda_sim_config() { return device()->config; }

void cuda_reset_device() {
  auto d = device();
  CudaDeviceSpec desc = d->desc;
  CudaSimConfig config = d->config;
  // Dropped first, or this reference would keep the old device and its threads alive while
  // replace_device restores the symbols and builds the new one.
  d.reset();
  replace_device(desc, config);
}

void cuda_fail_next(CudaCall call, int error, unsigned count, unsigned skip) {
  auto d = device();
  std::lock_guard lock(d->knob_mutex);
  // Replaces any earlier setting for this call; a count of 0 turns it off.
  d->knobs[static_cast<int>(call)] = {skip, count, error};
}

uint64_t cuda_call_count(CudaCall call) { return device()->calls[static_cast<int>(call)].load(); }

void cuda_inject_sticky_error(cudaError_t error) {
  auto d = device();
  std::unique_lock lock(d->mutex);
  d->set_sticky(error, lock);
}

cudaError_t cuda_sticky_error() {
  auto d = device();
  std::lock_guard lock(d->mutex);
  return d->sticky();
}

int cuda_primary_ctx_refs() {
  auto d = device();
  std::lock_guard lock(d->mutex);
  return d->ctx_refs;
}

void cuda_hold(bool held) { device()->scheduler().hold(held); }
void cuda_trace(bool on) { device()->scheduler().trace(on); }
std::vector<CudaStepRecord> cuda_take_trace() { return device()->scheduler().take_trace(); }
CudaSchedStats cuda_sched_stats() { return device()->scheduler().stats(); }

}  // namespace kxsim
