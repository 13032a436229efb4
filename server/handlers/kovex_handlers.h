#pragma once
// The management request handlers: service KovexAPI served against the
// server core. KovexRequestHandlers is the gRPC binding (it derives from the
// generated service base and is what the RPC server registers) and holds the
// KovexService it serves; every handler works through the service's public
// interface under its service mutex. Methods it does not override answer 12
// (not implemented) from the generated base.
//
//   handlers_base.cpp        guard, Version, Ping, ServiceStatus, NVMe-oF and remote targets
//   settings_handlers.cpp    ConfigEdit / ConfigDescribe / ConfigDelete
//   event_handlers.cpp       EventList / EventDelete / EventJson
//   cc_handlers.cpp          the consistency-check requests
//   inventory_handlers.cpp   NVMeDriveList / NVMeDriveListPath / SCSIDriveList
//   pd_query_handlers.cpp    PhysicalDriveList / ListID / Describe
//   pd_create_handler.cpp    PhysicalDriveCreate and the controller checks
//   pd_edit_handlers.cpp     PhysicalDriveDelete / PhysicalDriveEdit
//   pd_replace_handler.cpp   PhysicalDriveReplace
//   dg_handlers.cpp          drive-group creation, deletion, editing and queries
//   vd_handlers.cpp          virtual-drive creation, deletion and queries
//   vd_edit_handler.cpp      the stripe-cache attribute of a virtual drive
//
// Locks: the guarded and the "mutex" handlers hold service_mutex for their
// whole call; Version, Ping, ServiceStatus and the target methods take no lock.
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kovexapi.grpc.pb.h"
#include "server/host/kovex_service.h"
#include "server/os/nvme_identity.h"

// Shared with kovexctl: the Ping reply carries the request's seed XOR this value.
inline constexpr uint32_t kPingHandshakeValue = 0x4B565850u;

// Texts of the readiness guard (status 14).
inline constexpr const char* kNotActivatedText = "Service not activated";
inline constexpr const char* kTccPendingText =
    "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active service.";
inline constexpr const char* kHagsPendingText =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to "
    "active service.";

// The value Version reports as gpu_type, and its product line.
inline constexpr int32_t kVersionGpuType = 20;
inline constexpr const char* kProductLine = "Tessavolt";

class KovexRequestHandlers final : public kxapi::KovexAPI::Service {
 public:
  explicit KovexRequestHandlers(std::shared_ptr<KovexService> service);

  using Ctx = grpc::ServerContext;

  // ---- no lock -------------------------------------------------------------------------
  grpc::Status Version(Ctx*, const kxapi::VersionRequest*, kxapi::VersionReply*) override;
  grpc::Status Ping(Ctx*, const kxapi::PingRequest*, kxapi::PingReply*) override;
  grpc::Status ServiceStatus(Ctx*, const kxapi::ServiceStatusRequest*, kxapi::ServiceStatusReply*) override;
  grpc::Status NVMeoFTargetCreate(Ctx*, const kxapi::NVMeoFTargetCreateRequest*,
                                  kxapi::NVMeoFTargetCreateReply*) override;
  grpc::Status NVMeoFTargetDelete(Ctx*, const kxapi::NVMeoFTargetDeleteRequest*,
                                  kxapi::NVMeoFTargetDeleteReply*) override;
  grpc::Status NVMeoFTargetExport(Ctx*, const kxapi::NVMeoFTargetExportRequest*,
                                  kxapi::NVMeoFTargetExportReply*) override;
  grpc::Status NVMeoFTargetUnexport(Ctx*, const kxapi::NVMeoFTargetUnexportRequest*,
                                    kxapi::NVMeoFTargetUnexportReply*) override;
  grpc::Status NVMeoFTargetList(Ctx*, const kxapi::NVMeoFTargetListRequest*, kxapi::NVMeoFTargetListReply*) override;
  grpc::Status NVMeoFTargetDescribe(Ctx*, const kxapi::NVMeoFTargetDescribeRequest*,
                                    kxapi::NVMeoFTargetDescribeReply*) override;
  grpc::Status RemoteTargetConnect(Ctx*, const kxapi::RemoteTargetConnectRequest*,
                                   kxapi::RemoteTargetConnectReply*) override;
  grpc::Status RemoteTargetDisconnect(Ctx*, const kxapi::RemoteTargetDisconnectRequest*,
                                      kxapi::RemoteTargetDisconnectReply*) override;
  grpc::Status RemoteTargetList(Ctx*, const kxapi::RemoteTargetListRequest*, kxapi::RemoteTargetListReply*) override;

  // ---- service mutex, no readiness tests --------------------------------------------------
  grpc::Status NVMeDriveList(Ctx*, const kxapi::NVMeDriveListRequest*, kxapi::NVMeDriveListReply*) override;
  grpc::Status NVMeDriveListPath(Ctx*, const kxapi::NVMeDriveListPathRequest*,
                                 kxapi::NVMeDriveListPathReply*) override;
  grpc::Status SCSIDriveList(Ctx*, const kxapi::SCSIDriveListRequest*, kxapi::SCSIDriveListReply*) override;
  grpc::Status EventJson(Ctx*, const kxapi::EventJsonRequest*, kxapi::EventJsonReply*) override;

  // ---- guarded ------------------------------------------------------------------------------
  grpc::Status PhysicalDriveList(Ctx*, const kxapi::PhysicalDriveListRequest*,
                                 kxapi::PhysicalDriveListReply*) override;
  grpc::Status PhysicalDriveListID(Ctx*, const kxapi::PhysicalDriveListIDRequest*,
                                   kxapi::PhysicalDriveListIDReply*) override;
  grpc::Status PhysicalDriveDescribe(Ctx*, const kxapi::PhysicalDriveDescribeRequest*,
                                     kxapi::PhysicalDriveDescribeReply*) override;
  grpc::Status ConfigEdit(Ctx*, const kxapi::ConfigEditRequest*, kxapi::ConfigEditReply*) override;
  grpc::Status ConfigDescribe(Ctx*, const kxapi::ConfigDescribeRequest*, kxapi::ConfigDescribeReply*) override;
  grpc::Status ConfigDelete(Ctx*, const kxapi::ConfigDeleteRequest*, kxapi::ConfigDeleteReply*) override;
  grpc::Status EventList(Ctx*, const kxapi::EventListRequest*, kxapi::EventListReply*) override;
  grpc::Status EventDelete(Ctx*, const kxapi::EventDeleteRequest*, kxapi::Void*) override;
  grpc::Status CCSetScheduleMode(Ctx*, const kxapi::CCSetScheduleModeRequest*, kxapi::Void*) override;
  grpc::Status CCSetPolicy(Ctx*, const kxapi::CCSetPolicyRequest*, kxapi::Void*) override;
  grpc::Status CCSetExcludedDGs(Ctx*, const kxapi::CCSetExcludedDGsRequest*, kxapi::Void*) override;
  grpc::Status CCDescribe(Ctx*, const kxapi::Void*, kxapi::CCDescribeReply*) override;
  grpc::Status CCStartManualTask(Ctx*, const kxapi::CCStartManualTaskRequest*, kxapi::Void*) override;
  grpc::Status CCStopCurrentTask(Ctx*, const kxapi::Void*, kxapi::Void*) override;

  grpc::Status PhysicalDriveCreate(Ctx*, const kxapi::PhysicalDriveCreateRequest*,
                                   kxapi::PhysicalDriveCreateReply*) override;
  grpc::Status PhysicalDriveDelete(Ctx*, const kxapi::PhysicalDriveDeleteRequest*,
                                   kxapi::PhysicalDriveDeleteReply*) override;
  grpc::Status PhysicalDriveEdit(Ctx*, const kxapi::PhysicalDriveEditRequest*, kxapi::PhysicalDriveEditReply*) override;
  grpc::Status PhysicalDriveReplace(Ctx*, const kxapi::PhysicalDriveReplaceRequest*,
                                    kxapi::PhysicalDriveReplaceReply*) override;

  grpc::Status DriveGroupCreate(Ctx*, const kxapi::DriveGroupCreateRequest*, kxapi::DriveGroupCreateReply*) override;
  grpc::Status DriveGroupEdit(Ctx*, const kxapi::DriveGroupEditRequest*, kxapi::DriveGroupEditReply*) override;
  grpc::Status DriveGroupList(Ctx*, const kxapi::DriveGroupListRequest*, kxapi::DriveGroupListReply*) override;
  grpc::Status DriveGroupListID(Ctx*, const kxapi::DriveGroupListIDRequest*, kxapi::DriveGroupListIDReply*) override;
  grpc::Status DriveGroupDescribe(Ctx*, const kxapi::DriveGroupDescribeRequest*,
                                  kxapi::DriveGroupDescribeReply*) override;
  grpc::Status DriveGroupDelete(Ctx*, const kxapi::DriveGroupDeleteRequest*, kxapi::DriveGroupDeleteReply*) override;
  grpc::Status VirtualDriveCreate(Ctx*, const kxapi::VirtualDriveCreateRequest*,
                                  kxapi::VirtualDriveCreateReply*) override;
  grpc::Status VirtualDriveEdit(Ctx*, const kxapi::VirtualDriveEditRequest*, kxapi::VirtualDriveEditReply*) override;
  grpc::Status VirtualDriveList(Ctx*, const kxapi::VirtualDriveListRequest*, kxapi::VirtualDriveListReply*) override;
  grpc::Status VirtualDriveListID(Ctx*, const kxapi::VirtualDriveListIDRequest*,
                                  kxapi::VirtualDriveListIDReply*) override;
  grpc::Status VirtualDriveDescribe(Ctx*, const kxapi::VirtualDriveDescribeRequest*,
                                    kxapi::VirtualDriveDescribeReply*) override;
  grpc::Status VirtualDriveDelete(Ctx*, const kxapi::VirtualDriveDeleteRequest*,
                                  kxapi::VirtualDriveDeleteReply*) override;

  KovexService& service() { return *svc_; }

 private:
  // The bodies of the creation and the deletion, with service_mutex held by
  // the caller. `for_replacement` is set only by PhysicalDriveReplace's own
  // calls: the wire flag `replace` has no effect of its own. `saved`, when
  // given, receives the result of the body's last commit (0 when none).
  grpc::Status create_pds_locked(const kxapi::PhysicalDriveCreateRequest& req, kxapi::PhysicalDriveCreateReply* reply,
                                 bool for_replacement, int* saved = nullptr);
  grpc::Status delete_pds_locked(const kxapi::PhysicalDriveDeleteRequest& req, kxapi::PhysicalDriveDeleteReply* reply,
                                 int* saved = nullptr);
  // One drive's bring-up job; writes only its own result, and its commit's
  // result into `saved`, both under `creation`.
  int create_pd_task(int32_t pd_id, const std::string& guid, std::mutex& creation,
                     kxapi::PhysicalDriveCreateResult* result, int* saved);

  // The readiness tests of the guard (the caller holds service_mutex, except
  // where it runs them first): a status 14 to return, or nothing.
  std::optional<grpc::Status> not_active() const;

  std::shared_ptr<KovexService> svc_;
};

// Empty when an NVMe controller's limits are acceptable, else the reason.
std::string check_nvme_controller(const NvmeControllerLimits& limits);

// True when the member count suits the RAID level and every member is
// unconfigured-good; otherwise false with the reason in `why`.
bool validate_dg_pds(uint32_t mode, const std::vector<std::shared_ptr<KovexPhysicalDrive>>& members, std::string& why);

// True when `text` is well-formed UTF-8 (every text the configuration keeps must be).
bool is_valid_utf8(std::string_view text);

// A status with `code` and `text`; OK has no text.
grpc::Status handler_status(grpc::StatusCode code, const std::string& text);
