// The configuration and the live drive model: the copies a save writes to
// the member drives, and the mutators that copy drives, groups and virtual
// drives into the record.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/win/sim.h"
#include "server/base/clock.h"
#include "server/base/ids.h"
#include "server/base/manual_clock.h"
#include "server/drive/drive_group.h"
#include "server/drive/metadata.h"
#include "server/drive/physical_drive.h"
#include "server/drive/virtual_drive.h"
#include "server/host/kovex_config.h"
#include "server/host/kovex_config_test_util.h"

namespace {

namespace fs = std::filesystem;

// Returns at most len bytes from offset. A missing file gives an empty text and a file that ends
// early gives the shorter rest, because the buffer is cut to gcount. The tests lean on this: they
// ask for more than they expect and compare for equality, which also shows where the file ends.
std::string read_range(const std::string& path, uint64_t offset, size_t len) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(len, '\0');
  in.read(out.data(), static_cast<std::streamsize>(len));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Decodes width bytes at off, lowest byte first: 34 12 gives 0x1234. Width must not exceed 8, and
// nothing checks that b is long enough, so callers assert the size of the header first.
uint64_t le(const std::string& b, size_t off, size_t width) {
  uint64_t v = 0;
  // The cast to uint8_t comes first because a plain char may be signed: 0x80 would otherwise widen
  // to a value with its upper bits set and spoil the higher bytes.
  for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(b[off + i])) << (8 * i);
  return v;
}

// The checksum is recomputed here with zlib, seed 0, so the stored values are compared with an
// independent calculation and not with the code under test.
uint32_t zlib_crc(std::string_view b) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

// Drives of these tests are files under root_, so a test can read back the exact bytes a save put
// on a drive. cfg_ is a plain object, not the process-wide instance, and starts from the fixed
// values of SetUp.
class ConfigDrivesTest : public kovex_config_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    make_conf_folder();
    // The save time ends up in the header, so the clock is pinned; the header test expects exactly
    // 1,700,000,000 at byte 32.
    clock_ = std::make_shared<kovex::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    kovex::Clock::set(clock_);
    cfg_->set_config_ver(4);
    // A save raises the epoch first, so 5 in a later check means exactly one save was attempted
    // since this line.
    cfg_->set_config_epoch(4);
    // The two halves differ in their bytes, so a swapped pair or a wrong byte order in the header
    // would show.
    cfg_->set_uuid_low(0x2123456789abcdefull);
    cfg_->set_uuid_high(0x3edcba9876543210ull);
  }
  void TearDown() override {
    // The clock was set through a static call and would outlive the fixture, so it is taken back
    // before the base class tears down.
    kovex::Clock::set(nullptr);
    ConfigTest::TearDown();
  }

  // A drive with its PD record in the configuration.
  std::shared_ptr<FileBackedDrive> drive(int32_t id, const std::string& guid, int32_t type, int32_t st,
                                         uint32_t flags = 0, uint64_t usable = 2048) {
    // The record has to exist before the drive, which is built from it. The id is passed
    // explicitly; were it refused, for instance because it is above 31, at(id) would throw on the
    // next line.
    cfg_.add_physical_drive(guid, type, flags, id, 20000, 0, 0);
    auto d = std::make_shared<FileBackedDrive>(cfg_->pd_map_v3().at(id), backing(id), usable, st);
    // Keyed by guid, since this is the map that save receives.
    pds_[guid] = d;
    return d;
  }
  // The image file appears with the first write to the drive. A test can therefore take its
  // absence as proof that nothing was written.
  std::string backing(int32_t id) { return root_ + "/pd" + std::to_string(id) + ".img"; }

  std::shared_ptr<kovex::ManualClock> clock_;
  KovexConfig cfg_;
  PhysicalDriveMap pds_;
};

// Ten drives cover both outcomes: online, hot spare, rebuilding and unconfigured-good drives get a
// copy; the fake type, the flag PDF_NO_METADATA and the states offline, missing, failed and
// unconfigured-bad each rule one out.
TEST_F(ConfigDrivesTest, EveryEligibleDriveGetsTheHeaderAndTheCopy) {
  struct Member {
    int32_t id;
    const char* guid;
    int32_t type;
    int32_t state;
    uint32_t flags;
    bool copy;
  } members[] = {
      {0, "nqn.a-online", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE, 0, true},
      {1, "kovex.fake:b", kxapi::PDT_FAKE, kxapi::PDS_ONLINE, 0, false},
      {2, "nqn.c-offline", kxapi::PDT_NVME_PCI, kxapi::PDS_OFFLINE, 0, false},
      {3, "nqn.d-legacy", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE, kxapi::PDF_NO_METADATA, false},
      {4, "nqn.e-spare", kxapi::PDT_NVME_PCI, kxapi::PDS_HOTSPARE, 0, true},
      {5, "t10.f-rebuild", kxapi::PDT_SCSI, kxapi::PDS_REBUILD, 0, true},
      {6, "kovex.blk:g", kxapi::PDT_GENERIC_BLK, kxapi::PDS_UNCONFIGURED_GOOD, 0, true},
      {7, "nqn.h-missing", kxapi::PDT_NVME_PCI, kxapi::PDS_MISSING, 0, false},
      {8, "nqn.i-failed", kxapi::PDT_NVME_PCI, kxapi::PDS_FAILED, 0, false},
      {9, "nqn.j-bad", kxapi::PDT_NVME_PCI, kxapi::PDS_UNCONFIGURED_BAD, 0, false},
  };
  // Sizes differ by 8 sectors per id so that a fixed metadata offset would fail. PD4 has 2048 + 32
  // = 2080 usable sectors, and its header starts at byte 2080 * 512 = 1,064,960.
  for (const auto& m : members) drive(m.id, m.guid, m.type, m.state, m.flags, 2048 + 8 * m.id);
  ASSERT_EQ(cfg_.save(&pds_), 0);

  // The saved file is the reference: a drive copy must match it byte for byte, and the header must
  // carry its length and checksum.
  const std::string bytes = read_conf();
  ASSERT_FALSE(bytes.empty());
  for (const auto& m : members) {
    SCOPED_TRACE(m.guid);
    const uint64_t area = (2048 + 8 * m.id) * 512ull;
    if (!m.copy) {
      EXPECT_FALSE(fs::exists(backing(m.id)));
      continue;
    }
    const std::string h = read_range(backing(m.id), area, 4096);
    // Must stop the test on a short read, because the decoding below indexes into h without a
    // bounds check.
    ASSERT_EQ(h.size(), 4096u);
    // The length 16 is given explicitly because the text has 15 characters and its closing zero
    // byte belongs to the field; a plain C string would lose it.
    EXPECT_EQ(h.substr(0, 16), std::string("KovexLabs Magic\0", 16));
    EXPECT_EQ(le(h, 16, 4), 0u);
    EXPECT_EQ(le(h, 20, 4), 0u);
    EXPECT_EQ(le(h, 24, 8), 1u);
    EXPECT_EQ(le(h, 32, 8), 1'700'000'000u);
    EXPECT_EQ(le(h, 40, 8), 0x2123456789abcdefull);
    EXPECT_EQ(le(h, 48, 8), 0x3edcba9876543210ull);
    EXPECT_EQ(le(h, 56, 4), bytes.size());
    // Two checksums guard different ranges: this one covers the configuration bytes, the next
    // covers header bytes 0-63. As this value sits at 60-63, the header checksum protects it too.
    EXPECT_EQ(le(h, 60, 4), zlib_crc(bytes));
    EXPECT_EQ(le(h, 64, 4), zlib_crc(std::string_view(h).substr(0, 64)));
    // From byte 68 to the end of the 4096-byte header there must be zeros, with no leftover memory
    // contents.
    EXPECT_EQ(h.find_first_not_of('\0', 68), std::string::npos);
    // Asks for 16 bytes more than the copy has. Equality then shows that the drive write ended
    // with the last byte of the record, without padding.
    EXPECT_EQ(read_range(backing(m.id), area + 4096, bytes.size() + 16), bytes);
    EXPECT_EQ(log_count("PD" + std::to_string(m.id) + ": metadata updated successfully"), 1u);
  }
  kxapi::KovexConfig copy;
  ASSERT_TRUE(copy.ParseFromString(bytes));
  EXPECT_EQ(copy.config_epoch(), 5u);
  EXPECT_EQ(log_count("Failed"), 0u);
}

TEST_F(ConfigDrivesTest, CopiesHoldNoKeys) {
  // The key is stored before the drive's record is made, because add_physical_drive fills the
  // record's sed_key from the stored keys; the check after drive() confirms it did.
  ASSERT_EQ(cfg_.set_sed_key("nqn.a", 0, "plain-opal-key"), 0);
  auto d = drive(0, "nqn.a", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  ASSERT_EQ(cfg_->pd_map_v3().at(0).sed_key(), "plain-opal-key");
  ASSERT_EQ(cfg_.save(&pds_), 0);
  const std::string copy = read_range(backing(0), 2048 * 512 + 4096, 1 << 20);
  EXPECT_EQ(copy.find("plain-opal-key"), std::string::npos);
  // Saving must leave the plain key in memory: only the written bytes go without it.
  EXPECT_EQ(cfg_->pd_map_v3().at(0).sed_key(), "plain-opal-key");
}

// PD0 fails at the header (byte 1,048,576) with -5, PD1 at the copy 4096 bytes further with -19,
// and PD2 succeeds. The result is that of the last failing drive, so -19, not the first error.
TEST_F(ConfigDrivesTest, FailedDriveWritesAreReportedWithTheLaterJobsResult) {
  auto a = drive(0, "nqn.a", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  auto b = drive(1, "nqn.b", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  auto c = drive(2, "nqn.c", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  a->fail_at = 2048 * 512;  // the header
  a->fail_with = -5;
  b->fail_at = 2048 * 512 + 4096;  // the copy
  b->fail_with = -19;
  bool file_saved = false;
  EXPECT_EQ(cfg_.save(&pds_, &file_saved), -19);
  // The negative result alone cannot say whether the file was replaced; this flag does, and here
  // only drives failed.
  EXPECT_TRUE(file_saved);
  // The space after PD0 is part of the search text, so a longer id such as PD01 would not be
  // counted.
  EXPECT_EQ(log_count("Failed to write meta header to PD0 "), 1u);
  EXPECT_EQ(log_count("Failed to write config to PD1 "), 1u);
  EXPECT_EQ(log_count("Failed to write config to metadata"), 1u);
  EXPECT_EQ(log_count("PD2: metadata updated successfully"), 1u);
  // A has nothing, B the new header only; the file is written regardless.
  EXPECT_FALSE(fs::exists(backing(0)));
  // The header goes out before the copy, so a drive that fails in between is left with a new
  // header and no matching configuration behind it.
  EXPECT_EQ(read_range(backing(1), 2048 * 512, 16), std::string("KovexLabs Magic\0", 16));
  EXPECT_EQ(read_range(backing(1), 2048 * 512 + 4096, 16), "");
  EXPECT_FALSE(read_conf().empty());
  // The drive model marks the drives whose internal I/O failed.
  EXPECT_TRUE(a->io_error);
  EXPECT_TRUE(b->io_error);
  EXPECT_FALSE(c->io_error);
}

TEST_F(ConfigDrivesTest, FailedFileWriteTouchesNoDrive) {
  drive(0, "nqn.a", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  // The new file is put in place by a move, so failing that one call fails the save after the new
  // content was prepared.
  kxsim::fail_next("MoveFileExA", 1, ERROR_ACCESS_DENIED);
  // Starts as true so that the later false can only come from save.
  bool file_saved = true;
  EXPECT_LT(cfg_.save(&pds_, &file_saved), 0);
  EXPECT_FALSE(file_saved);
  EXPECT_FALSE(fs::exists(backing(0)));
  // The epoch is not taken back after a failed save: it went from 4 to 5 in memory, and the next
  // save will use 6.
  EXPECT_EQ(cfg_->config_epoch(), 5u);
}

// A record the next start could not parse (a text that is not UTF-8, wherever
// it sits) is never written: the save fails as a failed save, naming the
// field, and the file and the drive copies stay as they were.
TEST_F(ConfigDrivesTest, ARecordThatWouldNotDecodeIsNotWritten) {
  // This drive is eligible for a copy, so unchanged bytes on it show that the save was refused
  // before any drive was written.
  auto member = drive(0, "nqn.a", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  (*cfg_->mutable_dg_map())[0].set_dg_id(0);
  // put(true) plants the bad text and put(false) repairs the same field. The cases break UTF-8
  // differently: a lead byte at the end of the text, a byte UTF-8 never uses, a lead byte followed
  // by "(", and a continuation byte without a lead.
  struct Case {
    const char* field;
    std::function<void(bool bad)> put;
  } cases[] = {
      {"led_conf.product", [&](bool bad) { cfg_->mutable_led_conf()->set_product(bad ? "Caf\xe9" : "Cafe"); }},
      {"pd_map_v3[3].guid", [&](bool bad) { (*cfg_->mutable_pd_map_v3())[3].set_guid(bad ? "nqn.\xff" : "nqn.x"); }},
      {"dg_map[0].physical_drives_map[1]",
       [&](bool bad) { (*(*cfg_->mutable_dg_map())[0].mutable_physical_drives_map())[1] = bad ? "\xc3(" : "ok"; }},
      {"sed_conf.key_map key 0", [&](bool bad) {
         auto& keys = *cfg_->mutable_sed_conf()->mutable_key_map();
         // Changing a map key adds an entry instead of replacing one, so the old key is removed
         // first. With a single key left, the reported position is 0; the path names a bad key by
         // position, not by its text.
         keys.clear();
         keys[bad ? "\x80" : "nqn.k"];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    c.put(false);
    // A good save first gives the file and the drive copy that the refused save is then compared
    // with.
    ASSERT_EQ(cfg_.save(&pds_), 0);
    const std::string file = read_conf();
    // Takes the header and the configuration in one read, so a rewritten header would be noticed
    // as well.
    const std::string copy = read_range(backing(0), 2048 * 512, 4096 + file.size());
    c.put(true);
    EXPECT_EQ(KovexConfig::first_non_utf8_field(cfg_.rec()), c.field);
    bool file_saved = true;
    EXPECT_EQ(cfg_.save(&pds_, &file_saved), -5);
    EXPECT_FALSE(file_saved);
    EXPECT_EQ(log_count(std::string("Failed to serialize config: the text of ") + c.field + " is not UTF-8"), 1u);
    EXPECT_EQ(read_conf(), file);
    EXPECT_EQ(read_range(backing(0), 2048 * 512, copy.size()), copy);
    EXPECT_FALSE(member->io_error);
    // first_non_utf8_field reports just the first bad text, so this field is repaired before the
    // next case plants its own.
    c.put(false);
  }
  EXPECT_EQ(KovexConfig::first_non_utf8_field(cfg_.rec()), "");
  ASSERT_EQ(cfg_.save(&pds_), 0);
}

TEST_F(ConfigDrivesTest, CopyLongerThanItsRegionIsRefusedByTheDrive) {
  drive(0, "nqn.a", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  // A 2 MiB LED command pushes the record past the region.
  (*cfg_->mutable_led_conf()->mutable_enabled_cmd()) = std::string(KOVEX_META_CONFIG_MAX, 'x');
  // The LED text alone is as long as the limit, so the other fields take the record over it. The
  // refusal comes from the drive, after the file was written, and its error becomes the result of
  // save.
  EXPECT_EQ(cfg_.save(&pds_), -132);
  EXPECT_EQ(log_count("Failed to write config to PD0 "), 1u);
}

// ---- mutators over the live model --------------------------------------------------------

TEST_F(ConfigDrivesTest, DriveGroupSizesFlagsAndMembers) {
  struct Case {
    const char* name;
    int32_t mode, init_type;
    int members;
    uint64_t smallest;
    uint64_t block_num;
    uint32_t flags;
    uint64_t sync_pos;
  } cases[] = {
      {"raid5 of four", kxapi::DGM_RAID5, kxapi::DGIT_BACKGROUND, 4, 8'000'000, 3'000'000, 0x10002, 0},
      {"raid10 of four", kxapi::DGM_RAID10, kxapi::DGIT_DEFAULT, 4, 8'000'000, 2'000'000, 0x10002, 0},
      {"raid10 odd blocks", kxapi::DGM_RAID10, kxapi::DGIT_DEFAULT, 4, 1'000'008, 250'000, 0x10002, 0},
      {"raid1 of two", kxapi::DGM_RAID1, kxapi::DGIT_BACKGROUND, 2, 8'000'000, 1'000'000, 0x10002, 0},
      {"raid5 smallest counts", kxapi::DGM_RAID5, kxapi::DGIT_DEFAULT, 4, 1'000'000, 375'000, 0x10002, 0},
      {"raid6 of five", kxapi::DGM_RAID6, kxapi::DGIT_FOREGROUND, 5, 8000, 3000, 0x10002, 0},
      {"raid0", kxapi::DGM_RAID0, kxapi::DGIT_DEFAULT, 3, 8000, 3000, 0x10000, ~0ull},
      {"force clean", kxapi::DGM_RAID5, kxapi::DGIT_FORCE_CLEAN, 3, 8000, 2000, 0x10000, ~0ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KovexConfig cfg;
    std::vector<std::shared_ptr<KovexPhysicalDrive>> members;
    for (int i = 0; i < c.members; ++i) {
      // With id -1 the smallest free id is taken. The configuration is new in each round, so
      // member i gets id i and at(i) below finds it.
      cfg.add_physical_drive("nqn.m" + std::to_string(i), kxapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0);
      // Members get smaller towards the end, from smallest + 8 * members down to smallest + 8, and
      // member 1 is then cut to smallest. The minimum is thus never the first member, so sizing by
      // the first one would fail. No backing path is needed, as nothing is saved.
      auto d = std::make_shared<FileBackedDrive>(cfg->pd_map_v3().at(i), "", c.smallest + 8 * (c.members - i),
                                           kxapi::PDS_ONLINE);
      if (i == 1) d->usable_sectors = c.smallest;
      members.push_back(d);
    }
    (*cfg->mutable_dg_map())[0].set_dg_id(0);  // id 0 is taken
    const auto& dg = cfg.add_drive_group(c.mode, c.init_type, members);
    EXPECT_EQ(dg.dg_id(), 1);
    EXPECT_EQ(dg.mode(), c.mode);
    EXPECT_EQ(dg.init_type(), c.init_type);
    EXPECT_EQ(dg.block_num(), c.block_num);
    EXPECT_EQ(dg.flags(), c.flags);
    EXPECT_EQ(dg.sync_pos(), c.sync_pos);
    EXPECT_EQ(dg.rebuild_speed(), kxapi::RBS_HIGH);
    // The low six bits of a unique id hold the kind of object it was made for.
    EXPECT_EQ(dg.uuid() & 0x3f, UID_KIND_DG);
    ASSERT_EQ(dg.physical_drives_map_size(), c.members);
    for (int i = 0; i < c.members; ++i) EXPECT_EQ(dg.physical_drives_map().at(i), "nqn.m" + std::to_string(i));
  }
}

TEST_F(ConfigDrivesTest, RotatingMemberSlowsRebuildsAndMembersFollowTheirDrives) {
  auto a = drive(0, "nqn.a", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  auto b = drive(1, "t10.b", kxapi::PDT_SCSI, kxapi::PDS_ONLINE);
  b->rotational = true;
  // These values are set on the live drives before the group is added, because add_drive_group
  // refreshes the member records from them. They differ from what drive() registered (flags 0,
  // timeout 20000), so stale records would show.
  for (auto& d : {a, b}) {
    d->dg_id = 0;
    d->flags = kxapi::PDF_USED;
    d->rebuild_pos = 77;
    d->timeout_ms = 9000;
  }
  const auto& dg = cfg_.add_drive_group(kxapi::DGM_RAID1, kxapi::DGIT_DEFAULT, {a, b});
  // One rotating member is enough to start the group at the low rebuild speed; without one, the
  // sizing test expects the high speed.
  EXPECT_EQ(dg.rebuild_speed(), kxapi::RBS_LOW);
  for (int32_t id : {0, 1}) {
    const auto& r = cfg_->pd_map_v3().at(id);
    EXPECT_EQ(r.dg_id(), 0);
    EXPECT_EQ(r.flags(), kxapi::PDF_USED);
    EXPECT_EQ(r.rebuild_pos(), 77u);
    EXPECT_EQ(r.timeout_ms(), 9000u);
  }

  // A replacement takes the failed member's position; the record follows the group.
  auto c = drive(2, "nqn.c", kxapi::PDT_NVME_PCI, kxapi::PDS_REBUILD);
  c->dg_id = 0;
  c->flags = kxapi::PDF_USED | kxapi::PDF_DEGRADED;
  c->rebuild_pos = 0;
  // The live group stands for the state after the swap: c sits at position 1, where b was. dg
  // still refers to the stored record, which supplies the size and the unique id.
  KovexDriveGroup live(0, kxapi::DGM_RAID1, dg.block_num(), {a, c}, nullptr, nullptr,
                       kxapi::DGF_SKIP_HEAD_STRIPE | kxapi::DGF_DIRTY, dg.uuid(), 512, kxapi::RBS_NORMAL);
  cfg_.update_drive_group(live);
  const auto& r = cfg_->dg_map().at(0);
  EXPECT_EQ(r.flags(), kxapi::DGF_SKIP_HEAD_STRIPE | kxapi::DGF_DIRTY);
  EXPECT_EQ(r.sync_pos(), 512u);
  EXPECT_EQ(r.rebuild_speed(), kxapi::RBS_NORMAL);
  EXPECT_EQ(r.physical_drives_map().at(1), "nqn.c");
  EXPECT_EQ(cfg_->pd_map_v3().at(2).flags(), kxapi::PDF_USED | kxapi::PDF_DEGRADED);
  EXPECT_EQ(cfg_->pd_map_v3().at(2).rebuild_pos(), 0u);
  // A group with fewer members keeps the positions beyond them.
  KovexDriveGroup smaller(0, kxapi::DGM_RAID1, dg.block_num(), {a}, nullptr, nullptr, 0, dg.uuid(), 0, 0);
  cfg_.update_drive_group(smaller);
  // Updating writes the positions the live group has and removes none, so position 1 still names
  // nqn.c.
  EXPECT_EQ(cfg_->dg_map().at(0).physical_drives_map_size(), 2);
  // A group without a record changes nothing.
  KovexDriveGroup unknown(3, kxapi::DGM_RAID1, 1, {a}, nullptr, nullptr, 0, 1, 0, 0);
  cfg_.update_drive_group(unknown);
  EXPECT_FALSE(cfg_->dg_map().contains(3));
}

TEST_F(ConfigDrivesTest, DriveStateAndSlot) {
  auto a = drive(4, "nqn.a", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  a->dg_id = 2;
  a->flags = kxapi::PDF_USED | kxapi::PDF_LOCATING;
  a->rebuild_pos = ~0ull;
  a->timeout_ms = 45000;
  // The top byte becomes the domain and the lower 24 bits stay together: 0x013a0100 is stored as
  // domain 1 and bdf 0x3a0100.
  a->slot_address = 0x013a0100;  // domain 1, bus 0x3a, device 1, function 0
  cfg_.update_physical_drive(*a);
  cfg_.set_pd_slot(*a);
  const auto& r = cfg_->pd_map_v3().at(4);
  EXPECT_EQ(r.dg_id(), 2);
  EXPECT_EQ(r.flags(), kxapi::PDF_USED | kxapi::PDF_LOCATING);
  EXPECT_EQ(r.timeout_ms(), 45000u);
  EXPECT_EQ(r.backup_slot_domain(), 1u);
  EXPECT_EQ(r.backup_slot_bdf(), 0x3a0100u);
  // A drive without a record changes nothing.
  cfg_.delete_physical_drive(4);
  // Both mutators look the record up and do nothing when it is gone; creating it here would bring
  // back a deleted drive with an empty guid.
  cfg_.update_physical_drive(*a);
  cfg_.set_pd_slot(*a);
  EXPECT_TRUE(cfg_->pd_map_v3().empty());
}

TEST_F(ConfigDrivesTest, VirtualDrivesTakeTheFirstFreeIdAndTheirIdentity) {
  auto a = drive(0, "nqn.a", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  auto b = drive(1, "nqn.b", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  const auto& rec = cfg_.add_drive_group(kxapi::DGM_RAID1, kxapi::DGIT_DEFAULT, {a, b});
  KovexDriveGroup live(0, kxapi::DGM_RAID1, rec.block_num(), {a, b}, nullptr, nullptr, rec.flags(),
                       rec.uuid(), 0, kxapi::RBS_HIGH);
  // Ids 0 and 2 are taken to leave a gap. The new drive must fill id 1; counting entries or adding
  // one to the highest id would give 2 or 3.
  auto& vds = *(*cfg_->mutable_dg_map())[0].mutable_virtual_drives_map();
  vds[0].set_vd_id(0);
  vds[2].set_vd_id(2);
  const auto& vd = cfg_.add_virtual_drive(live, 1, 100);
  EXPECT_EQ(vd.vd_id(), 1);
  EXPECT_EQ(vd.dg_id(), 0);
  EXPECT_EQ(vd.block_offset(), 1u);
  EXPECT_EQ(vd.block_num(), 100u);
  EXPECT_EQ(vd.serial(), live.make_vd_serial(1, 100));
  EXPECT_EQ(vd.serial().size(), 16u);
  // The NQN is the prefix, the model text and the serial joined without separators, so a different
  // serial means a different NQN.
  EXPECT_EQ(vd.nqn(), "nqn.2020-05.com.tessavolt:SER0001" + vd.serial());
  EXPECT_EQ(vd.model(), "SER0001");
  EXPECT_EQ(vd.fw_rev(), "0.01");
  // -1 means no stripe cache. 0 could not serve for that, since it is the link to volume 0 of
  // group 0.
  EXPECT_EQ(vd.cache_dg_vd_id(), -1);
  EXPECT_EQ(vd.uuid() & 0x3f, UID_KIND_VD);
  EXPECT_FALSE(vd.exported());
}

// The link packs the group id above bit 16 and the volume id below: group 2, volume 0 gives 2 *
// 65536 + 0 = 0x20000. The cache volume belongs to another group than the volume it serves, so
// both parts are needed.
TEST_F(ConfigDrivesTest, StripeCacheLinkIsStoredAsGroupAndVolume) {
  auto a = drive(0, "nqn.a", kxapi::PDT_NVME_PCI, kxapi::PDS_ONLINE);
  KovexDriveGroup g0(0, kxapi::DGM_RAID0, 1000, {a}, nullptr, nullptr, 0, 1, ~0ull, 0);
  KovexDriveGroup g2(2, kxapi::DGM_RAID0, 1000, {a}, nullptr, nullptr, 0, 2, ~0ull, 0);
  kxapi::VirtualDriveConfig r;
  r.set_vd_id(1);
  KovexVirtualDrive cached(&g0, r);
  r.set_vd_id(0);
  KovexVirtualDrive cache(&g2, r);
  (*(*cfg_->mutable_dg_map())[0].mutable_virtual_drives_map())[1].set_cache_dg_vd_id(-1);
  cached.cache_vd = &cache;
  cfg_.update_virtual_drive(cached);
  EXPECT_EQ(cfg_->dg_map().at(0).virtual_drives_map().at(1).cache_dg_vd_id(), 0x20000);
  cached.cache_vd = nullptr;
  // Dropping the live link must overwrite the stored one, otherwise the next load would attach the
  // old cache again.
  cfg_.update_virtual_drive(cached);
  EXPECT_EQ(cfg_->dg_map().at(0).virtual_drives_map().at(1).cache_dg_vd_id(), -1);
  // No record for the VD: nothing is made.
  cfg_.update_virtual_drive(cache);
  EXPECT_FALSE(cfg_->dg_map().contains(2));
}

}  // namespace
