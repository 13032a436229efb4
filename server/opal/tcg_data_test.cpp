/*
 * Pins the exact bytes of encoded atoms, lists and framed commands, and checks what the decoders
 * accept and refuse. Expected streams are written as hex text, turned into bytes by hex() and
 * compared through to_hex(), so a mismatch prints readably. Decoder tests wrap token bytes with
 * frame() and hand them to the response classes. The malformed cases patch or shorten such frames
 * and expect status FAIL.
 */
#include "server/opal/tcg_data.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/opal/opal_device.h"
#include "server/opal/opal_test_util.h"
#include "server/opal/opal_uids.h"

namespace {

using namespace opal_test;

// Compares the bytes written with size() on each call, so the tests using it also check that the
// two agree, which containers depend on when they test their room.
Bytes encode(const COpalData& d, uint32_t room = 256) {
  Bytes b(room, 0xEE);
  uint32_t n = d.serialize(b.data(), room);
  EXPECT_EQ(n, d.size());
  b.resize(n);
  return b;
}

// Takes the command by non-const reference because serialize() stores the padding and total length
// in it; tests read padding_length() afterwards.
Bytes encode_frame(COpalCommand& c) {
  Bytes b(4096, 0);
  uint32_t n = c.serialize(b.data(), 4096);
  b.resize(n);
  return b;
}

// Takes the value over, so nested structures can be built in one expression.
std::unique_ptr<COpalData> pair(uint8_t name, std::unique_ptr<COpalData> v) {
  return std::make_unique<COpalNamePair>(COpalDataAtom::u8(name), std::move(v));
}
std::unique_ptr<COpalData> tiny(uint8_t v) { return std::make_unique<COpalDataAtom>(COpalDataAtom::u8(v)); }

TEST(TcgEncoding, AtomsEncodeInTheirShortestAgreedForms) {
  // Holds 01 to 20 hex, so a shifted or reversed copy shows up in the comparison.
  Bytes b32(32);
  for (int i = 0; i < 32; ++i) b32[i] = uint8_t(i + 1);
  const OpalUid& locking_sp = *opal_object_uid(OPAL_LOCKINGSP);
  // The lengths sit on the borders of the forms: 15 and 16 bytes part short from medium, 32 is the
  // largest value, and 0 and 33 fall just outside.
  struct Case {
    const char* what;
    COpalDataAtom atom;
    std::string bytes;
  } cases[] = {
      {"1-byte integer 7 is a tiny atom", COpalDataAtom::u8(7), "07"},
      {"4-byte integer 257", COpalDataAtom::u32(257), "84 00 00 01 01"},
      {"8-byte UID", COpalDataAtom(locking_sp), "A8 00 00 02 05 00 00 00 02"},
      {"1-byte string", COpalDataAtom::bytes(b32.data(), 1), "A1 01"},
      {"15-byte string, short form", COpalDataAtom::bytes(b32.data(), 15),
       "AF 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
      {"16-byte string, medium form", COpalDataAtom::bytes(b32.data(), 16),
       "D0 10 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
      {"32-byte string", COpalDataAtom::bytes(b32.data(), 32),
       "D0 20 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20"},
      {"empty string leaves the atom empty", COpalDataAtom::bytes(b32.data(), 0), ""},
      {"33 bytes leave the atom empty", COpalDataAtom::bytes(b32.data(), 33), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(encode(c.atom)), to_hex(hex(c.bytes))) << c.what;
}

TEST(TcgEncoding, TooLittleRoomWritesNothing) {
  // The 0xEE filler shows whether a refused call wrote something before it gave up.
  Bytes b(8, 0xEE);
  EXPECT_EQ(COpalDataAtom::u8(7).serialize(b.data(), 1), 0u);  // header and value are asked for
  // Four value bytes and one header byte need 5, one more than offered.
  EXPECT_EQ(COpalDataAtom::u32(1).serialize(b.data(), 4), 0u);
  COpalList l;
  l.add(tiny(1));
  // The list needs three bytes, F0 01 F1.
  EXPECT_EQ(l.serialize(b.data(), 2), 0u);
  EXPECT_EQ(b, Bytes(8, 0xEE));
  CCmdEndSession end(0x7FE, 257, 4097);
  // One byte less than the 60 this frame takes.
  Bytes f(59, 0xEE);
  EXPECT_EQ(end.serialize(f.data(), 59), 0u);
  EXPECT_EQ(f, Bytes(59, 0xEE));
}

TEST(TcgEncoding, NamePairsAndListsNest) {
  auto values = std::make_unique<COpalList>();
  values->add(pair(7, tiny(0)));
  values->add(pair(8, tiny(0)));
  COpalNamePair p(COpalDataAtom::u8(1), std::move(values));
  // From the inside out: two pairs of 4 bytes make a list of 10, and the outer pair adds its name
  // and two markers for 13.
  EXPECT_EQ(to_hex(encode(p)), "F2 01 F0 F2 07 00 F3 F2 08 00 F3 F1 F3");

  // A deep copy encodes the same and owns its own elements.
  auto copy = opal_copy(p);
  // Stops the test on null, since the next line dereferences the copy.
  ASSERT_TRUE(copy);
  EXPECT_EQ(encode(*copy), encode(p));
  // Derives from COpalList but is not exactly one, so it is refused rather than copied as a plain
  // list.
  EXPECT_FALSE(opal_copy(COpalMethodStatus()));
  EXPECT_FALSE(opal_copy(COpalCmdPayload()));

  // A pair without a name is its value alone.
  COpalNamePair anon(COpalDataAtom(), COpalDataAtom::u32(5));
  EXPECT_EQ(to_hex(encode(anon)), "84 00 00 00 05");
}

TEST(TcgFraming, EndOfSessionIsSixtyBytes) {
  CCmdEndSession end(0x07FE, 257, 4097);
  Bytes f = encode_frame(end);
  ASSERT_EQ(f.size(), 60u);
  EXPECT_EQ(end.padding_length(), 3u);
  // The command is built with host number 257 before TPer number 4097, but the Packet header
  // carries the TPer number first: 00001001, then 00000101.
  EXPECT_EQ(to_hex(f),
            to_hex(hex("00000000 07FE 0000 00000000 00000000 00000028"   // ComPacket, length 40
                       "00001001 00000101 00000000 0000 0000 00000000 00000010"  // Packet, length 16
                       "000000000000 0000 00000001"  // SubPacket, length 1
                       "FA 000000")));
}

TEST(TcgFraming, StartSessionCarriesChallengeAndAuthority) {
  Bytes challenge(32);
  for (int i = 0; i < 32; ++i) challenge[i] = uint8_t(0xC0 + i);
  CCmdStartSession with(0x07FE, 257, OPAL_LOCKINGSP, OPAL_ADMIN1, 1, challenge.data());
  Bytes f = encode_frame(with);
  const std::string body =
      "F8 A8 00000000000000FF A8 000000000000FF02 F0"
      " 84 00000101 A8 0000020500000002 01"
      " F2 00 D0 20 C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF F3"
      " F2 03 A8 0000000900010001 F3"
      " F1 F9 F0 00 00 00 F1";
  // The lengths build on each other: the body is 91 bytes (5B), 12 + 91 = 103 rounds up to 104
  // (68), and 24 more make 128 (80). Both session numbers in the header are 0; the host number 257
  // travels as the first parameter.
  Bytes expect = hex("00000000 07FE 0000 00000000 00000000 00000080"
                     "00000000 00000000 00000000 0000 0000 00000000 00000068"
                     "000000000000 0000 0000005B") ;
  Bytes b = hex(body);
  expect.insert(expect.end(), b.begin(), b.end());
  expect.push_back(0);  // padding to the Packet's multiple of four
  EXPECT_EQ(to_hex(f), to_hex(expect));
  EXPECT_EQ(f.size(), 148u);

  // Without a password: no HostChallenge, Admin1 still signs.
  CCmdStartSession without(0x07FE, 257, OPAL_LOCKINGSP, OPAL_ADMIN1, 1, nullptr);
  Bytes g = encode_frame(without);
  // The challenge pair takes 37 bytes: two markers, its name, the D0 20 header and 32 value bytes.
  // Without it the body shrinks from 91 to 54, and the slice stops there to leave out the padding.
  EXPECT_EQ(to_hex(Bytes(g.begin() + 56, g.begin() + 56 + 54)),
            to_hex(hex("F8 A8 00000000000000FF A8 000000000000FF02 F0 84 00000101 A8 0000020500000002 01"
                       " F2 03 A8 0000000900010001 F3 F1 F9 F0 00 00 00 F1")));
}

TEST(TcgFraming, SetClearsBothLocksOfTheGlobalRange) {
  CLockGlobalRange set(0x07FE, 257, 4097);
  Bytes f = encode_frame(set);
  // The body is 40 bytes, and 12 + 40 = 52 is already a multiple of four, so no padding follows
  // and the frame is 52 + 44 = 96 bytes.
  ASSERT_EQ(f.size(), 96u);
  EXPECT_EQ(set.padding_length(), 0u);
  EXPECT_EQ(to_hex(Bytes(f.begin() + 20, f.begin() + 28)), "00 00 10 01 00 00 01 01");
  EXPECT_EQ(to_hex(Bytes(f.begin() + 56, f.end())),
            to_hex(hex("F8 A8 0000080200000001 A8 0000000600000017"
                       " F0 F2 01 F0 F2 07 00 F3 F2 08 00 F3 F1 F3 F1 F9 F0 00 00 00 F1")));
}

TEST(TcgDecoding, MethodStatusAndSessionNumber) {
  // The temporary frame lives until the end of this statement. That is enough, because the
  // constructor parses at once and the response keeps its own copy.
  COpalMethodResp ok(frame(hex("F0 F1 F9 F0 00 00 00 F1")).data(), 4096);
  EXPECT_EQ(ok.status(), 0);
  COpalMethodResp refused(frame(hex("F0 F1 F9 F0 01 00 00 F1")).data(), 4096);
  EXPECT_EQ(refused.status(), 1);
  // F0 stands where EndOfData is expected, so the status list behind it is not read although it
  // says 0.
  COpalMethodResp no_eod(frame(hex("F0 F1 F0 00 00 00 F1")).data(), 4096);
  EXPECT_EQ(no_eod.status(), kOpalStatusFail);

  COpalSessionResp sync(
      frame(hex("F8 A8 00000000000000FF A8 000000000000FF03 F0 84 00000101 84 00001001 F1 F9 F0 00 00 00 F1"))
          .data(),
      4096);
  EXPECT_EQ(sync.status(), 0);
  EXPECT_EQ(sync.tper_session_number(257), 4097u);

  // Every element equal to the host number: 0. Byte strings of one byte and
  // narrow integers count; lists do not.
  COpalSessionResp same(frame(hex("F8 A8 00000000000000FF A8 000000000000FF03 F0 84 00000101 F1 F9 F0 00 00 00 F1"))
                            .data(),
                        4096);
  EXPECT_EQ(same.tper_session_number(257), 0u);
  COpalSessionResp mixed(
      frame(hex("F8 A8 00000000000000FF A8 000000000000FF03 F0 F0 05 F1 82 0101 A1 2A F1 F9 F0 00 00 00 F1")).data(),
      4096);
  // The list comes first and leaves the result at 0, 82 0101 equals the host number 257 and is
  // passed over, and A1 2A gives 42 as the last differing value.
  EXPECT_EQ(mixed.tper_session_number(257), 42u);
  COpalSessionResp wide(
      frame(hex("F8 A8 00000000000000FF A8 000000000000FF03 F0 84 00000101 89 000000000000001001 F1 F9 F0 00 00 00 F1"))
          .data(),
      4096);
  // The call itself decodes, as 89 is a well-formed integer of nine bytes; it is just too wide to
  // serve as a session number.
  EXPECT_EQ(wide.status(), 0);
  EXPECT_FALSE(wide.tper_session_number(257).has_value());
}

// Answers whose lengths disagree with what was received, or whose tokens run
// out, are unreadable: status FAIL, and nothing read past the bytes given
// (each case sits at the very end of a heap buffer of exactly its length).
TEST(TcgDecoding, MalformedResponsesAreFailedCalls) {
  const Bytes ok_method = hex("F0 F1 F9 F0 00 00 00 F1");
  const Bytes ok_sync = hex("F8 A8 00000000000000FF A8 000000000000FF03 F0 84 00000101 84 00001001 F1 F9 F0 00 00 00 F1");
  // Takes the frame by value, so the caller's bytes stay as they were. The offsets used below, 16,
  // 40 and 52, are the Length fields of ComPacket, Packet and SubPacket.
  auto with = [](Bytes f, size_t off, uint32_t v) {
    put_be32(f, off, v);
    return f;
  };
  // Frames of their exact size: the decoder has nothing beyond them to read.
  auto fx = [](const Bytes& payload) { return frame(payload, 0); };
  auto cut = [](Bytes f, size_t n) {
    f.resize(n);
    return f;
  };
  // Several cases miss a limit by one: 4096 - 20 + 1 claims 4097 bytes of 4096, a length of 35
  // makes 55 where the headers need 56, and D0 21 announces 33 bytes. A SubPacket Length of 6
  // hides the last two bytes of the status list, although they are still in the buffer.
  struct Case {
    const char* what;
    Bytes bytes;
    bool session;  // decode as the answer to StartSession
  } cases[] = {
      {"empty", {}, false},
      {"shorter than the ComPacket header", Bytes(19, 0), false},
      {"ComPacket Length 0", Bytes(4096, 0), false},
      {"ComPacket Length past the buffer", with(frame(ok_method), 16, 4096 - 20 + 1), false},
      {"ComPacket Length all ones", with(fx(ok_method), 16, 0xFFFFFFFF), false},
      {"ComPacket Length below the headers", with(fx(ok_method), 16, 35), false},
      {"frame cut inside the headers", cut(fx(ok_method), 40), false},
      {"Packet Length past the ComPacket", with(fx(ok_method), 40, 0x1000), false},
      {"SubPacket Length past the Packet", with(fx(ok_method), 52, 0x100), false},
      {"SubPacket Length all ones", with(fx(ok_method), 52, 0xFFFFFFFF), false},
      {"status list cut by the SubPacket Length", with(fx(ok_method), 52, 6), false},
      {"result list without EndList", fx(hex("F0 00 00 00")), false},
      {"status list without EndList", fx(hex("F0 F1 F9 F0 00 00 00")), false},
      {"empty status list", fx(hex("F0 F1 F9 F0 F1")), false},
      {"EndOfData as last byte", fx(hex("F0 F1 F9")), false},
      {"integer atom running past the payload", fx(hex("F0 88 0000 F1")), false},
      {"byte string longer than 32 bytes", fx(hex("F0 D0 21 " + std::string(66, '0') + " F1 F9 F0 00 00 00 F1")),
       false},
      {"short byte string of 47 bytes", fx(hex("F0 CF " + std::string(94, '0') + " F1 F9 F0 00 00 00 F1")), false},
      {"medium atom without its length byte", fx(hex("F0 D0")), false},
      {"name pair without EndName", fx(hex("F0 F2 01 02 F1 F9 F0 00 00 00 F1")), false},
      {"nesting deeper than any answer", fx(Bytes(200, 0xF0)), false},
      {"EndOfSession instead of an answer", fx(hex("FA")), false},
      {"SyncSession cut before its status", fx(cut(ok_sync, ok_sync.size() - 6)), true},
      {"SyncSession without Call", fx(Bytes(ok_sync.begin() + 1, ok_sync.end())), true},
      {"SyncSession parameters without EndList", fx(hex("F8 A8 00000000000000FF A8 000000000000FF03 F0 84 00000101")), true},
      {"SyncSession ComPacket past the buffer", with(fx(ok_sync), 16, 5000), true},
  };
  for (const auto& c : cases) {
    // An exact-size copy, so that any read past it is a heap overflow.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size() ? c.bytes.size() : 1]);
    if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    // The empty case passes a null pointer and so reaches the decoder's null test as well.
    const uint8_t* p = c.bytes.empty() ? nullptr : exact.get();
    uint32_t n = uint32_t(c.bytes.size());
    if (c.session) {
      COpalSessionResp r(p, n);
      EXPECT_EQ(r.status(), kOpalStatusFail) << c.what;
    } else {
      COpalMethodResp r(p, n);
      EXPECT_EQ(r.status(), kOpalStatusFail) << c.what;
      // A result list may have been read before the status failed, so this checks that it was
      // dropped again.
      EXPECT_EQ(r.results().count(), 0u) << c.what;
    }
  }
  // The well-formed ones, as a check on the table itself.
  EXPECT_EQ(COpalMethodResp(frame(ok_method).data(), 4096).status(), 0);
  EXPECT_EQ(COpalSessionResp(frame(ok_sync).data(), 4096).status(), 0);
}

TEST(TcgDecoding, AtomsFollowTheirHeaderByte) {
  // The kind column shows how forms are folded together: 05 and 80 are both tiny atoms of kind
  // 0x81, and D0 02 arrives in medium form but gets the short kind 0xA2.
  struct Case {
    std::string bytes;
    uint32_t used;
    uint16_t kind;
    uint64_t value;
  } cases[] = {
      {"05", 1, 0x81, 5},
      {"80", 1, 0x81, 0x80},
      {"82 01 02", 3, 0x82, 0x0102},
      {"84 00 00 10 01", 5, 0x84, 4097},
      {"88 01 02 03 04 05 06 07 08", 9, 0x88, 0x0102030405060708ull},
      {"8B 00 00 00 00 00 00 00 00 00 00 07", 12, 0x8B, 0},  // wider than 10 bytes: read as 0
      {"A3 41 42 43", 4, 0xA3, 0},
      {"D0 02 41 42", 4, 0xA2, 0},
  };
  for (const auto& c : cases) {
    Bytes b = hex(c.bytes);
    COpalDataAtom a;
    EXPECT_EQ(a.parse(b.data(), uint32_t(b.size())), c.used) << c.bytes;
    EXPECT_EQ(a.kind, c.kind) << c.bytes;
    // Byte strings have no number, so their 0 in the value column is not compared.
    if (a.is_integer()) {
      EXPECT_EQ(a.as_u64(), c.value) << c.bytes;
    }
    // One byte fewer is unreadable.
    if (c.used > 1) {
      // A fresh atom gets the same bytes with avail one short, so the refusal must come from the
      // length check and not from missing data.
      EXPECT_EQ(COpalDataAtom().parse(b.data(), c.used - 1), 0u) << c.bytes;
    }
  }
}

}  // namespace
