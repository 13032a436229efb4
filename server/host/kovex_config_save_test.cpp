// Saving the configuration: the file, the on-drive header and the copies.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win/sim.h"
#include "server/base/process.h"
#include "server/host/host_test_support.h"
#include "server/host/kovex_config.h"

namespace {

namespace fs = std::filesystem;

uint64_t le(const std::string& b, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(b[off + i])) << (8 * i);
  return v;
}

uint32_t zlib_crc(const std::string& b, size_t len) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), len));
}

TEST(MetaHeader, LayoutIsExact) {
  const std::string config = "configuration bytes";
  const std::string h = make_meta_header(1700000000, 0x0123456789abcdefull, 0xfedcba9876543210ull, config);
  ASSERT_EQ(h.size(), 4096u);
  EXPECT_EQ(std::string(h.data(), 16), std::string("KovexLabs Magic\0", 16));
  EXPECT_EQ(le(h, 16, 4), 0u);
  EXPECT_EQ(le(h, 20, 4), 0u);
  EXPECT_EQ(le(h, 24, 8), 1u);
  EXPECT_EQ(le(h, 32, 8), 1700000000u);
  EXPECT_EQ(le(h, 40, 8), 0x0123456789abcdefull);
  EXPECT_EQ(le(h, 48, 8), 0xfedcba9876543210ull);
  EXPECT_EQ(le(h, 56, 4), config.size());
  EXPECT_EQ(le(h, 60, 4), zlib_crc(config, config.size()));
  EXPECT_EQ(le(h, 64, 4), zlib_crc(h, 64));
  EXPECT_EQ(h.find_first_not_of('\0', 68), std::string::npos);
  // Byte 40 onwards is little-endian on every host.
  EXPECT_EQ(uint8_t(h[40]), 0xefu);
  EXPECT_EQ(uint8_t(h[55]), 0xfeu);
}

TEST(MetaHeader, ParsesWhatItWritesAndNoticesDamage) {
  EXPECT_EQ(meta_crc32("123456789"), 0xCBF43926u);  // the CRC-32 check value
  const std::string config(5000, 'x');
  std::string h = make_meta_header(42, 7, 9, config);
  KovexMetaHeader m = parse_meta_header(h);
  EXPECT_TRUE(m.magic_ok);
  EXPECT_TRUE(m.header_crc_ok);
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.write_time, 42u);
  EXPECT_EQ(m.uuid_low, 7u);
  EXPECT_EQ(m.uuid_high, 9u);
  EXPECT_EQ(m.config_length, 5000u);
  EXPECT_EQ(m.config_crc, meta_crc32(config));
  h[45] ^= 1;
  EXPECT_FALSE(parse_meta_header(h).header_crc_ok);
  h[3] = 'x';
  EXPECT_FALSE(parse_meta_header(h).magic_ok);
  EXPECT_FALSE(parse_meta_header(std::string(10, '\0')).magic_ok);
}

// ---- the file ----------------------------------------------------------------------------

class ConfigSaveTest : public host_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    scope_ = std::make_unique<kovex::ProcessScope>();
    path_ = kxsim::map_path("C:\\Program Files\\Tessavolt\\conf\\kovex.conf");
    fs::create_directories(fs::path(path_).parent_path());
    cfg_->set_config_ver(4);
    cfg_->set_config_epoch(10);
    cfg_->set_uuid_low(0x2000000000000001ull);
    cfg_->set_uuid_high(0x3000000000000002ull);
  }
  void TearDown() override {
    scope_.reset();
    HostTest::TearDown();
  }
  std::string read_conf() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  kxapi::KovexConfig read_rec() {
    kxapi::KovexConfig rec;
    EXPECT_TRUE(rec.ParseFromString(read_conf()));
    return rec;
  }
  size_t files_in_conf() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(fs::path(path_).parent_path())) n += e.is_regular_file();
    return n;
  }

  host_test::LogCapture log_;
  std::unique_ptr<kovex::ProcessScope> scope_;
  std::string path_;
  KovexConfig cfg_;
};

TEST_F(ConfigSaveTest, WithoutDrivesOnlyTheFileIsWritten) {
  ASSERT_EQ(cfg_.save(), 0);
  EXPECT_EQ(cfg_->config_epoch(), 11u);
  kxapi::KovexConfig saved = read_rec();
  EXPECT_EQ(saved.config_epoch(), 11u);
  EXPECT_EQ(saved.uuid_low(), cfg_->uuid_low());
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(files_in_conf(), 1u);
}

TEST_F(ConfigSaveTest, KeysStayInMemoryOnly) {
  ASSERT_EQ(cfg_.set_sed_key("nqn.a", 0, "plain-key-1"), 0);
  int id = cfg_.add_physical_drive("nqn.a", kxapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0);
  (*cfg_->mutable_pd_map())["nqn.legacy"].set_sed_key("plain-key-2");
  ASSERT_EQ(cfg_.save(), 0);
  const std::string bytes = read_conf();
  EXPECT_EQ(bytes.find("plain-key"), std::string::npos);
  kxapi::KovexConfig saved = read_rec();
  EXPECT_EQ(saved.pd_map_v3().at(id).sed_key(), "");
  EXPECT_EQ(saved.pd_map().at("nqn.legacy").sed_key(), "");
  EXPECT_TRUE(saved.sed_conf().key_map().contains("nqn.a"));  // the scrambled store
  EXPECT_EQ(cfg_->pd_map_v3().at(id).sed_key(), "plain-key-1");
  EXPECT_EQ(cfg_->pd_map().at("nqn.legacy").sed_key(), "plain-key-2");
  EXPECT_FALSE(log_.contains("plain-key"));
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
    EXPECT_EQ(cfg_->config_epoch(), ++epoch);  // raised, not undone
    EXPECT_EQ(read_conf(), old_bytes);
    EXPECT_EQ(files_in_conf(), 1u);  // no temporary file left behind
    kxsim::clear_faults();
  }
  EXPECT_EQ(log_.count("Failed to write config to file"), 4u);
  ASSERT_EQ(cfg_.save(), 0);
  EXPECT_EQ(read_rec().config_epoch(), epoch + 1);
}

}  // namespace
