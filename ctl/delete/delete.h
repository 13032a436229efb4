// The delete family: drive groups, physical drives, virtual drives, stored keys and old events.
#pragma once

#include <memory>

#include "ctl/cli/command.h"

namespace kovexctl {

std::unique_ptr<Command> NewDeleteCmd();

}  // namespace kovexctl
