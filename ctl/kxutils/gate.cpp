/*
 * Gates commands on a live server: it sends a random seed by Ping, expects it back combined with a
 * fixed value, and then checks the output format.
 */
#include "ctl/kxutils/gate.h"

#include <chrono>
#include <random>

#include "ctl/cli/context.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"

namespace kovexctl {

bool CheckKovexServer(Ctx& ctx) {
  if (!ctx.api->GetAPIClient(ctx)) return false;
  std::mt19937 rng(static_cast<uint32_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  const uint32_t seed = static_cast<uint32_t>(rng());
  kxapi::PingRequest req;
  req.set_seed(seed);
  kxapi::PingReply rep;
  // Call yields an Err, so a true result here means that the ping failed.
  if (Call(ctx, &KovexAPIClient::Ping, req, &rep, ctx.settings.ping_deadline)) return false;
  return rep.seed() == (seed ^ kPingHandshakeValue);
}

Err CommonCheck(Ctx& ctx, Command& cmd, const Args& args) {
  Command* root = cmd.root();
  if (root->persistent_pre_run) {
    // An error from the root's step is passed on as it is; the two checks below report their own
    // error before returning it.
    if (Err e = root->persistent_pre_run(ctx, cmd, args)) return e;
  }
  if (!CheckKovexServer(ctx)) {
    Err e = GeneralError("KOVEX service is not running");
    OutputCommandResult(ctx, cmd, e);
    return e;
  }
  if (ctx.format != "json" && ctx.format != "default") {
    Err e = GeneralError("output format '{}' not supported", ctx.format);
    OutputCommandResult(ctx, cmd, e);
    return e;
  }
  return std::nullopt;
}

std::string NumaNodeStr(int32_t node) { return node < 0 ? "N/A" : std::to_string(node); }

}  // namespace kovexctl
