#include "ctl/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "ctl/common/text.h"

namespace kovexctl {

Err WriteFileAtomic(const std::filesystem::path& file, const std::string& bytes, mode_t mode) {
  const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  std::string tmp = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PlainErr(fmt::format("open {}: {}", file.string(), ErrnoText(errno)));
  auto fail = [&](const char* step, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return PlainErr(fmt::format("{} {}: {}", step, file.string(), ErrnoText(e)));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return PlainErr(fmt::format("close {}: {}", file.string(), ErrnoText(e)));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return PlainErr(fmt::format("rename {}: {}", file.string(), ErrnoText(e)));
  }
  // The rename reaches the disk with the folder.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

Parsed<std::string> ReadFileText(const std::filesystem::path& file, const std::string& shown) {
  using R = Parsed<std::string>;
  const std::string name = shown.empty() ? file.string() : shown;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return R::Fail(fmt::format("open {}: {}", name, ErrnoText(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return R::Fail(fmt::format("read {}: {}", name, ErrnoText(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace kovexctl
