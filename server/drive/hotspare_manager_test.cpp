// The hot-spare manager: assignments to groups, the persisted map and the
// search for a replacement.
#include "server/drive/hotspare_manager.h"

#include <gtest/gtest.h>

#include "server/drive/drive_group.h"
#include "server/drive/drive_test_util.h"

using namespace drive_test;

namespace {

class HotspareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i) {
      auto d = test_drive(i, nullptr, 1000 + 100 * i);
      d->guid = "g" + std::to_string(i);
      map[d->guid] = d;
    }
  }
  std::shared_ptr<KovexPhysicalDrive> pd(int i) { return map.at("g" + std::to_string(i)); }
  PhysicalDriveMap map;
  HotspareManager hsm;
};

TEST_F(HotspareTest, SpareOfSeveralGroups) {
  hsm.add_spare(pd(0), {0, 1});
  std::set<int> dgs;
  EXPECT_EQ(hsm.get_spare_dgs("g0", dgs), 0);
  EXPECT_EQ(dgs, (std::set<int>{0, 1}));
  EXPECT_EQ(pd(0)->state, kxapi::PDS_HOTSPARE);
  EXPECT_TRUE(pd(0)->flags & kxapi::PDF_HOTSPARE);
  hsm.remove_dg(0);
  EXPECT_EQ(hsm.get_spare_dgs("g0", dgs), 0);
  EXPECT_EQ(dgs, std::set<int>{1});
  EXPECT_EQ(pd(0)->state, kxapi::PDS_HOTSPARE);
  hsm.remove_dg(1);
  dgs = {7};
  EXPECT_EQ(hsm.get_spare_dgs("g0", dgs), -2);
  EXPECT_EQ(dgs, std::set<int>{7});  // untouched
  EXPECT_FALSE(pd(0)->flags & kxapi::PDF_HOTSPARE);
  EXPECT_EQ(pd(0)->state, kxapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_TRUE(hsm.spares().empty());
  hsm.remove_dg(3);  // nothing to do
  hsm.remove_pd("nobody");
}

TEST_F(HotspareTest, AddingAgainExtendsTheSet) {
  hsm.add_spare(pd(1), {0});
  hsm.add_spare(pd(1), {1});
  EXPECT_EQ(hsm.spares().size(), 1u);
  std::set<int> dgs;
  hsm.get_spare_dgs("g1", dgs);
  EXPECT_EQ(dgs, (std::set<int>{0, 1}));
  // A set without any group makes no spare.
  hsm.add_spare(pd(2), {});
  EXPECT_EQ(hsm.get_spare_dgs("g2", dgs), -2);
  EXPECT_EQ(pd(2)->state, kxapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(HotspareTest, FindSparesByTheRules) {
  hsm.add_spare(pd(0), {HOTSPARE_ANY_DG});  // 1000 sectors
  hsm.add_spare(pd(3), {HOTSPARE_ANY_DG});  // 1300 sectors
  std::set<std::string> out{"stale"};
  // Group 2 has no set of its own: the spares of any group serve it.
  EXPECT_EQ(hsm.find_spares(2, 1000, out), 0);
  EXPECT_EQ(out, (std::set<std::string>{"g0", "g3"}));
  EXPECT_EQ(hsm.find_spares(2, 1200, out), 0);
  EXPECT_EQ(out, std::set<std::string>{"g3"});
  // Too small or missing spares are skipped.
  pd(3)->refresh_state(PD_REFRESH_MISSING);
  EXPECT_EQ(hsm.find_spares(2, 1200, out), -2);
  EXPECT_TRUE(out.empty());
  // A group with its own set searches only that set.
  hsm.add_spare(pd(1), {2});  // 1100 sectors
  EXPECT_EQ(hsm.find_spares(2, 1000, out), 0);
  EXPECT_EQ(out, std::set<std::string>{"g1"});
  EXPECT_EQ(hsm.find_spares(2, 1150, out), -2);
  // Its set emptied by a removal: the spares of any group again.
  hsm.remove_pd("g1");
  EXPECT_EQ(hsm.find_spares(2, 1000, out), 0);
  EXPECT_EQ(out, std::set<std::string>{"g0"});
  HotspareManager none;
  EXPECT_EQ(none.find_spares(0, 1, out), -2);
}

TEST_F(HotspareTest, PersistedMap) {
  hsm.add_spare(pd(4), {0});
  hsm.add_spare(pd(2), {0, HOTSPARE_ANY_DG});
  hsm.add_spare(pd(1), {3});
  kxapi::KovexConfig cfg;
  (*cfg.mutable_hotspares())[9].add_pd_guids("old");
  hsm.save_to_config(cfg);
  ASSERT_EQ(cfg.hotspares().size(), 3u);
  EXPECT_EQ(cfg.hotspares().count(9), 0u);
  const auto& dg0 = cfg.hotspares().at(0).pd_guids();
  EXPECT_EQ(std::vector<std::string>(dg0.begin(), dg0.end()), (std::vector<std::string>{"g2", "g4"}));
  EXPECT_EQ(cfg.hotspares().at(-1).pd_guids_size(), 1);
  // The only spare of a group removed: the group keeps an empty entry.
  hsm.remove_pd("g1");
  hsm.save_to_config(cfg);
  ASSERT_EQ(cfg.hotspares().count(3), 1u);
  EXPECT_EQ(cfg.hotspares().at(3).pd_guids_size(), 0);

  // Loaded back at start-up onto fresh drives; unknown guids are skipped.
  (*cfg.mutable_hotspares())[3].add_pd_guids("not-restored");
  for (auto& [guid, d] : map) {
    d->flags = 0;
    d->refresh_state(0);
  }
  HotspareManager loaded;
  loaded.load_from_config(cfg, map);
  EXPECT_EQ(loaded.spares().size(), 2u);
  EXPECT_EQ(pd(2)->state, kxapi::PDS_HOTSPARE);
  EXPECT_EQ(pd(4)->state, kxapi::PDS_HOTSPARE);
  EXPECT_EQ(pd(1)->state, kxapi::PDS_UNCONFIGURED_GOOD);
  std::set<int> dgs;
  EXPECT_EQ(loaded.get_spare_dgs("g2", dgs), 0);
  EXPECT_EQ(dgs, (std::set<int>{-1, 0}));
  EXPECT_EQ(loaded.get_spare_dgs("not-restored", dgs), -2);
  kxapi::KovexConfig again;
  loaded.save_to_config(again);
  EXPECT_EQ(again.hotspares().at(0).pd_guids_size(), 2);
  EXPECT_EQ(again.hotspares().at(3).pd_guids_size(), 0);
}

TEST_F(HotspareTest, ReplacingADegradedMember) {
  // What the worker thread does: candidates for the group, the smallest to each lost member.
  std::vector<std::shared_ptr<KovexPhysicalDrive>> members{pd(0), pd(1), pd(2)};
  for (auto& m : members) m->bind_to_dg(0, 0);
  KovexDriveGroup dg(0, kxapi::DGM_RAID5, 200, members, nullptr, nullptr, 0, 1, KOVEX_NO_POS, kxapi::RBS_HIGH);
  pd(1)->refresh_state(PD_REFRESH_MISSING);
  EXPECT_EQ(dg.update_state(), kxapi::DGS_DEGRADED);
  hsm.add_spare(pd(4), {0});
  hsm.add_spare(pd(3), {HOTSPARE_ANY_DG});
  std::set<std::string> candidates;
  ASSERT_EQ(hsm.find_spares(0, dg.get_rebuild_end_pos(), candidates), 0);
  EXPECT_EQ(candidates, std::set<std::string>{"g4"});  // the group's own set only
  auto spare = map.at(*candidates.begin());
  ASSERT_EQ(dg.swap_pd(pd(1), spare), 0);
  hsm.remove_pd(spare->guid);
  EXPECT_EQ(dg.members[1], spare);
  EXPECT_EQ(spare->state, kxapi::PDS_REBUILD);
  EXPECT_FALSE(spare->flags & kxapi::PDF_HOTSPARE);
  EXPECT_EQ(dg.update_state(), kxapi::DGS_RECOVERY);
}

}  // namespace
