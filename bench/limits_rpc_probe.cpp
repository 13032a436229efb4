// Times management requests of a running kovex_server from a client of the
// system's own kind (C++ gRPC on one channel), so that the figures are the
// server's and not a scripting client's: each request is sent, answered and
// timed one after the other, and the percentiles are printed as one JSON
// object a method. limits_bench.py runs it while the exports are busy.
//
//   kovex_limits_rpc_probe --port P [--calls N] [--gap-us U] METHOD...
//   METHOD: ping | dglist | ccpolicy (a change the server commits to the
//           configuration file and every member's copy)
//   kovex_limits_rpc_probe --port P ready
//           waits until the service says it is ready (its start-up is over)
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kovexapi.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPingHandshake = 0x4B565850;  // what the server mixes into a Ping's seed

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// One request of `method`; false when the server refused it.
bool call(kxapi::KovexAPI::Stub& stub, const std::string& method, uint32_t n, std::string* why) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Status st;
  if (method == "ping") {
    kxapi::PingRequest req;
    kxapi::PingReply rep;
    req.set_seed(n);
    st = stub.Ping(&ctx, req, &rep);
    if (st.ok() && rep.seed() != (n ^ kPingHandshake)) {
      *why = "Ping answered another seed";
      return false;
    }
  } else if (method == "dglist") {
    kxapi::DriveGroupListRequest req;
    kxapi::DriveGroupListReply rep;
    req.set_all(true);
    st = stub.DriveGroupList(&ctx, req, &rep);
  } else {
    kxapi::CCSetPolicyRequest req;
    kxapi::Void rep;
    req.set_policy(n % 2 ? kxapi::CCP_STOP_ON_ERROR : kxapi::CCP_AUTO_FIX);
    st = stub.CCSetPolicy(&ctx, req, &rep);
  }
  if (!st.ok()) *why = st.error_message();
  return st.ok();
}

// Asks ServiceStatus until the service is ready, on a new channel each time
// so that a refused connection of a server still starting is not followed by
// gRPC's reconnection backoff (seconds); false after a minute.
bool wait_ready(const std::string& target) {
  const auto end = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < end) {
    auto stub = kxapi::KovexAPI::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    kxapi::ServiceStatusRequest req;
    kxapi::ServiceStatusReply rep;
    if (stub->ServiceStatus(&ctx, req, &rep).ok() && rep.service_ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long calls = 1000, gap_us = 0;
  std::vector<std::string> methods;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--calls" && i + 1 < argc) {
      calls = std::atol(argv[++i]);
    } else if (a == "--gap-us" && i + 1 < argc) {
      gap_us = std::atol(argv[++i]);
    } else if (a == "ping" || a == "dglist" || a == "ccpolicy" || a == "ready") {
      methods.push_back(a);
    } else {
      std::fprintf(stderr, "usage: %s --port P [--calls N] [--gap-us U] (ping|dglist|ccpolicy)... | ready\n", argv[0]);
      return 2;
    }
  }
  if (port <= 0 || calls <= 0 || methods.empty()) {
    std::fprintf(stderr, "a port, a positive count of calls and a method are needed\n");
    return 2;
  }
  const std::string target = "127.0.0.1:" + std::to_string(port);
  if (methods == std::vector<std::string>{"ready"}) return wait_ready(target) ? 0 : 1;
  auto stub = kxapi::KovexAPI::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  for (const auto& m : methods) {
    std::string why;
    // The first call makes the connection; it is not timed.
    if (!call(*stub, m, 0, &why)) {
      std::fprintf(stderr, "%s: %s\n", m.c_str(), why.c_str());
      return 1;
    }
    std::vector<double> us;
    us.reserve(static_cast<size_t>(calls));
    for (long n = 1; n <= calls; ++n) {
      const auto t0 = Clock::now();
      if (!call(*stub, m, static_cast<uint32_t>(n), &why)) {
        std::fprintf(stderr, "%s: %s\n", m.c_str(), why.c_str());
        return 1;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (gap_us) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    }
    std::printf("{\"method\": \"%s\", \"calls\": %ld, \"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f}\n",
                m.c_str(), calls, percentile(us, 0.50), percentile(us, 0.99), percentile(us, 1.0));
  }
  return 0;
}
