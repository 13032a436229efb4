// kovexctl: the administrator's command-line tool of Kovex.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "ctl/cli/app.h"
#include "ctl/cli/context.h"

int main(int argc, char** argv) {
  kovexctl::Io io;
  io.out_is_tty = ::isatty(STDOUT_FILENO) == 1;
  io.in_fd = STDIN_FILENO;
  kovexctl::Ctx ctx(io, kovexctl::Settings::FromEnvironment(),
                    std::vector<std::string>(argv, argv + argc));
  const int status = kovexctl::Main(ctx);
  std::cout.flush();
  std::cerr.flush();
  // A POSIX shell sees the status modulo 256 (1001 reads as 233).
  return status;
}
