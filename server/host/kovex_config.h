#pragma once
// KovexConfig: the live configuration of the server. It holds the persisted
// record kxapi::KovexConfig (generated classes are final, so it is held, not
// derived from) together with the load and upgrade, the save to
// conf\kovex.conf and to every eligible member drive, the mutators that copy
// the drive model into the record, and the stored self-encrypting-drive keys.
//
// One instance per process, made and loaded by KovexConfig::instance under
// singleton_lock. It has no lock of its own: every reader and writer holds
// the service mutex (during start-up, before the service exists, only the
// run function's thread uses it).
//
// Callers read the record through the instance: cfg->pd_map_v3(), cfg->rec().
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kovexapi.pb.h"

// Current schema version of config_ver; older records are upgraded, newer refused.
inline constexpr uint32_t KOVEX_CONFIG_VERSION = 4;
// Records last run by a build up to 1.2.2 (any build number) get the
// running-version upgrade of their drive groups.
inline constexpr uint64_t KOVEX_RUNNING_UPGRADE_MAX = 0x1020002ffffull;  // 1.2.2-65535

class KovexPhysicalDrive;
class KovexDriveGroup;
class KovexVirtualDrive;
// The service's drives by guid, in ascending guid order (as the storage model names it).
using PhysicalDriveMap = std::map<std::string, std::shared_ptr<KovexPhysicalDrive>>;

// The NQN of every new VD: this prefix, the model text and the VD's serial.
inline constexpr const char* KOVEX_VD_NQN_PREFIX = "nqn.2020-05.com.tessavolt:";
inline constexpr const char* KOVEX_VD_MODEL = "SER0001";
inline constexpr const char* KOVEX_VD_FW_REV = "0.01";

class KovexConfig {
 public:
  KovexConfig() = default;
  KovexConfig(const KovexConfig&) = delete;
  KovexConfig& operator=(const KovexConfig&) = delete;

  // The loaded process-wide instance, made on the first call; empty when the
  // configuration cannot be used (the reason is logged). A missing file
  // starts a new configuration; an empty or unreadable one stops the start.
  static std::shared_ptr<KovexConfig> instance();

  // ---- the record ------------------------------------------------------------------
  kxapi::KovexConfig& rec() { return rec_; }
  const kxapi::KovexConfig& rec() const { return rec_; }
  kxapi::KovexConfig* operator->() { return &rec_; }
  const kxapi::KovexConfig* operator->() const { return &rec_; }

  // ---- load and upgrade --------------------------------------------------------------
  // Brings a record of config_ver 0-3 up to version 4 (the caller then sets
  // config_ver). False, with the record unchanged, when a DG's VD ids are not
  // 0..n-1 or a legacy id names a guid without a legacy record.
  bool upgrade_config();
  // Drive groups written by builds up to 1.2.2 (kovex_ver <= 1.2.2-65535): a
  // pending initialisation or resync restarts at 0; a group whose members
  // are healthy and present is marked dirty. The caller then sets kovex_ver.
  void upgrade_running_version();
  // The 36-character identity text of uuid_low and uuid_high.
  std::string uuid_string() const;

  // ---- save ----------------------------------------------------------------------------
  // Raises config_epoch, then replaces conf\kovex.conf (readable by its
  // owner only) with the record's serialization (sed_key fields empty) and,
  // with a drive map, writes the header and the copy to every eligible
  // drive in parallel: not a fake drive, in a state that carries metadata
  // and without PDF_NO_METADATA. 0, or the negative error of the file write, or the
  // last failing drive's error; `file_saved` tells the file's outcome apart.
  // A failed file write leaves the old file and touches no drive. A record
  // that would not decode again (a text that is not UTF-8) is not written at
  // all: -5, logged with the field that holds it.
  int save(const PhysicalDriveMap* pds = nullptr, bool* file_saved = nullptr);
  // The path of the first text of a record that is not UTF-8
  // ("led_conf.product", "pd_map_v3[3].guid"); "" when every text is.
  static std::string first_non_utf8_field(const google::protobuf::Message& record);

  // ---- mutators (the caller commits afterwards) ---------------------------------------
  // With pd_id -1 the smallest free id 0-31 (-28 when none is free); another
  // negative id is returned as it is; an id above 31 gives -22; an id whose
  // record holds another guid gives -17 and changes nothing. Returns the id.
  int add_physical_drive(const std::string& guid, int32_t pd_type, uint32_t flags, int32_t pd_id,
                         uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t uuid);
  // 0 with the guid of the PD id's record, -2 when the id has none.
  int get_pd_guid(int32_t pd_id, std::string& guid) const;
  // The drive's dg_id, flags, rebuild_pos and timeout_ms into its record.
  void update_physical_drive(const KovexPhysicalDrive& pd);
  // The PCI domain and bus/device/function of the drive's slot into its record.
  void set_pd_slot(const KovexPhysicalDrive& pd);
  void delete_physical_drive(int32_t pd_id);

  // A new record at the first free DG id (the caller keeps the limit of four)
  // sized from the members; each member's record is refreshed from its drive.
  // The reference stays valid until the group's record is erased.
  const kxapi::DriveGroupConfig& add_drive_group(
      int32_t mode, int32_t init_type, const std::vector<std::shared_ptr<KovexPhysicalDrive>>& members);
  // flags, rebuild_speed, sync_pos and the member list of the group, and
  // every member's record.
  void update_drive_group(const KovexDriveGroup& dg);
  void delete_drive_group(int32_t dg_id);

  // A new record at the group's first free VD id (the caller keeps the limit
  // of eight). Valid until the VD's record is erased.
  const kxapi::VirtualDriveConfig& add_virtual_drive(const KovexDriveGroup& dg, uint64_t block_offset,
                                                     uint64_t block_num);
  // The stripe-cache link and the exported mark of the VD.
  void update_virtual_drive(const KovexVirtualDrive& vd);
  void delete_virtual_drive(int32_t dg_id, int32_t vd_id);

  void set_led_config(const kxapi::LedConfig& led);

  // ---- self-encrypting-drive keys ------------------------------------------------------
  // Stores the key scrambled under guid and locking range, replacing an
  // earlier one. 0; -22 (nothing stored) for an empty guid, or when the guid
  // or the stored form is not valid UTF-8, which no saved record may hold.
  int set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
  // Whether set_sed_key would store this key for this guid.
  static bool can_store_sed_key(const std::string& guid, const std::string& key);
  // The plain key, or an empty text when none is stored.
  std::string get_sed_key(const std::string& guid, uint32_t range) const;
  bool has_sed_key(const std::string& guid, uint32_t range) const;
  // Removes one key; a guid left without keys loses its entry.
  void delete_sed_key(const std::string& guid, uint32_t range);
  // The stored form: key byte i exclusive-or guid byte L-1-(i mod L), L the
  // guid's length. Its own inverse. An empty guid leaves the key as it is.
  static std::string scramble_sed_key(std::string_view key, std::string_view guid);

 private:
  // The record's bytes as every saved copy holds them (no sed_key values).
  bool serialize_for_save(std::string* out);

  kxapi::KovexConfig rec_;
};
