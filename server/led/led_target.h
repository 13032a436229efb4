#pragma once
// How a physical drive names itself to the LED manager. The storage model
// fills it (KovexPhysicalDrive::get_led_target); the LED manager only reads it.
#include <cstdint>
#include <string>

struct LedTarget {
  // PCI address (PciAddress) of the port of the drive's bay; low 32 bits all
  // ones: none (not a PCI NVMe drive, or the slot could not be found).
  uint64_t slot_bdf = 0xFFFFFFFFull;
  uint64_t device_bdf = ~0ull;  // PCI address of the drive's NVMe controller
  std::string device_path;      // the drive's operating-system device path
  int32_t pd_state = 0;         // kxapi::PhysicalDriveState
};

// A PCI address whose low 32 bits are all ones names nothing.
constexpr bool led_bdf_is_none(uint64_t bdf) { return (bdf & 0xFFFFFFFFull) == 0xFFFFFFFFull; }
