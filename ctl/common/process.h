// Running an external program (the server program, mdadm, dmsetup,
// systemctl) and collecting what it writes. Arguments go to the program as
// they are: no shell reads them.
#pragma once

#include <string>
#include <vector>

namespace kovexctl {

struct ProgramRun {
  bool ok = false;     // started and ended with status 0
  std::string output;  // standard output (and standard error when merged)
  std::string error;   // why it failed, as "exit status 3" or "fork/exec <path>: ..."
};

// `program` without a slash is looked up in PATH. Standard input is empty.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      bool merge_stderr);

}  // namespace kovexctl
