#pragma once
// The server's body: opens the kernel-driver interfaces, loads the live
// configuration, creates and starts the server core, registers for device
// events, gives back NVMe controllers the configuration does not name, serves
// the management RPC on 127.0.0.1 until the RPC server is shut down, then
// takes everything down in the reverse order of creation.
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/os/kovex_handle.h"
#include "server/host/service_core.h"

// TCP port of the management RPC server; changed only by `-p`.
extern int32_t rpc_port;

// The parts run_server puts together, in its start-up order. The OS-layer
// members have defaults; the live configuration, the notifier, the server core,
// the resource-change service and the RPC bindings come from the executable
// (the request handlers sit above the host). Tests replace any of them.
class ServerAssembly {
 public:
  virtual ~ServerAssembly() = default;

  // Brings up the platform beneath the server (here the simulated machine)
  // as the run begins; false refuses the start, logged where it was found.
  virtual bool start_platform() { return true; }
  // Fills the host copy of the GPU's queue-pair table with 0xFF bytes.
  virtual void reset_host_queue_pairs();
  virtual std::shared_ptr<KovexHandle> open_kovex_kernel_interface();
  virtual std::shared_ptr<KovexHandle> open_virtual_nvme_interface();
  // 0 with the version text, or negative.
  virtual int kdrv_get_version(const std::shared_ptr<KovexHandle>& kernel, std::string& version);
  // The CPU count, or negative when the query fails.
  virtual int kdrv_get_cpu_nr(const std::shared_ptr<KovexHandle>& kernel);
  virtual void release_unconfigured_controllers(const std::vector<std::string>& guids);

  // KovexConfig::instance: false when the configuration cannot be loaded.
  virtual bool load_config() = 0;
  // The guid of every PD record of the live configuration, in table order.
  virtual std::vector<std::string> configured_pd_guids() = 0;
  // ResourceUpdateNotifier::GetInstance; this first call creates it.
  virtual void create_notifier() = 0;
  // The server core from the kernel interface, the configuration, the
  // notifier and the CPU count (at most 128).
  virtual std::shared_ptr<ServiceCore> create_service(std::shared_ptr<KovexHandle> kernel, uint32_t cpu_count) = 0;
  // The resource-change service (KovexAPIV2) over the core; run_server owns it.
  virtual std::unique_ptr<grpc::Service> create_v2_service(std::shared_ptr<ServiceCore> core) = 0;
  // Registers the binding of service KovexAPI over the core and then `v2` as
  // KovexAPIV2; what it registers must live until after_rpc_shutdown.
  virtual void register_services(grpc::ServerBuilder& builder, ServiceCore& core, grpc::Service* v2) = 0;
  // Called as the RPC server is shut down, before its calls are waited for.
  virtual void before_rpc_shutdown(grpc::Service* v2) {}
  // Called once the RPC server is gone: what register_services made may go
  // (before the core is stopped and released).
  virtual void after_rpc_shutdown() {}
};

// The assembly run_server() uses; the executable installs it before wmain.
void set_server_assembly(std::unique_ptr<ServerAssembly> assembly);
ServerAssembly* server_assembly();

// 0 after a stop; -16 when the platform refuses the start (Windows exit code
// 1056); -19 when a kernel-driver interface cannot be opened, -9
// when the configuration cannot be loaded, -22 when device notifications
// cannot be registered, -5 when the RPC server cannot start. The state is
// reported STOPPED before it returns (Windows exit code 0, 55, 6 or 31).
int run_server(ServerAssembly& assembly);
int run_server();

// True after a run whose server core refused to stop (a GPU assertion): its
// threads still run on objects that were therefore kept, so the process must
// end without its own clean-up.
bool server_core_left_running();
