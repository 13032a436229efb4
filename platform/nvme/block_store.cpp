/*
 * Provides the storage behind a simulated drive, either as a file on the host or as a medium that
 * stores nothing. Both factories return a shared BlockStore, so the caller addresses bytes by
 * offset without knowing which kind it has. The base class builds vectored transfers from single
 * ones, and both stores here replace that with their own versions. FileStore repeats partial
 * system calls until the whole range is done, so its transfers report plain success or failure and
 * not a byte count.
 */
#include "platform/nvme/block_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

#include <spdlog/spdlog.h>

namespace kxsim {

// Segments are contiguous in the store, each starting where the previous one ended. A failure
// stops the loop but leaves the earlier segments already transferred.
bool BlockStore::readv(uint64_t off, const iovec* iov, int n) {
  for (int i = 0; i < n; ++i) {
    if (!read(off, iov[i].iov_base, iov[i].iov_len)) return false;
    off += iov[i].iov_len;
  }
  return true;
}

bool BlockStore::writev(uint64_t off, const iovec* iov, int n) {
  for (int i = 0; i < n; ++i) {
    if (!write(off, iov[i].iov_base, iov[i].iov_len)) return false;
    off += iov[i].iov_len;
  }
  return true;
}

namespace {

// Moves `done` bytes forward through an iovec array (a short transfer).
void advance(std::vector<iovec>& v, size_t& first, size_t done) {
  while (done > 0 && first < v.size()) {
    size_t n = std::min(done, v[first].iov_len);
    v[first].iov_base = static_cast<uint8_t*>(v[first].iov_base) + n;
    v[first].iov_len -= n;
    done -= n;
    if (v[first].iov_len == 0) ++first;
  }
}

// Owns the descriptor and closes it on destruction. Transfers carry their own offset and do not
// use the shared file position, so one transfer does not move another's place.
class FileStore final : public BlockStore {
 public:
  FileStore(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileStore() override { ::close(fd_); }

  uint64_t size() const override { return size_; }

  bool read(uint64_t off, void* buf, size_t len) override {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
      ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(off));
      // A signal may interrupt the call before anything was transferred; the same range is then
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) {  // beyond the end of a short file: zeros
        std::memset(p, 0, len);
        return true;
      }
      p += n;
      off += static_cast<uint64_t>(n);
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  bool write(uint64_t off, const void* buf, size_t len) override {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
      ssize_t n = ::pwrite(fd_, p, len, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      // Unlike a read, a write that makes no progress counts as failure, which also keeps the loop
      // from spinning.
      if (n <= 0) return false;
      p += n;
      off += static_cast<uint64_t>(n);
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  bool readv(uint64_t off, const iovec* iov, int n) override {
    std::vector<iovec> v(iov, iov + n);
    size_t first = 0;
    while (first < v.size()) {
      // The kernel rejects more than IOV_MAX entries in one call. With a limit of 1024, 1500
      // entries go as 1024 and then 476 if each call completes in full.
      int cnt = static_cast<int>(std::min<size_t>(v.size() - first, IOV_MAX));
      ssize_t got = ::preadv(fd_, v.data() + first, cnt, static_cast<off_t>(off));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) {  // beyond the end of a short file: zeros
        // The entry at `first` may already be partly filled; advance() moved its base, so the
        // bytes read before are kept.
        for (size_t i = first; i < v.size(); ++i) std::memset(v[i].iov_base, 0, v[i].iov_len);
        return true;
      }
      off += static_cast<uint64_t>(got);
      advance(v, first, static_cast<size_t>(got));
    }
    return true;
  }

  bool writev(uint64_t off, const iovec* iov, int n) override {
    std::vector<iovec> v(iov, iov + n);
    size_t first = 0;
    while (first < v.size()) {
      int cnt = static_cast<int>(std::min<size_t>(v.size() - first, IOV_MAX));
      ssize_t put = ::pwritev(fd_, v.data() + first, cnt, static_cast<off_t>(off));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      off += static_cast<uint64_t>(put);
      advance(v, first, static_cast<size_t>(put));
    }
    return true;
  }

  bool discard(uint64_t off, uint64_t len) override {
    // fallocate rejects a zero length, so an empty range is answered here as success.
    if (len == 0) return true;
    // Punching a hole frees the blocks and makes the range read as zeros. KEEP_SIZE must accompany
    // it, and the file length stays as it was.
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                    static_cast<off_t>(len)) == 0)
      return true;
    // A file system without hole punching: write zeros instead.
    std::vector<uint8_t> zeros(1 << 20);
    // Any fallocate failure leads here, and the range still ends up reading as zeros. A range of
    // 2.5 MiB takes writes of 1, 1 and 0.5 MiB.
    while (len > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(len, zeros.size()));
      if (!write(off, zeros.data(), n)) return false;
      off += n;
      len -= n;
    }
    return true;
  }

  // Completed writes may still sit in the page cache; this waits until the data, and the metadata
  // needed to read it back, is on the device.
  bool sync() override { return ::fdatasync(fd_) == 0; }

 private:
  int fd_;
  uint64_t size_;
};

// Writes are accepted and dropped, and reads give zeros whatever was written before. The size is
// merely reported, and no offset is checked against it.
class NullStore final : public BlockStore {
 public:
  explicit NullStore(uint64_t size) : size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t, void* buf, size_t len) override {
    std::memset(buf, 0, len);
    return true;
  }
  bool write(uint64_t, const void*, size_t) override { return true; }
  bool readv(uint64_t, const iovec* iov, int n) override {
    for (int i = 0; i < n; ++i) std::memset(iov[i].iov_base, 0, iov[i].iov_len);
    return true;
  }
  bool writev(uint64_t, const iovec*, int) override { return true; }
  bool discard(uint64_t, uint64_t) override { return true; }
  bool sync() override { return true; }

 private:
  uint64_t size_;
};

}  // namespace

// Returns null after logging when the file cannot be opened or sized.
std::shared_ptr<BlockStore> open_file_store(const std::string& path, uint64_t size) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  // An error here is ignored because the open below then fails and reports it.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    spdlog::error("kxsim: cannot open backing file {}: {}", path, std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  // A file that already has the right size keeps its contents, so data survives a reopen.
  // Otherwise a shorter one is extended with zeros and a longer one loses its tail.
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != size) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      spdlog::error("kxsim: cannot size backing file {} to {}: {}", path, size, std::strerror(errno));
      ::close(fd);
      return nullptr;
    }
  }
  // From here the store owns the descriptor; until this point the error path has to close it
  // itself.
  return std::make_shared<FileStore>(fd, size);
}

std::shared_ptr<BlockStore> make_null_store(uint64_t size) { return std::make_shared<NullStore>(size); }

}  // namespace kxsim
