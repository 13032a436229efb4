/*
 * Runs the server under the Windows service control manager and adds or removes its service entry.
 * run_service_dispatcher connects the process to the manager, which calls service_main; that
 * registers service_control_handler, reports start-pending and enters run_server. Controls then
 * arrive outside the service thread, so service_status and status_checkpoint are changed here
 * under g_status_mutex, while service_state and the handle are atomics. Until the handle is
 * registered, and in console mode, a state change updates service_state alone and nothing is sent.
 */
#include "server/host/service_shell.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "server/host/current_objects.h"
#include "server/host/device_events.h"
#include "server/host/run_server.h"

const WCHAR KOVEX_SERVICE_NAME[] = u"KovexServer";

std::atomic<DWORD> service_state{SERVICE_STOPPED};
std::atomic<SERVICE_STATUS_HANDLE> service_status_handle{nullptr};
SERVICE_STATUS service_status{};
DWORD status_checkpoint = 1;
bool console_mode = false;

namespace {

// The service thread and the control handler both report; the record is
// filled and sent as one.
std::mutex g_status_mutex;

// The caller must hold g_status_mutex and have checked that the handle is set. The type and
// service-specific code are left as service_main filled them.
void send_status_locked(DWORD state, DWORD exit_code, DWORD wait_hint) {
  service_status.dwCurrentState = state;
  service_status.dwWin32ExitCode = exit_code;
  service_status.dwWaitHint = state == SERVICE_RUNNING ? 0 : wait_hint;
  switch (state) {
    case SERVICE_STOPPED:
      service_status.dwControlsAccepted = 0;
      service_status.dwCheckPoint = 0;
      break;
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
      service_status.dwControlsAccepted = KOVEX_CONTROLS_ACCEPTED;
      // The manager reads a rising checkpoint as progress during a pending state. The counter is
      // not reset between phases: if start-pending sent 1, the first stop-pending sends 2.
      service_status.dwCheckPoint = status_checkpoint++;
      break;
    case SERVICE_RUNNING:
      service_status.dwControlsAccepted = KOVEX_CONTROLS_ACCEPTED;
      service_status.dwCheckPoint = 0;
      break;
    default:
      service_status.dwControlsAccepted = 0;
      service_status.dwCheckPoint = status_checkpoint++;
      break;
  }
  SetServiceStatus(service_status_handle.load(), &service_status);
}

// Works per UTF-16 unit: anything from 0x80 up becomes '?', so a surrogate pair gives two. Null
// gives an empty string.
std::string narrow(const WCHAR* w) {
  std::string s;
  for (; w && *w; ++w) s.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
  return s;
}

void stop_sequence() {
  // Asked before any state changes, so a refused stop leaves the service reported as it was. With
  // no current service there is nobody to refuse, and the stop goes on.
  bool refused = current_service.with([](ServiceCore* svc) { return svc && !svc->prepare_shutdown(); });
  if (refused) return;
  service_state = SERVICE_STOP_PENDING;
  if (!console_mode && service_status_handle) {
    // The lock covers the report alone and is released before the shutdown below, which may take
    // long; an interrogation can still be answered meanwhile.
    std::lock_guard g(g_status_mutex);
    send_status_locked(SERVICE_STOP_PENDING, NO_ERROR, 120000);
  }
  unregister_device_notifications();
  kovex::host::shutdown_current_server();
}

void preshutdown_report() {
  service_state = SERVICE_STOP_PENDING;
  if (!console_mode && service_status_handle) {
    std::lock_guard g(g_status_mutex);
    send_status_locked(SERVICE_STOP_PENDING, NO_ERROR, 60000);
  }
}

}  // namespace

void report_service_status(DWORD state, DWORD exit_code, DWORD wait_hint) {
  service_state = state;
  if (console_mode || !service_status_handle) return;
  std::lock_guard g(g_status_mutex);
  send_status_locked(state, exit_code, wait_hint);
}

void report_event_log_error(const WCHAR* function) {
  HANDLE src = RegisterEventSourceW(nullptr, KOVEX_SERVICE_NAME);
  if (!src) return;
  // 80 wide characters with the terminator, as the entry's buffer holds.
  char text[80];
  std::snprintf(text, sizeof text, "%s failed with %d", narrow(function).c_str(), static_cast<int>(GetLastError()));
  WCHAR wtext[80];
  size_t i = 0;
  // narrow leaves only ASCII, so widening byte by byte is exact. Stopping at 79 keeps the last
  // element for the terminator.
  for (; text[i] && i < 79; ++i) wtext[i] = static_cast<unsigned char>(text[i]);
  wtext[i] = 0;
  LPCWSTR strings[2] = {KOVEX_SERVICE_NAME, wtext};
  ReportEventW(src, EVENTLOG_ERROR_TYPE, 0, KOVEX_EVENT_ID, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(src);
}

void install_service() {
  WCHAR path[MAX_PATH];
  if (!GetModuleFileNameW(nullptr, path, MAX_PATH)) {
    spdlog::error("Cannot install service: {}", GetLastError());
    return;
  }
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    spdlog::error("OpenSCManager failed: {}", GetLastError());
    return;
  }
  // Started on demand, not at boot. The null account name makes it run as LocalSystem.
  SC_HANDLE svc = CreateServiceW(scm, KOVEX_SERVICE_NAME, KOVEX_SERVICE_NAME, SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!svc) {
    // Logged before the manager handle is closed, since that call may replace the last error.
    spdlog::error("CreateService failed: {}", GetLastError());
    CloseServiceHandle(scm);
    return;
  }
  spdlog::info("Service installed successfully");
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

void uninstall_service() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    std::printf("OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
  } else {
    SC_HANDLE svc = OpenServiceW(scm, KOVEX_SERVICE_NAME, DELETE);
    if (!svc) {
      std::printf("OpenService failed (%d)\n", static_cast<int>(GetLastError()));
    } else {
      // Deletion only marks the service; the manager removes it once it has stopped and its open
      // handles are closed.
      if (DeleteService(svc))
        std::printf("Service deleted successfully\n");
      else
        std::printf("DeleteService failed (%d)\n", static_cast<int>(GetLastError()));
      CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
  }
  std::fflush(stdout);
  spdlog::info("Kovex service uninstalled");
}

void service_main(DWORD /*argc*/, LPWSTR* /*argv*/) {
  bool timeout_set = false;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = scm ? OpenServiceW(scm, KOVEX_SERVICE_NAME, SERVICE_ALL_ACCESS) : nullptr;
  if (svc) {
    // Set again at each start. A failure is logged and the start goes on with whatever time-out
    // the manager already has.
    SERVICE_PRESHUTDOWN_INFO info{KOVEX_PRESHUTDOWN_TIMEOUT_MS};
    timeout_set = ChangeServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info);
  }
  if (!timeout_set) spdlog::error("ChangeServiceConfig2 failed, LastError={}", GetLastError());
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);

  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(KOVEX_SERVICE_NAME, service_control_handler, nullptr);
  service_status_handle = h;
  if (!h) {
    // Kept at once, because logging may overwrite the thread's last error.
    DWORD err = GetLastError();
    spdlog::error("RegisterServiceCtrlHandlerEx failed: {}", err);
    SetLastError(err);  // the entry reports it
    report_event_log_error(u"RegisterServiceCtrlHandlerEx");
    return;
  }
  {
    // The handler is already registered and may be reporting, so these fields need the lock too.
    std::lock_guard g(g_status_mutex);
    service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    service_status.dwServiceSpecificExitCode = 0;
  }
  report_service_status(SERVICE_START_PENDING, NO_ERROR, KOVEX_PRESHUTDOWN_TIMEOUT_MS);
  run_server();
}

DWORD service_control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID /*context*/) {
  spdlog::debug("Service control: {}", control);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      stop_sequence();
      break;
    case SERVICE_CONTROL_INTERROGATE:
      if (!console_mode && service_status_handle) {
        std::lock_guard g(g_status_mutex);
        // Resends the stored state. In a pending state this also raises the checkpoint.
        send_status_locked(service_state.load(), NO_ERROR, 60000);
      }
      break;
    case SERVICE_CONTROL_DEVICEEVENT:
      HandleDeviceEvent(event_type, event_data);
      break;
    case SERVICE_CONTROL_POWEREVENT:
      HandlePowerEvent(event_type, event_data);
      break;
    case SERVICE_CONTROL_PRESHUTDOWN:
      preshutdown_report();
      // One report at once, then one after each of 20 one-second sleeps: 21 reports over about 20
      // s, each with a higher checkpoint. The stop itself starts only then, inside the 120 s set
      // by service_main.
      for (int i = 0; i < 20; ++i) {
        Sleep(1000);  // the simulated clock: scaled in tests
        preshutdown_report();
      }
      stop_sequence();
      break;
    default:
      break;
  }
  return NO_ERROR;
}

void run_service_dispatcher() {
  // A writable array, because the table entry takes a non-const pointer. The null pair ends the
  // table.
  static WCHAR name[] = u"KovexServer";
  const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  // Returns only after the service has stopped, or at once with failure, as when the program is
  // started from a console.
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD err = GetLastError();
    spdlog::error("StartServiceCtrlDispatcher failed: {}", err);
    SetLastError(err);  // the entry reports it
    report_event_log_error(u"StartServiceCtrlDispatcher");
  }
}
