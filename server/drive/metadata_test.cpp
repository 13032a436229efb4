// The metadata area of a drive: region reads and writes, wiping, and the
// start-up check against the running configuration.
#include "server/drive/metadata.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "server/drive/drive_test_util.h"
#include "server/os/os_test_env.h"

using namespace drive_test;
using kovex_os_test::LogCapture;

namespace {

constexpr uint64_t kSectors = 1 << 20;  // 512 MiB usable
// Byte offset where the metadata area begins, right behind the usable sectors: 1048576 * 512 =
// 536870912. The header sits here and the configuration copy 4096 bytes further on.
constexpr uint64_t kArea = kSectors * 512;
constexpr uint64_t kLow = 0x1111222233334444ull, kHigh = 0x5555666677778888ull;

// Gives each test a fresh drive 4, bound to a group so that it counts as online. The tests rely on
// that state, because the metadata calls skip drives in several other states. Pass PDF_NO_METADATA
// in flags to get a legacy drive.
std::shared_ptr<TestDrive> online_drive(uint32_t flags = 0) {
  auto d = std::make_shared<TestDrive>(pd_config(4, "g", kxapi::PDT_SCSI, flags));
  d->usable_sectors = kSectors;
  d->bind_to_dg(0, 0);
  return d;
}

// Serializes a small configuration that carries the same identity as the headers built here, so
// that only the epoch differs between callers.
std::string config_bytes(uint64_t epoch) {
  kxapi::KovexConfig c;
  c.set_config_epoch(epoch);
  c.set_uuid_low(kLow);
  c.set_uuid_high(kHigh);
  c.set_config_ver(4);
  return c.SerializeAsString();
}

// Writes header and copy as the configuration save does.
void write_copy(KovexPhysicalDrive& d, uint64_t epoch) {
  // The header's size and checksum are computed from these exact bytes, so the same string must
  // also be the one written to the drive.
  const std::string copy = config_bytes(epoch);
  KovexMetaHeader h = make_meta_header(kLow, kHigh, copy, 1700000000);
  // ASSERT in a void helper leaves only the helper, so a failed write is reported but the calling
  // test runs on. The header goes first; RegionsLieBehindTheUsableSectors counts on that order.
  ASSERT_EQ(d.write_metadata_region(KOVEX_META_HEADER, &h, sizeof(h)), 0);
  ASSERT_EQ(d.write_metadata_region(KOVEX_META_CONFIG, copy.data(), copy.size()), 0);
}

// Reads the header by byte offset and not by member name, so that a reordered or resized field
// fails here even though the code would still compile.
TEST(Metadata, HeaderLayout) {
  const std::string copy = config_bytes(9);
  KovexMetaHeader h = make_meta_header(kLow, kHigh, copy, 1700000000);
  const auto* b = reinterpret_cast<const uint8_t*>(&h);
  // The length is given because the magic is 15 characters plus a zero byte; without it the string
  // would stop at the zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 16), std::string("KovexLabs Magic\0", 16));
  EXPECT_EQ(get<uint32_t>(b + 16), 0u);
  EXPECT_EQ(get<uint64_t>(b + 24), 1u);
  EXPECT_EQ(get<uint64_t>(b + 32), 1700000000u);
  EXPECT_EQ(get<uint64_t>(b + 40), kLow);
  EXPECT_EQ(get<uint64_t>(b + 48), kHigh);
  EXPECT_EQ(get<uint32_t>(b + 56), copy.size());
  EXPECT_EQ(get<uint32_t>(b + 60), crc32(0, reinterpret_cast<const Bytef*>(copy.data()), copy.size()));
  // The header checksum covers bytes 0 to 63, which include the copy's size and checksum but not
  // the checksum itself.
  EXPECT_EQ(get<uint32_t>(b + 64), crc32(0, b, 64));
  // The rest of the 4096-byte block must be zero, so that no leftover memory reaches the drive.
  for (size_t i = 68; i < 4096; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(Metadata, RegionsLieBehindTheUsableSectors) {
  auto d = online_drive();
  write_copy(*d, 3);
  ASSERT_EQ(d->ios.size(), 2u);
  EXPECT_EQ(d->ios[0].op, KDRV_IO_WRITE);
  EXPECT_EQ(d->ios[0].offset, kArea);
  EXPECT_EQ(d->ios[0].len, 4096u);
  EXPECT_EQ(d->ios[1].offset, kArea + 4096);
  KovexMetaHeader back;
  ASSERT_EQ(d->read_metadata_region(KOVEX_META_HEADER, &back, sizeof(back)), 0);
  EXPECT_EQ(back.UuidHigh, kHigh);
  EXPECT_EQ(d->ios.back().op, KDRV_IO_READ);
  EXPECT_EQ(d->ios.back().offset, kArea);
  // The running epoch equals the one just written, so the full check passes on what the two writes
  // left behind.
  EXPECT_EQ(d->check_metadata(3, kHigh, kLow), 0);
}

TEST(Metadata, TransferLimits) {
  auto d = online_drive();
  // One byte more than the 2 MiB (2097152) that the configuration region may hold.
  std::vector<uint8_t> big(2097153);
  LogCapture log;
  EXPECT_EQ(d->write_metadata_region(KOVEX_META_HEADER, big.data(), 4097), -132);
  EXPECT_TRUE(log.contains("warning: PD4: Internal write KOVEX_META_HEADER size = 4097 too large. Need <= 4096"));
  EXPECT_EQ(d->read_metadata_region(KOVEX_META_CONFIG, big.data(), big.size()), -132);
  EXPECT_TRUE(log.contains("warning: PD4: Internal read KOVEX_META_CONFIG size = 2097153 too large. Need <= 2097152"));
  // A zero length counts as success with a warning, unlike a length that is too large, which is
  // refused.
  EXPECT_EQ(d->read_metadata_region(KOVEX_META_CONFIG, big.data(), 0), 0);  // no transfer
  EXPECT_TRUE(log.contains("warning: PD4: Internal read size = 0"));
  EXPECT_EQ(d->write_reserved(big.data(), 0, 0), 0);
  // With 4 * 512 = 2048 usable bytes, a 4096-byte request no longer fits on the drive even at
  // offset 0.
  d->usable_sectors = 4;  // 2048 usable bytes
  EXPECT_EQ(d->write_reserved(big.data(), 0, 4096), -132);
  EXPECT_TRUE(log.contains("error: PD4: Internal write size = 4096 exceeds PD size = 2048"));
  EXPECT_EQ(d->read_metadata_region(KOVEX_META_HEADER, big.data(), 4096), -132);
  // Every request so far was turned down or empty, so nothing may have reached the transfer.
  EXPECT_TRUE(d->ios.empty());
  d->usable_sectors = kSectors;
  // From here the transfer itself fails. Its code must come back unchanged, while the unknown
  // region 7 still gives -22 and not -5, which shows that the region is checked first.
  d->io_fail = -5;
  EXPECT_EQ(d->write_metadata_region(KOVEX_META_HEADER, big.data(), 4096), -5);
  EXPECT_EQ(d->write_metadata_region(7, big.data(), 1), -22);
}

TEST(Metadata, LegacyAndFakeDrivesHaveNoArea) {
  auto legacy = online_drive(kxapi::PDF_NO_METADATA);
  uint8_t buf[4096] = {};
  LogCapture log;
  // On a legacy drive a write reports success, so that a save across mixed drives goes through,
  // but a read fails because there are no bytes to hand back.
  EXPECT_EQ(legacy->write_metadata_region(KOVEX_META_HEADER, buf, sizeof(buf)), 0);
  EXPECT_EQ(legacy->read_metadata_region(KOVEX_META_HEADER, buf, sizeof(buf)), -1);
  EXPECT_EQ(legacy->check_metadata(1, kHigh, kLow), 0);
  EXPECT_EQ(legacy->wipe_metadata(), 0);
  EXPECT_TRUE(legacy->ios.empty());
  EXPECT_TRUE(log.contains("debug: PD4: skip internal write metadata in legacy PD"));
  EXPECT_TRUE(log.contains("error: PD4: can not internal read metadata in legacy PD"));
  EXPECT_TRUE(log.contains("debug: PD4: skip checking metadata in legacy PD"));
  // A fake drive cannot transfer: it neither goes offline at the check nor
  // fails the configuration save.
  auto fake = std::make_shared<TestDrive>(pd_config(5, "kovex.fake:a", kxapi::PDT_FAKE));
  fake->usable_sectors = kSectors;
  // The drive ends up as unconfigured good, a state that otherwise carries metadata, so the skips
  // below must come from the missing area and not from the state.
  fake->refresh_state(0);
  EXPECT_FALSE(fake->has_metadata_area());
  EXPECT_EQ(fake->check_metadata(1, kHigh, kLow), 0);
  EXPECT_EQ(fake->state, kxapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(fake->write_metadata_region(KOVEX_META_CONFIG, buf, 10), 0);
  EXPECT_EQ(fake->read_metadata_region(KOVEX_META_HEADER, buf, sizeof(buf)), -1);
  EXPECT_TRUE(fake->ios.empty());
}

TEST(Metadata, WipeZeroesHeaderAndCopyStart) {
  auto d = online_drive();
  write_copy(*d, 3);
  // The fill is longer than the wiped range, so that the end of the wipe can be seen. 32768 bytes
  // are the 4096-byte header and the first 28672 bytes of the copy.
  std::vector<uint8_t> ones(40000, 0xAB);
  d->poke(kArea, ones.data(), ones.size());
  EXPECT_EQ(d->wipe_metadata(), 0);
  std::vector<uint8_t> back(40000);
  d->peek(kArea, back.data(), back.size());
  for (size_t i = 0; i < 32768; ++i) ASSERT_EQ(back[i], 0) << i;
  // The first byte behind the wiped range must keep its fill.
  EXPECT_EQ(back[32768], 0xAB);
  // Missing or offline drives keep their area.
  for (int marker : {0, 1}) {
    // A new drive for each pass: marker 0 makes it missing, marker 1 offline.
    auto e = online_drive();
    if (marker)
      e->set_marker(kxapi::PDM_OFFLINE);
    else
      e->refresh_state(PD_REFRESH_MISSING);
    LogCapture log;
    EXPECT_EQ(e->wipe_metadata(), 0);
    EXPECT_TRUE(e->ios.empty());
    EXPECT_TRUE(log.contains(marker ? "info: PD4: Skip wiping PD metadata in offline state"
                                    : "info: PD4: Skip wiping PD metadata in missing state"));
  }
}

// What a damaged or foreign copy does to the check, and whether it takes the
// drive offline.
TEST(Metadata, CheckTable) {
  enum Damage {
    kNone,
    kNoHeader,       // never written: the magic is zeroes
    kReadFails,
    kBadMagic,
    kBadVersion,
    kBadHeaderCrc,
    kForeignUuid,
    kBadCopyCrc,
    kUnparsable,
    kCopyTooLong,
    kOldFormat,
    kOldFormatTooLong,
  };
  // One row of the table: what was done to the drive, the epoch the server runs with, the expected
  // result, whether the drive must end up offline, and a log text that tells apart failures
  // sharing the result -22.
  struct Case {
    Damage damage;
    uint64_t running_epoch;
    int want;
    bool offline;
    const char* log;
  } cases[] = {
      {kNone, 5, 0, false, "debug: PD4: config in metadata valid and up-to-date"},
      {kNone, 6, -22, false, "warning: PD4: config in metadata valid but outdated (5 < 6)"},
      {kNone, 4, -22, false, "warning: PD4: config in metadata valid but epoch invalid (5 > 4)"},
      {kNoHeader, 5, -22, true, "error: PD4: invalid metadata header; mark offline"},
      {kReadFails, 5, -22, true, "error: PD4: failed to read metadata header; mark offline"},
      {kBadMagic, 5, -22, true, "error: PD4: invalid metadata header; mark offline"},
      {kBadVersion, 5, -22, false, "warning: PD4: invalid metadata version"},
      {kBadHeaderCrc, 5, -22, false, "warning: PD4: invalid metadata checksum"},
      {kForeignUuid, 5, -22, true, "error: PD4: config UUID mismatch; mark offline"},
      {kBadCopyCrc, 5, -22, false, "warning: PD4: invalid config checksum in metadata"},
      {kUnparsable, 5, -22, false, "warning: PD4: failed to parse config in metadata"},
      {kCopyTooLong, 5, -22, true, "error: PD4: failed to read config in metadata; mark offline"},
      // The old format: no version, identity or CRC checks; parse and epoch decide.
      {kOldFormat, 5, 0, false, "debug: PD4: detected old metadata format"},
      {kOldFormatTooLong, 5, -22, true, "error: PD4: failed to read config in metadata; mark offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    auto d = online_drive();
    // The copy has epoch 5, so a running epoch of 5 matches, 6 makes the copy outdated, and 4
    // makes it newer than the server.
    std::string copy = config_bytes(5);
    KovexMetaHeader h = make_meta_header(kLow, kHigh, copy, 1);
    // Recomputes the header checksum after a deliberate change. Without it, a case such as
    // kForeignUuid would also carry a wrong checksum and could fail for that instead.
    auto rehash = [&] { h.HeaderCrc = kovex_crc32(&h, 64); };
    switch (c.damage) {
      case kBadMagic: h.Magic[0] = 'k'; rehash(); break;
      case kBadVersion: h.Version = 2; rehash(); break;
      // No rehash here, as the wrong checksum is itself the damage.
      case kBadHeaderCrc: h.HeaderCrc ^= 1; break;
      case kForeignUuid: h.UuidLow += 1; rehash(); break;
      case kBadCopyCrc: h.KovexConfCrc ^= 1; rehash(); break;
      case kUnparsable:
        // Three bytes with the continuation bit set form a varint that never ends, so protobuf
        // rejects them. The header is rebuilt for them, which leaves the parser as the only step
        // that can fail.
        copy = std::string("\xff\xff\xff", 3);
        h = make_meta_header(kLow, kHigh, copy, 1);
        break;
      // One byte over the 2 MiB limit. The short copy is still written, so the refusal comes from
      // the length in the header.
      case kCopyTooLong: h.KovexConfSize = 2097153; rehash(); break;
      // A nonzero Reserved_1 is enough to select the old format and then serves as the copy's
      // length; the next case changes nothing else in a valid header.
      case kOldFormat:
        // Identity, version and CRCs are whatever the old writer left there.
        h.Reserved_1 = static_cast<uint32_t>(copy.size());
        h.Version = 0;
        h.UuidLow = h.UuidHigh = 0;
        h.KovexConfCrc = h.HeaderCrc = 0;
        break;
      case kOldFormatTooLong:
        h.Reserved_1 = 0xFFFFFFFFu;  // from the drive: held to 2 MiB before any allocation
        break;
      default:
        break;
    }
    if (c.damage != kNoHeader) {
      d->poke(kArea, &h, sizeof(h));
      d->poke(kArea + 4096, copy.data(), copy.size());
    }
    // Set only once the bytes are in place, so that the check meets a good header it cannot read.
    if (c.damage == kReadFails) d->io_fail = -5;
    LogCapture log;
    EXPECT_EQ(d->check_metadata(c.running_epoch, kHigh, kLow), c.want);
    EXPECT_TRUE(log.contains(c.log)) << c.log;
    // State and PDF_DISABLED have to agree: a drive marked offline carries both, and a mere
    // warning changes neither.
    EXPECT_EQ(d->state, c.offline ? kxapi::PDS_OFFLINE : kxapi::PDS_ONLINE);
    EXPECT_EQ(static_cast<bool>(d->flags & kxapi::PDF_DISABLED), c.offline);
    if (c.offline) EXPECT_EQ(d->rebuild_pos, 0u);
  }
}

TEST(Metadata, CheckSkipsDrivesWithoutMetadataStates) {
  for (int marker : {kxapi::PDM_OFFLINE, kxapi::PDM_BAD}) {
    auto d = online_drive();
    // Both markers move the drive into a state without metadata, so the check returns 0 before any
    // transfer.
    d->set_marker(marker);
    LogCapture log;
    EXPECT_EQ(d->check_metadata(1, kHigh, kLow), 0);
    EXPECT_TRUE(d->ios.empty());
    EXPECT_TRUE(log.contains("debug: PD4: skip checking metadata in"));
  }
  // A drive already offline is not marked again.
  auto d = online_drive();
  // Flag and state are set by hand to get a disabled drive that still looks online. The check
  // therefore reads the area, finds no header and returns -22.
  d->flags |= kxapi::PDF_DISABLED;
  d->state = kxapi::PDS_ONLINE;
  // A telltale value: marking a drive offline leaves rebuild_pos at 0, so a surviving 9 proves
  // that the marking was skipped.
  d->rebuild_pos = 9;
  EXPECT_EQ(d->check_metadata(1, kHigh, kLow), -22);
  EXPECT_EQ(d->rebuild_pos, 9u);
}

}  // namespace

// kovexctl's offline restore reads the header with its own reader; its fixture
// must be exactly what this writer makes.
TEST(Metadata, RestoreFixtureIsWhatTheWriterMakes) {
  // Binary mode keeps the bytes as they are on platforms that translate line ends.
  std::ifstream in(KOVEX_RESTORE_FIXTURE, std::ios::binary);
  ASSERT_TRUE(in) << KOVEX_RESTORE_FIXTURE;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Makes sure that a copy follows the header; everything behind the header is taken as the copy,
  // whose size and checksum the header must match.
  ASSERT_GT(bytes.size(), KOVEX_META_HEADER_SIZE);
  const std::string copy = bytes.substr(KOVEX_META_HEADER_SIZE);
  // The identity and time must equal those stored in the fixture, or the comparison fails.
  KovexMetaHeader h = make_meta_header(0x0123456789abcdefull, 0xfedcba9876543210ull, copy, 1709618829);
  // Compares the whole header block, padding included, so a change to the writer's layout fails
  // here until the fixture agrees with it.
  EXPECT_EQ(0, std::memcmp(&h, bytes.data(), KOVEX_META_HEADER_SIZE));
}
