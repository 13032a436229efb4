/*
 * Turns trees of atoms, lists and name pairs into token bytes and back, and wraps one method call
 * in three nested headers. Containers compare size() with the room first, then write their parts
 * one after another at a running position. Decoding goes through parse_element(), which picks a
 * class by the first byte and recurses through lists and pairs. A response first checks the three
 * header lengths and copies the frame; its subclasses then read tokens from that copy. When either
 * step fails, the response reports status FAIL.
 */
#include "server/opal/tcg_data.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "server/opal/opal_uids.h"
#include "spdlog/spdlog.h"

namespace {

using namespace opal_token;

// Nesting deeper than any answer a drive gives is unreadable, so that a
// hostile frame cannot drive the decoder's recursion off the stack.
constexpr int kMaxNesting = 32;

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// The casts come before the shifts because a byte is promoted to int, and a first byte of 0x80 or
// more shifted left by 24 would not fit a signed 32-bit value.
uint32_t get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A value of a list or a name pair, chosen by its first byte.
std::unique_ptr<COpalData> parse_element(const uint8_t* data, uint32_t avail, int depth, uint32_t* used);

}  // namespace

// ---- atoms --------------------------------------------------------------------

COpalDataAtom::COpalDataAtom(const OpalUid& uid) : COpalData(0xA8) {
  // 0xA8 is the short form for eight bytes (0xA0 + 8). The UID is a byte string, so it keeps its
  // array order and is not reversed on output as integers are.
  std::memcpy(value_.data(), uid.data(), uid.size());
}

// The kind says 0x81, yet serialize() writes no header byte for it. parse() gives a tiny atom the
// same kind, so 7 goes out as 07 and comes back as an equal atom.
COpalDataAtom COpalDataAtom::u8(uint8_t v) {
  COpalDataAtom a;
  a.kind = 0x81;
  a.value_[0] = v;
  return a;
}

// serialize() writes the stored bytes last to first. On a little-endian host 257 lies here as 01
// 01 00 00 and leaves as 84 00 00 01 01.
COpalDataAtom COpalDataAtom::u32(uint32_t v) {
  COpalDataAtom a;
  a.kind = 0x84;
  std::memcpy(a.value_.data(), &v, 4);  // native order
  return a;
}

// The kind carries the length, so no separate field is kept: 15 bytes give 0xAF, 16 give 0xD010
// and 32 give 0xD020. Other lengths are refused before the copy, which keeps memcpy inside value_.
COpalDataAtom COpalDataAtom::bytes(const uint8_t* p, size_t n) {
  COpalDataAtom a;
  if (n == 0 || n > kMaxValue) return a;
  a.kind = n < 16 ? uint16_t(0xA0 + n) : uint16_t(0xD000 + n);
  std::memcpy(a.value_.data(), p, n);
  return a;
}

// With the copy operations declared, the class has no move: moving an atom copies it, and the
// source holds its value until it is cleared, overwritten or destroyed.
COpalDataAtom::COpalDataAtom(const COpalDataAtom& o) : COpalData(o.kind), value_(o.value_) {}

COpalDataAtom& COpalDataAtom::operator=(const COpalDataAtom& o) {
  kind = o.kind;
  value_ = o.value_;
  return *this;
}

COpalDataAtom::~COpalDataAtom() { OPENSSL_cleanse(value_.data(), value_.size()); }

uint32_t COpalDataAtom::byte_len() const {
  if (kind >= 0xA1 && kind <= 0xAF) return kind - 0xA0u;
  if (kind >= 0xD000) return kind - 0xD000u;
  return 0;
}

uint64_t COpalDataAtom::as_u64() const {
  uint32_t w = int_width();
  if (w == 0 || w > 8) return 0;
  // Starts at zero because just w bytes are copied over it; the rest must read as leading zeros of
  // the number.
  uint64_t v = 0;
  std::memcpy(&v, value_.data(), w);
  return v;
}

// Lists, pairs and payloads add these sizes up to check the room before they write, so a change to
// a form in serialize() needs the same change here. A 32-byte string counts 34: two header bytes
// and the value.
uint32_t COpalDataAtom::size() const {
  if (kind == 0) return 0;
  if (kind == 0x81) return 1;  // tiny atom
  if (is_integer()) return 1 + int_width();
  if (kind >= 0xA1 && kind <= 0xAF) return 1 + byte_len();
  if (kind >= 0xD000) return 2 + byte_len();
  return 0;
}

uint32_t COpalDataAtom::serialize(uint8_t* buf, uint32_t room) const {
  if (kind == 0) return 0;
  if (kind == 0x81) {
    // The room of a 1-byte integer is header and value, although the tiny
    // form writes the value alone (every such value here is below 64).
    if (room < 2) return 0;
    buf[0] = value_[0];
    return 1;
  }
  if (is_integer()) {
    uint32_t n = int_width();
    if (n > 8 || room < 1 + n) return 0;
    buf[0] = uint8_t(kind);
    // Runs backwards because a little-endian host keeps the low byte first and the stream carries
    // the high byte first.
    for (uint32_t i = 0; i < n; ++i) buf[1 + i] = value_[n - 1 - i];
    return 1 + n;
  }
  uint32_t n = byte_len();
  if (kind >= 0xA1 && kind <= 0xAF) {
    if (room < 1 + n) return 0;
    buf[0] = uint8_t(kind);
    std::memcpy(buf + 1, value_.data(), n);
    return 1 + n;
  }
  if (kind >= 0xD000 && n <= kMaxValue) {
    if (room < 2 + n) return 0;
    buf[0] = 0xD0;
    buf[1] = uint8_t(n);
    std::memcpy(buf + 2, value_.data(), n);
    return 2 + n;
  }
  return 0;
}

// The old value is wiped first, and kind is set after the length checks have passed, so a refused
// atom stays empty instead of half filled.
uint32_t COpalDataAtom::parse(const uint8_t* data, uint32_t avail) {
  clear();
  if (avail == 0) return 0;
  uint8_t b = data[0];
  if (b <= 0x80) {  // tiny atom
    kind = 0x81;
    value_[0] = b;
    return 1;
  }
  if (b <= 0xA0) {  // integer of b - 0x80 bytes, big-endian
    uint32_t n = b - 0x80u;
    if (1 + n > avail) return 0;
    kind = b;
    // Integers of 11 to 32 bytes are consumed and keep their width in kind, but their value stays
    // at the zeros left by clear(). The tokens behind them can still be read.
    if (n <= 10)
      for (uint32_t i = 0; i < n; ++i) value_[i] = data[n - i];
    return 1 + n;
  }
  uint32_t n, head;
  if (b <= 0xCF) {
    n = b - 0xA0u;
    head = 1;
  } else {
    if (avail < 2) return 0;
    n = data[1];
    head = 2;
  }
  // Both limits come before the copy: a first byte of 0xCF announces 47 bytes and a medium length
  // byte can say 255, while value_ holds 32.
  if (n > kMaxValue || head + n > avail) return 0;
  // The kind follows the length, not the form that arrived: D0 02 41 42 becomes kind 0xA2 and
  // would be written back as A2 41 42.
  kind = (n >= 1 && n < 16) ? uint16_t(0xA0 + n) : uint16_t(0xD000 + n);
  std::memcpy(value_.data(), data + head, n);
  return head + n;
}

void COpalDataAtom::clear() {
  kind = 0;
  OPENSSL_cleanse(value_.data(), value_.size());
}

// ---- lists ----------------------------------------------------------------------

COpalList::COpalList(const COpalList& o) : COpalData(o.kind) {
  // An element whose class opal_copy() does not know is left out of the copy, because add() drops
  // the null it gets.
  for (const auto& e : o.items_) add(*e);
}

COpalList& COpalList::operator=(const COpalList& o) {
  if (this == &o) return *this;
  // The copy is finished before items_ is touched, so an allocation that throws on the way leaves
  // the old elements in place.
  COpalList copy(o);
  items_ = std::move(copy.items_);
  return *this;
}

void COpalList::add(std::unique_ptr<COpalData> e) {
  // size() and serialize() dereference the elements without a test, so a null must not enter
  // items_.
  if (e) items_.push_back(std::move(e));
}

void COpalList::add(const COpalData& e) { add(opal_copy(e)); }

uint32_t COpalList::size() const {
  uint32_t n = 2;
  for (const auto& e : items_) n += e->size();
  return n;
}

uint32_t COpalList::serialize(uint8_t* buf, uint32_t room) const {
  // Compared before StartList goes out, so a refusal leaves buf untouched. The EndList still to
  // come also gives a last tiny atom the two bytes of room it asks for.
  uint32_t need = size();
  if (need > room) return 0;
  uint32_t pos = 0;
  buf[pos++] = StartList;
  for (const auto& e : items_) pos += e->serialize(buf + pos, room - pos);
  buf[pos++] = EndList;
  return pos;
}

uint32_t COpalList::parse(const uint8_t* data, uint32_t avail) { return parse_nested(data, avail, 0); }

// An inner list comes back here through parse_element() with depth raised by one. Starting at 0,
// lists at depths 0 to 32 are read, which makes 33 inside one another; one more fails the whole
// parse.
uint32_t COpalList::parse_nested(const uint8_t* data, uint32_t avail, int depth) {
  // Empties the vector directly: the virtual clear() of COpalMethodStatus would put three zero
  // elements back, and the parsed ones would land behind them.
  items_.clear();
  if (avail == 0 || data[0] != StartList || depth > kMaxNesting) return 0;
  uint32_t pos = 1;
  while (pos < avail) {
    // Tested before parse_element(), which would take this byte for the header of an atom. The end
    // byte is counted, so F0 05 F1 returns 3.
    if (data[pos] == EndList) return pos + 1;
    uint32_t used = 0;
    auto e = parse_element(data + pos, avail - pos, depth + 1, &used);
    if (!e) break;
    items_.push_back(std::move(e));
    pos += used;
  }
  items_.clear();  // no EndList inside the bytes, or an unreadable element
  return 0;
}

void COpalList::clear() { items_.clear(); }

// ---- name pairs --------------------------------------------------------------------

COpalNamePair::COpalNamePair(const COpalDataAtom& name, std::unique_ptr<COpalData> value)
    : COpalData(0xF2F3), name_(name), value_(std::move(value)) {}

COpalNamePair::COpalNamePair(const COpalDataAtom& name, const COpalData& value)
    : COpalData(0xF2F3), name_(name), value_(opal_copy(value)) {}

COpalNamePair::COpalNamePair(const COpalNamePair& o)
    : COpalData(o.kind), name_(o.name_), value_(o.value_ ? opal_copy(*o.value_) : nullptr) {}

COpalNamePair& COpalNamePair::operator=(const COpalNamePair& o) {
  if (this == &o) return *this;
  name_ = o.name_;
  value_ = o.value_ ? opal_copy(*o.value_) : nullptr;
  return *this;
}

uint32_t COpalNamePair::size() const {
  uint32_t v = value_ ? value_->size() : 0;
  // A pair without a name is written as its value alone.
  return name_.empty() ? v : name_.size() + v + 2;
}

uint32_t COpalNamePair::serialize(uint8_t* buf, uint32_t room) const {
  if (size() > room) return 0;
  if (name_.empty()) return value_ ? value_->serialize(buf, room) : 0;
  uint32_t pos = 0;
  buf[pos++] = StartName;
  pos += name_.serialize(buf + pos, room - pos);
  if (value_) pos += value_->serialize(buf + pos, room - pos);
  buf[pos++] = EndName;
  return pos;
}

uint32_t COpalNamePair::parse(const uint8_t* data, uint32_t avail) { return parse_nested(data, avail, 0); }

uint32_t COpalNamePair::parse_nested(const uint8_t* data, uint32_t avail, int depth) {
  clear();
  if (avail == 0 || data[0] != StartName || depth > kMaxNesting) return 0;
  uint32_t pos = 1;
  uint32_t used = name_.parse(data + pos, avail - pos);
  if (used == 0) return 0;
  pos += used;
  // The value stays in a local until EndName has been seen; a pair that fails late is left with
  // neither name nor value.
  auto v = parse_element(data + pos, avail - pos, depth + 1, &used);
  if (!v) {
    clear();
    return 0;
  }
  pos += used;
  // The bound comes first, because the value may end exactly at avail and leave no byte to
  // compare.
  if (pos >= avail || data[pos] != EndName) {
    clear();
    return 0;
  }
  value_ = std::move(v);
  return pos + 1;
}

void COpalNamePair::clear() {
  name_.clear();
  value_.reset();
}

namespace {

// The caller has already raised depth, so it is passed on as it is. A returned element has used at
// least one byte, which keeps the loop in COpalList::parse_nested() moving; null goes with *used
// at 0.
std::unique_ptr<COpalData> parse_element(const uint8_t* data, uint32_t avail, int depth, uint32_t* used) {
  *used = 0;
  if (avail == 0) return nullptr;
  if (data[0] == StartList) {
    auto l = std::make_unique<COpalList>();
    *used = l->parse_nested(data, avail, depth);
    return *used ? std::move(l) : nullptr;
  }
  if (data[0] == StartName) {
    auto p = std::make_unique<COpalNamePair>();
    *used = p->parse_nested(data, avail, depth);
    return *used ? std::move(p) : nullptr;
  }
  auto a = std::make_unique<COpalDataAtom>();
  *used = a->parse(data, avail);
  return *used ? std::move(a) : nullptr;
}

}  // namespace

// Compares the exact dynamic type. A COpalMethodStatus is also a COpalList, but copying it as one
// would lose its status byte, so it gives null.
std::unique_ptr<COpalData> opal_copy(const COpalData& d) {
  const std::type_info& t = typeid(d);
  if (t == typeid(COpalDataAtom)) return std::make_unique<COpalDataAtom>(static_cast<const COpalDataAtom&>(d));
  if (t == typeid(COpalList)) return std::make_unique<COpalList>(static_cast<const COpalList&>(d));
  if (t == typeid(COpalNamePair)) return std::make_unique<COpalNamePair>(static_cast<const COpalNamePair&>(d));
  return nullptr;
}

// ---- method status -----------------------------------------------------------------

COpalMethodStatus::COpalMethodStatus() { clear(); }

// The three zeros are what an outgoing call carries (F0 00 00 00 F1), while status() reads FAIL.
// The two differ until parse() succeeds, so an answer that was not decoded cannot pass for
// success.
void COpalMethodStatus::clear() {
  items_.clear();
  for (int i = 0; i < 3; ++i) items_.push_back(std::make_unique<COpalDataAtom>(COpalDataAtom::u8(0)));
  status_ = kOpalStatusFail;
}

uint32_t COpalMethodStatus::parse(const uint8_t* data, uint32_t avail) {
  uint32_t used = COpalList::parse(data, avail);
  if (used < 3) {  // unreadable, or an empty list with no status in it
    clear();
    return 0;
  }
  // Taken from the stream, not from items_: in F0 01 00 00 F1 the byte behind StartList is 01.
  status_ = data[1];
  return used;
}

// ---- call payload ------------------------------------------------------------------

COpalCmdPayload::COpalCmdPayload(const OpalUid& invoking, const OpalUid& method)
    : COpalData(0xF8F9), invoking_(invoking), method_(method) {}

uint32_t COpalCmdPayload::size() const {
  // The 2 stands for Call and EndOfData. With both UIDs set and no parameters the body is 2 + 9 +
  // 9 + 2 + 5 = 27 bytes.
  return 2 + invoking_.size() + method_.size() + params_.size() + status_.size();
}

uint32_t COpalCmdPayload::serialize(uint8_t* buf, uint32_t room) const {
  if (size() > room) return 0;
  uint32_t pos = 0;
  buf[pos++] = Call;
  pos += invoking_.serialize(buf + pos, room - pos);
  pos += method_.serialize(buf + pos, room - pos);
  pos += params_.serialize(buf + pos, room - pos);
  buf[pos++] = EndOfData;
  pos += status_.serialize(buf + pos, room - pos);
  return pos;
}

uint32_t COpalCmdPayload::parse(const uint8_t* data, uint32_t avail) {
  // Returns before clear(), so bytes that do not start with Call leave earlier contents standing;
  // COpalSessionResp::parse() clears the payload itself.
  if (avail == 0 || data[0] != Call) return 0;
  clear();
  uint32_t pos = 1, used;
  // The parts have no index or length of their own: each starts where the one before it ended, so
  // the order is fixed. A failure on the way clears the parts already read.
  if ((used = invoking_.parse(data + pos, avail - pos)) == 0) return clear(), 0;
  pos += used;
  if ((used = method_.parse(data + pos, avail - pos)) == 0) return clear(), 0;
  pos += used;
  if ((used = params_.parse(data + pos, avail - pos)) == 0) return clear(), 0;
  pos += used;
  if (pos >= avail) return clear(), 0;
  ++pos;  // EndOfData
  if ((used = status_.parse(data + pos, avail - pos)) == 0) return clear(), 0;
  return pos + used;
}

void COpalCmdPayload::clear() {
  invoking_.clear();
  method_.clear();
  params_.clear();
  status_.clear();
}

// ---- framing -----------------------------------------------------------------------

COpalCommand::COpalCommand(uint16_t comid, uint32_t host_session, uint32_t tper_session,
                           int32_t invoking_index, int32_t method_index)
    : comid_(comid),
      host_session_(host_session),
      tper_session_(tper_session),
      invoking_index_(invoking_index),
      method_index_(method_index) {
  // An index without a UID leaves the atom empty, and an empty atom adds no bytes to the body.
  if (const OpalUid* u = opal_object_uid(invoking_index)) payload_.invoking_uid() = COpalDataAtom(*u);
  if (const OpalUid* u = opal_method_uid(method_index)) payload_.method_uid() = COpalDataAtom(*u);
}

// serialize() sizes the frame by body_size(), passes that number as room and ignores the result
// here. A subclass that overrides one of the two must keep the other in step.
uint32_t COpalCommand::write_body(uint8_t* buf, uint32_t room) { return payload_.serialize(buf, room); }

void COpalCommand::write_padding(uint8_t* buf, uint32_t len) { std::memset(buf, 0, len); }

uint32_t COpalCommand::body_size() const { return payload_.size(); }

uint32_t COpalCommand::serialize(uint8_t* buf, uint32_t room) {
  const uint32_t b = body_size();
  // Rounds SubPacket header and body up to a multiple of four. A 1-byte body gives 12 + 1 = 13, so
  // L is 16, the padding 3 and the frame 16 + 20 + 24 = 60 bytes.
  const uint32_t L = (kSubPacketHeaderSize + b + 3) & ~3u;
  const uint32_t total = L + kComPacketHeaderSize + kPacketHeaderSize;
  if (total > room) return 0;
  padding_ = L - kSubPacketHeaderSize - b;
  total_ = total;

  compacket_ = OpalComPacketHeader{};
  compacket_.comid = comid_;
  // No length counts its own header. The Packet length includes the padding, while the SubPacket
  // length is the bare body, which tells a reader where the tokens end.
  compacket_.length = L + kPacketHeaderSize;
  packet_ = OpalPacketHeader{};
  packet_.tper_session = tper_session_;
  packet_.host_session = host_session_;
  packet_.length = L;
  subpacket_ = OpalSubPacketHeader{};
  subpacket_.length = b;

  // Bytes 44 to 49, the start of the SubPacket header, are not written below and get their zeros
  // here.
  std::memset(buf, 0, kOpalPayloadOffset);
  put_be32(buf + 0, compacket_.reserved);
  put_be16(buf + 4, compacket_.comid);
  put_be16(buf + 6, compacket_.comid_ext);
  put_be32(buf + 8, compacket_.outstanding);
  put_be32(buf + 12, compacket_.min_transfer);
  put_be32(buf + 16, compacket_.length);
  put_be32(buf + 20, packet_.tper_session);
  put_be32(buf + 24, packet_.host_session);
  put_be32(buf + 28, packet_.seq_number);
  put_be16(buf + 32, packet_.reserved);
  put_be16(buf + 34, packet_.ack_type);
  put_be32(buf + 36, packet_.acknowledgement);
  put_be32(buf + 40, packet_.length);
  put_be16(buf + 50, subpacket_.kind);
  put_be32(buf + 52, subpacket_.length);
  write_body(buf + kOpalPayloadOffset, b);
  write_padding(buf + kOpalPayloadOffset + b, padding_);
  return total;
}

// ---- responses ---------------------------------------------------------------------

COpalResponse::~COpalResponse() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool COpalResponse::parse(const uint8_t* buf, uint32_t len) {
  bytes_.clear();
  payload_len_ = 0;
  if (!buf || len < kComPacketHeaderSize) {
    spdlog::debug("Opal response: {} bytes hold no ComPacket header", len);
    return false;
  }
  // Added in 64 bits: a length of 0xFFFFFFFF plus 20 would wrap to 19 in 32 bits and pass the next
  // test.
  const uint64_t total = uint64_t(get_be32(buf + 16)) + kComPacketHeaderSize;
  if (total > len) {
    spdlog::debug("Opal response: ComPacket of {} bytes exceeds the {} received", total, len);
    return false;
  }
  // Must precede the reads at offsets 40 and 52, which are inside the buffer once 56 bytes are
  // known to be there.
  if (total < kOpalPayloadOffset) {
    spdlog::debug("Opal response: ComPacket of {} bytes holds no Packet and SubPacket", total);
    return false;
  }
  const uint32_t packet_len = get_be32(buf + 40);
  const uint32_t sub_len = get_be32(buf + 52);
  const uint64_t packet_room = total - kComPacketHeaderSize - kPacketHeaderSize;
  // The lower bound is tested first so that the subtraction behind it cannot wrap. Passing all
  // three puts the payload within total - 56 bytes; an 8-byte payload has lengths 8, 20 and 44 in
  // a frame of 64.
  if (packet_len < kSubPacketHeaderSize || packet_len > packet_room ||
      sub_len > packet_len - kSubPacketHeaderSize) {
    spdlog::debug("Opal response: Packet length {} or SubPacket length {} outside the ComPacket", packet_len,
                  sub_len);
    return false;
  }
  // Stored last, so a refused frame leaves bytes_ empty. Received bytes behind the ComPacket are
  // not copied.
  bytes_.assign(buf, buf + total);
  payload_len_ = sub_len;
  return true;
}

uint32_t COpalResponse::packet_tper_session() const { return bytes_.size() >= 24 ? get_be32(bytes_.data() + 20) : 0; }

uint32_t COpalResponse::packet_host_session() const { return bytes_.size() >= 28 ? get_be32(bytes_.data() + 24) : 0; }

bool COpalSessionResp::parse(const uint8_t* buf, uint32_t len) {
  // Cleared before the frame is checked, so the early return cannot leave the status of an earlier
  // answer.
  payload_.clear();
  if (!COpalResponse::parse(buf, len)) return false;
  if (payload_.parse(payload(), payload_len()) == 0) {
    payload_.clear();
    spdlog::debug("Opal response: no readable SyncSession call");
    return false;
  }
  return true;
}

// With parameters 257 and 4097 and host number 257, the first is passed over and 4097 is returned.
// If the host number is the sole value, the result is 0, not empty.
std::optional<uint32_t> COpalSessionResp::tper_session_number(uint32_t host_session) const {
  uint32_t result = 0;
  const COpalList& params = payload_.params();
  for (size_t i = 0; i < params.count(); ++i) {
    uint32_t v = 0;
    if (auto* a = dynamic_cast<const COpalDataAtom*>(params.at(i))) {
      uint32_t w = a->int_width();
      if (w >= 9) {
        spdlog::error("Unsupported ATOM type!!!");
        return std::nullopt;
      }
      if (w >= 1 && w <= 4) v = uint32_t(a->as_u64());
      else if (w == 8) v = uint32_t(a->as_u64());
      else if (a->is_bytes() && a->byte_len() == 1) v = a->data()[0];
    }
    if (v != host_session) result = v;
  }
  return result;
}

bool COpalMethodResp::parse(const uint8_t* buf, uint32_t len) {
  results_.clear();
  status_.clear();
  if (!COpalResponse::parse(buf, len)) return false;
  const uint8_t* p = payload();
  const uint32_t n = payload_len();
  uint32_t used = results_.parse(p, n);
  // The order of the tests matters: used is compared with n before p[used] is read. In F0 F1 F9 F0
  // 00 00 00 F1 the results take 2 bytes, F9 stands at index 2 and the status list gets the last
  // 5.
  if (used == 0 || used >= n || p[used] != opal_token::EndOfData ||
      status_.parse(p + used + 1, n - used - 1) == 0) {
    results_.clear();
    status_.clear();
    spdlog::debug("Opal response: no readable result and status lists");
    return false;
  }
  return true;
}
