// The command tree of kovexctl. The tree, the routing of a command line to a
// command and the order of a command's steps are ours; CLI11 parses the flags
// of the one command that runs and lays out its help.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctl/kxoutput/status.h"

namespace kovexctl {

struct Ctx;
struct Command;
using Args = std::vector<std::string>;

// One step of a command (argument validator, pre-run, run); the first error
// stops the command and becomes its exit status.
using Step = std::function<Err(Ctx&, Command&, const Args&)>;

// Completion directives, as the shell scripts read them.
inline constexpr unsigned kCompDefault = 0;
inline constexpr unsigned kCompError = 1;
inline constexpr unsigned kCompNoSpace = 2;
inline constexpr unsigned kCompNoFile = 4;

struct Completion {
  std::vector<std::string> candidates;
  unsigned directive = kCompDefault;
};
// Dynamic candidates for the positional arguments: the arguments already
// given after the command and the text being completed.
using CompleteFn =
    std::function<Completion(Ctx&, Command&, const Args&, const std::string&)>;

// A flag of one command. Integer flags are read by us after CLI11 has split the
// command line, so that their errors read the same as every other tool message.
struct Flag {
  enum class Kind { Bool, Text, Int32, TextList };
  std::string name;  // long name, without the dashes
  char shorthand = 0;
  Kind kind = Kind::Bool;
  std::string help;
  bool hidden = false;
  std::string default_text;  // shown in help
  bool* b = nullptr;
  std::string* s = nullptr;
  int32_t* i = nullptr;
  std::vector<std::string>* list = nullptr;

  bool takes_value() const { return kind != Kind::Bool; }
  // "-n, --numa-node" or "--format"
  std::string display() const;
};

Flag BoolFlag(std::string name, char shorthand, bool* target, std::string help);
Flag TextFlag(std::string name, char shorthand, std::string* target, std::string def,
              std::string help);
Flag Int32Flag(std::string name, char shorthand, int32_t* target, int32_t def, std::string help);
Flag TextListFlag(std::string name, char shorthand, std::vector<std::string>* target,
                  std::string help);

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string use;  // usage text as printed in help, "physical_drive <nqn or devpath>..."
  std::string short_help;
  std::string long_help;
  std::string example;
  std::vector<Flag> flags;  // local flags; the root's flags are the persistent ones
  bool flags_in_use_line = true;  // the usage line ends in " [flags]"

  Step args_validator;      // runs before any pre-run step
  Step persistent_pre_run;  // the nearest one from the command up to the root runs
  Step pre_run;
  Step run;                 // a family command has none: it prints its help
  Step persistent_post_run; // the root's: runs after a successful run step
  CompleteFn complete;

  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> children;
  std::shared_ptr<void> state;  // the flag values and lists the steps share

  Command* add(std::unique_ptr<Command> child);
  Command* root();
  const Command* root() const;
  // "kovexctl list physical_drive"
  std::string command_path() const;
  bool has_name(const std::string& word) const;
  Command* find_child(const std::string& word) const;
  // The children sorted by name, as help lists them.
  std::vector<Command*> sorted_children() const;
  // Local flags plus the root's persistent flags.
  std::vector<const Flag*> all_flags() const;
  const Flag* find_flag_long(const std::string& name) const;
  const Flag* find_flag_short(char c) const;
  // Whether a flag word ("--dg-id", "-d") takes the next word as its value;
  // a flag the command does not know is taken to have one when
  // `unknown_has_value`, as the parser would read it.
  bool flag_takes_next(const std::string& word, bool unknown_has_value) const;
};

std::unique_ptr<Command> NewCommand(std::string name, std::vector<std::string> aliases,
                                    std::string use, std::string short_help,
                                    std::string long_help = {});

}  // namespace kovexctl
