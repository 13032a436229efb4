#pragma once
// Device-event intake: disk arrival and removal, and the custom events that
// the kernel driver raises on its interface handle, handed to the server core.
// In service mode they come through the service control handler; in console
// mode through a hidden window on a thread of its own.
#include "platform/win/dbt.h"
#include "platform/win/win32.h"
#include "platform/win/winuser.h"

// {9D2104EF-8E64-4B61-B1BE-8A0A7ED85239}: event GUID of the driver's custom events.
extern const GUID KOVEX_DEVICE_EVENT_GUID;
// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}: the disk device-interface class.
extern const GUID KOVEX_DISK_INTERFACE_GUID;

// Null when none.
extern HDEVNOTIFY disk_notification;
extern HDEVNOTIFY driver_event_notification;
extern HWND console_event_window;
extern HANDLE console_event_thread;  // INVALID_HANDLE_VALUE when none

// Registers for disk interface events and for the driver's events on
// `kernel_handle`, addressed to the service status handle in service mode or
// to console_event_window. True when both succeeded; on a failure nothing
// stays registered.
bool register_device_notifications(HANDLE kernel_handle);
// Driver events first, then disks; each only if registered, so each handle is
// unregistered exactly once. Safe to call from any thread, any number of times.
void unregister_device_notifications();

void HandleDeviceEvent(DWORD event_type, const void* record);
void HandlePowerEvent(DWORD event_type, const void* data);

DWORD console_device_event_thread(LPVOID kernel_handle);
LRESULT console_device_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// Console mode: starts console_device_event_thread and returns once its window
// exists and receives the device events (or could not be made), so that a
// later stop always reaches it and no event raised after the start is lost.
void start_console_device_thread(HANDLE kernel_handle);
// Posts the quit message to the window and waits for the thread to end.
// Nothing happens when no thread runs.
void stop_console_device_thread();
