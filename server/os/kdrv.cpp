/*
 * Wraps the kernel driver's device control requests in one function each, all sent through send on
 * a shared handle. A wrapper builds a fixed-layout request, sends it, logs a refusal and returns
 * it as a negative number, mostly -5. Drive-group and virtual-drive requests first go into a
 * common envelope, which carries the real request code inside. Kernel ids that come back are
 * checked against the driver's limit before success is reported. The Opal pair differs: it logs
 * nothing and returns a Windows error code, 0 for success.
 */
#include "server/os/kdrv.h"

#include <cstring>
#include <new>

#include "server/os/device_bytes.h"
#include "server/os/discovery.h"
#include "server/os/os_text.h"
#include "spdlog/spdlog.h"

namespace {

// Sends a request on the shared kernel handle; the driver's error, if any,
// goes to *error.
bool send(const KovexHandlePtr& h, DWORD code, void* in, DWORD in_len, void* out, DWORD out_len,
          DWORD* error) {
  DWORD returned = 0;
  *error = 0;
  // A missing handle is answered here, without a call to the driver, and looks to the callers like
  // any other refused request.
  if (!h) {
    *error = ERROR_INVALID_HANDLE;
    return false;
  }
  // Callers must go by the returned bool and not by *error, which can still be 0 after a refusal.
  return kdrv_ioctl(h->get(), code, in, in_len, out, out_len, &returned, error) != FALSE;
}

// A drive-group or virtual-drive request inside the service-request envelope.
int send_envelope(const KovexHandlePtr& h, DWORD inner, const void* payload, uint32_t len,
                  const char* name) {
  std::vector<uint8_t> buf;
  try {
    // Building the envelope copies the payload, so callers may pass the address of a parameter or
    // a const request.
    buf = kdrv_build_service_request(inner, payload, len);
  } catch (const std::bad_alloc&) {
    spdlog::error("Failed to alloc buffer");
    return -12;
  }
  DWORD error;
  // The outer code is the same for every enveloped request; the driver tells them apart by the
  // inner code at the start of buf. Whatever it writes back is dropped with buf, and only the
  // success of the call counts.
  if (!send(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, buf.data(), static_cast<DWORD>(buf.size()),
            buf.data(), static_cast<DWORD>(buf.size()), &error)) {
    spdlog::error("{} with error {}", name, error);
    return -5;
  }
  return 0;
}

int send_u32(const KovexHandlePtr& h, DWORD code, uint32_t value, const char* name) {
  DWORD error;
  if (!send(h, code, &value, sizeof(value), nullptr, 0, &error)) {
    spdlog::error("{} with error {}", name, error);
    return -5;
  }
  return 0;
}

int send_reset(const KovexHandlePtr& h, DWORD code, uint32_t dg_id, uint32_t kernel_id,
               const char* name) {
  // Both fields are 32-bit numbers, so the compiler would not notice a swap: the group comes
  // first, then the kernel id.
  KdrvResetReq req{dg_id, kernel_id};
  DWORD error;
  if (!send(h, code, &req, sizeof(req), nullptr, 0, &error)) {
    spdlog::error("{} with error {}", name, error);
    return -5;
  }
  return 0;
}

}  // namespace

std::vector<uint8_t> kdrv_build_service_request(DWORD inner_code, const void* payload,
                                                uint32_t len) {
  // The layout is the inner code at byte 0, the payload length at 4 and the payload from 8; what
  // the overhead leaves behind the payload stays zero. A 4-byte group id thus lies in bytes 8 to
  // 11. Widening len before the addition keeps a large length from wrapping in 32 bits.
  std::vector<uint8_t> buf(size_t{len} + KDRV_SERVICE_REQUEST_OVERHEAD, 0);
  std::memcpy(buf.data(), &inner_code, 4);
  std::memcpy(buf.data() + 4, &len, 4);
  if (len) std::memcpy(buf.data() + 8, payload, len);
  return buf;
}

// With keep_zero the last byte is reserved for a terminator: an 8-byte field takes 7 characters,
// and without keep_zero it takes 8 and has no terminator. Text with a zero byte inside is refused,
// as a reader would see it cut short there. A refusal leaves the field as it was.
bool kdrv_set_text(char* field, size_t size, std::string_view text, bool keep_zero) {
  size_t room = keep_zero ? size - 1 : size;
  if (text.size() > room || text.find('\0') != std::string_view::npos) return false;
  // Clearing the whole field removes older, longer text and supplies the terminator and padding.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

// For fields padded with blanks and without a terminator: "abc" in 8 bytes becomes "abc" and five
// spaces. Text that is too long is refused, not cut.
bool kdrv_set_padded(char* field, size_t size, std::string_view text) {
  if (text.size() > size) return false;
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

std::string kdrv_field_text(const char* field, size_t size) { return field_text(field, size); }

// Sets only the path and the queue count and leaves the other fields to the caller. If the path
// does not fit, the request is unchanged.
int kdrv_blk_req_fill(KdrvBlkCreateReq& req, std::string_view path, uint32_t queue_count) {
  if (!kdrv_set_text(req.path, sizeof(req.path), path, true)) {
    spdlog::error("Device path {} does not fit the block-create request", path);
    return -22;
  }
  req.queue_count = queue_count;
  return 0;
}

int kdrv_get_dma_pool(const KovexHandlePtr& h, KOVEX_DMA_Pool* pool) {
  DWORD error;
  if (!send(h, IOCTL_GET_DMA_POOL, nullptr, 0, pool, sizeof(*pool), &error)) {
    spdlog::error("Failed to get DMA pool, error = {}", error);
    return -5;
  }
  return 0;
}

void* kdrv_map_addr(const KovexHandlePtr& h, uint64_t phys, uint64_t len) {
  // One structure serves as input and output: host goes in as 0 and comes back as the mapped
  // address. The same phys, host and len are what kdrv_unmap_addr takes to undo the mapping.
  KdrvAddrMapReq req{phys, 0, len};
  DWORD error;
  if (!send(h, IOCTL_MAP_ADDR, &req, sizeof(req), &req, sizeof(req), &error)) {
    spdlog::error("Failed to map address, error = {}", error);
    return nullptr;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(req.host));
}

// A failure is only logged; the caller gets no sign of it.
void kdrv_unmap_addr(const KovexHandlePtr& h, uint64_t phys, void* host, uint64_t len) {
  KdrvAddrMapReq req{phys, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(host)), len};
  DWORD error;
  if (!send(h, IOCTL_UNMAP_ADDR, &req, sizeof(req), nullptr, 0, &error))
    spdlog::error("Failed to unmap address, error = {}", error);
}

int kdrv_get_prealloc_mem(const KovexHandlePtr& h, KovexPreallocMem* table) {
  DWORD error;
  if (!send(h, IOCTL_GET_PREALLOC_MEM, nullptr, 0, table, sizeof(*table), &error)) {
    spdlog::error("Failed to get prealloc memory, error = {}", error);
    return -5;
  }
  return 0;
}

int kdrv_pci_nvme_query(const KovexHandlePtr& h, KdrvNvmeQueryReq* req) {
  std::string nqn = kdrv_field_text(req->nqn, sizeof(req->nqn));
  // The driver works on a copy, so after -5 the caller's request is unchanged. The NQN was taken
  // out beforehand for the log lines.
  KdrvNvmeQueryReq io = *req;
  DWORD error;
  if (!send(h, IOCTL_PCI_NVME_QUERY, &io, sizeof(io), &io, sizeof(io), &error)) {
    spdlog::error("Failed to query pci-nvme {}, error = {}", nqn, error);
    return -5;
  }
  // This -12 means "not ready", not "out of memory". The answer is handed over before the range
  // check below, so its id and queue count must not be used as indexes.
  if (io.capacity == 0) {
    // Not brought up yet: the caller retries.
    *req = io;
    return -12;
  }
  // The instance id and the queue count index the shared page and the
  // queue-pair table: an answer beyond the driver's limits is refused
  // before anyone uses it. Too few queues is the drive's own refusal.
  if (io.kernel_id >= KOVEX_MAX_INSTANCES || io.nr_io_queues > KOVEX_MAX_IO_QUEUES) {
    spdlog::error("Failed to query pci-nvme {}: kernel_id {} or {} I/O queues out of range", nqn,
                  io.kernel_id, io.nr_io_queues);
    return -5;
  }
  *req = io;
  return 0;
}

// Starts from a zeroed request, so nothing from an earlier query reaches the driver. If the NQN
// does not fit, *req is left zeroed.
int kdrv_pci_nvme_query(const KovexHandlePtr& h, std::string_view nqn, KdrvNvmeQueryReq* req) {
  std::memset(req, 0, sizeof(*req));
  if (!kdrv_set_text(req->nqn, sizeof(req->nqn), nqn, true)) {
    spdlog::error("Failed to query pci-nvme {}, NQN too long", nqn);
    return -22;
  }
  return kdrv_pci_nvme_query(h, req);
}

int kdrv_pci_nvme_dealloc(const KovexHandlePtr& h, uint32_t kernel_id) {
  return send_u32(h, IOCTL_PCI_NVME_DEALLOC, kernel_id, "IOCTL_PCI_NVME_DEALLOC");
}

int kdrv_pci_nvme_reset(const KovexHandlePtr& h, uint32_t dg_id, uint32_t kernel_id) {
  return send_reset(h, IOCTL_PCI_NVME_RESET, dg_id, kernel_id, "IOCTL_PCI_NVME_RESET");
}

// The result is either the id or -5. Id 0 is valid, so callers must test for a negative value.
int kdrv_alloc_id(const KovexHandlePtr& h) {
  uint32_t id = 0;
  DWORD error;
  if (!send(h, IOCTL_ALLOC_ID, nullptr, 0, &id, sizeof(id), &error)) {
    spdlog::error("Failed to alloc ID, error = {}", error);
    return -5;
  }
  if (id >= KOVEX_MAX_INSTANCES) {
    spdlog::error("Failed to alloc ID, driver gave id {}", id);
    return -5;
  }
  return static_cast<int>(id);
}

int kdrv_free_id(const KovexHandlePtr& h, uint32_t kernel_id) {
  DWORD error;
  if (!send(h, IOCTL_FREE_ID, &kernel_id, sizeof(kernel_id), nullptr, 0, &error)) {
    spdlog::error("Failed to free ID, error = {}", error);
    return -5;
  }
  return 0;
}

int kdrv_blk_create(const KovexHandlePtr& h, KdrvBlkCreateReq* req) {
  // This must come before the path is emptied below: the error line still reads the path from the
  // request.
  int rc = get_pdo_name(*req);
  if (rc < 0) {
    spdlog::error("Failed to get PDO name of {}", kdrv_field_text(req->path, sizeof(req->path)));
    return rc;
  }
  // The driver is sent an empty path. The caller's request loses it too, even if the creation then
  // fails, so another try needs kdrv_blk_req_fill again.
  req->path[0] = '\0';
  KdrvBlkCreateReq io = *req;
  DWORD error;
  if (!send(h, IOCTL_BLK_CREATE, &io, sizeof(io), &io, sizeof(io), &error)) {
    spdlog::error("IOCTL_BLK_CREATE with error {}", error);
    return -5;
  }
  // Checked while the answer is still in the copy, so an id out of range never reaches *req.
  if (io.kernel_id >= KOVEX_MAX_INSTANCES) {
    spdlog::error("IOCTL_BLK_CREATE: driver gave kernel_id {}", io.kernel_id);
    return -5;
  }
  *req = io;
  return 0;
}

int kdrv_blk_destroy(const KovexHandlePtr& h, uint32_t kernel_id) {
  return send_u32(h, IOCTL_BLK_DESTROY, kernel_id, "IOCTL_BLK_DESTROY");
}

int kdrv_blk_reset(const KovexHandlePtr& h, uint32_t dg_id, uint32_t kernel_id) {
  return send_reset(h, IOCTL_BLK_RESET, dg_id, kernel_id, "IOCTL_BLK_RESET");
}

int kdrv_dg_create(const KovexHandlePtr& h, const KdrvDgCreateReq& req) {
  return send_envelope(h, IOCTL_DG_CREATE, &req, sizeof(req), "IOCTL_DG_CREATE");
}

int kdrv_dg_destroy(const KovexHandlePtr& h, uint32_t dg_id) {
  return send_envelope(h, IOCTL_DG_DESTROY, &dg_id, sizeof(dg_id), "IOCTL_DG_DESTROY");
}

int kdrv_vd_create(const KovexHandlePtr& h, const KdrvVdCreateReq& req) {
  return send_envelope(h, IOCTL_VD_CREATE, &req, sizeof(req), "IOCTL_VD_CREATE");
}

int kdrv_vd_destroy(const KovexHandlePtr& h, uint32_t key) {
  return send_envelope(h, IOCTL_VD_DESTROY, &key, sizeof(key), "IOCTL_VD_DESTROY");
}

int kdrv_vd_resume(const KovexHandlePtr& h, uint64_t value) {
  // The value has 64 bits, so the envelope states a length of 8, where the group and virtual-drive
  // destroy requests state 4.
  return send_envelope(h, IOCTL_VD_RESUME, &value, sizeof(value), "IOCTL_VD_RESUME");
}

// Returns the count, capped to fit an int, or -5. Uncapped, 0x80000000 would come out negative.
int kdrv_get_cpu_nr(const KovexHandlePtr& h) {
  uint32_t n = 0;
  DWORD error;
  if (!send(h, IOCTL_GET_CPU_NR, nullptr, 0, &n, sizeof(n), &error)) {
    spdlog::error("Failed to get cpu nr, {}", error);
    return -5;
  }
  // A count that does not fit the result would read as a failure.
  return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(n);
}

int kdrv_dg_reset(const KovexHandlePtr& h, uint32_t dg_id) {
  // A group reset travels in the envelope, unlike the NVMe and block resets, which send a
  // KdrvResetReq directly.
  return send_envelope(h, IOCTL_DG_RESET, &dg_id, sizeof(dg_id), "IOCTL_DG_RESET");
}

int kdrv_dblfw_setup(const KovexHandlePtr& h, const KdrvDblfwSetupReq& req) {
  KdrvDblfwSetupReq io = req;
  DWORD error;
  if (!send(h, IOCTL_DBLFW_SETUP, &io, sizeof(io), nullptr, 0, &error)) {
    spdlog::error("IOCTL_DBLFW_SETUP with error {}", error);
    return -5;
  }
  return 0;
}

int kdrv_dblfw_clear(const KovexHandlePtr& h, uint32_t kernel_id) {
  return send_u32(h, IOCTL_DBLFW_CLEAR, kernel_id, "IOCTL_DBLFW_CLEAR");
}

int kdrv_get_version(const KovexHandlePtr& h, std::string& version) {
  // Zeroed in advance, so a short answer is still terminated. An answer that fills all 64 bytes is
  // bounded by the size given to field_text.
  char buf[64] = {};
  DWORD error;
  if (!send(h, IOCTL_GET_VERSION, nullptr, 0, buf, sizeof(buf), &error)) {
    spdlog::error("Failed to get kernel driver version, error = {}", error);
    return -5;
  }
  version = sanitize_utf8(field_text(buf, sizeof(buf)));
  return 0;
}

int kdrv_forcekmem_set(const KovexHandlePtr& h, std::string_view nqn) {
  char field[KOVEX_NQN_FIELD];
  // The NQN may fill the field to its last byte, without a terminator. The whole field is sent
  // whatever the length, with zeros behind a shorter name.
  if (!kdrv_set_text(field, sizeof(field), nqn, false)) {
    spdlog::error("IOCTL_FORCEKMEM_SET: NQN {} does not fit {} bytes", nqn, sizeof(field));
    return -5;
  }
  DWORD error;
  if (!send(h, IOCTL_FORCEKMEM_SET, field, sizeof(field), nullptr, 0, &error)) {
    spdlog::error("IOCTL_FORCEKMEM_SET with error {}", error);
    return -5;
  }
  return 0;
}

// For a write, the data follows the header in the input buffer; for a read, the driver fills the
// caller's buffer directly; other operations carry no data. A 4096-byte write sends the header
// plus 4096 bytes and expects none back, while a read of that size sends the header alone. For
// both, data must hold len bytes.
int kdrv_pci_internal_io(const KovexHandlePtr& h, const KdrvInternalIoReq& req, void* data) {
  uint32_t len = static_cast<uint32_t>(req.len);  // the transfer size is the low 32 bits
  bool write = req.op == KDRV_IO_WRITE;
  std::vector<uint8_t> buf;
  try {
    buf.resize(sizeof(req) + (write ? len : 0));
  } catch (const std::bad_alloc&) {
    spdlog::error("Failed to alloc buffer");
    return -12;
  }
  // The header goes out as given, with req.len in full, even where the transfer itself uses only
  // its low 32 bits.
  std::memcpy(buf.data(), &req, sizeof(req));
  if (write && len) std::memcpy(buf.data() + sizeof(req), data, len);
  void* out = req.op == KDRV_IO_READ ? data : nullptr;
  DWORD out_len = req.op == KDRV_IO_READ ? len : 0;
  DWORD error;
  if (!send(h, IOCTL_PCI_INTERNAL_IO, buf.data(), static_cast<DWORD>(buf.size()), out, out_len,
            &error)) {
    spdlog::error("IOCTL_PCI_INTERNAL_IO with error {}", error);
    return -5;
  }
  return 0;
}

int kdrv_pd_set_dg_id(const KovexHandlePtr& h, std::string_view guid, int32_t dg_id) {
  KdrvPdSetDgIdReq req{};
  // The guid needs its terminator, so one byte less than the field is available. A misfit returns
  // -5, the same as a refusal by the driver.
  if (!kdrv_set_text(req.guid, sizeof(req.guid), guid, true)) {
    spdlog::error("IOCTL_PD_SET_DG_ID: guid {} does not fit {} bytes", guid, sizeof(req.guid) - 1);
    return -5;
  }
  req.dg_id = dg_id;
  DWORD error;
  if (!send(h, IOCTL_PD_SET_DG_ID, &req, sizeof(req), nullptr, 0, &error)) {
    spdlog::error("IOCTL_PD_SET_DG_ID with error {}", error);
    return -5;
  }
  return 0;
}

int kdrv_pci_nvme_ctrler_disable(const KovexHandlePtr& h, uint32_t kernel_id) {
  return send_u32(h, IOCTL_PCI_NVME_CTRLER_DISABLE, kernel_id, "IOCTL_PCI_NVME_CTRLER_DISABLE");
}

std::vector<uint8_t> kdrv_build_opal_send(uint32_t kernel_id, uint8_t protocol, uint16_t com_id,
                                          const void* payload, uint32_t len) {
  // The kernel id is at byte 0, the protocol at 4, the com id at 6, the length at 8 and the
  // payload from 12; byte 5 stays zero. A 512-byte payload makes 528 bytes: it ends at byte 523
  // and four zero bytes follow.
  std::vector<uint8_t> buf(size_t{len} + 16, 0);
  std::memcpy(buf.data(), &kernel_id, 4);
  buf[4] = protocol;
  std::memcpy(buf.data() + 6, &com_id, 2);
  std::memcpy(buf.data() + 8, &len, 4);
  if (len) std::memcpy(buf.data() + 12, payload, len);
  return buf;
}

std::vector<uint8_t> kdrv_build_opal_recv(uint32_t kernel_id, uint8_t protocol, uint16_t com_id) {
  // The first 8 bytes are laid out as for a send. The length at byte 8 stays zero, since the room
  // for the answer is given by the output length of the call.
  std::vector<uint8_t> buf(16, 0);
  std::memcpy(buf.data(), &kernel_id, 4);
  buf[4] = protocol;
  std::memcpy(buf.data() + 6, &com_id, 2);
  return buf;
}

namespace {
DWORD opal_error(DWORD error) {
  // An immediate refusal leaves the error value 0: report it as a failure all the same.
  return error != 0 ? error : ERROR_GEN_FAILURE;
}
}  // namespace

// A missing handle gives ERROR_INVALID_HANDLE. A failure never returns 0, because opal_error
// replaces an empty error value.
DWORD kdrv_opal_send(const KovexHandlePtr& h, uint32_t kernel_id, uint8_t protocol,
                     uint16_t com_id, const void* payload, uint32_t len) {
  auto buf = kdrv_build_opal_send(kernel_id, protocol, com_id, payload, len);
  DWORD error;
  if (!send(h, IOCTL_OPAL_SEND, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &error))
    return opal_error(error);
  return 0;
}

DWORD kdrv_opal_recv(const KovexHandlePtr& h, uint32_t kernel_id, uint8_t protocol,
                     uint16_t com_id, void* out, uint32_t len) {
  auto buf = kdrv_build_opal_recv(kernel_id, protocol, com_id);
  DWORD error;
  // The answer lands directly in out, and len is its capacity. How many bytes arrived is not
  // reported.
  if (!send(h, IOCTL_OPAL_RECV, buf.data(), static_cast<DWORD>(buf.size()), out, len, &error))
    return opal_error(error);
  return 0;
}

int kdrv_not_supported() { return -1; }

int os_dm_remove(std::string_view) { return -130; }
