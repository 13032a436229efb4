/*
 * Checks the arena both directly and through the simulated driver's map and unmap requests. The
 * cases cover that the whole preallocated table can be mapped without using real memory, that a
 * range must lie inside a single region, and that a second mapping of the file shows the same
 * bytes. Requests are 24-byte records built by hand: physical address at 0, host address at 8,
 * length at 16.
 */
#include "platform/kdrv/dma_arena.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/mman.h>

#include <cstring>
#include <fstream>

#include "platform/kdrv/kdrv_abi.h"
#include "platform/kdrv/kdrv_test_util.h"
#include "platform/kdrv/sim_kdrv.h"

namespace kxsim {
namespace {

using namespace kxsim::kdrv;
using namespace kxsim::test;

TEST(DmaArenaTest, MapsEveryPreallocatedBlockWithoutTouchingIt) {
  // Taken before the arena exists, so its creation and all the mappings count towards the growth
  // checked at the end.
  uint64_t before = rss_bytes();
  ArenaLayout L;
  L.bar0_slots = 8;
  auto arena = DmaArena::create(L);
  ASSERT_TRUE(arena);
  SimKdrv drv(arena, {});
  Bytes table(kPreallocTableSize);
  ASSERT_EQ(drv.ioctl(IOCTL_GET_PREALLOC_MEM, nullptr, 0, table.data(), kPreallocTableSize).error, 0u);
  // The table has room for 5480 entries, but blocks exist only for the first 5221.
  for (uint32_t e = 0; e < prealloc::kUsedEntries; ++e) {
    Bytes req(24, 0), out(24, 0);
    uint64_t phys = get<uint64_t>(table, 8 * e);
    put<uint64_t>(req, 0, phys);
    put<uint64_t>(req, 16, arena->prealloc_size(e));
    ASSERT_EQ(drv.ioctl(IOCTL_MAP_ADDR, req.data(), 24, out.data(), 24).error, 0u) << e;
    // Host = arena base + (phys - base): the CPU device can use it as the device address.
    EXPECT_EQ(get<uint64_t>(out, 8), reinterpret_cast<uint64_t>(arena->base() + (phys - kArenaPhysBase)));
    EXPECT_EQ(get<uint64_t>(out, 0), phys);
    EXPECT_EQ(get<uint64_t>(out, 16), arena->prealloc_size(e));
  }
  EXPECT_EQ(arena->live_mappings(), prealloc::kUsedEntries);
  // The queue blocks alone take 32 + 8 + 65 + 16.25 = 121.25 MiB.
  EXPECT_GT(arena->size(), 121u << 20);
  // Nothing was touched: resident memory grew by far less than the arena
  // (the bound leaves room for a sanitizer's bookkeeping).
  EXPECT_LT(rss_bytes() - before, 16u << 20) << "arena of " << arena->size() << " bytes";
}

TEST(DmaArenaTest, RangesOutsideOrAcrossRegionsAreRefused) {
  ArenaLayout L;
  L.bar0_slots = 1;
  auto arena = DmaArena::create(L);
  ASSERT_TRUE(arena);
  SimKdrv drv(arena, {});
  auto map = [&](uint64_t phys, uint64_t len, uint64_t* host = nullptr) {
    Bytes req(24, 0), out(24, 0);
    put<uint64_t>(req, 0, phys);
    put<uint64_t>(req, 16, len);
    uint32_t e = drv.ioctl(IOCTL_MAP_ADDR, req.data(), 24, out.data(), 24).error;
    if (host) *host = get<uint64_t>(out, 8);
    return e;
  };
  uint64_t sq0 = arena->prealloc_phys(prealloc::kPdSqFirst);
  EXPECT_EQ(map(sq0, 32 * 1024), 0u);
  EXPECT_EQ(map(sq0 + 4096, 8192), 0u);                     // inside one block
  EXPECT_EQ(map(sq0, 32 * 1024 + 1), 87u);                  // straddles into the next block
  // Starts 8 bytes before the end of the block and asks for 16.
  EXPECT_EQ(map(sq0 + 32 * 1024 - 8, 16), 87u);
  EXPECT_EQ(map(kArenaPhysBase - 4096, 4096), 87u);         // below the arena
  // The first address past the end, including the padding that rounds the arena to 2 MiB.
  EXPECT_EQ(map(kArenaPhysBase + arena->size(), 4096), 87u);
  EXPECT_EQ(map(sq0, 0), 87u);
  uint64_t bar = arena->bar0_phys(0), host = 0;
  EXPECT_EQ(map(bar + 4096, 4096, &host), 0u);              // the doorbell page of a controller
  uint64_t node = arena->kern_node_phys(0);
  EXPECT_EQ(map(node, 256 * 4096), 0u);
  // The node holds 256 pages and its page table follows directly, so the extra page is valid
  // memory but belongs to another region.
  EXPECT_EQ(map(node, 257 * 4096), 87u);

  Bytes un(24, 0);
  put<uint64_t>(un, 0, bar + 4096);
  // The host address must be the one the map request returned, since unmapping matches address,
  // host and length together.
  put<uint64_t>(un, 8, host);
  put<uint64_t>(un, 16, 4096);
  EXPECT_EQ(drv.ioctl(IOCTL_UNMAP_ADDR, un.data(), 24, nullptr, 0).error, 0u);
  EXPECT_EQ(drv.ioctl(IOCTL_UNMAP_ADDR, un.data(), 24, nullptr, 0).error, 1168u);  // no longer mapped
  // The fault knob: the block of instance 31, queue 65 (entry 5184).
  drv.fail_map_at_block(5184);
  EXPECT_NE(map(arena->prealloc_phys(5184), 8192), 0u);
  // The neighbouring block still maps, so the knob hits one entry only.
  EXPECT_EQ(map(arena->prealloc_phys(5183), 8192), 0u);
}

TEST(DmaArenaTest, SecondMappingOfTheFileSeesTheSameBytes) {
  auto arena = DmaArena::create({});
  ASSERT_TRUE(arena);
  uint64_t ipc = arena->prealloc_phys(0);
  // Eight bytes take in the terminating zero that the string comparison below reads up to.
  std::memcpy(arena->translate(ipc, 8), "IPCPAGE", 8);
  void* p = ::mmap(nullptr, arena->size(), PROT_READ, MAP_SHARED | MAP_NORESERVE, arena->fd(), 0);
  ASSERT_NE(p, MAP_FAILED);
  // The offset from kArenaPhysBase is also the file offset, so it holds in either mapping,
  // whatever host address each one got.
  EXPECT_STREQ(static_cast<const char*>(p) + (ipc - kArenaPhysBase), "IPCPAGE");
  ::munmap(p, arena->size());
}

}  // namespace
}  // namespace kxsim
