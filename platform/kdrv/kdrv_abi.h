/*
 * Gives the numbers that the driver and its callers must agree on byte for byte: request codes,
 * record sizes, field offsets and the numbering of the preallocated blocks. A caller picks a code,
 * fills a record of the matching size at these offsets and reads the answer the same way. Many
 * values depend on each other, as the offsets add up to the record sizes and each kind of block
 * starts where the one before it ends, so one cannot be changed alone.
 */
#pragma once
// The product kernel driver's private requests as they pass the interface
// handle: control codes, record sizes and field offsets (little-endian).
#include <cstdint>

namespace kxsim::kdrv {

// Private codes: device type 4, function 0x900 + n, buffered, any access.
constexpr uint32_t private_code(uint32_t n) { return 0x42400u + 4u * n; }

inline constexpr uint32_t IOCTL_GET_DMA_POOL = 0x42400;
inline constexpr uint32_t IOCTL_MAP_ADDR = 0x42404;
inline constexpr uint32_t IOCTL_UNMAP_ADDR = 0x42408;
inline constexpr uint32_t IOCTL_GET_PREALLOC_MEM = 0x4240C;
inline constexpr uint32_t IOCTL_PCI_NVME_QUERY = 0x42410;
inline constexpr uint32_t IOCTL_PCI_NVME_DEALLOC = 0x42414;
inline constexpr uint32_t IOCTL_PCI_NVME_RESET = 0x42418;
inline constexpr uint32_t IOCTL_ALLOC_ID = 0x4241C;
inline constexpr uint32_t IOCTL_FREE_ID = 0x42420;
inline constexpr uint32_t IOCTL_BLK_CREATE = 0x42424;
inline constexpr uint32_t IOCTL_BLK_DESTROY = 0x42428;
inline constexpr uint32_t IOCTL_BLK_RESET = 0x4242C;
inline constexpr uint32_t IOCTL_DG_CREATE = 0x42430;
inline constexpr uint32_t IOCTL_DG_DESTROY = 0x42434;
inline constexpr uint32_t IOCTL_VD_CREATE = 0x42438;
inline constexpr uint32_t IOCTL_VD_DESTROY = 0x4243C;
// The codes are not consecutive: this one is private_code(17), and 16 and 18 have no constant
// here. Take the number from the value, not from the position in the list.
inline constexpr uint32_t IOCTL_VD_RESUME = 0x42444;
inline constexpr uint32_t IOCTL_GET_CPU_NR = 0x4244C;
inline constexpr uint32_t IOCTL_DG_RESET = 0x42454;
inline constexpr uint32_t IOCTL_DBLFW_SETUP = 0x42458;
inline constexpr uint32_t IOCTL_DBLFW_CLEAR = 0x4245C;
inline constexpr uint32_t IOCTL_GET_VERSION = 0x42460;
inline constexpr uint32_t IOCTL_FORCEKMEM_SET = 0x42464;
inline constexpr uint32_t IOCTL_PCI_INTERNAL_IO = 0x4246C;
inline constexpr uint32_t IOCTL_OPAL_SEND = 0x42474;
inline constexpr uint32_t IOCTL_OPAL_RECV = 0x42478;
inline constexpr uint32_t IOCTL_PD_SET_DG_ID = 0x4247C;
inline constexpr uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = 0x42480;
// Storage-miniport service request carrying the drive-group and VD requests.
inline constexpr uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;
// PCI configuration space (device type 0x8D10, functions 0xD12 / 0xD13).
inline constexpr uint32_t IOCTL_PCI_CONFIG_READ = 0x8D103448;
// The device type sits in the upper 16 bits and the function is shifted left by two: 0xD13 * 4 =
// 0x344C.
inline constexpr uint32_t IOCTL_PCI_CONFIG_WRITE = 0x8D10344C;

// Record sizes.
inline constexpr uint32_t kDmaPoolSize = 4264;
// Three u64: physical address, host address, length. Mapping fills in the host address; unmapping
// needs it given.
inline constexpr uint32_t kAddrMapReqSize = 24;
inline constexpr uint32_t kPreallocTableSize = 43840;  // 5480 u64
// Larger than prealloc::kUsedEntries, so the last 259 entries have no block behind them.
inline constexpr uint32_t kPreallocTableEntries = 5480;
inline constexpr uint32_t kNvmeQueryReqSize = 384;
inline constexpr uint32_t kResetReqSize = 8;
inline constexpr uint32_t kBlkCreateReqSize = 776;
inline constexpr uint32_t kDgCreateReqSize = 16;
inline constexpr uint32_t kVdCreateReqSize = 392;
inline constexpr uint32_t kDblfwSetupReqSize = 12;
inline constexpr uint32_t kVersionSize = 64;
inline constexpr uint32_t kForcekmemSize = 223;
inline constexpr uint32_t kInternalIoHdrSize = 40;
inline constexpr uint32_t kOpalRecvReqSize = 16;
inline constexpr uint32_t kPdSetDgIdReqSize = 228;
inline constexpr uint32_t kPciConfigReqSize = 24;
// The payload starts at byte 8, right after code and length; the reserved bytes come behind it. A
// 16-byte drive-group request thus travels as 32 bytes.
inline constexpr uint32_t kEnvelopeOverhead = 16;  // code, length, 8 reserved

// KOVEX_DMA_Pool fields.
namespace pool {
inline constexpr uint32_t kNodeCount = 0;
inline constexpr uint32_t kKernPagesBeforeTable = 4;
inline constexpr uint32_t kGpuPagesBeforeTable = 8;
inline constexpr uint32_t kKernPagesPerNode = 12;
inline constexpr uint32_t kGpuPagesPerNode = 16;
inline constexpr uint32_t kNodeNumbers = 36;  // 128 x u8
// Indexed by the node number itself, not by its position in kNodeNumbers: node 3 is at 168 + 3 * 8
// = 192. The number list ends at 164, and the four bytes up to 168 keep the u64 arrays aligned.
inline constexpr uint32_t kKernNodePhys = 168;  // 128 x u64 by node number
inline constexpr uint32_t kGpuNodePhys = 1192;
inline constexpr uint32_t kKernTablePhys = 2216;
// The last array ends at 3240 + 128 * 8 = 4264, which is kDmaPoolSize.
inline constexpr uint32_t kGpuTablePhys = 3240;
inline constexpr uint32_t kMaxNodes = 128;
}  // namespace pool

// Preallocated-memory table: first entry, count and block size of each kind.
namespace prealloc {
inline constexpr uint32_t kIpcPage = 0;
// 512 entries are 4 groups of 128 queues.
inline constexpr uint32_t kDgSqFirst = 1, kDgSqCount = 512, kDgSqSize = 64 * 1024;
inline constexpr uint32_t kDgCqFirst = 513, kDgCqCount = 512, kDgCqSize = 16 * 1024;
// 2080 entries are 32 instances of 65 queues. A block of 32 KiB holds 512 commands of 64 bytes,
// and the matching 8 KiB completion block holds 512 entries of 16 bytes.
inline constexpr uint32_t kPdSqFirst = 1025, kPdSqCount = 2080, kPdSqSize = 32 * 1024;
inline constexpr uint32_t kPdCqFirst = 3105, kPdCqCount = 2080, kPdCqSize = 8 * 1024;
inline constexpr uint32_t kDblfwFirst = 5185, kDblfwCount = 32;
inline constexpr uint32_t kDgDoorbellFirst = 5217, kDgDoorbellCount = 4;
// One past the last doorbell entry, 5217 + 4. Changing a count above moves every later first entry
// and this total.
inline constexpr uint32_t kUsedEntries = 5221;
inline constexpr uint32_t kPageBlockSize = 4096;
inline constexpr uint32_t kQueuesPerInstance = 65;
inline constexpr uint32_t kQueuesPerDg = 128;
// Entry of member queue q (1-65) of instance p, and of DG queue q (1-128) of g.
constexpr uint32_t pd_sq(uint32_t p, uint32_t q) { return kPdSqFirst + p * kQueuesPerInstance + q - 1; }
// Instances count from 0 but queues from 1, hence the - 1. pd_cq(31, 65) = 3105 + 2015 + 64 =
// 5184, the last entry before the forwarding pages. Nothing checks the range: queue 0 would land
// on the entry before the instance's own.
constexpr uint32_t pd_cq(uint32_t p, uint32_t q) { return kPdCqFirst + p * kQueuesPerInstance + q - 1; }
// The group is also counted from 0 here: dg_sq(3, 128) = 1 + 384 + 127 = 512, just before the
// first completion entry.
constexpr uint32_t dg_sq(uint32_t g, uint32_t q) { return kDgSqFirst + g * kQueuesPerDg + q - 1; }
constexpr uint32_t dg_cq(uint32_t g, uint32_t q) { return kDgCqFirst + g * kQueuesPerDg + q - 1; }
}  // namespace prealloc

// KdrvNvmeQueryReq.
namespace query {
inline constexpr uint32_t kBar0Phys = 0;
inline constexpr uint32_t kCapacity = 16;
inline constexpr uint32_t kKernelId = 24;
inline constexpr uint32_t kIoQueues = 28;
// In bytes, not as the exponent the controller reports: an exponent of 1 gives 4 << 1 = 8.
inline constexpr uint32_t kDoorbellStride = 32;
inline constexpr uint32_t kForcedDblfwd = 34;
inline constexpr uint32_t kQueueLenExp = 36;
inline constexpr uint32_t kMdtsPages = 38;
inline constexpr uint32_t kLbaShift = 40;
inline constexpr uint32_t kMpsmin = 42;
inline constexpr uint32_t kNqn = 76;
inline constexpr uint32_t kNqnLen = 223;
// Follows the 223 bytes of the NQN, 76 + 223 = 299. Such odd offsets leave fields unaligned, so
// copy bytes instead of casting pointers.
inline constexpr uint32_t kModel = 299;
inline constexpr uint32_t kSerial = 339;
inline constexpr uint32_t kTimeoutMs = 368;
inline constexpr uint32_t kNsid = 372;
}  // namespace query

// KdrvBlkCreateReq.
namespace blk {
inline constexpr uint32_t kKernelId = 0;
inline constexpr uint32_t kQueueCount = 4;
inline constexpr uint32_t kPath = 8;
inline constexpr uint32_t kPdoName = 264;  // 256 UTF-16 code units
// Two bytes each, so the name ends at 264 + 512 = 776, the full kBlkCreateReqSize.
inline constexpr uint32_t kPdoNameUnits = 256;
}  // namespace blk

// KdrvVdCreateReq.
namespace vd {
inline constexpr uint32_t kBlockOffset = 0;
inline constexpr uint32_t kBlockCount = 8;
inline constexpr uint32_t kDgId = 16;
inline constexpr uint32_t kVdId = 20;
inline constexpr uint32_t kHealthy = 24;
inline constexpr uint32_t kQueueDepth = 28;
inline constexpr uint32_t kRaid56Word = 32;
inline constexpr uint32_t kNqn = 68;
inline constexpr uint32_t kNqnLen = 223;
inline constexpr uint32_t kModel = 291;
inline constexpr uint32_t kSerial = 331;
// The text fields are packed without gaps: 20 bytes of serial from 331 end here, and 8 bytes of
// firmware lead to kNguid at 359.
inline constexpr uint32_t kFirmware = 351;
inline constexpr uint32_t kNguid = 359;
inline constexpr uint32_t kEui64 = 375;
inline constexpr uint32_t kQdOrder = 383;
inline constexpr uint32_t kRedundant = 384;
inline constexpr uint32_t kHostQueues = 386;
}  // namespace vd

// KdrvInternalIoReq.
namespace iio {
inline constexpr uint32_t kPdId = 0;
inline constexpr uint32_t kKernelId = 4;
inline constexpr uint32_t kOp = 8;
inline constexpr uint32_t kBufPtr = 16;
inline constexpr uint32_t kOffset = 24;
// The last field of the header, which ends at 40, kInternalIoHdrSize.
inline constexpr uint32_t kLength = 32;
inline constexpr uint32_t kOpRead = 0, kOpWrite = 1, kOpFlush = 2;
}  // namespace iio

// These limits fix the block counts in prealloc: 32 * 65 = 2080 member queues, 32 forwarding pages
// and 4 group doorbell pages. Raising one means renumbering that table.
inline constexpr uint32_t kMaxInstances = 32;
inline constexpr uint32_t kMaxDgs = 4;
inline constexpr uint32_t kMaxIoQueues = 65;

// Custom device event of the driver's interface handle.
inline constexpr uint32_t kDeviceEventCustom = 0x8006;
inline constexpr int32_t kEventAdded = 0;
inline constexpr int32_t kEventRemoved = 1;
inline constexpr int32_t kEventReset = 2;
inline constexpr int32_t kEventError = 3;

}  // namespace kxsim::kdrv
