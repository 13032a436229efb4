/*
 * Answers any method of the KovexAPI schema through one generic gRPC service, using descriptors to
 * build the messages at run time. gRPC calls CreateReactor for an incoming call; the reactor reads
 * one request, passes it to Handle, and sends the bytes or status that Handle chose, after a delay
 * if one is set. Handle decodes and logs the request before it applies the scripted rules. Tests
 * change those rules while calls arrive on gRPC threads, so the rules, the ping mode and the log
 * share one mutex.
 */
#include "ctl/tests/fake_kovex_api.h"

#include <fstream>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "ctl/kxapi/client.h"
#include "kovexapi.pb.h"

namespace kovexctl::testing {

namespace pb = google::protobuf;

namespace {

const pb::ServiceDescriptor* service() {
  // Linking the schema registers it in the generated pool.
  static const pb::ServiceDescriptor* s = kxapi::Void::descriptor()->file()->FindServiceByName("KovexAPI");
  return s;
}

// A buffer may hold its bytes in several slices, so they are joined in order before parsing.
bool to_bytes(const grpc::ByteBuffer& buf, std::string* out) {
  std::vector<grpc::Slice> slices;
  if (!buf.Dump(&slices).ok()) return false;
  out->clear();
  for (const auto& s : slices) out->append(reinterpret_cast<const char*>(s.begin()), s.size());
  return true;
}

// The slice copies the string, so a temporary may be passed.
grpc::ByteBuffer from_bytes(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

// Owns itself: it is created with new for one call and deletes itself in OnDone, which gRPC calls
// last. The buffers are members because reads and writes finish after the method that started them
// has returned.
class FakeReactor final : public grpc::ServerGenericBidiReactor {
 public:
  FakeReactor(FakeKovexApi* api, grpc::GenericCallbackServerContext* ctx) : api_(api), ctx_(ctx) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    std::string method = ctx_->method();
    // The method arrives as a path, so "/pkg.KovexAPI/Ping" becomes "Ping".
    method = method.substr(method.rfind('/') + 1);
    std::chrono::milliseconds delay{0};
    status_ = api_->Handle(method, request_, &reply_, &delay);
    if (delay.count() == 0) {
      Answer();
      return;
    }
    // Late answers come from a thread of their own, so that no gRPC thread sleeps.
    std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      // The object is still alive after the sleep, since OnDone can't come before Finish, and
      // Finish is reached through Answer.
      Answer();
    }).detach();
  }

  // The status follows once the reply is written; an error status goes out without a reply.
  void OnWriteDone(bool) override { Finish(grpc::Status::OK); }
  void OnDone() override { delete this; }

 private:
  void Answer() {
    if (!status_.ok()) {
      Finish(status_);
      return;
    }
    StartWrite(&reply_);
  }

  FakeKovexApi* api_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer request_, reply_;
  grpc::Status status_;
};

FakeKovexApi::FakeKovexApi() {
  grpc::ServerBuilder b;
  // Port 0 lets the system choose a free port, and BuildAndStart stores the chosen number in
  // port_.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterCallbackGenericService(this);
  server_ = b.BuildAndStart();
}

FakeKovexApi::~FakeKovexApi() {
  // Calls still running after two seconds are cancelled; Wait then blocks until the server has
  // stopped.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

void FakeKovexApi::SetReply(const std::string& method, const pb::Message& reply) {
  std::string json;
  pb::util::JsonPrintOptions opt;
  opt.preserve_proto_field_names = true;
  (void)pb::util::MessageToJsonString(reply, &json, opt);
  SetReplyJson(method, json);
}

void FakeKovexApi::SetReplyJson(const std::string& method, const std::string& json) {
  std::lock_guard<std::mutex> lk(mu_);
  // The error code of the same rule is kept, and Handle looks at it first, so a reply set after
  // SetError shows only once the code is 0 again.
  rules_[method].reply_json = json;
}

void FakeKovexApi::SetError(const std::string& method, int code, const std::string& message) {
  std::lock_guard<std::mutex> lk(mu_);
  rules_[method].code = code;
  rules_[method].message = message;
}

void FakeKovexApi::SetErrorWhen(const std::string& method, const std::string& needle, int code,
                                const std::string& message) {
  std::lock_guard<std::mutex> lk(mu_);
  refusals_[method].push_back({needle, code, message});
}

void FakeKovexApi::SetDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lk(mu_);
  rules_[method].delay = delay;
}

void FakeKovexApi::SetPing(PingMode mode) {
  std::lock_guard<std::mutex> lk(mu_);
  ping_ = mode;
}

// Takes no lock itself: the setters lock the mutex, which can't be locked twice by one thread.
void FakeKovexApi::LoadScript(const std::string& json) {
  const nlohmann::json doc = nlohmann::json::parse(json);
  for (const auto& [method, rule] : doc.items()) {
    if (rule.contains("reply")) SetReplyJson(method, rule["reply"].dump());
    if (rule.contains("code")) {
      SetError(method, rule["code"].get<int>(), rule.value("message", std::string()));
    }
    if (rule.contains("delay_ms")) {
      SetDelay(method, std::chrono::milliseconds(rule["delay_ms"].get<int>()));
    }
    if (method == "Ping" && rule.contains("mode")) {
      const std::string m = rule["mode"];
      SetPing(m == "echo" ? PingMode::Echo : m == "error" ? PingMode::Error : PingMode::Handshake);
    }
  }
}

std::vector<FakeKovexApi::Call> FakeKovexApi::Calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_;
}

std::string FakeKovexApi::RequestLog() const {
  std::string s;
  for (const auto& c : Calls()) s += c.method + " " + c.request + "\n";
  return s;
}

void FakeKovexApi::ClearLog() {
  std::lock_guard<std::mutex> lk(mu_);
  calls_.clear();
}

void FakeKovexApi::LogToFile(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  log_file_ = path;
}

grpc::ServerGenericBidiReactor* FakeKovexApi::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new FakeReactor(this, ctx);
}

grpc::Status FakeKovexApi::Handle(const std::string& method, const grpc::ByteBuffer& request,
                                  grpc::ByteBuffer* reply, std::chrono::milliseconds* delay) {
  // An unknown method returns here, before the request is logged.
  const pb::MethodDescriptor* md = service()->FindMethodByName(method);
  if (!md) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method);
  // Declared before the messages so that it is destroyed after them, as dynamic messages need
  // their factory.
  pb::DynamicMessageFactory factory;
  std::unique_ptr<pb::Message> req(factory.GetPrototype(md->input_type())->New());
  std::unique_ptr<pb::Message> rep(factory.GetPrototype(md->output_type())->New());
  std::string bytes;
  if (!to_bytes(request, &bytes) || !req->ParseFromString(bytes)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "undecodable request");
  }
  std::string req_json;
  pb::util::JsonPrintOptions opt;
  opt.preserve_proto_field_names = true;
  (void)pb::util::MessageToJsonString(*req, &req_json, opt);

  // Decoding is done by now, so the lock covers just the shared state.
  std::lock_guard<std::mutex> lk(mu_);
  calls_.push_back({method, req_json});
  if (!log_file_.empty()) {
    std::ofstream(log_file_, std::ios::app) << method << " " << req_json << "\n";
  }
  Rule rule;
  if (auto it = rules_.find(method); it != rules_.end()) rule = it->second;
  *delay = rule.delay;
  // Ping is settled before refusals and scripted replies, so of its rule only the delay has an
  // effect.
  if (method == "Ping") {
    if (ping_ == PingMode::Error) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not ready");
    const auto& ping = dynamic_cast<const pb::Message&>(*req);
    const uint32_t seed = ping.GetReflection()->GetUInt32(ping, md->input_type()->FindFieldByName("seed"));
    kxapi::PingReply pr;
    pr.set_seed(ping_ == PingMode::Echo ? seed : seed ^ kPingHandshakeValue);
    *reply = from_bytes(pr.SerializeAsString());
    return grpc::Status::OK;
  }
  // The first matching refusal wins, and it comes before the method's general error or reply.
  for (const Refusal& r : refusals_[method]) {
    if (req_json.find(r.needle) != std::string::npos) {
      return grpc::Status(static_cast<grpc::StatusCode>(r.code), r.message);
    }
  }
  if (rule.code != 0) return grpc::Status(static_cast<grpc::StatusCode>(rule.code), rule.message);
  if (!rule.reply_json.empty()) {
    if (!pb::util::JsonStringToMessage(rule.reply_json, rep.get()).ok()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "bad scripted reply for " + method);
    }
  }
  *reply = from_bytes(rep->SerializeAsString());
  return grpc::Status::OK;
}

}  // namespace kovexctl::testing
