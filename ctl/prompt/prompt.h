// The console prompts of the interactive commands: a single-choice menu, a
// multiple-choice menu with pages, a yes/no question, a free-text question,
// and the one-line read of a key with echo and line editing off. Prompts
// write to standard error and read standard input, so standard output keeps
// only what the command prints.
#pragma once

#include <string>
#include <vector>

#include "ctl/common/args.h"

namespace kovexctl {

struct Ctx;

// The error text of a prompt that gets no answer (the end of the input).
inline constexpr const char* kPromptEOF = "EOF";
// The error text of a menu without options.
inline constexpr const char* kPromptNoOptions = "please provide options to select from";

// One option by number; an empty answer takes `default_index`. Gives the
// chosen position, from 0.
Parsed<size_t> SelectOne(Ctx& ctx, const std::string& message, const std::vector<std::string>& options,
                         size_t default_index = 0);
// Any number of options, `page_size` to a page: numbers and ranges toggle
// options, "n" and "p" turn the page, an empty answer ends the choice. Gives
// the chosen positions in the order of the options (none chosen is an empty
// list).
Parsed<std::vector<size_t>> SelectMany(Ctx& ctx, const std::string& message,
                                       const std::vector<std::string>& options, size_t page_size);
// y, yes, n or no (any case); an empty answer takes `default_yes`.
Parsed<bool> Confirm(Ctx& ctx, const std::string& message, bool default_yes = false);
// One line as typed, without its line end.
Parsed<std::string> Input(Ctx& ctx, const std::string& message);

// One line from the console at `fd` with echo and line editing switched off:
// Enter (carriage return) ends it, line feeds are ignored, backspace removes
// the last character, the end of input (Ctrl-D) ends it when something was
// typed, Ctrl-C gives it up. The console's mode is restored before it
// returns, and also when the process is ended by a signal while it waits.
// Fails when `fd` is not a console or nothing could be read.
Parsed<std::string> ReadSecretLine(int fd);

}  // namespace kovexctl
