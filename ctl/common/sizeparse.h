// Size texts as the create commands read them: "10G", "1.5 TB", "100MiB",
// "1,000". Decimal and binary unit names, case ignored.
#pragma once

#include <cstdint>
#include <string>

#include "ctl/common/args.h"

namespace kovexctl {

Parsed<uint64_t> ParseSizeText(const std::string& text);

}  // namespace kovexctl
