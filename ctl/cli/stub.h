// Command families whose commands this build names but does not serve yet:
// their names, aliases, usage, flags and gate are in place, and running one
// ends with a clear refusal (code 12). A family's own builder replaces its
// stub when the family lands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ctl/cli/command.h"

namespace kovexctl {

struct StubFlag {
  std::string name;
  char shorthand = 0;
  Flag::Kind kind = Flag::Kind::Bool;
  std::string default_text;
  std::string help;
};

struct StubLeaf {
  std::string name;
  std::vector<std::string> aliases;
  std::string use;
  std::string short_help;
  std::vector<StubFlag> flags;
};

struct StubFamily {
  std::string name;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  bool gated = true;  // CommonCheck runs first, as for the served families
  std::vector<StubLeaf> leaves;
};

std::unique_ptr<Command> NewStubFamily(const StubFamily& def);

}  // namespace kovexctl
