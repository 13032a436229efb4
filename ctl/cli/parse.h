// Flag parsing of one command (CLI11) and its help and usage texts.
#pragma once

#include <string>

#include "ctl/cli/command.h"

namespace kovexctl {

struct ParseOutcome {
  Args positionals;           // the command's arguments, flags removed
  bool help = false;          // -h or --help was given
  Err err;                    // the parser's error, as a plain error
  bool from_int_parser = false;
};

// Parses the command's own flags and the root's persistent flags, writing the
// values into their targets.
ParseOutcome ParseFlags(const Command& cmd, const Args& raw);

// The usage text, printed after an invalid-argument failure.
std::string UsageText(const Command& cmd);
// The long help (or the short one) followed by the usage text.
std::string HelpText(const Command& cmd);

}  // namespace kovexctl
