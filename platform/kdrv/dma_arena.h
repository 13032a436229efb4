#pragma once
// The DMA memory of the simulated driver: one shared-memory file mapped
// without reserve (untouched pages cost nothing), laid out as regions with
// stable fake physical addresses. Host address = base + (phys - phys_base),
// so a second mapping of the same file (the CPU device) sees the same bytes
// at the same offsets.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/nvme/phys_memory.h"

namespace kxsim {

inline constexpr uint64_t kArenaPhysBase = 0x10'0000'0000ull;

enum class RegionKind : uint8_t {
  PreallocBlock,  // index = preallocated-memory table entry
  KernPoolNode,   // index = node number
  GpuPoolNode,
  KernPageTable,
  GpuPageTable,
  Bar0,           // index = controller slot
};

struct ArenaRegion {
  uint64_t phys = 0;
  uint64_t len = 0;
  RegionKind kind = RegionKind::PreallocBlock;
  uint32_t index = 0;
};

struct ArenaLayout {
  // Node numbers of the pool nodes in use (at most 128, each below 128).
  std::vector<uint8_t> pool_nodes{0};
  uint32_t kern_pages_per_node = 256;
  uint32_t gpu_pages_per_node = 256;
  uint32_t bar0_slots = 0;
  uint32_t bar0_bytes = 16 * 1024;
};

class DmaArena final : public PhysMemory {
 public:
  // Empty on failure (logged).
  static std::shared_ptr<DmaArena> create(const ArenaLayout& layout);
  ~DmaArena() override;

  uint8_t* base() const { return base_; }
  size_t size() const { return size_; }
  int fd() const { return fd_; }
  uint64_t phys_base() const { return kArenaPhysBase; }
  const ArenaLayout& layout() const { return layout_; }

  uint8_t* translate(uint64_t phys, size_t len) override;
  // The region holding all of [phys, phys + len), or null.
  const ArenaRegion* find(uint64_t phys, uint64_t len) const;
  uint8_t* host(uint64_t phys) const { return base_ + (phys - kArenaPhysBase); }

  uint64_t prealloc_phys(uint32_t entry) const;  // 0 for entries past 5220
  uint32_t prealloc_size(uint32_t entry) const;
  uint64_t bar0_phys(uint32_t slot) const;
  uint64_t kern_node_phys(uint8_t node) const;
  uint64_t gpu_node_phys(uint8_t node) const;
  uint64_t kern_table_phys(uint8_t node) const;
  uint64_t gpu_table_phys(uint8_t node) const;
  const std::vector<ArenaRegion>& regions() const { return regions_; }

  // Mappings handed to the server (IOCTL_MAP_ADDR / IOCTL_UNMAP_ADDR).
  uint8_t* map(uint64_t phys, uint64_t len);
  bool unmap(uint64_t phys, uint64_t host, uint64_t len);
  size_t live_mappings() const;
  uint64_t total_maps() const;

 private:
  DmaArena() = default;
  uint64_t add_region(uint64_t& cursor, uint64_t len, uint64_t align, RegionKind kind, uint32_t index);

  ArenaLayout layout_;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  std::vector<ArenaRegion> regions_;  // ascending phys
  std::vector<uint64_t> prealloc_;    // phys of each used table entry
  std::vector<uint64_t> bar0_;
  std::map<uint8_t, uint64_t> kern_node_, gpu_node_, kern_table_, gpu_table_;

  mutable std::mutex mu_;
  std::multimap<uint64_t, std::pair<uint64_t, uint64_t>> maps_;  // phys -> {host, len}
  uint64_t total_maps_ = 0;
};

}  // namespace kxsim
