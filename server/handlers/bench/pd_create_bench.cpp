// Creating physical drives in one request on the simulated machine: 32
// inbox NVMe drives taken over at once, against one drive in a request of
// its own as the reference of the same run.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "kovexapi.grpc.pb.h"
#include "platform/machine/machine.h"
#include "platform/win/sim.h"
#include "server/drive/drive_test_util.h"
#include "server/handlers/kovex_handlers.h"
#include "server/os/kovex_handle.h"

namespace {

// Each drive gets its own bus number, from 0x40 for drive 0 to 0x5f for drive 31, and an NQN that
// the benchmark's request repeats exactly. The SATA system disk comes on top of the requested
// count.
std::string machine_yaml(int drives) {
  std::string y =
      "system: {processors: 8, maker: TestMaker, model: TestModel}\n"
      "driver: {poll_threads: false}\ndrives:\n";
  for (int i = 0; i < drives; ++i) {
    char pci[16];
    std::snprintf(pci, sizeof(pci), "0000:%02x:00.0", 0x40 + i);
    y += "  - {name: n" + std::to_string(i) + ", nqn: \"nqn.bench:n" + std::to_string(i) + "\", serial: SN" +
         std::to_string(i) + ", size: 256MiB, pci: \"" + pci + "\"}\n";
  }
  y += "  - {name: sys, kind: sata, serial: SYSDISK0, size: 1GiB, system_disk: true}\n";
  return y;
}

// One machine, one core and the handlers served on a free port.
struct Rig {
  std::string root;
  std::shared_ptr<kxsim::Machine> machine;
  std::shared_ptr<KovexService> svc;
  std::unique_ptr<KovexRequestHandlers> handlers;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<kxapi::KovexAPI::Stub> stub;
  drive_test::Page page;

  explicit Rig(int drives) {
    spdlog::set_level(spdlog::level::warn);
    std::random_device rd;
    // A random suffix keeps the directory apart from those of other rigs.
    root = (std::filesystem::temp_directory_path() / ("kovex_bench_" + std::to_string(rd()))).string();
    std::filesystem::create_directories(root + "/Program Files/Tessavolt/conf");
    kxsim::reset();
    kxsim::set_root(root);
    std::string err;
    auto plan = kxsim::parse_machine(machine_yaml(drives), &err);
    kxsim::Machine::Options opts;
    opts.serve_control_socket = false;
    machine = kxsim::Machine::boot(*plan, root, &err, opts);
    auto kernel = open_kovex_kernel_interface();
    // The core without its start-up: drive creation needs no GPU thread.
    svc = std::make_shared<KovexService>(kernel, std::make_shared<KovexConfig>(), nullptr, 8, KovexServiceLinks{});
    svc->drive_dma = std::make_shared<drive_test::TestDMASpace>(machine->arena());
    svc->drive_gpu = std::make_shared<drive_test::TestGPUDevice>(kernel);
    svc->ipc_page = page.ipc();
    svc->ready = true;
    handlers = std::make_unique<KovexRequestHandlers>(svc);
    // Port 0 lets the system choose; BuildAndStart writes the chosen port here, so the channel can
    // only be made after it.
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(handlers.get());
    server = b.BuildAndStart();
    stub = kxapi::KovexAPI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  // Tear-down runs from the outside in: the server goes first because it holds a plain pointer to
  // the handlers, then the handlers, the core and the machine. The deadline of now makes Shutdown
  // cancel calls still running instead of waiting for them. The directory is removed last, and the
  // error code keeps a failed removal from throwing.
  ~Rig() {
    server->Shutdown(std::chrono::system_clock::now());
    server.reset();
    handlers.reset();
    svc.reset();
    machine.reset();
    kxsim::reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void create_drives(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a fresh machine, as the previous request has already taken its drives
    // over. Building it is not timed; the timed part is the whole call, including the gRPC round
    // trip over loopback.
    auto rig = std::make_unique<Rig>(n);
    kxapi::PhysicalDriveCreateRequest req;
    for (int i = 0; i < n; ++i) {
      req.add_nvme_devs("nqn.bench:n" + std::to_string(i));
      req.add_pd_ids(-1);
    }
    state.ResumeTiming();
    kxapi::PhysicalDriveCreateReply rep;
    grpc::ClientContext ctx;
    auto st = rig->stub->PhysicalDriveCreate(&ctx, req, &rep);
    state.PauseTiming();
    int made = 0;
    for (const auto& r : rep.pds()) made += r.code() == 0;
    // The call can succeed while single drives fail, so both the status and the number of zero
    // result codes are checked.
    if (!st.ok() || made != n) state.SkipWithError("not every drive was created");
    // Destroyed explicitly while the timer is paused; left to the end of the scope, the tear-down
    // would be counted.
    rig.reset();
    state.ResumeTiming();
  }
  state.counters["drives"] = n;
}
// Real time is reported because the request is handled on server threads, whose CPU time the
// benchmark thread's own clock would miss.
BENCHMARK(create_drives)->Arg(1)->Arg(32)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
