#pragma once
// Failure codes of the server: negative errno values in the numbering of the
// Windows C runtime (not the host's <cerrno>, which differs above 34, e.g.
// EALREADY is 103 there and 114 on Linux). Functions return -KX_E... on failure.

namespace kovex {

inline constexpr int KX_EPERM = 1;
inline constexpr int KX_ENOENT = 2;
inline constexpr int KX_ESRCH = 3;
inline constexpr int KX_EINTR = 4;
inline constexpr int KX_EIO = 5;
inline constexpr int KX_ENXIO = 6;
inline constexpr int KX_E2BIG = 7;
inline constexpr int KX_EBADF = 9;
inline constexpr int KX_EAGAIN = 11;
inline constexpr int KX_ENOMEM = 12;
inline constexpr int KX_EACCES = 13;
inline constexpr int KX_EFAULT = 14;
inline constexpr int KX_EBUSY = 16;
inline constexpr int KX_EEXIST = 17;
inline constexpr int KX_ENODEV = 19;
inline constexpr int KX_ENOTDIR = 20;
inline constexpr int KX_EISDIR = 21;
inline constexpr int KX_EINVAL = 22;
inline constexpr int KX_ENFILE = 23;
inline constexpr int KX_EMFILE = 24;
inline constexpr int KX_ENOTTY = 25;
inline constexpr int KX_EFBIG = 27;
inline constexpr int KX_ENOSPC = 28;
inline constexpr int KX_ESPIPE = 29;
inline constexpr int KX_EROFS = 30;
inline constexpr int KX_EPIPE = 32;
inline constexpr int KX_ERANGE = 34;
inline constexpr int KX_EDEADLK = 36;
inline constexpr int KX_ENAMETOOLONG = 38;
inline constexpr int KX_ENOSYS = 40;
inline constexpr int KX_ENOTEMPTY = 41;
inline constexpr int KX_EILSEQ = 42;
inline constexpr int KX_EALREADY = 103;
inline constexpr int KX_EBADMSG = 104;
inline constexpr int KX_ECANCELED = 105;
inline constexpr int KX_EINPROGRESS = 112;
inline constexpr int KX_ENODATA = 120;
inline constexpr int KX_ENOTSUP = 129;
inline constexpr int KX_EOVERFLOW = 132;
inline constexpr int KX_EPROTO = 134;
inline constexpr int KX_ETIMEDOUT = 138;

}  // namespace kovex
