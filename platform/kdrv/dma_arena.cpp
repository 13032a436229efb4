/*
 * Lays out a fake physical address space over one shared-memory file and turns its addresses into
 * host pointers. create() first gives every region its place with a running cursor; only then is
 * the total known, so the file is sized, mapped and its page-address tables filled last. The
 * regions stay fixed from then on, so lookups take no lock, while the mapping records and their
 * counter change under mu_. map() hands out pointers into the one existing mapping and records
 * them; unmap() only drops such a record.
 */
#include "platform/kdrv/dma_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/kdrv/kdrv_abi.h"

namespace kxsim {
namespace {

// a need not be a power of two, but it must not be zero, as it divides. align_up(4097, 4096) gives
// 8192.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// The cursor is an offset from kArenaPhysBase that moves forward, which keeps regions_ in the
// ascending order find() searches by. Bytes skipped for alignment belong to no region: after the
// 4096-byte IPC page the first 64 KiB block starts at offset 65536, and find() refuses the 61440
// bytes between.
uint64_t DmaArena::add_region(uint64_t& cursor, uint64_t len, uint64_t align, RegionKind kind, uint32_t index) {
  cursor = align_up(cursor, align);
  regions_.push_back({kArenaPhysBase + cursor, len, kind, index});
  cursor += len;
  return kArenaPhysBase + cursor - len;
}

std::shared_ptr<DmaArena> DmaArena::create(const ArenaLayout& layout) {
  using namespace kdrv::prealloc;
  if (layout.pool_nodes.size() > kdrv::pool::kMaxNodes) {
    spdlog::error("kxsim arena: {} pool nodes, at most 128", layout.pool_nodes.size());
    return nullptr;
  }
  std::shared_ptr<DmaArena> a(new DmaArena());
  a->layout_ = layout;
  uint64_t cur = 0;
  a->prealloc_.resize(kUsedEntries);
  auto block = [&](uint32_t entry, uint32_t size) {
    a->prealloc_[entry] = a->add_region(cur, size, size, RegionKind::PreallocBlock, entry);
  };
  block(kIpcPage, kPageBlockSize);
  for (uint32_t i = 0; i < kDgSqCount; ++i) block(kDgSqFirst + i, kDgSqSize);
  for (uint32_t i = 0; i < kDgCqCount; ++i) block(kDgCqFirst + i, kDgCqSize);
  for (uint32_t i = 0; i < kPdSqCount; ++i) block(kPdSqFirst + i, kPdSqSize);
  for (uint32_t i = 0; i < kPdCqCount; ++i) block(kPdCqFirst + i, kPdCqSize);
  for (uint32_t i = 0; i < kDblfwCount; ++i) block(kDblfwFirst + i, kPageBlockSize);
  for (uint32_t i = 0; i < kDgDoorbellCount; ++i) block(kDgDoorbellFirst + i, kPageBlockSize);
  for (uint8_t n : layout.pool_nodes) {
    // A repeated number would overwrite the first node's addresses in the maps while its regions
    // stayed in regions_.
    if (n >= kdrv::pool::kMaxNodes || a->kern_node_.count(n)) {
      spdlog::error("kxsim arena: bad or repeated pool node number {}", n);
      return nullptr;
    }
    // Eight bytes per pool page, rounded up to whole pages: 256 pool pages need 2048 bytes and get
    // 4096, while 513 need 4104 and get 8192.
    uint64_t kt = align_up(uint64_t(layout.kern_pages_per_node) * 8, 4096);
    uint64_t gt = align_up(uint64_t(layout.gpu_pages_per_node) * 8, 4096);
    a->kern_node_[n] = a->add_region(cur, uint64_t(layout.kern_pages_per_node) * 4096, 64 * 1024,
                                     RegionKind::KernPoolNode, n);
    a->kern_table_[n] = a->add_region(cur, kt, 4096, RegionKind::KernPageTable, n);
    a->gpu_node_[n] = a->add_region(cur, uint64_t(layout.gpu_pages_per_node) * 4096, 64 * 1024,
                                    RegionKind::GpuPoolNode, n);
    a->gpu_table_[n] = a->add_region(cur, gt, 4096, RegionKind::GpuPageTable, n);
  }
  // At least two pages, because the doorbells start 4096 bytes into the BAR.
  uint32_t bar = std::max<uint32_t>(8192, static_cast<uint32_t>(align_up(layout.bar0_bytes, 4096)));
  for (uint32_t i = 0; i < layout.bar0_slots; ++i)
    a->bar0_.push_back(a->add_region(cur, bar, bar, RegionKind::Bar0, i));
  a->size_ = align_up(cur, 2 << 20);

  a->fd_ = ::memfd_create("kxsim-dma", MFD_CLOEXEC);
  // On a failure here or in mmap the destructor of a closes the descriptor; base_ is still null,
  // so it unmaps nothing.
  if (a->fd_ < 0 || ::ftruncate(a->fd_, static_cast<off_t>(a->size_)) != 0) {
    spdlog::error("kxsim arena: cannot create {} bytes of shared memory: {}", a->size_, std::strerror(errno));
    return nullptr;
  }
  void* p = ::mmap(nullptr, a->size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, a->fd_, 0);
  if (p == MAP_FAILED) {
    spdlog::error("kxsim arena: cannot map {} bytes: {}", a->size_, std::strerror(errno));
    return nullptr;
  }
  a->base_ = static_cast<uint8_t*>(p);
  // Page-address tables: one u64 per pool page (touches only the tables).
  for (uint8_t n : layout.pool_nodes) {
    auto fill = [&](uint64_t table, uint64_t node, uint32_t pages) {
      auto* t = reinterpret_cast<uint64_t*>(a->host(table));
      for (uint32_t i = 0; i < pages; ++i) t[i] = node + uint64_t(i) * 4096;
    };
    fill(a->kern_table_[n], a->kern_node_[n], layout.kern_pages_per_node);
    fill(a->gpu_table_[n], a->gpu_node_[n], layout.gpu_pages_per_node);
  }
  return a;
}

DmaArena::~DmaArena() {
  if (base_) ::munmap(base_, size_);
  if (fd_ >= 0) ::close(fd_);
}

const ArenaRegion* DmaArena::find(uint64_t phys, uint64_t len) const {
  auto it = std::upper_bound(regions_.begin(), regions_.end(), phys,
                             [](uint64_t v, const ArenaRegion& r) { return v < r.phys; });
  if (it == regions_.begin()) return nullptr;
  --it;
  // Comparing with the bytes left, rather than adding phys and len, keeps huge values from
  // wrapping. With 8 bytes left in a 32 KiB block, a length of 16 is refused.
  if (phys - it->phys >= it->len || len > it->len - (phys - it->phys)) return nullptr;
  return &*it;
}

uint8_t* DmaArena::translate(uint64_t phys, size_t len) {
  const ArenaRegion* r = find(phys, len ? len : 1);
  return r ? host(phys) : nullptr;
}

uint64_t DmaArena::prealloc_phys(uint32_t entry) const {
  return entry < prealloc_.size() ? prealloc_[entry] : 0;
}

// The comparisons rely on the kinds following one another in the table: entry 5184 falls through
// to kPdCqSize, and 5221 or more gives 0.
uint32_t DmaArena::prealloc_size(uint32_t entry) const {
  using namespace kdrv::prealloc;
  if (entry == kIpcPage) return kPageBlockSize;
  if (entry < kDgCqFirst) return kDgSqSize;
  if (entry < kPdSqFirst) return kDgCqSize;
  if (entry < kPdCqFirst) return kPdSqSize;
  if (entry < kDblfwFirst) return kPdCqSize;
  if (entry < kUsedEntries) return kPageBlockSize;
  return 0;
}

uint64_t DmaArena::bar0_phys(uint32_t slot) const { return slot < bar0_.size() ? bar0_[slot] : 0; }

// 0 can mean an absent node because real addresses start at kArenaPhysBase.
static uint64_t lookup(const std::map<uint8_t, uint64_t>& m, uint8_t n) {
  auto it = m.find(n);
  return it == m.end() ? 0 : it->second;
}
uint64_t DmaArena::kern_node_phys(uint8_t n) const { return lookup(kern_node_, n); }
uint64_t DmaArena::gpu_node_phys(uint8_t n) const { return lookup(gpu_node_, n); }
uint64_t DmaArena::kern_table_phys(uint8_t n) const { return lookup(kern_table_, n); }
uint64_t DmaArena::gpu_table_phys(uint8_t n) const { return lookup(gpu_table_, n); }

// Mapping a range twice returns the same pointer but adds two records, so it takes two unmap()
// calls to clear. total_maps_ counts both and is not lowered by unmap().
uint8_t* DmaArena::map(uint64_t phys, uint64_t len) {
  if (len == 0 || !find(phys, len)) return nullptr;
  uint8_t* h = host(phys);
  std::lock_guard lk(mu_);
  maps_.emplace(phys, std::make_pair(reinterpret_cast<uint64_t>(h), len));
  ++total_maps_;
  return h;
}

bool DmaArena::unmap(uint64_t phys, uint64_t host_addr, uint64_t len) {
  std::lock_guard lk(mu_);
  auto [b, e] = maps_.equal_range(phys);
  for (auto it = b; it != e; ++it) {
    // All three values must match a record exactly, so part of a mapping cannot be released, and
    // one call drops one record.
    if (it->second.first == host_addr && it->second.second == len) {
      maps_.erase(it);
      return true;
    }
  }
  return false;
}

size_t DmaArena::live_mappings() const {
  std::lock_guard lk(mu_);
  return maps_.size();
}

uint64_t DmaArena::total_maps() const {
  std::lock_guard lk(mu_);
  return total_maps_;
}

}  // namespace kxsim
