// Loading the live configuration: what each kind of file gives, the schema
// upgrade from every older version and the running-version upgrade.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/machine/machine.h"
#include "platform/win/sim.h"
#include "server/base/ids.h"
#include "server/base/process.h"
#include "server/base/version.h"
#include "server/host/kovex_config.h"
#include "server/host/kovex_config_test_util.h"

namespace {

namespace fs = std::filesystem;

// Tests here write a file, call KovexConfig::instance and compare the result, the log and the
// file. The process scope of the base fixture owns the instance, so ending that scope is what
// makes a fresh load possible.
class ConfigLoadTest : public kovex_config_test::ConfigTest {
 protected:
  static uint64_t running() { return static_cast<uint64_t>(parse_running_version()); }
  // A current record as this build writes it.
  static kxapi::KovexConfig current_record() {
    // With the current schema and the running version neither upgrade applies, so a load has no
    // reason to save. Tests change single fields from here. Epoch 7 makes a save visible as 8.
    kxapi::KovexConfig rec;
    rec.set_config_ver(4);
    rec.set_kovex_ver(running());
    rec.set_config_epoch(7);
    rec.set_uuid_low(0x2000000000000001ull);
    rec.set_uuid_high(0x3000000000000002ull);
    return rec;
  }
};

// New identity halves lie between 2^61 and 2^62, both ends included. The halves of current_record
// are inside this range too, so tests that expect a new identity also compare with the old value
// or start from 0.
bool in_identity_range(uint64_t v) { return v >= (1ull << 61) && v <= (1ull << 62); }

TEST_F(ConfigLoadTest, MissingFileCreatesAndSavesANewConfiguration) {
  auto cfg = KovexConfig::instance();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->rec().config_ver(), 4u);
  EXPECT_EQ(cfg->rec().kovex_ver(), running());
  EXPECT_TRUE(in_identity_range(cfg->rec().uuid_low()));
  EXPECT_TRUE(in_identity_range(cfg->rec().uuid_high()));
  // The save raises the epoch before it serializes.
  kxapi::KovexConfig saved = read_rec();
  // A new record begins at epoch 0, so the first file on disk already carries 1.
  EXPECT_EQ(saved.config_epoch(), 1u);
  // The identity must reach the file in this first save; otherwise the next start would make
  // another one for the same configuration.
  EXPECT_EQ(saved.uuid_low(), cfg->rec().uuid_low());
  EXPECT_EQ(saved.uuid_high(), cfg->rec().uuid_high());
  // The file holds the key store: its owner only may read it.
  EXPECT_EQ(fs::status(conf_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(logged("Config UUID: " + cfg->uuid_string()));
}

TEST_F(ConfigLoadTest, SecondCallReturnsTheSameObjectWithoutTouchingTheFile) {
  auto first = KovexConfig::instance();
  ASSERT_TRUE(first);
  // With the file gone, a second load would have to start a new configuration and write it. The
  // same pointer and a still missing file rule that out.
  fs::remove(conf_);
  auto second = KovexConfig::instance();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_FALSE(fs::exists(conf_));
}

TEST_F(ConfigLoadTest, ProcessCleanupReleasesTheInstance) {
  // The shared pointer returned here dies at the end of the statement. That the weak one is still
  // alive afterwards shows that the process holds the instance; ending the scope must then drop
  // the last reference.
  std::weak_ptr<KovexConfig> weak = KovexConfig::instance();
  EXPECT_FALSE(weak.expired());
  scope_->end();
  EXPECT_TRUE(weak.expired());
}

// Files that must stop the start: the result is empty and the file is left
// exactly as it was, for the administrator to restore.
struct BadFile {
  const char* name;
  std::string bytes;
  const char* message;
};

// A refused load leaves no instance behind, so each case reads its own file in the same process
// scope. The refusals come from different stages: no content, failed parsing, a schema that is too
// new, and a failed upgrade.
TEST_F(ConfigLoadTest, UnusableFilesStopTheStartAndStayUntouched) {
  kxapi::KovexConfig newer = current_record();
  // One above KOVEX_CONFIG_VERSION, the smallest version that must be refused.
  newer.set_config_ver(5);
  // Offsets of old volumes are derived by adding up sizes in id order, which has no sure answer
  // when id 1 is missing.
  kxapi::KovexConfig gap;  // version 1 with VD ids 0 and 2 only
  gap.set_config_ver(1);
  auto& dg = (*gap.mutable_dg_map())[0];
  (*dg.mutable_virtual_drives_map())[0].set_block_num(10);
  (*dg.mutable_virtual_drives_map())[2].set_block_num(10);
  // The volume ids are fine here, as there are none; the refusal comes from id 0 naming a guid
  // that has no entry in pd_map.
  kxapi::KovexConfig orphan;  // version 2 whose legacy id names an unknown guid
  orphan.set_config_ver(2);
  (*orphan.mutable_pd_id_map())[0] = "nqn.unknown";
  const BadFile cases[] = {
      {"empty", "", "When no member drive holds a copy, remove the empty file: the service then starts with a new "
                    "configuration"},
      {"corrupt", std::string("\xff\xff\xff\xff\x0f\x01\x02garbage", 14), "Invalid Kovex config file"},
      {"truncated", current_record().SerializeAsString().substr(0, 5), "Invalid Kovex config file"},
      {"newer", newer.SerializeAsString(), "Detected config of newer version; abort..."},
      {"vd gap", gap.SerializeAsString(), "Failed to upgrade config from version 1 to 4"},
      {"orphan id", orphan.SerializeAsString(), "Failed to upgrade config from version 2 to 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_conf(c.bytes);
    EXPECT_FALSE(KovexConfig::instance());
    EXPECT_TRUE(logged(c.message));
    // Compares the bytes, since a refused start that saved anything would destroy what the
    // administrator needs for the repair.
    EXPECT_EQ(read_conf(), c.bytes);
  }
  // Empty and unparsable files name the way back.
  EXPECT_EQ(log_count("kovexctl restore config"), 3u);
}

TEST_F(ConfigLoadTest, UnreadableFileGivesNoConfiguration) {
  write_conf(current_record());
  // Fails one open of this file with access denied. The file exists, so this must not be treated
  // like a missing one: starting a new configuration would replace a good record.
  kxsim::fail_next("CreateFileA", 1, ERROR_ACCESS_DENIED, "kovex.conf");
  EXPECT_FALSE(KovexConfig::instance());
  EXPECT_TRUE(logged("Failed to open config file"));
  // A later call starts again and succeeds.
  EXPECT_TRUE(KovexConfig::instance());
}

TEST_F(ConfigLoadTest, CurrentRecordIsUsedWithoutWriting) {
  kxapi::KovexConfig rec = current_record();
  (*rec.mutable_target_map())[3].set_target_id(3);
  (*rec.mutable_exported_map())[1].set_port_id(1);
  write_conf(rec);
  const std::string before = read_conf();
  auto cfg = KovexConfig::instance();
  ASSERT_TRUE(cfg);
  // Comparing serialized bytes is sound here because each map holds one entry, so map order cannot
  // make equal records differ. It also shows that the epoch was not raised by the load.
  EXPECT_EQ(cfg->rec().SerializeAsString(), rec.SerializeAsString());
  EXPECT_EQ(read_conf(), before);
  // Maps nothing here fills survive a save.
  ASSERT_EQ(cfg->save(), 0);
  EXPECT_EQ(read_rec().target_map().at(3).target_id(), 3u);
  EXPECT_EQ(read_rec().exported_map().at(1).port_id(), 1u);
}

// Both halves at 0 count as no identity. New ones are made but do not trigger a save, so they
// reach the file with the next commit; a restart before that makes different ones.
TEST_F(ConfigLoadTest, ZeroIdentityGetsNewHalvesInMemoryOnly) {
  kxapi::KovexConfig rec = current_record();
  rec.set_uuid_low(0);
  rec.set_uuid_high(0);
  write_conf(rec);
  const std::string before = read_conf();
  auto cfg = KovexConfig::instance();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(in_identity_range(cfg->rec().uuid_low()));
  EXPECT_TRUE(in_identity_range(cfg->rec().uuid_high()));
  EXPECT_EQ(read_conf(), before);
}

// One half at 0 is still an identity and must not be replaced, since the other half already tells
// this configuration apart.
TEST_F(ConfigLoadTest, HalfZeroIdentityIsKept) {
  kxapi::KovexConfig rec = current_record();
  rec.set_uuid_low(0);
  write_conf(rec);
  auto cfg = KovexConfig::instance();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->rec().uuid_low(), 0u);
  EXPECT_EQ(cfg->rec().uuid_high(), rec.uuid_high());
}

TEST_F(ConfigLoadTest, RecordOfALaterBuildIsUsedAsItIs) {
  kxapi::KovexConfig rec = current_record();
  // The build number takes the low 16 bits of a packed version, so adding 1 << 16 gives the next
  // patch level, the nearest release after the running one.
  rec.set_kovex_ver(running() + (1ull << 16));
  write_conf(rec);
  const std::string before = read_conf();
  auto cfg = KovexConfig::instance();
  ASSERT_TRUE(cfg);
  // The stored version is not lowered to the running one, so the record still tells that a later
  // build has used it.
  EXPECT_EQ(cfg->rec().kovex_ver(), rec.kovex_ver());
  EXPECT_EQ(read_conf(), before);
}

TEST_F(ConfigLoadTest, RecordOfAnEarlierBuildTakesTheRunningVersionAndIsSaved) {
  kxapi::KovexConfig rec = current_record();
  // Build 7 of 1.2.2 is below the limit 1.2.2-65535, so the drive groups are upgraded and not just
  // the version number.
  rec.set_kovex_ver(pack_version(1, 2, 2, 7));
  auto& dg = (*rec.mutable_dg_map())[0];
  dg.set_mode(kxapi::DGM_RAID5);
  dg.set_flags(kxapi::DGF_RESYNC);
  dg.set_sync_pos(4096);
  write_conf(rec);
  auto cfg = KovexConfig::instance();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(logged("Detected old Kovex version 1.2.2-7; upgrade Kovex version to v" +
                            version_to_string(running()) + "..."));
  EXPECT_TRUE(logged("KOVEX running version upgrade done"));
  kxapi::KovexConfig saved = read_rec();
  EXPECT_EQ(saved.kovex_ver(), running());
  // One save for the whole step: 7 becomes 8. The restarted resync position is in the same write
  // as the new version, so a later start does not run the upgrade again.
  EXPECT_EQ(saved.config_epoch(), 8u);
  EXPECT_EQ(saved.dg_map().at(0).sync_pos(), 0u);
}

// Every older schema version loads, is upgraded to 4 and written at once.
TEST_F(ConfigLoadTest, EveryOlderVersionIsUpgradedAndSaved) {
  for (uint32_t ver = 0; ver < 4; ++ver) {
    SCOPED_TRACE(ver);
    // The old scope must end before the new one is made, which a plain assignment would not do: it
    // builds the new object first. Without this the instance of the previous round would be
    // returned and the new file never read.
    scope_.reset();
    scope_ = std::make_unique<kovex::ProcessScope>();
    kxapi::KovexConfig rec = current_record();
    // Everything but the schema version is current, so the running-version upgrade stays out and
    // the epoch rises just once, from 7 to 8.
    rec.set_config_ver(ver);
    (*rec.mutable_pd_map())["nqn.a"].set_pd_id(0);
    (*rec.mutable_pd_id_map())[0] = "nqn.a";
    // From version 3 on the record carries the table by id itself.
    if (ver == 3) (*rec.mutable_pd_map_v3())[0].set_guid("nqn.a");
    auto& dg = (*rec.mutable_dg_map())[0];
    dg.set_mode(kxapi::DGM_RAID1);
    (*dg.mutable_physical_drives_map())[0] = "nqn.a";
    (*dg.mutable_virtual_drives_map())[0].set_block_num(10);
    write_conf(rec);
    auto cfg = KovexConfig::instance();
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(logged("Detected config of previous version; upgrade config..."));
    EXPECT_TRUE(logged("KOVEX config upgrade done"));
    kxapi::KovexConfig saved = read_rec();
    EXPECT_EQ(saved.config_ver(), 4u);
    EXPECT_EQ(saved.config_epoch(), 8u);
    // Below version 3 this entry is built from the two legacy tables; at version 3 it was in the
    // file and merely gains its unique id.
    ASSERT_TRUE(saved.pd_map_v3().contains(0));
    EXPECT_EQ(saved.pd_map_v3().at(0).uuid() & 0x3f, UID_KIND_PD);
    EXPECT_EQ(saved.dg_map().at(0).uuid() & 0x3f, UID_KIND_DG);
    EXPECT_EQ(saved.dg_map().at(0).virtual_drives_map().at(0).uuid() & 0x3f, UID_KIND_VD);
    // Records from before version 2 get a new identity.
    if (ver < 2) {
      EXPECT_NE(saved.uuid_low(), rec.uuid_low());
      EXPECT_TRUE(in_identity_range(saved.uuid_low()));
    } else {
      EXPECT_EQ(saved.uuid_low(), rec.uuid_low());
      EXPECT_EQ(saved.uuid_high(), rec.uuid_high());
    }
    // The legacy tables are written back as well, not emptied after the new table has been built
    // from them.
    EXPECT_EQ(saved.pd_map().size(), 1u);
    EXPECT_EQ(saved.pd_id_map().size(), 1u);
  }
}

// ---- the schema upgrade, step by step ------------------------------------------------------

class UpgradeTest : public ::testing::Test {
 protected:
  // Both helpers use the map's operator[], so naming an id creates its record. A bare vd(c, 1, 0)
  // is therefore enough to add a volume together with its group.
  static kxapi::DriveGroupConfig& dg(KovexConfig& c, int32_t id) { return (*c->mutable_dg_map())[id]; }
  static kxapi::VirtualDriveConfig& vd(KovexConfig& c, int32_t dg_id, int32_t vd_id) {
    return (*dg(c, dg_id).mutable_virtual_drives_map())[vd_id];
  }
};

// Offsets are the sum of the sizes before a volume: group 0 with 100, 50 and 25 blocks gives 0,
// 100 and 150. The sum starts again at 0 in group 1, where volume 1 begins at 7.
TEST_F(UpgradeTest, VersionZeroGetsOffsetsCacheLinksAndIds) {
  KovexConfig c;
  c->set_config_ver(0);
  vd(c, 0, 0).set_block_num(100);
  vd(c, 0, 1).set_block_num(50);
  vd(c, 0, 2).set_block_num(25);
  vd(c, 1, 0).set_block_num(7);
  vd(c, 1, 1).set_block_num(9);
  (*c->mutable_pd_map())["nqn.a"].set_pd_id(4);
  (*c->mutable_pd_id_map())[4] = "nqn.a";
  ASSERT_TRUE(c.upgrade_config());
  EXPECT_EQ(c->config_ver(), 0u);  // the caller sets it
  EXPECT_EQ(vd(c, 0, 0).block_offset(), 0u);
  EXPECT_EQ(vd(c, 0, 1).block_offset(), 100u);
  EXPECT_EQ(vd(c, 0, 2).block_offset(), 150u);
  EXPECT_EQ(vd(c, 1, 0).block_offset(), 0u);
  EXPECT_EQ(vd(c, 1, 1).block_offset(), 7u);
  for (int32_t g : {0, 1}) {
    EXPECT_EQ(dg(c, g).uuid() & 0x3f, UID_KIND_DG);
    for (auto& [id, v] : dg(c, g).virtual_drives_map()) {
      // Version 0 records have no link, and the field's default 0 would read as volume 0 of group
      // 0, so -1 has to be written.
      EXPECT_EQ(v.cache_dg_vd_id(), -1);
      EXPECT_EQ(v.uuid() & 0x3f, UID_KIND_VD);
    }
  }
  EXPECT_EQ(c->pd_map_v3().at(4).uuid() & 0x3f, UID_KIND_PD);
  EXPECT_TRUE(in_identity_range(c->uuid_low()));
  EXPECT_TRUE(in_identity_range(c->uuid_high()));
}

TEST_F(UpgradeTest, IdsAreMadeForAllDrivesFirstThenEachGroupWithItsVolumes) {
  KovexConfig c;
  c->set_config_ver(3);
  // Records are added out of order on purpose. A protobuf map has no defined iteration order, so
  // the upgrade has to visit the ids sorted to give the order checked below.
  for (int32_t id : {2, 0, 1}) (*c->mutable_pd_map_v3())[id].set_pd_id(id);
  vd(c, 1, 0);
  vd(c, 0, 1);
  vd(c, 0, 0);
  ASSERT_TRUE(c.upgrade_config());
  // Unique ids grow with each call: their order is the order they were made.
  std::vector<uint64_t> made = {c->pd_map_v3().at(0).uuid(), c->pd_map_v3().at(1).uuid(),
                                c->pd_map_v3().at(2).uuid(), dg(c, 0).uuid(),
                                vd(c, 0, 0).uuid(),          vd(c, 0, 1).uuid(),
                                dg(c, 1).uuid(),             vd(c, 1, 0).uuid()};
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
  // Sorted alone would accept two equal ids; with no equal neighbours the sequence is strictly
  // rising, so the eight ids are distinct.
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
}

TEST_F(UpgradeTest, VersionTwoBuildsTheDriveTableByIdAndKeepsTheLegacyTables) {
  KovexConfig c;
  c->set_config_ver(2);
  c->set_uuid_low(11);
  c->set_uuid_high(12);
  // The guid field stays empty because the legacy table is keyed by guid; the upgrade has to take
  // it from the key, or the new record could not be matched to a drive.
  auto& legacy = (*c->mutable_pd_map())["nqn.g"];
  legacy.set_flags(kxapi::PDF_USED);
  legacy.set_pd_id(3);
  legacy.set_dg_id(0);
  (*c->mutable_pd_id_map())[3] = "nqn.g";
  ASSERT_TRUE(c.upgrade_config());
  const auto& pd = c->pd_map_v3().at(3);
  EXPECT_EQ(pd.guid(), "nqn.g");
  EXPECT_EQ(pd.pd_id(), 3);
  EXPECT_EQ(pd.dg_id(), 0);
  EXPECT_EQ(pd.pd_type(), kxapi::PDT_NVME_PCI);
  EXPECT_EQ(pd.timeout_ms(), 120000u);
  // PDF_NO_METADATA is added to the flags the drive already had. It keeps later saves from writing
  // a header and a copy to drives taken over from the legacy tables.
  EXPECT_EQ(pd.flags(), kxapi::PDF_USED | kxapi::PDF_NO_METADATA);
  // The legacy tables stay as they were.
  EXPECT_EQ(c->pd_map().at("nqn.g").guid(), "");
  EXPECT_EQ(c->pd_map().at("nqn.g").flags(), kxapi::PDF_USED);
  EXPECT_EQ(c->pd_id_map().at(3), "nqn.g");
  // From version 2 on the identity is kept.
  EXPECT_EQ(c->uuid_low(), 11u);
  EXPECT_EQ(c->uuid_high(), 12u);
}

// Only an initialisation that has already advanced becomes a background one. A pending one at 0
// gets the default, and so do a resync at 4096 and a finished group, whose sync_pos is also not 0.
TEST_F(UpgradeTest, InitTypeFollowsAPendingInitialisation) {
  struct Case {
    uint32_t flags;
    uint64_t sync_pos;
    kxapi::DriveGroupInitType want;
  } cases[] = {
      {kxapi::DGF_INIT, 0, kxapi::DGIT_DEFAULT},
      {kxapi::DGF_INIT, 4096, kxapi::DGIT_BACKGROUND},
      {kxapi::DGF_RESYNC, 4096, kxapi::DGIT_DEFAULT},
      {0, ~0ull, kxapi::DGIT_DEFAULT},
  };
  for (const auto& k : cases) {
    KovexConfig c;
    c->set_config_ver(2);
    dg(c, 0).set_flags(k.flags);
    dg(c, 0).set_sync_pos(k.sync_pos);
    // Preset to a value that no case expects, so a step that leaves the field alone would fail.
    dg(c, 0).set_init_type(kxapi::DGIT_FOREGROUND);
    ASSERT_TRUE(c.upgrade_config());
    EXPECT_EQ(dg(c, 0).init_type(), k.want) << k.flags << " " << k.sync_pos;
  }
}

TEST_F(UpgradeTest, VersionThreeOnlyGetsUniqueIds) {
  KovexConfig c;
  c->set_config_ver(3);
  c->set_uuid_low(11);
  c->set_uuid_high(12);
  vd(c, 0, 0).set_block_num(100);
  vd(c, 0, 1).set_block_num(50);
  // The older steps would turn this offset into 100, the size of volume 0, and the link into -1.
  // Both must survive, because a version 3 record holds real values here.
  vd(c, 0, 1).set_block_offset(777);
  vd(c, 0, 1).set_cache_dg_vd_id(0x20000);
  dg(c, 0).set_init_type(kxapi::DGIT_FOREGROUND);
  (*c->mutable_pd_id_map())[5] = "nqn.unknown";  // read only below version 3
  ASSERT_TRUE(c.upgrade_config());
  EXPECT_EQ(vd(c, 0, 1).block_offset(), 777u);
  EXPECT_EQ(vd(c, 0, 1).cache_dg_vd_id(), 0x20000);
  EXPECT_EQ(dg(c, 0).init_type(), kxapi::DGIT_FOREGROUND);
  // The unknown guid would make a version 2 record fail. Here it neither fails the upgrade nor
  // adds a drive, which shows the legacy tables were not consulted.
  EXPECT_TRUE(c->pd_map_v3().empty());
  EXPECT_EQ(c->uuid_low(), 11u);
  EXPECT_NE(vd(c, 0, 1).uuid(), 0u);
}

TEST_F(UpgradeTest, UnreadableLegacyRecordsAreRefusedUnchanged) {
  KovexConfig gap;
  gap->set_config_ver(1);
  vd(gap, 0, 0).set_block_num(5);
  vd(gap, 0, 2).set_block_num(5);
  const std::string before = gap->SerializeAsString();
  EXPECT_FALSE(gap.upgrade_config());
  EXPECT_EQ(gap->SerializeAsString(), before);

  // The single volume 0 passes the id check, so this record is refused for its unknown guid. The
  // volume must still have no unique id or cache link afterwards: a refusal may not leave a
  // half-upgraded record.
  KovexConfig orphan;
  orphan->set_config_ver(0);
  vd(orphan, 0, 0).set_block_num(5);
  (*orphan->mutable_pd_id_map())[1] = "nqn.missing";
  const std::string before2 = orphan->SerializeAsString();
  EXPECT_FALSE(orphan.upgrade_config());
  EXPECT_EQ(orphan->SerializeAsString(), before2);

  // Version 2 no longer reads VD ids.
  KovexConfig v2;
  v2->set_config_ver(2);
  // Volume 1 without volume 0 would be refused below version 2. Those ids matter just for
  // computing offsets, which this version already has.
  vd(v2, 0, 1).set_block_num(5);
  EXPECT_TRUE(v2.upgrade_config());
}

// ---- the running-version upgrade ------------------------------------------------------------

// Members are present when the machine has an NVMe controller with their NQN,
// on either driver.
const char* kMachine = R"(
system: {processors: 4}
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", size: 256MiB, pci: "0000:3b:00.0"}
  - {name: n1, nqn: "nqn.test:n1", size: 256MiB, pci: "0000:3c:00.0", driver: product}
  - {name: s0, kind: sata, size: 1GiB, system_disk: true}
)";

// Whether a member is present is asked of the simulated machine, so it must be booted before the
// upgrade runs. The records use the legacy pd_map, which this upgrade reads for the health of the
// members.
class RunningUpgradeTest : public kovex_config_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    std::string error;
    auto machine = kxsim::parse_machine(kMachine, &error);
    ASSERT_TRUE(machine) << error;
    machine_ = kxsim::Machine::boot(*machine, root_, &error, {.serve_control_socket = false});
    ASSERT_TRUE(machine_) << error;
    // Exactly KOVEX_RUNNING_UPGRADE_MAX, the last version that still gets the upgrade.
    c_->set_kovex_ver(pack_version(1, 2, 2, 65535));
    // nqn.test:gone has a healthy record but no controller in the machine, so it is known yet
    // absent. nqn.test:nowhere, used below, is left out and has no record at all.
    for (const char* g : {"nqn.test:n0", "nqn.test:n1", "nqn.test:gone"})
      (*c_->mutable_pd_map())[g].set_flags(kxapi::PDF_USED);
  }
  void TearDown() override {
    machine_.reset();
    ConfigTest::TearDown();
  }
  kxapi::DriveGroupConfig& group(int32_t id, kxapi::DriveGroupMode mode, uint32_t flags,
                                 std::vector<std::string> members) {
    auto& g = (*c_->mutable_dg_map())[id];
    g.set_mode(mode);
    g.set_flags(flags);
    // A position other than 0 lets a test tell a restarted group, now at 0, from one left alone at
    // 4096.
    g.set_sync_pos(4096);
    for (size_t i = 0; i < members.size(); ++i)
      (*g.mutable_physical_drives_map())[static_cast<int32_t>(i)] = members[i];
    return g;
  }

  std::shared_ptr<kxsim::Machine> machine_;
  KovexConfig c_;
};

// A pending resync or initialisation restarts at 0 with its flags kept; an idle redundant group
// with healthy, present members becomes dirty and keeps its position. RAID0, inconsistent, rescue
// and zero-initialising groups are passed over even when a resync or initialisation is pending.
TEST_F(RunningUpgradeTest, GroupsOfOldBuildsAreMadeToCheckThemselves) {
  const std::vector<std::string> both = {"nqn.test:n0", "nqn.test:n1"};
  auto& resync = group(0, kxapi::DGM_RAID5, kxapi::DGF_RESYNC, both);
  auto& init = group(1, kxapi::DGM_RAID1, kxapi::DGF_INIT, both);
  auto& healthy = group(2, kxapi::DGM_RAID1, 0, both);
  auto& raid0 = group(3, kxapi::DGM_RAID0, kxapi::DGF_RESYNC, both);
  auto& failed = group(4, kxapi::DGM_RAID1, kxapi::DGF_INCONSISTENT | kxapi::DGF_RESYNC, both);
  auto& rescue = group(5, kxapi::DGM_RAID6, kxapi::DGF_RESCUE, both);
  auto& zeroing = group(6, kxapi::DGM_RAID5, kxapi::DGF_ZERO_INIT | kxapi::DGF_INIT, both);
  auto& absent = group(7, kxapi::DGM_RAID1, 0, {"nqn.test:n0", "nqn.test:gone"});
  auto& unknown = group(8, kxapi::DGM_RAID1, 0, {"nqn.test:n0", "nqn.test:nowhere"});
  auto& empty = group(9, kxapi::DGM_RAID10, 0, {});
  c_.upgrade_running_version();

  EXPECT_EQ(resync.sync_pos(), 0u);
  EXPECT_EQ(resync.flags(), kxapi::DGF_RESYNC);
  EXPECT_EQ(init.sync_pos(), 0u);
  EXPECT_EQ(healthy.flags(), kxapi::DGF_DIRTY);
  EXPECT_EQ(healthy.sync_pos(), 4096u);
  EXPECT_EQ(raid0.sync_pos(), 4096u);
  EXPECT_EQ(failed.sync_pos(), 4096u);
  EXPECT_EQ(rescue.flags(), kxapi::DGF_RESCUE);
  // DGF_ZERO_INIT wins over DGF_INIT: the position stays, while group 1 with DGF_INIT alone goes
  // back to 0.
  EXPECT_EQ(zeroing.sync_pos(), 4096u);
  EXPECT_EQ(absent.flags(), 0u);
  EXPECT_TRUE(logged("warning Not found guid: nqn.test:gone"));
  EXPECT_EQ(unknown.flags(), 0u);  // no legacy record
  // With no members there is none that is unhealthy or missing, so the condition holds and the
  // group is marked.
  EXPECT_EQ(empty.flags(), kxapi::DGF_DIRTY);
}

TEST_F(RunningUpgradeTest, UnhealthyMemberLeavesTheGroupAlone) {
  // One bad flag on one of two members is enough. PDF_USED stays set throughout, as it does not
  // count against a member.
  for (uint32_t bad : {kxapi::PDF_ERROR, kxapi::PDF_DISABLED, kxapi::PDF_DEGRADED}) {
    (*c_->mutable_pd_map())["nqn.test:n1"].set_flags(kxapi::PDF_USED | bad);
    // group() writes the flags anew, so a mark set in one round could not carry over into the
    // next.
    auto& g = group(0, kxapi::DGM_RAID1, 0, {"nqn.test:n0", "nqn.test:n1"});
    c_.upgrade_running_version();
    EXPECT_EQ(g.flags(), 0u) << bad;
  }
}

TEST_F(RunningUpgradeTest, LaterBuildsChangeNothing) {
  // 1.2.3-0 is the packed value directly after 1.2.2-65535, so together with SetUp both sides of
  // the limit are tested. The two groups are ones that would otherwise be restarted and marked
  // dirty.
  c_->set_kovex_ver(pack_version(1, 2, 3, 0));
  auto& g = group(0, kxapi::DGM_RAID5, kxapi::DGF_RESYNC, {"nqn.test:n0", "nqn.test:n1"});
  auto& h = group(1, kxapi::DGM_RAID1, 0, {"nqn.test:n0", "nqn.test:n1"});
  c_.upgrade_running_version();
  EXPECT_EQ(g.sync_pos(), 4096u);
  EXPECT_EQ(h.flags(), 0u);
}

}  // namespace
