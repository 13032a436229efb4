#pragma once
// Inside of the CPU device; nothing outside platform/cuda includes this.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/bus/mem_bus.h"
#include "platform/cuda/cuda_sim.h"

namespace kxsim::cudasim {

// ---- memory the device can reach ----

enum class RangeKind { symbol, malloc, host_mapping };

struct DeviceRange {
  uintptr_t start = 0;
  size_t size = 0;
  RangeKind kind = RangeKind::malloc;
  bool aliased = false;  // a host registration without a second mapping (device = host address)
  uintptr_t host = 0;    // a host registration: the host address of `start`
};

// Every range of device addresses, for the device-access check (hot: device
// code checks each pointer it forms) and for telling host from device memory.
class RangeSet {
 public:
  void add(const DeviceRange& r);
  void remove(uintptr_t start);
  // The range holding [p, p + n), if any.
  bool find(uintptr_t p, size_t n, DeviceRange* out) const;
  bool contains(uintptr_t p, size_t n) const;
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::map<uintptr_t, DeviceRange> ranges_;
  std::atomic<uint64_t> generation_{1};
};

RangeSet& ranges();

// The host address of the word device code reaches at `device`: the first
// mapping of registered host memory, the address itself for everything else.
const void* host_address(const void* device);

// ---- what outlives a device: registered modules and simulated memory ----

struct KernelEntry {
  CudaKernelInfo info;
  std::string name;
  CudaKernelBinder bind;
};

struct SymbolEntry {
  size_t size = 0;
  std::string name;
  std::vector<unsigned char> initial;  // small variables: their initial bytes; large ones start zeroed
};

struct HostRegion {
  uintptr_t host = 0;
  size_t len = 0;
  int fd = -1;  // our own duplicate
  off_t offset = 0;
};

class Registry {
 public:
  std::mutex mutex;
  std::unordered_map<const void*, KernelEntry> kernels;
  std::map<uintptr_t, SymbolEntry> symbols;
  std::map<uintptr_t, HostRegion> regions;

  const KernelEntry* kernel(const void* func);
  bool symbol(const void* addr, SymbolEntry* out);
  bool region_for(uintptr_t p, size_t n, HostRegion* out);
};

Registry& registry();

// Restores every registered device variable to its initial bytes without
// touching the pages of the large, zero-initialised ones.
void restore_symbols();

// Copies between host and device memory with word-sized atomic accesses, since
// device code may be touching the same words (as a GPU's copy engine would).
void copy_memory(void* dst, const void* src, size_t n);

// ---- device work ----

class Device;
struct Grid;

struct Op {
  enum class Kind { copy, kernel, marker } kind = Kind::marker;
  uint64_t seq = 0;
  struct Stream* stream = nullptr;
  enum class State { queued, running, done } state = State::queued;
  cudaError_t error = cudaSuccess;
  // copy
  void* dst = nullptr;
  const void* src = nullptr;
  size_t n = 0;
  // kernel
  std::shared_ptr<Grid> grid;
  bool persistent = false;
};

struct Stream {
  bool legacy = false;
  bool destroyed = false;  // freed once its queue drains
  std::deque<std::shared_ptr<Op>> ops;
};

struct Grid {
  unsigned id = 0;
  const KernelEntry* kernel = nullptr;
  std::function<void()> call;
  unsigned blocks = 0;
  unsigned block_threads = 0;
  unsigned warps_per_block = 0;
  size_t dyn_smem = 0;
  std::vector<std::unique_ptr<unsigned char[]>> smem;
  std::atomic<unsigned> warps_left{0};
  std::atomic<bool> aborted{false};
  std::weak_ptr<Op> op;  // the op owns the grid
};

class Scheduler;

struct WarpSlot final : bus::Listener {
  Scheduler* scheduler = nullptr;
  std::shared_ptr<Grid> grid;
  WarpContext ctx;
  std::atomic<bool> busy{false};
  std::atomic<bool> done{false};
  // Parked (parallel mode): set by the thread that stepped the warp, cleared
  // by whoever wakes it; each parking has a token of its own, so that a wake
  // meant for an earlier one is ignored.
  std::atomic<bool> parked{false};
  std::atomic<uint64_t> park_token{0};
  std::atomic<int64_t> deadline{INT64_MAX};  // steady-clock nanoseconds
  std::vector<const void*> listening;         // touched only by whoever steps the warp
  void on_notify(uint64_t token) override;
  void stop_listening();
  ~WarpSlot();
};

// Steps the warps of every running grid on host threads.
class Scheduler {
 public:
  Scheduler(Device* device, const CudaSimConfig& config);
  ~Scheduler();  // aborts what runs and joins the threads

  void add_grid(const std::shared_ptr<Grid>& grid);
  // The host looks at the grid's stream: its parked warps look at memory again.
  void poke(const Grid* grid);
  // A copy engine about to read device memory: it sees what every step that
  // has ended wrote (an acquire of each warp's step flag, which every step
  // releases at its end).
  void observe_steps();
  // A parked warp's wait is over (a notify, a poke, its time).
  void wake(WarpSlot& w, uint64_t token);
  // Ends every grid at once; their ops complete with `error`. Returns the ops.
  std::vector<std::shared_ptr<Op>> abort_all();
  void hold(bool held);
  void trace(bool on);
  std::vector<CudaStepRecord> take_trace();
  CudaSchedStats stats();
  uint64_t clock_ns() const;

 private:
  struct SweepResult {
    bool progress = false;
    unsigned polled = 0;  // idle steps of warps that did not say what they wait for
  };
  void thread_main(unsigned index);
  SweepResult sweep(std::vector<std::shared_ptr<WarpSlot>>& snapshot, unsigned thread, uint64_t& steps);
  // The step's outcome: whether it made progress; `polled` as in SweepResult.
  bool step(WarpSlot& w, unsigned thread, uint64_t& steps, unsigned& polled);
  void park(WarpSlot& w);
  void expire(const std::vector<std::shared_ptr<WarpSlot>>& snapshot);
  int64_t next_deadline(const std::vector<std::shared_ptr<WarpSlot>>& snapshot) const;
  void refresh(std::vector<std::shared_ptr<WarpSlot>>& snapshot, uint64_t& seen);
  // Something changed that sleeping threads must see (all of them, or one).
  void kick(bool all);
  // Until kick() after `seen`, or until `until` (steady-clock nanoseconds);
  // watching for the kick without sleeping until `spin_until` (0: not at all).
  void sleep(uint64_t seen, int64_t until, int64_t spin_until = 0);
  int64_t real_time_of(uint64_t device_ns) const;
  static int64_t now_ns();

  Device* device_;
  CudaSimConfig config_;
  const bool parking_;  // parallel mode: idle warps that say what they wait for are parked
  std::mutex mutex_;
  std::vector<std::shared_ptr<WarpSlot>> warps_;
  uint64_t version_ = 0;
  std::atomic<bool> stop_{false};
  bool held_ = false;
  // Sleeping threads: kick() raises events_ and wakes them. Never held while
  // taking another lock (kick runs inside the memory bus's notify).
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  std::atomic<uint64_t> events_{0};
  std::atomic<unsigned> sleepers_{0};
  static constexpr unsigned kNoSpinner = 0;
  std::atomic<unsigned> spinner_{kNoSpinner};  // a thread watches events_ awake
  std::atomic<bool> holding_{false};  // held_, read by steps without the mutex
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> cursor_{0};
  std::atomic<uint64_t> progress_epoch_{0};
  // Whether each thread is inside a step, each on a line of its own.
  struct alignas(64) InStep {
    std::atomic<bool> busy{false};
  };
  std::unique_ptr<InStep[]> in_step_;
  std::atomic<uint64_t> virtual_ns_{0};
  std::chrono::steady_clock::time_point epoch_;
  uint64_t rng_;
  std::atomic<uint64_t> steps_{0}, sweeps_{0}, idle_sweeps_{0};
  std::mutex trace_mutex_;
  std::atomic<bool> tracing_{false};
  std::vector<CudaStepRecord> trace_;
};

struct HostRegistration {
  uintptr_t host = 0;
  size_t size = 0;
  uintptr_t device = 0;
  void* map_base = nullptr;  // our second mapping (null when aliased)
  size_t map_len = 0;
};

struct FuncAttrs {
  int max_dyn_smem = -1;  // -1: the default (48 KiB less static)
  int carveout = -1;
};

class Device {
 public:
  Device(const CudaDeviceSpec& desc, const CudaSimConfig& config, uint64_t generation);
  ~Device();

  const CudaDeviceSpec desc;
  const CudaSimConfig config;
  const uint64_t generation;  // distinguishes this device's per-thread last errors

  std::mutex mutex;
  std::condition_variable changed;

  // Called with `mutex` held.
  cudaError_t sticky() const { return sticky_; }
  std::atomic<bool> driver_initialised{false};
  bool persistent_active() const;  // a persistent grid is queued or running
  Stream* stream(cudaStream_t s);  // null for an unknown handle; the legacy stream for 0
  std::shared_ptr<Op> enqueue(Stream* s, std::shared_ptr<Op> op, std::unique_lock<std::mutex>& lock);
  void wait_op(const std::shared_ptr<Op>& op, std::unique_lock<std::mutex>& lock);
  bool stream_idle(Stream* s) const;
  // The host looks at the stream: the parked warps of a persistent grid
  // running on it look at memory again (a GPU's warps poll the host's words
  // all the time; here the host's look stands for its stores before it).
  void poke(Stream* s);
  bool all_idle() const;
  bool is_pinned(uintptr_t p, size_t n) const;

  // Called without `mutex`.
  void grid_done(const std::shared_ptr<Op>& op);
  void fault(int error, const std::string& what);
  void set_sticky(cudaError_t error, std::unique_lock<std::mutex>& lock);

  Scheduler& scheduler() { return *scheduler_; }

  // State guarded by `mutex`.
  std::set<Stream*> streams;
  Stream legacy;
  std::map<uintptr_t, size_t> allocations;
  std::map<uintptr_t, HostRegistration> registrations;
  std::unordered_map<const void*, FuncAttrs> func_attrs;
  size_t allocated = 0;
  size_t stack_size = 1024;
  unsigned flags = 0;
  int ctx_refs = 0;
  unsigned next_grid = 1;
  uint64_t next_seq = 1;

  // Fault knobs and the journal (atomics: read without the mutex).
  struct Knob {
    unsigned skip = 0;
    unsigned count = 0;
    int error = 0;
  };
  std::mutex knob_mutex;
  Knob knobs[static_cast<int>(CudaCall::count)];
  std::atomic<uint64_t> calls[static_cast<int>(CudaCall::count)] = {};
  int take_knob(CudaCall c);

 private:
  bool ready(const Op& op, const Stream* s) const;
  void pump(std::unique_lock<std::mutex>& lock);
  void complete(Stream* s, const std::shared_ptr<Op>& op, cudaError_t error);

  cudaError_t sticky_ = cudaSuccess;
  bool closing_ = false;
  std::unique_ptr<Scheduler> scheduler_;
};

// The current device, created with the defaults on first use.
std::shared_ptr<Device> device();
void replace_device(const CudaDeviceSpec& desc, const CudaSimConfig& config);

// Per-thread last error of the runtime.
void set_last_error(const Device& d, cudaError_t e);
cudaError_t take_last_error(const Device& d);

// The threads per block a kernel with this register cap can launch.
int max_threads_for_regs(int regs);

}  // namespace kxsim::cudasim
