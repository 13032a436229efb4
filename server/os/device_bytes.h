#pragma once
// Byte-level requests and replies of the storage I/O controls: NVMe
// pass-through buffers, identify data, device descriptors and device-
// identification pages. Everything that comes from a device is bounds-checked
// here, and every text taken from device bytes is made valid UTF-8, because
// such texts become identities in the configuration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- texts -------------------------------------------------------------------
// `text` unchanged when it is valid UTF-8; otherwise every byte that is not
// part of a well-formed sequence is written as \xHH (upper-case hex).
std::string sanitize_utf8(std::string_view text);
// Bytes of a fixed field up to its first zero byte (or its end).
std::string field_text(const void* field, size_t size);

// ---- NVMe pass-through (IOCTL_STORAGE_QUERY_PROPERTY / SET_PROPERTY) --------
// STORAGE_PROPERTY_QUERY (or _SET) with a STORAGE_PROTOCOL_SPECIFIC_DATA block
// at offset 8; the data follows the 40-byte block.
inline constexpr uint32_t kStorageAdapterProtocolSpecificProperty = 49;
inline constexpr uint32_t kProtocolTypeNvme = 3;
inline constexpr uint32_t kNvmeDataTypeIdentify = 1;
inline constexpr uint32_t kNvmeDataTypeLogPage = 2;
inline constexpr uint32_t kNvmeDataTypeFeature = 3;
inline constexpr uint32_t kNvmeProtocolBlockOffset = 8;   // in the buffer
inline constexpr uint32_t kNvmeProtocolDataOffset = 40;   // from the block
inline constexpr uint32_t kNvmeDataStart = 48;            // in the buffer
inline constexpr uint32_t kNvmeReplyVersion = 48;
inline constexpr size_t kNvmeIdentifyBufSize = 4144;
inline constexpr size_t kNvmeSmartBufSize = 560;
inline constexpr size_t kNvmeGetFeatureBufSize = 52;
inline constexpr size_t kNvmeSetFeatureBufSize = 76;

// Zero-fills `buf` and writes the query (the set uses the same layout).
void nvme_passthru_prepare(uint8_t* buf, size_t size, uint32_t data_type, uint32_t value,
                           uint32_t sub_value, uint32_t data_len);
// The reply's STORAGE_PROTOCOL_DATA_DESCRIPTOR reads Version 48 and Size 48.
bool nvme_reply_header_ok(const uint8_t* buf, size_t size);
uint32_t nvme_reply_data_offset(const uint8_t* buf);   // from the block (offset 8)
uint32_t nvme_reply_data_length(const uint8_t* buf);
uint32_t nvme_reply_fixed_data(const uint8_t* buf);    // completion dword 0
// The returned data of `want` bytes lies inside the buffer.
bool nvme_reply_data_fits(const uint8_t* buf, size_t size, size_t want);

// ---- identify data -----------------------------------------------------------------
struct NvmeIdentityTexts {
  std::string nqn, model, serial, firmware;
};
// NQN from SUBNQN (trailing blanks dropped), or the made-up one when SUBNQN
// is empty or VER is 0; model/serial/firmware exactly 40/20/8 bytes.
NvmeIdentityTexts nvme_identity_from_ctrl(const uint8_t* id_ctrl);
// Identify Controller data is usable: VID and NN both nonzero.
bool nvme_ctrl_data_valid(const uint8_t* id_ctrl);
// Namespace size in bytes: NSZE << LBADS of the active format (0 counts as 9).
// False when the LBA data size is out of any sane range.
bool nvme_ns_size_bytes(const uint8_t* id_ns, uint64_t* size);

// Capability bits (nvme_get_caps).
inline constexpr uint64_t NVME_CAP_NS_MGMT = 0x1;
inline constexpr uint64_t NVME_CAP_DSM = 0x2;
inline constexpr uint64_t NVME_CAP_DEALLOC_ZEROES = 0x4;
inline constexpr uint64_t NVME_CAP_WRITE_ZEROES = 0x8;
inline constexpr uint64_t NVME_CAP_COMPARE = 0x10;
inline constexpr uint64_t NVME_CAP_VWC = 0x20;
uint64_t nvme_caps_of_ctrl(const uint8_t* id_ctrl);
uint64_t nvme_caps_of_ns(const uint8_t* id_ns);

// ---- storage device descriptors ---------------------------------------------------
inline constexpr size_t kStorageQueryBufSize = 1036;
inline constexpr uint32_t kStorageDeviceProperty = 0;
inline constexpr uint32_t kStorageDeviceIdProperty = 2;
inline constexpr uint32_t kStorageDeviceDescriptorVersion = 40;
inline constexpr uint32_t kStorageDeviceIdDescriptorVersion = 16;

// Device-identifier types and associations.
inline constexpr uint32_t kStorageIdTypeVendorId = 1;   // T10
inline constexpr uint32_t kStorageIdTypeEui64 = 2;
inline constexpr uint32_t kStorageIdTypeFcphName = 3;   // NAA
inline constexpr uint32_t kStorageIdTypeScsiName = 8;
inline constexpr uint32_t kStorageIdAssocDevice = 0;

// The WWID of a STORAGE_DEVICE_ID_DESCRIPTOR reply of `len` valid bytes:
// 0 when an identifier was taken, -2 when none was, -22 when the header is
// not the expected one. Entries reaching outside the reply end the walk.
int parse_device_id_page(const uint8_t* buf, size_t len, std::string* wwid);
// The product id of a STORAGE_DEVICE_DESCRIPTOR reply: 0, -22 wrong header,
// -2 no (or an out-of-range) ProductIdOffset.
int parse_device_descriptor_model(const uint8_t* buf, size_t len, std::string* model);

// The disk's WWID matches the wanted one (not symmetric).
bool wwid_equal(std::string_view disk_wwid, std::string_view wanted);

// ---- small helpers ---------------------------------------------------------------------
// The first `prefix.size()` characters of `text` equal `prefix`, ASCII case ignored.
bool starts_with_nocase(std::string_view text, std::string_view prefix);
bool equals_nocase(std::string_view a, std::string_view b);
bool equals_nocase(std::u16string_view a, std::u16string_view b);
