/*
 * Lets host tests run the server's start, stop and device-event code without hardware, then check
 * what happened and in which order. The fakes write their calls and destructions into one shared
 * journal, so its line order shows how start-up and release interleave. Public result fields and
 * hooks on the fakes steer each outcome and must be set before the call they affect. The fixture
 * resets the simulator and the host's global state around each test, including a newly picked RPC
 * port, which the two gRPC probes at the end can reach through its address.
 */
#pragma once
// Test helpers of the host: a journal, a fake server core and assembly, a log
// capture and a fixture that gives each test an empty simulated machine.
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/win/sim.h"
#include "platform/win/sim_device.h"
#include "platform/win/sim_notify.h"
#include "platform/win/sim_scm.h"
#include "server/host/current_objects.h"
#include "server/host/held_back_lines.h"
#include "server/host/run_server.h"
#include "server/host/service_core.h"
#include "server/host/service_shell.h"

namespace host_test {

// Lines can come from several threads, so every access takes the lock. The fakes keep a reference
// to the journal and write to it in their destructors, so it must outlive them.
class Journal {
 public:
  void add(const std::string& line) {
    std::lock_guard g(m_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  // Matches a whole line, not a part: "pd_added x" does not match "pd_added x driver". It searches
  // the copy from lines() and takes no lock itself, since the mutex is not recursive.
  bool has(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  void clear() {
    std::lock_guard g(m_);
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

class FakeCore final : public ServiceCore {
 public:
  explicit FakeCore(Journal& j) : j_(j) {}
  ~FakeCore() override { j_.add("core destroyed"); }

  int init(bool) override {
    j_.add("init");
    // The hook runs before the mutex is taken, so it may block or use the core's lock without
    // deadlocking.
    if (on_init) on_init();
    std::lock_guard g(mutex_);
    // A non-zero init_result leaves the core not ready, which is how a test plays a failed start.
    ready = init_result == 0;
    return init_result;
  }
  bool prepare_shutdown() override {
    j_.add("prepare_shutdown");
    return !refuse_stop;
  }
  bool shutdown() override {
    j_.add("shutdown");
    // The hook runs even when the shutdown is then refused. A refusal leaves ready as it was, so
    // the core still counts as running.
    if (on_shutdown) on_shutdown();
    std::lock_guard g(mutex_);
    if (refuse_shutdown) return false;
    ready = false;
    return true;
  }
  void handle_disk_added(const std::string& path) override { j_.add("disk_added " + path); }
  void handle_disk_removed(const std::string& path) override { j_.add("disk_removed " + path); }
  void handle_nvme_subsys_added(const std::string& id) override { j_.add("subsys_added " + id); }

  int init_result = 0;
  // Atomic because prepare_shutdown reads it without the mutex, so a test may change it while
  // another thread asks for a stop.
  std::atomic<bool> refuse_stop{false};
  bool refuse_shutdown = false;
  bool pd_changes = true;  // handle_pd_added/removed report a change
  std::function<void()> on_shutdown;
  std::function<void()> on_init;
  bool ready = false;

 protected:
  std::mutex& core_mutex() override { return mutex_; }
  bool core_ready() override { return ready; }
  bool handle_pd_added(const std::string& guid, bool driver) override {
    // An event from the driver for guid "nqn.a" gives "pd_added nqn.a driver"; a disk event gives
    // "pd_added nqn.a".
    j_.add("pd_added " + guid + (driver ? " driver" : ""));
    return pd_changes;
  }
  bool handle_pd_removed(const std::string& guid) override {
    j_.add("pd_removed " + guid);
    return pd_changes;
  }
  int kick_gpu_thread(bool shutdown) override {
    j_.add(shutdown ? "kick shutdown" : "kick restart");
    return 0;
  }

 private:
  Journal& j_;
  std::mutex mutex_;
};

// Holds the core, as the resource-change service does: the core goes with it.
class FakeV2 final : public grpc::Service {
 public:
  FakeV2(Journal& j, std::shared_ptr<ServiceCore> core) : j_(j), core_(std::move(core)) {}
  // The destructor body runs before core_ is released, so when this service holds the last
  // reference, "v2 deleted" comes before "core destroyed".
  ~FakeV2() override { j_.add("v2 deleted"); }

 private:
  Journal& j_;
  std::shared_ptr<ServiceCore> core_;
};

// A device object of the simulated machine standing for the kernel-driver
// interface, so that handle notifications can name it.
inline std::shared_ptr<kxsim::Device>& fake_kernel_device() {
  static std::shared_ptr<kxsim::Device> dev;
  return dev;
}
inline HANDLE open_fake_kernel_device() {
  auto& dev = fake_kernel_device();
  // The device object is made once and kept for the whole process, so later opens lead to the same
  // object; its path is registered again on each call.
  if (!dev) {
    dev = std::make_shared<kxsim::Device>();
  }
  kxsim::register_device_path("\\\\.\\KovexTestKernel", dev);
  return CreateFileA("\\\\.\\KovexTestKernel", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

class FakeAssembly final : public ServerAssembly {
 public:
  explicit FakeAssembly(Journal& j) : j_(j) {}

  std::shared_ptr<KovexHandle> open_kovex_kernel_interface() override {
    j_.add("open kernel");
    if (fail_kernel) return nullptr;
    // The custom deleter journals the moment the last reference goes. It captures this, so the
    // assembly must outlive every handle it gave out.
    return std::shared_ptr<KovexHandle>(new KovexWinHandle(open_fake_kernel_device()), [this](KovexHandle* h) {
      j_.add("kernel released");
      delete h;
    });
  }
  std::shared_ptr<KovexHandle> open_virtual_nvme_interface() override {
    j_.add("open vnvme");
    if (fail_vnvme) return nullptr;
    return std::shared_ptr<KovexHandle>(new KovexWinHandle(nullptr), [this](KovexHandle* h) {
      j_.add("vnvme released");
      delete h;
    });
  }
  int kdrv_get_version(const std::shared_ptr<KovexHandle>&, std::string& v) override {
    // The version is filled in even when kdrv_version_result reports a failure.
    v = "3.1.4";
    return kdrv_version_result;
  }
  int kdrv_get_cpu_nr(const std::shared_ptr<KovexHandle>&) override { return cpu_nr; }
  void release_unconfigured_controllers(const std::vector<std::string>& guids) override {
    // The guids follow in the order given: "release nqn.a nqn.b" for two, a bare "release" for an
    // empty list.
    std::string s = "release";
    for (auto& g : guids) s += " " + g;
    j_.add(s);
  }
  bool load_config() override {
    j_.add("load config");
    return !fail_config;
  }
  std::vector<std::string> configured_pd_guids() override { return {"nqn.a", "nqn.b"}; }
  void create_notifier() override { j_.add("notifier"); }
  std::shared_ptr<ServiceCore> create_service(std::shared_ptr<KovexHandle>, uint32_t cpus) override {
    j_.add("create service " + std::to_string(cpus));
    core = std::make_shared<FakeCore>(j_);
    // Runs before the caller gets the core, so hooks and results set here are in place for init.
    if (configure_core) configure_core(*core);
    // The weak reference lets a test reach the core while it lives and see that it is gone
    // afterwards, without prolonging its life. The strong member is empty again once this method
    // returns.
    weak_core = core;
    std::shared_ptr<ServiceCore> out = core;
    core.reset();  // run_server holds the only reference
    return out;
  }
  std::unique_ptr<grpc::Service> create_v2_service(std::shared_ptr<ServiceCore> c) override {
    j_.add("create v2");
    return std::make_unique<FakeV2>(j_, std::move(c));
  }
  void register_services(grpc::ServerBuilder& b, ServiceCore&, grpc::Service* v2) override {
    j_.add("register services");
    // No service is registered by the fake itself; a test that needs one adds it to the builder
    // through this hook.
    if (on_registered) on_registered(b);
  }

  bool fail_kernel = false, fail_vnvme = false, fail_config = false;
  int kdrv_version_result = 0;
  int cpu_nr = 8;
  std::function<void(FakeCore&)> configure_core;
  std::function<void(grpc::ServerBuilder&)> on_registered;
  std::shared_ptr<FakeCore> core;
  std::weak_ptr<FakeCore> weak_core;

 private:
  Journal& j_;
};

// Captures what the default logger writes, one "level text" line a message.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    // The base sink holds its own mutex around sink_it_, but text() does not take that one, so the
    // text needs a second lock.
    std::lock_guard g(text_mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard g(text_mutex_);
    // The raw payload is stored without the logger's pattern, for example "info PD0 hot-removed".
    // It is copied by size because a payload need not end in a null byte.
    text_ += std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
             std::string(msg.payload.data(), msg.payload.size()) + "\n";
  }
  void flush_() override {}

 private:
  std::mutex text_mutex_;
  std::string text_;
};

// Replaces the process-wide default logger for its lifetime and puts the previous one back. Nested
// captures must therefore end in reverse order.
class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<CaptureSink>();
    // As the process logger: lines a thread holds back are not seen.
    auto logger = std::make_shared<spdlog::logger>("kovex_server", std::make_shared<kovex::host::HoldBackSink>(sink_));
    // The default level is info, which would drop the debug lines that tests look for.
    logger->set_level(spdlog::level::debug);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() { return sink_->text(); }
  bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
  size_t count(const std::string& s) {
    std::string t = text();
    size_t n = 0;
    // Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A port nobody listens on now, so unit tests need not take the fixed one.
inline int pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the system choose a free port; getsockname then reads back which one it was.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// An empty simulated machine in a temporary root; host globals back to their
// start values.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxsim::reset();
    // Process id and counter keep parallel test processes and successive tests apart: the third
    // test of process 1234 gets "kovex_host_1234_2".
    root_ = std::filesystem::temp_directory_path() /
            ("kovex_host_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    // A process id can be reused, so a directory left by an earlier run is removed first.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    kxsim::set_root(root_.string());
    ::setenv("KOVEX_ROOT", root_.c_str(), 1);
    reset_host_globals();
  }
  void TearDown() override {
    reset_host_globals();
    kxsim::reset();
    // With an error code the removal does not throw on a file system error, so a leftover
    // directory does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static void reset_host_globals() {
    console_mode = false;
    service_state = SERVICE_STOPPED;
    service_status_handle = nullptr;
    service_status = SERVICE_STATUS{};
    rpc_port = pick_free_port();
    current_service.clear();
    current_server.clear();
  }
  static std::string address() { return "127.0.0.1:" + std::to_string(rpc_port); }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path root_;
};

// gRPC health checks without generated code: the request is an empty
// HealthCheckRequest, the reply's field 1 the serving status (1 SERVING).
inline int health_status(const std::string& address) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::ByteBuffer req, resp;
  grpc::Slice empty;
  // One empty slice makes a valid message of length zero, whereas a default ByteBuffer holds no
  // buffer at all.
  req = grpc::ByteBuffer(&empty, 1);
  grpc::internal::RpcMethod method("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(channel.get(), method, &ctx,
                                                                                         req, &resp);
  if (!st.ok()) return -1;
  std::vector<grpc::Slice> slices;
  resp.Dump(&slices);
  std::string bytes;
  for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // 0x08 is the tag of field 1 as a varint (1 << 3 | 0), so the bytes 08 01 return 1. Protobuf
  // leaves out a zero value, which is why an empty reply means 0.
  if (bytes.size() == 2 && bytes[0] == 0x08) return bytes[1];
  return bytes.empty() ? 0 : -2;
}

// The raw reply of the reflection service to list_services (field 7, empty):
// the service names stand in it as plain text.
inline std::string reflection_list_reply(const std::string& address) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(), method,
                                                                                           &ctx));
  // 0x3a is the tag of field 7 with a length-delimited value (7 << 3 | 2), and 0x00 is its length.
  const char req_bytes[] = {0x3a, 0x00};
  grpc::Slice req_slice(req_bytes, sizeof req_bytes);
  grpc::ByteBuffer req(&req_slice, 1), resp;
  if (!stream->Write(req)) return {};
  stream->WritesDone();
  std::string bytes;
  if (stream->Read(&resp)) {
    std::vector<grpc::Slice> slices;
    resp.Dump(&slices);
    // A message may arrive split over several slices, so they are joined before a test searches
    // for a name.
    for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  }
  stream->Finish();
  return bytes;
}

}  // namespace host_test
