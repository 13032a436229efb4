/*
 * Turns the YAML text of a machine file into a MachineSpec, refusing anything it does not
 * recognise instead of guessing. parse_machine loads the text and hands the tree to parse_root,
 * which walks the sections and calls parse_drive for a drive, which in turn calls parse_opal,
 * parse_id and the scalar readers. A key left out keeps the default its struct already holds, so
 * the readers run only for keys that are present. The first problem throws a ParseError carrying
 * the path of the offending key, and parse_machine turns it into an empty result with a message.
 * load_machine_file and default_machine feed the same path from a file and from the embedded text.
 */
#include "platform/machine/machine_file.h"

#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/kdrv/pci_config.h"

namespace kxsim {
namespace {

// The default machine file, embedded at build time.
const char kDefaultYaml[] = {
#include "default_machine.yaml.inc"
};

// Deliberately outside the std::exception family: the handlers for std::logic_error in num and
// snum, and for YAML::Exception in boolean, let it pass, so a precise message thrown inside their
// try blocks is not replaced by the general one.
struct ParseError {
  std::string msg;
};

// Builds messages such as "drives[2].pci: not a PCI address: x". Being noreturn, it lets a
// function that returns a value end in a call to it.
[[noreturn]] void bad(const std::string& where, const std::string& what) { throw ParseError{where + ": " + what}; }

// Checks the node's shape and not its type, so an unquoted serial: 12345 is accepted and read as
// "12345". A key with nothing after it is null, not a scalar, and is refused; an empty text has to
// be written as "".
std::string str(const YAML::Node& n, const std::string& where) {
  if (!n.IsScalar()) bad(where, "expected a text");
  return n.as<std::string>();
}

// `max` is inclusive and is what makes the callers' narrowing casts lossless: a caller that casts
// to uint16_t passes 0xFFFF. Base 0 takes the radix from the prefix, so 0x10 is 16 and 010 is 8.
uint64_t num(const YAML::Node& n, const std::string& where, uint64_t max = ~0ull) {
  if (!n.IsScalar()) bad(where, "expected a number");
  std::string s = n.as<std::string>();
  try {
    size_t pos = 0;
    unsigned long long v = std::stoull(s, &pos, 0);
    // stoull stops at the first character it cannot use, so "12abc" would give 12 without the
    // length test. It also accepts a minus sign and wraps, turning "-1" into the largest 64-bit
    // value, hence the test of the first character.
    if (pos != s.size() || s[0] == '-') bad(where, "not a number: " + s);
    if (v > max) bad(where, "too large: " + s);
    return v;
  } catch (const std::logic_error&) {
    // Reached when stoull finds no digits (an empty text included) or the value does not fit in 64
    // bits; both exceptions derive from std::logic_error.
    bad(where, "not a number: " + s);
  }
}

// The signed counterpart of num, for settings where a negative value can be written. It takes no
// upper bound beyond what 64 bits hold.
int64_t snum(const YAML::Node& n, const std::string& where) {
  std::string s = str(n, where);
  try {
    size_t pos = 0;
    long long v = std::stoll(s, &pos, 0);
    if (pos != s.size()) bad(where, "not a number: " + s);
    return v;
  } catch (const std::logic_error&) {
    bad(where, "not a number: " + s);
  }
}

bool boolean(const YAML::Node& n, const std::string& where) {
  try {
    return n.as<bool>();
  } catch (const YAML::Exception&) {
    bad(where, "expected true or false");
  }
}

// Accepts units as parse_size does, so "4k" gives 4096. Zero passes here; a caller that needs a
// nonzero size tests for it itself.
uint64_t size_of(const YAML::Node& n, const std::string& where) {
  auto v = parse_size(str(n, where));
  if (!v) bad(where, "not a size: " + n.as<std::string>());
  return *v;
}

// Called before a mapping's keys are read, so that a misspelt key is an error and does not
// silently leave a default in place. A key added to a parser must be added to its set here as
// well, or files using it are refused.
void check_keys(const YAML::Node& map, const std::string& where, const std::set<std::string>& known) {
  if (!map.IsMap()) bad(where, "expected a mapping");
  for (const auto& kv : map) {
    std::string k = kv.first.as<std::string>();
    if (!known.count(k)) bad(where, "unknown key '" + k + "'");
  }
}

// An empty text passes, since it stands for an address that was not given. Only the form is
// checked: the parsed value is dropped and the spec keeps the text.
void check_pci(const std::string& text, const std::string& where) {
  uint64_t a;
  if (!text.empty() && !parse_pci_address(text, &a)) bad(where, "not a PCI address: " + text);
}

// White space may separate digits anywhere, so "4a 0b" and "4a0b" both give the bytes 0x4a, 0x0b.
// An empty text gives no bytes and no error; parse_opal adds its own length check for that reason.
std::vector<uint8_t> hex_bytes(const std::string& hex, const std::string& where) {
  std::vector<uint8_t> out;
  std::string h;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) h.push_back(c);
  if (h.size() % 2) bad(where, "odd number of hex digits");
  for (size_t i = 0; i < h.size(); i += 2) {
    // Both digits are tested first because stoul would take a pair such as "+5" or "5g" and return
    // 5.
    if (!std::isxdigit(static_cast<unsigned char>(h[i])) || !std::isxdigit(static_cast<unsigned char>(h[i + 1])))
      bad(where, "not hexadecimal: " + hex);
    out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The type is one of four words or a plain number up to 255. The last branch can read n["type"]
// without a test, because a missing type has already become "t10".
DeviceIdEntry parse_id(const YAML::Node& n, const std::string& where) {
  check_keys(n, where, {"type", "text", "hex", "association", "code_set"});
  DeviceIdEntry e;
  std::string t = n["type"] ? str(n["type"], where + ".type") : "t10";
  if (t == "t10") e.type = 1;
  else if (t == "eui64") e.type = 2;
  else if (t == "naa") e.type = 3;
  else if (t == "scsi_name") e.type = 8;
  else e.type = static_cast<uint32_t>(num(n["type"], where + ".type", 255));
  // The form of the bytes picks the code set: 2 for text, 1 for hex. When both are given, text
  // wins and hex is not read. An explicit code_set is applied afterwards and so overrides either.
  if (n["text"]) {
    std::string s = str(n["text"], where + ".text");
    e.bytes.assign(s.begin(), s.end());
    e.code_set = 2;
  } else if (n["hex"]) {
    e.bytes = hex_bytes(str(n["hex"], where + ".hex"), where + ".hex");
    e.code_set = 1;
  } else {
    bad(where, "needs text or hex");
  }
  if (n["code_set"]) e.code_set = static_cast<uint32_t>(num(n["code_set"], where + ".code_set", 15));
  if (n["association"]) e.association = static_cast<uint32_t>(num(n["association"], where + ".association", 3));
  return e;
}

// A feature is either a bare name, which sets the code alone and keeps the default ComIDs, or a
// mapping with a numeric code, for codes outside the table or for other ComIDs.
OpalSscFeature parse_ssc(const YAML::Node& n, const std::string& where) {
  static const std::map<std::string, uint16_t> names = {
      {"enterprise", 0x0100}, {"opal1", 0x0200}, {"opal2", 0x0203}, {"pyrite", 0x0302}};
  OpalSscFeature f;
  if (n.IsScalar()) {
    std::string name = str(n, where);
    auto it = names.find(name);
    if (it == names.end()) bad(where, "enterprise, opal1, opal2 or pyrite, not " + name);
    f.code = it->second;
    return f;
  }
  check_keys(n, where, {"code", "base_comid", "num_comids"});
  if (!n["code"]) bad(where, "needs a code");
  f.code = static_cast<uint16_t>(num(n["code"], where + ".code", 0xFFFF));
  if (n["base_comid"]) f.base_comid = static_cast<uint16_t>(num(n["base_comid"], where + ".base_comid", 0xFFFF));
  if (n["num_comids"]) f.num_comids = static_cast<uint16_t>(num(n["num_comids"], where + ".num_comids", 0xFFFF));
  if (f.base_comid < 2) bad(where + ".base_comid", "ComIDs 0 and 1 are not a session's");
  return f;
}

// The Opal block of a drive; `serial` salts the PIN of a password.
NvmeOpalConfig parse_opal(const YAML::Node& n, const std::string& w, const std::string& serial) {
  check_keys(n, w,
             {"features", "sscs", "locking_enabled", "locked", "read_locked", "write_locked", "media_encryption",
              "admin1_password", "admin1_pin", "first_session"});
  NvmeOpalConfig c;
  if (n["features"]) {
    if (!n["features"].IsSequence()) bad(w + ".features", "expected a list");
    // A features list replaces the defaults and does not add to them: [tper] leaves the other four
    // off, and an empty list turns all five off. An sscs list below works the same way.
    c.tper = c.locking = c.geometry = c.single_user = c.datastore = false;
    for (const auto& f : n["features"]) {
      std::string name = str(f, w + ".features");
      if (name == "tper") c.tper = true;
      else if (name == "locking") c.locking = true;
      else if (name == "geometry") c.geometry = true;
      else if (name == "single_user") c.single_user = true;
      else if (name == "datastore") c.datastore = true;
      else bad(w + ".features", "tper, locking, geometry, single_user or datastore, not " + name);
    }
  }
  if (n["sscs"]) {
    if (!n["sscs"].IsSequence()) bad(w + ".sscs", "expected a list");
    c.sscs.clear();
    size_t i = 0;
    for (const auto& f : n["sscs"]) c.sscs.push_back(parse_ssc(f, w + ".sscs[" + std::to_string(i++) + "]"));
  }
  if (n["locking_enabled"]) c.locking_enabled = boolean(n["locking_enabled"], w + ".locking_enabled");
  // "locked" sets both directions, and the two specific keys come after it so they can override
  // one of them: locked: true with write_locked: false leaves only reads locked. Reordering these
  // lines would change that result.
  if (n["locked"]) c.read_locked = c.write_locked = boolean(n["locked"], w + ".locked");
  if (n["read_locked"]) c.read_locked = boolean(n["read_locked"], w + ".read_locked");
  if (n["write_locked"]) c.write_locked = boolean(n["write_locked"], w + ".write_locked");
  if (n["media_encryption"]) c.media_encryption = boolean(n["media_encryption"], w + ".media_encryption");
  // Both keys write the same PIN, so giving the two together is refused; otherwise the one read
  // last would win unnoticed.
  if (n["admin1_password"] && n["admin1_pin"]) bad(w, "admin1_password or admin1_pin, not both");
  if (n["admin1_password"]) {
    std::string pw = str(n["admin1_password"], w + ".admin1_password");
    if (pw.empty()) bad(w + ".admin1_password", "empty");
    // The PIN depends on the serial, so the same password gives a PIN tied to this drive. The
    // serial must therefore be final before this function is called.
    c.admin1_pin = opal_pin_from_password(pw, serial);
    if (c.admin1_pin.empty()) bad(w + ".admin1_password", "cannot derive the PIN");
  }
  if (n["admin1_pin"]) {
    c.admin1_pin = hex_bytes(str(n["admin1_pin"], w + ".admin1_pin"), w + ".admin1_pin");
    if (c.admin1_pin.empty() || c.admin1_pin.size() > 32) bad(w + ".admin1_pin", "1 to 32 bytes");
  }
  if (n["first_session"]) {
    c.first_tper_session = static_cast<uint32_t>(num(n["first_session"], w + ".first_session", 0xFFFFFFFF));
    if (c.first_tper_session == 0) bad(w + ".first_session", "0 names no session");
  }
  return c;
}

// Later steps depend on values settled by earlier ones: the kind before vendor and model, the LBA
// formats before the size check, the serial before the Opal block, the name before the default
// NQN. `index` is the position in the list; it labels errors and supplies the fallback name and
// serial.
DriveSpec parse_drive(const YAML::Node& n, size_t index) {
  std::string w = "drives[" + std::to_string(index) + "]";
  check_keys(n, w,
             {"name", "kind", "nqn", "vendor_id", "subsystem_vendor_id", "version", "oacs", "oncs", "dlfeat",
              "lba_formats", "active_format", "nsid", "vwc_present", "vwc", "write_cache", "limits", "force_dblfwd",
              "vendor", "model", "serial", "firmware", "device_ids", "size", "reserved_tail", "backing", "pci",
              "bridge", "slot", "numa", "driver", "arrival_driver", "compatible_drivers", "reboot_needed", "path_case",
              "system_disk", "volume", "rotational", "smart", "present", "opal"});
  DriveSpec d;
  d.name = n["name"] ? str(n["name"], w + ".name") : "drive" + std::to_string(index);
  if (n["kind"]) {
    std::string k = str(n["kind"], w + ".kind");
    if (k == "nvme") d.kind = DriveKind::Nvme;
    else if (k == "scsi") d.kind = DriveKind::Scsi;
    else if (k == "sata") d.kind = DriveKind::Sata;
    else bad(w + ".kind", "nvme, scsi or sata, not " + k);
  }
  // Replaces the struct's defaults for SCSI and SATA drives. It has to precede the reading of
  // vendor and model, or it would overwrite what the file says.
  if (d.kind != DriveKind::Nvme) {
    d.vendor = d.kind == DriveKind::Sata ? "ATA" : "SEAGATE";
    d.model = "Sim Disk";
  }
  if (n["nqn"]) d.nqn = str(n["nqn"], w + ".nqn");
  if (d.nqn.size() > 223) bad(w + ".nqn", "longer than 223 characters");
  if (n["vendor_id"]) d.vendor_id = static_cast<uint16_t>(num(n["vendor_id"], w + ".vendor_id", 0xFFFF));
  if (n["subsystem_vendor_id"])
    d.subsystem_vendor_id = static_cast<uint16_t>(num(n["subsystem_vendor_id"], w + ".subsystem_vendor_id", 0xFFFF));
  if (n["version"]) d.version = static_cast<uint32_t>(num(n["version"], w + ".version", 0xFFFFFFFF));
  if (n["oacs"]) d.oacs = static_cast<uint16_t>(num(n["oacs"], w + ".oacs", 0xFFFF));
  if (n["oncs"]) d.oncs = static_cast<uint16_t>(num(n["oncs"], w + ".oncs", 0xFFFF));
  if (n["dlfeat"]) d.dlfeat = static_cast<uint8_t>(num(n["dlfeat"], w + ".dlfeat", 0xFF));
  if (n["lba_formats"]) {
    if (!n["lba_formats"].IsSequence() || n["lba_formats"].size() == 0 || n["lba_formats"].size() > 16)
      bad(w + ".lba_formats", "expected a list of 1 to 16 LBA data-size shifts");
    // The entries are shifts, not sizes: 9 means 512-byte blocks and 12 means 4096-byte blocks.
    // The list replaces the default formats, and active_format is an index into it.
    d.lba_formats.clear();
    for (const auto& f : n["lba_formats"]) d.lba_formats.push_back(static_cast<uint8_t>(num(f, w + ".lba_formats", 16)));
  }
  if (n["active_format"]) d.active_format = static_cast<uint8_t>(num(n["active_format"], w + ".active_format", 15));
  // Runs even when active_format is not given, since a shorter lba_formats list can leave the
  // default index past its end. The block size computed further down indexes the list and relies
  // on this check.
  if ((d.active_format & 0xF) >= d.lba_formats.size()) bad(w + ".active_format", "no such LBA format");
  if (n["nsid"]) d.nsid = static_cast<uint32_t>(num(n["nsid"], w + ".nsid", 0xFFFFFFFE));
  if (n["vwc_present"]) d.vwc_present = boolean(n["vwc_present"], w + ".vwc_present");
  if (n["vwc"]) d.vwc_feature = static_cast<uint32_t>(num(n["vwc"], w + ".vwc", 1));
  if (n["write_cache"]) d.write_cache = boolean(n["write_cache"], w + ".write_cache");
  if (n["limits"]) {
    const auto& l = n["limits"];
    std::string lw = w + ".limits";
    check_keys(l, lw, {"mdts_pages", "mpsmin", "qlen_exp", "io_queues", "timeout_ms", "dstrd"});
    if (l["mdts_pages"]) d.limits.mdts_pages = static_cast<uint32_t>(num(l["mdts_pages"], lw + ".mdts_pages", 0xFFFF));
    if (l["mpsmin"]) d.limits.mpsmin = static_cast<uint16_t>(num(l["mpsmin"], lw + ".mpsmin", 15));
    if (l["qlen_exp"]) d.limits.qlen_exp = static_cast<uint16_t>(num(l["qlen_exp"], lw + ".qlen_exp", 16));
    if (l["io_queues"]) d.limits.io_queues = static_cast<int32_t>(snum(l["io_queues"], lw + ".io_queues"));
    if (l["timeout_ms"]) d.limits.timeout_ms = static_cast<uint32_t>(num(l["timeout_ms"], lw + ".timeout_ms", 0xFFFFFFFF));
    if (l["dstrd"]) d.limits.dstrd = static_cast<uint8_t>(num(l["dstrd"], lw + ".dstrd", 2));
  }
  if (n["force_dblfwd"]) d.force_dblfwd = boolean(n["force_dblfwd"], w + ".force_dblfwd");
  if (n["vendor"]) d.vendor = str(n["vendor"], w + ".vendor");
  if (n["model"]) d.model = str(n["model"], w + ".model");
  if (n["serial"]) d.serial = str(n["serial"], w + ".serial");
  // Covers a missing serial as well as one written as "". The drive at index 3 gets SIM100003, so
  // generated serials differ within a file and stay the same from one start to the next while the
  // order of drives is kept.
  if (d.serial.empty()) d.serial = "SIM" + std::to_string(100000 + index);
  if (n["firmware"]) d.firmware = str(n["firmware"], w + ".firmware");
  if (n["device_ids"]) {
    if (!n["device_ids"].IsSequence()) bad(w + ".device_ids", "expected a list");
    size_t i = 0;
    for (const auto& e : n["device_ids"]) d.device_ids.push_back(parse_id(e, w + ".device_ids[" + std::to_string(i++) + "]"));
  }
  if (n["size"]) d.size = size_of(n["size"], w + ".size");
  if (n["reserved_tail"]) d.reserved_tail = size_of(n["reserved_tail"], w + ".reserved_tail");
  uint64_t block = 1ull << d.lba_formats[d.active_format & 0xF];
  // Checked whether or not the file gives a size, because choosing another LBA format alone can
  // make the default one unsuitable. With shift 12, a size of 1 MiB passes (256 blocks), while
  // 1000000 fails, being no multiple of 4096.
  if (d.size == 0 || d.size % block) bad(w + ".size", "must be a nonzero multiple of the block size");
  if (n["backing"]) d.backing = str(n["backing"], w + ".backing");
  // The test for ".." looks at the whole text, not at path components, so a name such as
  // "a..b.img" is refused too.
  if (d.backing.find("..") != std::string::npos || (!d.backing.empty() && d.backing[0] == '/'))
    bad(w + ".backing", "must be a path inside the root folder");
  if (n["pci"]) d.pci = str(n["pci"], w + ".pci");
  check_pci(d.pci, w + ".pci");
  if (n["bridge"]) d.bridge = str(n["bridge"], w + ".bridge");
  check_pci(d.bridge, w + ".bridge");
  if (n["slot"]) d.slot = static_cast<uint16_t>(num(n["slot"], w + ".slot", 0x1FFF));
  if (n["numa"]) d.numa = static_cast<int32_t>(snum(n["numa"], w + ".numa"));
  // Both keys take the same two words, so one loop reads them and picks the field by key. They are
  // independent: setting "driver" does not change "arrival_driver".
  for (const char* key : {"driver", "arrival_driver"}) {
    if (!n[key]) continue;
    std::string b = str(n[key], w + "." + key);
    DriverBinding& to = std::string(key) == "driver" ? d.driver : d.arrival_driver;
    if (b == "inbox") to = DriverBinding::Inbox;
    else if (b == "product") to = DriverBinding::Product;
    else bad(w + "." + key, "inbox or product, not " + b);
  }
  if (n["compatible_drivers"]) {
    // The list states exactly which drivers are offered, so both flags are cleared first;
    // [product] withdraws the inbox driver.
    d.offer_inbox_driver = d.offer_product_driver = false;
    for (const auto& c : n["compatible_drivers"]) {
      std::string s = str(c, w + ".compatible_drivers");
      if (s == "inbox") d.offer_inbox_driver = true;
      else if (s == "product") d.offer_product_driver = true;
      else bad(w + ".compatible_drivers", "inbox or product, not " + s);
    }
  }
  if (n["reboot_needed"]) d.reboot_needed = boolean(n["reboot_needed"], w + ".reboot_needed");
  if (n["path_case"]) {
    std::string c = str(n["path_case"], w + ".path_case");
    if (c == "lower") d.path_case = PathCase::Lower;
    else if (c == "upper") d.path_case = PathCase::Upper;
    else if (c == "mixed") d.path_case = PathCase::Mixed;
    else bad(w + ".path_case", "lower, upper or mixed, not " + c);
  }
  if (n["system_disk"]) d.system_disk = boolean(n["system_disk"], w + ".system_disk");
  if (n["volume"]) d.volume = str(n["volume"], w + ".volume");
  if (n["rotational"]) d.rotational = boolean(n["rotational"], w + ".rotational");
  if (n["smart"]) {
    const auto& s = n["smart"];
    std::string sw = w + ".smart";
    check_keys(s, sw, {"temperature_c", "critical_warning", "available_spare", "spare_threshold", "percentage_used"});
    // The file gives Celsius and the spec keeps whole kelvins: 35 becomes 308. It is read as
    // signed so that temperatures below zero work, -10 becoming 263.
    if (s["temperature_c"]) d.temperature_k = static_cast<uint16_t>(snum(s["temperature_c"], sw + ".temperature_c") + 273);
    if (s["critical_warning"]) d.critical_warning = static_cast<uint8_t>(num(s["critical_warning"], sw, 0xFF));
    if (s["available_spare"]) d.available_spare = static_cast<uint8_t>(num(s["available_spare"], sw, 0xFF));
    if (s["spare_threshold"]) d.spare_threshold = static_cast<uint8_t>(num(s["spare_threshold"], sw, 0xFF));
    if (s["percentage_used"]) d.percentage_used = static_cast<uint8_t>(num(s["percentage_used"], sw, 0xFF));
  }
  if (n["present"]) d.present = boolean(n["present"], w + ".present");
  if (n["opal"]) {
    if (d.kind != DriveKind::Nvme) bad(w + ".opal", "only NVMe drives answer the Opal security protocol here");
    d.opal = parse_opal(n["opal"], w + ".opal", d.serial);
  }
  // Only a missing key gets a generated NQN. An explicit nqn: "" stays empty, which is how a file
  // describes an NVMe drive without one. The generated NQN ends in the drive's name, so drives
  // with different names get different ones.
  if (d.kind == DriveKind::Nvme && d.nqn.empty() && !n["nqn"]) d.nqn = "nqn.2024-01.com.tessavolt:sim-" + d.name;
  return d;
}

// An empty document is valid and gives the defaults throughout. A section key with nothing after
// it is a different matter: the node is null but still defined, so "system:" alone enters its
// branch and is refused as not being a mapping.
MachineSpec parse_root(const YAML::Node& root) {
  MachineSpec m;
  if (root.IsNull()) return m;
  check_keys(root, "machine", {"system", "driver", "drives", "gpu", "bmc", "pci"});
  if (const auto& s = root["system"]) {
    check_keys(s, "system", {"processors", "maker", "model", "product_version", "bios", "cpu_brand", "cpu_die_sku"});
    if (s["processors"]) m.processors = static_cast<uint32_t>(num(s["processors"], "system.processors", 4096));
    if (m.processors == 0) bad("system.processors", "must be at least 1");
    if (s["maker"]) m.maker = str(s["maker"], "system.maker");
    if (s["model"]) m.model = str(s["model"], "system.model");
    if (s["product_version"]) m.product_version = str(s["product_version"], "system.product_version");
    if (s["bios"]) m.bios = str(s["bios"], "system.bios");
    if (s["cpu_brand"]) m.cpu_brand = str(s["cpu_brand"], "system.cpu_brand");
    if (s["cpu_die_sku"]) m.cpu_die_sku = static_cast<uint8_t>(num(s["cpu_die_sku"], "system.cpu_die_sku", 0xFF));
  }
  if (const auto& d = root["driver"]) {
    check_keys(d, "driver",
               {"version", "cpus", "instance_pool", "interfaces", "virtual_nvme", "pool_nodes", "kern_pages",
                "gpu_pages", "poll_threads", "reenumerate_ms"});
    if (d["version"]) m.driver.version = str(d["version"], "driver.version");
    if (m.driver.version.size() > 63) bad("driver.version", "longer than 63 characters");
    if (d["cpus"]) m.driver.cpus = static_cast<uint32_t>(num(d["cpus"], "driver.cpus", 0xFFFFFFFF));
    if (d["instance_pool"]) m.driver.instance_pool = static_cast<uint32_t>(num(d["instance_pool"], "driver.instance_pool", 32));
    if (d["interfaces"]) {
      // As with the other lists, naming interfaces replaces the default set, and an empty list
      // leaves the driver with none. An entry that omits "active" or "openable" keeps the default
      // of that flag.
      m.driver.interfaces.clear();
      size_t i = 0;
      for (const auto& f : d["interfaces"]) {
        std::string w = "driver.interfaces[" + std::to_string(i++) + "]";
        check_keys(f, w, {"active", "openable"});
        DriverSpec::Interface itf;
        if (f["active"]) itf.active = boolean(f["active"], w + ".active");
        if (f["openable"]) itf.openable = boolean(f["openable"], w + ".openable");
        m.driver.interfaces.push_back(itf);
      }
    }
    if (d["virtual_nvme"]) m.driver.virtual_nvme = boolean(d["virtual_nvme"], "driver.virtual_nvme");
    if (d["pool_nodes"]) {
      m.driver.pool_nodes.clear();
      for (const auto& p : d["pool_nodes"]) m.driver.pool_nodes.push_back(static_cast<uint8_t>(num(p, "driver.pool_nodes", 127)));
    }
    if (d["kern_pages"]) m.driver.kern_pages = static_cast<uint32_t>(num(d["kern_pages"], "driver.kern_pages", 1u << 20));
    if (d["gpu_pages"]) m.driver.gpu_pages = static_cast<uint32_t>(num(d["gpu_pages"], "driver.gpu_pages", 1u << 20));
    if (d["poll_threads"]) m.driver.poll_threads = boolean(d["poll_threads"], "driver.poll_threads");
    if (d["reenumerate_ms"])
      m.driver.reenumerate_ms = static_cast<uint32_t>(num(d["reenumerate_ms"], "driver.reenumerate_ms", 3600000));
  }
  if (const auto& ds = root["drives"]) {
    if (!ds.IsSequence()) bad("drives", "expected a list");
    // These sets find repeats across drives, which parse_drive cannot see. Names must differ for
    // every kind of drive; NQNs are compared for NVMe drives only, and empty NQNs and addresses
    // are skipped, so several drives may leave them out. Generated names and NQNs take part too,
    // so they can collide with written ones.
    std::set<std::string> names, nqns, pcis;
    size_t i = 0;
    for (const auto& n : ds) {
      DriveSpec d = parse_drive(n, i);
      std::string w = "drives[" + std::to_string(i) + "]";
      if (!names.insert(d.name).second) bad(w + ".name", "repeated: " + d.name);
      if (d.kind == DriveKind::Nvme && !d.nqn.empty() && !nqns.insert(d.nqn).second) bad(w + ".nqn", "repeated: " + d.nqn);
      if (!d.pci.empty() && !pcis.insert(d.pci).second) bad(w + ".pci", "repeated: " + d.pci);
      m.drives.push_back(std::move(d));
      ++i;
    }
    if (m.drives.size() > 64) bad("drives", "at most 64 drives");
  }
  if (const auto& g = root["gpu"]) {
    // A "gpu:" key with nothing after it is accepted and leaves m.gpu untouched, while "gpu: {}"
    // sets a GPU with the default facts.
    if (!g.IsNull()) {
      check_keys(g, "gpu", {"name", "uuid", "pci", "memory", "multiprocessors", "compute_capability", "numa"});
      GpuSpec gs;
      if (g["name"]) gs.name = str(g["name"], "gpu.name");
      if (g["uuid"]) gs.uuid = str(g["uuid"], "gpu.uuid");
      if (g["pci"]) gs.pci = str(g["pci"], "gpu.pci");
      check_pci(gs.pci, "gpu.pci");
      if (g["memory"]) gs.memory = size_of(g["memory"], "gpu.memory");
      if (g["multiprocessors"]) gs.multiprocessors = static_cast<int>(num(g["multiprocessors"], "gpu.multiprocessors", 1024));
      if (g["compute_capability"]) {
        std::string cc = str(g["compute_capability"], "gpu.compute_capability");
        // Both numbers are required: "8.9" gives major 8 and minor 9, while "8" converts only one
        // and is refused.
        if (std::sscanf(cc.c_str(), "%d.%d", &gs.major, &gs.minor) != 2) bad("gpu.compute_capability", "like 8.9");
      }
      if (g["numa"]) gs.numa = static_cast<int>(snum(g["numa"], "gpu.numa"));
      m.gpu = gs;
    }
  }
  if (const auto& p = root["pci"]) {
    size_t i = 0;
    for (const auto& f : p) {
      std::string w = "pci[" + std::to_string(i++) + "]";
      check_keys(f, w, {"address", "vendor", "device", "class", "bytes"});
      PciFunctionSpec s;
      s.address = str(f["address"], w + ".address");
      check_pci(s.address, w + ".address");
      if (f["vendor"]) s.vendor = static_cast<uint16_t>(num(f["vendor"], w + ".vendor", 0xFFFF));
      if (f["device"]) s.device = static_cast<uint16_t>(num(f["device"], w + ".device", 0xFFFF));
      if (f["class"]) s.class_code = static_cast<uint32_t>(num(f["class"], w + ".class", 0xFFFFFF));
      if (f["bytes"]) {
        // Each pair maps an offset to a run of hex bytes starting there. The offset goes through
        // num, so 0x10 and 16 name the same place, and 4095 is the last byte of the 4096-byte
        // extended configuration space. The pairs are kept as a list in the order they are
        // iterated.
        for (const auto& kv : f["bytes"]) {
          uint32_t off = static_cast<uint32_t>(num(kv.first, w + ".bytes", 4095));
          s.bytes.emplace_back(off, hex_bytes(str(kv.second, w + ".bytes"), w + ".bytes"));
        }
      }
      m.pci.push_back(std::move(s));
    }
  }
  // A YAML node is a handle onto a shared tree, so the clone gives the spec its own copy,
  // independent of the loaded document. The content of the block is not checked here.
  if (root["bmc"]) m.bmc = YAML::Clone(root["bmc"]);
  return m;
}

}  // namespace

// Splits the text into a leading number and a unit, ignoring white space and case. A single letter
// is binary like its "ib" form, while the "b" form is decimal: "1g" and "1GiB" are 1073741824 but
// "1GB" is 1000000000. Fractions work when they come to whole bytes, so "1.5k" is 1536. A leading
// sign stops the scan at once and gives nullopt.
std::optional<uint64_t> parse_size(const std::string& text) {
  std::string t;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) t.push_back(c);
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  double v;
  // The scan above also lets through a lone ".", on which stod throws.
  try {
    v = std::stod(t.substr(0, i));
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
  std::string unit = t.substr(i);
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double mult;
  if (unit.empty() || unit == "b") mult = 1;
  else if (unit == "k" || unit == "kib") mult = 1024.0;
  else if (unit == "m" || unit == "mib") mult = 1024.0 * 1024;
  else if (unit == "g" || unit == "gib") mult = 1024.0 * 1024 * 1024;
  else if (unit == "t" || unit == "tib") mult = 1024.0 * 1024 * 1024 * 1024;
  else if (unit == "kb") mult = 1e3;
  else if (unit == "mb") mult = 1e6;
  else if (unit == "gb") mult = 1e9;
  else if (unit == "tb") mult = 1e12;
  else return std::nullopt;
  double bytes = v * mult;
  // The limit lies a little under 2^64 (about 18.45e18), so the cast below stays in range. A
  // fraction of a byte is refused and not rounded: "0.3k" would be 307.2 bytes.
  if (bytes > 18e18 || bytes != std::floor(bytes)) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

std::string drive_kind_name(DriveKind k) {
  switch (k) {
    case DriveKind::Nvme: return "nvme";
    case DriveKind::Scsi: return "scsi";
    case DriveKind::Sata: return "sata";
  }
  // Reached only by a value outside the enumeration. The three words above are the ones
  // parse_drive accepts for "kind", so a name given here can be read back.
  return "?";
}

// The boundary where exceptions become a return value. Besides ParseError it catches the YAML
// library's own, which cover bad syntax and failed conversions that no reader handled. `error` may
// be null, and is left alone on success.
std::optional<MachineSpec> parse_machine(const std::string& yaml_text, std::string* error) {
  try {
    return parse_root(YAML::Load(yaml_text));
  } catch (const ParseError& e) {
    if (error) *error = e.msg;
  } catch (const YAML::Exception& e) {
    if (error) *error = std::string("machine file: ") + e.what();
  }
  return std::nullopt;
}

std::optional<MachineSpec> load_machine_file(const std::string& path, std::string* error, std::string* text) {
  std::ifstream f(path);
  if (!f) {
    if (error) *error = "cannot read machine file " + path;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  // Handed over before parsing, so the caller has the exact text even when it turns out to be
  // invalid. If the file cannot be opened, `text` is not touched.
  if (text) *text = ss.str();
  auto m = parse_machine(ss.str(), error);
  if (!m && error) *error = path + ": " + *error;
  return m;
}

// The length is passed explicitly because the array is filled from a list of characters and need
// not end in a zero. The string is built at the first call and lives until the process exits, so
// the reference may be kept.
const std::string& default_machine_yaml() {
  static const std::string s(kDefaultYaml, sizeof kDefaultYaml);
  return s;
}

// If the embedded text does not parse, the caller gets a MachineSpec with the struct defaults; the
// message in `err` is dropped and nothing signals the difference.
MachineSpec default_machine() {
  std::string err;
  auto m = parse_machine(default_machine_yaml(), &err);
  return m ? *m : MachineSpec{};
}

}  // namespace kxsim
