/*
 * Builds the command tree of kovexctl: a root command that owns the shared flags and hooks, with
 * the subcommands hung below it. Most subcommands come from their own builders; the version and
 * completion commands are written out here. The flags write straight into the Ctx given to
 * BuildRootCommand, and the commands' run functions receive a Ctx too, so settings and the API
 * client travel through that one object. A command reports failure by returning an Err, and
 * std::nullopt means success.
 */
#include <CLI/CLI.hpp>

#include "ctl/cc/cc.h"
#include "ctl/cli/app.h"
#include "ctl/cli/parse.h"
#include "ctl/common/process.h"
#include "ctl/create/create.h"
#include "ctl/delete/delete.h"
#include "ctl/describe/describe.h"
#include "ctl/edit/edit.h"
#include "ctl/icreate/icreate.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxutils/gate.h"
#include "ctl/list/list.h"
#include "ctl/replace/replace.h"
#include "ctl/restore/restore.h"
#include "ctl/update/update.h"

#ifndef KOVEXCTL_VERSION
// Fallback for a build that defines no version of its own; the version command then reports
// "Tessavolt 0.0.0-0".
#define KOVEXCTL_VERSION "0.0.0-0"
#endif

namespace kovexctl {

namespace {

constexpr const char* kRootLongHelp =
    "Welcome to Tessavolt Management Tool\n"
    "Example of creating a RAID5 virtual drive from 3 NVMe drive:\n"
    "  # create physical drives from each NVMe drive\n"
    "  kovexctl icreate pd\n"
    "  # create a RAID5 drive group\n"
    "  kovexctl create dg RAID5 0-2\n"
    "  # create virtual drive on drive group\n"
    "  kovexctl create vd 0\n"
    "  # list virtual drive information to find the corresponding device path\n"
    "  kovexctl list vd";

constexpr const char* kCompletionLongHelp =
    "To load completions:\n"
    "\n"
    "Bash:\n"
    "\n"
    "  $ source <(yourprogram completion bash)\n"
    "\n"
    "  # To load completions for each session, execute once:\n"
    "  # Linux:\n"
    "  $ yourprogram completion bash > /etc/bash_completion.d/yourprogram\n"
    "  # macOS:\n"
    "  $ yourprogram completion bash > /usr/local/etc/bash_completion.d/yourprogram\n"
    "\n"
    "Zsh:\n"
    "\n"
    "  # If shell completion is not already enabled in your environment,\n"
    "  # you will need to enable it.  You can execute the following once:\n"
    "\n"
    "  $ echo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
    "\n"
    "  # To load completions for each session, execute once:\n"
    "  $ yourprogram completion zsh > \"${fpath[1]}/_yourprogram\"\n"
    "\n"
    "  # You will need to start a new shell for this setup to take effect.\n"
    "\n"
    "fish:\n"
    "\n"
    "  $ yourprogram completion fish | source\n"
    "\n"
    "  # To load completions for each session, execute once:\n"
    "  $ yourprogram completion fish > ~/.config/fish/completions/yourprogram.fish\n";

// Gathers three version strings into one JSON object and hands it to OutputCommandResult. The
// server's version has two sources, chosen by CheckKovexServer: the Version call, or the server
// binary run with -v. A failure of either source is both output and returned, and no partial
// result is shown.
std::unique_ptr<Command> new_version_cmd() {
  auto c = NewCommand("version", {}, "version", "Print the client version information",
                      "Print the client version information for the current context.");
  c->run = [](Ctx& ctx, Command& cmd, const Args&) -> Err {
    Json result;
    result["KovexCtlVersion"] = std::string("Tessavolt ") + KOVEXCTL_VERSION;
    // kmod gets a value only from the Version call. On the other path it stays empty, and the key
    // is still written to the result, so the text printer below finds a string under each key it
    // reads.
    std::string server, kmod;
    if (CheckKovexServer(ctx)) {
      kxapi::VersionReply rep;
      if (Err e = Call(ctx, &KovexAPIClient::Version, kxapi::VersionRequest(), &rep)) {
        OutputCommandResult(ctx, cmd, e);
        return e;
      }
      server = rep.product_line() + " " + rep.server_version();
      kmod = rep.kmod_version();
    } else {
      ProgramRun run = RunProgram(ctx.settings.server_bin().string(), {"-v"}, true);
      if (!run.ok) {
        Err e = PlainErr(run.error);
        OutputCommandResult(ctx, cmd, e);
        return e;
      }
      server = run.output;
    }
    result["KovexServerVersion"] = server;
    result["KovexKernelDriverVersion"] = kmod;
    // The closure holds its own copy of the result but only a reference to ctx, so ctx must still
    // exist when it runs. Labels are padded to 30 columns to line up the values: "kovexctl
    // version:" has 17 characters and gets 13 spaces.
    OutputCommandResult(ctx, cmd, std::nullopt, &result, [&ctx, result] {
      ctx.out() << fmt::format("{:<30}{}\n", "kovexctl version:",
                               result["KovexCtlVersion"].get<std::string>());
      ctx.out() << fmt::format("{:<30}{}\n", "kovex_server version:",
                               result["KovexServerVersion"].get<std::string>());
      ctx.out() << fmt::format("{:<30}{}\n", "kovex kernel driver version:",
                               result["KovexKernelDriverVersion"].get<std::string>());
    });
    return std::nullopt;
  };
  return c;
}

std::unique_ptr<Command> new_completion_cmd() {
  auto c = NewCommand("completion", {}, "completion [bash|zsh|fish]",
                      "Generate completion script", kCompletionLongHelp);
  c->flags_in_use_line = false;
  // Exactly one shell name; anything else ends with the parser's status and
  // prints nothing.
  c->args_validator = [](Ctx&, Command&, const Args& args) -> Err {
    if (args.size() != 1) return PlainErr("accepts 1 arg(s), received " + std::to_string(args.size()));
    // IsMember gives an empty string for a member of the set and an error text otherwise. Only the
    // emptiness is used; the message is built below in this command's own wording. The comparison
    // is case-sensitive, so "Bash" is refused.
    const std::string problem = CLI::IsMember({"bash", "zsh", "fish"})(std::string(args[0]));
    if (!problem.empty()) {
      return PlainErr("invalid argument \"" + args[0] + "\" for \"" + "kovexctl completion\"");
    }
    return std::nullopt;
  };
  c->run = [](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    // The script is generated for the root command's name, not for this subcommand's. The args[0]
    // reads below rely on the validator above having accepted exactly one argument; a shell added
    // to its set also needs a branch here, or the command would succeed and print nothing.
    const std::string program = cmd.root()->name;
    if (args[0] == "bash") ctx.out() << BashCompletionScript(program);
    if (args[0] == "zsh") ctx.out() << ZshCompletionScript(program);
    if (args[0] == "fish") ctx.out() << FishCompletionScript(program);
    return std::nullopt;
  };
  return c;
}

struct RootState {
  bool verbosity = false;
  std::string format;
  int32_t port = 50056;
};

}  // namespace

std::unique_ptr<Command> BuildRootCommand(Ctx& ctx) {
  auto root = NewCommand("kovexctl", {}, "kovexctl", "", kRootLongHelp);
  // These flags keep raw pointers into ctx, so ctx must outlive the returned tree. TextFlag and
  // Int32Flag also take the default here: "default" for the format and 50056 for the port.
  root->flags.push_back(BoolFlag("verbosity", 0, &ctx.verbosity, "output verbosity"));
  root->flags.push_back(
      TextFlag("format", 0, &ctx.format, "default", "output format <default|json>"));
  root->flags.push_back(Int32Flag("daemon-port", 0, &ctx.rpc_port, 50056, "KOVEX Daemon Port"));
  root->persistent_pre_run = RootPersistentPreRun;
  // Without arguments the root prints its help. With arguments it prints nothing and still returns
  // success.
  root->run = [](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (args.empty()) ctx.out() << HelpText(cmd);
    return std::nullopt;
  };
  // Closes the API client held by ctx. The pointer is used without a test, so ctx.api must be set
  // before this hook runs, and nothing may need the connection afterwards.
  root->persistent_post_run = [](Ctx& ctx, Command&, const Args&) -> Err {
    ctx.api->Close();
    return std::nullopt;
  };

  root->add(NewCreateCmd());
  root->add(NewICreateCmd());
  root->add(NewListCmd());
  root->add(new_version_cmd());
  root->add(NewDescribeCmd());
  root->add(NewDeleteCmd());
  root->add(NewEditCmd());
  root->add(NewReplaceCmd());
  root->add(new_completion_cmd());
  root->add(NewUpdateCmd());
  root->add(NewRestoreCmd());
  root->add(NewSetCmd());
  root->add(NewStartCmd());
  root->add(NewStopCmd());
  return root;
}

}  // namespace kovexctl
