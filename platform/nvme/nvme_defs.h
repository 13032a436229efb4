#pragma once
// NVMe register, command and status constants used by the simulated
// controllers (values as the NVMe base standard defines them).
#include <cstdint>

namespace kxsim::nvme {

inline constexpr uint32_t kPageSize = 4096;
inline constexpr uint32_t kSqEntrySize = 64;
inline constexpr uint32_t kCqEntrySize = 16;

// Controller registers (offsets into BAR0).
inline constexpr uint32_t kRegCap = 0x00;
inline constexpr uint32_t kRegVs = 0x08;
inline constexpr uint32_t kRegIntms = 0x0C;
inline constexpr uint32_t kRegIntmc = 0x10;
inline constexpr uint32_t kRegCc = 0x14;
inline constexpr uint32_t kRegCsts = 0x1C;
inline constexpr uint32_t kRegAqa = 0x24;
inline constexpr uint32_t kRegAsq = 0x28;
inline constexpr uint32_t kRegAcq = 0x30;
inline constexpr uint32_t kDoorbellBase = 0x1000;

// I/O command set opcodes.
inline constexpr uint8_t kOpFlush = 0x00;
inline constexpr uint8_t kOpWrite = 0x01;
inline constexpr uint8_t kOpRead = 0x02;
inline constexpr uint8_t kOpWriteZeroes = 0x08;
inline constexpr uint8_t kOpDatasetMgmt = 0x09;

// Status: bits 1-8 of the completion's status field are the code, 9-11 the type.
inline constexpr uint16_t kSctGeneric = 0;
inline constexpr uint16_t kSctMedia = 2;
inline constexpr uint16_t kScSuccess = 0x00;
inline constexpr uint16_t kScInvalidOpcode = 0x01;
inline constexpr uint16_t kScInvalidField = 0x02;
inline constexpr uint16_t kScDataTransferError = 0x04;
inline constexpr uint16_t kScInternalError = 0x06;
inline constexpr uint16_t kScInvalidNamespace = 0x0B;
inline constexpr uint16_t kScPrpOffsetInvalid = 0x13;
inline constexpr uint16_t kScLbaOutOfRange = 0x80;
inline constexpr uint16_t kScNamespaceNotReady = 0x82;
inline constexpr uint16_t kScMediaWriteFault = 0x80;
inline constexpr uint16_t kScMediaUnrecoveredRead = 0x81;

// Status field (without the phase bit) from type and code; DNR set for
// errors a retry cannot mend.
constexpr uint16_t make_status(uint16_t sct, uint16_t sc, bool dnr = false) {
  return static_cast<uint16_t>((sc & 0xFF) | ((sct & 0x7) << 8) | (dnr ? 0x4000 : 0));
}

// Identify Controller offsets.
inline constexpr uint32_t kIdVid = 0;
inline constexpr uint32_t kIdSsvid = 2;
inline constexpr uint32_t kIdSn = 4;
inline constexpr uint32_t kIdMn = 24;
inline constexpr uint32_t kIdFr = 64;
inline constexpr uint32_t kIdMdts = 77;
inline constexpr uint32_t kIdCntlid = 78;
inline constexpr uint32_t kIdVer = 80;
inline constexpr uint32_t kIdOacs = 256;
inline constexpr uint32_t kIdSqes = 512;
inline constexpr uint32_t kIdCqes = 513;
inline constexpr uint32_t kIdNn = 516;
inline constexpr uint32_t kIdOncs = 520;
inline constexpr uint32_t kIdVwc = 525;
inline constexpr uint32_t kIdSubnqn = 768;

// Identify Namespace offsets.
inline constexpr uint32_t kNsNsze = 0;
inline constexpr uint32_t kNsNcap = 8;
inline constexpr uint32_t kNsNuse = 16;
inline constexpr uint32_t kNsNlbaf = 25;
inline constexpr uint32_t kNsFlbas = 26;
inline constexpr uint32_t kNsDlfeat = 33;
inline constexpr uint32_t kNsNguid = 104;
inline constexpr uint32_t kNsEui64 = 120;
inline constexpr uint32_t kNsLbaf0 = 128;

// OACS / ONCS / VWC bits.
inline constexpr uint16_t kOacsNsMgmt = 1u << 3;
inline constexpr uint16_t kOncsCompare = 1u << 0;
inline constexpr uint16_t kOncsDsm = 1u << 2;
inline constexpr uint16_t kOncsWriteZeroes = 1u << 3;

// Features.
inline constexpr uint8_t kFeatVolatileWriteCache = 0x06;
inline constexpr uint8_t kFeatNumQueues = 0x07;

// Log pages.
inline constexpr uint8_t kLogSmart = 0x02;

}  // namespace kxsim::nvme
