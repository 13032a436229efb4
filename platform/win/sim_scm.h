#pragma once
// Control side of the simulated service control manager: starting a service
// in this process, sending controls, reading the status journal, and the
// manager's switches.
//
// A process is "started as service <name>" when its environment holds
// KXSIM_SERVICE=<name> (set by whoever launches it as the service) or after
// begin_service_start(<name>) in a test. StartServiceCtrlDispatcher then runs
// the service's main on a new thread and the control loop on the calling
// thread, and returns once the service has reported SERVICE_STOPPED and its
// main function has returned.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/winsvc.h"

namespace kxsim {

inline constexpr const char* kServiceStartEnv = "KXSIM_SERVICE";

void begin_service_start(const std::string& name, std::vector<std::string> args = {});
// The service name this process was started as ("" when none).
std::string started_service();

// Sends a control to the running service and waits until its handler has
// returned. Returns 0, or the error ControlService would give:
// ERROR_SERVICE_NOT_ACTIVE (no service runs or no handler yet),
// ERROR_INVALID_SERVICE_CONTROL (the control is not accepted, when
// accepted-controls are enforced), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (a
// pending state in strict mode). `handler_result` receives the handler's
// return value. `data` is passed as the event data (NULL when empty).
DWORD send_service_control(DWORD control, DWORD event_type = 0, const std::vector<uint8_t>& data = {},
                           DWORD* handler_result = nullptr);
// The same without waiting; the future holds the error as above.
std::future<DWORD> post_service_control(DWORD control, DWORD event_type = 0, std::vector<uint8_t> data = {});

// One SetServiceStatus call as the manager received it.
struct StatusRecord {
  SERVICE_STATUS status;
  std::chrono::nanoseconds at;  // simulated time (sim_now)
};
std::vector<StatusRecord> status_journal();
// The last reported status (all zero before the first report).
SERVICE_STATUS current_status();
// Waits (simulated time) until the service reports `state`; false on time-out.
bool wait_for_state(DWORD state, std::chrono::milliseconds timeout);
bool dispatcher_running();

// Switches. Accepted controls are enforced by default (stop, pause,
// power events and pre-shutdown need their SERVICE_ACCEPT_* bit;
// interrogate and device events are always delivered). Strict mode also
// refuses every control but interrogate while the service reports a pending
// state, as Windows does.
void set_enforce_accepted(bool on);
void set_strict(bool on);
// After a pre-shutdown control the manager waits the service's pre-shutdown
// time-out (simulated time) for SERVICE_STOPPED; then it records
// "preshutdown-timeout" in the journal of expiries and runs this action
// (default: end the process, as the system's shutdown does, when it was
// started through KXSIM_SERVICE; nothing in a test's begin_service_start).
void set_preshutdown_expiry(std::function<void()> fn);
size_t preshutdown_expiries();

// The store, as kept in <root>/scm/services.json.
struct ServiceRecord {
  std::string name, display_name, binary_path, account, description;
  DWORD type = 0, start_type = 0, error_control = 0;
  DWORD preshutdown_timeout_ms = 180000;
};
std::optional<ServiceRecord> find_service(const std::string& name);
std::vector<ServiceRecord> list_services();

}  // namespace kxsim
