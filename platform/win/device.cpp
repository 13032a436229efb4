// Device objects by path, the device tree (nodes, properties, interfaces,
// drivers) and per-device fault knobs.
#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <unordered_map>

#include "platform/win/internal.h"
#include "platform/win/setupapi.h"
#include "platform/win/sim_device.h"

namespace kxsim {
using namespace detail;

// Returns null when no pend_fn is set, so the caller has to test the result before using it.
std::shared_ptr<IoCompletion> IoRequest::pend() { return pend_fn ? pend_fn() : nullptr; }

namespace {

// One interface of a node. An open_error of 0 means opening is not overridden; any other value is
// handed to whoever resolves the path.
struct Iface {
  std::string path;
  GUID cls;
  bool active = true;
  std::shared_ptr<Device> dev;
  DWORD open_error = 0;
};
// One entry of the device tree. The driver stays empty until apply_driver fills it, while drivers
// holds the candidates offered for the node.
struct Node {
  std::string id, parent;
  GUID setup_class{};
  bool present = true;
  std::map<std::pair<GUID, ULONG>, PropValue> props;
  std::vector<DriverInfo> drivers;
  std::optional<DriverInfo> driver;
  std::vector<Iface> ifaces;
};

// Guards all the state below. It is not recursive: the helpers in this anonymous namespace expect
// it to be held already, while the functions after them take it themselves and must not be called
// with it held.
std::mutex g_mu;
// A list rather than a vector, because g_node_index keeps raw pointers to the elements and these
// must survive later insertions and removals of other nodes.
std::list<Node> g_nodes;  // insertion order
// The nodes by lower-case instance id: every property read and open of a
// device finds its node, so a scan would cost the tree's size each time.
std::unordered_map<std::string, Node*> g_node_index;
std::map<std::string, std::shared_ptr<Device>> g_paths;  // lower-case path
// Keyed by address only, so an entry does not keep its device alive.
std::map<const Device*, std::vector<IoFault>> g_faults;
InstallHook g_hook;
std::vector<InstallRecord> g_installs;

// Call with g_mu held, and drop the pointer before releasing it, since remove_devnode may free the
// node as soon as the lock is free.
Node* find_node(const std::string& id) {
  auto it = g_node_index.find(lower(id));
  return it == g_node_index.end() ? nullptr : it->second;
}

// Copies everything, so the result stays usable after g_mu is released. The device pointer and
// open error of each interface are left out.
NodeSnapshot snapshot_of(const Node& n) {
  NodeSnapshot s{n.id, n.setup_class, n.present, {}, n.drivers};
  for (auto& i : n.ifaces) s.ifaces.emplace_back(i.path, i.cls, i.active);
  return s;
}

void apply_driver(Node& n, const DriverInfo& d) {
  n.driver = d;
  n.props[{kDevpkeyDriverFmtid, 4}] = prop_string(d.description);
  // Only the file name is published: "C:\inf\a.inf" gives "a.inf", and a path without either kind
  // of slash is used whole.
  auto slash = d.inf_path.find_last_of("\\/");
  n.props[{kDevpkeyDriverFmtid, 5}] = prop_string(slash == std::string::npos ? d.inf_path : d.inf_path.substr(slash + 1));
}

}  // namespace

// ---- properties -----------------------------------------------------------------
PropValue prop_string(const std::string& utf8) {
  auto w = to_u16(utf8);
  PropValue v{DEVPROP_TYPE_STRING, {}};
  // The size is in bytes and includes the terminator: "ab" takes (2 + 1) * 2 = 6. Copying that
  // much from c_str() is fine because it always ends in a NUL.
  v.bytes.resize((w.size() + 1) * 2);
  std::memcpy(v.bytes.data(), w.c_str(), v.bytes.size());
  return v;
}
// Each string gets its own NUL and one more closes the list: {"a", "bc"} becomes 6 units, 12
// bytes. An empty list is a single NUL, 2 bytes.
PropValue prop_string_list(const std::vector<std::string>& list) {
  std::u16string all;
  for (auto& s : list) all += to_u16(s) + u'\0';
  all += u'\0';
  PropValue v{DEVPROP_TYPE_STRING_LIST, {}};
  v.bytes.resize(all.size() * 2);
  std::memcpy(v.bytes.data(), all.data(), v.bytes.size());
  return v;
}
PropValue prop_u32(uint32_t x) {
  PropValue v{DEVPROP_TYPE_UINT32, std::vector<BYTE>(4)};
  std::memcpy(v.bytes.data(), &x, 4);
  return v;
}
// True is stored as 0xFF, not 1, matching DEVPROP_TRUE.
PropValue prop_bool(bool b) { return PropValue{DEVPROP_TYPE_BOOLEAN, {static_cast<BYTE>(b ? 0xFF : 0)}}; }
PropValue prop_guid(const GUID& g) {
  PropValue v{DEVPROP_TYPE_GUID, std::vector<BYTE>(16)};
  std::memcpy(v.bytes.data(), &g, 16);
  return v;
}
std::string prop_as_string(const PropValue& v) {
  if (v.type != DEVPROP_TYPE_STRING || v.bytes.size() < 2) return "";
  // The division drops an odd trailing byte, and the string's own terminator covers data stored
  // without one.
  std::u16string w(v.bytes.size() / 2, u'\0');
  std::memcpy(w.data(), v.bytes.data(), w.size() * 2);
  // Going through c_str() cuts the text at the first NUL, so the stored terminator does not end up
  // in the result.
  return to_u8(std::u16string(w.c_str()));
}

// ---- paths -------------------------------------------------------------------------
bool is_device_path(const std::string& p) {
  // The length test comes first because the following tests index up to p[3].
  if (p.size() < 4 || p[0] != '\\' || p[1] != '\\' || (p[2] != '.' && p[2] != '?') || p[3] != '\\') return false;
  // "\\?\C:\x" is a file path in long form.
  return !(p.size() >= 6 && p[5] == ':');
}
void register_device_path(const std::string& path, std::shared_ptr<Device> dev) {
  std::lock_guard lk(g_mu);
  g_paths[lower(path)] = std::move(dev);
}
void unregister_device_path(const std::string& path) {
  std::lock_guard lk(g_mu);
  g_paths.erase(lower(path));
}
// Gives the device even if its interface has an open error or its node is absent; callers that
// care need resolve_device_path.
std::shared_ptr<Device> find_device(const std::string& path) { return resolve_device_path(path).dev; }

// Looks in the registered paths first, then in the interfaces. A path known to both takes its
// device from g_paths and its node id and open error from the interface.
DevicePathInfo detail::resolve_device_path(const std::string& path) {
  std::lock_guard lk(g_mu);
  DevicePathInfo r;
  auto key = lower(path);
  if (auto it = g_paths.find(key); it != g_paths.end()) {
    r.dev = it->second;
    r.found = true;
  }
  // Runs even after a hit in g_paths, since only an interface can supply instance_id and
  // open_error. The first match in insertion order wins.
  for (auto& n : g_nodes)
    for (auto& i : n.ifaces)
      if (iequals(i.path, key)) {
        r.found = true;
        if (!r.dev) r.dev = i.dev;
        r.open_error = i.open_error;
        r.instance_id = n.id;
        // An error set on the interface itself takes precedence over the one for an absent node.
        if (!n.present) r.open_error = r.open_error ? r.open_error : ERROR_FILE_NOT_FOUND;
        return r;
      }
  return r;
}

std::optional<PropValue> detail::node_property(const std::string& id, const GUID& fmtid, ULONG pid) {
  return get_property(id, fmtid, pid);
}

// Compares object identity, not paths. A device known only through register_device_path belongs to
// no node and gives "".
std::string detail::node_of_device(const std::shared_ptr<Device>& dev) {
  std::lock_guard lk(g_mu);
  for (auto& n : g_nodes)
    for (auto& i : n.ifaces)
      if (i.dev == dev) return n.id;
  return "";
}

// ---- faults --------------------------------------------------------------------------
void add_io_fault(const std::shared_ptr<Device>& dev, IoFault f) {
  std::lock_guard lk(g_mu);
  g_faults[dev.get()].push_back(f);
}
void clear_io_faults(const std::shared_ptr<Device>& dev) {
  std::lock_guard lk(g_mu);
  g_faults.erase(dev.get());
}
// Picks the first matching fault in the order they were added and copies its action out before the
// entry can be erased.
bool detail::take_io_fault(const std::shared_ptr<Device>& dev, IoKind kind, DWORD code, FaultAction* act) {
  std::lock_guard lk(g_mu);
  auto it = g_faults.find(dev.get());
  if (it == g_faults.end()) return false;
  for (auto f = it->second.begin(); f != it->second.end(); ++f) {
    // A fault with code 0 matches every code of its kind.
    if (f->kind != kind || (f->code && f->code != code)) continue;
    *act = {f->mode, f->error, f->delay};
    // A count of 2 fires twice: the first use leaves 1, the second reaches 0 and removes the
    // fault. A count that starts at 0 is never decremented, so that fault stays until cleared.
    // Erasing invalidates f, which is why the return follows at once.
    if (f->count > 0 && --f->count == 0) it->second.erase(f);
    return true;
  }
  return false;
}

// ---- tree -----------------------------------------------------------------------------
void add_devnode(const DevNodeInfo& info) {
  std::lock_guard lk(g_mu);
  Node* n = find_node(info.instance_id);
  // A known id reuses its element, keeping its list position and the indexed pointer valid. The
  // reset that follows also drops its interfaces, so these have to be added after the node.
  if (!n) n = g_node_index[lower(info.instance_id)] = &g_nodes.emplace_back();
  *n = Node{};
  n->id = info.instance_id;
  n->parent = info.parent;
  n->setup_class = info.setup_class;
  n->present = info.present;
  n->props = info.props;
  n->drivers = info.compatible_drivers;
  // Set after the caller's properties are copied, so the instance id and parent given in info
  // override any such entries there. The driver's properties come last for the same reason.
  n->props[{kDevpkeyInstanceFmtid, 256}] = prop_string(info.instance_id);
  if (!info.parent.empty()) n->props[{kDevpkeyRelationsFmtid, 8}] = prop_string(info.parent);
  if (info.driver) apply_driver(*n, *info.driver);
}
void remove_devnode(const std::string& id) {
  std::lock_guard lk(g_mu);
  g_nodes.remove_if([&](const Node& n) { return iequals(n.id, id); });
  // Must go together with the list removal under one lock, or the index would point to a freed
  // node.
  g_node_index.erase(lower(id));
}
bool has_devnode(const std::string& id) {
  std::lock_guard lk(g_mu);
  return find_node(id) != nullptr;
}
void set_devnode_present(const std::string& id, bool present) {
  std::lock_guard lk(g_mu);
  if (Node* n = find_node(id)) n->present = present;
}
// An unknown id is ignored without any report, as in the other setters here.
void set_property(const std::string& id, const GUID& fmtid, ULONG pid, PropValue v) {
  std::lock_guard lk(g_mu);
  if (Node* n = find_node(id)) n->props[{fmtid, pid}] = std::move(v);
}
void remove_property(const std::string& id, const GUID& fmtid, ULONG pid) {
  std::lock_guard lk(g_mu);
  if (Node* n = find_node(id)) n->props.erase({fmtid, pid});
}
std::optional<PropValue> get_property(const std::string& id, const GUID& fmtid, ULONG pid) {
  std::lock_guard lk(g_mu);
  Node* n = find_node(id);
  if (!n) return std::nullopt;
  auto it = n->props.find({fmtid, pid});
  if (it == n->props.end()) return std::nullopt;
  return it->second;
}
void set_compatible_drivers(const std::string& id, std::vector<DriverInfo> drivers) {
  std::lock_guard lk(g_mu);
  if (Node* n = find_node(id)) n->drivers = std::move(drivers);
}
std::optional<DriverInfo> installed_driver(const std::string& id) {
  std::lock_guard lk(g_mu);
  Node* n = find_node(id);
  // An empty result means either an unknown node or a node without a driver.
  return n ? n->driver : std::nullopt;
}
// Applies the driver directly, without running the install hook or adding to the journal.
void set_installed_driver(const std::string& id, const DriverInfo& d) {
  std::lock_guard lk(g_mu);
  if (Node* n = find_node(id)) apply_driver(*n, d);
}

void add_interface(const std::string& id, const GUID& cls, const std::string& path, std::shared_ptr<Device> dev,
                   bool active) {
  std::lock_guard lk(g_mu);
  Node* n = find_node(id);
  if (!n) return;
  // Path matching ignores case and covers this node only. A match is overwritten in place, which
  // also resets its open error to 0.
  auto it = std::find_if(n->ifaces.begin(), n->ifaces.end(), [&](const Iface& i) { return iequals(i.path, path); });
  Iface i{path, cls, active, std::move(dev), 0};
  if (it != n->ifaces.end()) *it = i;
  else n->ifaces.push_back(i);
}
void remove_interface(const std::string& path) {
  std::lock_guard lk(g_mu);
  for (auto& n : g_nodes)
    std::erase_if(n.ifaces, [&](const Iface& i) { return iequals(i.path, path); });
}
void set_interface_active(const std::string& path, bool active) {
  std::lock_guard lk(g_mu);
  for (auto& n : g_nodes)
    for (auto& i : n.ifaces)
      if (iequals(i.path, path)) i.active = active;
}
void set_interface_open_error(const std::string& path, DWORD error) {
  std::lock_guard lk(g_mu);
  for (auto& n : g_nodes)
    for (auto& i : n.ifaces)
      if (iequals(i.path, path)) i.open_error = error;
}

std::vector<DevNodeView> list_devnodes() {
  std::lock_guard lk(g_mu);
  std::vector<DevNodeView> out;
  for (auto& n : g_nodes) {
    DevNodeView v{n.id, n.parent, n.present, n.driver ? n.driver->description : "", {}};
    for (auto& i : n.ifaces) v.interfaces.push_back({i.path, i.cls, i.active, n.id});
    out.push_back(std::move(v));
  }
  return out;
}

void set_install_hook(InstallHook hook) {
  std::lock_guard lk(g_mu);
  g_hook = std::move(hook);
}
std::vector<InstallRecord> install_journal() {
  std::lock_guard lk(g_mu);
  return g_installs;
}

namespace detail {
std::vector<NodeSnapshot> snapshot_nodes() {
  std::lock_guard lk(g_mu);
  std::vector<NodeSnapshot> out;
  for (auto& n : g_nodes) out.push_back(snapshot_of(n));
  return out;
}
std::optional<NodeSnapshot> snapshot_node(const std::string& id) {
  std::lock_guard lk(g_mu);
  if (const Node* n = find_node(id)) return snapshot_of(*n);
  return std::nullopt;
}
// DiInstallDevice's work; returns a Win32 error.
DWORD install_driver(const std::string& id, const DriverInfo& d, bool* reboot) {
  // The hook is copied under the lock but called without it, so that it can use the functions of
  // this file; calling it with g_mu held would deadlock.
  InstallHook hook;
  {
    std::lock_guard lk(g_mu);
    if (!find_node(id)) return ERROR_NO_SUCH_DEVINST;
    hook = g_hook;
  }
  *reboot = false;
  // Without a hook the install counts as successful.
  DWORD r = hook ? hook(id, d, reboot) : 0;
  std::lock_guard lk(g_mu);
  // Failed installs are recorded too, along with their error.
  g_installs.push_back({id, d.description, r});
  // The driver takes effect only on success with no reboot requested. The node is looked up again
  // because it may have been removed while the lock was released.
  if (r == 0 && !*reboot)
    if (Node* n = find_node(id)) apply_driver(*n, d);
  return r;
}

void reset_devices() {
  std::lock_guard lk(g_mu);
  // Nodes and index are emptied under the same lock, so no lookup can meet a dangling pointer.
  // Devices still referenced elsewhere live on.
  g_nodes.clear();
  g_node_index.clear();
  g_paths.clear();
  g_faults.clear();
  g_hook = nullptr;
  g_installs.clear();
}
}  // namespace detail

}  // namespace kxsim
