#pragma once
// Record types behind the device variables (gpu_vars.def). The host reads
// some of them whole (the diagnostic dump) but interprets none of them but
// the pool description.
#include <cstddef>
#include <cstdint>

// The kernel driver's description of its DMA pools, copied whole to dma_pool.
struct DmaPoolDesc {
  uint32_t node_count;       // pool nodes in use (at most 128)
  uint32_t kern_table_pages; // kernel pool: pages before each node's page-address table
  uint32_t gpu_table_pages;  // GPU pool: the same
  uint32_t kern_pages;       // kernel pool: 4 KiB pages per node
  uint32_t gpu_pages;        // GPU pool: pages per node
  uint8_t driver20[16];
  uint8_t node_ids[128];     // node number of the i-th node in use
  uint8_t driver164[4];
  uint64_t kern_phys[128];       // by node number
  uint64_t gpu_phys[128];
  uint64_t kern_table_phys[128];
  uint64_t gpu_table_phys[128];
};
static_assert(sizeof(DmaPoolDesc) == 4264);
static_assert(offsetof(DmaPoolDesc, node_ids) == 36);
static_assert(offsetof(DmaPoolDesc, kern_phys) == 168);
static_assert(offsetof(DmaPoolDesc, gpu_table_phys) == 3240);

// A drive-group command in flight.
struct RaidCmd {
  uint16_t dg;
  uint16_t qid;
  uint16_t cid;
  uint16_t flags;
  uint8_t opcode;
  uint8_t state;
  uint16_t pending;  // member commands outstanding
  uint32_t status;
  uint64_t slba;
  uint32_t nlb;
  uint32_t reserved;
  uint64_t prp1;
  uint64_t prp2;
  uint64_t prp_list;
  uint64_t aux;
};
static_assert(sizeof(RaidCmd) == 64);
inline constexpr unsigned kRaidCmds = 65792;  // 65,536 and one spare per drive-group queue pair

// A parity job: one stripe's data pages in, its parity out.
struct ParityJob {
  uint32_t rcmd;
  uint32_t state;
  uint32_t dg;
  uint32_t stripe_lo;
  uint32_t stripe_hi;
  uint32_t members;
  uint32_t pending;
  uint32_t flags;
  uint64_t page[32];
  uint64_t parity_page[2];
  uint8_t scratch[1776];
};
static_assert(sizeof(ParityJob) == 2080);

struct ParityJobPool {
  uint64_t head;
  uint64_t tail;
  uint64_t used;
  ParityJob jobs[65536];
};
static_assert(sizeof(ParityJobPool) == 136314904);

struct RebuildJob {
  uint32_t word[12];
};
struct RebuildJobPool {
  uint32_t head;
  uint32_t tail;
  uint32_t used;
  uint32_t pending;
  uint32_t lock;
  RebuildJob jobs[4096];
};
static_assert(sizeof(RebuildJobPool) == 196628);
