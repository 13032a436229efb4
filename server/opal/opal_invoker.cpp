/*
 * Carries Opal security payloads to a drive by wrapping them in Windows device-control requests.
 * The send and receive slots first check opened_, then build the request record of their route
 * (kernel driver, ATA or SCSI) and pass it to device_io_control, which turns an overlapped call
 * into a blocking one. Both constructors open at once. A handle passed in is borrowed and outlives
 * close(), while one opened from a path is released there. After close(), open() makes the object
 * usable again.
 */
#include "server/opal/opal_invoker.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>
#include <vector>

#include "server/os/kdrv.h"

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<KovexHandle> kernel_handle) {
  handle_ = std::move(kernel_handle);
  // Must be set before open(), which picks its branch by this flag: a valid borrowed handle only
  // marks the object open, and no new handle is created.
  borrowed_ = true;
  open();
}

COpalWinInvoker::COpalWinInvoker(std::string device_path) {
  device_path_ = std::move(device_path);
  open();
}

COpalWinInvoker::~COpalWinInvoker() { close(); }

bool COpalWinInvoker::valid_handle() const { return handle_ && is_valid_handle(handle_->get()); }

DWORD COpalWinInvoker::open() {
  if (borrowed_ && valid_handle()) {
    opened_ = true;
    return 0;
  }
  // An owned handle that is still valid is kept, not replaced. A null or invalid borrowed handle
  // has no path to fall back on and also ends here: the result is 0 but opened_ is left as it was,
  // false after construction, so callers must test opened() too.
  if ((!borrowed_ && valid_handle()) || device_path_.empty()) return 0;
  HANDLE h = CreateFileA(device_path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (!is_valid_handle(h)) {
    opened_ = false;
    return GetLastError();
  }
  handle_ = std::make_shared<KovexWinHandle>(h);
  opened_ = true;
  return 0;
}

void COpalWinInvoker::close() {
  // A borrowed handle stays open for its other holders.
  if (!borrowed_ && valid_handle()) handle_.reset();  // the holder closes it once
  opened_ = false;
}

DWORD COpalWinInvoker::device_io_control(DWORD code, void* in, DWORD in_len, void* out, DWORD out_len,
                                         DWORD* returned) {
  if (!valid_handle()) return ERROR_DEVICE_NOT_CONNECTED;
  // The request refers to ov and its event until it finishes, so this function must not return
  // while it is pending. The TRUE passed to GetOverlappedResult makes it wait and keeps that rule.
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!ov.hEvent) return GetLastError();
  DWORD bytes = 0;
  DWORD rc = 0;
  if (!DeviceIoControl(handle_->get(), code, in, in_len, out, out_len, &bytes, &ov)) {
    // Saved before CloseHandle below, which could overwrite the thread's last error.
    rc = GetLastError();
    if (rc == ERROR_IO_PENDING) {
      rc = GetOverlappedResult(handle_->get(), &ov, &bytes, TRUE) ? 0 : GetLastError();
    }
  }
  CloseHandle(ov.hEvent);
  if (returned) *returned = bytes;
  return rc;
}

DWORD COpalWinInvoker::opal_send(uint32_t instance, const void* buf, uint32_t len, uint8_t protocol,
                                 uint16_t comid) {
  if (!opened_) return ERROR_DEVICE_NOT_CONNECTED;
  std::vector<uint8_t> req = kdrv_build_opal_send(instance, protocol, comid, buf, len);
  DWORD rc = device_io_control(IOCTL_OPAL_SEND, req.data(), static_cast<DWORD>(req.size()), nullptr, 0);
  // The request carries the payload, which may hold a host challenge.
  OPENSSL_cleanse(req.data(), req.size());
  return rc;
}

DWORD COpalWinInvoker::opal_recv(uint32_t instance, void* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  if (!opened_) return ERROR_DEVICE_NOT_CONNECTED;
  std::vector<uint8_t> req = kdrv_build_opal_recv(instance, protocol, comid);
  return device_io_control(IOCTL_OPAL_RECV, req.data(), static_cast<DWORD>(req.size()), buf, len);
}

DWORD COpalWinInvoker::ata_trusted(void* buf, uint32_t len, uint8_t protocol, uint16_t comid, bool send) {
  if (!opened_) return ERROR_DEVICE_NOT_CONNECTED;
  OpalAtaPassThroughDirect apt{};
  apt.Length = sizeof(apt);
  apt.AtaFlags = send ? kAtaFlagsDataOut : kAtaFlagsDataIn;
  apt.TargetId = 1;
  apt.DataTransferLength = len;
  apt.TimeOutValue = 3;
  apt.DataBuffer = buf;
  apt.CurrentTaskFile[0] = protocol;               // Features
  // Counts 512-byte blocks, so len has to be a multiple of 512: 1024 gives 2.
  apt.CurrentTaskFile[1] = uint8_t(len / 512);     // Count
  // The ComID goes in low byte first: 0x07FE puts FE in LBA mid and 07 in LBA high, the reverse of
  // the SCSI command.
  apt.CurrentTaskFile[3] = uint8_t(comid & 0xFF);  // LBA mid
  apt.CurrentTaskFile[4] = uint8_t(comid >> 8);    // LBA high
  apt.CurrentTaskFile[6] = send ? 0x5E : 0x5C;     // TRUSTED SEND / RECEIVE
  return device_io_control(IOCTL_ATA_PASS_THROUGH_DIRECT, &apt, sizeof(apt), &apt, sizeof(apt));
}

DWORD COpalWinInvoker::scsi_security(void* buf, uint32_t len, uint8_t protocol, uint16_t comid, bool send) {
  if (!opened_) return ERROR_DEVICE_NOT_CONNECTED;
  // The record takes 56 bytes and the sense data 64 bytes from offset 60, ending at 124, so both
  // fit in the block. The alignment suits the record's pointer field.
  alignas(8) uint8_t block[kScsiPassThroughBlock] = {};
  auto* sp = reinterpret_cast<OpalScsiPassThroughDirect*>(block);
  sp->Length = sizeof(OpalScsiPassThroughDirect);
  sp->TargetId = 1;
  sp->CdbLength = 12;
  sp->SenseInfoLength = kScsiSenseLength;
  sp->SenseInfoOffset = kScsiSenseOffset;
  sp->DataIn = send ? kScsiDataOut : kScsiDataIn;
  sp->DataTransferLength = len;
  sp->TimeOutValue = 3;
  sp->DataBuffer = buf;
  sp->Cdb[0] = send ? 0xB5 : 0xA2;  // SECURITY PROTOCOL OUT / IN
  sp->Cdb[1] = protocol;
  // ComID and length go high byte first: 0x07FE becomes 07 FE and 1024 becomes 00 00 04 00. The
  // length is in bytes, unlike the ATA block count.
  sp->Cdb[2] = uint8_t(comid >> 8);
  sp->Cdb[3] = uint8_t(comid);
  sp->Cdb[6] = uint8_t(len >> 24);
  sp->Cdb[7] = uint8_t(len >> 16);
  sp->Cdb[8] = uint8_t(len >> 8);
  sp->Cdb[9] = uint8_t(len);
  return device_io_control(IOCTL_SCSI_PASS_THROUGH_DIRECT, block, sizeof(block), block, sizeof(block));
}

DWORD COpalWinInvoker::ata_trusted_send(const void* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  // The cast only satisfies the record's non-const DataBuffer; with send set, data moves from buf
  // to the drive.
  return ata_trusted(const_cast<void*>(buf), len, protocol, comid, true);
}

DWORD COpalWinInvoker::ata_trusted_recv(void* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  return ata_trusted(buf, len, protocol, comid, false);
}

DWORD COpalWinInvoker::scsi_security_out(const void* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  return scsi_security(const_cast<void*>(buf), len, protocol, comid, true);
}

DWORD COpalWinInvoker::scsi_security_in(void* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  return scsi_security(buf, len, protocol, comid, false);
}
