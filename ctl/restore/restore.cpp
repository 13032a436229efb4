#include "ctl/restore/restore.h"

#include "ctl/cli/stub.h"

namespace kovexctl {

std::unique_ptr<Command> NewRestoreCmd() {
  using K = Flag::Kind;
  return NewStubFamily({
      "restore",
      {"re"},
      "Restore a RAID component",
      "Restore a RAID component",
      false,  // runs while the server is stopped
      {
          {"config", {"conf"}, "config", "Restore config file",
           {{"auto", 'a', K::Bool, "", "Automatically selects the latest config"}}},
      },
  });
}

}  // namespace kovexctl
