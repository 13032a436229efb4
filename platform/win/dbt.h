#pragma once
// Device-change notifications: registration and the DEV_BROADCAST_* records,
// byte for byte as Windows x64 lays them out.
//
// Events come from the simulated machine (platform/win/sim_notify.h) and are
// delivered on a notification thread of their own, in the order they were
// raised: to a service handle as SERVICE_CONTROL_DEVICEEVENT through the
// service's control handler (on the dispatcher thread), to a window as
// WM_DEVICECHANGE sent to its thread's message loop. The record stays valid
// until the handler returns.
#include "platform/win/win32.h"

using HDEVNOTIFY = PVOID;

#define DBT_DEVTYP_OEM 0x0u
#define DBT_DEVTYP_VOLUME 0x2u
#define DBT_DEVTYP_PORT 0x3u
#define DBT_DEVTYP_DEVICEINTERFACE 0x5u
#define DBT_DEVTYP_HANDLE 0x6u

#define DBT_DEVNODES_CHANGED 0x0007u
#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEQUERYREMOVE 0x8001u
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002u
#define DBT_DEVICEREMOVEPENDING 0x8003u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_DEVICETYPESPECIFIC 0x8005u
#define DBT_CUSTOMEVENT 0x8006u

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x0u
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x1u
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x4u

#define WM_POWERBROADCAST 0x0218u
#define WM_DEVICECHANGE 0x0219u
#define PBT_APMSUSPEND 0x0004u
#define PBT_APMRESUMESUSPEND 0x0007u
#define PBT_APMPOWERSTATUSCHANGE 0x000Au
#define PBT_APMRESUMEAUTOMATIC 0x0012u
#define PBT_POWERSETTINGCHANGE 0x8013u

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
using PDEV_BROADCAST_HDR = DEV_BROADCAST_HDR*;

struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;  // 32 for a filter; header + UTF-16 name with terminator in an event
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};
using PDEV_BROADCAST_DEVICEINTERFACE_W = DEV_BROADCAST_DEVICEINTERFACE_W*;
struct DEV_BROADCAST_DEVICEINTERFACE_A {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char dbcc_name[1];
};

struct DEV_BROADCAST_HANDLE {
  DWORD dbch_size;  // 56 for a filter; 52 + data bytes for a custom event
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
  HANDLE dbch_handle;
  HDEVNOTIFY dbch_hdevnotify;
  GUID dbch_eventguid;
  LONG dbch_nameoffset;  // -1 when the event carries no name
  BYTE dbch_data[1];
};
using PDEV_BROADCAST_HANDLE = DEV_BROADCAST_HANDLE*;

// `recipient` is a window (DEVICE_NOTIFY_WINDOW_HANDLE) or a service status
// handle (DEVICE_NOTIFY_SERVICE_HANDLE). The filter is a
// DEV_BROADCAST_DEVICEINTERFACE (an interface class, or every class with
// DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) or a DEV_BROADCAST_HANDLE naming an
// open device handle. Returns NULL with the last error on failure.
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags);
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY h);
