// Memory of the CPU device: the ranges device code may touch, registered
// modules (kernels and device variables), and simulated physical memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/cuda/sim_internal.h"

namespace kxsim {
namespace cudasim {

namespace {
constexpr size_t kSnapshotLimit = 64 * 1024;  // larger device variables must start zeroed

size_t page_size() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}
}  // namespace

// Ranges are keyed by their start, so adding one at a known start replaces the old entry. The
// generation rises under the same lock; the per-thread caches in host_address and
// cuda_check_device_access compare it and stop using what they remember.
void RangeSet::add(const DeviceRange& r) {
  std::unique_lock lock(mutex_);
  ranges_[r.start] = r;
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// The generation rises even when nothing starts here, which only costs the caches a fresh lookup.
void RangeSet::remove(uintptr_t start) {
  std::unique_lock lock(mutex_);
  ranges_.erase(start);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// upper_bound gives the first range starting above p, so the one before it is the one to test. The
// whole span must fit in that single range: with a range at 0x1000 of size 0x1000, p = 0x1ff8
// passes for 8 bytes and fails for 9. A length of 0 is tested as one byte.
bool RangeSet::find(uintptr_t p, size_t n, DeviceRange* out) const {
  if (n == 0) n = 1;
  if (p + n < p) return false;
  std::shared_lock lock(mutex_);
  auto it = ranges_.upper_bound(p);
  if (it == ranges_.begin()) return false;
  --it;
  const DeviceRange& r = it->second;
  if (p < r.start || p + n > r.start + r.size) return false;
  if (out) *out = r;
  return true;
}

bool RangeSet::contains(uintptr_t p, size_t n) const { return find(p, n, nullptr); }

RangeSet& ranges() {
  static RangeSet* set = new RangeSet();  // outlives every static destructor that might ask
  return *set;
}

const void* host_address(const void* device) {
  // Warps ask for the same few doorbells and rings over and over.
  struct Seen {
    uint64_t generation = 0;
    uintptr_t start = 0, size = 0, host = 0;
  };
  thread_local Seen seen[4];
  thread_local unsigned next = 0;
  const auto p = reinterpret_cast<uintptr_t>(device);
  // Read before the lookup: if a range changes in between, the new entry carries the old
  // generation and is simply looked up again.
  const uint64_t gen = ranges().generation();
  // The unsigned subtraction also rejects addresses below start, which wrap to huge offsets.
  // Entries not yet filled have size 0 and match nothing.
  for (const Seen& s : seen)
    if (s.generation == gen && p - s.start < s.size) return reinterpret_cast<const void*>(s.host + (p - s.start));
  DeviceRange r;
  if (!ranges().find(p, 1, &r)) return device;
  // Only a host mapping has a second address; in other ranges p comes back unchanged.
  const uintptr_t host = r.kind == RangeKind::host_mapping ? r.host : r.start;
  seen[next++ % 4] = {gen, r.start, r.size, host};
  return reinterpret_cast<const void*>(host + (p - r.start));
}

// The pointer leads into the map, not to a copy, so what it shows changes if the same func is
// registered again.
const KernelEntry* Registry::kernel(const void* func) {
  std::lock_guard lock(mutex);
  auto it = kernels.find(func);
  return it == kernels.end() ? nullptr : &it->second;
}

// Matches the start address of a variable only; an address inside it is not found.
bool Registry::symbol(const void* addr, SymbolEntry* out) {
  std::lock_guard lock(mutex);
  auto it = symbols.find(reinterpret_cast<uintptr_t>(addr));
  if (it == symbols.end()) return false;
  if (out) *out = it->second;
  return true;
}

// The span must lie within one region, even if another follows directly. The copy holds the
// descriptor's number, not a duplicate, so it is good only while the region stays registered.
bool Registry::region_for(uintptr_t p, size_t n, HostRegion* out) {
  std::lock_guard lock(mutex);
  auto it = regions.upper_bound(p);
  if (it == regions.begin()) return false;
  --it;
  const HostRegion& r = it->second;
  if (p < r.host || p + n > r.host + r.len || p + n < p) return false;
  *out = r;
  return true;
}

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Copies in the widest unit that both addresses and the length are multiples of, each unit with
// one atomic load and store, so that a concurrent reader sees no half-written unit. For example,
// 24 bytes between 8-aligned addresses go as three 8-byte words, 20 bytes as five 4-byte words.
// Relaxed order publishes nothing else: callers need their own synchronization.
void copy_memory(void* dst, const void* src, size_t n) {
  auto d = reinterpret_cast<uintptr_t>(dst);
  auto s = reinterpret_cast<uintptr_t>(src);
  if (((d | s | n) & 7) == 0) {
    auto* dw = static_cast<uint64_t*>(dst);
    auto* sw = static_cast<const uint64_t*>(src);
    for (size_t i = 0; i < n / 8; ++i)
      __atomic_store_n(&dw[i], __atomic_load_n(&sw[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
  } else if (((d | s | n) & 3) == 0) {
    auto* dw = static_cast<uint32_t*>(dst);
    auto* sw = static_cast<const uint32_t*>(src);
    for (size_t i = 0; i < n / 4; ++i)
      __atomic_store_n(&dw[i], __atomic_load_n(&sw[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
  } else {
    auto* db = static_cast<uint8_t*>(dst);
    auto* sb = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; ++i)
      __atomic_store_n(&db[i], __atomic_load_n(&sb[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
  }
}

static void zero_memory(uintptr_t start, size_t n) {
  // Whole pages go back to the kernel (they read as zero again without being
  // committed); the partial pages at either end are cleared.
  const size_t pg = page_size();
  // lo rounds the start up and hi rounds the end down. With 4 KiB pages, start 0x1f00 and n 0x2200
  // give lo 0x2000 and hi 0x4000: 0x100 bytes are cleared at each end and two pages are dropped. A
  // range without a whole page has hi <= lo and is cleared directly.
  uintptr_t lo = (start + pg - 1) & ~(pg - 1);
  uintptr_t hi = (start + n) & ~(pg - 1);
  static const std::vector<unsigned char> zeros(pg, 0);
  auto clear = [&](uintptr_t a, uintptr_t b) {
    while (a < b) {
      size_t chunk = std::min<size_t>(b - a, pg);
      copy_memory(reinterpret_cast<void*>(a), zeros.data(), chunk);
      a += chunk;
    }
  };
  if (hi > lo) {
    clear(start, lo);
    if (madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED) != 0) clear(lo, hi);
    clear(hi, start + n);
  } else {
    clear(start, start + n);
  }
}

// An empty snapshot means the variable was larger than kSnapshotLimit when registered, so it goes
// back to zeros instead of saved bytes.
void restore_symbols() {
  std::lock_guard lock(registry().mutex);
  for (auto& [addr, sym] : registry().symbols) {
    if (!sym.initial.empty())
      copy_memory(reinterpret_cast<void*>(addr), sym.initial.data(), sym.size);
    else
      zero_memory(addr, sym.size);
  }
}

}  // namespace cudasim

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// Annotates the host address, so that threads reaching the same memory through different device
// addresses meet on one. Addresses that need no translation are left alone.
void cuda_sync_releasing(const void* device_addr) {
  const void* host = cudasim::host_address(device_addr);
  if (host != device_addr) __tsan_release(const_cast<void*>(host));
}
void cuda_sync_acquired(const void* device_addr) {
  const void* host = cudasim::host_address(device_addr);
  if (host != device_addr) __tsan_acquire(const_cast<void*>(host));
}
#else
void cuda_sync_releasing(const void*) {}
void cuda_sync_acquired(const void*) {}
#endif

using namespace cudasim;

void cuda_register_kernel_entry(const void* func, const CudaKernelInfo& info, CudaKernelBinder bind) {
  std::lock_guard lock(registry().mutex);
  KernelEntry& e = registry().kernels[func];
  e.info = info;
  e.name = info.name ? info.name : "";
  // The caller's string need not outlive the call: info.name is pointed at the entry's own copy,
  // which must therefore be assigned first.
  e.info.name = e.name.c_str();
  e.bind = std::move(bind);
}

// The snapshot is taken here, so the variable must still hold its initial value when it is
// registered.
void cuda_register_symbol(const void* addr, size_t size, const char* name) {
  SymbolEntry e;
  e.size = size;
  e.name = name ? name : "";
  if (size <= kSnapshotLimit) {
    e.initial.resize(size);
    copy_memory(e.initial.data(), addr, size);
  }
  {
    std::lock_guard lock(registry().mutex);
    registry().symbols[reinterpret_cast<uintptr_t>(addr)] = std::move(e);
  }
  // Added last, so that an address that passes the range check already has its registry entry.
  ranges().add({reinterpret_cast<uintptr_t>(addr), size, RangeKind::symbol, false});
}

int cuda_register_host_region(void* host, size_t len, int fd, off_t fd_offset) {
  const size_t pg = page_size();
  auto h = reinterpret_cast<uintptr_t>(host);
  if (!host || len == 0 || fd < 0 || fd_offset < 0 || (h & (pg - 1)) ||
      (static_cast<size_t>(fd_offset) & (pg - 1)) || h + len < h)
    return -EINVAL;
  std::lock_guard lock(registry().mutex);
  auto& regions = registry().regions;
  // Registered regions do not overlap, so only the neighbours on either side of h can collide.
  // Beside a region at 0x10000 of length 0x4000, a new one at 0x14000 is accepted and one at
  // 0x13000 gets -EEXIST.
  auto it = regions.lower_bound(h);
  if (it != regions.end() && it->second.host < h + len) return -EEXIST;
  if (it != regions.begin() && std::prev(it)->second.host + std::prev(it)->second.len > h)
    return -EEXIST;
  // The region keeps its own descriptor, so the caller may close fd afterwards;
  // cuda_unregister_host_region closes the duplicate.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return -errno;
  regions[h] = HostRegion{h, len, own, fd_offset};
  return 0;
}

int cuda_unregister_host_region(void* host) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().regions.find(reinterpret_cast<uintptr_t>(host));
  if (it == registry().regions.end()) return -ENOENT;
  close(it->second.fd);
  registry().regions.erase(it);
  return 0;
}

bool cuda_is_device_range(const void* p, size_t n) {
  return ranges().contains(reinterpret_cast<uintptr_t>(p), n);
}

void cuda_check_device_access(const void* p, size_t n) {
  // One range per thread is remembered: device code mostly forms pointers into
  // the same few buffers one after another.
  thread_local uint64_t seen_generation = 0;
  thread_local uintptr_t lo = 0, hi = 0;
  auto a = reinterpret_cast<uintptr_t>(p);
  size_t len = n ? n : 1;
  uint64_t g = ranges().generation();
  // The last test catches a + len wrapping past zero, which would otherwise pass as a small end
  // address.
  if (g == seen_generation && a >= lo && a + len <= hi && a + len > a) return;
  DeviceRange r;
  if (ranges().find(a, len, &r)) {
    seen_generation = g;
    lo = r.start;
    hi = r.start + r.size;
    return;
  }
  char what[160];
  std::snprintf(what, sizeof what, "illegal address 0x%" PRIxPTR " (%zu bytes): not device memory", a, n);
  // Thrown from device code, this ends up in Scheduler::step, which adds the kernel, block and
  // warp and reports the fault to the device.
  throw DeviceFault(cudaErrorIllegalAddress, what);
}

}  // namespace kxsim
