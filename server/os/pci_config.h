#pragma once
// PCI configuration space of one function, reached through the kernel driver
// (user mode has no direct access), and the PCI address word.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/os/kovex_handle.h"

// Function in bits 0-7, device 8-15, bus 16-23, segment 24-40.
using PciAddress = uint64_t;

constexpr PciAddress make_pci_address(uint32_t segment, uint32_t bus, uint32_t device,
                                      uint32_t function) {
  return (PciAddress{function} & 0xFF) | ((PciAddress{device} & 0xFF) << 8) |
         ((PciAddress{bus} & 0xFF) << 16) | ((PciAddress{segment} & 0x1FFFF) << 24);
}
constexpr uint32_t pci_segment(PciAddress a) { return static_cast<uint32_t>((a >> 24) & 0x1FFFF); }
constexpr uint32_t pci_bus(PciAddress a) { return static_cast<uint32_t>((a >> 16) & 0xFF); }
constexpr uint32_t pci_device(PciAddress a) { return static_cast<uint32_t>((a >> 8) & 0xFF); }
constexpr uint32_t pci_function(PciAddress a) { return static_cast<uint32_t>(a & 0xFF); }

// "%.4x:%.2x:%.2x.%.1x", e.g. 0000:ff:1e.3.
std::string format_bdf(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function);
std::string format_bdf(PciAddress address);

// Windows' location text ("PCI bus 3, device 0, function 0", optionally with a
// segment after "PCI"). -22 when the text is not of that form (the address is
// then left as it was).
int parse_pci_location(std::u16string_view location, PciAddress* address);
int parse_pci_location(std::string_view location, PciAddress* address);

#pragma pack(push, 1)
struct KdrvPciConfigReq {
  uint64_t address;  // PciAddress
  uint32_t offset;   // register offset
  uint32_t value;    // value to write, 0 for a read
  uint32_t width;    // 1, 2 or 4
  uint32_t rsvd;
};
#pragma pack(pop)
static_assert(sizeof(KdrvPciConfigReq) == 24);

// Device type 0x8D10, functions 0xD12 / 0xD13, buffered, any access.
inline constexpr DWORD IOCTL_PCI_CONFIG_READ = 0x8D103448;
inline constexpr DWORD IOCTL_PCI_CONFIG_WRITE = 0x8D10344C;

inline constexpr uint8_t PCI_CAP_ID_EXP = 0x10;  // PCI Express capability

class PciConfigAccessor {
 public:
  PciConfigAccessor(PciAddress address, std::shared_ptr<KovexHandle> handle)
      : address_(address), handle_(std::move(handle)) {}

  PciAddress address() const { return address_; }

  // All ones when the read fails or there is no handle.
  uint8_t read8(uint32_t offset) const;
  uint16_t read16(uint32_t offset) const;
  uint32_t read32(uint32_t offset) const;
  // 0; -5 when the driver refuses; -2 without a handle.
  int write8(uint32_t offset, uint8_t value) const;
  int write16(uint32_t offset, uint16_t value) const;
  int write32(uint32_t offset, uint32_t value) const;
  int write8(uint32_t offset, int value) const { return write8(offset, static_cast<uint8_t>(value)); }
  int write16(uint32_t offset, int value) const {
    return write16(offset, static_cast<uint16_t>(value));
  }
  int write32(uint32_t offset, int value) const {
    return write32(offset, static_cast<uint32_t>(value));
  }

  // Offset of the capability in the standard list (from 0x34), or -1.
  int find_capability(uint8_t id) const;
  // Offset of the extended capability (from 0x100) of a PCI Express
  // function, or -1. Both walks end on any loop of the chain.
  int find_ext_capability(uint16_t id) const;

 private:
  bool config_read(uint32_t offset, uint32_t width, uint32_t* value) const;
  int config_write(uint32_t offset, uint32_t width, uint32_t value) const;

  PciAddress address_;
  std::shared_ptr<KovexHandle> handle_;
};

// Byte 0x94 of 0000:ff:1e.3: 0xC0 "xcc", 0x40 "mcc", anything else "none".
int get_cpu_die_sku(const std::shared_ptr<KovexHandle>& handle, std::string& sku);
