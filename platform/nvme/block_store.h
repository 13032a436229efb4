#pragma once
// Backing media of a simulated namespace: a sparse file, or a null medium
// that keeps nothing and answers at once (for engine benchmarks).
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kxsim {

class BlockStore {
 public:
  virtual ~BlockStore() = default;
  virtual uint64_t size() const = 0;
  // Byte-addressed transfers; false on a host I/O failure. Callers keep
  // within size().
  virtual bool read(uint64_t off, void* buf, size_t len) = 0;
  virtual bool write(uint64_t off, const void* buf, size_t len) = 0;
  // The same over scattered buffers that follow each other on the medium
  // (one system call for a command whose pages are not contiguous in memory).
  virtual bool readv(uint64_t off, const iovec* iov, int n);
  virtual bool writev(uint64_t off, const iovec* iov, int n);
  // Drops the range so that it reads back as zeros and frees its space.
  virtual bool discard(uint64_t off, uint64_t len) = 0;
  virtual bool sync() = 0;
};

// Opens (creating when absent) a sparse file of exactly `size` bytes; an
// existing larger or smaller file is resized. Empty on failure (logged).
std::shared_ptr<BlockStore> open_file_store(const std::string& path, uint64_t size);
std::shared_ptr<BlockStore> make_null_store(uint64_t size);

}  // namespace kxsim
