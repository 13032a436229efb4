#include "server/host/current_objects.h"

#include <mutex>

kovex::host::CurrentObject<ServiceCore> current_service;
kovex::host::CurrentObject<grpc::Server> current_server;

namespace kovex::host {

std::chrono::milliseconds rpc_shutdown_grace{5000};

namespace {
std::mutex hook_mutex;
std::function<void()> shutdown_hook;
}  // namespace

void set_rpc_shutdown_hook(std::function<void()> hook) {
  std::lock_guard g(hook_mutex);
  shutdown_hook = std::move(hook);
}

void shutdown_current_server() {
  current_server.with([](grpc::Server* server) {
    if (!server) return;
    std::function<void()> hook;
    {
      std::lock_guard g(hook_mutex);
      hook = shutdown_hook;
    }
    if (hook) hook();
    // A deadline in real time: it is gRPC's own, and cancels what is still open.
    if (server) server->Shutdown(std::chrono::system_clock::now() + rpc_shutdown_grace);
  });
}

}  // namespace kovex::host
