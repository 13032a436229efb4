#pragma once
// The parts run_server puts together, as the server has them: the live
// configuration, the process-wide notifier, KovexService, the
// resource-change service KovexAPIV2Service and their registration with the
// RPC server. The binding of KovexAPI (the request handlers, above the host)
// is registered by the executable over core().
#include <memory>
#include <string>
#include <vector>

#include "server/host/kovex_config.h"
#include "server/host/kovex_service.h"
#include "server/host/run_server.h"
#include "server/resource/resource_update_notifier.h"

class KovexServerAssembly : public ServerAssembly {
 public:
  bool load_config() override;
  std::vector<std::string> configured_pd_guids() override;
  void create_notifier() override;
  std::shared_ptr<ServiceCore> create_service(std::shared_ptr<KovexHandle> kernel, uint32_t cpu_count) override;
  std::unique_ptr<grpc::Service> create_v2_service(std::shared_ptr<ServiceCore> core) override;
  void register_services(grpc::ServerBuilder& builder, ServiceCore& core, grpc::Service* v2) override;
  void before_rpc_shutdown(grpc::Service* v2) override;

 protected:
  // The core create_service made, while run_server still holds it.
  std::shared_ptr<KovexService> core() const { return core_.lock(); }

  std::shared_ptr<KovexConfig> config_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;

 private:
  std::weak_ptr<KovexService> core_;  // run_server owns it
};
