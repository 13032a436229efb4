/*
 * Keeps the device printf ring and turns its records into log lines, and copies the device's
 * command pools for a report. Setup gives the buffer's address to the device and remembers it in
 * one process-wide struct, whose mutex setup, free and the assertion reader share. The assertion
 * reader compares the device's claim position with the last one read, picks the range between them
 * and has the record reader fetch it one record at a time. Without a prior setup it logs an error
 * and returns. The pool dump does not touch the ring.
 */
#include "server/gpu/gpu_diag.h"

#include <array>
#include <mutex>

#include <spdlog/spdlog.h>

#include "server/gpu/device/gpu_layer.h"
#include "server/gpu/device/printf_decode.h"
#include "server/gpu/device/printf_record.h"

using kovex::GpuVar;
using kovex::PrintfDecode;

namespace {

constexpr uint64_t kRecord = gpu_printf::kRecordSize;
// A whole number of records: 65,536 / 256 = 256. The wrap arithmetic below depends on no partial
// record being left at the end.
constexpr uint32_t kBufferLength = gpu_printf::kBufferSize;
// What the printf reader reports when there is no buffer to read.
constexpr int kNoPrintfBuffer = 52;

// The one device printf buffer: set up and freed by the GPU thread, read by
// the worker thread after an assertion.
struct PrintfBuffer {
  std::mutex mutex;
  uint64_t start = 0;      // device address; 0: none
  uint64_t last_read = 0;  // device address (a claim position, not reduced)
};
PrintfBuffer& printf_buffer() {
  static PrintfBuffer b;
  return b;
}

void* dev_ptr(uint64_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// The record a claim position lands in, on a record boundary.
uint64_t ring_position(uint64_t start, uint64_t claim) {
  // The claim grows without wrapping, so it is reduced here. A claim of start + 66,100 gives
  // 66,100 % 65,536 = 564, then 564 / 256 = 2, so it lands at start + 512, record 2.
  return start + ((claim - start) % kBufferLength) / kRecord * kRecord;
}

// A stream released on every way out.
struct OwnStream {
  cudaStream_t s = nullptr;
  ~OwnStream() {
    if (s) cudaStreamDestroy(s);
  }
};

}  // namespace

cudaError_t setup_gpu_printf_buffer() {
  PrintfBuffer& b = printf_buffer();
  std::lock_guard lock(b.mutex);
  // A repeated setup replaces the old buffer. The addresses are zeroed at once, so if the
  // allocation below fails the readers see no buffer instead of a freed one.
  if (b.start) {
    cudaFree(dev_ptr(b.start));
    b.start = b.last_read = 0;
  }
  void* p = nullptr;
  if (cudaError_t e = cudaMalloc(&p, kBufferLength)) return e;
  // Static, so 64 KiB of zeros stay off the stack. A zeroed record has no valid magic, which is
  // how the readers recognise unused space.
  static const std::array<uint8_t, kBufferLength> zeros{};
  const uint64_t start = reinterpret_cast<uint64_t>(p);
  const unsigned long long ptr = start;
  const uint32_t length = kBufferLength;
  // The buffer is cleared before the device learns its address. Each later step runs only if the
  // one before succeeded, so `e` keeps the first error.
  cudaError_t e = cudaMemcpy(p, zeros.data(), kBufferLength, cudaMemcpyHostToDevice);
  if (e == cudaSuccess) e = kovex::gpu_copy_to_var(GpuVar::globalPrintfBuffer, &ptr, sizeof ptr);
  if (e == cudaSuccess) e = kovex::gpu_copy_to_var(GpuVar::printfBufferPtr, &ptr, sizeof ptr);
  if (e == cudaSuccess) e = kovex::gpu_copy_to_var(GpuVar::printfBufferLength, &length, sizeof length);
  if (e != cudaSuccess) {
    cudaFree(p);
    return e;
  }
  // Equal positions mean that nothing is waiting to be read.
  b.start = b.last_read = start;
  return cudaSuccess;
}

void free_gpu_printf_buffer() {
  PrintfBuffer& b = printf_buffer();
  std::lock_guard lock(b.mutex);
  if (b.start) cudaFree(dev_ptr(b.start));
  b.start = b.last_read = 0;
}

uint64_t gpu_printf_buffer() {
  PrintfBuffer& b = printf_buffer();
  std::lock_guard lock(b.mutex);
  // The lock covers only this read. The address stays usable until the next setup or free.
  return b.start;
}

bool format_gpu_printf_record(const uint8_t* record, bool prefix, std::string& line) {
  PrintfDecode d = kovex::decode_printf_record(record, prefix, line);
  // An overflowed record counts as formatted, because the decoder puts a notice in `line` for it.
  return d == PrintfDecode::ok || d == PrintfDecode::overflow;
}

int read_gpu_printf_records(std::vector<std::string>& lines, bool prefix, bool clear, uint64_t start, uint64_t end,
                            uint64_t from, uint64_t to, cudaStream_t stream) {
  // Equal ends mean an empty range, not a full ring. A caller that wants the whole ring splits it
  // in two.
  if (from == to || end <= start) return 0;
  static const std::array<uint8_t, kRecord> zeros{};
  std::array<uint8_t, kRecord> rec;
  // Ends the loop even if `to` is not on a record boundary and so is never equal to `pos`.
  const uint64_t max_records = (end - start) / kRecord;
  int decoded = 0;
  uint64_t pos = from;
  for (uint64_t n = 0; n < max_records; ++n) {
    // After the last record `pos` equals `end`, so the next read would not fit and starts over at
    // `start`. The test against `to` at the bottom comes before this, so a range that ends at
    // `end` stops without wrapping.
    if (pos < start || pos + kRecord > end) pos = start;
    cudaError_t e = cudaMemcpyAsync(rec.data(), dev_ptr(pos), kRecord, cudaMemcpyDeviceToHost, stream);
    // The copy is asynchronous, so `rec` must not be decoded before the stream has finished.
    if (e == cudaSuccess) e = cudaStreamSynchronize(stream);
    if (e != cudaSuccess) {
      spdlog::error("Failed to read printf record, {}", static_cast<int>(e));
      break;
    }
    std::string line;
    PrintfDecode d = kovex::decode_printf_record(rec.data(), prefix, line);
    // Unused space ends here too. Such a record adds no line, is not counted and is not cleared.
    if (d == PrintfDecode::bad_magic || d == PrintfDecode::bad_offset) break;
    lines.push_back(std::move(line));
    ++decoded;
    if (clear) {
      e = cudaMemcpyAsync(dev_ptr(pos), zeros.data(), kRecord, cudaMemcpyHostToDevice, stream);
      if (e == cudaSuccess) e = cudaStreamSynchronize(stream);
      if (e != cudaSuccess) spdlog::error("Failed to clear printf record, {}", static_cast<int>(e));
    }
    // The damaged record has already been added, counted and, if asked, cleared. Only the records
    // behind it are left unread.
    if (d == PrintfDecode::corrupt) break;
    pos += kRecord;
    if (pos == to) break;
  }
  return decoded;
}

void get_gpu_assert_info() {
  OwnStream stream;
  if (cudaError_t e = cudaStreamCreate(&stream.s)) {
    // Keeps the destructor from destroying a handle that was never created.
    stream.s = nullptr;
    spdlog::error("Failed to get assert info, {}", static_cast<int>(e));
    return;
  }
  PrintfBuffer& b = printf_buffer();
  // Held through all the copies below, so the buffer cannot be freed or replaced while it is being
  // read.
  std::lock_guard lock(b.mutex);
  if (!b.start) {
    spdlog::error("Failed to get assert info, {}", kNoPrintfBuffer);
    return;
  }
  uint16_t magic = 0;
  // The first record is written first, so two bytes tell whether there is anything at all. Its
  // magic stays in place after a read; repeats are prevented by last_read.
  cudaError_t e = cudaMemcpyAsync(&magic, dev_ptr(b.start), sizeof magic, cudaMemcpyDeviceToHost, stream.s);
  if (e == cudaSuccess) e = cudaStreamSynchronize(stream.s);
  if (e != cudaSuccess) {
    spdlog::error("Failed to get assert info, {}", static_cast<int>(e));
    return;
  }
  if (magic != gpu_printf::kMagic) return;  // nothing was written
  unsigned long long claim = 0;
  e = kovex::gpu_copy_from_var(&claim, GpuVar::printfBufferPtr, sizeof claim, 0, stream.s);
  if (e == cudaSuccess) e = cudaStreamSynchronize(stream.s);
  if (e != cudaSuccess) {
    spdlog::error("Failed to get assert info, {}", static_cast<int>(e));
    return;
  }
  const uint64_t end = b.start + kBufferLength;
  const uint64_t current = ring_position(b.start, claim);
  std::vector<std::string> lines;
  // With exactly 256 new records both positions reduce to the same place, and the ordinary branch
  // would read nothing. Reading up to the end and then from the start avoids that. If `current` is
  // the start, the second call has an empty range.
  if (claim - b.last_read >= kBufferLength) {
    // A ring's worth or more since the last read: all of it, oldest first.
    read_gpu_printf_records(lines, false, false, b.start, end, current, end, stream.s);
    read_gpu_printf_records(lines, false, false, b.start, end, b.start, current, stream.s);
  } else {
    // Only what came since: a record read before is not logged twice.
    read_gpu_printf_records(lines, false, false, b.start, end, ring_position(b.start, b.last_read), current,
                            stream.s);
  }
  // Moves on even if the reading stopped early, so records skipped behind a damaged one are not
  // tried again.
  b.last_read = claim;
  for (const std::string& line : lines) spdlog::error("{}", line);
}

int dump_gpu_diag(uint8_t* buffer, size_t size) {
  if (size < kGpuDiagDumpBytes) {
    spdlog::error("Diagnostic dump buffer of {} bytes is too small", size);
    return -1;
  }
  OwnStream stream;
  if (cudaError_t e = cudaStreamCreate(&stream.s)) {
    stream.s = nullptr;
    spdlog::error("Failed to create diag stream, {}", static_cast<int>(e));
    return -1;
  }
  // The sizes come from the device variables, while the offsets are constants. The command pool
  // has to fit in 4,210,696 - 8 = 4,210,688 bytes and the parity pool in the 136,314,904 after it.
  // A change to either pool means checking the constants.
  const size_t cmd_pool = kovex::gpu_var_info(GpuVar::raid_cmd_pool).size;
  const size_t parity_pool = kovex::gpu_var_info(GpuVar::pjob_pool).size;
  if (cudaError_t e = kovex::gpu_copy_from_var(buffer, GpuVar::raid_pool_used, 4, 0, stream.s)) {
    spdlog::error("Failed to copy RCMD pool used, {}", static_cast<int>(e));
    return -1;
  }
  if (cudaError_t e = kovex::gpu_copy_from_var(buffer + kGpuDiagCmdPoolOffset, GpuVar::raid_cmd_pool, cmd_pool, 0,
                                               stream.s)) {
    spdlog::error("Failed to copy RCMD pool, {}", static_cast<int>(e));
    return -1;
  }
  if (cudaError_t e = kovex::gpu_copy_from_var(buffer + kGpuDiagParityPoolOffset, GpuVar::pjob_pool, parity_pool, 0,
                                               stream.s)) {
    spdlog::error("Failed to copy Parity Job pool, {}", static_cast<int>(e));
    return -1;
  }
  // The copies above are only queued on the stream. The buffer is complete once this returns.
  if (cudaError_t e = cudaStreamSynchronize(stream.s)) {
    spdlog::error("Failed to synchronize diag stream, {}", static_cast<int>(e));
    return -1;
  }
  return 0;
}
