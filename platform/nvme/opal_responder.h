#pragma once
// The TCG Opal side of a simulated NVMe controller (its Security Send and
// Security Receive, protocol 1): level-0 discovery with a configurable
// feature set and locking state, StartSession to the Locking SP with the
// Admin1 host challenge, Set of the global range's ReadLocked / WriteLocked
// columns, and EndOfSession. It decodes what it receives with its own token
// parser, journals every exchange, and has fault knobs.
//
// While the global range is locked, a store wrapped by make_opal_gated_store
// refuses reads (read-locked) and writes (write-locked), so the controller's
// I/O to a locked drive fails as it does on a locked drive.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/nvme/block_store.h"

namespace kxsim {

// TCG method status values the responder answers with.
namespace opal_status {
inline constexpr uint8_t kSuccess = 0x00;
inline constexpr uint8_t kNotAuthorized = 0x01;
inline constexpr uint8_t kSpBusy = 0x03;
inline constexpr uint8_t kInvalidParameter = 0x0C;
inline constexpr uint8_t kFail = 0x3F;
inline constexpr uint8_t kNoAnswer = 0xFF;  // journal only: nothing was answered
}  // namespace opal_status

// A security-subsystem feature of level-0 discovery (Enterprise 0x0100,
// Opal 1.0 0x0200, Opal 2.0 0x0203, or any other code, e.g. Pyrite 0x0302).
struct OpalSscFeature {
  uint16_t code = 0x0203;
  uint16_t base_comid = 0x07FE;
  uint16_t num_comids = 1;
};

struct NvmeOpalConfig {
  // Features reported besides the SSCs.
  bool tper = true;
  bool locking = true;
  bool geometry = false;
  bool single_user = false;
  bool datastore = false;
  std::vector<OpalSscFeature> sscs{OpalSscFeature{}};
  // Locking state (global range).
  bool locking_enabled = true;
  bool read_locked = true;
  bool write_locked = true;
  bool media_encryption = true;
  // The C_PIN of Admin1 in the Locking SP: the 32 bytes a host challenge must
  // carry (common tools send PBKDF2-HMAC-SHA1 of the password, salted with the
  // 20-byte blank-padded serial, 75000 rounds). Empty: no challenge matches.
  std::vector<uint8_t> admin1_pin;
  uint32_t first_tper_session = 0x1001;
};

enum class OpalCall { Discovery, StartSession, Set, EndOfSession, Other, Malformed };

struct OpalJournalEntry {
  OpalCall call = OpalCall::Malformed;
  uint16_t comid = 0;
  uint32_t tper_session = 0;  // from the Packet header
  uint32_t host_session = 0;
  std::vector<uint8_t> frame;  // the ComPacket as received (its declared length, within what came)
  uint8_t status = opal_status::kNoAnswer;  // method status answered
  std::string note;                         // why a frame was malformed or refused
};

struct NvmeOpalFaults {
  int fail_sends = 0;  // the next N Security Sends fail (-1: all)
  int fail_recvs = 0;  // the next N Security Receives fail (-1: all)
  bool refuse_set = false;                 // Set answered NOT_AUTHORIZED, range unchanged
  std::optional<uint8_t> session_status;   // StartSession answered with this status, no session
  std::optional<uint8_t> set_status;       // Set answered with this status, range unchanged
  // Answers to this call keep their lengths but are cut to `truncate_to` bytes.
  std::optional<OpalCall> truncate_answer;
  uint32_t truncate_to = 0;
  // Answers to this call claim a ComPacket Length one byte past the receive buffer.
  std::optional<OpalCall> oversize_answer;
  bool wide_session_number = false;  // SyncSession names the TPer session as a 9-byte integer
};

// The C_PIN common Opal tools set for a password: PBKDF2-HMAC-SHA1 of the
// password, salted with the drive's serial number as the drive reports it
// (its first 20 bytes, blank-padded), 75000 rounds, 32 bytes. Empty when the
// serial is empty or the derivation fails.
std::vector<uint8_t> opal_pin_from_password(const std::string& password, const std::string& serial);

// The name of a call as journals show it ("StartSession", ...).
const char* opal_call_name(OpalCall c);

// A value of the token stream as the responder decodes it.
struct TcgValue {
  enum Kind { Uint, Bytes, List, Name } kind = Uint;
  uint64_t uint = 0;
  std::vector<uint8_t> bytes;
  std::vector<TcgValue> items;  // List: its elements; Name: {name, value}
};

// Decodes one value (TCG Core atoms: tiny, short, medium, long;
// lists; named values) from `data`; the bytes used, 0 when unreadable.
size_t tcg_decode_value(const uint8_t* data, size_t len, TcgValue* out);

// One method call or answer framed as a ComPacket with one Packet and one
// data SubPacket, padded to a multiple of four bytes.
std::vector<uint8_t> tcg_frame(uint16_t comid, uint32_t tper_session, uint32_t host_session,
                               const std::vector<uint8_t>& payload);

class NvmeOpalResponder {
 public:
  explicit NvmeOpalResponder(NvmeOpalConfig config = {});

  // Security Send / Receive, protocol and ComID as the host gave them.
  // false: the transfer itself fails.
  bool send(uint8_t protocol, uint16_t comid, const std::vector<uint8_t>& payload);
  bool recv(uint8_t protocol, uint16_t comid, uint8_t* out, uint32_t len);

  void set_config(const NvmeOpalConfig& c);
  NvmeOpalConfig config() const;
  void set_faults(const NvmeOpalFaults& f);
  NvmeOpalFaults faults() const;
  void set_global_range_locked(bool read_locked, bool write_locked);
  // The TPer's session time-out: open sessions and unread answers are dropped.
  void expire_sessions();

  bool read_locked() const;   // reads of the media are refused
  bool write_locked() const;  // writes of the media are refused
  bool session_open() const;
  std::vector<OpalJournalEntry> journal() const;
  void clear_journal();
  // The level-0 discovery answer as it stands.
  std::vector<uint8_t> discovery_bytes() const;

 private:
  struct Session {
    uint32_t host = 0;
    uint32_t tper = 0;
    bool write = false;
    bool admin1 = false;
  };
  std::vector<uint8_t> discovery_locked() const;
  bool comid_known_locked(uint16_t comid) const;
  void handle_locked(uint16_t comid, const uint8_t* frame, size_t len);
  void start_session_locked(OpalJournalEntry& e, const std::vector<TcgValue>& params);
  void set_locked(OpalJournalEntry& e, const std::vector<TcgValue>& params);
  void answer_locked(const OpalJournalEntry& e, uint32_t tper, uint32_t host, const std::vector<uint8_t>& payload);
  void answer_status_locked(OpalJournalEntry& e, uint8_t status);

  struct Answer {
    uint16_t comid;
    OpalCall call;
    std::vector<uint8_t> frame;
  };

  mutable std::mutex mu_;
  NvmeOpalConfig cfg_;
  NvmeOpalFaults faults_;
  std::optional<Session> session_;
  uint32_t next_tper_;
  std::vector<Answer> answers_;  // oldest first
  std::vector<OpalJournalEntry> journal_;
};

// A store whose reads fail while the responder's global range is
// read-locked, and whose writes and discards fail while it is write-locked.
std::shared_ptr<BlockStore> make_opal_gated_store(std::shared_ptr<BlockStore> inner,
                                                  std::shared_ptr<NvmeOpalResponder> opal);

}  // namespace kxsim
