#pragma once
// Small pieces the handler files share: object names in texts, the shared
// page's background-pass group, a refusal logged at error level and the
// answer of a request whose change could not be saved.
#include <spdlog/spdlog.h>

#include <atomic>
#include <string>

#include "server/handlers/kovex_handlers.h"

inline std::string dg_name(int64_t id) { return "DG" + std::to_string(id); }

// The group of the GPU's current background pass, negative when none; the
// kernels write it at any time.
inline int32_t background_dg(const KovexService& s) {
  if (!s.ipc_page) return -1;
  return std::atomic_ref<int16_t>(s.ipc_page->bg_dg_id).load(std::memory_order_relaxed);
}

// Logs "<prefix><text>" at error level and returns the status with the text alone.
inline grpc::Status logged_refusal(const char* prefix, grpc::StatusCode code, const std::string& text) {
  spdlog::error("{}{}", prefix, text);
  return grpc::Status(code, text);
}

// The text of a request whose change is made but whose commit could not save
// the configuration.
inline constexpr const char* kNotSavedText = "The change is in effect but the configuration could not be saved";

// The answer after a change and its commit (`saved`, commit_config's result):
// a change whose save failed stays in the running model and the next
// successful commit persists it, but the client must not hear success.
inline grpc::Status saved_or_refused(int saved, const char* prefix) {
  if (saved >= 0) return grpc::Status::OK;
  return logged_refusal(prefix, grpc::StatusCode::INTERNAL, kNotSavedText);
}
