/*
 * Simulates a server's management controller as a host sees it through IPMI requests, and reports
 * bay indicators as JSON. Bmc::create turns the plan's bmc map and drive list into a server type,
 * a set of accepted commands and lookups from PCI address and drive name to bay and slot. For each
 * request, handle() applies injected failures first, then injected refusals, and otherwise asks
 * answer_locked(), then journals the outcome. Drive states sent by the host are stored by bay and
 * slot, where drive_state() and bay_led_status() find them. Shared state is guarded by one mutex;
 * methods ending in _locked expect the caller to hold it.
 */
#include "platform/machine/bmc.h"

#include <algorithm>

#include "platform/win/wbem.h"

namespace kxsim {

namespace {

// A number 0 .. max of the bmc map; false with `error` otherwise.
bool small_number(const YAML::Node& n, const std::string& where, uint32_t max, uint32_t* out, std::string* error) {
  try {
    // Reads a signed 64-bit value so that -1 is caught by the range check and can't wrap to a
    // large number. The throw below sends a bad range to the same handler as a failed conversion.
    int64_t v = n.as<int64_t>();
    if (v < 0 || v > static_cast<int64_t>(max)) throw YAML::Exception(n.Mark(), "out of range");
    *out = static_cast<uint32_t>(v);
    return true;
  } catch (const YAML::Exception&) {
    *error = where + ": a number from 0 to " + std::to_string(max) + " is expected";
    return false;
  }
}

// Decodes a two-bit PCIe slot indicator field. Callers shift the field down; higher bits are
// masked off here.
const char* indicator_name(uint32_t bits) {
  switch (bits & 3) {
    case 1: return "on";
    case 2: return "blink";
    case 3: return "off";
    default: return "reserved";
  }
}

// Offset of a capability in the standard list, or -1 (loops end the walk).
int find_cap(const PciConfigSpace& pci, uint64_t addr, uint8_t id) {
  uint32_t ptr = 0;
  if (!pci.read(addr, 0x34, 1, &ptr)) return -1;
  // The standard area from 0x40 to 0xFF has room for (256 - 64) / 4 = 48 aligned entries, so a
  // longer walk must be going in circles.
  for (int guard = 0; guard < 48 && ptr >= 0x40 && ptr < 0x100; ++guard) {
    uint32_t cap = 0, next = 0;
    pci.read(addr, ptr & 0xFC, 1, &cap);
    pci.read(addr, (ptr & 0xFC) + 1, 1, &next);
    if (cap == id) return static_cast<int>(ptr & 0xFC);
    ptr = next;
  }
  return -1;
}

// Does the same for the extended list, which starts at 0x100 and has room for (4096 - 256) / 4 =
// 960 entries. Returns -1 if the capability isn't found.
int find_ext_cap(const PciConfigSpace& pci, uint64_t addr, uint16_t id) {
  uint32_t off = 0x100;
  for (int guard = 0; guard < 960 && off >= 0x100 && off < 0x1000; ++guard) {
    uint32_t hdr = 0;
    pci.read(addr, off, 4, &hdr);
    if (hdr == 0 || hdr == 0xFFFFFFFFu) return -1;
    if ((hdr & 0xFFFF) == id) return static_cast<int>(off);
    // The top 12 bits hold the next offset, and the mask clears its two lowest bits. An offset of
    // 0 ends the list, as it fails the loop's lower bound.
    off = (hdr >> 20) & 0xFFC;
  }
  return -1;
}

}  // namespace

// Returns null on the first bad key or value and puts the reason in `error`, if the caller gave
// one.
std::shared_ptr<Bmc> Bmc::create(const MachineSpec& plan, std::string* error) {
  auto b = std::make_shared<Bmc>();
  std::string err;
  // Kept aside until the whole map is read, so the order of keys doesn't matter. The bay is 0 if
  // the key is missing.
  uint32_t bay = 0;
  const YAML::Node& n = plan.bmc;
  if (!n.IsMap()) {
    if (error) *error = "bmc: a map is expected";
    return nullptr;
  }
  for (const auto& kv : n) {
    const std::string key = kv.first.as<std::string>();
    if (key == "server_type") {
      uint32_t t;
      if (!small_number(kv.second, "bmc.server_type", 0xFF, &t, &err)) break;
      b->server_type_ = static_cast<uint8_t>(t);
    } else if (key == "bay") {
      // The limit is 0xFE because the drive map reply uses 0xFF for an address with no drive.
      if (!small_number(kv.second, "bmc.bay", 0xFE, &bay, &err)) break;
    } else if (key == "accept") {
      if (!kv.second.IsSequence()) {
        err = "bmc.accept: a list of [netfn, command] pairs is expected";
        break;
      }
      for (size_t i = 0; i < kv.second.size() && err.empty(); ++i) {
        const YAML::Node& p = kv.second[i];
        uint32_t netfn = 0, cmd = 0;
        const std::string where = "bmc.accept[" + std::to_string(i) + "]";
        if (!p.IsSequence() || p.size() != 2) {
          err = where + ": a [netfn, command] pair is expected";
        } else if (small_number(p[0], where, 0x3F, &netfn, &err) && small_number(p[1], where, 0xFF, &cmd, &err)) {
          b->accepted_.insert({static_cast<uint8_t>(netfn), static_cast<uint8_t>(cmd)});
        }
      }
      if (!err.empty()) break;
    } else {
      err = "bmc: unknown key " + key;
      break;
    }
  }
  if (!err.empty()) {
    if (error) *error = err;
    return nullptr;
  }
  for (const auto& d : plan.drives) {
    uint64_t a = 0;
    // A drive without a usable PCI address gets no location, so neither the map request nor a
    // lookup by name will find it.
    if (d.pci.empty() || !parse_pci_address(d.pci, &a)) continue;
    Location loc{static_cast<uint8_t>(bay), static_cast<uint8_t>(d.slot & 0xFF)};
    const uint8_t bus = static_cast<uint8_t>((a >> 16) & 0xFF);
    // Packs device and function into one byte as PCI does: device 0x1e, function 3 gives 0xF3.
    const uint8_t devfn = static_cast<uint8_t>(((a >> 8) & 0x1F) << 3 | (a & 7));
    b->by_devfn_[{bus, devfn}] = loc;
    b->by_name_[d.name] = loc;
  }
  return b;
}

// Gives the subcommand bytes for the server type, the drive map one first and the drive state one
// second. Without a known type there is no storage command.
std::optional<std::pair<uint8_t, uint8_t>> Bmc::subcommands_locked() const {
  if (!server_type_) return std::nullopt;
  switch (*server_type_) {
    case 0x10: case 0x11: return std::make_pair<uint8_t, uint8_t>(0x07, 0x04);
    case 0x20: case 0x21: return std::make_pair<uint8_t, uint8_t>(0x17, 0x14);
    case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
      return std::make_pair<uint8_t, uint8_t>(0x37, 0x34);
    default: return std::nullopt;
  }
}

IpmiResponse Bmc::answer_locked(const IpmiRequest& r) {
  IpmiResponse res;
  const auto& d = r.data;
  // 0x20 is the standard IPMI address of the management controller itself. Requests for another
  // responder or LUN are refused before their command is looked at.
  if (r.responder != 0x20 || r.lun != 0) {
    res.completion_code = kInvalidCommand;
    return res;
  }
  // Get System Info Parameters: the Dell server type is byte 10 of parameter 0xDD, set 2.
  if (r.netfn == 0x06 && r.command == 0x59) {
    if (d.size() != 4) {
      res.completion_code = kInvalidField;
    } else if (d[1] != 0xDD || !server_type_) {
      res.completion_code = kParameterNotSupported;
    } else {
      res.data.assign(17, 0x00);
      res.data[0] = 0x11;  // parameter revision
      res.data[1] = d[2];  // set selector
      res.data[10] = *server_type_;
    }
    return res;
  }
  // Dell OEM storage command: drive map (sub-block 0x01) and drive state (0x00).
  auto subs = subcommands_locked();
  // With no known server type this is skipped, and the command is treated like one that may be on
  // the accepted list.
  if (r.netfn == 0x30 && r.command == 0xD5 && subs) {
    if (d.size() == 8 && d[0] == 0x01 && d[2] == 0x06) {
      if (d[1] != subs->first) {
        res.completion_code = kInvalidField;
        return res;
      }
      res.data.assign(10, 0x00);
      // Bytes 6 and 7 of the request are the bus and the packed device and function, the same pair
      // create() used as key.
      auto it = by_devfn_.find({d[6], d[7]});
      res.data[7] = it == by_devfn_.end() ? 0xFF : it->second.bay;
      res.data[8] = it == by_devfn_.end() ? 0xFF : it->second.slot;
      return res;
    }
    if (d.size() >= 12 && d[0] == 0x00 && d[2] == 0x0E && d[6] == 0x0E) {
      if (d[1] != subs->second) {
        res.completion_code = kInvalidField;
        return res;
      }
      const uint8_t bay = d[8], slot = d[9];
      // The map is keyed by PCI address, so finding a bay and slot takes a scan. A state is stored
      // only for a place where the plan has a drive.
      bool known = std::any_of(by_devfn_.begin(), by_devfn_.end(), [&](const auto& e) {
        return e.second.bay == bay && e.second.slot == slot;
      });
      if (!known) {
        res.completion_code = kOutOfRange;
        return res;
      }
      // The state arrives low byte first: 0x34 then 0x12 is stored as 0x1234. A later request for
      // the same slot replaces it.
      states_[{bay, slot}] = static_cast<uint16_t>(d[10] | (d[11] << 8));
      return res;
    }
    res.completion_code = kInvalidField;
    return res;
  }
  // The list is checked last, so it can't override the commands answered above. A listed command
  // gets an empty reply.
  if (accepted_.count({r.netfn, r.command})) return res;
  res.completion_code = kInvalidCommand;
  return res;
}

IpmiResponse Bmc::handle(const IpmiRequest& request) {
  std::lock_guard lk(mu_);
  BmcRecord rec;
  rec.netfn = request.netfn;
  rec.command = request.command;
  rec.data = request.data;
  IpmiResponse res;
  // A positive count runs down by one per request, while a negative one never changes and so fails
  // every request until it is set again. Failures come before refusals, whose count stays as it is
  // meanwhile.
  if (fail_count_ != 0) {
    if (fail_count_ > 0) --fail_count_;
    res.hr = fail_hr_;
    rec.transport_failed = true;
  } else if (refuse_count_ != 0) {
    if (refuse_count_ > 0) --refuse_count_;
    res.completion_code = refuse_code_;
  } else {
    res = answer_locked(request);
  }
  rec.completion_code = res.completion_code;
  rec.response = res.data;
  journal_.push_back(std::move(rec));
  return res;
}

std::vector<BmcRecord> Bmc::journal() const {
  std::lock_guard lk(mu_);
  return journal_;
}

void Bmc::clear_journal() {
  std::lock_guard lk(mu_);
  journal_.clear();
}

// An empty result means the host never set a state for this slot, which is different from a state
// of 0.
std::optional<uint16_t> Bmc::drive_state(uint8_t bay, uint8_t slot) const {
  std::lock_guard lk(mu_);
  auto it = states_.find({bay, slot});
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint16_t> Bmc::drive_state(const std::string& drive) const {
  Location loc;
  {
    std::lock_guard lk(mu_);
    auto it = by_name_.find(drive);
    if (it == by_name_.end()) return std::nullopt;
    loc = it->second;
  }
  return drive_state(loc.bay, loc.slot);
}

void Bmc::fail_next(int count, HRESULT hr) {
  std::lock_guard lk(mu_);
  fail_count_ = count;
  fail_hr_ = hr;
}

void Bmc::refuse_next(int count, uint8_t code) {
  std::lock_guard lk(mu_);
  refuse_count_ = count;
  refuse_code_ = code;
}

// Without a type, the system info parameter is reported as unsupported and the storage command is
// no longer recognised.
void Bmc::set_server_type(std::optional<uint8_t> type) {
  std::lock_guard lk(mu_);
  server_type_ = type;
}

void Bmc::accept_command(uint8_t netfn, uint8_t command) {
  std::lock_guard lk(mu_);
  accepted_.insert({netfn, command});
}

// Lists the drives that have a usable bridge address. Values that can't be found are left out of
// an entry, and `bmc` may be null.
nlohmann::json bay_led_status(const MachineSpec& plan, const PciConfigSpace& pci, const Bmc* bmc) {
  nlohmann::json bays = nlohmann::json::array();
  for (const auto& d : plan.drives) {
    uint64_t bridge = 0;
    if (d.bridge.empty() || !parse_pci_address(d.bridge, &bridge)) continue;
    nlohmann::json b = {{"drive", d.name}, {"bridge", d.bridge}, {"slot", d.slot}};
    int cap = find_cap(pci, bridge, 0x10);
    if (cap >= 0) {
      uint32_t ctl = 0;
      // Slot Control lies 0x18 bytes into the PCI Express capability, which has id 0x10.
      pci.read(bridge, static_cast<uint32_t>(cap) + 0x18, 2, &ctl);
      // Bits 6 and 7 are the attention indicator and bits 8 and 9 the power one: 0x01C0 reads as
      // attention off and power on.
      b["attention"] = indicator_name(ctl >> 6);
      b["power"] = indicator_name(ctl >> 8);
      b["slot_control"] = ctl;
    }
    int npem = find_ext_cap(pci, bridge, 0x29);
    if (npem >= 0) {
      uint32_t v = 0;
      // The NPEM control register follows the header and the capability register, 4 bytes each.
      // Only its lowest byte is read.
      pci.read(bridge, static_cast<uint32_t>(npem) + 8, 1, &v);
      b["npem_control"] = v;
    }
    if (bmc) {
      if (auto s = bmc->drive_state(d.name)) b["bmc_drive_state"] = *s;
    }
    bays.push_back(std::move(b));
  }
  return {{"bays", bays}};
}

}  // namespace kxsim
