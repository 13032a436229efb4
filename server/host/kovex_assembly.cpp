/*
 * Builds the server's parts in stages that depend on each other: the configuration and the
 * notifier are stored as members first, because create_service passes both to KovexService and
 * create_v2_service passes the notifier on. The later steps take the finished services as
 * arguments and keep no further state.
 */
#include "server/host/kovex_assembly.h"

#include "server/host/kovex_service.h"
#include "server/resource/kovex_api_v2_service.h"

bool KovexServerAssembly::load_config() {
  config_ = KovexConfig::instance();
  return config_ != nullptr;
}

std::vector<std::string> KovexServerAssembly::configured_pd_guids() {
  std::vector<std::string> guids;
  auto config = KovexConfig::instance();
  if (!config) return guids;
  for (const auto& [id, rec] : config->rec().pd_map_v3()) guids.push_back(rec.guid());
  return guids;
}

void KovexServerAssembly::create_notifier() { notifier_ = ResourceUpdateNotifier::GetInstance(); }

std::shared_ptr<ServiceCore> KovexServerAssembly::create_service(std::shared_ptr<KovexHandle> kernel,
                                                                 uint32_t cpu_count) {
  auto core = std::make_shared<KovexService>(std::move(kernel), config_, notifier_, cpu_count);
  // Stored as a weak pointer, so core() returns null once the last outside owner lets the service
  // go.
  core_ = core;
  return core;
}

std::unique_ptr<grpc::Service> KovexServerAssembly::create_v2_service(std::shared_ptr<ServiceCore> core) {
  // A core that is not a KovexService arrives here as a null pointer.
  return std::make_unique<KovexAPIV2Service>(notifier_, std::dynamic_pointer_cast<KovexService>(core));
}

void KovexServerAssembly::register_services(grpc::ServerBuilder& builder, ServiceCore&, grpc::Service* v2) {
  if (v2) builder.RegisterService(v2);
}

void KovexServerAssembly::before_rpc_shutdown(grpc::Service* v2) {
  // Open change streams end at once rather than at the shutdown's deadline.
  if (auto* service = dynamic_cast<KovexAPIV2Service*>(v2)) service->end_streams();
}
