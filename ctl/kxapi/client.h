// The tool's side of the link to kovex_server: the port, the one cached
// client, typed calls under deadlines, and the helpers that fetch live IDs for
// shell completion.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "ctl/cli/context.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxoutput/status.h"
#include "kovexapi.grpc.pb.h"
#include "kovexapi.pb.h"

namespace kovexctl {

// The Ping reply carries the request's seed XOR this value; kovex_server uses
// the same number.
inline constexpr uint32_t kPingHandshakeValue = 0x4B565850u;

using KovexAPIClient = kxapi::KovexAPI::StubInterface;

class ApiConnection {
 public:
  // Accepts 1..65535.
  bool SetPort(int32_t port);
  const std::string& port() const { return port_; }  // ":50056"

  // The cached client, or a new one when the server process is there and the
  // dial succeeds within the dial timeout; none otherwise.
  KovexAPIClient* GetAPIClient(Ctx& ctx);
  bool connected() const { return client_ != nullptr; }
  void Close();

 private:
  std::string port_ = ":50056";
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<KovexAPIClient> client_;
};

// Whether a process of the server program runs; none when the processes
// cannot be listed.
std::optional<bool> ServerProcessRunning(Ctx& ctx);

// The error a failed call ends the command with: the call's code and message.
Err FromStatus(const grpc::Status& st);

// One unary call under a deadline from now (the command deadline unless given).
template <typename Req, typename Rep>
Err Call(Ctx& ctx,
         grpc::Status (KovexAPIClient::*method)(grpc::ClientContext*, const Req&, Rep*),
         const Req& req, Rep* reply, std::chrono::milliseconds deadline = {}) {
  KovexAPIClient* client = ctx.api->GetAPIClient(ctx);
  if (!client) return StatusErr(14, "KOVEX service is not running");
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() +
                  (deadline.count() ? deadline : ctx.settings.call_deadline));
  return FromStatus((client->*method)(&cc, req, reply));
}

// A call that is the whole command: its outcome is the command's report (the
// result line and, with JSON, the envelope without a result).
template <typename Req, typename Rep>
Err CallAndReport(Ctx& ctx, const Command& cmd,
                  grpc::Status (KovexAPIClient::*method)(grpc::ClientContext*, const Req&, Rep*),
                  const Req& req) {
  Rep rep;
  Err err = Call(ctx, method, req, &rep);
  OutputCommandResult(ctx, cmd, err);
  return err;
}

// The IDs of `ids` that are not the id of any failed entry, in order.
std::vector<uint32_t> FilterFailedIds(const std::vector<uint32_t>& ids,
                                      const google::protobuf::RepeatedPtrField<kxapi::FailedIDStatus>& failed);

// Completion candidates; empty without a server.
std::vector<std::string> GetExistPDIDs(Ctx& ctx);
std::vector<std::string> GetExistDGIDs(Ctx& ctx);
std::vector<std::string> GetExistVDIDs(Ctx& ctx, uint32_t dg_id);
std::vector<std::string> GetAvailableNVMes(Ctx& ctx);

// The executable base names of the running processes, from /proc/<pid>/exe
// (or the process name where the link cannot be read: another user's
// process); none when /proc cannot be listed.
std::optional<std::vector<std::string>> ListProcessNames();
// Settings::list_server_roots of a real run: the /proc scan.
std::optional<std::vector<std::filesystem::path>> ListProcessRoots(const std::string& program);

}  // namespace kovexctl
