#pragma once
// The host copy of the GPU's NVMe queue-pair table (2592 records of 128 bytes,
// mirrored in the device variable nvme_qps). Member-drive queue q (1-65) of
// drive instance p (0-31) is record p * 65 + q - 1; drive-group queue q
// (1-128) of drive group g (0-3) is record 2080 + g * 128 + q - 1
// (member_qp_index, dg_qp_index). A record never set up keeps bytes 0xFF.
//
// Whoever sets a record up adds its index to the GPU thread's set of changed
// records, which update_nvme_qps copies before the next kernel generation.
#include <cstdint>

#include "server/gpu/device/nvme_qp.h"

// The process-wide table.
NVMeQueuePair* host_nvme_qps();
// Fills the whole table with bytes 0xFF (start-up, before anything else).
void reset_host_nvme_qps();
// init_qp on record `index` (0-2591) of the host table: queue id, doorbell
// stride in bytes, doorbell base, submission and completion memory, and the
// kind (kQueueKindMember for a member-drive queue, else a drive-group queue).
void init_host_qp(uint32_t index, uint16_t qid, uint32_t db_stride, const DMAAddr& doorbell, const DMAAddr& sq,
                  const DMAAddr& cq, int kind);
