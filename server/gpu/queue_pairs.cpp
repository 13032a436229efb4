/*
 * Holds the process-wide queue-pair table in static storage and hands out a raw pointer to its
 * first record; setting up an index past the end is logged and changes nothing.
 */
#include "server/gpu/queue_pairs.h"

#include <cstring>

#include <spdlog/spdlog.h>

namespace {

alignas(64) NVMeQueuePair g_host_qps[kNVMeQueuePairs];

}  // namespace

NVMeQueuePair* host_nvme_qps() { return g_host_qps; }

void reset_host_nvme_qps() { std::memset(g_host_qps, 0xFF, sizeof g_host_qps); }

void init_host_qp(uint32_t index, uint16_t qid, uint32_t db_stride, const DMAAddr& doorbell, const DMAAddr& sq,
                  const DMAAddr& cq, int kind) {
  if (index >= kNVMeQueuePairs) {
    spdlog::error("Queue-pair record {} out of range", index);
    return;
  }
  init_qp(&g_host_qps[index], qid, db_stride, doorbell, sq, cq, kind);
}
