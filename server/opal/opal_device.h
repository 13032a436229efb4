#pragma once
// One self-encrypting drive held by the kernel driver: TCG level-0
// discovery, the decision "locked", and the unlock of the global locking
// range: StartSession to the Locking SP as Admin1 with a host challenge
// derived from the drive key, Set of ReadLocked and WriteLocked to false, and
// the end of the session. Results are Windows error codes.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win/win32.h"
#include "server/opal/opal_invoker.h"
#include "server/opal/opal_uids.h"
#include "server/opal/tcg_data.h"
#include "server/os/kovex_handle.h"

// Results of the unlock besides the transport's codes.
inline constexpr DWORD kOpalSessionRefused = 1380;  // ERROR_LOGON_NOT_GRANTED
inline constexpr DWORD kOpalSetRefused = 1359;      // ERROR_INTERNAL_ERROR
// The host challenge could not be derived (no salt, or the derivation
// failed): nothing is sent.
inline constexpr DWORD kOpalKeyDerivationFailed = 6000;  // ERROR_ENCRYPTION_FAILED
// The SyncSession answer names no usable TPer session number.
inline constexpr DWORD kOpalBadSessionNumber = ERROR_INVALID_DATA;

inline constexpr uint8_t kOpalSecurityProtocol = 1;
inline constexpr uint16_t kOpalDiscoveryComId = 1;
inline constexpr uint32_t kOpalCommandBuffer = 4096;
inline constexpr uint32_t kOpalDiscoveryBuffer = 2048;
inline constexpr uint32_t kOpalUnlockHostSession = 257;
inline constexpr uint32_t kOpalKeyIterations = 75000;
inline constexpr uint32_t kOpalChallengeLen = 32;
inline constexpr uint32_t kOpalSaltLen = 20;

inline constexpr uint16_t kFeatureTPer = 0x0001;
inline constexpr uint16_t kFeatureLocking = 0x0002;
inline constexpr uint16_t kFeatureGeometry = 0x0003;
inline constexpr uint16_t kFeatureEnterprise = 0x0100;
inline constexpr uint16_t kFeatureOpal1 = 0x0200;
inline constexpr uint16_t kFeatureSingleUser = 0x0201;
inline constexpr uint16_t kFeatureDataStore = 0x0202;
inline constexpr uint16_t kFeatureOpal2 = 0x0203;

// StartSession (SMUID.StartSession): host session number, SP, write flag,
// the host challenge when there is one, and the signing authority.
class CCmdStartSession : public COpalCommand {
 public:
  // `challenge`: kOpalChallengeLen bytes, or null for none.
  CCmdStartSession(uint16_t comid, uint32_t host_session, int32_t sp_index, int32_t authority_index,
                   uint8_t write, const uint8_t* challenge);
};

// Locking GlobalRange.Set: Values = {ReadLocked = 0, WriteLocked = 0}.
class CLockGlobalRange : public COpalCommand {
 public:
  CLockGlobalRange(uint16_t comid, uint32_t host_session, uint32_t tper_session);
};

// The EndOfSession token alone.
class CCmdEndSession : public COpalCommand {
 public:
  CCmdEndSession(uint16_t comid, uint32_t host_session, uint32_t tper_session);
  uint32_t write_body(uint8_t* buf, uint32_t room) override;
  void write_padding(uint8_t* buf, uint32_t len) override {}  // the caller's buffer is zeroed
  uint32_t body_size() const override { return 1; }
};

// The 20-byte key-derivation salt: the drive's serial number as the drive
// reports it, blank-padded (as common Opal tools salt it). False when there
// is no serial.
bool opal_serial_salt(const std::string& serial, std::array<uint8_t, kOpalSaltLen>* salt);

class CKovexOpalDevice {
 public:
  // Without a serial a non-empty password cannot be turned into a challenge.
  CKovexOpalDevice(std::shared_ptr<KovexHandle> kernel_handle, uint32_t instance, int retries);
  CKovexOpalDevice(std::shared_ptr<KovexHandle> kernel_handle, uint32_t instance, int retries,
                   const std::string& drive_serial);
  virtual ~CKovexOpalDevice();
  CKovexOpalDevice(const CKovexOpalDevice&) = delete;
  CKovexOpalDevice& operator=(const CKovexOpalDevice&) = delete;

  // 0 or the transport's error code.
  DWORD discovery0();
  bool is_locked() const;
  // The Base ComID of the SSC found; 0 when none.
  uint16_t base_comid() const;
  // 0 when the exchange worked, whatever the TCG status (see last_status);
  // the transport's error code; kOpalKeyDerivationFailed; kOpalBadSessionNumber.
  DWORD start_session(uint32_t* tper_session, uint32_t host_session, int32_t sp_index, int32_t authority_index,
                      uint8_t write, const std::string& password);
  // 0; a transport error code; kOpalSessionRefused; kOpalSetRefused;
  // kOpalKeyDerivationFailed; kOpalBadSessionNumber.
  DWORD unlock_global_range(const std::string& password);
  void end_session(uint32_t host_session, uint32_t tper_session);

  // TCG status of the last response read; FAIL (63) until then.
  uint32_t last_status() const { return last_status_; }
  uint16_t ssc_code() const { return ssc_code_; }
  // The Locking feature's flags byte (LockingEnabled bit 1, Locked bit 2).
  uint8_t locking_flags() const { return locking_[0]; }
  int retries() const { return retries_; }

 private:
  // Frames `cmd` into `buf` (kOpalCommandBuffer bytes), sends the whole
  // buffer and, when that worked, receives the answer into it.
  DWORD exchange(COpalCommand& cmd, uint8_t* buf);
  void keep_feature(uint16_t code, const uint8_t* data, uint32_t n);

  uint32_t last_status_ = kOpalStatusFail;
  std::array<uint8_t, 12> tper_{};
  std::array<uint8_t, 12> locking_{};
  std::array<uint8_t, 28> geometry_{};
  std::array<uint8_t, 16> enterprise_{};
  std::array<uint8_t, 4> opal1_{};
  std::array<uint8_t, 12> single_user_{};
  std::array<uint8_t, 12> datastore_{};
  std::array<uint8_t, 16> opal2_{};
  uint16_t ssc_code_ = 0;
  uint32_t instance_;
  int retries_;
  std::array<uint8_t, kOpalSaltLen> salt_{};
  bool has_salt_ = false;
  std::unique_ptr<COpalWinInvoker> invoker_;
};
