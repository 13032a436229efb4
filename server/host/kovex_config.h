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

#include "kovexapi.pb.h"

// Current schema version of config_ver; older records are upgraded, newer refused.
inline constexpr uint32_t KOVEX_CONFIG_VERSION = 4;
// Records last run by a build up to 1.2.2 (any build number) get the
// running-version upgrade of their drive groups.
inline constexpr uint64_t KOVEX_RUNNING_UPGRADE_MAX = 0x1020002ffffull;  // 1.2.2-65535

// ---- the on-drive metadata: a 4096-byte header, then the configuration copy ----
// All numbers little-endian. The header's offsets:
//    0  16  "KovexLabs Magic" and a NUL
//   16   4  legacy configuration length (0)
//   20   4  0
//   24   8  header version (1)
//   32   8  write time, seconds since 1970-01-01 00:00 UTC
//   40   8  uuid_low
//   48   8  uuid_high
//   56   4  length of the configuration bytes
//   60   4  CRC-32 (zlib, initial value 0) of the configuration bytes
//   64   4  CRC-32 of header bytes 0-63
//   68 ...  0 up to byte 4095
inline constexpr size_t KOVEX_META_HEADER_SIZE = 4096;
inline constexpr uint64_t KOVEX_META_CONFIG_OFFSET = 4096;   // of the configuration copy
inline constexpr uint64_t KOVEX_META_CONFIG_MAX = 0x200000;  // 2 MiB
inline constexpr char KOVEX_META_MAGIC[16] = "KovexLabs Magic";
inline constexpr uint64_t KOVEX_META_HEADER_VERSION = 1;

struct KovexMetaHeader {
  bool magic_ok = false;       // the first 16 bytes are the magic text and its NUL
  bool header_crc_ok = false;  // the CRC at 64 matches bytes 0-63
  uint32_t legacy_length = 0;
  uint64_t version = 0;
  uint64_t write_time = 0;
  uint64_t uuid_low = 0;
  uint64_t uuid_high = 0;
  uint32_t config_length = 0;
  uint32_t config_crc = 0;
  uint32_t header_crc = 0;
};

// The 4096 header bytes for a copy of `config` written at `write_time`.
std::string make_meta_header(uint64_t write_time, uint64_t uuid_low, uint64_t uuid_high,
                             std::string_view config);
// Decodes a header; `bytes` shorter than 68 bytes decodes as all zero.
KovexMetaHeader parse_meta_header(std::string_view bytes);
// zlib's CRC-32 with initial value 0.
uint32_t meta_crc32(std::string_view bytes);

class KovexPhysicalDrive;
// The service's drives by guid, in ascending guid order.
using PhysicalDriveMap = std::map<std::string, std::shared_ptr<KovexPhysicalDrive>>;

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
  // drive in parallel. 0, or the negative error of the file write, or the
  // last failing drive's error. A failed file write leaves the old file and
  // touches no drive.
  int save(const PhysicalDriveMap* pds = nullptr);

  // ---- mutators (the caller commits afterwards) ---------------------------------------
  // With pd_id -1 the smallest free id 0-31 (-28 when none is free); another
  // negative id is returned as it is; an id above 31 gives -22; an id whose
  // record holds another guid gives -17 and changes nothing. Returns the id.
  int add_physical_drive(const std::string& guid, int32_t pd_type, uint32_t flags, int32_t pd_id,
                         uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t uuid);
  // 0 with the guid of the PD id's record, -2 when the id has none.
  int get_pd_guid(int32_t pd_id, std::string& guid) const;
  void delete_physical_drive(int32_t pd_id);
  void delete_drive_group(int32_t dg_id);
  void delete_virtual_drive(int32_t dg_id, int32_t vd_id);
  void set_led_config(const kxapi::LedConfig& led);

  // ---- self-encrypting-drive keys ------------------------------------------------------
  // Stores the key scrambled under guid and locking range, replacing an
  // earlier one. 0; -22 (nothing stored) for an empty guid, or when the guid
  // or the stored form is not valid UTF-8, which no saved record may hold.
  int set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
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
