// The service manager: store, dispatcher, controls one at a time, the
// status journal, pre-shutdown expiry; and the event log.
#include <atomic>
#include <thread>

#include "platform/win/sim_scm.h"
#include "platform/win/test_fixture.h"
#include "platform/win/winsvc.h"

namespace kxsim {
namespace {

using Scm = SimTest;

// Drives the simulated service manager and event log through the Win32 calls and checks both the
// returned errors and the recorded state. Scm tests run without a live service, while
// RunningService starts a dispatcher on its own thread and waits for the running state before the
// test body begins. Service plays the controlled program, and its static members carry state
// between handler, main loop and test thread. A stop control or TearDown sets its stop flag, after
// which main reports stopped and the dispatcher thread can be joined.
TEST_F(Scm, StoreRoundTripAndItsErrors) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  auto create = [&] {
    return CreateServiceW(scm, u"KovexServer", u"KovexServer", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\kovex\\kovex_server.exe", nullptr,
                          nullptr, nullptr, nullptr, nullptr);
  };
  SC_HANDLE svc = create();
  ASSERT_TRUE(svc);
  // The name is already in the store, so the identical call must fail rather than open the
  // existing service.
  EXPECT_FALSE(create());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  SERVICE_PRESHUTDOWN_INFO pre{120000};
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre));
  CloseServiceHandle(svc);

  auto r = find_service("kovexserver");  // names compare without regard to case
  ASSERT_TRUE(r);
  EXPECT_EQ(r->display_name, "KovexServer");
  EXPECT_EQ(r->type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(r->start_type, SERVICE_DEMAND_START);
  EXPECT_EQ(r->error_control, SERVICE_ERROR_NORMAL);
  // No account was passed to CreateServiceW, so this value is the store's default.
  EXPECT_EQ(r->account, "LocalSystem");
  EXPECT_EQ(r->binary_path, "C:\\kovex\\kovex_server.exe");
  EXPECT_EQ(r->preshutdown_timeout_ms, 120000u);

  svc = OpenServiceA(scm, "KovexServer", SERVICE_QUERY_CONFIG);
  // The query puts the structure and the strings it points to into one buffer, so the buffer must
  // be larger than the structure alone.
  BYTE buf[1024];
  DWORD need;
  ASSERT_TRUE(QueryServiceConfigA(svc, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf), sizeof(buf), &need));
  EXPECT_STREQ(reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf)->lpServiceStartName, "LocalSystem");
  EXPECT_FALSE(DeleteService(svc));  // opened without DELETE
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(svc);

  svc = OpenServiceW(scm, u"KovexServer", DELETE);
  // Deletion has two stages: the first call marks the service, a repeat on the still open handle
  // reports that mark, and the name is gone once the handle is closed.
  ASSERT_TRUE(DeleteService(svc));
  EXPECT_FALSE(DeleteService(svc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  CloseServiceHandle(svc);
  EXPECT_FALSE(OpenServiceW(scm, u"KovexServer", DELETE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(scm);

  // Makes the next call of the named function fail with the given error, which must also reach
  // GetLastError.
  fail_next("OpenSCManagerW", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Fails the test if it is ever entered, because both refusals below must come before any service
// main is called.
void WINAPI never_main(DWORD, LPWSTR*) { ADD_FAILURE() << "service main ran outside a service start"; }

TEST_F(Scm, DispatcherRefusesOutsideAServiceStart) {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"KovexServer"), never_main}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  // A pending start alone is not enough: its name must also match a table entry.
  begin_service_start("OtherService");
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));  // started as a service this table does not hold
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

// A small service: reports like the server does and counts how many
// handlers run at the same time.
struct Service {
  // Static because the callbacks are plain function pointers with no object. The values outlive a
  // test, so RunningService::SetUp resets everything except the handle, which main registers anew.
  static inline SERVICE_STATUS_HANDLE handle;
  static inline std::atomic<int> inside{0}, most{0}, calls{0};
  static inline std::atomic<bool> stop{false};
  static inline std::vector<std::pair<DWORD, DWORD>> seen;  // written on the dispatcher thread only
  static void report(DWORD state, DWORD accepted) {
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
    SetServiceStatus(handle, &s);
  }
  static DWORD WINAPI handler(DWORD control, DWORD event, LPVOID data, LPVOID) {
    // The count includes this call, so two overlapping handlers would raise most to 2.
    int now = ++inside;
    most = std::max(most.load(), now);
    ++calls;
    seen.emplace_back(control, event);
    // Stays inside long enough for a second handler, if one were let in, to overlap and be
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (control == SERVICE_CONTROL_STOP) {
      // Report before setting the flag: main may report stopped as soon as it sees stop, and the
      // journal must show stop pending first.
      report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP);
      stop = true;
    }
    --inside;
    return NO_ERROR;
  }
  static void WINAPI main(DWORD argc, LPWSTR* argv) {
    EXPECT_EQ(argc, 1u);
    EXPECT_EQ(to_u8(argv[0]), "KovexServer");
    // Registration comes before the first report, since SetServiceStatus needs the handle.
    handle = RegisterServiceCtrlHandlerExW(u"KovexServer", handler, nullptr);
    ASSERT_TRUE(handle);
    report(SERVICE_START_PENDING, 0x141);
    report(SERVICE_RUNNING, 0x141);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    report(SERVICE_STOPPED, 0);
  }
};

// Runs the dispatcher on a separate thread because StartServiceCtrlDispatcherW does not return
// until the service has stopped.
class RunningService : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Service::stop = false;
    Service::inside = Service::most = Service::calls = 0;
    Service::seen.clear();
    // Must come before the thread starts, as the dispatcher refuses to connect without a pending
    // start.
    begin_service_start("KovexServer");
    dispatcher_ = std::thread([this] {
      SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"KovexServer"), Service::main}, {nullptr, nullptr}};
      result_ = StartServiceCtrlDispatcherW(table);
    });
    ASSERT_TRUE(wait_for_state(SERVICE_RUNNING, std::chrono::seconds(5)));
  }
  void TearDown() override {
    // A test that joined the thread itself leaves nothing to do here. Otherwise the flag ends main
    // without a control, and the join is required because destroying a joinable std::thread
    // terminates the process.
    if (dispatcher_.joinable()) {
      Service::stop = true;
      dispatcher_.join();
    }
    SimTest::TearDown();
  }
  std::thread dispatcher_;
  // Written by the dispatcher thread, so read it only after the join.
  BOOL result_ = FALSE;
};

TEST_F(RunningService, ControlsArriveOneAtATimeAndStopEndsTheDispatcher) {
  std::vector<std::future<DWORD>> f;
  // Posting returns futures without waiting, so the eight controls can queue up together with the
  // one sent below.
  for (int i = 0; i < 8; ++i) f.push_back(post_service_control(SERVICE_CONTROL_INTERROGATE));
  std::vector<uint8_t> record(32, 7);
  // A value the handler does not return, so the later 0 proves that the result was really written.
  DWORD handler_result = 99;
  EXPECT_EQ(send_service_control(SERVICE_CONTROL_DEVICEEVENT, 0x8000, record, &handler_result), 0u);
  EXPECT_EQ(handler_result, 0u);
  for (auto& x : f) EXPECT_EQ(x.get(), 0u);
  // Eight posted controls plus the device event make nine.
  EXPECT_EQ(Service::calls, 9);
  EXPECT_EQ(Service::most, 1);  // never two handlers at once

  // Pause is not among the controls the service accepts.
  EXPECT_EQ(send_service_control(SERVICE_CONTROL_PAUSE), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(send_service_control(SERVICE_CONTROL_STOP), 0u);
  dispatcher_.join();
  EXPECT_TRUE(result_);
  EXPECT_FALSE(dispatcher_running());
  EXPECT_EQ(send_service_control(SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  auto j = status_journal();
  // Two reports from the start of main, one from the stop handler and one from the end of main.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].status.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(j[0].status.dwControlsAccepted, 0x141u);
  EXPECT_EQ(j[1].status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(j[2].status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(j[3].status.dwCurrentState, SERVICE_STOPPED);
}

TEST_F(RunningService, StrictModeRefusesControlsWhilePending) {
  set_strict(true);
  // Reported from the test thread, so the state is pending while main keeps looping.
  Service::report(SERVICE_STOP_PENDING, 0x141);
  EXPECT_EQ(send_service_control(SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  EXPECT_EQ(send_service_control(SERVICE_CONTROL_INTERROGATE), 0u);
  set_strict(false);
  // The state is still pending, so strict mode alone caused the refusal above.
  EXPECT_EQ(send_service_control(SERVICE_CONTROL_STOP), 0u);
}

TEST_F(RunningService, PreshutdownThatOutlastsItsTimeOutIsCutShort) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // The running service had no store entry until now; the time-out under test is kept in that
  // entry.
  SC_HANDLE svc = CreateServiceW(scm, u"KovexServer", u"KovexServer", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"x.exe", nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  SERVICE_PRESHUTDOWN_INFO pre{120000};
  ChangeServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  set_time_scale(10000.0);  // 120 simulated seconds in 12 ms
  // Atomic so that the callback may run on a thread other than this one.
  std::atomic<int> expired{0};
  set_preshutdown_expiry([&] { ++expired; });
  EXPECT_EQ(send_service_control(SERVICE_CONTROL_PRESHUTDOWN), 0u);  // the service ignores it
  // Real time: bounded only so that a failure ends; a loaded machine may need seconds.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !expired && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Exactly one expiry is expected, and the simulator's own count must agree with the callback.
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(preshutdown_expiries(), 1u);
}

TEST_F(Scm, EventLogEntriesAreJsonLinesUnderTheRoot) {
  HANDLE src = RegisterEventSourceW(nullptr, u"KovexServer");
  ASSERT_TRUE(src);
  LPCWSTR strings[2] = {u"KovexServer", u"StartServiceCtrlDispatcher failed with 1063"};
  ASSERT_TRUE(ReportEventW(src, EVENTLOG_ERROR_TYPE, 0, 0xC0020001, nullptr, 2, 0, strings, nullptr));
  DeregisterEventSource(src);
  auto e = event_log_entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].source, "KovexServer");
  EXPECT_EQ(e[0].type, EVENTLOG_ERROR_TYPE);
  // The event id comes back whole, with its high bits intact.
  EXPECT_EQ(e[0].event_id, 0xC0020001u);
  EXPECT_EQ(e[0].strings, (std::vector<std::string>{"KovexServer", "StartServiceCtrlDispatcher failed with 1063"}));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/eventlog.jsonl"));
  fail_next("RegisterEventSourceW", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RegisterEventSourceW(nullptr, u"KovexServer"));
}

}  // namespace
}  // namespace kxsim
