#pragma once
// The Windows service shell: install and uninstall, service main, the control
// handler with its stop and pre-shutdown sequences, status reports and
// event-log error entries.
#include <atomic>
#include <cstdint>

#include "platform/win/win32.h"
#include "platform/win/winsvc.h"

// Service name, display name and event-log source.
extern const WCHAR KOVEX_SERVICE_NAME[];
inline constexpr DWORD KOVEX_EVENT_ID = 0xC0020001u;
inline constexpr DWORD KOVEX_PRESHUTDOWN_TIMEOUT_MS = 120000;
inline constexpr DWORD KOVEX_CONTROLS_ACCEPTED =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PRESHUTDOWN;  // 0x141

// The process's idea of its state (SERVICE_STOPPED ... SERVICE_RUNNING), kept
// in both modes.
extern std::atomic<DWORD> service_state;
// Set by service main; null in console mode. Its presence is service mode.
extern std::atomic<SERVICE_STATUS_HANDLE> service_status_handle;
extern SERVICE_STATUS service_status;
extern DWORD status_checkpoint;
// True after `debug`.
extern bool console_mode;

void install_service();
void uninstall_service();
void service_main(DWORD argc, LPWSTR* argv);
DWORD service_control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
// service_state := state always; a report to the manager in service mode.
void report_service_status(DWORD state, DWORD exit_code, DWORD wait_hint);
// An error entry "<function> failed with <last error>" under source KovexServer.
void report_event_log_error(const WCHAR* function);
// Hands the main thread to the service control manager until the service stops.
void run_service_dispatcher();
