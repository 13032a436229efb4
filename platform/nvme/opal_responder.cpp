/*
 * Plays the drive's side of a TCG Opal exchange and turns the resulting lock state into a gate on
 * a block store. A host packet enters through send, is checked and dispatched by handle_locked,
 * and its framed answer waits in answers_ until recv collects it for the same ComID; Level 0
 * discovery is built on demand instead. A Set accepted in an authenticated write session changes
 * the lock flags in cfg_, which GatedStore consults on each transfer. Public methods take mu_, and
 * helpers ending in _locked expect it to be held already. Injected faults from faults_ bend chosen
 * steps, and the journal records how each packet was understood.
 */
#include "platform/nvme/opal_responder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/evp.h>

namespace kxsim {
namespace {

using Uid = std::array<uint8_t, 8>;
constexpr Uid kSmUid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr Uid kStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr Uid kSyncSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr Uid kLockingSp = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
constexpr Uid kAdmin1 = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
constexpr Uid kGlobalRange = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
constexpr Uid kSetMethod = {0, 0, 0, 0x06, 0, 0, 0, 0x17};

constexpr uint8_t kStartList = 0xF0, kEndList = 0xF1, kStartName = 0xF2, kEndName = 0xF3;
constexpr uint8_t kCall = 0xF8, kEndOfData = 0xF9, kEndOfSession = 0xFA;
constexpr uint8_t kProtocol = 1;
constexpr uint16_t kDiscoveryComId = 1;
// Bounds the recursion in decode, so input made of nested list openings cannot exhaust the stack.
constexpr int kMaxDepth = 32;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = uint8_t(v >> 8);
  b[off + 1] = uint8_t(v);
}
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (24 - 8 * i));
}

// The size test must come before the comparison, which reads eight bytes from the value whatever
// its length.
bool is_uid(const TcgValue& v, const Uid& u) {
  return v.kind == TcgValue::Bytes && v.bytes.size() == 8 && std::equal(u.begin(), u.end(), v.bytes.begin());
}

// Decodes one value starting at d and returns the number of bytes it took, or 0 on failure. No
// valid value takes zero bytes, so 0 is unambiguous, and callers advance by the result. On failure
// *out may hold a partly built value and must not be used.
size_t decode(const uint8_t* d, size_t len, TcgValue* out, int depth) {
  *out = TcgValue{};
  if (len == 0 || depth > kMaxDepth) return 0;
  const uint8_t b = d[0];
  if (b == kStartList || b == kStartName) {
    const bool list = b == kStartList;
    out->kind = list ? TcgValue::List : TcgValue::Name;
    size_t pos = 1;
    // The loop stops at the closing token that matches the opening one. The other kind of closing
    // token reaches the recursive call as a value and fails there, so crossed brackets are
    // rejected.
    while (pos < len && d[pos] != (list ? kEndList : kEndName)) {
      TcgValue item;
      size_t used = decode(d + pos, len - pos, &item, depth + 1);
      if (used == 0) return 0;
      out->items.push_back(std::move(item));
      pos += used;
    }
    if (pos >= len) return 0;  // no closing token inside the bytes
    // A name is exactly a key and a value. The session and Set handlers index items[0] and
    // items[1] of a Name without checking its size, so they depend on this line.
    if (!list && out->items.size() != 2) return 0;
    return pos + 1;
  }
  size_t head, n;
  bool is_bytes;
  if (b < 0x80) {  // tiny atom
    // Bit 6 marks a signed tiny atom with six data bits. Shifting left by two puts its sign bit at
    // the top of an int8_t, and shifting back extends it: 0x7F becomes 0xFC, which is -4, then -1,
    // stored as a uint64_t with all bits set. Unsigned atoms such as 0x05 are their own value.
    out->uint = (b & 0x40) ? uint64_t(int64_t(int8_t(b << 2)) >> 2) : b;
    return 1;
  } else if (b < 0xC0) {  // short atom
    head = 1;
    is_bytes = b & 0x20;
    n = b & 0x0F;
  } else if (b < 0xE0) {  // medium atom
    if (len < 2) return 0;
    head = 2;
    is_bytes = b & 0x10;
    n = size_t(b & 0x07) << 8 | d[1];
  } else if (b < 0xE4) {  // long atom
    if (len < 4) return 0;
    head = 4;
    is_bytes = b & 0x02;
    n = size_t(d[1]) << 16 | size_t(d[2]) << 8 | d[3];
  } else {
    return 0;  // a token where a value belongs
  }
  // Each branch above has made sure that len is at least head, so the subtraction cannot wrap.
  // Comparing this way round also avoids adding to a length taken from the input.
  if (n > len - head) return 0;
  if (is_bytes) {
    out->kind = TcgValue::Bytes;
    out->bytes.assign(d + head, d + head + n);
  } else {
    // An integer wider than eight bytes would not fit in uint, so it fails even if its leading
    // bytes are zero. A zero-length integer passes and leaves the value at 0.
    if (n > 8) return 0;
    for (size_t i = 0; i < n; ++i) out->uint = out->uint << 8 | d[head + i];
  }
  return head + n;
}

// 0xA8 is the short-atom header for a byte string of eight bytes: 0x80, plus 0x20 for bytes, plus
// the length 8.
void append_uid(std::vector<uint8_t>& p, const Uid& u) {
  p.push_back(0xA8);
  p.insert(p.end(), u.begin(), u.end());
}
// 0x84 heads a four-byte unsigned short atom. The width is fixed, so small numbers keep their
// leading zeros.
void append_u32(std::vector<uint8_t>& p, uint32_t v) {
  p.push_back(0x84);
  for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (24 - 8 * i)));
}
// Closes a method call or answer with the end-of-data token and a three-element status list whose
// last two elements are zero. handle_locked expects the same shape from the host, with the first
// element zero too.
void append_status(std::vector<uint8_t>& p, uint8_t status) {
  p.insert(p.end(), {kEndOfData, kStartList, status, 0x00, 0x00, kEndList});
}

// The answer of a method inside a session: empty result list and status.
std::vector<uint8_t> method_answer(uint8_t status) {
  std::vector<uint8_t> p{kStartList, kEndList};
  append_status(p, status);
  return p;
}

// The SyncSession call that answers StartSession.
std::vector<uint8_t> sync_session(uint8_t status, uint32_t host, uint32_t tper, bool wide) {
  std::vector<uint8_t> p{kCall};
  append_uid(p, kSmUid);
  append_uid(p, kSyncSession);
  p.push_back(kStartList);
  // A refused session carries no numbers: the parameter list stays empty and the reason is in the
  // status alone.
  if (status == opal_status::kSuccess) {
    append_u32(p, host);
    if (wide) {
      // Sends the same number as a nine-byte integer, five zero bytes and then the four real ones.
      // The value is unchanged, but a reader limited to eight-byte integers, as decode here is,
      // rejects it.
      p.push_back(0x89);
      p.insert(p.end(), 5, 0x00);
      for (int i = 0; i < 4; ++i) p.push_back(uint8_t(tper >> (24 - 8 * i)));
    } else {
      append_u32(p, tper);
    }
  }
  p.push_back(kEndList);
  append_status(p, status);
  return p;
}

// Spends one use of a fault counter and tells whether the fault fires. Zero means off, a positive
// count fires that many times, and a negative one fires on each call without running out.
bool take(int& counter) {
  if (counter == 0) return false;
  if (counter > 0) --counter;
  return true;
}

// Asks the responder for the lock state on each transfer instead of caching it, so a Set or a
// configuration change takes effect from the next call. A locked transfer returns false without
// reaching the inner store. Discard counts as a write, while size and sync pass through whatever
// the lock state.
class GatedStore final : public BlockStore {
 public:
  GatedStore(std::shared_ptr<BlockStore> inner, std::shared_ptr<NvmeOpalResponder> opal)
      : inner_(std::move(inner)), opal_(std::move(opal)) {}
  uint64_t size() const override { return inner_->size(); }
  bool read(uint64_t off, void* buf, size_t len) override {
    return !opal_->read_locked() && inner_->read(off, buf, len);
  }
  bool write(uint64_t off, const void* buf, size_t len) override {
    return !opal_->write_locked() && inner_->write(off, buf, len);
  }
  // The inner store's own vectored transfers (one system call for a file).
  bool readv(uint64_t off, const iovec* iov, int n) override {
    return !opal_->read_locked() && inner_->readv(off, iov, n);
  }
  bool writev(uint64_t off, const iovec* iov, int n) override {
    return !opal_->write_locked() && inner_->writev(off, iov, n);
  }
  bool discard(uint64_t off, uint64_t len) override { return !opal_->write_locked() && inner_->discard(off, len); }
  bool sync() override { return inner_->sync(); }

 private:
  std::shared_ptr<BlockStore> inner_;
  std::shared_ptr<NvmeOpalResponder> opal_;
};

}  // namespace

// Derives a 32-byte PIN with PBKDF2-HMAC-SHA1, using the drive's serial number as salt. Returns an
// empty vector if the serial is empty or the derivation fails; an empty admin1_pin in the
// configuration authenticates nobody, so callers should check for it.
std::vector<uint8_t> opal_pin_from_password(const std::string& password, const std::string& serial) {
  constexpr size_t kSaltLen = 20, kPinLen = 32;
  constexpr int kRounds = 75000;
  // find returns npos when there is no NUL, and min then cuts at 20 characters.
  const std::string id = serial.substr(0, std::min(serial.find('\0'), kSaltLen));
  if (id.empty()) return {};
  std::string salt = id;
  // Padding with spaces makes a trimmed serial and one padded to the 20-byte identify field give
  // the same salt: "ABC" gains 17 spaces.
  salt.resize(kSaltLen, ' ');
  std::vector<uint8_t> pin(kPinLen);
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), int(password.size()), reinterpret_cast<const uint8_t*>(salt.data()),
                             int(salt.size()), kRounds, int(pin.size()), pin.data()) != 1)
    return {};
  return pin;
}

const char* opal_call_name(OpalCall c) {
  switch (c) {
    case OpalCall::Discovery: return "Discovery";
    case OpalCall::StartSession: return "StartSession";
    case OpalCall::Set: return "Set";
    case OpalCall::EndOfSession: return "EndOfSession";
    case OpalCall::Other: return "Other";
    case OpalCall::Malformed: return "Malformed";
  }
  return "?";
}

size_t tcg_decode_value(const uint8_t* data, size_t len, TcgValue* out) { return decode(data, len, out, 0); }

// Wraps a payload in the ComPacket (20 bytes), Packet (24) and SubPacket (12) headers, so the
// payload starts at offset 56. Each length field counts what follows its own header. For a
// one-byte payload plen is 16, the ComPacket length 40 and the whole frame 60 bytes.
std::vector<uint8_t> tcg_frame(uint16_t comid, uint32_t tper_session, uint32_t host_session,
                               const std::vector<uint8_t>& payload) {
  const uint32_t n = uint32_t(payload.size());
  // The packet length covers the SubPacket header and the padding to a multiple of four, while the
  // SubPacket length at offset 52 stays the unpadded n. handle_locked checks incoming frames
  // against the same formula.
  const uint32_t plen = (12 + n + 3) & ~3u;
  std::vector<uint8_t> f(44 + plen, 0);
  put16(f, 4, comid);
  put32(f, 16, plen + 24);
  put32(f, 20, tper_session);
  put32(f, 24, host_session);
  put32(f, 40, plen);
  put32(f, 52, n);
  std::copy(payload.begin(), payload.end(), f.begin() + 56);
  return f;
}

std::shared_ptr<BlockStore> make_opal_gated_store(std::shared_ptr<BlockStore> inner,
                                                  std::shared_ptr<NvmeOpalResponder> opal) {
  return std::make_shared<GatedStore>(std::move(inner), std::move(opal));
}

// next_tper_ reads cfg_ because config has been moved from by then. This needs cfg_ to be declared
// before next_tper_ in the class, since members are initialised in declaration order.
NvmeOpalResponder::NvmeOpalResponder(NvmeOpalConfig config)
    : cfg_(std::move(config)), next_tper_(cfg_.first_tper_session) {}

// Replaces the configuration alone. An open session, queued answers and the session counter carry
// on, so a new PIN matters from the next StartSession and a new first_tper_session has no effect
// here.
void NvmeOpalResponder::set_config(const NvmeOpalConfig& c) {
  std::lock_guard lk(mu_);
  cfg_ = c;
}
NvmeOpalConfig NvmeOpalResponder::config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}
void NvmeOpalResponder::set_faults(const NvmeOpalFaults& f) {
  std::lock_guard lk(mu_);
  faults_ = f;
}
NvmeOpalFaults NvmeOpalResponder::faults() const {
  std::lock_guard lk(mu_);
  return faults_;
}
void NvmeOpalResponder::set_global_range_locked(bool read_locked, bool write_locked) {
  std::lock_guard lk(mu_);
  cfg_.read_locked = read_locked;
  cfg_.write_locked = write_locked;
}
// Forgets the open session and any answers not yet collected, but leaves the lock flags as they
// are. A later Set or EndOfSession with the old numbers is journalled as "no such session" and
// gets no answer.
void NvmeOpalResponder::expire_sessions() {
  std::lock_guard lk(mu_);
  session_.reset();
  answers_.clear();
}
bool NvmeOpalResponder::read_locked() const {
  std::lock_guard lk(mu_);
  return cfg_.locking_enabled && cfg_.read_locked;
}
bool NvmeOpalResponder::write_locked() const {
  std::lock_guard lk(mu_);
  return cfg_.locking_enabled && cfg_.write_locked;
}
bool NvmeOpalResponder::session_open() const {
  std::lock_guard lk(mu_);
  return session_.has_value();
}
std::vector<OpalJournalEntry> NvmeOpalResponder::journal() const {
  std::lock_guard lk(mu_);
  return journal_;
}
void NvmeOpalResponder::clear_journal() {
  std::lock_guard lk(mu_);
  journal_.clear();
}
std::vector<uint8_t> NvmeOpalResponder::discovery_bytes() const {
  std::lock_guard lk(mu_);
  return discovery_locked();
}

// A count of zero is treated as one ComID. The end of the range is computed in 32 bits, so base
// 0xFFFF with one ComID ends at 0x10000 instead of wrapping to 0.
bool NvmeOpalResponder::comid_known_locked(uint16_t comid) const {
  for (const auto& s : cfg_.sscs)
    if (comid >= s.base_comid && comid < uint32_t(s.base_comid) + std::max<uint16_t>(s.num_comids, 1)) return true;
  return false;
}

std::vector<uint8_t> NvmeOpalResponder::discovery_locked() const {
  std::vector<uint8_t> d(48, 0);
  put32(d, 4, 1);  // data structure revision
  // Appends a feature descriptor with n zeroed payload bytes and returns the payload's offset. An
  // offset is used because a later resize may move the vector's storage and leave pointers
  // dangling.
  auto feature = [&](uint16_t code, uint8_t n) -> size_t {
    size_t at = d.size();
    d.resize(at + 4 + n, 0);
    put16(d, at, code);
    d[at + 2] = 0x10;  // version 1
    d[at + 3] = n;
    return at + 4;
  };
  if (cfg_.tper) d[feature(0x0001, 12)] = 0x11;  // sync, streaming
  if (cfg_.locking) {
    size_t at = feature(0x0002, 12);
    bool locked = cfg_.locking_enabled && (cfg_.read_locked || cfg_.write_locked);
    // Locked is reported when either direction is locked, and not at all while locking is
    // disabled. Locking enabled with reads locked and no media encryption gives 0x01 | 0x02 | 0x04
    // = 0x07.
    d[at] = uint8_t(0x01 | (cfg_.locking_enabled ? 0x02 : 0) | (locked ? 0x04 : 0) |
                    (cfg_.media_encryption ? 0x08 : 0));
  }
  if (cfg_.geometry) {
    size_t at = feature(0x0003, 28);
    d[at] = 0x01;
    put32(d, at + 8, 512);                     // logical block size
    // The granularity is an eight-byte big-endian field at payload offsets 12 to 19, so a small
    // value goes in its last byte.
    d[at + 19] = 8;                            // alignment granularity
  }
  // Sorted as a copy, since this method is const and cfg_ must keep its order. The two loops below
  // split the list around 0x0201 and 0x0202 so that descriptors come out in ascending code order.
  std::vector<OpalSscFeature> sscs = cfg_.sscs;
  std::sort(sscs.begin(), sscs.end(), [](auto& a, auto& b) { return a.code < b.code; });
  auto ssc = [&](const OpalSscFeature& s) {
    size_t at = feature(s.code, s.code == 0x0200 ? 12 : 16);
    put16(d, at, s.base_comid);
    put16(d, at + 2, s.num_comids);
    if (s.code == 0x0203) {
      put16(d, at + 5, 4);  // locking SP admins
      put16(d, at + 7, 8);  // locking SP users
    }
  };
  for (const auto& s : sscs)
    if (s.code < 0x0201) ssc(s);
  if (cfg_.single_user) feature(0x0201, 12);
  if (cfg_.datastore) feature(0x0202, 12);
  for (const auto& s : sscs)
    if (s.code >= 0x0201) ssc(s);
  // The length field does not count its own four bytes: the 48-byte header plus one 16-byte
  // feature gives 60. It has to be written last, once the size is final.
  put32(d, 0, uint32_t(d.size() - 4));
  return d;
}

// Fills out with discovery data or the oldest answer queued for this ComID. The injected failure
// is tested first, so it uses up a count even when the protocol is wrong, and out is untouched in
// both cases. An unknown ComID also returns false, but after the buffer has been zeroed.
bool NvmeOpalResponder::recv(uint8_t protocol, uint16_t comid, uint8_t* out, uint32_t len) {
  std::lock_guard lk(mu_);
  if (take(faults_.fail_recvs) || protocol != kProtocol) return false;
  std::memset(out, 0, len);
  if (comid == kDiscoveryComId) {
    std::vector<uint8_t> d = discovery_locked();
    std::memcpy(out, d.data(), std::min<size_t>(len, d.size()));
    OpalJournalEntry e;
    e.call = OpalCall::Discovery;
    e.comid = comid;
    e.status = opal_status::kSuccess;
    journal_.push_back(std::move(e));
    return true;
  }
  if (!comid_known_locked(comid)) return false;
  auto it = std::find_if(answers_.begin(), answers_.end(), [&](const Answer& a) { return a.comid == comid; });
  if (it == answers_.end()) {
    // Nothing to say: a ComPacket header without data.
    if (len >= 6) {
      out[4] = uint8_t(comid >> 8);
      out[5] = uint8_t(comid);
    }
    return true;
  }
  std::vector<uint8_t> a = std::move(it->frame);
  // Copied before the erase, which invalidates the iterator. The answer leaves the queue however
  // little of it fits in len, so a short read cannot be repeated.
  const OpalCall call = it->call;
  answers_.erase(it);
  // Makes the header claim one byte more than the host's buffer holds. With len 512 the field
  // becomes 493, and adding the 20-byte header gives 513.
  if (faults_.oversize_answer == call && len >= 20) put32(a, 16, len - 20 + 1);
  size_t n = std::min<size_t>(len, a.size());
  // The bytes past the cut stay zero from the memset above, so the host sees a header that
  // promises more than was delivered.
  if (faults_.truncate_answer == call) n = std::min<size_t>(n, faults_.truncate_to);
  std::memcpy(out, a.data(), n);
  return true;
}

// True means that the packet was accepted for processing, not that the method succeeded. A
// malformed packet also returns true; its rejection shows up in the journal and as an absent
// answer.
bool NvmeOpalResponder::send(uint8_t protocol, uint16_t comid, const std::vector<uint8_t>& payload) {
  std::lock_guard lk(mu_);
  if (take(faults_.fail_sends) || protocol != kProtocol || !comid_known_locked(comid)) return false;
  handle_locked(comid, payload.data(), payload.size());
  return true;
}

void NvmeOpalResponder::answer_locked(const OpalJournalEntry& e, uint32_t tper, uint32_t host,
                                      const std::vector<uint8_t>& payload) {
  answers_.push_back({e.comid, e.call, tcg_frame(e.comid, tper, host, payload)});
}

// Sets the journal status and the answer together so that they agree. The session numbers are
// echoed from the request.
void NvmeOpalResponder::answer_status_locked(OpalJournalEntry& e, uint8_t status) {
  e.status = status;
  answer_locked(e, e.tper_session, e.host_session, method_answer(status));
}

// Validates the three headers, splits the payload into a call or an end of session, and journals
// one entry on each path. The handlers fill in e by reference, so the entry is moved into the
// journal only after they return. Malformed packets get no answer.
void NvmeOpalResponder::handle_locked(uint16_t comid, const uint8_t* p, size_t len) {
  OpalJournalEntry e;
  e.comid = comid;
  auto malformed = [&](const char* why) {
    e.call = OpalCall::Malformed;
    e.note = why;
    journal_.push_back(std::move(e));
  };
  if (len < 56) return malformed("shorter than the three headers");
  // Computed in 64 bits so that a length near the 32-bit maximum cannot wrap and pass the checks.
  // Bytes beyond total are ignored, which lets a host send a buffer padded to its transfer size.
  const uint64_t total = uint64_t(be32(p + 16)) + 20;
  if (total > len) return malformed("ComPacket Length past the bytes sent");
  if (total < 56) return malformed("ComPacket Length below the headers");
  // Kept before the remaining checks, so a packet rejected from here on still has its bytes in the
  // journal.
  e.frame.assign(p, p + total);
  if (be16(p + 4) != comid) return malformed("ComID of the header differs from the request's");
  e.tper_session = be32(p + 20);
  e.host_session = be32(p + 24);
  const uint32_t plen = be32(p + 40), sub = be32(p + 52);
  if (uint64_t(plen) + 24 + 20 != total) return malformed("Packet Length does not fill the ComPacket");
  if (be16(p + 50) != 0) return malformed("SubPacket is not data");
  // The order matters: plen - 12 would wrap if plen were below 12, and bounding sub by it keeps
  // the rounding sum from overflowing. A sub of 1 needs a plen of 16.
  if (plen < 12 || sub > plen - 12 || plen != ((12 + sub + 3) & ~3u))
    return malformed("SubPacket Length does not match the Packet Length");
  for (size_t i = 56 + sub; i < total; ++i)
    if (p[i] != 0) return malformed("padding is not zero");
  const uint8_t* d = p + 56;

  if (sub == 1 && d[0] == kEndOfSession) {
    e.call = OpalCall::EndOfSession;
    if (!session_ || session_->host != e.host_session || session_->tper != e.tper_session) {
      e.note = "no such session";
      journal_.push_back(std::move(e));
      return;
    }
    // The session closes as soon as the token is handled, before the host collects the echoed
    // EndOfSession.
    session_.reset();
    e.status = opal_status::kSuccess;
    answer_locked(e, e.tper_session, e.host_session, {kEndOfSession});
    journal_.push_back(std::move(e));
    return;
  }
  if (sub == 0 || d[0] != kCall) return malformed("neither a call nor EndOfSession");
  size_t pos = 1;
  TcgValue invoking, method, params, status;
  size_t used;
  if ((used = tcg_decode_value(d + pos, sub - pos, &invoking)) == 0) return malformed("invoking UID");
  pos += used;
  if ((used = tcg_decode_value(d + pos, sub - pos, &method)) == 0) return malformed("method UID");
  pos += used;
  if ((used = tcg_decode_value(d + pos, sub - pos, &params)) == 0 || params.kind != TcgValue::List)
    return malformed("parameter list");
  pos += used;
  if (pos >= sub || d[pos] != kEndOfData) return malformed("no EndOfData after the parameters");
  ++pos;
  if ((used = tcg_decode_value(d + pos, sub - pos, &status)) == 0 || status.kind != TcgValue::List ||
      status.items.size() != 3)
    return malformed("method status list");
  for (const auto& s : status.items)
    if (s.kind != TcgValue::Uint || s.uint != 0) return malformed("method status list not zero");
  pos += used;
  // The status list must end exactly at the SubPacket length; padding lies outside sub and was
  // checked above.
  if (pos != sub) return malformed("bytes after the method status list");

  if (is_uid(invoking, kSmUid) && is_uid(method, kStartSession)) {
    e.call = OpalCall::StartSession;
    start_session_locked(e, params.items);
  } else if (is_uid(method, kSetMethod)) {
    e.call = OpalCall::Set;
    if (!is_uid(invoking, kGlobalRange)) {
      e.note = "only the global range is served";
      answer_status_locked(e, opal_status::kInvalidParameter);
    } else {
      set_locked(e, params.items);
    }
  } else {
    e.call = OpalCall::Other;
    e.note = "method not served";
    answer_status_locked(e, opal_status::kInvalidParameter);
  }
  journal_.push_back(std::move(e));
}

// Checks the request in stages: shape, served SP, activation, free session, then credentials. Each
// refusal leaves session_ and next_tper_ unchanged, and the first failing test decides the status,
// so a busy SP is reported even to a host with a wrong PIN.
void NvmeOpalResponder::start_session_locked(OpalJournalEntry& e, const std::vector<TcgValue>& params) {
  auto refuse = [&](uint8_t st, const char* why) {
    e.status = st;
    e.note = why;
    answer_locked(e, 0, 0, sync_session(st, 0, 0, false));
  };
  if (e.tper_session != 0 || e.host_session != 0)
    return refuse(opal_status::kInvalidParameter, "session numbers in a session-manager call");
  if (params.size() < 3 || params[0].kind != TcgValue::Uint || params[1].kind != TcgValue::Bytes ||
      params[2].kind != TcgValue::Uint || params[2].uint > 1)
    return refuse(opal_status::kInvalidParameter, "required parameters");
  const uint32_t host = uint32_t(params[0].uint);
  const bool write = params[2].uint == 1;
  const TcgValue* challenge = nullptr;
  const TcgValue* authority = nullptr;
  uint64_t last_name = 0;
  bool first = true;
  for (size_t i = 3; i < params.size(); ++i) {
    const TcgValue& p = params[i];
    if (p.kind != TcgValue::Name || p.items[0].kind != TcgValue::Uint)
      return refuse(opal_status::kInvalidParameter, "optional parameter is not a named value");
    uint64_t name = p.items[0].uint;
    // Names must strictly increase, which also rejects duplicates. The first flag is needed
    // because last_name starts at 0 and 0 is itself a valid name, the challenge.
    if (!first && name <= last_name) return refuse(opal_status::kInvalidParameter, "optional parameters out of order");
    first = false;
    last_name = name;
    if (name == 0 && p.items[1].kind == TcgValue::Bytes) challenge = &p.items[1];
    else if (name == 3 && p.items[1].kind == TcgValue::Bytes && p.items[1].bytes.size() == 8) authority = &p.items[1];
    else return refuse(opal_status::kInvalidParameter, "optional parameter not served");
  }
  if (!is_uid(params[1], kLockingSp)) return refuse(opal_status::kInvalidParameter, "only the Locking SP is served");
  if (!cfg_.locking_enabled) return refuse(opal_status::kInvalidParameter, "the Locking SP is not active");
  if (session_) return refuse(opal_status::kSpBusy, "a session is open");
  bool admin1 = false;
  // Without an authority the session still opens, but admin1 stays false and set_locked refuses to
  // change anything in it. A challenge sent without an authority is ignored.
  if (authority) {
    if (!is_uid(*authority, kAdmin1)) return refuse(opal_status::kNotAuthorized, "authority not served");
    if (!challenge || cfg_.admin1_pin.empty() || challenge->bytes != cfg_.admin1_pin)
      return refuse(opal_status::kNotAuthorized, "wrong host challenge");
    admin1 = true;
  }
  if (faults_.session_status && *faults_.session_status != opal_status::kSuccess)
    return refuse(*faults_.session_status, "fault: session status");
  Session s{host, next_tper_++, write, admin1};
  session_ = s;
  e.status = opal_status::kSuccess;
  // The packet header carries zeros because this is still a session-manager exchange; the host
  // learns the new session number from the SyncSession parameters.
  answer_locked(e, 0, 0, sync_session(opal_status::kSuccess, host, s.tper, faults_.wide_session_number));
}

// Reads the requested columns first and applies them last, so a refused Set changes neither lock
// flag.
void NvmeOpalResponder::set_locked(OpalJournalEntry& e, const std::vector<TcgValue>& params) {
  if (!session_ || session_->host != e.host_session || session_->tper != e.tper_session) {
    e.note = "no such session";  // a TPer drops what belongs to no session
    return;
  }
  auto refuse = [&](uint8_t st, const char* why) {
    e.note = why;
    answer_status_locked(e, st);
  };
  if (params.size() != 1 || params[0].kind != TcgValue::Name || params[0].items[0].kind != TcgValue::Uint ||
      params[0].items[0].uint != 1 || params[0].items[1].kind != TcgValue::List)
    return refuse(opal_status::kInvalidParameter, "Set takes Values alone");
  // Unset means that the host did not name the column, and its flag is then left alone. Column 7
  // drives the read lock and column 8 the write lock; if one is repeated the last value wins, and
  // an empty list succeeds without a change.
  std::optional<bool> rd, wr;
  for (const auto& c : params[0].items[1].items) {
    if (c.kind != TcgValue::Name || c.items[0].kind != TcgValue::Uint || c.items[1].kind != TcgValue::Uint ||
        c.items[1].uint > 1)
      return refuse(opal_status::kInvalidParameter, "column value");
    if (c.items[0].uint == 7) rd = c.items[1].uint == 1;
    else if (c.items[0].uint == 8) wr = c.items[1].uint == 1;
    else return refuse(opal_status::kInvalidParameter, "column not served");
  }
  if (!session_->write || !session_->admin1) return refuse(opal_status::kNotAuthorized, "session may not set");
  // The faults come after the parameter and permission checks, so they affect a Set that would
  // otherwise have succeeded.
  if (faults_.refuse_set) return refuse(opal_status::kNotAuthorized, "fault: refuse Set");
  if (faults_.set_status && *faults_.set_status != opal_status::kSuccess)
    return refuse(*faults_.set_status, "fault: Set status");
  if (rd) cfg_.read_locked = *rd;
  if (wr) cfg_.write_locked = *wr;
  answer_status_locked(e, opal_status::kSuccess);
}

}  // namespace kxsim
