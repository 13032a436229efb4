// The process entry of kovexctl: the tree, the first-argument check and the
// run of one command, with its exit status.
#pragma once

#include <memory>

#include "ctl/cli/command.h"
#include "ctl/cli/context.h"

namespace kovexctl {

// Exit status of a command line that names no command (or no subcommand).
inline constexpr int kExitUnknownCommand = 3;

// Thrown by a step that must end the process at once with a fixed status.
struct ExitNow {
  int status;
};

// The whole command tree; built once per run.
std::unique_ptr<Command> BuildRootCommand(Ctx& ctx);

// The root's persistent pre-run step: log levels, the command-line record,
// the server port.
Err RootPersistentPreRun(Ctx& ctx, Command& cmd, const Args& args);

// Accepts no argument at all, or a first argument that is a root child's name
// or alias; otherwise prints "Unknown command" and the root usage.
bool CheckFirstArg(Ctx& ctx, const Command& root, const Args& args);

// Runs the command line (argv without the program) through the tree and
// returns the exit status (a status code, possibly above 255).
int Execute(Ctx& ctx, Command& root, const Args& args);

// The whole run: loggers, hidden completion requests, help requests, the
// first-argument check and Execute. Returns the exit status.
int Main(Ctx& ctx);

// The step a flag the parser cannot read ends with (code 3).
Err FlagParseError(Ctx& ctx, Command& cmd, const Err& parse_error, bool from_int_parser);

// Finds the command a command line names; `unknown` receives a word that
// names no subcommand of a family. The words of the command path are removed.
Command* Route(Command& root, Args& args, std::string* unknown);

// The hidden request of the completion scripts: candidates, one per line,
// then ":<directive>".
int CompleteRequest(Ctx& ctx, Command& root, const Args& args, bool descriptions);

std::string BashCompletionScript(const std::string& program);
std::string ZshCompletionScript(const std::string& program);
std::string FishCompletionScript(const std::string& program);

}  // namespace kovexctl
