#pragma once
// Requests to the product's kernel driver: one free function per private
// I/O-control request, each taking the shared kernel handle first, building
// the request buffer, sending it with kdrv_ioctl and answering 0 or a negative
// error (-5 refused by the driver, -12 no buffer). All integers little-endian.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/winioctl.h"
#include "server/os/kovex_handle.h"

// ---- control codes --------------------------------------------------------
// Device type 4, function 0x900 + n, buffered, any access: 0x42400 + 4n.
constexpr DWORD kdrv_ctl_code(DWORD function) {
  return (4u << 16) | (function << 2);
}
inline constexpr DWORD IOCTL_GET_DMA_POOL = 0x42400;
inline constexpr DWORD IOCTL_MAP_ADDR = 0x42404;
inline constexpr DWORD IOCTL_UNMAP_ADDR = 0x42408;
inline constexpr DWORD IOCTL_GET_PREALLOC_MEM = 0x4240C;
inline constexpr DWORD IOCTL_PCI_NVME_QUERY = 0x42410;
inline constexpr DWORD IOCTL_PCI_NVME_DEALLOC = 0x42414;
inline constexpr DWORD IOCTL_PCI_NVME_RESET = 0x42418;
inline constexpr DWORD IOCTL_ALLOC_ID = 0x4241C;
inline constexpr DWORD IOCTL_FREE_ID = 0x42420;
inline constexpr DWORD IOCTL_BLK_CREATE = 0x42424;
inline constexpr DWORD IOCTL_BLK_DESTROY = 0x42428;
inline constexpr DWORD IOCTL_BLK_RESET = 0x4242C;
inline constexpr DWORD IOCTL_DG_CREATE = 0x42430;   // envelope
inline constexpr DWORD IOCTL_DG_DESTROY = 0x42434;  // envelope
inline constexpr DWORD IOCTL_VD_CREATE = 0x42438;   // envelope
inline constexpr DWORD IOCTL_VD_DESTROY = 0x4243C;  // envelope
inline constexpr DWORD IOCTL_VD_RESUME = 0x42444;   // envelope
inline constexpr DWORD IOCTL_GET_CPU_NR = 0x4244C;
inline constexpr DWORD IOCTL_DG_RESET = 0x42454;  // envelope
inline constexpr DWORD IOCTL_DBLFW_SETUP = 0x42458;
inline constexpr DWORD IOCTL_DBLFW_CLEAR = 0x4245C;
inline constexpr DWORD IOCTL_GET_VERSION = 0x42460;
inline constexpr DWORD IOCTL_FORCEKMEM_SET = 0x42464;
inline constexpr DWORD IOCTL_PCI_INTERNAL_IO = 0x4246C;
inline constexpr DWORD IOCTL_OPAL_SEND = 0x42474;
inline constexpr DWORD IOCTL_OPAL_RECV = 0x42478;
inline constexpr DWORD IOCTL_PD_SET_DG_ID = 0x4247C;
inline constexpr DWORD IOCTL_PCI_NVME_CTRLER_DISABLE = 0x42480;
// The drive-group and virtual-drive requests travel inside the storage
// miniport's service request, IOCTL_MINIPORT_PROCESS_SERVICE_IRP (0x4D038).
static_assert(IOCTL_MINIPORT_PROCESS_SERVICE_IRP == 0x4D038);
static_assert(kdrv_ctl_code(0x900) == IOCTL_GET_DMA_POOL);
static_assert(kdrv_ctl_code(0x920) == IOCTL_PCI_NVME_CTRLER_DISABLE);

// ---- limits the driver's answers are held to ------------------------------
inline constexpr uint32_t KOVEX_MAX_INSTANCES = 32;  // kernel_id 0..31
inline constexpr int KOVEX_MAX_IO_QUEUES = 65;       // I/O queues per drive
inline constexpr size_t KOVEX_NQN_FIELD = 223;       // driver NQN fields

// ---- request records --------------------------------------------------------
#pragma pack(push, 1)

struct KdrvAddrMapReq {
  uint64_t phys;  // physical address of the range
  uint64_t host;  // process address: out for MAP, in for UNMAP
  uint64_t len;   // bytes
};
static_assert(sizeof(KdrvAddrMapReq) == 24);

struct KdrvNvmeQueryReq {
  uint64_t bar0_phys;   // out: physical address of the register space
  uint64_t rsvd8;
  uint64_t capacity;    // out: 512-byte sectors; 0 while the driver brings it up
  uint32_t kernel_id;   // out
  int32_t nr_io_queues; // out
  uint16_t dbl_stride;  // out: doorbell stride
  uint16_t forced_dblfwd;  // out: nonzero when the driver forces doorbell forwarding
  uint16_t qlen;        // out: queue length
  uint16_t mdts;        // out: maximum data transfer size in pages
  uint16_t lba_shift;   // out
  uint16_t mpsmin;      // out
  uint8_t rsvd44[32];
  char nqn[223];        // in: subsystem NQN, zero-terminated
  char model[40];       // out
  char serial[20];      // out
  uint8_t rsvd359[9];
  uint32_t timeout_ms;  // out: command time-out
  uint32_t nsid;        // out: namespace id
  uint8_t rsvd376[8];
};
static_assert(sizeof(KdrvNvmeQueryReq) == 384);
static_assert(offsetof(KdrvNvmeQueryReq, kernel_id) == 24);
static_assert(offsetof(KdrvNvmeQueryReq, mpsmin) == 42);
static_assert(offsetof(KdrvNvmeQueryReq, nqn) == 76);
static_assert(offsetof(KdrvNvmeQueryReq, model) == 299);
static_assert(offsetof(KdrvNvmeQueryReq, serial) == 339);
static_assert(offsetof(KdrvNvmeQueryReq, timeout_ms) == 368);
static_assert(offsetof(KdrvNvmeQueryReq, nsid) == 372);

struct KdrvBlkCreateReq {
  uint32_t kernel_id;     // out
  uint32_t queue_count;   // in: 65
  char path[256];         // device interface path, zero-terminated
  char16_t pdo_name[256]; // physical-device-object name, UTF-16, zero-terminated
};
static_assert(sizeof(KdrvBlkCreateReq) == 776);
static_assert(offsetof(KdrvBlkCreateReq, pdo_name) == 264);

struct KdrvResetReq {
  uint32_t dg_id;
  uint32_t kernel_id;
};
static_assert(sizeof(KdrvResetReq) == 8);

struct KdrvDblfwSetupReq {
  uint32_t kernel_id;
  uint32_t queue_count;
  uint32_t dg_id;  // 0..3
};
static_assert(sizeof(KdrvDblfwSetupReq) == 12);

// Operations of KdrvInternalIoReq.
inline constexpr uint32_t KDRV_IO_READ = 0;
inline constexpr uint32_t KDRV_IO_WRITE = 1;
inline constexpr uint32_t KDRV_IO_FLUSH = 2;

struct KdrvInternalIoReq {
  uint32_t pd_id;
  uint32_t kernel_id;
  uint32_t op;      // KDRV_IO_READ, KDRV_IO_WRITE or KDRV_IO_FLUSH
  uint32_t rsvd;
  uint64_t buf;     // address of the data buffer in this process
  uint64_t offset;  // byte offset
  uint64_t len;     // bytes; the transfer size is its low 32 bits
};
static_assert(sizeof(KdrvInternalIoReq) == 40);

struct KdrvPdSetDgIdReq {
  char guid[224];  // at most 223 characters, zero-padded
  int32_t dg_id;
};
static_assert(sizeof(KdrvPdSetDgIdReq) == 228);

struct KdrvDgCreateReq {
  uint64_t blocks;  // 4096-byte blocks
  uint32_t dg_id;
  uint32_t rsvd;
};
static_assert(sizeof(KdrvDgCreateReq) == 16);

struct KdrvVdCreateReq {
  uint64_t block_offset;  // in its drive group, 4096-byte blocks
  uint64_t block_count;
  uint32_t dg_id;
  uint32_t vd_id;
  uint32_t healthy;       // 1 when the group is OPTIMAL, INIT or RESYNC
  uint32_t queue_depth;
  uint32_t raid56_data_minus_one;  // RAID5/6: data drives - 1, else 0
  uint8_t rsvd36[32];
  char nqn[223];          // zero-terminated
  char model[40];         // blank-padded
  char serial[20];        // blank-padded
  char firmware[8];       // blank-padded
  uint8_t nguid[16];
  uint8_t eui64[8];
  uint8_t qd_order;       // 5..9
  uint8_t redundant;      // 1 when the mode is not RAID0
  uint8_t zero385;
  uint8_t host_queues;    // 1 when no member keeps its queues in host memory
  uint8_t rsvd387[5];
};
static_assert(sizeof(KdrvVdCreateReq) == 392);
static_assert(offsetof(KdrvVdCreateReq, nqn) == 68);
static_assert(offsetof(KdrvVdCreateReq, model) == 291);
static_assert(offsetof(KdrvVdCreateReq, serial) == 331);
static_assert(offsetof(KdrvVdCreateReq, firmware) == 351);
static_assert(offsetof(KdrvVdCreateReq, nguid) == 359);
static_assert(offsetof(KdrvVdCreateReq, eui64) == 375);
static_assert(offsetof(KdrvVdCreateReq, qd_order) == 383);
static_assert(offsetof(KdrvVdCreateReq, host_queues) == 386);

// The DMA pool description (IOCTL_GET_DMA_POOL).
struct KOVEX_DMA_Pool {
  uint32_t node_count;         // nodes in use, at most 128
  uint32_t kern_pt_pages;      // kernel pool: pages before the page-address table
  uint32_t gpu_pt_pages;       // GPU pool: the same
  uint32_t kern_pages;         // kernel pool: 4 KiB pages per node
  uint32_t gpu_pages;          // GPU pool: pages per node
  uint8_t rsvd20[16];
  uint8_t node_ids[128];       // node number of the i-th node in use
  uint8_t rsvd164[4];
  uint64_t kern_phys[128];     // by node number
  uint64_t gpu_phys[128];
  uint64_t kern_pt_phys[128];  // page-address table of the node
  uint64_t gpu_pt_phys[128];
};
static_assert(sizeof(KOVEX_DMA_Pool) == 4264);
static_assert(offsetof(KOVEX_DMA_Pool, node_ids) == 36);
static_assert(offsetof(KOVEX_DMA_Pool, kern_phys) == 168);
static_assert(offsetof(KOVEX_DMA_Pool, gpu_phys) == 1192);
static_assert(offsetof(KOVEX_DMA_Pool, kern_pt_phys) == 2216);
static_assert(offsetof(KOVEX_DMA_Pool, gpu_pt_phys) == 3240);

#pragma pack(pop)

// The preallocated-memory table (IOCTL_GET_PREALLOC_MEM): 5480 physical
// addresses, of which entries 0..5220 are used.
inline constexpr size_t KOVEX_PREALLOC_ENTRIES = 5480;
inline constexpr size_t KOVEX_PREALLOC_USED = 5221;
struct KovexPreallocMem {
  uint64_t phys[KOVEX_PREALLOC_ENTRIES];
};
static_assert(sizeof(KovexPreallocMem) == 43840);

// ---- envelope ------------------------------------------------------------------
// KdrvServiceRequest: {u32 inner code, u32 payload length, payload, 8 reserved}.
inline constexpr size_t KDRV_SERVICE_REQUEST_OVERHEAD = 16;
std::vector<uint8_t> kdrv_build_service_request(DWORD inner_code, const void* payload,
                                                uint32_t len);

// ---- text fields -----------------------------------------------------------------
// Copies `text` into a fixed driver field of `size` bytes, zero-filled behind
// it; false (nothing written) when it does not fit: `size` bytes at most, or
// `size` - 1 when the field must keep its terminating zero.
bool kdrv_set_text(char* field, size_t size, std::string_view text, bool keep_zero);
// The same for the blank-padded fields of KdrvVdCreateReq (model, serial, firmware).
bool kdrv_set_padded(char* field, size_t size, std::string_view text);
// The text of a zero-terminated field that may fill its whole size.
std::string kdrv_field_text(const char* field, size_t size);
// Fills the path and queue count of a block-create request; -22 when the path
// does not fit the 256-byte field with its terminating zero.
int kdrv_blk_req_fill(KdrvBlkCreateReq& req, std::string_view path, uint32_t queue_count);

// ---- requests ------------------------------------------------------------------
using KovexHandlePtr = std::shared_ptr<KovexHandle>;

int kdrv_get_dma_pool(const KovexHandlePtr& h, KOVEX_DMA_Pool* pool);
// The process address of the range, or null.
void* kdrv_map_addr(const KovexHandlePtr& h, uint64_t phys, uint64_t len);
void kdrv_unmap_addr(const KovexHandlePtr& h, uint64_t phys, void* host, uint64_t len);
int kdrv_get_prealloc_mem(const KovexHandlePtr& h, KovexPreallocMem* table);
// In/out: the caller zero-fills the record and writes the NQN. -12 when the
// capacity comes back 0 (the controller is still coming up: retry);
// -5 when refused or when the answer breaks the driver's limits.
int kdrv_pci_nvme_query(const KovexHandlePtr& h, KdrvNvmeQueryReq* req);
// Convenience for the query: zero-fills the record and sets the NQN (-22 when
// it does not fit) before sending.
int kdrv_pci_nvme_query(const KovexHandlePtr& h, std::string_view nqn, KdrvNvmeQueryReq* req);
int kdrv_pci_nvme_dealloc(const KovexHandlePtr& h, uint32_t kernel_id);
int kdrv_pci_nvme_reset(const KovexHandlePtr& h, uint32_t dg_id, uint32_t kernel_id);
// The new kernel_id, or -5.
int kdrv_alloc_id(const KovexHandlePtr& h);
int kdrv_free_id(const KovexHandlePtr& h, uint32_t kernel_id);
// The path field names the disk interface; 0 with the kernel_id at offset 0.
int kdrv_blk_create(const KovexHandlePtr& h, KdrvBlkCreateReq* req);
int kdrv_blk_destroy(const KovexHandlePtr& h, uint32_t kernel_id);
int kdrv_blk_reset(const KovexHandlePtr& h, uint32_t dg_id, uint32_t kernel_id);
int kdrv_dg_create(const KovexHandlePtr& h, const KdrvDgCreateReq& req);
int kdrv_dg_destroy(const KovexHandlePtr& h, uint32_t dg_id);
int kdrv_vd_create(const KovexHandlePtr& h, const KdrvVdCreateReq& req);
// key = DG id << 16 | VD id
int kdrv_vd_destroy(const KovexHandlePtr& h, uint32_t key);
// value = key | (healthy << 32)
int kdrv_vd_resume(const KovexHandlePtr& h, uint64_t value);
// The processor count, or -5.
int kdrv_get_cpu_nr(const KovexHandlePtr& h);
int kdrv_dg_reset(const KovexHandlePtr& h, uint32_t dg_id);
int kdrv_dblfw_setup(const KovexHandlePtr& h, const KdrvDblfwSetupReq& req);
int kdrv_dblfw_clear(const KovexHandlePtr& h, uint32_t kernel_id);
int kdrv_get_version(const KovexHandlePtr& h, std::string& version);
int kdrv_forcekmem_set(const KovexHandlePtr& h, std::string_view nqn);
// For a write the data is `req.len` bytes at `data`; for a read they land there.
int kdrv_pci_internal_io(const KovexHandlePtr& h, const KdrvInternalIoReq& req, void* data);
int kdrv_pd_set_dg_id(const KovexHandlePtr& h, std::string_view guid, int32_t dg_id);
int kdrv_pci_nvme_ctrler_disable(const KovexHandlePtr& h, uint32_t kernel_id);

// Security-protocol exchanges of the self-encrypting-drive code (driver-held
// drives). Both answer 0 or the Windows error of the request.
DWORD kdrv_opal_send(const KovexHandlePtr& h, uint32_t kernel_id, uint8_t protocol,
                     uint16_t com_id, const void* payload, uint32_t len);
DWORD kdrv_opal_recv(const KovexHandlePtr& h, uint32_t kernel_id, uint8_t protocol,
                     uint16_t com_id, void* buf, uint32_t len);
// Request layouts of the two exchanges: {u32 kernel_id, u8 protocol, u8 0,
// u16 ComID, u32 n, n payload bytes, 4 zero bytes} and {u32 kernel_id,
// u8 protocol, u8 0, u16 ComID, 8 zero bytes}.
std::vector<uint8_t> kdrv_build_opal_send(uint32_t kernel_id, uint8_t protocol, uint16_t com_id,
                                          const void* payload, uint32_t len);
std::vector<uint8_t> kdrv_build_opal_recv(uint32_t kernel_id, uint8_t protocol, uint16_t com_id);

// The BAR1 pin, unpin, address hand-over and support set-up: not carried out
// by this driver; -1 without contacting it.
int kdrv_not_supported();
// Removal of a stripe-cache device: not available on this system; -130.
int os_dm_remove(std::string_view name);
