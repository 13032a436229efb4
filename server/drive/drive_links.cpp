/*
 * Holds the process-wide links behind one mutex and answers option and notification requests
 * through them. Setting replaces the whole set, so a field left empty returns to its fallback.
 * Readers get copies, never a reference into the shared set.
 */
#include "server/drive/drive_links.h"

#include <mutex>

#include "server/resource/resource_update_notifier.h"

namespace {
std::mutex links_mutex;
// Callers must hold links_mutex while they use the returned reference.
DriveModelLinks& links() {
  static DriveModelLinks l;
  return l;
}
}  // namespace

void set_drive_model_links(DriveModelLinks l) {
  std::lock_guard g(links_mutex);
  links() = std::move(l);
}

DriveModelLinks drive_model_links() {
  std::lock_guard g(links_mutex);
  return links();
}

bool drive_server_option(const std::string& key) {
  std::function<bool(const std::string&)> reader;
  {
    std::lock_guard g(links_mutex);
    // Copied so the callback runs unlocked; one that called drive_model_links() under this
    // non-recursive mutex would deadlock.
    reader = links().server_option;
  }
  if (reader) return reader(key);
  return key == "hold_pd_handle";
}

void drive_notify(const std::vector<kxapiv2::ResourceType>& types) {
  std::function<void(const std::vector<kxapiv2::ResourceType>&)> notify;
  {
    std::lock_guard g(links_mutex);
    notify = links().notify;
  }
  // With no callback and a null GetInstance(), the types are dropped silently.
  if (notify) {
    notify(types);
  } else if (auto notifier = ResourceUpdateNotifier::GetInstance()) {
    notifier->Notify(std::span<const kxapiv2::ResourceType>(types.data(), types.size()));
  }
}
