#pragma once
// Test fixtures of the request handlers: a simulated machine in a temporary
// root, the server core started over it with an event log, a configuration, a
// recording LED manager and consistency-check manager, and the handlers served
// on a free port of 127.0.0.1 with a client stub of our own.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "kovexapi.grpc.pb.h"
#include "server/drive/drive_factory.h"
#include "server/drive/drive_test_util.h"
#include "server/base/manual_clock.h"
#include "server/base/process.h"
#include "server/handlers/kovex_handlers.h"
#include "server/host/core_test_support.h"
#include "server/os/kovex_handle.h"
#include "server/os/os_files.h"
#include "server/os/os_test_env.h"

namespace handlers_test {

// Records what the handlers ask of the bay LEDs. The machine has no LED file
// of its own here: start-up applies nothing.
class RecordingLedManager : public CoreLedManager {
 public:
  int read_led_config(kxapi::LedConfig&) override { return -2; }
  void set_led_config(const kxapi::LedConfig& conf) override {
    std::lock_guard g(mu);
    applied.push_back(conf);
    configured = true;
  }
  void clear_led_config() override { configured = false; }
  bool is_configured() const override { return configured; }
  void probe_led_bdf(uint64_t, int32_t) override {}
  int get_led_slot(uint64_t, int32_t*) override { return -2; }
  // Drives are brought up on threads of their own, in parallel.
  void update_pd_led(const LedTarget& t) override { record("update " + t.device_path); }
  void locate_pd_led(const LedTarget& t) override { record("locate " + t.device_path); }
  void remove_pd_led(const LedTarget& t) override { record("remove " + t.device_path); }
  void set_pd_led_pattern(const LedTarget& t, kxapi::LedPattern p) override {
    record("pattern " + std::to_string(p) + " " + t.device_path);
  }
  void record(std::string call) {
    std::lock_guard g(mu);
    calls.push_back(std::move(call));
  }

  std::mutex mu;
  bool configured = false;
  std::vector<kxapi::LedConfig> applied;
  std::vector<std::string> calls;
};

// A consistency-check manager whose answers the test sets; its scheduler
// never starts anything.
class FakeCCManager : public CoreCCManager {
 public:
  bool schedule_tick(const DriveGroupMap&, IPCPage*, const std::shared_ptr<GPUDevice>&) override { return false; }
  void save_task() override {}
  uint32_t schedule_mode() const override { return mode; }
  uint64_t base_epoch() const override { return base; }
  uint32_t policy() const override { return pol; }
  std::set<uint32_t> excluded_dgs() const override { return excluded; }
  kxapi::CCTask cur_task() const override { return task; }
  void set_schedule_mode(uint32_t m, uint64_t b) override {
    mode = m;
    base = b;
  }
  void set_policy(uint32_t p) override { pol = p; }
  void set_excluded_dgs(const std::set<uint32_t>& d) override { excluded = d; }
  int64_t next_schedule_epoch() const override { return next_epoch; }
  int start_manual_task(const std::set<uint32_t>& d, uint32_t p, const DriveGroupMap&) override {
    started_with = d;
    started_policy = p;
    return start_result;
  }
  int stop_current_task() override { return stop_result; }
  bool has_dg_cc_error(uint32_t dg) const override { return cc_errors.count(dg) != 0; }
  std::optional<RunningCCCheck> running_check() override { return std::nullopt; }
  void clear_dg_cc_error(uint32_t dg) override { cc_errors.erase(dg); }

  uint32_t mode = 0, pol = kxapi::CCP_STOP_ON_ERROR;
  uint64_t base = 0;
  std::set<uint32_t> excluded;
  kxapi::CCTask task;
  int64_t next_epoch = 0;
  int start_result = 0, stop_result = 0;
  std::set<uint32_t> started_with;
  uint32_t started_policy = 99;
  std::set<uint32_t> cc_errors;
};

// The handlers over the real server core, started on a booted machine with an
// empty configuration (its GPU generations run without kernels and its worker
// waits between passes), served through gRPC.
//
// What a handler asked of the core is read off the core itself: every commit
// saves the configuration once (config_epoch counts them), every kick that
// reaches the GPU thread is one generation of the GPU seam (launches counts
// them), and each generation commits once more on the GPU thread.
class HandlerTest : public kovex_os_test::MachineTest {
 protected:
  void start(const std::string& machine_yaml, bool ready = true) {
    std::string yaml = machine_yaml;
    if (yaml.find("\ngpu:") == std::string::npos) yaml += "gpu: {multiprocessors: 4}\n";
    boot(yaml);
    std::filesystem::create_directories(root_ + "/Program Files/Tessavolt/conf");
    scope_ = std::make_unique<kovex::ProcessScope>();
    kovex::Clock::set(std::make_shared<kovex::ManualClock>(kovex::Clock::system_time(std::chrono::seconds(1700000000))));
    KovexEventDB::release_instance();
    KovexEventDB::set_paths(root_ + "/event.db", root_ + "/none.json");
    kernel = open_kovex_kernel_interface();
    ASSERT_TRUE(kernel);
    config = std::make_shared<KovexConfig>();
    config->rec().set_config_ver(KOVEX_CONFIG_VERSION);
    config->rec().set_uuid_low(0x1111);
    config->rec().set_uuid_high(0x2222);
    engine = std::make_shared<core_test::TestGpuEngine>();
    leds = std::make_shared<RecordingLedManager>();
    cc = std::make_shared<FakeCCManager>();
    KovexServiceLinks links;
    links.gpu_engine = engine;
    links.led_manager = [l = leds](std::shared_ptr<KovexHandle>) -> std::shared_ptr<CoreLedManager> { return l; };
    links.cc_manager = [c = cc]() -> std::shared_ptr<CoreCCManager> { return c; };
    links.worker_sleep = [g = gate] { g->between_passes(); };
    svc = std::make_shared<KovexService>(kernel, config, nullptr, 8, links);
    ASSERT_EQ(svc->init(false), 0);
    gate->run(0);  // the worker's first pass is over before any request
    ASSERT_TRUE(svc->event_db);
    ASSERT_TRUE(svc->drive_dma && svc->drive_gpu && svc->ipc_page);
    svc->ready = ready;
    epoch0_ = config->rec().config_epoch();
    serve();
  }
  void serve() {
    handlers = std::make_unique<KovexRequestHandlers>(svc);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(handlers.get());
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    ASSERT_GT(port, 0);
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub = kxapi::KovexAPI::NewStub(channel);
  }
  void TearDown() override {
    if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server.reset();
    stub.reset();
    handlers.reset();
    if (svc) {
      gate->open();
      svc->ready = true;  // a test may have cleared it; shutdown stops only an active core
      EXPECT_TRUE(svc->shutdown());
    }
    svc.reset();
    kernel.reset();
    KovexEventDB::release_instance();
    KovexEventDB::set_paths("", "");
    scope_.reset();
    kovex::Clock::set(nullptr);
    MachineTest::TearDown();
  }

  // Commits since start-up: saves of the configuration, one per handler
  // commit and one per generation the GPU thread prepared.
  int saves() const { return static_cast<int>(config->rec().config_epoch() - epoch0_); }
  // Generations the GPU thread prepared since start-up: one per kick.
  int kicks() const { return engine->launches.load(); }
  // Commits the handlers made themselves.
  int commits() const { return saves() - kicks(); }

  // One unary call with a deadline; the status, the reply filled on OK.
  template <class Req, class Rep, class Fn>
  grpc::Status call(Fn fn, const Req& req, Rep& rep, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    // The tests set up and read the service's fields directly, the handler
    // under service_mutex. Taking it once before and once after the call
    // orders both sides in a way ThreadSanitizer sees (gRPC's own hand-over
    // is not instrumented).
    if (order_with_service) { std::lock_guard g(svc->service_mutex); }
    grpc::Status st = ((*stub).*fn)(&ctx, req, &rep);
    if (order_with_service) { std::lock_guard g(svc->service_mutex); }
    return st;
  }
  // Off for a test that holds service_mutex itself while it calls.
  bool order_with_service = true;

  // A drive of the simulated machine brought up as the storage model does,
  // entered in the configuration and the service's map.
  std::shared_ptr<KovexPhysicalDrive> add_pd(int id, const std::string& guid, int type = kxapi::PDT_NVME_PCI) {
    int got = config->add_physical_drive(guid, type, 0, id, 20000, 0, 0);
    EXPECT_EQ(got, id);
    auto rec = config->rec().pd_map_v3().at(id);
    auto pd = create_physical_drive(kernel, svc->drive_dma, svc->drive_gpu, leds, svc->ipc_page, rec);
    EXPECT_TRUE(pd);
    if (!pd) return nullptr;
    config->update_physical_drive(*pd);
    svc->pds[guid] = pd;
    return pd;
  }

  // Events of one code in the log.
  size_t events_of(uint64_t code) {
    std::vector<EventRecord> rows;
    svc->event_db->list_events(0, ~0ull, 0, rows);
    size_t n = 0;
    for (const auto& r : rows) n += static_cast<uint64_t>(r.event_type) == code;
    return n;
  }

  // The configuration file as saved.
  kxapi::KovexConfig saved_config() {
    kxapi::KovexConfig rec;
    std::string bytes;
    if (read_file(get_config_path(), bytes, false) == 0) rec.ParseFromString(bytes);
    return rec;
  }

  std::shared_ptr<KovexHandle> kernel;
  std::shared_ptr<KovexConfig> config;
  std::shared_ptr<KovexService> svc;
  std::unique_ptr<kovex::ProcessScope> scope_;
  std::shared_ptr<core_test::TestGpuEngine> engine;
  std::shared_ptr<core_test::PassGate> gate = std::make_shared<core_test::PassGate>();
  std::shared_ptr<RecordingLedManager> leds;
  std::shared_ptr<FakeCCManager> cc;
  uint64_t epoch0_ = 0;
  std::unique_ptr<KovexRequestHandlers> handlers;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<kxapi::KovexAPI::Stub> stub;
  int port = 0;
};

// Two inbox NVMe drives, a SCSI disk, two product-bound NVMe drives and the
// system disk (the same system disk in every test machine: the server finds
// it once per process).
inline const char* kMachine = R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: false}
drives:
  - {name: n1, nqn: "nqn.test:n1", serial: SN-N1, size: 512MiB, pci: "0000:3c:00.0", bridge: "0000:3a:01.0", slot: 2, numa: 0}
  - {name: n0, nqn: "nqn.test:n0", serial: SN-N0, size: 256MiB, pci: "0000:3b:00.0", bridge: "0000:3a:00.0", slot: 1, numa: 1}
  - {name: s0, kind: scsi, vendor: SEAGATE, model: ST4000, serial: ZC1234, size: 1GiB, pci: "0000:5e:00.0"}
  - {name: p0, nqn: "nqn.test:p0", serial: SN-P0, size: 1GiB, pci: "0000:3d:00.0", bridge: "0000:3a:02.0", driver: product}
  - {name: p1, nqn: "nqn.test:p1", serial: SN-P1, size: 1GiB, pci: "0000:3e:00.0", bridge: "0000:3a:03.0", driver: product}
  - {name: sys, kind: sata, serial: SYSDISK0, size: 1GiB, system_disk: true}
)";

}  // namespace handlers_test
