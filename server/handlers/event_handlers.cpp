/*
 * Serves the event log over gRPC: listing, purging, and the catalogue that goes with it. Each
 * handler takes the service mutex first and holds it until it returns. Listing and purging then
 * pass the readiness guard and need an open event database, answering INTERNAL when it is missing
 * or fails; the catalogue call has a fallback instead.
 */
#include <spdlog/spdlog.h>

#include "server/handlers/kovex_handlers.h"

grpc::Status KovexRequestHandlers::EventList(Ctx*, const kxapi::EventListRequest* req, kxapi::EventListReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  std::vector<EventRecord> rows;
  const char* failed = "Failed to retrieve events from Event DB";
  // A missing database short-circuits into the same failure as a query that returns non-zero. Rows
  // are collected apart from the reply, so a failed query sends no partial list.
  if (!svc_->event_db ||
      svc_->event_db->list_events(req->starttime(), req->endtime(), static_cast<int32_t>(req->severity()), rows) != 0) {
    spdlog::error("{}", failed);
    return grpc::Status(grpc::StatusCode::INTERNAL, failed);
  }
  for (const auto& r : rows) {
    kxapi::EventInfo* e = reply->add_event_list();
    e->set_id(r.id);
    e->set_epoch(r.epoch);
    e->set_severity(static_cast<kxapi::EventSeverity>(r.severity));
    e->set_message_version(r.message_version);
    // Widening through int64_t keeps the sign: -1 goes out as 18446744073709551615, and a client
    // gets it back by casting to int64_t.
    e->set_event_type(static_cast<uint64_t>(static_cast<int64_t>(r.event_type)));
    for (const auto& [k, v] : r.event_keys) (*e->mutable_event_keys())[k] = v;
  }
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::EventDelete(Ctx*, const kxapi::EventDeleteRequest* req, kxapi::Void*) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  const char* failed = "Failed to purge events from Event DB";
  if (!svc_->event_db || svc_->event_db->purge_events(req->epoch(), req->entries()) != 0) {
    spdlog::error("{}", failed);
    return grpc::Status(grpc::StatusCode::INTERNAL, failed);
  }
  return grpc::Status::OK;
}

grpc::Status KovexRequestHandlers::EventJson(Ctx*, const kxapi::EventJsonRequest*, kxapi::EventJsonReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  // Served whether or not the service is ready: without an open event log,
  // the catalogue the log would open with.
  if (svc_->event_db) {
    for (const auto& [key, entity] : svc_->event_db->catalogue_by_key())
      (*reply->mutable_eventjson_map())[key] = entity;
    return grpc::Status::OK;
  }
  kovex::EventCatalogue catalogue;
  // A catalogue that fails to load leaves the map empty, and the status is still OK.
  if (KovexEventDB::load_catalogue(catalogue))
    for (const auto& [key, entity] : catalogue.by_key) (*reply->mutable_eventjson_map())[key] = entity;
  return grpc::Status::OK;
}
