// The liveness check every gated command family runs before its commands.
#pragma once

#include "ctl/cli/command.h"

namespace kovexctl {

// True when kovex_server runs, answers Ping within the ping deadline and
// combines the seed with the handshake value.
bool CheckKovexServer(Ctx& ctx);

// The persistent pre-run step of the gated families: the root's pre-run
// step, then the liveness check, then the output format.
Err CommonCheck(Ctx& ctx, Command& cmd, const Args& args);

// "N/A" for a negative NUMA node, else the number.
std::string NumaNodeStr(int32_t node);

}  // namespace kovexctl
