#pragma once
// How the bay LEDs are reached: read-modify-write of PCI configuration
// registers of a bay's slot port (Slot Control indicator fields, NPEM
// control), and IPMI requests to the baseboard management controller through
// WMI class Microsoft_IPMI (the enable command of an LED configuration, and
// the drive-state commands of Dell servers).
#include <cstdint>
#include <memory>
#include <string>

#include "server/os/kovex_handle.h"
#include "server/os/pci_config.h"

// ---- PCI configuration space -----------------------------------------------------

// Slot Capabilities, Slot Control and NPEM offsets and fields.
inline constexpr uint32_t kSlotCapabilitiesOffset = 0x14;  // from the PCI Express capability
inline constexpr uint32_t kSlotCapAttentionIndicator = 1u << 3;
inline constexpr uint32_t kSlotCapPowerIndicator = 1u << 4;
inline constexpr uint32_t kSlotControlLowOffset = 0x18;   // Attention Indicator Control, bits 6-7
inline constexpr uint32_t kSlotControlHighOffset = 0x19;  // Power Indicator Control, bits 0-1
inline constexpr uint32_t kAttentionIndicatorMask = 0xC0;
inline constexpr uint32_t kPowerIndicatorMask = 0x03;
inline constexpr uint16_t kExtCapIdNpem = 0x29;
inline constexpr uint32_t kNpemCapabilityOffset = 4;  // bit 0 NPEM Capable
inline constexpr uint32_t kNpemControlOffset = 8;     // low byte written

// Replaces the bits of `mask` in the register at `offset` (1, 2 or 4 bytes
// wide) with those of `value`; every other bit keeps what the register read.
// Only the bits of `mask` are taken from `value`, so a value that strays out
// of its field cannot touch a neighbouring control (a slot's Power Controller
// Control beside its Power Indicator Control). With mask 0xFFFFFFFF nothing
// is read. A read that gives all ones for its width counts as failed and
// nothing is written. 0; -5 when the read or the write failed; -22 for a bad
// width. Every failure is logged here.
int pci_config_rmw(const std::shared_ptr<KovexHandle>& handle, PciAddress bdf, uint32_t offset, uint32_t mask,
                   uint32_t value, uint32_t width);

// ---- IPMI through WMI --------------------------------------------------------------
// One connection, process-wide: opened on demand, released after each
// request. The functions below serialise themselves, so two requests never
// overlap.

// 0, or -1 after releasing what was acquired.
int ipmi_open_ms();
void ipmi_release_ms();
// Sends one request (LUN and responder address as given); *resp_len becomes
// the answer's length after the completion code, cut to *resp_len, and those
// bytes are copied into `resp` (left as it was when the response data cannot
// be read). 0 or -1.
int ipmi_cmdraw_ms(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t responder, const uint8_t* data, int count,
                   uint8_t* resp, int* resp_len, uint8_t* ccode);

// The enable command of an LED configuration: ipmitool-style raw command
// lines joined with "&&" ("ipmitool raw 0x2e 0x10 0x01 && ipmitool raw ...").
// Every command is sent, in order. 0 when every one was answered with
// completion code 0; -5 when any failed; -22 (nothing sent) when the text is
// not a list of commands of at least a network function and a command.
int run_ipmi_enable_cmd(const std::string& command);
// The same check without sending anything: "" or what is wrong.
std::string check_ipmi_enable_cmd(const std::string& command);

// Dell servers: looks the drive's bay and slot up by the PCI address of its
// NVMe controller and sets the drive-state bits there. Always 0: failures
// are logged.
int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t state);

namespace kovex {
// Forgets the server type learnt from the BMC (tests).
void reset_dell_server_type();
}  // namespace kovex
