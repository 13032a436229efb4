// The replace family: a new device in the place of a physical drive.
#pragma once

#include <memory>

#include "ctl/cli/command.h"

namespace kovexctl {

std::unique_ptr<Command> NewReplaceCmd();

}  // namespace kovexctl
