// The edit family: one setting of drive groups or physical drives, and the LED and key configuration.
#pragma once

#include <memory>

#include "ctl/cli/command.h"

namespace kovexctl {

std::unique_ptr<Command> NewEditCmd();

}  // namespace kovexctl
