#pragma once
// Serves the OS layer's self-encrypting-drive wrappers (sed_is_locked,
// sed_unlock) with the Opal stack: the server installs it once at start,
// before the drives are brought up.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/os/kovex_handle.h"
#include "server/os/os_files.h"

// The serial number of the drive with this kernel instance id, as the drive
// reports it ("" when unknown). It salts the key derivation.
using OpalSerialLookup = std::function<std::string(uint32_t kernel_id)>;

// One drive as the wrappers see it: discovery, lock state, unlock, status.
std::unique_ptr<SedDevice> make_opal_sed_device(std::shared_ptr<KovexHandle> kernel_handle, uint32_t kernel_id,
                                                int retries, const std::string& drive_serial);

// Installs the factory of the wrappers; `serial_of` names each drive's serial.
void install_opal_sed_support(OpalSerialLookup serial_of);
void remove_opal_sed_support();
