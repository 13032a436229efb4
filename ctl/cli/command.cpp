/*
 * Builds and searches the command tree: the flag factories write each default into its target at
 * once, and the lookups walk between a command and the root. Parents own their children and
 * children point back up, so the root must outlive the pointers handed out here. Flag lookups go
 * through all_flags, which puts local flags first, and routing, parsing and completion share these
 * lookups.
 */
#include "ctl/cli/command.h"

#include <algorithm>

#include "ctl/cli/context.h"
#include "ctl/kxoutput/output.h"

namespace kovexctl {

std::string Flag::display() const {
  if (shorthand) return std::string("-") + shorthand + ", --" + name;
  return "--" + name;
}

// The target is set here, before any parsing, so it must already exist and must outlive the
// command; the flag keeps only the pointer.
Flag BoolFlag(std::string name, char shorthand, bool* target, std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = Flag::Kind::Bool;
  f.help = std::move(help);
  f.b = target;
  *target = false;
  return f;
}

Flag TextFlag(std::string name, char shorthand, std::string* target, std::string def,
              std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = Flag::Kind::Text;
  f.help = std::move(help);
  // Copied first, because def is moved into the target below.
  f.default_text = def;
  f.s = target;
  *target = std::move(def);
  return f;
}

Flag Int32Flag(std::string name, char shorthand, int32_t* target, int32_t def, std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = Flag::Kind::Int32;
  f.help = std::move(help);
  f.default_text = std::to_string(def);
  f.i = target;
  *target = def;
  return f;
}

Flag TextListFlag(std::string name, char shorthand, std::vector<std::string>* target,
                  std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = Flag::Kind::TextList;
  f.help = std::move(help);
  f.list = target;
  target->clear();
  return f;
}

// The returned pointer stays valid as more children are added, since the vector holds owning
// pointers and not the commands themselves.
Command* Command::add(std::unique_ptr<Command> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return children.back().get();
}

Command* Command::root() {
  Command* c = this;
  while (c->parent) c = c->parent;
  return c;
}

const Command* Command::root() const {
  const Command* c = this;
  while (c->parent) c = c->parent;
  return c;
}

std::string Command::command_path() const {
  if (!parent) return name;
  return parent->command_path() + " " + name;
}

bool Command::has_name(const std::string& word) const {
  return word == name || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

Command* Command::find_child(const std::string& word) const {
  for (const auto& c : children) {
    if (c->has_name(word)) return c.get();
  }
  return nullptr;
}

std::vector<Command*> Command::sorted_children() const {
  std::vector<Command*> out;
  for (const auto& c : children) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name < b->name; });
  return out;
}

// Families between the command and the root contribute nothing. The pointers lead into the flags
// vectors, so adding a flag afterwards can leave them dangling. The root has no parent, so its
// flags are listed once.
std::vector<const Flag*> Command::all_flags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags) out.push_back(&f);
  if (parent) {
    for (const auto& f : root()->flags) out.push_back(&f);
  }
  return out;
}

// Local flags are searched first, so one hides a root flag of the same name.
const Flag* Command::find_flag_long(const std::string& n) const {
  for (const Flag* f : all_flags()) {
    if (f->name == n) return f;
  }
  return nullptr;
}

const Flag* Command::find_flag_short(char c) const {
  for (const Flag* f : all_flags()) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

bool Command::flag_takes_next(const std::string& a, bool unknown_has_value) const {
  // "--dg-id=3" carries its value, so the next word stays free.
  if (a.find('=') != std::string::npos) return false;
  const Flag* f = nullptr;
  if (a.rfind("--", 0) == 0) {
    f = find_flag_long(a.substr(2));
  } else if (a.size() == 2 && a[0] == '-') {
    f = find_flag_short(a[1]);
  } else {
    return false;  // combined short flags, or no flag at all
  }
  return f ? f->takes_value() : unknown_has_value;
}

std::unique_ptr<Command> NewCommand(std::string name, std::vector<std::string> aliases,
                                    std::string use, std::string short_help,
                                    std::string long_help) {
  auto c = std::make_unique<Command>();
  c->name = std::move(name);
  c->aliases = std::move(aliases);
  c->use = std::move(use);
  c->short_help = std::move(short_help);
  c->long_help = std::move(long_help);
  return c;
}

}  // namespace kovexctl
