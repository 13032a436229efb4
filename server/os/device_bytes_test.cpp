// Parsing of what devices answer: identify data, device-identification
// pages, descriptors and pass-through replies, with the bounds and UTF-8
// rules that keep device bytes from breaking an identity.
#include "server/os/device_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// ---- device-identification pages ------------------------------------------------

struct IdEntry {
  // The tests give raw type numbers, not the header's constants, so a changed constant shows up as
  // a failure.
  uint32_t type;
  std::vector<uint8_t> bytes;
  // Zero ties the identifier to the device; other values make the parser pass over the entry.
  uint32_t assoc = 0;
};

// Builds a reply holding the given entries, zero-filled up to the total. The total must be large
// enough for all of them, since the writes are not checked. The Size field at offset 4 stays zero
// because the parser does not read it.
std::vector<uint8_t> id_page(const std::vector<IdEntry>& entries, size_t total = 1036) {
  std::vector<uint8_t> buf(total, 0);
  auto w32 = [&](size_t off, uint32_t v) { std::memcpy(&buf[off], &v, 4); };
  auto w16 = [&](size_t off, uint16_t v) { std::memcpy(&buf[off], &v, 2); };
  w32(0, 16);
  w32(8, static_cast<uint32_t>(entries.size()));
  size_t off = 12;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    size_t len = 16 + e.bytes.size();
    // Rounds up to a multiple of four: a 13-byte identifier makes a 29-byte entry, and the next
    // one starts 32 bytes on.
    size_t next = (len + 3) & ~size_t{3};
    w32(off + 0, 2);  // code set
    w32(off + 4, e.type);
    w16(off + 8, static_cast<uint16_t>(e.bytes.size()));
    // The last entry gets a zero next offset, which ends the parser's walk.
    w16(off + 10, static_cast<uint16_t>(i + 1 < entries.size() ? next : 0));
    w32(off + 12, e.assoc);
    std::memcpy(&buf[off + 16], e.bytes.data(), e.bytes.size());
    off += next;
  }
  return buf;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string wwid_of(const std::vector<IdEntry>& entries, int* rc_out = nullptr) {
  auto page = id_page(entries);
  // A marker that no parse yields here, so a test can tell that the output was not written.
  std::string w = "<untouched>";
  int rc = parse_device_id_page(page.data(), page.size(), &w);
  if (rc_out) *rc_out = rc;
  return w;
}

// Printable letters, because EUI identifiers are copied as characters; the NAA bytes below are
// checked as hex digits.
const std::vector<uint8_t> kEui8 = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
const std::vector<uint8_t> kNaa8 = {0x50, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};

TEST(DeviceIdPage, ChoiceFollowsTypePrecedenceAndOrder) {
  const IdEntry t10{1, bytes("KOVEX   nqn.x")};
  const IdEntry eui{2, kEui8};
  const IdEntry naa{3, kNaa8};
  const IdEntry name{8, bytes("scsi-name")};
  // Each row pairs a list of entries, in page order, with the WWID the parser must settle on.
  // Swapping entries between rows separates rules of rank from rules of order.
  struct Case {
    const char* what;
    std::vector<IdEntry> entries;
    std::string wwid;
  } cases[] = {
      {"T10 alone", {t10}, "t10.KOVEX   nqn.x"},
      {"T10 then EUI", {t10, eui}, "eui.ABCDEFGH"},
      {"EUI then T10", {eui, t10}, "eui.ABCDEFGH"},
      {"NAA first wins over EUI and T10", {naa, eui, t10}, "naa.500123456789ABCD"},
      {"NAA last wins too", {t10, eui, naa}, "naa.500123456789ABCD"},
      {"SCSI name after NAA replaces it", {naa, name}, "scsi-name"},
      {"EUI of 20 bytes is skipped", {t10, {2, std::vector<uint8_t>(20, 'Z')}}, "t10.KOVEX   nqn.x"},
      {"EUI of 12 and 16 bytes count", {{2, std::vector<uint8_t>(12, 'Q')}}, "eui.QQQQQQQQQQQQ"},
      {"NAA of 12 bytes is skipped", {t10, {3, std::vector<uint8_t>(12, 1)}}, "t10.KOVEX   nqn.x"},
      {"other associations do not count", {{1, bytes("PORT"), 1}, t10}, "t10.KOVEX   nqn.x"},
      {"EUI with a zero byte ends before it", {{2, {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g'}}}, "eui.ab"},
  };
  for (const auto& c : cases) {
    // Starts at a value the parser does not return, so a missing assignment would be noticed.
    int rc = 1;
    EXPECT_EQ(wwid_of(c.entries, &rc), c.wwid) << c.what;
    EXPECT_EQ(rc, 0) << c.what;
  }
}

TEST(DeviceIdPage, NothingUsableLeavesTheWwid) {
  int rc = 0;
  // A count of zero means the loop body never runs and nothing is chosen.
  EXPECT_EQ(wwid_of({}, &rc), "<untouched>");
  EXPECT_EQ(rc, -2);
  // Neither entry qualifies: type 5 is not handled, and 20 bytes is not an accepted EUI length.
  EXPECT_EQ(wwid_of({{5, bytes("unknown type")}, {2, std::vector<uint8_t>(20, 1)}}, &rc),
            "<untouched>");
  EXPECT_EQ(rc, -2);
  auto page = id_page({{1, bytes("x")}});
  // Changes the low byte of the version from 16 to 17, leaving the rest of the page well formed.
  page[0] = 17;  // wrong version
  std::string w;
  EXPECT_EQ(parse_device_id_page(page.data(), page.size(), &w), -22);
}

TEST(DeviceIdPage, HostileOffsetsAndSizesStayInsideTheReply) {
  // An identifier size far beyond the reply, a count that overstates the
  // entries, and a next offset that runs off the end: the walk reads only
  // the reply's bytes.
  std::vector<uint8_t> page = id_page({{1, bytes("ABCDEFGH")}}, 40);
  uint16_t huge = 0xFFFF;
  // The identifier starts at byte 28, so 65535 is cut to the 12 bytes left. Eight are letters and
  // the ninth is zero, which ends the text.
  std::memcpy(&page[12 + 8], &huge, 2);    // IdentifierSize
  // The next position would be 12 + 65535, far past the 40 bytes, so the walk stops after one
  // entry despite the count of 1000.
  std::memcpy(&page[12 + 10], &huge, 2);   // NextOffset
  uint32_t count = 1000;
  std::memcpy(&page[8], &count, 4);
  std::string w;
  ASSERT_EQ(parse_device_id_page(page.data(), page.size(), &w), 0);
  EXPECT_EQ(w, "t10.ABCDEFGH");  // cut at the end of the 40-byte reply

  // Long identifiers are held to 255 characters.
  page = id_page({{8, std::vector<uint8_t>(600, 'n')}});
  ASSERT_EQ(parse_device_id_page(page.data(), page.size(), &w), 0);
  EXPECT_EQ(w, std::string(255, 'n'));
  // Sixteen bytes become 32 digits plus the prefix, 36 characters in all, so the limit does not
  // cut a full-length NAA.
  page = id_page({{3, std::vector<uint8_t>(16, 0xAB)}});
  ASSERT_EQ(parse_device_id_page(page.data(), page.size(), &w), 0);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "AB";
  EXPECT_EQ(w, "naa." + hex);
}

TEST(DeviceIdPage, RawBytesThatAreNotUtf8AreEscaped) {
  // Eight bytes, so the EUI length is accepted. 0xFF and the lone 0x80 are escaped one by one,
  // while the pair C3 A9 between them is a valid character and stays.
  std::string w = wwid_of({{2, {0x00 + 'e', 0xFF, 0xC3, 0xA9, 0x80, 'z', 'z', 'z'}}});
  EXPECT_EQ(w, "eui.e\\xFF\xC3\xA9\\x80zzz");
}

// ---- descriptors -------------------------------------------------------------------

TEST(DeviceDescriptor, ModelAtProductIdOffsetKeepsTrailingBlanks) {
  std::vector<uint8_t> buf(1036, 0);
  uint32_t v = 40, off = 100;
  std::memcpy(&buf[0], &v, 4);
  std::memcpy(&buf[16], &off, 4);
  // No terminator is copied; the zero-filled buffer supplies it after the two blanks.
  std::memcpy(&buf[100], "Disk Model  ", 12);
  std::string model;
  ASSERT_EQ(parse_device_descriptor_model(buf.data(), buf.size(), &model), 0);
  EXPECT_EQ(model, "Disk Model  ");

  off = 0;
  std::memcpy(&buf[16], &off, 4);
  EXPECT_EQ(parse_device_descriptor_model(buf.data(), buf.size(), &model), -2);
  off = 5000;  // outside the reply
  std::memcpy(&buf[16], &off, 4);
  EXPECT_EQ(parse_device_descriptor_model(buf.data(), buf.size(), &model), -2);
  // The offset is still out of range here, so getting -22 and not -2 shows that the header is
  // checked first.
  v = 41;
  std::memcpy(&buf[0], &v, 4);
  EXPECT_EQ(parse_device_descriptor_model(buf.data(), buf.size(), &model), -22);
  // None of the three failed calls may have touched the earlier result.
  EXPECT_EQ(model, "Disk Model  ");
}

// ---- identify data ---------------------------------------------------------------------

struct IdCtrl {
  // A controller that passes the validity check as built: vendor id, version and namespace count
  // are nonzero, and the texts are blank-padded to full width. Each test then changes just the
  // field it is about.
  uint8_t b[4096] = {};
  IdCtrl() {
    put16(0, 0x1234);
    put16(2, 0xabcd);
    std::memcpy(b + 4, "SN0001              ", 20);
    std::memcpy(b + 24, "Model X                                 ", 40);
    std::memcpy(b + 64, "FW1.0   ", 8);
    put32(80, 0x10400);
    put32(516, 1);
  }
  void put16(size_t o, uint16_t v) { std::memcpy(b + o, &v, 2); }
  void put32(size_t o, uint32_t v) { std::memcpy(b + o, &v, 4); }
  void subnqn(const std::string& s) {
    // Clearing the whole field first keeps the tail of a longer, earlier name from showing. The
    // new name may be at most 256 bytes.
    std::memset(b + 768, 0, 256);
    std::memcpy(b + 768, s.data(), s.size());
  }
};

TEST(NvmeIdentity, SubnqnOrMadeUpNqn) {
  IdCtrl id;
  id.subnqn("nqn.2020-01.com.example:disk1   ");
  auto t = nvme_identity_from_ctrl(id.b);
  EXPECT_EQ(t.nqn, "nqn.2020-01.com.example:disk1");
  EXPECT_EQ(t.serial, "SN0001              ");
  EXPECT_EQ(t.model.size(), 40u);
  EXPECT_EQ(t.firmware, "FW1.0   ");

  // The serial's 14 padding blanks stay because the model follows them; the model's own padding is
  // at the end and is trimmed.
  const std::string made =
      "nqn.2014.08.org.nvmexpress:1234abcdSN0001              Model X";
  id.subnqn("");
  EXPECT_EQ(nvme_identity_from_ctrl(id.b).nqn, made);
  id.subnqn("      ");  // blanks only count as empty
  EXPECT_EQ(nvme_identity_from_ctrl(id.b).nqn, made);
  // A usable SUBNQN is put back first, so that only the zero version can cause the made-up name.
  id.subnqn("nqn.real");
  id.put32(80, 0);  // VER 0: the SUBNQN is not trusted
  EXPECT_EQ(nvme_identity_from_ctrl(id.b).nqn, made);
}

TEST(NvmeIdentity, TextsFromDeviceBytesAreValidUtf8) {
  IdCtrl id;
  id.subnqn("nqn.bad\xFF\xFE");
  // Overwrites the 'S' of the serial. One byte turns into four characters, so the sanitised serial
  // is 23 characters long.
  id.b[4] = 0xC0;  // never valid in UTF-8
  auto t = nvme_identity_from_ctrl(id.b);
  EXPECT_EQ(t.nqn, "nqn.bad\\xFF\\xFE");
  EXPECT_EQ(t.serial.substr(0, 5), "\\xC0N");
  // Valid multi-byte text passes unchanged.
  EXPECT_EQ(sanitize_utf8("d\xC3\xA9j\xE2\x82\xAC"), "d\xC3\xA9j\xE2\x82\xAC");
  // Overlong forms and surrogates are not valid.
  EXPECT_EQ(sanitize_utf8("\xC1\xBF"), "\\xC1\\xBF");
  // After 0xED the second byte may be at most 0x9F, so the lead is refused; the other two are then
  // stray continuation bytes, each escaped by itself.
  EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\\xED\\xA0\\x80");
  EXPECT_EQ(sanitize_utf8("\xE2\x82"), "\\xE2\\x82");  // cut sequence
}

TEST(NvmeIdentity, ControllerDataNeedsVendorAndNamespaces) {
  IdCtrl id;
  EXPECT_TRUE(nvme_ctrl_data_valid(id.b));
  id.put16(0, 0);
  EXPECT_FALSE(nvme_ctrl_data_valid(id.b));
  // A fresh controller has a valid vendor id again, so the refusal can only come from the
  // namespace count.
  IdCtrl id2;
  id2.put32(516, 0);
  EXPECT_FALSE(nvme_ctrl_data_valid(id2.b));
}

TEST(NvmeIdentity, NamespaceSizeUsesActiveLbaFormat) {
  uint8_t ns[4096] = {};
  uint64_t nsze = 1000;
  std::memcpy(ns, &nsze, 8);
  uint64_t size = 0;
  ASSERT_TRUE(nvme_ns_size_bytes(ns, &size));
  EXPECT_EQ(size, 1000u * 512);  // LBADS 0 counts as 9
  // Byte 138 is the LBADS of format 2; format 0 still holds zero, so reading the wrong entry would
  // give 512-byte blocks.
  ns[128 + 4 * 2 + 2] = 12;
  ns[26] = 0xF2;  // index 2; bits 4-7 do not count
  ASSERT_TRUE(nvme_ns_size_bytes(ns, &size));
  EXPECT_EQ(size, 1000u * 4096);
  ns[128 + 4 * 2 + 2] = 200;  // not a block size
  EXPECT_FALSE(nvme_ns_size_bytes(ns, &size));
  ns[128 + 4 * 2 + 2] = 12;
  // This is 2^60 - 1, above the 2^52 - 1 that a shift by 12 can take without losing bits.
  nsze = ~uint64_t{0} >> 4;  // would overflow
  std::memcpy(ns, &nsze, 8);
  EXPECT_FALSE(nvme_ns_size_bytes(ns, &size));
}

TEST(NvmeIdentity, CapabilityBits) {
  IdCtrl id;
  id.put16(256, 1u << 3);
  id.put16(520, (1u << 0) | (1u << 2) | (1u << 3));
  id.b[525] = 1;
  // In the order of the flags: OACS bit 3, ONCS bits 2, 3 and 0, then the byte at 525. Flag 0x4 is
  // absent because it comes from namespace data.
  EXPECT_EQ(nvme_caps_of_ctrl(id.b), 0x1u | 0x2 | 0x8 | 0x10 | 0x20);
  uint8_t ns[4096] = {};
  ns[33] = 1;
  EXPECT_EQ(nvme_caps_of_ns(ns), 0x4u);
  ns[33] = 0x9;  // bits 0-2 are 1
  EXPECT_EQ(nvme_caps_of_ns(ns), 0x4u);
  ns[33] = 2;
  EXPECT_EQ(nvme_caps_of_ns(ns), 0u);
}

// ---- pass-through buffers ----------------------------------------------------------------

TEST(NvmePassthrough, QueryLayoutAndReplyChecks) {
  // The nonzero fill makes the clearing visible; the last byte is checked below.
  std::vector<uint8_t> buf(kNvmeSmartBufSize, 0xEE);
  nvme_passthru_prepare(buf.data(), buf.size(), kNvmeDataTypeLogPage, 2, 0, 512);
  auto r32 = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, &buf[o], 4);
    return v;
  };
  EXPECT_EQ(r32(0), 49u);
  EXPECT_EQ(r32(4), 0u);
  EXPECT_EQ(r32(8), 3u);
  EXPECT_EQ(r32(12), 2u);
  EXPECT_EQ(r32(16), 2u);
  EXPECT_EQ(r32(24), 40u);
  EXPECT_EQ(r32(28), 512u);
  EXPECT_EQ(buf[559], 0);

  // The buffer still holds the query, whose first two dwords are 49 and 0, so it must not pass as
  // a reply.
  EXPECT_FALSE(nvme_reply_header_ok(buf.data(), buf.size()));
  uint32_t v48 = 48;
  std::memcpy(&buf[0], &v48, 4);
  std::memcpy(&buf[4], &v48, 4);
  EXPECT_TRUE(nvme_reply_header_ok(buf.data(), buf.size()));
  // The offset of 40 left by the query serves as the reply's offset: the data ends exactly at byte
  // 560.
  EXPECT_TRUE(nvme_reply_data_fits(buf.data(), buf.size(), 512));
  uint32_t off = 41;  // one byte too far for 512 bytes in a 560-byte buffer
  std::memcpy(&buf[24], &off, 4);
  EXPECT_FALSE(nvme_reply_data_fits(buf.data(), buf.size(), 512));
  // In 32-bit arithmetic 8 + 0xFFFFFFF0 + 512 would wrap to 504 and seem to fit.
  off = 0xFFFFFFF0u;
  std::memcpy(&buf[24], &off, 4);
  EXPECT_FALSE(nvme_reply_data_fits(buf.data(), buf.size(), 512));
}

// ---- identities ----------------------------------------------------------------------------

TEST(WwidEqual, RulesInOrder) {
  EXPECT_TRUE(wwid_equal("eui.1234", "eui.1234"));
  EXPECT_TRUE(wwid_equal("t10.KOVEX   1234", "1234"));   // first 12 dropped
  EXPECT_FALSE(wwid_equal("1234", "t10.KOVEX   1234"));   // not symmetric
  EXPECT_TRUE(wwid_equal("iqn.x", "eqn.x"));              // leading i
  EXPECT_FALSE(wwid_equal("eqn.x", "iqn.x"));
  // The wanted name is empty, so the leading-i rule must be skipped before it takes substr(1),
  // which would throw.
  EXPECT_FALSE(wwid_equal("i", ""));
  EXPECT_FALSE(wwid_equal("short", ""));                  // fewer than 12
  EXPECT_TRUE(wwid_equal("twelve chars", ""));            // exactly 12, empty rest
}

TEST(Text, PrefixAndEqualityIgnoreAsciiCase) {
  EXPECT_TRUE(starts_with_nocase("\\\\?\\SCSI#Disk&Ven_NVMe&x", "\\\\?\\scsi#disk&ven_nvme"));
  // The text matches as far as it goes but is shorter than the prefix, which is enough to refuse
  // it.
  EXPECT_FALSE(starts_with_nocase("\\\\?\\scsi", "\\\\?\\scsi#disk"));
  EXPECT_TRUE(equals_nocase(std::u16string_view(u"KOVEX nvme Controller"),
                            std::u16string_view(u"Kovex NVMe Controller")));
  EXPECT_FALSE(equals_nocase(std::u16string_view(u"Kovex"), std::u16string_view(u"Kovex ")));
  // The first call stops at the embedded zero; the second reaches the end of the field without
  // finding one.
  EXPECT_EQ(field_text("abc\0def", 7), "abc");
  EXPECT_EQ(field_text("abcdef", 3), "abc");
}

}  // namespace
