// The stripe-cache attribute of a virtual drive: another virtual drive of the
// system put in front of it as a write cache, or taken away. The cache device
// itself is a device-mapper construction of the storage model.
#include <spdlog/spdlog.h>

#include <sstream>

#include "server/drive/model_enums.h"
#include "server/handlers/handler_util.h"
#include "server/os/os_files.h"

namespace {

using C = grpc::StatusCode;

// Puts another virtual drive in front of a drive as its stripe cache, or takes it away when the
// value is "none". The handler holds the service mutex throughout and changes nothing until its
// checks have passed. A pairing is kept in four places that must agree: cache_vd on the served
// drive, cached_vd on the cache, and the maps cached_vds and vd_caches. Both successful paths then
// update the served drive's configuration record and commit it.
inline constexpr uint64_t kMinStripeCacheBytes = 1073741824ull;

std::string vd_name(int64_t dg, int64_t vd) { return "DG" + std::to_string(dg) + "/VD" + std::to_string(vd); }

grpc::Status refuse(C code, const std::string& text, const char* prefix = "EditVD: ") {
  return logged_refusal(prefix, code, text);
}

// A cache on spinning disks defeats its purpose: the group under the cache
// virtual drive must have no rotational member.
bool group_is_rotational(const KovexDriveGroup& dg) {
  for (const auto& pd : dg.members)
    if (pd->is_rotational()) return true;
  return false;
}

}  // namespace

grpc::Status KovexRequestHandlers::VirtualDriveEdit(Ctx*, const kxapi::VirtualDriveEditRequest* req,
                                                    kxapi::VirtualDriveEditReply*) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;
  auto it = s.dgs.find(req->dg_id());
  if (it == s.dgs.end()) return refuse(C::NOT_FOUND, "DG" + std::to_string(req->dg_id()) + " not found");
  KovexVirtualDrive* vd = it->second->find_vd(req->vd_id());
  // Built before the null check because the refusal needs the name too.
  const std::string me = vd_name(req->dg_id(), req->vd_id());
  if (!vd) return refuse(C::NOT_FOUND, me + " not found");
  if (req->attr() != "stripecache")
    return refuse(C::INVALID_ARGUMENT, "Unknown VD attribute " + req->attr(), "Edit VD: ");
  const std::string& value = req->value();

  // Removal is handled before the state and export checks below, so a cache can also be taken from
  // a drive that is inactive or exported.
  if (value == "none") {
    if (!vd->cache_vd) return refuse(C::NOT_FOUND, "No stripe cache configured");
    int rc = 0;
    float flushed = 0;
    // With force no flush is started. Without it the removal runs only after start_cache_flush()
    // has returned 0, and flushed receives the progress.
    if (req->force()) {
      rc = vd->remove_stripe_cache(false, nullptr);
    } else {
      rc = vd->start_cache_flush();
      if (rc == 0) rc = vd->remove_stripe_cache(true, &flushed);
    }
    if (rc < 0) {
      std::string text = "Failed to remove stripe cache";
      // flushed is a fraction: 0.25 is reported as 25%. It is still 0 when this code came from
      // start_cache_flush() itself.
      if (rc == -11) {
        std::ostringstream os;
        os << "Cached data have not been completely flushed: " << flushed * 100 << "%";
        text = os.str();
      }
      return refuse(C::INTERNAL, text);
    }
    // Kept in a local because the cache's key and back link are still needed while the links are
    // cut. A failed removal has already returned with all four links intact.
    KovexVirtualDrive* cache = vd->cache_vd;
    s.cached_vds.erase(cache->key);
    s.vd_caches.erase(vd->key);
    cache->cached_vd = nullptr;
    vd->cache_vd = nullptr;
    s.config->update_virtual_drive(*vd);
    return saved_or_refused(s.commit_config(), "EditVD: ");
  }

  const uint32_t state = vd->get_state();
  if (!dg_state_is_active(static_cast<int>(state)))
    return refuse(C::FAILED_PRECONDITION, me + " not in active state: " + dg_state_name(static_cast<int>(state)));
  if (vd->cache_vd) return refuse(C::FAILED_PRECONDITION, me + " has configured stripe-cache already");
  if (vd->exported)
    return refuse(C::FAILED_PRECONDITION, me + " can not configure stripe-cache that is already exported.");
  KovexVirtualDrive* cache = nullptr;
  KovexDriveGroup* cache_dg = nullptr;
  // The cache is named by device path, so every group is searched, including the drive's own.
  for (auto& [gid, g] : s.dgs) {
    for (auto& [vid, other] : g->vds) {
      if (other.get_dev_path() != value) continue;
      if (other.exported)
        return refuse(C::FAILED_PRECONDITION, value + " can not configure stripe-cache that is already exported.");
      if (&other == vd) return refuse(C::FAILED_PRECONDITION, "Cannot add self as the stripe cache", "Edit VD: ");
      cache = &other;
      cache_dg = g.get();
      break;
    }
    // The inner break leaves only one group's drives; this one ends the search over the groups.
    if (cache) break;
  }
  if (!cache)
    return refuse(C::FAILED_PRECONDITION, "Failed to find the corresponding VD of " + value, "Edit VD: ");
  // A cache serves one drive at a time, and the refusal names the drive that holds it.
  if (cache->cached_vd)
    return refuse(C::FAILED_PRECONDITION, value + " has already been set as the strip-cache for DG" +
                                              std::to_string(cache->cached_vd->dg_id) + "/VD" +
                                              std::to_string(cache->cached_vd->vd_id));
  const uint32_t cache_state = cache->get_state();
  if (!dg_state_is_active(static_cast<int>(cache_state)))
    return refuse(C::FAILED_PRECONDITION, vd_name(cache->dg_id, cache->vd_id) + " is not in active state: " +
                                              dg_state_name(static_cast<int>(cache_state)),
                  "Edit VD: ");
  uint64_t size = 0;
  bool rotational = false;
  const int rc = get_dev_size(value, &size, &rotational);
  if (rc < 0) return refuse(C::FAILED_PRECONDITION, "Failed to open " + value + ": error " + std::to_string(-rc));
  // Exactly 1073741824 bytes is accepted; one byte less is refused.
  if (size < kMinStripeCacheBytes) return refuse(C::FAILED_PRECONDITION, "sripe cache cannot be smaller than 1 GiB");
  if (rotational || group_is_rotational(*cache_dg))
    return refuse(C::FAILED_PRECONDITION, "sripe cache DG cannot have HDD");
  if (value.find("/dev/kvd") == std::string::npos)
    return refuse(C::FAILED_PRECONDITION, value + " is not a KOVEX virtual drive");
  // setup_stripe_cache() is not given the cache, so the drive must already point to it. On failure
  // this pointer is the only link to undo, as the other three are set after success.
  vd->cache_vd = cache;
  if (vd->setup_stripe_cache(true) < 0) {
    vd->cache_vd = nullptr;
    return refuse(C::INTERNAL, "Failed to add stripe cache");
  }
  cache->cached_vd = vd;
  s.cached_vds[cache->key] = vd;
  s.vd_caches[vd->key] = cache;
  s.config->update_virtual_drive(*vd);
  return saved_or_refused(s.commit_config(), "EditVD: ");
}
