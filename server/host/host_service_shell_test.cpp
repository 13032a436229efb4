/*
 * Runs the real service main and control handler over fake parts and checks what the simulated
 * service manager gets to see. A test starts the service through the dispatcher on a second
 * thread, sends it controls or events, and then reads the status reports, the log and the journal
 * of the fakes. Reports are counted from the moment the service runs, so start-up does not disturb
 * the expected numbers. Installing and event log entries are checked without a running service.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host_test_support.h"
#include "server/host/device_events.h"
#include "server/host/service_shell.h"

namespace {

using host_test::FakeAssembly;
using host_test::Journal;

class ServiceShell : public host_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    kxsim::set_time_scale(1000);  // the pre-shutdown's 20 s pass in 20 ms
    kovex::host::rpc_shutdown_grace = std::chrono::milliseconds(200);
    owned_ = std::make_unique<FakeAssembly>(journal_);
    // start() hands the assembly over to the service shell, so this raw pointer is how a test
    // still reaches the fakes afterwards. Hooks for the core must be set through it before
    // start().
    parts_ = owned_.get();
  }
  void TearDown() override {
    // Stops a service that the test left running; after join() the thread is no longer joinable
    // and this is skipped. The stop must be accepted, so a test that makes the core refuse has to
    // lift that before it ends.
    if (dispatcher_.joinable()) {
      kxsim::send_service_control(SERVICE_CONTROL_STOP);
      dispatcher_.join();
    }
    // The assembly is dropped only after the dispatcher has ended, because the service uses it
    // until then.
    set_server_assembly(nullptr);
    kovex::host::rpc_shutdown_grace = std::chrono::milliseconds(5000);
    HostTest::TearDown();
  }
  // The real service main, over the fake parts.
  void start() {
    // Gives the assembly away, so start() works once per test.
    set_server_assembly(std::move(owned_));
    kxsim::begin_service_start("KovexServer");
    dispatcher_ = std::thread([] { run_service_dispatcher(); });
    ASSERT_TRUE(kxsim::wait_for_state(SERVICE_RUNNING, std::chrono::milliseconds(600000)));
    // Taken once RUNNING has been reported, so index 0 of reports_since_start is the first report
    // that a control caused.
    first_report_ = kxsim::status_journal().size();
  }
  std::vector<SERVICE_STATUS> reports_since_start() {
    std::vector<SERVICE_STATUS> out;
    auto j = kxsim::status_journal();
    for (size_t i = first_report_; i < j.size(); ++i) out.push_back(j[i].status);
    return out;
  }
  void join() {
    dispatcher_.join();
  }

  Journal journal_;
  std::unique_ptr<FakeAssembly> owned_;
  FakeAssembly* parts_ = nullptr;
  std::thread dispatcher_;
  size_t first_report_ = 0;
};

TEST_F(ServiceShell, ServiceMainSetsThePreShutdownTimeOut) {
  // The time-out is stored in the service's record, so the service has to be installed before its
  // main runs; without a record the call fails, as the next test shows.
  install_service();
  start();
  auto rec = kxsim::find_service("KovexServer");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->preshutdown_timeout_ms, 120000u);
  EXPECT_EQ(rec->type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(rec->start_type, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(rec->error_control, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
}

TEST_F(ServiceShell, UninstalledServiceStillStartsAndLogsTheTimeOutFailure) {
  host_test::LogCapture log;
  start();
  EXPECT_TRUE(log.contains("error ChangeServiceConfig2 failed, LastError="));
}

TEST_F(ServiceShell, StopRefusedByTheCoreKeepsRunning) {
  parts_->configure_core = [](host_test::FakeCore& c) { c.refuse_stop = true; };
  host_test::LogCapture log;
  start();
  EXPECT_EQ(kxsim::send_service_control(SERVICE_CONTROL_STOP), 0u);
  EXPECT_TRUE(log.contains("debug Service control: 1"));
  // The core is asked before anything is reported. A STOP_PENDING sent ahead of the refusal would
  // leave the service manager waiting for a stop that does not come.
  EXPECT_TRUE(reports_since_start().empty());
  EXPECT_EQ(service_state.load(), SERVICE_RUNNING);
  EXPECT_TRUE(current_server.present());
  parts_->weak_core.lock()->refuse_stop = false;
  EXPECT_EQ(kxsim::send_service_control(SERVICE_CONTROL_STOP), 0u);
  join();
  EXPECT_EQ(kxsim::current_status().dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServiceShell, PreShutdownReportsThenStops) {
  start();
  EXPECT_EQ(kxsim::send_service_control(SERVICE_CONTROL_PRESHUTDOWN), 0u);
  join();
  auto r = reports_since_start();
  ASSERT_EQ(r.size(), 23u);  // 21 x 60 s, one stop with 120 s, STOPPED
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(r[i].dwCurrentState, SERVICE_STOP_PENDING) << i;
    EXPECT_EQ(r[i].dwWaitHint, 60000u) << i;
    EXPECT_EQ(r[i].dwControlsAccepted, 0x141u) << i;
    if (i > 0) {
      // The check point rises by one with each report, which shows the service manager that the
      // stop is making progress.
      EXPECT_EQ(r[i].dwCheckPoint, r[i - 1].dwCheckPoint + 1) << i;
    }
  }
  EXPECT_EQ(r[21].dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(r[21].dwWaitHint, 120000u);
  EXPECT_EQ(r[21].dwCheckPoint, r[20].dwCheckPoint + 1);
  EXPECT_EQ(r[22].dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(r[22].dwWin32ExitCode, 0u);
  // Spread over 20 seconds of the simulated clock.
  auto j = kxsim::status_journal();
  // 21 reports leave 20 gaps, so the distance from the first to the last covers the full 20
  // seconds.
  auto span = j[first_report_ + 20].at - j[first_report_].at;
  EXPECT_GE(span, std::chrono::seconds(20));
}

TEST_F(ServiceShell, PreShutdownRefusedStaysStopPending) {
  parts_->configure_core = [](host_test::FakeCore& c) { c.refuse_stop = true; };
  // This service does not stop in answer to the pre-shutdown, so its time-out can expire; the
  // empty action lets the test carry on when that happens.
  kxsim::set_preshutdown_expiry([] {});
  start();
  EXPECT_EQ(kxsim::send_service_control(SERVICE_CONTROL_PRESHUTDOWN), 0u);
  auto r = reports_since_start();
  // Two fewer than in the accepted case: the refused stop adds neither its own STOP_PENDING nor a
  // STOPPED.
  ASSERT_EQ(r.size(), 21u);
  EXPECT_EQ(r.back().dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(r.back().dwWaitHint, 60000u);
  EXPECT_TRUE(current_server.present());
  // Lets the stop sent by TearDown go through, without which its join would not return.
  parts_->weak_core.lock()->refuse_stop = false;
}

TEST_F(ServiceShell, InterrogateResendsTheCurrentState) {
  start();
  EXPECT_EQ(kxsim::send_service_control(SERVICE_CONTROL_INTERROGATE), 0u);
  auto r = reports_since_start();
  // Exactly one report: the query repeats the present state and does not advance the check point.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(r[0].dwWaitHint, 0u);
  EXPECT_EQ(r[0].dwCheckPoint, 0u);
  EXPECT_EQ(r[0].dwControlsAccepted, 0x141u);
}

TEST_F(ServiceShell, DeviceAndPowerEventsReachTheCore) {
  host_test::LogCapture log;
  start();
  kxsim::notify_custom_event(host_test::fake_kernel_device(), KOVEX_DEVICE_EVENT_GUID,
                             kxsim::driver_event_payload(1, "nqn.svc", 1));
  kxsim::notify_power_event(PBT_APMSUSPEND);
  // Delivery happens apart from the notify calls, so the queue is emptied before the journal and
  // the log are read.
  kxsim::flush_notifications();
  EXPECT_TRUE(journal_.has("pd_removed nqn.svc"));
  EXPECT_TRUE(log.contains("debug Service control: 11"));
  EXPECT_TRUE(log.contains("debug HandlePowerEvent PBT_APMSUSPEND"));
}

TEST_F(ServiceShell, InstallTwiceReportsTheExistingService) {
  host_test::LogCapture log;
  install_service();
  EXPECT_TRUE(log.contains("info Service installed successfully"));
  install_service();
  EXPECT_TRUE(log.contains("error CreateService failed: 1073"));
  EXPECT_EQ(kxsim::list_services().size(), 1u);
}

TEST_F(ServiceShell, EventLogEntryIsCutTo79Characters) {
  // The function builds its text from the thread's last error, so nothing that could change that
  // value may come between this line and the call.
  SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  report_event_log_error(u"StartServiceCtrlDispatcher");
  std::u16string long_name(100, u'F');
  SetLastError(5);
  report_event_log_error(long_name.c_str());
  auto entries = kxsim::event_log_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "KovexServer");
  EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].event_id, 0xC0020001u);
  EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"KovexServer", "StartServiceCtrlDispatcher failed with 1063"}));
  ASSERT_EQ(entries[1].strings.size(), 2u);
  // The 100 letters alone exceed the limit, so the cut also removes the error text that would
  // follow them: 79 letters remain.
  EXPECT_EQ(entries[1].strings[1], std::string(79, 'F'));
}

TEST_F(ServiceShell, DispatcherOutsideAServiceStartFails) {
  host_test::LogCapture log;
  // No service start was begun, so the dispatcher fails at once and the call returns on this
  // thread. The error goes to both the log and the event log.
  run_service_dispatcher();
  EXPECT_TRUE(log.contains("error StartServiceCtrlDispatcher failed: 1063"));
  auto entries = kxsim::event_log_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].strings[1], "StartServiceCtrlDispatcher failed with 1063");
}

}  // namespace
