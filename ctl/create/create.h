// The create family: physical drives from NVMe devices, a drive group from
// physical drives, a virtual drive from a drive group.
#pragma once

#include <memory>

#include "ctl/cli/command.h"

namespace kovexctl {

std::unique_ptr<Command> NewCreateCmd();

}  // namespace kovexctl
