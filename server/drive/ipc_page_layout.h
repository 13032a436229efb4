#pragma once
// Byte offsets of the IPCPage fields the storage model writes (the page is
// little-endian, 4096 bytes), and the stores it writes them with. Internal to
// server/drive.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "server/drive/drive_links.h"

namespace ipc_layout {

inline constexpr size_t PAGE_SIZE = 4096;
inline constexpr size_t DG_ACTIVE = 0;      // 4 x IPCDGSlot
inline constexpr size_t DG_PENDING = 1152;  // 4 x IPCDGSlot
inline constexpr size_t PD_STATE = 2320;    // 32 x u32, by drive instance
inline constexpr size_t PD_REBUILD_POS = 2448;  // 32 x u64, by drive instance

// IPCDGSlot, 288 bytes.
inline constexpr size_t SLOT_SIZE = 288;
inline constexpr size_t SLOT_MODE = 0;           // u16
inline constexpr size_t SLOT_STATE = 2;          // u16
inline constexpr size_t SLOT_MEMBER_COUNT = 4;   // u8
inline constexpr size_t SLOT_CC_POLICY = 5;      // u8
inline constexpr size_t SLOT_RESERVED6 = 6;      // u8
inline constexpr size_t SLOT_ZERO_INIT = 7;      // u8
inline constexpr size_t SLOT_REBUILD_SPEED = 8;  // u8
inline constexpr size_t SLOT_BLOCK_NUM = 16;     // u64
inline constexpr size_t SLOT_SYNC_POS = 24;      // u64
inline constexpr size_t SLOT_MEMBERS = 32;       // 32 x 8 bytes
inline constexpr size_t MEMBER_SIZE = 8;
inline constexpr size_t MEMBER_INSTANCE = 0;     // u8
inline constexpr size_t MEMBER_STATE = 1;        // u8
inline constexpr size_t MEMBER_TYPE = 2;         // u8: type | 0x40 host queues | 0x80 rotational
inline constexpr size_t MEMBER_LBA_QLEN = 3;     // u8: lba shift << 4 | qlen
inline constexpr size_t MEMBER_NSID = 4;         // i32
inline constexpr uint8_t MEMBER_HOST_QUEUES = 0x40;
inline constexpr uint8_t MEMBER_ROTATIONAL = 0x80;

static_assert(DG_PENDING == 4 * SLOT_SIZE);
static_assert(SLOT_MEMBERS + 32 * MEMBER_SIZE == SLOT_SIZE);

inline uint8_t* bytes(IPCPage* page) { return reinterpret_cast<uint8_t*>(page); }

template <typename T>
inline void store(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof(T));
}
template <typename T>
inline T load(const uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof(T));
  return v;
}

inline uint8_t* pending_slot(IPCPage* page, uint32_t dg_id) {
  return bytes(page) + DG_PENDING + SLOT_SIZE * dg_id;
}
inline uint8_t* active_slot(IPCPage* page, uint32_t dg_id) {
  return bytes(page) + DG_ACTIVE + SLOT_SIZE * dg_id;
}

}  // namespace ipc_layout
