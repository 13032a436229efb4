#include "server/resource/resource_update_notifier.h"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

#include "server/base/process.h"

namespace {

// The process-wide slot; read and written under singleton_lock when there is one.
std::shared_ptr<ResourceUpdateNotifier> g_instance;

}  // namespace

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::GetInstance() {
  std::recursive_mutex* lock = singleton_lock;
  if (!lock) {
    static std::mutex unscoped;
    std::lock_guard g(unscoped);
    if (!g_instance) g_instance = std::make_shared<ResourceUpdateNotifier>();
    return g_instance;
  }
  std::lock_guard g(*lock);
  if (!g_instance) {
    g_instance = std::make_shared<ResourceUpdateNotifier>();
    // The process lets go of its reference at clean-up; the notifier goes
    // when its last holder (a stream's reactor, the core) lets go of it.
    process_cleaner->add([] { g_instance.reset(); });
  }
  return g_instance;
}

ResourceUpdateNotifier::~ResourceUpdateNotifier() {
  std::lock_guard g(mutex_);
  enabled_ = false;
  for (auto it = listeners_.begin(); it != listeners_.end(); it = listeners_.erase(it)) {
    spdlog::debug("[ResourceUpdateNotifier] Listener removed.");
  }
}

void ResourceUpdateNotifier::AddListener(ResourceUpdateListener* listener) {
  std::lock_guard g(mutex_);
  if (!enabled_) return;
  listeners_.insert(listener);
  spdlog::debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::RemoveListener(ResourceUpdateListener* listener) {
  std::lock_guard g(mutex_);
  if (!enabled_) return;
  listeners_.erase(listener);
  spdlog::debug("[ResourceUpdateNotifier] Listener removed.");
}

void ResourceUpdateNotifier::Notify(std::span<const kxapiv2::ResourceType> types) {
  std::lock_guard g(mutex_);
  if (!enabled_) return;
  for (ResourceUpdateListener* l : listeners_) l->OnResourceUpdate(types);
}

size_t ResourceUpdateNotifier::listener_count() {
  std::lock_guard g(mutex_);
  return listeners_.size();
}

ResourceUpdateReactor::ResourceUpdateReactor(Writer* writer, std::shared_ptr<ResourceUpdateNotifier> notifier)
    : writer_(writer), notifier_(std::move(notifier)) {
  if (notifier_) notifier_->AddListener(this);
}

ResourceUpdateReactor::~ResourceUpdateReactor() {
  // First: once this returns no Notify can reach the fields below.
  if (notifier_) notifier_->RemoveListener(this);
  notifier_.reset();
}

void ResourceUpdateReactor::OnResourceUpdate(std::span<const kxapiv2::ResourceType> types) {
  std::lock_guard g(mutex_);
  pending_.insert(types.begin(), types.end());
}

bool ResourceUpdateReactor::WriteChanges() {
  std::set<kxapiv2::ResourceType> taken;
  {
    std::lock_guard g(mutex_);
    if (pending_.empty()) return true;
    // What arrives from now on goes into the fresh set and the next write.
    taken.swap(pending_);
  }
  kxapiv2::ResourceChangeInfo info;
  for (kxapiv2::ResourceType t : taken) {  // the set is ascending
    if (!kxapiv2::ResourceType_IsValid(t)) throw std::invalid_argument("Unknown ResourceType.");
    info.add_types(t);
  }
  return writer_->Write(info, grpc::WriteOptions());
}
