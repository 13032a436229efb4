// The list family: NVMe drives, physical drives, drive groups, virtual
// drives and events, each as one table (events one line each) or as a list of
// records in the JSON envelope.
#pragma once

#include <memory>

#include "ctl/cli/command.h"

namespace kovexctl {

std::unique_ptr<Command> NewListCmd();

}  // namespace kovexctl
