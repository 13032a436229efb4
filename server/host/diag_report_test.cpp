// The diagnostic report of a GPU assertion and its scrambling, and the stop
// that an assertion refuses.
#include <zlib.h>

#include <ctime>
#include <fstream>

#include "server/host/core_test_support.h"

using namespace core_test;

namespace {

// The test's own copy of the generator step, so the expected key stream does not come from the
// code under test. It advances x in place and returns the new state.
uint64_t xorshift_next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// 20 bytes cover both paths: two whole words, then a rest of 4 bytes.
TEST(XorshiftScramble, WholeWordsThenTheRestFromTheTopByteDownAndBackAgain) {
  uint8_t buf[20];
  for (int i = 0; i < 20; ++i) buf[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t expect[20];
  std::memcpy(expect, buf, 20);
  uint64_t x = 1;
  for (int w = 0; w < 2; ++w) {
    const uint64_t k = xorshift_next(x);
    for (int b = 0; b < 8; ++b) expect[w * 8 + b] ^= static_cast<uint8_t>(k >> (8 * b));
  }
  const uint64_t k = xorshift_next(x);
  // The rest takes the key from its top: j = 0 uses bits 56 to 63 and j = 3 bits 32 to 39, so the
  // low half goes unused.
  for (int j = 0; j < 4; ++j) expect[16 + j] ^= static_cast<uint8_t>(k >> (8 * (7 - j)));

  uint8_t orig[20];
  std::memcpy(orig, buf, 20);
  xorshift_scramble(buf, 20, 1);
  EXPECT_EQ(std::memcmp(buf, expect, 20), 0);
  // The same seed gives the same key stream, and a second XOR cancels the first.
  xorshift_scramble(buf, 20, 1);
  EXPECT_EQ(std::memcmp(buf, orig, 20), 0);
  // A zero seed keeps the generator at 0.
  xorshift_scramble(buf, 20, 0);
  EXPECT_EQ(std::memcmp(buf, orig, 20), 0);
}

// Accepts just the gzip wrapper (15 + 16) and inflates in pieces of 64 KiB. Cut or damaged input
// ends the loop with a code other than Z_STREAM_END, which fails the test.
std::string gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[1 << 16];
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The fixture seeds a RAID1 group on two drives but leaves start() to the tests, so that one can
// set engine faults first.
class DiagReportTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    boot();
    add_pd(0, nqn(0));
    add_pd(1, nqn(1));
    add_dg(0, kxapi::DGM_RAID1, {0, 1});
    seed();
  }
  fs::path logs() { return root_ / "Program Files" / "Tessavolt" / "logs"; }
  std::vector<fs::path> reports() {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, so that case counts as no reports.
    if (!fs::is_directory(logs())) return out;
    for (const auto& e : fs::directory_iterator(logs()))
      if (e.path().filename().string().rfind("diagReport-", 0) == 0) out.push_back(e.path());
    return out;
  }
  // Raises the flag that handle_gpu_assertion polls. It goes through svc_->ipc_page, so the tests
  // call it after start().
  void gpu_asserts() { ipc_store(svc_->ipc_page->gpu_assert, 1u); }
};

TEST_F(DiagReportTest, WithoutAnAssertionNothingIsReported) {
  start();
  gate_->run(3);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(logged("GPU assertion occured"), 0u);
  EXPECT_EQ(engine_->dumps.load(), 0);
}

TEST_F(DiagReportTest, AnAssertionMakesExactlyOneCompressedReportAndTheServiceRefusesAnOrderlyStop) {
  KovexService& s = start();
  gpu_asserts();
  gate_->run(1);
  auto files = reports();
  ASSERT_EQ(files.size(), 1u) << log_->text();
  EXPECT_EQ(logged("GPU assertion occured"), 1u);
  EXPECT_EQ(logged("Generating diagnostic report..."), 1u);
  EXPECT_EQ(logged("Diagnostic report created: "), 1u);
  EXPECT_EQ(engine_->assert_info_calls.load(), 1);
  EXPECT_EQ(ipc_load(s.ipc_page->assert_reported), 1u);

  // Named for the local time of the report, which its first 8 bytes hold.
  std::ifstream in(files[0], std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(content.size(), 8u);
  uint64_t t = 0;
  // The time is stored low byte first. Without the uint8_t cast a char of 0x80 or more could be
  // sign-extended and set all the higher bits.
  for (int b = 0; b < 8; ++b) t |= uint64_t{static_cast<uint8_t>(content[b])} << (8 * b);
  // The service reads the clock once for these bytes, the file name and the scramble seed, so t
  // serves to check all three.
  EXPECT_EQ(static_cast<int64_t>(t), kovex::epoch_seconds());
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char name[40];
  std::strftime(name, sizeof name, "diagReport-%Y%m%d-%H%M%S", &tm);
  EXPECT_EQ(files[0].filename().string(), name);
  std::string gz = content.substr(8);
  xorshift_scramble(reinterpret_cast<uint8_t*>(gz.data()), gz.size(), t);
  const std::string dump = gunzip(gz);
  ASSERT_EQ(dump.size(), engine_->diag_size);
  // At 4097 the pattern gives 28679 + 1 = 28680, which is 8 in one byte, while offset 1 gives 7:
  // the i / 4096 term tells pages apart.
  for (size_t i : {size_t{0}, size_t{4097}, dump.size() - 1})
    EXPECT_EQ(static_cast<uint8_t>(dump[i]), static_cast<uint8_t>(i * 7 + i / 4096)) << i;

  // Once per assertion.
  gate_->run(2);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(engine_->dumps.load(), 1);

  // Reporting sets assert_reported but leaves gpu_assert raised, so both ways of stopping are
  // still refused, with one log line each.
  EXPECT_FALSE(s.prepare_shutdown());
  EXPECT_EQ(logged("GPU Asserted: Force shutdown required."), 1u);
  gate_->open();
  EXPECT_FALSE(s.shutdown());
  EXPECT_EQ(logged("GPU Asserted: Force shutdown required."), 2u);
  // Nothing was stopped.
  EXPECT_TRUE(s.ready);
  EXPECT_TRUE(s.worker_thread.joinable());
  EXPECT_EQ(s.dgs.size(), 1u);
}

TEST_F(DiagReportTest, PoolsThatCannotBeReadGiveNoFileButTheAssertionCountsAsHandled) {
  engine_->dump_fails = true;
  KovexService& s = start();
  gpu_asserts();
  gate_->run(2);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(logged("Failed to get diag report"), 1u);
  EXPECT_EQ(logged("Diagnostic report created"), 0u);
  // The second pass finds assert_reported set despite the failure and does not dump again.
  EXPECT_EQ(engine_->dumps.load(), 1);
  EXPECT_EQ(ipc_load(s.ipc_page->assert_reported), 1u);
}

TEST_F(DiagReportTest, AReportThatCannotBeWrittenIsNotSaidToBeCreated) {
  KovexService& s = start();
  // The log folder is a file now: nothing can be made in it.
  fs::remove_all(logs());
  // Opening a path below a regular file fails whatever rights the test runs with, which a
  // read-only folder would not ensure.
  std::ofstream(logs()) << "x";
  gpu_asserts();
  gate_->run(1);
  EXPECT_EQ(logged("Diagnostic report created"), 0u);
  EXPECT_EQ(logged("not written"), 1u);
  EXPECT_EQ(ipc_load(s.ipc_page->assert_reported), 1u);
  fs::remove(logs());
}

}  // namespace
