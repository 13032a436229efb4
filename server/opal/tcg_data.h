#pragma once
// The TCG token data stream: atoms, lists, named values and method calls
// (the COpalData family), the framing of one method call into a ComPacket,
// Packet and SubPacket (COpalCommand), and the drive's answers
// (COpalResponse). Every decoder stays inside the bytes it was given: a value
// that runs past them, an atom longer than 32 bytes or a list without its
// EndList is unreadable, never an over-read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace opal_token {
inline constexpr uint8_t StartList = 0xF0;
inline constexpr uint8_t EndList = 0xF1;
inline constexpr uint8_t StartName = 0xF2;
inline constexpr uint8_t EndName = 0xF3;
inline constexpr uint8_t Call = 0xF8;
inline constexpr uint8_t EndOfData = 0xF9;
inline constexpr uint8_t EndOfSession = 0xFA;
}  // namespace opal_token

// TCG method status values this system looks at.
inline constexpr uint8_t kOpalStatusSuccess = 0x00;
inline constexpr uint8_t kOpalStatusFail = 0x3F;

using OpalUid = std::array<uint8_t, 8>;

class COpalData {
 public:
  explicit COpalData(uint16_t kind = 0) : kind(kind) {}
  virtual ~COpalData() = default;
  // Bytes written; 0 when the encoding does not fit in `room`.
  virtual uint32_t serialize(uint8_t* buf, uint32_t room) const = 0;
  // Bytes consumed; 0 when the bytes do not hold this value (wrong first
  // byte, or the value would run past `avail`).
  virtual uint32_t parse(const uint8_t* data, uint32_t avail) = 0;
  virtual uint32_t size() const = 0;
  virtual void clear() = 0;

  uint16_t kind;
};

// Deep copy by dynamic class: atoms, lists and name pairs; null for others.
std::unique_ptr<COpalData> opal_copy(const COpalData& d);

class COpalDataAtom : public COpalData {
 public:
  static constexpr uint32_t kMaxValue = 32;

  COpalDataAtom() = default;
  explicit COpalDataAtom(const OpalUid& uid);
  static COpalDataAtom u8(uint8_t v);
  static COpalDataAtom u32(uint32_t v);
  // 1 to 32 bytes (short form below 16, medium form from 16); any other
  // length leaves the atom empty.
  static COpalDataAtom bytes(const uint8_t* p, size_t n);
  COpalDataAtom(const COpalDataAtom& o);
  COpalDataAtom& operator=(const COpalDataAtom& o);
  // The value may be a credential: it is wiped when the atom goes.
  ~COpalDataAtom() override;

  uint32_t serialize(uint8_t* buf, uint32_t room) const override;
  uint32_t parse(const uint8_t* data, uint32_t avail) override;
  uint32_t size() const override;
  void clear() override;

  bool empty() const { return kind == 0; }
  bool is_integer() const { return kind >= 0x81 && kind <= 0xA0; }
  // Width of an integer atom in bytes (0 for other atoms).
  uint32_t int_width() const { return is_integer() ? kind - 0x80u : 0; }
  bool is_bytes() const { return (kind >= 0xA1 && kind <= 0xAF) || kind >= 0xD000; }
  uint32_t byte_len() const;
  // Integers of up to 8 bytes; wider ones read as 0.
  uint64_t as_u64() const;
  const uint8_t* data() const { return value_.data(); }

 private:
  std::array<uint8_t, kMaxValue> value_{};  // integers in native order
};

class COpalList : public COpalData {
 public:
  COpalList() : COpalData(0xF0F1) {}
  COpalList(const COpalList& o);
  COpalList& operator=(const COpalList& o);
  COpalList(COpalList&&) = default;
  COpalList& operator=(COpalList&&) = default;

  uint32_t serialize(uint8_t* buf, uint32_t room) const override;
  uint32_t parse(const uint8_t* data, uint32_t avail) override;
  uint32_t size() const override;
  void clear() override;

  // Hands the element over.
  void add(std::unique_ptr<COpalData> e);
  // Adds a deep copy (nothing for a class that has no copy).
  void add(const COpalData& e);
  size_t count() const { return items_.size(); }
  const COpalData* at(size_t i) const { return i < items_.size() ? items_[i].get() : nullptr; }

  // parse() at a nesting depth (deeper than 32 is unreadable).
  uint32_t parse_nested(const uint8_t* data, uint32_t avail, int depth);

 protected:
  std::vector<std::unique_ptr<COpalData>> items_;
};

class COpalNamePair : public COpalData {
 public:
  COpalNamePair() : COpalData(0xF2F3) {}
  COpalNamePair(const COpalDataAtom& name, std::unique_ptr<COpalData> value);
  COpalNamePair(const COpalDataAtom& name, const COpalData& value);
  COpalNamePair(const COpalNamePair& o);
  COpalNamePair& operator=(const COpalNamePair& o);

  uint32_t serialize(uint8_t* buf, uint32_t room) const override;
  uint32_t parse(const uint8_t* data, uint32_t avail) override;
  uint32_t size() const override;
  void clear() override;

  const COpalDataAtom& name() const { return name_; }
  const COpalData* value() const { return value_.get(); }

  uint32_t parse_nested(const uint8_t* data, uint32_t avail, int depth);

 private:
  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

// Status list of a method call: three 1-byte integers (status, reserved,
// reserved) and the status byte read from a parsed list (FAIL until then).
class COpalMethodStatus : public COpalList {
 public:
  COpalMethodStatus();
  uint32_t parse(const uint8_t* data, uint32_t avail) override;
  void clear() override;
  uint8_t status() const { return status_; }

 private:
  uint8_t status_ = kOpalStatusFail;
};

// Call, invoking UID, method UID, parameter list, EndOfData, status list.
class COpalCmdPayload : public COpalData {
 public:
  COpalCmdPayload() : COpalData(0xF8F9) {}
  COpalCmdPayload(const OpalUid& invoking, const OpalUid& method);

  uint32_t serialize(uint8_t* buf, uint32_t room) const override;
  uint32_t parse(const uint8_t* data, uint32_t avail) override;
  uint32_t size() const override;
  void clear() override;

  COpalDataAtom& invoking_uid() { return invoking_; }
  COpalDataAtom& method_uid() { return method_; }
  COpalList& params() { return params_; }
  const COpalList& params() const { return params_; }
  const COpalMethodStatus& method_status() const { return status_; }

 private:
  COpalDataAtom invoking_;
  COpalDataAtom method_;
  COpalList params_;
  COpalMethodStatus status_;
};

// Header records of one framed call (written big-endian).
struct OpalComPacketHeader {
  uint32_t reserved = 0;
  uint16_t comid = 0;
  uint16_t comid_ext = 0;
  uint32_t outstanding = 0;
  uint32_t min_transfer = 0;
  uint32_t length = 0;
};
struct OpalPacketHeader {
  uint32_t tper_session = 0;
  uint32_t host_session = 0;
  uint32_t seq_number = 0;
  uint16_t reserved = 0;
  uint16_t ack_type = 0;
  uint32_t acknowledgement = 0;
  uint32_t length = 0;
};
struct OpalSubPacketHeader {
  uint16_t kind = 0;  // 0: data
  uint32_t length = 0;
};

inline constexpr uint32_t kComPacketHeaderSize = 20;
inline constexpr uint32_t kPacketHeaderSize = 24;
inline constexpr uint32_t kSubPacketHeaderSize = 12;
inline constexpr uint32_t kOpalPayloadOffset = 56;

// One method call to be framed.
class COpalCommand {
 public:
  COpalCommand(uint16_t comid, uint32_t host_session, uint32_t tper_session, int32_t invoking_index,
               int32_t method_index);
  virtual ~COpalCommand() = default;

  // Bytes written (headers, body, padding); 0 and nothing written when the
  // frame does not fit in `room`.
  uint32_t serialize(uint8_t* buf, uint32_t room);
  virtual uint32_t write_body(uint8_t* buf, uint32_t room);
  virtual void write_padding(uint8_t* buf, uint32_t len);
  virtual uint32_t body_size() const;

  COpalCmdPayload& payload() { return payload_; }
  uint32_t padding_length() const { return padding_; }
  uint32_t total_length() const { return total_; }

 protected:
  OpalComPacketHeader compacket_;
  OpalPacketHeader packet_;
  OpalSubPacketHeader subpacket_;
  uint16_t comid_;
  uint32_t host_session_;
  uint32_t tper_session_;
  int32_t invoking_index_;
  int32_t method_index_;
  COpalCmdPayload payload_;
  uint32_t padding_ = 0;
  uint32_t total_ = 0;
};

// A received answer: its bytes, bounded by the ComPacket, Packet and
// SubPacket lengths, all checked against what was received.
class COpalResponse {
 public:
  virtual ~COpalResponse();
  // Takes `len` received bytes; false when the frame is unreadable.
  virtual bool parse(const uint8_t* buf, uint32_t len);
  virtual uint8_t status() const = 0;

  // The copied frame (ComPacket Length + 20 bytes).
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint32_t packet_tper_session() const;
  uint32_t packet_host_session() const;

 protected:
  const uint8_t* payload() const { return bytes_.data() + kOpalPayloadOffset; }
  uint32_t payload_len() const { return payload_len_; }
  std::vector<uint8_t> bytes_;
  uint32_t payload_len_ = 0;
};

// Answer to StartSession: the drive's SyncSession call.
class COpalSessionResp : public COpalResponse {
 public:
  COpalSessionResp(const uint8_t* buf, uint32_t len) { parse(buf, len); }
  bool parse(const uint8_t* buf, uint32_t len) override;
  uint8_t status() const override { return payload_.method_status().status(); }
  // The TPer session number among the SyncSession parameters: the last
  // element whose value differs from the host session number. Empty (after
  // logging "Unsupported ATOM type!!!") when an integer of 9 to 32 bytes
  // stands among them.
  std::optional<uint32_t> tper_session_number(uint32_t host_session) const;
  const COpalCmdPayload& call() const { return payload_; }

 private:
  COpalCmdPayload payload_;
};

// Answer to a method inside a session: result list and status list.
class COpalMethodResp : public COpalResponse {
 public:
  COpalMethodResp(const uint8_t* buf, uint32_t len) { parse(buf, len); }
  bool parse(const uint8_t* buf, uint32_t len) override;
  uint8_t status() const override { return status_.status(); }
  const COpalList& results() const { return results_; }

 private:
  COpalList results_;
  COpalMethodStatus status_;
};
