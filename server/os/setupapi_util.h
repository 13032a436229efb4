#pragma once
// SetupAPI steps shared by the discovery and driver-binding functions.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/win/setupapi.h"

// The failure value of the device-information functions.
inline HDEVINFO no_devinfo() { return reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE); }

// A device property of string type read into at most `max_bytes` bytes;
// false when it is missing or not a string.
bool read_string_property(HDEVINFO devs, SP_DEVINFO_DATA* dev, const DEVPROPKEY* key,
                          size_t max_bytes, std::u16string* value);

// Opens the interface `path` in a new device-information list and learns its
// device node. 0; -2 when the list cannot be created or the path opened;
// -22 when the detail fails with an error other than 122. The list is left
// for the caller to destroy (INVALID_HANDLE_VALUE when none was created).
// With `drop_interface` the interface entry is removed again, leaving the
// device node in the list.
int open_interface_device(const std::u16string& path, HDEVINFO* devs, SP_DEVINFO_DATA* dev,
                          bool drop_interface);

// Walks the present devices of an interface class. `keep` sees each device
// first; for a kept device the path of its first interface of the class is
// handed to `found`. `skip_inactive`: interfaces that are not active
// are skipped with a debug line.
void enum_interface_paths(const GUID& cls, bool skip_inactive,
                          const std::function<bool(HDEVINFO, SP_DEVINFO_DATA*)>& keep,
                          const std::function<void(const std::u16string&)>& found);

// The device path of an interface (size first, then a zero-filled buffer).
// 0; -12 when the buffer cannot be allocated; -22 when the detail fails.
int read_interface_path(HDEVINFO devs, SP_DEVICE_INTERFACE_DATA* ifd, std::u16string* path);
