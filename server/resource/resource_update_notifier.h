#pragma once
// Resource-change publishing. Whatever changes what the managed-resources
// snapshot shows (a configuration commit, a drive state refresh, rebuild,
// initialisation or consistency-check progress, a virtual drive's disk
// arriving) calls ResourceUpdateNotifier::Notify with the kinds it changed.
// Each open change stream owns a ResourceUpdateReactor that gathers those kinds
// and writes them, coalesced, as one kxapiv2::ResourceChangeInfo per round.
//
// Lock order: the service mutex (publishers may hold it), then the notifier's
// mutex, then a reactor's mutex. Notify never waits for a stream's write: the
// write happens outside every lock here.
#include <grpcpp/support/sync_stream.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "kovexapiv2.pb.h"

// What a notifier delivers to.
class ResourceUpdateListener {
 public:
  // Called under the notifier's mutex: it must not block, nor call back into
  // the notifier or into a publisher.
  virtual void OnResourceUpdate(std::span<const kxapiv2::ResourceType> types) = 0;

 protected:
  // A listener is always destroyed through its own type.
  ~ResourceUpdateListener() = default;
};

class ResourceUpdateNotifier {
 public:
  ResourceUpdateNotifier() = default;
  // Disables the notifier, then drops the listeners still registered.
  ~ResourceUpdateNotifier();
  ResourceUpdateNotifier(const ResourceUpdateNotifier&) = delete;
  ResourceUpdateNotifier& operator=(const ResourceUpdateNotifier&) = delete;

  // The process-wide notifier. The first call creates it under singleton_lock
  // and registers with process_cleaner the step that lets the process go of it
  // (holders keep theirs until they drop them). Without a process scope the
  // instance is created all the same and lives until the process ends.
  static std::shared_ptr<ResourceUpdateNotifier> GetInstance();

  // Registers `listener` (once, however often it is added).
  void AddListener(ResourceUpdateListener* listener);
  // Unregisters `listener`; waits for a Notify in progress, after which no
  // call reaches the listener any more.
  void RemoveListener(ResourceUpdateListener* listener);

  // Passes `types` to every registered listener; returns after the last one.
  void Notify(std::span<const kxapiv2::ResourceType> types);
  void Notify(std::initializer_list<kxapiv2::ResourceType> types) {
    Notify(std::span<const kxapiv2::ResourceType>(types.begin(), types.size()));
  }

  // How many listeners are registered (diagnostics and tests).
  size_t listener_count();

 private:
  std::set<ResourceUpdateListener*> listeners_;  // not owned
  std::mutex mutex_;                             // guards listeners_ and enabled_
  bool enabled_ = true;
};

// The listener of one open ListenResourceChange call, built and destroyed on
// that call's thread.
class ResourceUpdateReactor final : public ResourceUpdateListener {
 public:
  using Writer = grpc::ServerWriterInterface<kxapiv2::ResourceChangeInfo>;

  // Registers itself with `notifier` (which may be null: then it hears nothing).
  ResourceUpdateReactor(Writer* writer, std::shared_ptr<ResourceUpdateNotifier> notifier);
  // Unregisters itself before anything of it goes.
  ~ResourceUpdateReactor();
  ResourceUpdateReactor(const ResourceUpdateReactor&) = delete;
  ResourceUpdateReactor& operator=(const ResourceUpdateReactor&) = delete;

  void OnResourceUpdate(std::span<const kxapiv2::ResourceType> types) override;

  // Takes what is pending and writes it as one message, kinds ascending. True
  // when nothing was pending or the write succeeded; false when the stream
  // refused it (the kinds taken are dropped). Throws std::invalid_argument
  // ("Unknown ResourceType.") for a value that is no ResourceType, writing nothing.
  bool WriteChanges();

 private:
  Writer* writer_;  // the call's stream, valid for the call's life
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::mutex mutex_;  // guards pending_
  std::set<kxapiv2::ResourceType> pending_;
};
