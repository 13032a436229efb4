/*
 * Reads the identity, health and settings of disks that Windows drives, and trims or reconfigures
 * them, through blocking control requests. The path-level functions open a device, run
 * handle-level functions on it, and close it on every return through ScopedHandle. NVMe queries
 * and feature changes share passthrough, which builds, sends and header-checks a zeroed heap
 * buffer; a caller that wants the payload then checks where it lies before copying it out. Results
 * are 0 or negative: -12 for a failed allocation, the negated Windows error for a failed open,
 * otherwise a code set by the failing step.
 */
#include "server/os/nvme_identity.h"

#include <cstring>
#include <memory>
#include <new>

#include "fmt/format.h"
#include "platform/win/winioctl.h"
#include "server/os/kovex_handle.h"
#include "server/os/os_text.h"
#include "spdlog/spdlog.h"

namespace {

// Request buffers live on the heap, as large as the reply they receive.
std::unique_ptr<uint8_t[]> alloc_buf(size_t size) {
  // The non-throwing form turns a lack of memory into null, which callers report as -12 instead of
  // letting an exception through.
  auto p = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
  if (p) std::memset(p.get(), 0, size);
  return p;
}

// One buffer is both request and reply, so the request is overwritten. The null OVERLAPPED makes
// the call block, so the handle must not be opened for overlapped I/O. The returned length is not
// passed on; callers judge a reply by its own header fields.
bool query(HANDLE h, DWORD code, uint8_t* buf, size_t size) {
  DWORD returned = 0;
  return DeviceIoControl(h, code, buf, static_cast<DWORD>(size), buf, static_cast<DWORD>(size),
                         &returned, nullptr) != FALSE;
}

// Owns a handle opened by a path-level function.
struct ScopedHandle {
  // The invalid default makes the destructor do nothing when no open took place. Pass this by
  // reference: a copy would close the same handle twice.
  HANDLE h = INVALID_HANDLE_VALUE;
  ~ScopedHandle() { close_scoped_handle(h); }
};

// Relies on open_device_path leaving a nonzero last error, so that a failure cannot look like 0:
// error 2 gives -2.
int open_path(const std::string& path, ScopedHandle& sh) {
  sh.h = open_device_path(path);
  if (!is_valid_handle(sh.h)) return -static_cast<int>(GetLastError());
  return 0;
}

}  // namespace

HANDLE open_device_path(const std::string& path) {
  std::u16string wpath = to_wstring(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!is_valid_handle(h)) {
    // Saved before logging, which may change the thread's last error, and put back below for the
    // caller.
    DWORD err = GetLastError();
    spdlog::error("Failed to CreateFile {}: {}", path, err);
    // A zero would read as success in open_path, so it is replaced by ERROR_GEN_FAILURE, which is
    // 31 and gives -31.
    SetLastError(err != 0 ? err : ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// ---- NVMe requests on a handle ------------------------------------------------------

namespace {

// The failure texts of one pass-through request; "{}" in `ioctl` takes the
// Windows error.
struct PassthroughTexts {
  const char* alloc;
  const char* ioctl;
  int ioctl_rc;
  const char* header;
};

constexpr const char* kQueryAllocFailed = "DeviceNVMeQueryProtocolDataTest: allocate buffer failed";

// Allocates, prepares and sends one NVMe pass-through request, and checks the
// reply header. Null (with the failure logged and *rc set) when any step fails.
std::unique_ptr<uint8_t[]> passthrough(HANDLE h, DWORD code, size_t size, uint32_t type, uint32_t value,
                                       uint32_t sub_value, uint32_t len, const PassthroughTexts& t,
                                       int* rc) {
  auto buf = alloc_buf(size);
  if (!buf) {
    spdlog::error(fmt::runtime(t.alloc), GetLastError());
    *rc = -12;
    return nullptr;
  }
  nvme_passthru_prepare(buf.get(), size, type, value, sub_value, len);
  if (!query(h, code, buf.get(), size)) {
    spdlog::error(fmt::runtime(t.ioctl), GetLastError());
    *rc = t.ioctl_rc;
    return nullptr;
  }
  // Callers read the data offset and length from this header, so it has to be accepted before the
  // buffer is handed over.
  if (!nvme_reply_header_ok(buf.get(), size)) {
    spdlog::error(t.header);
    *rc = -22;
    return nullptr;
  }
  *rc = 0;
  return buf;
}

const uint8_t* reply_data(const std::unique_ptr<uint8_t[]>& buf) {
  // The offset in the reply counts from the protocol block, not from the buffer start. It is used
  // unchecked here, so callers test it first.
  return buf.get() + kNvmeProtocolBlockOffset + nvme_reply_data_offset(buf.get());
}

}  // namespace

// Value 1 selects the controller structure, where nvme_identify_ns passes 0 for a namespace. Only
// the last step writes data, so a failure leaves it as it was.
int nvme_identify_ctrl(HANDLE h, uint8_t data[4096]) {
  int rc;
  auto buf = passthrough(h, IOCTL_STORAGE_QUERY_PROPERTY, kNvmeIdentifyBufSize, kNvmeDataTypeIdentify, 1, 0,
                         4096,
                         {kQueryAllocFailed, "Identify Controller: DeviceIoControl failed: {}", -22,
                          "Get Identify Controller Data - data descriptor header not valid."},
                         &rc);
  if (!buf) return rc;
  // The order matters: the bounds test comes first, and short-circuiting keeps
  // nvme_ctrl_data_valid from reading at an offset outside the buffer.
  if (!nvme_reply_data_fits(buf.get(), kNvmeIdentifyBufSize, 4096) || !nvme_ctrl_data_valid(reply_data(buf))) {
    spdlog::error("Get Identify Controller Data not valid.");
    return -22;
  }
  std::memcpy(data, reply_data(buf), 4096);
  return 0;
}

int nvme_identify_ns(HANDLE h, uint32_t nsid, uint8_t data[4096]) {
  int rc;
  auto buf = passthrough(h, IOCTL_STORAGE_QUERY_PROPERTY, kNvmeIdentifyBufSize, kNvmeDataTypeIdentify, 0, nsid,
                         4096,
                         {kQueryAllocFailed, "Identify Namespace: DeviceIoControl failed", -22,
                          "Get Identify Namespace Data - data descriptor header not valid."},
                         &rc);
  if (!buf) return rc;
  if (nvme_reply_data_offset(buf.get()) > kNvmeProtocolDataOffset || nvme_reply_data_length(buf.get()) < 4096) {
    spdlog::error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  std::memcpy(data, reply_data(buf), 4096);
  return 0;
}

int nvme_get_smart_data(HANDLE h, uint8_t data[512]) {
  int rc;
  auto buf = passthrough(h, IOCTL_STORAGE_QUERY_PROPERTY, kNvmeSmartBufSize, kNvmeDataTypeLogPage, 2, 0, 512,
                         {kQueryAllocFailed, "Get SMART Data: DeviceIoControl failed: {}", -22,
                          "Get SMART Data - data descriptor header not valid."},
                         &rc);
  if (!buf) return rc;
  // The data offset comes from the driver: the 512 bytes must lie in the buffer.
  if (!nvme_reply_data_fits(buf.get(), kNvmeSmartBufSize, 512)) {
    spdlog::error("Get SMART Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  std::memcpy(data, reply_data(buf), 512);
  return 0;
}

// cdw11 travels as the sub value. The answer is taken from the reply's fixed field, not from the
// data area, so reply_data is not used, and *value changes only on success.
int nvme_get_feature(HANDLE h, uint32_t feature, uint32_t cdw11, uint32_t* value) {
  int rc;
  auto buf = passthrough(h, IOCTL_STORAGE_QUERY_PROPERTY, kNvmeGetFeatureBufSize, kNvmeDataTypeFeature, feature,
                         cdw11, 4,
                         {kQueryAllocFailed, "nvme_get_feature: DeviceIoControl failed: {}", -5,
                          "nvme_get_featulre: Data descriptor header not valid."},
                         &rc);
  if (!buf) return rc;
  if (nvme_reply_data_offset(buf.get()) < kNvmeProtocolDataOffset || nvme_reply_data_length(buf.get()) < 4) {
    spdlog::error(
        "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and "
        "offset.");
    return -22;
  }
  *value = nvme_reply_fixed_data(buf.get());
  return 0;
}

// The new value takes the slot that carries cdw11 in nvme_get_feature. Nothing beyond the reply's
// header is needed, so the buffer is dropped and the code alone returned.
int nvme_set_feature(HANDLE h, uint32_t feature, uint32_t value) {
  int rc;
  auto buf = passthrough(h, IOCTL_STORAGE_SET_PROPERTY, kNvmeSetFeatureBufSize, kNvmeDataTypeFeature, feature,
                         value, 4,
                         {"nvme_set_feature: failed to alloc buffer: {}", "nvme_set_feature: DeviceIoControl failed: {}",
                          -5, "nvme_set_featulre: Data descriptor header not valid."},
                         &rc);
  return rc;
}

int nvme_dealloc(HANDLE h) {
  constexpr size_t kSize = 28;  // DEVICE_MANAGE_DATA_SET_ATTRIBUTES, no ranges
  auto buf = alloc_buf(kSize);
  if (!buf) {
    spdlog::error("nvme_dealloc: failed to alloc buffer: {}", GetLastError());
    return -12;
  }
  DEVICE_MANAGE_DATA_SET_ATTRIBUTES attrs{};
  attrs.Size = sizeof(attrs);
  attrs.Action = DeviceDsmAction_Trim;
  // The entire-range flag stands in for a list of ranges, so the request is the bare 28-byte
  // structure and the trim covers the whole device, whose data must then be considered lost.
  attrs.Flags = DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED;
  static_assert(sizeof(attrs) == kSize);
  std::memcpy(buf.get(), &attrs, kSize);
  if (!query(h, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, buf.get(), kSize)) {
    spdlog::error("nvme_dealloc: DeviceIoControl failed");
    return -22;
  }
  return 0;
}

// ---- SCSI / storage queries on a handle ---------------------------------------------

namespace {
// STORAGE_PROPERTY_QUERY {PropertyId, QueryType 0} on a zeroed 1036-byte buffer.
bool storage_query(HANDLE h, uint32_t property, uint8_t* buf) {
  // Only the property number is written; the query type stays 0 from alloc_buf, so a buffer
  // holding an earlier reply must not be passed in again.
  std::memcpy(buf, &property, 4);
  return query(h, IOCTL_STORAGE_QUERY_PROPERTY, buf, kStorageQueryBufSize);
}
}  // namespace

int scsi_get_dev_model(HANDLE h, std::string& model) {
  auto buf = alloc_buf(kStorageQueryBufSize);
  if (!buf) {
    spdlog::error("scsi_get_dev_model: allocate buffer failed");
    return -12;
  }
  if (!storage_query(h, kStorageDeviceProperty, buf.get())) {
    spdlog::error("scsi_get_dev_model: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  // -2 is kept apart from -22, so a descriptor without a product id can be told from a malformed
  // one.
  int rc = parse_device_descriptor_model(buf.get(), kStorageQueryBufSize, &model);
  if (rc == -22)
    spdlog::error("scsi_get_dev_model: data descriptor header not valid.");
  else if (rc == -2)
    spdlog::error("scsi_get_dev_model: no product id found");
  return rc;
}

int scsi_get_dev_wwid(HANDLE h, std::string& wwid) {
  auto buf = alloc_buf(kStorageQueryBufSize);
  if (!buf) {
    spdlog::error("scsi_get_dev_wwid: allocate buffer failed");
    return -12;
  }
  if (!storage_query(h, kStorageDeviceIdProperty, buf.get())) {
    spdlog::error("scsi_get_dev_wwid: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  int rc = parse_device_id_page(buf.get(), kStorageQueryBufSize, &wwid);
  if (rc == -22) spdlog::error("scsi_get_dev_wwid: data descriptor header not valid.");
  return rc;
}

int scsi_get_dev_size(HANDLE h, uint64_t* size) {
  GET_LENGTH_INFORMATION info{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned,
                       nullptr)) {
    spdlog::error("scsi_get_dev_size: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  *size = static_cast<uint64_t>(info.Length.QuadPart);
  return 0;
}

// ---- path-level functions -------------------------------------------------------------

int nvme_get_caps(const std::string& path, uint64_t* caps) {
  ScopedHandle dev;
  if (int rc = open_path(path, dev)) return rc;
  *caps = 0;
  // Shared by both identify calls, so the controller's bits must be taken before the namespace
  // data overwrites it. If the second call fails, *caps already holds those bits although the
  // result is nonzero.
  uint8_t id[4096];
  if (int rc = nvme_identify_ctrl(dev.h, id)) {
    spdlog::error("Failed to identify {}: {}", path, rc);
    return rc;
  }
  *caps |= nvme_caps_of_ctrl(id);
  if (int rc = nvme_identify_ns(dev.h, 1, id)) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  *caps |= nvme_caps_of_ns(id);
  return 0;
}

int kovex_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, uint64_t* size,
                           std::string& transport, NvmeCtrlLimits* limits) {
  // Reset before the open, so the caller gets a defined record even when the device cannot be
  // opened.
  if (limits) *limits = NvmeCtrlLimits{0, 0, 0, NVME_LIMITS_NOT_MEASURED, 0};
  ScopedHandle dev;
  if (int rc = open_path(path, dev)) return rc;
  uint8_t id[4096];
  if (int rc = nvme_identify_ctrl(dev.h, id)) return rc;
  // Extracted now because id is reused for the namespace below. The texts are handed out before
  // the size is known: a failing namespace query returns an error with the names filled and *size
  // untouched.
  NvmeIdentityTexts t = nvme_identity_from_ctrl(id);
  nqn = t.nqn;
  model = t.model;
  serial = t.serial;
  firmware = t.firmware;
  transport = "pcie";
  if (int rc = nvme_identify_ns(dev.h, 1, id)) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  uint64_t bytes;
  if (!nvme_ns_size_bytes(id, &bytes)) {
    spdlog::error("Failed to identify {} ns: {}", path, -22);
    return -22;
  }
  *size = bytes;
  return 0;
}

int nvme_get_smart_log(const std::string& path, uint8_t log[512]) {
  ScopedHandle dev;
  if (int rc = open_path(path, dev)) return rc;
  uint8_t data[512];
  int rc = nvme_get_smart_data(dev.h, data);
  if (rc == 0) std::memcpy(log, data, sizeof(data));
  return rc;
}

int nvme_get_vwc(const std::string& path, bool* enabled) {
  ScopedHandle dev;
  if (int rc = open_path(path, dev)) return rc;
  uint32_t value = 0;
  // Feature 6 is the volatile write cache in the NVMe standard. Any nonzero value counts as
  // enabled, and *enabled keeps its old value on failure.
  int rc = nvme_get_feature(dev.h, 6, 0, &value);
  if (rc == 0) *enabled = value != 0;
  return rc;
}

int nvme_set_vwc(const std::string& path, bool enable) {
  ScopedHandle dev;
  if (int rc = open_path(path, dev)) return rc;
  return nvme_set_feature(dev.h, 6, enable ? 1 : 0);
}

int nvme_dealloc_all(const std::string& path) {
  ScopedHandle dev;
  if (int rc = open_path(path, dev)) return rc;
  return nvme_dealloc(dev.h);
}

int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                      uint64_t* size, uint8_t* flags) {
  ScopedHandle dev;
  if (int rc = open_path(path, dev)) return rc;
  // A missing WWID or model costs only a warning, and the size is still asked for.
  if (int rc = scsi_get_dev_wwid(dev.h, wwid)) spdlog::warn("Faid to get WWID of {}: {}", path, rc);
  if (int rc = scsi_get_dev_model(dev.h, model))
    spdlog::warn("Faid to get model of {}: {}", path, rc);
  int rc = scsi_get_dev_size(dev.h, size);
  if (rc) spdlog::error("Faid to get size of {}: {}", path, rc);
  if (flags) *flags = 0;
  return rc;
}

int get_disk_identity(const std::string& path, std::string& identity, uint32_t* type) {
  // The start of the path decides, in any letter case and without opening the device:
  // \\?\SCSI#Disk&Ven_NVMe... takes this branch, while \\.\PHYSICALDRIVE0 matches neither prefix
  // and is handled as SCSI.
  if (starts_with_nocase(path, "\\\\?\\scsi#disk&ven_nvme")) {
    *type = OS_PDT_NVME_PCI;
    std::string model, serial, firmware, transport;
    uint64_t size = 0;
    return kovex_os_nvme_get_info(path, identity, model, serial, firmware, &size, transport);
  }
  // Returns before *type is written, so the caller must not read it after this -22. The other two
  // branches set it before their query and leave it set even when that fails.
  if (starts_with_nocase(path, "\\\\?\\scsi#disk&ven_kovex")) return -22;
  *type = OS_PDT_SCSI;
  std::string model;
  uint64_t size = 0;
  uint8_t flags = 0;
  return scsi_get_dev_info(path, identity, model, &size, &flags);
}
