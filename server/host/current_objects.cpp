#include "server/host/current_objects.h"

kovex::host::CurrentObject<ServiceCore> current_service;
kovex::host::CurrentObject<grpc::Server> current_server;

namespace kovex::host {

std::chrono::milliseconds rpc_shutdown_grace{5000};

void shutdown_current_server() {
  current_server.with([](grpc::Server* server) {
    // A deadline in real time: it is gRPC's own, and cancels what is still open.
    if (server) server->Shutdown(std::chrono::system_clock::now() + rpc_shutdown_grace);
  });
}

}  // namespace kovex::host
