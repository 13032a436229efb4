#pragma once
// The NVMe queue-pair records through which the kernels drive the member
// drives' and the drive groups' queues: the layout (shared with the device
// code), the table's indexes, and init_qp, which sets a record up on the host.
#include <cstddef>
#include <cstdint>

// Host, device and bus address of one GPU-visible block; all 0: not mapped.
struct DMAAddr {
  uint64_t host;
  uint64_t device;
  uint64_t physical;
};
static_assert(sizeof(DMAAddr) == 24);

struct NVMeQueuePair {
  uint64_t sq_phys;     // submission queue, bus address
  uint64_t sq_db_dev;   // submission-queue tail doorbell, device address
  uint64_t sq_db_host;  // ... and host address
  uint32_t sq_state0;   // the kernels' submission-queue state: 0 for a fresh queue
  uint32_t sq_state1;
  uint64_t cq_phys;
  uint64_t cq_db_dev;   // completion-queue head doorbell
  uint64_t cq_db_host;
  uint32_t cq_state0;   // the kernels' completion-queue state: 0 for a fresh queue
  uint32_t cq_state1;
  uint64_t sq_dev;
  uint64_t sq_host;
  uint64_t cq_dev;
  uint64_t cq_host;
  uint16_t qid;
  uint8_t device98;     // the device code's own
  uint8_t valid;        // 1 once set up
  uint8_t device100[28];
};
static_assert(sizeof(NVMeQueuePair) == 128);
static_assert(offsetof(NVMeQueuePair, sq_state0) == 24);
static_assert(offsetof(NVMeQueuePair, sq_state1) == 28);
static_assert(offsetof(NVMeQueuePair, cq_phys) == 32);
static_assert(offsetof(NVMeQueuePair, cq_state0) == 56);
static_assert(offsetof(NVMeQueuePair, cq_state1) == 60);
static_assert(offsetof(NVMeQueuePair, sq_dev) == 64);
static_assert(offsetof(NVMeQueuePair, cq_host) == 88);
static_assert(offsetof(NVMeQueuePair, qid) == 96);
static_assert(offsetof(NVMeQueuePair, valid) == 99);

inline constexpr unsigned kMemberQueues = 65;     // I/O queue ids 1-65 of each drive instance
inline constexpr unsigned kDGQueues = 128;        // queue ids 1-128 of each drive group
inline constexpr unsigned kMemberQueueRecords = 32 * kMemberQueues;            // 2080
inline constexpr unsigned kNVMeQueuePairs = kMemberQueueRecords + 4 * kDGQueues;  // 2592
inline constexpr int kQueueKindMember = 1;        // init_qp kind of a member-drive queue

// Member-drive queue q (1-65) of drive instance p (0-31).
constexpr unsigned member_qp_index(unsigned p, unsigned q) { return p * kMemberQueues + q - 1; }
// Drive-group queue q (1-128) of drive group g (0-3).
constexpr unsigned dg_qp_index(unsigned g, unsigned q) { return kMemberQueueRecords + g * kDGQueues + q - 1; }

// Queue memory: member drives 32 KiB submission / 8 KiB completion, drive
// groups 64 KiB / 16 KiB.
inline constexpr size_t kMemberSQBytes = 32 * 1024;
inline constexpr size_t kMemberCQBytes = 8 * 1024;
inline constexpr size_t kDGSQBytes = 64 * 1024;
inline constexpr size_t kDGCQBytes = 16 * 1024;

// Sets up one record (the doorbells at NVMe's offsets from the doorbell base,
// 2·qid·stride and (2·qid + 1)·stride), clears the queue memory through its
// host address and marks the record valid. kind 1: a member-drive queue;
// otherwise a drive-group queue.
void init_qp(NVMeQueuePair* qp, uint16_t qid, uint32_t db_stride, const DMAAddr& db, const DMAAddr& sq,
             const DMAAddr& cq, int kind);
