#pragma once
// The kernel driver's interface handle, shared by every requester, and the
// request transport: each request is overlapped with an event of its own, so
// any number of threads may have requests in flight on the one handle.
#include <memory>
#include <set>
#include <string>

#include "platform/win/win32.h"

class KovexHandle {
 public:
  KovexHandle() = default;
  KovexHandle(const KovexHandle&) = delete;
  KovexHandle& operator=(const KovexHandle&) = delete;
  virtual HANDLE get() const = 0;
  virtual ~KovexHandle() = default;
};

class KovexWinHandle : public KovexHandle {
 public:
  explicit KovexWinHandle(HANDLE h) : handle_(h) {}
  HANDLE get() const override { return handle_; }
  ~KovexWinHandle() override;

 private:
  HANDLE handle_;
};

// The product driver's interface class {952826E2-F467-4F78-BB22-A3EFC86C4A1D}.
extern const GUID GUID_DEVINTERFACE_KOVEX;

// The first active interface of the driver, in ascending UTF-16 path order,
// that opens for overlapped I/O; empty when none does.
std::shared_ptr<KovexHandle> open_kovex_kernel_interface();
// The storage-port interface of the device whose matching id is
// "ROOT\KOVEXLABS\VIRTUAL-NVME" (the last such device wins); empty on failure.
std::shared_ptr<KovexHandle> open_virtual_nvme_interface();
// A device opened for read and write, not overlapped; empty on failure.
std::shared_ptr<KovexHandle> open_device_handle(const std::string& path);

bool is_valid_handle(HANDLE h);
bool is_valid_handle(std::shared_ptr<KovexHandle> h);
// Closes a valid handle and sets it to INVALID_HANDLE_VALUE.
void close_scoped_handle(HANDLE& h);

// One request on a handle opened for overlapped I/O. Nonzero on success. On a
// pending request that then fails, *error holds the Windows error; on an
// immediate failure the error is logged and *error stays 0.
BOOL kdrv_ioctl(HANDLE h, DWORD code, void* in, DWORD in_len, void* out, DWORD out_len,
                DWORD* returned, DWORD* error);

// The process-wide critical section around every driver switch of an NVMe
// controller; the innermost lock of the server.
CRITICAL_SECTION& bind_lock();
