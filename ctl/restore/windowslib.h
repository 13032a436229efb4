// The Windows device and disk operations of restore config: the storage-port
// controllers and their drivers (SetupAPI, DiInstallDevice), the disk
// interface list (configuration manager) and the raw reads of a disk
// (CreateFile, storage I/O controls, SetFilePointer, ReadFile). They reach
// the platform only through its Windows calls; the header keeps the Windows
// types out of the command's code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ctl/common/args.h"
#include "ctl/kxoutput/status.h"

namespace kovexctl {

struct Ctx;

namespace windowslib {

// The driver description of the product's controllers.
inline constexpr const char* kKovexControllerDriver = "Kovex NVMe Controller";

// What FindAndUnbindDriver did with the controllers the keyword's driver held.
struct UnbindOutcome {
  std::vector<std::string> moved;  // device instance ids now with another driver
  size_t left = 0;  // held ones it could not move now (no other driver, a failure, a reboot first)
};

// Installs on every present storage-port controller whose driver is `keyword`
// the first compatible driver that is not (step 2 of the command); what fails
// is told on standard output and passed over.
UnbindOutcome FindAndUnbindDriver(Ctx& ctx, const std::string& keyword);

// Windows starts a moved controller again under its new driver, and its disk
// comes a moment later. Waits until each of `controllers` shows a disk again,
// for up to `limit`; returns how many did not.
size_t WaitForDisksOf(const std::vector<std::string>& controllers, std::chrono::milliseconds limit);

// The disk paths ("\\.\PhysicalDrive3") of the present disk interfaces, in
// the order of the interface list (step 3).
Parsed<std::vector<std::string>> EnumPhysicalDrives(Ctx& ctx);

// One disk opened for reading (read and write sharing, open existing).
using Handle = void*;
Parsed<Handle> OpenDisk(const std::string& path);
void CloseDisk(Handle h);
// IOCTL_STORAGE_READ_CAPACITY; a failure is also told on standard output.
Err QueryDiskSizeByHandle(Ctx& ctx, Handle h, uint64_t* blocks, uint32_t* block_size);
// The file pointer to `offset` from the start.
Err SeekFile(Handle h, uint64_t offset);
// ReadFile at the file pointer; `*got` may fall short of `len` at the end.
Err ReadDisk(Handle h, void* buf, size_t len, size_t* got);

// A Windows error as the system words it ("The parameter is incorrect.").
std::string ErrorText(uint32_t error);

}  // namespace windowslib
}  // namespace kovexctl
