// Status codes and errors of kovexctl. Every failure the tool reports carries a
// status code and a message; the code becomes the process exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kovexctl {

// The tool's own codes. Errors of a server call carry the gRPC code instead.
inline constexpr uint32_t kCodeOK = 0;
inline constexpr uint32_t kCodeCanceled = 1;
inline constexpr uint32_t kCodeUnknown = 2;            // an error without a status code
inline constexpr uint32_t kCodeInvalidArgument = 3;
inline constexpr uint32_t kCodeDeadlineExceeded = 4;
inline constexpr uint32_t kCodeNotFound = 5;
inline constexpr uint32_t kCodeFailedPrecondition = 9;
inline constexpr uint32_t kCodeUnavailable = 14;
inline constexpr uint32_t kCodePartialFailure = 1001;

// An error that ends a command. `code` is empty for a plain error (a file,
// process, parser or prompt error), which reports as code 2.
struct CmdError {
  std::optional<uint32_t> code;
  std::string message;
};
using Err = std::optional<CmdError>;

inline Err StatusErr(uint32_t code, std::string message) {
  return CmdError{code, std::move(message)};
}
inline Err PlainErr(std::string message) { return CmdError{std::nullopt, std::move(message)}; }

// (0, "") without an error; the code and message of a status error; (2, text)
// for a plain error.
inline std::pair<uint32_t, std::string> ExtractCodeMessage(const Err& err) {
  if (!err) return {kCodeOK, {}};
  return {err->code.value_or(kCodeUnknown), err->message};
}

template <typename... A>
Err SyntaxError(fmt::format_string<A...> f, A&&... a) {
  return StatusErr(kCodeInvalidArgument, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
Err GeneralError(fmt::format_string<A...> f, A&&... a) {
  return StatusErr(kCodeFailedPrecondition, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
Err CommandPartialError(fmt::format_string<A...> f, A&&... a) {
  return StatusErr(kCodePartialFailure, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
Err NonExistError(fmt::format_string<A...> f, A&&... a) {
  return StatusErr(kCodeNotFound, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
Err CanceledError(fmt::format_string<A...> f, A&&... a) {
  return StatusErr(kCodeCanceled, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
Err UnavailableError(fmt::format_string<A...> f, A&&... a) {
  return StatusErr(kCodeUnavailable, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace kovexctl
