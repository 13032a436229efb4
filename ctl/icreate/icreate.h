// The icreate family: physical drives, drive groups and virtual drives made by answering prompts.
#pragma once

#include <memory>

#include "ctl/cli/command.h"

namespace kovexctl {

std::unique_ptr<Command> NewICreateCmd();

}  // namespace kovexctl
