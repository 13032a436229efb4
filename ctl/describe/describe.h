// The describe family: one drive group, virtual drive or physical drive in
// detail, the LED or key configuration, and the consistency-check settings.
#pragma once

#include <memory>
#include <string>

#include "ctl/cli/command.h"
#include "ctl/cli/context.h"
#include "kovexapi.pb.h"

namespace kovexctl {

// The qualified-name prefix of the product's virtual drives, as the server
// names them; MD virtual drives show it before their array UUID.
inline constexpr const char* kVirtualDriveNqnPrefix = "nqn.2020-05.com.tessavolt:";

std::unique_ptr<Command> NewDescribeCmd();

// The unsigned 128-bit number high * 2^64 + low in decimal.
std::string BigIntToString(uint64_t low, uint64_t high);

}  // namespace kovexctl
