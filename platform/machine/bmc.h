#pragma once
// The simulated machine's baseboard management controller: it answers the
// IPMI requests that reach WMI class Microsoft_IPMI (kxsim::set_ipmi_handler)
// and keeps a journal of them. It knows the Dell OEM storage commands the
// LED manager sends (Get System Info Parameters 0xDD for the server type;
// network function 0x30, command 0xD5 for a drive's bay and slot and for
// its drive state) and answers every other command "invalid command"
// unless the machine file accepts it.
//
// Machine file, all keys optional; without a `bmc` map the machine has no BMC:
//   bmc:
//     server_type: 0x21      # the Dell server type; absent: not a Dell BMC
//     bay: 0                 # the bay (backplane) number of every drive
//     accept: [[0x2e, 0x10]] # raw commands answered with completion code 0
// A drive's slot is its `slot` key; drives are found by their PCI address.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/kdrv/pci_config.h"
#include "platform/machine/machine_file.h"
#include "platform/win/sim.h"

namespace kxsim {

// One request as the BMC saw it and what it answered.
struct BmcRecord {
  uint8_t netfn = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
  bool transport_failed = false;  // the WMI call itself failed (fault knob)
  uint8_t completion_code = 0;
  std::vector<uint8_t> response;  // without the completion code
};

class Bmc {
 public:
  // Completion codes it answers with.
  static constexpr uint8_t kInvalidCommand = 0xC1;
  static constexpr uint8_t kOutOfRange = 0xC9;
  static constexpr uint8_t kInvalidField = 0xCC;
  static constexpr uint8_t kParameterNotSupported = 0x80;

  // From the machine file's `bmc` map and its drives; null with `error` set
  // for a malformed entry.
  static std::shared_ptr<Bmc> create(const MachineSpec& plan, std::string* error);

  IpmiResponse handle(const IpmiRequest& request);

  std::vector<BmcRecord> journal() const;
  void clear_journal();
  // The drive-state bits last set on a bay and slot; nullopt while none was.
  std::optional<uint16_t> drive_state(uint8_t bay, uint8_t slot) const;
  // The same for a drive by its machine-file name.
  std::optional<uint16_t> drive_state(const std::string& drive) const;

  // Fault knobs. The next `count` requests fail in WMI with `hr` (-1: all).
  void fail_next(int count, HRESULT hr);
  // The next `count` requests are answered with `code` and no data.
  void refuse_next(int count, uint8_t code);
  void set_server_type(std::optional<uint8_t> type);
  void accept_command(uint8_t netfn, uint8_t command);

 private:
  struct Location {
    uint8_t bay = 0;
    uint8_t slot = 0;
  };
  IpmiResponse answer_locked(const IpmiRequest& r);
  std::optional<std::pair<uint8_t, uint8_t>> subcommands_locked() const;

  mutable std::mutex mu_;
  std::optional<uint8_t> server_type_;
  std::set<std::pair<uint8_t, uint8_t>> accepted_;
  std::map<std::pair<uint8_t, uint8_t>, Location> by_devfn_;  // (bus, device << 3 | function)
  std::map<std::string, Location> by_name_;
  std::map<std::pair<uint8_t, uint8_t>, uint16_t> states_;  // (bay, slot)
  std::vector<BmcRecord> journal_;
  int fail_count_ = 0;
  HRESULT fail_hr_ = 0;
  int refuse_count_ = 0;
  uint8_t refuse_code_ = 0;
};

// What each bay of the machine shows: for every drive behind a bridge, the
// bridge's Slot Control indicators ("on", "blink", "off", "reserved"), its
// NPEM control byte when it has that capability, and the BMC's drive state.
nlohmann::json bay_led_status(const MachineSpec& plan, const PciConfigSpace& pci, const Bmc* bmc);

}  // namespace kxsim
