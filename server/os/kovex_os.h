#pragma once
// The OS and kernel-driver layer: the server's one door to Windows storage
// and to the product's kernel driver.
//   kovex_handle.h   the driver handle, its opening and the request transport
//   kdrv.h           one function per driver request, with its records
//   pci_config.h     PCI configuration space through the driver
//   os_files.h       files, paths, raw device I/O, disks, commands, SED wrappers
//   nvme_identity.h  NVMe pass-through and drive identities
//   discovery.h      disks and controllers, the system disk, the NVMe inventory
//   driver_bind.h    moving NVMe controllers between drivers
//   wmi.h            system facts
//   os_text.h        UTF-8 and UTF-16 conversion
#include "server/os/discovery.h"
#include "server/os/driver_bind.h"
#include "server/os/kdrv.h"
#include "server/os/kovex_handle.h"
#include "server/os/nvme_identity.h"
#include "server/os/os_files.h"
#include "server/os/os_text.h"
#include "server/os/pci_config.h"
#include "server/os/wmi.h"
