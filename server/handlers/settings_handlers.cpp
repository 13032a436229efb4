// The LED configuration and the self-encrypting-drive keys. None of these
// refusals is logged; no key text is ever logged or returned.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "server/handlers/handler_util.h"
#include "server/led/led_validate.h"

namespace {

// Edits, describes and deletes two kinds of settings, chosen by the request's type; a type that is
// neither ends here as NOT_FOUND with its number in the text. Each handler takes the service
// mutex, asks not_active() and keeps the lock until it returns, so checks, changes and commit
// belong together. Edit and delete change the record in memory and then commit once, while
// describe only reads. LED changes go to the LED manager as well as the record.
grpc::Status unknown_type(int type) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "Unknown config type: " + std::to_string(type));
}

}  // namespace

grpc::Status KovexRequestHandlers::ConfigEdit(Ctx*, const kxapi::ConfigEditRequest* req, kxapi::ConfigEditReply*) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;

  if (req->type() == kxapi::CT_LED) {
    // A request without its LED part counts as an empty configuration, which is validated and
    // stored like a filled one.
    const kxapi::LedConfig& led = req->has_led_conf() ? req->led_conf() : kxapi::LedConfig::default_instance();
    // An unsound configuration is refused before anything is applied.
    std::string problems;
    if (validate_led_config(led, &problems) != 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, problems);
    // Without a manager the record is still updated and committed.
    if (s.led_manager) s.led_manager->set_led_config(led);
    s.config->set_led_config(led);
  } else if (req->type() == kxapi::CT_SED) {
    const kxapi::SedConfig& sed = req->has_sed_conf() ? req->sed_conf() : kxapi::SedConfig::default_instance();
    // Every entry is checked before any is stored, so a refusal stores nothing.
    for (const auto& [guid, keys] : sed.key_map()) {
      // An entry with neither guid nor keys passes, because the loop below has nothing to store
      // for it.
      if (guid.empty() && !keys.range_key().empty())
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "SED key without a drive guid");
      // A password whose stored form the configuration cannot hold.
      for (const auto& [range, key] : keys.range_key())
        if (!KovexConfig::can_store_sed_key(guid, key))
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                              "The SED key for " + guid + " cannot be stored; choose another password");
    }
    // Keys are merged one by one, so ranges and drives that the request leaves out keep their
    // keys.
    for (const auto& [guid, keys] : sed.key_map())
      for (const auto& [range, key] : keys.range_key()) s.config->set_sed_key(guid, range, key);
  } else {
    return unknown_type(req->type());
  }
  return saved_or_refused(s.commit_config(), "ConfigEdit: ");
}

grpc::Status KovexRequestHandlers::ConfigDescribe(Ctx*, const kxapi::ConfigDescribeRequest* req,
                                                  kxapi::ConfigDescribeReply* reply) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;

  if (req->type() == kxapi::CT_LED) {
    // The manager decides whether a configuration exists, but the reply is copied from the record.
    if (!s.led_manager || !s.led_manager->is_configured())
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "LED config does not exist");
    *reply->mutable_led_conf() = s.config->rec().led_conf();
    return grpc::Status::OK;
  }
  if (req->type() == kxapi::CT_SED) {
    // Only the guids of drives with stored keys; the keys stay in the server.
    const auto& rec = s.config->rec();
    if (rec.has_sed_conf()) {
      std::vector<std::string> guids;
      for (const auto& [guid, keys] : rec.sed_conf().key_map()) guids.push_back(guid);
      // Protobuf maps have no defined iteration order; sorting gives the same answer each time.
      std::sort(guids.begin(), guids.end());
      for (auto& g : guids) reply->mutable_sed_reply()->add_guids(g);
    }
    return grpc::Status::OK;
  }
  return unknown_type(req->type());
}

grpc::Status KovexRequestHandlers::ConfigDelete(Ctx*, const kxapi::ConfigDeleteRequest* req,
                                                kxapi::ConfigDeleteReply*) {
  std::unique_lock lock(svc_->service_mutex);
  if (auto st = not_active()) return *st;
  KovexService& s = *svc_;

  if (req->type() == kxapi::CT_LED) {
    // Nothing checks that a configuration exists, so a repeated delete succeeds and commits again.
    if (s.led_manager) s.led_manager->clear_led_config();
    s.config->rec().clear_led_conf();
  } else if (req->type() == kxapi::CT_SED) {
    const kxapi::SedDeleteRequest& del =
        req->has_sed_req() ? req->sed_req() : kxapi::SedDeleteRequest::default_instance();
    // Only the exact value 1 empties the whole map, and the guid is then ignored; 0 or 3 would
    // delete one drive's key.
    if (del.flags() == 1) {
      if (s.config->rec().has_sed_conf()) s.config->rec().mutable_sed_conf()->clear_key_map();
    } else {
      // Always range 0: the range whose key the unlock uses.
      if (!s.config->has_sed_key(del.guid(), 0))
        return grpc::Status(grpc::StatusCode::NOT_FOUND, del.guid() + " not found in SED key map");
      s.config->delete_sed_key(del.guid(), 0);
    }
  } else {
    return unknown_type(req->type());
  }
  return saved_or_refused(s.commit_config(), "ConfigDelete: ");
}
