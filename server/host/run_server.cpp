/*
 * Runs the server from start-up to teardown on one thread, with each acquired part pushing its
 * release onto a ShutdownCleaner. Every exit goes through the finish lambda, which runs those
 * releases and only then reports STOPPED, so a failure at any step undoes just what was set up
 * before it. The numbered cleaner steps depend on each other: the RPC server goes before the core,
 * and the core before the driver handles. If the core refuses to stop, its objects are parked for
 * the life of the process instead of being released.
 */
#include "server/host/run_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "server/base/errors.h"
#include "server/base/shutdown_cleaner.h"
#include "server/base/version.h"
#include "server/host/current_objects.h"
#include "server/host/device_events.h"
#include "server/host/service_shell.h"
#include "server/os/driver_bind.h"
#include "server/os/kdrv.h"
#include "server/gpu/queue_pairs.h"

int32_t rpc_port = 50056;

namespace {

std::unique_ptr<ServerAssembly> g_assembly;
std::atomic<bool> g_core_left_running{false};

// Objects of a server core that refused to stop: its threads still use them,
// so they are kept for the rest of the process (never destroyed).
void keep_for_good(std::shared_ptr<void> p) {
  // The vector is allocated and never deleted, because a static vector would be destroyed at
  // process exit and release objects that running threads still use.
  static std::mutex m;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard g(m);
  kept->push_back(std::move(p));
}

}  // namespace

void ServerAssembly::reset_host_queue_pairs() { reset_host_nvme_qps(); }

// The leading :: selects the free function of the same name; without it these members would call
// themselves.
std::shared_ptr<KovexHandle> ServerAssembly::open_kovex_kernel_interface() { return ::open_kovex_kernel_interface(); }
std::shared_ptr<KovexHandle> ServerAssembly::open_virtual_nvme_interface() { return ::open_virtual_nvme_interface(); }
int ServerAssembly::kdrv_get_version(const std::shared_ptr<KovexHandle>& kernel, std::string& version) {
  return ::kdrv_get_version(kernel, version);
}
int ServerAssembly::kdrv_get_cpu_nr(const std::shared_ptr<KovexHandle>& kernel) { return ::kdrv_get_cpu_nr(kernel); }
void ServerAssembly::release_unconfigured_controllers(const std::vector<std::string>& guids) {
  ::release_unconfigured_controllers(guids);
}

// Takes ownership. A second call destroys the earlier assembly, so a pointer from
// server_assembly() is good only until then.
void set_server_assembly(std::unique_ptr<ServerAssembly> assembly) { g_assembly = std::move(assembly); }
ServerAssembly* server_assembly() { return g_assembly.get(); }
bool server_core_left_running() { return g_core_left_running.load(); }

int run_server() {
  // No cleaner exists yet on this path, so STOPPED is reported directly.
  if (!g_assembly) {
    spdlog::error("No server assembly installed");
    report_service_status(SERVICE_STOPPED, ERROR_INVALID_HANDLE, 0);
    return -kovex::KX_EINVAL;
  }
  return run_server(*g_assembly);
}

int run_server(ServerAssembly& parts) {
  auto cleaner = std::make_unique<ShutdownCleaner>();
  // Runs and deletes the run cleaner, then reports STOPPED: the order of every exit.
  auto finish = [&](DWORD exit_code, int result) {
    // The release steps capture locals of run_server by reference, so they have to run here,
    // before the return destroys those locals.
    cleaner.reset();
    report_service_status(SERVICE_STOPPED, exit_code, 0);
    return result;
  };

  if (!parts.start_platform()) return finish(ERROR_SERVICE_ALREADY_RUNNING, -kovex::KX_EBUSY);

  parts.reset_host_queue_pairs();

  std::shared_ptr<KovexHandle> kernel = parts.open_kovex_kernel_interface();
  if (!kernel) {
    spdlog::error("Failed to open kovex kernel interface");
    return finish(ERROR_DEV_NOT_EXIST, -kovex::KX_ENODEV);
  }
  cleaner->add([&kernel] { kernel.reset(); });  // 1

  std::shared_ptr<KovexHandle> vnvme = parts.open_virtual_nvme_interface();
  if (!vnvme) {
    spdlog::error("Failed to open kovex virtaul-nvme kernel interface");
    return finish(ERROR_DEV_NOT_EXIST, -kovex::KX_ENODEV);
  }
  cleaner->add([&vnvme] { vnvme.reset(); });  // 2

  spdlog::info("Kovex Server starting v{}... (PID: {})", kovex_version_string(), GetCurrentProcessId());
  std::string kdrv_version;
  if (parts.kdrv_get_version(kernel, kdrv_version) == 0) spdlog::info("kovex kernel driver version: {}", kdrv_version);

  if (!parts.load_config()) {
    spdlog::error("Failed to initialize kovex config");
    return finish(ERROR_INVALID_HANDLE, -kovex::KX_EBADF);
  }

  int cpus = parts.kdrv_get_cpu_nr(kernel);
  spdlog::info("System have {} cpus", cpus);
  // A negative count turns into a huge unsigned number, so -19 becomes 4294967277 and is cut to
  // 128; 192 is also cut to 128, while 16 stays 16.
  uint32_t cpu_count = std::min(static_cast<uint32_t>(cpus), 128u);  // a failed query gives 128

  parts.create_notifier();

  std::shared_ptr<ServiceCore> service = parts.create_service(kernel, cpu_count);
  // current_service holds a bare pointer, which is why steps 3 and 5 clear it before dropping the
  // reference.
  current_service.set(service.get());
  cleaner->add([&service] {  // 3
    current_service.clear();
    service.reset();
  });

  std::unique_ptr<grpc::Service> v2 = parts.create_v2_service(service);
  // Shared by two steps: step 5 writes it and step 4, which runs later, reads it to decide whether
  // v2 may be destroyed.
  bool core_stopped = true;
  cleaner->add([&v2, &core_stopped] {  // 4
    if (core_stopped) {
      v2.reset();
    } else {
      keep_for_good(std::shared_ptr<grpc::Service>(std::move(v2)));
    }
  });

  // Without a service handle this is a console run, and a thread takes the place of the registered
  // device notifications. It starts before init, but the core ignores device events until it is
  // ready.
  if (!service_status_handle) {
    start_console_device_thread(kernel->get());
    // Also on a failure path: the thread must be gone before the core goes.
    cleaner->add([] { stop_console_device_thread(); });
  }

  service->init(false);  // a failed init leaves the core inactive; the RPC server still runs

  cleaner->add([&] {  // 5
    current_service.clear();
    core_stopped = service->shutdown();
    if (!core_stopped) {
      // Its threads still run: nothing they use may go.
      spdlog::error("KovexService did not stop; its objects are kept until the process ends");
      g_core_left_running = true;
      // Each call stores another reference, so the resets in steps 1 to 3 and below drop only the
      // local ones and the objects survive. v2 has a single owner and is therefore moved away in
      // step 4.
      keep_for_good(service);
      keep_for_good(kernel);
      keep_for_good(vnvme);
    }
    service.reset();
  });

  if (service_status_handle) {
    // On failure step 6 has not been added yet, so teardown begins with stopping the core.
    if (!register_device_notifications(kernel->get())) {
      spdlog::error("Failed to register device interface notify");
      return finish(ERROR_INVALID_HANDLE, -kovex::KX_EINVAL);
    }
  }
  cleaner->add([] { unregister_device_notifications(); });  // 6

  parts.release_unconfigured_controllers(parts.configured_pd_guids());

  std::string address = "127.0.0.1:" + std::to_string(rpc_port);
  grpc::EnableDefaultHealthCheckService(true);
  // This has to precede the ServerBuilder, which picks up registered plugins as it is constructed.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // A port in use fails here, as it does on Windows; gRPC on Linux would
  // otherwise share it with another listener through SO_REUSEPORT.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  parts.register_services(builder, *service, v2.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    spdlog::error("Failed to start the RPC server on {}", address);
    // Step 7 is not in place yet, so what register_services made is let go by hand before the core
    // is taken down.
    parts.after_rpc_shutdown();
    return finish(ERROR_GEN_FAILURE, -kovex::KX_EIO);
  }
  // The hook keeps a bare pointer to v2; step 7 removes the hook before step 4 lets v2 go.
  kovex::host::set_rpc_shutdown_hook([&parts, v2 = v2.get()] { parts.before_rpc_shutdown(v2); });
  current_server.set(server.get());
  cleaner->add([&server, &parts] {  // 7
    // The global pointer and the hook go first so that neither can reach a dying server; the
    // bindings are let go only after the server that calls them is gone.
    current_server.clear();
    kovex::host::set_rpc_shutdown_hook(nullptr);
    server.reset();
    parts.after_rpc_shutdown();
  });
  spdlog::info("Server listening on {}", address);

  DWORD expected = SERVICE_START_PENDING;
  // If the state has already left START_PENDING, RUNNING is not reported and Wait is skipped, so
  // the run goes straight to teardown.
  if (service_state.compare_exchange_strong(expected, SERVICE_RUNNING)) {
    report_service_status(SERVICE_RUNNING, NO_ERROR, 0);
    server->Wait();
  }

  // Ends the console thread before step 5 shuts the core down; the cleaner calls the same function
  // again later.
  if (!service_status_handle) stop_console_device_thread();
  spdlog::info("Shutting down...");
  return finish(NO_ERROR, 0);
}
