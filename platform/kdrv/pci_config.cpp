/*
 * Keeps a 4096-byte register image for each simulated PCI function and answers reads and writes
 * from it. Set-up calls fill in the header first, then append capabilities, which link themselves
 * into the standard chain or the extended one. One mutex guards the images and the write journal,
 * and the journal records what write() accepted, not what the set-up helpers or poke() stored.
 */
#include "platform/kdrv/pci_config.h"

#include <cstdio>
#include <cstring>

namespace kxsim {

std::string format_pci_address(uint64_t a) {
  char buf[64];
  // The precisions are minimum widths, so a segment above 0xFFFF prints with five digits.
  std::snprintf(buf, sizeof buf, "%.4x:%.2x:%.2x.%.1x", unsigned((a >> 24) & 0x1FFFF), unsigned((a >> 16) & 0xFF),
                unsigned((a >> 8) & 0xFF), unsigned(a & 0xFF));
  return buf;
}

bool parse_pci_address(const std::string& text, uint64_t* addr) {
  unsigned seg = 0, bus, dev, fn;
  char tail;
  // The extra %c catches trailing text: it would raise the count to 5, or to 4 in the short form,
  // and fail the comparison. "86:00.1" stops the long pattern after two fields with seg already
  // 0x86, which is why seg is zeroed before the short pattern runs.
  if (std::sscanf(text.c_str(), "%x:%x:%x.%x%c", &seg, &bus, &dev, &fn, &tail) == 4 ||
      (seg = 0, std::sscanf(text.c_str(), "%x:%x.%x%c", &bus, &dev, &fn, &tail) == 3)) {
    if (bus > 0xFF || dev > 0x1F || fn > 7 || seg > 0x1FFFF) return false;
    *addr = pci_address(seg, bus, dev, fn);
    return true;
  }
  return false;
}

void PciConfigSpace::add_function(uint64_t addr, uint16_t vendor, uint16_t device, uint32_t class_code) {
  std::lock_guard lk(mu_);
  // Creates a zeroed image on first use. A second call for the same address rewrites the header
  // fields but keeps the capability chains.
  Function& f = fns_[addr];
  std::memcpy(&f.cfg[0], &vendor, 2);
  std::memcpy(&f.cfg[2], &device, 2);
  f.cfg[8] = 0x01;  // revision
  // The class code is stored low byte first: 0x060400 puts 00 at 9, 04 at 10 and 06 at 11.
  f.cfg[9] = class_code & 0xFF;
  f.cfg[10] = (class_code >> 8) & 0xFF;
  f.cfg[11] = (class_code >> 16) & 0xFF;
  // A bridge (class 06 04) has a type-1 header.
  f.cfg[0x0E] = ((class_code >> 8) == 0x0604) ? 0x01 : 0x00;
}

bool PciConfigSpace::present(uint64_t addr) const {
  std::lock_guard lk(mu_);
  return fns_.count(addr) != 0;
}

int PciConfigSpace::add_capability(uint64_t addr, uint8_t id, const std::vector<uint8_t>& body) {
  std::lock_guard lk(mu_);
  auto it = fns_.find(addr);
  if (it == fns_.end()) return -1;
  Function& f = it->second;
  // Rounds id, next byte and body up to a multiple of four so that the next capability starts
  // aligned: a 5-byte body takes 8 bytes.
  size_t len = (2 + body.size() + 3) & ~size_t(3);
  if (f.next_cap + len > 0x100) return -1;
  int off = f.next_cap;
  f.cfg[off] = id;
  f.cfg[off + 1] = 0;
  std::memcpy(&f.cfg[off + 2], body.data(), body.size());
  // The first capability is linked from the header pointer at 0x34, a later one from the next byte
  // of its predecessor.
  if (f.last_cap)
    f.cfg[f.last_cap + 1] = static_cast<uint8_t>(off);
  else
    f.cfg[0x34] = static_cast<uint8_t>(off);
  f.cfg[6] |= 0x10;  // status: capabilities list
  f.last_cap = static_cast<uint16_t>(off);
  f.next_cap = static_cast<uint8_t>(off + len);
  return off;
}

int PciConfigSpace::add_ext_capability(uint64_t addr, uint16_t id, uint8_t version, const std::vector<uint8_t>& body) {
  std::lock_guard lk(mu_);
  auto it = fns_.find(addr);
  if (it == fns_.end()) return -1;
  Function& f = it->second;
  size_t len = (4 + body.size() + 3) & ~size_t(3);
  if (f.next_ext + len > 0x1000) return -1;
  int off = f.next_ext;
  // The header packs the id in bits 0-15, the version in bits 16-19 and the next offset in bits
  // 20-31, which stays 0 at the end of the chain.
  uint32_t hdr = id | (uint32_t(version & 0xF) << 16);
  std::memcpy(&f.cfg[off], &hdr, 4);
  std::memcpy(&f.cfg[off + 4], body.data(), body.size());
  if (f.last_ext) {
    uint32_t prev;
    std::memcpy(&prev, &f.cfg[f.last_ext], 4);
    // Keeps the predecessor's id and version and sets its link: header 0x00020001 followed by a
    // capability at 0x148 becomes 0x14820001.
    prev = (prev & 0x000FFFFF) | (uint32_t(off) << 20);
    std::memcpy(&f.cfg[f.last_ext], &prev, 4);
  }
  f.last_ext = static_cast<uint16_t>(off);
  f.next_ext = static_cast<uint16_t>(off + len);
  return off;
}

int PciConfigSpace::add_pcie_slot_capability(uint64_t addr, uint16_t slot_number) {
  // PCI Express capability version 2, downstream port, slot implemented.
  std::vector<uint8_t> body(0x3C - 2, 0);
  uint16_t caps = 0x2 | (0x6 << 4) | (1u << 8);
  std::memcpy(&body[0], &caps, 2);
  // Slot Capabilities at cap + 0x14: attention and power indicators present,
  // hot-plug capable, physical slot number in bits 19-31.
  uint32_t slot_caps = (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) | (uint32_t(slot_number) << 19);
  // The body starts after the id and next bytes, so a register at capability offset n lies at body
  // index n - 2.
  std::memcpy(&body[0x14 - 2], &slot_caps, 4);
  // Slot Control at cap + 0x18: both indicators off (11b).
  uint16_t slot_ctl = (0x3 << 6) | (0x3 << 8);
  std::memcpy(&body[0x18 - 2], &slot_ctl, 2);
  return add_capability(addr, 0x10, body);
}

void PciConfigSpace::poke(uint64_t addr, uint32_t off, const std::vector<uint8_t>& bytes) {
  std::lock_guard lk(mu_);
  auto it = fns_.find(addr);
  if (it == fns_.end() || off > 4096 || bytes.size() > 4096 - off) return;
  std::memcpy(&it->second.cfg[off], bytes.data(), bytes.size());
}

static bool valid(uint32_t off, uint32_t width) {
  // Comparing with 4096 - off avoids a wrapping sum: offset 4095 takes width 1 but not width 2.
  return (width == 1 || width == 2 || width == 4) && off < 4096 && width <= 4096 - off;
}

bool PciConfigSpace::read(uint64_t addr, uint32_t off, uint32_t width, uint32_t* value) const {
  if (!valid(off, width)) return false;
  std::lock_guard lk(mu_);
  auto it = fns_.find(addr);
  if (it == fns_.end()) {
    *value = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    return true;
  }
  uint32_t v = 0;
  std::memcpy(&v, &it->second.cfg[off], width);
  *value = v;
  return true;
}

bool PciConfigSpace::write(uint64_t addr, uint32_t off, uint32_t width, uint32_t value) {
  if (!valid(off, width)) return false;
  std::lock_guard lk(mu_);
  auto it = fns_.find(addr);
  if (it == fns_.end()) return false;
  std::memcpy(&it->second.cfg[off], &value, width);
  // The journal holds just the bits that were stored: value 0x1234 at width 1 is recorded as 0x34.
  // Width 4 is kept apart because shifting a 32-bit value by 32 is undefined.
  writes_.push_back({addr, off, width, width == 4 ? value : value & ((1u << (8 * width)) - 1)});
  return true;
}

std::vector<PciWrite> PciConfigSpace::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

void PciConfigSpace::clear_writes() {
  std::lock_guard lk(mu_);
  writes_.clear();
}

}  // namespace kxsim
