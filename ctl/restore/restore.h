// The restore family: the configuration file rebuilt from the copies on the member drives.
#pragma once

#include <memory>

#include "ctl/cli/command.h"

namespace kovexctl {

std::unique_ptr<Command> NewRestoreCmd();

}  // namespace kovexctl
