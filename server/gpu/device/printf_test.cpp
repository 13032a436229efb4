// Device printf: records written by the device writer, read by the host reader.
#include <algorithm>
#include <functional>
#include <set>

#include "server/gpu/device/device_printf.h"
#include "server/gpu/device/gpu_test_host.h"

namespace {

using gputest::GpuHost;
using kovex::PrintfDecode;

// One print call and the line the reader must make of it.
struct Row {
  std::function<void()> print;  // runs on the device
  std::string want;
};

// Too long for a record: the text is cut to 255 characters, but its slot still needs 8 + 256
// bytes, more than the 248 after the header. The last row therefore expects the overflow message.
const std::string kLong(300, 'y');

// The kernel receives only a row number and looks it up here, so device code and test share one
// table.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {[] { gpu_printf_args("%d|%i", -42, 7); }, "-42|7"},
      {[] { gpu_printf_args("%u %o %x %X", 4000000000u, 8, 255, 255); }, "4000000000 10 ff FF"},
      {[] { gpu_printf_args("%c%c", 'o', 'k'); }, "ok"},
      {[] { gpu_printf_args("%s/%s", "abc", ""); }, "abc/"},
      {[] { gpu_printf_args("%5.1f|%-9.2e|%g", 3.14159f, 1234.5, 0.0001); }, "  3.1|1.23e+03 |0.0001"},
      {[] { gpu_printf_args("%E %G %a %A", 1.5, 2.0, 1.0, 1.0f); }, "1.500000E+00 2 0x1p+0 0X1P+0"},
      {[] { gpu_printf_args("%lld %llx", int64_t{-5}, uint64_t{0x1234567890}); }, "-5 1234567890"},
      {[] { gpu_printf_args("%p", reinterpret_cast<void*>(0x1000)); }, "0x1000"},
      {[] { gpu_printf_args("100%% done %d", 5); }, "100% done 5"},
      {[] { gpu_printf_args("%n %d", 1, 2); }, "%n 2"},
      {[] { gpu_printf_args("%+05d|%-4d|% d", 7, 8, 9); }, "+0007|8   | 9"},
      {[] { gpu_printf_args("%#x %#o", 255, 8); }, "0xff 010"},
      {[] { gpu_printf_args("%hhd %hd %ld %zu", 1, 2, 3L, size_t{4}); }, "1 2 3 4"},
      {[] { gpu_printf_args("%.3s|%5c", "abcdef", 'x'); }, "abc|    x"},
      {[] { gpu_printf_args("%999d|%*d|%.500f", 5, 6, 7.0); }, "%999d|%*d|%.500f"},  // bounds, no '*'
      {[] { gpu_printf_args("[%s]", 17); }, "[\x11]"},  // a number as text: its bytes, up to the NUL
      {[] { gpu_printf_args("%d %d", 1); }, "1 %d"},  // missing argument
      {[] { gpu_printf_args("no conversions"); }, "no conversions"},
      {[] { gpu_printf_args("trailing %"); }, "trailing "},
      {[] { gpu_printf_args("%s", kLong.c_str()); }, "Printf buffer overflow"},
  };
  return r;
}

// Prints the chosen row in a single step and needs no state.
struct PrintRow {
  struct State {};
  static void init(State&, int) {}
  static simt::Step step(State&, int row) {
    rows()[static_cast<size_t>(row)].print();
    return simt::Step::done;
  }
};
void printf_row_kernel(int row) { simt::run_warp<PrintRow>(row); }

// Writes one record per step, numbered from 0. `count` must be at least 1, because `done` is
// compared only after it has been incremented.
struct PrintMany {
  struct State {
    int done = 0;
  };
  static void init(State&, int) {}
  static simt::Step step(State& s, int count) {
    gpu_printf_args("warp %u record %d", simt::global_warp(), s.done);
    return ++s.done == count ? simt::Step::done : simt::Step::progress;
  }
};
void printf_many_kernel(int count) { simt::run_warp<PrintMany>(count); }

class DevicePrintf : public GpuHost {
 protected:
  void SetUp() override {
    GpuHost::SetUp();
    // SetUp runs before each test, but the static's initializer runs once per process, so the
    // kernels are registered a single time.
    static bool registered = [] {
      kxsim::cuda_register_kernel(&printf_row_kernel, {"printf_row_kernel", 64});
      kxsim::cuda_register_kernel(&printf_many_kernel, {"printf_many_kernel", 64});
      return true;
    }();
    (void)registered;
    setup_printf_buffer();
  }
  template <class... A>
  void run(void (*k)(A...), unsigned blocks, unsigned threads, A... args) {
    // The launch takes the address of each argument; these are this function's own copies, which
    // outlive the synchronize below.
    void* argv[] = {&args..., nullptr};
    ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(k), dim3(blocks), dim3(threads), argv, 0, nullptr),
              cudaSuccess);
    // Waits for the kernel, so the records are complete when the host reads them.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  // The raw bytes of record r.
  std::vector<uint8_t> record(unsigned r) {
    std::vector<uint8_t> rec(gpu_printf::kRecordSize);
    EXPECT_EQ(cudaMemcpy(rec.data(), reinterpret_cast<void*>(printf_buffer_ + r * gpu_printf::kRecordSize),
                         rec.size(), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return rec;
  }
};

TEST_F(DevicePrintf, EachConversionRoundTrips) {
  // 32 threads make one warp and so one record per launch. Each launch finishes before the next
  // starts, which puts row i in record i.
  for (size_t i = 0; i < rows().size(); ++i) run(&printf_row_kernel, 1, 32, static_cast<int>(i));
  std::vector<std::string> got = printf_lines(false);
  // Stops the test on a count mismatch, since the loop below indexes `got` by row.
  ASSERT_EQ(got.size(), rows().size());
  for (size_t i = 0; i < rows().size(); ++i) EXPECT_EQ(got[i], rows()[i].want) << "row " << i;
}

TEST_F(DevicePrintf, PrefixNamesTheWritersBlockAndThread) {
  run(&printf_many_kernel, 3, 96, 1);  // nine warps, one record each
  std::vector<std::string> got = printf_lines(true);
  ASSERT_EQ(got.size(), 9u);
  // Sets are compared because the warps may claim their records in any order. The thread in the
  // prefix is the warp's first: block 1, warp 2 gives "[1, 64]: warp 5 record 0".
  std::set<std::string> want;
  for (unsigned b = 0; b < 3; ++b)
    for (unsigned w = 0; w < 3; ++w)
      want.insert("[" + std::to_string(b) + ", " + std::to_string(w * 32) + "]: warp " + std::to_string(b * 3 + w) +
                  " record 0");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

TEST_F(DevicePrintf, RingWrapsAndKeepsTheLatestRecordsInOrder) {
  run(&printf_many_kernel, 1, 32, 300);
  // The claim pointer isn't wrapped: it stands 76,800 bytes past the start, though the ring holds
  // 65,536. Only the record's address is reduced modulo the ring size.
  EXPECT_EQ(read_var<unsigned long long>(kovex::GpuVar::printfBufferPtr), printf_buffer_ + 300 * 256);
  std::vector<std::string> got = printf_lines(false);
  ASSERT_EQ(got.size(), 256u);
  // Of 300 records the last 256 survive. Records 256 to 299 replaced the first 44, so the reader
  // must start at record 44 to return them oldest first.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(got[i], "warp 0 record " + std::to_string(44 + i));
}

TEST_F(DevicePrintf, DamagedRecordsStopTheReaderWithinTheRecord) {
  run(&printf_row_kernel, 1, 32, 0);  // "%d|%i": slots at 8 and 24, the format at 40
  const std::vector<uint8_t> good = record(0);
  // The cases below patch fixed offsets, so they depend on this layout: two 16-byte slots after
  // the 8-byte header.
  ASSERT_EQ(gpu_printf::get16(&good[2]), 40);
  struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
    PrintfDecode want;
    std::string line;
  };
  // Damage to the second slot, at 24, leaves "-42|" already printed. A length of 40 at offset 8
  // would end at 56, past the format at 40. The 'z' fill starts at 48, where the format text
  // begins, and removes its NUL. Length 3 still pads to 8, so the reader finds the second argument
  // and prints only the first conversion as written.
  const Damage cases[] = {
      {"intact", [](auto&) {}, PrintfDecode::ok, "-42|7"},
      {"wrong magic", [](auto& r) { r[0] ^= 1; }, PrintfDecode::bad_magic, ""},
      {"format offset 256", [](auto& r) { gpu_printf::put16(&r[2], 256); }, PrintfDecode::bad_offset, ""},
      {"format offset 0", [](auto& r) { gpu_printf::put16(&r[2], 0); }, PrintfDecode::overflow,
       "Printf buffer overflow"},
      {"format offset inside the header", [](auto& r) { gpu_printf::put16(&r[2], 4); }, PrintfDecode::corrupt,
       "Corrupt printf buffer data - aborting"},
      {"argument longer than 256", [](auto& r) { gpu_printf::put32(&r[24], 300); }, PrintfDecode::corrupt,
       "-42|Corrupt printf buffer data - aborting"},
      {"argument past the format", [](auto& r) { gpu_printf::put32(&r[8], 40); }, PrintfDecode::corrupt,
       "Corrupt printf buffer data - aborting"},
      {"format without its end", [](auto& r) { std::fill(r.begin() + 48, r.end(), 'z'); }, PrintfDecode::corrupt,
       "Corrupt printf buffer data - aborting"},
      {"odd argument length", [](auto& r) { gpu_printf::put32(&r[8], 3); }, PrintfDecode::ok, "%d|7"},
  };
  for (const Damage& d : cases) {
    // Each case damages a fresh copy, so no damage carries over to the next.
    std::vector<uint8_t> rec = good;
    d.apply(rec);
    // The old text shows that the decoder clears `line` even when it rejects the record at the
    // magic.
    std::string line = "stale";
    EXPECT_EQ(kovex::decode_printf_record(rec.data(), false, line), d.want) << d.what;
    EXPECT_EQ(line, d.line) << d.what;
  }
}

}  // namespace
