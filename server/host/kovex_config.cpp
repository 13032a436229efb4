/*
 * Loads, upgrades, edits and saves rec_, one protobuf record of drives, drive groups, virtual
 * drives and keys. instance() reads the file under a lock, or starts a new record when there is
 * none, then runs the format upgrade before the running-version upgrade. The mutators change rec_
 * in memory only, so an edit reaches the disk with the next save(). save() raises the epoch,
 * serializes without the plain keys, checks that the bytes parse, writes the file and, when given
 * drives, then writes their copies in parallel.
 */
#include "server/host/kovex_config.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/wire_format_lite.h>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win/win32.h"
#include "server/base/clock.h"
#include "server/base/errors.h"
#include "server/base/ids.h"
#include "server/base/process.h"
#include "server/base/task_group.h"
#include "server/base/version.h"
#include "server/drive/drive_group.h"
#include "server/drive/metadata.h"
#include "server/drive/model_enums.h"
#include "server/drive/physical_drive.h"
#include "server/drive/virtual_drive.h"
#include "server/os/discovery.h"
#include "server/os/os_files.h"

namespace {

// The process-wide holder; read and set only under singleton_lock.
std::shared_ptr<KovexConfig> g_config;

// Replaces the timeout of the drives carried over by the version 3 upgrade step; 120000 ms is two
// minutes.
constexpr uint32_t kLegacyPdTimeoutMs = 120000;
// Stored as the rebuild position of a new drive and the sync position of a group that starts
// without DGF_INIT. Zero cannot serve for this, since a group with DGF_INIT starts at 0.
constexpr uint64_t kNoPosition = ~0ull;
// Drive ids run from 0 to 31; add_physical_drive neither picks nor accepts a higher one.
constexpr int32_t kMaxPds = 32;

// What an administrator does when the file cannot be used: the member drives
// each hold a copy, and starting over would give the drives a new identity.
constexpr const char* kRestoreHint =
    "The service does not start over it with a new configuration: restore the configuration "
    "from the copy on the member drives with \"kovexctl restore config\" while the service is "
    "stopped";

// System messages end in a full stop and a line break, which are cut so that the text fits inside
// a log line: code 5 gives "Access is denied (error 5)" on an English system. When the system has
// no text, n is 0 and the result is "error 5".
std::string windows_error_text(int code) {
  char buf[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof(buf), nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return text + " (error " + std::to_string(code) + ")";
}

// Makes the folders above `path` (a Windows path) that do not exist yet.
void make_parent_folders(const std::string& path) {
  // The search starts at index 3 to step over the drive root "C:\". For C:\a\b\f it creates C:\a
  // and then C:\a\b, parents first; f has no backslash after it and is left alone. A folder that
  // exists makes the call fail, which changes nothing.
  for (size_t p = path.find('\\', 3); p != std::string::npos; p = path.find('\\', p + 1))
    CreateDirectoryA(path.substr(0, p).c_str(), nullptr);
}

// The VD ids of every DG are exactly 0..n-1.
bool vd_ids_contiguous(const kxapi::KovexConfig& rec) {
  // With n entries, finding each of 0..n-1 leaves no room for another id. Ids {0, 2} give n = 2
  // and fail at 1; a group without virtual drives passes.
  for (const auto& [dg_id, dg] : rec.dg_map()) {
    int32_t n = static_cast<int32_t>(dg.virtual_drives_map_size());
    for (int32_t i = 0; i < n; ++i)
      if (!dg.virtual_drives_map().contains(i)) return false;
  }
  return true;
}

bool utf8(const std::string& text) { return google::protobuf::internal::IsStructurallyValidUTF8(text); }

// The first text (by its path: "led_conf.product", "pd_map_v3[3].guid") of
// the encoded record `bytes` of type `d` that is not UTF-8; "" when there is
// none. It reads the wire form with the descriptors alone, so it names
// exactly what a parse of these bytes would refuse.
std::string non_utf8_field(const google::protobuf::Descriptor* d, std::string_view bytes, const std::string& at) {
  using google::protobuf::FieldDescriptor;
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  // One length-delimited field: its number and payload; false at the end.
  auto next = [&in](int* number, std::string* payload) {
    for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
      // Text is written only as length-delimited fields, so numbers are skipped without a look at
      // their descriptor.
      if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        if (!WireFormatLite::SkipField(&in, tag)) return false;
        continue;
      }
      uint32_t len = 0;
      // Cut-off input ends the walk just as the real end does. An empty result therefore means
      // that no bad text was found, not that the bytes are well formed, and save() has a separate
      // message for that case.
      if (!in.ReadVarint32(&len) || !in.ReadString(payload, static_cast<int>(len))) return false;
      *number = WireFormatLite::GetTagFieldNumber(tag);
      return true;
    }
    return false;
  };
  std::map<int, int> seen;  // occurrences of each repeated field so far
  int number = 0;
  std::string payload;
  while (next(&number, &payload)) {
    const FieldDescriptor* f = d->FindFieldByNumber(number);
    if (!f) continue;  // unknown fields are carried as bytes
    std::string name = at.empty() ? f->name() : at + "." + f->name();
    // Counts from 0 for each field number; the count gives the index shown for repeated fields and
    // for map entries whose key is not yet known.
    const int index = seen[number]++;
    if (f->is_repeated() && !f->is_map()) name += "[" + std::to_string(index) + "]";
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (!utf8(payload)) return name;
      continue;
    }
    // Byte fields and packed number arrays are length-delimited as well; they carry no text rule
    // and end here.
    if (f->type() != FieldDescriptor::TYPE_MESSAGE) continue;
    if (!f->is_map()) {
      if (std::string bad = non_utf8_field(f->message_type(), payload, name); !bad.empty()) return bad;
      continue;
    }
    // A map entry: key 1 and value 2; named by its key where it can be shown.
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    // Starts with the entry's position and is replaced once a readable key has been seen, so a
    // string key "x" turns name[0] into name["x"].
    std::string label = name + "[" + std::to_string(index) + "]";
    google::protobuf::io::CodedInputStream entry(reinterpret_cast<const uint8_t*>(payload.data()),
                                                 static_cast<int>(payload.size()));
    std::string value_bytes;
    for (uint32_t tag; (tag = entry.ReadTag()) != 0;) {
      const int field = WireFormatLite::GetTagFieldNumber(tag);
      if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        uint32_t len = 0;
        std::string part;
        if (!entry.ReadVarint32(&len) || !entry.ReadString(&part, static_cast<int>(len))) break;
        if (field == 1) {
          // A key that is not UTF-8 cannot be printed in the log, so its position stands in for
          // it.
          if (!utf8(part)) return name + " key " + std::to_string(index);
          label = name + "[\"" + part + "\"]";
        } else if (field == 2) {
          // Kept until the whole entry is read: the wire form allows the value before the key, and
          // the label needs the key.
          value_bytes = std::move(part);
        }
      } else if (field == 1 && key->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
        uint32_t v = 0;
        if (!entry.ReadVarint32(&v)) break;
        label = name + "[" + std::to_string(static_cast<int32_t>(v)) + "]";
      } else if (field == 1 && key->cpp_type() == FieldDescriptor::CPPTYPE_UINT32) {
        uint32_t v = 0;
        if (!entry.ReadVarint32(&v)) break;
        label = name + "[" + std::to_string(v) + "]";
      } else if (!WireFormatLite::SkipField(&entry, tag)) {
        break;
      }
    }
    // An entry without a value leaves value_bytes empty, which passes as valid text and as an
    // empty message.
    if (value->type() == FieldDescriptor::TYPE_STRING && !utf8(value_bytes)) return label;
    if (value->type() == FieldDescriptor::TYPE_MESSAGE)
      if (std::string bad = non_utf8_field(value->message_type(), value_bytes, label); !bad.empty()) return bad;
  }
  return {};
}

// A drive copy to write: the PD id for the logs and the drive's region write.
struct CopyTarget {
  int32_t pd_id;
  std::function<int(int region, const void* buf, uint64_t len)> write_region;
};

// One job per drive, all in parallel; each writes the header, then the copy.
// The last nonzero job result in job order, or 0.
int write_drive_copies(std::vector<CopyTarget> targets, const KovexMetaHeader& header,
                       const std::string& bytes) {
  // The jobs hold references to header and bytes, so this function must not return before
  // tasks.wait() has seen them all finish.
  TaskGroup tasks;
  for (auto& t : targets) {
    tasks.add([t = std::move(t), &header, &bytes]() -> int {
      // A failed header write ends this drive's job before its config region is touched. The other
      // drives' jobs go on regardless.
      int rc = t.write_region(KOVEX_META_HEADER, &header, sizeof(header));
      if (rc < 0) {
        spdlog::error("Failed to write meta header to PD{} ", t.pd_id);
        return rc;
      }
      rc = t.write_region(KOVEX_META_CONFIG, bytes.data(), bytes.size());
      if (rc < 0)
        spdlog::error("Failed to write config to PD{} ", t.pd_id);
      else
        spdlog::debug("PD{}: metadata updated successfully", t.pd_id);
      return rc;
    });
  }
  int rc = tasks.wait();
  if (rc < 0) spdlog::error("Failed to write config to metadata");
  return rc;
}

}  // namespace

// ---- load --------------------------------------------------------------------------------

std::shared_ptr<KovexConfig> KovexConfig::instance() {
  // Held for the whole load, so that two first callers cannot both read the file or create two
  // identities. Later callers get the same object.
  std::lock_guard g(*singleton_lock);
  const std::string path = get_config_path();
  if (g_config) return g_config;

  // Needed before anything is read or created, since the record is stamped with this version and
  // compared against it. A negative result gives the caller a null pointer and leaves g_config
  // unset, so a later call tries again.
  int64_t running = parse_running_version();
  if (running < 0) return {};

  std::string bytes;
  int rc = read_file(path, bytes, false);
  // A fresh installation may lack the conf folder as well.
  const bool missing = rc == -static_cast<int>(ERROR_FILE_NOT_FOUND) ||
                       rc == -static_cast<int>(ERROR_PATH_NOT_FOUND);
  // read_file reports failure as a negated Windows error code. Only the two not-found codes count
  // as a new installation; an access error, for example, must not lead to a new record over an
  // existing file.
  if (rc < 0 && !missing) {
    spdlog::error("Failed to open config file {}: {}", path, windows_error_text(-rc));
    return {};
  }

  // Set before the record is complete, which other callers of instance() cannot see while the lock
  // is held. Each failure from here on goes through fail(), which clears it again; otherwise the
  // next call would return a half-loaded configuration.
  g_config = std::make_shared<KovexConfig>();
  process_cleaner->add([] { g_config.reset(); });
  auto fail = [] {
    g_config.reset();
    return std::shared_ptr<KovexConfig>();
  };
  kxapi::KovexConfig& rec = g_config->rec_;

  if (missing) {
    // A new record is created at the current format, so it needs no upgrade. Its epoch of 0
    // becomes 1 in the save() below, which is the first value to reach the file.
    rec.set_config_ver(KOVEX_CONFIG_VERSION);
    rec.set_kovex_ver(static_cast<uint64_t>(running));
    rec.set_config_epoch(0);
    rec.set_uuid_low(make_random_id());
    rec.set_uuid_high(make_random_id());
    make_parent_folders(path);
    g_config->save();
  } else if (bytes.empty()) {
    // An empty file is what an interrupted or failed write leaves; taking it
    // for "no configuration" would give the drive set a new identity.
    spdlog::error(
        "Kovex config file {} is empty. {}. When no member drive holds a copy, remove the empty file: "
        "the service then starts with a new configuration",
        path, kRestoreHint);
    return fail();
  } else {
    if (!rec.ParseFromString(bytes)) {
      spdlog::error("Invalid Kovex config file: {}", path);
      spdlog::error("{}", kRestoreHint);
      return fail();
    }
    if (rec.config_ver() < KOVEX_CONFIG_VERSION) {
      spdlog::info("Detected config of previous version; upgrade config...");
      // Leaves config_ver untouched, so the error text can still name the old version. The new
      // number is set only after success, and save() then makes the upgrade permanent.
      if (!g_config->upgrade_config()) {
        spdlog::error("Failed to upgrade config from version {} to {}", rec.config_ver(),
                      KOVEX_CONFIG_VERSION);
        return fail();
      }
      rec.set_config_ver(KOVEX_CONFIG_VERSION);
      g_config->save();
      spdlog::info("KOVEX config upgrade done");
    } else if (rec.config_ver() > KOVEX_CONFIG_VERSION) {
      spdlog::error("Detected config of newer version; abort...");
      return fail();
    } else if (rec.uuid_low() == 0 && rec.uuid_high() == 0) {
      // Reaches the file with the next save.
      rec.set_uuid_low(make_random_id());
      rec.set_uuid_high(make_random_id());
    }
    // Runs after the format upgrade, on a record already in its current shape. kovex_ver is raised
    // only after upgrade_running_version(), because that method reads the old value to decide
    // whether it applies. A record from a newer release keeps its higher number.
    if (rec.kovex_ver() < static_cast<uint64_t>(running)) {
      spdlog::info("Detected old Kovex version {}; upgrade Kovex version to v{}...",
                   version_to_string(rec.kovex_ver()), version_to_string(running));
      g_config->upgrade_running_version();
      rec.set_kovex_ver(static_cast<uint64_t>(running));
      g_config->save();
      spdlog::info("KOVEX running version upgrade done");
    }
  }
  spdlog::info("Config UUID: {}", g_config->uuid_string());
  return g_config;
}

std::string KovexConfig::uuid_string() const { return ::uuid_string(rec_.uuid_low(), rec_.uuid_high()); }

// Applies the steps in ascending order, each guarded by the version the record started with:
// version 0 runs all four, version 3 only the last. Returns false, with nothing changed, when the
// checks at the top fail. The caller sets config_ver.
bool KovexConfig::upgrade_config() {
  const uint32_t ver = rec_.config_ver();
  // Check first, so that a record that cannot be upgraded stays as it was.
  if (ver < 2 && !vd_ids_contiguous(rec_)) return false;
  if (ver < 3) {
    // The version 3 step fetches these records with at(), which needs the key to be present.
    for (const auto& [id, guid] : rec_.pd_id_map())
      if (!rec_.pd_map().contains(guid)) return false;
  }

  // Lays the virtual drives end to end in id order: sizes 100, 50 and 200 get offsets 0, 100 and
  // 150. The contiguity check above matters here, as vds[i] would insert an empty drive for a
  // missing id.
  if (ver < 1) {
    for (auto& [dg_id, dg] : *rec_.mutable_dg_map()) {
      uint64_t sum = 0;
      auto& vds = *dg.mutable_virtual_drives_map();
      for (int32_t i = 0; i < static_cast<int32_t>(vds.size()); ++i) {
        vds[i].set_block_offset(sum);
        sum += vds[i].block_num();
      }
    }
  }
  if (ver < 2) {
    for (auto& [dg_id, dg] : *rec_.mutable_dg_map()) {
      auto& vds = *dg.mutable_virtual_drives_map();
      for (int32_t i = 0; i < static_cast<int32_t>(vds.size()); ++i) vds[i].set_cache_dg_vd_id(-1);
    }
    rec_.set_uuid_low(make_random_id());
    rec_.set_uuid_high(make_random_id());
  }
  // Joins the id-to-guid map and the guid-keyed records into one map keyed by id. The records are
  // copied, so pd_map stays filled, and upgrade_running_version() still looks drives up there.
  if (ver < 3) {
    for (const auto& [id, guid] : rec_.pd_id_map()) {
      kxapi::PhysicalDriveConfig pd = rec_.pd_map().at(guid);
      pd.set_flags(pd.flags() | kxapi::PDF_NO_METADATA);
      pd.set_timeout_ms(kLegacyPdTimeoutMs);
      pd.set_pd_type(kxapi::PDT_NVME_PCI);
      pd.set_guid(guid);
      (*rec_.mutable_pd_map_v3())[id] = std::move(pd);
    }
    for (auto& [dg_id, dg] : *rec_.mutable_dg_map()) {
      // An initialization that has moved past position 0 becomes a background one; a group still
      // at 0, or not initializing, gets the default type.
      bool background = (dg.flags() & kxapi::DGF_INIT) && dg.sync_pos() != 0;
      dg.set_init_type(background ? kxapi::DGIT_BACKGROUND : kxapi::DGIT_DEFAULT);
    }
  }
  if (ver < 4) {
    // Map order is key order only for our own walk; take the ids ascending.
    std::map<int32_t, kxapi::PhysicalDriveConfig*> pds;
    for (auto& [id, pd] : *rec_.mutable_pd_map_v3()) pds[id] = &pd;
    for (auto& [id, pd] : pds) pd->set_uuid(make_unique_id(UID_KIND_PD));
    std::map<int32_t, kxapi::DriveGroupConfig*> dgs;
    for (auto& [id, dg] : *rec_.mutable_dg_map()) dgs[id] = &dg;
    for (auto& [id, dg] : dgs) {
      dg->set_uuid(make_unique_id(UID_KIND_DG));
      auto& vds = *dg->mutable_virtual_drives_map();
      std::map<int32_t, kxapi::VirtualDriveConfig*> ordered;
      for (auto& [vd_id, vd] : vds) ordered[vd_id] = &vd;
      for (auto& [vd_id, vd] : ordered) vd->set_uuid(make_unique_id(UID_KIND_VD));
    }
  }
  return true;
}

// Prepares redundant groups for a newer running version: unfinished passes start again and healthy
// groups are marked dirty. It does nothing when the stored version is above
// KOVEX_RUNNING_UPGRADE_MAX, and it does not save.
void KovexConfig::upgrade_running_version() {
  if (rec_.kovex_ver() > KOVEX_RUNNING_UPGRADE_MAX) return;
  std::map<int32_t, kxapi::DriveGroupConfig*> dgs;
  for (auto& [id, dg] : *rec_.mutable_dg_map()) dgs[id] = &dg;
  constexpr uint32_t kSkip = kxapi::DGF_INCONSISTENT | kxapi::DGF_RESCUE | kxapi::DGF_ZERO_INIT;
  constexpr uint32_t kUnhealthy = kxapi::PDF_ERROR | kxapi::PDF_DISABLED | kxapi::PDF_DEGRADED;
  for (auto& [id, dg] : dgs) {
    // RAID0 holds no redundancy to bring back in step, and groups with one of the kSkip flags keep
    // their flags and position.
    if (dg->mode() == kxapi::DGM_RAID0 || (dg->flags() & kSkip)) continue;
    // The pass restarts from the beginning, and the group needs no dirty mark on top of it.
    if (dg->flags() & (kxapi::DGF_INIT | kxapi::DGF_RESYNC)) {
      dg->set_sync_pos(0);
      continue;
    }
    // Copied into an ordered map so that the members are checked by ascending position; the first
    // failure ends the check.
    std::map<int32_t, std::string> members(dg->physical_drives_map().begin(),
                                           dg->physical_drives_map().end());
    bool all_good = true;
    for (const auto& [pos, guid] : members) {
      auto it = rec_.pd_map().find(guid);
      if (it == rec_.pd_map().end() || (it->second.flags() & kUnhealthy)) {
        all_good = false;
        break;
      }
      std::string devpath;
      // A drive counts as absent only when both lookups return nonzero; the second is not made
      // when the first succeeds.
      if (find_nvme_devpath_by_nqn(guid, devpath, true) != 0 &&
          find_nvme_devpath_by_nqn(guid, devpath, false) != 0) {
        spdlog::warn("Not found guid: {}", guid);
        all_good = false;
        break;
      }
    }
    // One unhealthy, unknown or absent member leaves the group's flags as they were. A group
    // without members also gets the mark, since nothing turned all_good off.
    if (all_good) dg->set_flags(dg->flags() | kxapi::DGF_DIRTY);
  }
}

// ---- save --------------------------------------------------------------------------------

std::string KovexConfig::first_non_utf8_field(const google::protobuf::Message& record) {
  // Serializes first, so a record is judged by the same encoded form that save() checks.
  return non_utf8_field(record.GetDescriptor(), record.SerializeAsString(), "");
}

bool KovexConfig::serialize_for_save(std::string* out) {
  // The keys stay in memory only: empty the fields around the serialization
  // rather than copying a record of up to 2 MiB.
  std::vector<std::pair<kxapi::PhysicalDriveConfig*, std::string>> held;
  auto hold = [&](kxapi::PhysicalDriveConfig& pd) {
    // The key is moved out and remembered with its drive. The pointers stay valid because no drive
    // is added or erased before the keys go back.
    if (!pd.sed_key().empty()) held.emplace_back(&pd, std::move(*pd.mutable_sed_key()));
    pd.clear_sed_key();
  };
  for (auto& [id, pd] : *rec_.mutable_pd_map_v3()) hold(pd);
  for (auto& [guid, pd] : *rec_.mutable_pd_map()) hold(pd);
  // The result is kept rather than returned at once: the keys must be put back after a failure
  // too, or the running service would lose them.
  bool ok = rec_.SerializeToString(out);
  for (auto& [pd, key] : held) *pd->mutable_sed_key() = std::move(key);
  return ok;
}

// Returns 0 or a negative error. Without pds only the file is written. A drive failure comes after
// the file is already in place, so file_saved lets the caller tell "file written, a drive copy
// failed" from "nothing written".
int KovexConfig::save(const PhysicalDriveMap* pds, bool* file_saved) {
  if (file_saved) *file_saved = false;
  const std::string path = get_config_path();
  // Raised before serialization, so the file and the drive copies of one save carry the same
  // epoch. A save that fails still uses up its number.
  rec_.set_config_epoch(rec_.config_epoch() + 1);
  std::string bytes;
  if (!serialize_for_save(&bytes)) {
    spdlog::error("Failed to serialize config");
    return -kovex::KX_EIO;
  }
  // Nothing is written that the next start could not read back: a text
  // that is not UTF-8 encodes, but makes the whole record fail to parse.
  if (kxapi::KovexConfig back; !back.ParseFromString(bytes)) {
    const std::string field = non_utf8_field(rec_.GetDescriptor(), bytes, "");
    spdlog::error("Failed to serialize config: {}; the file and the drive copies are left as they are",
                  field.empty() ? std::string("the record does not decode")
                                : "the text of " + field + " is not UTF-8");
    return -kovex::KX_EIO;
  }
  // The file holds the scrambled keys: readable by its owner only.
  int rc = write_file(path, bytes, /*owner_only=*/true);
  if (rc < 0) {
    spdlog::error("Failed to write config to file {}", path);
    return rc;
  }
  if (file_saved) *file_saved = true;
  if (!pds) return 0;

  // Built from the very bytes that follow it to the drives, so header and copy must come from the
  // same serialization.
  const KovexMetaHeader header = make_meta_header(rec_.uuid_low(), rec_.uuid_high(), bytes,
                                                  static_cast<uint64_t>(kovex::epoch_seconds()));
  std::vector<CopyTarget> targets;
  for (const auto& [guid, pd] : *pds) {
    // No copy goes to fake drives, to drives whose state has no metadata, or to those flagged
    // PDF_NO_METADATA. The version 3 upgrade step sets that flag on the records it carries over.
    if (!pd || pd->pd_type == kxapi::PDT_FAKE || !pd_state_has_metadata(pd->state) ||
        (pd->flags & kxapi::PDF_NO_METADATA))
      continue;
    targets.push_back({static_cast<int32_t>(pd->pd_id), [pd](int region, const void* buf, uint64_t len) {
                         return pd->write_metadata_region(region, buf, len);
                       }});
  }
  return write_drive_copies(std::move(targets), header, bytes);
}

// ---- mutators ----------------------------------------------------------------------------

int KovexConfig::add_physical_drive(const std::string& guid, int32_t pd_type, uint32_t flags,
                                    int32_t pd_id, uint32_t timeout_ms, uint64_t restricted_nr_sects,
                                    uint64_t uuid) {
  // Returns the id used, or a negative error with the record unchanged. Adding a guid again under
  // its own id rewrites the existing entry.
  auto& pds = *rec_.mutable_pd_map_v3();
  // -1 asks for the lowest free id: with 0, 1 and 3 taken the drive gets 2. With all 32 taken the
  // result is -KX_ENOSPC.
  if (pd_id == -1) {
    for (int32_t id = 0; id < kMaxPds && pd_id < 0; ++id)
      if (!pds.contains(id)) pd_id = id;
    if (pd_id < 0) return -kovex::KX_ENOSPC;
  } else if (pd_id < 0) {
    // Any other negative id is taken as an error the caller already has, and is handed straight
    // back.
    return pd_id;
  } else if (pd_id >= kMaxPds) {
    return -kovex::KX_EINVAL;
  } else if (auto it = pds.find(pd_id); it != pds.end() && it->second.guid() != guid) {
    // The id belongs to another drive: taking it over would lose that drive.
    return -kovex::KX_EEXIST;
  }
  kxapi::PhysicalDriveConfig& pd = pds[pd_id];
  // A caller passes a nonzero uuid to keep a drive's identity; 0 asks for a new one, even when the
  // entry existed before.
  pd.set_uuid(uuid != 0 ? uuid : make_unique_id(UID_KIND_PD));
  pd.set_pd_id(pd_id);
  pd.set_dg_id(-1);
  pd.set_guid(guid);
  pd.set_flags(flags);
  pd.set_rebuild_pos(kNoPosition);
  pd.set_pd_type(static_cast<kxapi::PhysicalDriveType>(pd_type));
  pd.set_timeout_ms(timeout_ms);
  pd.set_restricted_nr_sects(restricted_nr_sects);
  // Range 0 supplies the drive's key. get_sed_key() returns it unscrambled, which is why
  // serialize_for_save() keeps this field out of the saved bytes.
  if (has_sed_key(guid, 0)) pd.set_sed_key(get_sed_key(guid, 0));
  return pd_id;
}

int KovexConfig::get_pd_guid(int32_t pd_id, std::string& guid) const {
  auto it = rec_.pd_map_v3().find(pd_id);
  if (it == rec_.pd_map_v3().end()) return -kovex::KX_ENOENT;
  guid = it->second.guid();
  return 0;
}

namespace {

// The PD record of a live drive, or null.
kxapi::PhysicalDriveConfig* pd_record(kxapi::KovexConfig& rec, const KovexPhysicalDrive& pd) {
  auto it = rec.mutable_pd_map_v3()->find(static_cast<int32_t>(pd.pd_id));
  return it == rec.mutable_pd_map_v3()->end() ? nullptr : &it->second;
}

// Copies the fields that change at run time and leaves identity, such as uuid and guid, alone. A
// drive without a record is skipped, not added.
void copy_drive_state(kxapi::KovexConfig& rec, const KovexPhysicalDrive& pd) {
  if (auto* r = pd_record(rec, pd)) {
    r->set_dg_id(pd.dg_id);
    r->set_flags(pd.flags);
    r->set_rebuild_pos(pd.rebuild_pos);
    r->set_timeout_ms(pd.timeout_ms);
  }
}

// Rewrites positions 0..n-1 of the member list and each member's record;
// positions beyond n are left as they are.
void copy_members(kxapi::KovexConfig& rec, kxapi::DriveGroupConfig& dg,
                  const std::vector<std::shared_ptr<KovexPhysicalDrive>>& members) {
  for (size_t i = 0; i < members.size(); ++i) {
    (*dg.mutable_physical_drives_map())[static_cast<int32_t>(i)] = members[i]->guid;
    // The record takes the dg_id the live drive holds at this moment, so a member must be assigned
    // to its group before this call.
    copy_drive_state(rec, *members[i]);
  }
}

// Usable blocks for n members of b blocks each. With n = 4 and b = 1000: RAID0 gives 4000, RAID1
// 1000, RAID10 2000, RAID5 3000 and RAID6 2000. The n tests keep the unsigned subtraction from
// wrapping round to a huge size.
uint64_t group_block_num(int32_t mode, uint64_t n, uint64_t b) {
  switch (mode) {
    case kxapi::DGM_RAID0: return n * b;
    case kxapi::DGM_RAID1: return b;
    // Halves b before multiplying, so an odd block on each member is dropped: n = 4 and b = 1001
    // still give 2000.
    case kxapi::DGM_RAID10: return n * (b / 2);
    case kxapi::DGM_RAID5: return n >= 1 ? (n - 1) * b : 0;
    case kxapi::DGM_RAID6: return n >= 2 ? (n - 2) * b : 0;
    default: return 0;  // no other mode reaches here
  }
}

}  // namespace

void KovexConfig::update_physical_drive(const KovexPhysicalDrive& pd) { copy_drive_state(rec_, pd); }

void KovexConfig::set_pd_slot(const KovexPhysicalDrive& pd) {
  if (auto* r = pd_record(rec_, pd)) {
    // Splits the address at bit 24: 0x01020304 is stored as 0x01 here and 0x020304 in the next
    // field.
    r->set_backup_slot_domain(static_cast<uint32_t>(pd.slot_address >> 24) & 0xff);
    r->set_backup_slot_bdf(static_cast<uint32_t>(pd.slot_address) & 0xffffff);
  }
}

void KovexConfig::delete_physical_drive(int32_t pd_id) { rec_.mutable_pd_map_v3()->erase(pd_id); }

// Creates the group under the lowest free id and returns a reference into rec_, which deleting
// that group makes invalid.
const kxapi::DriveGroupConfig& KovexConfig::add_drive_group(
    int32_t mode, int32_t init_type, const std::vector<std::shared_ptr<KovexPhysicalDrive>>& members) {
  auto& dgs = *rec_.mutable_dg_map();
  int32_t dg_id = 0;
  while (dgs.contains(dg_id)) ++dg_id;

  // Starts at the maximum so that the first member always lowers it; an empty list must start at
  // 0, or the group would get an enormous size.
  uint64_t smallest = members.empty() ? 0 : ~0ull;
  bool rotational = false;
  for (const auto& m : members) {
    smallest = std::min(smallest, m->usable_sectors);
    rotational = rotational || m->is_rotational();
  }
  const uint64_t n = members.size();
  // The smallest member sets the size for all, in units of 8 sectors rounded down: 80007 and 96000
  // sectors give b = 10000, and three such members in RAID5 give 20000 blocks.
  const uint64_t b = smallest / 8;

  kxapi::DriveGroupConfig& dg = dgs[dg_id];
  dg.set_uuid(make_unique_id(UID_KIND_DG));
  dg.set_dg_id(dg_id);
  dg.set_mode(static_cast<kxapi::DriveGroupMode>(mode));
  dg.set_block_num(group_block_num(mode, n, b));
  dg.set_rebuild_speed(rotational ? kxapi::RBS_LOW : kxapi::RBS_HIGH);
  dg.set_init_type(static_cast<kxapi::DriveGroupInitType>(init_type));
  // These groups start without an initialization pass. The others get DGF_INIT and position 0, so
  // their pass begins at the start.
  if (mode == kxapi::DGM_RAID0 || init_type == kxapi::DGIT_FORCE_CLEAN) {
    dg.set_flags(kxapi::DGF_SKIP_HEAD_STRIPE);
    dg.set_sync_pos(kNoPosition);
  } else {
    dg.set_flags(kxapi::DGF_SKIP_HEAD_STRIPE | kxapi::DGF_INIT);
    dg.set_sync_pos(0);
  }
  copy_members(rec_, dg, members);
  return dg;
}

// Takes over run-time state from the live group; mode, size and uuid stay as created. An unknown
// group is ignored, so a late update cannot bring back a deleted one.
void KovexConfig::update_drive_group(const KovexDriveGroup& dg) {
  auto it = rec_.mutable_dg_map()->find(static_cast<int32_t>(dg.dg_id));
  if (it == rec_.mutable_dg_map()->end()) return;
  kxapi::DriveGroupConfig& r = it->second;
  r.set_flags(dg.flags);
  r.set_rebuild_speed(static_cast<kxapi::RebuildSpeed>(dg.rebuild_speed));
  r.set_sync_pos(dg.sync_pos);
  copy_members(rec_, r, dg.members);
}

void KovexConfig::delete_drive_group(int32_t dg_id) { rec_.mutable_dg_map()->erase(dg_id); }

const kxapi::VirtualDriveConfig& KovexConfig::add_virtual_drive(const KovexDriveGroup& dg,
                                                                uint64_t block_offset,
                                                                uint64_t block_num) {
  // operator[] adds an empty group when dg_id is unknown, so the group must already be in the
  // record.
  auto& vds = *(*rec_.mutable_dg_map())[static_cast<int32_t>(dg.dg_id)].mutable_virtual_drives_map();
  int32_t vd_id = 0;
  while (vds.contains(vd_id)) ++vd_id;
  // The serial depends on the new id and the size, and it also ends the NQN, so it is made before
  // the entry is filled.
  const std::string serial = dg.make_vd_serial(vd_id, block_num);
  kxapi::VirtualDriveConfig& vd = vds[vd_id];
  vd.set_uuid(make_unique_id(UID_KIND_VD));
  vd.set_dg_id(static_cast<int32_t>(dg.dg_id));
  vd.set_vd_id(vd_id);
  vd.set_block_offset(block_offset);
  vd.set_block_num(block_num);
  vd.set_nqn(std::string(KOVEX_VD_NQN_PREFIX) + KOVEX_VD_MODEL + serial);
  vd.set_model(KOVEX_VD_MODEL);
  vd.set_serial(serial);
  vd.set_fw_rev(KOVEX_VD_FW_REV);
  vd.set_cache_dg_vd_id(-1);
  return vd;
}

// Updates only the cache link and the exported state, and ignores a group or drive that is no
// longer in the record.
void KovexConfig::update_virtual_drive(const KovexVirtualDrive& vd) {
  auto dg = rec_.mutable_dg_map()->find(static_cast<int32_t>(vd.dg_id));
  if (dg == rec_.mutable_dg_map()->end()) return;
  auto it = dg->second.mutable_virtual_drives_map()->find(static_cast<int32_t>(vd.vd_id));
  if (it == dg->second.mutable_virtual_drives_map()->end()) return;
  const KovexVirtualDrive* cache = vd.cache_vd;
  // Packs the cache drive's two ids into one number, group in the upper 16 bits: group 2, drive 3
  // gives 131075. -1 means no cache drive.
  it->second.set_cache_dg_vd_id(cache ? static_cast<int32_t>(cache->dg_id << 16 | cache->vd_id) : -1);
  it->second.set_exported(vd.exported != 0);
}

void KovexConfig::delete_virtual_drive(int32_t dg_id, int32_t vd_id) {
  auto it = rec_.mutable_dg_map()->find(dg_id);
  if (it != rec_.mutable_dg_map()->end()) it->second.mutable_virtual_drives_map()->erase(vd_id);
}

void KovexConfig::set_led_config(const kxapi::LedConfig& led) { *rec_.mutable_led_conf() = led; }

// ---- self-encrypting-drive keys ------------------------------------------------------------

std::string KovexConfig::scramble_sed_key(std::string_view key, std::string_view guid) {
  // XORs the key with the guid read backwards and repeated: for guid "AB" bytes 0, 1 and 2 meet
  // 'B', 'A' and 'B'. Applying it again with the same guid restores the key, so storing and
  // reading share this method.
  std::string out(key);
  const size_t len = guid.size();
  // Avoids the modulo by zero below; the key then comes back unchanged.
  if (len == 0) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ guid[len - 1 - (i % len)]);
  return out;
}

bool KovexConfig::can_store_sed_key(const std::string& guid, const std::string& key) {
  // A text field that is not UTF-8 makes the whole record unreadable.
  return !guid.empty() && utf8(guid) && utf8(scramble_sed_key(key, guid));
}

// Checks before it touches the maps, so a refused key leaves no empty entry behind. An existing
// key for the same range is replaced. A drive record's own sed_key copy is not updated here.
int KovexConfig::set_sed_key(const std::string& guid, uint32_t range, const std::string& key) {
  if (!can_store_sed_key(guid, key)) return -kovex::KX_EINVAL;
  auto& ranges = *(*rec_.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key();
  ranges[range] = scramble_sed_key(key, guid);
  return 0;
}

// An absent key gives an empty string, which a stored empty key would give too; has_sed_key()
// tells the two apart.
std::string KovexConfig::get_sed_key(const std::string& guid, uint32_t range) const {
  if (!has_sed_key(guid, range)) return {};
  return scramble_sed_key(rec_.sed_conf().key_map().at(guid).range_key().at(range), guid);
}

bool KovexConfig::has_sed_key(const std::string& guid, uint32_t range) const {
  auto it = rec_.sed_conf().key_map().find(guid);
  return it != rec_.sed_conf().key_map().end() && it->second.range_key().contains(range);
}

void KovexConfig::delete_sed_key(const std::string& guid, uint32_t range) {
  // mutable_sed_conf() would create the section if it were absent, so a delete without keys
  // returns first.
  if (!rec_.has_sed_conf()) return;
  auto& keys = *rec_.mutable_sed_conf()->mutable_key_map();
  auto it = keys.find(guid);
  if (it == keys.end()) return;
  it->second.mutable_range_key()->erase(range);
  // Removes the drive's entry together with its last range, so that no guid stays in the record
  // without a key.
  if (it->second.range_key().empty()) keys.erase(it);
}
