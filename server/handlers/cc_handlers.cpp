// The consistency-check requests: settings and the task, through the
// consistency-check manager; a task start or stop relaunches the GPU kernels.
#include <spdlog/spdlog.h>

#include "server/handlers/handler_util.h"

namespace {

bool is_cc_policy(uint32_t p) { return p == kxapi::CCP_STOP_ON_ERROR || p == kxapi::CCP_AUTO_FIX; }

grpc::Status bad_policy(uint32_t p) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid CC policy: " + std::to_string(p));
}

// An undefined mode would be stored and shown blank, and never start a check.
grpc::Status bad_schedule_mode(int32_t m) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid CC schedule mode: " + std::to_string(m));
}

grpc::Status no_manager() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
}

}  // namespace

grpc::Status KovexRequestHandlers::CCSetScheduleMode(Ctx*, const kxapi::CCSetScheduleModeRequest* req, kxapi::Void*) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  if (!svc_->cc_manager) return no_manager();
  if (!kxapi::CCScheduleMode_IsValid(req->mode())) return bad_schedule_mode(req->mode());
  svc_->cc_manager->set_schedule_mode(req->mode(), req->base_epoch());
  return saved_or_refused(svc_->commit_config(), "CCSetScheduleMode: ");
}

grpc::Status KovexRequestHandlers::CCSetPolicy(Ctx*, const kxapi::CCSetPolicyRequest* req, kxapi::Void*) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  if (!svc_->cc_manager) return no_manager();
  // The manager's own policy is never "none": it is what a task without one
  // uses, and a task whose policy is "none" reaches the GPU as no check at
  // all (its group's check policy 0), so it would never run nor end, and no
  // other task could start behind it.
  const uint32_t p = static_cast<uint32_t>(req->policy());
  if (!is_cc_policy(p)) return bad_policy(p);
  svc_->cc_manager->set_policy(p);
  return saved_or_refused(svc_->commit_config(), "CCSetPolicy: ");
}

grpc::Status KovexRequestHandlers::CCSetExcludedDGs(Ctx*, const kxapi::CCSetExcludedDGsRequest* req, kxapi::Void*) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  if (!svc_->cc_manager) return no_manager();
  std::set<uint32_t> ids(req->dg_ids().begin(), req->dg_ids().end());
  svc_->cc_manager->set_excluded_dgs(ids);
  return saved_or_refused(svc_->commit_config(), "CCSetExcludedDGs: ");
}

grpc::Status KovexRequestHandlers::CCDescribe(Ctx*, const kxapi::Void*, kxapi::CCDescribeReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  if (!svc_->cc_manager) return no_manager();
  CoreCCManager& cc = *svc_->cc_manager;
  reply->set_schedule_mode(static_cast<kxapi::CCScheduleMode>(cc.schedule_mode()));
  reply->set_schedule_base_epoch(static_cast<int64_t>(cc.base_epoch()));
  for (uint32_t id : cc.excluded_dgs()) reply->add_excluded_dgs(id);
  reply->set_cc_policy(static_cast<kxapi::CCPolicy>(cc.policy()));
  reply->set_next_schedule_epoch(cc.next_schedule_epoch());
  kxapi::CCTask* task = reply->mutable_cur_task();
  *task = cc.cur_task();
  // The unique id of a group that still exists; a deleted group's sub-task
  // keeps what the task holds.
  for (auto& sub : *task->mutable_sub_tasks()) {
    auto it = svc_->dgs.find(static_cast<int32_t>(sub.dg_id()));
    if (it != svc_->dgs.end() && it->second) sub.set_dg_uuid(it->second->uuid);
  }
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::CCStartManualTask(Ctx*, const kxapi::CCStartManualTaskRequest* req, kxapi::Void*) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  if (!svc_->cc_manager) return no_manager();
  const uint32_t p = static_cast<uint32_t>(req->policy());
  if (p != kxapi::CCP_NONE && !is_cc_policy(p)) return bad_policy(p);
  std::set<uint32_t> ids(req->dg_ids().begin(), req->dg_ids().end());
  const int rc = svc_->cc_manager->start_manual_task(ids, p, svc_->dgs);
  if (rc == -16) {
    const char* text = "Failed to start manual CC: Another CC task is running.";
    spdlog::error("{}", text);
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, text);
  }
  if (rc < 0) {
    const char* text = "Failed to start manual CC: No suitable DGs for CC.";
    spdlog::error("{}", text);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
  }
  const int saved = svc_->commit_config();
  svc_->kick_gpu_thread(false);
  return saved_or_refused(saved, "CCStartManualTask: ");
}

grpc::Status KovexRequestHandlers::CCStopCurrentTask(Ctx*, const kxapi::Void*, kxapi::Void*) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  if (!svc_->cc_manager) return no_manager();
  if (svc_->cc_manager->stop_current_task() < 0) {
    const char* text = "Failed to stop current CC: No running CC task.";
    spdlog::error("{}", text);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
  }
  const int saved = svc_->commit_config();
  svc_->kick_gpu_thread(false);
  return saved_or_refused(saved, "CCStopCurrentTask: ");
}
