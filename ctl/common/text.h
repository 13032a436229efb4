// Small text helpers of the commands.
#pragma once

#include <string>

namespace kovexctl {

// Without trailing blanks (the padding of drive identity fields).
std::string TrimRight(std::string s);
// Without white space at either end.
std::string TrimSpace(const std::string& s);

}  // namespace kovexctl
