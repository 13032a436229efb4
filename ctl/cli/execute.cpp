/*
 * Takes one run from argv to an exit status. Main answers completion and help requests itself and
 * hands the rest, once the first argument is accepted, to Execute, which routes, parses the flags
 * and runs the command's steps until one returns an error. Route consumes the command path and
 * leaves the flags for the parser. A step can also end the run at once by throwing ExitNow, which
 * Execute turns into the status.
 */
#include "ctl/cli/app.h"

#include <unistd.h>

#include "ctl/cli/parse.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxlog/kxlog.h"
#include "ctl/kxoutput/output.h"

namespace kovexctl {

namespace {

bool is_flag_word(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

// Index of the first word that is not a flag or a flag's value.
std::optional<size_t> first_word(const Command& cmd, const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (is_flag_word(a)) {
      // The help flags are not in all_flags, so without this test the next word would be taken as
      // their value.
      if (a == "--help" || a == "-h") continue;
      if (cmd.flag_takes_next(a, true)) ++i;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

// Only one step runs: a step set nearer to the command hides those further up.
Step nearest_persistent_pre_run(Command& cmd) {
  for (Command* c = &cmd; c; c = c->parent) {
    if (c->persistent_pre_run) return c->persistent_pre_run;
  }
  return {};
}

Step nearest_persistent_post_run(Command& cmd) {
  for (Command* c = &cmd; c; c = c->parent) {
    if (c->persistent_post_run) return c->persistent_post_run;
  }
  return {};
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += sep;
    s += v[i];
  }
  return s;
}

}  // namespace

Command* Route(Command& root, Args& args, std::string* unknown) {
  Command* cur = &root;
  while (!cur->children.empty()) {
    auto idx = first_word(*cur, args);
    if (!idx) break;
    Command* child = cur->find_child(args[*idx]);
    if (!child) {
      // cur stays at the family reached, so callers can print its usage.
      if (unknown) *unknown = args[*idx];
      break;
    }
    // Only the name goes, so flags written before a subcommand stay in args and reach the parser
    // of the command finally found.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(*idx));
    cur = child;
  }
  return cur;
}

Err RootPersistentPreRun(Ctx& ctx, Command& cmd, const Args&) {
  // Needs the loggers from Main and flags already parsed into ctx. The levels are set first so
  // that the command line is recorded under them.
  ctx.logs->SetConsoleLevel(ctx.verbosity ? kxlog::Level::Debug : kxlog::Level::Info);
  ctx.logs->SetFileLevel(ctx.verbosity || ctx.settings.build_mode == "debug"
                             ? kxlog::Level::Debug
                             : kxlog::Level::Info);
  ctx.logs->FileInfof("{}", join(ctx.argv, " "));
  if (!ctx.api->SetPort(ctx.rpc_port)) {
    PrintGeneralError(ctx, cmd, "Invalid KOVEX daemon port");
    // Bypasses Execute's usage text and the remaining steps.
    throw ExitNow{1};
  }
  return std::nullopt;
}

Err FlagParseError(Ctx& ctx, Command& cmd, const Err& parse_error, bool from_int_parser) {
  // parse_error must hold an error. When an integer error names a local flag, the reason after the
  // first colon is cut: invalid argument "x" for "--dg-id" flag: ... ends at the word flag.
  Err e = parse_error;
  if (from_int_parser) {
    for (const Flag& f : cmd.flags) {
      if (e->message.find(f.name) != std::string::npos) {
        e = PlainErr(e->message.substr(0, e->message.find(':')));
      }
    }
  }
  OutputCommandResult(ctx, cmd, e);
  return StatusErr(kCodeInvalidArgument, e->message);
}

bool CheckFirstArg(Ctx& ctx, const Command& root, const Args& args) {
  // A leading flag is refused as well: "--format json list" ends with "Unknown command --format".
  if (args.empty()) return true;
  if (root.find_child(args[0])) return true;
  ctx.out() << "Unknown command " << args[0] << "\n";
  ctx.err() << UsageText(root);
  return false;
}

int Execute(Ctx& ctx, Command& root, const Args& argv_rest) {
  Args args = argv_rest;
  Err err;
  Command* cmd = &root;
  try {
    std::string unknown;
    cmd = Route(root, args, &unknown);
    if (!unknown.empty()) {
      // A word that names no subcommand is a mistake, not a help request.
      ctx.out() << "Unknown command " << unknown << "\n";
      ctx.err() << UsageText(*cmd);
      return kExitUnknownCommand;
    }
    ParseOutcome parsed = ParseFlags(*cmd, args);
    if (parsed.err) {
      err = FlagParseError(ctx, *cmd, parsed.err, parsed.from_int_parser);
    } else if (parsed.help || !cmd->run) {
      ctx.out() << HelpText(*cmd);
      return 0;
    } else {
      const Args& pos = parsed.positionals;
      // The first error skips all later steps, the persistent post-run included.
      if (cmd->args_validator) err = cmd->args_validator(ctx, *cmd, pos);
      if (!err) {
        if (Step ppr = nearest_persistent_pre_run(*cmd)) err = ppr(ctx, *cmd, pos);
      }
      if (!err && cmd->pre_run) err = cmd->pre_run(ctx, *cmd, pos);
      if (!err) err = cmd->run(ctx, *cmd, pos);
      if (!err) {
        if (Step post = nearest_persistent_post_run(*cmd)) err = post(ctx, *cmd, pos);
      }
    }
  } catch (const ExitNow& x) {
    ctx.out().flush();
    ctx.err().flush();
    return x.status;
  }
  const auto [code, message] = ExtractCodeMessage(err);
  if (code == kCodeInvalidArgument) ctx.err() << UsageText(*cmd);
  ctx.out().flush();
  ctx.err().flush();
  return static_cast<int>(code);
}

int Main(Ctx& ctx) {
  ctx.logs = std::make_unique<kxlog::Logs>(ctx.settings.log_file(), ctx.io.err,
                                           static_cast<long>(::getpid()));
  std::unique_ptr<Command> root = BuildRootCommand(ctx);
  // Without words after the program path both iterators are the end, which also covers an empty
  // argv.
  Args args(ctx.argv.size() > 1 ? ctx.argv.begin() + 1 : ctx.argv.end(), ctx.argv.end());

  if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc")) {
    const bool desc = args[0] == "__complete";
    return CompleteRequest(ctx, *root, Args(args.begin() + 1, args.end()), desc);
  }
  // An explicit help request: the root's help, or that of the command named.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    Args topic(args.begin() + 1, args.end());
    // "help list" shows the help of list, while "-h list" drops the topic and shows the root's.
    if (args[0] != "help") topic.clear();
    std::string unknown;
    Command* cmd = Route(*root, topic, &unknown);
    if (!unknown.empty()) {
      ctx.out() << "Unknown command " << unknown << "\n";
      ctx.err() << UsageText(*cmd);
      return kExitUnknownCommand;
    }
    ctx.out() << HelpText(*cmd);
    return 0;
  }
  if (!CheckFirstArg(ctx, *root, args)) {
    ctx.logs->Free();
    return kExitUnknownCommand;
  }
  return Execute(ctx, *root, args);
}

}  // namespace kovexctl
