// How every command reports: one result line on standard error, then either
// the command's own text form or, with `--format json`, one JSON envelope on
// standard output.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctl/kxoutput/status.h"

namespace kovexctl {

struct Ctx;
struct Command;

using Json = nlohmann::ordered_json;
// Writes the command's default text form of its result.
using Printer = std::function<void()>;

// "Create" for a child of `create`, "Kovexctl" for a child of the root.
std::string ResultCommandText(const Command& cmd);
// The command's name with its first three underscores turned into spaces.
std::string ResultComponentType(const Command& cmd);
// The result line itself, without writing it.
std::string ResultLine(const Command& cmd, const Err& err, const std::string& component_name);

// The command-level report: the result line, then the envelope (json) or the
// printer (default format, when a result and a printer are given).
void OutputCommandResult(Ctx& ctx, const Command& cmd, const Err& err,
                         const Json* result = nullptr, const Printer& printer = {});

// The command's report of a failure (its line, and the envelope with JSON);
// returns the error, which ends the command.
Err FailCommand(Ctx& ctx, const Command& cmd, Err err);

// One per-object result line; returns the error it was given.
Err PrintCommandResult(Ctx& ctx, const Command& cmd, const Err& err,
                       const std::string& component_name);

// Make the status error (3, 1 or 9), print its result line, return it.
Err PrintSyntaxErrorText(Ctx& ctx, const Command& cmd, std::string message);
Err PrintOperationCanceledText(Ctx& ctx, const Command& cmd, std::string message);
Err PrintGeneralErrorText(Ctx& ctx, const Command& cmd, std::string message);

template <typename... A>
Err PrintSyntaxError(Ctx& ctx, const Command& cmd, fmt::format_string<A...> f, A&&... a) {
  return PrintSyntaxErrorText(ctx, cmd, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
Err PrintOperationCanceled(Ctx& ctx, const Command& cmd, fmt::format_string<A...> f, A&&... a) {
  return PrintOperationCanceledText(ctx, cmd, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
Err PrintGeneralError(Ctx& ctx, const Command& cmd, fmt::format_string<A...> f, A&&... a) {
  return PrintGeneralErrorText(ctx, cmd, fmt::format(f, std::forward<A>(a)...));
}

// One refused ID of a command on several objects.
struct FailedIdStatus {
  uint32_t Id = 0;
  uint32_t ErrorCode = 0;
  std::string ErrorMessage;
};
// The two lists of a result record on several objects: [] for an empty list,
// or null where the command's record says so.
Json IdListJson(const std::vector<uint32_t>& ids, bool null_when_empty);
Json FailedIdsJson(const std::vector<FailedIdStatus>& failed, bool null_when_empty);
// One line per successful ID, then one per refused ID with its code and
// message; `name` makes the component name of an ID ("DG%d").
void PrintIdResults(Ctx& ctx, const Command& cmd, const std::vector<uint32_t>& ok,
                    const std::vector<FailedIdStatus>& failed,
                    const std::function<std::string(uint32_t)>& name);

// JSON as the envelope prints it: four spaces per level, and <, >, & (and the
// line and paragraph separators) written as \u escapes, so the text is safe
// to embed anywhere.
std::string EnvelopeJson(const Json& value);

// Go's %v of a list: items in square brackets separated by single spaces.
template <typename T>
std::string GoList(const T& items) {
  std::string s = "[";
  bool first = true;
  for (const auto& it : items) {
    if (!first) s += ' ';
    first = false;
    s += fmt::format("{}", it);
  }
  return s + "]";
}

}  // namespace kovexctl
