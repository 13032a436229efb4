// The update family: systemd mount dependencies of file systems on virtual drives.
#pragma once

#include <memory>

#include "ctl/cli/command.h"

namespace kovexctl {

std::unique_ptr<Command> NewUpdateCmd();

}  // namespace kovexctl
