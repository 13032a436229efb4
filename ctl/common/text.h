// Small text helpers of the commands.
#pragma once

#include <string>

namespace kovexctl {

// Without trailing blanks (the padding of drive identity fields).
std::string TrimRight(std::string s);
// Without white space at either end.
std::string TrimSpace(const std::string& s);
// The system's text of an errno value, starting in lower case as the tool's
// messages do ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace kovexctl
