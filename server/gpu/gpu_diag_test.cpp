// The device printf ring as the host reads it: ranges, wrapping, the records
// that end the reading, and the records written since the last read.
#include <cstring>
#include <vector>

#include "server/gpu/device/printf_record.h"
#include "server/gpu/gpu_test_env.h"

namespace {

using gpu_test::GpuMachineTest;
using gpu_test::LogCapture;
using kovex::GpuVar;
namespace gp = gpu_printf;

constexpr uint64_t kRec = gp::kRecordSize;

// Plays the device writer: tests encode records on the host, place them at chosen slots and read
// them back on the fixture's own stream. start_ is 0 until a test has set up the buffer and stored
// its address, and at() and read() depend on it.
class PrintfRingTest : public GpuMachineTest {
 protected:
  void SetUp() override {
    GpuMachineTest::SetUp();
    // Comes after the base SetUp, which prepares the machine the stream lives on. TearDown goes in
    // the opposite order.
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    GpuMachineTest::TearDown();
  }

  // A record as the device writer makes it.
  template <class... A>
  static std::array<uint8_t, kRec> record(uint16_t block, uint16_t thread, const char* fmt, A... args) {
    std::array<uint8_t, kRec> r{};
    // One element more than needed, because a record without arguments would otherwise ask for an
    // array of size zero.
    gp::Arg a[sizeof...(A) + 1] = {gp::arg_of(args)...};
    gp::encode(r.data(), fmt, a, static_cast<int>(sizeof...(A)), block, thread);
    return r;
  }
  void put(uint64_t at, const std::array<uint8_t, kRec>& r) {
    ASSERT_EQ(cudaMemcpy(reinterpret_cast<void*>(at), r.data(), kRec, cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<std::string> read(uint64_t from, uint64_t to, bool prefix = false, bool clear = false) {
    std::vector<std::string> lines;
    int n = read_gpu_printf_records(lines, prefix, clear, start_, start_ + gp::kBufferSize, from, to, stream_);
    // Holds for every read here, since `lines` starts empty and each counted record adds one line,
    // damaged ones included.
    EXPECT_EQ(n, static_cast<int>(lines.size()));
    return lines;
  }
  uint64_t at(uint64_t record) const { return start_ + record * kRec; }

  cudaStream_t stream_ = nullptr;
  uint64_t start_ = 0;
};

TEST_F(PrintfRingTest, RangesWrapAndStopWhereTheRecordsEnd) {
  ASSERT_EQ(setup_gpu_printf_buffer(), cudaSuccess);
  start_ = gpu_printf_buffer();
  ASSERT_NE(start_, 0u);
  // Only slots 0, 1, 2 and 255 are filled. The zeroed slots between them are what ends a range
  // that runs too far.
  put(at(0), record(0, 0, "first %d", 1));
  put(at(1), record(2, 64, "second %s", "two"));
  put(at(2), record(0, 0, "third %x", 0x2au));
  put(at(255), record(17, 160, "last %u", 255u));

  EXPECT_EQ(read(at(0), at(3)), (std::vector<std::string>{"first 1", "second two", "third 2a"}));
  EXPECT_EQ(read(at(1), at(2), true), (std::vector<std::string>{"[2, 64]: second two"}));
  EXPECT_TRUE(read(at(1), at(1)).empty());
  // From the last record round to the start.
  EXPECT_EQ(read(at(255), at(2)), (std::vector<std::string>{"last 255", "first 1", "second two"}));
  // An empty record ends the range early.
  EXPECT_EQ(read(at(2), at(10)), (std::vector<std::string>{"third 2a"}));

  struct Case {
    const char* name;
    std::function<void(std::array<uint8_t, kRec>&)> damage;
    std::vector<std::string> lines;  // reading records 0..2 with record 1 damaged
  };
  // Two kinds of damage leave a line. An overflowed record gives its notice and the reading goes
  // on to record 2; an overlong argument gives the text up to the fault and stops there. A wrong
  // magic or a format offset of 256 stops the reading with no line for that record.
  const Case cases[] = {
      {"overflowed record", [](auto& r) { gp::put16(&r[2], 0); }, {"first 1", "Printf buffer overflow", "third 2a"}},
      {"wrong magic", [](auto& r) { gp::put16(&r[0], 0xC812); }, {"first 1"}},
      {"format offset past the record", [](auto& r) { gp::put16(&r[2], 256); }, {"first 1"}},
      {"argument longer than the record allows", [](auto& r) { gp::put32(&r[8], 300); },
       {"first 1", "second Corrupt printf buffer data - aborting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one kind of damage does not add to the last.
    auto r = record(2, 64, "second %s", "two");
    c.damage(r);
    put(at(1), r);
    EXPECT_EQ(read(at(0), at(3)), c.lines);
  }

  // Reading with `clear` leaves the records zeroed.
  put(at(1), record(2, 64, "second %s", "two"));
  EXPECT_EQ(read(at(0), at(2), false, true).size(), 2u);
  // Record 2 is still intact, but record 0 is now zeroed and ends the reading before it gets
  // there. The next check reads record 2 directly and shows that clearing stayed within its range.
  EXPECT_TRUE(read(at(0), at(3)).empty());
  EXPECT_EQ(read(at(2), at(3)), (std::vector<std::string>{"third 2a"}));
}

TEST_F(PrintfRingTest, AFullRingIsReadOnceEvenWithoutAnEnd) {
  ASSERT_EQ(setup_gpu_printf_buffer(), cudaSuccess);
  start_ = gpu_printf_buffer();
  for (uint64_t i = 0; i < gp::kBufferSize / kRec; ++i) put(at(i), record(0, 0, "record %u", static_cast<unsigned>(i)));
  // A range end off the record boundaries (a damaged position) is never met.
  std::vector<std::string> lines = read(at(5), at(9) + 7);
  // Positions move in steps of 256 bytes and never equal at(9) + 7, so only the limit of one ring
  // stops the loop. Starting at record 5, the 256th record is number 4.
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines.front(), "record 5");
  EXPECT_EQ(lines.back(), "record 4");
}

TEST_F(PrintfRingTest, AssertInfoLogsWhatWasWrittenSinceTheLastRead) {
  {
    LogCapture log;
    get_gpu_assert_info();
    EXPECT_TRUE(log.contains("error: Failed to get assert info, 52"));
  }
  ASSERT_EQ(setup_gpu_printf_buffer(), cudaSuccess);
  start_ = gpu_printf_buffer();
  // Moves the device's write position, which put() leaves alone. The position is not reduced to
  // the ring, so 258 records means one full round and two more.
  auto claim = [&](uint64_t records) {
    unsigned long long p = start_ + records * kRec;
    ASSERT_EQ(kovex::gpu_copy_to_var(GpuVar::printfBufferPtr, &p, sizeof p), cudaSuccess);
  };
  LogCapture log;
  // The buffer is freshly zeroed, so the magic check returns early and not even an error is
  // logged.
  get_gpu_assert_info();  // nothing written yet
  EXPECT_TRUE(log.lines().empty());
  put(at(0), record(1, 32, "bad page %d", 7));
  put(at(1), record(1, 32, "member %d of %d", 3, 4));
  claim(2);
  get_gpu_assert_info();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"error: bad page 7", "error: member 3 of 4"}));
  log.clear();
  // Both records are still in the ring. Nothing is logged because the last read position now
  // equals the claim.
  get_gpu_assert_info();
  EXPECT_TRUE(log.lines().empty());
  put(at(2), record(0, 0, "after %s", "that"));
  claim(3);
  get_gpu_assert_info();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"error: after that"}));

  // The writer wrapped: the older records past its position come first.
  log.clear();
  for (uint64_t i = 3; i < 256; ++i) put(at(i), record(0, 0, "old %u", static_cast<unsigned>(i)));
  put(at(0), record(0, 0, "new %d", 0));
  put(at(1), record(0, 0, "new %d", 1));
  // 258 - 3 = 255 new records, one short of a full ring, so this still takes the ordinary path:
  // from slot 3 round to slot 2.
  claim(256 + 2);
  get_gpu_assert_info();
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 255u);  // "after that" was read before
  EXPECT_EQ(lines[0], "error: old 3");
  // Slots 3 to 255 give 253 lines, indexes 0 to 252. The two new records follow from index 253.
  EXPECT_EQ(lines[252], "error: old 255");
  EXPECT_EQ(lines[253], "error: new 0");
  EXPECT_EQ(lines[254], "error: new 1");

  // More than a ring since the last read: the whole ring, oldest first.
  log.clear();
  put(at(2), record(0, 0, "new %d", 2));
  // 515 - 258 = 257 records, more than the ring holds. The position reduces to 515 % 256 = 3, so
  // slots 3 to 255 are read first and then slots 0 to 2, which makes 256 lines. Only slot 2 was
  // really rewritten, so the others show their earlier text.
  claim(256 + 2 + 256 + 1);
  get_gpu_assert_info();
  lines = log.lines();
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines[0], "error: old 3");
  EXPECT_EQ(lines[255], "error: new 2");
  free_gpu_printf_buffer();
  EXPECT_EQ(gpu_printf_buffer(), 0u);
}

TEST_F(PrintfRingTest, FormatOneRecord) {
  std::string line;
  EXPECT_TRUE(format_gpu_printf_record(record(4, 96, "%5.2f|%-4d|%c", 2.5f, -3, 'k').data(), true, line));
  // The two blanks after the colon have different sources: one ends the prefix, the other pads
  // 2.50 to a width of 5. The left-aligned -3 is padded to 4 on its right.
  EXPECT_EQ(line, "[4, 96]:  2.50|-3  |k");
  auto r = record(0, 0, "x");
  // Without its magic the record counts as none, whatever text it still holds.
  gp::put16(&r[0], 0);
  EXPECT_FALSE(format_gpu_printf_record(r.data(), false, line));
}

}  // namespace
