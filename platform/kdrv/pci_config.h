#pragma once
// PCI configuration space of the simulated machine: 4096 bytes per function
// (segment:bus:device.function in the PCI address word), with helpers that
// lay out capability chains, all-ones reads of absent functions and a
// journal of writes.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kxsim {

// function | device << 8 | bus << 16 | segment << 24
constexpr uint64_t pci_address(uint32_t segment, uint32_t bus, uint32_t dev, uint32_t fn) {
  return (fn & 0xFFull) | ((dev & 0xFFull) << 8) | ((bus & 0xFFull) << 16) | ((segment & 0x1FFFFull) << 24);
}
std::string format_pci_address(uint64_t addr);  // "0000:3b:00.0"
// Parses "ssss:bb:dd.f" or "bb:dd.f"; false on a malformed text.
bool parse_pci_address(const std::string& text, uint64_t* addr);

struct PciWrite {
  uint64_t addr;
  uint32_t off;
  uint32_t width;
  uint32_t value;
};

class PciConfigSpace {
 public:
  // A function with vendor, device id and class code (base << 16 | sub << 8 | prog-if).
  void add_function(uint64_t addr, uint16_t vendor, uint16_t device, uint32_t class_code);
  bool present(uint64_t addr) const;
  // Appends a standard capability (id, next pointer, then `body`) to the
  // chain; returns its offset, or -1 when the function is absent or full.
  int add_capability(uint64_t addr, uint8_t id, const std::vector<uint8_t>& body);
  // Appends an extended capability (header, then `body`) from 0x100 on.
  int add_ext_capability(uint64_t addr, uint16_t id, uint8_t version, const std::vector<uint8_t>& body);
  // A PCI Express capability (downstream port with a slot); returns its
  // offset. Slot Control lies at offset + 0x18.
  int add_pcie_slot_capability(uint64_t addr, uint16_t slot_number);
  // Raw bytes, e.g. to build a looping chain.
  void poke(uint64_t addr, uint32_t off, const std::vector<uint8_t>& bytes);

  // false only for a bad width or range; absent functions read all ones.
  bool read(uint64_t addr, uint32_t off, uint32_t width, uint32_t* value) const;
  // false for a bad width or range and for an absent function.
  bool write(uint64_t addr, uint32_t off, uint32_t width, uint32_t value);
  std::vector<PciWrite> writes() const;
  void clear_writes();

 private:
  struct Function {
    std::array<uint8_t, 4096> cfg{};
    uint8_t next_cap = 0x40;   // where the next standard capability goes
    uint16_t last_cap = 0;     // offset of the last one (0: none)
    uint16_t next_ext = 0x100;
    uint16_t last_ext = 0;
  };
  mutable std::mutex mu_;
  std::map<uint64_t, Function> fns_;
  std::vector<PciWrite> writes_;
};

}  // namespace kxsim
