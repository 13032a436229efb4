// Ping over a real channel on 127.0.0.1, with the service mutex free and
// with it held by another call: the liveness check must not wait behind a
// running request. Reports p50 and p99 of single calls; the held case is
// read against the free one of the same run.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "kovexapi.grpc.pb.h"
#include "server/handlers/kovex_handlers.h"

namespace {

struct Served {
  std::shared_ptr<KovexService> svc = std::make_shared<KovexService>(nullptr, nullptr, nullptr, 8, KovexServiceLinks{});
  KovexRequestHandlers handlers{svc};
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<kxapi::KovexAPI::Stub> stub;
  Served() {
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&handlers);
    server = b.BuildAndStart();
    stub = kxapi::KovexAPI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  ~Served() { server->Shutdown(std::chrono::system_clock::now()); }
};

void ping_latency(benchmark::State& state) {
  Served s;
  std::unique_lock<std::mutex> hold(s.svc->service_mutex, std::defer_lock);
  if (state.range(0)) hold.lock();  // another call holds the service mutex
  std::vector<double> us;
  uint32_t seed = 1;
  for (auto _ : state) {
    kxapi::PingRequest req;
    req.set_seed(seed++);
    kxapi::PingReply rep;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    auto t0 = std::chrono::steady_clock::now();
    auto st = s.stub->Ping(&ctx, req, &rep);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!st.ok() || rep.seed() != (req.seed() ^ kPingHandshakeValue)) state.SkipWithError("ping failed");
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
BENCHMARK(ping_latency)->Arg(0)->Arg(1)->ArgName("mutex_held")->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
