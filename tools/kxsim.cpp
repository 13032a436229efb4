// kxsim: drives the simulated machine of a running server from a shell
// (through $KOVEX_ROOT/run/kxsim.sock), and shows a machine file.
#include <cstdio>
#include <functional>
#include <map>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "platform/machine/control_socket.h"
#include "platform/machine/machine_file.h"

namespace {

using nlohmann::json;

// Divides by 1024 until the value is below 1024 or TiB is reached, so very large sizes stay in
// TiB. A whole result prints without decimals: 1048576 gives "1 MiB" and 1536 gives "1.5 KiB".
std::string human_size(uint64_t b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  double v = static_cast<double>(b);
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, v == static_cast<uint64_t>(v) ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// Prints rows as columns padded to their widest cell.
void table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> w;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      // Rows may differ in length. The width list grows by one column when a row first reaches it,
      // which is enough because the cells are visited from left to right.
      if (w.size() <= i) w.push_back(0);
      w[i] = std::max(w[i], r[i].size());
    }
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads to the widest cell plus two blanks. The last cell of a row gets no padding, so lines
      // do not end in blanks.
      if (i + 1 < r.size()) line += std::string(w[i] - r[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
}

// Turns one field into a table cell. A missing or null field becomes the default, so callers can
// ask for fields that a kind of drive does not have. Strings come out without JSON quotes,
// booleans as yes or no, and the rest, such as numbers, as JSON text.
std::string s(const json& j, const char* k, const std::string& dflt = "-") {
  // The presence test must come first: on a const json object, operator[] requires that the key
  // exists.
  if (!j.contains(k) || j[k].is_null()) return dflt;
  if (j[k].is_string()) return j[k].get<std::string>();
  if (j[k].is_boolean()) return j[k].get<bool>() ? "yes" : "no";
  return j[k].dump();
}

// The device tree, children below their parents.
void print_devices(const json& nodes) {
  std::cout << "Devices:\n";
  // A std::function, because a lambda held by auto could not call itself by name. Each call goes
  // through the complete flat list and picks the nodes with the given parent, so siblings keep the
  // order of the list.
  std::function<void(const std::string&, int)> walk = [&](const std::string& parent, int depth) {
    for (const auto& n : nodes) {
      if (n.value("parent", std::string()) != parent) continue;
      std::string id = n["instance_id"];
      std::cout << std::string(2 + 2 * depth, ' ') << id;
      if (!n["driver"].get<std::string>().empty()) std::cout << "  [" << n["driver"].get<std::string>() << "]";
      // A node or interface without the flag counts as present or active, and just the exceptions
      // are marked.
      if (!n.value("present", true)) std::cout << "  (not present)";
      std::cout << "\n";
      for (const auto& i : n["interfaces"])
        std::cout << std::string(4 + 2 * depth, ' ') << i["path"].get<std::string>()
                  << (i.value("active", true) ? "" : "  (inactive)") << "\n";
      walk(id, depth + 1);
    }
  };
  // Roots are the nodes whose parent is empty or missing. A node that names a parent absent from
  // the list is not reached and not printed.
  walk("", 0);
}

// Prints both a running machine's reply and the object built by describe_spec. "system" and
// "drives" are expected in either; the other parts are tested for first, since a machine file has
// no root, driver instances or virtual drives to show.
void print_listing(const json& j) {
  const json& sys = j["system"];
  std::cout << "Machine: " << s(sys, "maker") << " " << s(sys, "model") << " (BIOS " << s(sys, "bios") << "), "
            << s(sys, "processors") << " processors\n";
  if (j.contains("root")) std::cout << "Root: " << s(j, "root") << "\n";
  if (j.contains("driver")) {
    const json& d = j["driver"];
    std::cout << "Driver: version " << s(d, "version") << ", " << s(d, "cpus") << " cpus, " << s(d, "interfaces")
              << " interface(s), virtual NVMe adapter " << (d.value("virtual_nvme", false) ? "present" : "absent");
    if (d.contains("arena_bytes"))
      std::cout << ", DMA arena " << human_size(d["arena_bytes"].get<uint64_t>()) << " (" << s(d, "mappings")
                << " mappings)";
    std::cout << "\n";
    if (d.contains("instances") && !d["instances"].empty()) {
      // The first heading and the first cells below carry two leading blanks. These count towards
      // the column width, so the whole table is indented without help from table().
      std::vector<std::vector<std::string>> rows{{"  ID", "KIND", "DRIVE", "DBLFW", "DISABLED", "RESETS"}};
      for (const auto& i : d["instances"])
        rows.push_back({"  " + s(i, "id"), s(i, "kind"), i.contains("nqn") ? s(i, "nqn") : s(i, "pdo"), s(i, "dblfw"),
                        s(i, "disabled"), s(i, "resets")});
      table(rows);
    }
    // A driver object without "dgs" gives an empty array here, and the loop prints nothing.
    for (const auto& g : d.value("dgs", json::array()))
      std::cout << "  DG" << s(g, "dg") << ": " << s(g, "blocks") << " blocks, " << s(g, "vds") << " VD(s)\n";
  }
  std::cout << "Drives:\n";
  std::vector<std::vector<std::string>> rows{
      {"  NAME", "KIND", "DRIVER", "PRESENT", "SIZE", "PCI", "NUMA", "KID", "DISK", "SED", "NQN / MODEL"}};
  for (const auto& d : j["drives"]) {
    // Drives with an NQN are identified by it, others by their model. The column heading names
    // both for this reason.
    std::string id = d.contains("nqn") ? s(d, "nqn") : s(d, "model");
    if (d.value("system_disk", false)) id += " (system disk)";
    // Fields that a drive lacks turn into "-", apart from "present", which counts as yes when it
    // is not given.
    rows.push_back({"  " + s(d, "name"), s(d, "kind"), s(d, "driver"), s(d, "present", "yes"),
                    human_size(d.value("size", uint64_t(0))), s(d, "pci"), s(d, "numa"), s(d, "kernel_id"),
                    s(d, "disk_number"), s(d, "sed"), id});
  }
  table(rows);
  if (j.contains("vds") && !j["vds"].empty()) {
    std::cout << "Virtual drives:\n";
    std::vector<std::vector<std::string>> v{{"  DG/VD", "BLOCKS", "DISK", "NQN", "NBD SOCKET"}};
    for (const auto& x : j["vds"])
      v.push_back({"  DG" + s(x, "dg") + "/VD" + s(x, "vd"), s(x, "blocks"), s(x, "disk_number"), s(x, "nqn"),
                   s(x, "nbd_socket")});
    table(v);
  }
  if (j.contains("gpu"))
    std::cout << "GPU: " << s(j["gpu"], "name") << " (" << s(j["gpu"], "pci") << ", compute "
              << s(j["gpu"], "compute_capability") << ", " << human_size(j["gpu"].value("memory", uint64_t(0))) << ")\n";
}

// The machine file's content in the listing's form (no running machine).
json describe_spec(const kxsim::MachineSpec& m) {
  // The keys must match those print_listing reads; a renamed key would turn into "-" in the table
  // without an error.
  json j;
  j["system"] = {{"processors", m.processors}, {"maker", m.maker}, {"model", m.model}, {"bios", m.bios}};
  // A machine file may leave the driver's CPU count open, in which case the number of processors
  // is used.
  j["driver"] = {{"version", m.driver.version}, {"cpus", m.driver.cpus.value_or(m.processors)},
                 {"interfaces", m.driver.interfaces.size()}, {"virtual_nvme", m.driver.virtual_nvme}};
  // Set explicitly, so that a machine without drives still has an empty array in the JSON output
  // instead of no "drives" key.
  j["drives"] = json::array();
  for (const auto& d : m.drives) {
    json e = {{"name", d.name}, {"kind", kxsim::drive_kind_name(d.kind)}, {"model", d.model}, {"size", d.size},
              {"pci", d.pci.empty() ? "-" : d.pci}, {"numa", d.numa}, {"present", d.present},
              {"system_disk", d.system_disk}};
    // Drives without Opal get no "sed" key and show "-". A lock on either reads or writes is
    // enough to count as locked.
    if (d.opal) e["sed"] = d.opal->read_locked || d.opal->write_locked ? "locked" : "unlocked";
    // The NQN and driver binding are given for NVMe drives alone. For other kinds the listing
    // falls back to the model and "-".
    if (d.kind == kxsim::DriveKind::Nvme) {
      e["nqn"] = d.nqn;
      e["driver"] = d.driver == kxsim::DriverBinding::Product ? "product" : "inbox";
    }
    j["drives"].push_back(e);
  }
  if (m.gpu)
    j["gpu"] = {{"name", m.gpu->name}, {"pci", m.gpu->pci}, {"memory", m.gpu->memory},
                {"compute_capability", std::to_string(m.gpu->major) + "." + std::to_string(m.gpu->minor)}};
  return j;
}

}  // namespace

// Parses one subcommand, turns it into one JSON request, sends it and prints the reply; "machine"
// is the exception and is answered locally. Returns 1 if the machine refused the request, 2 for a
// bad machine file or event code and 3 if no reply came. Errors in the options themselves end in
// CLI11_PARSE.
int main(int argc, char** argv) {
  CLI::App app{"kxsim: drive the simulated machine of a running server"};
  // Exactly one subcommand has to be given, which is why several of them can share the variable
  // `drive`.
  app.require_subcommand(1);
  std::string root;
  bool as_json = false;
  app.add_option("--root", root, "root folder of the machine (default: $KOVEX_ROOT, else /var/lib/kovex)");
  app.add_flag("--json", as_json, "print the machine's answer as JSON");

  auto* list = app.add_subcommand("list", "list controllers, disks, virtual drives and driver state");
  bool devices = false;
  list->add_flag("--devices", devices, "also show the device tree");
  std::string file;
  bool yaml = false;
  auto* machine = app.add_subcommand("machine", "show a machine file (default: $KOVEX_MACHINE, else the embedded default)");
  machine->add_option("file", file, "machine file");
  machine->add_flag("--yaml", yaml, "print the embedded default machine file");
  std::string drive;
  auto* pull = app.add_subcommand("pull", "pull a drive (surprise removal)");
  pull->add_option("drive", drive, "drive name, NQN or PCI address")->required();
  auto* ret = app.add_subcommand("return", "return a pulled drive");
  ret->add_option("drive", drive, "drive name, NQN or PCI address")->required();
  std::string code;
  auto* event = app.add_subcommand("event", "raise a driver event for an NVMe drive");
  event->add_option("code", code, "added, removed, reset, error or a number")->required();
  event->add_option("drive", drive, "drive name or NQN")->required();
  int pad = 0;
  event->add_option("--pad", pad, "blanks after the NQN in the record")->check(CLI::Range(0, 64));
  std::string control;
  auto* service = app.add_subcommand("service", "send a control to the running service");
  service->add_option("control", control, "stop, interrogate, preshutdown, suspend or resume")->required();
  int dg = 0, vd = 0;
  auto* nbd = app.add_subcommand("nbd", "name a virtual drive's NBD socket");
  nbd->add_option("dg", dg, "drive-group id")->required();
  nbd->add_option("vd", vd, "virtual-drive id")->required();
  auto* opal = app.add_subcommand("opal", "a self-encrypting drive: lock it, set faults, read its Opal journal");
  // One of the four actions is required, so the last branch of the opal request can take "faults"
  // for granted.
  opal->require_subcommand(1);
  auto* opal_lock = opal->add_subcommand("lock", "lock the global range again and drop the sessions (power cycle)");
  opal_lock->add_option("drive", drive, "drive name, NQN or PCI address")->required();
  auto* opal_state = opal->add_subcommand("state", "show the locking state");
  opal_state->add_option("drive", drive, "drive name, NQN or PCI address")->required();
  bool clear = false;
  auto* opal_journal = opal->add_subcommand("journal", "show the exchanges the drive received");
  opal_journal->add_option("drive", drive, "drive name, NQN or PCI address")->required();
  opal_journal->add_flag("--clear", clear, "empty the journal after showing it");
  auto* opal_faults = opal->add_subcommand("faults", "replace the drive's Opal faults (none given: no faults)");
  opal_faults->add_option("drive", drive, "drive name, NQN or PCI address")->required();
  bool refuse_set = false;
  // -1 means "not given" for the two statuses, as 0 is a status that can be asked for. For the two
  // counts 0 means no failures and -1 stands for all. The range checks apply to values from the
  // command line, so the defaults of -1 are not refused.
  int session_status = -1, set_status = -1, fail_sends = 0, fail_recvs = 0;
  opal_faults->add_flag("--refuse-set", refuse_set, "answer Set with NOT_AUTHORIZED, the range unchanged");
  opal_faults->add_option("--session-status", session_status, "answer StartSession with this TCG status")
      ->check(CLI::Range(0, 255));
  opal_faults->add_option("--set-status", set_status, "answer Set with this TCG status")->check(CLI::Range(0, 255));
  opal_faults->add_option("--fail-sends", fail_sends, "the next N Security Sends fail (-1: all)")
      ->check(CLI::Range(-1, 1000000));
  opal_faults->add_option("--fail-recvs", fail_recvs, "the next N Security Receives fail (-1: all)")
      ->check(CLI::Range(-1, 1000000));
  CLI11_PARSE(app, argc, argv);

  // The option wins over the environment, and an empty KOVEX_ROOT is treated like an unset one.
  if (root.empty()) {
    const char* r = std::getenv("KOVEX_ROOT");
    root = r && *r ? r : "/var/lib/kovex";
  }

  // Handled ahead of the request code because it needs no running server, only a file or the
  // embedded default.
  if (machine->parsed()) {
    // Prints the embedded text as it is; a file argument or KOVEX_MACHINE has no influence on it.
    if (yaml) {
      std::cout << kxsim::default_machine_yaml();
      return 0;
    }
    // A file on the command line takes precedence over KOVEX_MACHINE. If neither gives a name,
    // `file` stays empty and the embedded default is used.
    if (file.empty())
      if (const char* f = std::getenv("KOVEX_MACHINE")) file = f;
    std::string err;
    // The default is wrapped in an optional so that both branches have the same type. Only the
    // loading branch can come back empty, with the reason in `err`.
    auto plan = file.empty() ? std::optional<kxsim::MachineSpec>(kxsim::default_machine())
                             : kxsim::load_machine_file(file, &err);
    if (!plan) {
      std::cerr << "kxsim: " << err << "\n";
      return 2;
    }
    json j = describe_spec(*plan);
    if (as_json)
      std::cout << j.dump(2) << "\n";
    else
      print_listing(j);
    return 0;
  }

  json req;
  if (list->parsed()) {
    req = {{"cmd", "list"}};
  } else if (pull->parsed()) {
    req = {{"cmd", "pull"}, {"drive", drive}};
  } else if (ret->parsed()) {
    req = {{"cmd", "return"}, {"drive", drive}};
  } else if (event->parsed()) {
    // Names for the codes 0 to 3. Other numbers can be given directly, which allows events that
    // have no name here.
    static const std::map<std::string, int> names = {{"added", 0}, {"removed", 1}, {"reset", 2}, {"error", 3}};
    int c;
    if (auto it = names.find(code); it != names.end()) {
      c = it->second;
    } else {
      try {
        size_t pos;
        c = std::stoi(code, &pos);
        // stoi stops at the first character that is not a digit and reports how far it came. "12x"
        // yields 12 with pos 2 of 3 and is refused here. The exception is caught just below,
        // together with those stoi throws for text without a number or for a value out of range.
        if (pos != code.size()) throw std::invalid_argument(code);
      } catch (const std::exception&) {
        std::cerr << "kxsim: event code must be added, removed, reset, error or a number\n";
        return 2;
      }
    }
    req = {{"cmd", "event"}, {"code", c}, {"drive", drive}, {"pad", pad}};
  } else if (service->parsed()) {
    req = {{"cmd", "service"}, {"control", control}};
  } else if (nbd->parsed()) {
    req = {{"cmd", "nbd"}, {"dg", dg}, {"vd", vd}};
  } else if (opal->parsed()) {
    req = {{"cmd", "opal"}, {"drive", drive}};
    if (opal_lock->parsed()) {
      req["action"] = "lock";
    } else if (opal_state->parsed()) {
      req["action"] = "state";
    } else if (opal_journal->parsed()) {
      req["action"] = "journal";
      // Sent even when false. The reply to this same request carries the entries that are printed
      // further down.
      req["clear"] = clear;
    } else {
      req["action"] = "faults";
      req["refuse_set"] = refuse_set;
      // Sent if given, 0 included. Leaving the key out is how the request says that this fault is
      // not wanted.
      if (session_status >= 0) req["session_status"] = session_status;
      if (set_status >= 0) req["set_status"] = set_status;
      // 0 is the default and is left out; -1 is not zero and therefore goes through as "all".
      if (fail_sends) req["fail_sends"] = fail_sends;
      if (fail_recvs) req["fail_recvs"] = fail_recvs;
    }
  }
  std::string err;
  // Every subcommand but "machine" ends up here. A null reply means that no answer was obtained,
  // with the reason in `err`, and is kept apart from an answer that reports a failure.
  json reply = kxsim::control_call(root + "/run/kxsim.sock", req, &err);
  if (reply.is_null()) {
    std::cerr << "kxsim: " << err << "\n";
    return 3;
  }
  // A reply without "ok" counts as a failure, and one without an error text still gives a message.
  if (!reply.value("ok", false)) {
    std::cerr << "kxsim: " << reply.value("error", std::string("failed")) << "\n";
    return 1;
  }
  if (as_json) {
    // The flag has done its work and is true at this point, so the JSON output holds just the
    // answer's content.
    reply.erase("ok");
    std::cout << reply.dump(2) << "\n";
  } else if (list->parsed()) {
    print_listing(reply);
    // The device tree is an extra of the text output. With --json the branch above has already
    // printed the complete reply, whatever --devices says.
    if (devices && reply.contains("devices")) print_devices(reply["devices"]);
  } else if (opal_state->parsed()) {
    std::cout << "locking " << (reply.value("locking_enabled", false) ? "enabled" : "not enabled") << ", reads "
              << (reply.value("read_locked", false) ? "locked" : "unlocked") << ", writes "
              << (reply.value("write_locked", false) ? "locked" : "unlocked") << ", "
              << (reply.value("session_open", false) ? "a session is open" : "no session") << "\n";
  } else if (opal_journal->parsed()) {
    std::vector<std::vector<std::string>> rows{{"CALL", "COMID", "TPER SN", "HOST SN", "STATUS", "NOTE"}};
    for (const auto& e : reply["journal"])
      rows.push_back({s(e, "call"), s(e, "comid"), s(e, "tper_session"), s(e, "host_session"),
                      e["status"].is_null() ? "none" : s(e, "status"), s(e, "note", "")});
    table(rows);
  } else if (nbd->parsed()) {
    // The socket's name is printed even if the virtual drive does not exist yet, so a script can
    // learn it in advance; the note tells the two cases apart.
    std::cout << reply["socket"].get<std::string>() << (reply.value("exists", false) ? "" : " (no such VD yet)") << "\n";
  }
  // Pull, return, event, service and the opal actions lock and faults print nothing on success.
  // The exit code is their answer unless --json is given.
  return 0;
}
