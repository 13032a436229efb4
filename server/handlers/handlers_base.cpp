/*
 * Holds the handler parts that belong to no single kind of object: the readiness guard, the calls
 * that describe the server, and the refusals of the target methods. The guard turns the service's
 * flags into an optional status, which a guarded handler returns at once when it is set. Nothing
 * here takes the service mutex, so these calls can answer while another request holds it.
 */
#include <spdlog/spdlog.h>

#include "server/base/version.h"
#include "server/handlers/kovex_handlers.h"
#include "server/os/kdrv.h"

// Drops the text when the code is OK, so a caller can pass on a code and text pair without testing
// it first: OK with any text gives the plain OK status.
grpc::Status handler_status(grpc::StatusCode code, const std::string& text) {
  if (code == grpc::StatusCode::OK) return grpc::Status::OK;
  return grpc::Status(code, text);
}

// The methods below dereference svc_ without a null check, so the service passed in must not be
// null.
KovexRequestHandlers::KovexRequestHandlers(std::shared_ptr<KovexService> service) : svc_(std::move(service)) {}

// Gives the refusal to return, or nullopt when the request may go on. With both switches pending
// and ready false, the client hears only the TCC text. The flags are loaded one after another, not
// as one snapshot.
std::optional<grpc::Status> KovexRequestHandlers::not_active() const {
  // Precedence: the TCC switch, then the GPU scheduling switch, then readiness.
  if (svc_->tcc_switch_pending.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kTccPendingText);
  if (svc_->hags_switch_pending.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kHagsPendingText);
  if (!svc_->ready.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
  return std::nullopt;
}

grpc::Status KovexRequestHandlers::Version(Ctx*, const kxapi::VersionRequest*, kxapi::VersionReply* reply) {
  reply->set_server_version(kovex_version_string());
  std::string kmod;
  // The driver version is optional: with no driver handle, or when the query fails, the field
  // stays empty and the call still succeeds.
  if (svc_->kernel && kdrv_get_version(svc_->kernel, kmod) == 0) reply->set_kmod_version(kmod);
  // The uuid halves change only when the configuration is loaded, before the
  // RPC server starts.
  if (svc_->config) {
    reply->set_uuid_low(svc_->config->rec().uuid_low());
    reply->set_uuid_high(svc_->config->rec().uuid_high());
  }
  reply->set_gpu_type(kVersionGpuType);
  reply->set_product_line(kProductLine);
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::Ping(Ctx*, const kxapi::PingRequest* req, kxapi::PingReply* reply) {
  // XOR with a fixed value undoes itself: seed 0 returns the value, and sending that back returns
  // 0.
  reply->set_seed(req->seed() ^ kPingHandshakeValue);
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::ServiceStatus(Ctx*, const kxapi::ServiceStatusRequest*,
                                                 kxapi::ServiceStatusReply* reply) {
  reply->set_service_ready(svc_->ready.load());
  reply->set_controller_available(true);
  // Either pending switch counts, whatever ready says. With ready true and a switch pending the
  // reply has both fields true, although guarded calls are refused in that state.
  reply->set_need_reboot(svc_->tcc_switch_pending.load() || svc_->hags_switch_pending.load());
  return grpc::Status::OK;
}

namespace {

// NVMe-oF target ports do not exist in this build: the calls say so rather
// than report success for doing nothing.
grpc::Status targets_not_supported() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows");
}

}  // namespace

// This and the target methods below leave request and reply untouched and consult no flag, so the
// answer is the same in every state of the service.
grpc::Status KovexRequestHandlers::NVMeoFTargetCreate(Ctx*, const kxapi::NVMeoFTargetCreateRequest*,
                                                      kxapi::NVMeoFTargetCreateReply*) {
  return targets_not_supported();
}
grpc::Status KovexRequestHandlers::NVMeoFTargetDelete(Ctx*, const kxapi::NVMeoFTargetDeleteRequest*,
                                                      kxapi::NVMeoFTargetDeleteReply*) {
  return targets_not_supported();
}
grpc::Status KovexRequestHandlers::NVMeoFTargetExport(Ctx*, const kxapi::NVMeoFTargetExportRequest*,
                                                      kxapi::NVMeoFTargetExportReply*) {
  return targets_not_supported();
}
grpc::Status KovexRequestHandlers::NVMeoFTargetUnexport(Ctx*, const kxapi::NVMeoFTargetUnexportRequest*,
                                                        kxapi::NVMeoFTargetUnexportReply*) {
  return targets_not_supported();
}
grpc::Status KovexRequestHandlers::NVMeoFTargetList(Ctx*, const kxapi::NVMeoFTargetListRequest*,
                                                    kxapi::NVMeoFTargetListReply*) {
  return targets_not_supported();
}
grpc::Status KovexRequestHandlers::NVMeoFTargetDescribe(Ctx*, const kxapi::NVMeoFTargetDescribeRequest*,
                                                        kxapi::NVMeoFTargetDescribeReply*) {
  return targets_not_supported();
}
grpc::Status KovexRequestHandlers::RemoteTargetConnect(Ctx*, const kxapi::RemoteTargetConnectRequest*,
                                                       kxapi::RemoteTargetConnectReply*) {
  return targets_not_supported();
}
grpc::Status KovexRequestHandlers::RemoteTargetDisconnect(Ctx*, const kxapi::RemoteTargetDisconnectRequest*,
                                                          kxapi::RemoteTargetDisconnectReply*) {
  return targets_not_supported();
}
grpc::Status KovexRequestHandlers::RemoteTargetList(Ctx*, const kxapi::RemoteTargetListRequest*,
                                                    kxapi::RemoteTargetListReply*) {
  return targets_not_supported();
}
