// The configuration's mutators and their id rules, and the stored keys of
// self-encrypting drives.
#include <gtest/gtest.h>

#include <set>

#include "server/base/ids.h"
#include "server/host/kovex_config.h"

namespace {

struct PdIdCase {
  const char* name;
  std::set<int32_t> taken;  // ids holding a record of "nqn.other"
  int32_t wanted;
  int expected;             // the id, or the error
};

TEST(ConfigMutators, PhysicalDriveIds) {
  std::set<int32_t> all;
  for (int32_t i = 0; i < 32; ++i) all.insert(i);
  const PdIdCase cases[] = {
      {"first free", {0, 1, 3}, -1, 2},
      {"empty table", {}, -1, 0},
      {"all taken", all, -1, -28},
      {"free id as given", {0}, 7, 7},
      {"taken by another drive", {0, 5}, 5, -17},
      {"beyond the table", {}, 32, -22},
      {"other negative returned as it is", {}, -2, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KovexConfig cfg;
    for (int32_t id : c.taken) {
      auto& pd = (*cfg->mutable_pd_map_v3())[id];
      pd.set_pd_id(id);
      pd.set_guid("nqn.other");
      pd.set_uuid(1000 + id);
    }
    const std::string before = cfg->SerializeAsString();
    int rc = cfg.add_physical_drive("nqn.new", kxapi::PDT_NVME_PCI, kxapi::PDF_DBLFWD, c.wanted,
                                    20000, 96, 0);
    EXPECT_EQ(rc, c.expected);
    if (rc < 0) {
      EXPECT_EQ(cfg->SerializeAsString(), before);
      continue;
    }
    const auto& pd = cfg->pd_map_v3().at(rc);
    EXPECT_EQ(pd.pd_id(), rc);
    EXPECT_EQ(pd.guid(), "nqn.new");
    EXPECT_EQ(pd.dg_id(), -1);
    EXPECT_EQ(pd.flags(), kxapi::PDF_DBLFWD);
    EXPECT_EQ(pd.rebuild_pos(), ~0ull);
    EXPECT_EQ(pd.pd_type(), kxapi::PDT_NVME_PCI);
    EXPECT_EQ(pd.timeout_ms(), 20000u);
    EXPECT_EQ(pd.restricted_nr_sects(), 96u);
    EXPECT_EQ(pd.uuid() & 0x3f, UID_KIND_PD);
    EXPECT_EQ(pd.sed_key(), "");
    EXPECT_EQ(cfg->pd_map_v3().size(), c.taken.size() + 1);
  }
}

TEST(ConfigMutators, SameDriveMayTakeItsOwnIdAgain) {
  KovexConfig cfg;
  ASSERT_EQ(cfg.add_physical_drive("nqn.a", kxapi::PDT_NVME_PCI, 0, 5, 20000, 0, 0), 5);
  auto& pd = (*cfg->mutable_pd_map_v3())[5];
  pd.set_dg_id(2);
  pd.set_backup_slot_bdf(0x3a0000);
  // As the replace call's recovery does: same drive, its old id and uuid.
  ASSERT_EQ(cfg.add_physical_drive("nqn.a", kxapi::PDT_SCSI, kxapi::PDF_USED, 5, 30000, 8, 77), 5);
  EXPECT_EQ(pd.uuid(), 77u);
  EXPECT_EQ(pd.dg_id(), -1);
  EXPECT_EQ(pd.pd_type(), kxapi::PDT_SCSI);
  EXPECT_EQ(pd.backup_slot_bdf(), 0x3a0000u);  // other fields are left alone
}

TEST(ConfigMutators, NewDriveTakesItsStoredKey) {
  KovexConfig cfg;
  ASSERT_EQ(cfg.set_sed_key("nqn.sed", 0, "opal-secret"), 0);
  ASSERT_EQ(cfg.set_sed_key("nqn.sed", 1, "range-one"), 0);
  int id = cfg.add_physical_drive("nqn.sed", kxapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0);
  EXPECT_EQ(cfg->pd_map_v3().at(id).sed_key(), "opal-secret");
}

TEST(ConfigMutators, GuidLookupAndDeletes) {
  KovexConfig cfg;
  cfg.add_physical_drive("nqn.a", kxapi::PDT_NVME_PCI, 0, 3, 20000, 0, 0);
  std::string guid = "unchanged";
  EXPECT_EQ(cfg.get_pd_guid(4, guid), -2);
  EXPECT_EQ(guid, "unchanged");
  EXPECT_EQ(cfg.get_pd_guid(3, guid), 0);
  EXPECT_EQ(guid, "nqn.a");
  cfg.delete_physical_drive(3);
  cfg.delete_physical_drive(9);
  EXPECT_TRUE(cfg->pd_map_v3().empty());

  auto& dg = (*cfg->mutable_dg_map())[1];
  (*dg.mutable_virtual_drives_map())[0].set_block_num(1);
  (*dg.mutable_virtual_drives_map())[1].set_block_num(2);
  cfg.delete_virtual_drive(1, 1);
  cfg.delete_virtual_drive(3, 0);
  EXPECT_EQ(cfg->dg_map().at(1).virtual_drives_map_size(), 1);
  cfg.delete_drive_group(1);
  EXPECT_TRUE(cfg->dg_map().empty());
}

TEST(ConfigMutators, LedConfigIsReplacedWhole) {
  KovexConfig cfg;
  EXPECT_FALSE(cfg->has_led_conf());
  kxapi::LedConfig a;
  a.set_auto_import(true);
  a.set_enabled_cmd("enable");
  cfg.set_led_config(a);
  kxapi::LedConfig b;
  b.set_enabled_cmd("other");
  cfg.set_led_config(b);
  EXPECT_FALSE(cfg->led_conf().auto_import());
  EXPECT_EQ(cfg->led_conf().enabled_cmd(), "other");
}

// ---- stored keys -------------------------------------------------------------------------

TEST(SedKeys, ScrambleWalksTheGuidBackwards) {
  // Same length as the guid: the first key byte meets the guid's last.
  std::string s = KovexConfig::scramble_sed_key("ABCD", "wxyz");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], 'A' ^ 'z');
  EXPECT_EQ(s[3], 'D' ^ 'w');
  // Longer than the guid: byte L meets the guid's last byte again.
  s = KovexConfig::scramble_sed_key("ABCDE", "xyz");
  EXPECT_EQ(s[3], 'D' ^ 'z');
  EXPECT_EQ(s[4], 'E' ^ 'y');
  // A key byte equal to its guid byte gives 0; an empty guid changes nothing.
  EXPECT_EQ(KovexConfig::scramble_sed_key("z", "xyz"), std::string(1, '\0'));
  EXPECT_EQ(KovexConfig::scramble_sed_key("key", ""), "key");
}

TEST(SedKeys, RoundTripThroughTheStoreAndTheSavedRecord) {
  KovexConfig cfg;
  const std::string guid = "nqn.2019-10.com.example:nvme:S4EVNX0R100001";
  const std::string key = "Correct horse battery staple 0123456789 and more than the guid's length";
  ASSERT_EQ(cfg.set_sed_key(guid, 0, key), 0);
  const std::string& stored = cfg->sed_conf().key_map().at(guid).range_key().at(0);
  EXPECT_NE(stored, key);
  EXPECT_EQ(stored, KovexConfig::scramble_sed_key(key, guid));
  EXPECT_EQ(cfg.get_sed_key(guid, 0), key);
  // The stored form survives serialization, as an offline restore reads it.
  KovexConfig back;
  ASSERT_TRUE(back->ParseFromString(cfg->SerializeAsString()));
  EXPECT_EQ(back.get_sed_key(guid, 0), key);
  // A later key replaces the earlier one.
  ASSERT_EQ(cfg.set_sed_key(guid, 0, "second"), 0);
  EXPECT_EQ(cfg.get_sed_key(guid, 0), "second");
}

TEST(SedKeys, DeletingTheLastRangeRemovesTheGuid) {
  KovexConfig cfg;
  cfg.set_sed_key("nqn.a", 0, "k0");
  cfg.set_sed_key("nqn.a", 1, "k1");
  cfg.delete_sed_key("nqn.a", 0);
  EXPECT_TRUE(cfg.has_sed_key("nqn.a", 1));
  EXPECT_FALSE(cfg.has_sed_key("nqn.a", 0));
  cfg.delete_sed_key("nqn.a", 1);
  EXPECT_FALSE(cfg->sed_conf().key_map().contains("nqn.a"));
  cfg.delete_sed_key("nqn.b", 0);
}

TEST(SedKeys, ReadingAbsentKeysCreatesNothing) {
  KovexConfig cfg;
  EXPECT_EQ(cfg.get_sed_key("nqn.a", 0), "");
  EXPECT_FALSE(cfg.has_sed_key("nqn.a", 0));
  cfg.delete_sed_key("nqn.a", 0);
  EXPECT_FALSE(cfg->has_sed_conf());
  cfg.set_sed_key("nqn.a", 1, "k1");
  EXPECT_EQ(cfg.get_sed_key("nqn.a", 0), "");
  EXPECT_EQ(cfg->sed_conf().key_map().at("nqn.a").range_key_size(), 1);
}

// A text field that is not UTF-8 makes the parse of the whole record fail,
// so such a key is refused rather than stored.
TEST(SedKeys, KeysWhoseStoredFormIsNotUtf8AreRefused) {
  struct Case {
    const char* name;
    std::string guid, key;
    int expected;
  } cases[] = {
      {"ascii", "nqn.a", "plain key", 0},
      {"utf-8 key, stored form not", "nqn.a", "\xc3\xa9t\xc3\xa9", -22},
      // 0xa2 ^ 'a' and 0x87 ^ '.' give the two bytes of a valid character.
      {"stored form utf-8", "nqn.a", "\xa2\x87", 0},
      {"guid not utf-8", "nqn.\xff", "k", -22},
      {"empty guid would keep the key in the clear", "", "k", -22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KovexConfig cfg;
    EXPECT_EQ(cfg.set_sed_key(c.guid, 0, c.key), c.expected);
    EXPECT_EQ(cfg.has_sed_key(c.guid, 0), c.expected == 0);
    KovexConfig back;
    EXPECT_TRUE(back->ParseFromString(cfg->SerializeAsString()));
    if (c.expected == 0) EXPECT_EQ(back.get_sed_key(c.guid, 0), c.key);
  }
}

}  // namespace
