/*
 * Lets CLI11 parse the flags of one command and lays out its usage and help text. Both uses build
 * a fresh CLI11 app from the same flag list: ParseFlags binds it to the flags' targets, the help
 * functions to scratch values. Words are checked and rewritten before CLI11 sees them, and
 * integers are converted afterwards from their raw text. Errors come back in the outcome and are
 * not printed here.
 */
#include "ctl/cli/parse.h"

#include <algorithm>
#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "ctl/common/args.h"

namespace kovexctl {

namespace {

// Lives on the heap and must outlast the parse: CLI11 keeps references to the strings in int_raw
// and to positionals. A map serves because its values keep their address as more flags are added.
struct AppBuild {
  std::unique_ptr<CLI::App> app;
  std::map<const Flag*, std::string> int_raw;
  std::map<const Flag*, CLI::Option*> options;
  Args positionals;
};

std::string cli_names(const Flag& f) {
  std::string n;
  if (f.shorthand) n = std::string("-") + f.shorthand + ",";
  return n + "--" + f.name;
}

// `parse` binds the flags to their targets; for help they bind to scratch
// values so that building a help text changes nothing.
std::unique_ptr<AppBuild> build_app(const Command& cmd, bool parse) {
  auto b = std::make_unique<AppBuild>();
  b->app = std::make_unique<CLI::App>(std::string(), cmd.command_path());
  CLI::App& app = *b->app;
  app.set_help_flag("-h,--help", "help for " + cmd.name)->group("Flags");
  // Unknown flags are collected instead of thrown, so that ParseFlags can word the error.
  app.allow_extras(true);
  static bool scratch_b;
  static std::string scratch_s;
  static std::vector<std::string> scratch_l;
  for (const Flag* f : cmd.all_flags()) {
    const bool local = std::any_of(cmd.flags.begin(), cmd.flags.end(),
                                   [&](const Flag& lf) { return &lf == f; });
    CLI::Option* opt = nullptr;
    switch (f->kind) {
      case Flag::Kind::Bool:
        opt = app.add_flag(cli_names(*f), parse ? *f->b : scratch_b, f->help);
        break;
      case Flag::Kind::Text:
        opt = app.add_option(cli_names(*f), parse ? *f->s : scratch_s, f->help)
                  ->type_name("string");
        if (!f->default_text.empty()) opt->default_str("\"" + f->default_text + "\"");
        break;
      case Flag::Kind::Int32:
        opt = app.add_option(cli_names(*f), b->int_raw[f], f->help)
                  ->type_name("int")
                  ->default_str(f->default_text);
        break;
      case Flag::Kind::TextList:
        // Takes one word per use and splits it at commas: given "a,b pd0", the flag gets a and b,
        // and pd0 stays a positional argument.
        opt = app.add_option(cli_names(*f), parse ? *f->list : scratch_l, f->help)
                  ->type_name("strings")
                  ->delimiter(',')
                  ->expected(1)
                  ->allow_extra_args(false);
        break;
    }
    // Repeated list flags add up; for the others the last one given counts, so "--format default
    // --format json" means json.
    if (f->kind == Flag::Kind::TextList) {
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    // CLI11 leaves an option with an empty group out of the help.
    opt->group(f->hidden ? "" : (local || !cmd.parent ? "Flags" : "Global Flags"));
    b->options[f] = opt;
  }
  app.add_option("args", b->positionals)->group("");
  return b;
}

// pflag reads "-n=3" and "-f=true"; CLI11 wants "-n" "3" and "--free=true".
Args split_short_assignments(const Command& cmd, const Args& raw) {
  Args out;
  bool rest = false;
  for (const std::string& a : raw) {
    if (rest || a == "--") {
      rest = true;
      out.push_back(a);
      continue;
    }
    // The length test asks for at least one character after the equals sign. A letter that names
    // no flag is passed on unchanged.
    if (a.size() > 3 && a[0] == '-' && a[1] != '-' && a[2] == '=') {
      const Flag* f = cmd.find_flag_short(a[1]);
      if (f && f->takes_value()) {
        out.push_back(a.substr(0, 2));
        out.push_back(a.substr(3));
        continue;
      }
      if (f) {
        out.push_back("--" + f->name + a.substr(2));
        continue;
      }
    }
    out.push_back(a);
  }
  return out;
}

// A value given to a boolean flag ("--free=yes", "-f=0") must be one the
// tool's flag parser reads as a boolean; CLI11 would take yes and on too.
Err check_bool_values(const Command& cmd, const Args& raw) {
  static const char* const kBools[] = {"1", "t", "T", "TRUE", "true", "True",
                                       "0", "f", "F", "FALSE", "false", "False"};
  for (const std::string& a : raw) {
    if (a == "--") break;
    const size_t eq = a.find('=');
    if (a.size() < 2 || a[0] != '-' || eq == std::string::npos) continue;
    // For "--free=yes" eq is 6, so the name is the 4 characters from position 2. A short flag
    // counts only when eq is 2; a combined group such as "-ab=1" is left to CLI11.
    const Flag* f = a[1] == '-' ? cmd.find_flag_long(a.substr(2, eq - 2))
                                : (eq == 2 ? cmd.find_flag_short(a[1]) : nullptr);
    if (!f || f->kind != Flag::Kind::Bool) continue;
    const std::string value = a.substr(eq + 1);
    if (std::find(std::begin(kBools), std::end(kBools), value) != std::end(kBools)) continue;
    return PlainErr(fmt::format("invalid argument \"{}\" for \"{}\" flag: parsing \"{}\": invalid syntax", value,
                                f->display(), value));
  }
  return std::nullopt;
}

std::string unknown_flag_text(const std::string& arg) {
  // "--foo=3" is reported as --foo, and "-xy" as 'x' in -xy.
  if (arg.rfind("--", 0) == 0) {
    return "unknown flag: " + arg.substr(0, arg.find('='));
  }
  const char c = arg.size() > 1 ? arg[1] : '-';
  return fmt::format("unknown shorthand flag: '{}' in {}", c, arg);
}

}  // namespace

ParseOutcome ParseFlags(const Command& cmd, const Args& raw) {
  ParseOutcome out;
  // Comes first so that a bad boolean fails before CLI11 has written to any target.
  if ((out.err = check_bool_values(cmd, raw))) return out;
  auto b = build_app(cmd, true);
  Args args = split_short_assignments(cmd, raw);
  std::reverse(args.begin(), args.end());  // CLI11 takes its vector in reverse
  // CallForHelp and ArgumentMismatch derive from ParseError, so they must be caught before it.
  try {
    b->app->parse(args);
  } catch (const CLI::CallForHelp&) {
    out.help = true;
    return out;
  } catch (const CLI::ArgumentMismatch& e) {
    const std::string what = e.what();
    out.err = PlainErr("flag needs an argument: " + what.substr(0, what.find(':')));
    return out;
  } catch (const CLI::ParseError& e) {
    out.err = PlainErr(e.what());
    return out;
  }
  for (const std::string& extra : b->app->remaining()) {
    if (extra.size() > 1 && extra[0] == '-') {
      out.err = PlainErr(unknown_flag_text(extra));
      return out;
    }
  }
  for (const Flag* f : cmd.all_flags()) {
    // A flag not given keeps the default its factory wrote. Integers are stored one by one, so
    // those before a bad value have already changed.
    if (f->kind != Flag::Kind::Int32 || b->options[f]->count() == 0) continue;
    const std::string& text = b->int_raw[f];
    auto v = ParseSignedInt(text, 32);
    if (!v) {
      out.err = PlainErr(fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", text,
                                     f->display(), v.error()));
      // Lets FlagParseError shorten this message.
      out.from_int_parser = true;
      return out;
    }
    *f->i = static_cast<int32_t>(*v);
  }
  out.positionals = std::move(b->positionals);
  return out;
}

namespace {

std::string flag_section(const Command& cmd, const std::string& group) {
  auto b = build_app(cmd, false);
  const CLI::App* app = b->app.get();
  // The pointers belong to the app, so b must live until the text is made. The filter drops the
  // positional args option, and hidden flags match no section because their group is empty.
  std::vector<const CLI::Option*> opts = app->get_options(
      [&](const CLI::Option* o) { return o->get_group() == group && o->nonpositional(); });
  if (opts.empty()) return {};
  CLI::Formatter formatter;
  formatter.column_width(30);
  return formatter.make_group(group, false, opts);
}

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string UsageText(const Command& cmd) {
  std::string s = "Usage:";
  // A family without a run step gets only the "[command]" line.
  if (cmd.run) {
    s += "\n  ";
    if (cmd.parent) s += cmd.parent->command_path() + " ";
    s += cmd.use;
    if (cmd.flags_in_use_line) s += " [flags]";
  }
  if (!cmd.children.empty()) s += "\n  " + cmd.command_path() + " [command]";
  s += "\n";
  if (!cmd.aliases.empty()) {
    s += "\nAliases:\n  " + cmd.name;
    for (const auto& a : cmd.aliases) s += ", " + a;
    s += "\n";
  }
  if (!cmd.example.empty()) s += "\nExamples:\n" + trim_right(cmd.example) + "\n";
  if (!cmd.children.empty()) {
    // The minimum width. With "physical_drive" as the longest name it grows to 14, names are
    // padded to 15 and the help text starts after 18 characters.
    size_t width = 11;
    for (const Command* c : cmd.sorted_children()) width = std::max(width, c->name.size());
    s += "\nAvailable Commands:\n";
    for (const Command* c : cmd.sorted_children()) {
      s += fmt::format("  {:<{}} {}\n", c->name, width + 1, c->short_help);
    }
  }
  s += flag_section(cmd, "Flags");
  // The root's own flags already stand under "Flags".
  if (cmd.parent) s += flag_section(cmd, "Global Flags");
  if (!cmd.children.empty()) {
    s += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                     cmd.command_path());
  }
  return s;
}

std::string HelpText(const Command& cmd) {
  // Falls back to the short text; when the chosen text is empty the usage starts without blank
  // lines.
  const std::string& text = cmd.long_help.empty() ? cmd.short_help : cmd.long_help;
  std::string s = trim_right(text);
  if (!s.empty()) s += "\n\n";
  return s + UsageText(cmd);
}

}  // namespace kovexctl
