/*
 * Turns drive states into LED patterns and plays them on bay indicator registers or through the
 * Dell BMC. A request is routed by controller, slot port or path, recorded in the matching map,
 * and written out by reapplying the recorded slot patterns. set_bdf_pattern then picks the NPEM
 * byte, a stepped special pattern played by the lighter thread, or two steady indicator values.
 * set_led_config has to probe a bay before its slot can be driven. Locks nest as config_mutex_,
 * mutex_, lighter_mutex_; the lighter thread takes only the last, so it can be joined while
 * config_mutex_ is held.
 */
#include "server/led/led_manager.h"

#include <algorithm>
#include <chrono>

#include "server/base/clock.h"
#include "server/base/process.h"
#include "server/led/led_config.h"
#include "server/led/led_hw.h"
#include "server/led/led_names.h"
#include "server/os/wmi.h"
#include "spdlog/spdlog.h"

using kovex::led_pattern_name;
using kovex::led_state_name;
using kovex::led_type_name;

namespace {

// Upper bound on the bays taken from a configuration; addresses beyond it are not probed.
constexpr size_t kMaxBays = 32;
// Time one slot of a special pattern stays lit, and so the longest sleep a stop of the lighter
// thread has to wait out.
constexpr auto kTick = std::chrono::milliseconds(kLedSlotMs);


// Drive-state bits of the Dell BMC's drive-state command.
uint16_t dell_state_bits(kxapi::LedPattern p) {
  // The listed patterns share bit 0x02 and add at most one more: locate is 0x02 | 0x08 = 0x0A,
  // failure 0x02 | 0x20 = 0x22. Missing has no form of its own and looks like normal; a pattern
  // outside the list sends 0, without the shared bit.
  switch (p) {
    case kxapi::LP_NORMAL:
    case kxapi::LP_MISSING: return 0x02;
    case kxapi::LP_FAILURE: return 0x22;
    case kxapi::LP_REBUILD: return 0x12;
    case kxapi::LP_LOCATE: return 0x0A;
    case kxapi::LP_HOTSPARE: return 0x06;
    default: return 0;
  }
}

// Callers get shared ownership, so a manager still held by one outlives its removal from here, and
// its destructor runs when the last holder lets go.
std::shared_ptr<KovexLedManager> g_instance;
std::recursive_mutex g_instance_fallback;  // when no process scope exists (tools)

// Evaluated at each call, so the process-wide lock is used as soon as it exists. Both locks are
// passed as recursive mutexes, which lets a thread that already holds the lock ask for the
// instance.
std::recursive_mutex& instance_lock() { return singleton_lock ? *singleton_lock : g_instance_fallback; }

}  // namespace

// ---- creation and destruction ----------------------------------------------------------

std::shared_ptr<KovexLedManager> KovexLedManager::instance(std::shared_ptr<KovexHandle> handle) {
  // The lock covers both the test and the creation, so two first callers cannot build two
  // managers. Only the first call's handle is used; a later call gets the existing manager
  // whatever handle it passes.
  std::lock_guard lock(instance_lock());
  if (!g_instance) {
    g_instance = std::make_shared<KovexLedManager>(std::move(handle));
    if (process_cleaner) {
      // Runs under the cleaner's lock, so it takes no other: the process is
      // going and no one asks for the manager any more.
      process_cleaner->add([] {
        // The swap empties g_instance first; the manager is released when this local goes out of
        // scope, so its destructor never runs with the global still pointing at it.
        std::shared_ptr<KovexLedManager> dropped;
        dropped.swap(g_instance);
      });
    }
  }
  return g_instance;
}

// The builtin tables stay as set here, whatever a configuration says, and serve bays flagged
// use_builtin_values. The NPEM bytes all carry bit 0x01 and add at most one other: locate is 0x01
// | 0x08 = 0x09, missing is 0x01 alone.
KovexLedManager::KovexLedManager(std::shared_ptr<KovexHandle> handle)
    : handle_(std::move(handle)),
      builtin_pattern_states_{{kxapi::LP_NORMAL, {kxapi::LS_OFF, kxapi::LS_OFF}},
                              {kxapi::LP_FAILURE, {kxapi::LS_OFF, kxapi::LS_ON}},
                              {kxapi::LP_REBUILD, {kxapi::LS_ON, kxapi::LS_ON}},
                              {kxapi::LP_LOCATE, {kxapi::LS_ON, kxapi::LS_OFF}},
                              {kxapi::LP_HOTSPARE, {kxapi::LS_BLINK, kxapi::LS_OFF}},
                              {kxapi::LP_MISSING, {kxapi::LS_OFF, kxapi::LS_OFF}}},
      builtin_values_{{kxapi::LT_PWR, {{kxapi::LS_ON, 0x01}, {kxapi::LS_BLINK, 0x02}, {kxapi::LS_OFF, 0x03}}},
                      {kxapi::LT_ATTN, {{kxapi::LS_ON, 0x40}, {kxapi::LS_BLINK, 0x80}, {kxapi::LS_OFF, 0xC0}}}},
      npem_values_{{kxapi::LP_NORMAL, 0x05},  {kxapi::LP_FAILURE, 0x11},  {kxapi::LP_REBUILD, 0x21},
                   {kxapi::LP_LOCATE, 0x09},  {kxapi::LP_HOTSPARE, 0x81}, {kxapi::LP_MISSING, 0x01}} {
  // Construction goes on without a handle; register writes then fail one by one in pci_config_rmw,
  // which logs them.
  if (!handle_) spdlog::error("kovex handle is NULL.");
  // Starting values that set_led_config may override entry by entry. LP_MISSING is left out of the
  // pattern table on purpose of lookup: set_bdf_pattern falls back to both indicators off for an
  // absent pattern.
  settings_.pwr_values = {{kxapi::LS_OFF, 0x03}, {kxapi::LS_ON, 0x01}, {kxapi::LS_BLINK, 0x02}};
  settings_.attn_values = {{kxapi::LS_OFF, 0xC0}, {kxapi::LS_ON, 0x40}, {kxapi::LS_BLINK, 0x80}};
  settings_.pattern_states = {{kxapi::LP_NORMAL, {kxapi::LS_OFF, kxapi::LS_OFF}},
                              {kxapi::LP_FAILURE, {kxapi::LS_OFF, kxapi::LS_ON}},
                              {kxapi::LP_REBUILD, {kxapi::LS_ON, kxapi::LS_ON}},
                              {kxapi::LP_LOCATE, {kxapi::LS_ON, kxapi::LS_OFF}},
                              {kxapi::LP_HOTSPARE, {kxapi::LS_BLINK, kxapi::LS_OFF}}};
}

KovexLedManager::~KovexLedManager() {
  {
    // The thread is joined before mutex_ is taken and before the final writes, otherwise its next
    // tick could overwrite the normal state of a bay.
    std::lock_guard control(config_mutex_);
    stop_lighter_locked();
  }
  std::lock_guard lock(mutex_);
  // Every probed bay goes back to normal. The lighter thread is gone, so a
  // special form cannot play: such a bay gets the steady states of normal.
  for (const auto& [bdf, reg] : settings_.regs) set_bdf_pattern(bdf, kxapi::LP_NORMAL, true);
}

// ---- configuration ------------------------------------------------------------------

int KovexLedManager::read_led_config(kxapi::LedConfig& conf) {
  // Both files are read into the same conf, the default first and the product's own after it.
  std::string path;
  bool have_default = false;
  if (select_led_config(handle_, path, true) == 0) {
    have_default = true;
    std::string maker;
    if (get_sysinfo(maker, "sys_vendor") == 0) {
      spdlog::info("Read {} default LED config", maker);
      load_led_yaml(conf, path, true);
    }
  }
  int rc = select_led_config(handle_, path, false);
  if (rc == 0) {
    spdlog::info("Read product LED config: {}", path);
    return load_led_yaml(conf, path, false);
  }
  // Having no product file is no error when a default was selected; without either, the code of
  // the failed product selection is returned. A product file that was found decides the result by
  // its own load.
  return have_default ? 0 : rc;
}

void KovexLedManager::set_led_config(const kxapi::LedConfig& conf) {
  // Held to the end, so two configurations, or a configuration and the destructor, cannot
  // interleave their stop and start of the lighter thread.
  std::lock_guard control(config_mutex_);
  for (const std::string& problem : led_config_problems(conf)) spdlog::warn("LED config: {}", problem);
  // The lighter thread reads the tables below: it is stopped while they change.
  stop_lighter_locked();
  {
    std::lock_guard lock(mutex_);
    // The two lists are read in parallel, so the shorter one limits the count: 40 addresses with
    // 36 domains give min(40, 36, 32) = 32 bays.
    const size_t listed = std::min({static_cast<size_t>(conf.led_bdf_size()),
                                    static_cast<size_t>(conf.led_domain_size()), kMaxBays});
    bay_count_ = static_cast<int32_t>(listed);
    settings_.sys_vendor = conf.vendor();
    settings_.enabled_cmd = conf.enabled_cmd();
    settings_.init_all_led = conf.init_all_led();
    settings_.slot_id_offset = static_cast<int32_t>(conf.slot_id_offset());
    settings_.use_conf_addr = conf.use_conf_addr();
    settings_.use_conf_pattern = conf.use_conf_pattern();

    if (conf.use_conf_addr()) {
      // Only states the configuration names are replaced; the others keep the value they had.
      for (kxapi::LedState s : kLedStates) {
        if (auto it = conf.pwr_state().find(s); it != conf.pwr_state().end()) settings_.pwr_values[s] = it->second;
        if (auto it = conf.attn_state().find(s); it != conf.attn_state().end())
          settings_.attn_values[s] = it->second;
      }
    }
    for (size_t i = 0; i < listed; ++i) {
      const uint32_t domain = conf.led_domain(static_cast<int>(i));
      if (domain > 0xFFFF) continue;  // later bays keep their positions
      // The domain goes above the 24 address bits: domain 1 with address 0x3B0000 becomes
      // 0x013B0000. Stray high bits of the configured address are masked off so that they cannot
      // alter the domain.
      const PciAddress bdf = (static_cast<PciAddress>(domain) << 24) | (conf.led_bdf(static_cast<int>(i)) & 0xFFFFFF);
      // The slot number is the list position plus the offset: position 2 with offset 1 is slot 3.
      // A negative sum leaves the bay's slot number as it was, see probe_locked.
      probe_locked(bdf, static_cast<int32_t>(i) + settings_.slot_id_offset);
    }
    if (conf.use_conf_pattern()) {
      for (kxapi::LedPattern p : kLedPatterns) {
        auto it = conf.pattern().find(p);
        // An entry with either state invalid is skipped whole, so a pattern never ends up with one
        // new and one old indicator state.
        if (it == conf.pattern().end() || !kovex::led_state_is_valid(it->second.pwr()) || !kovex::led_state_is_valid(it->second.attn())) continue;
        settings_.pattern_states[p] = {it->second.pwr(), it->second.attn()};
      }
    }
    for (const auto& [key, steps] : conf.special_pattern()) {
      if (!kxapi::LedPattern_IsValid(key) || key == kxapi::LP_NONE) continue;
      // One bad step rejects the whole pattern, because build_led_slots is then not called and the
      // empty slot list is dropped below. The steady form of that pattern is not affected.
      const bool sound = std::all_of(steps.pattern_steps().begin(), steps.pattern_steps().end(),
                                     [](const kxapi::LedPatternStep& s) { return kovex::led_type_is_valid(s.type()) && kovex::led_state_is_valid(s.stat()); });
      std::vector<LedSlot> slots = sound ? build_led_slots(steps) : std::vector<LedSlot>{};
      if (slots.empty()) {
        spdlog::warn("LED config: special pattern {} dropped", led_pattern_name(key));
        continue;
      }
      settings_.special_slots[static_cast<kxapi::LedPattern>(key)] = std::move(slots);
    }
    for (const auto& [pattern, slots] : settings_.special_slots)
      for (size_t i = 0; i < slots.size(); ++i)
        spdlog::debug("{}-{}: {}->{}", led_pattern_name(pattern), i, led_type_name(slots[i].type),
                      led_state_name(slots[i].state));
    // The thread gets its own copy of the tables, so it can read them without mutex_ while
    // settings_ is in use elsewhere. Bays in active_special_ survive the earlier stop and go on
    // with the new tables. Without special patterns no thread is started.
    if (!settings_.special_slots.empty()) {
      auto tables = std::make_shared<LighterTables>();
      tables->slots = settings_.special_slots;
      tables->pwr_values = settings_.pwr_values;
      tables->attn_values = settings_.attn_values;
      start_lighter_locked(std::move(tables));
    }
    if (!conf.reset_pattern_before_set().empty()) {
      settings_.reset_pattern = static_cast<kxapi::LedPattern>(kovex::parse_led_pattern(conf.reset_pattern_before_set()));
      spdlog::debug("led: reset parttern with {} before set", conf.reset_pattern_before_set());
    } else {
      settings_.reset_pattern = kxapi::LP_NONE;
    }
    configured_ = true;
    spdlog::info("LED config set");
  }
  // Sent after mutex_ is released, so LED requests from other threads do not wait for the BMC. The
  // text "null" counts as no command. A failure is only logged and the configuration stays in
  // force.
  const std::string& cmd = conf.enabled_cmd();
  if (!cmd.empty() && cmd != "null") {
    if (run_ipmi_enable_cmd(cmd) < 0)
      spdlog::error("Failed to enable LED. Command: {}", cmd);
    else
      spdlog::info("LED config enabled");
  }
  // Comes after the enable command, so the bays are written once the LEDs have been asked to
  // accept it, and outside the block above because set_all_leds takes mutex_ itself.
  if (conf.init_all_led()) set_all_leds(kxapi::LP_NORMAL);
}

void KovexLedManager::clear_led_config() {
  // Only the flag is lowered: the tables, the recorded patterns and a running lighter thread are
  // left as they are.
  configured_ = false;
  spdlog::info("LED config cleared");
}

// ---- drives ---------------------------------------------------------------------------

void KovexLedManager::update_pd_led(const LedTarget& target) {
  // Normal is the answer for states not listed below, so a new drive state shows no fault until it
  // is given a case.
  kxapi::LedPattern pattern = kxapi::LP_NORMAL;
  switch (target.pd_state) {
    case kxapi::PDS_FAILED:
    case kxapi::PDS_UNCONFIGURED_BAD: pattern = kxapi::LP_FAILURE; break;
    case kxapi::PDS_REBUILD: pattern = kxapi::LP_REBUILD; break;
    case kxapi::PDS_MISSING: pattern = kxapi::LP_MISSING; break;
    case kxapi::PDS_HOTSPARE: pattern = kxapi::LP_HOTSPARE; break;
    default: break;
  }
  set_pd_led_pattern(target, pattern);
}

void KovexLedManager::locate_pd_led(const LedTarget& target) { set_pd_led_pattern(target, kxapi::LP_LOCATE); }

void KovexLedManager::set_pd_led_pattern(const LedTarget& target, kxapi::LedPattern pattern) {
  bool dell;
  {
    // The lock covers only this query; the setters called below take mutex_ themselves.
    std::lock_guard lock(mutex_);
    dell = is_dell_locked();
  }
  // A drive without a controller address has no bay the BMC could find; it
  // is recorded by its path like any drive without a slot.
  if (dell && !led_bdf_is_none(target.device_bdf))
    set_pattern_by_dev(target.device_bdf, pattern);
  else if (dell || led_bdf_is_none(target.slot_bdf))
    set_pattern_by_path(target.device_path, pattern);
  else
    set_pattern_by_slot(target.slot_bdf, pattern);
}

// The branches must match those of set_pd_led_pattern, so that the record erased is the one that
// request created. Normal is set before the erase because the setters record what they apply;
// erasing first would leave a fresh record behind.
void KovexLedManager::remove_pd_led(const LedTarget& target) {
  bool dell;
  {
    std::lock_guard lock(mutex_);
    dell = is_dell_locked();
  }
  if (dell && !led_bdf_is_none(target.device_bdf)) {
    set_pattern_by_dev(target.device_bdf, kxapi::LP_NORMAL);
    std::lock_guard lock(mutex_);
    device_patterns_.erase(target.device_bdf);
  } else if (dell || led_bdf_is_none(target.slot_bdf)) {
    set_pattern_by_path(target.device_path, kxapi::LP_NORMAL);
    forget_dev_path(target.device_path);
  } else {
    set_pattern_by_slot(target.slot_bdf, kxapi::LP_NORMAL);
    // Normal may itself have a special form, which the line above would have started; this takes
    // the bay away from the lighter thread. With the record erased too, later requests no longer
    // rewrite this bay.
    unset_special_pattern(target.slot_bdf);
    std::lock_guard lock(mutex_);
    slot_patterns_.erase(target.slot_bdf);
  }
}

// ---- bays -----------------------------------------------------------------------------

void KovexLedManager::probe_led_bdf(PciAddress bdf, int32_t slot) {
  if (led_bdf_is_none(bdf)) return;
  std::lock_guard lock(mutex_);
  probe_locked(bdf, slot);
}

// Expects mutex_ to be held. Probing a known bay again refreshes its entry instead of adding a
// second one.
void KovexLedManager::probe_locked(PciAddress bdf, int32_t slot) {
  settings_.regs[bdf];  // registered before the probe, which may fill it
  const bool supported = probe_led_support(bdf);
  LedRegInfo& reg = settings_.regs[bdf];
  reg.supported = supported;
  if (slot >= 0) reg.slot = slot;
  // An NPEM bay is driven through its own control register, which the probe has already filled in,
  // so the Slot Control addresses are not needed.
  if (reg.npem) return;
  PciConfigAccessor acc(bdf, handle_);
  const int cap = acc.find_capability(PCI_CAP_ID_EXP);
  if (cap < 0) {
    spdlog::warn("Failed to query LED reg of {}", format_bdf(bdf));
    return;
  }
  // Two neighbouring bytes of Slot Control: with the capability at 0x40 the power field is at 0x59
  // and the attention field at 0x58.
  reg.pwr_addr = static_cast<uint32_t>(cap) + kSlotControlHighOffset;
  reg.attn_addr = static_cast<uint32_t>(cap) + kSlotControlLowOffset;
  reg.pwr_mask = kPowerIndicatorMask;
  reg.attn_mask = kAttentionIndicatorMask;
  reg.indicators_loaded = true;
  // A domain of up to 0xFFFF fills bits 24 to 39, so bit 40 lies just above it and set_led_config
  // never produces it. An address that carries it is driven with the builtin tables whatever the
  // configuration says.
  if (bdf & (PciAddress{1} << 40)) reg.use_builtin_values = true;
}

// Expects mutex_ to be held, and does more than ask: for an NPEM bay it fills in the register
// entry and writes the normal pattern at once. Dell servers count as supported without a look at
// the port.
bool KovexLedManager::probe_led_support(PciAddress bdf) {
  if (is_dell_locked()) return true;
  PciConfigAccessor acc(bdf, handle_);
  const int cap = acc.find_capability(PCI_CAP_ID_EXP);
  if (cap < 0) return false;
  const int npem = acc.find_ext_capability(kExtCapIdNpem);
  // The capability being present is not enough; its NPEM Capable bit must be set too, otherwise
  // the slot indicators are tried.
  if (npem >= 0 && (acc.read8(static_cast<uint32_t>(npem) + kNpemCapabilityOffset) & 0x01)) {
    LedRegInfo& reg = settings_.regs[bdf];
    reg.npem = true;
    reg.npem_ctrl_addr = static_cast<uint32_t>(npem) + kNpemControlOffset;
    set_bdf_led_state(bdf, reg, kxapi::LP_NORMAL);
    return true;
  }
  // Both indicators are required, since a pattern is a pair of states: capability bits 0x18 pass,
  // 0x08 alone does not.
  const uint32_t caps = acc.read32(static_cast<uint32_t>(cap) + kSlotCapabilitiesOffset);
  return (caps & kSlotCapAttentionIndicator) && (caps & kSlotCapPowerIndicator);
}

// Returns -2 and sets the slot to -1 for a bay that was never probed. The slot pointer may be null
// when only the result matters.
int KovexLedManager::get_led_slot(PciAddress bdf, int32_t* slot) {
  std::lock_guard lock(mutex_);
  auto it = settings_.regs.find(bdf);
  if (it == settings_.regs.end()) {
    if (slot) *slot = -1;
    return -2;
  }
  if (slot) *slot = it->second.slot;
  return 0;
}

void KovexLedManager::set_all_leds(kxapi::LedPattern pattern) {
  std::lock_guard lock(mutex_);
  // Nothing is recorded here, so the next routed request puts bays with a recorded pattern back to
  // it. set_bdf_pattern only looks entries up, so the loop's iterators stay valid.
  for (const auto& [bdf, reg] : settings_.regs) set_bdf_pattern(bdf, pattern);
}

// ---- routing --------------------------------------------------------------------------

void KovexLedManager::set_pattern_by_slot(PciAddress bdf, kxapi::LedPattern pattern) {
  if (led_bdf_is_none(bdf)) return;
  std::lock_guard lock(mutex_);
  auto it = settings_.regs.find(bdf);
  if (it == settings_.regs.end()) {
    spdlog::warn("BDF ({}) not found in map, skip update led state with {}", format_bdf(bdf),
                 led_pattern_name(pattern));
    return;
  }
  if (!it->second.supported) {
    spdlog::warn("BDF ({}) led is not supported, skip update led state with {}", format_bdf(bdf),
                 led_pattern_name(pattern));
    return;
  }
  // Written to the bay first and not recorded, so it shows only until the requested pattern is
  // applied two lines on.
  if (settings_.reset_pattern != kxapi::LP_NONE) set_bdf_pattern(bdf, settings_.reset_pattern);
  slot_patterns_[bdf] = pattern;
  // Rewrites every recorded slot, not just this one, and without a device sends nothing to the
  // Dell BMC.
  apply_recorded_patterns(std::nullopt);
  const int32_t slot = it->second.slot;
  spdlog::info("Set slot {} LED ({}) to pattern {}", slot < 0 ? std::string("N/A") : std::to_string(slot),
               format_bdf(bdf), led_pattern_name(pattern));
}

void KovexLedManager::set_pattern_by_path(const std::string& path, kxapi::LedPattern pattern) {
  std::lock_guard lock(mutex_);
  // A path leads to no register, so this request only keeps the pattern and refreshes the recorded
  // slots.
  path_patterns_[path] = pattern;
  apply_recorded_patterns(std::nullopt);
  spdlog::info("Set slot N/A LED ({}) to pattern {}", path, led_pattern_name(pattern));
}

void KovexLedManager::set_pattern_by_dev(PciAddress bdf, kxapi::LedPattern pattern) {
  std::lock_guard lock(mutex_);
  device_patterns_[bdf] = pattern;
  apply_recorded_patterns(bdf);
  spdlog::info("Set dev N/A LED ({}) to pattern {}", format_bdf(bdf), led_pattern_name(pattern));
}

void KovexLedManager::forget_dev_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  path_patterns_.erase(path);
}

void KovexLedManager::apply_recorded_patterns(std::optional<PciAddress> device) {
  // Only the one controller a request names goes to the BMC.
  if (device) {
    if (auto it = device_patterns_.find(*device); it != device_patterns_.end()) send_dell_state(it->first, it->second);
  }
  // Writing a bay's pattern again is harmless to a running special pattern: set_bdf_pattern leaves
  // it active when the pattern is the same.
  for (const auto& [bdf, pattern] : slot_patterns_) set_bdf_pattern(bdf, pattern);
}

void KovexLedManager::send_dell_state(PciAddress device, kxapi::LedPattern pattern) const {
  dell_set_drive_state(static_cast<uint8_t>(pci_bus(device)), static_cast<uint8_t>(pci_device(device)),
                       static_cast<uint8_t>(pci_function(device)), dell_state_bits(pattern));
}

// ---- registers ------------------------------------------------------------------------

void KovexLedManager::set_bdf_pattern(PciAddress bdf, kxapi::LedPattern pattern, bool steady) {
  auto it = settings_.regs.find(bdf);
  if (it == settings_.regs.end()) {
    spdlog::warn("BDF ({}) not found in map, skip set led state with {}", format_bdf(bdf), led_pattern_name(pattern));
    return;
  }
  const LedRegInfo& reg = it->second;
  if (!reg.npem && !reg.indicators_loaded) {
    spdlog::warn("BDF ({}) reg not loaded, skip set led state with {}", format_bdf(bdf), led_pattern_name(pattern));
    return;
  }
  // NPEM takes the pattern as one byte, so such a bay never reaches the special patterns or the
  // indicator tables.
  if (reg.npem) {
    set_bdf_led_state(bdf, reg, pattern);
    return;
  }
  std::optional<kxapi::LedPattern> running;
  {
    // Released before the calls below, which take lighter_mutex_ themselves.
    std::lock_guard lock(lighter_mutex_);
    if (auto a = active_special_.find(bdf); a != active_special_.end()) running = a->second;
  }
  // Has to come before the steady write at the end, or the lighter thread would overwrite it on
  // its next tick.
  if (running && (steady || *running != pattern)) unset_special_pattern(bdf);
  if (!steady && settings_.special_slots.count(pattern)) {
    set_special_pattern(bdf, pattern, reg);
    return;
  }
  // Both off is the result for a pattern the table lacks. With the starting tables, locate gives
  // on and off, which writes 0x01 to the power field and 0xC0 to the attention field.
  LedStatePair states{kxapi::LS_OFF, kxapi::LS_OFF};
  const auto& table = reg.use_builtin_values ? builtin_pattern_states_ : settings_.pattern_states;
  if (auto s = table.find(pattern); s != table.end()) states = s->second;
  write_indicators(bdf, reg, states.first, states.second, settings_.pwr_values, settings_.attn_values);
}

// Runs on the lighter thread as well as under mutex_, so the value tables come in as arguments:
// the thread passes its own copies and does not touch settings_. A state with no value leaves that
// indicator unwritten.
void KovexLedManager::write_indicators(PciAddress bdf, const LedRegInfo& reg, kxapi::LedState pwr,
                                       kxapi::LedState attn, const std::map<kxapi::LedState, uint32_t>& pwr_values,
                                       const std::map<kxapi::LedState, uint32_t>& attn_values) const {
  const auto& pv = reg.use_builtin_values ? builtin_values_.at(kxapi::LT_PWR) : pwr_values;
  const auto& av = reg.use_builtin_values ? builtin_values_.at(kxapi::LT_ATTN) : attn_values;
  auto p = pv.find(pwr);
  auto a = av.find(attn);
  if (p != pv.end()) pci_config_rmw(handle_, bdf, reg.pwr_addr, reg.pwr_mask, p->second, 1);
  if (a != av.end()) pci_config_rmw(handle_, bdf, reg.attn_addr, reg.attn_mask, a->second, 1);
}

void KovexLedManager::set_bdf_led_state(PciAddress bdf, const LedRegInfo& reg, kxapi::LedPattern pattern) const {
  spdlog::debug("Set ({}) LED state with {}", format_bdf(bdf), led_pattern_name(pattern));
  auto v = npem_values_.find(pattern);
  // A pattern without an NPEM byte leaves the register as it is.
  if (v == npem_values_.end()) return;
  pci_config_rmw(handle_, bdf, reg.npem_ctrl_addr, 0xFF, v->second, 1);
}

// ---- special patterns and the lighter thread -------------------------------------------

void KovexLedManager::set_special_pattern(PciAddress bdf, kxapi::LedPattern pattern, const LedRegInfo& reg) {
  // Both maps change under one lock, so the thread finds registers for each active bay. The
  // registers are copied to keep it away from settings_.regs; a later probe reaches the copy only
  // when the pattern is set again. The first write happens on the thread's next tick.
  std::lock_guard lock(lighter_mutex_);
  spdlog::debug("Set ({}) LED {} special pettern.", format_bdf(bdf), led_pattern_name(pattern));
  active_special_[bdf] = pattern;
  special_regs_[bdf] = reg;
}

void KovexLedManager::unset_special_pattern(PciAddress bdf) {
  std::lock_guard lock(lighter_mutex_);
  auto it = active_special_.find(bdf);
  if (it == active_special_.end()) return;
  spdlog::debug("Unset ({}) LED {} special pettern.", format_bdf(bdf), led_pattern_name(it->second));
  active_special_.erase(it);
  special_regs_.erase(bdf);
}

void KovexLedManager::start_lighter_locked(std::shared_ptr<const LighterTables> tables) {
  // Set before the thread exists; the other way round it could read false and end at once. The
  // previous thread must have been joined, since assigning to a joinable std::thread terminates
  // the process.
  running_ = true;
  lighter_ = std::thread([this, tables = std::move(tables)] { lighter_thread(tables); });
}

// Callers hold config_mutex_ but must not hold lighter_mutex_, which the thread needs to finish
// its round. Does nothing when no thread was started.
void KovexLedManager::stop_lighter_locked() {
  if (!lighter_.joinable()) return;
  running_ = false;
  lighter_.join();
}

void KovexLedManager::lighter_thread(std::shared_ptr<const LighterTables> tables) {
  spdlog::info("LED lighter thread: started");
  size_t i = 0;
  while (running_.load()) {
    {
      std::lock_guard lock(lighter_mutex_);
      for (const auto& [bdf, pattern] : active_special_) {
        auto s = tables->slots.find(pattern);
        auto r = special_regs_.find(bdf);
        if (s == tables->slots.end() || s->second.empty() || r == special_regs_.end()) continue;
        // The counter is shared, so bays showing the same pattern change in step. With 4 slots,
        // tick 5 shows slot 5 % 4 = 1. A sequence runs on evenly past the wrap of the counter when
        // its length divides kLedSlotsPerCycle.
        const LedSlot& slot = s->second[i % s->second.size()];
        // A slot names one indicator and the other is written off, so the two are never lit
        // together by a special pattern.
        if (slot.type == kxapi::LT_PWR)
          write_indicators(bdf, r->second, slot.state, kxapi::LS_OFF, tables->pwr_values, tables->attn_values);
        else
          write_indicators(bdf, r->second, kxapi::LS_OFF, slot.state, tables->pwr_values, tables->attn_values);
      }
    }
    // Sleeps without the lock, so a pattern can be set or unset in the meantime.
    kovex::Clock::get().sleep_for(kTick);
    i = (i + 1) % kLedSlotsPerCycle;
  }
  spdlog::debug("LED lighter thread: stopped");
}

// ---- introspection --------------------------------------------------------------------

std::optional<LedRegInfo> KovexLedManager::led_reg_info(PciAddress bdf) const {
  // Returns a copy, which stays usable after the lock is gone but does not follow later probes.
  std::lock_guard lock(mutex_);
  auto it = settings_.regs.find(bdf);
  if (it == settings_.regs.end()) return std::nullopt;
  return it->second;
}

std::vector<LedSlot> KovexLedManager::special_slots(kxapi::LedPattern pattern) const {
  std::lock_guard lock(mutex_);
  auto it = settings_.special_slots.find(pattern);
  return it == settings_.special_slots.end() ? std::vector<LedSlot>{} : it->second;
}

std::map<PciAddress, kxapi::LedPattern> KovexLedManager::active_special_patterns() const {
  // Takes lighter_mutex_ rather than mutex_, because that is the lock guarding this map.
  std::lock_guard lock(lighter_mutex_);
  return active_special_;
}

int32_t KovexLedManager::bay_count() const {
  // Counts the bays accepted from the lists, including any passed over for an oversized domain.
  std::lock_guard lock(mutex_);
  return bay_count_;
}
