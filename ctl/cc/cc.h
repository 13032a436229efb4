// The set, start and stop families: consistency-check settings and tasks.
#pragma once

#include <memory>

#include "ctl/cli/command.h"

namespace kovexctl {

std::unique_ptr<Command> NewSetCmd();
std::unique_ptr<Command> NewStartCmd();
std::unique_ptr<Command> NewStopCmd();

}  // namespace kovexctl
