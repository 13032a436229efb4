#pragma once
// Raising device and power events (the simulated driver, disks and tests
// call these). Every event is queued and delivered by one notification
// thread, in the order raised, never on the raising thread: to each matching
// registration made with RegisterDeviceNotification (platform/win/dbt.h).
// A service registration gets SERVICE_CONTROL_DEVICEEVENT through the
// dispatcher (the notification thread waits for the handler); a window gets
// WM_DEVICECHANGE sent to its thread (waited for likewise).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/dbt.h"

namespace kxsim {

class Device;

// A device-interface event (DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE, ...)
// for an interface of class `cls` at `path`: a DEV_BROADCAST_DEVICEINTERFACE_W
// record goes to registrations for that class and to those for all classes.
void notify_interface_event(DWORD event, const GUID& cls, const std::string& path);
// A custom event (DBT_CUSTOMEVENT) on a device: every handle registration
// whose handle was opened to `dev` gets a DEV_BROADCAST_HANDLE with its own
// handle and notification handle, `guid`, `name_offset` and `data` from byte
// 52. Other handle events (DBT_DEVICEQUERYREMOVE ...) use notify_handle_event.
void notify_custom_event(const std::shared_ptr<Device>& dev, const GUID& guid, const std::vector<uint8_t>& data,
                         LONG name_offset = -1);
void notify_handle_event(const std::shared_ptr<Device>& dev, DWORD event);
// A power event (PBT_*): services that accept SERVICE_ACCEPT_POWEREVENT get
// SERVICE_CONTROL_POWEREVENT, windows WM_POWERBROADCAST.
void notify_power_event(DWORD pbt);
// DBT_DEVNODES_CHANGED to every window (services do not get it).
void notify_devnodes_changed();
// Waits until every event raised so far has been delivered.
void flush_notifications();

// Record builders, byte for byte as delivered.
std::vector<uint8_t> interface_record(const GUID& cls, const std::string& path);
std::vector<uint8_t> handle_record(HANDLE h, HDEVNOTIFY n, const GUID& guid, LONG name_offset,
                                   const std::vector<uint8_t>& data);
// Payload of the product driver's events: the int32 code, then the NQN,
// `blank_pad` blanks, and a terminating zero unless `terminate` is false.
std::vector<uint8_t> driver_event_payload(int32_t code, const std::string& nqn, size_t blank_pad = 0,
                                          bool terminate = true);

struct NotifyRecord {
  std::string recipient;  // "service" or "window"
  DWORD event;
  std::vector<uint8_t> record;
};
// Every delivery made, in order.
std::vector<NotifyRecord> notify_journal();
// Registrations in force (for listings).
size_t notification_registrations();

}  // namespace kxsim
