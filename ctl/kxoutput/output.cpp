/*
 * Reports the outcome of a command: a result line on standard error, and for command-level reports
 * also a JSON envelope or the printer's text. ResultLine builds the line from the command's place
 * in the tree, and the reporting functions write it. Functions that take an error hand it back,
 * apart from OutputCommandResult and PrintIdResults, so a caller can print and return in one
 * statement. The JSON helpers build the values that go into the envelope's Result.
 */
#include "ctl/kxoutput/output.h"

#include <cctype>

#include <kainjow/mustache.hpp>

#include "ctl/cli/command.h"
#include "ctl/cli/context.h"

namespace kovexctl {

namespace {

// Triple braces: the line is plain text, not HTML.
constexpr const char* kResultLineTemplate =
    "{{{Command}}} {{{ComponentType}}}{{#HasName}} {{{ComponentName}}}{{/HasName}}"
    "{{#Success}} successfully.{{/Success}}{{^Success}} failed: {{{ErrorMessage}}}{{/Success}}";

// An underscore counts as part of a word, so "physical_drive" becomes "Physical_drive" while "a-b"
// becomes "A-B". The casts to unsigned char matter: the cctype functions are undefined for
// negative values.
std::string title_words(const std::string& s) {
  std::string out = s;
  bool start = true;
  for (char& c : out) {
    const bool letter = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    if (letter && start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    start = !letter;
  }
  return out;
}

}  // namespace

std::string ResultCommandText(const Command& cmd) {
  if (!cmd.parent) return {};
  return title_words(cmd.parent->name);
}

std::string ResultComponentType(const Command& cmd) {
  std::string s = cmd.name;
  int replaced = 0;
  for (char& c : s) {
    // Only three are replaced: "a_b_c_d_e" becomes "a b c d_e".
    if (c == '_' && replaced < 3) {
      c = ' ';
      ++replaced;
    }
  }
  return s;
}

std::string ResultLine(const Command& cmd, const Err& err, const std::string& component_name) {
  kainjow::mustache::mustache tmpl{kResultLineTemplate};
  kainjow::mustache::data d;
  d.set("Command", ResultCommandText(cmd));
  d.set("ComponentType", ResultComponentType(cmd));
  d.set("HasName", !component_name.empty());
  d.set("ComponentName", component_name);
  d.set("Success", !err.has_value());
  d.set("ErrorMessage", err ? err->message : std::string());
  return tmpl.render(d) + "\n";
}

void OutputCommandResult(Ctx& ctx, const Command& cmd, const Err& err, const Json* result,
                         const Printer& printer) {
  auto [code, message] = ExtractCodeMessage(err);
  ctx.err() << ResultLine(cmd, err, {});
  // Flushed before standard output is touched, so the line comes first when both go to one
  // terminal.
  ctx.err().flush();
  // The envelope is written for failures too, with Result null when no result is given. The
  // printer is not used in this form.
  if (ctx.format == "json") {
    Json env;
    env["ErrorCode"] = code;
    env["ErrorMessage"] = message;
    env["Result"] = result ? *result : Json(nullptr);
    ctx.out() << EnvelopeJson(env) << "\n";
    ctx.out().flush();
    return;
  }
  if (result && printer) printer();
}

Err FailCommand(Ctx& ctx, const Command& cmd, Err err) {
  OutputCommandResult(ctx, cmd, err);
  return err;
}

Err PrintCommandResult(Ctx& ctx, const Command& cmd, const Err& err,
                       const std::string& component_name) {
  ctx.err() << ResultLine(cmd, err, component_name);
  return err;
}

namespace {
// Writes the line only; no envelope follows, even with JSON.
Err print_status(Ctx& ctx, const Command& cmd, uint32_t code, std::string message) {
  Err e = StatusErr(code, std::move(message));
  ctx.err() << ResultLine(cmd, e, {});
  return e;
}
}  // namespace

Err PrintSyntaxErrorText(Ctx& ctx, const Command& cmd, std::string message) {
  return print_status(ctx, cmd, kCodeInvalidArgument, std::move(message));
}
Err PrintOperationCanceledText(Ctx& ctx, const Command& cmd, std::string message) {
  return print_status(ctx, cmd, kCodeCanceled, std::move(message));
}
Err PrintGeneralErrorText(Ctx& ctx, const Command& cmd, std::string message) {
  return print_status(ctx, cmd, kCodeFailedPrecondition, std::move(message));
}

Json IdListJson(const std::vector<uint32_t>& ids, bool null_when_empty) {
  if (ids.empty() && null_when_empty) return Json(nullptr);
  // A default Json would be null, so the array is made explicitly to print [] for an empty list.
  Json j = Json::array();
  for (uint32_t id : ids) j.push_back(id);
  return j;
}

Json FailedIdsJson(const std::vector<FailedIdStatus>& failed, bool null_when_empty) {
  if (failed.empty() && null_when_empty) return Json(nullptr);
  Json j = Json::array();
  for (const auto& f : failed) {
    Json e;
    // ordered_json keeps insertion order, so these three lines fix the order of the keys in the
    // output.
    e["Id"] = f.Id;
    e["ErrorCode"] = f.ErrorCode;
    e["ErrorMessage"] = f.ErrorMessage;
    j.push_back(e);
  }
  return j;
}

void PrintIdResults(Ctx& ctx, const Command& cmd, const std::vector<uint32_t>& ok,
                    const std::vector<FailedIdStatus>& failed,
                    const std::function<std::string(uint32_t)>& name) {
  for (uint32_t id : ok) PrintCommandResult(ctx, cmd, std::nullopt, name(id));
  for (const auto& f : failed) {
    PrintCommandResult(ctx, cmd, StatusErr(f.ErrorCode, f.ErrorMessage), name(f.Id));
  }
}

std::string EnvelopeJson(const Json& value) {
  // Invalid UTF-8 is replaced by U+FFFD instead of making dump() throw. Other non-ASCII text stays
  // as raw bytes, which is why the separators are matched by bytes below.
  const std::string raw = value.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // These characters occur only inside strings, so replacing them keeps
    // the document valid.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9; the last byte picks the escape.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // With the loop's own step this passes all three bytes.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kovexctl
