/*
 * Decides from a drive's discovery answer whether it is locked, and runs the command sequence that
 * unlocks its global range. discovery0 has to come first: it fills the feature arrays and
 * ssc_code_, from which is_locked decides and base_comid picks the ComID of later commands.
 * unlock_global_range then opens a session, sends the Set and closes the session, each through
 * exchange: one send, a short wait, one receive. Transport errors are returned, while the drive's
 * own verdict is kept in last_status_, so callers of start_session must look at both.
 */
#include "server/opal/opal_device.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "server/base/clock.h"
#include "server/opal/opal_pwd_hash.h"
#include "spdlog/spdlog.h"

namespace {

constexpr std::chrono::milliseconds kAnswerDelay{50};
constexpr uint8_t kNameHostChallenge = 0;
constexpr uint8_t kNameHostSigningAuthority = 3;
constexpr uint8_t kNameValues = 1;
constexpr uint8_t kColumnReadLocked = 7;
constexpr uint8_t kColumnWriteLocked = 8;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before its shift: promoted only to int, 0x80 or more shifted by 24 would
// not fit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::unique_ptr<COpalData> name_pair(uint8_t name, std::unique_ptr<COpalData> value) {
  return std::make_unique<COpalNamePair>(COpalDataAtom::u8(name), std::move(value));
}

std::unique_ptr<COpalData> atom(const COpalDataAtom& a) { return std::make_unique<COpalDataAtom>(a); }

// The command buffer can hold a host challenge: wiped whenever it goes.
struct CommandBuffer {
  // The parentheses matter: in braces the two values would be list elements, not a size and a
  // fill.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kOpalCommandBuffer, 0);
  ~CommandBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
};

}  // namespace

// ---- commands -----------------------------------------------------------------------

CCmdStartSession::CCmdStartSession(uint16_t comid, uint32_t host_session, int32_t sp_index,
                                   int32_t authority_index, uint8_t write, const uint8_t* challenge)
    : COpalCommand(comid, 0, 0, OPAL_SMUID, OPAL_METHOD_STARTSESSION) {
  // The first parameters are positional, so their order is part of the message; the optional ones
  // follow as name-value pairs. Both session numbers passed to the base are 0 because no session
  // exists yet.
  COpalList& p = payload_.params();
  p.add(atom(COpalDataAtom::u32(host_session)));
  if (const OpalUid* sp = opal_object_uid(sp_index)) p.add(atom(COpalDataAtom(*sp)));
  p.add(atom(COpalDataAtom::u8(write)));
  if (challenge)
    p.add(name_pair(kNameHostChallenge, atom(COpalDataAtom::bytes(challenge, kOpalChallengeLen))));
  if (const OpalUid* auth = opal_object_uid(authority_index))
    p.add(name_pair(kNameHostSigningAuthority, atom(COpalDataAtom(*auth))));
}

CLockGlobalRange::CLockGlobalRange(uint16_t comid, uint32_t host_session, uint32_t tper_session)
    : COpalCommand(comid, host_session, tper_session, OPAL_LOCKING_GLOBALRANGE, OPAL_METHOD_SET) {
  // The columns form a list of their own, which becomes the value of one named pair: 1 = [7 = 0, 8
  // = 0]. One Set thus clears both locks.
  auto values = std::make_unique<COpalList>();
  values->add(name_pair(kColumnReadLocked, atom(COpalDataAtom::u8(0))));
  values->add(name_pair(kColumnWriteLocked, atom(COpalDataAtom::u8(0))));
  payload_.params().add(name_pair(kNameValues, std::move(values)));
}

CCmdEndSession::CCmdEndSession(uint16_t comid, uint32_t host_session, uint32_t tper_session)
    : COpalCommand(comid, host_session, tper_session, -1, -1) {}

uint32_t CCmdEndSession::write_body(uint8_t* buf, uint32_t room) {
  if (room < 1) return 0;
  buf[0] = opal_token::EndOfSession;
  return 1;
}

// "SERIAL-A" gives its 8 bytes and 12 blanks; a serial longer than 20 bytes is cut. Counting stops
// at a zero byte, so zero padding in a fixed-size field does not change the salt. On false the
// salt is left untouched.
bool opal_serial_salt(const std::string& serial, std::array<uint8_t, kOpalSaltLen>* salt) {
  size_t n = 0;
  while (n < serial.size() && n < kOpalSaltLen && serial[n] != '\0') ++n;
  if (n == 0) return false;
  salt->fill(' ');
  std::memcpy(salt->data(), serial.data(), n);
  return true;
}

// ---- device -----------------------------------------------------------------------------

CKovexOpalDevice::CKovexOpalDevice(std::shared_ptr<KovexHandle> kernel_handle, uint32_t instance, int retries)
    : instance_(instance), retries_(retries), invoker_(std::make_unique<COpalWinInvoker>(std::move(kernel_handle))) {}

CKovexOpalDevice::CKovexOpalDevice(std::shared_ptr<KovexHandle> kernel_handle, uint32_t instance, int retries,
                                   const std::string& drive_serial)
    : CKovexOpalDevice(std::move(kernel_handle), instance, retries) {
  has_salt_ = opal_serial_salt(drive_serial, &salt_);
}

CKovexOpalDevice::~CKovexOpalDevice() = default;

DWORD CKovexOpalDevice::discovery0() {
  // Earlier results are dropped before the request, so after a failed receive ssc_code_ is 0 and
  // is_locked answers false instead of repeating an old result.
  ssc_code_ = 0;
  tper_ = {};
  locking_ = {};
  geometry_ = {};
  enterprise_ = {};
  opal1_ = {};
  single_user_ = {};
  datastore_ = {};
  opal2_ = {};
  std::vector<uint8_t> buf(kOpalDiscoveryBuffer, 0);
  DWORD rc = invoker_->opal_recv(instance_, buf.data(), kOpalDiscoveryBuffer, kOpalSecurityProtocol,
                                 kOpalDiscoveryComId);
  if (rc) return rc;
  const uint32_t L = be32(buf.data());
  uint32_t pos = 48;
  // A descriptor is read only when all of it lies inside what was received.
  while (pos < L && pos + 4 <= kOpalDiscoveryBuffer) {
    const uint16_t code = be16(&buf[pos]);
    const uint32_t n = buf[pos + 3];
    // A zero length ends the walk. Otherwise the step is header plus data: a descriptor at 48 with
    // n = 12 puts the next at 64.
    if (n == 0 || pos + 4 + n > kOpalDiscoveryBuffer) break;
    keep_feature(code, &buf[pos + 4], n);
    pos += 4 + n;
  }
  return 0;
}

void CKovexOpalDevice::keep_feature(uint16_t code, const uint8_t* data, uint32_t n) {
  // Copies no more than the array holds; a shorter descriptor leaves the rest at the zeros set by
  // discovery0.
  auto keep = [&](auto& dst) { std::memcpy(dst.data(), data, std::min<size_t>(n, dst.size())); };
  switch (code) {
    case kFeatureTPer: keep(tper_); break;
    case kFeatureLocking: keep(locking_); break;
    case kFeatureGeometry: keep(geometry_); break;
    case kFeatureEnterprise: keep(enterprise_); break;
    case kFeatureOpal1: keep(opal1_); break;
    case kFeatureSingleUser: keep(single_user_); break;
    case kFeatureDataStore: keep(datastore_); break;
    case kFeatureOpal2: keep(opal2_); break;
    default: return;
  }
  // The highest code wins in whatever order they come: with 0x0200 and 0x0203 both reported,
  // base_comid reads the Opal 2 descriptor.
  if ((code == kFeatureEnterprise || code == kFeatureOpal1 || code == kFeatureOpal2) && code > ssc_code_)
    ssc_code_ = code;
}

bool CKovexOpalDevice::is_locked() const {
  bool ssc = ssc_code_ == kFeatureEnterprise || ssc_code_ == kFeatureOpal1 || ssc_code_ == kFeatureOpal2;
  // Both bits are needed: flags 0x07 & 6 give 6, locked; 0x03 & 6 give 2, enabled but not locked.
  return ssc && (locking_[0] & 6) == 6;
}

uint16_t CKovexOpalDevice::base_comid() const {
  switch (ssc_code_) {
    case kFeatureEnterprise: return be16(enterprise_.data());
    case kFeatureOpal1: return be16(opal1_.data());
    case kFeatureOpal2: return be16(opal2_.data());
    default: return 0;
  }
}

DWORD CKovexOpalDevice::exchange(COpalCommand& cmd, uint8_t* buf) {
  std::memset(buf, 0, kOpalCommandBuffer);
  if (cmd.serialize(buf, kOpalCommandBuffer) == 0) return ERROR_INSUFFICIENT_BUFFER;
  const uint16_t comid = base_comid();
  DWORD rc = invoker_->opal_send(instance_, buf, kOpalCommandBuffer, kOpalSecurityProtocol, comid);
  // Wiped even when the send failed, since the frame may carry the challenge. The answer is then
  // received into zeros, so no byte of the request can be taken for part of it.
  OPENSSL_cleanse(buf, kOpalCommandBuffer);
  if (rc) return rc;
  kovex::Clock::get().sleep_for(kAnswerDelay);
  return invoker_->opal_recv(instance_, buf, kOpalCommandBuffer, kOpalSecurityProtocol, comid);
}

DWORD CKovexOpalDevice::start_session(uint32_t* tper_session, uint32_t host_session, int32_t sp_index,
                                      int32_t authority_index, uint8_t write, const std::string& password) {
  *tper_session = 0;
  // The password is the key's bytes up to the first zero byte.
  const size_t pw_len = std::min(password.find('\0'), password.size());
  std::array<uint8_t, kOpalChallengeLen> challenge{};
  // An empty password, or one starting with a zero byte, skips the derivation and asks for a
  // session without a challenge.
  if (pw_len > 0) {
    // A challenge that could not be derived is never replaced by zeros.
    if (!has_salt_) {
      spdlog::error("Instance {}: no drive serial number to derive the SED key with", instance_);
      return kOpalKeyDerivationFailed;
    }
    COpalPwdHash_Win32 hash;
    if (hash.derive_key_raw(reinterpret_cast<const uint8_t*>(password.data()), pw_len, kOpalKeyIterations,
                            salt_.data(), salt_.size(), challenge.data(), challenge.size()) != 0) {
      OPENSSL_cleanse(challenge.data(), challenge.size());
      spdlog::error("Instance {}: SED key derivation failed", instance_);
      return kOpalKeyDerivationFailed;
    }
  }
  CCmdStartSession cmd(base_comid(), host_session, sp_index, authority_index, write,
                       pw_len > 0 ? challenge.data() : nullptr);
  // The command carries its own copy, from which exchange writes the frame, so this one can go
  // now.
  OPENSSL_cleanse(challenge.data(), challenge.size());
  CommandBuffer buf;
  DWORD rc = exchange(cmd, buf.data());
  if (rc) return rc;
  COpalSessionResp resp(buf.data(), kOpalCommandBuffer);
  last_status_ = resp.status();
  if (last_status_ == kOpalStatusSuccess) {
    auto tsn = resp.tper_session_number(host_session);
    if (!tsn) return kOpalBadSessionNumber;
    *tper_session = *tsn;
  }
  return 0;
}

DWORD CKovexOpalDevice::unlock_global_range(const std::string& password) {
  uint32_t tsn = 0;
  DWORD rc = start_session(&tsn, kOpalUnlockHostSession, OPAL_LOCKINGSP, OPAL_ADMIN1, 1, password);
  if (rc) return rc;
  // A refused session also comes back as 0 from start_session, with tsn still 0, so the status
  // decides whether a Set may follow.
  if (last_status_ != kOpalStatusSuccess) return kOpalSessionRefused;

  CLockGlobalRange cmd(base_comid(), kOpalUnlockHostSession, tsn);
  CommandBuffer buf;
  DWORD result = exchange(cmd, buf.data());
  if (result == 0) {
    COpalMethodResp resp(buf.data(), kOpalCommandBuffer);
    last_status_ = resp.status();
    if (last_status_ != kOpalStatusSuccess) result = kOpalSetRefused;
  }
  // The session is closed after a failed Set too. end_session changes neither result nor
  // last_status_, so the caller still sees how the Set went.
  end_session(kOpalUnlockHostSession, tsn);
  return result;
}

void CKovexOpalDevice::end_session(uint32_t host_session, uint32_t tper_session) {
  CCmdEndSession cmd(base_comid(), host_session, tper_session);
  CommandBuffer buf;
  exchange(cmd, buf.data());  // the answer is not examined
}
