#include "server/resource/kovex_api_v2_service.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

#include "server/base/clock.h"

// Keeps a call in streams_ for as long as its handler runs, so that
// end_streams() reaches its context only while the context is alive.
class KovexAPIV2Service::OpenStream {
 public:
  OpenStream(KovexAPIV2Service& owner, grpc::ServerContext* context) : owner_(owner), context_(context) {
    std::lock_guard g(owner_.streams_mutex_);
    open_ = !owner_.ending_;
    if (open_) owner_.streams_.insert(context_);
  }
  ~OpenStream() {
    std::lock_guard g(owner_.streams_mutex_);
    owner_.streams_.erase(context_);
  }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;

  // False when the streams were already ending as the call came in.
  bool open() const { return open_; }

 private:
  KovexAPIV2Service& owner_;
  grpc::ServerContext* context_;
  bool open_ = false;
};

KovexAPIV2Service::KovexAPIV2Service(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                     std::shared_ptr<ManagedResourcesProvider> service)
    : notifier_(std::move(notifier)), service_(std::move(service)) {}

// The RPC server is gone by now, and with it every call.
KovexAPIV2Service::~KovexAPIV2Service() = default;

grpc::Status KovexAPIV2Service::ListenResourceChange(grpc::ServerContext* context, const kxapi::Void*,
                                                     grpc::ServerWriter<kxapiv2::ResourceChangeInfo>* writer) {
  spdlog::debug("OnListenResourceChange enter");
  OpenStream stream(*this, context);
  {
    std::optional<ResourceUpdateReactor> reactor;
    reactor.emplace(writer, notifier_);
    if (stream.open() && !context->IsCancelled()) {
      // The first round writes nothing (nothing can be pending yet); the first
      // message follows the first change after the reactor registered.
      while (reactor->WriteChanges() && wait_next_round(context)) {
      }
    }
    spdlog::debug("OnListenResourceChange leave");
    // An exception from WriteChanges unregisters the reactor on its way out too.
    reactor.reset();
  }
  return grpc::Status(grpc::StatusCode::CANCELLED, "");
}

bool KovexAPIV2Service::wait_next_round(grpc::ServerContext* context) {
  kovex::Clock& clock = kovex::Clock::get();
  const auto due = clock.steady_now() + kWriteInterval;
  for (;;) {
    {
      std::unique_lock l(streams_mutex_);
      // Real time: a cancelled call is noticed at once whatever the clock does.
      if (streams_cv_.wait_for(l, kStreamPollInterval, [this] { return ending_; })) return false;
    }
    if (context->IsCancelled()) return false;
    if (clock.steady_now() >= due) return true;
  }
}

grpc::Status KovexAPIV2Service::ManagedResources(grpc::ServerContext*, const kxapi::Void*,
                                                 kxapiv2::ManagedResourcesInfo* reply) {
  ManagedResourceFacts facts;
  if (service_) facts = service_->managed_resource_facts();
  fill_managed_resources(facts, *reply);
  return grpc::Status::OK;
}

void KovexAPIV2Service::end_streams() {
  std::lock_guard g(streams_mutex_);
  ending_ = true;
  // A stream blocked in a write (a client that does not read) leaves it only
  // when its call is cancelled.
  for (grpc::ServerContext* context : streams_) context->TryCancel();
  streams_cv_.notify_all();
}

size_t KovexAPIV2Service::open_streams() {
  std::lock_guard g(streams_mutex_);
  return streams_.size();
}
