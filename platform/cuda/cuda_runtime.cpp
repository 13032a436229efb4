// The CUDA runtime and driver calls of cuda_decls.h, served by the CPU device.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/cuda/sim_internal.h"

using namespace kxsim;
using namespace kxsim::cudasim;

namespace {

// Asked of the system once and cached. The rounding masks in this file rely on the result being a
// power of two.
size_t page_size() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

// Records the error for a later cudaGetLastError and hands it back, so a caller can fail in a
// single return statement.
cudaError_t fail(Device& d, cudaError_t e) {
  set_last_error(d, e);
  return e;
}

// The preamble of every runtime call: the current device, a fault knob.
#define KX_RUNTIME_CALL(call)                                                   \
  std::shared_ptr<Device> dev_ptr = device();                                   \
  Device& dev = *dev_ptr;                                                       \
  dev.driver_initialised.store(true, std::memory_order_relaxed);                \
  if (int knob = dev.take_knob(CudaCall::call)) return fail(dev, static_cast<cudaError_t>(knob))

// Expects `dev` from KX_RUNTIME_CALL in scope. Calls that wait use it a second time, because a
// kernel can fault while they are blocked.
#define KX_STICKY_CHECK()                                  \
  do {                                                     \
    if (dev.sticky() != cudaSuccess) return fail(dev, dev.sticky()); \
  } while (0)

// Whether p names device memory; `aliased` ranges are both.
struct Side {
  // Set only when the whole span was found in a range, not just its first byte.
  bool device = false;
  // Marks host memory registered in place, where one address serves both views; the copy checks
  // accept it on either side.
  bool aliased = false;
  bool partial = false;  // starts in device memory but runs past its end
};

// Looks up the whole span first, then just its first byte to tell "runs off the end" from "not
// device memory". For a 12293-byte allocation, 16 bytes at offset 12288 fail the first lookup and
// pass the second, so the side is partial.
Side classify(const void* p, size_t n) {
  Side s;
  DeviceRange r;
  auto a = reinterpret_cast<uintptr_t>(p);
  if (ranges().find(a, n, &r)) {
    s.device = true;
    s.aliased = r.aliased;
  } else if (ranges().find(a, 1, &r)) {
    s.partial = true;
  }
  return s;
}

// The checks CUDA makes of a copy's pointers against its direction.
cudaError_t check_copy(void* dst, const void* src, size_t n, cudaMemcpyKind kind) {
  // The cast to unsigned turns a negative kind into a large number, so one comparison rejects both
  // ends.
  if (static_cast<unsigned>(kind) > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
  Side d = classify(dst, n);
  Side s = classify(src, n);
  // A span that leaves its device range is refused for every direction, cudaMemcpyDefault
  // included.
  if (d.partial || s.partial) return cudaErrorInvalidValue;
  // Plain host memory passes, and so does an aliased range; cudaMalloc memory and a separately
  // mapped device view do not.
  auto host_ok = [](const Side& x) { return !x.device || x.aliased; };
  switch (kind) {
    case cudaMemcpyHostToHost: return host_ok(d) && host_ok(s) ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyHostToDevice: return d.device && host_ok(s) ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyDeviceToHost: return s.device && host_ok(d) ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyDeviceToDevice: return d.device && s.device ? cudaSuccess : cudaErrorInvalidValue;
    // Only cudaMemcpyDefault gets here: the direction follows from the pointers, so any pair that
    // is not partial is accepted.
    default: return cudaSuccess;
  }
}

// A copy on the legacy default stream, waited for.
cudaError_t sync_copy(Device& dev, void* dst, const void* src, size_t n, std::unique_lock<std::mutex>& lock) {
  // Waiting on the legacy stream behind a persistent grid would never end, so the copy is refused
  // up front.
  if (dev.persistent_active()) return fail(dev, cudaErrorNotPermitted);
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::copy;
  op->dst = dst;
  op->src = src;
  op->n = n;
  // The caller's lock is passed by reference through both calls, and the shared_ptr keeps the op
  // alive so its error can be read after the wait.
  dev.enqueue(&dev.legacy, op, lock);
  dev.wait_op(op, lock);
  // A device-wide fault takes precedence over the copy's own result.
  if (dev.sticky() != cudaSuccess) return fail(dev, dev.sticky());
  return op->error == cudaSuccess ? cudaSuccess : fail(dev, op->error);
}

}  // namespace

extern "C" {

cudaError_t cudaSetDevice(int device_ordinal) {
  KX_RUNTIME_CALL(SetDevice);
  // The lock is declared after the preamble's shared_ptr and so is released first; the mutex
  // cannot outlive its Device. Other calls here follow the same order.
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  // There is a single simulated device, so 0 is the only valid ordinal.
  if (device_ordinal != 0) return fail(dev, cudaErrorInvalidDevice);
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  KX_RUNTIME_CALL(SetDeviceFlags);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  // Any bit above the low five is refused, and the stored flags then stay as they were.
  if (flags & ~0x1Fu) return fail(dev, cudaErrorInvalidValue);
  dev.flags = flags;
  return cudaSuccess;
}

// Reads the device description without taking the mutex or checking the sticky error, so it still
// answers after a kernel has faulted.
cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device_ordinal) {
  KX_RUNTIME_CALL(GetDeviceProperties);
  if (!prop) return fail(dev, cudaErrorInvalidValue);
  if (device_ordinal != 0) return fail(dev, cudaErrorInvalidDevice);
  const CudaDeviceSpec& s = dev.desc;
  // Fields not filled in below read as zero. It also terminates the name, since strncpy writes at
  // most all but the last byte.
  std::memset(prop, 0, sizeof *prop);
  std::strncpy(prop->name, s.name.c_str(), sizeof prop->name - 1);
  // Copies the full size of the destination, so the described uuid must hold at least that many
  // bytes.
  std::memcpy(prop->uuid.bytes, s.uuid.data(), sizeof prop->uuid.bytes);
  prop->totalGlobalMem = s.total_mem;
  prop->sharedMemPerBlock = s.shared_mem_per_block;
  prop->regsPerBlock = 65536;
  // The warp size and the 1024-thread block limit are fixed, not taken from the description;
  // cudaLaunchKernel divides and checks by the same numbers.
  prop->warpSize = 32;
  prop->maxThreadsPerBlock = 1024;
  prop->major = s.cc_major;
  prop->minor = s.cc_minor;
  prop->multiProcessorCount = s.multiprocessors;
  prop->canMapHostMemory = 1;
  prop->pciBusID = s.pci_bus;
  prop->pciDeviceID = s.pci_device;
  prop->pciDomainID = s.pci_domain;
  prop->tccDriver = s.tcc_driver ? 1 : 0;
  prop->unifiedAddressing = 1;
  prop->sharedMemPerBlockOptin = s.shared_mem_per_block_optin;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* driverVersion) {
  KX_RUNTIME_CALL(DriverGetVersion);
  if (!driverVersion) return fail(dev, cudaErrorInvalidValue);
  *driverVersion = dev.desc.driver_version;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetLimit(size_t* pValue, enum cudaLimit limit) {
  KX_RUNTIME_CALL(DeviceGetLimit);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  if (!pValue) return fail(dev, cudaErrorInvalidValue);
  // The stack size is the one limit kept; cudaDeviceSetLimit stores it and this call reads it
  // back.
  if (limit != cudaLimitStackSize) return fail(dev, cudaErrorUnsupportedLimit);
  *pValue = dev.stack_size;
  return cudaSuccess;
}

cudaError_t cudaDeviceSetLimit(enum cudaLimit limit, size_t value) {
  KX_RUNTIME_CALL(DeviceSetLimit);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  if (limit != cudaLimitStackSize) return fail(dev, cudaErrorUnsupportedLimit);
  // Stored as given, with no rounding or clamping, so the getter returns exactly this value.
  dev.stack_size = value;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device_ordinal) {
  KX_RUNTIME_CALL(DeviceGetAttribute);
  if (!value) return fail(dev, cudaErrorInvalidValue);
  if (device_ordinal != 0) return fail(dev, cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(dev.desc.shared_mem_per_block); break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin:
      *value = static_cast<int>(dev.desc.shared_mem_per_block_optin);
      break;
    // An attribute outside the two above fails and leaves *value untouched.
    default: return fail(dev, cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  KX_RUNTIME_CALL(DeviceSynchronize);
  std::unique_lock lock(dev.mutex);
  // The wait gives up the mutex so that work can finish. A sticky error also ends it, because a
  // faulted device need not become idle.
  dev.changed.wait(lock, [&] { return dev.all_idle() || dev.sticky() != cudaSuccess; });
  KX_STICKY_CHECK();
  return cudaSuccess;
}

// Skips the usual preamble: no fault knob is taken here, and the call does not mark the driver as
// initialised.
cudaError_t cudaGetLastError(void) {
  auto d = device();
  std::lock_guard lock(d->mutex);
  // The sticky error is returned without being taken, so repeated calls keep reporting it until
  // the device is reset.
  if (d->sticky() != cudaSuccess) return d->sticky();
  return take_last_error(*d);
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorUnsupportedLimit: return "limit is not supported on this architecture";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorAssert: return "device-side assert triggered";
    case cudaErrorHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case cudaErrorHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotPermitted: return "operation not permitted";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
  }
  // Reached for a value with no case above, such as an integer cast to the enum.
  return "unrecognized error code";
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  KX_RUNTIME_CALL(Malloc);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  if (!devPtr) return fail(dev, cudaErrorInvalidValue);
  // No mapping and no bookkeeping for an empty request; the null it yields is a valid argument to
  // cudaFree.
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  // Rounds up to whole pages: with 4096-byte pages, 12293 + 4095 = 16388, and masking the low bits
  // gives 16384.
  size_t len = (size + page_size() - 1) & ~(page_size() - 1);
  // A size near the top of size_t wraps to a small len, which the first test catches. The quota is
  // charged in whole pages, not requested bytes.
  if (len < size || dev.allocated + len > dev.desc.total_mem) return fail(dev, cudaErrorMemoryAllocation);
  // MAP_NORESERVE lets a huge allocation succeed without setting memory aside; pages are supplied
  // when first touched.
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return fail(dev, cudaErrorMemoryAllocation);
  // Two sizes are kept on purpose: the page-rounded length for munmap and the quota, and the
  // requested size in the range table, so that a copy past the requested end is refused.
  dev.allocations[reinterpret_cast<uintptr_t>(p)] = len;
  dev.allocated += len;
  ranges().add({reinterpret_cast<uintptr_t>(p), size, RangeKind::malloc, false});
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  KX_RUNTIME_CALL(Free);
  std::unique_lock lock(dev.mutex);
  KX_STICKY_CHECK();
  if (!devPtr) return cudaSuccess;
  // Only the exact pointer returned by cudaMalloc matches; an interior pointer is an invalid
  // value.
  auto it = dev.allocations.find(reinterpret_cast<uintptr_t>(devPtr));
  if (it == dev.allocations.end()) return fail(dev, cudaErrorInvalidValue);
  // cudaFree waits for the device to be idle; under a persistent grid it never would.
  if (dev.persistent_active()) return fail(dev, cudaErrorNotPermitted);
  dev.changed.wait(lock, [&] { return dev.all_idle() || dev.sticky() != cudaSuccess; });
  KX_STICKY_CHECK();
  // The mutex was released during the wait, so another thread may have freed the same pointer. The
  // old iterator cannot be trusted and the lookup is repeated.
  it = dev.allocations.find(reinterpret_cast<uintptr_t>(devPtr));
  if (it == dev.allocations.end()) return fail(dev, cudaErrorInvalidValue);
  // The range goes first so the address stops counting as device memory before its pages
  // disappear. The map entry goes last, since the steps before it still read its length.
  ranges().remove(it->first);
  munmap(devPtr, it->second);
  dev.allocated -= it->second;
  dev.allocations.erase(it);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  KX_RUNTIME_CALL(Memcpy);
  std::unique_lock lock(dev.mutex);
  KX_STICKY_CHECK();
  if (cudaError_t e = check_copy(dst, src, count, kind)) return fail(dev, e);
  // Checked after the pointers and direction, so an empty copy with an invalid kind still fails.
  if (count == 0) return cudaSuccess;
  return sync_copy(dev, dst, src, count, lock);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream) {
  KX_RUNTIME_CALL(MemcpyAsync);
  std::unique_lock lock(dev.mutex);
  KX_STICKY_CHECK();
  Stream* s = dev.stream(stream);
  if (!s) return fail(dev, cudaErrorInvalidResourceHandle);
  if (cudaError_t e = check_copy(dst, src, count, kind)) return fail(dev, e);
  if (count == 0) return cudaSuccess;
  // Only the legacy stream is refused while a persistent grid runs; copies on other streams may
  // still be queued.
  if (s->legacy && dev.persistent_active()) return fail(dev, cudaErrorNotPermitted);
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::copy;
  op->dst = dst;
  op->src = src;
  op->n = count;
  // Pageable host memory makes the copy synchronous, as CUDA stages it.
  bool dst_dev = classify(dst, count).device, src_dev = classify(src, count).device;
  // Each side must be device memory or fully pinned host memory for the call to return early. A
  // copy from a plain std::vector fails the test for its source and is waited for below.
  bool async = (dst_dev || dev.is_pinned(reinterpret_cast<uintptr_t>(dst), count)) &&
               (src_dev || dev.is_pinned(reinterpret_cast<uintptr_t>(src), count));
  dev.enqueue(s, op, lock);
  if (!async) {
    dev.wait_op(op, lock);
    // The device may have faulted while this call waited, so the sticky error is looked at once
    // more.
    KX_STICKY_CHECK();
  }
  return cudaSuccess;
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  KX_RUNTIME_CALL(HostRegister);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  if (!ptr || size == 0 || (flags & ~0xFu)) return fail(dev, cudaErrorInvalidValue);
  auto h = reinterpret_cast<uintptr_t>(ptr);
  // Refuses a range that wraps past the top of the address space, which would defeat the overlap
  // comparisons below.
  if (h + size < h) return fail(dev, cudaErrorInvalidValue);
  // Registrations are keyed by host start and never overlap, so checking the two neighbours is
  // enough: the first one at or after h must start at or beyond the new end, and the one before
  // must end by h. With 100 bytes registered at 1000, a request at 1040 is caught by the second
  // test.
  auto next = dev.registrations.lower_bound(h);
  if (next != dev.registrations.end() && next->second.host < h + size)
    return fail(dev, cudaErrorHostMemoryAlreadyRegistered);
  if (next != dev.registrations.begin() && std::prev(next)->second.host + std::prev(next)->second.size > h)
    return fail(dev, cudaErrorHostMemoryAlreadyRegistered);

  HostRegistration r;
  r.host = h;
  r.size = size;
  HostRegion region;
  // Memory in a known region is backed by a file descriptor, which is what allows a second mapping
  // of it.
  if (registry().region_for(h, size, &region)) {
    // The same pages once more, at another address: the device's view.
    const size_t pg = page_size();
    // mmap works in whole pages, so the span is widened outward. With 4096-byte pages, h = 0x5040
    // and size = 0x2000 give lo = 0x5000 and hi = 0x8000: three pages for two pages' worth of
    // bytes.
    uintptr_t lo = h & ~(pg - 1);
    uintptr_t hi = (h + size + pg - 1) & ~(pg - 1);
    // MAP_SHARED is essential: with a private mapping, writes through one address would not show
    // at the other. The file offset is the region's own plus the distance from the region's start
    // to lo.
    void* m = mmap(nullptr, hi - lo, PROT_READ | PROT_WRITE, MAP_SHARED, region.fd,
                   region.offset + static_cast<off_t>(lo - region.host));
    if (m == MAP_FAILED) return fail(dev, cudaErrorMemoryAllocation);
    r.map_base = m;
    r.map_len = hi - lo;
    // Puts back the offset within the page that rounding removed; in the example above the device
    // address is m + 0x40.
    r.device = reinterpret_cast<uintptr_t>(m) + (h - lo);
  } else {
    if (dev.config.strict_host_register) return fail(dev, cudaErrorInvalidValue);
    // No second mapping is made: the device address equals the host address, and map_base stays
    // null, which the range entry below and cudaHostUnregister both read as "in place".
    r.device = h;
  }
  // The range is aliased exactly when there is no separate mapping. A separately mapped view
  // counts as device memory only, while its host address stays plain host memory.
  ranges().add({r.device, size, RangeKind::host_mapping, r.map_base == nullptr, h});
  dev.registrations[h] = r;
  return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
  KX_RUNTIME_CALL(HostGetDevicePointer);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  if (!pDevice || flags != 0) return fail(dev, cudaErrorInvalidValue);
  auto h = reinterpret_cast<uintptr_t>(pHost);
  // upper_bound finds the first registration that starts after h, so the one before it is the only
  // candidate to contain h. If there is none before it, h lies below every registration.
  auto it = dev.registrations.upper_bound(h);
  if (it == dev.registrations.begin()) return fail(dev, cudaErrorInvalidValue);
  --it;
  // The end is exclusive: a pointer one past the last registered byte is refused.
  if (h >= it->second.host + it->second.size) return fail(dev, cudaErrorInvalidValue);
  *pDevice = reinterpret_cast<void*>(it->second.device + (h - it->second.host));
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  KX_RUNTIME_CALL(HostUnregister);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  // Needs the exact address given to cudaHostRegister; an interior pointer is not found.
  auto it = dev.registrations.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == dev.registrations.end()) return fail(dev, cudaErrorHostMemoryNotRegistered);
  ranges().remove(it->second.device);
  // Unmaps the whole page-rounded span, not just the registered bytes. Memory registered in place
  // has no mapping of its own and is left alone.
  if (it->second.map_base) munmap(it->second.map_base, it->second.map_len);
  dev.registrations.erase(it);
  return cudaSuccess;
}

cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol) {
  KX_RUNTIME_CALL(GetSymbolAddress);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  if (!devPtr) return fail(dev, cudaErrorInvalidValue);
  // The registry is asked only whether the symbol exists; its device address is the host
  // variable's own.
  if (!registry().symbol(symbol, nullptr)) return fail(dev, cudaErrorInvalidSymbol);
  *devPtr = const_cast<void*>(symbol);
  return cudaSuccess;
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               enum cudaMemcpyKind kind) {
  KX_RUNTIME_CALL(MemcpyToSymbol);
  std::unique_lock lock(dev.mutex);
  KX_STICKY_CHECK();
  SymbolEntry sym;
  if (!registry().symbol(symbol, &sym)) return fail(dev, cudaErrorInvalidSymbol);
  // The symbol is the destination, so only directions that can end in device memory are allowed.
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return fail(dev, cudaErrorInvalidMemcpyDirection);
  // Compares against the space left instead of adding offset and count, which could wrap. For a
  // 64-byte symbol and offset 60, a count of 8 exceeds the remaining 4.
  if (offset > sym.size || count > sym.size - offset) return fail(dev, cudaErrorInvalidValue);
  void* dst = static_cast<char*>(const_cast<void*>(symbol)) + offset;
  // The symbol's bounds are settled by now; this mainly tests whether the source fits the
  // direction.
  if (cudaError_t e = check_copy(dst, src, count, kind)) return fail(dev, e);
  if (count == 0) return cudaSuccess;
  return sync_copy(dev, dst, src, count, lock);
}

cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
  KX_RUNTIME_CALL(StreamCreate);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  if (!pStream) return fail(dev, cudaErrorInvalidValue);
  // The handle given out is the Stream's own address. The device's set holds it as a raw pointer,
  // so removing it there must be paired with a delete.
  auto* s = new Stream();
  dev.streams.insert(s);
  *pStream = reinterpret_cast<cudaStream_t>(s);
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  KX_RUNTIME_CALL(StreamDestroy);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  // A null handle is turned away here without asking dev.stream, so it cannot be used to destroy a
  // default stream.
  Stream* s = stream ? dev.stream(stream) : nullptr;
  if (!s) return fail(dev, cudaErrorInvalidResourceHandle);
  // Work still queued runs to its end; the stream goes when it has.
  s->destroyed = true;
  // Deleting right away is possible only with an empty queue; otherwise the destroyed flag marks
  // the stream for removal later.
  if (s->ops.empty()) {
    dev.streams.erase(s);
    delete s;
  }
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  KX_RUNTIME_CALL(StreamSynchronize);
  std::unique_lock lock(dev.mutex);
  KX_STICKY_CHECK();
  Stream* s = dev.stream(stream);
  if (!s) return fail(dev, cudaErrorInvalidResourceHandle);
  if (s->legacy) {
    if (dev.persistent_active()) return fail(dev, cudaErrorNotPermitted);
    // On the legacy stream an empty op is queued as a marker, and the call waits until it has been
    // completed.
    auto marker = std::make_shared<Op>();
    dev.enqueue(s, marker, lock);
    dev.wait_op(marker, lock);
  } else {
    // Ops in a stream run in order, so waiting for the last one covers all before it. Work queued
    // after this point is not waited for, and the shared_ptr copy keeps the op alive meanwhile.
    std::shared_ptr<Op> last = s->ops.empty() ? nullptr : s->ops.back();
    dev.poke(s);
    if (last) dev.wait_op(last, lock);
  }
  // Kernel faults surface here: launching reports success, and the sticky error set while the
  // kernel ran is returned after the wait.
  KX_STICKY_CHECK();
  return cudaSuccess;
}

// Answers from the current state and does not wait for queued work.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  KX_RUNTIME_CALL(StreamQuery);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  Stream* s = dev.stream(stream);
  if (!s) return fail(dev, cudaErrorInvalidResourceHandle);
  dev.poke(s);
  return dev.stream_idle(s) ? cudaSuccess : cudaErrorNotReady;  // not ready is no error
}

cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
  KX_RUNTIME_CALL(FuncSetAttribute);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  const KernelEntry* k = registry().kernel(func);
  if (!k) return fail(dev, cudaErrorInvalidDeviceFunction);
  // Creates an entry if the function had none, even when the value is then refused; readers must
  // therefore cope with entries that have nothing set.
  FuncAttrs& a = dev.func_attrs[func];
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      // Dynamic and static shared memory come out of one budget, so their sum is held to the
      // opt-in maximum. A negative value is refused because max_dyn_smem reads it as "not set".
      if (value < 0 || static_cast<size_t>(value) + k->info.static_smem > dev.desc.shared_mem_per_block_optin)
        return fail(dev, cudaErrorInvalidValue);
      a.max_dyn_smem = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // Allows a percentage or -1, the value cudaFuncGetAttributes reports for a function with no
      // entry.
      if (value < -1 || value > 100) return fail(dev, cudaErrorInvalidValue);
      a.carveout = value;
      return cudaSuccess;
  }
  return fail(dev, cudaErrorInvalidValue);
}

namespace {
// A value set through cudaFuncSetAttribute wins; otherwise it is the default per-block limit less
// the kernel's static use. With a limit of 49152 and 1024 static bytes, 48128 remain. Static use
// above the limit gives 0, where the unsigned subtraction would wrap.
int max_dyn_smem(const Device& dev, const KernelEntry& k, const void* func) {
  auto it = dev.func_attrs.find(func);
  if (it != dev.func_attrs.end() && it->second.max_dyn_smem >= 0) return it->second.max_dyn_smem;
  size_t dflt = dev.desc.shared_mem_per_block;
  return static_cast<int>(dflt > k.info.static_smem ? dflt - k.info.static_smem : 0);
}
}  // namespace

cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func) {
  KX_RUNTIME_CALL(FuncGetAttributes);
  std::lock_guard lock(dev.mutex);
  KX_STICKY_CHECK();
  if (!attr) return fail(dev, cudaErrorInvalidValue);
  const KernelEntry* k = registry().kernel(func);
  if (!k) return fail(dev, cudaErrorInvalidDeviceFunction);
  std::memset(attr, 0, sizeof *attr);
  attr->sharedSizeBytes = k->info.static_smem;
  // The same function bounds the block size in cudaLaunchKernel, so a block within the reported
  // count is not refused for its registers.
  attr->maxThreadsPerBlock = max_threads_for_regs(k->info.max_regs);
  attr->numRegs = k->info.max_regs;
  // Major and minor are packed as two decimal digits: 8 and 6 become 86.
  attr->ptxVersion = dev.desc.cc_major * 10 + dev.desc.cc_minor;
  attr->binaryVersion = attr->ptxVersion;
  attr->maxDynamicSharedSizeBytes = max_dyn_smem(dev, *k, func);
  auto it = dev.func_attrs.find(func);
  attr->preferredShmemCarveout = it == dev.func_attrs.end() ? -1 : it->second.carveout;
  return cudaSuccess;
}

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                             cudaStream_t stream) {
  KX_RUNTIME_CALL(LaunchKernel);
  std::unique_lock lock(dev.mutex);
  KX_STICKY_CHECK();
  const KernelEntry* k = registry().kernel(func);
  if (!k) return fail(dev, cudaErrorInvalidDeviceFunction);
  // Widening the first factor makes the products 64-bit; in 32 bits a 65536 by 65536 grid would
  // wrap to 0 and look empty.
  uint64_t blocks = uint64_t{gridDim.x} * gridDim.y * gridDim.z;
  uint64_t threads = uint64_t{blockDim.x} * blockDim.y * blockDim.z;
  if (blocks == 0 || gridDim.x > 0x7fffffffu || gridDim.y > 65535 || gridDim.z > 65535 || threads == 0 ||
      threads > 1024 || blockDim.x > 1024 || blockDim.y > 1024 || blockDim.z > 64)
    return fail(dev, cudaErrorInvalidConfiguration);
  // A block within the general 1024-thread limit can still be too large for a kernel that uses
  // many registers, and that has its own error code.
  if (threads > static_cast<uint64_t>(max_threads_for_regs(k->info.max_regs)))
    return fail(dev, cudaErrorLaunchOutOfResources);
  // Two separate bounds: the kernel's current dynamic limit, which is the default unless raised by
  // cudaFuncSetAttribute, and the opt-in maximum for static and dynamic memory together.
  if (sharedMem > static_cast<size_t>(max_dyn_smem(dev, *k, func)) ||
      sharedMem + k->info.static_smem > dev.desc.shared_mem_per_block_optin)
    return fail(dev, cudaErrorInvalidValue);
  Stream* s = dev.stream(stream);
  if (!s) return fail(dev, cudaErrorInvalidResourceHandle);
  if (s->legacy && dev.persistent_active()) return fail(dev, cudaErrorNotPermitted);

  auto grid = std::make_shared<Grid>();
  grid->id = dev.next_grid++;
  grid->kernel = k;
  grid->call = k->bind(args);
  grid->blocks = static_cast<unsigned>(blocks);
  grid->block_threads = static_cast<unsigned>(threads);
  // Rounds up so that a partly filled warp counts: 32 threads make 1 warp, 33 make 2.
  grid->warps_per_block = static_cast<unsigned>((threads + 31) / 32);
  grid->dyn_smem = sharedMem;
  if (sharedMem > 0) {
    // Shared memory starts out as garbage on a GPU; a fixed pattern here.
    for (unsigned b = 0; b < grid->blocks; ++b) {
      // Every block gets its own buffer, appended in block order, so its index is the block
      // number. Large grids with dynamic memory pay for all of them at launch.
      grid->smem.emplace_back(new unsigned char[sharedMem]);
      std::memset(grid->smem.back().get(), 0xA5, sharedMem);
    }
  }
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::kernel;
  op->grid = grid;
  op->persistent = k->info.persistent;
  grid->op = op;
  // Success means only that the grid was queued; faults in the kernel reach the caller through
  // later calls.
  dev.enqueue(s, op, lock);
  return cudaSuccess;
}

// ---- driver API ----

CUresult cuDeviceGet(CUdevice* device_out, int ordinal) {
  auto d = device();
  // Driver calls return errors directly and do not go through fail, so a failure here does not
  // alter what cudaGetLastError reports.
  if (int knob = d->take_knob(CudaCall::DeviceGet)) return static_cast<CUresult>(knob);
  // The preamble of the runtime calls sets this flag, so a driver call made before any of them
  // reports an uninitialised driver.
  if (!d->driver_initialised.load()) return CUDA_ERROR_NOT_INITIALIZED;
  if (!device_out) return CUDA_ERROR_INVALID_VALUE;
  if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
  *device_out = 0;
  return CUDA_SUCCESS;
}

// The address of a static char serves as an opaque handle: non-null, the same on every call, and
// not to be dereferenced.
static CUctx_st* primary_context() {
  static char the_context;
  return reinterpret_cast<CUctx_st*>(&the_context);
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev_ordinal) {
  auto d = device();
  if (int knob = d->take_knob(CudaCall::DevicePrimaryCtxRetain)) return static_cast<CUresult>(knob);
  if (!d->driver_initialised.load()) return CUDA_ERROR_NOT_INITIALIZED;
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  if (dev_ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
  std::lock_guard lock(d->mutex);
  // The cast relies on the runtime and driver enums using the same number for the sticky error.
  if (d->sticky() != cudaSuccess) return static_cast<CUresult>(d->sticky());
  // Each retain hands out the same context and needs its own cuDevicePrimaryCtxRelease.
  ++d->ctx_refs;
  *pctx = primary_context();
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease(CUdevice dev_ordinal) {
  auto d = device();
  if (int knob = d->take_knob(CudaCall::DevicePrimaryCtxRelease)) return static_cast<CUresult>(knob);
  if (!d->driver_initialised.load()) return CUDA_ERROR_NOT_INITIALIZED;
  if (dev_ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
  std::lock_guard lock(d->mutex);
  // Without this test an extra release would take the count below zero. No sticky check is made,
  // so references can still be dropped after a fault.
  if (d->ctx_refs == 0) return CUDA_ERROR_INVALID_CONTEXT;
  --d->ctx_refs;
  return CUDA_SUCCESS;
}

CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
  auto d = device();
  if (int knob = d->take_knob(CudaCall::PointerGetAttribute)) return static_cast<CUresult>(knob);
  if (!d->driver_initialised.load()) return CUDA_ERROR_NOT_INITIALIZED;
  if (!data || attribute != CU_POINTER_ATTRIBUTE_P2P_TOKENS) return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard lock(d->mutex);
  if (d->sticky() != cudaSuccess) return static_cast<CUresult>(d->sticky());
  // Tokens exist only for cudaMalloc memory.
  auto it = d->allocations.upper_bound(static_cast<uintptr_t>(ptr));
  // The candidate is the last allocation starting at or below ptr; if none does, ptr is not
  // cudaMalloc memory.
  if (it == d->allocations.begin()) return CUDA_ERROR_INVALID_VALUE;
  --it;
  // The length here is the page-rounded one, so with 4096-byte pages a pointer 12300 bytes into a
  // 12293-byte allocation still counts as inside.
  if (ptr >= it->first + it->second) return CUDA_ERROR_INVALID_VALUE;
  // Checked after the pointer, so a bad pointer is an invalid value even on a device without
  // tokens.
  if (!d->desc.p2p_tokens) return CUDA_ERROR_NOT_SUPPORTED;
  auto* t = static_cast<CUDA_POINTER_ATTRIBUTE_P2P_TOKENS*>(data);
  // Built from the allocation's base and not from ptr, so every pointer into one allocation gets
  // the same token.
  t->p2pToken = 0x6b78000000000000ull | (it->first >> 12);
  t->vaSpaceToken = static_cast<unsigned>(d->generation);
  return CUDA_SUCCESS;
}

}  // extern "C"
