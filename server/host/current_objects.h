#pragma once
// current_service and current_server: the running server core and RPC server,
// for the threads that did not make them (the service control handler, the
// console Ctrl handler, the device-event dispatcher).
//
// They are not owning. run_server sets each once its object is complete and
// clears it before the object can go. A caller reaches the object only inside
// with_current_*, and a clear waits until no such call is in progress, so no
// control or event reaches an object that is being taken down, and one that
// comes after the clear finds nothing (a second Ctrl-C during the clean-up).
#include <grpcpp/server.h>

#include <functional>
#include <shared_mutex>

#include "server/host/service_core.h"

namespace kovex::host {

template <class T>
class CurrentObject {
 public:
  void set(T* p) {
    std::unique_lock l(m_);
    p_ = p;
  }
  // Returns once no with() call is inside the object any more.
  void clear() { set(nullptr); }
  // f(T*), with nullptr when there is none.
  template <class F>
  auto with(F&& f) {
    std::shared_lock l(m_);
    return f(p_);
  }
  bool present() {
    std::shared_lock l(m_);
    return p_ != nullptr;
  }

 private:
  std::shared_mutex m_;
  T* p_ = nullptr;
};

}  // namespace kovex::host

extern kovex::host::CurrentObject<ServiceCore> current_service;
extern kovex::host::CurrentObject<grpc::Server> current_server;

namespace kovex::host {

// How long a shut-down RPC server lets calls in progress (an open change
// stream) finish before it cancels them.
extern std::chrono::milliseconds rpc_shutdown_grace;

// Shuts current_server down, if there is one, with the grace above; the run
// function then leaves its wait. The hook, when set, runs first.
void shutdown_current_server();
void set_rpc_shutdown_hook(std::function<void()> hook);

}  // namespace kovex::host
