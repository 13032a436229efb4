// The diagnostic report of a GPU assertion: the kernels' own messages in the
// log, and the GPU's RAID command pool and parity-job pool, gzip-compressed
// and scrambled, in a file "diagReport-<local time>" of the log folder. Made
// once per assertion by the worker thread, without service_mutex.
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "server/base/clock.h"
#include "server/host/kovex_service.h"
#include "server/os/os_files.h"

void xorshift_scramble(uint8_t* buf, uint64_t len, uint64_t seed) {
  uint64_t x = seed;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  uint64_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const uint64_t k = next();
    for (int b = 0; b < 8; ++b) buf[i + b] ^= static_cast<uint8_t>(k >> (8 * b));
  }
  if (i < len) {
    const uint64_t k = next();
    for (uint64_t j = 0; i + j < len; ++j) buf[i + j] ^= static_cast<uint8_t>(k >> (8 * (7 - j)));
  }
}

namespace {

// One gzip stream of `data` (window bits 15 + 16, memory level 8, default
// strategy and level); false when zlib cannot set up or fails.
bool gzip_compress(const uint8_t* data, size_t len, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kMaxIn = 1u << 30;  // avail_in is 32 bits
  size_t offset = 0;
  int rc = Z_OK;
  try {
    do {
      const size_t in = std::min(len - offset, kMaxIn);
      zs.next_in = const_cast<Bytef*>(data + offset);
      zs.avail_in = static_cast<uInt>(in);
      offset += in;
      const int flush = offset == len ? Z_FINISH : Z_NO_FLUSH;
      do {
        const size_t had = out.size();
        out.resize(had + kChunk);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + had);
        zs.avail_out = static_cast<uInt>(kChunk);
        rc = deflate(&zs, flush);
        out.resize(had + kChunk - zs.avail_out);
      } while (zs.avail_out == 0);
    } while (offset < len);
  } catch (const std::bad_alloc&) {
    rc = Z_MEM_ERROR;
  }
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

std::string report_name(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string("diagReport-") + buf;
}

}  // namespace

void KovexService::handle_gpu_assertion() {
  if (!ipc_page) return;
  if (ipc_load(ipc_page->assert_reported) != 0 || ipc_load(ipc_page->gpu_assert) == 0) return;
  const int64_t t = kovex::epoch_seconds();
  spdlog::error("GPU assertion occured");
  CoreGpuEngine& engine = *links_.gpu_engine;
  engine.get_gpu_assert_info();
  spdlog::info("Generating diagnostic report...");

  std::string gz;
  bool have_report = false;
  {
    std::vector<uint8_t> dump;
    try {
      dump.assign(engine.gpu_diag_size(), 0);
    } catch (const std::bad_alloc&) {
      spdlog::error("Failed to allocate {} bytes for the diag report", engine.gpu_diag_size());
    }
    if (!dump.empty()) {
      if (engine.dump_gpu_diag(dump.data(), dump.size()) < 0) {
        spdlog::error("Failed to get diag report");
      } else if (!gzip_compress(dump.data(), dump.size(), gz)) {
        spdlog::error("Failed to compress the diag report");
      } else {
        have_report = true;
      }
    }
  }  // the dump goes before the file content is built
  if (have_report) {
    xorshift_scramble(reinterpret_cast<uint8_t*>(gz.data()), gz.size(), static_cast<uint64_t>(t));
    std::string content(8, '\0');
    for (int b = 0; b < 8; ++b) content[b] = static_cast<char>(static_cast<uint64_t>(t) >> (8 * b));
    content += gz;
    gz.clear();
    gz.shrink_to_fit();
    const std::string path = get_log_dir() + report_name(t);
    const int rc = write_file(path, content);
    if (rc == 0)
      spdlog::info("Diagnostic report created: {}", path);
    else
      spdlog::error("Diagnostic report {} not written: {}", path, rc);
  }
  // Handled, even when no report could be made: a failed dump is not retried.
  ipc_store(ipc_page->assert_reported, uint8_t{1});
}
