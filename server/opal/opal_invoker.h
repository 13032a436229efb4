#pragma once
// Transport of framed TCG payloads to one drive. The drives this system
// unlocks are held by the product's kernel driver, so the exchange in use is
// the driver's IOCTL_OPAL_SEND / IOCTL_OPAL_RECV on the shared kernel handle,
// addressed by the drive's instance id. The two standard Windows paths (ATA
// TRUSTED SEND/RECEIVE and SCSI SECURITY PROTOCOL OUT/IN pass-through on a
// drive opened by path) are here as well; the unlock does not use them.
//
// Results are Windows error codes: 0, 1167 when the transport is not open,
// or the failed request's code.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win/win32.h"
#include "server/os/kovex_handle.h"

// Storage pass-through controls and the records they carry (x64 layouts).
inline constexpr DWORD IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
inline constexpr DWORD IOCTL_ATA_PASS_THROUGH_DIRECT = 0x4D030;

struct OpalAtaPassThroughDirect {  // ATA_PASS_THROUGH_DIRECT, 48 bytes
  uint16_t Length;
  uint16_t AtaFlags;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t ReservedAsUchar;
  uint32_t DataTransferLength;
  uint32_t TimeOutValue;
  uint32_t ReservedAsUlong;
  void* DataBuffer;
  uint8_t PreviousTaskFile[8];
  uint8_t CurrentTaskFile[8];  // Features, Count, LBA low, mid, high, Device, Command, reserved
};
static_assert(sizeof(OpalAtaPassThroughDirect) == 48);

struct OpalScsiPassThroughDirect {  // SCSI_PASS_THROUGH_DIRECT, 56 bytes
  uint16_t Length;
  uint8_t ScsiStatus;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t CdbLength;
  uint8_t SenseInfoLength;
  uint8_t DataIn;
  uint32_t DataTransferLength;
  uint32_t TimeOutValue;
  void* DataBuffer;
  uint32_t SenseInfoOffset;
  uint8_t Cdb[16];
};
static_assert(sizeof(OpalScsiPassThroughDirect) == 56);

inline constexpr uint16_t kAtaFlagsDataIn = 2;
inline constexpr uint16_t kAtaFlagsDataOut = 4;
inline constexpr uint8_t kScsiDataOut = 0;
inline constexpr uint8_t kScsiDataIn = 1;
inline constexpr uint32_t kScsiPassThroughBlock = 256;  // record, filler and sense buffer
inline constexpr uint32_t kScsiSenseOffset = 60;
inline constexpr uint8_t kScsiSenseLength = 64;

class COpalInvoker {
 public:
  virtual ~COpalInvoker() = default;
  virtual DWORD open() = 0;
  virtual void close() = 0;
  virtual DWORD ata_trusted_send(const void* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual DWORD scsi_security_out(const void* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual DWORD opal_send(uint32_t instance, const void* buf, uint32_t len, uint8_t protocol,
                          uint16_t comid) = 0;
  virtual DWORD ata_trusted_recv(void* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual DWORD scsi_security_in(void* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual DWORD opal_recv(uint32_t instance, void* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;

  bool opened() const { return opened_; }

 protected:
  std::string device_path_;  // empty when a handle was handed in
  std::shared_ptr<KovexHandle> handle_;
  bool borrowed_ = false;  // handed in by the owner: never closed here
  bool opened_ = false;
};

class COpalWinInvoker : public COpalInvoker {
 public:
  // On the kernel-driver handle, borrowed; opens at once.
  explicit COpalWinInvoker(std::shared_ptr<KovexHandle> kernel_handle);
  // On a drive opened by device path (for the pass-through paths); opens at once.
  explicit COpalWinInvoker(std::string device_path);
  ~COpalWinInvoker() override;

  DWORD open() override;
  void close() override;
  DWORD ata_trusted_send(const void* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  DWORD scsi_security_out(const void* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  DWORD opal_send(uint32_t instance, const void* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  DWORD ata_trusted_recv(void* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  DWORD scsi_security_in(void* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  DWORD opal_recv(uint32_t instance, void* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;

  // The one way every slot reaches Windows: an overlapped request with an
  // event of its own, waited for when it pends. 0 or the Windows error.
  DWORD device_io_control(DWORD code, void* in, DWORD in_len, void* out, DWORD out_len,
                          DWORD* returned = nullptr);

 private:
  bool valid_handle() const;
  DWORD ata_trusted(void* buf, uint32_t len, uint8_t protocol, uint16_t comid, bool send);
  DWORD scsi_security(void* buf, uint32_t len, uint8_t protocol, uint16_t comid, bool send);
};
