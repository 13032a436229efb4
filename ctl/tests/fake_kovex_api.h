// A scriptable KovexAPI server for the tool's tests: it listens on a free
// loopback port, answers each method with the reply or status it was given
// (an empty reply by default), answers Ping with the handshake unless told
// otherwise, and keeps a log of every request.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/async_generic_service.h>

namespace kovexctl::testing {

class FakeKovexApi final : public grpc::CallbackGenericService {
 public:
  enum class PingMode { Handshake, Echo, Error };

  struct Call {
    std::string method;  // "PhysicalDriveList"
    std::string request; // the request in JSON, proto field names
  };

  FakeKovexApi();
  ~FakeKovexApi() override;

  int port() const { return port_; }

  // A reply given as a message of the method's reply type, or as its JSON.
  void SetReply(const std::string& method, const google::protobuf::Message& reply);
  void SetReplyJson(const std::string& method, const std::string& json);
  void SetError(const std::string& method, int code, const std::string& message);
  // Refuses only the calls whose request (in JSON) contains `needle`.
  void SetErrorWhen(const std::string& method, const std::string& needle, int code, const std::string& message);
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);
  void SetPing(PingMode mode);
  // Rules from a JSON object: {"Method": {"reply": {...}} | {"code": 5,
  // "message": "..."} | {"delay_ms": 10}, "Ping": {"mode": "echo"}}.
  void LoadScript(const std::string& json);

  std::vector<Call> Calls() const;
  // "Method {json}" per request, in order.
  std::string RequestLog() const;
  void ClearLog();
  // Every request is also appended to this file as it arrives.
  void LogToFile(const std::string& path);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  struct Rule {
    std::string reply_json;
    int code = 0;
    std::string message;
    std::chrono::milliseconds delay{0};
  };
  struct Refusal {
    std::string needle;
    int code = 0;
    std::string message;
  };
  friend class FakeReactor;
  // Fills the reply bytes or the status of one call; logs it.
  grpc::Status Handle(const std::string& method, const grpc::ByteBuffer& request,
                      grpc::ByteBuffer* reply, std::chrono::milliseconds* delay);

  mutable std::mutex mu_;
  std::map<std::string, Rule> rules_;
  std::map<std::string, std::vector<Refusal>> refusals_;
  PingMode ping_ = PingMode::Handshake;
  std::vector<Call> calls_;
  std::string log_file_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace kovexctl::testing
