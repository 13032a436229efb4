/*
 * Boots, runs and tears down a simulated Windows machine described by a machine file. boot()
 * checks the root and the images, then build() creates the DMA arena, GPU, kernel driver, device
 * nodes, PCI space, BMC and drives in the order they depend on each other. After that the driver's
 * hooks, the driver-install hook and control() change the machine. mu_ guards the drives and
 * virtual drives; re_mu_ guards the queue of controllers due to reappear after a driver switch and
 * is released before mu_ is taken. The last section keeps the machine of the process.
 */
#include "platform/machine/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <spdlog/spdlog.h>

#include "platform/cuda/cuda_sim.h"
#include "platform/nvml/nvml_sim.h"
#include "platform/kdrv/kdrv_abi.h"
#include "platform/machine/bmc.h"
#include "platform/machine/control_socket.h"
#include "platform/win/dbt.h"
#include "platform/win/setupapi.h"
#include "platform/win/sim.h"
#include "platform/win/sim_notify.h"
#include "platform/win/sim_scm.h"
#include "platform/win/winioctl.h"

namespace kxsim {
namespace {

namespace fs = std::filesystem;

// Device setup classes.
constexpr GUID kClassDiskDrive = {0x4d36e967, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kClassScsiAdapter = {0x4d36e97b, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kClassSystem = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// install_hook() recognizes the product driver by this text, so a DriverInfo with another
// description counts as a switch to the inbox driver.
constexpr char kProductDriverDesc[] = "Kovex NVMe Controller";
constexpr char kInboxInfPath[] = "C:\\Windows\\INF\\stornvme.inf";

// Used both as an entry in a controller's list of compatible drivers and as the driver its node
// has installed.
DriverInfo inbox_driver() {
  DriverInfo d;
  d.description = "Standard NVM Express Controller";
  d.inf_path = kInboxInfPath;
  d.manufacturer = "Standard NVM Express Controller";
  d.provider = "Microsoft";
  d.section = "Stornvme_Inst";
  return d;
}

DriverInfo product_driver() {
  DriverInfo d;
  d.description = kProductDriverDesc;
  d.inf_path = "C:\\Windows\\INF\\oem42.inf";
  d.manufacturer = "Kovex Labs";
  d.provider = "Kovex Labs";
  d.section = "KovexNvme_Inst";
  return d;
}

// The cast to unsigned char is required: std::tolower is undefined for the negative values a plain
// char can have.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Device instance ids and PDO names are compared this way, since Windows treats them as
// case-insensitive.
bool iequal(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// 32-bit FNV-1a. The device ids and paths below are built from it because it depends on the text
// alone: a drive with the same name gets the same ids at every boot.
uint32_t fnv32(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// "PCI bus 59, device 0, function 0" (with the segment when it is not 0).
std::string location_info(uint64_t a) {
  // A packed address holds the function in bits 0-7, the device in 8-15, the bus in 16-23 and the
  // segment from bit 24 up. 0000:3b:00.0 is 0x3B0000, which gives bus 59, device 0, function 0.
  unsigned seg = (a >> 24) & 0x1FFFF, bus = (a >> 16) & 0xFF, dev = (a >> 8) & 0xFF, fn = a & 0xFF;
  char b[96];
  if (seg)
    std::snprintf(b, sizeof b, "PCI segment %u bus %u, device %u, function %u", seg, bus, dev, fn);
  else
    std::snprintf(b, sizeof b, "PCI bus %u, device %u, function %u", bus, dev, fn);
  return b;
}

// An interface path: "\\?\" + the instance id with '\' as '#', lower case, + "#{class}".
std::string interface_path(const std::string& instance, const std::string& cls) {
  // ROOT\SYSTEM\0001 becomes \\?\root#system#0001#{class}. The class text is appended as given and
  // is not lowered.
  std::string p = lower(instance);
  std::replace(p.begin(), p.end(), '\\', '#');
  return "\\\\?\\" + p + "#" + cls;
}

// These texts end the interface paths and must name the same classes as the GUIDs passed to
// add_interface() beside them; a mismatch would give a path whose suffix contradicts its class.
constexpr char kDiskClassText[] = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr char kPortClassText[] = "{2accfe60-c130-11d2-b082-00a0c91efb8b}";
constexpr char kKdrvClassText[] = "{952826e2-f467-4f78-bb22-a3efc86c4a1d}";

// Model text as a disk path's product part: blanks and odd characters as '_'.
std::string product_part(const std::string& model) {
  // Trailing underscores are dropped before the cut to 40 characters, so "Model X " becomes
  // "Model_X", while a longer name can still end in an underscore where it is cut.
  std::string p;
  for (char c : model) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')
      p.push_back(c);
    else
      p.push_back('_');
  }
  while (!p.empty() && p.back() == '_') p.pop_back();
  return p.substr(0, 40);
}

std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Returns exactly n characters: shorter text is filled with blanks, longer text is cut.
// pad("KOVEX", 8) is "KOVEX" and three blanks, the fixed-width vendor field of the device ids
// below.
std::string pad(std::string s, size_t n) {
  s.resize(std::max(n, s.size()), ' ');
  return s.substr(0, n);
}

// "GPU-5a1e0000-0000-4000-8000-000000000001" as 16 bytes; `fallback` when malformed.
std::array<uint8_t, 16> gpu_uuid_bytes(const std::string& text, const std::array<uint8_t, 16>& fallback) {
  std::string hex;
  // rfind() with position 0 tests the start of the text only, so the "GPU-" prefix is optional.
  // Dashes are dropped wherever they stand.
  for (char c : text.rfind("GPU-", 0) == 0 ? text.substr(4) : text)
    if (c != '-') hex.push_back(c);
  // This check also keeps std::stoul below from throwing, since each pair it gets is known to be
  // two hex digits.
  if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return fallback;
  std::array<uint8_t, 16> u{};
  // Bytes follow the order of the text: "5a1e..." gives 0x5a, then 0x1e.
  for (size_t i = 0; i < 16; ++i) u[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return u;
}

// The same number goes into the controller's instance id and into its PCI configuration space, so
// the two views of the device agree.
uint16_t device_id_of(const DriveSpec& d) { return d.kind == DriveKind::Nvme ? 0x0001 : 0x0002; }

// These words are stored in drivers.json and compared at the next boot; after a change of either
// word, saved entries would no longer match.
const char* binding_name(bool product) { return product ? "product" : "inbox"; }

}  // namespace

// One physical drive of the machine, whatever its kind. SATA and SAS drives have no ctrl, port or
// ctrl_node, and their product flag stays false. The fields change under mu_ once the machine is
// built.
struct Machine::Drive {
  // A copy of the machine file's entry, except that an NVMe drive's nqn is replaced by the one its
  // controller reports. That NQN is the key for the calls into kdrv_.
  DriveSpec plan;
  // Meaningful only while has_bdf is true; a drive without a readable PCI address keeps 0.
  uint64_t bdf = 0;
  bool has_bdf = false;
  // For a self-encrypting drive this is the gated store, so whoever takes it meets the lock too.
  std::shared_ptr<BlockStore> store;
  // Null for a drive that is not NVMe; much of the code below uses that as its test for the kind.
  std::shared_ptr<NvmeController> ctrl;
  std::shared_ptr<ControllerPort> port;
  std::shared_ptr<SimDisk> disk;
  std::string ctrl_node, port_path;
  std::string disk_node, disk_path, drive_path, pdo;
  std::string bridge_node;
  // Given out once in build() and kept while the disk is hidden, so a drive that comes back has
  // the same PHYSICALDRIVE number.
  uint32_t disk_number = 0;
  // The driver the controller is assigned to. It changes as soon as a switch is accepted, before
  // the controller has reappeared under that driver.
  bool product = false;
  bool present = true;
  // True while the disk's node, paths and volume are registered. A drive can be present without a
  // shown disk: under the product driver, or in the middle of a switch.
  bool disk_shown = false;
  // Empty when the disk has no volume, which tells hide_disk() that there is none to remove.
  std::string volume_guid;
  // Nonzero makes install_hook() fail with this error and change nothing.
  DWORD install_error = 0;
  // Handed to the driver each time the controller is brought up under the product driver after a
  // switch.
  int bind_coming_up = 0;
  uint64_t switch_generation = 0;  // a reappearance of an older switch is void
  std::shared_ptr<NvmeOpalResponder> opal;  // a self-encrypting drive's Security Send / Receive
};

// ---------------------------------------------------------------------------
// Boot

std::shared_ptr<Machine> Machine::boot(const MachineSpec& plan, const std::string& root, std::string* error,
                                       Options opts) {
  const std::string sock = (fs::path(root) / "run" / "kxsim.sock").string();
  // One machine per root: a second one would take the control socket (and
  // with it kxsim and every test) away from the machine still running there.
  if (opts.serve_control_socket && control_socket_answers(sock)) {
    if (error)
      *error = "another simulated machine is running on " + root + " (" + sock +
               " answers); stop it first, or use another KOVEX_ROOT";
    return nullptr;
  }
  if (opts.keep_images) {
    // Checked before anything is opened: a drive that does not match its
    // image would have the image resized (and its tail, the metadata, lost).
    for (const auto& d : plan.drives) {
      // A null-backed drive has no image file to compare.
      if (iequal(d.backing, "null")) continue;
      // build() derives the image path by the same rule, and the two must stay alike, or this
      // check would look at another file than the one opened.
      const std::string rel = d.backing.empty() ? "sim/drives/" + d.name + ".img" : d.backing;
      std::error_code ec;
      const uint64_t have = fs::file_size(fs::path(root) / rel, ec);
      if (ec) {
        if (error) *error = "drive " + d.name + ": no image " + (fs::path(root) / rel).string();
        return nullptr;
      }
      if (have != d.size) {
        if (error)
          *error = "drive " + d.name + ": its image " + (fs::path(root) / rel).string() + " holds " +
                   std::to_string(have) + " bytes, the machine gives it " + std::to_string(d.size);
        return nullptr;
      }
    }
  }
  std::shared_ptr<Machine> m(new Machine());
  m->spec_ = plan;
  m->root_ = root;
  std::error_code ec;
  // The directory must exist before the control socket is bound in it. An error is not reported
  // here; it shows when the socket cannot be served.
  fs::create_directories(fs::path(root) / "run", ec);
  set_root(root);
  // On failure the half-built machine is destroyed here, so ~Machine must cope with members that
  // build() has not reached yet.
  if (!m->build(error)) return nullptr;
  // Started last, so that no request meets a machine still being built. A machine whose socket
  // cannot be served still runs and just logs a warning.
  if (opts.serve_control_socket) {
    m->control_ = std::make_unique<ControlServer>(*m, sock);
    if (!m->control_->start()) spdlog::warn("kxsim: control socket not served");
  }
  return m;
}

// Returns false with `error` set at the first step that fails and leaves the cleanup to the
// destructor. The order matters: the driver needs the arena, device nodes and PCI functions need
// the driver, and the drives need the saved bindings.
bool Machine::build(std::string* error) {
  // Each NVMe controller takes one BAR0 slot of the arena, present or not; bar_slot hands them out
  // in the loop below.
  size_t nvme = std::count_if(spec_.drives.begin(), spec_.drives.end(),
                              [](const DriveSpec& d) { return d.kind == DriveKind::Nvme; });
  ArenaLayout L;
  L.pool_nodes = spec_.driver.pool_nodes;
  L.kern_pages_per_node = spec_.driver.kern_pages;
  L.gpu_pages_per_node = spec_.driver.gpu_pages;
  L.bar0_slots = static_cast<uint32_t>(nvme);
  arena_ = DmaArena::create(L);
  if (!arena_) {
    if (error) *error = "cannot create the DMA arena";
    return false;
  }
  // The CPU device standing in for the GPU maps the same pages a second time.
  if (int rc = cuda_register_host_region(arena_->base(), arena_->size(), arena_->fd(), 0); rc != 0) {
    if (error) *error = "cannot register the DMA arena with the GPU device: " + std::to_string(rc);
    return false;
  }
  // Tells the destructor that there is a registration to undo; an earlier failure leaves it false.
  arena_registered_ = true;
  if (spec_.gpu) {
    CudaDeviceSpec g;
    g.name = spec_.gpu->name;
    uint64_t a = 0;
    // An address that does not parse leaves the device's default PCI position in place.
    if (parse_pci_address(spec_.gpu->pci, &a)) {
      g.pci_domain = static_cast<int>((a >> 24) & 0x1FFFF);
      g.pci_bus = static_cast<int>((a >> 16) & 0xFF);
      g.pci_device = static_cast<int>((a >> 8) & 0xFF);
    }
    // A malformed uuid keeps the one the spec has by default.
    g.uuid = gpu_uuid_bytes(spec_.gpu->uuid, g.uuid);
    g.multiprocessors = spec_.gpu->multiprocessors;
    g.total_mem = spec_.gpu->memory;
    g.cc_major = spec_.gpu->major;
    g.cc_minor = spec_.gpu->minor;
    cuda_configure(g, cuda_sim_config());
    // NVML finds the same GPU by the uuid text CUDA reports.
    NvmlGpuSpec n;
    n.uuid = spec_.gpu->uuid;
    nvml_configure(n);
  }

  SimKdrv::Options ko;
  ko.version = spec_.driver.version;
  // The driver sees the machine's processor count unless the file gives it a number of its own.
  ko.cpu_count = spec_.driver.cpus.value_or(spec_.processors);
  ko.instance_pool = spec_.driver.instance_pool;
  ko.start_pollers = spec_.driver.poll_threads;
  ko.nbd_dir = (fs::path(root_) / "run" / "nbd").string();
  kdrv_ = std::make_shared<SimKdrv>(arena_, ko);
  // The hooks hold a plain `this`, so the destructor has to clear them and drain pending events
  // before the members they use go away.
  SimKdrv::Hooks hooks;
  hooks.find_disk_by_pdo = [this](const std::string& pdo) { return find_disk_by_pdo(pdo); };
  hooks.vd_created = [this](const KdrvVd& v) { on_vd_created(v); };
  hooks.vd_destroyed = [this](const KdrvVd& v) { on_vd_destroyed(v); };
  hooks.device_event = [this](int32_t code, const std::string& nqn, size_t pad) { on_driver_event(code, nqn, pad); };
  kdrv_->set_hooks(hooks);

  // The driver's interfaces and the virtual NVMe adapter.
  for (size_t i = 0; i < spec_.driver.interfaces.size(); ++i) {
    const auto& itf = spec_.driver.interfaces[i];
    auto dev = std::make_shared<KdrvInterfaceDevice>(kdrv_);
    kdrv_devices_.push_back(dev);
    DevNodeInfo n;
    // Numbers start at 1 and are filled up to four digits: 0001, 0002, 0010. The min() keeps the
    // unsigned subtraction from wrapping once a number has more than four.
    n.instance_id = "ROOT\\SYSTEM\\" + std::string(4 - std::min<size_t>(4, std::to_string(i + 1).size()), '0') +
                    std::to_string(i + 1);
    n.setup_class = kClassSystem;
    DriverInfo drv;
    drv.description = "Kovex Kernel Driver";
    drv.inf_path = "C:\\Windows\\INF\\oem41.inf";
    drv.provider = "Kovex Labs";
    n.driver = drv;
    add_devnode(n);
    // An interface that is not openable is still registered with its path, but without a device
    // object behind it.
    add_interface(n.instance_id, kKovexInterfaceGuid, interface_path(n.instance_id, kKdrvClassText),
                  itf.openable ? dev : nullptr, itf.active);
    kdrv_nodes_.push_back(n.instance_id);
  }
  // The adapter's node becomes the parent of the virtual drives' disks. Without it vnvme_node_
  // stays empty and those disks get no parent.
  if (spec_.driver.virtual_nvme) {
    vnvme_ = std::make_shared<VirtualNvmeDevice>();
    DevNodeInfo n;
    n.instance_id = "ROOT\\KOVEXLABS\\0000";
    n.setup_class = kClassScsiAdapter;
    DriverInfo drv;
    drv.description = "Kovex Virtual NVMe Adapter";
    drv.inf_path = "C:\\Windows\\INF\\oem43.inf";
    drv.provider = "Kovex Labs";
    n.driver = drv;
    n.props[{DEVPKEY_Device_MatchingDeviceId.fmtid, DEVPKEY_Device_MatchingDeviceId.pid}] =
        prop_string(kVirtualNvmeMatchingId);
    add_devnode(n);
    add_interface(n.instance_id, GUID_DEVINTERFACE_STORAGEPORT, interface_path(n.instance_id, kPortClassText), vnvme_);
    vnvme_node_ = n.instance_id;
  }

  // PCI configuration space and WMI facts.
  PciConfigSpace& pci = kdrv_->pci();
  if (spec_.cpu_die_sku) {
    uint64_t a = pci_address(0, 0xff, 0x1e, 3);
    pci.add_function(a, 0x8086, 0x3258, 0x088000);
    pci.poke(a, 0x94, {*spec_.cpu_die_sku});
  }
  for (const auto& f : spec_.pci) {
    uint64_t a;
    parse_pci_address(f.address, &a);
    // A function that is already there, such as the one added for cpu_die_sku above, keeps its ids
    // and only has the listed bytes laid over it.
    if (!pci.present(a)) pci.add_function(a, f.vendor, f.device, f.class_code);
    for (const auto& [off, bytes] : f.bytes) pci.poke(a, off, bytes);
  }
  wmi_set_system(spec_.maker, spec_.model, spec_.product_version, spec_.bios);
  if (spec_.bmc.IsMap()) {
    bmc_ = Bmc::create(spec_, error);
    if (!bmc_) return false;
    // The handler holds its own reference to the BMC, which therefore lives at least as long as
    // the handler is installed.
    set_ipmi_handler([b = bmc_](const IpmiRequest& r) { return b->handle(r); });
  }

  // Must come before the loop over the drives, which looks up each NVMe drive's saved binding.
  load_driver_state();
  // Drives: the system disk first so that it is disk 0.
  std::vector<const DriveSpec*> order;
  // Two passes keep the file's order within each group. Drives listed as n0, n1, s0 with s0 the
  // system disk are built as s0, n0, n1, and disk numbers follow that order.
  for (const auto& d : spec_.drives)
    if (d.system_disk) order.push_back(&d);
  for (const auto& d : spec_.drives)
    if (!d.system_disk) order.push_back(&d);
  uint32_t bar_slot = 0;
  for (const DriveSpec* ds : order) {
    auto d = std::make_unique<Drive>();
    d->plan = *ds;
    d->has_bdf = !ds->pci.empty() && parse_pci_address(ds->pci, &d->bdf);
    if (iequal(ds->backing, "null")) {
      d->store = make_null_store(ds->size);
    } else {
      std::string rel = ds->backing.empty() ? "sim/drives/" + ds->name + ".img" : ds->backing;
      d->store = open_file_store((fs::path(root_) / rel).string(), ds->size);
      if (!d->store) {
        if (error) *error = "cannot open the backing file of drive " + ds->name;
        return false;
      }
    }
    if (ds->kind == DriveKind::Nvme && ds->opal) {
      // While the global range is locked the medium refuses transfers.
      d->opal = std::make_shared<NvmeOpalResponder>(*ds->opal);
      // Wrapped before the controller and the disk receive the store, so neither of them gets a
      // way around the lock.
      d->store = make_opal_gated_store(d->store, d->opal);
    }
    // Every drive takes a number and a PDO name here, even one that is absent or bound to the
    // product driver, so later arrivals do not shift the numbers of others.
    d->disk_number = next_disk_number_++;
    d->pdo = "\\Device\\" + hex8(next_pdo_++);
    d->present = ds->present;
    if (ds->kind == DriveKind::Nvme) {
      NvmeControllerConfig c;
      c.vid = ds->vendor_id;
      c.ssvid = ds->subsystem_vendor_id;
      c.serial = ds->serial;
      c.model = ds->model;
      c.firmware = ds->firmware;
      c.subnqn = ds->nqn;
      c.version = ds->version;
      c.oacs = ds->oacs;
      c.oncs = ds->oncs;
      c.vwc_present = ds->vwc_present;
      c.dlfeat = ds->dlfeat;
      c.lba_formats = ds->lba_formats;
      c.flbas = ds->active_format;
      c.ns_bytes = ds->size;
      c.reserved_tail = ds->reserved_tail;
      c.mdts_pages = ds->limits.mdts_pages;
      c.mpsmin = ds->limits.mpsmin;
      c.qlen_exp = ds->limits.qlen_exp;
      c.io_queues = ds->limits.io_queues;
      c.timeout_ms = ds->limits.timeout_ms;
      c.dstrd = ds->limits.dstrd;
      c.nsid = ds->nsid;
      c.vwc_feature = ds->vwc_feature;
      c.emulate_write_cache = ds->write_cache;
      c.temperature_k = ds->temperature_k;
      c.critical_warning = ds->critical_warning;
      c.available_spare = ds->available_spare;
      c.spare_threshold = ds->spare_threshold;
      c.percentage_used = ds->percentage_used;
      d->ctrl = std::make_shared<NvmeController>(c, d->store);
      // Known from here on by the NQN hosts see (made up when SUBNQN is empty or VER 0).
      d->plan.nqn = c.identity_nqn();
      // The file's driver is the starting point. If the file says inbox and the saved entry is
      // {inbox, product}, the drive boots under the product driver. If the file has since been
      // changed to product, the entry's first word no longer matches and the file wins.
      d->product = ds->driver == DriverBinding::Product;
      // Where the last machine on this root left it, unless the machine file
      // has named another driver since.
      if (auto it = saved_bindings_.find(ds->name);
          it != saved_bindings_.end() && it->second.first == binding_name(d->product))
        d->product = it->second.second == binding_name(true);
      KdrvControllerSpec ks{d->ctrl, bar_slot++, d->product, ds->force_dblfwd, make_nvme_opal_responder(d->opal)};
      kdrv_->add_controller(ks);
      // An absent drive is added to the driver all the same and then marked removed, so that
      // reinsert() has a controller to bring back.
      if (!d->present) d->ctrl->set_removed(true);
      add_controller_nodes(*d);
    }
    // A controller under the product driver shows no disk. SATA and SAS drives have product false
    // and pass whenever they are present. Nothing is announced at boot.
    if (d->present && !d->product) show_disk(*d, false);
    drives_.push_back(std::move(d));
  }
  // Installed once all drives exist, since the hook searches them by node. From here on a driver
  // switch can arrive from outside.
  set_install_hook([this](const std::string& id, const DriverInfo& drv, bool* reboot) {
    return install_hook(id, drv, reboot);
  });
  {
    std::lock_guard lk(mu_);
    // Writes the file's current choices as well, so a later boot compares against this machine
    // file and not an older one.
    save_driver_state_locked();
  }
  return true;
}

// Stops the sources of calls first (control socket, reappearance thread, hooks), and only then
// takes mu_ and removes what the machine registered. The tests for null and empty members are
// needed because a failed build() ends here too.
Machine::~Machine() {
  // Joins the serving thread, so no control request is running during the rest of the teardown.
  control_.reset();
  {
    std::lock_guard l(re_mu_);
    // Set under re_mu_, so the loop cannot check the flag, miss the change and then sleep through
    // the notification.
    re_stop_ = true;
  }
  re_cv_.notify_all();
  // Joined before mu_ is taken below: the loop takes mu_ to bring a controller up, and joining it
  // with mu_ held would deadlock.
  if (re_thread_.joinable()) re_thread_.join();
  if (arena_registered_) cuda_unregister_host_region(arena_->base());
  set_install_hook(nullptr);
  // A machine without a BMC has set no handler and leaves the current one alone.
  if (bmc_) set_ipmi_handler(nullptr);
  if (kdrv_) {
    kdrv_->set_hooks({});
    kdrv_->drain_events();  // no event is still being handed to this machine
  }
  std::lock_guard lk(mu_);
  for (auto& [key, v] : vds_) {
    remove_devnode(v.node);
    unregister_device_path("\\\\.\\PHYSICALDRIVE" + std::to_string(v.number));
  }
  vds_.clear();
  for (auto& d : drives_) {
    // No removal notice is sent, as the whole machine is going away.
    if (d->disk_shown) hide_disk(*d, false);
    if (!d->ctrl_node.empty()) remove_devnode(d->ctrl_node);
    if (d->ctrl) d->ctrl->stop_poller();
  }
  // Bridges go after the controllers, which are their children, and the virtual adapter goes after
  // the virtual disks removed above.
  for (auto& b : bridge_nodes_) remove_devnode(b);
  for (auto& n : kdrv_nodes_) remove_devnode(n);
  if (!vnvme_node_.empty()) remove_devnode(vnvme_node_);
}

// Registers a controller's device node with its port interface and its PCI function, and first the
// bridge above it when the machine file names one. The bridge must come first because the
// controller's node refers to it as parent.
void Machine::add_controller_nodes(Drive& d) {
  const DriveSpec& s = d.plan;
  PciConfigSpace& pci = kdrv_->pci();
  std::string parent;
  uint64_t bridge = 0;
  if (!s.bridge.empty() && parse_pci_address(s.bridge, &bridge)) {
    char id[128];
    // The id ends in device << 3 | function and the bus, in hex. A bridge at 0000:3a:01.0 ends in
    // 083A.
    std::snprintf(id, sizeof id, "PCI\\VEN_8086&DEV_2030&SUBSYS_00008086&REV_04\\3&%08X&0&%02X%02X",
                  fnv32(s.bridge), unsigned((bridge >> 8) & 0xFF) << 3 | unsigned(bridge & 7),
                  unsigned((bridge >> 16) & 0xFF));
    parent = id;
    // Several drives may name the same bridge. It is added for the first of them, and its slot
    // number is that drive's.
    if (!has_devnode(parent)) {
      DevNodeInfo b;
      b.instance_id = parent;
      b.setup_class = kClassSystem;
      b.props[{DEVPKEY_Device_LocationInfo.fmtid, DEVPKEY_Device_LocationInfo.pid}] = prop_string(location_info(bridge));
      DriverInfo drv;
      drv.description = "PCI Express Root Port";
      drv.inf_path = "C:\\Windows\\INF\\machine.inf";
      b.driver = drv;
      add_devnode(b);
      bridge_nodes_.push_back(parent);
      pci.add_function(bridge, 0x8086, 0x2030, 0x060400);
      pci.add_pcie_slot_capability(bridge, s.slot);
    }
  }
  d.bridge_node = parent;
  char id[160];
  // The same layout as the bridge's id: a drive at 3c:00.1 ends in 013C. A drive without an
  // address ends in 0000, and the hash of its name tells it from the others.
  unsigned fn_dev = d.has_bdf ? unsigned(((d.bdf >> 8) & 0x1F) << 3 | (d.bdf & 7)) : 0;
  std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_01\\4&%08X&0&%02X%02X", s.vendor_id,
                device_id_of(s), s.subsystem_vendor_id, 0x0001, fnv32(s.name + s.pci), fn_dev,
                d.has_bdf ? unsigned((d.bdf >> 16) & 0xFF) : 0);
  d.ctrl_node = id;
  DevNodeInfo n;
  n.instance_id = d.ctrl_node;
  n.parent = parent;
  n.setup_class = kClassScsiAdapter;
  // A pulled drive keeps its node, marked not present; returning it only flips this flag.
  n.present = d.present;
  if (d.has_bdf)
    n.props[{DEVPKEY_Device_LocationInfo.fmtid, DEVPKEY_Device_LocationInfo.pid}] = prop_string(location_info(d.bdf));
  if (s.numa >= 0) n.props[{DEVPKEY_Numa_Node.fmtid, DEVPKEY_Numa_Node.pid}] = prop_u32(static_cast<uint32_t>(s.numa));
  // These lists are what an installer can choose from. The driver installed now is set separately
  // below and need not be among them.
  if (s.offer_inbox_driver) n.compatible_drivers.push_back(inbox_driver());
  if (s.offer_product_driver) n.compatible_drivers.push_back(product_driver());
  n.driver = d.product ? product_driver() : inbox_driver();
  add_devnode(n);
  d.port = std::make_shared<ControllerPort>(d.ctrl);
  // The path derives from the node's id alone, so it stays the same through driver switches and
  // through a pull and return.
  d.port_path = interface_path(d.ctrl_node, kPortClassText);
  add_interface(d.ctrl_node, GUID_DEVINTERFACE_STORAGEPORT, d.port_path, d.port);
  if (d.has_bdf) {
    pci.add_function(d.bdf, s.vendor_id, device_id_of(s), 0x010802);
    pci.add_capability(d.bdf, 0x10, std::vector<uint8_t>(0x3A, 0));  // PCI Express endpoint
  }
}

// Builds a fresh SimDisk and registers its node, interface path, PHYSICALDRIVE path and, where it
// has one, its volume. Showing a shown disk does nothing. hide_disk() undoes each of these steps,
// so anything added here needs its counterpart there.
void Machine::show_disk(Drive& d, bool notify) {
  const DriveSpec& s = d.plan;
  if (d.disk_shown) return;
  SimDiskConfig c;
  c.name = s.name;
  c.device_number = d.disk_number;
  c.size = s.size;
  // A format is stored as a power of two: 9 gives 512-byte blocks, 12 gives 4096. The low four
  // bits of active_format choose the entry.
  c.block_size = 1u << s.lba_formats[s.active_format & 0xF];
  c.rotational = s.rotational;
  c.serial = s.serial;
  c.revision = s.firmware;
  std::string vendor_part;
  if (s.kind == DriveKind::Nvme) {
    c.bus_type = BusTypeNvme;
    c.vendor = "NVMe";
    c.product = s.model;
    // An NVMe disk is given its controller, while the other kinds below are given the store
    // directly.
    c.controller = d.ctrl;
    // path_case changes only this part of the interface path; the instance id keeps its upper-case
    // vendor text.
    vendor_part = s.path_case == PathCase::Upper ? "VEN_NVME" : s.path_case == PathCase::Mixed ? "Ven_Nvme" : "ven_nvme";
    c.device_ids = s.device_ids;
    // Ids from the machine file replace the made-up ones entirely; the two sets are not mixed.
    if (c.device_ids.empty()) {
      c.device_ids.push_back({2, 1, 0, text_bytes(pad("NVMe", 8) + s.model + "_" + s.serial)});
      // The last four bytes come from a hash of the NQN and serial, high byte first, so the drive
      // reports the same id at every boot.
      uint32_t h = fnv32(s.nqn + s.serial);
      c.device_ids.push_back({1, 2, 0, {0x00, 0x1b, 0x44, 0x8b, uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)}});
    }
  } else {
    c.bus_type = s.kind == DriveKind::Sata ? 11u /* SATA */ : BusTypeSas;
    c.vendor = s.vendor;
    c.product = s.model;
    c.store = d.store;
    vendor_part = "ven_" + lower(product_part(s.vendor));
    c.device_ids = s.device_ids;
    if (c.device_ids.empty()) {
      // The vendor and model take fixed widths of 8 and 16, longer text being cut, and the serial
      // follows unpadded.
      c.device_ids.push_back({2, 1, 0, text_bytes(pad(s.vendor, 8) + pad(s.model, 16) + s.serial)});
      uint32_t h = fnv32(s.name + s.serial);
      c.device_ids.push_back({1, 3, 0, {0x50, 0x00, 0xc5, 0x00, uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)}});
    }
  }
  // A new object for each appearance: hide_disk() marks the previous one removed for good, and
  // whoever still holds it keeps a removed disk.
  d.disk = std::make_shared<SimDisk>(c);
  char inst[200];
  std::snprintf(inst, sizeof inst, "SCSI\\DISK&%s&PROD_%s\\5&%08X&0&%06X", s.kind == DriveKind::Nvme ? "VEN_NVME" : ("VEN_" + product_part(s.vendor)).c_str(),
                product_part(s.model).c_str(), fnv32(s.name), d.disk_number);
  d.disk_node = inst;
  // Assembled by hand because interface_path() would lower the vendor part, whose case path_case
  // decides. substr(2) leaves six of the eight digits, matching the %06X of the instance id: disk
  // 1 is 000001 in both.
  std::string path_inst = "scsi#disk&" + vendor_part + "&prod_" + lower(product_part(s.model)) + "#5&" +
                          lower(hex8(fnv32(s.name))) + "&0&" + lower(hex8(d.disk_number)).substr(2);
  d.disk_path = "\\\\?\\" + path_inst + "#" + kDiskClassText;
  DevNodeInfo n;
  n.instance_id = d.disk_node;
  n.parent = d.ctrl_node;
  n.setup_class = kClassDiskDrive;
  std::string friendly = s.kind == DriveKind::Nvme ? "NVMe " + s.model : s.vendor + " " + s.model + " SCSI Disk Device";
  n.props[{DEVPKEY_Device_FriendlyName.fmtid, DEVPKEY_Device_FriendlyName.pid}] = prop_string(friendly);
  // The driver refers to a block device by this name, and find_disk_by_pdo() leads from it back to
  // the store.
  n.props[{DEVPKEY_Device_PDOName.fmtid, DEVPKEY_Device_PDOName.pid}] = prop_string(d.pdo);
  if (s.numa >= 0) n.props[{DEVPKEY_Numa_Node.fmtid, DEVPKEY_Numa_Node.pid}] = prop_u32(static_cast<uint32_t>(s.numa));
  DriverInfo drv;
  drv.description = "Disk drive";
  drv.inf_path = "C:\\Windows\\INF\\disk.inf";
  n.driver = drv;
  add_devnode(n);
  add_interface(d.disk_node, GUID_DEVINTERFACE_DISK, d.disk_path, d.disk);
  d.drive_path = "\\\\.\\PHYSICALDRIVE" + std::to_string(d.disk_number);
  register_device_path(d.drive_path, d.disk);
  d.disk_shown = true;
  std::string mount = s.system_disk ? "C:\\" : s.volume;
  if (!mount.empty()) {
    // One volume across the disk behind a 1 MiB partition gap.
    VolumeInfo v;
    char guid[64];
    std::snprintf(guid, sizeof guid, "{5a1e%04x-0000-4000-8000-%012x}", d.disk_number, fnv32(s.name));
    v.guid = guid;
    v.mount_points = {mount};
    // A 256 MiB disk gets a volume that starts at 1 MiB and is 254 MiB long, leaving 1 MiB free at
    // the end as well.
    v.extents = {{d.disk_number, 1ull << 20, s.size > (2ull << 20) ? s.size - (2ull << 20) : s.size}};
    v.disk = d.disk;
    add_volume(v);
    d.volume_guid = v.guid;
  }
  // Sent last, so a listener that opens the path at once finds everything registered.
  if (notify) notify_interface_event(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, d.disk_path);
}

// Does nothing when the disk is not shown, so callers need not know which driver the drive is
// under. disk_path is kept, because the removal notice still names it.
void Machine::hide_disk(Drive& d, bool notify) {
  if (!d.disk_shown) return;
  // Marked before the paths go, so that holders of the disk learn of the removal as well as those
  // who look it up.
  d.disk->set_removed(true);
  if (!d.volume_guid.empty()) remove_volume(d.volume_guid);
  d.volume_guid.clear();
  remove_devnode(d.disk_node);
  unregister_device_path(d.drive_path);
  d.disk_shown = false;
  if (notify) notify_interface_event(DBT_DEVICEREMOVECOMPLETE, GUID_DEVINTERFACE_DISK, d.disk_path);
}

// ---------------------------------------------------------------------------
// Driver switch (DiInstallDevice on a controller)

DWORD Machine::install_hook(const std::string& instance_id, const DriverInfo& drv, bool* reboot) {
  std::lock_guard lk(mu_);
  Drive* d = nullptr;
  for (auto& x : drives_)
    if (iequal(x->ctrl_node, instance_id)) d = x.get();
  // A node that is no drive's controller is not this machine's concern, and the installation
  // succeeds.
  if (!d) return 0;
  if (d->install_error) return d->install_error;
  // Only the need for a reboot is reported; the drive stays under its present driver.
  if (d->plan.reboot_needed) {
    *reboot = true;
    return 0;
  }
  bool to_product = iequal(drv.description, kProductDriverDesc);
  // Installing the driver it already has causes no removal and no reappearance.
  if (to_product == d->product) return 0;
  d->product = to_product;
  save_driver_state_locked();
  // Windows stops the device and starts it again under the other driver;
  // until then neither driver has it and nothing finds it.
  hide_disk(*d, true);
  // Done for a switch in either direction. When the target is the product driver,
  // bring_up_locked() sets the binding again.
  kdrv_->set_product_bound(d->plan.nqn, false);
  // Voids a reappearance still queued from an earlier switch: its entry holds the older number and
  // is dropped when it comes due.
  const uint64_t generation = ++d->switch_generation;
  // For a pulled drive there is nothing to wait for: the new binding is recorded now, and the
  // drive appears when it is returned.
  if (spec_.driver.reenumerate_ms == 0 || !d->present) {
    bring_up_locked(*d);
    return 0;
  }
  set_devnode_present(d->ctrl_node, false);
  schedule_reappearance(d->plan.name, generation);
  return 0;
}

// The controller is up again under the driver it has now: the product
// driver reports the controller it brought up, the inbox driver shows its disk.
void Machine::bring_up_locked(Drive& d) {
  const std::string& nqn = d.plan.nqn;
  if (d.product) {
    // Set before the binding, so the count is in place by the time the driver has the controller.
    kdrv_->set_coming_up(nqn, d.bind_coming_up);
    kdrv_->set_product_bound(nqn, true);
  }
  if (!d.present) return;  // pulled meanwhile: its return brings it up
  // The node is present before the event or the disk arrival goes out, so a listener that looks
  // the device up finds it.
  set_devnode_present(d.ctrl_node, true);
  if (d.product)
    kdrv_->raise_event(kdrv::kEventAdded, nqn);
  else
    show_disk(d, true);
}

// Runs with mu_ held by install_hook() and takes re_mu_ inside it. That fixes the lock order: code
// holding re_mu_ must release it before it takes mu_.
void Machine::schedule_reappearance(const std::string& drive, uint64_t generation) {
  // The delay is in simulated time: 500 ms at a time scale of 10 is a real wait of 50 ms.
  const auto real = std::chrono::duration<double, std::milli>(spec_.driver.reenumerate_ms / time_scale());
  std::lock_guard l(re_mu_);
  re_queue_.push_back(
      {std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real), drive,
       generation});
  // The thread starts with the first delayed switch; a machine that has none runs without it.
  if (!re_thread_.joinable()) re_thread_ = std::thread([this] { reappearance_loop(); });
  // Wakes the loop even from a timed wait, since the new entry may be due before the one it is
  // waiting for.
  re_cv_.notify_all();
}

// Brings up all queued controllers now without waiting for their times, and returns how many it
// brought up. Entries overtaken by a later switch or a return are dropped and not counted.
size_t Machine::complete_reenumerations() {
  std::vector<Reappearance> due;
  {
    std::lock_guard l(re_mu_);
    // Taken out under re_mu_ alone; mu_ is locked after that block, in keeping with the lock
    // order.
    due.swap(re_queue_);
  }
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const Reappearance& r : due) {
    Drive* d = find(r.drive);
    if (!d || d->switch_generation != r.generation) continue;
    bring_up_locked(*d);
    ++n;
  }
  return n;
}

// Sleeps until the earliest entry is due, then brings that controller up. After every wait it
// starts over, because the queue may have been emptied, extended or stopped in the meantime.
void Machine::reappearance_loop() {
  std::unique_lock l(re_mu_);
  while (!re_stop_) {
    if (re_queue_.empty()) {
      re_cv_.wait(l);
      continue;
    }
    // The queue is in order of arrival, not of due time, so the earliest entry is searched for
    // each round.
    auto next = std::min_element(re_queue_.begin(), re_queue_.end(),
                                 [](const Reappearance& a, const Reappearance& b) { return a.at < b.at; });
    if (const auto at = next->at; std::chrono::steady_clock::now() < at) {
      // A copy: the queue may be emptied by another thread during the wait.
      re_cv_.wait_until(l, at);
      continue;
    }
    // Copied and removed while the lock is held; the iterator would not outlive the unlock below.
    const Reappearance r = *next;
    re_queue_.erase(next);
    // re_mu_ is released before mu_ is taken. Holding both here could deadlock with
    // install_hook(), which takes them the other way round.
    l.unlock();
    {
      std::lock_guard lk(mu_);
      Drive* d = find(r.drive);
      if (d && d->switch_generation == r.generation) bring_up_locked(*d);
    }
    l.lock();
  }
}

// <root>/sim/drivers.json: {"<drive>": {"planned": <machine file's driver>, "driver": <the one it has>}}.
void Machine::load_driver_state() {
  std::ifstream in(fs::path(root_) / "sim" / "drivers.json");
  // No file is the normal case on a fresh root and passes without a warning.
  if (!in) return;
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    for (const auto& [name, e] : j.items())
      saved_bindings_[name] = {e.at("planned").get<std::string>(), e.at("driver").get<std::string>()};
  } catch (const nlohmann::json::exception& e) {
    spdlog::warn("kxsim: the drivers' state of {} is unreadable ({}); the machine file's bindings apply", root_,
                 e.what());
    // Entries read before the bad one are dropped too, so the file applies as a whole or not at
    // all.
    saved_bindings_.clear();
  }
}

// Writes the binding of every NVMe drive the machine has now; entries of drives no longer in the
// machine file disappear. Failures are logged and do not stop the switch that led here.
void Machine::save_driver_state_locked() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& d : drives_)
    if (d->ctrl) j[d->plan.name] = {{"planned", binding_name(d->plan.driver == DriverBinding::Product)},
                                    {"driver", binding_name(d->product)}};
  const fs::path dir = fs::path(root_) / "sim";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Written beside the target and renamed over it, so a reader finds the old file or the new one,
  // not a partial one.
  const fs::path tmp = dir / "drivers.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << "\n";
    if (!out) {
      spdlog::warn("kxsim: cannot keep the drivers' state in {}", (dir / "drivers.json").string());
      return;
    }
  }
  fs::rename(tmp, dir / "drivers.json", ec);
  if (ec) spdlog::warn("kxsim: cannot keep the drivers' state in {}: {}", (dir / "drivers.json").string(), ec.message());
}

// ---------------------------------------------------------------------------
// Virtual drives

void Machine::on_vd_created(const KdrvVd& v) {
  std::lock_guard lk(mu_);
  Vd x;
  x.info = v;
  x.number = next_disk_number_++;
  char name[64];
  std::snprintf(name, sizeof name, "dg%u-vd%u", v.dg, v.vd);
  SimDiskConfig c;
  c.name = name;
  c.device_number = x.number;
  // A virtual drive's blocks are 4096 bytes, so 262144 blocks make a disk of 1 GiB.
  c.size = v.block_count * 4096;
  c.block_size = 4096;
  c.bus_type = BusTypeNvme;
  c.vendor = "KOVEX";
  c.product = v.model.empty() ? "Virtual Drive" : v.model;
  c.revision = v.firmware;
  c.serial = v.serial;
  // T10 "KOVEX   " + NQN: its WWID less the first 12 characters is the NQN.
  c.device_ids.push_back({2, 1, 0, text_bytes(pad("KOVEX", 8) + v.nqn)});
  // The disk's medium is the virtual drive on its group's queues (the GPU's data path).
  c.store = v.store;
  // Without a store there is nothing to read or write, and no disk is shown. vds_ gets no entry
  // either, which on_vd_destroyed() allows for.
  if (!c.store) return;
  x.disk = std::make_shared<SimDisk>(c);
  // The key holds the group in its upper 16 bits and the drive in its lower 16. Key 0x10002 gives
  // 2F1A0001 and 000002.
  char inst[128];
  std::snprintf(inst, sizeof inst, "SCSI\\DISK&VEN_KOVEX&PROD_VIRTUAL_DRIVE\\6&2F1A%04X&0&%06X", v.key >> 16,
                v.key & 0xFFFF);
  x.node = inst;
  x.path = interface_path(x.node, kDiskClassText);
  DevNodeInfo n;
  n.instance_id = x.node;
  n.parent = vnvme_node_;
  n.setup_class = kClassDiskDrive;
  char fr[64];
  std::snprintf(fr, sizeof fr, "KOVEX Virtual Drive DG%u/VD%u", v.dg, v.vd);
  n.props[{DEVPKEY_Device_FriendlyName.fmtid, DEVPKEY_Device_FriendlyName.pid}] = prop_string(fr);
  n.props[{DEVPKEY_Device_PDOName.fmtid, DEVPKEY_Device_PDOName.pid}] = prop_string("\\Device\\" + hex8(next_pdo_++));
  DriverInfo drv;
  drv.description = "Disk drive";
  drv.inf_path = "C:\\Windows\\INF\\disk.inf";
  n.driver = drv;
  add_devnode(n);
  add_interface(x.node, GUID_DEVINTERFACE_DISK, x.path, x.disk);
  register_device_path("\\\\.\\PHYSICALDRIVE" + std::to_string(x.number), x.disk);
  // Copied first, as x is moved into the map before the notice is sent.
  std::string path = x.path;
  vds_[v.key] = std::move(x);
  notify_interface_event(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, path);
}

void Machine::on_vd_destroyed(const KdrvVd& v) {
  std::lock_guard lk(mu_);
  auto it = vds_.find(v.key);
  // Covers a virtual drive that was given no disk when it was created.
  if (it == vds_.end()) return;
  // Moved out of the map, so the disk's path and number are still at hand for the steps below once
  // the entry is gone.
  Vd x = std::move(it->second);
  vds_.erase(it);
  x.disk->set_removed(true);
  remove_devnode(x.node);
  unregister_device_path("\\\\.\\PHYSICALDRIVE" + std::to_string(x.number));
  notify_interface_event(DBT_DEVICEREMOVECOMPLETE, GUID_DEVINTERFACE_DISK, x.path);
}

// Sends one driver event through each of the driver's interface devices. It takes no lock:
// kdrv_devices_ is filled in build() and not changed afterwards.
void Machine::on_driver_event(int32_t code, const std::string& nqn, size_t blank_pad) {
  auto payload = driver_event_payload(code, nqn, blank_pad);
  for (auto& dev : kdrv_devices_) notify_custom_event(dev, kKovexDeviceEventGuid, payload);
}

// Driver hook that turns a PDO name into the medium behind it. It finds physical disks shown at
// the moment; a controller under the product driver has none, and virtual drives are not searched.
std::optional<KdrvBlockDisk> Machine::find_disk_by_pdo(const std::string& pdo) {
  std::lock_guard lk(mu_);
  for (auto& d : drives_)
    if (d->disk_shown && iequal(d->pdo, pdo)) return KdrvBlockDisk{d->store};
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Control

Machine::Drive* Machine::find(const std::string& key) const {
  // Matches the name, the NQN or the PCI address, exactly as written in the machine file. Drives
  // without an NQN or address are skipped for that key, so an empty key does not match them.
  // Callers hold mu_, and the first match wins.
  for (auto& d : drives_)
    if (d->plan.name == key || (!d->plan.nqn.empty() && d->plan.nqn == key) || (!d->plan.pci.empty() && d->plan.pci == key))
      return d.get();
  return nullptr;
}

// Null both for an unknown drive and for one that is not NVMe.
std::shared_ptr<NvmeController> Machine::controller(const std::string& drive) const {
  std::lock_guard lk(mu_);
  Drive* d = find(drive);
  return d ? d->ctrl : nullptr;
}

void Machine::freeze_drives(bool frozen) {
  std::lock_guard lk(mu_);
  for (auto& d : drives_)
    if (d->ctrl) d->ctrl->set_frozen(frozen);
}

// Null while the disk is hidden, even though the drive may be present under the product driver.
std::shared_ptr<SimDisk> Machine::disk(const std::string& drive) const {
  std::lock_guard lk(mu_);
  Drive* d = find(drive);
  return d && d->disk_shown ? d->disk : nullptr;
}

std::shared_ptr<SimDisk> Machine::vd_disk(uint32_t dg, uint32_t vd) const {
  std::lock_guard lk(mu_);
  // The same key layout as in the driver's records: group 1, drive 2 is 0x10002.
  auto it = vds_.find((dg << 16) | vd);
  return it == vds_.end() ? nullptr : it->second.disk;
}

std::shared_ptr<NvmeOpalResponder> Machine::opal(const std::string& drive) const {
  std::lock_guard lk(mu_);
  Drive* d = find(drive);
  return d ? d->opal : nullptr;
}

// Closes open sessions and locks the global range for reading and writing. As with the other
// methods here that return a string, an empty one means success and anything else is the error
// text.
std::string Machine::opal_lock(const std::string& drive) {
  std::lock_guard lk(mu_);
  Drive* d = find(drive);
  if (!d) return "no drive " + drive;
  if (!d->opal) return "drive " + d->plan.name + " is not a self-encrypting drive";
  d->opal->expire_sessions();
  d->opal->set_global_range_locked(true, true);
  return "";
}

DriveStatus Machine::status_locked(const Drive& d) const {
  DriveStatus s;
  s.name = d.plan.name;
  s.kind = drive_kind_name(d.plan.kind);
  s.nqn = d.plan.nqn;
  s.model = d.plan.model;
  s.serial = d.plan.serial;
  s.size = d.plan.size;
  s.pci = d.plan.pci;
  s.numa = d.plan.numa;
  // Empty for SATA and SAS drives, which have no choice of driver; describe() then leaves the key
  // out.
  s.driver = d.plan.kind == DriveKind::Nvme ? (d.product ? "product" : "inbox") : "";
  s.present = d.present;
  s.system_disk = d.plan.system_disk;
  s.kernel_id = d.ctrl ? kdrv_->kernel_id(d.plan.nqn) : -1;
  s.sed = d.opal != nullptr;
  // A range locked in just one direction counts as locked.
  s.sed_locked = d.opal && (d.opal->read_locked() || d.opal->write_locked());
  // The path and number are reported only while the disk is shown; d keeps its old values when it
  // is hidden.
  if (d.disk_shown) {
    s.disk_path = d.disk_path;
    s.disk_number = d.disk_number;
  }
  s.port_path = d.port_path;
  return s;
}

std::vector<DriveStatus> Machine::drives() const {
  std::lock_guard lk(mu_);
  std::vector<DriveStatus> v;
  for (auto& d : drives_) v.push_back(status_locked(*d));
  return v;
}

std::vector<VdStatus> Machine::virtual_drives() const {
  std::lock_guard lk(mu_);
  std::vector<VdStatus> v;
  for (auto& [key, x] : vds_)
    v.push_back({x.info.dg, x.info.vd, x.info.block_count, x.info.nqn, x.path, x.number, nbd_socket_path(x.info.dg, x.info.vd)});
  return v;
}

// Surprise removal. The binding is left alone, so a switch still under way can finish its
// bookkeeping: bring_up_locked() sets the binding and stops there, because present is false.
std::string Machine::pull(const std::string& drive) {
  std::lock_guard lk(mu_);
  Drive* d = find(drive);
  if (!d) return "no drive " + drive;
  if (!d->present) return "drive " + d->plan.name + " is already pulled";
  d->present = false;
  if (d->ctrl) {
    kdrv_->pull(d->plan.nqn);  // surprise removal; "removed" for a product-bound one
    set_devnode_present(d->ctrl_node, false);
  }
  // Harmless under the product driver, where no disk is shown.
  hide_disk(*d, true);
  return "";
}

// Returns a pulled drive as newly arrived hardware: under its arrival driver, with no open
// sessions and the lock state of the machine file. The order is binding, lock state, node and
// driver, then the inbox disk, so each step finds the earlier ones done.
std::string Machine::reinsert(const std::string& drive) {
  std::lock_guard lk(mu_);
  Drive* d = find(drive);
  if (!d) return "no drive " + drive;
  if (d->present) return "drive " + d->plan.name + " is present";
  d->present = true;
  if (d->ctrl) {
    ++d->switch_generation;  // a switch still on its way is overtaken
    // The driver a drive comes back with is its own setting in the machine file and may differ
    // from the one it was pulled under. Such a change is a real switch and is saved like one.
    const bool product = d->plan.arrival_driver == DriverBinding::Product;
    if (product != d->product) {
      d->product = product;
      set_installed_driver(d->ctrl_node, product ? product_driver() : inbox_driver());
      save_driver_state_locked();
    }
    // Set even when the driver is unchanged, because a switch cut short by the pull may have left
    // the controller unbound.
    kdrv_->set_product_bound(d->plan.nqn, product);
    // The locks go back to the machine file's values, so a range unlocked before the pull can be
    // locked again afterwards.
    if (d->opal && d->plan.opal) {
      d->opal->expire_sessions();
      d->opal->set_global_range_locked(d->plan.opal->read_locked, d->plan.opal->write_locked);
    }
    set_devnode_present(d->ctrl_node, true);
    kdrv_->reinsert(d->plan.nqn);  // "added" for a product-bound one
  }
  if (!d->product) show_disk(*d, true);
  return "";
}

std::string Machine::raise_driver_event(int32_t code, const std::string& drive, size_t blank_pad) {
  std::lock_guard lk(mu_);
  Drive* d = find(drive);
  std::string nqn = d ? d->plan.nqn : drive;  // an NQN no drive has is allowed (unknown-drive events)
  // Reached for a known drive without an NQN, such as a SATA one, and for an empty name.
  if (nqn.empty()) return "drive " + drive + " has no NQN";
  kdrv_->raise_event(code, nqn, blank_pad);
  return "";
}

std::string Machine::set_install_error(const std::string& drive, DWORD error) {
  return with_nvme(drive, [&](Drive& d) { d.install_error = error; });
}

std::string Machine::set_bind_coming_up(const std::string& drive, int queries) {
  return with_nvme(drive, [&](Drive& d) { d.bind_coming_up = queries; });
}

// Runs fn on an NVMe drive with mu_ held; fn may rely on d.ctrl being set, which the fault
// commands in control() do.
std::string Machine::with_nvme(const std::string& drive, const std::function<void(Drive&)>& fn) {
  std::lock_guard lk(mu_);
  Drive* d = find(drive);
  if (!d || !d->ctrl) return "no NVMe drive " + drive;
  fn(*d);
  return "";
}

// Must name the same directory as the nbd_dir given to the driver in build(). The path is formed
// whether or not the virtual drive exists.
std::string Machine::nbd_socket_path(uint32_t dg, uint32_t vd) const {
  return (fs::path(root_) / "run" / "nbd" / ("dg" + std::to_string(dg) + "-vd" + std::to_string(vd) + ".sock")).string();
}

Machine::ArenaRegion Machine::arena_region() const { return {arena_->base(), arena_->size(), arena_->fd(), 0}; }

// A snapshot under mu_ of the driver, drives, virtual drives and device nodes, the answer to
// "list". Keys that do not apply, such as a hidden disk's path, are left out instead of sent
// empty.
nlohmann::json Machine::describe() const {
  using nlohmann::json;
  std::lock_guard lk(mu_);
  json j;
  j["root"] = root_;
  j["system"] = {{"processors", spec_.processors}, {"maker", spec_.maker}, {"model", spec_.model},
                 {"product_version", spec_.product_version}, {"bios", spec_.bios}};
  json drv = {{"version", kdrv_->version()}, {"cpus", kdrv_->cpu_count()}, {"interfaces", kdrv_nodes_.size()},
              {"virtual_nvme", !vnvme_node_.empty()}};
  json inst = json::array();
  for (uint32_t i = 0; i < kdrv::kMaxInstances; ++i) {
    KdrvInstance in = kdrv_->instance(i);
    // Free entries of the instance table are skipped, so the ids in the reply can have gaps.
    if (in.kind == InstanceKind::Free) continue;
    const char* kind = in.kind == InstanceKind::Pci ? "pci" : in.kind == InstanceKind::Blk ? "blk" : "id";
    json e = {{"id", i}, {"kind", kind}, {"dblfw", in.dblfw_on}, {"disabled", in.disabled}, {"resets", in.resets}};
    if (!in.nqn.empty()) e["nqn"] = in.nqn;
    if (!in.pdo_name.empty()) e["pdo"] = in.pdo_name;
    inst.push_back(e);
  }
  drv["instances"] = inst;
  json dgs = json::array();
  for (uint32_t g = 0; g < kdrv::kMaxDgs; ++g)
    if (auto x = kdrv_->dg(g)) dgs.push_back({{"dg", g}, {"blocks", x->blocks}, {"vds", x->vds.size()}});
  drv["dgs"] = dgs;
  drv["arena_bytes"] = arena_->size();
  drv["mappings"] = arena_->live_mappings();
  j["driver"] = drv;
  json ds = json::array();
  for (auto& d : drives_) {
    DriveStatus s = status_locked(*d);
    json e = {{"name", s.name}, {"kind", s.kind}, {"model", s.model}, {"serial", s.serial}, {"size", s.size},
              {"pci", s.pci}, {"numa", s.numa}, {"present", s.present}, {"system_disk", s.system_disk}};
    if (!s.nqn.empty()) e["nqn"] = s.nqn;
    if (!s.driver.empty()) e["driver"] = s.driver;
    if (s.kernel_id >= 0) e["kernel_id"] = s.kernel_id;
    if (s.sed) e["sed"] = s.sed_locked ? "locked" : "unlocked";
    if (!s.disk_path.empty()) {
      e["disk_path"] = s.disk_path;
      e["disk_number"] = s.disk_number;
    }
    if (!s.port_path.empty()) e["port_path"] = s.port_path;
    ds.push_back(e);
  }
  j["drives"] = ds;
  json vds = json::array();
  for (auto& [key, x] : vds_)
    vds.push_back({{"dg", x.info.dg}, {"vd", x.info.vd}, {"blocks", x.info.block_count}, {"nqn", x.info.nqn},
                   {"disk_path", x.path}, {"disk_number", x.number}, {"nbd_socket", nbd_socket_path(x.info.dg, x.info.vd)}});
  j["vds"] = vds;
  json nodes = json::array();
  for (const auto& n : list_devnodes()) {
    json e = {{"instance_id", n.instance_id}, {"present", n.present}, {"driver", n.driver_desc}};
    json paths = json::array();
    for (const auto& i : n.interfaces) paths.push_back({{"path", i.path}, {"active", i.active}});
    e["interfaces"] = paths;
    if (!n.parent.empty()) e["parent"] = n.parent;
    nodes.push_back(e);
  }
  j["devices"] = nodes;
  if (spec_.gpu)
    j["gpu"] = {{"name", spec_.gpu->name}, {"uuid", spec_.gpu->uuid}, {"pci", spec_.gpu->pci},
                {"memory", spec_.gpu->memory}, {"multiprocessors", spec_.gpu->multiprocessors},
                {"compute_capability", std::to_string(spec_.gpu->major) + "." + std::to_string(spec_.gpu->minor)}};
  return j;
}

// Answers one request with an object that has "ok" and, when that is false, "error". Arguments are
// checked here before they are narrowed to smaller types; the work is done by methods that take
// mu_ themselves.
nlohmann::json Machine::control(const nlohmann::json& req) {
  using nlohmann::json;
  auto answer = [](const std::string& err) { return err.empty() ? json{{"ok", true}} : json{{"ok", false}, {"error", err}}; };
  if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) return answer("a request needs a cmd");
  std::string cmd = req["cmd"];
  // A missing or wrongly typed value reads as empty text, which the drive lookups then report as
  // an unknown drive.
  auto text = [&](const char* k) -> std::string {
    return req.contains(k) && req[k].is_string() ? req[k].get<std::string>() : std::string();
  };
  // Leaves *v untouched when the key is missing or not an integer, so a default set beforehand
  // stays: pad 0, count 1, ms 0.
  auto number = [&](const char* k, int64_t* v) {
    if (!req.contains(k) || !req[k].is_number_integer()) return false;
    *v = req[k].get<int64_t>();
    return true;
  };
  if (cmd == "list") {
    json r = describe();
    r["ok"] = true;
    return r;
  }
  if (cmd == "leds") {
    json r = bay_led_status(spec_, kdrv_->pci(), bmc_.get());
    r["ok"] = true;
    return r;
  }
  if (cmd == "pull") return answer(pull(text("drive")));
  if (cmd == "return") return answer(reinsert(text("drive")));
  if (cmd == "event") {
    int64_t code;
    if (!number("code", &code)) return answer("event needs a code");
    int64_t pad = 0;
    number("pad", &pad);
    if (pad < 0 || pad > 64) return answer("pad is 0 to 64 blanks");
    return answer(raise_driver_event(static_cast<int32_t>(code), text("drive"), static_cast<size_t>(pad)));
  }
  if (cmd == "nbd") {
    int64_t dg, vd;
    // The limit on vd matters for the lookup: the number shares a key with dg and has the lower 16
    // bits.
    if (!number("dg", &dg) || !number("vd", &vd) || dg < 0 || dg > 3 || vd < 0 || vd > 0xFFFF)
      return answer("nbd needs dg (0-3) and vd");
    json r = {{"ok", true}, {"socket", nbd_socket_path(static_cast<uint32_t>(dg), static_cast<uint32_t>(vd))}};
    // The path is sent either way; this says whether a virtual drive with a disk is behind it now.
    r["exists"] = vd_disk(static_cast<uint32_t>(dg), static_cast<uint32_t>(vd)) != nullptr;
    return r;
  }
  if (cmd == "opal") return opal_control(req);
  if (cmd == "fault") {
    // An I/O fault knob of an NVMe drive: the next `count` commands (-1: all)
    // of `opcode` (read, write, any) fail or answer `ms` late; "clear" removes all.
    static const std::map<std::string, NvmeFaultKind> kinds = {
        {"media", NvmeFaultKind::MediaError}, {"transfer", NvmeFaultKind::TransferError},
        {"lost", NvmeFaultKind::NoCompletion}, {"slow", NvmeFaultKind::Latency},
        {"late", NvmeFaultKind::CompleteAfter}};
    static const std::map<std::string, uint8_t> opcodes = {{"", 0xFF}, {"any", 0xFF}, {"read", 0x02}, {"write", 0x01}};
    const std::string kind = text("kind");
    if (kind == "clear") return answer(with_nvme(text("drive"), [](Drive& d) { d.ctrl->clear_io_faults(); }));
    auto k = kinds.find(kind);
    if (k == kinds.end()) return answer("fault kind: media, transfer, lost, slow, late or clear");
    auto op = opcodes.find(text("opcode"));
    if (op == opcodes.end()) return answer("fault opcode: read, write or any");
    int64_t count = 1, ms = 0;
    number("count", &count);
    number("ms", &ms);
    // Zero is refused because it would be a fault that applies to no command; -1 stands for all.
    if (count == 0 || count < -1 || count > 1000000) return answer("fault count: -1 or 1 to 1000000");
    if (ms < 0 || ms > 600000) return answer("fault ms: 0 to 600000");
    NvmeFault f;
    f.kind = k->second;
    f.opcode = op->second;
    f.remaining = static_cast<int>(count);
    f.latency = std::chrono::milliseconds(ms);
    return answer(with_nvme(text("drive"), [&](Drive& d) { d.ctrl->add_io_fault(f); }));
  }
  if (cmd == "service") {
    // Each pair is the control code and the event type sent with it. Suspend and resume share a
    // code and differ in the type alone.
    static const std::map<std::string, std::pair<DWORD, DWORD>> controls = {
        {"stop", {SERVICE_CONTROL_STOP, 0}},
        {"interrogate", {SERVICE_CONTROL_INTERROGATE, 0}},
        {"preshutdown", {SERVICE_CONTROL_PRESHUTDOWN, 0}},
        {"suspend", {SERVICE_CONTROL_POWEREVENT, 4}},
        {"resume", {SERVICE_CONTROL_POWEREVENT, 7}},
    };
    auto it = controls.find(text("control"));
    if (it == controls.end()) return answer("service control: stop, interrogate, preshutdown, suspend or resume");
    DWORD e = send_service_control(it->second.first, it->second.second);
    return e ? answer("the service refused the control: error " + std::to_string(e)) : answer("");
  }
  return answer("unknown cmd " + cmd);
}

namespace {

// A single shared map, so that an iterator from one call can be compared with end() from another.
const std::map<std::string, OpalCall>& opal_calls() {
  static const std::map<std::string, OpalCall> m = {
      {"discovery", OpalCall::Discovery}, {"start_session", OpalCall::StartSession}, {"set", OpalCall::Set},
      {"end_session", OpalCall::EndOfSession}};
  return m;
}

}  // namespace

// Handles the actions on a self-encrypting drive. The responder is fetched once as a shared
// pointer and used after mu_ is released; only "lock" goes back through the machine.
nlohmann::json Machine::opal_control(const nlohmann::json& req) {
  using nlohmann::json;
  auto fail = [](const std::string& err) { return json{{"ok", false}, {"error", err}}; };
  std::string drive = req.contains("drive") && req["drive"].is_string() ? req["drive"].get<std::string>() : "";
  std::string action = req.contains("action") && req["action"].is_string() ? req["action"].get<std::string>() : "";
  std::shared_ptr<NvmeOpalResponder> r = opal(drive);
  // opal() gives null for both reasons, so the name lookup tells an unknown drive from one without
  // encryption.
  if (!r) return fail(find_name(drive).empty() ? "no drive " + drive : "drive " + drive + " is not a self-encrypting drive");
  if (action == "lock") {
    std::string err = opal_lock(drive);
    return err.empty() ? json{{"ok", true}} : fail(err);
  }
  if (action == "state") {
    NvmeOpalConfig c = r->config();
    return {{"ok", true}, {"locking_enabled", c.locking_enabled}, {"read_locked", r->read_locked()},
            {"write_locked", r->write_locked()}, {"session_open", r->session_open()}};
  }
  if (action == "journal") {
    json entries = json::array();
    // Frames stay out: a StartSession's carries the Admin1 credential.
    for (const auto& e : r->journal()) {
      json j = {{"call", opal_call_name(e.call)}, {"comid", e.comid}, {"tper_session", e.tper_session},
                {"host_session", e.host_session}, {"bytes", e.frame.size()}};
      // A call that got no answer is reported as null, which keeps it apart from every status
      // number.
      j["status"] = e.status == opal_status::kNoAnswer ? json(nullptr) : json(e.status);
      if (!e.note.empty()) j["note"] = e.note;
      entries.push_back(j);
    }
    if (req.contains("clear") && !req["clear"].is_boolean()) return fail("clear is true or false");
    // Cleared after the entries were collected, so the reply still carries what it erases.
    if (req.value("clear", false)) r->clear_journal();
    return {{"ok", true}, {"journal", entries}};
  }
  if (action == "faults") {
    // The whole set of faults is replaced: what the request leaves out is off.
    NvmeOpalFaults f;
    // These three helpers return an error text, or an empty one when the key is missing or valid;
    // a missing key leaves the field at its default.
    auto count = [&](const char* k, int* v) -> std::string {
      if (!req.contains(k)) return "";
      if (!req[k].is_number_integer() || req[k].get<int64_t>() < -1 || req[k].get<int64_t>() > 1000000)
        return std::string(k) + " is a count (-1: every one)";
      *v = static_cast<int>(req[k].get<int64_t>());
      return "";
    };
    auto status = [&](const char* k, std::optional<uint8_t>* v) -> std::string {
      if (!req.contains(k)) return "";
      if (!req[k].is_number_integer() || req[k].get<int64_t>() < 0 || req[k].get<int64_t>() > 0xFF)
        return std::string(k) + " is a TCG status (0 to 255)";
      *v = static_cast<uint8_t>(req[k].get<int64_t>());
      return "";
    };
    auto call = [&](const char* k, std::optional<OpalCall>* v) -> std::string {
      if (!req.contains(k)) return "";
      auto it = req[k].is_string() ? opal_calls().find(req[k].get<std::string>()) : opal_calls().end();
      if (it == opal_calls().end()) return std::string(k) + " names discovery, start_session, set or end_session";
      *v = it->second;
      return "";
    };
    // f is a local copy until set_faults() below, so a request refused here leaves the faults in
    // force unchanged.
    for (const std::string& err : {count("fail_sends", &f.fail_sends), count("fail_recvs", &f.fail_recvs),
                                   status("session_status", &f.session_status), status("set_status", &f.set_status),
                                   call("truncate_answer", &f.truncate_answer), call("oversize_answer", &f.oversize_answer)})
      if (!err.empty()) return fail(err);
    // The type is checked first because value() throws when a key holds something other than the
    // type asked for.
    for (const char* k : {"refuse_set", "wide_session_number"})
      if (req.contains(k) && !req[k].is_boolean()) return fail(std::string(k) + " is true or false");
    f.refuse_set = req.value("refuse_set", false);
    f.wide_session_number = req.value("wide_session_number", false);
    if (req.contains("truncate_to")) {
      if (!req["truncate_to"].is_number_unsigned() || req["truncate_to"].get<uint64_t>() > 0xFFFFFFFFu)
        return fail("truncate_to is a byte count");
      f.truncate_to = req["truncate_to"].get<uint32_t>();
    }
    r->set_faults(f);
    return {{"ok", true}};
  }
  return fail("opal action: lock, state, journal or faults");
}

std::string Machine::find_name(const std::string& drive) const {
  std::lock_guard lk(mu_);
  Drive* d = find(drive);
  return d ? d->plan.name : "";
}

// ---------------------------------------------------------------------------
// The process's machine

namespace {
// Guards g_machine. boot_machine_from_env() holds it for the whole boot, so two threads cannot
// both boot a machine.
std::mutex g_machine_mu;
std::shared_ptr<Machine> g_machine;
}  // namespace

std::string machine_record_path(const std::string& root) { return (fs::path(root) / "sim" / "machine.yaml").string(); }

// Stores the machine file's text under its root, where recorded_machine() reads it back. It is
// written to a temporary file and renamed, so a failed write leaves the previous record intact.
std::string record_machine(const std::string& root, const std::string& yaml_text) {
  const fs::path file = machine_record_path(root);
  const fs::path tmp = file.string() + ".tmp";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << yaml_text;
    out.flush();
    if (!out) return "cannot write " + tmp.string();
  }
  fs::rename(tmp, file, ec);
  if (ec) return "cannot write " + file.string() + ": " + ec.message();
  return "";
}

std::optional<MachineSpec> recorded_machine(const std::string& root, std::string* error, bool* absent) {
  // Set only when there is no record at all; a record that cannot be loaded also gives nullopt,
  // but with `absent` false.
  if (absent) *absent = false;
  const std::string file = machine_record_path(root);
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (absent) *absent = true;
    if (error) *error = "no simulated machine under " + root + " (" + file + " is missing)";
    return std::nullopt;
  }
  return load_machine_file(file, error);
}

// Returns the process's machine and boots it on the first call. A failed boot leaves g_machine
// null, so the next call tries again.
std::shared_ptr<Machine> boot_machine_from_env(bool* in_use) {
  std::lock_guard lk(g_machine_mu);
  if (in_use) *in_use = false;
  if (g_machine) return g_machine;
  const char* r = std::getenv("KOVEX_ROOT");
  // A variable that is set but empty counts as unset, here and for KOVEX_MACHINE.
  std::string root = r && *r ? r : "/var/lib/kovex";
  const char* f = std::getenv("KOVEX_MACHINE");
  std::string err, text = default_machine_yaml();
  std::optional<MachineSpec> plan =
      f && *f ? load_machine_file(f, &err, &text) : std::optional<MachineSpec>(default_machine());
  if (!plan) {
    spdlog::error("kxsim: {}", err);
    return nullptr;
  }
  // boot() refuses a root whose socket answers; asking here lets the caller tell that refusal from
  // other failures.
  if (in_use && control_socket_answers((fs::path(root) / "run" / "kxsim.sock").string())) *in_use = true;
  g_machine = Machine::boot(*plan, root, &err);
  if (!g_machine) {
    spdlog::error("kxsim: cannot boot the simulated machine: {}", err);
  } else if (std::string e = record_machine(root, text); !e.empty()) {
    spdlog::warn("kxsim: the machine of {} is not recorded: {}", root, e);
  }
  return g_machine;
}

std::shared_ptr<Machine> current_machine() {
  std::lock_guard lk(g_machine_mu);
  return g_machine;
}

void shutdown_machine() {
  std::shared_ptr<Machine> m;
  {
    std::lock_guard lk(g_machine_mu);
    // Swapped out under the lock but released after it, so the destructor, which joins threads,
    // does not run with g_machine_mu held. A caller that still holds the machine keeps it alive.
    m.swap(g_machine);
  }
}

}  // namespace kxsim
