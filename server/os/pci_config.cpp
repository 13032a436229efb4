/*
 * Reads and writes PCI configuration registers by sending fixed-size requests to the kernel
 * driver, and turns PCI addresses to and from text. The sized reads and writes all pass through
 * config_read and config_write, which pick up the shared handle, mask values to the access width
 * and report failures. The capability walks are built on the sized reads and rely on a failed read
 * looking like all ones, which ends a walk.
 */
#include "server/os/pci_config.h"

#include <bitset>
#include <regex>

#include "fmt/format.h"
#include "server/os/os_text.h"
#include "spdlog/spdlog.h"

// The widths are minimums, so a segment above 0xffff prints five digits instead of being cut.
std::string format_bdf(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", segment, bus, device, function);
}

std::string format_bdf(PciAddress a) {
  return format_bdf(pci_segment(a), pci_bus(a), pci_device(a), pci_function(a));
}

// The segment group may match nothing. For "PCI bus 3, device 0, function 0" the pattern first
// tries 3 as the segment, runs out of numbers, and backtracks to an empty segment with bus 3. The
// address is assigned only after a full match.
int parse_pci_location(std::string_view location, PciAddress* address) {
  static const std::regex re(R"(^PCI[^0-9]*(\d*)[^0-9]+(\d+)[^0-9]+(\d+)[^0-9]+(\d+)$)",
                             std::regex::ECMAScript);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(location.begin(), location.end(), m, re)) {
    spdlog::error("Location text '{}' is not a PCI location", location);
    return -22;
  }
  auto num = [&](int i) -> uint64_t {
    // Digits only; an over-long number saturates rather than throwing.
    uint64_t v = 0;
    // An empty segment group skips the loop and yields 0.
    for (char c : m[i].str()) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Clamping after each digit keeps v * 10 + 9 well inside 64 bits. make_pci_address later
      // keeps only the low bits, so bus 300 (0x12c) becomes 0x2c.
      if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    }
    return v;
  };
  *address = make_pci_address(static_cast<uint32_t>(num(1)), static_cast<uint32_t>(num(2)),
                              static_cast<uint32_t>(num(3)), static_cast<uint32_t>(num(4)));
  return 0;
}

// A text that cannot be converted arrives as an empty string, which does not match, and so gives
// -22.
int parse_pci_location(std::u16string_view location, PciAddress* address) {
  return parse_pci_location(to_string(location), address);
}

// ---- accessor ---------------------------------------------------------------------

namespace {
// Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 4 is handled apart because shifting a 32-bit
// value by 32 is undefined.
uint32_t all_ones(uint32_t width) {
  return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
}
}  // namespace

// The result is set to all ones before anything can fail, which lets read8, read16 and read32
// ignore the return value.
bool PciConfigAccessor::config_read(uint32_t offset, uint32_t width, uint32_t* value) const {
  *value = all_ones(width);
  HANDLE h = handle_ ? handle_->get() : nullptr;
  if (h == nullptr) {
    spdlog::warn("{}: Failed to get kovex handle", "__pci_config_read");
    return false;
  }
  KdrvPciConfigReq req{address_, offset, 0, width, 0};
  uint32_t out = 0;
  DWORD returned = 0, error = 0;
  if (!kdrv_ioctl(h, IOCTL_PCI_CONFIG_READ, &req, sizeof(req), &out, sizeof(out), &returned,
                  &error))
    return false;
  *value = out & all_ones(width);
  return true;
}

// The value is masked to the width before it is sent, so no stray high bits reach the driver.
int PciConfigAccessor::config_write(uint32_t offset, uint32_t width, uint32_t value) const {
  HANDLE h = handle_ ? handle_->get() : nullptr;
  if (h == nullptr) {
    spdlog::warn("{}: Failed to get kovex handle", "__pci_config_write");
    return -2;
  }
  KdrvPciConfigReq req{address_, offset, value & all_ones(width), width, 0};
  DWORD returned = 0, error = 0;
  if (!kdrv_ioctl(h, IOCTL_PCI_CONFIG_WRITE, &req, sizeof(req), nullptr, 0, &returned, &error)) {
    spdlog::debug("Failed to write pci config of {}, error = {}", format_bdf(address_), error);
    return -5;
  }
  return 0;
}

uint8_t PciConfigAccessor::read8(uint32_t offset) const {
  uint32_t v;
  config_read(offset, 1, &v);
  return static_cast<uint8_t>(v);
}
uint16_t PciConfigAccessor::read16(uint32_t offset) const {
  uint32_t v;
  config_read(offset, 2, &v);
  return static_cast<uint16_t>(v);
}
uint32_t PciConfigAccessor::read32(uint32_t offset) const {
  uint32_t v;
  config_read(offset, 4, &v);
  return v;
}
int PciConfigAccessor::write8(uint32_t offset, uint8_t value) const {
  return config_write(offset, 1, value);
}
int PciConfigAccessor::write16(uint32_t offset, uint16_t value) const {
  return config_write(offset, 2, value);
}
int PciConfigAccessor::write32(uint32_t offset, uint32_t value) const {
  return config_write(offset, 4, value);
}

// Follows the one-byte links from 0x34 until the id matches, the chain ends or an entry repeats.
// If the status read itself fails the walk still goes on: the pointer then reads 0xFF, entry 0xFC
// reads 0xFF as its id, and the result is -1.
int PciConfigAccessor::find_capability(uint8_t id) const {
  uint32_t status;
  // Without a capabilities list (status bit 4) there is nothing to walk.
  if (config_read(0x06, 2, &status) && !(status & 0x10)) return -1;
  std::bitset<256> visited;
  uint8_t ptr = read8(0x34);
  if (ptr <= 3) return -1;
  // Entries are aligned to four bytes and the low two bits of a link are ignored, so 0x43 means
  // 0x40. The mask also keeps the index within the bitset.
  uint32_t entry = ptr & 0xFC;
  for (;;) {
    uint8_t cap = read8(entry);
    uint8_t next = read8(entry + 1);
    if (visited[entry] || cap == 0xFF) return -1;
    visited[entry] = true;
    if (cap == id) return static_cast<int>(entry);
    if (next <= 3) return -1;
    entry = next & 0xFC;
  }
}

// Extended space is read only once the PCI Express capability has been found.
int PciConfigAccessor::find_ext_capability(uint16_t id) const {
  if (find_capability(PCI_CAP_ID_EXP) < 0) return -1;
  std::bitset<4096> visited;
  uint32_t off = 0x100;
  for (;;) {
    if (!handle_ || handle_->get() == nullptr) {
      spdlog::warn("{}: Failed to get kovex handle", "__pci_config_read");
      return -1;
    }
    uint32_t hdr = read32(off);
    if (hdr == 0 || hdr == 0xFFFFFFFFu || visited[off]) return -1;
    visited[off] = true;
    if ((hdr & 0xFFFF) == id) return static_cast<int>(off);
    // The id is in bits 0-15 and the next offset in bits 20-31: header 0x14810001 has id 1 and
    // leads to 0x148. The mask caps the offset at 0xFFC, inside the 4096-entry bitset.
    off = (hdr >> 20) & 0xFFC;
    if (off == 0) return -1;
  }
}

// A failed read yields 0xFF and therefore "none"; the return value stays 0, so callers learn
// nothing of the failure from it.
int get_cpu_die_sku(const std::shared_ptr<KovexHandle>& handle, std::string& sku) {
  PciConfigAccessor acc(make_pci_address(0, 0xFF, 0x1E, 3), handle);
  switch (acc.read8(0x94)) {
    case 0xC0:
      sku = "xcc";
      break;
    case 0x40:
      sku = "mcc";
      break;
    default:
      sku = "none";
      break;
  }
  return 0;
}
