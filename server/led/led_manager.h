#pragma once
// KovexLedManager: shows the state of every member drive on the LED of the
// bay that holds it.
//
// A bay is known by the PCI address of its slot port (the slot BDF). Its LED
// is driven through the Slot Control indicator fields of that port, through
// the port's NPEM control register when it has one, or, on servers whose
// maker is exactly "Dell Inc.", through the BMC's drive-state command
// addressed by the drive's NVMe controller. What a bay shows is an
// LedPattern; a configuration may give a pattern a special form, a sequence
// of 125 ms slots that the lighter thread plays in a one-second cycle.
//
// Locks, outermost first: the configuration lock (set_led_config and the
// lighter thread's start and stop), the manager mutex (bays and the recorded
// patterns), the lighter mutex (the bays a special pattern runs on), then the
// IPMI lock inside led_hw. The lighter thread takes only the lighter mutex
// and reads its own copy of the tables, which is replaced by stopping and
// restarting the thread whenever a configuration is applied.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kovexapi.pb.h"
#include "server/led/led_target.h"
#include "server/led/led_validate.h"
#include "server/os/kovex_handle.h"
#include "server/os/pci_config.h"

// What the manager knows about one bay.
struct LedRegInfo {
  int32_t slot = -1;               // slot number shown to the user; -1 until one is given
  bool indicators_loaded = false;  // the four fields below are valid
  uint32_t pwr_addr = 0;           // configuration-space byte of the Power Indicator Control
  uint32_t attn_addr = 0;          // byte of the Attention Indicator Control
  uint32_t pwr_mask = 0;
  uint32_t attn_mask = 0;
  bool use_builtin_values = false;  // built-in pattern states and indicator values
  bool supported = false;           // the last probe found the LED drivable
  bool npem = false;                // driven through NPEM
  uint32_t npem_ctrl_addr = 0;      // configuration-space offset of NPEM Control
};

// Power and attention indicator states of one pattern.
using LedStatePair = std::pair<kxapi::LedState, kxapi::LedState>;

// The applied configuration.
struct LedSettings {
  std::string sys_vendor;  // exactly "Dell Inc." selects the BMC path
  std::string enabled_cmd;
  bool init_all_led = false;
  int32_t slot_id_offset = 0;
  bool use_conf_addr = false;
  bool use_conf_pattern = false;
  std::map<PciAddress, LedRegInfo> regs;  // every probed bay
  std::map<kxapi::LedState, uint32_t> pwr_values;
  std::map<kxapi::LedState, uint32_t> attn_values;
  std::map<kxapi::LedPattern, LedStatePair> pattern_states;  // absent: off/off
  std::map<kxapi::LedPattern, std::vector<LedSlot>> special_slots;
  kxapi::LedPattern reset_pattern = kxapi::LP_NORMAL;  // LP_NONE: none
};

class KovexLedManager {
 public:
  // The process-wide manager, made on the first call with `handle` (later
  // calls ignore it) under the singleton lock; the process cleaner drops it.
  static std::shared_ptr<KovexLedManager> instance(std::shared_ptr<KovexHandle> handle);

  // Fills the tables; starts no thread and touches no hardware. Without a
  // handle every register access fails (logged).
  explicit KovexLedManager(std::shared_ptr<KovexHandle> handle);
  // Stops the lighter thread, then returns every probed bay to normal; a
  // drive reached through the BMC keeps what it shows.
  ~KovexLedManager();
  KovexLedManager(const KovexLedManager&) = delete;
  KovexLedManager& operator=(const KovexLedManager&) = delete;

  // Fills `conf` from the led_conf files for this machine: the vendor's
  // default file, then the product file over it. The product file's load
  // result; 0 when only a default file was found; else the selection's error.
  int read_led_config(kxapi::LedConfig& conf);
  // Applies a configuration (copied, not kept). A configuration that
  // validate_led_config refuses is applied as far as it is sound: each
  // problem is logged and the unsound part is left out (a special pattern
  // with no whole slot is dropped, one longer than a cycle is cut to eight
  // slots, a missing value keeps the one in force). The lighter thread is
  // stopped while the tables change and runs again when there are special
  // patterns.
  void set_led_config(const kxapi::LedConfig& conf);
  // The configuration no longer counts as applied; LEDs, tables and the
  // lighter thread stay as they are.
  void clear_led_config();
  // A configuration is applied and not cleared (ConfigDescribe answers only then).
  bool is_configured() const { return configured_.load(); }

  // Shows the drive's state: failed and unconfigured-bad drives failure,
  // rebuild, missing, hot spare; every other state normal.
  void update_pd_led(const LedTarget& target);
  void locate_pd_led(const LedTarget& target);
  void set_pd_led_pattern(const LedTarget& target, kxapi::LedPattern pattern);
  // Returns the bay to normal and forgets the drive.
  void remove_pd_led(const LedTarget& target);
  // Registers and probes a bay; a negative slot keeps the recorded one.
  void probe_led_bdf(PciAddress bdf, int32_t slot);
  // 0 and the bay's slot number (-1 when none was given); -2 and -1 for a
  // bay that was never probed.
  int get_led_slot(PciAddress bdf, int32_t* slot);
  // Sets the pattern on every probed bay, in ascending address order.
  void set_all_leds(kxapi::LedPattern pattern);

  // What the manager holds, for diagnostics and tests.
  std::optional<LedRegInfo> led_reg_info(PciAddress bdf) const;
  std::vector<LedSlot> special_slots(kxapi::LedPattern pattern) const;
  std::map<PciAddress, kxapi::LedPattern> active_special_patterns() const;
  bool lighter_running() const { return running_.load(); }
  int32_t bay_count() const;

 private:
  struct LighterTables {
    std::map<kxapi::LedPattern, std::vector<LedSlot>> slots;
    std::map<kxapi::LedState, uint32_t> pwr_values;
    std::map<kxapi::LedState, uint32_t> attn_values;
  };

  bool is_dell_locked() const { return settings_.sys_vendor == "Dell Inc."; }
  // With the manager mutex held.
  void probe_locked(PciAddress bdf, int32_t slot);
  bool probe_led_support(PciAddress bdf);
  void apply_recorded_patterns(std::optional<PciAddress> device);
  // `steady`: write the pattern's indicator states even where it has a
  // special form (the lighter thread is gone when the manager goes).
  void set_bdf_pattern(PciAddress bdf, kxapi::LedPattern pattern, bool steady = false);
  void write_indicators(PciAddress bdf, const LedRegInfo& reg, kxapi::LedState pwr, kxapi::LedState attn,
                        const std::map<kxapi::LedState, uint32_t>& pwr_values,
                        const std::map<kxapi::LedState, uint32_t>& attn_values) const;
  void set_bdf_led_state(PciAddress bdf, const LedRegInfo& reg, kxapi::LedPattern pattern) const;
  void send_dell_state(PciAddress device, kxapi::LedPattern pattern) const;
  // These take the manager mutex.
  void set_pattern_by_slot(PciAddress bdf, kxapi::LedPattern pattern);
  void set_pattern_by_path(const std::string& path, kxapi::LedPattern pattern);
  void set_pattern_by_dev(PciAddress bdf, kxapi::LedPattern pattern);
  void forget_dev_path(const std::string& path);
  // These take the lighter mutex.
  void set_special_pattern(PciAddress bdf, kxapi::LedPattern pattern, const LedRegInfo& reg);
  void unset_special_pattern(PciAddress bdf);
  // With the configuration lock held.
  void start_lighter_locked(std::shared_ptr<const LighterTables> tables);
  void stop_lighter_locked();
  void lighter_thread(std::shared_ptr<const LighterTables> tables);

  const std::shared_ptr<KovexHandle> handle_;

  std::mutex config_mutex_;  // set_led_config; the lighter thread's start and stop
  std::thread lighter_;
  std::atomic<bool> running_{false};
  std::atomic<bool> configured_{false};

  mutable std::mutex mutex_;  // settings_, bay_count_ and the three recorded-pattern maps
  LedSettings settings_;
  int32_t bay_count_ = 0;
  std::map<PciAddress, kxapi::LedPattern> slot_patterns_;
  std::map<std::string, kxapi::LedPattern> path_patterns_;
  std::map<PciAddress, kxapi::LedPattern> device_patterns_;

  mutable std::mutex lighter_mutex_;  // active_special_, special_regs_
  std::map<PciAddress, kxapi::LedPattern> active_special_;
  std::map<PciAddress, LedRegInfo> special_regs_;

  const std::map<kxapi::LedPattern, LedStatePair> builtin_pattern_states_;
  const std::map<kxapi::LedType, std::map<kxapi::LedState, uint32_t>> builtin_values_;
  const std::map<kxapi::LedPattern, uint32_t> npem_values_;
};
