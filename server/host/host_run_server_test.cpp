/*
 * Drives run_server from start to end over fake parts, once as a console program and once as a
 * service under the simulated service manager. The fakes write each step to a journal, and the
 * tests compare its lines to prove the order of start-up and clean-up, also when a step fails
 * halfway. Since run_server blocks while it serves, it mostly runs on a second thread; the test
 * waits until it listens, sends a console event or service control, and then collects the result.
 * State, handles and the current server live in globals, so each test has to bring its run to an
 * end before it returns.
 */
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host_test_support.h"
#include "platform/win/winuser.h"
#include "server/host/device_events.h"
#include "server/host/process_entry.h"

namespace {

using host_test::FakeAssembly;
using host_test::Journal;
using Lines = std::vector<std::string>;

// Runs run_server as the service KovexServer under the simulated service
// manager, with the test's assembly; gives run_server's own result.
FakeAssembly* g_parts = nullptr;
// None of the tests expects 1 from run_server, so a service main that never got that far cannot
// pass for a successful run.
int g_result = 1;
// Reports START_PENDING before run_server is entered, which is why that state comes first in the
// status journal of each service run. g_parts must be set before the dispatcher starts.
void test_service_main(DWORD, LPWSTR*) {
  service_status_handle = RegisterServiceCtrlHandlerExW(KOVEX_SERVICE_NAME, service_control_handler, nullptr);
  service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  report_service_status(SERVICE_START_PENDING, NO_ERROR, 120000);
  g_result = run_server(*g_parts);
}

class RunServer : public host_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    kxsim::set_time_scale(1000);
    // The grace period is a global that outlives the test, so TearDown puts the 5000 ms back. The
    // short value keeps tests with open calls quick.
    kovex::host::rpc_shutdown_grace = std::chrono::milliseconds(200);
  }
  void TearDown() override {
    kovex::host::rpc_shutdown_grace = std::chrono::milliseconds(5000);
    HostTest::TearDown();
  }

  // Console mode: run_server on a thread of its own.
  std::future<int> start_console(FakeAssembly& parts) {
    console_mode = true;
    // No service main runs in console mode, so the starting state is set by hand. It also
    // overwrites the STOPPED that an earlier run in the same test left behind.
    service_state = SERVICE_START_PENDING;
    // The future of std::async waits in its destructor for run_server to return. With parts
    // declared before the future, the captured reference therefore stays valid for the whole run.
    return std::async(std::launch::async, [&parts] { return run_server(parts); });
  }
  // Service mode: the dispatcher on a thread of its own.
  std::thread start_service(FakeAssembly& parts) {
    // Both globals are written before the thread is created, so the service main sees them without
    // a lock. The caller has to join the returned thread.
    g_parts = &parts;
    g_result = 1;
    kxsim::begin_service_start("KovexServer");
    return std::thread([] {
      // The table takes a pointer to writable characters, hence an array instead of the literal
      // itself; static keeps it alive independently of this function. The null entry marks the end
      // of the table.
      static WCHAR name[] = u"KovexServer";
      const SERVICE_TABLE_ENTRYW table[] = {{name, test_service_main}, {nullptr, nullptr}};
      StartServiceCtrlDispatcherW(table);
    });
  }
  // Until the RPC server listens and the state is RUNNING.
  static bool wait_listening() {
    // Both conditions count. A stop that arrives before RUNNING skips the wait and takes another
    // path through run_server, so a test that signals too early would not check what it means to.
    // The loop gives up after 4000 sleeps of 5 ms, about 20 seconds.
    auto ready = [] { return current_server.present() && service_state.load() == SERVICE_RUNNING; };
    for (int i = 0; i < 4000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ready();
  }
  static std::vector<DWORD> reported_states() {
    std::vector<DWORD> s;
    for (auto& r : kxsim::status_journal()) s.push_back(r.status.dwCurrentState);
    return s;
  }

  // Holds the core's init: `entered` is set once it waits, and it goes on once `release` is set.
  struct InitGate {
    // A promise can be set only once, so a gate serves a single run; a second init on the same
    // gate would throw.
    std::promise<void> entered, release;
  };
  static void hold_init(FakeAssembly& parts, InitGate& gate) {
    // The hook is stored as a copyable callable, and a plain future can only be moved, so the
    // shared form is captured. The gate itself is captured by reference and must outlive the run.
    auto go = gate.release.get_future().share();
    parts.configure_core = [&gate, go](host_test::FakeCore& c) {
      c.on_init = [&gate, go] {
        gate.entered.set_value();
        go.wait();
      };
    };
  }

  // Shared by the fakes of a test and written in call order. Tests that loop over several runs
  // clear it or use a journal of their own.
  Journal journal_;
};

TEST_F(RunServer, StartUpFailuresInConsoleMode) {
  struct Case {
    const char* name;
    std::function<void(FakeAssembly&)> arrange;
    int result;
    const char* message;
    Lines journal;
  };
  // Each expected journal stops at the failing step and then undoes the earlier ones in reverse.
  // With fail_vnvme the open is still recorded, but only the kernel is released, since the second
  // device was never obtained.
  const Case cases[] = {
      {"no kernel interface", [](FakeAssembly& a) { a.fail_kernel = true; }, -19,
       "error Failed to open kovex kernel interface", {"open kernel"}},
      {"no virtual NVMe device", [](FakeAssembly& a) { a.fail_vnvme = true; }, -19,
       "error Failed to open kovex virtaul-nvme kernel interface", {"open kernel", "open vnvme", "kernel released"}},
      {"configuration not loaded", [](FakeAssembly& a) { a.fail_config = true; }, -9,
       "error Failed to initialize kovex config",
       {"open kernel", "open vnvme", "load config", "vnvme released", "kernel released"}},
  };
  for (const auto& tc : cases) {
    journal_.clear();
    host_test::LogCapture log;
    FakeAssembly parts(journal_);
    tc.arrange(parts);
    // get() returns after run_server has finished, so the journal and the state checked below no
    // longer change.
    EXPECT_EQ(start_console(parts).get(), tc.result) << tc.name;
    EXPECT_TRUE(log.contains(tc.message)) << tc.name;
    EXPECT_EQ(journal_.lines(), tc.journal) << tc.name;
    EXPECT_EQ(service_state.load(), SERVICE_STOPPED) << tc.name;
  }
}

TEST_F(RunServer, StartUpFailuresReportTheirWindowsError) {
  struct Case {
    const char* name;
    std::function<void(FakeAssembly&)> arrange;
    int result;
    DWORD exit_code;
  };
  // The results are those of console mode, and here each also needs a Windows error for the
  // service manager: -19 goes with ERROR_DEV_NOT_EXIST and -9 with ERROR_INVALID_HANDLE.
  const Case cases[] = {
      {"no kernel interface", [](FakeAssembly& a) { a.fail_kernel = true; }, -19, ERROR_DEV_NOT_EXIST},
      {"no virtual NVMe device", [](FakeAssembly& a) { a.fail_vnvme = true; }, -19, ERROR_DEV_NOT_EXIST},
      {"configuration not loaded", [](FakeAssembly& a) { a.fail_config = true; }, -9, ERROR_INVALID_HANDLE},
  };
  for (const auto& tc : cases) {
    // The expected list holds just the two states of one run, so reports of the previous case must
    // be gone. The root is set again after the reset.
    kxsim::reset();
    kxsim::set_root(root_.string());
    FakeAssembly parts(journal_);
    tc.arrange(parts);
    start_service(parts).join();
    EXPECT_EQ(g_result, tc.result) << tc.name;
    auto last = kxsim::current_status();
    EXPECT_EQ(last.dwCurrentState, SERVICE_STOPPED) << tc.name;
    EXPECT_EQ(last.dwWin32ExitCode, tc.exit_code) << tc.name;
    EXPECT_EQ(reported_states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED})) << tc.name;
    // The handle belongs to the run that just ended; cleared here, it cannot leak through the
    // global into the next case.
    service_status_handle = nullptr;
  }
}

TEST_F(RunServer, NotificationFailureShutsTheCoreDownAndUnregisters) {
  host_test::LogCapture log;
  FakeAssembly parts(journal_);
  // The disk registration succeeds; the one on the driver handle fails.
  kxsim::fail_next("RegisterDeviceNotificationW", 1, ERROR_INVALID_HANDLE, "handle");
  start_service(parts).join();
  EXPECT_EQ(g_result, -22);
  // The exit code is the error injected above, so it has to survive the clean-up that runs between
  // the failure and the final report.
  EXPECT_EQ(kxsim::current_status().dwWin32ExitCode, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(log.contains("error Failed register device interface notify\nerror Failed to register device interface notify"));
  EXPECT_EQ(kxsim::notification_registrations(), 0u);
  // The failure falls between init and the release of the nqns. The core is therefore shut down,
  // but neither the release nor the registration of services shows up, and there is no
  // prepare_shutdown because nothing was being served.
  EXPECT_EQ(journal_.lines(), (Lines{"open kernel", "open vnvme", "load config", "notifier", "create service 8",
                                     "create v2", "init", "shutdown", "v2 deleted", "core destroyed",
                                     "vnvme released", "kernel released"}));
  service_status_handle = nullptr;
}

TEST_F(RunServer, PortInUseFailsTheStartAndUndoesEverything) {
  // Another gRPC server (a second instance) listens on the port already; by
  // gRPC's default on Linux both could share it.
  grpc::ServerBuilder other_builder;
  other_builder.AddListeningPort(address(), grpc::InsecureServerCredentials());
  auto other = other_builder.BuildAndStart();
  ASSERT_TRUE(other);
  host_test::LogCapture log;
  FakeAssembly parts(journal_);
  std::thread dispatcher = start_service(parts);
  // Either final outcome ends the loop. Waiting for STOPPED alone would use up the full time if
  // the server came up after all, since a running server stays up until it is told to stop.
  for (int i = 0; i < 2000 && kxsim::current_status().dwCurrentState != SERVICE_STOPPED &&
                  kxsim::current_status().dwCurrentState != SERVICE_RUNNING;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (kxsim::current_status().dwCurrentState == SERVICE_RUNNING) {
    ADD_FAILURE() << "the second server shares the port";
    // Without this stop the join below would never return, and a shared port would show as a hang
    // instead of a failed test.
    kxsim::send_service_control(SERVICE_CONTROL_STOP);
  }
  dispatcher.join();
  other->Shutdown();
  EXPECT_EQ(g_result, -5);
  EXPECT_TRUE(log.contains("error Failed to start the RPC server on " + address()));
  EXPECT_EQ(kxsim::current_status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(kxsim::current_status().dwWin32ExitCode, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(kxsim::notification_registrations(), 0u);
  EXPECT_FALSE(current_server.present());
  // The services are registered before the port turns out to be taken, so that line is present.
  // From there the undoing is the same as after a late start-up failure, again without
  // prepare_shutdown.
  EXPECT_EQ(journal_.lines(), (Lines{"open kernel", "open vnvme", "load config", "notifier", "create service 8",
                                     "create v2", "init", "release nqn.a nqn.b", "register services", "shutdown",
                                     "v2 deleted", "core destroyed", "vnvme released", "kernel released"}));
  service_status_handle = nullptr;
}

TEST_F(RunServer, CpuCountIsCappedAndAFailedQueryGives128) {
  // Pairs of the count the system reports and the count the service is created with: 8 and 128
  // pass unchanged, 500 is cut to 128, and the negative result of a failed query is replaced by
  // 128. The log shows the reported number, not the corrected one.
  for (auto [reported, handed] : {std::pair{8, 8}, {128, 128}, {500, 128}, {-5, 128}}) {
    journal_.clear();
    host_test::LogCapture log;
    FakeAssembly parts(journal_);
    parts.cpu_nr = reported;
    parts.fail_config = false;
    parts.configure_core = [](host_test::FakeCore&) {};
    // Stop at once: a stop before RUNNING skips the wait.
    console_mode = true;
    service_state = SERVICE_STOP_PENDING;
    // With no wait to sit through, run_server returns by itself and can be called on the test's
    // own thread.
    EXPECT_EQ(run_server(parts), 0);
    EXPECT_TRUE(log.contains("info System have " + std::to_string(reported) + " cpus"));
    EXPECT_TRUE(journal_.has("create service " + std::to_string(handed))) << reported;
  }
}

TEST_F(RunServer, StopInConsoleModeCleansUpInOrder) {
  host_test::LogCapture log;
  FakeAssembly parts(journal_);
  auto result = start_console(parts);
  ASSERT_TRUE(wait_listening());
  EXPECT_EQ(service_state.load(), SERVICE_RUNNING);
  EXPECT_TRUE(log.contains("info Kovex Server starting v"));
  EXPECT_TRUE(log.contains("info kovex kernel driver version: 3.1.4"));
  EXPECT_TRUE(log.contains("info Server listening on " + address()));
  EXPECT_TRUE(journal_.has("release nqn.a nqn.b"));

  EXPECT_TRUE(console_ctrl_handler(CTRL_C_EVENT));
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(service_state.load(), SERVICE_STOPPED);
  // prepare_shutdown comes first because it is the step that can still be refused; after it the
  // stop is final. The v2 object goes before the core, and the two driver interfaces go last, in
  // the reverse of the order they were opened.
  EXPECT_EQ(journal_.lines(), (Lines{"open kernel", "open vnvme", "load config", "notifier", "create service 8",
                                     "create v2", "init", "release nqn.a nqn.b", "register services",
                                     "prepare_shutdown", "shutdown", "v2 deleted", "core destroyed",
                                     "vnvme released", "kernel released"}));
  std::string text = log.text();
  // find gives npos for missing text, which is larger than any size, so less-than means that the
  // text is there.
  EXPECT_LT(text.find("Shutting down..."), text.size());
  EXPECT_EQ(console_event_thread, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(current_service.present());
  EXPECT_FALSE(current_server.present());
}

TEST_F(RunServer, CtrlCThatTheCoreRefusesKeepsServing) {
  host_test::LogCapture log;
  FakeAssembly parts(journal_);
  // The hook sets up the core when the assembly makes it, so it has to be in place before the
  // server is started.
  parts.configure_core = [](host_test::FakeCore& c) { c.refuse_stop = true; };
  auto result = start_console(parts);
  ASSERT_TRUE(wait_listening());
  EXPECT_TRUE(console_ctrl_handler(CTRL_C_EVENT));
  EXPECT_TRUE(log.contains("warning prepare shutdown failed"));
  // A time-out is the wanted outcome here: run_server is still waiting after the refused stop.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(current_server.present());
  // Ctrl-Break and logoff are acknowledged and ignored; closing the console
  // and the system's shutdown are refused as Ctrl-C is (the system then ends
  // the process, as it does after those events).
  for (DWORD ev : {CTRL_BREAK_EVENT, CTRL_LOGOFF_EVENT}) EXPECT_TRUE(console_ctrl_handler(ev));
  // Still one, so neither of the two ignored events asked the core to prepare. The two events
  // below each ask once, which brings the count to three.
  EXPECT_EQ(log.count("warning prepare shutdown failed"), 1u);
  for (DWORD ev : {CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT}) EXPECT_TRUE(console_ctrl_handler(ev));
  EXPECT_EQ(log.count("warning prepare shutdown failed"), 3u);
  EXPECT_EQ(service_state.load(), SERVICE_RUNNING);
  EXPECT_TRUE(current_server.present());
  // The assembly keeps only a weak pointer, so the test can reach the core without prolonging its
  // life. lock() gives null once the core is destroyed, so this works only while the server is up.
  parts.weak_core.lock()->refuse_stop = false;  // the busy drive was closed
  EXPECT_TRUE(console_ctrl_handler(CTRL_C_EVENT));
  EXPECT_EQ(result.get(), 0);
}

// Closing the console and the system's shutdown (SIGHUP and SIGTERM) stop
// the server in the order Ctrl-C does; the handler holds its thread until the
// process ends, which the system would otherwise end when it returns.
TEST_F(RunServer, CloseAndShutdownEventsStopInOrderAndHoldTheHandler) {
  for (DWORD ev : {CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT}) {
    Journal journal;
    FakeAssembly parts(journal);
    auto result = start_console(parts);
    ASSERT_TRUE(wait_listening());
    // The handler thread is detached and still blocked when this pass of the loop ends, so the
    // promise is shared with it instead of living on this stack. The event is captured by value
    // for the same reason.
    auto handler = std::make_shared<std::promise<void>>();
    std::future<void> returned = handler->get_future();
    std::thread([ev, handler] {
      console_ctrl_handler(ev);
      handler->set_value();
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << ev;
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(journal.lines(), (Lines{"open kernel", "open vnvme", "load config", "notifier", "create service 8",
                                      "create v2", "init", "release nqn.a nqn.b", "register services",
                                      "prepare_shutdown", "shutdown", "v2 deleted", "core destroyed",
                                      "vnvme released", "kernel released"}))
        << ev;
    // The run is over by now, yet the handler must not have returned; a ready future would mean
    // that it let go of its thread too early.
    EXPECT_EQ(returned.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << ev;
  }
}

// One that comes while the server is still starting: it never serves.
TEST_F(RunServer, ShutdownEventDuringStartUpSkipsTheWait) {
  FakeAssembly parts(journal_);
  InitGate init;
  hold_init(parts, init);
  auto result = start_console(parts);
  init.entered.get_future().wait();
  // Detached because the handler does not return for this event; a join would block the test.
  std::thread([] { console_ctrl_handler(CTRL_SHUTDOWN_EVENT); }).detach();
  // Init may be released only after the handler has changed the state. Released earlier, the run
  // could reach RUNNING first and the test would cover an ordinary stop.
  for (int i = 0; i < 4000 && service_state.load() != SERVICE_STOP_PENDING; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(service_state.load(), SERVICE_STOP_PENDING);
  init.release.set_value();
  // A run function that went on to serve would wait for a shutdown nobody asks for.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(journal_.has("core destroyed"));
}

TEST_F(RunServer, SecondCtrlCDuringCleanUpDoesNothing) {
  FakeAssembly parts(journal_);
  std::promise<void> in_shutdown, release;
  auto released = release.get_future().share();
  parts.configure_core = [&](host_test::FakeCore& c) {
    // The hook parks run_server in the middle of its clean-up, which gives the test a fixed moment
    // for the second event. A second shutdown call would set the promise again and throw.
    c.on_shutdown = [&, released] {
      in_shutdown.set_value();
      released.wait();
    };
  };
  auto result = start_console(parts);
  ASSERT_TRUE(wait_listening());
  // The handler has to return while the clean-up is still going on: this same thread sets release
  // further down, so a handler that waited for the end would block forever.
  EXPECT_TRUE(console_ctrl_handler(CTRL_C_EVENT));
  in_shutdown.get_future().wait();
  // The core is being shut down: both pointers are already cleared.
  EXPECT_FALSE(current_service.present());
  EXPECT_FALSE(current_server.present());
  journal_.add("second ctrl-c");
  EXPECT_TRUE(console_ctrl_handler(CTRL_C_EVENT));
  release.set_value();
  EXPECT_EQ(result.get(), 0);
  auto lines = journal_.lines();
  // The second event finds no service to ask, so the core is prepared once only.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "prepare_shutdown"), 1);
}

TEST_F(RunServer, CoreThatRefusesToStopIsKeptAlive) {
  host_test::LogCapture log;
  FakeAssembly parts(journal_);
  parts.configure_core = [](host_test::FakeCore& c) { c.refuse_shutdown = true; };
  auto result = start_console(parts);
  ASSERT_TRUE(wait_listening());
  EXPECT_TRUE(console_ctrl_handler(CTRL_C_EVENT));
  EXPECT_EQ(result.get(), 0);
  // A core that did not stop may still use the v2 object and both driver interfaces, so all of
  // them are deliberately kept, as the missing journal lines below show. The run still returns 0.
  EXPECT_TRUE(server_core_left_running());
  EXPECT_TRUE(log.contains("error KovexService did not stop"));
  EXPECT_FALSE(parts.weak_core.expired());
  EXPECT_FALSE(journal_.has("core destroyed"));
  EXPECT_FALSE(journal_.has("v2 deleted"));
  EXPECT_FALSE(journal_.has("kernel released"));
  EXPECT_FALSE(journal_.has("vnvme released"));
}

TEST_F(RunServer, StopDuringStartUpSkipsTheWait) {
  FakeAssembly parts(journal_);
  InitGate init;
  hold_init(parts, init);
  auto dispatcher = start_service(parts);
  init.entered.get_future().wait();
  // The stop is accepted while init runs: STOP_PENDING, and RUNNING never comes.
  EXPECT_EQ(kxsim::send_service_control(SERVICE_CONTROL_STOP), 0u);
  EXPECT_EQ(kxsim::current_status().dwCurrentState, SERVICE_STOP_PENDING);
  init.release.set_value();
  dispatcher.join();
  EXPECT_EQ(g_result, 0);
  // The service goes straight from START_PENDING to STOP_PENDING. A RUNNING report in between
  // would tell the service manager that the stop had been dropped.
  EXPECT_EQ(reported_states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(kxsim::current_status().dwWin32ExitCode, 0u);
  EXPECT_TRUE(journal_.has("core destroyed"));
  service_status_handle = nullptr;
}

TEST_F(RunServer, ServiceModeServesHealthAndStops) {
  FakeAssembly parts(journal_);
  auto dispatcher = start_service(parts);
  ASSERT_TRUE(kxsim::wait_for_state(SERVICE_RUNNING, std::chrono::milliseconds(600000)));
  EXPECT_EQ(host_test::health_status(address()), 1);
  // One registration is for disks and one for the driver handle; both must be gone after the stop.
  EXPECT_EQ(kxsim::notification_registrations(), 2u);
  EXPECT_EQ(kxsim::send_service_control(SERVICE_CONTROL_STOP), 0u);
  dispatcher.join();
  EXPECT_EQ(g_result, 0);
  EXPECT_EQ(kxsim::notification_registrations(), 0u);
  auto journal = kxsim::status_journal();
  // A lower bound that makes the fixed indices below valid. The final report is read with back(),
  // so further STOP_PENDING reports may come before it.
  ASSERT_GE(journal.size(), 4u);
  EXPECT_EQ(journal[0].status.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(journal[0].status.dwWaitHint, 120000u);
  EXPECT_EQ(journal[0].status.dwControlsAccepted, 0x141u);
  EXPECT_EQ(journal[1].status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(journal[1].status.dwCheckPoint, 0u);
  EXPECT_EQ(journal[1].status.dwWaitHint, 0u);
  EXPECT_EQ(journal[2].status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(journal[2].status.dwWaitHint, 120000u);
  // RUNNING reports a check point of 0, but the counter behind it goes on, so the first stop
  // report lies above the one from start-up.
  EXPECT_GT(journal[2].status.dwCheckPoint, journal[0].status.dwCheckPoint);
  EXPECT_EQ(journal.back().status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(journal.back().status.dwControlsAccepted, 0u);
  EXPECT_EQ(journal.back().status.dwWin32ExitCode, 0u);
  service_status_handle = nullptr;
}

TEST_F(RunServer, OpenStreamCannotHangTheShutdown) {
  FakeAssembly parts(journal_);
  auto result = start_console(parts);
  ASSERT_TRUE(wait_listening());
  // A health Watch is a server stream that stays open until the call ends.
  auto channel = grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  grpc::Slice empty;
  // A protobuf message with no fields set encodes to zero bytes, so an empty buffer is a valid
  // request and the generic call needs no generated health stub.
  grpc::ByteBuffer req(&empty, 1), update;
  grpc::internal::RpcMethod watch("/grpc.health.v1.Health/Watch", grpc::internal::RpcMethod::SERVER_STREAMING);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), watch, &ctx, req));
  ASSERT_TRUE(reader->Read(&update));  // the first status: the stream is open
  // gRPC waits for open calls when it shuts down without a deadline, and this stream would not end
  // by itself. The stop thus depends on the grace period, 200 ms in this fixture; the 30 seconds
  // only tell a bounded stop from an endless one.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(console_ctrl_handler(CTRL_C_EVENT));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  ctx.TryCancel();
}

}  // namespace
