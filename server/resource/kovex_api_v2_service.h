#pragma once
// Service kxapiv2.KovexAPIV2 on the server's RPC server, beside KovexAPI:
// ManagedResources answers the snapshot of every drive, group, virtual drive
// and the consistency-check state; ListenResourceChange keeps a stream open
// and sends, at most once a second, which kinds of resources changed.
//
// An open stream occupies one RPC thread. It notices a cancelled call (the
// client went away, a deadline, the RPC server cancelling what is left at
// the end of its shutdown deadline) within kStreamPollInterval, and
// end_streams() ends every open stream at once.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "kovexapiv2.grpc.pb.h"
#include "server/resource/managed_resources.h"
#include "server/resource/resource_update_notifier.h"

class KovexAPIV2Service final : public kxapiv2::KovexAPIV2::Service {
 public:
  // Between two messages of one stream.
  static constexpr std::chrono::seconds kWriteInterval{1};
  // How often an open stream looks whether its call was cancelled.
  static constexpr std::chrono::milliseconds kStreamPollInterval{50};

  // `service` may be null (a core without a drive model): the snapshot is then empty.
  KovexAPIV2Service(std::shared_ptr<ResourceUpdateNotifier> notifier,
                    std::shared_ptr<ManagedResourcesProvider> service);
  ~KovexAPIV2Service() override;

  // Always ends with status 1 (cancelled) and an empty message.
  grpc::Status ListenResourceChange(grpc::ServerContext* context, const kxapi::Void* request,
                                    grpc::ServerWriter<kxapiv2::ResourceChangeInfo>* writer) override;
  // Always status 0.
  grpc::Status ManagedResources(grpc::ServerContext* context, const kxapi::Void* request,
                                kxapiv2::ManagedResourcesInfo* reply) override;

  // Ends every open stream now (a write in progress is cancelled) and ends any
  // later one as soon as it starts. For the server's shutdown, before it shuts
  // the RPC server down, so that no open stream holds the shutdown up.
  void end_streams();

  // Open ListenResourceChange calls (diagnostics and tests).
  size_t open_streams();

 private:
  class OpenStream;

  // Waits for the next round of `context`'s stream: true when it is due,
  // false when the call was cancelled or the streams are ending.
  bool wait_next_round(grpc::ServerContext* context);

  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<ManagedResourcesProvider> service_;

  // Guards streams_ and ending_. A leaf: no lock of the notifier, a reactor or the
  // core is taken while it is held, nor is it taken under one of them.
  std::mutex streams_mutex_;
  std::condition_variable streams_cv_;
  std::set<grpc::ServerContext*> streams_;  // of the calls in ListenResourceChange
  bool ending_ = false;
};
