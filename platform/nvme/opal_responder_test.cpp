/*
 * Plays the host against a simulated Opal drive: it sends framed token streams, reads the answers
 * back and checks bytes, locking state and journal. Payloads are spaced hex text, which hex()
 * turns into bytes and frame() wraps into a full send buffer. The fixture builds a new responder
 * for each test, so sessions, faults and journals don't carry over. Answers queue up, so a test
 * has to read one before it can look at the next.
 */
#include "platform/nvme/opal_responder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kxsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Pairs up hex digits of either case and skips white space: hi holds the first digit of a pair, or
// -1 between pairs. "C0" gives 12, then 12 << 4 | 0 = 0xC0. An odd last digit is dropped, and
// other characters are not checked.
Bytes hex(const std::string& s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) hi = v;
    else out.push_back(uint8_t(hi << 4 | v)), hi = -1;
  }
  return out;
}
void be32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t be32(const Bytes& b, size_t off) {
  return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}

// A host frame as a 4096-byte send buffer.
Bytes frame(const std::string& payload_hex, uint32_t tsn = 0, uint32_t hsn = 0) {
  // The headers take 20 + 24 + 12 = 56 bytes, which puts the ComPacket Length at 16, the Packet
  // Length at 40, the SubPacket Length at 52 and the payload at 56; the tests index by these.
  Bytes f = tcg_frame(0x07FE, tsn, hsn, hex(payload_hex));
  f.resize(4096, 0);
  return f;
}

const std::string kPin = "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF";
// The D0 20 before the PIN announces 32 bytes, so pin must be 64 hex digits. The host session
// 00000101 is the 257 that later frames carry.
std::string start_session(const std::string& pin) {
  return "F8 A8 00000000000000FF A8 000000000000FF02 F0 84 00000101 A8 0000020500000002 01"
         " F2 00 D0 20 " + pin + " F3 F2 03 A8 0000000900010001 F3 F1 F9 F0 00 00 00 F1";
}
// Writes 0 to columns 7 and 8, ReadLocked and WriteLocked. The payload is 40 bytes long, which the
// off-by-one case below depends on.
const std::string kSet =
    "F8 A8 0000080200000001 A8 0000000600000017 F0 F2 01 F0 F2 07 00 F3 F2 08 00 F3 F1 F3 F1 F9 F0 00 00 00 F1";

struct Responder : ::testing::Test {
  std::shared_ptr<NvmeOpalResponder> r;
  void SetUp() override {
    NvmeOpalConfig c;
    c.admin1_pin = hex(kPin);
    r = std::make_shared<NvmeOpalResponder>(c);
  }
  Bytes answer() {
    // The 0xEE fill tells bytes the responder wrote from bytes it left alone.
    Bytes out(4096, 0xEE);
    EXPECT_TRUE(r->recv(1, 0x07FE, out.data(), 4096));
    return out;
  }
  // The answer's payload (SubPacket data).
  Bytes payload() {
    Bytes a = answer();
    uint32_t n = be32(a, 52);
    // The cap of 4040 is 4096 - 56, so a SubPacket Length larger than the buffer can't run the
    // copy past its end.
    return Bytes(a.begin() + 56, a.begin() + 56 + std::min<uint32_t>(n, 4040));
  }
};

TEST_F(Responder, DiscoveryReportsFeaturesAndLocking) {
  Bytes d(2048, 0);
  ASSERT_TRUE(r->recv(1, 1, d.data(), 2048));
  // The length field leaves out its own four bytes: 48 header + 16 TPer + 16 locking + 20 Opal - 4
  // = 96.
  EXPECT_EQ(be32(d, 0), 48u + 16 + 16 + 20 - 4);
  EXPECT_EQ(Bytes(d.begin() + 48, d.begin() + 53), hex("0001 10 0C 11"));       // TPer
  EXPECT_EQ(Bytes(d.begin() + 64, d.begin() + 69), hex("0002 10 0C 0F"));       // locked
  EXPECT_EQ(Bytes(d.begin() + 80, d.begin() + 88), hex("0203 10 10 07FE 0001"));  // Opal 2.0

  NvmeOpalConfig c;
  c.locking_enabled = false;
  c.geometry = true;
  c.sscs = {{0x0200, 0x1000, 1}, {0x0100, 0x0800, 2}, {0x0302, 0x2000, 1}};
  r->set_config(c);
  d = r->discovery_bytes();
  std::vector<uint16_t> codes;
  // Byte 3 of a descriptor is its length without the 4-byte head, so 0x0C steps 16 bytes and 0x10
  // steps 20.
  for (size_t pos = 48; pos + 4 <= d.size(); pos += 4 + d[pos + 3]) codes.push_back(uint16_t(d[pos] << 8 | d[pos + 1]));
  // The SSCs were configured as 0200, 0100, 0302, yet they must come out in ascending code order.
  EXPECT_EQ(codes, (std::vector<uint16_t>{1, 2, 3, 0x0100, 0x0200, 0x0302}));
  EXPECT_EQ(d[68], 0x09);  // supported, media encryption; not enabled, not locked
  // The config still has read_locked at its default of true; with locking disabled it must have no
  // effect.
  EXPECT_FALSE(r->read_locked());
}

TEST_F(Responder, SessionUnlocksTheGlobalRange) {
  EXPECT_TRUE(r->read_locked());
  EXPECT_TRUE(r->write_locked());
  ASSERT_TRUE(r->send(1, 0x07FE, frame(start_session(kPin))));
  EXPECT_EQ(payload(), hex("F8 A8 00000000000000FF A8 000000000000FF03 F0 84 00000101 84 00001001 F1 F9 F0 00 00 00 F1"));
  EXPECT_TRUE(r->session_open());

  ASSERT_TRUE(r->send(1, 0x07FE, frame(kSet, 0x1001, 257)));
  Bytes a = answer();
  EXPECT_EQ(be32(a, 20), 0x1001u);
  EXPECT_EQ(be32(a, 24), 257u);
  EXPECT_EQ(Bytes(a.begin() + 56, a.begin() + 64), hex("F0 F1 F9 F0 00 00 00 F1"));
  EXPECT_FALSE(r->read_locked());
  EXPECT_FALSE(r->write_locked());

  ASSERT_TRUE(r->send(1, 0x07FE, frame("FA", 0x1001, 257)));
  EXPECT_EQ(payload(), hex("FA"));
  EXPECT_FALSE(r->session_open());
  // Nothing more to say: an empty ComPacket.
  EXPECT_EQ(be32(answer(), 16), 0u);

  auto j = r->journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].call, OpalCall::StartSession);
  EXPECT_EQ(j[1].call, OpalCall::Set);
  EXPECT_EQ(j[2].call, OpalCall::EndOfSession);
  // 91 payload bytes behind 56 header bytes make 147, padded to 148; the zeros that fill up the
  // send buffer are not journaled.
  EXPECT_EQ(j[0].frame.size(), 148u);
}

TEST_F(Responder, RefusalsAndFaults) {
  std::string wrong = kPin;
  wrong[0] = 'D';
  ASSERT_TRUE(r->send(1, 0x07FE, frame(start_session(wrong))));
  EXPECT_EQ(payload(), hex("F8 A8 00000000000000FF A8 000000000000FF03 F0 F1 F9 F0 01 00 00 F1"));
  EXPECT_FALSE(r->session_open());

  NvmeOpalFaults f;
  f.refuse_set = true;
  r->set_faults(f);
  ASSERT_TRUE(r->send(1, 0x07FE, frame(start_session(kPin))));
  // Takes the StartSession answer off the queue, or payload() below would return it in place of
  // the Set answer.
  answer();
  // 0x1001 still fits because the refused StartSession above used up no session number.
  ASSERT_TRUE(r->send(1, 0x07FE, frame(kSet, 0x1001, 257)));
  EXPECT_EQ(payload(), hex("F0 F1 F9 F0 01 00 00 F1"));
  EXPECT_TRUE(r->read_locked());
  // A Set for another session is dropped.
  ASSERT_TRUE(r->send(1, 0x07FE, frame(kSet, 0x1002, 257)));
  EXPECT_EQ(be32(answer(), 16), 0u);

  f = {};
  f.fail_sends = 1;
  f.truncate_answer = OpalCall::EndOfSession;
  f.truncate_to = 60;
  f.oversize_answer = OpalCall::EndOfSession;
  r->set_faults(f);
  EXPECT_FALSE(r->send(1, 0x07FE, frame("FA", 0x1001, 257)));
  ASSERT_TRUE(r->send(1, 0x07FE, frame("FA", 0x1001, 257)));
  Bytes a = answer();
  // The Length counts what follows the 20-byte ComPacket header, so 4076 would just fill the
  // buffer and 4077 is claimed.
  EXPECT_EQ(be32(a, 16), 4096u - 20 + 1);  // claims one byte past the buffer
  EXPECT_EQ(a[56], 0xFA);
  EXPECT_EQ(a[60], 0x00);                  // cut after 60 bytes
  EXPECT_FALSE(r->send(2, 0x07FE, frame("FA")));  // another protocol
  EXPECT_FALSE(r->send(1, 0x0800, frame("FA")));  // an unknown ComID
}

TEST_F(Responder, MalformedFramesAreJournaledAndUnanswered) {
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"too short", Bytes(40, 0)},
      {"ComPacket Length past the buffer",
       [] { Bytes f = frame("FA"); be32(f, 16, 5000); return f; }()},
      {"Packet Length not filling the ComPacket", [] { Bytes f = frame("FA"); be32(f, 40, 20); return f; }()},
      {"SubPacket Length off by one", [] { Bytes f = frame(kSet, 0x1001, 257); be32(f, 52, 39); return f; }()},
      {"non-zero padding", [] { Bytes f = frame("FA"); f[57] = 1; return f; }()},
      {"trailing bytes after the status list", frame(kSet + " 00")},
      {"truncated call", frame(kSet.substr(0, 60))},
      {"short atom running past the data", frame("F8 A8 0000")},
  };
  // A malformed frame is still a successful transfer: send returns true and the problem shows only
  // in the journal. Clearing the journal first makes each case's entry the only one.
  for (const auto& c : cases) {
    r->clear_journal();
    ASSERT_TRUE(r->send(1, 0x07FE, c.bytes)) << c.what;
    auto j = r->journal();
    ASSERT_EQ(j.size(), 1u) << c.what;
    EXPECT_EQ(j[0].call, OpalCall::Malformed) << c.what << ": " << j[0].note;
    EXPECT_EQ(be32(answer(), 16), 0u) << c.what;
  }
}

TEST(OpalGatedStore, LockedMediaRefusesTransfers) {
  auto r = std::make_shared<NvmeOpalResponder>();
  auto s = make_opal_gated_store(make_null_store(1 << 20), r);
  uint8_t b[512] = {};
  iovec v[2] = {{b, 256}, {b + 256, 256}};
  // Every form of transfer, plain and vectored, is gated.
  auto transfers = [&] {
    return std::vector<bool>{s->read(0, b, 512), s->readv(0, v, 2), s->write(0, b, 512), s->writev(0, v, 2),
                             s->discard(0, 512)};
  };
  EXPECT_EQ(transfers(), (std::vector<bool>{false, false, false, false, false}));
  r->set_global_range_locked(false, true);
  EXPECT_EQ(transfers(), (std::vector<bool>{true, true, false, false, false}));
  r->set_global_range_locked(false, false);
  EXPECT_EQ(transfers(), (std::vector<bool>{true, true, true, true, true}));
}

TEST(TcgDecodeValue, CoreAtomForms) {
  TcgValue v;
  Bytes b = hex("C0 03 414243");  // medium atom holding a 3-byte integer
  EXPECT_EQ(tcg_decode_value(b.data(), b.size(), &v), 5u);
  EXPECT_EQ(v.uint, 0x414243u);
  b = hex("D0 02 4142");
  EXPECT_EQ(tcg_decode_value(b.data(), b.size(), &v), 4u);
  EXPECT_EQ(v.bytes, hex("4142"));
  b = hex("E2 000002 4142");
  EXPECT_EQ(tcg_decode_value(b.data(), b.size(), &v), 6u);
  EXPECT_EQ(v.kind, TcgValue::Bytes);
  b = hex("F2 01 F0 05 F1 F3");
  EXPECT_EQ(tcg_decode_value(b.data(), b.size(), &v), 6u);
  EXPECT_EQ(v.kind, TcgValue::Name);
  // A list without its F1 end token is unreadable, as is an atom that promises five bytes and
  // holds one.
  b = hex("F0 05");
  EXPECT_EQ(tcg_decode_value(b.data(), b.size(), &v), 0u);
  b = hex("D0 05 41");
  EXPECT_EQ(tcg_decode_value(b.data(), b.size(), &v), 0u);
}

// The PIN agrees with an independent PBKDF2-HMAC-SHA1 over the blank-padded serial.
TEST(OpalPinFromPassword, SaltIsTheSerialBlankPaddedTo20Bytes) {
  struct Case {
    std::string password, serial, pin_hex;
  } cases[] = {
      {"kovex-test-key", "SERIAL-A", "2afaa8cc0a6acbd8076f1aefb2be388ccbe2c28aacbe7365ea894b12b1a0a6cc"},
      // Only the first 20 bytes of a longer serial are the drive's.
      {"pw", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ca8e98b421e3a5ffbf80375bdb123700b03c67236977e6fb6245d228c74a56cb"},
      {"pw", "ABCDEFGHIJKLMNOPQRST", "ca8e98b421e3a5ffbf80375bdb123700b03c67236977e6fb6245d228c74a56cb"},
      {"pw", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(opal_pin_from_password(c.password, c.serial), hex(c.pin_hex)) << c.serial;
}

}  // namespace
}  // namespace kxsim
