// Saving the configuration file.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win/sim.h"
#include "server/host/kovex_config.h"
#include "server/host/kovex_config_test_util.h"

namespace {

namespace fs = std::filesystem;

// Each test starts with an existing conf folder but no file in it, and a configuration at epoch
// 10, so the first save shows as 11.
class ConfigSaveTest : public kovex_config_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // Must follow the base SetUp, which sets conf_ but leaves the folder unmade; files_in_conf
    // would throw without it.
    make_conf_folder();
    cfg_->set_config_ver(4);
    cfg_->set_config_epoch(10);
    cfg_->set_uuid_low(0x2000000000000001ull);
    cfg_->set_uuid_high(0x3000000000000002ull);
  }
  size_t files_in_conf() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(fs::path(conf_).parent_path())) n += e.is_regular_file();
    return n;
  }

  // Built with the fixture, so before SetUp makes the root and process scope, and destroyed after
  // TearDown.
  KovexConfig cfg_;
};

TEST_F(ConfigSaveTest, WithoutDrivesOnlyTheFileIsWritten) {
  ASSERT_EQ(cfg_.save(), 0);
  EXPECT_EQ(cfg_->config_epoch(), 11u);
  kxapi::KovexConfig saved = read_rec();
  EXPECT_EQ(saved.config_epoch(), 11u);
  EXPECT_EQ(saved.uuid_low(), cfg_->uuid_low());
  // An exact match: one permission bit for group or others fails it.
  EXPECT_EQ(fs::status(conf_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(files_in_conf(), 1u);
}

TEST_F(ConfigSaveTest, KeysStayInMemoryOnly) {
  // Stored before the drive is added, because add_physical_drive copies the range 0 key into the
  // new record.
  ASSERT_EQ(cfg_.set_sed_key("nqn.a", 0, "plain-key-1"), 0);
  int id = cfg_.add_physical_drive("nqn.a", kxapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0);
  (*cfg_->mutable_pd_map())["nqn.legacy"].set_sed_key("plain-key-2");
  ASSERT_EQ(cfg_.save(), 0);
  const std::string bytes = read_conf();
  // The shared prefix finds either key in the raw bytes, whichever field might hold it.
  EXPECT_EQ(bytes.find("plain-key"), std::string::npos);
  kxapi::KovexConfig saved = read_rec();
  EXPECT_EQ(saved.pd_map_v3().at(id).sed_key(), "");
  EXPECT_EQ(saved.pd_map().at("nqn.legacy").sed_key(), "");
  EXPECT_TRUE(saved.sed_conf().key_map().contains("nqn.a"));  // the scrambled store
  EXPECT_EQ(cfg_->pd_map_v3().at(id).sed_key(), "plain-key-1");
  EXPECT_EQ(cfg_->pd_map().at("nqn.legacy").sed_key(), "plain-key-2");
  EXPECT_FALSE(logged("plain-key"));
}

// The file is replaced through a temporary file and a rename: a failure at
// any step before the rename leaves the old file as it was.
TEST_F(ConfigSaveTest, FailedWriteOrRenameLeavesTheOldFile) {
  ASSERT_EQ(cfg_.save(), 0);
  const std::string old_bytes = read_conf();
  struct Step {
    const char* function;
  } steps[] = {{"CreateFileA"}, {"WriteFile"}, {"FlushFileBuffers"}, {"MoveFileExA"}};
  uint64_t epoch = cfg_->config_epoch();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.function);
    kxsim::fail_next(s.function, 1, ERROR_DISK_FULL);
    int rc = cfg_.save();
    EXPECT_LT(rc, 0);
    // From 11 the four failures lead to 15, so the last save writes 16.
    EXPECT_EQ(cfg_->config_epoch(), ++epoch);  // raised, not undone
    EXPECT_EQ(read_conf(), old_bytes);
    EXPECT_EQ(files_in_conf(), 1u);  // no temporary file left behind
    kxsim::clear_faults();
  }
  // One line per failed step, whichever call failed.
  EXPECT_EQ(log_count("Failed to write config to file"), 4u);
  ASSERT_EQ(cfg_.save(), 0);
  EXPECT_EQ(read_rec().config_epoch(), epoch + 1);
}

}  // namespace
