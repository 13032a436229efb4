/*
 * Declares three groups of calls: those that manage installed services through handles, those that
 * a service process uses to run under the manager, and those that write to the event log. A
 * managing program opens the manager first, then a service through it, and closes both handles. A
 * service process hands a table to the dispatcher; its main function registers a control handler
 * and then reports state changes with the handle it got from that. The W and A forms differ in the
 * character type of their strings.
 */
#pragma once
// Service control manager, service dispatcher and the event log.
//
// The store of services is a JSON file under $KOVEX_ROOT/scm. The dispatcher
// works only in a process that the simulated manager started as that service
// (environment variable KXSIM_SERVICE=<name>, or kxsim::begin_service_start in
// a test); anywhere else it fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// (1063), as a program started from a command prompt does on Windows.
// Controls reach the handler on the dispatcher's thread, one at a time
// (platform/win/sim_scm.h sends them). Event-log entries are JSON lines in
// $KOVEX_ROOT/eventlog.jsonl.
#include "platform/win/win32.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
using PSID = void*;

// A standard access right that DeleteService needs on its handle. SERVICE_ALL_ACCESS, 0xF01FF,
// contains this bit.
#define DELETE 0x00010000u
#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu
#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS 0xF01FFu

#define SERVICE_KERNEL_DRIVER 0x1u
#define SERVICE_WIN32_OWN_PROCESS 0x10u
#define SERVICE_WIN32_SHARE_PROCESS 0x20u
#define SERVICE_BOOT_START 0u
#define SERVICE_SYSTEM_START 1u
#define SERVICE_AUTO_START 2u
#define SERVICE_DEMAND_START 3u
#define SERVICE_DISABLED 4u
#define SERVICE_ERROR_IGNORE 0u
#define SERVICE_ERROR_NORMAL 1u
#define SERVICE_NO_CHANGE 0xFFFFFFFFu

// States are consecutive numbers, not flags, so compare them with ==. SERVICE_STOP_PENDING (3)
// would pass a bit test for SERVICE_STOPPED (1).
#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u
#define SERVICE_CONTINUE_PENDING 5u
#define SERVICE_PAUSE_PENDING 6u
#define SERVICE_PAUSED 7u

// Flags to be combined in dwControlsAccepted. They are not the control codes: shutdown is 0x4 here
// but 0x5 as a control, where 0x4 means interrogate.
#define SERVICE_ACCEPT_STOP 0x1u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x2u
#define SERVICE_ACCEPT_SHUTDOWN 0x4u
#define SERVICE_ACCEPT_PARAMCHANGE 0x8u
#define SERVICE_ACCEPT_POWEREVENT 0x40u
#define SERVICE_ACCEPT_SESSIONCHANGE 0x80u
#define SERVICE_ACCEPT_PRESHUTDOWN 0x100u

#define SERVICE_CONTROL_STOP 0x1u
#define SERVICE_CONTROL_PAUSE 0x2u
#define SERVICE_CONTROL_CONTINUE 0x3u
// Has no accept flag, so a handler has to expect it whatever it accepts.
#define SERVICE_CONTROL_INTERROGATE 0x4u
#define SERVICE_CONTROL_SHUTDOWN 0x5u
#define SERVICE_CONTROL_PARAMCHANGE 0x6u
#define SERVICE_CONTROL_DEVICEEVENT 0xBu
#define SERVICE_CONTROL_HARDWAREPROFILECHANGE 0xCu
#define SERVICE_CONTROL_POWEREVENT 0xDu
#define SERVICE_CONTROL_SESSIONCHANGE 0xEu
#define SERVICE_CONTROL_PRESHUTDOWN 0xFu

// The level tells ChangeServiceConfig2 which record info points to: a SERVICE_DESCRIPTION for 1, a
// SERVICE_PRESHUTDOWN_INFO for 7. A mismatch would make it read the wrong layout.
#define SERVICE_CONFIG_DESCRIPTION 1u
#define SERVICE_CONFIG_PRESHUTDOWN_INFO 7u

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  // Has a meaning only when dwWin32ExitCode is ERROR_SERVICE_SPECIFIC_ERROR (1066).
  DWORD dwServiceSpecificExitCode;
  // Raised step by step during a pending state to show progress, and 0 in settled states.
  DWORD dwCheckPoint;
  // Milliseconds within which the next report, with a new state or a higher checkpoint, is to be
  // expected.
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_PRESHUTDOWN_INFO {
  DWORD dwPreshutdownTimeout;  // milliseconds
};
struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};
struct SERVICE_DESCRIPTIONA {
  LPSTR lpDescription;
};

// Strings point into the caller's buffer, after the fixed part.
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  // Several strings in a row, each with its terminator, and one more terminator at the end. An
  // ordinary string copy would take the first name alone.
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPSTR lpBinaryPathName;
  LPSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPSTR lpDependencies;
  LPSTR lpServiceStartName;
  LPSTR lpDisplayName;
};

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
// The table ends with an entry whose two members are null. The dispatcher gets no count, so
// without that entry it would read past the array.
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
// ERROR_SERVICE_EXISTS (1073) when a service of that name exists.
SC_HANDLE CreateServiceW(SC_HANDLE scm, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type, DWORD start,
                         DWORD error_control, LPCWSTR binary, LPCWSTR group, LPDWORD tag, LPCWSTR deps,
                         LPCWSTR account, LPCWSTR password);
SC_HANDLE CreateServiceA(SC_HANDLE scm, LPCSTR name, LPCSTR display, DWORD access, DWORD type, DWORD start,
                         DWORD error_control, LPCSTR binary, LPCSTR group, LPDWORD tag, LPCSTR deps,
                         LPCSTR account, LPCSTR password);
// ERROR_SERVICE_DOES_NOT_EXIST (1060) when there is none.
SC_HANDLE OpenServiceW(SC_HANDLE scm, LPCWSTR name, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE scm, LPCSTR name, DWORD access);
// On Windows this marks the service for deletion; it disappears once it has stopped and its open
// handles are closed.
BOOL DeleteService(SC_HANDLE svc);
BOOL CloseServiceHandle(SC_HANDLE h);
BOOL ChangeServiceConfig2W(SC_HANDLE svc, DWORD level, LPVOID info);
BOOL ChangeServiceConfig2A(SC_HANDLE svc, DWORD level, LPVOID info);
// Usually called twice: with size 0 it fails and sets needed, then with a buffer of that many
// bytes. sizeof the record is too small, because the strings follow it in the same buffer.
BOOL QueryServiceConfigW(SC_HANDLE svc, QUERY_SERVICE_CONFIGW* cfg, DWORD size, LPDWORD needed);
BOOL QueryServiceConfigA(SC_HANDLE svc, QUERY_SERVICE_CONFIGA* cfg, DWORD size, LPDWORD needed);
BOOL QueryServiceStatus(SC_HANDLE svc, LPSERVICE_STATUS status);
// Sends a control to the service running in this process (kxsim::send_service_control).
BOOL ControlService(SC_HANDLE svc, DWORD control, LPSERVICE_STATUS status);

// On success this returns after the services of the table have stopped, so set-up that they depend
// on belongs before the call.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// ctx comes back as the context argument of fn, so what it points to must live as long as controls
// can arrive.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX fn, LPVOID ctx);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR name, LPHANDLER_FUNCTION_EX fn, LPVOID ctx);
// SERVICE_STOPPED belongs last, after clean-up: the dispatcher may then return and the process end
// while later code is still running.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status);

// ---- event log ---------------------------------------------------------------
#define EVENTLOG_SUCCESS 0x0u
#define EVENTLOG_ERROR_TYPE 0x1u
#define EVENTLOG_WARNING_TYPE 0x2u
#define EVENTLOG_INFORMATION_TYPE 0x4u
// The handle is given back with DeregisterEventSource, not with CloseHandle.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
// nstrings counts entries of strings, while data_size counts bytes of data.
BOOL ReportEventW(HANDLE src, WORD type, WORD category, DWORD event_id, PSID sid, WORD nstrings, DWORD data_size,
                  LPCWSTR* strings, LPVOID data);
BOOL ReportEventA(HANDLE src, WORD type, WORD category, DWORD event_id, PSID sid, WORD nstrings, DWORD data_size,
                  LPCSTR* strings, LPVOID data);
BOOL DeregisterEventSource(HANDLE src);
