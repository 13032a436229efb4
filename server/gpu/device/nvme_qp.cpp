/*
 * Fills one queue-pair record on the host, taking the bus, device and host form of each address
 * from its DMAAddr. It zeroes the queue memory through the host mapping, which must therefore
 * exist, and sets `valid` last.
 */
#include "server/gpu/device/nvme_qp.h"

#include <cstring>

void init_qp(NVMeQueuePair* qp, uint16_t qid, uint32_t db_stride, const DMAAddr& db, const DMAAddr& sq,
             const DMAAddr& cq, int kind) {
  const bool member = kind == kQueueKindMember;
  qp->qid = qid;
  qp->sq_phys = sq.physical;
  qp->sq_state0 = 0;
  qp->sq_state1 = 0;
  // Doorbell offsets in 32 bits, as the controller computes them.
  const uint32_t sq_db = 2u * qid * db_stride;
  // With qid 3 and a stride of 4, the tail doorbell is at byte 24 and this one at 28.
  const uint32_t cq_db = (2u * qid + 1u) * db_stride;
  qp->sq_db_dev = db.device + sq_db;
  qp->sq_db_host = db.host + sq_db;
  qp->sq_dev = sq.device;
  qp->sq_host = sq.host;
  std::memset(reinterpret_cast<void*>(sq.host), 0, member ? kMemberSQBytes : kDGSQBytes);
  qp->cq_phys = cq.physical;
  qp->cq_state0 = 0;
  qp->cq_state1 = 0;
  qp->cq_db_dev = db.device + cq_db;
  qp->cq_db_host = db.host + cq_db;
  qp->cq_dev = cq.device;
  qp->cq_host = cq.host;
  // NVMe's first completions carry phase bit 1, so zeroed entries cannot pass for new ones.
  std::memset(reinterpret_cast<void*>(cq.host), 0, member ? kMemberCQBytes : kDGCQBytes);
  qp->valid = 1;
}
